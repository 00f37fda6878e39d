/*
 * Checks a counting semaphore through iSemaphore: what waits return for a given count, how long
 * they block, and that no post is lost or taken twice. Short waits are timed with the steady
 * clock. Time-outs too long to sit through are checked another way: a waiter thread is left to
 * block, its futex call and deadline are read from /proc, and a post then releases it. Tests that
 * start threads join them before the semaphore goes out of scope, because its destructor destroys
 * it.
 */
#include "semaphore.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <optional>
#include <thread>
#include <vector>

#include "result.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Ties a semaphore's lifetime to a scope. Declare it before the threads that use it and join them
// before the scope ends, or destroy would run under a waiter.
struct Sem {
    infoblock_semaphore_t s{};
    explicit Sem(uint32_t initial = 0) { EXPECT_EQ(iSemaphore.create(&s, "test sem", initial), 0); }
    ~Sem() { iSemaphore.destroy(&s); }
};

struct TryCase {
    const char *name;
    uint32_t initial;
    int posts;
    // One entry per wait, in order. With an initial count of 1 and two posts, three waits return 0
    // and the fourth finds nothing and returns 13.
    std::vector<int32_t> results;  // of successive waits with time-out 0
};

class TryWait : public testing::TestWithParam<TryCase> {};

TEST_P(TryWait, TakesOnlyWhatIsThere) {
    const auto &c = GetParam();
    Sem sem(c.initial);
    for (int i = 0; i < c.posts; i++)
        EXPECT_EQ(iSemaphore.post(&sem.s), 0);
    for (size_t i = 0; i < c.results.size(); i++) {
        auto t0 = Clock::now();
        EXPECT_EQ(iSemaphore.wait(&sem.s, 0), c.results[i]) << "wait " << i;
        EXPECT_LT(Clock::now() - t0, 1s) << "a time-out of 0 must not block";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Counts, TryWait,
    testing::Values(TryCase{"empty_times_out_at_once", 0, 0, {13, 13}},
                    TryCase{"one_post_one_take", 0, 1, {0, 13}},
                    TryCase{"two_posts_three_waits", 0, 2, {0, 0, 13}},
                    TryCase{"initial_count_is_taken", 2, 0, {0, 0, 13}},
                    TryCase{"initial_and_posts_add_up", 1, 2, {0, 0, 0, 13}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(BoundedWait, RunsOutAfterTheTimeGiven) {
    Sem sem;
    auto t0 = Clock::now();
    EXPECT_EQ(iSemaphore.wait(&sem.s, 90), INFOBLOCK_OS_TIMEOUT);
    auto waited = Clock::now() - t0;
    // The lower bound is exact, as a wait may not return early; the upper one is loose so that a
    // busy machine does not fail the test.
    EXPECT_GE(waited, 90ms);
    EXPECT_LT(waited, 5s);
}

TEST(BoundedWait, TakesAPostThatArrivesInTime) {
    Sem sem;
    std::thread poster([&] {
        std::this_thread::sleep_for(30ms);
        iSemaphore.post(&sem.s);
    });
    // The post comes after about 30 ms, so the 10 s limit is reached only if the wake-up is lost.
    EXPECT_EQ(iSemaphore.wait(&sem.s, 10000), INFOBLOCK_OS_SUCCESS);
    poster.join();
    EXPECT_EQ(iSemaphore.wait(&sem.s, 0), INFOBLOCK_OS_TIMEOUT) << "the post was taken once";
}

TEST(UnlimitedWait, BlocksUntilAnotherThreadPosts) {
    Sem sem;
    std::atomic<bool> posted{false};
    std::thread poster([&] {
        std::this_thread::sleep_for(100ms);
        // Set before the post, so a wait that returns because of that post must see true. The
        // reverse order would let the waiter check the flag too early.
        posted = true;
        iSemaphore.post(&sem.s);
    });
    EXPECT_EQ(iSemaphore.wait(&sem.s, INFOBLOCK_SEM_FOREVER), INFOBLOCK_OS_SUCCESS);
    EXPECT_TRUE(posted.load());
    poster.join();
}

// What a blocked thread is waiting for, read from the kernel: the futex call
// it sleeps in and, when it has one, its absolute deadline.
struct FutexWait {
    bool has_deadline;
    bool realtime_clock;
    timespec deadline;
};

// Polls the thread's state up to 400 times, 5 ms apart, which gives it about two seconds to reach
// the wait. An empty result means that /proc could not be read or that the expected futex call
// never showed up; the caller must treat it as unknown, not as a wait without a deadline.
std::optional<FutexWait> blocked_futex(long tid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/self/task/%ld/syscall", tid);
    for (int tries = 0; tries < 400; tries++) {
        FILE *f = fopen(path, "r");
        if (!f)
            return std::nullopt;
        long nr = -1;
        unsigned long addr = 0, op = 0, val = 0, timeout = 0;
        // The kernel prints the call number followed by its arguments in hex. For a thread that is
        // not blocked it prints the word "running", which matches no number, so n stays below 5
        // and the loop tries again.
        int n = fscanf(f, "%ld %lx %lx %lx %lx", &nr, &addr, &op, &val, &timeout);
        fclose(f);
        // The condition wait proper (FUTEX_WAIT_BITSET), not the mutex taken around it.
        if (n == 5 && nr == SYS_futex && (op & FUTEX_CMD_MASK) == FUTEX_WAIT_BITSET) {
            FutexWait w{timeout != 0, (op & FUTEX_CLOCK_REALTIME) != 0, {}};
            if (w.has_deadline) {
                // Read through /proc so the sanitizers do not see a cross-thread read.
                int fd = open("/proc/self/mem", O_RDONLY);
                // The futex argument is the address of a timespec in this same process, so it
                // serves directly as the offset into the memory file.
                if (fd < 0 || pread(fd, &w.deadline, sizeof w.deadline, static_cast<off_t>(timeout)) !=
                                  static_cast<ssize_t>(sizeof w.deadline)) {
                    if (fd >= 0)
                        close(fd);
                    return std::nullopt;
                }
                close(fd);
            }
            return w;
        }
        std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
}

struct ModeCase {
    const char *name;
    uint32_t timeout;
    bool bounded;
};

class WaitMode : public testing::TestWithParam<ModeCase> {};

// 0x7FFFFFFF sleeps without a deadline; every other value, 0xFFFFFFFF included,
// sleeps with a deadline that far ahead on the monotonic clock.
TEST_P(WaitMode, DeadlineIsTheTimeOutOnTheMonotonicClock) {
    const auto &c = GetParam();
    Sem sem;
    std::atomic<long> tid{0};
    std::atomic<int32_t> rc{-1};
    std::thread waiter([&] {
        tid = syscall(SYS_gettid);
        rc = iSemaphore.wait(&sem.s, c.timeout);
    });
    // Zero means that the waiter has not published its id yet; a real thread id is never 0.
    while (!tid.load())
        std::this_thread::yield();
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    auto w = blocked_futex(tid.load());
    // Release and join the waiter before any check or skip: leaving the test with a joinable
    // std::thread would terminate the program.
    iSemaphore.post(&sem.s);
    waiter.join();
    EXPECT_EQ(rc.load(), INFOBLOCK_OS_SUCCESS);
    if (!w)
        GTEST_SKIP() << "cannot inspect a blocked thread through /proc here";
    EXPECT_EQ(w->has_deadline, c.bounded);
    if (c.bounded) {
        EXPECT_FALSE(w->realtime_clock) << "time-outs are measured on the monotonic clock";
        double ahead = static_cast<double>(w->deadline.tv_sec - now.tv_sec) +
                       (w->deadline.tv_nsec - now.tv_nsec) / 1e9;
        // Both times are absolute monotonic values, so their difference is the time-out in
        // seconds: 60000 must give about 60, and 0xFFFFFFFF about 4294967.3. The 3 s margin covers
        // the delay between the waiter's start and the clock reading.
        EXPECT_NEAR(ahead, c.timeout / 1000.0, 3.0);
    }
}

INSTANTIATE_TEST_SUITE_P(Timeouts, WaitMode,
                         testing::Values(ModeCase{"unlimited_0x7FFFFFFF", 0x7FFFFFFF, false},
                                         ModeCase{"minus_one_is_bounded", 0xFFFFFFFF, true},
                                         ModeCase{"one_minute", 60000, true},
                                         ModeCase{"just_below_unlimited", 0x7FFFFFFE, true}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Semaphore, EveryPostIsTakenExactlyOnceAcrossThreads) {
    Sem sem;
    constexpr int producers = 4, per_producer = 500, consumers = 4;
    std::atomic<int> taken{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < consumers; i++)
        threads.emplace_back([&] {
            // Each consumer takes 4 * 500 / 4 = 500 times, so the takes equal the 2000 posts and
            // no unlimited wait is left over. Changing the constants must keep this division
            // exact.
            for (int k = 0; k < producers * per_producer / consumers; k++) {
                // Mix the three modes; the untimed and long waits must all be satisfied.
                int32_t rc = (k % 3 == 0) ? iSemaphore.wait(&sem.s, INFOBLOCK_SEM_FOREVER)
                                          : iSemaphore.wait(&sem.s, 30000);
                if (rc == 0)
                    taken++;
            }
        });
    for (int i = 0; i < producers; i++)
        threads.emplace_back([&] {
            for (int k = 0; k < per_producer; k++)
                iSemaphore.post(&sem.s);
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(taken.load(), producers * per_producer);
    // Together with the total above, this shows that no surplus count remains.
    EXPECT_EQ(iSemaphore.wait(&sem.s, 0), INFOBLOCK_OS_TIMEOUT);
}

TEST(Semaphore, ValueReportsTheCount) {
    Sem sem(3);
    int32_t v = -1;
    EXPECT_EQ(iSemaphore.value(&sem.s, &v), 0);
    EXPECT_EQ(v, 3);
    iSemaphore.wait(&sem.s, 0);
    EXPECT_EQ(iSemaphore.value(&sem.s, &v), 0);
    EXPECT_EQ(v, 2);
}

TEST(SemaphoreDeath, NullSemaphoreIsAPreconditionFailure) {
    EXPECT_DEATH(iSemaphore.wait(nullptr, 0),
                 "semaphore\\.cpp:[0-9]+: .*wait.*: Assertion `!\\(!semaphore\\)' failed");
    EXPECT_DEATH(iSemaphore.post(nullptr), "Assertion `!\\(!semaphore\\)' failed");
    EXPECT_DEATH(iSemaphore.create(nullptr, "x", 0), "Assertion `!\\(!semaphore\\)' failed");
}

}  // namespace
