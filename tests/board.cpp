// The simulated board: reset deadlines, power, LEDs, health and activity.
#include "board.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "sys.h"

namespace {

uint32_t now() {
    uint32_t ts = 0;
    iSys.timestamp(&ts);
    return ts;
}

class Board : public ::testing::Test {
protected:
    void SetUp() override {
        BoardPower = 1;
        ActivityDetectEnable = 1;
        led[0] = led[1] = led[2] = 0;
        BoardHealth[0] = BoardHealth[1] = 0;
        TimeStampReset = TimeStampCpuReset = TimeStampInfoBlockActivity = 0;
    }
    static void capture() { testing::internal::CaptureStdout(); }
    static std::string captured() {
        fflush(stdout);
        return testing::internal::GetCapturedStdout();
    }
};

struct ResetKind {
    const char *name;
    int (*reset)(int);
    int (*pending)();
    uint32_t *deadline;
    const char *announce; // with the delay
    const char *idle_line; // before any reset, up to the time stamp
};

const ResetKind kResets[] = {
    {"board", board_reset, board_reset_pending, &TimeStampReset, "Board reset in 200 ms (ts ",
     "Board reset pending 0 TimeStamp 0 now "},
    {"cpu", board_cpu_reset, board_cpu_reset_pending, &TimeStampCpuReset,
     "Board CPU reset in 200 ms (ts ", "Board CPU reset pending 0 TimeStampCpu 0 now "},
};

TEST_F(Board, ResetIsPendingUntilItsDeadlineAndPrintsEachStep) {
    for (const ResetKind &k : kResets) {
        SCOPED_TRACE(k.name);
        // Before any reset: not pending, deadline 0 in the line.
        capture();
        EXPECT_EQ(k.pending(), 0);
        std::string out = captured();
        EXPECT_EQ(out.rfind(k.idle_line, 0), 0u) << out;
        EXPECT_EQ(out.back(), '\n');

        capture();
        uint32_t before = now();
        EXPECT_EQ(k.reset(200), 1);
        out = captured();
        EXPECT_EQ(out.rfind(k.announce, 0), 0u) << out;
        EXPECT_GE(*k.deadline, before + 200);
        EXPECT_LE(*k.deadline, now() + 200);
        // "%ud": the deadline followed by a literal d.
        EXPECT_NE(out.find(std::to_string(*k.deadline) + "d)\n"), std::string::npos) << out;

        capture();
        EXPECT_EQ(k.pending(), 1);
        infoblock_clock_shift(150);
        EXPECT_EQ(k.pending(), 1);
        infoblock_clock_shift(60);
        EXPECT_EQ(k.pending(), 0);
        captured();

        // A new call moves the deadline, also to an earlier one.
        capture();
        k.reset(15000);
        uint32_t far = *k.deadline;
        k.reset(200);
        captured();
        EXPECT_LT(*k.deadline, far);
    }
}

// The clock is 32 bits wide and wraps (N times sooner at time scale N): a
// reset due just after the wrap is pending until then, and one that is over
// stays over however far the clock goes on.
TEST_F(Board, ResetDeadlineAcrossTheClockWrap) {
    for (const ResetKind &k : kResets) {
        SCOPED_TRACE(k.name);
        capture();
        infoblock_clock_shift(-static_cast<int32_t>(now()) - 100); // 100 ms before the wrap
        k.reset(200);
        EXPECT_LT(*k.deadline, 200u) << "the deadline lies after the wrap";
        EXPECT_EQ(k.pending(), 1);
        infoblock_clock_shift(150);
        EXPECT_EQ(k.pending(), 1);
        infoblock_clock_shift(60);
        EXPECT_EQ(k.pending(), 0);
        infoblock_clock_shift(INT32_MAX);
        EXPECT_EQ(k.pending(), 0) << "half a wrap later the reset is still over";
        captured();
    }
}

// Deadlines on the clock's own millisecond: pending up to and including it, and
// no deadline (0) is never pending, not even while the clock reads 0.
TEST_F(Board, ResetIsPendingUpToAndIncludingItsDeadline) {
    struct Case {
        const char *name;
        bool none;     // no deadline at all
        int32_t ahead; // deadline - now otherwise
        int pending;
    } cases[] = {
        {"one_ms_ahead", false, 1, 1},
        {"due_this_ms", false, 0, 1},
        {"one_ms_past", false, -1, 0},
        {"none_at_uptime_0", true, 0, 0},
    };
    for (const ResetKind &k : kResets) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(k.name) + " " + c.name);
            int32_t shifted = 0;
            for (int tries = 0;; ++tries) {
                ASSERT_LT(tries, 100) << "the clock never stood still for one check";
                if (c.none) {
                    const int32_t back = -static_cast<int32_t>(now());
                    infoblock_clock_shift(back);
                    shifted += back;
                }
                const uint32_t t = now();
                *k.deadline = c.none ? 0 : t + static_cast<uint32_t>(c.ahead);
                capture();
                const int p = k.pending();
                captured();
                if (now() != t || (c.none && t != 0))
                    continue;
                EXPECT_EQ(p, c.pending);
                break;
            }
            infoblock_clock_shift(-shifted); // later checks see the clock as it was
        }
    }
}

TEST_F(Board, PowerChangeReportsTheRequestedStateAndPrintsWho) {
    struct Case {
        int on;
        const char *who;
        const char *line;
    } cases[] = {
        {0, "IB", "Turn Board off (IB).\n"},
        {0, "IB", "Turn Board off (IB).\n"}, // unchanged: still reported as requested
        {1, nullptr, "Turn Board on ().\n"},
        {1, "IB", "Turn Board on (IB).\n"},
    };
    for (const Case &c : cases) {
        capture();
        EXPECT_EQ(icm_boardpwr_change(c.on, c.who), c.on);
        EXPECT_EQ(captured(), c.line);
        EXPECT_EQ(board_power_is_on(), c.on);
    }
}

TEST_F(Board, LedModesOnlyForTheThreeLeds) {
    gpioled_setmode(2, 3);
    gpioled_setmode(3, 1); // ignored, nothing written past the array
    EXPECT_EQ(gpioled_getmode(2), 3u);
    EXPECT_EQ(gpioled_getmode(0), 0u);
    EXPECT_EQ(gpioled_getmode(1), 0u);
}

TEST_F(Board, LedModeOfAFourthLedStopsTheProgram) {
    EXPECT_DEATH(gpioled_getmode(3), "led_index >= sizeof\\(led\\) / sizeof\\(led\\[0\\]\\)");
}

TEST_F(Board, HealthDrivesTheHealthLedsAndItsSlot) {
    struct Case {
        int which;
        uint8_t state;
        uint32_t led0, led1; // expected after the call, starting from (7, 7)
        int slot;
    } cases[] = {
        {0, 0, 1, 0, 0}, {5, 2, 1, 1, 1}, {1, 3, 0, 1, 1}, {0, 1, 7, 7, 0}, // 1 leaves the LEDs
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.state);
        led[0] = led[1] = 7;
        BoardHealth[0] = BoardHealth[1] = 0;
        capture();
        infoblock_set_led_state(c.which, c.state);
        EXPECT_EQ(captured(), "Health[" + std::to_string(c.slot) + "] is " + std::to_string(c.state) + ".\n");
        EXPECT_EQ(led[0], c.led0);
        EXPECT_EQ(led[1], c.led1);
        EXPECT_EQ(BoardHealth[c.slot], c.state);
        EXPECT_EQ(BoardHealth[1 - c.slot], 0);
    }
}

TEST_F(Board, IcmHealthIsTheWorseOfBothSides) {
    capture();
    infoblock_set_led_state(0, 1);
    infoblock_set_led_state(1, 3);
    EXPECT_EQ(board_ib_get_icm_health(), 3);
    infoblock_set_led_state(1, 0);
    EXPECT_EQ(board_ib_get_icm_health(), 1);
    captured();
}

TEST_F(Board, ActivityTimestampHonoursTheEnableSwitchUnlessForced) {
    infoblock_set_activity_detect_enable(0);
    EXPECT_EQ(infoblock_get_activity_detect_enable(), 0);
    infoblock_set_activity_timestamp(1234, 0);
    EXPECT_EQ(infoblock_get_activity_timestamp(), 0u);
    infoblock_set_activity_timestamp(1234, 1);
    EXPECT_EQ(infoblock_get_activity_timestamp(), 1234u);
    infoblock_set_activity_detect_enable(1);
    infoblock_set_activity_timestamp(99, 0);
    EXPECT_EQ(infoblock_get_activity_timestamp(), 99u);
}

TEST_F(Board, InactivityInSecondsAndAStampAheadOfNow) {
    uint32_t t = now();
    infoblock_set_activity_timestamp(t - 5500, 1);
    EXPECT_EQ(infoblock_get_inactivity(), 5u);
    infoblock_set_activity_timestamp(t + 100000, 1);
    EXPECT_EQ(infoblock_get_inactivity(), now() / 1000);
}

}  // namespace
