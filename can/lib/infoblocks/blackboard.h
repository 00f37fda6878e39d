// Per-side exchange slots and the server's three mailboxes of one CANMIC.
#pragma once

#include <cstddef>
#include <cstdint>

#include "frame.h"
#include "mutex.h"

// Peer codes under which messages are handed to the server, besides the sides 1 and 2.
constexpr uint8_t PEER_DIRTY = 253;  // the dirty bitmap
constexpr uint8_t PEER_REMOTE = 254; // a block that arrived from the peer node
constexpr uint8_t PEER_SELF = 255;   // this node's own block, to go to the peer node

constexpr size_t IB_PEER_BLOCK_MAX = 7; // a peer-node block is at most 7 bytes

// Slot state byte: bits 0-1 the exchange state, bits 2-3 the mask.
constexpr uint8_t IB_SLOT_STATE_BITS = 0x03;
// The exchange state is two bits: the side's (set when it claims the slot,
// cleared when it hands the slot back) and the server's (set when it takes the
// request, cleared when it hands back the response).
enum ib_slot_state : uint8_t {
    IB_SLOT_FREE = 0,      // no exchange in progress
    IB_SLOT_POSTED = 1,    // the side's bit: its request waits, or (both mask bits) the answer
    IB_SLOT_LEFT_OVER = 2, // the server's bit alone, after a failed hand-back; clean_slot waits
    IB_SLOT_SERVING = 3,   // both bits: the server has taken the request and works on it
};
constexpr uint8_t IB_SLOT_SIDE_BIT = IB_SLOT_POSTED;
constexpr uint8_t IB_SLOT_SERVER_BIT = IB_SLOT_LEFT_OVER;
constexpr uint8_t IB_SLOT_MASK_SHIFT = 2;
constexpr uint8_t IB_SLOT_MASK_BITS = 0x0C;

struct blackboard_slot_t {
    uint8_t req_size;              // 0 once the server has taken the request
    uint8_t req[IB_FRAME_MAX];
    uint8_t resp_size;
    uint8_t resp[IB_FRAME_MAX];
    uint32_t seq;                  // clean_slot calls on this slot
    uint8_t age;                   // fairness counter when both sides wait
    uint8_t state;                 // exchange state | mask << 2
};

struct blackboard_peer_slot_t {
    uint8_t length;                // bytes of the waiting block; 0: nothing waiting
    uint8_t data[IB_PEER_BLOCK_MAX];
};

struct blackboard_t {
    infoblock_mutex_t mutex;       // "blackboard mutex"; guards everything below
    blackboard_slot_t slot[2];     // side 1, side 2
    blackboard_peer_slot_t remote; // PEER_REMOTE mailbox
    blackboard_peer_slot_t self;   // PEER_SELF mailbox
    uint8_t dirty_count;
    uint8_t dirty_bits[IB_BITMAP_BYTES];
};

struct infoblock_blackboard_ops {
    int32_t (*create)(blackboard_t *bb);
    int32_t (*destroy)(blackboard_t *bb);
    blackboard_slot_t *(*at)(blackboard_t *bb, uint8_t peer);
    int32_t (*claim_slot)(blackboard_t *bb, uint8_t peer);
    // *bufsiz: in the room of buf, out the length handed out.
    int32_t (*claim)(blackboard_t *bb, uint8_t *peer, uint8_t *buf, uint8_t *bufsiz);
    int32_t (*renounce)(blackboard_t *bb, uint8_t peer, const uint8_t *buf, size_t len);
    int32_t (*renounce_slot)(blackboard_t *bb, uint8_t peer);
    int32_t (*dirty)(blackboard_t *bb, uint8_t block);
    int32_t (*put_slot)(blackboard_t *bb, int32_t lock, uint8_t code, const uint8_t *buf,
                        size_t bufsiz);
    int32_t (*clean_slot)(blackboard_t *bb, uint8_t peer, uint32_t tries);
    int32_t (*copy_slot)(blackboard_t *bb, uint8_t peer, uint8_t *req, uint8_t *resp, size_t siz);
};

extern "C" const infoblock_blackboard_ops iBlackboard;
