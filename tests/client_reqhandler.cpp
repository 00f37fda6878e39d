// The client's view of one node: request frames, local refusals, response
// checking, time-outs and the silence watchdog.
#include "client_reqhandler.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "client.h"
#include "crc_oracle.h"
#include "result.h"
#include "sys.h"

namespace {

using Bytes = std::vector<uint8_t>;

using ibtest::sealed;

// Log lines print the node in hex without a prefix, so the expected console texts further down
// begin with "Client 41".
constexpr uint8_t NODE = 0x41;
const auto &RH = iClientCRequestHandler;

// Fixture that owns one handler and the client it points to. The helpers check that the handler
// call itself succeeded and hand back the protocol status separately, since a refusal or an error
// answer still counts as a successful call.
class Handler : public ::testing::Test {
protected:
    void SetUp() override {
        // The zeroed owner has a protect length of 0, so the STARTINIT in a handshake carries no
        // payload until a test fills one in.
        memset(&owner, 0, sizeof owner);
        testing::internal::CaptureStdout();
        ASSERT_EQ(RH.create(&rh, &owner, NODE, 1, 1), INFOBLOCK_OS_SUCCESS);
        testing::internal::GetCapturedStdout();
    }
    void TearDown() override { RH.destroy(&rh); }

    // Reads the waiting frame without consuming it, so a test may call this repeatedly. n goes in
    // as the room in buf and comes out as the number of bytes copied, which is 0 when nothing is
    // pending.
    Bytes pending() {
        uint8_t buf[IB_FRAME_MAX];
        uint8_t n = sizeof buf;
        EXPECT_EQ(RH.get_req(&rh, buf, &n), INFOBLOCK_OS_SUCCESS);
        return Bytes(buf, buf + n);
    }
    // Makes a request and returns the local verdict. The -1 start value is no status used here, so
    // a retval left unwritten would show up. A request that makes the call itself fail can't go
    // through here, because the helper expects success.
    int32_t ask(uint8_t op, uint32_t arg = 0, uint8_t len = 0) {
        int32_t retval = -1;
        EXPECT_EQ(RH.request(&rh, op, arg, len, &retval), INFOBLOCK_OS_SUCCESS);
        return retval;
    }
    // Answers the pending request with `frame`; returns *retval, keeps the console.
    int32_t answer(const Bytes &frame) {
        int32_t retval = -1;
        testing::internal::CaptureStdout();
        EXPECT_EQ(RH.response(&rh, frame.data(), static_cast<uint8_t>(frame.size()), &retval),
                  INFOBLOCK_OS_SUCCESS);
        console = testing::internal::GetCapturedStdout();
        return retval;
    }
    // Brings the node to `state` the way a handshake does.
    void bring_to(uint8_t state) {
        // Sends nothing, so the handler must already be uninitialized, either fresh from create or
        // after a reset.
        if (state == IB_STATE_UNINITIALIZED)
            return;
        ASSERT_EQ(ask(IB_OP_STARTINIT), IB_STATUS_OK);
        ASSERT_EQ(answer(sealed({0})), IB_STATUS_OK);
        if (state == IB_STATE_INITIALIZED) {
            ASSERT_EQ(ask(IB_OP_STOPINIT), IB_STATUS_OK);
            ASSERT_EQ(answer(sealed({0})), IB_STATUS_OK);
        } else if (state == IB_STATE_ERROR) {
            ASSERT_EQ(ask(IB_OP_OWNER), IB_STATUS_OK);
            answer(sealed({IB_STATUS_STATE}));
        }
        ASSERT_EQ(rh.state, state);
    }
    // Reads a block from the local cache, with no request to the node. A block without content is
    // a success with length 0, so it comes back as an empty vector.
    Bytes cached(uint8_t block) {
        uint8_t buf[255];
        uint8_t n = sizeof buf;
        testing::internal::CaptureStdout();
        EXPECT_EQ(RH.get_block(&rh, block, buf, &n), INFOBLOCK_OS_SUCCESS);
        testing::internal::GetCapturedStdout();
        return Bytes(buf, buf + n);
    }
    // Fills the cache directly, whatever the node's state, without creating a request. The content
    // is what a later WRITE request sends.
    void cache(uint8_t block, Bytes content) {
        uint8_t n = static_cast<uint8_t>(content.size());
        ASSERT_EQ(RH.set_block(&rh, block, content.data(), &n), INFOBLOCK_OS_SUCCESS);
    }

    client_t owner;
    client_reqhandler_t rh;
    // Output of the most recent answer(), or of a time-out in the test that stores it here, kept
    // for checks on log lines.
    std::string console;
};

// --- request frames -----------------------------------------------------------------

struct FrameCase {
    const char *name;
    uint8_t state;
    uint8_t op;
    uint32_t arg;
    uint8_t len;
    Bytes protect; // the owner's protect payload
    Bytes cached5; // content of block 5 in the cache
    Bytes expected; // without the CRC
};

class RequestFrame : public Handler, public ::testing::WithParamInterface<FrameCase> {};

// The protect payload is set after bring_to, so the handshake's own STARTINIT goes out bare and
// just the request under test carries it. The comparison covers the CRC too, because sealed()
// appends it to the expected bytes.
TEST_P(RequestFrame, IsBuiltByteForByteAndLeftPending) {
    const FrameCase &c = GetParam();
    bring_to(c.state);
    owner.protect_rle_len = static_cast<uint8_t>(c.protect.size());
    std::copy(c.protect.begin(), c.protect.end(), owner.protect_rle);
    if (!c.cached5.empty())
        cache(5, c.cached5);
    EXPECT_EQ(ask(c.op, c.arg, c.len), IB_STATUS_OK);
    EXPECT_EQ(pending(), sealed(c.expected));
}

const uint8_t READ = IB_OP_READ, WRITE = IB_OP_WRITE, STARTINIT = IB_OP_STARTINIT,
              STOPINIT = IB_OP_STOPINIT, FRUREAD = IB_OP_FRUREAD;
const uint8_t INITIALIZED = IB_STATE_INITIALIZED, INITIALIZING = IB_STATE_INITIALIZING;

// The WRITE cases pass length 0, yet the frame carries 3 for the three cached bytes: the length
// comes from the cache, not from the caller. FRUREAD sends the low three bytes of its offset, so
// 0xAB123456 becomes 56 34 12 and the AB is dropped. DIRTY ignores both its argument and its
// length.
INSTANTIATE_TEST_SUITE_P(
    Frames, RequestFrame,
    ::testing::Values(
        FrameCase{"read_block5_len64", INITIALIZED, READ, 5, 64, {}, {}, {0x01, 0x05, 0x40}},
        FrameCase{"startinit_carries_protect", INITIALIZED, STARTINIT, 0, 0, {1, 0, 1, 4}, {},
                  {0x04, 1, 0, 1, 4}},
        FrameCase{"startinit_without_protect", 0, STARTINIT, 0, 0, {}, {}, {0x04}},
        FrameCase{"stopinit_sends_zero", INITIALIZING, STOPINIT, 0, 0, {}, {}, {0x05, 0x00}},
        FrameCase{"write_of_empty_block", INITIALIZED, WRITE, 7, 0, {}, {}, {0x02, 7, 0}},
        FrameCase{"write_sends_cached_content", INITIALIZING, WRITE, 5, 0, {}, {9, 8, 7},
                  {0x02, 5, 3, 9, 8, 7}},
        FrameCase{"fruread_offset_lsb_first", 0, FRUREAD, 0xAB123456, 16, {}, {},
                  {0x06, 0x56, 0x34, 0x12, 16}},
        FrameCase{"dirty_is_bare", INITIALIZED, IB_OP_DIRTY, 3, 3, {}, {}, {0x03}},
        FrameCase{"occupied_is_bare", 0, IB_OP_OCCUPIED, 0, 0, {}, {}, {0x09}}),
    [](const auto &info) { return std::string(info.param.name); });

// A handler may lack an owner. The request must then skip the protect payload instead of reading
// it through the null pointer.
TEST_F(Handler, StartinitWithoutOwnerIsBare) {
    rh.owner = nullptr;
    EXPECT_EQ(ask(IB_OP_STARTINIT), IB_STATUS_OK);
    EXPECT_EQ(pending(), sealed({0x04}));
}

// Three header bytes, 64 content bytes and two CRC bytes make 69, exactly IB_FRAME_MAX. The
// content counts from 1 to 64, so a lost, repeated or shifted byte would break the comparison.
TEST_F(Handler, WriteOfFullBlockFillsTheLargestFrame) {
    bring_to(IB_STATE_INITIALIZED);
    Bytes content(64);
    for (size_t i = 0; i < content.size(); i++)
        content[i] = static_cast<uint8_t>(i + 1);
    cache(3, content);
    EXPECT_EQ(ask(IB_OP_WRITE, 3), IB_STATUS_OK);
    Bytes expected{0x02, 3, 64};
    expected.insert(expected.end(), content.begin(), content.end());
    EXPECT_EQ(pending(), sealed(expected));
    EXPECT_EQ(pending().size(), IB_FRAME_MAX);
}

// Opcode, payload and CRC together exceed the frame here. Unlike a local refusal, this makes the
// call itself return an error, which is why the test bypasses ask(). No partly built frame may
// stay pending.
TEST_F(Handler, ProtectPayloadTooLongForAFrameIsNoSpace) {
    owner.protect_rle_len = IB_PROTECT_RLE_MAX;
    int32_t retval = -1;
    EXPECT_EQ(RH.request(&rh, IB_OP_STARTINIT, 0, 0, &retval), INFOBLOCK_OS_NOSPACE);
    EXPECT_EQ(retval, IB_STATUS_CHECKSUM);
    EXPECT_TRUE(pending().empty());
}

// The READ frame has five bytes: opcode, block, length and two of CRC. With room for two, the
// first two are copied and n stays 2. The stored request must not be cut down or dropped by such a
// short read.
TEST_F(Handler, GetReqCopiesOnlyTheRoomGivenAndKeepsThePending) {
    bring_to(IB_STATE_INITIALIZED);
    ask(IB_OP_READ, 5, 64);
    uint8_t buf[2];
    uint8_t n = sizeof buf;
    RH.get_req(&rh, buf, &n);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(Bytes(buf, buf + 2), (Bytes{0x01, 0x05}));
    EXPECT_EQ(pending().size(), 5u);
}

// --- the local authorisation table ------------------------------------------------

struct AuthCase {
    const char *name;
    uint8_t state;
    uint8_t op;
    uint32_t arg;
    uint8_t len;
    int32_t retval;
};

class Authorize : public Handler, public ::testing::WithParamInterface<AuthCase> {};

// bring_to leaves nothing pending, so whether a frame is waiting afterwards depends on this one
// request. The state check holds for allowed requests too: STARTINIT and STOPINIT don't move the
// state when asked, but when their answer arrives.
TEST_P(Authorize, RefusesBeforeAnythingIsSent) {
    const AuthCase &c = GetParam();
    bring_to(c.state);
    testing::internal::CaptureStdout();
    EXPECT_EQ(ask(c.op, c.arg, c.len), c.retval);
    testing::internal::GetCapturedStdout();
    // A refused request is never left pending; an allowed one is.
    EXPECT_EQ(pending().empty(), c.retval != IB_STATUS_OK);
    EXPECT_EQ(rh.state, c.state) << "a local refusal never changes the node's state";
}

const uint8_t UNINIT_ = IB_STATE_UNINITIALIZED, ERROR_ = IB_STATE_ERROR;

// The block number is checked before the state: writing block 0 on an uninitialized node gives 3,
// while block 5 there gives 9. Blocks 1 and 239 mark the ends of the accepted range, and 240 and
// 254 are refused. Block 255 passes the block check and is accepted even in ERROR, but not while
// uninitialized. A read length above 64 gives 2. An undefined opcode isn't refused locally.
INSTANTIATE_TEST_SUITE_P(
    Table, Authorize,
    ::testing::Values(
        AuthCase{"read_initialized", INITIALIZED, READ, 5, 64, 0},
        AuthCase{"read_initializing", INITIALIZING, READ, 5, 64, 9},
        AuthCase{"read_uninitialized", UNINIT_, READ, 5, 64, 9},
        AuthCase{"read_error", ERROR_, READ, 5, 64, 9},
        AuthCase{"read_len65", INITIALIZED, READ, 5, 65, 2},
        AuthCase{"fruread_len65", UNINIT_, FRUREAD, 0, 65, 2},
        AuthCase{"dirty_initializing", INITIALIZING, IB_OP_DIRTY, 0, 0, 9},
        AuthCase{"dirty_initialized", INITIALIZED, IB_OP_DIRTY, 0, 0, 0},
        AuthCase{"write_block0", INITIALIZED, WRITE, 0, 0, 3},
        AuthCase{"write_block240", INITIALIZED, WRITE, 240, 0, 3},
        AuthCase{"write_block254", INITIALIZING, WRITE, 254, 0, 3},
        AuthCase{"write_block0_uninitialized", UNINIT_, WRITE, 0, 0, 3},
        AuthCase{"write_block255_error", ERROR_, WRITE, 255, 0, 0},
        AuthCase{"write_block255_uninitialized", UNINIT_, WRITE, 255, 0, 9},
        AuthCase{"write_block1_initializing", INITIALIZING, WRITE, 1, 0, 0},
        AuthCase{"write_block239_initialized", INITIALIZED, WRITE, 239, 0, 0},
        AuthCase{"write_block5_uninitialized", UNINIT_, WRITE, 5, 0, 9},
        AuthCase{"stopinit_initializing", INITIALIZING, STOPINIT, 0, 0, 0},
        AuthCase{"stopinit_initialized", INITIALIZED, STOPINIT, 0, 0, 9},
        AuthCase{"stopinit_uninitialized", UNINIT_, STOPINIT, 0, 0, 9},
        AuthCase{"startinit_error", ERROR_, STARTINIT, 0, 0, 0},
        AuthCase{"uninit_uninitialized", UNINIT_, IB_OP_UNINIT, 0, 0, 0},
        AuthCase{"owner_uninitialized", UNINIT_, IB_OP_OWNER, 0, 0, 0},
        AuthCase{"occupied_error", ERROR_, IB_OP_OCCUPIED, 0, 0, 0},
        AuthCase{"undefined_opcode", UNINIT_, 0x42, 0, 0, 0}),
    [](const auto &info) { return std::string(info.param.name); });

// The second request is refused and the first is dropped with it, so a caller can't count on the
// earlier one still being sent. The STATE status is a local result here and leaves the node
// INITIALIZED, whereas the same status in a node's answer leads to ERROR.
TEST_F(Handler, SecondRequestWhilePendingLosesBoth) {
    bring_to(IB_STATE_INITIALIZED);
    ASSERT_EQ(ask(IB_OP_READ, 5, 64), IB_STATUS_OK);
    testing::internal::CaptureStdout();
    EXPECT_EQ(ask(IB_OP_OWNER), IB_STATUS_STATE);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Another request is pending\n"),
              std::string::npos);
    EXPECT_TRUE(pending().empty());
    EXPECT_EQ(rh.state, IB_STATE_INITIALIZED);
    // With nothing pending, the next request goes through again.
    EXPECT_EQ(ask(IB_OP_OWNER), IB_STATUS_OK);
}

// --- response checking ------------------------------------------------------------

TEST_F(Handler, ReadAnswerPaddedWith255IsShrunkAndCached) {
    bring_to(IB_STATE_INITIALIZED);
    ask(IB_OP_READ, 5, 64);
    Bytes frame = sealed({0, 3, 0xAA, 0xBB, 0xCC});
    frame.insert(frame.end(), 60, 0xFF);
    // Set to the padded size first, so that the 7 checked below must come from the handler.
    owner.rsplen = static_cast<uint8_t>(frame.size());
    EXPECT_EQ(answer(frame), IB_STATUS_OK);
    EXPECT_EQ(owner.rsplen, 7);
    EXPECT_EQ(cached(5), (Bytes{0xAA, 0xBB, 0xCC}));
    EXPECT_TRUE(pending().empty());
}

// A length byte of 0 is a valid answer of four bytes in all. It must replace the cached content
// rather than be taken as nothing to store.
TEST_F(Handler, ReadAnswerWithEmptyBodyEmptiesTheCachedBlock) {
    bring_to(IB_STATE_INITIALIZED);
    cache(5, {1, 2, 3});
    ask(IB_OP_READ, 5, 0);
    EXPECT_EQ(answer(sealed({0, 0})), IB_STATUS_OK);
    EXPECT_TRUE(cached(5).empty());
}

TEST_F(Handler, ReadAnswerShorterThanTheCacheReplacesItWhole) {
    bring_to(IB_STATE_INITIALIZED);
    cache(5, Bytes(28, 0x11));
    ask(IB_OP_READ, 5, 64);
    EXPECT_EQ(answer(sealed({0, 2, 0xAA, 0xBB})), IB_STATUS_OK);
    EXPECT_EQ(cached(5), (Bytes{0xAA, 0xBB})) << "no bytes of the old content stay behind";
}

// The argument 0x10 is an offset here, not a block number, so storing the answer under it would
// corrupt an unrelated block. The length is still corrected: 4 + 2 gives 6, and the seventh byte
// is padding.
TEST_F(Handler, FrureadAnswerIsShrunkButNotCached) {
    ask(IB_OP_FRUREAD, 0x10, 2);
    Bytes frame = sealed({0, 2, 0x11, 0x22});
    frame.push_back(0xFF);
    EXPECT_EQ(answer(frame), IB_STATUS_OK);
    EXPECT_EQ(owner.rsplen, 6);
    EXPECT_TRUE(cached(0x10).empty());
}

struct ShortCase {
    const char *name;
    uint8_t op;
    // The bytes exactly as received. Most cases carry no valid CRC, because the size check must
    // refuse them before the checksum is looked at.
    Bytes frame;
};

class ShortFrame : public Handler, public ::testing::WithParamInterface<ShortCase> {};

// Whatever length arrives from the network is a result, never a stop.
TEST_P(ShortFrame, IsNotAValidPacketSizeAndKeepsTheState) {
    const ShortCase &c = GetParam();
    bring_to(IB_STATE_INITIALIZING);
    // The length of 10 matters for the FRUREAD cases, where the answer's length byte is compared
    // with what was asked.
    ASSERT_EQ(ask(c.op, 5, 10), IB_STATUS_OK);
    // Gives the handler a non-null pointer even for the empty frame. The received length is passed
    // separately, so the zeros behind it must not count as part of the answer.
    uint8_t datagram[IB_FRAME_MAX] = {};
    std::copy(c.frame.begin(), c.frame.end(), datagram);
    int32_t retval = -1;
    testing::internal::CaptureStdout();
    EXPECT_EQ(RH.response(&rh, datagram, static_cast<uint8_t>(c.frame.size()), &retval),
              INFOBLOCK_OS_SUCCESS);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(retval, IB_STATUS_INVALID_ARGS);
    EXPECT_NE(out.find("not a valid packet size\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Client 41: Error INVALID ARGS, continue as INITIALIZED\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(rh.state, IB_STATE_INITIALIZING);
    // The answer ends the request, so the node's next request is not refused
    // as "Another request is pending".
    EXPECT_TRUE(pending().empty());
    EXPECT_EQ(ask(IB_OP_OWNER, 0, 0), IB_STATUS_OK);
}

// A plain answer needs at least three bytes, one of status and two of CRC, so two are too few. A
// read answer needs 4 + n: a length byte of 10 calls for 14 bytes where 12 arrived, and a length
// byte of 1 calls for 5 where 4 arrived. The last case has the right size and a valid CRC, and
// fails because 11 is more than the 10 asked for.
INSTANTIATE_TEST_SUITE_P(
    Frames, ShortFrame,
    ::testing::Values(ShortCase{"empty_datagram", IB_OP_OWNER, {}},
                      ShortCase{"one_byte", IB_OP_OWNER, {0}},
                      ShortCase{"two_bytes", IB_OP_STOPINIT, {0, 0}},
                      ShortCase{"read_length_past_datagram", IB_OP_FRUREAD,
                                {0, 10, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
                      ShortCase{"read_length_reaching_crc", IB_OP_FRUREAD, {0, 1, 0x55, 0}},
                      // 10 bytes asked: a sound frame with 11 is another request's answer.
                      ShortCase{"read_body_one_past_asked", IB_OP_FRUREAD,
                                sealed({0, 11, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11})}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Handler, EmptyDatagramReadsNothingPastItsLength) {
    // Nothing past the received length is looked at (ASan watches the one-byte
    // allocation).
    bring_to(IB_STATE_INITIALIZED);
    ask(IB_OP_READ, 5, 64);
    std::vector<uint8_t> one(1, 0xFF);
    int32_t retval = -1;
    testing::internal::CaptureStdout();
    RH.response(&rh, one.data(), 0, &retval);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(retval, IB_STATUS_INVALID_ARGS);
    EXPECT_EQ(rh.state, IB_STATE_INITIALIZED);
}

TEST_F(Handler, ChecksumErrorIsReportedAndTheNodeCarriesOn) {
    bring_to(IB_STATE_INITIALIZING);
    cache(5, {1, 2, 3});
    ask(IB_OP_WRITE, 5);
    Bytes frame = sealed({0});
    // Flips one bit in the first CRC byte. The status byte still says OK, so the checksum alone
    // can cause the refusal.
    frame[1] ^= 0x01;
    EXPECT_EQ(answer(frame), IB_STATUS_CHECKSUM);
    EXPECT_NE(console.find("CHECKSUM ERROR\n"), std::string::npos);
    EXPECT_NE(console.find("Client 41: Error CHECKSUM ERROR, continue as INITIALIZED\n"),
              std::string::npos)
        << console;
    EXPECT_EQ(rh.state, IB_STATE_INITIALIZING);
    EXPECT_TRUE(pending().empty());
}

TEST_F(Handler, ChecksumIsTakenOverTheShrunkReadFrame) {
    bring_to(IB_STATE_INITIALIZED);
    cache(5, {7, 7});
    ask(IB_OP_READ, 5, 64);
    // A valid CRC over the whole padded datagram but not over 4 + n bytes.
    Bytes frame = sealed({0, 2, 0x10, 0x20, 0xFF, 0xFF});
    EXPECT_EQ(answer(frame), IB_STATUS_CHECKSUM);
    EXPECT_EQ(cached(5), (Bytes{7, 7})) << "a bad frame must not reach the cache";
}

struct StatusCase {
    int32_t status;
    bool to_error;
};

class ErrorStatus : public Handler, public ::testing::WithParamInterface<StatusCase> {};

// Every error status is returned to the caller and ends up in the log, but just 1, 6 and 9 change
// the state and are stored in rh.error. After the others the node stays INITIALIZED with error 0.
TEST_P(ErrorStatus, OnlyTimeoutFailureAndStateErrorsPutTheNodeInError) {
    const StatusCase &c = GetParam();
    bring_to(IB_STATE_INITIALIZED);
    cache(5, {1, 2});
    ask(IB_OP_READ, 5, 64);
    // The second byte is a read length of 0. A READ answer must have it even when the status is an
    // error, or the size check would refuse the frame before the status counts.
    EXPECT_EQ(answer(sealed({static_cast<uint8_t>(c.status), 0})), c.status);
    EXPECT_NE(console.find("ERROR RESPONSE\n"), std::string::npos);
    EXPECT_EQ(cached(5), (Bytes{1, 2})) << "a refusal leaves the cache alone";
    std::string line = std::string("Client 41: ");
    if (c.to_error) {
        EXPECT_EQ(rh.state, IB_STATE_ERROR);
        EXPECT_EQ(rh.error, c.status);
        line += std::string("INFOBLOCKS ERROR (") + iSys.error_name(c.status) + ")\n";
    } else {
        EXPECT_EQ(rh.state, IB_STATE_INITIALIZED);
        EXPECT_EQ(rh.error, 0);
        line += std::string("Error ") + iSys.error_name(c.status) + ", continue as INITIALIZED\n";
    }
    EXPECT_NE(console.find(line), std::string::npos) << console;
}

INSTANTIATE_TEST_SUITE_P(Statuses, ErrorStatus,
                         ::testing::Values(StatusCase{1, true}, StatusCase{6, true},
                                           StatusCase{9, true}, StatusCase{2, false},
                                           StatusCase{3, false}, StatusCase{4, false},
                                           StatusCase{5, false}, StatusCase{7, false},
                                           StatusCase{8, false}, StatusCase{10, false}),
                         [](const auto &info) { return "status" + std::to_string(info.param.status); });

// The way out of ERROR: STARTINIT is allowed there, and its OK answer both moves the state and
// clears the stored error. STOPINIT then completes the handshake.
TEST_F(Handler, HandshakeAnswersMoveTheStateAndStartinitClearsTheError) {
    bring_to(IB_STATE_ERROR);
    ASSERT_EQ(rh.error, IB_STATUS_STATE);
    ask(IB_OP_STARTINIT);
    EXPECT_EQ(answer(sealed({0})), IB_STATUS_OK);
    EXPECT_NE(console.find("Client 41: INFOBLOCKS INITIALIZING\n"), std::string::npos);
    EXPECT_EQ(rh.state, IB_STATE_INITIALIZING);
    EXPECT_EQ(rh.error, 0);
    ask(IB_OP_STOPINIT);
    EXPECT_EQ(answer(sealed({0})), IB_STATUS_OK);
    EXPECT_EQ(rh.state, IB_STATE_INITIALIZED);
}

// An unexpected answer is treated more harshly than a bad one: even a well-formed OK frame puts
// the node in ERROR when no request is waiting for it.
TEST_F(Handler, ResponseWithNothingPendingPutsTheNodeInError) {
    bring_to(IB_STATE_INITIALIZED);
    EXPECT_EQ(answer(sealed({0})), IB_STATUS_STATE);
    EXPECT_NE(console.find("No request is pending\n"), std::string::npos);
    EXPECT_EQ(rh.state, IB_STATE_ERROR);
    EXPECT_EQ(rh.error, IB_STATUS_STATE);
}

// --- time-outs in a row -----------------------------------------------------------

TEST_F(Handler, InitializedNodeFallsIntoErrorAtTheThirdTimeoutInARow) {
    bring_to(IB_STATE_INITIALIZED);
    // Loses one request: asks, then reports a time-out instead of an answer. The time-out must
    // clear the pending frame, or the next round's ask would be refused.
    auto lose_one = [&] {
        ask(IB_OP_OWNER);
        testing::internal::CaptureStdout();
        EXPECT_EQ(RH.timeout(&rh), INFOBLOCK_OS_SUCCESS);
        console = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(pending().empty()) << "a time-out drops the request";
    };
    lose_one();
    lose_one();
    EXPECT_EQ(rh.state, IB_STATE_INITIALIZED);
    // A response in between restarts the count.
    ask(IB_OP_OWNER);
    answer(sealed({0}));
    lose_one();
    lose_one();
    EXPECT_EQ(rh.state, IB_STATE_INITIALIZED);
    client_reqhandler_status st{};
    testing::internal::CaptureStdout();
    RH.get_state(&rh, &st);
    testing::internal::GetCapturedStdout();
    // Four requests have been lost by now, two on each side of the answer. A count of 2 shows that
    // the answer reset it, and the next loss is therefore the third in a row.
    EXPECT_EQ(st.timeouts, 2u);
    EXPECT_EQ(st.state, IB_STATE_INITIALIZED);
    EXPECT_EQ(st.version_major, 1);
    lose_one();
    EXPECT_NE(console.find("Client 41: CANMIC communication failed 3 times in a row\n"),
              std::string::npos)
        << console;
    EXPECT_NE(console.find("Client 41: INFOBLOCKS ERROR (FW/HW FAILURE)\n"), std::string::npos);
    EXPECT_EQ(rh.state, IB_STATE_ERROR);
    EXPECT_EQ(rh.error, IB_STATUS_FW_HW_FAILURE);
    EXPECT_EQ(rh.timeouts, 3u);
}

// The STARTINIT is still unanswered, so the node is UNINITIALIZED when the time-out comes. There
// is no allowance of three here, and the stored error is STATE rather than FW_HW_FAILURE.
TEST_F(Handler, OneTimeoutPutsANodeThatIsNotInitializedInError) {
    ask(IB_OP_STARTINIT);
    testing::internal::CaptureStdout();
    RH.timeout(&rh);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Client 41: CANMIC communication failed while client is not fully "
                       "initialized\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(rh.state, IB_STATE_ERROR);
    EXPECT_EQ(rh.error, IB_STATUS_STATE);
}

// --- the silence watchdog ---------------------------------------------------------

struct SilenceCase {
    const char *name;
    uint8_t state;
    uint32_t silent_ms;
    uint8_t state_after;
    // Compared just when the state changes. Otherwise the error must equal the one seen before the
    // watchdog ran, so the error_60000 case expects IB_STATUS_STATE to survive despite the 0 in
    // its row.
    uint8_t error_after;
    // A null pointer means the watchdog must print nothing at all.
    const char *line;
};

class Silence : public Handler, public ::testing::WithParamInterface<SilenceCase> {};

TEST_P(Silence, IsMeasuredFromTheLastSignOfLife) {
    const SilenceCase &c = GetParam();
    // Move the clock so that exactly silent_ms have passed since the last sign of
    // life; start again if the real clock ticked during the call.
    std::string out;
    bool exact = false;
    uint8_t error_before = 0;
    for (int attempt = 0; attempt < 100 && !exact; attempt++) {
        testing::internal::CaptureStdout();
        // An earlier attempt may have left the node in ERROR, so each one starts from
        // UNINITIALIZED. Reset keeps the old error, which is why error_before is read after
        // bring_to.
        RH.reset(&rh);
        testing::internal::GetCapturedStdout();
        bring_to(c.state);
        error_before = rh.error;
        uint32_t before = 0, after = 0;
        iSys.timestamp(&before);
        // Takes off the time that has already passed since the last sign of life. With silent_ms
        // 29990, a timestamp of 1000 and a clock at 1003, the shift is 29987. The unsigned
        // subtraction also holds when the clock wraps.
        uint32_t shift = c.silent_ms - (before - rh.timestamp);
        infoblock_clock_shift(static_cast<int32_t>(shift));
        testing::internal::CaptureStdout();
        EXPECT_EQ(iClientGenericCRequestHandler.watchdog(&rh), INFOBLOCK_OS_SUCCESS);
        out = testing::internal::GetCapturedStdout();
        iSys.timestamp(&after);
        // Equal just when the real clock didn't advance between the two readings. A single tick
        // would turn 29990 into 29991 and cross the threshold, so such an attempt is repeated.
        exact = after - before == shift;
    }
    ASSERT_TRUE(exact) << "the clock never held still for one call";
    EXPECT_EQ(rh.state, c.state_after);
    EXPECT_EQ(rh.error, c.state_after == c.state ? error_before : c.error_after);
    if (c.line)
        EXPECT_NE(out.find(c.line), std::string::npos) << out;
    else
        EXPECT_EQ(out, "");
}

// The limit is the same for both watched states: 29990 is still accepted and 29991 is not. What
// differs is the outcome, error 6 for an INITIALIZED node and error 1 for an unfinished handshake.
// UNINITIALIZED and ERROR nodes may stay silent for 60000 without a change.
INSTANTIATE_TEST_SUITE_P(
    Thresholds, Silence,
    ::testing::Values(
        SilenceCase{"initialized_29990", INITIALIZED, 29990, INITIALIZED, 0, nullptr},
        SilenceCase{"initialized_29991", INITIALIZED, 29991, ERROR_, 6,
                    "Client 41: CANMIC went offline\n"},
        SilenceCase{"initializing_29990", INITIALIZING, 29990, INITIALIZING, 0, nullptr},
        SilenceCase{"initializing_29991", INITIALIZING, 29991, ERROR_, 1,
                    "Client 41: Handshake took too long.\n"},
        SilenceCase{"uninitialized_60000", UNINIT_, 60000, UNINIT_, 0, nullptr},
        SilenceCase{"error_60000", ERROR_, 60000, ERROR_, 0, nullptr}),
    [](const auto &info) { return std::string(info.param.name); });

// --- the cache --------------------------------------------------------------------

TEST_F(Handler, ResetEmptiesTheCacheAndUninitializesTheNode) {
    bring_to(IB_STATE_ERROR);
    cache(3, {1, 2, 3});
    cache(200, Bytes(40, 0x5A));
    testing::internal::CaptureStdout();
    EXPECT_EQ(iClientGenericCRequestHandler.reset(&rh), INFOBLOCK_OS_SUCCESS);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Client 41: INFOBLOCKS UNINITIALIZED\n"),
              std::string::npos);
    EXPECT_EQ(rh.state, IB_STATE_UNINITIALIZED);
    EXPECT_EQ(rh.id, NODE);
    EXPECT_EQ(rh.error, IB_STATUS_STATE) << "reset keeps the error that was seen";
    uint8_t occ[32];
    // The non-zero fill makes sure that the zeros compared below were written by occupied(). The
    // 32 bytes hold 256 bits, enough for one per 8-bit block number.
    memset(occ, 0xEE, sizeof occ);
    iClientGenericCRequestHandler.occupied(&rh, sizeof occ, occ);
    EXPECT_EQ(Bytes(occ, occ + 32), Bytes(32, 0));
    // The pool was rebuilt whole: a full block still fits.
    cache(4, Bytes(64, 1));
    EXPECT_EQ(cached(4), Bytes(64, 1));
}

TEST_F(Handler, UndoBlockEmptiesOnlyThatBlock) {
    cache(3, {1});
    cache(4, {2});
    EXPECT_EQ(iClientGenericCRequestHandler.undo_block(&rh, 3), INFOBLOCK_OS_SUCCESS);
    EXPECT_TRUE(cached(3).empty());
    EXPECT_EQ(cached(4), Bytes{2});
}

TEST_F(Handler, ShowStatePrintsTheStatusLine) {
    bring_to(IB_STATE_INITIALIZED);
    testing::internal::CaptureStdout();
    RH.show_state(&rh);
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    // The whole output is compared, so an extra line or a changed space fails. The text in
    // brackets is the stored error, OK after a completed handshake.
    EXPECT_EQ(out, "Client 41: version 1.1 INITIALIZED(OK) timestamp " +
                       std::to_string(rh.timestamp) + "\n");
}

} // namespace
