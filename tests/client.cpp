// ctest: udp-ports
// The client object against a fake node: a socket on a node's port on 127.0.0.1
// that records each request and answers with the frame the test chose.
#include "client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "crc_oracle.h"
#include "fake_node.h"
#include "result.h"
#include "sys.h"
#include "time_scale.h"
#include "udp.h"
#include "udp4_medium.h"

namespace {

using Bytes = std::vector<uint8_t>;

using ibtest::sealed;

// The proxy pads a READ answer with 255 up to 4 + the length asked for.
Bytes padded(Bytes frame, size_t to) {
    frame.resize(std::max(frame.size(), to), 0xFF);
    return frame;
}

constexpr uint16_t SIDE_PORT = IB_PORT_CLIENT;      // this side program: the CLIENT
constexpr uint16_t NODE_BASE = IB_PORT_CLIENT_PROXY; // nodes' ports for the CLIENT

int bound_socket(uint16_t port) {
    int fd = ibtest::udp_bind(port);
    EXPECT_GE(fd, 0) << "port " << port;
    return fd;
}

// A node's port answering from its script: each request takes the next
// scripted answer; with none scripted the node stays silent.
struct FakeNode : fakenode::FakeNode {
    explicit FakeNode(uint8_t id) : fakenode::FakeNode(static_cast<uint16_t>(NODE_BASE + id), Mode::Script) {
        EXPECT_TRUE(bound()) << "port " << NODE_BASE + id;
    }
};
using Answer = fakenode::FakeNode::Answer;

// Ids outside the letters the programs use, so a node running nearby is not hit.
constexpr uint8_t NODE_A = 0x71, NODE_B = 0x72;

class Client : public ::testing::Test {
protected:
    void SetUp() override {
        memset(&clnt, 0, sizeof clnt);
        testing::internal::CaptureStdout();
        int32_t made = iUdp4Medium.create(&medium, nullptr, nullptr, SIDE_PORT, NODE_BASE, 0, 0);
        medium_made = made == INFOBLOCK_OS_SUCCESS;
        int32_t handlers = INFOBLOCK_OS_SUCCESS;
        for (int i = 0; i < 2; i++)
            handlers |= iClientCRequestHandler.create(&rh[i], &clnt,
                                                      static_cast<uint8_t>(NODE_A + i), 1, 1);
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(made, INFOBLOCK_OS_SUCCESS) << "port " << SIDE_PORT << " is taken";
        ASSERT_EQ(handlers, INFOBLOCK_OS_SUCCESS);
        clnt.handlersiz = 2;
        clnt.handler = static_cast<client_generic_reqhandler_t *>(
            malloc(2 * sizeof(client_generic_reqhandler_t)));
        for (int i = 0; i < 2; i++)
            clnt.handler[i] = {&rh[i], &iClientGenericCRequestHandler};
        clnt.medium = {&medium, &iUdp4GenericMedium};
        clnt.bitmap_format = IB_BITMAP_BYTES;
        clnt.period = 5000;
        ASSERT_NE(iClient.set_handler(&clnt, NODE_A), nullptr);
    }
    void TearDown() override {
        iClient.destroy(&clnt);
        for (auto &r : rh)
            iClientCRequestHandler.destroy(&r);
        // A medium whose create failed has already closed its socket.
        if (medium_made)
            iUdp4Medium.destroy(&medium);
    }

    // Runs one operation with the console captured.
    template <typename F> int32_t run(F f) {
        testing::internal::CaptureStdout();
        int32_t rc = f();
        console = testing::internal::GetCapturedStdout();
        return rc;
    }
    // Brings node A to INITIALIZED through a scripted handshake.
    void initialize(FakeNode &node) {
        node.script({sealed({0})});
        node.script({sealed({0})});
        int32_t retval = -1;
        ASSERT_EQ(run([&] { return iClient.startinitop(&clnt, &retval); }), INFOBLOCK_OS_SUCCESS);
        ASSERT_EQ(retval, 0);
        ASSERT_EQ(run([&] { return iClient.stopinitop(&clnt, &retval); }), INFOBLOCK_OS_SUCCESS);
        ASSERT_EQ(retval, 0);
        ASSERT_EQ(rh[0].state, IB_STATE_INITIALIZED);
    }
    Bytes cached(int i, uint8_t block) {
        uint8_t buf[255];
        uint8_t n = sizeof buf;
        EXPECT_EQ(iClientCRequestHandler.get_block(&rh[i], block, buf, &n), INFOBLOCK_OS_SUCCESS);
        return Bytes(buf, buf + n);
    }
    void cache(int i, uint8_t block, Bytes content) {
        uint8_t n = static_cast<uint8_t>(content.size());
        ASSERT_EQ(iClientCRequestHandler.set_block(&rh[i], block, content.data(), &n),
                  INFOBLOCK_OS_SUCCESS);
    }

    client_t clnt;
    udp4_medium_t medium;
    bool medium_made = false;
    client_reqhandler_t rh[2];
    std::string console;
};

// --- the operations on the wire ---------------------------------------------------

struct OpCase {
    const char *name;
    int8_t size_entry; // sizes[] of block 7
    int32_t (*op)(client_t *, int32_t *);
    Bytes frame;  // without the CRC
    Bytes answer; // a refusal (status 3) in the shape the node sends for the opcode
};

Bytes refusal_read(size_t asked) { return padded(sealed({IB_STATUS_PERMISSION, 0}), 4 + asked); }
Bytes refusal_bare() { return sealed({IB_STATUS_PERMISSION}); }
Bytes refusal_bitmap() {
    Bytes b(33, 0);
    b[0] = IB_STATUS_PERMISSION;
    return sealed(b);
}

class Operation : public Client, public ::testing::WithParamInterface<OpCase> {};

TEST_P(Operation, SendsOneFrameToTheNodesPortFromTheSidesPort) {
    const OpCase &c = GetParam();
    FakeNode node(NODE_A);
    initialize(node);
    clnt.sizes[7] = c.size_entry;
    cache(0, 7, {0xC0, 0xFF, 0xEE});
    node.script({c.answer});
    int32_t retval = -1;
    EXPECT_EQ(run([&] { return c.op(&clnt, &retval); }), INFOBLOCK_OS_SUCCESS);
    EXPECT_EQ(retval, IB_STATUS_PERMISSION) << console;
    auto reqs = node.requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[2], sealed(c.frame));
    EXPECT_EQ(node.sources()[2], SIDE_PORT);
}

INSTANTIATE_TEST_SUITE_P(
    Wire, Operation,
    ::testing::Values(
        OpCase{"read_asks_magnitude_of_negative_size", -50,
               [](client_t *c, int32_t *r) { return iClient.readop(c, 7, r); }, {1, 7, 50}, refusal_read(50)},
        OpCase{"read_caps_size_at_64", 100,
               [](client_t *c, int32_t *r) { return iClient.readop(c, 7, r); }, {1, 7, 64}, refusal_read(64)},
        OpCase{"read_of_unused_block_asks_nothing", 0,
               [](client_t *c, int32_t *r) { return iClient.readop(c, 7, r); }, {1, 7, 0}, refusal_read(0)},
        OpCase{"write_sends_the_cache", 0,
               [](client_t *c, int32_t *r) { return iClient.writeop(c, 7, r); },
               {2, 7, 3, 0xC0, 0xFF, 0xEE}, refusal_bare()},
        OpCase{"fruread_offset_and_size", 0,
               [](client_t *c, int32_t *r) { return iClient.frureadop(c, 0x010203, 9, r); },
               {6, 3, 2, 1, 9}, refusal_read(9)},
        OpCase{"dirty", 0, [](client_t *c, int32_t *r) { return iClient.dirtyop(c, r); }, {3}, refusal_bitmap()},
        OpCase{"owner", 0, [](client_t *c, int32_t *r) { return iClient.ownerop(c, r); }, {8}, refusal_bitmap()},
        OpCase{"occupied", 0, [](client_t *c, int32_t *r) { return iClient.occupiedop(c, r); },
               {9}, refusal_bitmap()},
        OpCase{"startinit", 0, [](client_t *c, int32_t *r) { return iClient.startinitop(c, r); },
               {4}, refusal_bare()}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Client, ReadFillsTheSelectedNodesCache) {
    FakeNode node(NODE_A);
    initialize(node);
    clnt.sizes[5] = 4;
    node.script({padded(sealed({0, 2, 0x12, 0x34}), 8)});
    int32_t retval = -1;
    EXPECT_EQ(run([&] { return iClient.readop(&clnt, 5, &retval); }), INFOBLOCK_OS_SUCCESS);
    EXPECT_EQ(retval, 0);
    EXPECT_EQ(clnt.rsplen, 6) << "the padding is cut off the response buffer";
    EXPECT_EQ(cached(0, 5), (Bytes{0x12, 0x34}));
    EXPECT_TRUE(cached(1, 5).empty());
    uint8_t buf[64];
    uint8_t n = sizeof buf;
    EXPECT_EQ(iClient.get_cached_block(&clnt, 5, buf, &n), INFOBLOCK_OS_SUCCESS);
    EXPECT_EQ(Bytes(buf, buf + n), (Bytes{0x12, 0x34}));
}

// An answer with more bytes than the READ asked for answers another request
// (one that came late): it is a bad answer, and the cache keeps what it had.
TEST_F(Client, ReadAnswerLongerThanAskedIsRefused) {
    FakeNode node(NODE_A);
    initialize(node);
    cache(0, 48, {0x41});
    clnt.sizes[48] = 1;
    node.script({sealed({0, 7, 0x04, 0x11, 0x22, 0x33, 0x44, 0x41, 0x01})});
    int32_t retval = -1;
    run([&] { return iClient.readop(&clnt, 48, &retval); });
    EXPECT_EQ(retval, IB_STATUS_INVALID_ARGS);
    EXPECT_NE(console.find("not a valid packet size"), std::string::npos) << console;
    EXPECT_EQ(cached(0, 48), Bytes{0x41});
}

TEST_F(Client, RefusedRequestIsReportedAndNothingIsSent) {
    FakeNode node(NODE_A);
    int32_t retval = -1;
    EXPECT_EQ(run([&] { return iClient.readop(&clnt, 5, &retval); }), INFOBLOCK_OS_SUCCESS);
    EXPECT_EQ(retval, IB_STATUS_STATE);
    EXPECT_NE(console.find("retval: 9 rc: 0\n"), std::string::npos) << console;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(node.requests().empty());
}

TEST_F(Client, SilentNodeTimesOutAndCountsOnce) {
    FakeNode node(NODE_A);
    initialize(node);
    int32_t retval = -1;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(run([&] { return iClient.ownerop(&clnt, &retval); }), INFOBLOCK_OS_TIMEOUT);
    auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(waited, std::chrono::milliseconds(IB_CLIENT_RESPONSE_MS));
    EXPECT_EQ(retval, IB_STATUS_TIMEOUT);
    EXPECT_NE(console.find("TIMEOUT\n"), std::string::npos) << console;
    EXPECT_NE(console.find("REQUEST: 08 "), std::string::npos) << console;
    EXPECT_EQ(rh[0].timeouts, 1u);
    EXPECT_EQ(rh[0].reqlen, 0) << "the lost request is dropped";
    EXPECT_EQ(rh[0].state, IB_STATE_INITIALIZED);
}

TEST_F(Client, ThreeSilentExchangesPutTheInitializedNodeInError) {
    FakeNode node(NODE_A);
    initialize(node);
    int32_t retval = -1;
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(run([&] { return iClient.dirtyop(&clnt, &retval); }), INFOBLOCK_OS_TIMEOUT);
    EXPECT_NE(console.find("CANMIC communication failed 3 times in a row"), std::string::npos);
    EXPECT_EQ(rh[0].state, IB_STATE_ERROR);
    EXPECT_EQ(rh[0].error, IB_STATUS_FW_HW_FAILURE);
}

// A stray datagram from outside the nodes' ports and one from another node
// (say its late answer to an exchange that timed out) neither end the wait nor
// count as the answer: the addressed node's answer that follows within the
// wait is the one taken, and neither cache gets the other node's block.
TEST_F(Client, AnswerFromAnotherNodeIsShownAndDropped) {
    FakeNode node(NODE_A);
    initialize(node);
    int other = bound_socket(static_cast<uint16_t>(NODE_BASE + NODE_B));
    int stray = bound_socket(static_cast<uint16_t>(NODE_BASE + 256 + 7));
    clnt.sizes[5] = 2;
    node.script(Answer{{}, 0, false});  // node A answers below, after node B
    std::thread answers([&] {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (node.requests().size() < 3 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        Bytes from_b = padded(sealed({0, 1, 0x77}), 6), from_a = padded(sealed({0, 1, 0x55}), 6);
        ibtest::udp_send(stray, SIDE_PORT, from_a);
        ibtest::udp_send(other, SIDE_PORT, from_b);
        ibtest::udp_send(node.fd(), SIDE_PORT, from_a);
    });
    int32_t retval = -1;
    int32_t rc = run([&] { return iClient.readop(&clnt, 5, &retval); });
    answers.join();
    close(other);
    close(stray);
    EXPECT_EQ(rc, INFOBLOCK_OS_SUCCESS);
    EXPECT_EQ(retval, 0);
    EXPECT_NE(console.find("REQUEST: 01 05 02 "), std::string::npos) << console;
    EXPECT_NE(console.find("datagram from 72 is no answer from 71, dropped (6 bytes)\n"),
              std::string::npos)
        << console;
    EXPECT_EQ(cached(0, 5), Bytes{0x55});
    EXPECT_TRUE(cached(1, 5).empty());
}

// The wait for an answer guards the UDP path, not the simulated board: it is
// 90 real milliseconds at any time scale, also when a stray datagram comes first.
TEST_F(Client, AnswerWaitStaysNinetyRealMillisecondsAtAnyTimeScale) {
    ScopedTimeScale scale(1000);
    ASSERT_TRUE(scale.ok());
    FakeNode node(NODE_A);
    initialize(node);
    int stray = bound_socket(static_cast<uint16_t>(NODE_BASE + 256 + 7));
    clnt.sizes[5] = 2;
    node.script(Answer{padded(sealed({0, 1, 0x55}), 6), 60});
    std::thread strays([&] {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (node.requests().size() < 3 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ibtest::udp_send(stray, SIDE_PORT, padded(sealed({0, 1, 0x77}), 6));
    });
    int32_t retval = -1;
    int32_t rc = run([&] { return iClient.readop(&clnt, 5, &retval); });
    strays.join();
    close(stray);
    EXPECT_EQ(rc, INFOBLOCK_OS_SUCCESS) << console;
    EXPECT_EQ(retval, 0);
    EXPECT_EQ(cached(0, 5), Bytes{0x55});

    // Silence: the whole 90 ms, not 90 simulated ones.
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(run([&] { return iClient.readop(&clnt, 5, &retval); }), INFOBLOCK_OS_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - t0,
              std::chrono::milliseconds(IB_CLIENT_RESPONSE_MS));
}

// With nothing but another node's datagram, the wait runs out as for silence.
TEST_F(Client, OnlyAnotherNodesAnswerIsATimeout) {
    FakeNode node(NODE_A);
    initialize(node);
    int other = bound_socket(static_cast<uint16_t>(NODE_BASE + NODE_B));
    clnt.sizes[5] = 2;
    Answer a{padded(sealed({0, 1, 0x77}), 6)};
    a.from_fd = other;
    node.script(a);
    int32_t retval = -1;
    EXPECT_EQ(run([&] { return iClient.readop(&clnt, 5, &retval); }), INFOBLOCK_OS_TIMEOUT);
    EXPECT_EQ(retval, IB_STATUS_TIMEOUT);
    EXPECT_NE(console.find("TIMEOUT\n"), std::string::npos) << console;
    EXPECT_TRUE(cached(0, 5).empty());
    EXPECT_TRUE(cached(1, 5).empty());
    EXPECT_EQ(rh[0].timeouts, 1u);
    ASSERT_TRUE(node.wait_answered(3)); // the node is done with the other socket
    close(other);
}

// A late answer is queued on the side's socket when the next request goes out;
// taken as that request's answer, a READ of one block would store another
// block's content.
TEST_F(Client, LateAnswerIsNeverTakenForTheNextRequest) {
    FakeNode node(NODE_A);
    initialize(node);
    clnt.sizes[5] = 2;
    clnt.sizes[6] = 2;
    Answer late{padded(sealed({0, 2, 'A', 'A'}), 6)};
    late.delay_ms = IB_CLIENT_RESPONSE_MS + 60;
    node.script(late);
    int32_t retval = -1;
    EXPECT_EQ(run([&] { return iClient.readop(&clnt, 5, &retval); }), INFOBLOCK_OS_TIMEOUT);
    ASSERT_TRUE(node.wait_answered(3));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));

    node.script({padded(sealed({0, 2, 'B', 'B'}), 6)});
    EXPECT_EQ(run([&] { return iClient.readop(&clnt, 6, &retval); }), INFOBLOCK_OS_SUCCESS);
    EXPECT_EQ(retval, 0);
    EXPECT_EQ(cached(0, 6), (Bytes{'B', 'B'})) << console;
    EXPECT_TRUE(cached(0, 5).empty());
    EXPECT_EQ(rh[0].state, IB_STATE_INITIALIZED);
    // What goes on the wire is unchanged: one request per operation.
    EXPECT_EQ(node.requests().size(), 4u);
    EXPECT_EQ(node.requests()[3], sealed({1, 6, 2}));
}

// With every length a FRUREAD answer can have still due, no fence can tell the
// awaited answer from a late one: nothing is sent while the backlog is recent.
TEST_F(Client, NoFenceWhileEveryFrureadLengthIsDue) {
    FakeNode node(NODE_A);
    initialize(node);
    size_t before = node.requests().size();
    client_late_t &late = clnt.late[NODE_A];
    for (unsigned n = 4; n <= IB_DATA_MAX + 4u; n++)
        late.lengths[n / 8] = static_cast<uint8_t>(late.lengths[n / 8] | 1u << (n % 8));
    late.count = IB_DATA_MAX + 1;
    iSys.timestamp(&late.since);
    clnt.sizes[5] = 2;
    int32_t retval = -1;
    EXPECT_EQ(run([&] { return iClient.readop(&clnt, 5, &retval); }), INFOBLOCK_OS_TIMEOUT);
    EXPECT_EQ(retval, IB_STATUS_TIMEOUT);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(node.requests().size(), before) << "nothing may go out: " << console;
}

// A node that sends its answer twice leaves the copy queued when the next
// request goes out; taken as that request's answer, every later answer would
// be its predecessor's.
TEST_F(Client, RepeatedAnswerIsNotTakenForTheNextRequest) {
    FakeNode node(NODE_A);
    initialize(node);
    clnt.sizes[5] = 2;
    clnt.sizes[6] = 2;
    Answer twice{padded(sealed({0, 2, 'A', 'A'}), 6)};
    twice.copies = 2;
    node.script(twice);
    int32_t retval = -1;
    EXPECT_EQ(run([&] { return iClient.readop(&clnt, 5, &retval); }), INFOBLOCK_OS_SUCCESS);
    ASSERT_TRUE(node.wait_answered(4)) << "the copy went out";

    node.script({padded(sealed({0, 2, 'B', 'B'}), 6)});
    EXPECT_EQ(run([&] { return iClient.readop(&clnt, 6, &retval); }), INFOBLOCK_OS_SUCCESS);
    EXPECT_EQ(retval, 0);
    EXPECT_EQ(cached(0, 5), (Bytes{'A', 'A'}));
    EXPECT_EQ(cached(0, 6), (Bytes{'B', 'B'})) << console;
}

TEST_F(Client, EmptyAnswerDatagramIsAShortFrame) {
    FakeNode node(NODE_A);
    initialize(node);
    node.script({Bytes{}});
    int32_t retval = -1;
    EXPECT_EQ(run([&] { return iClient.ownerop(&clnt, &retval); }), INFOBLOCK_OS_SUCCESS);
    EXPECT_EQ(retval, IB_STATUS_INVALID_ARGS);
    EXPECT_NE(console.find("not a valid packet size\n"), std::string::npos) << console;
    EXPECT_EQ(rh[0].state, IB_STATE_INITIALIZED);
}

// --- selection ----------------------------------------------------------------------

std::atomic<int> get_id_calls{0};
int32_t counting_get_id(void *obj, uint8_t *id) {
    get_id_calls++;
    return iClientGenericCRequestHandler.get_id(obj, id);
}

TEST_F(Client, SetHandlerKeepsThePreviousSelectionForAnUnknownId) {
    static client_generic_reqhandler_ops counting = iClientGenericCRequestHandler;
    counting.get_id = counting_get_id;
    for (int i = 0; i < 2; i++)
        clnt.handler[i].ops = &counting;
    clnt.last_handler = nullptr;
    clnt.last_id = 0;

    EXPECT_EQ(iClient.set_handler(&clnt, NODE_B), &clnt.handler[1]);
    EXPECT_EQ(clnt.last_id, NODE_B);
    EXPECT_EQ(iClient.set_handler(&clnt, 0x4C), nullptr);
    EXPECT_EQ(clnt.last_handler, &clnt.handler[1]);
    EXPECT_EQ(clnt.last_id, NODE_B);
    get_id_calls = 0;
    EXPECT_EQ(iClient.set_handler(&clnt, NODE_B), &clnt.handler[1]);
    EXPECT_EQ(get_id_calls, 0) << "the selected id is answered without asking the handlers";
    EXPECT_EQ(iClient.set_handler(&clnt, NODE_A), &clnt.handler[0]);
    EXPECT_EQ(clnt.last_id, NODE_A);
}

TEST_F(Client, SetHandlerSkipsPairsWithoutAnObject) {
    clnt.handler[0].obj = nullptr;
    clnt.last_handler = nullptr;
    clnt.last_id = 0;
    EXPECT_EQ(iClient.set_handler(&clnt, NODE_A), nullptr);
    EXPECT_EQ(iClient.set_handler(&clnt, NODE_B), &clnt.handler[1]);
}

// --- copybits -----------------------------------------------------------------------

struct BitsCase {
    const char *name;
    uint8_t format;
    Bytes body;     // between status and CRC
    size_t tgtsiz;
    Bytes expected; // the whole target
};

class Copybits : public Client, public ::testing::WithParamInterface<BitsCase> {};

TEST_P(Copybits, FillsExactlyTheTarget) {
    const BitsCase &c = GetParam();
    clnt.bitmap_format = c.format;
    Bytes frame{0};
    frame.insert(frame.end(), c.body.begin(), c.body.end());
    frame = sealed(frame);
    std::copy(frame.begin(), frame.end(), clnt.rsp);
    clnt.rsplen = static_cast<uint8_t>(frame.size());
    // The target is allocated at its exact size, so ASan sees any overrun.
    std::vector<uint8_t> tgt(c.tgtsiz, 0xEE);
    int32_t retval = 0;
    EXPECT_EQ(iClient.copybits(&clnt, tgt.data(), tgt.size(), &retval), INFOBLOCK_OS_SUCCESS);
    EXPECT_EQ(retval, 0);
    EXPECT_EQ(tgt, c.expected);
}

Bytes seq(size_t n, uint8_t from) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = static_cast<uint8_t>(from + i);
    return b;
}
Bytes cat(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, Copybits,
    ::testing::Values(
        BitsCase{"raw_full_owner_answer", 32, seq(32, 1), 32, seq(32, 1)},
        BitsCase{"raw_short_target", 32, seq(32, 1), 16, seq(16, 1)},
        BitsCase{"raw_short_body_reads_as_zeros", 32, seq(7, 1), 32, cat(seq(7, 1), Bytes(25, 0))},
        BitsCase{"raw_empty_body", 32, {}, 4, Bytes(4, 0)},
        BitsCase{"rle_pairs", IB_BITMAP_RLE, {3, 0, 2, 5}, 32,
                 cat({0, 0, 0, 5, 5}, Bytes(27, 0))},
        BitsCase{"rle_run_longer_than_target", IB_BITMAP_RLE, {200, 0xAA, 9, 0xBB}, 3,
                 Bytes(3, 0xAA)},
        BitsCase{"rle_second_pair_cut_at_target", IB_BITMAP_RLE, {2, 1, 9, 2}, 4, {1, 1, 2, 2}},
        BitsCase{"rle_zero_count_skipped", IB_BITMAP_RLE, {0, 9, 1, 4}, 2, {4, 0}},
        BitsCase{"rle_single_byte_body", IB_BITMAP_RLE, {7}, 8, Bytes(8, 0)},
        BitsCase{"rle_empty_body", IB_BITMAP_RLE, {}, 8, Bytes(8, 0)}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Client, CopybitsOddRunLengthBodyPairsTheLastCountWithTheCrcByte) {
    clnt.bitmap_format = IB_BITMAP_RLE;
    Bytes frame = sealed({0, 1, 3, 2});
    std::copy(frame.begin(), frame.end(), clnt.rsp);
    clnt.rsplen = static_cast<uint8_t>(frame.size());
    uint8_t tgt[4];
    int32_t retval = 0;
    iClient.copybits(&clnt, tgt, sizeof tgt, &retval);
    EXPECT_EQ(Bytes(tgt, tgt + 4), (Bytes{3, frame[4], frame[4], 0}));
}

TEST_F(Client, CopybitsWithoutABodyIsAChecksumError) {
    clnt.rsplen = 2;
    uint8_t tgt[4] = {9, 9, 9, 9};
    int32_t retval = 0;
    EXPECT_EQ(run([&] { return iClient.copybits(&clnt, tgt, sizeof tgt, &retval); }),
              INFOBLOCK_OS_SUCCESS);
    EXPECT_EQ(retval, IB_STATUS_CHECKSUM);
    EXPECT_NE(console.find("retval: 8\n"), std::string::npos);
}

TEST_F(Client, CopybitsTakesTheBodyOfTheLastOwnerAnswer) {
    FakeNode node(NODE_A);
    Bytes owned(32, 0);
    owned[1] = 0x04; // block 10
    node.script({sealed(cat({0}, owned))});
    int32_t retval = -1;
    ASSERT_EQ(run([&] { return iClient.ownerop(&clnt, &retval); }), INFOBLOCK_OS_SUCCESS);
    ASSERT_EQ(retval, 0);
    EXPECT_EQ(clnt.rsplen, 35);
    uint8_t tgt[32];
    EXPECT_EQ(iClient.copybits(&clnt, tgt, sizeof tgt, &retval), INFOBLOCK_OS_SUCCESS);
    EXPECT_EQ(Bytes(tgt, tgt + 32), owned);
}

} // namespace
