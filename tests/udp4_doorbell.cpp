// ctest: udp-ports
// UDP doorbell over real sockets on loopback: node 0x41 rings the side
// programs and sends peer blocks; node 0x42 listens for peer blocks.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "result.h"
#include "sys.h"
#include "udp4_doorbell.h"

#include "peer_blocks.h"
#include "udp.h"

namespace {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

using ibtest::RawSocket;

// Everything the peer-block callback of node 0x42 was handed.
ibtest::Delivered &delivered = ibtest::delivered();
constexpr auto on_peer_block = ibtest::record_peer_block;

// Node 0x42's doorbell with its listener thread, started once per process.
struct ListeningNode {
    static ListeningNode &get() {
        static ListeningNode *n = new ListeningNode;
        return *n;
    }
    std::optional<std::pair<uint8_t, Bytes>> next(std::chrono::milliseconds within) {
        std::unique_lock<std::mutex> g(delivered.lock);
        if (!delivered.cv.wait_for(g, within, [] { return !delivered.blocks.empty(); }))
            return std::nullopt;
        auto b = delivered.blocks.front();
        delivered.blocks.erase(delivered.blocks.begin());
        return b;
    }
    udp4_doorbell_t doorbell;
    infoblock_thread_t thread;

private:
    ListeningNode() {
        iUdp4Doorbell.create(&doorbell, on_peer_block, IB_PORT_NODE_DOORBELL, IB_PORT_STRIDE, 0x42, 1);
        EXPECT_EQ(iUdp4Doorbell.listener(&doorbell, &thread, "peerblock listener"), 0);
    }
};

class Udp4Doorbell : public ::testing::Test {
protected:
    void SetUp() override {
        iUdp4Doorbell.create(&node, nullptr, IB_PORT_NODE_DOORBELL, IB_PORT_STRIDE, 0x41, 1);
        iUdp4Doorbell.create(&em, nullptr, IB_PORT_EM_DOORBELL, IB_PORT_NODE_DOORBELL, 0, 0);
        iUdp4Doorbell.create(&client, nullptr, IB_PORT_CLIENT_DOORBELL, IB_PORT_NODE_DOORBELL, 0, 0);
    }
    void TearDown() override {
        iUdp4Doorbell.destroy(&node);
        iUdp4Doorbell.destroy(&em);
        iUdp4Doorbell.destroy(&client);
    }
    // The side's wait through the generic table, as the client thread does it.
    int32_t wait(udp4_doorbell_t *side, uint8_t *peer, uint8_t *byte, uint32_t timeout) {
        return iUdp4GenericDoorbell.waitfor(side, peer, byte, timeout);
    }
    udp4_doorbell_t node, em, client;
};

TEST_F(Udp4Doorbell, RingsEachSideFromTheNodePort) {
    EXPECT_EQ(iUdp4GenericDoorbell.dbassert(&node, 1, 0x03), 0);
    EXPECT_EQ(iUdp4GenericDoorbell.dbassert(&node, 2, 0x05), 0);
    uint8_t peer = 0, byte = 0;
    ASSERT_EQ(wait(&em, &peer, &byte, 1000), 0);
    EXPECT_EQ(peer, 0x41);
    EXPECT_EQ(byte, 0x03);
    ASSERT_EQ(wait(&client, &peer, &byte, 1000), 0);
    EXPECT_EQ(peer, 0x41);
    EXPECT_EQ(byte, 0x05);
}

TEST_F(Udp4Doorbell, DoorbellIsOneByteFromPort6209) {
    iUdp4Doorbell.destroy(&client);
    {
        RawSocket side(IB_PORT_CLIENT_DOORBELL);
        ASSERT_TRUE(side.bound());
        EXPECT_EQ(iUdp4Doorbell.dbassert(&node, 2, 0), 0);
        EXPECT_FALSE(side.recv(50)) << "a zero byte rings nothing";
        EXPECT_EQ(iUdp4Doorbell.dbassert(&node, 2, 0x05), 0);
        auto got = side.recv(1000);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->first, Bytes{0x05});
        EXPECT_EQ(got->second, 6209);
    }
    // Bound again for TearDown.
    iUdp4Doorbell.create(&client, nullptr, IB_PORT_CLIENT_DOORBELL, IB_PORT_NODE_DOORBELL, 0, 0);
}

TEST_F(Udp4Doorbell, QueuedDoorbellsAreDeliveredInTurn) {
    RawSocket n43(IB_PORT_NODE_DOORBELL + 0x43);
    ASSERT_TRUE(n43.bound());
    ASSERT_EQ(iUdp4Doorbell.dbassert(&node, 1, 0x01), 0);
    n43.send(IB_PORT_EM_DOORBELL, {0x02, 0x77, 0x78}); // only the first byte counts
    uint8_t peer = 0, byte = 0;
    ASSERT_EQ(wait(&em, &peer, &byte, 1000), 0);
    EXPECT_EQ(peer, 0x41);
    EXPECT_EQ(byte, 0x01);
    ASSERT_EQ(wait(&em, &peer, &byte, IB_UDP_FOREVER), 0);
    EXPECT_EQ(peer, 0x43);
    EXPECT_EQ(byte, 0x02);
    EXPECT_EQ(wait(&em, &peer, &byte, 0), INFOBLOCK_OS_TIMEOUT) << "the rest of the datagram is gone";
}

TEST_F(Udp4Doorbell, WaitRunsOutWithoutDoorbell) {
    uint8_t peer = 0, byte = 0x5A;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(wait(&em, &peer, &byte, 100), INFOBLOCK_OS_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 95ms);
    EXPECT_EQ(byte, 0x5A);
}

// A datagram from outside the nodes' doorbell ports is dropped and the wait goes
// on for the rest of its time.
TEST_F(Udp4Doorbell, StrayDatagramDoesNotCountAsDoorbell) {
    RawSocket stray(7000);
    ASSERT_TRUE(stray.bound());
    stray.send(IB_PORT_EM_DOORBELL, {0x66});
    ASSERT_EQ(iUdp4Doorbell.dbassert(&node, 1, 0x04), 0);
    uint8_t peer = 0, byte = 0;
    ASSERT_EQ(wait(&em, &peer, &byte, 1000), 0);
    EXPECT_EQ(peer, 0x41);
    EXPECT_EQ(byte, 0x04);

    // An empty datagram from a node's port rings nothing either.
    RawSocket n43(IB_PORT_NODE_DOORBELL + 0x43);
    ASSERT_TRUE(n43.bound());
    n43.send(IB_PORT_EM_DOORBELL, {});
    n43.send(IB_PORT_EM_DOORBELL, {0x08});
    byte = 0x33;
    ASSERT_EQ(wait(&em, &peer, &byte, 1000), 0);
    EXPECT_EQ(peer, 0x43);
    EXPECT_EQ(byte, 0x08);
    n43.send(IB_PORT_EM_DOORBELL, {});
    n43.send(IB_PORT_EM_DOORBELL, {0x09});
    ASSERT_EQ(wait(&em, &peer, &byte, IB_UDP_FOREVER), 0);
    EXPECT_EQ(byte, 0x09);

    // Only a stray, then nothing: the wait runs out and reports no node.
    stray.send(IB_PORT_EM_DOORBELL, {0x66});
    byte = 0;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(wait(&em, &peer, &byte, 150), INFOBLOCK_OS_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 140ms) << "waited out the rest";
    EXPECT_EQ(peer, 255);
}

TEST_F(Udp4Doorbell, PeerBlockIsMarkedAndCutToSeven) {
    RawSocket n42(IB_PORT_NODE_DOORBELL + 0x42);
    ASSERT_TRUE(n42.bound());
    uint8_t block[10] = {0x12, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    EXPECT_EQ(generic_send_peerblock(&node, 0x42, block, sizeof(block)), 0);
    EXPECT_EQ(block[0], 0x92) << "marked in the caller's buffer";
    auto got = n42.recv(1000);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->second, 6209);
    EXPECT_EQ(got->first, (Bytes{0x92, 1, 2, 3, 4, 5, 6}));

    uint8_t shorter[2] = {0x85, 0x01};
    EXPECT_EQ(iUdp4Doorbell.send_peerblock(&node, 0x42, shorter, sizeof(shorter)), 0);
    got = n42.recv(1000);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, (Bytes{0x85, 0x01}));
}

// Only the doorbell ports of nodes (6144 .. 6399) may send peer blocks, each
// handed on with the datagram's own length. A sender from any other port, an
// ordinary process's ephemeral port above all, would otherwise pass for node 1
// (below the range) or node 2 (above it).
TEST(Udp4DoorbellListener, HandsOnlyNodePortsDatagramsToTheCallback) {
    ListeningNode &n42 = ListeningNode::get();
    udp4_doorbell_t n41;
    iUdp4Doorbell.create(&n41, nullptr, IB_PORT_NODE_DOORBELL, IB_PORT_STRIDE, 0x41, 1);
    // Sent after each case: the listener takes datagrams in order, so a marker
    // delivered next shows that the case's datagram was read and dropped.
    const auto marker = [&] {
        uint8_t m[1] = {0x8F};
        ASSERT_EQ(iUdp4Doorbell.send_peerblock(&n41, 0x42, m, sizeof(m)), 0);
    };

    uint8_t block[3] = {0x01, 0x02, 0x03};
    ASSERT_EQ(iUdp4Doorbell.send_peerblock(&n41, 0x42, block, sizeof(block)), 0);
    auto b = n42.next(1s);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->first, 0x41);
    EXPECT_EQ(b->second, (Bytes{0x81, 0x02, 0x03}));

    struct {
        uint16_t from; // 0: an ephemeral port chosen by the system
        bool delivered;
        uint8_t peer;
    } senders[] = {
        {6000, false, 0},        {6143, false, 0}, {6144 + 0x43, true, 0x43}, {6399, true, 0xFF},
        {6400, false, 0},        {6500, false, 0}, {0, false, 0},
    };
    for (const auto &s : senders) {
        SCOPED_TRACE(s.from);
        RawSocket raw(s.from);
        ASSERT_TRUE(raw.bound());
        raw.send(6144 + 0x42, {}); // an empty datagram carries no block
        raw.send(6144 + 0x42, {0x85, 1, 2, 3, 4, 5});
        Bytes big(100, 0x80);
        raw.send(6144 + 0x42, big);
        marker();
        if (s.delivered) {
            b = n42.next(1s);
            ASSERT_TRUE(b) << "the listener went on after the empty datagram";
            EXPECT_EQ(b->first, s.peer);
            EXPECT_EQ(b->second, (Bytes{0x85, 1, 2, 3, 4, 5})) << "the datagram's own length";
            b = n42.next(1s);
            ASSERT_TRUE(b);
            EXPECT_EQ(b->second, Bytes(64, 0x80)) << "cut to the listener's room";
        }
        b = n42.next(1s);
        ASSERT_TRUE(b);
        EXPECT_EQ(b->first, 0x41);
        EXPECT_EQ(b->second, Bytes{0x8F}) << (s.delivered ? "nothing for the empty datagram"
                                                          : "a block from outside the node ports");
    }
    EXPECT_FALSE(n42.next(50ms));
    iUdp4Doorbell.destroy(&n41);
}

TEST(Udp4DoorbellBind, FailureIsReturnedWithItsReason) {
    // The program reports the port and the reason; the doorbell must not stop it.
    RawSocket taken(IB_PORT_EM_DOORBELL);
    ASSERT_TRUE(taken.bound());
    udp4_doorbell_t em;
    errno = 0;
    EXPECT_EQ(INFOBLOCK_OS_TIMEOUT,
              iUdp4Doorbell.create(&em, nullptr, IB_PORT_EM_DOORBELL, IB_PORT_NODE_DOORBELL, 0, 0));
    EXPECT_EQ(EADDRINUSE, errno);
    EXPECT_EQ(-1, em.socket) << "nothing left to close";
}

}  // namespace
