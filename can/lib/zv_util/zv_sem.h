// Counting semaphore: the small semaphore library the infoblock layer builds on.
// Waits are measured on the monotonic clock.
#pragma once

#include <semaphore.h>
#include <cstdint>

struct zv_sem_t {
    sem_t sem;
};

extern "C" {
int _zv_sem_init_value(zv_sem_t *sem, uint32_t initial);
int _zv_sem_destroy(zv_sem_t *sem);
int _zv_sem_wait(zv_sem_t *sem);
int _zv_sem_trywait(zv_sem_t *sem);                  // 0 when a count was taken
int _zv_sem_wait_timeout(zv_sem_t *sem, uint32_t ms); // 0 when a count was taken
int _zv_sem_post(zv_sem_t *sem);
int _zv_sem_getvalue(zv_sem_t *sem, int32_t *out);
}
