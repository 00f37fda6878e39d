// Plain, non-recursive mutex.
#pragma once

#include <pthread.h>
#include <cstdint>

// The caller provides the storage and passes its address; a pthread mutex must not be copied once
// it is initialised.
struct infoblock_mutex_t {
    pthread_mutex_t m;
};

struct infoblock_mutex_ops {
    int32_t (*create)(infoblock_mutex_t *mutex, const char *name);
    int32_t (*destroy)(infoblock_mutex_t *mutex);
    int32_t (*lock)(infoblock_mutex_t *mutex);
    int32_t (*unlock)(infoblock_mutex_t *mutex);
};

extern "C" const infoblock_mutex_ops iMutex;
