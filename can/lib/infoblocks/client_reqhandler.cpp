/*
 * Tracks one controller node for the management side: a cached copy of its info blocks, its
 * handshake state, and at most one request under way. request builds a frame from its arguments or
 * the cache, checks it against the state and leaves it in req for get_req to copy out; response or
 * timeout must then end it before the next request. OK answers to STARTINIT and STOPINIT move the
 * node to INITIALIZING and INITIALIZED, while a fatal code, repeated time-outs or a long silence
 * move it to ERROR. Two tables at the end expose the functions, one typed, one taking void
 * pointers.
 */
#include "client_reqhandler.h"

#include <cstring>

#include "client.h"
#include "result.h"
#include "sys.h"

namespace {

// The codes set_error turns into the ERROR state. A checksum failure or a refused permission is
// not among them, so it leaves state, error and timestamp as they were.
constexpr uint8_t FATAL_CODES[] = {IB_STATUS_TIMEOUT, IB_STATUS_FW_HW_FAILURE,
                                           IB_STATUS_STATE};

// The time kept here is what watchdog measures the node's silence from.
void stamp(client_reqhandler_t *rh) {
    iSys.timestamp(&rh->timestamp);
    IB_TRACE(3, "timestamp %u\n", rh->timestamp);
}

int32_t set_state(client_reqhandler_t *rh, uint8_t state) {
    rh->state = state;
    // The cause of an ERROR stays readable until the node accepts a new STARTINIT; no other
    // transition clears it.
    if (state == IB_STATE_INITIALIZING)
        rh->error = 0;
    IB_TRACE(IB_ALWAYS, "Client %02X: INFOBLOCKS %s\n", rh->id, iSys.state_name(state));
    stamp(rh);
    return INFOBLOCK_OS_SUCCESS;
}

// Only a time-out, a node failure or a state mismatch puts the node in ERROR;
// everything else is reported and the node carries on.
int32_t set_error(client_reqhandler_t *rh, int32_t code) {
    bool fatal = false;
    for (uint8_t c : FATAL_CODES)
        fatal = fatal || code == c;
    if (fatal) {
        rh->error = static_cast<uint8_t>(code);
        rh->state = IB_STATE_ERROR;
        IB_TRACE(IB_ALWAYS, "Client %02X: INFOBLOCKS %s (%s)\n", rh->id,
                 iSys.state_name(rh->state), iSys.error_name(code));
        stamp(rh);
    } else if (code != 0) {
        IB_TRACE(IB_ALWAYS, "Client %02X: Error %s, continue as INITIALIZED\n", rh->id,
                 iSys.error_name(code));
    }
    return INFOBLOCK_OS_SUCCESS;
}

// A length of zero is what marks "no request pending". The bytes in req stay, and response still
// dumps them after the drop.
void drop(client_reqhandler_t *rh) { rh->reqlen = 0; }

// A request frame never passes 69 bytes.
int32_t append(client_reqhandler_t *rh, const uint8_t *bytes, size_t count) {
    // count is a size_t, so the sum cannot wrap at 255, and a frame that would grow too long is
    // left as it was.
    if (rh->reqlen + count > IB_FRAME_MAX)
        return INFOBLOCK_OS_NOSPACE;
    memcpy(rh->req + rh->reqlen, bytes, count);
    rh->reqlen = static_cast<uint8_t>(rh->reqlen + count);
    return INFOBLOCK_OS_SUCCESS;
}

int32_t append_byte(client_reqhandler_t *rh, uint8_t byte) { return append(rh, &byte, 1); }

int32_t append_fields(client_reqhandler_t *rh, uint8_t op, uint32_t arg, uint8_t len) {
    int32_t rc = INFOBLOCK_OS_SUCCESS;
    switch (op) {
    case IB_OP_READ:
        rc = append_byte(rh, static_cast<uint8_t>(arg));
        if (rc == INFOBLOCK_OS_SUCCESS)
            rc = append_byte(rh, len);
        break;
    case IB_OP_WRITE: {
        rc = append_byte(rh, static_cast<uint8_t>(arg));
        // This length byte is a placeholder: the real count is known only after the gather below,
        // which overwrites it. The caller's len plays no part in a WRITE.
        if (rc == INFOBLOCK_OS_SUCCESS)
            rc = append_byte(rh, IB_DATA_MAX);
        if (rc != INFOBLOCK_OS_SUCCESS)
            break;
        // The data is whatever the cache holds, gathered straight into the frame.
        uint8_t lenpos = static_cast<uint8_t>(rh->reqlen - 1);
        uint8_t n = IB_DATA_MAX;
        // gather is told it may fill IB_DATA_MAX bytes, so that much room must be left whatever
        // the block really holds.
        if (rh->reqlen + n > IB_FRAME_MAX)
            return INFOBLOCK_OS_NOSPACE;
        rc = iInfoBlockPool.gather(&rh->pool, static_cast<uint8_t>(arg), rh->req + rh->reqlen, &n);
        if (rc != INFOBLOCK_OS_SUCCESS)
            break;
        // With op, block and length in bytes 0 to 2, lenpos is 2 and the data starts at 3; a block
        // of 5 cached bytes gives req[2] = 5 and reqlen = 8.
        rh->req[lenpos] = n;
        rh->reqlen = static_cast<uint8_t>(rh->reqlen + n);
        break;
    }
    case IB_OP_STARTINIT:
        // A pair without an owner, or an owner without a protection list, sends STARTINIT with no
        // fields. The owner's list may be up to 128 bytes, more than a frame holds; append then
        // answers NOSPACE and the request is not built.
        if (rh->owner && rh->owner->protect_rle_len)
            rc = append(rh, rh->owner->protect_rle, rh->owner->protect_rle_len);
        break;
    case IB_OP_STOPINIT:
        rc = append_byte(rh, len);
        break;
    case IB_OP_FRUREAD: {
        // The offset travels low byte first in three bytes: 0x012345 goes out as 45 23 01. Bits 24
        // to 31 are not sent, so offsets must stay below 0x1000000.
        const uint8_t fields[4] = {static_cast<uint8_t>(arg), static_cast<uint8_t>(arg >> 8),
                                   static_cast<uint8_t>(arg >> 16), len};
        rc = append(rh, fields, sizeof fields);
        break;
    }
    default:
        break;
    }
    return rc;
}

// Refuses, before anything is sent, what the node's state does not allow.
void authorize(client_reqhandler_t *rh, int32_t *retval) {
    uint8_t op = rh->req[0];
    *retval = IB_STATUS_OK;
    IB_TRACE(1, "AUTHORIZE op: %d client error: %x state: %x\n", op, rh->error, rh->state);
    switch (op) {
    case IB_OP_READ:
    case IB_OP_DIRTY:
        // Reading needs a finished handshake. STARTINIT, by contrast, falls to the default case
        // and passes in every state, which is how a node in ERROR can be brought back.
        if (rh->state != IB_STATE_INITIALIZED)
            *retval = IB_STATUS_STATE;
        break;
    case IB_OP_WRITE: {
        uint8_t block = rh->req[1];
        // Tested before the state, so a write to block 0 or to 240 through 254 answers PERMISSION
        // even on an UNINITIALIZED node. Block 255 is not in the refused range. During
        // INITIALIZING writes pass, as the handshake has to push the cache.
        if (block == 0 || (block >= 240 && block <= 254))
            *retval = IB_STATUS_PERMISSION;
        else if (rh->state == IB_STATE_UNINITIALIZED)
            *retval = IB_STATUS_STATE;
        break;
    }
    case IB_OP_STOPINIT:
        if (rh->state != IB_STATE_INITIALIZING)
            *retval = IB_STATUS_STATE;
        break;
    default:
        break;
    }
    if (*retval != IB_STATUS_OK) {
        IB_TRACE(1, "retval %x\n", *retval);
        drop(rh);
    }
}

// A WRITE about to go out carries the block's one-shot requests (resets) once;
// the cache keeps the block as the node will, so that no later handshake,
// which pushes what the cache holds, asks for them again.
void forget_one_shot(client_reqhandler_t *rh) {
    uint8_t block = rh->req[1];
    if (rh->req[2] == 0)
        return;
    // The first data byte sits at req[3], after op, block and length. If the stored form equals
    // the byte sent, there is nothing to forget. Only the cache changes here; the sealed frame
    // keeps the request.
    uint8_t first = ib_stored_first_byte(block, rh->req[3]);
    if (first == rh->req[3])
        return;
    uint8_t one = 1;
    if (iInfoBlockPool.scatter(&rh->pool, block, &first, &one) == INFOBLOCK_OS_SUCCESS)
        IB_TRACE(1, "block %d: one-shot request sent, kept as %02x\n", block, first);
}

// Starts the node with an empty cache, for both create and reset. The state changes only if the
// pool could be created.
int32_t make_pool(client_reqhandler_t *rh) {
    memset(rh->content, 0, sizeof rh->content);
    memset(rh->index, 0, sizeof rh->index);
    int32_t rc = iInfoBlockPool.create(&rh->pool, IB_POOL_CHUNK_SIZE, rh->content,
                                       sizeof rh->content, rh->index, IB_POOL_INDEX_SIZE);
    if (rc != INFOBLOCK_OS_SUCCESS)
        return rc;
    return set_state(rh, IB_STATE_UNINITIALIZED);
}

// owner is kept as a plain pointer and may be null; it is never freed here. The fields are set
// before make_pool because its state change already logs the id.
int32_t create(client_reqhandler_t *rh, client_t *owner, uint8_t id, uint8_t version_major,
               uint8_t version_minor) {
    // IB_ASSERT takes the condition that must not hold, here and in the functions below.
    IB_ASSERT(!rh);
    memset(rh, 0, sizeof *rh);
    rh->owner = owner;
    rh->id = id;
    rh->version_major = version_major;
    rh->version_minor = version_minor;
    IB_TRACE(3, "create %d.%x\n", version_major, version_minor);
    return make_pool(rh);
}

int32_t destroy(client_reqhandler_t *rh) {
    IB_TRACE(3, "destroy\n");
    return iInfoBlockPool.destroy(&rh->pool);
}

// Two results come back: the return value tells whether the frame could be built, *retval whether
// it may be sent. A refusal returns INFOBLOCK_OS_SUCCESS with a status other than OK and nothing
// pending, so callers must look at both.
int32_t request(client_reqhandler_t *rh, uint8_t op, uint32_t arg, uint8_t len, int32_t *retval) {
    IB_ASSERT(!rh);
    if (len > IB_DATA_MAX) {
        *retval = IB_STATUS_INVALID_ARGS;
        drop(rh);
        return INFOBLOCK_OS_SUCCESS;
    }
    // The old request is dropped along with the new one. If a caller forgets to end request A,
    // request B fails with STATE, and a repeated B then goes through.
    if (rh->reqlen) {
        IB_TRACE(IB_ALWAYS, "Another request is pending\n");
        *retval = IB_STATUS_STATE;
        drop(rh);
        return INFOBLOCK_OS_SUCCESS;
    }
    *retval = IB_STATUS_CHECKSUM;
    drop(rh);
    int32_t rc = append_byte(rh, op);
    if (rc == INFOBLOCK_OS_SUCCESS)
        rc = append_fields(rh, op, arg, len);
    if (rc == INFOBLOCK_OS_SUCCESS) {
        // Sealing works on a size_t length and may change it, so the result is copied back into
        // the one-byte reqlen.
        size_t len = rh->reqlen;
        rc = ib_frame_seal(rh->req, &len);
        rh->reqlen = static_cast<uint8_t>(len);
    }
    if (rc != INFOBLOCK_OS_SUCCESS) {
        drop(rh);
        return rc;
    }
    IB_TRACE_DUMP(1, "REQUEST:", rh->req, rh->reqlen);
    IB_ASSERT(!rh->reqlen);
    // Runs on the finished frame because it reads op and block out of req. The one-shot step must
    // follow it: a refused WRITE never leaves, so its request has to stay in the cache.
    authorize(rh, retval);
    if (op == IB_OP_WRITE && *retval == IB_STATUS_OK)
        forget_one_shot(rh);
    return INFOBLOCK_OS_SUCCESS;
}

// *retval gets the node's status or the reason the answer was rejected; the return value reports
// only failures of the cache. An answer with no request pending counts as a state mismatch and
// puts the node in ERROR.
int32_t response(client_reqhandler_t *rh, const uint8_t *buf, uint8_t bufsiz, int32_t *retval) {
    IB_ASSERT(!rh);
    // The length is whatever arrived from the network, so an empty datagram is
    // a short frame, not a programming error.
    IB_ASSERT(!buf || !retval);
    if (!rh->reqlen) {
        IB_TRACE(IB_ALWAYS, "No request is pending\n");
        *retval = IB_STATUS_STATE;
        return set_error(rh, IB_STATUS_STATE);
    }
    // Both the silence clock and the time-out count restart before the frame is checked: even a
    // damaged answer shows that the node is still talking.
    stamp(rh);
    IB_TRACE_DUMP(1, "RESPONSE:", buf, bufsiz);
    rh->timeouts = 0;
    if (bufsiz < IB_FRAME_MIN) {
        IB_TRACE(IB_ALWAYS, "not a valid packet size\n");
        // It ends the request like any answer that fails its checks: left
        // pending, the request would make the node's next one fail.
        drop(rh);
        *retval = IB_STATUS_INVALID_ARGS;
        return set_error(rh, IB_STATUS_INVALID_ARGS);
    }
    // Taken before the drop, since the answer does not say which request it belongs to; the
    // handling below depends on these bytes of the request.
    uint8_t op = rh->req[0];
    uint8_t block = rh->req[1];
    uint8_t reqlen = rh->reqlen;
    // READ and FRUREAD name the most bytes they take; a longer body is another
    // request's answer (one that came late), not this one's.
    unsigned asked = op == IB_OP_READ ? rh->req[2] : op == IB_OP_FRUREAD ? rh->req[4] : 0;
    drop(rh);

    if (op == IB_OP_READ || op == IB_OP_FRUREAD) {
        // The medium may deliver the frame padded with bytes of 255.
        unsigned n = buf[1];
        // An answer is status, length, n body bytes and two trailing bytes, n + 4 in all. For n =
        // 16 a datagram of 19 bytes is refused (16 + 3 >= 19), while one of 24 passes and is cut
        // to 20, so that the padding stays out of the frame check.
        if (n + 3 >= bufsiz || n > asked) {
            IB_TRACE(IB_ALWAYS, "not a valid packet size\n");
            *retval = IB_STATUS_INVALID_ARGS;
            return set_error(rh, IB_STATUS_INVALID_ARGS);
        }
        IB_TRACE(1, "shrink bufsiz %d to %d\n", bufsiz, n + 4);
        bufsiz = static_cast<uint8_t>(n + 4);
        // The owner's recorded length must shrink too, or its view of the last response would
        // still include the padding.
        if (rh->owner)
            rh->owner->rsplen = bufsiz;
    }

    if (!ib_frame_valid(buf, bufsiz)) {
        IB_TRACE(IB_ALWAYS, "CHECKSUM ERROR\n");
        IB_TRACE_DUMP(IB_ALWAYS, "REQ:  ", rh->req, reqlen);
        IB_TRACE_DUMP(IB_ALWAYS, "RESP: ", buf, bufsiz);
        *retval = IB_STATUS_CHECKSUM;
        return set_error(rh, IB_STATUS_CHECKSUM);
    }

    *retval = buf[0];
    // The node's own status goes through the same fatal test, so a node that answers STATE ends up
    // in ERROR, while one that answers PERMISSION is only logged.
    if (buf[0] != IB_STATUS_OK) {
        IB_TRACE(IB_ALWAYS, "ERROR RESPONSE\n");
        IB_TRACE_DUMP(IB_ALWAYS, "REQ:  ", rh->req, reqlen);
        IB_TRACE_DUMP(IB_ALWAYS, "RESP: ", buf, bufsiz);
        return set_error(rh, buf[0]);
    }

    switch (op) {
    case IB_OP_STARTINIT:
        return set_state(rh, IB_STATE_INITIALIZING);
    case IB_OP_STOPINIT:
        return set_state(rh, IB_STATE_INITIALIZED);
    case IB_OP_READ: {
        uint8_t n = static_cast<uint8_t>(bufsiz - 4);
        // The answer is the whole block: a shorter one than the cache holds
        // must not leave the old tail behind it.
        if (n < rh->pool.size[block]) {
            int32_t rc = iInfoBlockPool.release(&rh->pool, block);
            if (rc != INFOBLOCK_OS_SUCCESS)
                return rc;
        }
        // An empty block has nothing to scatter; if the cache held bytes for it, the release above
        // has already removed them.
        if (n == 0)
            return INFOBLOCK_OS_SUCCESS;
        return iInfoBlockPool.scatter(&rh->pool, block, buf + 2, &n);
    }
    default:
        return INFOBLOCK_OS_SUCCESS;
    }
}

// Ends the pending request without an answer. An INITIALIZED node survives two time-outs in a row
// and goes to ERROR on the third, response having zeroed the count at each answer; in any other
// state the first one is enough.
int32_t timeout(client_reqhandler_t *rh) {
    IB_ASSERT(!rh);
    drop(rh);
    rh->timeouts++;
    IB_TRACE(3, "Client %x: timeout %d\n", rh->id, rh->timeouts);
    if (rh->state == IB_STATE_INITIALIZED) {
        if (rh->timeouts < 3)
            return INFOBLOCK_OS_SUCCESS;
        IB_TRACE(IB_ALWAYS, "Client %02X: CANMIC communication failed %d times in a row\n", rh->id,
                 3);
        return set_error(rh, IB_STATUS_FW_HW_FAILURE);
    }
    IB_TRACE(IB_ALWAYS,
             "Client %02X: CANMIC communication failed while client is not fully initialized\n",
             rh->id);
    return set_error(rh, IB_STATUS_STATE);
}

// A doorbell leaves the pair untouched: it does not restart the silence clock, so only answers
// keep the watchdog quiet.
int32_t doorbell(client_reqhandler_t *rh, uint8_t /*bits*/) {
    IB_ASSERT(!rh);
    return INFOBLOCK_OS_SUCCESS;
}

constexpr uint32_t SILENCE_MS = 29990;

int32_t watchdog(client_reqhandler_t *rh) {
    IB_ASSERT(!rh);
    uint32_t d = 0;
    iSys.timesince(&d, rh->timestamp);
    // Before the first handshake no answers are expected, so silence means nothing yet.
    if (rh->state == IB_STATE_UNINITIALIZED)
        return INFOBLOCK_OS_SUCCESS;
    // A failed node is reported once; without this exit the same failure would be logged again
    // after each further silence.
    if (rh->state == IB_STATE_ERROR || rh->error) {
        IB_TRACE(3, "Client %x: state %x error %x\n", rh->id, rh->state, rh->error);
        return INFOBLOCK_OS_SUCCESS;
    }
    // Each answer restarts the clock, so during a handshake this limits the gap since the last
    // one, not the handshake's total length.
    if (d > SILENCE_MS) {
        if (rh->state == IB_STATE_INITIALIZED) {
            IB_TRACE(IB_ALWAYS, "Client %02X: CANMIC went offline\n", rh->id);
            set_error(rh, IB_STATUS_FW_HW_FAILURE);
        } else {
            IB_TRACE(IB_ALWAYS, "Client %02X: Handshake took too long.\n", rh->id);
            set_error(rh, IB_STATUS_TIMEOUT);
        }
    }
    return INFOBLOCK_OS_SUCCESS;
}

// Changes the cache only. The node sees the data when a WRITE request for the block gathers it.
int32_t set_block(client_reqhandler_t *rh, uint8_t block, const uint8_t *buf, uint8_t *bufsiz) {
    IB_ASSERT(!rh);
    IB_ASSERT(!buf || !bufsiz);
    IB_TRACE_DUMP(1, "set_block before:", buf, *bufsiz);
    int32_t rc = iInfoBlockPool.scatter(&rh->pool, block, buf, bufsiz);
    IB_TRACE_DUMP(1, "set_block after:", buf, *bufsiz);
    return rc;
}

int32_t get_block(client_reqhandler_t *rh, uint8_t block, uint8_t *buf, uint8_t *bufsiz) {
    IB_ASSERT(!rh);
    IB_ASSERT(!buf || !bufsiz);
    int32_t rc = iInfoBlockPool.gather(&rh->pool, block, buf, bufsiz);
    IB_TRACE_DUMP(1, "get_block:", buf, *bufsiz);
    return rc;
}

// Drops the block from the cache altogether; earlier contents are not brought back.
int32_t undo_block(client_reqhandler_t *rh, uint8_t block) {
    IB_ASSERT(!rh);
    return iInfoBlockPool.release(&rh->pool, block);
}

int32_t get_id(client_reqhandler_t *rh, uint8_t *id) {
    IB_ASSERT(!rh);
    IB_ASSERT(!id);
    *id = rh->id;
    return INFOBLOCK_OS_SUCCESS;
}

int32_t get_init(client_reqhandler_t *rh, uint8_t *state) {
    IB_ASSERT(!rh);
    IB_ASSERT(!state);
    *state = rh->state;
    return INFOBLOCK_OS_SUCCESS;
}

// Copies the pending frame out without ending the request. *_bufsiz is the room on entry and the
// bytes copied on return: 0 when nothing is pending, and a cut frame when the room is smaller than
// reqlen.
int32_t get_req(client_reqhandler_t *rh, uint8_t *buf, uint8_t *_bufsiz) {
    IB_ASSERT(!rh);
    IB_ASSERT(!buf || !_bufsiz);
    uint8_t n = *_bufsiz < rh->reqlen ? *_bufsiz : rh->reqlen;
    memcpy(buf, rh->req, n);
    *_bufsiz = n;
    return INFOBLOCK_OS_SUCCESS;
}

// b must have room for a whole client_reqhandler_status; being filled by memcpy, it needs no
// particular alignment.
int32_t get_state(client_reqhandler_t *rh, void *b) {
    IB_ASSERT(!rh);
    IB_ASSERT(!b);
    client_reqhandler_status s{rh->version_major, rh->version_minor, rh->state, rh->error,
                               rh->timestamp, rh->timeouts};
    memcpy(b, &s, sizeof s);
    IB_TRACE_DUMP(1, "state:", b, sizeof s);
    return INFOBLOCK_OS_SUCCESS;
}

int32_t show_state(client_reqhandler_t *rh) {
    IB_ASSERT(!rh);
    printf("Client %02x: version %d.%d %s(%s) timestamp %u\n", rh->id, rh->version_major,
           rh->version_minor, iSys.state_name(rh->state), iSys.error_name(rh->error),
           rh->timestamp);
    return INFOBLOCK_OS_SUCCESS;
}

int32_t show(client_reqhandler_t *rh, uint8_t block) {
    IB_ASSERT(!rh);
    return iInfoBlockPool.show(&rh->pool, block, 0);
}

int32_t occupied(client_reqhandler_t *rh, size_t occ_size, uint8_t *occ) {
    IB_ASSERT(!rh);
    return iInfoBlockPool.occupied(&rh->pool, occ_size, occ);
}

int32_t poolchange(client_reqhandler_t *rh, uint8_t *count) {
    IB_ASSERT(!rh);
    return iInfoBlockPool.change(&rh->pool, count);
}

// Unlike create, this keeps owner, id and versions, and error too, until the next accepted
// STARTINIT. If the pool cannot be destroyed, the state stays as it was.
int32_t reset(client_reqhandler_t *rh) {
    int32_t rc = iInfoBlockPool.destroy(&rh->pool);
    if (rc != INFOBLOCK_OS_SUCCESS)
        return rc;
    return make_pool(rh);
}

// The cast is unchecked: obj must be the client_reqhandler_t itself. The g_ wrappers exist because
// calling a typed function through a void pointer signature would be undefined behaviour.
client_reqhandler_t *as_rh(void *obj) { return static_cast<client_reqhandler_t *>(obj); }

int32_t g_request(void *obj, uint8_t op, uint32_t arg, uint8_t len, int32_t *retval) {
    return request(as_rh(obj), op, arg, len, retval);
}
int32_t g_response(void *obj, const uint8_t *buf, uint8_t bufsiz, int32_t *retval) {
    return response(as_rh(obj), buf, bufsiz, retval);
}
int32_t g_timeout(void *obj) { return timeout(as_rh(obj)); }
int32_t g_doorbell(void *obj, uint8_t bits) { return doorbell(as_rh(obj), bits); }
int32_t g_set_block(void *obj, uint8_t block, const uint8_t *buf, uint8_t *bufsiz) {
    return set_block(as_rh(obj), block, buf, bufsiz);
}
int32_t g_get_block(void *obj, uint8_t block, uint8_t *buf, uint8_t *bufsiz) {
    return get_block(as_rh(obj), block, buf, bufsiz);
}
int32_t g_undo_block(void *obj, uint8_t block) { return undo_block(as_rh(obj), block); }
int32_t g_get_id(void *obj, uint8_t *id) { return get_id(as_rh(obj), id); }
int32_t g_get_init(void *obj, uint8_t *state) { return get_init(as_rh(obj), state); }
int32_t g_get_req(void *obj, uint8_t *buf, uint8_t *bufsiz) {
    return get_req(as_rh(obj), buf, bufsiz);
}
int32_t g_occupied(void *obj, size_t occ_size, uint8_t *occ) {
    return occupied(as_rh(obj), occ_size, occ);
}
int32_t g_poolchange(void *obj, uint8_t *count) { return poolchange(as_rh(obj), count); }
int32_t g_reset(void *obj) { return reset(as_rh(obj)); }

} // namespace

extern "C" int32_t generic_watchdog(void *rh) { return watchdog(as_rh(rh)); }

// Designated initializers must follow the order in which the struct declares its slots, and a slot
// left out would be null.
extern "C" const client_reqhandler_ops iClientCRequestHandler = {
    .create = create,
    .destroy = destroy,
    .request = request,
    .response = response,
    .timeout = timeout,
    .doorbell = doorbell,
    .watchdog = watchdog,
    .set_block = set_block,
    .get_block = get_block,
    .undo_block = undo_block,
    .get_id = get_id,
    .get_init = get_init,
    .get_req = get_req,
    .get_state = get_state,
    .show_state = show_state,
    .show = show,
    .occupied = occupied,
    .poolchange = poolchange,
    .reset = reset,
};

// The same operations for callers that know the node only as a void pointer. Creating, destroying
// and showing are not offered here and need the typed table.
extern "C" const client_generic_reqhandler_ops iClientGenericCRequestHandler = {
    .request = g_request,
    .response = g_response,
    .timeout = g_timeout,
    .doorbell = g_doorbell,
    .watchdog = generic_watchdog,
    .set_block = g_set_block,
    .get_block = g_get_block,
    .undo_block = g_undo_block,
    .get_id = g_get_id,
    .get_init = g_get_init,
    .get_req = g_get_req,
    .occupied = g_occupied,
    .poolchange = g_poolchange,
    .reset = g_reset,
};
