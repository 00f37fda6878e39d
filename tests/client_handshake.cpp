// The handshake, the client thread and block access through the size table,
// against fake controller nodes on loopback.
// ctest: udp-ports
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client.h"
#include "crc_oracle.h"
#include "fake_node.h"
#include "client_reqhandler.h"
#include "infoblocksc.h"
#include "mutex.h"
#include "result.h"
#include "sys.h"
#include "udp4_medium.h"

namespace {

using fakenode::Bytes;
using ibtest::sealed;
using namespace std::chrono_literals;

// Ports of this file only: the side's medium and the nodes' base.
constexpr uint16_t SIDE_PORT = 23000;
constexpr uint16_t NODE_BASE = 23100;

// A fake node 'A' + i of this file's range.
struct Node : fakenode::FakeNode {
    explicit Node(uint8_t id) : FakeNode(static_cast<uint16_t>(NODE_BASE + id)) {
        EXPECT_TRUE(bound()) << "port " << NODE_BASE + id;
    }
};

// A doorbell the test rings by hand; waitfor fails with 4 once closed, which
// ends the client thread.
struct FakeBell {
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::pair<uint8_t, uint8_t>> rings;
    bool closed = false;
    std::atomic<int> waits{0};

    void ring(uint8_t node, uint8_t bits) {
        std::lock_guard g(m);
        rings.emplace_back(node, bits);
        cv.notify_all();
    }
    void close() {
        std::lock_guard g(m);
        closed = true;
        cv.notify_all();
    }
    static int32_t waitfor(void *obj, uint8_t *peer, uint8_t *buf, uint32_t timeout) {
        auto *bell = static_cast<FakeBell *>(obj);
        std::unique_lock g(bell->m);
        bell->waits++;
        bell->cv.wait_for(g, std::chrono::milliseconds(timeout),
                          [bell] { return bell->closed || !bell->rings.empty(); });
        if (bell->closed)
            return INFOBLOCK_OS_ERROR;
        if (bell->rings.empty())
            return INFOBLOCK_OS_TIMEOUT;
        *peer = bell->rings.front().first;
        buf[0] = bell->rings.front().second;
        bell->rings.pop_front();
        return INFOBLOCK_OS_SUCCESS;
    }
};
const infoblock_generic_doorbell_ops fake_bell_ops = {
    .dbassert = nullptr, .waitfor = FakeBell::waitfor, .send_peerblock = nullptr};

// One side with handlers for nodes 'A' and 'B', wired as ibagent wires its
// twelve, but on this file's ports.
struct Side {
    infoblock_mutex_t mutex;
    client_reqhandler_t rh[2];
    client_generic_reqhandler_t pairs[2];
    udp4_medium_t medium;
    FakeBell bell;
    client_t clnt;
    int32_t sizes[256];

    explicit Side(int32_t side, uint32_t period = 5000) {
        infoblocksc_side_sizes(sizes, side);
        EXPECT_EQ(0, iMutex.create(&mutex, "test main mutex"));
        for (int i = 0; i < 2; i++) {
            EXPECT_EQ(0, iClientCRequestHandler.create(&rh[i], &clnt,
                                                       static_cast<uint8_t>('A' + i), 1, 1));
            pairs[i] = {&rh[i], &iClientGenericCRequestHandler};
        }
        EXPECT_EQ(0, iUdp4Medium.create(&medium, nullptr, nullptr, SIDE_PORT, NODE_BASE, 0, 0));
        infoblock_generic_medium_t mp{&medium, &iUdp4GenericMedium};
        infoblock_generic_doorbell_t dp{&bell, &fake_bell_ops};
        EXPECT_EQ(0, iClient.init(&clnt, &mutex, nullptr, pairs, 2, 32, &mp, &dp, sizes, 256,
                                  period));
    }
    ~Side() {
        iClient.destroy(&clnt);
        iUdp4Medium.destroy(&medium);
        for (auto &h : rh)
            iClientCRequestHandler.destroy(&h);
        iMutex.destroy(&mutex);
    }
    client_generic_reqhandler_t *select(uint8_t id) { return iClient.set_handler(&clnt, id); }
    uint8_t state(int i) { return rh[i].state; }
    Bytes cached(int i, uint8_t block) {
        uint8_t buf[64];
        uint8_t len = sizeof buf;
        EXPECT_EQ(0, iClientCRequestHandler.get_block(&rh[i], block, buf, &len));
        return Bytes(buf, buf + len);
    }
    void cache(int i, uint8_t block, const Bytes &data) {
        uint8_t len = static_cast<uint8_t>(data.size());
        EXPECT_EQ(0, iClientCRequestHandler.set_block(&rh[i], block, data.data(), &len));
    }
    bool occupied(int i, uint8_t block) {
        uint8_t occ[32] = {};
        EXPECT_EQ(0, iClientCRequestHandler.occupied(&rh[i], sizeof occ, occ));
        return (occ[block / 8] >> (block % 8)) & 1;
    }
    // Brings node `i` to INITIALIZED through a handshake.
    void up(int i) {
        ASSERT_TRUE(select(static_cast<uint8_t>('A' + i)));
        int32_t retval = -1;
        ASSERT_EQ(0, iClient.handshake(&clnt, &retval));
        ASSERT_EQ(0, retval);
        ASSERT_EQ(IB_STATE_INITIALIZED, state(i));
    }
};

std::vector<int> range(int from, int to) {
    std::vector<int> v;
    for (int b = from; b <= to; b++)
        v.push_back(b);
    return v;
}
std::vector<int> join(std::initializer_list<std::vector<int>> parts) {
    std::vector<int> v;
    for (const auto &p : parts)
        v.insert(v.end(), p.begin(), p.end());
    return v;
}

// ---------------------------------------------------------------------------

TEST(ClientInit, SizesFollowTheSideAndProtectPayloadNamesBlock10) {
    for (int32_t side : {1, 2}) {
        Side s(side);
        int8_t sign = side == 1 ? 1 : -1;
        EXPECT_EQ(-8, s.clnt.sizes[0]) << "block 0 is read by both sides";
        EXPECT_EQ(sign * 1, s.clnt.sizes[1]);
        EXPECT_EQ(sign * 64, s.clnt.sizes[3]);
        EXPECT_EQ(-1, s.clnt.sizes[9]);
        EXPECT_EQ(sign * 64, s.clnt.sizes[10]) << "the protect bit does not change the size";
        EXPECT_EQ(sign * 50, s.clnt.sizes[11]);
        EXPECT_EQ(sign * -64, s.clnt.sizes[34]);
        EXPECT_EQ(0, s.clnt.sizes[49]);
        EXPECT_EQ(-2, s.clnt.sizes[253]);
        EXPECT_EQ(-7, s.clnt.sizes[254]);
        EXPECT_EQ(sign * -7, s.clnt.sizes[255]);
        ASSERT_EQ(4, s.clnt.protect_rle_len);
        EXPECT_EQ((Bytes{1, 0, 1, 4}), Bytes(s.clnt.protect_rle, s.clnt.protect_rle + 4));
    }
}

struct HandshakeCase {
    const char *name;
    int32_t side;
    std::vector<int> pushed; // blocks this side writes, in push order
};

void PrintTo(const HandshakeCase &c, std::ostream *os) { *os << c.name; }

class Handshake : public testing::TestWithParam<HandshakeCase> {};

// The push list, the shared range, the pull order and the STARTINIT frame.
TEST_P(Handshake, PushesOwnedBlocksThenPullsWhatTheNodeHolds) {
    const HandshakeCase &c = GetParam();
    Node node('A');
    node.put(1, {0x01}); // the lowest and the highest block are pulled too
    node.put(255, {0x0F});
    node.put(5, {0x55, 0x56});
    node.put(9, {0x99});
    node.put(40, {0x40});
    node.put(200, {1, 2, 3});
    node.put(0, Bytes(28, 0x11));
    node.own(160); // the CLIENT owns 160: nobody pushes it from the cache
    Side s(c.side);
    s.cache(0, 160, {0xA0});
    s.cache(0, 161, {0xA1});

    s.up(0);

    std::vector<Bytes> reqs = node.requests();
    ASSERT_GE(reqs.size(), 4u);
    EXPECT_EQ(sealed({IB_OP_OCCUPIED}), reqs[0]);
    EXPECT_EQ(sealed({IB_OP_OWNER}), reqs[1]);
    EXPECT_EQ(sealed({IB_OP_STARTINIT, 1, 0, 1, 4}), reqs[2]);
    EXPECT_EQ(7u, reqs[2].size());

    std::vector<int> pushed = c.pushed;
    pushed.push_back(161);
    EXPECT_EQ(pushed, node.blocks_of(IB_OP_WRITE));

    // Pull: what the node held before the push, from the top, then block 0.
    EXPECT_EQ((std::vector<int>{255, 200, 40, 9, 5, 1, 0}), node.blocks_of(IB_OP_READ));
    std::vector<std::pair<uint8_t, int>> ops = node.ops();
    auto stop = std::find(ops.begin(), ops.end(), std::pair<uint8_t, int>{IB_OP_STOPINIT, -1});
    ASSERT_NE(ops.end(), stop);
    EXPECT_EQ(IB_OP_READ, (stop + 1)->first) << "STOPINIT comes between push and pull";
    EXPECT_EQ(sealed({IB_OP_READ, 0, 8}), reqs.back()) << "block 0 is read as 8 bytes";

    EXPECT_TRUE(s.cached(0, 200).empty()) << "a block of size 0 is read with length 0";
    EXPECT_EQ((Bytes{0x99}), s.cached(0, 9));
    EXPECT_EQ(Bytes(8, 0x11), s.cached(0, 0));
}

INSTANTIATE_TEST_SUITE_P(
    BothSides, Handshake,
    testing::Values(
        HandshakeCase{"EM", 1,
                      join({{1, 3, 4, 5, 10, 11, 17}, range(20, 30), {32, 33, 35, 39},
                            range(41, 44), {47, 48}})},
        HandshakeCase{"CLIENT", 2,
                      join({{2, 6, 7, 8}, range(12, 16), {18, 19, 31, 34}, range(36, 38),
                            {40, 45, 46, 255}})}),
    [](const testing::TestParamInfo<HandshakeCase> &i) { return std::string(i.param.name); });

// The shared range runs from 160 to 239: a cached block at either edge is
// pushed, one just outside it is not.
TEST(HandshakeSharedRange, BothEdgesArePushedNothingOutside) {
    Node node('A');
    Side s(1);
    for (uint8_t b : {159, 160, 239, 240})
        s.cache(0, b, {b});

    s.up(0);

    std::vector<int> near;
    for (int b : node.blocks_of(IB_OP_WRITE))
        if (b >= 150 && b <= 250)
            near.push_back(b);
    EXPECT_EQ((std::vector<int>{160, 239}), near);
    EXPECT_EQ((Bytes{160}), node.block(160));
    EXPECT_EQ((Bytes{239}), node.block(239));
}

TEST(HandshakeFailure, StartinitTimeoutEndsItWithNothingPushed) {
    Node node('A');
    node.drop(IB_OP_STARTINIT);
    Side s(1);
    ASSERT_TRUE(s.select('A'));
    int32_t retval = 0;
    EXPECT_EQ(INFOBLOCK_OS_TIMEOUT, iClient.handshake(&s.clnt, &retval));
    EXPECT_EQ(IB_STATUS_TIMEOUT, retval);
    EXPECT_TRUE(node.blocks_of(IB_OP_WRITE).empty());
    EXPECT_EQ(IB_STATE_ERROR, s.state(0));
}

TEST(HandshakeFailure, NodeThatNeverAnswersCostsThreeWaits) {
    Side s(1); // no node on the port at all
    ASSERT_TRUE(s.select('A'));
    int32_t retval = 0;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(INFOBLOCK_OS_TIMEOUT, iClient.handshake(&s.clnt, &retval));
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, 3 * 90ms);
    EXPECT_EQ(IB_STATE_ERROR, s.state(0));
}

// ---------------------------------------------------------------------------

struct RefusalCase {
    const char *name;
    int32_t side;
    uint8_t block;
    uint8_t len;
    int32_t retval;   // 0: allowed and written
    const char *line; // printed for a refusal
};

void PrintTo(const RefusalCase &c, std::ostream *os) { *os << c.name; }

class SetBlockTable : public testing::TestWithParam<RefusalCase> {};

TEST_P(SetBlockTable, RefusesLocallyWhatTheSizeTableForbids) {
    const RefusalCase &c = GetParam();
    Node node('A');
    Side s(c.side);
    s.up(0);
    s.cache(0, c.block, {0xEE});
    node.forget();

    // No reset request in it: the cache would keep the block without it.
    Bytes data(c.len, 0x48);
    uint8_t len = c.len;
    int32_t retval = -1;
    testing::internal::CaptureStdout();
    int32_t rc = iClient.set_block(&s.clnt, c.block, data.data(), &len, &retval);
    std::string out = testing::internal::GetCapturedStdout();

    EXPECT_EQ(0, rc);
    EXPECT_EQ(c.retval, retval);
    if (c.retval != 0) {
        EXPECT_NE(std::string::npos, out.find(c.line)) << out;
        EXPECT_TRUE(node.requests().empty()) << "a refusal sends nothing";
        EXPECT_EQ((Bytes{0xEE}), s.cached(0, c.block)) << "a refusal leaves the cache alone";
    } else {
        EXPECT_EQ((std::vector<int>{c.block}), node.blocks_of(IB_OP_WRITE));
        EXPECT_EQ(data, node.block(c.block));
        EXPECT_EQ(data, s.cached(0, c.block));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sides, SetBlockTable,
    testing::Values(
        RefusalCase{"EM_Block2_NotOwned", 1, 2, 1, IB_STATUS_PERMISSION, "Node 41 Block 2: Not owned\n"},
        RefusalCase{"EM_Block0_NotOwned", 1, 0, 1, IB_STATUS_PERMISSION, "Node 41 Block 0: Not owned\n"},
        RefusalCase{"EM_Block49_NotInUse", 1, 49, 1, IB_STATUS_PERMISSION, "Node 41 Block 49: Not owned\n"},
        RefusalCase{"CLIENT_Block2_OneByte", 2, 2, 1, 0, ""},
        RefusalCase{"CLIENT_Block2_TwoBytes", 2, 2, 2, IB_STATUS_INVALID_ARGS,
                    "Node 41 Block 2: Invalid size 2 (> 1)\n"},
        RefusalCase{"EM_Block3_65Bytes", 1, 3, 65, IB_STATUS_INVALID_ARGS,
                    "Node 41 Block 3: Invalid size 65 (> 64)\n"},
        RefusalCase{"EM_Block3_64Bytes", 1, 3, 64, 0, ""},
        RefusalCase{"CLIENT_Block3_NotOwned", 2, 3, 1, IB_STATUS_PERMISSION, "Node 41 Block 3: Not owned\n"},
        RefusalCase{"EM_Block255_LeftToTheNode", 1, 255, 7, 0, ""}),
    [](const testing::TestParamInfo<RefusalCase> &i) { return std::string(i.param.name); });

class SetBlockRollBack : public testing::Test {
protected:
    Node node{'A'};
    Side s{1};
};

TEST_F(SetBlockRollBack, WriteTimeoutRestoresThePreviousContent) {
    s.up(0);
    s.cache(0, 3, {1, 2, 3});
    node.drop(IB_OP_WRITE);
    Bytes data = {9, 9, 9, 9, 9, 9};
    uint8_t len = 6;
    int32_t retval = 0;
    testing::internal::CaptureStdout();
    int32_t rc = iClient.set_block(&s.clnt, 3, data.data(), &len, &retval);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(INFOBLOCK_OS_TIMEOUT, rc);
    EXPECT_EQ(IB_STATUS_TIMEOUT, retval);
    EXPECT_NE(std::string::npos, out.find("retval: 1 rc: d\n")) << out;
    EXPECT_EQ((Bytes{1, 2, 3}), s.cached(0, 3)) << "not even the tail of the new content stays";
}

TEST_F(SetBlockRollBack, WriteTimeoutOnAnEmptyBlockLeavesItEmpty) {
    s.up(0);
    node.drop(IB_OP_WRITE);
    Bytes data = {7, 7};
    uint8_t len = 2;
    int32_t retval = 0;
    EXPECT_EQ(INFOBLOCK_OS_TIMEOUT, iClient.set_block(&s.clnt, 4, data.data(), &len, &retval));
    EXPECT_FALSE(s.occupied(0, 4));
}

TEST_F(SetBlockRollBack, NodeRefusalRestoresToo) {
    // Block 255 passes the table; a node status that is not OK must not leave
    // the new content behind as if it had been written.
    s.up(0);
    s.cache(0, 255, {1});
    node.refuse(IB_OP_WRITE, IB_STATUS_PERMISSION);
    Bytes data = {5, 5, 5};
    uint8_t len = 3;
    int32_t retval = 0;
    EXPECT_EQ(0, iClient.set_block(&s.clnt, 255, data.data(), &len, &retval));
    EXPECT_EQ(IB_STATUS_PERMISSION, retval);
    EXPECT_EQ((Bytes{1}), s.cached(0, 255));
}

TEST_F(SetBlockRollBack, UninitializedNodeGives9AndKeepsTheCache) {
    ASSERT_TRUE(s.select('A'));
    s.cache(0, 3, {4, 4});
    Bytes data = {1};
    uint8_t len = 1;
    int32_t retval = 0;
    EXPECT_EQ(0, iClient.set_block(&s.clnt, 3, data.data(), &len, &retval));
    EXPECT_EQ(IB_STATUS_STATE, retval);
    EXPECT_EQ((Bytes{4, 4}), s.cached(0, 3));
    EXPECT_TRUE(node.requests().empty());
}

TEST_F(SetBlockRollBack, NodeInErrorIsHandshakenAndTheWriteGoesThrough) {
    s.up(0);
    node.drop(IB_OP_READ);
    int32_t retval = 0;
    for (int i = 0; i < 3; i++)
        iClient.readop(&s.clnt, 5, &retval); // three time-outs in a row
    ASSERT_EQ(IB_STATE_ERROR, s.state(0));
    node.answer_all();
    node.forget();
    Bytes data = {0xC0, 0xDE};
    uint8_t len = 2;
    EXPECT_EQ(0, iClient.set_block(&s.clnt, 5, data.data(), &len, &retval));
    EXPECT_EQ(0, retval);
    EXPECT_EQ(IB_STATE_INITIALIZED, s.state(0));
    EXPECT_EQ(data, node.block(5));
    EXPECT_EQ(sealed({IB_OP_OCCUPIED}), node.requests().front());
}

// ---------------------------------------------------------------------------

TEST(SetBlockCached, NotInitializedWaitsForTheNextHandshake) {
    Node node('A');
    Side s(1);
    ASSERT_TRUE(s.select('A'));
    Bytes data = {'h', 'i'};
    uint8_t len = 2;
    int32_t retval = -1;
    EXPECT_EQ(0, set_block_cached(&s.clnt, 5, data.data(), &len, &retval));
    EXPECT_EQ(0, retval);
    EXPECT_TRUE(node.requests().empty());
    EXPECT_EQ(data, s.cached(0, 5));
    s.up(0);
    EXPECT_EQ(data, node.block(5)) << "the handshake pushes the cached block";
}

TEST(SetBlockCached, WriteFailureKeepsTheNewContent) {
    Node node('A');
    Side s(1);
    s.up(0);
    node.drop(IB_OP_WRITE);
    Bytes data = {1, 2};
    uint8_t len = 2;
    int32_t retval = 0;
    EXPECT_EQ(INFOBLOCK_OS_TIMEOUT, set_block_cached(&s.clnt, 5, data.data(), &len, &retval));
    EXPECT_EQ(data, s.cached(0, 5));
}

TEST(Broadcast, WritesInitializedNodesAndCachesForTheOthers) {
    Node a('A'), b('B');
    Side s(1);
    s.up(1); // only 'B' is up
    b.forget();
    Bytes data = {0x42, 0x43, 0x44};
    uint8_t len = 3;
    int32_t rretval = -1;
    EXPECT_EQ(0, iClient.broadcast_block(&s.clnt, 20, data.data(), &len, &rretval));
    EXPECT_EQ(-1, rretval) << "written only when a node fails";
    EXPECT_TRUE(a.requests().empty());
    EXPECT_EQ(data, b.block(20));
    EXPECT_EQ(data, s.cached(0, 20));
    EXPECT_EQ(data, s.cached(1, 20));
}

TEST(Broadcast, ReportsTheFailingNode) {
    Node a('A'), b('B');
    Side s(1);
    s.up(0);
    s.up(1);
    a.drop(IB_OP_WRITE);
    Bytes data = {1};
    uint8_t len = 1;
    int32_t rretval = 0;
    testing::internal::CaptureStdout();
    int32_t rc = iClient.broadcast_block(&s.clnt, 20, data.data(), &len, &rretval);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(INFOBLOCK_OS_TIMEOUT, rc);
    EXPECT_EQ(IB_STATUS_TIMEOUT, rretval);
    EXPECT_NE(std::string::npos, out.find("ERROR: Node id 41 BROADCAST operation failed (13/1)..."))
        << out;
    EXPECT_EQ(data, b.block(20)) << "the other nodes are still written";
}

// ---------------------------------------------------------------------------

TEST(GetBlock, ReadsTheSizeTableLengthAndRefreshesTheCache) {
    Node node('A');
    node.put(0, Bytes(28, 0x22));
    node.put(3, {1, 2, 3, 4});
    Side s(1);
    s.up(0);
    node.forget();
    node.put(3, {5, 6});
    uint8_t buf[64];
    uint8_t len = sizeof buf;
    int32_t retval = -1;
    EXPECT_EQ(0, iClient.get_block(&s.clnt, 0, buf, &len, &retval));
    EXPECT_EQ(0, retval);
    EXPECT_EQ(8, len);
    EXPECT_EQ(sealed({IB_OP_READ, 0, 8}), node.requests().back());

    len = 1; // room 1: only the first byte is delivered
    EXPECT_EQ(0, iClient.get_block(&s.clnt, 3, buf, &len, &retval));
    EXPECT_EQ(1, len);
    EXPECT_EQ(5, buf[0]);
    EXPECT_EQ(sealed({IB_OP_READ, 3, 64}), node.requests().back());
}

TEST(GetBlock, UninitializedNodeGives9WithoutSending) {
    Node node('A');
    Side s(1);
    ASSERT_TRUE(s.select('A'));
    uint8_t buf[64];
    uint8_t len = sizeof buf;
    int32_t retval = 0;
    testing::internal::CaptureStdout();
    EXPECT_EQ(0, iClient.get_block(&s.clnt, 3, buf, &len, &retval));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(IB_STATUS_STATE, retval);
    EXPECT_NE(std::string::npos, out.find("Node 41 Block 3: infoblock subsystem not initialized yet"));
    EXPECT_TRUE(node.requests().empty());

    // A FRU read names no block.
    len = 4;
    retval = 0;
    testing::internal::CaptureStdout();
    EXPECT_EQ(0, iClient.get_fru(&s.clnt, 0x10, buf, &len, &retval));
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(IB_STATUS_STATE, retval);
    EXPECT_NE(std::string::npos, out.find("Node 41: infoblock subsystem not initialized yet")) << out;
    EXPECT_TRUE(node.requests().empty());
}

TEST(GetFru, ReadsFromTheOffsetAndRefusesRoomOver64) {
    Node node('A');
    Side s(1);
    s.up(0);
    node.forget();
    uint8_t buf[80];
    uint8_t len = 65;
    int32_t retval = 0;
    EXPECT_EQ(0, iClient.get_fru(&s.clnt, 0x10, buf, &len, &retval));
    EXPECT_EQ(IB_STATUS_INVALID_ARGS, retval);
    EXPECT_TRUE(node.requests().empty());

    len = 4;
    EXPECT_EQ(0, iClient.get_fru(&s.clnt, 0x10, buf, &len, &retval));
    EXPECT_EQ(0, retval);
    ASSERT_EQ(4, len);
    EXPECT_EQ((Bytes{0x10, 0x11, 0x12, 0x13}), Bytes(buf, buf + 4));
    EXPECT_EQ(sealed({IB_OP_FRUREAD, 0x10, 0, 0, 4}), node.requests().back());
}

// ---------------------------------------------------------------------------
// One-shot requests. The node acts on a reset request in a written block and
// stores the block without it; a cache that kept it would have every later
// handshake reset the board again, and the node's side with it, mid-handshake.

struct OneShotCase {
    const char *name;
    int32_t side;
    uint8_t block;
    Bytes written;
    Bytes pushed_later; // what every later handshake writes
};

class OneShot : public testing::TestWithParam<OneShotCase> {};

TEST_P(OneShot, GoesOutOnceAndNoHandshakeReplaysIt) {
    const OneShotCase &c = GetParam();
    Node node('A');
    Side s(c.side);
    s.up(0);
    uint8_t len = static_cast<uint8_t>(c.written.size());
    int32_t retval = -1;
    ASSERT_EQ(0, set_block(&s.clnt, c.block, c.written.data(), &len, &retval));
    ASSERT_EQ(0, retval);
    EXPECT_EQ(c.written, node.block(c.block)) << "the request itself goes out as written";
    EXPECT_EQ(c.pushed_later, s.cached(0, c.block)) << "the cache keeps what the node stores";
    for (int i = 0; i < 2; i++) {
        node.forget();
        s.up(0);
        std::vector<Bytes> reqs = node.requests();
        auto w = std::find_if(reqs.begin(), reqs.end(), [&](const Bytes &r) {
            return r[0] == IB_OP_WRITE && r[1] == c.block;
        });
        ASSERT_NE(reqs.end(), w);
        Bytes body(w->begin() + 3, w->begin() + 3 + (*w)[2]);
        EXPECT_EQ(c.pushed_later, body) << "handshake " << i;
    }
}

// A request stored while the node was not reachable goes out with the next
// handshake, once.
TEST_P(OneShot, CachedForTheNextHandshakeGoesOutWithItOnce) {
    const OneShotCase &c = GetParam();
    Node node('A');
    Side s(c.side);
    ASSERT_TRUE(s.select('A'));
    uint8_t len = static_cast<uint8_t>(c.written.size());
    int32_t retval = -1;
    ASSERT_EQ(0, set_block_cached(&s.clnt, c.block, c.written.data(), &len, &retval));
    s.up(0);
    EXPECT_EQ(c.written, node.block(c.block));
    s.up(0);
    EXPECT_EQ(c.pushed_later, node.block(c.block));
}

INSTANTIATE_TEST_SUITE_P(
    Resets, OneShot,
    testing::Values(
        OneShotCase{"ClientBoardReset", 2, 2, {0x02}, {0x00}},
        OneShotCase{"ClientCpuResetKeepsUidAndHealth", 2, 2, {0x5C}, {0x58}},
        OneShotCase{"EmBoardResetKeepsPower", 1, 1, {0x03}, {0x01}},
        OneShotCase{"PeerResetInTheSelfBlock", 2, 255, {0x07, 1, 2, 3, 4}, {0x04, 1, 2, 3, 4}},
        OneShotCase{"PlainGposIsKept", 2, 2, {0x41}, {0x41}}),
    [](const testing::TestParamInfo<OneShotCase> &i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------
// Late answers. Frames carry no request id: a READ of block 3 answered after
// its time-out, taken for the READ of block 4 that follows, would put block
// 3's bytes into block 4's cache, and the next handshake would write them into
// block 4 on the node.

// What a block holds on the node and in the cache of its side: block b of node
// 'A' + n is 64 bytes of 0x10 * (n + 1) + b.
Bytes content(int n, uint8_t b) { return Bytes(64, static_cast<uint8_t>(0x10 * (n + 1) + b)); }

struct LateCase {
    const char *name;
    int delay_ms;
};

class LateAnswer : public testing::TestWithParam<LateCase> {};

TEST_P(LateAnswer, IsNeverTakenForALaterRequestOfEitherNode) {
    const int delay = GetParam().delay_ms;
    Node a('A'), b('B');
    Side s(1);
    for (uint8_t blk : {3, 4}) {
        a.put(blk, content(0, blk));
        b.put(blk, content(1, blk));
        s.cache(0, blk, content(0, blk)); // the EM owns them and pushes them
        s.cache(1, blk, content(1, blk));
    }
    s.up(0);
    s.up(1);
    size_t answered = a.requests().size();
    a.late(IB_OP_READ, 3, delay);

    // Every READ straight after, to either node, gets its own block or
    // nothing: a time-out is an answer the side may give, a wrong block not.
    auto read = [&](uint8_t id, uint8_t blk) {
        EXPECT_TRUE(s.select(id));
        uint8_t buf[64];
        uint8_t len = sizeof buf;
        int32_t retval = -1;
        testing::internal::CaptureStdout();
        int32_t rc = get_block(&s.clnt, blk, buf, &len, &retval);
        std::string out = testing::internal::GetCapturedStdout();
        int n = id - 'A';
        if (rc == 0 && retval == 0)
            EXPECT_EQ(content(n, blk), Bytes(buf, buf + len)) << id << " block " << int(blk) << out;
        else
            EXPECT_EQ(INFOBLOCK_OS_TIMEOUT, rc) << out;
        Bytes cached = s.cached(n, blk);
        EXPECT_TRUE(cached.empty() || cached == content(n, blk))
            << id << " block " << int(blk) << " caches another block's bytes\n" << out;
        return rc;
    };
    // The READ of block 4 goes out some 45 ms before the late answer comes,
    // so that it is waiting for its own answer then; reads of both nodes
    // follow until well after it.
    auto sent = std::chrono::steady_clock::now();
    read('A', 3);
    std::this_thread::sleep_until(sent + std::chrono::milliseconds(delay - 45));
    auto until = std::chrono::steady_clock::now() + 200ms;
    while (std::chrono::steady_clock::now() < until) {
        read('A', 4);
        read('B', 4);
        read('A', 3);
        read('B', 3);
    }
    // Once the node has caught up, the same node answers as before.
    ASSERT_TRUE(a.wait_answered(a.requests().size())) << "the fake node is still busy";
    EXPECT_GT(a.requests().size(), answered);
    EXPECT_EQ(0, read('A', 4));
    EXPECT_EQ(0, read('A', 3));
    EXPECT_EQ(0, read('B', 4));

    // The handshake writes back what the cache holds: still each block's own.
    s.up(0);
    s.up(1);
    for (uint8_t blk : {3, 4}) {
        EXPECT_EQ(content(0, blk), a.block(blk)) << "node A block " << int(blk);
        EXPECT_EQ(content(1, blk), b.block(blk)) << "node B block " << int(blk);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Delays, LateAnswer,
    testing::Values(LateCase{"JustAfterTheTimeOut", 91}, LateCase{"Within2Waits", 150},
                    LateCase{"AfterFourWaits", 400}),
    [](const testing::TestParamInfo<LateCase> &i) { return std::string(i.param.name); });

// A late answer costs nothing once it is in: with the only answer due already
// queued (behind a stray from outside the nodes' ports), the next READ goes out
// alone and gets its own block. A drain that stopped at the stray would leave
// the late answer to be taken for the next request, or need an extra exchange.
TEST(LateAnswer, QueuedBehindAStrayIsDrainedAndTheNextRequestGoesOutAlone) {
    Node a('A');
    Side s(1);
    s.cache(0, 3, content(0, 3));
    s.cache(0, 4, content(0, 4));
    s.up(0);
    a.late(IB_OP_READ, 3, 150, {0xEE, 0xEE, 0xEE});
    ASSERT_TRUE(s.select('A'));
    int32_t retval = -1;
    testing::internal::CaptureStdout();
    EXPECT_EQ(INFOBLOCK_OS_TIMEOUT, iClient.readop(&s.clnt, 3, &retval));
    ASSERT_TRUE(a.wait_answered(a.requests().size()));
    std::this_thread::sleep_for(50ms); // both datagrams are queued on the side
    a.forget();
    EXPECT_EQ(0, iClient.readop(&s.clnt, 4, &retval));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(0, retval) << out;
    EXPECT_EQ(content(0, 4), s.cached(0, 4)) << out;
    EXPECT_EQ((std::vector<std::pair<uint8_t, int>>{{IB_OP_READ, 4}}), a.ops()) << out;
    EXPECT_NE(std::string::npos, out.find("late datagram from 41 dropped (68 bytes)")) << out;
}

// An answer of another length than the one still due needs nothing extra:
// the late answer is told apart by its length. One of the same length is
// preceded by a short FRUREAD, answered only once the node has worked through
// what it still had, so that no late answer can be the one taken. Here the
// node sends each late answer just as the next request reaches it.
TEST(LateAnswer, StillDueIsPassedWithAFruReadOnlyWhenLengthsMatch) {
    Node a('A');
    Side s(1);
    s.cache(0, 4, content(0, 4));
    s.up(0);
    ASSERT_TRUE(s.select('A'));
    int32_t retval = -1;
    testing::internal::CaptureStdout();
    a.late(IB_OP_READ, 3, Node::UNTIL_NEXT);
    EXPECT_EQ(INFOBLOCK_OS_TIMEOUT, iClient.readop(&s.clnt, 3, &retval));
    a.forget();
    EXPECT_EQ(0, iClient.ownerop(&s.clnt, &retval)) << "35 bytes: told apart by length";
    EXPECT_EQ(0, retval);
    EXPECT_EQ(0, iClient.readop(&s.clnt, 4, &retval));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(content(0, 4), s.cached(0, 4)) << out;
    EXPECT_EQ((std::vector<Bytes>{sealed({IB_OP_OWNER}), sealed({IB_OP_READ, 4, 64})}), a.requests())
        << "the late answer came ahead of OWNER's and settled it\n" << out;

    testing::internal::CaptureStdout();
    a.late(IB_OP_READ, 3, Node::UNTIL_NEXT);
    EXPECT_EQ(INFOBLOCK_OS_TIMEOUT, iClient.readop(&s.clnt, 3, &retval));
    a.forget();
    EXPECT_EQ(0, iClient.readop(&s.clnt, 4, &retval));
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(0, retval) << out;
    EXPECT_EQ(content(0, 4), s.cached(0, 4)) << out;
    EXPECT_EQ((std::vector<Bytes>{sealed({IB_OP_FRUREAD, 0, 0, 0, 0}), sealed({IB_OP_READ, 4, 64})}),
              a.requests())
        << out;
    EXPECT_NE(std::string::npos, out.find("late answer from 41 dropped (68 bytes)")) << out;
}

// ---------------------------------------------------------------------------
// The client thread. Its objects stay alive to the end of the process: the
// thread is detached and only ends after its doorbell is closed.

TEST(ClientThread, DoorbellReadsDirtyBlocksAndWatchdogRehandshakesSilentNode) {
    static Node *node = new Node('A');
    ASSERT_TRUE(node->bound());
    static Side *s = new Side(1, 200);
    node->put(7, {7, 7, 7});
    node->put(12, {0x12});
    s->up(0);
    node->forget();
    // Every block a dirty pass reads goes to the block hook with its body.
    static std::mutex hook_m;
    static std::vector<std::pair<int, Bytes>> hooked;
    s->clnt.block_hook = [](client_t *, uint8_t block, const uint8_t *data,
                            uint8_t len) -> int32_t {
        std::lock_guard g(hook_m);
        hooked.emplace_back(block, Bytes(data, data + len));
        return 0;
    };
    ASSERT_EQ(0, iClient.start(&s->clnt));

    node->dirty(7);
    node->dirty(12);
    s->bell.ring('A', 1);
    auto wait_until = [](auto pred) {
        for (int i = 0; i < 1000 && !pred(); i++)
            std::this_thread::sleep_for(10ms);
        return pred();
    };
    ASSERT_TRUE(wait_until([] { return node->blocks_of(IB_OP_READ).size() == 2; }));
    EXPECT_EQ(sealed({IB_OP_DIRTY}), node->requests().front());
    EXPECT_EQ((std::vector<int>{7, 12}), node->blocks_of(IB_OP_READ));
    auto hooked_first = [](size_t n) {
        std::lock_guard g(hook_m);
        return std::vector<std::pair<int, Bytes>>(hooked.begin(),
                                                  hooked.begin() + std::min(n, hooked.size()));
    };
    ASSERT_TRUE(wait_until([&] { return hooked_first(2).size() == 2; }));
    EXPECT_EQ((std::vector<std::pair<int, Bytes>>{{7, {7, 7, 7}}, {12, {0x12}}}), hooked_first(2));

    // A doorbell byte of 0 sends nothing; an unknown node neither.
    node->forget();
    s->bell.ring('A', 0);
    s->bell.ring('Z', 1);
    int waits = s->bell.waits.load();
    ASSERT_TRUE(wait_until([&] { return s->bell.waits.load() >= waits + 2; }));
    EXPECT_TRUE(node->requests().empty());

    // Silence over 29990 ms: the next watchdog pass finds the node in ERROR
    // and handshakes it at once.
    infoblock_clock_shift(30000);
    ASSERT_TRUE(wait_until([] { return !node->blocks_of(IB_OP_READ).empty(); }));
    std::vector<Bytes> reqs = node->requests();
    EXPECT_EQ(sealed({IB_OP_OCCUPIED}), reqs.front());
    IB_ASSERT(iMutex.lock(&s->mutex));
    uint8_t state = s->state(0);
    IB_ASSERT(iMutex.unlock(&s->mutex));
    EXPECT_EQ(IB_STATE_INITIALIZED, state);

    // A node that rings while UNINITIALIZED is handshaken first, then asked
    // what changed.
    static Node *b = new Node('B');
    b->put(0, Bytes(8, 0));
    b->dirty(9);
    b->put(9, {0x09});
    testing::internal::CaptureStdout();
    s->bell.ring('B', 1);
    bool done = wait_until([] { return b->blocks_of(IB_OP_READ).size() >= 2 && !b->requests().empty() &&
                                       b->requests().back()[0] == IB_OP_READ &&
                                       b->requests().back()[1] == 9; });
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(done);
    EXPECT_NE(std::string::npos, out.find("WARNING: Node id 42 in state UNINITIALIZED, handshake required"))
        << out;
    std::vector<std::pair<uint8_t, int>> ops = b->ops();
    ASSERT_GE(ops.size(), 3u);
    EXPECT_EQ(IB_OP_OCCUPIED, ops.front().first);
    EXPECT_EQ((std::pair<uint8_t, int>{IB_OP_DIRTY, -1}), ops[ops.size() - 2]);
    EXPECT_EQ((std::pair<uint8_t, int>{IB_OP_READ, 9}), ops.back());

    // Rings queued while the thread was busy: one DIRTY answers a node's
    // rings, one more follows the pass (it finds what the pass changed); a
    // node that rang once is asked once.
    node->forget();
    b->forget();
    IB_ASSERT(iMutex.lock(&s->mutex));
    s->bell.ring('A', 1);
    bool taken = wait_until([] {
        std::lock_guard g(s->bell.m);
        return s->bell.rings.empty();
    });
    for (uint8_t id : {'B', 'A', 'A', 'A', 'A'})
        s->bell.ring(id, 1);
    IB_ASSERT(iMutex.unlock(&s->mutex));
    ASSERT_TRUE(taken) << "the thread took the first ring";
    auto dirties = [](Node *n) {
        int k = 0;
        for (const auto &op : n->ops())
            k += op.first == IB_OP_DIRTY;
        return k;
    };
    ASSERT_TRUE(wait_until([&] { return dirties(node) >= 2 && dirties(b) >= 1; }));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(2, dirties(node));
    EXPECT_EQ(1, dirties(b));

    s->bell.close();
}

} // namespace
