// The controller request handler: the CANMIC's part of the infoblock protocol.
// It owns the node's block pool, the state record of block 0, the per-side
// dirty flags, ownership and protection, and the one transaction in progress.
// No lock of its own: every caller holds the controller's main mutex.
#pragma once

#include <cstddef>
#include <cstdint>

#include "frame.h"
#include "infoblock.h"

constexpr uint16_t CANMIC_BLOCKS = 256;
constexpr uint8_t CANMIC_PEER_BLOCK = 254; // copy of the peer node's last block
constexpr uint8_t CANMIC_SELF_BLOCK = 255; // this node's block for the peer node
constexpr uint8_t CANMIC_OPCODES = 10;     // opcode table: default handler + READ..OCCUPIED

// Doorbell control per side.
constexpr uint8_t CANMIC_DBCTL_NONE = 0;
constexpr uint8_t CANMIC_DBCTL_RING = 1;    // a quiet initialized side is prompted
constexpr uint8_t CANMIC_DBCTL_FORCE = 255; // ring whatever the state, until it speaks or ~5 s

// Owner codes of get_owner / show_owner.
constexpr uint8_t CANMIC_OWNER_CANMIC = 0;
constexpr uint8_t CANMIC_OWNER_EM = 1;
constexpr uint8_t CANMIC_OWNER_CLIENT = 2;

// Time-out check and watchdog thresholds (ms since the party's time stamp).
constexpr uint32_t CANMIC_TIMEOUT_RING_MS = 10000;  // diff + 9 >= this: dbctl := 1
constexpr uint32_t CANMIC_TIMEOUT_FORCE_MS = 5000;  // diff + 9 >= this: dbctl 255 -> 0
constexpr uint32_t CANMIC_WATCHDOG_MS = 29990;      // diff > this: party in error / peer gone
constexpr uint32_t CANMIC_WATCHDOG_FLASH_MS = 9990; // CANMIC stuck in state 2

struct canmic_reqhandler_t;

// Custom-block hooks, handed to create; any entry may be null. The read, write
// and dirty-flag hooks answer 10 (IB_STATUS_UNIMPLEMENTED) for "not my block,
// do the ordinary thing"; 0 means handled; any other code is the answer.
// Inside a hook, rh->side is the side whose request is being processed (0 when
// the call does not come from a side's request).
struct canmic_reqhandler_hooks {
    // write_block with the custom flag; *bufsiz is the number of bytes given.
    int32_t (*custom_write)(canmic_reqhandler_t *rh, uint8_t block, const uint8_t *buf,
                            uint8_t *bufsiz);
    // read_block with the custom flag; *bufsiz in: room, out: bytes delivered.
    int32_t (*custom_read)(canmic_reqhandler_t *rh, uint8_t block, uint8_t *buf, uint8_t *bufsiz);
    // Kept but never called.
    int32_t (*reserved)(canmic_reqhandler_t *rh);
    // Every FRUREAD: buf is 69 zero bytes; *bufsiz in: requested, out: delivered.
    // 0 for success; any other value is sent as the status.
    int32_t (*custom_fruread)(canmic_reqhandler_t *rh, uint32_t offset, uint8_t *buf,
                              uint8_t *bufsiz);
    // Before each per-side change in set_dirty_flag, with the side set_dirty_flag
    // was given; 10 applies the change for that side, anything else skips it.
    int32_t (*custom_set_dirty_flag)(canmic_reqhandler_t *rh, uint8_t side, uint8_t block,
                                     uint8_t flag);
    // Start of every time-out check; 0 skips the check.
    int32_t (*custom_timeout)(canmic_reqhandler_t *rh, uint8_t side);
};

// The handler record. The pool is the first member, so the record can be
// handed to the pool operations as the pool.
struct canmic_reqhandler_t {
    infoblock_pool_t pool;
    canmic_state state; // live; block 0 holds the copy made at the last change
    canmic_reqhandler_hooks hooks;
    uint16_t pool_index[IB_POOL_INDEX_SIZE];
    uint8_t pool_content[IB_POOL_CONTENT_SIZE];
    uint8_t dirty[2][IB_BITMAP_BYTES]; // side 1, side 2
    uint8_t protect[IB_BITMAP_BYTES];  // union of the STARTINIT protect bitmaps
    uint8_t client_owner[IB_BITMAP_BYTES];
    uint8_t dirtycount[2]; // set dirty bits of blocks 1..255 per side
    uint8_t bitmap_format[2];
    uint8_t dbctl[2];
    uint8_t side; // side of the transaction in progress, 0 for none
    uint8_t reqlen;
    uint8_t req[IB_FRAME_MAX];
    uint8_t rsplen;
    uint8_t rsp[IB_FRAME_MAX];
};
static_assert(offsetof(canmic_reqhandler_t, pool) == 0);

struct canmic_reqhandler_ops {
    int32_t (*create)(canmic_reqhandler_t *rh, const canmic_reqhandler_hooks *hooks,
                      const uint8_t *bitmap_format, int32_t major, uint8_t minor);
    int32_t (*destroy)(canmic_reqhandler_t *rh);
    int32_t (*request)(canmic_reqhandler_t *rh, uint8_t side, const uint8_t *frame, uint8_t length);
    int32_t (*response)(canmic_reqhandler_t *rh, uint8_t *buf, uint8_t *bufsiz);
    int32_t (*timeout)(canmic_reqhandler_t *rh, uint8_t side);
    int32_t (*doorbell)(canmic_reqhandler_t *rh, uint8_t *db, uint8_t *dbsiz);
    int32_t (*watchdog)(canmic_reqhandler_t *rh, canmic_state *stat, uint8_t *statsiz);
    int32_t (*authorize)(canmic_reqhandler_t *rh, int32_t *retval);
    int32_t (*uninit)(canmic_reqhandler_t *rh, uint8_t side, int32_t wipe);
    int32_t (*undo_block)(canmic_reqhandler_t *rh, uint8_t side, uint8_t block);
    int32_t (*get_state)(canmic_reqhandler_t *rh, canmic_state *state);
    int32_t (*set_dirty_flag)(canmic_reqhandler_t *rh, uint8_t side, uint8_t block, uint8_t dirty);
    int32_t (*set_dirty_flags)(canmic_reqhandler_t *rh, uint8_t side, const uint8_t *dirty,
                               size_t count);
    int32_t (*set_client_owner)(canmic_reqhandler_t *rh, uint8_t block, uint8_t flag);
    int32_t (*set_peer)(canmic_reqhandler_t *rh, uint8_t node);
    int32_t (*get_peer)(canmic_reqhandler_t *rh, uint8_t *peer);
    int32_t (*set_side)(canmic_reqhandler_t *rh, uint8_t side);
    int32_t (*show)(canmic_reqhandler_t *rh, uint8_t block);
    int32_t (*show_dirty)(canmic_reqhandler_t *rh);
    int32_t (*show_transaction)(canmic_reqhandler_t *rh);
    int32_t (*show_owner)(canmic_reqhandler_t *rh, uint8_t first, uint8_t last);
    int32_t (*write_block)(canmic_reqhandler_t *rh, int32_t custom, uint8_t block,
                           const uint8_t *data, uint8_t length);
    int32_t (*read_block)(canmic_reqhandler_t *rh, int32_t custom, uint8_t block, uint8_t *buf,
                          uint8_t *bufsiz);
};

// What the server holds beside the record; each slot forwards to the
// operation of the same name above.
struct canmic_generic_reqhandler_ops {
    int32_t (*request)(void *obj, uint8_t side, const uint8_t *frame, uint8_t length);
    int32_t (*response)(void *obj, uint8_t *buf, uint8_t *bufsiz);
    int32_t (*timeout)(void *obj, uint8_t side);
    int32_t (*doorbell)(void *obj, uint8_t *db, uint8_t *dbsiz);
    int32_t (*watchdog)(void *obj, canmic_state *stat, uint8_t *statsiz);
    int32_t (*uninit)(void *obj, uint8_t side, int32_t wipe);
    int32_t (*undo_block)(void *obj, uint8_t side, uint8_t block);
    int32_t (*set_dirty_flags)(void *obj, uint8_t side, const uint8_t *dirty, size_t count);
    int32_t (*set_peer)(void *obj, uint8_t node);
    int32_t (*get_peer)(void *obj, uint8_t *peer);
    int32_t (*set_side)(void *obj, uint8_t side);
    // The length is narrowed to 8 bits on the way.
    int32_t (*write_block)(void *obj, int32_t custom, uint8_t block, const uint8_t *data,
                           uint32_t length);
    int32_t (*read_block)(void *obj, int32_t custom, uint8_t block, uint8_t *buf, uint8_t *bufsiz);
};

// {obj, ops} pair, copied by value.
struct canmic_generic_reqhandler {
    void *obj;
    const canmic_generic_reqhandler_ops *ops;
};

extern "C" const canmic_reqhandler_ops iCanmicRequestHandler;
extern "C" const canmic_generic_reqhandler_ops iCanmicGenericRequestHandler;
