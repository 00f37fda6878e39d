// The management side's engine: one handler pair per controller node, the medium
// that carries frames to the nodes, the doorbell they ring, and the selection of
// the node the next operation addresses.
#pragma once

#include <cstddef>
#include <cstdint>

#include "client_reqhandler.h"
#include "frame.h"
#include "generic.h"
#include "mutex.h"
#include "thread.h"

// Every exchange waits this long for the node's response.
constexpr uint32_t IB_CLIENT_RESPONSE_MS = 90;
constexpr size_t IB_PROTECT_RLE_MAX = 128;

struct client_t;

// Answers a node may still send to requests that got none in time. Frames
// carry no request id, but a node answers its side's requests one by one in
// the order sent, each datagram as long as its opcode's answer (padded), so
// the lengths due tell a late answer from the one awaited.
struct client_late_t {
    uint8_t lengths[(IB_FRAME_MAX + 8) / 8]; // bit l: a datagram of l bytes may still come
    uint8_t count;                           // requests still unanswered, saturating
    uint32_t since;                          // when the last of them was sent
};

// Doorbells the client thread took off the socket before a DIRTY went out:
// each node once, in the order it first rang, its bytes OR'ed; the thread
// handles them before it waits again.
struct client_rung_t {
    uint8_t order[256];
    uint8_t bits[256];  // by node id
    uint8_t rings[256]; // by node id: 0 not queued, 1 once, 2 more than once
    uint16_t head;
    uint16_t count;
};

// Called with the body of every block read by a handshake or a dirty pass.
using client_block_hook = int32_t (*)(client_t *clnt, uint8_t block, const uint8_t *data,
                                      uint8_t len);
// Called after every watchdog pass.
using client_watchdog_hook = int32_t (*)(client_t *clnt);

struct client_hooks_t {
    client_block_hook block_hook;
    client_watchdog_hook watchdog_hook;
};

struct client_t {
    infoblock_thread_t thread; // first member: the object is handed to iThread.create
    infoblock_mutex_t *mutex;  // the main mutex; every operation runs under it
    client_block_hook block_hook;
    client_watchdog_hook watchdog_hook;
    client_generic_reqhandler_t *last_handler; // the selected node's pair, or null
    client_generic_reqhandler_t *handler;      // handlersiz pairs, malloc'd by init, freed by destroy
    infoblock_generic_medium_t medium;
    infoblock_generic_doorbell_t doorbell;
    uint8_t rsplen;
    uint8_t rsp[IB_FRAME_MAX]; // the last response frame received
    uint32_t period;           // watchdog period in simulated ms
    uint8_t last_id;           // node id of the selection, 0 while none
    uint8_t handlersiz;
    uint8_t bitmap_format; // 255: run-length pairs; anything else raw
    uint8_t protect_rle_len;
    int8_t sizes[256];
    uint8_t protect_rle[IB_PROTECT_RLE_MAX];
    client_late_t late[256]; // by node id
    client_rung_t rung;      // the client thread's only
};

struct client_ops {
    int32_t (*init)(client_t *clnt, infoblock_mutex_t *mutex, const client_hooks_t *hooks,
                    const client_generic_reqhandler_t *handler, uint8_t handlersiz,
                    uint8_t bitmap_format, const infoblock_generic_medium_t *medium,
                    const infoblock_generic_doorbell_t *doorbell, const int32_t *sizes,
                    size_t nsizes, uint32_t period);
    int32_t (*start)(client_t *clnt);
    int32_t (*destroy)(client_t *clnt);
    int32_t (*get_cached_block)(client_t *clnt, uint8_t block, uint8_t *buf, uint8_t *bufsiz);
    int32_t (*get_block)(client_t *clnt, uint8_t block, uint8_t *buf, uint8_t *bufsiz,
                         int32_t *retval);
    int32_t (*set_block)(client_t *clnt, uint8_t block, const uint8_t *buf, uint8_t *bufsiz,
                         int32_t *retval);
    int32_t (*broadcast_block)(client_t *clnt, uint8_t block, const uint8_t *buf, uint8_t *bufsiz,
                               int32_t *rretval);
    client_generic_reqhandler_t *(*set_handler)(client_t *clnt, uint8_t id);
    int32_t (*handshake)(client_t *clnt, int32_t *retval);
    int32_t (*startinitop)(client_t *clnt, int32_t *retval);
    int32_t (*stopinitop)(client_t *clnt, int32_t *retval);
    int32_t (*readop)(client_t *clnt, uint8_t block, int32_t *retval);
    int32_t (*writeop)(client_t *clnt, uint8_t block, int32_t *retval);
    int32_t (*dirtyop)(client_t *clnt, int32_t *retval);
    int32_t (*ownerop)(client_t *clnt, int32_t *retval);
    int32_t (*occupiedop)(client_t *clnt, int32_t *retval);
    int32_t (*copybits)(client_t *clnt, uint8_t *tgt, size_t tgtsiz, int32_t *retval);
    int32_t (*frureadop)(client_t *clnt, uint32_t offset, uint8_t size, int32_t *retval);
    int32_t (*get_fru)(client_t *clnt, uint32_t offset, uint8_t *buf, uint8_t *bufsiz,
                       int32_t *retval);
};

extern "C" const client_ops iClient;

// ---- Handshake, client thread and block access ----------------------------
// Exported by name: the block operations (also in iClient) and the cached
// write, which has no slot of its own.
extern "C" {
// The state code of a pair's node (get_init), 0 when that fails.
uint8_t init_state(const client_generic_reqhandler_t *handler);
// Body of the client thread "ib client" (arg: the client_t).
void clientfn(void *arg);
int32_t get_block(client_t *clnt, uint8_t block, uint8_t *buf, uint8_t *bufsiz, int32_t *retval);
int32_t set_block(client_t *clnt, uint8_t block, const uint8_t *buf, uint8_t *bufsiz,
                  int32_t *retval);
// Stores in the selected node's cache and writes to the node only if it is
// INITIALIZED; otherwise the next handshake pushes it.
int32_t set_block_cached(client_t *clnt, uint8_t block, const uint8_t *buf, uint8_t *bufsiz,
                         int32_t *retval);
int32_t get_fru(client_t *clnt, uint32_t offset, uint8_t *buf, uint8_t *bufsiz, int32_t *retval);
}
