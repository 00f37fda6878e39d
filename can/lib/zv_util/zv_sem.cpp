// Counting semaphore over a process-private POSIX semaphore: a post that finds
// a waiter hands the count over with one futex wake, and nothing else has to
// be reacquired by the woken thread. Bounded waits run on the monotonic clock,
// so setting the wall clock never shortens or stretches a time-out.
#include "zv_sem.h"

#include <cerrno>
#include <climits>
#include <ctime>

// ThreadSanitizer sees sem_post and sem_wait but not sem_clockwait: a count
// taken by a bounded wait is announced to it as the acquire it is.
#if defined(__SANITIZE_THREAD__)
#define ZV_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZV_THREAD_SANITIZER 1
#endif
#endif
#ifdef ZV_THREAD_SANITIZER
#include <sanitizer/tsan_interface.h>
#endif

namespace {

void announce_acquire([[maybe_unused]] sem_t *sem) {
#ifdef ZV_THREAD_SANITIZER
    __tsan_acquire(sem);
#endif
}

timespec deadline_after(uint32_t ms) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    int64_t nsec = static_cast<int64_t>(now.tv_nsec) + static_cast<int64_t>(ms % 1000) * 1000000;
    timespec at{};
    at.tv_sec = now.tv_sec + static_cast<time_t>(ms / 1000) + static_cast<time_t>(nsec / 1000000000);
    at.tv_nsec = static_cast<long>(nsec % 1000000000);
    return at;
}

int result_of(int rc) { return rc == 0 ? 0 : errno; }

}  // namespace

extern "C" {

int _zv_sem_init_value(zv_sem_t *sem, uint32_t initial) {
    if (!sem)
        return EINVAL;
    if (initial > SEM_VALUE_MAX)
        return EINVAL;
    return result_of(sem_init(&sem->sem, 0, initial));
}

int _zv_sem_destroy(zv_sem_t *sem) {
    if (!sem)
        return EINVAL;
    return result_of(sem_destroy(&sem->sem));
}

int _zv_sem_wait(zv_sem_t *sem) {
    if (!sem)
        return EINVAL;
    int rc;
    while ((rc = sem_wait(&sem->sem)) != 0 && errno == EINTR) {
    }
    return result_of(rc);
}

int _zv_sem_trywait(zv_sem_t *sem) {
    if (!sem)
        return EINVAL;
    int rc;
    while ((rc = sem_trywait(&sem->sem)) != 0 && errno == EINTR) {
    }
    return result_of(rc);
}

int _zv_sem_wait_timeout(zv_sem_t *sem, uint32_t ms) {
    if (!sem)
        return EINVAL;
    const timespec at = deadline_after(ms);
    int rc;
    // A signal does not restart the time-out: the deadline is absolute.
    while ((rc = sem_clockwait(&sem->sem, CLOCK_MONOTONIC, &at)) != 0 && errno == EINTR) {
    }
    if (rc == 0)
        announce_acquire(&sem->sem);
    return result_of(rc);
}

int _zv_sem_post(zv_sem_t *sem) {
    if (!sem)
        return EINVAL;
    // Refuses (EOVERFLOW) rather than wrapping at SEM_VALUE_MAX.
    return result_of(sem_post(&sem->sem));
}

int _zv_sem_getvalue(zv_sem_t *sem, int32_t *out) {
    if (!sem || !out)
        return EINVAL;
    int value = 0;
    int rc = sem_getvalue(&sem->sem, &value);
    if (rc == 0)
        *out = value;
    return result_of(rc);
}

}  // extern "C"
