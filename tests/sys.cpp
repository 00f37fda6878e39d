/*
 * Pins the behaviour of the iSys table and of the clock, trace and banner functions around it.
 * Clock shift, time scale and trace level belong to the whole process, so a test that changes one
 * puts it back, by hand or through its fixture. Printed text is checked by capturing stdout, and a
 * capture must be read back before the next one starts. Timing checks rest on the order in which
 * the clocks are read and leave slack upwards, since a busy host can stretch a span.
 */
#include "sys.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "crc_oracle.h"
#include "result.h"
#include "time_scale.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// The reference is held to the same known values as the function under test, so that the random
// comparison below does not merely show two routines sharing one mistake.
TEST(Crc16, CheckValues) {
    struct Case {
        const char *text;
        uint16_t crc;
    } cases[] = {{"123456789", 0x2189}, {"abc", 0x58E9}, {"", 0x0000}};
    for (const auto &c : cases) {
        EXPECT_EQ(iSys.crc16(c.text, strlen(c.text)), c.crc) << '"' << c.text << '"';
        EXPECT_EQ(ibtest::kermit(reinterpret_cast<const uint8_t *>(c.text), strlen(c.text)),
                  c.crc)
            << "reference disagrees on \"" << c.text << '"';
    }
}

TEST(Crc16, AgreesWithBitwiseReferenceOnRandomInput) {
    std::mt19937 rng(12345);
    std::vector<uint8_t> buf(300);
    for (int round = 0; round < 2000; round++) {
        // Lengths run from 0 to 299, so empty input is covered too. The fixed seed makes a failing
        // round come up again on the next run.
        size_t len = rng() % buf.size();
        for (size_t i = 0; i < len; i++)
            buf[i] = static_cast<uint8_t>(rng());
        ASSERT_EQ(iSys.crc16(buf.data(), len), ibtest::kermit(buf.data(), len))
            << "length " << len << " round " << round;
    }
}

// The subtraction wraps in 32 bits and is then read as signed: 0xFFFFFFFA - 5 is 0xFFFFFFF5, which
// is -11, so the answer is 11 in either order of the arguments.
TEST(TimeDiff, IsTheMagnitudeOfTheSigned32BitDifference) {
    struct Case {
        uint32_t a, b, diff;
    } cases[] = {
        {10, 4, 6},
        {4, 10, 6},
        {0xFFFFFFFFu - 5, 5, 11},  // across the wrap
        {5, 0xFFFFFFFFu - 5, 11},
        {7, 7, 0},
        {0, 0x7FFFFFFF, 0x7FFFFFFF},
    };
    for (const auto &c : cases) {
        // A value that no case expects, so a call that leaves the result unwritten fails, even
        // where 0 is due.
        uint32_t d = 12345;
        EXPECT_EQ(iSys.timediff(&d, c.a, c.b), INFOBLOCK_OS_SUCCESS);
        EXPECT_EQ(d, c.diff) << c.a << " -> " << c.b;
    }
}

TEST(Time, UpTimeFollowsTheMonotonicClockInMilliseconds) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Cut to 32 bits as the up time is, so both wrap together after about 49.7 days; timediff
    // below copes with a wrap between the two reads.
    uint32_t expect = static_cast<uint32_t>(now.tv_sec * 1000 + now.tv_nsec / 1000000);
    uint32_t up = getUpTime();
    uint32_t d = 0;
    iSys.timediff(&d, expect, up);
    EXPECT_LT(d, 1000u);
    uint32_t ts = 0;
    EXPECT_EQ(iSys.timestamp(&ts), INFOBLOCK_OS_SUCCESS);
    // Comparing the signed difference instead of the raw values keeps "not earlier" true when the
    // counter wraps between the reads.
    EXPECT_GE(static_cast<int32_t>(ts - up), 0);
}

TEST(Time, ClockShiftMovesTimeStampsAndTimesince) {
    uint32_t start = getUpTime();
    infoblock_clock_shift(30000);
    uint32_t since = 0;
    EXPECT_EQ(iSys.timesince(&since, start), INFOBLOCK_OS_SUCCESS);
    uint32_t after = getUpTime();
    // Taken back before the results are judged; the values checked below were read while the shift
    // was in force.
    infoblock_clock_shift(-30000);
    EXPECT_GE(since, 30000u);
    EXPECT_LT(since, 31000u);
    EXPECT_GE(static_cast<int32_t>(after - start), 30000);
    // Undone: back near real time.
    uint32_t back = 0;
    iSys.timesince(&back, start);
    EXPECT_LT(back, 1000u);
}

TEST(Time, TimeskewIsWallMinusMonotonicSeconds) {
    int64_t skew = 0;
    EXPECT_EQ(iSys.timeskew(&skew), INFOBLOCK_OS_SUCCESS);
    timespec wall{}, mono{};
    clock_gettime(CLOCK_REALTIME, &wall);
    clock_gettime(CLOCK_MONOTONIC, &mono);
    // The two clocks are read one after the other and cut to whole seconds, so one of them may
    // tick over in between and change the difference by 1.
    EXPECT_LE(std::llabs(skew - (wall.tv_sec - mono.tv_sec)), 1);
}

TEST(Time, MsleepSleepsAtLeastTheTimeAsked) {
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(iSys.msleep(30), INFOBLOCK_OS_SUCCESS);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(30));
    EXPECT_EQ(iSys.msleep(0), INFOBLOCK_OS_SUCCESS);
}

// The member is built before a test body and destroyed after it, also when an ASSERT ends the body
// early. Its destructor removes the lead that the simulated clock gained at a higher scale, which
// setting the scale back to 1 would not do.
class TimeScale : public ::testing::Test {
protected:
    ScopedTimeScale restore_{1}; // whatever a test sets, the next finds scale 1
};

TEST_F(TimeScale, SimulatedClockRunsThatManyTimesFasterThanTheRealOne) {
    for (uint32_t scale : {20u, 1000u, 1u}) {
        SCOPED_TRACE(scale);
        ASSERT_TRUE(infoblock_set_time_scale(scale));
        const uint32_t n = infoblock_time_scale();
        // The simulated span inside the real one is at most n times it (plus a
        // millisecond of each clock's rounding), the one around it at least.
        uint32_t outer0 = getUpTime(), r0 = 0, inner0 = 0;
        // The order of reads matters: the outer simulated reads enclose the real ones, and the
        // inner reads lie within them. That gives an upper bound from the inner span and a lower
        // one from the outer, however long the thread is held up between two reads.
        iSys.realstamp(&r0);
        inner0 = getUpTime();
        iSys.msleep(60);
        uint32_t inner1 = getUpTime(), r1 = 0;
        iSys.realstamp(&r1);
        uint32_t outer1 = getUpTime();
        uint32_t real = r1 - r0;
        EXPECT_GE(real, 60u);
        // With scale 20 and 60 real milliseconds the inner span may be at most 20 * 61 + 1 = 1221,
        // and the outer one must be at least 1200 - 21 = 1179.
        EXPECT_LE(inner1 - inner0, n * (real + 1) + 1) << "real " << real;
        EXPECT_GE(outer1 - outer0 + n + 1, n * real) << "real " << real;
        uint32_t since = 0;
        iSys.timesince(&since, inner0);
        EXPECT_GE(since, inner1 - inner0);
    }
}

TEST_F(TimeScale, ChangingTheScaleNeitherJumpsNorStepsBack) {
    uint32_t before = getUpTime();
    ASSERT_TRUE(infoblock_set_time_scale(1000));
    uint32_t at = getUpTime();
    ASSERT_TRUE(infoblock_set_time_scale(1));
    uint32_t after = getUpTime();
    // Each step forward by no more than the real time between the reads allows.
    EXPECT_GE(static_cast<int32_t>(at - before), 0);
    // At scale 1000 a limit of 1000 simulated milliseconds is one real millisecond. A clock that
    // applied the new scale to the whole time since boot, not just from the switch on, would land
    // far beyond it.
    EXPECT_LT(static_cast<int32_t>(at - before), 1000);
    EXPECT_GE(static_cast<int32_t>(after - at), 0);
    EXPECT_LT(static_cast<int32_t>(after - at), 1000);
}

TEST_F(TimeScale, RealClockIgnoresScaleAndShift) {
    ASSERT_TRUE(infoblock_set_time_scale(1000));
    infoblock_clock_shift(30000);
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    uint32_t expect = static_cast<uint32_t>(now.tv_sec * 1000 + now.tv_nsec / 1000000);
    uint32_t real = 0;
    EXPECT_EQ(iSys.realstamp(&real), INFOBLOCK_OS_SUCCESS);
    // The shift is undone here, before the comparison, while the scale stays at 1000 for the sleep
    // below. Had the real clock followed that scale, 20 ms would count as 20000 and break the
    // limit of 2000.
    infoblock_clock_shift(-30000);
    EXPECT_LT(real - expect, 100u);
    iSys.msleep(20);
    uint32_t since = 0;
    EXPECT_EQ(iSys.realsince(&since, real), INFOBLOCK_OS_SUCCESS);
    EXPECT_GE(since, 20u);
    EXPECT_LT(since, 2000u);
}

// Rounding up keeps a wait from ending early: 90 at scale 20 is 4.5, and 4 real milliseconds would
// cover only 80 simulated ones, so 5 is due. The largest span guards against overflow, as adding
// 19 before dividing by 20 in 32 bits would wrap to 18 and give 0 instead of 214748365.
TEST_F(TimeScale, RealWaitIsTheSimulatedSpanOverTheScaleRoundedUp) {
    struct Case {
        uint32_t scale;
        uint32_t sim, real;
    } cases[] = {
        {1, 0, 0},         {1, 1, 1},          {1, 5000, 5000},
        {1, 0xFFFFFFFFu, 0xFFFFFFFFu},
        {20, 0, 0},        {20, 1, 1},         {20, 20, 1},
        {20, 21, 2},       {20, 5000, 250},    {20, 90, 5},
        {20, 0xFFFFFFFFu, 214748365u},
        {1000, 999, 1},    {1000, 1001, 2},    {1000, 30000, 30},
    };
    for (const auto &c : cases) {
        ASSERT_TRUE(infoblock_set_time_scale(c.scale));
        EXPECT_EQ(iSys.realwait(c.sim), c.real) << c.sim << " at scale " << c.scale;
    }
}

TEST_F(TimeScale, SimsleepSleepsTheRealShareOfTheSpan) {
    ASSERT_TRUE(infoblock_set_time_scale(20));
    // The simulated start is read before the real one and its end after, so the simulated span
    // encloses the real one. 2000 at scale 20 is 100 real milliseconds; the limit of 1500 leaves
    // room for a slow host yet stays below 2000.
    uint32_t r0 = 0, s0 = getUpTime();
    iSys.realstamp(&r0);
    EXPECT_EQ(iSys.simsleep(2000), INFOBLOCK_OS_SUCCESS);
    uint32_t real = 0, sim = 0;
    iSys.realsince(&real, r0);
    iSys.timesince(&sim, s0);
    EXPECT_GE(sim, 2000u);
    EXPECT_GE(real, 100u);
    EXPECT_LT(real, 1500u) << "slept the simulated span in real time";
}

TEST_F(TimeScale, OnlyScalesFrom1To1000AreTaken) {
    // Neither the default nor a limit, so a refused call that reset or clamped the scale would
    // show as well as one that took the bad value.
    ASSERT_TRUE(infoblock_set_time_scale(7));
    for (uint32_t n : {0u, INFOBLOCK_TIME_SCALE_MAX + 1, 0xFFFFFFFFu}) {
        EXPECT_FALSE(infoblock_set_time_scale(n)) << n;
        EXPECT_EQ(infoblock_time_scale(), 7u) << n;
    }
    EXPECT_TRUE(infoblock_set_time_scale(INFOBLOCK_TIME_SCALE_MAX));
}

TEST_F(TimeScale, ScaleLineOnlyWhenNotOne) {
    CaptureStdout();
    printTimeScale();
    // The fixture has set scale 1, for which nothing at all is printed.
    EXPECT_EQ(GetCapturedStdout(), "");
    ASSERT_TRUE(infoblock_set_time_scale(20));
    CaptureStdout();
    printTimeScale();
    EXPECT_EQ(GetCapturedStdout(), "Time scale: 20 (periods and limits run 20 times faster)\n");
}

// Known state codes are not contiguous: 0 to 2 and then 128, so the neighbours 3 and 127 must come
// out as unknown.
TEST(Names, StateAndErrorTables) {
    struct Case {
        uint32_t code;
        const char *text;
    } states[] = {{0, "UNINITIALIZED"}, {1, "INITIALIZING"}, {2, "ERROR"},   {128, "INITIALIZED"},
                  {3, "UNKNOWN"},       {4, "UNKNOWN"},      {127, "UNKNOWN"}, {255, "UNKNOWN"}};
    for (const auto &c : states)
        EXPECT_STREQ(iSys.state_name(c.code), c.text) << c.code;
    const char *errors[] = {"OK",
                            "TIMEOUT",
                            "INVALID ARGS",
                            "PERMISSION ERROR",
                            "STORAGE ERROR",
                            "FW UPDATE IN PROGRESS",
                            "FW/HW FAILURE",
                            "INTEROPERABILITY ERROR",
                            "CHECKSUM ERROR",
                            "STATE ERROR",
                            "UNIMPLEMENTED"};
    // The array index is the error code, so the order of the names above is part of the check.
    for (int32_t code = 0; code <= 10; code++)
        EXPECT_STREQ(iSys.error_name(code), errors[code]) << code;
    // Codes on both sides of the table, -1 and 11 being the nearest, must give the fallback name.
    for (int32_t code : {11, 13, 16, 255, -1})
        EXPECT_STREQ(iSys.error_name(code), "UNKNOWN") << code;
}

// A null stream means stdout here, which is what makes the capture work.
std::string hexdump_of(const std::vector<uint8_t> &bytes) {
    CaptureStdout();
    iSys.hexdump(nullptr, 0, bytes.data(), bytes.size());
    return GetCapturedStdout();
}

TEST(Hexdump, FullAndPartialLinesByteForByte) {
    std::vector<uint8_t> bytes;
    for (char c : std::string("Hello, infoblock"))  // 16 printable bytes
        bytes.push_back(static_cast<uint8_t>(c));
    // One byte below the printable range, one just above it, a letter and the highest value: only
    // the letter shows as itself in the text column, the others as dots.
    for (uint8_t b : {0x00, 0x7F, 0x41, 0xFF})
        bytes.push_back(b);
    // A row is 16 * 3 = 48 columns of hex and 16 of text. The second row holds 4 bytes, so 12 * 3
    // = 36 blanks fill the hex part and 12 more the text part.
    const std::string expect =
        "48 65 6C 6C 6F 2C 20 69 6E 66 6F 62 6C 6F 63 6B Hello, infoblock\n"
        "00 7F 41 FF " + std::string(36, ' ') + "..A." + std::string(12, ' ') + "\n";
    EXPECT_EQ(hexdump_of(bytes), expect);
}

TEST(Hexdump, EdgeLengths) {
    EXPECT_EQ(hexdump_of({}), "");
    std::string row;
    for (int i = 0; i < 16; i++)
        row += "20 ";
    EXPECT_EQ(hexdump_of(std::vector<uint8_t>(16, 0x20)), row + std::string(16, ' ') + "\n");
    // A line feed in the data must print as a dot, or it would break the row. The 15 absent bytes
    // leave 45 blanks of hex and 15 of text.
    std::string one = hexdump_of({0x0A});
    EXPECT_EQ(one, "0A " + std::string(45, ' ') + "." + std::string(15, ' ') + "\n");
    EXPECT_EQ(one.size(), 48u + 16u + 1u);
}

TEST(Hexdump, WritesToTheStreamGiven) {
    char *mem = nullptr;
    size_t memlen = 0;
    FILE *f = open_memstream(&mem, &memlen);
    ASSERT_NE(f, nullptr);
    const uint8_t bytes[] = {0xAB, 0x31};
    CaptureStdout();
    iSys.hexdump(f, 0, bytes, sizeof bytes);
    EXPECT_EQ(GetCapturedStdout(), "");
    // Closing comes before the comparison because open_memstream settles the buffer and its length
    // only on a flush or close. The buffer then belongs to the test, which frees it.
    fclose(f);
    EXPECT_EQ(std::string(mem, memlen),
              "AB 31 " + std::string(42, ' ') + ".1" + std::string(14, ' ') + "\n");
    free(mem);
}

TEST(Hexdumpl, BytesOnTheCurrentLineWithoutLineEnd) {
    const uint8_t bytes[] = {0x00, 0x0F, 0xA5, 0xFF};
    CaptureStdout();
    EXPECT_EQ(hexdumpl(stdout, bytes, sizeof bytes), 0);
    // The blank after the last byte is part of the format; a caller that wants a line end adds it.
    EXPECT_EQ(GetCapturedStdout(), "00 0F A5 FF ");
}

// Bits are numbered from the lowest of the first byte: 0x05 sets bits 0 and 2, and 0x80 in the
// second byte is bit 8 + 7 = 15. Shorter texts are padded on the left to three columns.
TEST(Dumpbits, OneLinePerByteOffTextFirst) {
    const uint8_t one[] = {0x05};
    CaptureStdout();
    EXPECT_EQ(iSys.dumpbits(one, 1, "EM ", "ICM"), INFOBLOCK_OS_SUCCESS);
    EXPECT_EQ(GetCapturedStdout(),
              "  0: ICM|  1: EM |  2: ICM|  3: EM |  4: EM |  5: EM |  6: EM |  7: EM |\n");

    const uint8_t two[] = {0x00, 0x80};
    CaptureStdout();
    iSys.dumpbits(two, 2, "-", "X");
    EXPECT_EQ(GetCapturedStdout(),
              "  0:   -|  1:   -|  2:   -|  3:   -|  4:   -|  5:   -|  6:   -|  7:   -|\n"
              "  8:   -|  9:   -| 10:   -| 11:   -| 12:   -| 13:   -| 14:   -| 15:   X|\n");
}

TEST(Banners, VersionProjectAndCopyright) {
    CaptureStdout();
    logVersion();
    // No line end here, and brackets around the last word; the project line below differs in both.
    EXPECT_EQ(GetCapturedStdout(), "RU Vuruzozid Irorira Version 0.00 [DEBUG_EM]");
    CaptureStdout();
    printProject();
    EXPECT_EQ(GetCapturedStdout(), "RU Vuruzozid Irorira Version 0.00 DEBUG_EM\n");
    CaptureStdout();
    printCopyright();
    std::string c = GetCapturedStdout();
    ASSERT_GE(c.size(), 3u);
    EXPECT_EQ(c.front(), '\n');
    EXPECT_EQ(c.back(), '\n');
    // One line feed opens the text and one closes it, so the notice itself is a single line.
    EXPECT_EQ(std::count(c.begin(), c.end(), '\n'), 2) << c;
    EXPECT_NE(c.find("Copyright"), std::string::npos) << c;
}

// Restores the trace level a test changed.
class Trace : public testing::Test {
protected:
    // Runs even when an ASSERT has ended the test early. A level left above 0 would make later
    // IB_TRACE calls in this process print.
    void TearDown() override { infoblock_debug = 0; }
};

TEST_F(Trace, PrefixByteForByte) {
    infoblock_debug = 1;
    uint32_t before = getUpTime();
    CaptureStdout();
    // Must stay directly above the trace call, as the expected number is that of the next line.
    const int line = __LINE__ + 1;
    // The argument is itself a format text; it has to arrive as %d, which shows that the message
    // is expanded only once.
    IB_TRACE(1, "hello %d%s\n", 42, "%d");
    std::string out = GetCapturedStdout();
    uint32_t after = getUpTime();

    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), '\n');
    // The final line feed is cut off because a dot in this regular expression does not match one.
    const std::string body = out.substr(0, out.size() - 1);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(
        body, m, std::regex(R"(^(\d{5,}):(\d{10}): (.{20}) \((.{20}):(\d{3,})\): (.*)$)")))
        << out;
    EXPECT_EQ(std::stoul(m[1]), static_cast<unsigned long>(syscall(SYS_gettid)));
    if (m[1].length() > 5) {
        EXPECT_NE(m[1].str()[0], '0') << "padding beyond 5 digits";
    }
    // The stamp in the prefix must lie between the clock reads taken around the call, compared as
    // signed differences so that a wrap does no harm.
    uint32_t ts = static_cast<uint32_t>(std::stoul(m[2]));
    EXPECT_GE(static_cast<int32_t>(ts - before), 0);
    EXPECT_GE(static_cast<int32_t>(after - ts), 0);
    EXPECT_EQ(m[3].str(), "            TestBody");
    EXPECT_EQ(m[4].str(), "       tests/sys.cpp");
    EXPECT_EQ(std::stoi(m[5]), line);
    EXPECT_EQ(m[6].str(), "hello 42%d");
}

TEST_F(Trace, ShortFieldsArePaddedAndLineEndsAreTheMessages) {
    CaptureStdout();
    // Called directly, not through the macro, so the trace level plays no part. Names are padded
    // to 20 columns (19 blanks and f), the line number to 3 digits.
    infoblock_trace("f", "a.c", 7, "x\n\n");
    std::string out = GetCapturedStdout();
    const std::string tail = ": " + std::string(19, ' ') + "f (" + std::string(17, ' ') + "a.c:007): x\n\n";
    ASSERT_GT(out.size(), tail.size());
    EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
    EXPECT_TRUE(std::regex_match(out.substr(0, out.size() - tail.size()),
                                 std::regex(R"(^\d{5,}:\d{10}$)")))
        << out;
}

TEST_F(Trace, LongFileNamesAreNotCut) {
    // Twice the column width: 20 is a minimum, not a limit.
    const std::string file(40, 'p');
    CaptureStdout();
    infoblock_trace("fn", file.c_str(), 123, "m\n");
    std::string out = GetCapturedStdout();
    EXPECT_NE(out.find(" (" + file + ":123): m\n"), std::string::npos) << out;
}

TEST_F(Trace, LongMessagesArriveWhole) {
    std::string fmt(3000, 'z');
    fmt += " %d\n";
    CaptureStdout();
    infoblock_trace("fn", "f.cpp", 1, fmt.c_str(), 5);
    std::string out = GetCapturedStdout();
    EXPECT_NE(out.find("(               f.cpp:001): " + std::string(3000, 'z') + " 5\n"),
              std::string::npos);
    // A single line feed shows that the long message was not split into several trace lines.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
}

// A message prints when its level is no higher than the trace level, and IB_ALWAYS prints even at
// 0. The increment in the argument counts evaluations: a suppressed call must not evaluate its
// arguments, so callers cannot rely on side effects there.
TEST_F(Trace, LevelGatesPrintingAndArgumentEvaluation) {
    struct Case {
        int32_t debug;
        int32_t level;
        bool prints;
    } cases[] = {
        {0, IB_ALWAYS, true}, {0, 1, false}, {0, 3, false}, {1, 1, true},  {1, 2, false},
        {2, 2, true},         {2, 3, false}, {3, 1, true},  {3, 3, true},  {3, IB_ALWAYS, true},
    };
    for (const auto &c : cases) {
        infoblock_debug = c.debug;
        int evaluated = 0;
        CaptureStdout();
        IB_TRACE(c.level, "n=%d\n", ++evaluated);
        std::string out = GetCapturedStdout();
        EXPECT_EQ(!out.empty(), c.prints) << "debug " << c.debug << " level " << c.level;
        EXPECT_EQ(evaluated, c.prints ? 1 : 0)
            << "arguments evaluated at debug " << c.debug << " level " << c.level;
    }
}

TEST_F(Trace, DumpIsPrefixLabelBytesLineEnd) {
    infoblock_debug = 2;
    const uint8_t bytes[] = {0x01, 0xFE, 0x20};
    CaptureStdout();
    const int line = __LINE__ + 1;
    IB_TRACE_DUMP(2, "dirty before: ", bytes, sizeof bytes);
    std::string out = GetCapturedStdout();
    char where[64];
    // Rebuilt with the widths of the trace prefix, so a dump line lines up with ordinary trace
    // lines.
    snprintf(where, sizeof where, "(%20s:%03d): ", "tests/sys.cpp", line);
    EXPECT_NE(out.find(std::string("            TestBody ") + where + "dirty before: 01 FE 20 \n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.back(), '\n');

    infoblock_debug = 1;
    CaptureStdout();
    IB_TRACE_DUMP(2, "x", bytes, sizeof bytes);
    EXPECT_EQ(GetCapturedStdout(), "");
}

// Each death runs in a child process, so the test goes on after it. The patterns match the
// asserted expression as text, which means that rewording a condition, even with the same meaning,
// fails here.
TEST(SysDeath, PreconditionsReportTheNegatedCondition) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(iSys.timestamp(nullptr), "sys\\.cpp:[0-9]+: .*timestamp.*: Assertion `!\\(!ts\\)' failed");
    EXPECT_DEATH(iSys.timediff(nullptr, 1, 2), "Assertion `!\\(!diff\\)' failed");
    EXPECT_DEATH(iSys.timesince(nullptr, 1), "Assertion `!\\(!diff\\)' failed");
    uint8_t b = 0;
    EXPECT_DEATH(iSys.dumpbits(&b, 0, "a", "b"),
                 "Assertion `!\\(!buf \\|\\| !bufsiz \\|\\| !on \\|\\| !off\\)' failed");
    EXPECT_DEATH(iSys.dumpbits(&b, 1, nullptr, "b"), "!\\(!buf \\|\\| !bufsiz");
}

}  // namespace
