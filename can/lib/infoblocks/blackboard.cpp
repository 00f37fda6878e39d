// Per-side exchange slots and the server's mailboxes, under one mutex.
#include "blackboard.h"

#include <algorithm>
#include <cstring>

#include "result.h"
#include "sys.h"

namespace {

constexpr uint8_t MASK_SIDE = 1;   // set when the side claims the slot
constexpr uint8_t MASK_SERVER = 2; // set when the server takes the request

uint8_t slot_state(const blackboard_slot_t *s) { return s->state & IB_SLOT_STATE_BITS; }
uint8_t slot_mask(const blackboard_slot_t *s) {
    return (s->state & IB_SLOT_MASK_BITS) >> IB_SLOT_MASK_SHIFT;
}

void bb_lock(blackboard_t *bb) { IB_ASSERT(iMutex.lock(&bb->mutex)); }
void bb_unlock(blackboard_t *bb) { IB_ASSERT(iMutex.unlock(&bb->mutex)); }

int32_t create(blackboard_t *bb) {
    IB_ASSERT(!bb);
    std::memset(bb, 0, sizeof(*bb));
    IB_ASSERT(iMutex.create(&bb->mutex, "blackboard mutex"));
    return INFOBLOCK_OS_SUCCESS;
}

int32_t destroy(blackboard_t *bb) {
    IB_ASSERT(!bb);
    IB_ASSERT(iMutex.destroy(&bb->mutex));
    return INFOBLOCK_OS_SUCCESS;
}

blackboard_slot_t *at(blackboard_t *bb, uint8_t peer) {
    IB_ASSERT(!bb);
    if (peer != IB_SIDE_EM && peer != IB_SIDE_CLIENT)
        return nullptr;
    return &bb->slot[peer - 1];
}

int32_t claim_slot_nolock(blackboard_t *bb, uint8_t peer) {
    blackboard_slot_t *s = at(bb, peer);
    if (!s)
        return INFOBLOCK_OS_TIMEOUT;
    if (slot_state(s) != IB_SLOT_FREE) {
        IB_TRACE(1, "SEQ (%u): idx %hhu state %hhx cmp %hhx\n", s->seq, peer, slot_state(s),
                 static_cast<uint8_t>(IB_SLOT_FREE));
        return INFOBLOCK_OS_TIMEOUT;
    }
    s->age = 0;
    s->state = static_cast<uint8_t>(s->state | IB_SLOT_SIDE_BIT | (MASK_SIDE << IB_SLOT_MASK_SHIFT));
    return INFOBLOCK_OS_SUCCESS;
}

int32_t claim_slot(blackboard_t *bb, uint8_t peer) {
    IB_ASSERT(!bb);
    bb_lock(bb);
    int32_t rc = claim_slot_nolock(bb, peer);
    bb_unlock(bb);
    return rc;
}

void claim_nolock_peer(blackboard_peer_slot_t *p, uint8_t *buf, uint8_t *bufsiz) {
    // The block as it was stored, never padded: a short peer block must reach
    // the server short, or it would be taken for a whole one.
    if (*bufsiz > p->length)
        *bufsiz = p->length;
    std::memcpy(buf, p->data, *bufsiz);
    IB_TRACE_DUMP(3, "block: ", buf, *bufsiz);
    p->length = 0;
    std::memset(p->data, 0, sizeof(p->data));
}

void claim_nolock_dirty(blackboard_t *bb, uint8_t *buf, uint8_t *bufsiz) {
    if (*bufsiz > IB_BITMAP_BYTES)
        *bufsiz = IB_BITMAP_BYTES;
    std::memcpy(buf, bb->dirty_bits, *bufsiz);
    IB_TRACE_DUMP(3, "dirty: ", bb->dirty_bits, sizeof(bb->dirty_bits));
    std::memset(bb->dirty_bits, 0, sizeof(bb->dirty_bits));
    bb->dirty_count = 0;
}

bool eligible(const blackboard_slot_t *s) { return slot_state(s) == IB_SLOT_POSTED && s->req_size != 0; }

int32_t claim_nolock(blackboard_t *bb, uint8_t *peer, uint8_t *buf, uint8_t *bufsiz) {
    IB_ASSERT(!bb || !buf || !bufsiz);
    if (bb->remote.length) {
        *peer = PEER_REMOTE;
        claim_nolock_peer(&bb->remote, buf, bufsiz);
        return INFOBLOCK_OS_SUCCESS;
    }
    if (bb->self.length) {
        *peer = PEER_SELF;
        claim_nolock_peer(&bb->self, buf, bufsiz);
        return INFOBLOCK_OS_SUCCESS;
    }
    if (bb->dirty_count) {
        *peer = PEER_DIRTY;
        claim_nolock_dirty(bb, buf, bufsiz);
        return INFOBLOCK_OS_SUCCESS;
    }

    blackboard_slot_t *s0 = &bb->slot[0];
    blackboard_slot_t *s1 = &bb->slot[1];
    uint8_t side;
    if (eligible(s0)) {
        s0->age++;
        side = IB_SIDE_EM;
        if (eligible(s1)) {
            // The side that lost the last contest carries the higher age; a tie goes to side 2.
            s1->age++;
            if (!(s0->age > s1->age))
                side = IB_SIDE_CLIENT;
        }
    } else if (eligible(s1)) {
        s1->age++;
        side = IB_SIDE_CLIENT;
    } else {
        return INFOBLOCK_OS_TIMEOUT;
    }

    blackboard_slot_t *s = &bb->slot[side - 1];
    *peer = side;
    uint8_t n = std::min(*bufsiz, s->req_size);
    std::memcpy(buf, s->req, n);
    *bufsiz = n;
    s->age = 0;
    s->req_size = 0;
    s->state = static_cast<uint8_t>(s->state | IB_SLOT_SERVER_BIT | (MASK_SERVER << IB_SLOT_MASK_SHIFT));
    return INFOBLOCK_OS_SUCCESS;
}

int32_t claim(blackboard_t *bb, uint8_t *peer, uint8_t *buf, uint8_t *bufsiz) {
    IB_ASSERT(!bb);
    bb_lock(bb);
    int32_t rc = claim_nolock(bb, peer, buf, bufsiz);
    bb_unlock(bb);
    return rc;
}

// A hand-back ties to the exchange the side started only when both mask bits are
// set; a wrong one still clears its bit, so a slot that went wrong drifts to free.
int32_t renounce_slot_nolock(blackboard_t *bb, uint8_t peer, uint8_t cmp, uint8_t clear) {
    blackboard_slot_t *s = &bb->slot[peer - 1];
    int32_t rc = INFOBLOCK_OS_SUCCESS;
    if (!(slot_state(s) == cmp && slot_mask(s) == (MASK_SIDE | MASK_SERVER))) {
        IB_TRACE(1, "Seq (%u): idx %hhu state %hhx mask %hhx cmp %hhx\n\n", s->seq, peer,
                 slot_state(s), slot_mask(s), cmp);
        rc = INFOBLOCK_OS_TIMEOUT;
    }
    s->state = static_cast<uint8_t>(s->state & ~clear);
    return rc;
}

int32_t renounce(blackboard_t *bb, uint8_t peer, const uint8_t *buf, size_t len) {
    IB_ASSERT(!bb || !buf);
    if (peer != IB_SIDE_EM && peer != IB_SIDE_CLIENT)
        return INFOBLOCK_OS_TIMEOUT;
    bb_lock(bb);
    int32_t rc = renounce_slot_nolock(bb, peer, IB_SLOT_SERVING, IB_SLOT_SERVER_BIT);
    if (rc == INFOBLOCK_OS_SUCCESS) {
        blackboard_slot_t *s = &bb->slot[peer - 1];
        size_t n = std::min(len, IB_FRAME_MAX);
        std::memcpy(s->resp, buf, n);
        s->resp_size = static_cast<uint8_t>(n);
    }
    bb_unlock(bb);
    return rc;
}

int32_t renounce_slot(blackboard_t *bb, uint8_t peer) {
    IB_ASSERT(!bb);
    if (peer != IB_SIDE_EM && peer != IB_SIDE_CLIENT)
        return INFOBLOCK_OS_TIMEOUT;
    bb_lock(bb);
    int32_t rc = renounce_slot_nolock(bb, peer, IB_SLOT_POSTED, IB_SLOT_SIDE_BIT);
    bb_unlock(bb);
    return rc;
}

int32_t dirty(blackboard_t *bb, uint8_t block) {
    IB_ASSERT(!bb);
    bb_lock(bb);
    IB_TRACE_DUMP(3, "dirty before: ", bb->dirty_bits, sizeof(bb->dirty_bits));
    bb->dirty_bits[block / 8] = static_cast<uint8_t>(bb->dirty_bits[block / 8] | (1u << (block % 8)));
    // Saturates rather than wrapping: a count that wrapped to 0 would leave the
    // marked bits unannounced until the next call.
    if (bb->dirty_count != UINT8_MAX)
        bb->dirty_count++;
    IB_TRACE_DUMP(3, "dirty after: ", bb->dirty_bits, sizeof(bb->dirty_bits));
    bb_unlock(bb);
    return INFOBLOCK_OS_SUCCESS;
}

int32_t put_slot(blackboard_t *bb, int32_t lock, uint8_t code, const uint8_t *buf, size_t bufsiz) {
    IB_ASSERT(!bb || !buf || !bufsiz);
    blackboard_peer_slot_t *p;
    if (code == PEER_REMOTE)
        p = &bb->remote;
    else if (code == PEER_SELF)
        p = &bb->self;
    else
        return INFOBLOCK_OS_TIMEOUT;
    size_t n = std::min(bufsiz, IB_PEER_BLOCK_MAX);
    if (lock)
        bb_lock(bb);
    std::memcpy(p->data, buf, n);
    p->length = static_cast<uint8_t>(n);
    if (lock)
        bb_unlock(bb);
    return INFOBLOCK_OS_SUCCESS;
}

// Called with the mutex held. It lets go of the mutex while it sleeps: the
// server's hand-back of a late answer, which is what clears the bit, needs it.
// Were it held through the rounds, a request that comes while the server is
// still finishing the previous exchange (just after a slow cycle) would always
// wait the rounds out and be dropped, and the server and the other side would
// stand still meanwhile.
int32_t clean_slot_nolock(blackboard_t *bb, uint8_t peer, uint32_t tries) {
    blackboard_slot_t *s = at(bb, peer);
    if (!s)
        return INFOBLOCK_OS_TIMEOUT;
    s->seq++;
    int32_t rc = INFOBLOCK_OS_SUCCESS;
    uint32_t rounds = 0;
    while (s->state & IB_SLOT_SERVER_BIT) {
        bb_unlock(bb);
        iSys.msleep(1);
        bb_lock(bb);
        rounds++;
        if (rounds > tries) {
            IB_TRACE(1, "Seq (%u): idx %hhu state %hhx\n\n", s->seq, peer, slot_state(s));
            rc = INFOBLOCK_OS_TIMEOUT;
            break;
        }
    }
    s->req_size = 0;
    std::memset(s->req, 0, sizeof(s->req));
    s->resp_size = 0;
    std::memset(s->resp, 0, sizeof(s->resp));
    s->state = static_cast<uint8_t>(s->state & ~(IB_SLOT_STATE_BITS | IB_SLOT_MASK_BITS));
    return rc;
}

int32_t clean_slot(blackboard_t *bb, uint8_t peer, uint32_t tries) {
    IB_ASSERT(!bb);
    bb_lock(bb);
    int32_t rc = clean_slot_nolock(bb, peer, tries);
    bb_unlock(bb);
    return rc;
}

int32_t copy_slot(blackboard_t *bb, uint8_t peer, uint8_t *req, uint8_t *resp, size_t siz) {
    IB_ASSERT(!bb || !req || !resp || siz > (5+64));
    blackboard_slot_t *s = at(bb, peer);
    if (!s)
        return INFOBLOCK_OS_TIMEOUT;
    std::memcpy(req, s->req, siz);
    std::memcpy(resp, s->resp, siz);
    return INFOBLOCK_OS_SUCCESS;
}

}  // namespace

extern "C" const infoblock_blackboard_ops iBlackboard = {
    .create = create,
    .destroy = destroy,
    .at = at,
    .claim_slot = claim_slot,
    .claim = claim,
    .renounce = renounce,
    .renounce_slot = renounce_slot,
    .dirty = dirty,
    .put_slot = put_slot,
    .clean_slot = clean_slot,
    .copy_slot = copy_slot,
};
