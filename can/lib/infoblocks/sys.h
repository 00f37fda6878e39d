// Time base, CRC, name tables, dumps, banners and trace lines.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>

// Two clocks over the system's one monotonic clock. The simulated clock
// (timestamp, timesince, getUpTime: trace lines, block 0, every period and
// limit of the node's and the agent's state machines) runs at the time scale
// and moves with the test shift. The real clock (realstamp, realsince) is
// neither scaled nor shifted: the transport's own limits (exchange waits,
// waiting rounds) and cost measurements use it. Waits handed to the system
// (semaphores, poll, msleep) are real, so a state machine turns its simulated
// span into a real one with realwait, or sleeps with simsleep.
struct infoblock_sys_ops {
    void (*hexdump)(FILE *stream, int ignored, const void *buf, size_t len);
    // The simulated clock's time stamp.
    int32_t (*timestamp)(uint32_t *ts);
    int32_t (*timeskew)(int64_t *ts);
    int32_t (*timediff)(uint32_t *diff, uint32_t a, uint32_t b);
    // Simulated milliseconds since `since` (a timestamp).
    int32_t (*timesince)(uint32_t *diff, uint32_t since);
    // Sleeps `ms` real milliseconds.
    int32_t (*msleep)(uint32_t ms);
    uint16_t (*crc16)(const void *buf, size_t len);
    const char *(*state_name)(uint32_t code);
    const char *(*error_name)(int32_t code);
    int32_t (*dumpbits)(const uint8_t *buf, size_t bufsiz, const char *off, const char *on);
    // The real clock's time stamp, and real milliseconds since one.
    int32_t (*realstamp)(uint32_t *ts);
    int32_t (*realsince)(uint32_t *diff, uint32_t since);
    // Real milliseconds that `ms` of simulated time last, rounded up, so that a
    // wait never ends before its simulated span has passed; 0 stays 0.
    uint32_t (*realwait)(uint32_t ms);
    // Sleeps `ms` of simulated time (realwait(ms) real milliseconds).
    int32_t (*simsleep)(uint32_t ms);
};

constexpr uint32_t INFOBLOCK_TIME_SCALE_MAX = 1000;

extern "C" {
extern const infoblock_sys_ops iSys;

// Trace level of the program (option -v); read by every trace without a lock.
extern std::atomic<int32_t> infoblock_debug;

uint32_t getUpTime();
int hexdumpl(FILE *stream, const void *buf, size_t len);
void logVersion();
void printProject();
void printCopyright();

// Start-up that cannot bind `port`: one line on standard error naming the port
// and errno's reason, then exit status 1 (another node or side holds the port).
[[noreturn]] void infoblock_bind_failed(uint16_t port);

// Test-only seam: moves every simulated time stamp by `ms` from now on, so
// tests of 10 s and 30 s thresholds need not sleep. The real clock stays.
void infoblock_clock_shift(int32_t ms);

// The time scale (option --time-scale): simulated time runs n times faster
// than real time, n from 1 to INFOBLOCK_TIME_SCALE_MAX; false, and nothing
// changed, for any other n. The simulated clock goes on from where it stands,
// without a jump. Set it before the threads start: a thread reading the clock
// meanwhile may see a step.
bool infoblock_set_time_scale(uint32_t n);
uint32_t infoblock_time_scale(void);
// "Time scale: N (...)" on a line of its own when the scale is not 1, so that
// a node and an agent at different scales can be told apart; nothing at 1.
void printTimeScale(void);
}

// Prefix "%05lu:%010u: %20s (%20s:%03d): " plus the message, one print, then a flush.
void infoblock_trace(const char *func, const char *file, int line, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
// The prefix, the label, the bytes as "%2.2X " each, a line end, a flush.
void infoblock_trace_dump(const char *func, const char *file, int line, const char *label,
                          const void *buf, size_t len);

// Levels: IB_ALWAYS prints whatever the trace level; 1..3 when infoblock_debug >= level.
constexpr int32_t IB_ALWAYS = 0;

#define IB_TRACE_ON(level) \
    ((level) <= IB_ALWAYS || infoblock_debug.load(std::memory_order_relaxed) >= (level))

// The level is tested before any argument is evaluated.
#define IB_TRACE(level, ...)                                            \
    do {                                                                \
        if (IB_TRACE_ON(level))                                         \
            infoblock_trace(__func__, __FILE__, __LINE__, __VA_ARGS__); \
    } while (0)

#define IB_TRACE_DUMP(level, label, buf, len)                                  \
    do {                                                                       \
        if (IB_TRACE_ON(level))                                                \
            infoblock_trace_dump(__func__, __FILE__, __LINE__, label, buf, len); \
    } while (0)
