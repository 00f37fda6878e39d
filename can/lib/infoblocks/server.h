// The server thread of a controller node: moves each message the CANMIC medium
// has for it through the request handler under the node's main mutex, replies,
// rings doorbells, and runs the watchdog tick once per period.
#pragma once

#include <atomic>
#include <cstdint>

#include "canmic_medium.h"
#include "canmic_reqhandler.h"
#include "frame.h"
#include "generic.h"
#include "mutex.h"
#include "thread.h"

constexpr int32_t SERVER_PERIOD_MS = 5000;  // the controller's watchdog period
constexpr uint32_t SERVER_SLOW_MS = 50;     // a longer cycle (real ms) is reported

struct server_t {
    infoblock_thread_t thread; // first: the record is handed to the thread layer as the thread
    infoblock_mutex_t *mutex;  // the node's main mutex; not owned
    canmic_generic_reqhandler handler;
    infoblock_generic_medium_t medium;
    infoblock_generic_doorbell_t doorbell;
    uint8_t bufsiz;
    uint8_t buf[IB_FRAME_MAX]; // request in, response out; dirty bits, peer and self blocks
    uint8_t statsiz;
    canmic_state stat;         // kept for the handler's watchdog between ticks
    int32_t timeout;           // watchdog period, simulated ms
    // Pending artificial hang in ms, 0 for none; set by the shell under the main
    // mutex, consumed by the next message the server receives.
    std::atomic<uint32_t> hang;
};

struct infoblock_server_ops {
    // Copies the three pairs, and starts the server thread, which first waits for
    // the mutex. Returns the thread layer's result.
    int32_t (*create)(server_t *svr, infoblock_mutex_t *mutex,
                      const canmic_generic_reqhandler *handler,
                      const infoblock_generic_medium_t *medium,
                      const infoblock_generic_doorbell_t *doorbell, int32_t timeout);
    // Does not stop the thread.
    int32_t (*destroy)(server_t *svr);
    // 3 (INFOBLOCK_OS_NOTSUP) when the handler has no such operation.
    int32_t (*set_peer)(server_t *svr, uint8_t node);
    int32_t (*get_peer)(server_t *svr, uint8_t *node);
};

extern "C" const infoblock_server_ops iServer;
