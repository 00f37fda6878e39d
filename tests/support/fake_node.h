// A controller node reduced to what a management side sees, for tests of the
// side: blocks, the CLIENT's owner bits and the side's dirty bits, answering
// on one UDP port of 127.0.0.1 as a node's proxy would (responses padded with
// 255 to the length the proxy sends), recording every request frame. A test
// that needs exact frames scripts the answers instead.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include <netinet/in.h>

namespace fakenode {

using Bytes = std::vector<uint8_t>;

class FakeNode {
public:
    // Model: answers as the node described above. Script: answers only what
    // script() queued, each request the next answer; with none left, silence.
    enum class Mode { Model, Script };
    explicit FakeNode(uint16_t port, Mode mode = Mode::Model);
    ~FakeNode();
    FakeNode(const FakeNode &) = delete;
    FakeNode &operator=(const FakeNode &) = delete;

    bool bound() const { return sock_ >= 0; }
    void put(uint8_t block, const Bytes &data);
    Bytes block(uint8_t b);
    void own(uint8_t block);   // the CLIENT owns it (OWNER answer)
    void dirty(uint8_t block); // dirty for the side (DIRTY answer, cleared by it)
    void drop(uint8_t op);     // requests with this opcode get no answer
    void refuse(uint8_t op, uint8_t status); // answered with status, empty body
    void answer_all();         // undoes drop and refuse
    // The next request with this opcode (and block, for READ and WRITE; -1 any)
    // is answered `ms` late. The node takes one request at a time, as a node's
    // proxy does, so what comes meanwhile is answered after it, in order. A
    // non-empty `stray` goes to the requester just ahead of the late answer,
    // from a port outside the nodes' range.
    // UNTIL_NEXT: the answer goes out as soon as the next request is queued
    // (at most 2 s), just ahead of that request's own answer.
    static constexpr int UNTIL_NEXT = -1;
    void late(uint8_t op, int block, int ms, const Bytes &stray = {});
    // One scripted answer, sent as it stands in place of the model's.
    struct Answer {
        Bytes frame;      // sent back to the requester
        int delay_ms = 0; // before answering
        bool send = true; // false: the node stays silent
        int from_fd = -1; // another socket to answer from (another node's port)
        int copies = 1;   // how many times the answer goes out
    };
    void script(Answer a); // Script mode only
    // Answer datagrams sent so far (strays not counted, each copy counted);
    // waits up to 2 s for n of them.
    bool wait_answered(size_t n);
    std::vector<Bytes> requests();
    // Source port of each request, in order.
    std::vector<uint16_t> sources();
    void forget();
    // Source port of the last request.
    uint16_t last_from();
    int fd() const { return sock_; }
    // Opcodes received in order, with the block for READ and WRITE (-1 otherwise).
    std::vector<std::pair<uint8_t, int>> ops();
    std::vector<int> blocks_of(uint8_t op);

private:
    void serve();
    void play(const Answer &a, const sockaddr_in &to);
    Bytes answer(const Bytes &req, size_t *expect);

    int sock_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex m_;
    std::condition_variable cv_;
    std::array<Bytes, 256> blocks_{};
    std::array<bool, 256> present_{};
    std::array<uint8_t, 32> owner_{};
    std::array<uint8_t, 32> dirty_{};
    std::set<uint8_t> drop_;
    std::map<uint8_t, uint8_t> refuse_;
    struct Late {
        uint8_t op;
        int block;
        int ms;
        Bytes stray;
    };
    std::vector<Late> late_;
    size_t answered_ = 0;
    int stray_sock_ = -1;
    const bool scripted_;
    std::deque<Answer> script_;
    std::vector<Bytes> requests_;
    std::vector<uint16_t> sources_;
    uint16_t from_ = 0;
};

} // namespace fakenode
