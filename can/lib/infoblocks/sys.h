// Time base, CRC, name tables, dumps, banners and trace lines.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>

struct infoblock_sys_ops {
    void (*hexdump)(FILE *stream, int ignored, const void *buf, size_t len);
    int32_t (*timestamp)(uint32_t *ts);
    int32_t (*timeskew)(int64_t *ts);
    int32_t (*timediff)(uint32_t *diff, uint32_t a, uint32_t b);
    int32_t (*timesince)(uint32_t *diff, uint32_t since);
    int32_t (*msleep)(uint32_t ms);
    uint16_t (*crc16)(const void *buf, size_t len);
    const char *(*state_name)(uint32_t code);
    const char *(*error_name)(int32_t code);
    int32_t (*dumpbits)(const uint8_t *buf, size_t bufsiz, const char *off, const char *on);
};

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

// Test-only seam: moves every time stamp the library reads by `ms` from now on,
// so tests of 10 s and 30 s thresholds need not sleep.
void infoblock_clock_shift(int32_t ms);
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
