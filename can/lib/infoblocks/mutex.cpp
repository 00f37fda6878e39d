/*
 * Puts a pthread mutex behind the function table iMutex. A null pointer or a failing pthread call
 * stops the program in every build type, so a caller that gets a result back gets 0.
 */
#include "mutex.h"

#include "result.h"

namespace {

int32_t create(infoblock_mutex_t *mutex, const char * /*name*/) {
    IB_ASSERT(!mutex);
    int rc = pthread_mutex_init(&mutex->m, nullptr);
    IB_ASSERT(rc != 0);
    return INFOBLOCK_OS_SUCCESS;
}

// No thread may hold the mutex at this point: POSIX leaves destroying a locked mutex undefined.
int32_t destroy(infoblock_mutex_t *mutex) {
    IB_ASSERT(!mutex);
    int rc = pthread_mutex_destroy(&mutex->m);
    IB_ASSERT(rc != 0);
    return INFOBLOCK_OS_SUCCESS;
}

int32_t lock(infoblock_mutex_t *mutex) {
    IB_ASSERT(!mutex);
    int rc = pthread_mutex_lock(&mutex->m);
    IB_ASSERT(rc != 0);
    return INFOBLOCK_OS_SUCCESS;
}

int32_t unlock(infoblock_mutex_t *mutex) {
    IB_ASSERT(!mutex);
    int rc = pthread_mutex_unlock(&mutex->m);
    IB_ASSERT(rc != 0);
    return INFOBLOCK_OS_SUCCESS;
}

}  // namespace

extern "C" const infoblock_mutex_ops iMutex = {
    .create = create,
    .destroy = destroy,
    .lock = lock,
    .unlock = unlock,
};
