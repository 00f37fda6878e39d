/*
 * Checks that a created thread runs its body with the given argument, starts detached, and that
 * its record can serve again. Two semaphores keep test and thread in step: the body blocks on go,
 * records what it did and posts done, which the test waits for before it reads the results.
 */
#include "thread.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

#include "result.h"
#include "semaphore.h"

namespace {

struct Work {
    infoblock_semaphore_t go;
    infoblock_semaphore_t done;
    std::atomic<long> tid{0};
    std::atomic<int> runs{0};
};

void body(void *arg) {
    auto *w = static_cast<Work *>(arg);
    iSemaphore.wait(&w->go, INFOBLOCK_SEM_FOREVER);
    w->tid = syscall(SYS_gettid);
    w->runs++;
    // Posted last, because the test reads the results and may then let Work go as soon as this
    // wakes it.
    iSemaphore.post(&w->done);
}

class Thread : public testing::Test {
protected:
    Work work;
    infoblock_thread_t record{};
    void SetUp() override {
        iSemaphore.create(&work.go, "go", 0);
        iSemaphore.create(&work.done, "done", 0);
    }
};

TEST_F(Thread, RunsTheBodyWithItsArgumentDetached) {
    ASSERT_EQ(iThread.create(&record, "worker", 25, body, &work), INFOBLOCK_OS_SUCCESS);
    EXPECT_EQ(record.body, body);
    EXPECT_EQ(record.arg, &work);
    // Still blocked in its body: the thread exists and was started detached.
    pthread_attr_t attr;
    // The handle of a detached thread is valid only while the thread lives; go has not been posted
    // yet, so it does here.
    ASSERT_EQ(pthread_getattr_np(record.handle, &attr), 0);
    int detach = -1;
    pthread_attr_getdetachstate(&attr, &detach);
    pthread_attr_destroy(&attr);
    EXPECT_EQ(detach, PTHREAD_CREATE_DETACHED);

    iSemaphore.post(&work.go);
    ASSERT_EQ(iSemaphore.wait(&work.done, 10000), INFOBLOCK_OS_SUCCESS);
    EXPECT_EQ(work.runs.load(), 1);
    EXPECT_NE(work.tid.load(), syscall(SYS_gettid));
}

TEST_F(Thread, RecordCanBeReusedByANewCreateOnceTheBodyReturned) {
    // Each round uses up one go and one done, so both counts are back at 0 for the next.
    for (int round = 0; round < 3; round++) {
        ASSERT_EQ(iThread.create(&record, "worker", 1, body, &work), INFOBLOCK_OS_SUCCESS);
        iSemaphore.post(&work.go);
        ASSERT_EQ(iSemaphore.wait(&work.done, 10000), INFOBLOCK_OS_SUCCESS);
    }
    EXPECT_EQ(work.runs.load(), 3);
}

TEST(ThreadYield, Succeeds) { EXPECT_EQ(iThread.yield(), INFOBLOCK_OS_SUCCESS); }

TEST(ThreadDeath, NullBodyOrRecordStopsTheProgram) {
    infoblock_thread_t record{};
    EXPECT_DEATH(iThread.create(&record, "x", 1, nullptr, nullptr),
                 "thread\\.cpp:[0-9]+: .*create.*: Assertion `!\\(!fn\\)' failed");
    EXPECT_DEATH(iThread.create(nullptr, "x", 1, body, nullptr), "Assertion `!\\(!thread\\)' failed");
}

}  // namespace
