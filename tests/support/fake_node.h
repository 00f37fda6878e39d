// A controller node reduced to what a management side sees, for tests of the
// side: blocks, the CLIENT's owner bits and the side's dirty bits, answering
// on one UDP port of 127.0.0.1 as a node's proxy would (responses padded with
// 255 to the length the proxy sends), recording every request frame.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

namespace fakenode {

using Bytes = std::vector<uint8_t>;

// The bytes followed by their CRC-16/KERMIT, low byte first, computed bit by
// bit here rather than by the library.
Bytes sealed(Bytes frame);

class FakeNode {
public:
    explicit FakeNode(uint16_t port);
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
    // Answers sent so far (strays not counted); waits up to 2 s for n of them.
    bool wait_answered(size_t n);
    std::vector<Bytes> requests();
    void forget();
    // Source port of the last request.
    uint16_t last_from();
    // Opcodes received in order, with the block for READ and WRITE (-1 otherwise).
    std::vector<std::pair<uint8_t, int>> ops();
    std::vector<int> blocks_of(uint8_t op);

private:
    void serve();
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
    std::vector<Bytes> requests_;
    uint16_t from_ = 0;
};

} // namespace fakenode
