// The server thread against scripted stand-ins for the request handler, the
// CANMIC medium and the doorbell: what it calls, in which order, and when the
// watchdog tick comes. The period is driven through the clock seam.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "blackboard.h"
#include "result.h"
#include "server.h"
#include "sys.h"

namespace {

// Two lowercase digits per byte without separators, so {0x00, 0x20} becomes "0020". A length of
// zero gives an empty string, which leaves a trailing space in log entries that end with the
// bytes.
std::string hex(const uint8_t *buf, size_t len) {
    std::string s;
    char b[4];
    for (size_t i = 0; i < len; i++) {
        snprintf(b, sizeof(b), "%02x", buf[i]);
        s += b;
    }
    return s;
}

// Everything the server talks to, recording each call in order.
struct Bench {
    // Guards the log, the inbox and the counters, which the test thread and the server thread both
    // use. The scripted results further down are read without it: tests change them only while the
    // server is parked in m_receive, and the push or expire that wakes it takes this lock and so
    // makes the changes visible.
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> log;
    // Counts the calls of receive, including the one now blocking. Tests use it to tell when a
    // cycle has finished.
    int receives = 0;
    std::vector<uint32_t> receive_timeouts;

    struct Message {
        int32_t rc;
        uint8_t peer;
        std::vector<uint8_t> bytes;
    };
    std::deque<Message> inbox;
    int expirations = 0;  // receives to answer with a time-out
    bool closed = false;  // the test is over: block for good

    // Handler behaviour.
    int32_t request_rc = 0, response_rc = 0, reply_rc = 0, doorbell_rc = 0;
    uint8_t peer_node = 0;
    std::vector<uint8_t> response{0x00, 0x11, 0x22};
    uint8_t db[2] = {0, 0};
    uint8_t dbcount = 2;
    std::vector<uint8_t> self_block{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};

    // Must not be called with m held, as it takes the lock itself; that is why m_receive appends
    // to the log directly.
    void record(std::string entry) {
        std::lock_guard<std::mutex> l(m);
        log.push_back(std::move(entry));
        cv.notify_all();
    }
    void push(int32_t rc, uint8_t peer, std::vector<uint8_t> bytes) {
        std::lock_guard<std::mutex> l(m);
        inbox.push_back({rc, peer, std::move(bytes)});
        cv.notify_all();
    }
    void expire() {
        std::lock_guard<std::mutex> l(m);
        expirations++;
        cv.notify_all();
    }
    void close() {
        std::lock_guard<std::mutex> l(m);
        closed = true;
        cv.notify_all();
    }
    // Waits until the server has called receive n times in all.
    bool wait_receives(int n) {
        std::unique_lock<std::mutex> l(m);
        // Compares with >= so that a count already reached returns at once. The limit of five
        // seconds turns a stuck server into a failed expectation instead of a hung test run.
        return cv.wait_for(l, std::chrono::seconds(5), [&] { return receives >= n; });
    }
    // The log from entry `from` on.
    std::vector<std::string> since(size_t from) {
        std::lock_guard<std::mutex> l(m);
        // Returns a copy, so the caller can inspect it without the lock while the server goes on
        // logging. A start beyond the end is clamped and yields an empty list.
        return std::vector<std::string>(log.begin() + static_cast<long>(std::min(from, log.size())),
                                        log.end());
    }
    int receive_count() {
        std::lock_guard<std::mutex> l(m);
        return receives;
    }
    size_t mark() {
        std::lock_guard<std::mutex> l(m);
        return log.size();
    }
};

// The server hands back the obj pointer it was given with each operation table; all the tables
// here are paired with a Bench, so the cast holds.
Bench *bench_of(void *obj) { return static_cast<Bench *>(obj); }

// --- the request handler ---
int32_t h_request(void *o, uint8_t side, const uint8_t *frame, uint8_t len) {
    bench_of(o)->record("request " + std::to_string(side) + " " + hex(frame, len));
    return bench_of(o)->request_rc;
}
int32_t h_response(void *o, uint8_t *buf, uint8_t *bufsiz) {
    Bench *b = bench_of(o);
    // The size is recorded on entry, while it still holds the room offered by the server; further
    // down it is overwritten with the length produced.
    b->record("response room " + std::to_string(*bufsiz));
    // On failure the buffer and its size stay untouched.
    if (b->response_rc)
        return b->response_rc;
    std::copy(b->response.begin(), b->response.end(), buf);
    *bufsiz = static_cast<uint8_t>(b->response.size());
    return 0;
}
int32_t h_timeout(void *o, uint8_t side) {
    bench_of(o)->record("timeout " + std::to_string(side));
    return 0;
}
int32_t h_doorbell(void *o, uint8_t *db, uint8_t *count) {
    Bench *b = bench_of(o);
    b->record("doorbell");
    db[0] = b->db[0];
    db[1] = b->db[1];
    *count = b->dbcount;
    return b->doorbell_rc;
}
int32_t h_watchdog(void *o, canmic_state *, uint8_t *statsiz) {
    bench_of(o)->record("watchdog " + std::to_string(*statsiz));
    return 0;
}
int32_t h_set_dirty_flags(void *o, uint8_t side, const uint8_t *dirty, size_t count) {
    bench_of(o)->record("set_dirty_flags " + std::to_string(side) + " " + hex(dirty, count));
    return 0;
}
int32_t h_set_peer(void *o, uint8_t node) {
    bench_of(o)->peer_node = node;
    return 0;
}
int32_t h_get_peer(void *o, uint8_t *node) {
    *node = bench_of(o)->peer_node;
    return 0;
}
int32_t h_set_side(void *o, uint8_t side) {
    bench_of(o)->record("set_side " + std::to_string(side));
    return 0;
}
int32_t h_write_block(void *o, int32_t custom, uint8_t block, const uint8_t *data, uint32_t len) {
    bench_of(o)->record("write_block " + std::to_string(custom) + " " + std::to_string(block) +
                        " " + hex(data, len));
    return 0;
}
int32_t h_read_block(void *o, int32_t custom, uint8_t block, uint8_t *buf, uint8_t *bufsiz) {
    Bench *b = bench_of(o);
    b->record("read_block " + std::to_string(custom) + " " + std::to_string(block) + " room " +
              std::to_string(*bufsiz));
    // Copies no more than the room offered: with room 7 and the 8-byte self_block, bytes 01 to 07
    // are delivered and the size becomes 7.
    size_t n = std::min<size_t>(*bufsiz, b->self_block.size());
    std::copy(b->self_block.begin(), b->self_block.begin() + static_cast<long>(n), buf);
    *bufsiz = static_cast<uint8_t>(n);
    return 0;
}

const canmic_generic_reqhandler_ops handler_ops = {
    .request = h_request,
    .response = h_response,
    .timeout = h_timeout,
    .doorbell = h_doorbell,
    .watchdog = h_watchdog,
    .uninit = nullptr,
    .undo_block = nullptr,
    .set_dirty_flags = h_set_dirty_flags,
    .set_peer = h_set_peer,
    .get_peer = h_get_peer,
    .set_side = h_set_side,
    .write_block = h_write_block,
    .read_block = h_read_block,
};

// A handler with only what the server cannot do without.
const canmic_generic_reqhandler_ops bare_handler_ops = {
    .request = h_request,
    .response = h_response,
    .timeout = h_timeout,
    .doorbell = nullptr,
    .watchdog = nullptr,
    .uninit = nullptr,
    .undo_block = nullptr,
    .set_dirty_flags = h_set_dirty_flags,
    .set_peer = nullptr,
    .get_peer = nullptr,
    .set_side = nullptr,
    .write_block = nullptr,
    .read_block = nullptr,
};

// --- the medium ---
int32_t m_reply(void *o, uint8_t peer, const uint8_t *buf, size_t len) {
    bench_of(o)->record("reply " + std::to_string(peer) + " " + hex(buf, len));
    return bench_of(o)->reply_rc;
}
int32_t m_receive(void *o, uint8_t *peer, uint8_t *buf, uint8_t *bufsiz, uint32_t timeout) {
    Bench *b = bench_of(o);
    std::unique_lock<std::mutex> l(b->m);
    // Counting, logging and notifying come before the wait. A test that sees receive number n + 1
    // therefore knows that everything the server did for the previous message is already in the
    // log.
    b->receives++;
    b->receive_timeouts.push_back(timeout);
    b->log.push_back("receive room " + std::to_string(*bufsiz));
    b->cv.notify_all();
    // The requested time-out is only recorded and never slept through. The call returns when the
    // test scripts a message or an expiry, which keeps idle periods of seconds out of the run
    // time.
    b->cv.wait(l, [&] { return b->closed || !b->inbox.empty() || b->expirations > 0; });
    if (b->closed) {
        // Parks the server thread for good once its test has ended. The wait gives up m, so the
        // lock stays available to others, and the Bench must never be freed while the thread
        // sleeps here.
        b->cv.wait(l, [] { return false; });
    }
    // A queued message goes before a pending expiry, which then stays counted for a later receive.
    if (!b->inbox.empty()) {
        Bench::Message msg = b->inbox.front();
        b->inbox.pop_front();
        *peer = msg.peer;
        std::copy(msg.bytes.begin(), msg.bytes.end(), buf);
        *bufsiz = static_cast<uint8_t>(msg.bytes.size());
        return msg.rc;
    }
    b->expirations--;
    return INFOBLOCK_OS_TIMEOUT;
}
const infoblock_generic_medium_ops medium_ops = {
    .transmit = nullptr, .reply = m_reply, .receive = m_receive};

// --- the doorbell ---
int32_t d_dbassert(void *o, uint8_t peer, uint8_t bits) {
    bench_of(o)->record("dbassert " + std::to_string(peer) + " " + hex(&bits, 1));
    return 0;
}
int32_t d_send_peerblock(void *o, uint8_t peer, uint8_t *buf, size_t len) {
    bench_of(o)->record("send_peerblock " + hex(&peer, 1) + " " + hex(buf, len));
    return 0;
}
const infoblock_generic_doorbell_ops doorbell_ops = {
    .dbassert = d_dbassert, .waitfor = nullptr, .send_peerblock = d_send_peerblock};

// Servers never end: their records and benches stay reachable for good.
struct Rig {
    Bench bench;
    infoblock_mutex_t mutex;
    server_t server;
};
// Holds the pointers for the life of the program and is never emptied, because the server threads
// keep using their rigs after the tests end.
std::vector<Rig *> rigs;

class Server : public ::testing::Test {
protected:
    // Builds a fresh rig and returns only when the server has made its first receive. From then on
    // the server is parked, so a test can change the script or shift the clock before it feeds the
    // first message.
    void start(const canmic_generic_reqhandler_ops *hops = &handler_ops, int32_t period = 5000) {
        rig = new Rig();
        rigs.push_back(rig);
        iMutex.create(&rig->mutex, "infoblock mutex");
        canmic_generic_reqhandler h = {&rig->bench, hops};
        infoblock_generic_medium_t m = {&rig->bench, &medium_ops};
        infoblock_generic_doorbell_t d = {&rig->bench, &doorbell_ops};
        ASSERT_EQ(iServer.create(&rig->server, &rig->mutex, &h, &m, &d, period), 0);
        ASSERT_TRUE(rig->bench.wait_receives(1));
    }
    void TearDown() override {
        // Closing the bench keeps this test's server from running on into later tests. The debug
        // level is global, so it is put back for them too.
        if (rig)
            rig->bench.close();
        infoblock_debug.store(0);
    }
    // Feeds one message and returns the calls of that cycle, up to the next receive.
    std::vector<std::string> cycle(int32_t rc, uint8_t peer, std::vector<uint8_t> bytes) {
        // The log position and the receive count must be read before the push, while the server is
        // still parked; read afterwards, they could already include part of the cycle. Waiting for
        // one more receive then marks the end of the cycle, including any tick that ran before it.
        size_t from = bench().mark();
        int n = bench().receive_count();
        bench().push(rc, peer, std::move(bytes));
        EXPECT_TRUE(bench().wait_receives(n + 1));
        return trimmed(bench().since(from));
    }
    std::vector<std::string> expire() {
        size_t from = bench().mark();
        int n = bench().receive_count();
        bench().expire();
        EXPECT_TRUE(bench().wait_receives(n + 1));
        return trimmed(bench().since(from));
    }
    // Drops the receive that opens each cycle and the set_side that follows it.
    static std::vector<std::string> trimmed(std::vector<std::string> v) {
        std::vector<std::string> out;
        for (auto &e : v)
            if (e.rfind("receive", 0) != 0 && e != "set_side 0")
                out.push_back(e);
        return out;
    }
    uint32_t last_receive_timeout() {
        std::lock_guard<std::mutex> l(bench().m);
        // Needs at least one receive, which start has already waited for.
        return bench().receive_timeouts.back();
    }
    Bench &bench() { return rig->bench; }
    Rig *rig = nullptr;
};

using Calls = std::vector<std::string>;

TEST_F(Server, SideRequestChecksTheOtherSideThenAnswersAndRings) {
    start();
    bench().db[0] = 0x00;
    bench().db[1] = 0x05;
    // A request from side 1 first runs the timeout of side 2, and the other way round. Doorbell
    // byte 0 goes to side 1 and byte 1 to side 2, so {0x00, 0x05} gives "1 00" and "2 05"; a zero
    // byte is passed on as well.
    EXPECT_EQ(cycle(0, 1, {0x01, 0x00, 0x08, 0xaa, 0xbb}),
              (Calls{"timeout 2", "request 1 010008aabb", "response room 69", "reply 1 001122",
                     "doorbell", "dbassert 1 00", "dbassert 2 05"}));
    EXPECT_EQ(cycle(0, 2, {0x04, 0x01, 0x02}),
              (Calls{"timeout 1", "request 2 040102", "response room 69", "reply 2 001122",
                     "doorbell", "dbassert 1 00", "dbassert 2 05"}));
    // Each cycle starts with the transaction side cleared, and receives with room 69.
    auto all = bench().since(0);
    EXPECT_NE(std::find(all.begin(), all.end(), "set_side 0"), all.end());
    EXPECT_EQ(all.front(), "receive room 69");
}

TEST_F(Server, AFailedStepSendsNoReplyAndRingsNothing) {
    start();
    // The three failures are placed ever later in the sequence: after the request, after the
    // response and after the reply. Each expected list ends with the step that failed, and none
    // contains a doorbell call.
    bench().request_rc = 9;
    EXPECT_EQ(cycle(0, 1, {0x01, 0x02, 0x03}), (Calls{"timeout 2", "request 1 010203"}));
    bench().request_rc = 0;
    bench().response_rc = 16;
    EXPECT_EQ(cycle(0, 1, {0x01, 0x02, 0x03}),
              (Calls{"timeout 2", "request 1 010203", "response room 69"}));
    bench().response_rc = 0;
    bench().reply_rc = 13;
    EXPECT_EQ(cycle(0, 2, {0x01, 0x02, 0x03}),
              (Calls{"timeout 1", "request 2 010203", "response room 69", "reply 2 001122"}));
    // A receive that fails otherwise than by time-out, and an unknown peer code.
    EXPECT_EQ(cycle(INFOBLOCK_OS_ERROR, 1, {0x01}), Calls{});
    // Peer 7 is neither a side nor one of the internal codes, so the message leaves no handler
    // call at all, not even a doorbell evaluation.
    EXPECT_EQ(cycle(0, 7, {0x01, 0x02}), Calls{});
    // The next request goes through normally.
    bench().reply_rc = 0;
    EXPECT_EQ(cycle(0, 1, {0x01, 0x02, 0x03}).back(), "dbassert 2 00");
}

TEST_F(Server, InternalMessages) {
    start();
    // A dirty message carries no request: its bytes become the flags for side 0, no reply is made,
    // and the doorbells are evaluated since the flags may have changed them.
    EXPECT_EQ(cycle(0, PEER_DIRTY, {0x00, 0x20}),
              (Calls{"set_dirty_flags 0 0020", "doorbell", "dbassert 1 00", "dbassert 2 00"}));
    // No peer node: a peer block is dropped, doorbells still evaluated; a self
    // block goes nowhere.
    EXPECT_EQ(cycle(0, PEER_REMOTE, {0x81, 0x02}),
              (Calls{"doorbell", "dbassert 1 00", "dbassert 2 00"}));
    EXPECT_EQ(cycle(0, PEER_SELF, {0x01, 0x02}),
              (Calls{"doorbell", "dbassert 1 00", "dbassert 2 00"}));
    // Setting the node changes the outcome of the same two messages: a remote block is now written
    // as block 254, and a self block is sent to node 41, logged in hex.
    ASSERT_EQ(iServer.set_peer(&rig->server, 0x41), 0);
    EXPECT_EQ(cycle(0, PEER_REMOTE, {0x81, 0x02}),
              (Calls{"write_block 1 254 8102", "doorbell", "dbassert 1 00", "dbassert 2 00"}));
    EXPECT_EQ(cycle(0, PEER_SELF, {0x01, 0x02}),
              (Calls{"send_peerblock 41 0102", "doorbell", "dbassert 1 00", "dbassert 2 00"}));
    // An empty self block is not sent.
    EXPECT_EQ(cycle(0, PEER_SELF, {}), (Calls{"doorbell", "dbassert 1 00", "dbassert 2 00"}));
}

TEST_F(Server, DoorbellCountAndFailure) {
    start();
    // Only the first byte counts now, so side 2 is not rung at all, which differs from ringing it
    // with 00.
    bench().dbcount = 1;
    bench().db[0] = 0x03;
    EXPECT_EQ(cycle(0, PEER_DIRTY, {0x01}),
              (Calls{"set_dirty_flags 0 01", "doorbell", "dbassert 1 03"}));
    // A handler claiming more doorbells than there are sides rings only two.
    bench().dbcount = 9;
    EXPECT_EQ(cycle(0, PEER_DIRTY, {0x01}),
              (Calls{"set_dirty_flags 0 01", "doorbell", "dbassert 1 03", "dbassert 2 00"}));
    // When the handler fails, the bytes and count it filled in are ignored.
    bench().doorbell_rc = 4;
    EXPECT_EQ(cycle(0, PEER_DIRTY, {0x01}), (Calls{"set_dirty_flags 0 01", "doorbell"}));
}

TEST_F(Server, IdleTickRunsWatchdogAndTimeoutsThenRings) {
    start();
    // The first receive gets the full period less the real time spent since the server started,
    // hence the 100 ms of slack below 5000.
    uint32_t first = last_receive_timeout();
    EXPECT_LE(first, 5000u);
    EXPECT_GE(first, 4900u);
    // No peer node: no heartbeat.
    EXPECT_EQ(expire(), (Calls{"watchdog 28", "timeout 0", "doorbell", "dbassert 1 00",
                               "dbassert 2 00"}));
    EXPECT_GE(last_receive_timeout(), 4900u);
    // With a peer node the tick sends this node's block 255, cut to 7 bytes.
    iServer.set_peer(&rig->server, 0x42);
    // The tick offers room for 7 bytes, so the 8-byte block loses its last byte before it is sent
    // to node 42. The heartbeat comes before the watchdog and the timeouts.
    EXPECT_EQ(expire(), (Calls{"read_block 1 255 room 7", "send_peerblock 42 01020304050607",
                               "watchdog 28", "timeout 0", "doorbell", "dbassert 1 00",
                               "dbassert 2 00"}));
}

TEST_F(Server, ReceiveWaitsOnlyForTheRestOfThePeriod) {
    start();
    // The shift makes 2000 ms of the 5000 ms period pass at once while the server is parked. After
    // the message only 3000 ms remain; a server that restarted the period with each message would
    // ask for 5000 again.
    infoblock_clock_shift(2000);
    cycle(0, PEER_DIRTY, {0x01});
    uint32_t t = last_receive_timeout();
    EXPECT_LE(t, 3000u);
    EXPECT_GE(t, 2900u);
}

TEST_F(Server, TickStillComesEveryPeriodUnderContinuousTraffic) {
    start();
    for (int period = 0; period < 3; period++) {
        int ticks = 0;
        // Messages keep coming while the period runs out.
        for (int i = 0; i < 5; i++) {
            // Four shifts reach 4400 ms, still inside the period, and the fifth reaches 5500 ms
            // and passes it. The tick must therefore fall in the fifth cycle and in no earlier
            // one.
            infoblock_clock_shift(1100);
            Calls calls = cycle(0, 1, {0x01, 0x00, 0x01});
            ticks += static_cast<int>(std::count(calls.begin(), calls.end(), "watchdog 28"));
            if (i < 4) {
                EXPECT_EQ(ticks, 0) << "period " << period << " message " << i;
            }
        }
        // 5500 ms in: the cycle after the fifth message ticked without receiving.
        EXPECT_EQ(ticks, 1) << "period " << period;
        // The new period runs from the tick itself. Counted from the missed 5000 ms mark, only
        // about 4500 ms would be left; the full period is also what lets the next round start from
        // zero.
        EXPECT_GE(last_receive_timeout(), 4900u);
    }
}

TEST_F(Server, HangDelaysOneMessageAndPrintsOnce) {
    start();
    infoblock_debug.store(1);
    // Stored while the server waits in receive, so it applies to the message fed next.
    rig->server.hang.store(150);
    ::testing::internal::CaptureStdout();
    auto t0 = std::chrono::steady_clock::now();
    // cycle returns at the next receive, so the time measured covers the hang as well as the
    // handling of the message.
    Calls calls = cycle(0, 1, {0x01, 0x00, 0x01});
    auto hung = std::chrono::steady_clock::now() - t0;
    t0 = std::chrono::steady_clock::now();
    cycle(0, 1, {0x01, 0x00, 0x01});
    auto next = std::chrono::steady_clock::now() - t0;
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(calls.back(), "dbassert 2 00");
    EXPECT_GE(hung, std::chrono::milliseconds(150));
    // The hang is used up by the first message: the second one runs at normal speed and the field
    // reads 0 afterwards.
    EXPECT_LT(next, std::chrono::milliseconds(150));
    EXPECT_EQ(rig->server.hang.load(), 0u);
    size_t at = out.find("*** HANG FOR 150 ms ****** RESUMING ... ***");
    EXPECT_NE(at, std::string::npos) << out;
    // The words "HANG FOR" begin 4 characters after the match, so a search from 10 characters on
    // skips the first report and finds only a second one.
    EXPECT_EQ(out.find("HANG FOR", at + 10), std::string::npos) << out;
    // The hung cycle is reported as slow at level 1.
    EXPECT_NE(out.find("transaction took"), std::string::npos) << out;
}

TEST_F(Server, TickDoesNotConsumeAPendingHang) {
    start();
    rig->server.hang.store(30);
    ::testing::internal::CaptureStdout();
    expire();
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("HANG"), std::string::npos);
    // The value is still stored after an idle tick, because only a message uses it up.
    EXPECT_EQ(rig->server.hang.load(), 30u);
}

TEST_F(Server, OptionalHandlerOperationsMayBeMissing) {
    start(&bare_handler_ops);
    uint8_t node = 0;
    EXPECT_EQ(iServer.set_peer(&rig->server, 0x41), INFOBLOCK_OS_NOTSUP);
    EXPECT_EQ(iServer.get_peer(&rig->server, &node), INFOBLOCK_OS_NOTSUP);
    // Without a doorbell operation the request is still answered, but no side is rung. Likewise
    // the remote block is dropped and the tick shrinks to its timeout call.
    EXPECT_EQ(cycle(0, 1, {0x01, 0x02, 0x03}),
              (Calls{"timeout 2", "request 1 010203", "response room 69", "reply 1 001122"}));
    EXPECT_EQ(cycle(0, PEER_REMOTE, {0x81}), Calls{});
    EXPECT_EQ(expire(), Calls{"timeout 0"});
}

TEST_F(Server, PeerIsTheHandlers) {
    start();
    uint8_t node = 0;
    EXPECT_EQ(iServer.set_peer(&rig->server, 0x43), 0);
    EXPECT_EQ(iServer.get_peer(&rig->server, &node), 0);
    EXPECT_EQ(node, 0x43);
    // The server thread is still parked in receive at this point. The rig stays allocated after
    // destroy, so TearDown can still close its bench.
    EXPECT_EQ(iServer.destroy(&rig->server), 0);
}

TEST(ServerDeath, MissingRequiredOperationsStopTheProgram) {
    // This style runs each death statement in a freshly executed copy of the test program. A plain
    // fork would be unreliable here, as earlier tests leave server threads running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    static Bench bench;
    static infoblock_mutex_t mutex;
    static server_t server;
    iMutex.create(&mutex, "infoblock mutex");
    // Each bad table is a full copy with one entry cleared, and each create call below has a
    // single bad argument, so the expected text ties the abort to that one check.
    canmic_generic_reqhandler_ops no_request = handler_ops;
    no_request.request = nullptr;
    canmic_generic_reqhandler h = {&bench, &no_request};
    infoblock_generic_medium_ops no_reply = medium_ops;
    no_reply.reply = nullptr;
    infoblock_generic_medium_t m = {&bench, &medium_ops};
    infoblock_generic_medium_t m_bad = {&bench, &no_reply};
    infoblock_generic_doorbell_t d = {&bench, &doorbell_ops};
    canmic_generic_reqhandler h_good = {&bench, &handler_ops};
    EXPECT_DEATH(iServer.create(&server, &mutex, &h, &m, &d, 5000), "svr->handler.ops->request");
    EXPECT_DEATH(iServer.create(&server, &mutex, &h_good, &m_bad, &d, 5000),
                 "svr->medium.ops->reply");
    EXPECT_DEATH(iServer.create(&server, nullptr, &h_good, &m, &d, 5000), "!\\(!svr->mutex\\)");
}

}  // namespace
