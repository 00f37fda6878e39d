#include "client.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "frame.h"
#include "result.h"
#include "sys.h"

// Layers, top to bottom, each using only those above it: helpers; late answers
// and the exchange of one frame; transactions; the operations (one opcode
// each); the handshake; block access; the client thread; set-up and the table.

namespace {

using handler_pair = client_generic_reqhandler_t;

// ---- Helpers ---------------------------------------------------------------

constexpr unsigned BLOCKS = IB_BITMAP_BYTES * 8;
// The node's block for its peer node, written by the side that owns it like
// the blocks below the shared range.
constexpr uint8_t SELF_BLOCK = 255;
// The shared range: blocks either side may write, pushed by a handshake from
// what the cache holds unless the CLIENT side owns them on the node.
constexpr unsigned SHARED_FIRST = 160;
constexpr unsigned SHARED_LAST = 239;

bool bit_set(const uint8_t *bitmap, unsigned block) {
    return (bitmap[block / 8] >> (block % 8)) & 1;
}

// Trace lines on behalf of the caller, so they name the operation the
// operator asked for.
#define IB_TRACE_AS(func, ...) infoblock_trace(func, __FILE__, __LINE__, __VA_ARGS__)

// The body of a READ answer in rsp, for the block hook.
void call_block_hook(client_t *clnt, uint8_t block) {
    if (clnt->block_hook && clnt->rsplen > 2) {
        uint8_t len = clnt->rsplen >= 4 ? static_cast<uint8_t>(clnt->rsplen - 4) : 0;
        clnt->block_hook(clnt, block, clnt->rsp + 2, len);
    }
}

// Reads a READ (or FRUREAD) answer's body out of rsp into buf: at most `room`
// bytes, never more than the frame holds.
uint8_t copy_body(const client_t *clnt, uint8_t room, uint8_t *buf) {
    uint8_t n = room < clnt->rsp[1] ? room : clnt->rsp[1];
    uint8_t held = static_cast<uint8_t>(clnt->rsplen - 2);
    if (n > held)
        n = held;
    memcpy(buf, clnt->rsp + 2, n);
    return n;
}

// The size table's verdict on writing `len` bytes to `block`; 0 when allowed.
// The self block is the node's business, not the table's.
int32_t check_size(const client_t *clnt, uint8_t block, uint8_t len) {
    if (block == SELF_BLOCK)
        return 0;
    int8_t e = clnt->sizes[block];
    if (e <= 0) {
        IB_TRACE(IB_ALWAYS, "Node %x Block %d: Not owned\n", clnt->last_id, block);
        return IB_STATUS_PERMISSION;
    }
    if (e < len) {
        IB_TRACE(IB_ALWAYS, "Node %x Block %d: Invalid size %d (> %d)\n", clnt->last_id, block,
                 len, e);
        return IB_STATUS_INVALID_ARGS;
    }
    return 0;
}

// Puts back what the cache held before a write that did not reach the node.
void roll_back(handler_pair *handler, uint8_t block, const uint8_t *saved, uint8_t savedlen) {
    handler->ops->undo_block(handler->obj, block);
    if (savedlen != 0)
        handler->ops->set_block(handler->obj, block, saved, &savedlen);
}

// ---- Late answers ----------------------------------------------------------
// A node answers its side's requests one by one in the order they were sent
// (its proxy takes one datagram at a time) and each answer is a datagram as
// long as its opcode's answer (ib_response_size). So while answers to requests
// that timed out may still come, a datagram of a length due is one of them,
// and the first datagram of another length is the answer to the request just
// sent: everything sent before it has been answered by then or never will be.
// Where the awaited answer has a length due, a FRUREAD of a length not due
// goes first and is waited for; the request follows once it is answered.


// At most this many stale datagrams are thrown away before one request; a
// flood must not keep the request from going out.
constexpr int LATE_DATAGRAMS_MAX = 64;

// When every length a FRUREAD answer can have is due (65 requests unanswered in
// a row, no fence possible), the backlog is given up only after this long
// without a request to the node: ten times the longest a node's proxy holds
// one request (90 ms to claim a slot, 90 ms for the server).
constexpr uint32_t LATE_GIVE_UP_MS = 2000;

bool late_due(const client_late_t &l, uint8_t n) {
    return l.count && ((l.lengths[n / 8] >> (n % 8)) & 1);
}

void late_add(client_late_t *l, uint8_t n, uint32_t sent_at) {
    l->lengths[n / 8] = static_cast<uint8_t>(l->lengths[n / 8] | (1u << (n % 8)));
    if (l->count < UINT8_MAX)
        l->count++;
    l->since = sent_at;
}

void late_clear(client_late_t *l) { memset(l, 0, sizeof *l); }

// True when the datagram of n bytes from `peer` is a late answer of that node.
// With one request unanswered it is that request's answer: nothing else is due.
bool late_answer(client_t *clnt, uint8_t peer, uint8_t n) {
    client_late_t *l = &clnt->late[peer];
    if (!late_due(*l, n))
        return false;
    if (l->count == 1)
        late_clear(l);
    return true;
}

// A datagram that came before the request it would answer: the bookkeeping of
// late answers sees it, the request does not.
void drop_late(client_t *clnt, uint8_t peer, uint8_t n) {
    late_answer(clnt, peer, n);
    IB_TRACE(IB_ALWAYS, "late datagram from %02x dropped (%d bytes)\n", peer, n);
}

// Drops what is queued before a request goes out: until nothing waits, at most
// LATE_DATAGRAMS_MAX datagrams, so that a flood does not keep the request from
// going out.
void drain(client_t *clnt) {
    for (int i = 0; i < LATE_DATAGRAMS_MAX; i++) {
        uint8_t buf[IB_FRAME_MAX];
        uint8_t len = sizeof buf;
        uint8_t peer = 0;
        int32_t rc = clnt->medium.ops->receive(clnt->medium.obj, &peer, buf, &len, 0);
        if (rc == INFOBLOCK_OS_DROPPED)
            continue;
        if (rc != INFOBLOCK_OS_SUCCESS && rc != INFOBLOCK_OS_STALE)
            return;
        drop_late(clnt, peer, len);
    }
}

// Waits for the addressed node's answer to what was sent at sent_at. Another
// node's datagram (its late answer to an exchange that timed out) would put
// that node's block into this node's cache; a stray from outside the nodes'
// ports, this node's own late answers and whatever arrived before the request
// went out (a repeated answer) are no answer either. None of them ends the
// wait, only the whole wait does. The wait guards the UDP path: real
// time at every time scale, as are sent_at and the late answers' stamps.
int32_t await_answer(client_t *clnt, const uint8_t *frame, uint8_t len, uint32_t sent_at) {
    uint32_t left = IB_CLIENT_RESPONSE_MS;
    for (;;) {
        uint8_t peer = 0;
        clnt->rsplen = IB_FRAME_MAX;
        int32_t rc =
            clnt->medium.ops->receive(clnt->medium.obj, &peer, clnt->rsp, &clnt->rsplen, left);
        if (rc == INFOBLOCK_OS_STALE) {
            drop_late(clnt, peer, clnt->rsplen);
        } else if (rc == INFOBLOCK_OS_SUCCESS && peer == clnt->last_id) {
            if (!late_answer(clnt, peer, clnt->rsplen)) {
                late_clear(&clnt->late[peer]);
                return INFOBLOCK_OS_SUCCESS;
            }
            IB_TRACE(IB_ALWAYS, "late answer from %02x dropped (%d bytes)\n", peer, clnt->rsplen);
        } else if (rc == INFOBLOCK_OS_SUCCESS) {
            late_answer(clnt, peer, clnt->rsplen);
            IB_TRACE_DUMP(IB_ALWAYS, "REQUEST: ", frame, len);
            IB_TRACE(IB_ALWAYS, "datagram from %02x is no answer from %02x, dropped (%d bytes)\n",
                     peer, clnt->last_id, clnt->rsplen);
        } else if (rc != INFOBLOCK_OS_DROPPED) {
            return rc;
        }
        uint32_t waited = 0;
        iSys.realsince(&waited, sent_at);
        if (waited >= IB_CLIENT_RESPONSE_MS)
            return INFOBLOCK_OS_TIMEOUT;
        left = IB_CLIENT_RESPONSE_MS - waited;
    }
}

// Sends the frame to the selected node and waits for its answer; an answer
// that does not come in time is due from then on.
int32_t exchange(client_t *clnt, const uint8_t *frame, uint8_t len) {
    uint32_t sent_at = 0;
    iSys.realstamp(&sent_at);
    int32_t rc = clnt->medium.ops->transmit(clnt->medium.obj, clnt->last_id, frame, len);
    if (rc != INFOBLOCK_OS_SUCCESS) {
        IB_TRACE(IB_ALWAYS, "transmit rc: %x\n", rc);
        return rc;
    }
    rc = await_answer(clnt, frame, len, sent_at);
    if (rc != INFOBLOCK_OS_SUCCESS) {
        IB_TRACE_DUMP(IB_ALWAYS, "REQUEST: ", frame, len);
        late_add(&clnt->late[clnt->last_id], ib_response_size(frame, len), sent_at);
    }
    return rc;
}

// Makes sure no late answer of the selected node can be taken for an answer
// of `expect` bytes: a FRUREAD of a length not due, answered once the node has
// worked through what it still had. 13 when that does not come in time.
int32_t pass_late_answers(client_t *clnt, uint8_t expect) {
    client_late_t *late = &clnt->late[clnt->last_id];
    if (!late_due(*late, expect))
        return INFOBLOCK_OS_SUCCESS;
    uint8_t size = 0;
    while (size <= IB_DATA_MAX && late_due(*late, static_cast<uint8_t>(size + 4)))
        size++;
    if (size > IB_DATA_MAX) {
        uint32_t quiet = 0;
        iSys.realsince(&quiet, late->since);
        if (quiet < LATE_GIVE_UP_MS)
            return INFOBLOCK_OS_TIMEOUT;
        IB_TRACE(IB_ALWAYS, "node %02x: no late answer for %u ms, none awaited any more\n",
                 clnt->last_id, quiet);
        late_clear(late);
        return INFOBLOCK_OS_SUCCESS;
    }
    const uint8_t fields[4] = {0, 0, 0, size};
    uint8_t fence[IB_FRAME_MAX];
    size_t flen = 0;
    if (ib_frame_request(fence, &flen, IB_OP_FRUREAD, fields, sizeof fields) !=
        INFOBLOCK_OS_SUCCESS)
        return INFOBLOCK_OS_TIMEOUT;
    IB_TRACE(1, "node %02x: FRUREAD of %d bytes first, answers of %d bytes are due\n",
             clnt->last_id, size, expect);
    return exchange(clnt, fence, static_cast<uint8_t>(flen));
}

// ---- Transactions ----------------------------------------------------------

int32_t transaction_failed(client_t *clnt, int32_t *retval, int32_t rc) {
    client_generic_reqhandler_t *handler = clnt->last_handler;
    if (rc == INFOBLOCK_OS_TIMEOUT) {
        IB_TRACE(IB_ALWAYS, "TIMEOUT\n");
        *retval = IB_STATUS_TIMEOUT;
        if (handler->ops->timeout)
            handler->ops->timeout(handler->obj);
        return INFOBLOCK_OS_TIMEOUT;
    }
    IB_TRACE(IB_ALWAYS, "ERROR retval: %x rc: %x\n", *retval, rc);
    return rc;
}

// One request out, its answer in; late answers of earlier requests never count.
int32_t transaction(client_t *clnt, int32_t *retval) {
    IB_ASSERT(!clnt);
    IB_ASSERT(!clnt->last_id || !clnt->last_handler);
    IB_ASSERT(!retval);
    IB_ASSERT(!clnt->medium.obj || !clnt->medium.ops->receive || !clnt->medium.ops->transmit);
    client_generic_reqhandler_t *handler = clnt->last_handler;
    IB_ASSERT(!handler->obj || !handler->ops->response);

    uint8_t frame[IB_FRAME_MAX];
    uint8_t len = sizeof frame;
    int32_t rc = handler->ops->get_req ? handler->ops->get_req(handler->obj, frame, &len)
                                       : INFOBLOCK_OS_NOTSUP;
    if (rc != INFOBLOCK_OS_SUCCESS) {
        IB_TRACE(IB_ALWAYS, "get_req rc: %x\n", rc);
        return transaction_failed(clnt, retval, rc);
    }
    // Nothing more on the way while every answer came in time. Otherwise what
    // came since may be the late answer itself, and then no fence is needed.
    if (clnt->late[clnt->last_id].count) {
        drain(clnt);
        rc = pass_late_answers(clnt, ib_response_size(frame, len));
        if (rc != INFOBLOCK_OS_SUCCESS)
            return transaction_failed(clnt, retval, rc);
    }
    rc = exchange(clnt, frame, len);
    if (rc != INFOBLOCK_OS_SUCCESS)
        return transaction_failed(clnt, retval, rc);
    return handler->ops->response(handler->obj, clnt->rsp, clnt->rsplen, retval);
}

// ---- Operations: one opcode each ---------------------------------------------

void check_operation(client_t *clnt, int32_t *retval) {
    IB_ASSERT(!clnt);
    IB_ASSERT(!clnt->last_id || !clnt->last_handler);
    IB_ASSERT(!retval);
    IB_ASSERT(!clnt->last_handler->obj || !clnt->last_handler->ops->request);
}

// Builds the request in the selected handler and, unless it was refused there,
// carries it to the node.
int32_t operation(client_t *clnt, uint8_t op, uint32_t arg, uint8_t len, int32_t *retval) {
    client_generic_reqhandler_t *handler = clnt->last_handler;
    int32_t rc = handler->ops->request(handler->obj, op, arg, len, retval);
    if (rc != INFOBLOCK_OS_SUCCESS || *retval != IB_STATUS_OK) {
        IB_TRACE(IB_ALWAYS, "retval: %x rc: %x\n", *retval, rc);
        return rc;
    }
    return transaction(clnt, retval);
}

int32_t occupiedop(client_t *clnt, int32_t *retval) {
    check_operation(clnt, retval);
    *retval = IB_STATUS_OK;
    IB_TRACE(3, "OCCUPIED\n");
    return operation(clnt, IB_OP_OCCUPIED, 0, 0, retval);
}

int32_t ownerop(client_t *clnt, int32_t *retval) {
    check_operation(clnt, retval);
    *retval = IB_STATUS_OK;
    IB_TRACE(3, "OWNER\n");
    return operation(clnt, IB_OP_OWNER, 0, 0, retval);
}

int32_t startinitop(client_t *clnt, int32_t *retval) {
    check_operation(clnt, retval);
    *retval = IB_STATUS_OK;
    IB_TRACE(3, "STARTINIT\n");
    return operation(clnt, IB_OP_STARTINIT, 0, 0, retval);
}

int32_t stopinitop(client_t *clnt, int32_t *retval) {
    check_operation(clnt, retval);
    *retval = IB_STATUS_OK;
    IB_TRACE(3, "STOPINIT\n");
    return operation(clnt, IB_OP_STOPINIT, 0, 0, retval);
}

// READ asks for the block's size from the size table, whichever side owns it.
int32_t readop(client_t *clnt, uint8_t block, int32_t *retval) {
    check_operation(clnt, retval);
    *retval = IB_STATUS_OK;
    int size = clnt->sizes[block] < 0 ? -clnt->sizes[block] : clnt->sizes[block];
    uint8_t len = static_cast<uint8_t>(size > IB_DATA_MAX ? IB_DATA_MAX : size);
    IB_TRACE(3, "READ block %d size %d\n", block, len);
    return operation(clnt, IB_OP_READ, block, len, retval);
}

// WRITE sends what the cache holds.
int32_t writeop(client_t *clnt, uint8_t block, int32_t *retval) {
    check_operation(clnt, retval);
    *retval = IB_STATUS_OK;
    IB_TRACE(3, "WRITE block %d\n", block);
    return operation(clnt, IB_OP_WRITE, block, 0, retval);
}

int32_t frureadop(client_t *clnt, uint32_t offset, uint8_t size, int32_t *retval) {
    check_operation(clnt, retval);
    *retval = IB_STATUS_OK;
    IB_TRACE(3, "FRUREAD offset %x size %d\n", offset, size);
    return operation(clnt, IB_OP_FRUREAD, offset, size, retval);
}

int32_t dirtyop(client_t *clnt, int32_t *retval) {
    check_operation(clnt, retval);
    *retval = IB_STATUS_OK;
    IB_TRACE(3, "DIRTY\n");
    return operation(clnt, IB_OP_DIRTY, 0, 0, retval);
}

// The bitmap body of the last response (between the status and the CRC).
int32_t copybits(client_t *clnt, uint8_t *tgt, size_t tgtsiz, int32_t *retval) {
    IB_ASSERT(!clnt);
    IB_ASSERT(!retval);
    if (clnt->rsplen < IB_FRAME_MIN) {
        *retval = IB_STATUS_CHECKSUM;
        IB_TRACE(IB_ALWAYS, "retval: %x\n", *retval);
        return INFOBLOCK_OS_SUCCESS;
    }
    if (clnt->bitmap_format == IB_BITMAP_RLE) {
        ib_rle_decode_answer(clnt->rsp, clnt->rsplen, tgt, tgtsiz);
        return INFOBLOCK_OS_SUCCESS;
    }
    const uint8_t *body = clnt->rsp + 1;
    size_t n = clnt->rsplen - IB_FRAME_MIN;
    size_t k = n < tgtsiz ? n : tgtsiz;
    if (k)
        memcpy(tgt, body, k);
    if (tgtsiz > k)
        memset(tgt + k, 0, tgtsiz - k);
    return INFOBLOCK_OS_SUCCESS;
}

// ---- Handshake ---------------------------------------------------------------
// Everything below runs with the main mutex held (the client thread takes it
// for one doorbell step or watchdog pass, the shell for one command). It only
// talks to the node through the operations above, via iClient.

int32_t push_block(client_t *clnt, uint8_t block, int32_t *retval, const char *func) {
    int32_t rc = iClient.writeop(clnt, block, retval);
    if (rc != 0 || *retval != 0)
        IB_TRACE_AS(func, "retval: %x rc: %x\n", *retval, rc);
    return rc;
}

int32_t handshake(client_t *clnt, int32_t *retval) {
    IB_ASSERT(!clnt);
    IB_ASSERT(!retval);
    IB_ASSERT(!clnt->last_id || !clnt->last_handler);
    handler_pair *handler = clnt->last_handler;
    IB_ASSERT(!handler->obj || !handler->ops->occupied);

    // What the cache holds, what the node holds, what the CLIENT side owns on
    // the node. None of the three is essential: a failure leaves zeros.
    uint8_t local[IB_BITMAP_BYTES] = {};
    uint8_t remote[IB_BITMAP_BYTES] = {};
    uint8_t owned[IB_BITMAP_BYTES] = {};
    if (handler->ops->occupied(handler->obj, IB_BITMAP_BYTES, local) != INFOBLOCK_OS_SUCCESS)
        memset(local, 0, sizeof local);

    *retval = IB_STATUS_INVALID_ARGS;
    int32_t rc = iClient.occupiedop(clnt, retval);
    if (rc == 0 && *retval == 0)
        rc = iClient.copybits(clnt, remote, IB_BITMAP_BYTES, retval);
    if (rc != 0 || *retval != 0)
        memset(remote, 0, sizeof remote);

    *retval = IB_STATUS_INVALID_ARGS;
    rc = iClient.ownerop(clnt, retval);
    if (rc == 0 && *retval == 0)
        rc = iClient.copybits(clnt, owned, IB_BITMAP_BYTES, retval);
    if (rc != 0 || *retval != 0)
        memset(owned, 0, sizeof owned);

    *retval = 0;
    rc = iClient.startinitop(clnt, retval);
    if (rc != 0 || *retval != 0) {
        IB_TRACE(IB_ALWAYS, "retval: %x rc: %x\n", *retval, rc);
        return rc;
    }

    // Push what this side writes, then the shared range this side holds and
    // the CLIENT does not own. Only a time-out ends the handshake here.
    // The blocks below the shared range, then the self block.
    for (unsigned b = 0; b <= SHARED_FIRST; b++) {
        uint8_t block = b == SHARED_FIRST ? SELF_BLOCK : static_cast<uint8_t>(b);
        if (clnt->sizes[block] < 1 || clnt->sizes[block] > IB_DATA_MAX)
            continue;
        if (push_block(clnt, block, retval, __func__) == INFOBLOCK_OS_TIMEOUT)
            return INFOBLOCK_OS_TIMEOUT;
    }
    for (unsigned b = SHARED_FIRST; b <= SHARED_LAST; b++) {
        if (!bit_set(local, b) || bit_set(owned, b))
            continue;
        if (push_block(clnt, static_cast<uint8_t>(b), retval, __func__) == INFOBLOCK_OS_TIMEOUT)
            return INFOBLOCK_OS_TIMEOUT;
    }

    rc = iClient.stopinitop(clnt, retval);
    if (rc != 0 || *retval != 0) {
        IB_TRACE(IB_ALWAYS, "retval: %x rc: %x\n", *retval, rc);
        return rc;
    }

    // Pull every block the node held before the push; each answer fills the cache.
    for (unsigned b = BLOCKS - 1; b >= 1; b--) {
        if (!bit_set(remote, b))
            continue;
        int32_t r = 0;
        if (iClient.readop(clnt, static_cast<uint8_t>(b), &r) == INFOBLOCK_OS_TIMEOUT)
            return INFOBLOCK_OS_TIMEOUT;
    }
    rc = iClient.readop(clnt, 0, retval);
    if (rc != 0 || *retval != 0)
        return rc;
    call_block_hook(clnt, 0);
    return INFOBLOCK_OS_SUCCESS;
}

// The selected node is in no state to be used: say so and handshake it.
// 0 (with *retval 0) when it may be used now.
int32_t handshake_required(client_t *clnt, uint8_t state, int32_t *retval, const char *func) {
    IB_TRACE_AS(func, "WARNING: Node id %2x in state %s, handshake required\n", clnt->last_id,
             iSys.state_name(state));
    int32_t rc = handshake(clnt, retval);
    if (rc != 0 || *retval != 0)
        IB_TRACE_AS(func, "ERROR: Node id %2x HANDSHAKE operation failed (%d/%d)...\n",
                    clnt->last_id, rc, *retval);
    return rc;
}

// Asks the node which blocks changed for this side and reads them.
void dirty(client_t *clnt) {
    int32_t r = 0;
    int32_t rc = iClient.dirtyop(clnt, &r);
    if (rc != 0 || r != 0) {
        IB_TRACE(IB_ALWAYS, "retval: %x rc: %x\n", r, rc);
    } else {
        uint8_t bits[IB_BITMAP_BYTES] = {};
        rc = iClient.copybits(clnt, bits, IB_BITMAP_BYTES, &r);
        if (rc == 0 && r == 0) {
            for (unsigned b = 0; b < BLOCKS; b++) {
                if (!bit_set(bits, b))
                    continue;
                rc = iClient.readop(clnt, static_cast<uint8_t>(b), &r);
                if (rc != 0 || r != 0)
                    break;
                call_block_hook(clnt, static_cast<uint8_t>(b));
            }
        }
        if (rc == 0 && r == 0)
            return;
    }
    IB_TRACE(IB_ALWAYS, "ERROR: Node id %2x DIRTY operation failed (%d/%d), handshaking...\n\n",
             clnt->last_id, rc, r);
    rc = handshake(clnt, &r);
    if (rc != 0 || r != 0)
        IB_TRACE(IB_ALWAYS, "ERROR: Node id %2x HANDSHAKE operation failed (%d/%d)...\n\n",
                 clnt->last_id, rc, r);
}

} // namespace

// ---- Block access ------------------------------------------------------------

extern "C" uint8_t init_state(const client_generic_reqhandler_t *handler) {
    IB_ASSERT(!handler);
    IB_ASSERT(!handler->ops);
    IB_ASSERT(!handler->ops->get_init || !handler->obj);
    uint8_t state = 0;
    if (handler->ops->get_init(handler->obj, &state) != INFOBLOCK_OS_SUCCESS)
        return IB_STATE_UNINITIALIZED;
    return state;
}

namespace {

// Whether the selected node can take a request now. An uninitialized node
// cannot (*retval IB_STATUS_STATE); one in any other state but INITIALIZED
// is handshaken first, and *rc and *retval tell how that went. `block` < 0:
// the request names no block.
bool ready_for_request(client_t *clnt, const handler_pair *handler, int block, int32_t *rc,
                       int32_t *retval, const char *func) {
    *rc = INFOBLOCK_OS_SUCCESS;
    uint8_t state = init_state(handler);
    if (state == IB_STATE_UNINITIALIZED) {
        if (block < 0)
            IB_TRACE_AS(func, "Node %x: infoblock subsystem not initialized yet\n", clnt->last_id);
        else
            IB_TRACE_AS(func, "Node %x Block %d: infoblock subsystem not initialized yet\n",
                        clnt->last_id, block);
        *retval = IB_STATUS_STATE;
        return false;
    }
    if (state != IB_STATE_INITIALIZED) {
        *rc = handshake_required(clnt, state, retval, func);
        if (*rc != 0 || *retval != 0)
            return false;
    }
    return true;
}

// An answer of status, length and CRC only carries nothing to copy. The
// response check already refuses a READ or FRUREAD answer shorter than its
// length byte asks, so this guards the copy rather than the wire.
bool body_missing(const client_t *clnt, int32_t *retval, const char *func) {
    if (clnt->rsplen > 3)
        return false;
    IB_TRACE_AS(func, "Content size too small (%d bytes)\n", clnt->rsplen);
    *retval = IB_STATUS_INVALID_ARGS;
    return true;
}

} // namespace

extern "C" int32_t get_block(client_t *clnt, uint8_t block, uint8_t *buf, uint8_t *_bufsiz,
                             int32_t *retval) {
    IB_ASSERT(!clnt);
    IB_ASSERT(!clnt->last_id || !clnt->last_handler);
    IB_ASSERT(!retval);
    IB_ASSERT(!buf || !_bufsiz);
    handler_pair *handler = clnt->last_handler;
    IB_ASSERT(!handler->obj || !handler->ops->set_block);
    uint8_t room = *_bufsiz;
    *retval = 0;

    int32_t rc = 0;
    if (!ready_for_request(clnt, handler, block, &rc, retval, __func__))
        return rc;
    rc = iClient.readop(clnt, block, retval);
    if (rc != 0 || *retval != 0) {
        IB_TRACE(IB_ALWAYS, "block: %d retval: %x rc: %x\n", block, *retval, rc);
        return rc;
    }
    if (body_missing(clnt, retval, __func__))
        return INFOBLOCK_OS_SUCCESS;
    uint8_t n = copy_body(clnt, room, buf);
    *_bufsiz = n;
    uint8_t stored = n;
    handler->ops->set_block(handler->obj, block, buf, &stored);
    return INFOBLOCK_OS_SUCCESS;
}

extern "C" int32_t set_block(client_t *clnt, uint8_t block, const uint8_t *buf, uint8_t *_bufsiz,
                             int32_t *retval) {
    IB_ASSERT(!clnt);
    IB_ASSERT(!clnt->last_id || !clnt->last_handler);
    IB_ASSERT(!retval);
    IB_ASSERT(!buf || !_bufsiz);
    handler_pair *handler = clnt->last_handler;
    IB_ASSERT(!handler->obj || !handler->ops);
    IB_ASSERT(!handler->ops->get_block);
    IB_ASSERT(!handler->ops->set_block);
    IB_ASSERT(!handler->ops->undo_block);
    IB_TRACE_DUMP(1, "set_block", buf, *_bufsiz);
    *retval = check_size(clnt, block, *_bufsiz);
    if (*retval != 0)
        return INFOBLOCK_OS_SUCCESS;

    uint8_t saved[IB_DATA_MAX] = {};
    uint8_t savedlen = sizeof saved;
    int32_t rc = handler->ops->get_block(handler->obj, block, saved, &savedlen);
    if (rc != INFOBLOCK_OS_SUCCESS) {
        IB_TRACE(IB_ALWAYS, "rc: %x\n", rc);
        return rc;
    }
    rc = handler->ops->set_block(handler->obj, block, buf, _bufsiz);
    if (rc != INFOBLOCK_OS_SUCCESS) {
        IB_TRACE(IB_ALWAYS, "rc: %x\n", rc);
        return rc;
    }

    // A handshake on the way already pushes the new content if this side owns it.
    if (!ready_for_request(clnt, handler, block, &rc, retval, __func__)) {
        roll_back(handler, block, saved, savedlen);
        return rc;
    }
    rc = iClient.writeop(clnt, block, retval);
    if (rc == 0 && *retval == 0)
        return INFOBLOCK_OS_SUCCESS;
    IB_TRACE(IB_ALWAYS, "retval: %x rc: %x\n", *retval, rc);
    roll_back(handler, block, saved, savedlen);
    return rc;
}

// Stores in the cache and writes to the node only if it is INITIALIZED; a
// node that is not waits for its next handshake, which pushes the block.
extern "C" int32_t set_block_cached(client_t *clnt, uint8_t block, const uint8_t *buf,
                                    uint8_t *_bufsiz, int32_t *retval) {
    IB_ASSERT(!clnt);
    IB_ASSERT(!clnt->last_id || !clnt->last_handler);
    IB_ASSERT(!retval);
    IB_ASSERT(!buf || !_bufsiz);
    handler_pair *handler = clnt->last_handler;
    IB_ASSERT(!handler->obj || !handler->ops);
    IB_ASSERT(!handler->ops->set_block);
    IB_TRACE_DUMP(1, "set_block_cached", buf, *_bufsiz);
    *retval = check_size(clnt, block, *_bufsiz);
    if (*retval != 0)
        return INFOBLOCK_OS_SUCCESS;
    int32_t rc = handler->ops->set_block(handler->obj, block, buf, _bufsiz);
    if (rc != INFOBLOCK_OS_SUCCESS) {
        IB_TRACE(IB_ALWAYS, "rc: %x\n", rc);
        return rc;
    }
    if (init_state(handler) != IB_STATE_INITIALIZED) {
        *retval = 0;
        return INFOBLOCK_OS_SUCCESS;
    }
    rc = iClient.writeop(clnt, block, retval);
    if (rc != 0 || *retval != 0)
        IB_TRACE(IB_ALWAYS, "retval: %x rc: %x\n", *retval, rc);
    return rc;
}

extern "C" int32_t get_fru(client_t *clnt, uint32_t offset, uint8_t *buf, uint8_t *_bufsiz,
                           int32_t *retval) {
    IB_ASSERT(!clnt);
    IB_ASSERT(!clnt->last_id || !clnt->last_handler);
    IB_ASSERT(!retval);
    IB_ASSERT(!buf || !_bufsiz);
    handler_pair *handler = clnt->last_handler;
    IB_ASSERT(!handler->obj || !handler->ops->set_block);
    uint8_t room = *_bufsiz;
    *retval = 0;

    int32_t rc = 0;
    if (!ready_for_request(clnt, handler, -1, &rc, retval, __func__))
        return rc;
    rc = iClient.frureadop(clnt, offset, room, retval);
    if (rc != 0 || *retval != 0) {
        IB_TRACE(IB_ALWAYS, "retval: %x rc: %x\n", *retval, rc);
        return rc;
    }
    if (body_missing(clnt, retval, __func__))
        return INFOBLOCK_OS_SUCCESS;
    *_bufsiz = copy_body(clnt, room, buf);
    return INFOBLOCK_OS_SUCCESS;
}

namespace {

int32_t broadcast_block(client_t *clnt, uint8_t block, const uint8_t *buf, uint8_t *_bufsiz,
                        int32_t *rretval) {
    IB_ASSERT(!clnt);
    IB_ASSERT(!rretval);
    IB_ASSERT(!buf || !_bufsiz);
    int32_t result = 0;
    for (uint8_t i = 0; i < clnt->handlersiz; i++) {
        handler_pair *pair = &clnt->handler[i];
        if (!pair->obj || !pair->ops || !pair->ops->get_id)
            continue;
        uint8_t id = 0;
        if (pair->ops->get_id(pair->obj, &id) != INFOBLOCK_OS_SUCCESS)
            continue;
        clnt->last_handler = pair;
        clnt->last_id = id;
        // Each node gets the whole content, whatever the previous store reported.
        uint8_t len = *_bufsiz;
        int32_t r = 0;
        int32_t rc = set_block_cached(clnt, block, buf, &len, &r);
        if (rc != 0 || r != 0) {
            result = rc;
            *rretval = r;
            IB_TRACE(IB_ALWAYS, "ERROR: Node id %2x BROADCAST operation failed (%d/%d)...\n", id,
                     rc, r);
        }
    }
    return result;
}

} // namespace

// ---- Client thread -----------------------------------------------------------

namespace {

// At most this many doorbells are taken off the socket at a time, so that a
// flood does not keep the DIRTY from going out.
constexpr int RINGS_GATHERED_MAX = 64;

void ring_later(client_rung_t *r, uint8_t peer, uint8_t bits) {
    if (r->rings[peer] == 0) {
        r->bits[peer] = 0;
        r->order[(r->head + r->count) % 256] = peer;
        r->count++;
    }
    if (r->rings[peer] < 2)
        r->rings[peer]++;
    r->bits[peer] = static_cast<uint8_t>(r->bits[peer] | bits);
}

// *again: the node rang more than once.
bool next_ring(client_rung_t *r, uint8_t *peer, uint8_t *bits, bool *again) {
    if (r->count == 0)
        return false;
    *peer = r->order[r->head];
    r->head = static_cast<uint16_t>((r->head + 1) % 256);
    r->count--;
    *again = r->rings[*peer] > 1;
    r->rings[*peer] = 0;
    *bits = r->bits[*peer];
    return true;
}

// A node rings after every step of its server until the side asks DIRTY, so
// its doorbells queue up while the thread is busy. The DIRTY about to go out
// answers every ring of `peer` that came before it, and only one of them is
// kept for after the pass: a read in the pass can change the side's state on
// the node (reading a reset request in block 254 uninitialises the CLIENT),
// and a node does not ring a side that is not initialized, so a DIRTY after
// the pass is what finds that out. Other nodes' rings wait their turn.
void gather_rings(client_t *clnt, uint8_t peer, uint8_t bits, bool again) {
    for (int i = 0; i < RINGS_GATHERED_MAX; i++) {
        uint8_t from = 0;
        uint8_t more = 0;
        if (clnt->doorbell.ops->waitfor(clnt->doorbell.obj, &from, &more, 0) !=
            INFOBLOCK_OS_SUCCESS)
            break;
        if (from == peer)
            again = true;
        else
            ring_later(&clnt->rung, from, more);
    }
    if (again)
        ring_later(&clnt->rung, peer, bits);
}

// again: the node rang more than once before this step.
void doorbell_step(client_t *clnt, uint8_t peer, uint8_t bits, bool again) {
    handler_pair *handler = iClient.set_handler(clnt, peer);
    if (!handler) {
        IB_TRACE(IB_ALWAYS, "PEER: %2x not known\n", peer);
        return;
    }
    uint8_t state = init_state(handler);
    if (state == IB_STATE_INITIALIZING) {
        // The node is in the middle of a handshake of ours; its news will keep.
        IB_TRACE(IB_ALWAYS, "Cannot process doorbell, continuing...\n");
        iSys.simsleep(1000);
        return;
    }
    if (state != IB_STATE_INITIALIZED) {
        int32_t retval = 0;
        if (handshake_required(clnt, state, &retval, __func__) != 0 || retval != 0)
            return;
    }
    IB_TRACE(1, "PROCESS DOORBELL\n");
    int32_t rc = handler->ops->doorbell(handler->obj, bits);
    if (rc != 0) {
        IB_TRACE(1, "rc: %x\n", rc);
        return;
    }
    if (bits == 0)
        return;
    gather_rings(clnt, peer, bits, again);
    dirty(clnt);
}

void watchdog(client_t *clnt) {
    IB_TRACE(1, "WATCHDOG: checking for error clients...\n");
    for (uint8_t i = 0; i < clnt->handlersiz; i++) {
        handler_pair *pair = &clnt->handler[i];
        if (!pair->obj || !pair->ops || !pair->ops->get_id || !pair->ops->watchdog)
            continue;
        uint8_t id = 0;
        if (pair->ops->get_id(pair->obj, &id) != INFOBLOCK_OS_SUCCESS)
            continue;
        if (pair->ops->watchdog(pair->obj) != INFOBLOCK_OS_SUCCESS)
            continue;
        uint8_t state = init_state(pair);
        if (state != IB_STATE_ERROR)
            continue;
        clnt->last_handler = pair;
        clnt->last_id = id;
        IB_TRACE(IB_ALWAYS, "WATCHDOG: Node id %2x in state %s, handshake initiated\n", id,
                 iSys.state_name(state));
        int32_t retval = 0;
        int32_t rc = handshake(clnt, &retval);
        if (rc != 0 || retval != 0)
            IB_TRACE(IB_ALWAYS, "ERROR: Node id %2x HANDSHAKE operation failed (%d/%d)...\n", id,
                     rc, retval);
    }
    if (clnt->watchdog_hook)
        clnt->watchdog_hook(clnt);
}

} // namespace

// The client thread "ib client": doorbells between watchdog passes, every
// `period` ms a pass. Ends only when waiting for a doorbell fails outright.
extern "C" void clientfn(void *arg) {
    client_t *clnt = static_cast<client_t *>(arg);
    if (!clnt || !clnt->doorbell.obj || !clnt->doorbell.ops || !clnt->doorbell.ops->waitfor)
        return;
    IB_TRACE(1, "Client starting up\n");
    uint32_t t0 = 0;
    iSys.timestamp(&t0);
    uint8_t peer = 0;
    uint8_t bits = 0;
    bool again = false;
    for (;;) {
        uint32_t d = 0;
        iSys.timesince(&d, t0);
        bool doorbell = false;
        if (d < clnt->period && next_ring(&clnt->rung, &peer, &bits, &again)) {
            iThread.yield();
            IB_ASSERT(iMutex.lock(clnt->mutex));
            doorbell = true;
        } else if (d < clnt->period) {
            IB_TRACE(1, "WAITFOR DOORBELL (timeout %d)\n", static_cast<int>(clnt->period - d));
            int32_t rc = clnt->doorbell.ops->waitfor(clnt->doorbell.obj, &peer, &bits,
                                                     iSys.realwait(clnt->period - d));
            iThread.yield();
            IB_ASSERT(iMutex.lock(clnt->mutex));
            if (rc == INFOBLOCK_OS_SUCCESS) {
                doorbell = true;
                again = false;
            } else if (rc != INFOBLOCK_OS_TIMEOUT) {
                IB_TRACE(IB_ALWAYS, "bad error, exiting\n");
                iMutex.unlock(clnt->mutex);
                return;
            }
        } else {
            iThread.yield();
            IB_ASSERT(iMutex.lock(clnt->mutex));
        }
        if (doorbell) {
            doorbell_step(clnt, peer, bits, again);
        } else {
            iSys.timestamp(&t0);
            watchdog(clnt);
        }
        IB_TRACE(1, "-----------------------------------------\n");
        IB_ASSERT(iMutex.unlock(clnt->mutex));
    }
}

// ---- Set-up, selection and the table ------------------------------------------

namespace {

int32_t init(client_t *clnt, infoblock_mutex_t *mutex, const client_hooks_t *hooks,
             const handler_pair *handler, uint8_t handlersiz, uint8_t bitmap_format,
             const infoblock_generic_medium_t *medium, const infoblock_generic_doorbell_t *doorbell,
             const int32_t *sizes, size_t nsizes, uint32_t period) {
    IB_ASSERT(!clnt);
    IB_ASSERT(!mutex);
    IB_ASSERT(!handlersiz || !handler || !medium || !doorbell);
    memset(static_cast<void *>(clnt), 0, sizeof *clnt);
    clnt->handler = static_cast<handler_pair *>(calloc(handlersiz, sizeof *clnt->handler));
    IB_ASSERT(!clnt->handler);
    memcpy(static_cast<void *>(clnt->handler), handler, handlersiz * sizeof *handler);
    clnt->handlersiz = handlersiz;
    clnt->bitmap_format = bitmap_format;
    clnt->mutex = mutex;
    clnt->medium = *medium;
    clnt->doorbell = *doorbell;
    if (hooks) {
        clnt->block_hook = hooks->block_hook;
        clnt->watchdog_hook = hooks->watchdog_hook;
    }

    // Sizes: half the entry, toward zero; the sign says who writes the block.
    // Protect bits: the odd entries.
    size_t n = nsizes < BLOCKS ? nsizes : BLOCKS;
    uint8_t protect[IB_BITMAP_BYTES] = {};
    for (size_t i = 0; i < n; i++) {
        clnt->sizes[i] = static_cast<int8_t>(sizes[i] / 2);
        if (sizes[i] & 1)
            protect[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
    }
    IB_TRACE_DUMP(1, "sizes:", clnt->sizes, n);

    // Run-length pairs; a trailing run of zeros is not sent. 32 bytes give at
    // most 64 pairs, which is exactly the room.
    size_t len = 0;
    if (ib_rle_encode(protect, (n + 7) / 8, clnt->protect_rle, sizeof clnt->protect_rle, &len) !=
        INFOBLOCK_OS_SUCCESS)
        len = 0;
    clnt->protect_rle_len = static_cast<uint8_t>(len);
    clnt->period = period;
    return INFOBLOCK_OS_SUCCESS;
}

int32_t start(client_t *clnt) {
    return iThread.create(&clnt->thread, "ib client", 25, clientfn, clnt);
}

int32_t destroy(client_t *clnt) {
    IB_ASSERT(!clnt);
    free(clnt->handler);
    clnt->handler = nullptr;
    clnt->handlersiz = 0;
    clnt->last_handler = nullptr;
    clnt->last_id = 0;
    return INFOBLOCK_OS_SUCCESS;
}

client_generic_reqhandler_t *set_handler(client_t *clnt, uint8_t id) {
    IB_ASSERT(!clnt);
    if (clnt->last_handler && clnt->last_id == id)
        return clnt->last_handler;
    for (uint8_t i = 0; i < clnt->handlersiz; i++) {
        client_generic_reqhandler_t *pair = &clnt->handler[i];
        if (!pair->obj || !pair->ops || !pair->ops->get_id)
            continue;
        uint8_t hid = 0;
        if (pair->ops->get_id(pair->obj, &hid) == INFOBLOCK_OS_SUCCESS && hid == id) {
            clnt->last_handler = pair;
            clnt->last_id = id;
            return pair;
        }
    }
    return nullptr;
}

int32_t get_cached_block(client_t *clnt, uint8_t block, uint8_t *buf, uint8_t *bufsiz) {
    IB_ASSERT(!clnt);
    IB_ASSERT(!clnt->last_id || !clnt->last_handler);
    IB_ASSERT(!buf || !bufsiz);
    client_generic_reqhandler_t *handler = clnt->last_handler;
    IB_ASSERT(!handler->obj || !handler->ops->get_block);
    return handler->ops->get_block(handler->obj, block, buf, bufsiz);
}

} // namespace

extern "C" const client_ops iClient = {
    .init = init,
    .start = start,
    .destroy = destroy,
    .get_cached_block = get_cached_block,
    .get_block = get_block,
    .set_block = set_block,
    .broadcast_block = broadcast_block,
    .set_handler = set_handler,
    .handshake = handshake,
    .startinitop = startinitop,
    .stopinitop = stopinitop,
    .readop = readop,
    .writeop = writeop,
    .dirtyop = dirtyop,
    .ownerop = ownerop,
    .occupiedop = occupiedop,
    .copybits = copybits,
    .frureadop = frureadop,
    .get_fru = get_fru,
};
