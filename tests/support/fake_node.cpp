/*
 * Plays a node on one UDP socket, from a thread that the constructor starts once the port is bound
 * and the destructor joins. serve() takes one datagram at a time and records it, then either plays
 * the next scripted answer or builds one with answer() and applies the drop, refuse and late
 * settings. The test's thread changes blocks, bits and settings through the other methods, with m_
 * guarding what both threads touch. The lock is released before a delay or a reply, so the test
 * can go on meanwhile.
 */
#include "fake_node.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "crc_oracle.h"
#include "udp.h"

namespace fakenode {

using ibtest::sealed;

namespace {

constexpr uint8_t READ = 1, WRITE = 2, DIRTY = 3, FRUREAD = 6, OWNER = 8, OCCUPIED = 9;

// Lowest bit first: block 10 sets bit 2 of byte 1, the value 0x04.
void set_bit(uint8_t *bitmap, unsigned b) { bitmap[b / 8] |= static_cast<uint8_t>(1u << (b % 8)); }

Bytes bitmap_answer(const std::array<uint8_t, 32> &bits) {
    // One status byte, 32 bitmap bytes and 2 CRC bytes make the 35 that answer() sets as the
    // expected length.
    Bytes r{0};
    r.insert(r.end(), bits.begin(), bits.end());
    return sealed(r);
}

} // namespace

FakeNode::FakeNode(uint16_t port, Mode mode) : scripted_(mode == Mode::Script) {
    sock_ = ibtest::udp_bind(port);
    // An ephemeral port, far from every node's.
    stray_sock_ = ibtest::udp_bind(0);
    if (sock_ >= 0)
        thread_ = std::thread([this] { serve(); });
}

FakeNode::~FakeNode() {
    // An idle serve() sees this within its 10 ms poll. The sockets are closed after the join,
    // because the thread uses them until then.
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
    if (sock_ >= 0)
        close(sock_);
    if (stray_sock_ >= 0)
        close(stray_sock_);
}

void FakeNode::put(uint8_t block, const Bytes &data) {
    std::lock_guard g(m_);
    blocks_[block] = data;
    present_[block] = true;
}
Bytes FakeNode::block(uint8_t b) {
    std::lock_guard g(m_);
    return blocks_[b];
}
void FakeNode::own(uint8_t block) {
    std::lock_guard g(m_);
    set_bit(owner_.data(), block);
}
void FakeNode::dirty(uint8_t block) {
    std::lock_guard g(m_);
    set_bit(dirty_.data(), block);
}
void FakeNode::drop(uint8_t op) {
    std::lock_guard g(m_);
    drop_.insert(op);
}
void FakeNode::refuse(uint8_t op, uint8_t status) {
    std::lock_guard g(m_);
    refuse_[op] = status;
}
void FakeNode::answer_all() {
    std::lock_guard g(m_);
    drop_.clear();
    refuse_.clear();
}
void FakeNode::late(uint8_t op, int block, int ms, const Bytes &stray) {
    std::lock_guard g(m_);
    late_.push_back({op, block, ms, stray});
}
void FakeNode::script(Answer a) {
    std::lock_guard g(m_);
    script_.push_back(std::move(a));
}
bool FakeNode::wait_answered(size_t n) {
    std::unique_lock g(m_);
    // answered_ counts from construction and forget() does not reset it, so n is a running total,
    // not the number since the last wait.
    return cv_.wait_for(g, std::chrono::seconds(2), [&] { return answered_ >= n; });
}
std::vector<Bytes> FakeNode::requests() {
    std::lock_guard g(m_);
    return requests_;
}
std::vector<uint16_t> FakeNode::sources() {
    std::lock_guard g(m_);
    return sources_;
}
void FakeNode::forget() {
    std::lock_guard g(m_);
    requests_.clear();
    sources_.clear();
}
uint16_t FakeNode::last_from() {
    std::lock_guard g(m_);
    return from_;
}
std::vector<std::pair<uint8_t, int>> FakeNode::ops() {
    std::vector<std::pair<uint8_t, int>> out;
    for (const Bytes &r : requests())
        out.emplace_back(r[0], (r[0] == READ || r[0] == WRITE) && r.size() > 1 ? r[1] : -1);
    return out;
}
std::vector<int> FakeNode::blocks_of(uint8_t op) {
    std::vector<int> out;
    for (auto [o, b] : ops())
        if (o == op)
            out.push_back(b);
    return out;
}

void FakeNode::serve() {
    while (!stop_) {
        pollfd p{sock_, POLLIN, 0};
        if (poll(&p, 1, 10) <= 0)
            continue;
        uint8_t buf[512];
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        ssize_t n = recvfrom(sock_, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &fl);
        if (n <= 0)
            continue;
        Bytes req(buf, buf + n);
        Bytes rsp;
        size_t expect = 3;
        Late late{0, -1, 0, {}};
        {
            std::unique_lock g(m_);
            // Recorded before the settings are looked at, so that dropped requests show up in
            // requests() too.
            requests_.push_back(req);
            from_ = ntohs(from.sin_port);
            sources_.push_back(from_);
            if (scripted_) {
                if (script_.empty())
                    continue;
                Answer a = std::move(script_.front());
                script_.pop_front();
                // play() takes m_ itself, so calling it with the lock held would deadlock.
                g.unlock();
                play(a, from);
                continue;
            }
            if (drop_.count(req[0]))
                continue;
            // Called for a refused opcode too, since it sets expect: a refused READ of 16 bytes
            // still goes out padded to 20. The request's effect on blocks and bits takes place as
            // well.
            rsp = answer(req, &expect);
            if (refuse_.count(req[0]))
                rsp = req[0] == READ ? sealed({refuse_[req[0]], 0}) : sealed({refuse_[req[0]]});
            int block = (req[0] == READ || req[0] == WRITE) && req.size() > 1 ? req[1] : -1;
            // The first entry that fits is used up, so two late() calls for one opcode delay two
            // successive requests, in the order of the calls.
            auto hit = std::find_if(late_.begin(), late_.end(), [&](const Late &l) {
                return l.op == req[0] && (l.block < 0 || l.block == block);
            });
            if (hit != late_.end()) {
                late = *hit;
                late_.erase(hit);
            }
        }
        // poll() leaves the next request in the socket, so the following round serves it after
        // this answer has gone out.
        if (late.ms == UNTIL_NEXT) {
            pollfd next{sock_, POLLIN, 0};
            poll(&next, 1, 2000);
        } else if (late.ms) {
            std::this_thread::sleep_for(std::chrono::milliseconds(late.ms));
        }
        if (!late.stray.empty())
            sendto(stray_sock_, late.stray.data(), late.stray.size(), 0,
                   reinterpret_cast<sockaddr *>(&from), fl);
        // The padding follows the CRC. A READ of 16 from a block holding 5 bytes gives 2 + 5 + 2 =
        // 9 bytes, filled up with 255 to 20.
        rsp.resize(std::max(rsp.size(), expect), 255);
        sendto(sock_, rsp.data(), rsp.size(), 0, reinterpret_cast<sockaddr *>(&from), fl);
        {
            // Counted after the send, so the datagram is already out when wait_answered() returns.
            std::lock_guard g(m_);
            answered_++;
        }
        cv_.notify_all();
    }
}

void FakeNode::play(const Answer &a, const sockaddr_in &to) {
    if (!a.send)
        return;
    if (a.delay_ms)
        std::this_thread::sleep_for(std::chrono::milliseconds(a.delay_ms));
    for (int i = 0; i < a.copies; i++) {
        sendto(a.from_fd >= 0 ? a.from_fd : sock_, a.frame.data(), a.frame.size(), 0,
               reinterpret_cast<const sockaddr *>(&to), sizeof to);
        std::lock_guard g(m_);
        answered_++;
    }
    cv_.notify_all();
}

// Runs under the m_ that serve() holds, so it must not lock. *expect keeps the caller's 3, a
// status and a CRC, unless the opcode sets it.
Bytes FakeNode::answer(const Bytes &req, size_t *expect) {
    switch (req[0]) {
    case READ: {
        uint8_t b = req.size() > 1 ? req[1] : 0, n = req.size() > 2 ? req[2] : 0;
        *expect = n <= 64 ? n + 4u : 4u;
        Bytes d = blocks_[b];
        if (d.size() > n)
            d.resize(n);
        Bytes r{0, static_cast<uint8_t>(d.size())};
        r.insert(r.end(), d.begin(), d.end());
        return sealed(r);
    }
    case WRITE:
        if (req.size() >= 5u + req[2]) {
            blocks_[req[1]] = Bytes(req.begin() + 3, req.begin() + 3 + req[2]);
            present_[req[1]] = true;
        }
        return sealed({0});
    case DIRTY: {
        *expect = 35;
        Bytes r = bitmap_answer(dirty_);
        dirty_ = {};
        return r;
    }
    case OWNER:
        *expect = 35;
        return bitmap_answer(owner_);
    case OCCUPIED: {
        *expect = 35;
        // A block that was put with no data is present but does not count as occupied.
        std::array<uint8_t, 32> occ{};
        for (unsigned b = 0; b < 256; b++)
            if (present_[b] && !blocks_[b].empty())
                set_bit(occ.data(), b);
        return bitmap_answer(occ);
    }
    case FRUREAD: {
        uint8_t n = req.size() > 4 ? req[4] : 0;
        *expect = n <= 64 ? n + 4u : 4u;
        Bytes r{0, n};
        // The content is made up from the request, modulo 256: a second byte of 254 with n = 4
        // gives 254, 255, 0, 1.
        for (uint8_t i = 0; i < n; i++)
            r.push_back(static_cast<uint8_t>(req[1] + i));
        return sealed(r);
    }
    default:
        return sealed({0});
    }
}

} // namespace fakenode
