// The management side's view of one controller node: its state as the side
// tracks it, the block cache, and the one request frame in flight.
#pragma once

#include <cstddef>
#include <cstdint>

#include "frame.h"
#include "infoblock.h"

struct client_t;

struct client_reqhandler_t {
    infoblock_pool_t pool; // first member: the record is passed to pool operations
    uint8_t version_major;
    uint8_t version_minor;
    uint8_t state;      // state code of the node as this side sees it
    uint8_t error;      // the code that put the node in ERROR, 0 otherwise
    uint32_t timestamp; // last state change, or last response to a pending request
    uint32_t timeouts;  // time-outs in a row
    client_t *owner;    // receives rsplen; supplies the protect payload of STARTINIT
    uint8_t content[IB_POOL_CONTENT_SIZE];
    uint16_t index[IB_POOL_INDEX_SIZE];
    uint8_t reqlen; // 0: no request pending
    uint8_t req[IB_FRAME_MAX];
    uint8_t id; // node id
};

// The 12-byte status record of get_state; fields in the machine's byte order.
struct client_reqhandler_status {
    uint8_t version_major;
    uint8_t version_minor;
    uint8_t state;
    uint8_t error;
    uint32_t timestamp;
    uint32_t timeouts;
};
static_assert(sizeof(client_reqhandler_status) == 12);

struct client_reqhandler_ops {
    int32_t (*create)(client_reqhandler_t *rh, client_t *owner, uint8_t id, uint8_t version_major,
                      uint8_t version_minor);
    int32_t (*destroy)(client_reqhandler_t *rh);
    int32_t (*request)(client_reqhandler_t *rh, uint8_t op, uint32_t arg, uint8_t len,
                       int32_t *retval);
    int32_t (*response)(client_reqhandler_t *rh, const uint8_t *buf, uint8_t bufsiz,
                        int32_t *retval);
    int32_t (*timeout)(client_reqhandler_t *rh);
    int32_t (*doorbell)(client_reqhandler_t *rh, uint8_t bits);
    int32_t (*watchdog)(client_reqhandler_t *rh);
    int32_t (*set_block)(client_reqhandler_t *rh, uint8_t block, const uint8_t *buf,
                         uint8_t *bufsiz);
    int32_t (*get_block)(client_reqhandler_t *rh, uint8_t block, uint8_t *buf, uint8_t *bufsiz);
    int32_t (*undo_block)(client_reqhandler_t *rh, uint8_t block);
    int32_t (*get_id)(client_reqhandler_t *rh, uint8_t *id);
    int32_t (*get_init)(client_reqhandler_t *rh, uint8_t *state);
    int32_t (*get_req)(client_reqhandler_t *rh, uint8_t *buf, uint8_t *bufsiz);
    int32_t (*get_state)(client_reqhandler_t *rh, void *out); // 12 bytes, see above
    int32_t (*show_state)(client_reqhandler_t *rh);
    int32_t (*show)(client_reqhandler_t *rh, uint8_t block);
    int32_t (*occupied)(client_reqhandler_t *rh, size_t occ_size, uint8_t *occ);
    int32_t (*poolchange)(client_reqhandler_t *rh, uint8_t *count);
    int32_t (*reset)(client_reqhandler_t *rh);
};

// What the client object calls a handler through; every entry takes the
// handler record as `obj` and forwards to the operation of the same name.
struct client_generic_reqhandler_ops {
    int32_t (*request)(void *obj, uint8_t op, uint32_t arg, uint8_t len, int32_t *retval);
    int32_t (*response)(void *obj, const uint8_t *buf, uint8_t bufsiz, int32_t *retval);
    int32_t (*timeout)(void *obj);
    int32_t (*doorbell)(void *obj, uint8_t bits);
    int32_t (*watchdog)(void *obj);
    int32_t (*set_block)(void *obj, uint8_t block, const uint8_t *buf, uint8_t *bufsiz);
    int32_t (*get_block)(void *obj, uint8_t block, uint8_t *buf, uint8_t *bufsiz);
    int32_t (*undo_block)(void *obj, uint8_t block);
    int32_t (*get_id)(void *obj, uint8_t *id);
    int32_t (*get_init)(void *obj, uint8_t *state);
    int32_t (*get_req)(void *obj, uint8_t *buf, uint8_t *bufsiz);
    int32_t (*occupied)(void *obj, size_t occ_size, uint8_t *occ);
    int32_t (*poolchange)(void *obj, uint8_t *count);
    int32_t (*reset)(void *obj);
};

// {obj, ops} pair, copied by value.
struct client_generic_reqhandler_t {
    void *obj;
    const client_generic_reqhandler_ops *ops;
};

extern "C" {
extern const client_reqhandler_ops iClientCRequestHandler;
extern const client_generic_reqhandler_ops iClientGenericCRequestHandler;
int32_t generic_watchdog(void *rh);
}
