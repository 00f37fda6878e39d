// Detached threads, never joined.
#pragma once

#include <pthread.h>
#include <cstdint>

using infoblock_thread_body = void (*)(void *arg);

// Must stay alive and unchanged until the new thread has read body and arg from it.
struct infoblock_thread_t {
    pthread_t handle;
    infoblock_thread_body body;
    void *arg;
};

struct infoblock_thread_ops {
    // name and hint have no effect.
    int32_t (*create)(infoblock_thread_t *thread, const char *name, int32_t hint,
                      infoblock_thread_body body, void *arg);
    int32_t (*yield)();
};

extern "C" const infoblock_thread_ops iThread;
