// Counting semaphore with millisecond time-outs, over the zv_util semaphore layer.
#pragma once

#include <cstdint>

#include "../zv_util/zv_sem.h"

struct infoblock_semaphore_t {
    zv_sem_t sem;
};

// wait() time-out values with a meaning of their own; every other value is a
// bounded wait in milliseconds (including 0xFFFFFFFF).
constexpr uint32_t INFOBLOCK_SEM_FOREVER = 0x7FFFFFFF;
constexpr uint32_t INFOBLOCK_SEM_NOWAIT = 0;

struct infoblock_semaphore_ops {
    int32_t (*create)(infoblock_semaphore_t *semaphore, const char *name, uint32_t initial);
    int32_t (*destroy)(infoblock_semaphore_t *semaphore);
    int32_t (*wait)(infoblock_semaphore_t *semaphore, uint32_t timeout);
    int32_t (*post)(infoblock_semaphore_t *semaphore);
    int32_t (*value)(infoblock_semaphore_t *semaphore, int32_t *out);
};

extern "C" const infoblock_semaphore_ops iSemaphore;
