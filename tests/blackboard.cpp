// Blackboard: hand-out order, fairness between the sides, mailboxes, and the
// slot state machine including hand-backs in the wrong state.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "blackboard.h"
#include "result.h"
#include "sys.h"

namespace {

uint8_t state_of(blackboard_t *bb, uint8_t side) {
    return iBlackboard.at(bb, side)->state & IB_SLOT_STATE_BITS;
}
uint8_t mask_of(blackboard_t *bb, uint8_t side) {
    return (iBlackboard.at(bb, side)->state & IB_SLOT_MASK_BITS) >> IB_SLOT_MASK_SHIFT;
}

class Blackboard : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(iBlackboard.create(&bb), INFOBLOCK_OS_SUCCESS); }

    // What a side does before the server may take its request: a clean slot,
    // the frame written, the slot claimed.
    void post_request(uint8_t side, std::vector<uint8_t> frame) {
        blackboard_slot_t *s = iBlackboard.at(&bb, side);
        std::memcpy(s->req, frame.data(), frame.size());
        s->req_size = static_cast<uint8_t>(frame.size());
        ASSERT_EQ(iBlackboard.claim_slot(&bb, side), INFOBLOCK_OS_SUCCESS);
    }

    struct Claimed {
        int32_t rc;
        uint8_t peer;
        std::vector<uint8_t> bytes;
    };
    Claimed claim(uint8_t room = IB_FRAME_MAX) {
        uint8_t buf[256] = {};
        uint8_t len = room;
        uint8_t peer = 0;
        int32_t rc = iBlackboard.claim(&bb, &peer, buf, &len);
        return {rc, peer, std::vector<uint8_t>(buf, buf + (rc == 0 ? len : 0))};
    }

    // The server answers and the side closes, leaving the slot ready for a new request.
    void finish_exchange(uint8_t side) {
        const uint8_t resp[3] = {0, 0x11, 0x22};
        ASSERT_EQ(iBlackboard.renounce(&bb, side, resp, sizeof(resp)), INFOBLOCK_OS_SUCCESS);
        ASSERT_EQ(iBlackboard.renounce_slot(&bb, side), INFOBLOCK_OS_SUCCESS);
        ASSERT_EQ(iBlackboard.clean_slot(&bb, side, 90), INFOBLOCK_OS_SUCCESS);
    }

    blackboard_t bb;
};

TEST_F(Blackboard, HandsOutMailboxesBeforeSidesInFixedOrder) {
    EXPECT_EQ(claim().rc, INFOBLOCK_OS_TIMEOUT) << "fresh blackboard has nothing";

    const uint8_t remote[3] = {0x81, 0x02, 0x03};
    const uint8_t self[2] = {0x85, 0x06};
    ASSERT_EQ(iBlackboard.put_slot(&bb, 1, PEER_REMOTE, remote, sizeof(remote)), 0);
    ASSERT_EQ(iBlackboard.put_slot(&bb, 1, PEER_SELF, self, sizeof(self)), 0);
    ASSERT_EQ(iBlackboard.dirty(&bb, 5), 0);
    ASSERT_EQ(iBlackboard.dirty(&bb, 200), 0);
    post_request(1, {0x01, 0x10, 0x04, 0xAA, 0xBB});
    post_request(2, {0x03, 0xCC, 0xDD});

    Claimed c = claim();
    ASSERT_EQ(c.rc, 0);
    EXPECT_EQ(c.peer, PEER_REMOTE);
    // The block as stored: a short block is never padded to a whole one.
    EXPECT_EQ(c.bytes, (std::vector<uint8_t>{0x81, 0x02, 0x03}));

    c = claim();
    ASSERT_EQ(c.rc, 0);
    EXPECT_EQ(c.peer, PEER_SELF);
    EXPECT_EQ(c.bytes, (std::vector<uint8_t>{0x85, 0x06}));

    c = claim();
    ASSERT_EQ(c.rc, 0);
    EXPECT_EQ(c.peer, PEER_DIRTY);
    std::vector<uint8_t> bits(32, 0);
    bits[0] = 1 << 5;
    bits[25] = 1 << 0;
    EXPECT_EQ(c.bytes, bits);

    c = claim();
    ASSERT_EQ(c.rc, 0);
    EXPECT_EQ(c.peer, 2) << "a first tie between the sides goes to side 2";
    EXPECT_EQ(c.bytes, (std::vector<uint8_t>{0x03, 0xCC, 0xDD}));
    EXPECT_EQ(state_of(&bb, 2), 3);
    EXPECT_EQ(mask_of(&bb, 2), 3);

    c = claim();
    ASSERT_EQ(c.rc, 0);
    EXPECT_EQ(c.peer, 1);
    EXPECT_EQ(c.bytes, (std::vector<uint8_t>{0x01, 0x10, 0x04, 0xAA, 0xBB}));

    EXPECT_EQ(claim().rc, INFOBLOCK_OS_TIMEOUT) << "everything was handed out once";
}

TEST_F(Blackboard, ClaimCutsToTheRoomGiven) {
    const uint8_t remote[5] = {0x81, 2, 3, 4, 5};
    ASSERT_EQ(iBlackboard.put_slot(&bb, 1, PEER_REMOTE, remote, sizeof(remote)), 0);
    Claimed c = claim(2);
    ASSERT_EQ(c.rc, 0);
    EXPECT_EQ(c.bytes, (std::vector<uint8_t>{0x81, 2}));

    ASSERT_EQ(iBlackboard.dirty(&bb, 9), 0);
    c = claim(4);
    ASSERT_EQ(c.rc, 0);
    EXPECT_EQ(c.bytes, (std::vector<uint8_t>{0, 1 << 1, 0, 0}));

    post_request(1, {0x01, 0x10, 0x04, 0xAA, 0xBB});
    c = claim(3);
    ASSERT_EQ(c.rc, 0);
    EXPECT_EQ(c.bytes, (std::vector<uint8_t>{0x01, 0x10, 0x04}));
}

// With both sides waiting again and again, the winner alternates; a side that
// waits alone is served at once.
TEST_F(Blackboard, BothSidesWaitingAreServedInTurn) {
    post_request(1, {0x01, 1, 0});
    post_request(2, {0x01, 2, 0});
    std::vector<uint8_t> winners;
    for (int round = 0; round < 8; round++) {
        Claimed c = claim();
        ASSERT_EQ(c.rc, 0);
        ASSERT_TRUE(c.peer == 1 || c.peer == 2);
        EXPECT_EQ(c.bytes[1], c.peer) << "request of the side handed out";
        winners.push_back(c.peer);
        finish_exchange(c.peer);
        post_request(c.peer, {0x01, c.peer, 0});
    }
    EXPECT_EQ(winners, (std::vector<uint8_t>{2, 1, 2, 1, 2, 1, 2, 1}));

    // Drain both, then side 1 alone.
    for (int i = 0; i < 2; i++) {
        Claimed c = claim();
        ASSERT_EQ(c.rc, 0);
        finish_exchange(c.peer);
    }
    post_request(1, {0x01, 1, 0});
    Claimed c = claim();
    ASSERT_EQ(c.rc, 0);
    EXPECT_EQ(c.peer, 1);
}

TEST_F(Blackboard, EachMailboxHoldsOneBlock) {
    const uint8_t first[8] = {0x81, 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
    const uint8_t second[2] = {0x82, 'y'};
    ASSERT_EQ(iBlackboard.put_slot(&bb, 1, PEER_REMOTE, first, sizeof(first)), 0);
    ASSERT_EQ(iBlackboard.put_slot(&bb, 0, PEER_REMOTE, second, sizeof(second)), 0);
    EXPECT_EQ(bb.remote.length, 2);

    Claimed c = claim();
    ASSERT_EQ(c.rc, 0);
    EXPECT_EQ(c.peer, PEER_REMOTE);
    // The later block replaced the first one whole: no byte of the first is
    // handed out as the tail of the second.
    EXPECT_EQ(c.bytes, (std::vector<uint8_t>{0x82, 'y'}));
    ASSERT_EQ(iBlackboard.put_slot(&bb, 1, PEER_REMOTE, first, sizeof(first)), 0);
    c = claim();
    ASSERT_EQ(c.rc, 0);
    EXPECT_EQ(c.bytes, (std::vector<uint8_t>{0x81, 'b', 'c', 'd', 'e', 'f', 'g'})) << "cut to 7 bytes";
    EXPECT_EQ(claim().rc, INFOBLOCK_OS_TIMEOUT) << "the replaced block is not handed out twice";

    for (uint8_t code : {uint8_t{0}, uint8_t{1}, uint8_t{2}, PEER_DIRTY}) {
        EXPECT_EQ(iBlackboard.put_slot(&bb, 1, code, first, sizeof(first)), INFOBLOCK_OS_TIMEOUT)
            << "code " << int(code);
    }
    EXPECT_EQ(claim().rc, INFOBLOCK_OS_TIMEOUT) << "refused codes stored nothing";
}

TEST_F(Blackboard, DirtyBitsAreHandedOutOnceAndCleared) {
    for (uint8_t b : {uint8_t{0}, uint8_t{7}, uint8_t{8}, uint8_t{255}, uint8_t{7}})
        ASSERT_EQ(iBlackboard.dirty(&bb, b), 0);
    Claimed c = claim();
    ASSERT_EQ(c.rc, 0);
    ASSERT_EQ(c.peer, PEER_DIRTY);
    ASSERT_EQ(c.bytes.size(), 32u);
    std::vector<uint8_t> bits(32, 0);
    bits[0] = 0x81;
    bits[1] = 0x01;
    bits[31] = 0x80;
    EXPECT_EQ(c.bytes, bits);
    EXPECT_EQ(claim().rc, INFOBLOCK_OS_TIMEOUT);
    EXPECT_EQ(bb.dirty_count, 0);
    for (uint8_t byte : bb.dirty_bits)
        EXPECT_EQ(byte, 0);
}

// A count that wrapped to 0 after 256 marks would hide the bits from the server.
TEST_F(Blackboard, DirtyBitsSurviveTwoHundredFiftySixMarks) {
    for (int i = 0; i < 256; i++)
        ASSERT_EQ(iBlackboard.dirty(&bb, static_cast<uint8_t>(i)), 0);
    Claimed c = claim();
    ASSERT_EQ(c.rc, 0);
    EXPECT_EQ(c.peer, PEER_DIRTY);
    EXPECT_EQ(c.bytes, std::vector<uint8_t>(32, 0xFF));
}

TEST_F(Blackboard, NormalExchangeWalksTheStates) {
    EXPECT_EQ(iBlackboard.clean_slot(&bb, 1, 90), 0);
    EXPECT_EQ(iBlackboard.at(&bb, 1)->seq, 1u);
    post_request(1, {0x07, 0xAB, 0xCD});
    EXPECT_EQ(state_of(&bb, 1), 1);
    EXPECT_EQ(mask_of(&bb, 1), 1);
    EXPECT_EQ(iBlackboard.claim_slot(&bb, 1), INFOBLOCK_OS_TIMEOUT) << "busy slot";

    ASSERT_EQ(claim().peer, 1);
    EXPECT_EQ(iBlackboard.at(&bb, 1)->req_size, 0);
    const uint8_t resp[3] = {0x00, 0x12, 0x34};
    ASSERT_EQ(iBlackboard.renounce(&bb, 1, resp, sizeof(resp)), 0);
    EXPECT_EQ(state_of(&bb, 1), 1);
    EXPECT_EQ(mask_of(&bb, 1), 3);
    EXPECT_EQ(claim().rc, INFOBLOCK_OS_TIMEOUT) << "an answered slot is not handed out again";

    uint8_t req3[3], resp3[3];
    ASSERT_EQ(iBlackboard.copy_slot(&bb, 1, req3, resp3, 3), 0);
    EXPECT_EQ(std::vector<uint8_t>(req3, req3 + 3), (std::vector<uint8_t>{0x07, 0xAB, 0xCD}));
    EXPECT_EQ(std::vector<uint8_t>(resp3, resp3 + 3), (std::vector<uint8_t>{0x00, 0x12, 0x34}));
    EXPECT_EQ(iBlackboard.at(&bb, 1)->resp_size, 3);

    ASSERT_EQ(iBlackboard.renounce_slot(&bb, 1), 0);
    EXPECT_EQ(state_of(&bb, 1), 0);
    EXPECT_EQ(iBlackboard.clean_slot(&bb, 1, 90), 0);
    EXPECT_EQ(iBlackboard.at(&bb, 1)->state, 0);
    EXPECT_EQ(iBlackboard.at(&bb, 1)->resp_size, 0);
    EXPECT_EQ(iBlackboard.at(&bb, 1)->seq, 2u);
    EXPECT_EQ(state_of(&bb, 2), 0) << "the other side's slot is untouched";
}

// Hand-backs out of turn give 13 and still clear their bit, so the slot drifts
// back to free instead of staying stuck.
struct WrongHandBack {
    const char *name;
    bool server_claims;   // the server took the request before the hand-backs
    bool side_first;      // the side closes before the server answers
    int32_t server_rc;
    int32_t side_rc;
    uint8_t state_between; // after the first hand-back
    uint8_t resp_size;     // response left in the slot
};

class BlackboardHandBack : public Blackboard, public ::testing::WithParamInterface<WrongHandBack> {};

TEST_P(BlackboardHandBack, EndsInFreeSlot) {
    const WrongHandBack &p = GetParam();
    post_request(2, {0x01, 0x20, 0x05, 0, 0});
    if (p.server_claims) {
        ASSERT_EQ(claim().peer, 2);
    }
    const uint8_t resp[4] = {0x00, 0x00, 0x11, 0x22};
    int32_t server_rc, side_rc;
    if (p.side_first) {
        side_rc = iBlackboard.renounce_slot(&bb, 2);
        EXPECT_EQ(state_of(&bb, 2), p.state_between);
        server_rc = iBlackboard.renounce(&bb, 2, resp, sizeof(resp));
    } else {
        server_rc = iBlackboard.renounce(&bb, 2, resp, sizeof(resp));
        EXPECT_EQ(state_of(&bb, 2), p.state_between);
        side_rc = iBlackboard.renounce_slot(&bb, 2);
    }
    EXPECT_EQ(server_rc, p.server_rc);
    EXPECT_EQ(side_rc, p.side_rc);
    EXPECT_EQ(state_of(&bb, 2), 0);
    EXPECT_EQ(iBlackboard.at(&bb, 2)->resp_size, p.resp_size);
    EXPECT_EQ(iBlackboard.claim_slot(&bb, 2), 0) << "the slot is free for a new exchange";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BlackboardHandBack,
    ::testing::Values(
        WrongHandBack{"InTurn", true, false, 0, 0, 1, 4},
        // The side gave up (its wait ran out) while the server still worked: the
        // late answer is refused and the slot ends free.
        WrongHandBack{"SideStopsBeforeLateAnswer", true, true, INFOBLOCK_OS_TIMEOUT,
                      INFOBLOCK_OS_TIMEOUT, 2, 0},
        // An answer for a request the server never took is refused, and the side's
        // close still frees the slot.
        WrongHandBack{"AnswerWithoutClaim", false, false, INFOBLOCK_OS_TIMEOUT,
                      INFOBLOCK_OS_TIMEOUT, 1, 0},
        WrongHandBack{"SideStopsUnanswered", false, true, INFOBLOCK_OS_TIMEOUT,
                      INFOBLOCK_OS_TIMEOUT, 0, 0}),
    [](const ::testing::TestParamInfo<WrongHandBack> &i) { return std::string(i.param.name); });

TEST_F(Blackboard, WrongHandBackIsTraced) {
    post_request(1, {0x01, 0x20, 0x05, 0, 0});
    infoblock_debug = 1;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(iBlackboard.claim_slot(&bb, 1), INFOBLOCK_OS_TIMEOUT);
    const uint8_t resp[3] = {0, 0, 0};
    EXPECT_EQ(iBlackboard.renounce(&bb, 1, resp, sizeof(resp)), INFOBLOCK_OS_TIMEOUT);
    std::string out = ::testing::internal::GetCapturedStdout();
    infoblock_debug = 0;
    EXPECT_NE(out.find("SEQ (0): idx 1 state 1 cmp 0\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Seq (0): idx 1 state 1 mask 1 cmp 3\n\n"), std::string::npos) << out;
}

// A slot the server still holds and never hands back is taken back once the
// rounds run out; it is clean either way.
TEST_F(Blackboard, CleanSlotTakesSlotBackFromServer) {
    post_request(1, {0x01, 0x20, 0x05, 0, 0});
    ASSERT_EQ(claim().peer, 1);
    ASSERT_EQ(state_of(&bb, 1), 3);

    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(iBlackboard.clean_slot(&bb, 1, 90), INFOBLOCK_OS_TIMEOUT);
    auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(waited, std::chrono::milliseconds(90)) << "waited its rounds first";

    blackboard_slot_t *s = iBlackboard.at(&bb, 1);
    EXPECT_EQ(s->state, 0) << "state and mask cleared";
    EXPECT_EQ(s->req_size, 0);
    EXPECT_EQ(s->resp_size, 0);
    for (uint8_t byte : s->req)
        EXPECT_EQ(byte, 0);

    const uint8_t resp[3] = {0, 1, 2};
    EXPECT_EQ(iBlackboard.renounce(&bb, 1, resp, sizeof(resp)), INFOBLOCK_OS_TIMEOUT)
        << "the server's late answer does not land in the reclaimed slot";
    EXPECT_EQ(s->resp_size, 0);
    EXPECT_EQ(iBlackboard.claim_slot(&bb, 1), 0);
}

TEST_F(Blackboard, CleanSlotClearsHalfReturnedSlot) {
    post_request(1, {0x01, 0x20, 0x05, 0, 0});
    ASSERT_EQ(claim().peer, 1);
    ASSERT_EQ(iBlackboard.renounce_slot(&bb, 1), INFOBLOCK_OS_TIMEOUT);
    ASSERT_EQ(state_of(&bb, 1), 2);
    EXPECT_EQ(iBlackboard.claim_slot(&bb, 1), INFOBLOCK_OS_TIMEOUT) << "a left-over slot is busy";
    EXPECT_EQ(state_of(&bb, 1), 2);
    EXPECT_EQ(iBlackboard.clean_slot(&bb, 1, 3), INFOBLOCK_OS_TIMEOUT);
    EXPECT_EQ(iBlackboard.at(&bb, 1)->state, 0);
}

// A request the server never took is gone after clean_slot: the next one's
// length starts from 0, not from the old request's.
TEST_F(Blackboard, CleanSlotDropsARequestNeverTaken) {
    post_request(1, {0x01, 0x20, 0x05, 0, 0});
    EXPECT_EQ(iBlackboard.clean_slot(&bb, 1, 3), INFOBLOCK_OS_SUCCESS);
    EXPECT_EQ(iBlackboard.at(&bb, 1)->req_size, 0);
    EXPECT_EQ(claim().rc, INFOBLOCK_OS_TIMEOUT);
}

// A side that gave up its wait and posts anew starts again with age 0: it does
// not jump ahead of the side that was served meanwhile.
TEST_F(Blackboard, RequestPostedAnewStartsWithAgeZero) {
    post_request(1, {0x01, 1, 0});
    post_request(2, {0x01, 2, 0});
    ASSERT_EQ(claim().peer, 2) << "a tie goes to side 2";
    ASSERT_EQ(iBlackboard.clean_slot(&bb, 1, 3), INFOBLOCK_OS_SUCCESS);
    post_request(1, {0x01, 1, 0});
    finish_exchange(2);
    post_request(2, {0x01, 2, 0});
    EXPECT_EQ(claim().peer, 2) << "both waited one contest: a tie again";
}

TEST_F(Blackboard, OtherPeersAreRefused) {
    uint8_t req[3], resp[3];
    const uint8_t frame[3] = {1, 2, 3};
    for (uint8_t peer : {uint8_t{0}, uint8_t{3}, uint8_t{254}, uint8_t{255}}) {
        SCOPED_TRACE(int(peer));
        EXPECT_EQ(iBlackboard.at(&bb, peer), nullptr);
        EXPECT_EQ(iBlackboard.claim_slot(&bb, peer), INFOBLOCK_OS_TIMEOUT);
        EXPECT_EQ(iBlackboard.renounce(&bb, peer, frame, 3), INFOBLOCK_OS_TIMEOUT);
        EXPECT_EQ(iBlackboard.renounce_slot(&bb, peer), INFOBLOCK_OS_TIMEOUT);
        EXPECT_EQ(iBlackboard.clean_slot(&bb, peer, 1), INFOBLOCK_OS_TIMEOUT);
        EXPECT_EQ(iBlackboard.copy_slot(&bb, peer, req, resp, 3), INFOBLOCK_OS_TIMEOUT);
    }
    EXPECT_EQ(claim().rc, INFOBLOCK_OS_TIMEOUT);
}

TEST(BlackboardDeathTest, ProgrammingErrorsStopTheProgram) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    static blackboard_t bb;
    iBlackboard.create(&bb);
    uint8_t req[70], resp[70];
    EXPECT_DEATH(iBlackboard.copy_slot(&bb, 1, req, resp, 70),
                 "!\\(!bb \\|\\| !req \\|\\| !resp \\|\\| siz > \\(5\\+64\\)\\)");
    uint8_t peer;
    EXPECT_DEATH(iBlackboard.claim(&bb, &peer, nullptr, nullptr),
                 "claim_nolock.*!\\(!bb \\|\\| !buf \\|\\| !bufsiz\\)");
    EXPECT_DEATH(iBlackboard.put_slot(&bb, 1, PEER_REMOTE, req, 0),
                 "!\\(!bb \\|\\| !buf \\|\\| !bufsiz\\)");
}

// The side gave up on an exchange (its wait ran out) and comes with a new
// request while the server is still finishing the old one: the server's late
// hand-back, which needs the mutex, ends clean_slot's wait and the new exchange
// goes ahead instead of being dropped after all the rounds.
TEST_F(Blackboard, CleanSlotEndsWhenTheServerHandsBackLate) {
    post_request(1, {0x01, 0x20, 0x05, 0, 0});
    ASSERT_EQ(claim().peer, 1);
    ASSERT_EQ(iBlackboard.renounce_slot(&bb, 1), INFOBLOCK_OS_TIMEOUT) << "side stops first";
    ASSERT_EQ(state_of(&bb, 1), 2);

    constexpr uint32_t ROUNDS = 3000;  // far more than the late answer needs
    int32_t late_rc = -1;
    std::thread server([&] {
        // Answer only once clean_slot has begun (it counts seq first).
        for (;;) {
            ASSERT_EQ(iMutex.lock(&bb.mutex), 0);
            uint32_t seq = iBlackboard.at(&bb, 1)->seq;
            ASSERT_EQ(iMutex.unlock(&bb.mutex), 0);
            if (seq == 1)
                break;
            std::this_thread::yield();
        }
        const uint8_t resp[3] = {0, 1, 2};
        late_rc = iBlackboard.renounce(&bb, 1, resp, sizeof(resp));
    });
    auto t0 = std::chrono::steady_clock::now();
    int32_t rc = iBlackboard.clean_slot(&bb, 1, ROUNDS);
    auto waited = std::chrono::steady_clock::now() - t0;
    server.join();

    EXPECT_EQ(rc, INFOBLOCK_OS_SUCCESS) << "the server let go within the rounds";
    EXPECT_LT(waited, std::chrono::milliseconds(ROUNDS)) << "did not wait the rounds out";
    EXPECT_EQ(late_rc, INFOBLOCK_OS_TIMEOUT) << "the late answer itself is refused";
    blackboard_slot_t *s = iBlackboard.at(&bb, 1);
    EXPECT_EQ(s->state, 0);
    EXPECT_EQ(s->resp_size, 0);
    EXPECT_EQ(iBlackboard.claim_slot(&bb, 1), 0) << "the new exchange can open";
}

}  // namespace
