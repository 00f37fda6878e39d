// ctest: udp-ports
// Two ibcontroller processes made each other's peer nodes by writing block 48:
// self blocks as heartbeat, a side's write of block 255, reset requests between
// the boards, and a peer that falls silent. Then one node and datagrams that
// pose as its peer: from ports that are no node's, and too short.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "controller_node.h"
#include "frame.h"
#include "udp.h"
#include "udp4_medium.h"

namespace {

using Clock = std::chrono::steady_clock;
const std::string kProgram = std::string(IB_BUILD_DIR) + "/ibcontroller";
// Node ids other suites rarely use, so that a concurrent run elsewhere on the
// host is less likely to hold the same ports.
constexpr uint8_t NODE_A = 0x5A;
constexpr uint8_t NODE_B = 0x5B;

double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

class Peers : public ::testing::Test {
protected:
    ControllerNode a, b;

    // Options of both nodes beyond their ids.
    virtual std::vector<std::string> options() { return {}; }

    void SetUp() override {
        ASSERT_TRUE(a.start(kProgram, NODE_A, options())) << a.proc.output();
        ASSERT_TRUE(b.start(kProgram, NODE_B, options())) << b.proc.output();
        ASSERT_NE(a.run("IBSET 48 x 5b").find("OK."), std::string::npos);
        ASSERT_NE(b.run("IBSET 48 x 5a").find("OK."), std::string::npos);
    }
    void TearDown() override {
        a.proc.kill();
        b.proc.kill();
    }

    // Waits until B's copy of A's block (254) satisfies `ok`; returns it.
    template <class Pred> ib_bytes wait_peer_block(Pred ok, int timeout_ms) {
        auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
        ib_bytes blk;
        while (Clock::now() < deadline) {
            blk = b.stored(254);
            if (ok(blk))
                return blk;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return blk;
    }
};

TEST_F(Peers, SelfBlockGoesOutEveryTickOnceBlock255IsValid) {
    // Bit 2 (status valid) clear: nothing is ever sent, not even at a tick.
    ASSERT_NE(a.run("IBSET 255 x 0811223344").find("OK."), std::string::npos);
    std::this_thread::sleep_for(std::chrono::milliseconds(5600));
    EXPECT_TRUE(b.stored(254).empty());
    EXPECT_EQ(b.proc.output().find("PEER5a INITIALIZED"), std::string::npos) << b.proc.output();

    // Valid now: the block API write goes out at once, then one per tick.
    ASSERT_NE(a.run("IBSET 255 x 0411223344").find("OK."), std::string::npos);
    ASSERT_TRUE(b.proc.expect("PEER5a INITIALIZED", 2000)) << b.proc.output();
    ib_bytes first = wait_peer_block([](const ib_bytes &x) { return x.size() == 7; }, 1000);
    ASSERT_EQ(first.size(), 7u);
    // Bit 7 arrives from the wire; bytes 1-4 as stored; byte 5: power on, mate
    // present, efuse good, no reset pending.
    EXPECT_EQ(first[0], 0x84);
    EXPECT_EQ(ib_bytes(first.begin() + 1, first.begin() + 5), (ib_bytes{0x11, 0x22, 0x33, 0x44}));
    EXPECT_EQ(first[5], 0x41);

    // Two further heartbeats, counter +1 each, about one watchdog period apart.
    uint8_t counter = first[6];
    for (int beat = 1; beat <= 2; ++beat) {
        SCOPED_TRACE(beat);
        auto t = Clock::now();
        uint8_t want = static_cast<uint8_t>(counter + 1);
        ib_bytes next = wait_peer_block([&](const ib_bytes &x) { return x.size() == 7 && x[6] == want; }, 7000);
        ASSERT_EQ(next.size(), 7u);
        ASSERT_EQ(next[6], want) << "heartbeat counter did not advance by one";
        if (beat == 2) {
            EXPECT_GT(seconds_since(t), 4.0); // a full period after the previous beat
        }
        EXPECT_LT(seconds_since(t), 6.5);
        counter = want;
    }
}

TEST_F(Peers, SideWriteOfBlock255GoesOutAtOnceWithItsResetRequest) {
    UdpSide em;
    ASSERT_TRUE(em.open(1, 4300));
    ASSERT_TRUE(em.handshake(NODE_A));
    b.proc.skip();

    // Reset request (bit 0) with status valid: A's EM writes its own block.
    ib_bytes rsp = em.transact(NODE_A, IB_OP_WRITE, {255, 5, 0x05, 0x01, 0x02, 0x03, 0x04});
    ASSERT_FALSE(rsp.empty());
    EXPECT_EQ(rsp[0], 0);
    auto sent = Clock::now();

    // The request reaches B at once (ticks never carry it: the stored copy has
    // the reset bits cleared), and B's board schedules its reset 15 s ahead.
    ASSERT_TRUE(b.proc.expect("Board reset in 15000 ms", 2000)) << b.proc.output();
    EXPECT_LT(seconds_since(sent), 2.0);
    ib_bytes seen = b.stored(254);
    ASSERT_EQ(seen.size(), 7u);
    EXPECT_EQ(seen[0], 0x85); // bit 7 added on the wire, reset request as written
    EXPECT_EQ(ib_bytes(seen.begin() + 1, seen.begin() + 5), (ib_bytes{1, 2, 3, 4}));

    EXPECT_EQ(a.stored(255), (ib_bytes{0x04, 1, 2, 3, 4}));

    // A's next tick repeats the block without the request; B does not reset again.
    size_t from = b.proc.output().size();
    ib_bytes later = wait_peer_block([](const ib_bytes &x) { return x.size() == 7 && x[0] == 0x84; }, 7000);
    ASSERT_EQ(later.size(), 7u);
    EXPECT_EQ(later[0], 0x84);
    EXPECT_EQ(b.proc.output().find("Board reset in 15000 ms", from), std::string::npos);
}

TEST_F(Peers, CpuResetRequestFromThePeerIsAnnouncedFifteenSecondsAhead) {
    b.proc.skip();
    ASSERT_NE(a.run("IBSET 255 x 0600000000").find("OK."), std::string::npos);
    ASSERT_TRUE(b.proc.expect("Board CPU reset in 15000 ms", 2000)) << b.proc.output();
}

// Both nodes at --time-scale 20: the 30 to 35 s of the peer's verdict pass in
// 1.5 to 1.75 s. (At scale 1 the verdict is the same; only the wait is long.)
class PeersAtScale20 : public Peers {
protected:
    std::vector<std::string> options() override { return {"--time-scale", "20"}; }
};

TEST_F(PeersAtScale20, SilentPeerIsUninitialisedWithin30To35SimulatedSeconds) {
    ASSERT_NE(a.run("IBSET 255 x 0400000000").find("OK."), std::string::npos);
    a.proc.skip();
    // B's block API write reaches A at once: A's peer comes alive with it.
    b.proc.send("IBSET 255 x 0400000000\n");
    ASSERT_TRUE(a.proc.expect("PEER5b INITIALIZED", 3000)) << a.proc.output();
    b.proc.kill();
    auto last = Clock::now();

    ASSERT_TRUE(a.proc.expect("PEER 5B: Missed heartbeat and will be uninitialized.\n", 10000))
        << a.proc.unread();
    double took = seconds_since(last);
    EXPECT_GE(took, 1.45);  // 29.99 s / 20, less a little for the kill after the stamp
    EXPECT_LE(took, 3.0); // 35 s / 20 and room for a busy machine
    EXPECT_TRUE(a.proc.expect("PEER5b UNINITIALIZED", 1000)) << a.proc.unread();
}

// A reset request from the peer, 7 bytes as a node sends it.
const ib_bytes kResetBlock{0x85, 1, 2, 3, 4, 5, 6};

bool has(const std::string &text, const std::string &what) { return text.find(what) != std::string::npos; }

// Only a node's doorbell port (6144 + id) may send peer blocks. With block 48
// naming node 1 or 2, a sender below or above that range would otherwise pass
// for the peer: an ordinary process's ephemeral port above all.
TEST(PeerImpostor, BlockFromOutsideTheNodePortsChangesNothing) {
    struct {
        const char *peer; // block 48
        uint16_t from;    // 0: an ephemeral port chosen by the system
    } cases[] = {{"01", 6000}, {"01", 6143}, {"02", 6400}, {"02", 6500}, {"02", 0}};
    ControllerNode node;
    ASSERT_TRUE(node.start(kProgram, NODE_A)) << node.proc.output();
    // The refusal is a trace line.
    ASSERT_TRUE(node.proc.send("IBDBG 1\n"));
    ASSERT_TRUE(node.proc.expect("Infoblock Debug is ON")) << node.proc.output();
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("peer ") + c.peer + ", from port " + std::to_string(c.from));
        ASSERT_TRUE(has(node.run(std::string("IBSET 48 x ") + c.peer), "OK."));
        const size_t from = node.proc.output().size();
        ibtest::RawSocket impostor(c.from);
        ASSERT_TRUE(impostor.bound());
        impostor.send(IB_PORT_NODE_DOORBELL + NODE_A, kResetBlock);
        ASSERT_TRUE(node.proc.expect("dropped: not a node's doorbell port", 3000))
            << "the datagram was not refused:\n" << node.proc.unread();
        EXPECT_TRUE(node.stored(254).empty());
        const std::string out = node.proc.output().substr(from);
        EXPECT_FALSE(has(out, "INITIALIZED")) << out;
        EXPECT_FALSE(has(out, "Board reset in")) << out;
    }

    // Node 1's own doorbell port is a peer's port: its block is taken.
    node.proc.skip();
    ASSERT_TRUE(has(node.run("IBSET 48 x 01"), "OK."));
    ibtest::RawSocket node1(IB_PORT_NODE_DOORBELL + 1);
    ASSERT_TRUE(node1.bound());
    node1.send(IB_PORT_NODE_DOORBELL + NODE_A, kResetBlock);
    EXPECT_TRUE(node.proc.expect("PEER1 INITIALIZED", 3000)) << node.proc.unread();
    EXPECT_TRUE(node.proc.expect("Board reset in 15000 ms", 3000)) << node.proc.unread();
    EXPECT_EQ(node.stored(254), kResetBlock);
}

// A peer block has 7 bytes; a shorter one is neither stored nor acted on, over
// the wire as through the shell, though it shows that the peer is alive.
TEST(PeerImpostor, SixBytePeerBlockIsNeitherStoredNorActedOn) {
    ControllerNode node;
    ASSERT_TRUE(node.start(kProgram, NODE_A)) << node.proc.output();
    ASSERT_TRUE(has(node.run("IBSET 48 x 5b"), "OK."));
    ibtest::RawSocket peer(IB_PORT_NODE_DOORBELL + NODE_B);
    ASSERT_TRUE(peer.bound());
    const size_t from = node.proc.output().size();
    peer.send(IB_PORT_NODE_DOORBELL + NODE_A, ib_bytes(kResetBlock.begin(), kResetBlock.end() - 1));
    ASSERT_TRUE(node.proc.expect("PEER5b INITIALIZED", 3000)) << node.proc.unread();
    EXPECT_TRUE(node.stored(254).empty());
    EXPECT_TRUE(has(node.run("IBPSET 5b x 850102030405"), "OK."));
    EXPECT_TRUE(node.stored(254).empty());
    std::string out = node.proc.output().substr(from);
    EXPECT_FALSE(has(out, "Board reset in")) << out;

    peer.send(IB_PORT_NODE_DOORBELL + NODE_A, kResetBlock);
    EXPECT_TRUE(node.proc.expect("Board reset in 15000 ms", 3000)) << node.proc.unread();
    EXPECT_EQ(node.stored(254), kResetBlock);
}

}  // namespace
