/*
 * Maps the zv_util semaphore calls to the library's result codes and offers them as the table
 * iSemaphore. A null semaphore stops the program. Creating, destroying, posting and waiting for
 * ever answer 0 without looking at the layer's result, so only a bounded or immediate wait can
 * report INFOBLOCK_OS_TIMEOUT.
 */
#include "semaphore.h"

#include "result.h"

namespace {

int32_t create(infoblock_semaphore_t *semaphore, const char * /*name*/, uint32_t initial) {
    IB_ASSERT(!semaphore);
    (void)_zv_sem_init_value(&semaphore->sem, initial);
    return INFOBLOCK_OS_SUCCESS;
}

int32_t destroy(infoblock_semaphore_t *semaphore) {
    IB_ASSERT(!semaphore);
    (void)_zv_sem_destroy(&semaphore->sem);
    return INFOBLOCK_OS_SUCCESS;
}

// 0x7FFFFFFF waits for ever, 0 only tries; every other value, 0xFFFFFFFF
// included, is a bounded wait in milliseconds.
int32_t wait(infoblock_semaphore_t *semaphore, uint32_t timeout) {
    IB_ASSERT(!semaphore);
    if (timeout == INFOBLOCK_SEM_FOREVER) {
        (void)_zv_sem_wait(&semaphore->sem);
        return INFOBLOCK_OS_SUCCESS;
    }
    int rc = timeout == INFOBLOCK_SEM_NOWAIT ? _zv_sem_trywait(&semaphore->sem)
                                             : _zv_sem_wait_timeout(&semaphore->sem, timeout);
    // A non-zero result of either call becomes 13, so a try that found the count at zero looks the
    // same as a wait that ran out.
    return rc ? INFOBLOCK_OS_TIMEOUT : INFOBLOCK_OS_SUCCESS;
}

int32_t post(infoblock_semaphore_t *semaphore) {
    IB_ASSERT(!semaphore);
    (void)_zv_sem_post(&semaphore->sem);
    return INFOBLOCK_OS_SUCCESS;
}

int32_t value(infoblock_semaphore_t *semaphore, int32_t *out) {
    IB_ASSERT(!semaphore);
    return _zv_sem_getvalue(&semaphore->sem, out);
}

}  // namespace

extern "C" const infoblock_semaphore_ops iSemaphore = {
    .create = create,
    .destroy = destroy,
    .wait = wait,
    .post = post,
    .value = value,
};
