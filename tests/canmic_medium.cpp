// CANMIC medium: a side's exchange against a server thread, refused late
// replies, the server's other messages, the timing ring and error responses.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "canmic_medium.h"
#include "frame.h"
#include "result.h"
#include "semaphore.h"
#include "sys.h"

namespace {

using Bytes = std::vector<uint8_t>;


// Builds responses as well as requests: both are one leading byte, the fields, then the CRC, so
// the tests pass a status where a request has its opcode. The result is cut to the length the
// framing reports.
Bytes frame_of(uint8_t opcode, Bytes fields) {
    uint8_t buf[IB_FRAME_MAX];
    size_t len = 0;
    EXPECT_EQ(ib_frame_request(buf, &len, opcode, fields.data(), fields.size()), 0);
    return Bytes(buf, buf + len);
}

// Sides are numbered 1 and 2 in calls, while the reply semaphores are indexed from 0, so side 2
// waits on m.reply[1]. Each test runs on its own freshly created medium.
class CanmicMedium : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(iCanmicMedium.create(&m), INFOBLOCK_OS_SUCCESS); }

    // What the proxy does before waiting: start and write the request characters.
    void write_request(uint8_t side, const Bytes &req) {
        // A failed ASSERT here leaves only this helper, not the calling test, which then goes on
        // to mid with an incomplete request.
        ASSERT_EQ(iCanmicMedium.start(&m, side, 90), INFOBLOCK_OS_SUCCESS);
        for (size_t i = 0; i < req.size(); i++)
            ASSERT_EQ(iCanmicMedium.putch(&m, side, static_cast<uint32_t>(i), req[i]), 0);
    }

    // Uses EXPECT rather than ASSERT, so the result has n entries even when a getch fails, and
    // callers can index it by position.
    Bytes read_response(uint8_t side, size_t n) {
        Bytes out;
        for (size_t i = 0; i < n; i++) {
            uint8_t ch = 0;
            EXPECT_EQ(iCanmicMedium.getch(&m, side, static_cast<uint32_t>(i), &ch), 0);
            out.push_back(ch);
        }
        return out;
    }

    // The server's receive through the generic table, as the server thread does it.
    int32_t server_receive(uint8_t *peer, Bytes *msg, uint32_t timeout) {
        // len goes in as the room in buf and comes back as the number of bytes received.
        uint8_t buf[IB_FRAME_MAX] = {};
        uint8_t len = sizeof(buf);
        int32_t rc = iCanmicGenericMedium.receive(&m, peer, buf, &len, timeout);
        // On failure msg keeps its old content, so a test must look at the return code before it
        // trusts msg.
        if (rc == 0)
            *msg = Bytes(buf, buf + len);
        return rc;
    }

    canmic_medium_t m;
};

TEST_F(CanmicMedium, SideExchangeWithServerThread) {
    // A READ of 10 bytes from block 0x20, answered with just three: status, count, 'a' 'b' 'c' and
    // two CRC bytes make 7 bytes where a full answer would have 14.
    const Bytes req = frame_of(IB_OP_READ, {0x20, 10});
    const Bytes resp = frame_of(IB_STATUS_OK, {3, 'a', 'b', 'c'}); // status, n, data, CRC

    std::atomic<uint8_t> got_peer{0};
    Bytes got_req;
    std::atomic<int32_t> reply_rc{-1};
    // The thread may block in receive before the request exists; the main thread's mid wakes it.
    // If receive fails, the thread returns early and got_peer stays 0 and reply_rc stays -1, so
    // the checks after the join fail.
    std::thread server([&] {
        uint8_t peer = 0;
        Bytes msg;
        if (server_receive(&peer, &msg, 5000) != 0)
            return;
        got_peer = peer;
        got_req = msg;
        reply_rc = iCanmicGenericMedium.reply(&m, peer, resp.data(), resp.size());
    });

    write_request(1, req);
    EXPECT_EQ(iCanmicMedium.mid(&m, 1, 5000), INFOBLOCK_OS_SUCCESS);
    // got_req is a plain vector written by the server thread; joining first is what makes it legal
    // to read here.
    server.join();
    EXPECT_EQ(got_peer, 1);
    EXPECT_EQ(got_req, req);
    EXPECT_EQ(reply_rc, 0);

    EXPECT_EQ(iCanmicMedium.stop(&m, 1), INFOBLOCK_OS_SUCCESS);
    uint32_t sz = 0;
    // getsz reports what the server really sent, 7 bytes, not the 14 that the side's READ leads it
    // to expect.
    EXPECT_EQ(iCanmicMedium.getsz(&m, 1, &sz), 0);
    EXPECT_EQ(sz, resp.size());
    // The side expects 14 bytes for a READ of 10: what the server sent, then 255.
    Bytes expected = resp;
    // resize appends seven bytes of 255 to the seven real ones. Reading past the answer thus
    // succeeds and gives filler instead of an error.
    expected.resize(14, 255);
    EXPECT_EQ(read_response(1, 14), expected);
    uint8_t ch = 0;
    // Index 68 is the last one accepted: 69 characters, what a WRITE of 64 bytes takes with its
    // opcode, block, length and two CRC bytes. It lies past the answer, so it reads as filler too.
    EXPECT_EQ(iCanmicMedium.getch(&m, 1, 68, &ch), 0);
    EXPECT_EQ(ch, 255);
    EXPECT_EQ(iCanmicMedium.getch(&m, 1, 69, &ch), INFOBLOCK_OS_RANGE);
    EXPECT_EQ(iCanmicMedium.putch(&m, 1, 69, 0x42), INFOBLOCK_OS_RANGE);

    // The side's slot is ready for the next exchange at once.
    EXPECT_EQ(iCanmicMedium.start(&m, 1, 0), INFOBLOCK_OS_SUCCESS);
}

// The side gave up (mid ran out, then stop) before the server answered: the late
// answer is refused and leaves no post that a later exchange could mistake for its own.
TEST_F(CanmicMedium, ReplyAfterStopIsRefused) {
    write_request(2, frame_of(IB_OP_DIRTY, {}));
    // No server thread runs in this test, so the 20 ms have to run out.
    EXPECT_EQ(iCanmicMedium.mid(&m, 2, 20), INFOBLOCK_OS_TIMEOUT);

    uint8_t peer = 0;
    Bytes msg;
    // A timeout of 0 suffices because mid posted the request before it gave up, and that post is
    // still there.
    ASSERT_EQ(server_receive(&peer, &msg, 0), 0) << "the request still reached the server";
    ASSERT_EQ(peer, 2);
    // stop reports the outcome of the whole exchange, so the time-out seen by mid comes back here.
    EXPECT_EQ(iCanmicMedium.stop(&m, 2), INFOBLOCK_OS_TIMEOUT);

    const Bytes resp = frame_of(IB_STATUS_OK, {});
    ::testing::internal::CaptureStdout();
    int32_t rc = iCanmicMedium.reply(&m, 2, resp.data(), resp.size());
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, INFOBLOCK_OS_TIMEOUT);
    EXPECT_NE(out.find("Peer 2 will NOT post semaphore\n\n"), std::string::npos) << out;
    // Side 2 has index 1. With a post left here, the side's next mid could return at once with no
    // answer of its own.
    EXPECT_EQ(iSemaphore.wait(&m.reply[1], 0), INFOBLOCK_OS_TIMEOUT) << "nothing was posted";

    // The failed exchange is in the ring with the time waited and no bytes.
    const canmic_timing_t &t = m.timing[0];
    // This was the first exchange on a fresh medium, so its record is at index 0. The request
    // bytes stay zero although a request was written.
    EXPECT_EQ(t.peer, 2);
    EXPECT_GE(t.duration, 20);
    EXPECT_EQ(Bytes(t.req, t.req + 3), Bytes(3, 0));

    // And the slot is free: the next exchange starts without waiting out the rounds.
    EXPECT_EQ(iCanmicMedium.start(&m, 2, 0), INFOBLOCK_OS_SUCCESS);
}

// A late answer that still lands before stop leaves a post; the next start
// removes it, so the next exchange waits for its own answer.
TEST_F(CanmicMedium, StaleReplyPostIsDrainedByStart) {
    write_request(1, frame_of(IB_OP_OWNER, {}));
    EXPECT_EQ(iCanmicMedium.mid(&m, 1, 10), INFOBLOCK_OS_TIMEOUT);
    uint8_t peer = 0;
    Bytes msg;
    ASSERT_EQ(server_receive(&peer, &msg, 0), 0);
    const Bytes resp = frame_of(IB_STATUS_OK, {});
    // Unlike in the test above, the reply comes before stop. It is accepted, and stop then returns
    // 0 even though mid had timed out.
    ASSERT_EQ(iCanmicMedium.reply(&m, 1, resp.data(), resp.size()), 0);
    EXPECT_EQ(iCanmicMedium.stop(&m, 1), 0);

    write_request(1, frame_of(IB_OP_OWNER, {}));
    // Nobody serves this second exchange, so a time-out is the right result. A return of 0 could
    // only come from the post left by the first one.
    EXPECT_EQ(iCanmicMedium.mid(&m, 1, 10), INFOBLOCK_OS_TIMEOUT)
        << "the earlier answer's post was taken for this exchange";
}

TEST_F(CanmicMedium, StartDrainsEveryStaleReplyPost) {
    // Three posts without an exchange. A start that took away just one would still pass the test
    // above but leave two here.
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(iSemaphore.post(&m.reply[0]), INFOBLOCK_OS_SUCCESS);
    ASSERT_EQ(iCanmicMedium.start(&m, 1, 3), INFOBLOCK_OS_SUCCESS);
    EXPECT_EQ(iSemaphore.wait(&m.reply[0], 0), INFOBLOCK_OS_TIMEOUT) << "a stale post is left";
}

TEST_F(CanmicMedium, BusySlotAtMidFailsAtOnce) {
    write_request(1, frame_of(IB_OP_OWNER, {}));
    // Taking the side's slot between the request characters and mid makes mid find it busy.
    ASSERT_EQ(iBlackboard.claim_slot(&m.blackboard, 1), 0); // someone else holds it
    EXPECT_EQ(iCanmicMedium.mid(&m, 1, 5000), INFOBLOCK_OS_TIMEOUT);
    EXPECT_EQ(m.timing[0].peer, 1);
    // The return code is the same as for a real time-out; the recorded duration of 0 is what shows
    // that mid did not wait its 5000 ms.
    EXPECT_EQ(m.timing[0].duration, 0);
    EXPECT_EQ(iSemaphore.wait(&m.request, 0), INFOBLOCK_OS_TIMEOUT) << "server not woken";
}

TEST_F(CanmicMedium, ServerMessagesWakeTheServer) {
    // A value that is no answer here: receive must reset the peer to 0 even when it times out.
    uint8_t peer = 7;
    Bytes msg;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(server_receive(&peer, &msg, 0), INFOBLOCK_OS_TIMEOUT);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << "an idle wait is not traced";
    EXPECT_EQ(peer, 0);

    ASSERT_EQ(iCanmicMedium.dirty(&m, 3), 0);
    ASSERT_EQ(iCanmicMedium.dirty(&m, 17), 0);
    // The two dirty calls posted twice, but one receive collects both marks, so one wake-up is
    // left over for the check further down.
    ASSERT_EQ(server_receive(&peer, &msg, 0), 0);
    EXPECT_EQ(peer, PEER_DIRTY);
    Bytes bits(32, 0);
    // Block 3 is bit 3 of byte 0; block 17 is byte 17 / 8 = 2, bit 17 % 8 = 1.
    bits[0] = 1 << 3;
    bits[2] = 1 << 1;
    EXPECT_EQ(msg, bits) << "both marks in one bitmap";

    // The second wake-up finds nothing left.
    ::testing::internal::CaptureStdout();
    // Same return code as the idle wait above, but here a post was consumed and no message found,
    // which is traced.
    EXPECT_EQ(server_receive(&peer, &msg, 0), INFOBLOCK_OS_TIMEOUT);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Receive failed: 13\n\n"), std::string::npos) << out;

    const uint8_t block[3] = {0x91, 0x02, 0x03};
    ASSERT_EQ(iCanmicMedium.put_slot(&m, 1, PEER_REMOTE, block, sizeof(block)), 0);
    ASSERT_EQ(server_receive(&peer, &msg, 0), 0);
    EXPECT_EQ(peer, PEER_REMOTE);
    EXPECT_EQ(msg, (Bytes{0x91, 0x02, 0x03})) << "the block's own length";

    // put_slot does not take a block for PEER_DIRTY; dirty marks go in through dirty(). The
    // refusal must come before the post, or the server would wake for nothing.
    EXPECT_EQ(iCanmicMedium.put_slot(&m, 1, PEER_DIRTY, block, sizeof(block)), INFOBLOCK_OS_TIMEOUT);
    EXPECT_EQ(iSemaphore.wait(&m.request, 0), INFOBLOCK_OS_TIMEOUT) << "a refused block wakes nobody";
}

TEST_F(CanmicMedium, TimingRingKeepsLastEightExchanges) {
    // One exchange more than the ring holds, so the ninth record has to replace the first.
    constexpr int N = 9;
    std::thread server([&] {
        for (int i = 0; i < N; i++) {
            uint8_t peer = 0;
            Bytes msg;
            if (server_receive(&peer, &msg, 5000) != 0)
                return;
            // Echoing the request's changing byte ties each response to its request, so a record
            // that mixes two exchanges shows up in the listing.
            const uint8_t resp[3] = {0x00, msg[1], 0xDD};
            iCanmicGenericMedium.reply(&m, peer, resp, sizeof(resp));
        }
    });
    for (int i = 0; i < N; i++) {
        // Sides alternate 1, 2, 1 and so on, and the second request byte is 0x10 + i, which makes
        // each record recognizable.
        uint8_t side = static_cast<uint8_t>(i % 2 + 1);
        write_request(side, {0x07, static_cast<uint8_t>(0x10 + i), 0xEE});
        ASSERT_EQ(iCanmicMedium.mid(&m, side, 5000), 0);
        ASSERT_EQ(iCanmicMedium.stop(&m, side), 0);
    }
    server.join();

    ::testing::internal::CaptureStdout();
    EXPECT_EQ(iCanmicMedium.show(&m), 0);
    std::istringstream lines(::testing::internal::GetCapturedStdout());
    std::vector<std::string> got;
    for (std::string line; std::getline(lines, line);)
        got.push_back(line);
    ASSERT_EQ(got.size(), 8u);
    uint32_t last_ts = 0;
    for (int k = 0; k < 8; k++) {
        // For k = 0 this is i = 1: side 2 and byte 0x11, so the line must contain ": 2 (~" and "
        // ms) req 0711ee resp 0011dd".
        int i = k + 1; // the oldest record is the second exchange
        char tail[96];
        snprintf(tail, sizeof tail, ": %d (~", i % 2 + 1);
        EXPECT_NE(got[k].find(tail), std::string::npos) << got[k];
        snprintf(tail, sizeof tail, " ms) req 07%02xee resp 00%02xdd", 0x10 + i, 0x10 + i);
        EXPECT_NE(got[k].find(tail), std::string::npos) << got[k];
        // The time stamp fills the first ten columns; stoul skips leading blanks. Equal stamps are
        // fine, since two exchanges can fall in the same millisecond.
        uint32_t ts = static_cast<uint32_t>(std::stoul(got[k].substr(0, 10)));
        EXPECT_GE(ts, last_ts) << "oldest first";
        last_ts = ts;
    }
}

// length is the whole expected response with its CRC; an empty request means that no characters
// are written before the error is raised.
struct ErrorCase {
    const char *name;
    Bytes request;
    size_t length;
};

class CanmicPutError : public CanmicMedium, public ::testing::WithParamInterface<ErrorCase> {};

// puterror builds the response from the opcode the side has already written, with no server
// involved. The body depends on that opcode, so the side can read an answer of the shape it
// expects.
TEST_P(CanmicPutError, BuildsShortErrorResponse) {
    const ErrorCase &c = GetParam();
    ASSERT_EQ(iCanmicMedium.start(&m, 1, 0), 0);
    for (size_t i = 0; i < c.request.size(); i++)
        ASSERT_EQ(iCanmicMedium.putch(&m, 1, static_cast<uint32_t>(i), c.request[i]), 0);
    ASSERT_EQ(iCanmicMedium.puterror(&m, 1, IB_STATUS_CHECKSUM), 0);
    uint32_t sz = 0;
    ASSERT_EQ(iCanmicMedium.getsz(&m, 1, &sz), 0);
    ASSERT_EQ(sz, c.length);
    Bytes resp = read_response(1, sz);
    EXPECT_EQ(resp[0], IB_STATUS_CHECKSUM);
    // Checks the bytes between status and CRC. Writing i + 2 < sz instead of subtracting from sz
    // avoids unsigned wrap-around; at length 3 the loop does not run.
    for (size_t i = 1; i + 2 < sz; i++)
        EXPECT_EQ(resp[i], 0) << i;
    EXPECT_TRUE(ib_frame_valid(resp.data(), resp.size())) << "closed by its CRC";
}

// READ gets status, a zero count and the CRC, 4 bytes; DIRTY gets 32 zero bytes between status and
// CRC, 35 in total; WRITE and a missing request get status and CRC alone, 3 bytes.
INSTANTIATE_TEST_SUITE_P(
    Cases, CanmicPutError,
    ::testing::Values(ErrorCase{"Read", {IB_OP_READ, 1, 2, 0, 0}, 4},
                      ErrorCase{"Dirty", {IB_OP_DIRTY, 0, 0}, 35},
                      ErrorCase{"Write", {IB_OP_WRITE, 1, 0, 0, 0}, 3},
                      ErrorCase{"NoRequest", {}, 3}),
    [](const ::testing::TestParamInfo<ErrorCase> &i) { return std::string(i.param.name); });

TEST(CanmicMediumDeathTest, ProgrammingErrorsStopTheProgram) {
    // In this style each death test runs the test program again for its child process instead of
    // only forking, which matters once other tests have used threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    static canmic_medium_t m;
    iCanmicMedium.create(&m);
    const uint8_t buf[3] = {0, 0, 0};
    uint8_t ch;
    // The statement runs in the child, so m in this process is unchanged for the next check. The
    // pattern is a regular expression matched against the child's error output, hence the escaped
    // brackets and bars.
    EXPECT_DEATH(iCanmicMedium.reply(&m, 3, buf, 3), "!\\(!peer \\|\\| peer > 2\\)");
    EXPECT_DEATH(iCanmicMedium.mid(&m, 0, 10), "!\\(!peer \\|\\| peer > 2\\)");
    EXPECT_DEATH(iCanmicMedium.getch(&m, 3, 0, &ch), "!\\(!slot\\)");
    EXPECT_DEATH(iCanmicMedium.receive(&m, nullptr, &ch, &ch, 0), "!\\(!peer\\)");
}

}  // namespace
