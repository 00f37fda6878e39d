/*
 * Runs the iMutex operations on real threads and checks mutual exclusion, the refusal of a second
 * take, and the abort on a null pointer or a failing C library call. Each test creates its own
 * mutex, and outside the death tests it is destroyed only once it is unlocked and its threads are
 * joined. The second test probes the pthread mutex in field m directly, because a blocking lock by
 * the holder would hang instead of returning a result.
 */
#include "mutex.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>
#include <vector>

#include "result.h"

namespace {

TEST(Mutex, SerialisesIncrementsFromManyThreads) {
    infoblock_mutex_t mutex;
    ASSERT_EQ(iMutex.create(&mutex, "test mutex"), INFOBLOCK_OS_SUCCESS);
    // Deliberately not atomic: only the mutex keeps increments from being lost, so the exact 4 x
    // 20000 = 80000 below depends on exclusion.
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; i++) {
                EXPECT_EQ(iMutex.lock(&mutex), INFOBLOCK_OS_SUCCESS);
                counter++;
                EXPECT_EQ(iMutex.unlock(&mutex), INFOBLOCK_OS_SUCCESS);
            }
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(counter, 80000);
    EXPECT_EQ(iMutex.destroy(&mutex), INFOBLOCK_OS_SUCCESS);
}

TEST(Mutex, IsPlainNotRecursive) {
    infoblock_mutex_t mutex;
    ASSERT_EQ(iMutex.create(&mutex, "test mutex"), INFOBLOCK_OS_SUCCESS);
    ASSERT_EQ(iMutex.lock(&mutex), INFOBLOCK_OS_SUCCESS);
    // A recursive mutex would let its holder take it again.
    EXPECT_EQ(pthread_mutex_trylock(&mutex.m), EBUSY);
    int other = -1;
    std::thread([&] { other = pthread_mutex_trylock(&mutex.m); }).join();
    EXPECT_EQ(other, EBUSY);
    ASSERT_EQ(iMutex.unlock(&mutex), INFOBLOCK_OS_SUCCESS);
    // The probe that succeeds also unlocks in its own thread, since a mutex must be released by
    // its owner and destroy needs it free.
    std::thread([&] {
        other = pthread_mutex_trylock(&mutex.m);
        if (other == 0)
            pthread_mutex_unlock(&mutex.m);
    }).join();
    EXPECT_EQ(other, 0);
    iMutex.destroy(&mutex);
}

TEST(MutexDeath, NullMutexAndFailedCallsStopTheProgram) {
    EXPECT_DEATH(iMutex.lock(nullptr), "mutex\\.cpp:[0-9]+: .*lock.*: Assertion `!\\(!mutex\\)' failed");
    EXPECT_DEATH(iMutex.unlock(nullptr), "Assertion `!\\(!mutex\\)' failed");
    EXPECT_DEATH(iMutex.create(nullptr, "x"), "Assertion `!\\(!mutex\\)' failed");
    EXPECT_DEATH(iMutex.destroy(nullptr), "Assertion `!\\(!mutex\\)' failed");
#ifndef __SANITIZE_THREAD__  // TSan reports the locked destroy itself before the C library answers
    EXPECT_DEATH(
        {
            infoblock_mutex_t mutex;
            iMutex.create(&mutex, "held");
            iMutex.lock(&mutex);
            iMutex.destroy(&mutex);  // EBUSY from the C library
        },
        "mutex\\.cpp:[0-9]+: .*destroy.*: Assertion `!\\(rc != 0\\)' failed");
#endif
}

}  // namespace
