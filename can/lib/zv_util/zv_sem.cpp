// Counting semaphore over a mutex and a condition variable. The condition
// variable waits on the monotonic clock, so setting the wall clock never
// shortens or stretches a time-out.
#include "zv_sem.h"

#include <cerrno>
#include <ctime>

namespace {

timespec deadline_after(uint32_t ms) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    int64_t nsec = static_cast<int64_t>(now.tv_nsec) + static_cast<int64_t>(ms % 1000) * 1000000;
    timespec at{};
    at.tv_sec = now.tv_sec + static_cast<time_t>(ms / 1000) + static_cast<time_t>(nsec / 1000000000);
    at.tv_nsec = static_cast<long>(nsec % 1000000000);
    return at;
}

}  // namespace

extern "C" {

int _zv_sem_init_value(zv_sem_t *sem, uint32_t initial) {
    if (!sem)
        return EINVAL;
    int rc = pthread_mutex_init(&sem->lock, nullptr);
    if (rc)
        return rc;
    pthread_condattr_t attr;
    rc = pthread_condattr_init(&attr);
    if (!rc)
        rc = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    if (!rc)
        rc = pthread_cond_init(&sem->cond, &attr);
    pthread_condattr_destroy(&attr);
    if (rc) {
        pthread_mutex_destroy(&sem->lock);
        return rc;
    }
    sem->count = initial;
    return 0;
}

int _zv_sem_destroy(zv_sem_t *sem) {
    if (!sem)
        return EINVAL;
    int rc = pthread_cond_destroy(&sem->cond);
    int rc2 = pthread_mutex_destroy(&sem->lock);
    return rc ? rc : rc2;
}

int _zv_sem_wait(zv_sem_t *sem) {
    if (!sem)
        return EINVAL;
    pthread_mutex_lock(&sem->lock);
    while (sem->count == 0)
        pthread_cond_wait(&sem->cond, &sem->lock);
    sem->count--;
    pthread_mutex_unlock(&sem->lock);
    return 0;
}

int _zv_sem_trywait(zv_sem_t *sem) {
    if (!sem)
        return EINVAL;
    int rc = EAGAIN;
    pthread_mutex_lock(&sem->lock);
    if (sem->count > 0) {
        sem->count--;
        rc = 0;
    }
    pthread_mutex_unlock(&sem->lock);
    return rc;
}

int _zv_sem_wait_timeout(zv_sem_t *sem, uint32_t ms) {
    if (!sem)
        return EINVAL;
    const timespec at = deadline_after(ms);
    int rc = 0;
    pthread_mutex_lock(&sem->lock);
    // A count that arrives together with the time-out is still taken.
    while (sem->count == 0 && rc == 0)
        rc = pthread_cond_timedwait(&sem->cond, &sem->lock, &at);
    if (sem->count > 0) {
        sem->count--;
        rc = 0;
    } else {
        rc = ETIMEDOUT;
    }
    pthread_mutex_unlock(&sem->lock);
    return rc;
}

int _zv_sem_post(zv_sem_t *sem) {
    if (!sem)
        return EINVAL;
    pthread_mutex_lock(&sem->lock);
    if (sem->count == UINT32_MAX) {
        pthread_mutex_unlock(&sem->lock);
        return EOVERFLOW;
    }
    sem->count++;
    pthread_cond_signal(&sem->cond);
    pthread_mutex_unlock(&sem->lock);
    return 0;
}

int _zv_sem_getvalue(zv_sem_t *sem, int32_t *out) {
    if (!sem || !out)
        return EINVAL;
    pthread_mutex_lock(&sem->lock);
    *out = sem->count > INT32_MAX ? INT32_MAX : static_cast<int32_t>(sem->count);
    pthread_mutex_unlock(&sem->lock);
    return 0;
}

}  // extern "C"
