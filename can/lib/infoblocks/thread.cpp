/*
 * Starts detached POSIX threads: create stores the body and its argument in the caller's struct,
 * and thread_wrapper reads them back on the new thread.
 */
#include "thread.h"

#include <sched.h>

#include "result.h"

namespace {

void *thread_wrapper(void *arg) {
    auto *thread = static_cast<infoblock_thread_t *>(arg);
    IB_ASSERT(!thread);
    if (thread->body)
        thread->body(thread->arg);
    return nullptr;
}

int32_t create(infoblock_thread_t *thread, const char * /*name*/, int32_t /*hint*/,
               infoblock_thread_body fn, void *arg) {
    IB_ASSERT(!thread);
    IB_ASSERT(!fn);
    // Both fields are set before pthread_create, as the new thread may run before that call
    // returns.
    thread->body = fn;
    thread->arg = arg;
    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    IB_ASSERT(rc != 0);
    rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    IB_ASSERT(rc != 0);
    rc = pthread_create(&thread->handle, &attr, thread_wrapper, thread);
    // Released whether or not the thread started; rc still holds pthread_create's result.
    pthread_attr_destroy(&attr);
    IB_ASSERT(rc != 0);
    return INFOBLOCK_OS_SUCCESS;
}

int32_t yield() {
    return sched_yield() != 0 ? INFOBLOCK_OS_YIELD : INFOBLOCK_OS_SUCCESS;
}

}  // namespace

extern "C" const infoblock_thread_ops iThread = {
    .create = create,
    .yield = yield,
};
