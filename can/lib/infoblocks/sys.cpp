#include "sys.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "result.h"

extern "C" {
std::atomic<int32_t> infoblock_debug{0};
}

namespace {

// Added to every simulated time stamp; moved only by tests.
std::atomic<int64_t> clock_shift_ms{0};

// The simulated clock is sim_origin_ms + (real ms - real_origin_ms) x scale;
// with the scale at 1 and both origins 0 it is the monotonic clock itself. A
// change of scale moves the origins to the moment of the change.
std::atomic<uint32_t> time_scale{1};
std::atomic<int64_t> real_origin_ms{0};
std::atomic<int64_t> sim_origin_ms{0};

timespec monotonic_now() {
    timespec now{};
    int rc = clock_gettime(CLOCK_MONOTONIC, &now);
    IB_ASSERT(rc < 0);
    return now;
}

int64_t real_ms(const timespec &t) {
    return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// Without the test shift. The sub-millisecond part is scaled too, so that the
// simulated clock counts single milliseconds at every scale.
int64_t simulated_ms(const timespec &t, int64_t scale) {
    int64_t whole =
        static_cast<int64_t>(t.tv_sec) * 1000 - real_origin_ms.load(std::memory_order_relaxed);
    return sim_origin_ms.load(std::memory_order_relaxed) + whole * scale +
           static_cast<int64_t>(t.tv_nsec) * scale / 1000000;
}

constexpr const char *PROJECT = "RU Vuruzozid Irorira";
// The project's version, given by the build.
constexpr int VERSION_MAJOR = IB_VERSION_MAJOR;
constexpr int VERSION_MINOR = IB_VERSION_MINOR;
constexpr int VERSION_PATCH = IB_VERSION_PATCH;
constexpr const char *BUILD_TAG = "DEBUG_EM";

// CRC-16/KERMIT: polynomial 0x1021 taken least significant bit first (0x8408).
constexpr std::array<uint16_t, 256> make_crc_table() {
    std::array<uint16_t, 256> table{};
    for (unsigned n = 0; n < 256; n++) {
        uint16_t c = static_cast<uint16_t>(n);
        for (int k = 0; k < 8; k++)
            c = (c & 1) ? static_cast<uint16_t>((c >> 1) ^ 0x8408) : static_cast<uint16_t>(c >> 1);
        table[n] = c;
    }
    return table;
}
constexpr std::array<uint16_t, 256> crc_table = make_crc_table();

char printable(uint8_t c) { return (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '.'; }

void hexdump(FILE *stream, int /*ignored*/, const void *buf, size_t len) {
    if (!stream)
        stream = stdout;
    const auto *p = static_cast<const uint8_t *>(buf);
    char chars[17] = {};
    size_t col = 0;
    for (size_t i = 0; i < len; i++) {
        fprintf(stream, "%02X ", p[i]);
        chars[col++] = printable(p[i]);
        if (col == 16) {
            fprintf(stream, "%s\n", chars);
            col = 0;
        }
    }
    if (col) {
        for (size_t i = col; i < 16; i++) {
            fputs("   ", stream);
            chars[i] = ' ';
        }
        fprintf(stream, "%s\n", chars);
    }
    fflush(stream);
}

int32_t timestamp(uint32_t *ts) {
    IB_ASSERT(!ts);
    int64_t ms = simulated_ms(monotonic_now(), time_scale.load(std::memory_order_relaxed)) +
                 clock_shift_ms.load(std::memory_order_relaxed);
    *ts = static_cast<uint32_t>(ms);
    return INFOBLOCK_OS_SUCCESS;
}

int32_t realstamp(uint32_t *ts) {
    IB_ASSERT(!ts);
    *ts = static_cast<uint32_t>(real_ms(monotonic_now()));
    return INFOBLOCK_OS_SUCCESS;
}

int32_t timeskew(int64_t *ts) {
    IB_ASSERT(!ts);
    timespec wall{}, mono{};
    int rc = clock_gettime(CLOCK_REALTIME, &wall);
    IB_ASSERT(rc < 0);
    rc = clock_gettime(CLOCK_MONOTONIC, &mono);
    IB_ASSERT(rc < 0);
    *ts = static_cast<int64_t>(wall.tv_sec) - static_cast<int64_t>(mono.tv_sec);
    return INFOBLOCK_OS_SUCCESS;
}

// Magnitude of the signed 32-bit difference b - a: right across the wrap.
int32_t timediff(uint32_t *diff, uint32_t a, uint32_t b) {
    IB_ASSERT(!diff);
    int32_t d = static_cast<int32_t>(b - a);
    *diff = d < 0 ? 0u - static_cast<uint32_t>(d) : static_cast<uint32_t>(d);
    return INFOBLOCK_OS_SUCCESS;
}

int32_t timesince(uint32_t *diff, uint32_t since) {
    IB_ASSERT(!diff);
    uint32_t now = 0;
    int32_t rc = timestamp(&now);
    IB_ASSERT(rc);
    return timediff(diff, since, now);
}

int32_t realsince(uint32_t *diff, uint32_t since) {
    IB_ASSERT(!diff);
    uint32_t now = 0;
    int32_t rc = realstamp(&now);
    IB_ASSERT(rc);
    return timediff(diff, since, now);
}

uint32_t realwait(uint32_t ms) {
    uint64_t scale = time_scale.load(std::memory_order_relaxed);
    return static_cast<uint32_t>((static_cast<uint64_t>(ms) + scale - 1) / scale);
}

int32_t msleep(uint32_t ms) {
    timespec t{};
    t.tv_sec = static_cast<time_t>(ms / 1000);
    t.tv_nsec = static_cast<long>(ms % 1000) * 1000000;
    return nanosleep(&t, nullptr) != 0 ? INFOBLOCK_OS_ERROR : INFOBLOCK_OS_SUCCESS;
}

int32_t simsleep(uint32_t ms) { return msleep(realwait(ms)); }

uint16_t crc16(const void *buf, size_t len) {
    const auto *p = static_cast<const uint8_t *>(buf);
    uint16_t crc = 0;
    for (size_t i = 0; i < len; i++)
        crc = static_cast<uint16_t>((crc >> 8) ^ crc_table[(crc ^ p[i]) & 0xFF]);
    return crc;
}

const char *state_name(uint32_t code) {
    switch (code) {
    case 0: return "UNINITIALIZED";
    case 1: return "INITIALIZING";
    case 2: return "ERROR";
    case 128: return "INITIALIZED";
    default: return "UNKNOWN";
    }
}

const char *error_name(int32_t code) {
    static constexpr const char *names[] = {
        "OK",           "TIMEOUT",         "INVALID ARGS",           "PERMISSION ERROR",
        "STORAGE ERROR", "FW UPDATE IN PROGRESS", "FW/HW FAILURE", "INTEROPERABILITY ERROR",
        "CHECKSUM ERROR", "STATE ERROR",   "UNIMPLEMENTED",
    };
    if (code < 0 || code >= static_cast<int32_t>(std::size(names)))
        return "UNKNOWN";
    return names[code];
}

int32_t dumpbits(const uint8_t *buf, size_t bufsiz, const char *off, const char *on) {
    IB_ASSERT(!buf || !bufsiz || !on || !off);
    for (size_t i = 0; i < bufsiz; i++) {
        for (int j = 0; j < 8; j++)
            printf("%3d: %3s|", static_cast<int>(i * 8 + j), (buf[i] >> j) & 1 ? on : off);
        printf("\n");
    }
    fflush(stdout);
    return INFOBLOCK_OS_SUCCESS;
}

// Asked once per thread: every trace line shows it, and the programs never fork.
unsigned long kernel_tid() {
    static thread_local const unsigned long tid = static_cast<unsigned long>(syscall(SYS_gettid));
    return tid;
}

// Writes s into out with every '%' doubled, so that it can lead a format.
size_t escape_percent(char *out, size_t room, const char *s) {
    size_t n = 0;
    for (; *s; s++) {
        size_t need = *s == '%' ? 2 : 1;
        if (n + need >= room)
            break;
        out[n++] = *s;
        if (*s == '%')
            out[n++] = '%';
    }
    out[n] = '\0';
    return n;
}

}  // namespace

extern "C" {

const infoblock_sys_ops iSys = {
    .hexdump = hexdump,
    .timestamp = timestamp,
    .timeskew = timeskew,
    .timediff = timediff,
    .timesince = timesince,
    .msleep = msleep,
    .crc16 = crc16,
    .state_name = state_name,
    .error_name = error_name,
    .dumpbits = dumpbits,
    .realstamp = realstamp,
    .realsince = realsince,
    .realwait = realwait,
    .simsleep = simsleep,
};

uint32_t getUpTime() {
    uint32_t ts = 0;
    iSys.timestamp(&ts);
    return ts;
}

int hexdumpl(FILE *stream, const void *buf, size_t len) {
    if (!stream)
        stream = stdout;
    const auto *p = static_cast<const uint8_t *>(buf);
    for (size_t i = 0; i < len; i++)
        fprintf(stream, "%2.2X ", p[i]);
    return fflush(stream);
}

void logVersion() {
    printf("%s Version %d.%d%d [%s]", PROJECT, VERSION_MAJOR, VERSION_MINOR, VERSION_PATCH,
           BUILD_TAG);
}

void printProject() {
    printf("%s Version %d.%d%d %s\n", PROJECT, VERSION_MAJOR, VERSION_MINOR, VERSION_PATCH,
           BUILD_TAG);
}

void printCopyright() {
    printf("\nCopyright (C) %s. All rights reserved.\n", PROJECT);
}

void infoblock_bind_failed(uint16_t port) {
    int err = errno;
    fflush(stdout);
    fprintf(stderr, "%s: cannot bind UDP port %u: %s\n", program_invocation_short_name,
            static_cast<unsigned>(port), strerror(err));
    exit(1);
}

void infoblock_clock_shift(int32_t ms) { clock_shift_ms.fetch_add(ms, std::memory_order_relaxed); }

bool infoblock_set_time_scale(uint32_t n) {
    if (n == 0 || n > INFOBLOCK_TIME_SCALE_MAX)
        return false;
    // The simulated clock stands where it stood, to the millisecond; only its
    // pace changes from here on.
    timespec now = monotonic_now();
    int64_t at = simulated_ms(now, time_scale.load(std::memory_order_relaxed));
    real_origin_ms.store(static_cast<int64_t>(now.tv_sec) * 1000, std::memory_order_relaxed);
    sim_origin_ms.store(at - static_cast<int64_t>(now.tv_nsec) * n / 1000000,
                        std::memory_order_relaxed);
    time_scale.store(n, std::memory_order_relaxed);
    return true;
}

uint32_t infoblock_time_scale(void) { return time_scale.load(std::memory_order_relaxed); }

void printTimeScale(void) {
    uint32_t n = infoblock_time_scale();
    if (n != 1)
        printf("Time scale: %u (periods and limits run %u times faster)\n", n, n);
}

}  // extern "C"

void infoblock_trace(const char *func, const char *file, int line, const char *fmt, ...) {
    // The prefix is formatted first and put in front of the caller's format,
    // so that prefix and message leave in one print and cannot be split by
    // another thread's line.
    char head[512];
    int n = snprintf(head, sizeof head, "%05lu:%010u: %20s (%20s:%03d): ", kernel_tid(),
                     getUpTime(), func, file, line);
    if (n < 0)
        return;
    char format[1024];
    size_t used = escape_percent(format, sizeof format, head);
    size_t flen = strlen(fmt);
    va_list ap;
    va_start(ap, fmt);
    if (static_cast<size_t>(n) < sizeof head && used + flen < sizeof format) {
        memcpy(format + used, fmt, flen + 1);
        vprintf(format, ap);
    } else {
        // Too long for the local buffers: keep the line together under the
        // stream's lock instead.
        flockfile(stdout);
        printf("%05lu:%010u: %20s (%20s:%03d): ", kernel_tid(), getUpTime(), func, file, line);
        vprintf(fmt, ap);
        funlockfile(stdout);
    }
    va_end(ap);
    fflush(stdout);
}

void infoblock_trace_dump(const char *func, const char *file, int line, const char *label,
                          const void *buf, size_t len) {
    infoblock_trace(func, file, line, "%s", label);
    hexdumpl(stdout, buf, len);
    printf("\n");
    fflush(stdout);
}
