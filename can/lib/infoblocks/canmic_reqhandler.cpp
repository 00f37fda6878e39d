// The controller request handler. A transaction is request() then response():
// request() keeps the side's frame, response() checks its CRC and dispatches on
// its opcode to one handler, which asks authorize(), works on the pool and
// builds the response frame in rsp.
#include "canmic_reqhandler.h"

#include <cstdio>
#include <cstring>

#include "result.h"
#include "sys.h"

namespace {

using rh_t = canmic_reqhandler_t;

// Indexed by party number: 0 is the CANMIC itself, 1 the EM, 2 the CLIENT. The state, error and
// timestamp arrays use the same index, whereas dirty, dirtycount, dbctl and bitmap_format have no
// entry for the CANMIC and are indexed by side - 1.
constexpr const char *party_name[3] = {"CANMIC", "EM", "CLIENT"};

// ---------------------------------------------------------------- small helpers

bool test_bit(const uint8_t *map, uint8_t b) { return (map[b / 8] >> (b % 8)) & 1u; }
// Bitmaps are filled from the lowest bit of each byte upwards: block 35 is byte 35 / 8 = 4, bit 35
// % 8 = 3, so the mask is 0x08. test_bit() reads the same layout, and the bitmaps sent to the
// sides are copies of it.
void put_bit(uint8_t *map, uint8_t b, bool on) {
    if (on)
        map[b / 8] = uint8_t(map[b / 8] | (1u << (b % 8)));
    else
        map[b / 8] = uint8_t(map[b / 8] & ~(1u << (b % 8)));
}

// Blocks no side may write.
bool canmic_owned(uint8_t block) { return block == 0 || block == 9 || (block >= 240 && block <= 254); }

// Milliseconds since the given timestamp, as compared with the timeout and watchdog limits. The
// initial 0 makes a timestamp look fresh if timesince() leaves diff unwritten.
uint32_t age_of(uint32_t since) {
    uint32_t diff = 0;
    iSys.timesince(&diff, since);
    return diff;
}

// ---------------------------------------------------------------- dirty flags

int32_t set_dirty_flag(rh_t *rh, uint8_t side, uint8_t block, uint8_t dirty) {
    IB_ASSERT(!rh);
    IB_ASSERT(side > 2);
    // `side` is the party that made the change, not the one to be told. Dirty from side 1 marks
    // only side 2, dirty from side 0 (the CANMIC) marks both; clean from side 1 clears only side
    // 1, and clean from side 0 clears both.
    for (uint8_t t = 1; t <= 2; ++t) {
        // Marking dirty tells the other side(s); marking clean is for the side itself.
        bool applies = dirty ? t != side : (side == 0 || t == side);
        if (!applies)
            continue;
        // The hook is asked once per affected side. An answer other than UNIMPLEMENTED means it
        // has dealt with the flag, so bitmap and count both stay as they were.
        if (rh->hooks.custom_set_dirty_flag &&
            rh->hooks.custom_set_dirty_flag(rh, side, block, dirty) != IB_STATUS_UNIMPLEMENTED)
            continue;
        uint8_t *map = rh->dirty[t - 1];
        // The former value decides whether the count moves: marking a block twice counts it once,
        // and cleaning a clean block does not take the count below zero. Block 0 is left out of
        // the count because doorbell() and show_dirty() test its bit separately.
        bool was = test_bit(map, block);
        if (dirty) {
            IB_TRACE(3, "MARK DIRTY side %d block %d \n", t, block);
            put_bit(map, block, true);
            if (!was && block != 0)
                ++rh->dirtycount[t - 1];
        } else {
            IB_TRACE(3, "MARK CLEAN side %d block %d \n", t, block);
            put_bit(map, block, false);
            if (was && block != 0)
                --rh->dirtycount[t - 1];
        }
    }
    return 0;
}

// Unlike in set_dirty_flag(), `side` here is the one that gets the flags, with 0 for both. The
// bits are added to those already pending, a bitmap shorter than the full size leaves the higher
// blocks alone, and the custom hook is not asked.
int32_t set_dirty_flags(rh_t *rh, uint8_t side, const uint8_t *dirty, size_t count) {
    IB_ASSERT(!rh || !dirty);
    size_t n = count < IB_BITMAP_BYTES ? count : IB_BITMAP_BYTES;
    for (uint8_t t = 1; t <= 2; ++t) {
        if (side != 0 && side != t)
            continue;
        uint8_t *map = rh->dirty[t - 1];
        for (size_t i = 0; i < n; ++i)
            map[i] = uint8_t(map[i] | dirty[i]);
        // The new bits may overlap old ones, so the count is taken afresh from the merged map. It
        // starts at block 1 to keep the rule that dirtycount leaves out block 0.
        unsigned c = 0;
        for (unsigned b = 1; b < CANMIC_BLOCKS; ++b)
            c += test_bit(map, uint8_t(b));
        rh->dirtycount[t - 1] = uint8_t(c);
    }
    return 0;
}

// Bitmap and count must go together, or doorbell() would ring for blocks that DIRTY no longer
// reports. This takes block 0 along and passes by the custom hook; side has to be 1 or 2, as it is
// used as an index unchecked.
void clear_dirty_flags(rh_t *rh, uint8_t side) {
    memset(rh->dirty[side - 1], 0, IB_BITMAP_BYTES);
    rh->dirtycount[side - 1] = 0;
    IB_TRACE(3, "side %d dirtycount %d\n", side, rh->dirtycount[side - 1]);
}

// ---------------------------------------------------------------- ownership

int32_t get_owner(rh_t *rh, uint8_t *side, uint8_t block) {
    IB_ASSERT(!rh || !side);
    // The fixed blocks are decided before the bitmap is looked at, so a client_owner bit set for
    // one of them has no effect here. A block that is neither fixed nor taken by the CLIENT counts
    // as the EM's, even if nobody has written it.
    if (canmic_owned(block)) {
        *side = CANMIC_OWNER_CANMIC;
        return 0;
    }
    *side = test_bit(rh->client_owner, block) ? CANMIC_OWNER_CLIENT : CANMIC_OWNER_EM;
    IB_TRACE(3, "owner block %d side %d\n", block, *side);
    return 0;
}

uint8_t owner_of(rh_t *rh, uint8_t block) {
    uint8_t o = 0;
    get_owner(rh, &o, block);
    return o;
}

// With the bitmap empty, each block outside the CANMIC's own falls back to the EM in get_owner().
// The contents in the pool are not touched.
void clear_client_owner(rh_t *rh) {
    IB_TRACE(3, "CLIENT disowns all blocks\n");
    memset(rh->client_owner, 0, sizeof rh->client_owner);
}

int32_t set_client_owner(rh_t *rh, uint8_t block, uint8_t flag) {
    IB_ASSERT(!rh);
    put_bit(rh->client_owner, block, flag != 0);
    return 0;
}

// An initializing CLIENT takes the blocks it writes.
void set_owner(rh_t *rh, uint8_t block) {
    // Ownership moves only during the CLIENT's own handshake. Outside it a write leaves the bitmap
    // alone, and the EM needs no entry because a clear bit already means EM.
    if (rh->side == IB_SIDE_CLIENT && rh->state.state[IB_SIDE_CLIENT] == IB_STATE_INITIALIZING &&
        !canmic_owned(block)) {
        put_bit(rh->client_owner, block, true);
        IB_TRACE(3, "own block %d side %d\n", block, rh->side);
    }
}

// ---------------------------------------------------------------- states and errors

// Block 0 is the live state record as of the last change.
int32_t set_state_helper(rh_t *rh) {
    uint8_t b[sizeof(canmic_state)];
    memcpy(b, &rh->state, sizeof b);
    uint8_t bsiz = sizeof b;
    // scatter() takes the length in and hands back what it stored; a short count would leave a
    // torn state record in block 0, hence the assertion after it.
    int32_t rc = iInfoBlockPool.scatter(&rh->pool, 0, b, &bsiz);
    if (rc != INFOBLOCK_OS_SUCCESS)
        return rc;
    IB_ASSERT(bsiz < sizeof(b));
    return 0;
}

int32_t set_state(rh_t *rh, uint8_t side, uint8_t state) {
    IB_ASSERT(!rh);
    IB_ASSERT(side > 2);
    // A repeated state is not a change: nothing is published and the timestamp stays. A side that
    // sends STARTINIT again while initializing therefore does not gain more time from the
    // watchdog.
    if (rh->state.state[side] == state) {
        IB_TRACE(3, "side %d already at that state, returning....\n", side);
        return 0;
    }
    rh->state.state[side] = state;
    printf("%s: IB %s\n", party_name[side], iSys.state_name(state));
    int32_t rc = set_state_helper(rh);
    if (rc != INFOBLOCK_OS_SUCCESS)
        return rc;
    // This starts the age that watchdog() measures for the new state.
    rh->state.timestamp[side] = getUpTime();
    IB_TRACE(3, "timestamp %u\n", rh->state.timestamp[side]);
    // Side 0 is named as the origin so that both the EM and the CLIENT get block 0 marked,
    // including the side whose state changed.
    return set_dirty_flag(rh, 0, 0, 1);
}

int32_t set_error(rh_t *rh, uint8_t side, uint8_t error) {
    IB_ASSERT(!rh);
    IB_ASSERT(side > 2);
    // The error code decides the state: 0 means INITIALIZED, anything else ERROR. Clearing an
    // error through here thus also declares the party initialized.
    uint8_t state = error ? IB_STATE_ERROR : IB_STATE_INITIALIZED;
    if (rh->state.error[side] == error) {
        if (error)
            IB_TRACE(3, "side %d already at error %d, returning....\n", side, error);
        // The error code is old news but the state may not be: a party that
        // carries an error into a new handshake and fails it again goes back to
        // ERROR. That is a change of state, published like any other, and it
        // costs the CLIENT the blocks it took meanwhile.
        if (rh->state.state[side] == state)
            return 0;
        int32_t rc = set_state(rh, side, state);
        if (rc == INFOBLOCK_OS_SUCCESS && side == IB_SIDE_CLIENT && error)
            clear_client_owner(rh);
        return rc;
    }
    // State and error are set together before block 0 is stored, so a reader does not find the new
    // state beside the old error code.
    rh->state.state[side] = state;
    rh->state.error[side] = error;
    printf("%s: IB %s (%s)\n", party_name[side], iSys.state_name(state), iSys.error_name(error));
    int32_t rc = set_state_helper(rh);
    if (rc != INFOBLOCK_OS_SUCCESS)
        return rc;
    // A CLIENT in error loses its blocks to the EM and has to take them again by writing them in a
    // new handshake.
    if (side == IB_SIDE_CLIENT && error)
        clear_client_owner(rh);
    rh->state.timestamp[side] = getUpTime();
    IB_TRACE(3, "timestamp %u\n", rh->state.timestamp[side]);
    return set_dirty_flag(rh, 0, 0, 1);
}

// dirty_handler() and doorbell() both ask this, and they have to agree: if the doorbell rang for
// other blocks during a handshake, the side would ask with DIRTY and be shown nothing but block 0.
bool someone_is_handshaking(const rh_t *rh) {
    return rh->state.state[IB_SIDE_EM] == IB_STATE_INITIALIZING ||
           rh->state.state[IB_SIDE_CLIENT] == IB_STATE_INITIALIZING;
}

// ---------------------------------------------------------------- peer node

int32_t set_peer_state(rh_t *rh, uint8_t state) {
    IB_ASSERT(!rh);
    // Node 0 means that no peer is configured, so there is nothing to time or publish.
    if (rh->state.peer == 0)
        return INFOBLOCK_OS_TIMEOUT;
    // Renewed before the comparison below, since a repeated INITIALIZED is the peer's heartbeat.
    // Behind the early return the timestamp would stand still and watchdog() would drop a peer
    // that is still writing.
    rh->state.peer_timestamp = getUpTime();
    IB_TRACE(3, "timestamp %u\n", rh->state.peer_timestamp);
    if (rh->state.peer_state == state)
        return 0;
    rh->state.peer_state = state;
    printf("PEER%x %s\n", rh->state.peer, iSys.state_name(state));
    int32_t rc = set_state_helper(rh);
    if (rc != INFOBLOCK_OS_SUCCESS)
        return rc;
    // A change of peer state shows in block 0 and also bears on the peer's own block, so both are
    // marked for both sides.
    set_dirty_flag(rh, 0, 0, 1);
    return set_dirty_flag(rh, 0, CANMIC_PEER_BLOCK, 1);
}

int32_t set_peer(rh_t *rh, uint8_t node) {
    IB_ASSERT(!rh);
    // The loss has to be announced while the old node is still recorded, because set_peer_state()
    // refuses to work once peer is 0. A new non-zero node leaves peer_state as it is until
    // write_block() sees its first block.
    if (node == 0)
        set_peer_state(rh, IB_STATE_UNINITIALIZED);
    rh->state.peer = node;
    return 0;
}

int32_t get_peer(rh_t *rh, uint8_t *peer) {
    IB_ASSERT(!rh || !peer);
    *peer = rh->state.peer;
    return 0;
}

int32_t get_state(rh_t *rh, canmic_state *b) {
    IB_ASSERT(!rh);
    // The caller gets a copy, so later changes do not show in it and writing to it does not alter
    // the handler.
    IB_ASSERT(!b);
    *b = rh->state;
    IB_TRACE_DUMP(3, "state:", b, sizeof *b);
    return 0;
}

// Normally request() sets the side and response() puts it back to 0. Setting it directly matters
// to authorize(), which permits everything to side 0, and to set_owner().
int32_t set_side(rh_t *rh, uint8_t side) {
    IB_ASSERT(!rh);
    rh->side = side;
    return 0;
}

// ---------------------------------------------------------------- authorisation

// What a verdict looks at: who asks, in which state, for which block and length.
struct ask {
    uint8_t side;
    uint8_t state;
    // Block and length are simply request bytes 1 and 2. They have this meaning for READ and
    // WRITE; the verdicts on the other opcodes do not look at them.
    uint8_t block;
    uint8_t len;
};

// No side works with a CANMIC that has not come up or is flashing its firmware.
int32_t canmic_verdict(const rh_t *rh) {
    switch (rh->state.state[IB_PARTY_CANMIC]) {
    case IB_STATE_UNINITIALIZED:
        IB_TRACE(IB_ALWAYS, "canmic is not initialized\n");
        return IB_STATUS_STATE;
    case IB_STATE_FW_UPDATE:
        IB_TRACE(IB_ALWAYS, "canmic is flashing its fw\n");
        return IB_STATUS_FW_UPDATE;
    // An ERROR of the CANMIC does not shut the sides out: they can still read, write and
    // handshake, and learn of the error from block 0.
    default:
        return IB_STATUS_OK;
    }
}

bool too_long(const ask &a) {
    if (a.len <= IB_DATA_MAX)
        return false;
    IB_TRACE(IB_ALWAYS, "blocksize %d > %d\n", a.len, IB_DATA_MAX);
    return true;
}

// Block 0 is for anyone; the rest only for an initialized side.
int32_t read_verdict(const ask &a) {
    // Length is judged before state, so an oversized READ is answered with INVALID_ARGS even from
    // a side that is not initialized. A length of exactly IB_DATA_MAX passes.
    if (too_long(a))
        return IB_STATUS_INVALID_ARGS;
    if (a.block != 0 && a.state != IB_STATE_INITIALIZED) {
        IB_TRACE(IB_ALWAYS, "block %d cannot be read when side %d is not initialized\n", a.block,
                 a.side);
        return IB_STATUS_STATE;
    }
    return IB_STATUS_OK;
}

// The blocks the CLIENT took are its alone while anyone initializes; once
// initialized, a side writes only its own blocks.
int32_t owner_verdict(rh_t *rh, const ask &a) {
    // For example, an initializing EM may not write block 20 once the CLIENT has taken it, but an
    // initializing CLIENT may write block 20 while it is still the EM's, and takes it over in
    // set_owner(). When both are initialized, each is held to its own blocks.
    const uint8_t owner = owner_of(rh, a.block);
    if ((a.state == IB_STATE_INITIALIZING && owner == CANMIC_OWNER_CLIENT && a.side != owner) ||
        (a.state == IB_STATE_INITIALIZED && a.side != owner)) {
        IB_TRACE(IB_ALWAYS, "block %d cannot be written when side %d is not owner (%d is)\n",
                 a.block, a.side, owner);
        return IB_STATUS_PERMISSION;
    }
    return IB_STATUS_OK;
}

int32_t write_verdict(rh_t *rh, const ask &a) {
    // Tested first because no state of the side makes these blocks writable. After it, the owner
    // can only be the EM or the CLIENT, which owner_verdict() relies on when it compares owner
    // with side.
    if (canmic_owned(a.block)) {
        IB_TRACE(IB_ALWAYS, "block %d cannot be written (CANMIC owned)\n", a.block);
        return IB_STATUS_PERMISSION;
    }
    if (too_long(a))
        return IB_STATUS_INVALID_ARGS;
    if (a.state == IB_STATE_UNINITIALIZED) {
        IB_TRACE(IB_ALWAYS, "block %d cannot be written when side %d is not initialized\n",
                 a.block, a.side);
        return IB_STATUS_STATE;
    }
    if (a.state == IB_STATE_ERROR) {
        IB_TRACE(IB_ALWAYS, "block %d cannot be written when side %d is in error\n", a.block,
                 a.side);
        return IB_STATUS_STATE;
    }
    return owner_verdict(rh, a);
}

int32_t opcode_verdict(rh_t *rh, uint8_t op, const ask &a) {
    switch (op) {
    case IB_OP_READ:
        return read_verdict(a);
    case IB_OP_WRITE:
        return write_verdict(rh, a);
    case IB_OP_DIRTY:
        if (a.state != IB_STATE_INITIALIZED) {
            IB_TRACE(IB_ALWAYS, "DIRTY operation not allowed  when side %d is not initialized\n",
                     a.side);
            return IB_STATUS_STATE;
        }
        return IB_STATUS_OK;
    // STOPINIT only ends a handshake that is under way. A side in ERROR or UNINITIALIZED cannot
    // become initialized with it alone and has to send STARTINIT first.
    case IB_OP_STOPINIT:
        if (a.state != IB_STATE_INITIALIZING) {
            IB_TRACE(IB_ALWAYS, "STOPINIT operation not allowed (side %d not initializing)\n",
                     a.side);
            return IB_STATUS_STATE;
        }
        return IB_STATUS_OK;
    // These do not depend on the side's state. STARTINIT in particular must be open to a side in
    // UNINITIALIZED or ERROR, as it is the way back to working order.
    case IB_OP_STARTINIT:
    case IB_OP_FRUREAD:
    case IB_OP_UNINIT:
    case IB_OP_OWNER:
    case IB_OP_OCCUPIED:
        return IB_STATUS_OK;
    default:
        IB_TRACE(IB_ALWAYS, "Unknown command %d\n", op);
        return IB_STATUS_UNIMPLEMENTED;
    }
}

// The CANMIC itself may do anything; a side first needs a working CANMIC,
// then what the opcode asks of its state and the block.
int32_t authorize(rh_t *rh, int32_t *retval) {
    // The return value says only that the question was put; the verdict is in *retval. A caller
    // that checks just the return value would take a refusal for consent, which is why the
    // handlers go through verdict_of().
    IB_ASSERT(!rh || !retval);
    // The opcode, block and length are taken from the stored request, so one must have been loaded
    // by request() before.
    IB_ASSERT(!rh->reqlen);
    const uint8_t op = rh->req[0];
    const uint8_t side = rh->side;
    IB_TRACE(3, "AUTHORIZE op %x side %d\n", op, side);
    *retval = IB_STATUS_OK;
    if (side == IB_PARTY_CANMIC) {
        IB_TRACE(3, "canmic can do anything\n");
        return 0;
    }
    *retval = canmic_verdict(rh);
    if (*retval == IB_STATUS_OK)
        *retval = opcode_verdict(rh, op, {side, rh->state.state[side], rh->req[1], rh->req[2]});
    return 0;
}

// ---------------------------------------------------------------- block access

int32_t read_block(rh_t *rh, int32_t custom, uint8_t block, uint8_t *buf, uint8_t *bufsiz) {
    IB_ASSERT(!rh || !buf || !bufsiz);
    // A hook that answers UNIMPLEMENTED hands the block back to the pool; any other result is
    // final and travels to the side as the status byte. With `custom` 0 the pool is read directly,
    // past the hook.
    if (custom && rh->hooks.custom_read) {
        int32_t rc = rh->hooks.custom_read(rh, block, buf, bufsiz);
        if (rc != IB_STATUS_UNIMPLEMENTED)
            return rc;
    }
    // Pool failures are turned into one protocol status, because the handlers send this result on
    // as the response status.
    if (iInfoBlockPool.gather(&rh->pool, block, buf, bufsiz) != INFOBLOCK_OS_SUCCESS)
        return IB_STATUS_STORAGE;
    return 0;
}

int32_t write_block(rh_t *rh, int32_t custom, uint8_t block, const uint8_t *data, uint8_t length) {
    IB_ASSERT(!rh);
    // A null pointer is acceptable only together with length 0.
    IB_ASSERT(!data && length);
    // The result is ignored on purpose of the flow: with no peer configured the call returns an
    // error, yet the block is still stored.
    if (block == CANMIC_PEER_BLOCK)
        set_peer_state(rh, IB_STATE_INITIALIZED); // any block from the peer is its sign of life
    if (custom && rh->hooks.custom_write) {
        uint8_t len = length;
        int32_t rc = rh->hooks.custom_write(rh, block, data, &len);
        if (rc != IB_STATUS_UNIMPLEMENTED)
            return rc;
    }
    // The hook received the length by pointer and may have changed it before declining, so the
    // pool gets a fresh copy of the original.
    uint8_t len = length;
    // An empty write still counts as the peer's sign of life and still reaches the hook, but
    // leaves the stored contents as they are.
    if (len == 0)
        return 0;
    if (iInfoBlockPool.scatter(&rh->pool, block, data, &len) != INFOBLOCK_OS_SUCCESS)
        return IB_STATUS_STORAGE;
    return 0;
}

// Releases the block's contents and then marks it dirty for the party opposite `side`, which may
// hold an outdated copy. If the release fails, nobody is told, as nothing has changed.
int32_t undo_block(rh_t *rh, uint8_t side, uint8_t block) {
    IB_ASSERT(!rh);
    IB_TRACE(3, "undo block %hhu\n", block);
    int32_t rc = iInfoBlockPool.release(&rh->pool, block);
    if (rc != INFOBLOCK_OS_SUCCESS)
        return rc;
    return set_dirty_flag(rh, side, block, 1);
}

int32_t uninit(rh_t *rh, uint8_t side, int32_t wipe) {
    IB_ASSERT(!rh);
    IB_ASSERT(!side || side > 2);
    printf("%s: IB UNINITING W/%s WIPE\n", party_name[side], wipe ? "" : "O");
    if (wipe) {
        // Block 255 is the self block and survives a wipe.
        for (unsigned b = 0; b < CANMIC_SELF_BLOCK; ++b)
            if (owner_of(rh, uint8_t(b)) == side)
                undo_block(rh, side, uint8_t(b));
    }
    // This has to follow the wipe: the loop finds the CLIENT's blocks through client_owner, and
    // with the bitmap cleared first they would all count as the EM's and be left in the pool.
    if (side == IB_SIDE_CLIENT)
        clear_client_owner(rh);
    return set_state(rh, side, IB_STATE_UNINITIALIZED);
}

// ---------------------------------------------------------------- building responses

int32_t append_rsp(rh_t *rh, const uint8_t *bytes, size_t count) {
    if (count == 0 || !bytes)
        return 0;
    // The sum is formed in size_t, so it cannot wrap at 255. What does not fit is refused whole:
    // rsp and rsplen stay as they were, and a response that ends exactly at IB_FRAME_MAX is
    // accepted.
    if (rh->rsplen + count > IB_FRAME_MAX)
        return INFOBLOCK_OS_NOSPACE;
    memcpy(rh->rsp + rh->rsplen, bytes, count);
    rh->rsplen = uint8_t(rh->rsplen + count);
    return 0;
}

// Status, then a raw field of `size` bytes (the data, padded with zeros, never
// cut) or, for size 255, the data as run-length pairs; then the CRC.
int32_t generic_handler_ex(rh_t *rh, int32_t status, bool length_byte, size_t count,
                           const uint8_t *data, uint8_t size) {
    // Each response is built from the start, so a handler may answer again after a failed attempt
    // without leftovers from the first.
    rh->rsplen = 0;
    const uint8_t st = uint8_t(status);
    append_rsp(rh, &st, 1);
    if (size != IB_BITMAP_RLE) {
        if (length_byte && append_rsp(rh, &size, 1))
            return INFOBLOCK_OS_NOSPACE;
        if (data && count && append_rsp(rh, data, count))
            return INFOBLOCK_OS_NOSPACE;
        // Padding gives a raw bitmap its fixed width: one data byte with a size of 32 goes out as
        // that byte and 31 zeros. An empty refusal with size 32 goes out as 32 zeros after the
        // status.
        if (count < size) {
            static constexpr uint8_t zeros[IB_BITMAP_RLE] = {};
            if (append_rsp(rh, zeros, size - count))
                return INFOBLOCK_OS_NOSPACE;
        }
    } else {
        size_t at = 0;
        if (length_byte) {
            // The length of the encoded pairs is known only after encoding, so a zero holds the
            // place and its position is kept. With no data the zero stands as the correct length.
            at = rh->rsplen;
            const uint8_t zero = 0;
            if (append_rsp(rh, &zero, 1))
                return INFOBLOCK_OS_NOSPACE;
        }
        if (data && count) {
            // In the worst case no two neighbouring bytes are equal and each becomes a pair of its
            // own, so 32 bytes may need 64. Room for that is required beforehand, whatever the
            // data would really shrink to.
            if (rh->rsplen + 2 * count > IB_FRAME_MAX)
                return INFOBLOCK_OS_NOSPACE;
            uint8_t pairs[IB_FRAME_MAX];
            size_t n = 0;
            if (ib_rle_encode(data, count, pairs, IB_FRAME_MAX - rh->rsplen, &n) ||
                append_rsp(rh, pairs, n))
                return INFOBLOCK_OS_NOSPACE;
            if (length_byte)
                rh->rsp[at] = uint8_t(n);
        }
    }
    size_t len = rh->rsplen;
    // Sealing comes last because the CRC covers the finished frame, including the length byte
    // filled in above; len goes in as the body length and comes back with the CRC included.
    if (ib_frame_seal(rh->rsp, &len))
        return INFOBLOCK_OS_NOSPACE;
    rh->rsplen = uint8_t(len);
    return 0;
}

int32_t respond(rh_t *rh, int32_t status) { return generic_handler_ex(rh, status, false, 0, nullptr, 0); }

// Without data the response still has its length byte, set to 0, so the reader of a refused READ
// or FRUREAD finds the same layout as in a successful one.
int32_t respond_data(rh_t *rh, int32_t status, const uint8_t *data, uint8_t n) {
    return generic_handler_ex(rh, status, true, data ? n : 0, data, data ? n : 0);
}

// The format belongs to the asking side and is looked up by side - 1, so this may run only between
// request() and the reset of side at the end of response().
int32_t respond_bitmap(rh_t *rh, int32_t status, const uint8_t *bitmap, size_t count) {
    return generic_handler_ex(rh, status, false, bitmap ? count : 0, bitmap,
                              rh->bitmap_format[rh->side - 1]);
}

// ---------------------------------------------------------------- opcode handlers

bool has_valid_checksum(const uint8_t *frame, size_t length) {
    // The length is tested before the CRC, which can only be looked for in a frame that has at
    // least the minimum number of bytes.
    if (length < IB_FRAME_MIN) {
        IB_TRACE(1, "Too few bytes: %u\n", unsigned(length));
        return false;
    }
    if (!ib_frame_valid(frame, length)) {
        IB_TRACE(1, "IB Protocol: CRC mismatch\n");
        iSys.hexdump(nullptr, 0, frame, length);
        return false;
    }
    return true;
}

// The handlers index their per-side arrays with side - 1; side 0, which response() leaves behind,
// would reach in front of them.
void check_side(const rh_t *rh) {
    const uint8_t side = rh->side;
    IB_ASSERT(!side || side > 2);
}

// Folds the verdict into a value that handlers test directly in an if. That depends on
// IB_STATUS_OK being 0, so that any non-zero value is a refusal to be sent back as the status.
int32_t verdict_of(rh_t *rh) {
    int32_t verdict = IB_STATUS_OK;
    authorize(rh, &verdict);
    return verdict;
}

int32_t default_handler(rh_t *rh) { return respond(rh, IB_STATUS_INTEROPERABILITY); }

int32_t read_handler(rh_t *rh) {
    const uint8_t block = rh->req[1];
    const uint8_t n = rh->req[2];
    // The bound comes before anything uses n as a length for buf.
    if (n > IB_DATA_MAX)
        return respond_data(rh, IB_STATUS_INVALID_ARGS, nullptr, 0);
    if (int32_t v = verdict_of(rh))
        return respond_data(rh, v, nullptr, 0);
    uint8_t buf[IB_FRAME_MAX] = {};
    uint8_t len = n;
    if (int32_t rc = read_block(rh, 1, block, buf, &len))
        return respond_data(rh, rc, nullptr, 0);
    // Having read the block, the side no longer needs to be told of it. Only its own flag goes:
    // when the CLIENT reads block 35, a flag the EM has for block 35 stays.
    set_dirty_flag(rh, rh->side, block, 0);
    return respond_data(rh, IB_STATUS_OK, buf, len);
}

int32_t write_handler(rh_t *rh) {
    // The frame is opcode, block, length, data and a two-byte CRC. A WRITE of 4 bytes therefore
    // needs at least 5 + 4 = 9 bytes, and its data starts at req[3].
    const uint8_t block = rh->req[1];
    const uint8_t n = rh->req[2];
    if (n > IB_DATA_MAX)
        return respond(rh, IB_STATUS_INVALID_ARGS);
    if (int32_t v = verdict_of(rh))
        return respond(rh, v);
    // A length byte that claims more data than the frame holds would store the
    // CRC and whatever lies beyond the frame.
    if (rh->reqlen < 5u + n)
        return respond(rh, IB_STATUS_INVALID_ARGS);
    // Ownership moves only after the verdict, which must judge the write by the owner the block
    // had before it.
    set_owner(rh, block);
    // A WRITE of length 0 skips the storage but not the rest: an initializing CLIENT takes the
    // block by it, and the other side still gets the block marked dirty.
    if (n != 0) {
        if (int32_t rc = write_block(rh, 1, block, rh->req + 3, n))
            return respond(rh, rc);
    }
    set_dirty_flag(rh, rh->side, block, 1);
    return respond(rh, IB_STATUS_OK);
}

int32_t dirty_handler(rh_t *rh) {
    const uint8_t side = rh->side;
    if (int32_t v = verdict_of(rh))
        return respond_bitmap(rh, v, nullptr, 0);
    if (IB_TRACE_ON(3))
        iCanmicRequestHandler.show_dirty(rh);
    int32_t rc;
    // It is enough that either side is initializing, not just the one asking. Flags of other
    // blocks are neither reported nor lost; they stay in the map and come with the first DIRTY
    // after the handshake.
    if (someone_is_handshaking(rh)) {
        // During a handshake only a change of block 0 is worth a side's attention.
        const uint8_t b0 = test_bit(rh->dirty[side - 1], 0) ? 1 : 0;
        // Block 0 is bit 0 of the first bitmap byte, so this single byte is a valid start of a
        // full bitmap; the raw format pads the rest with zeros.
        rc = respond_bitmap(rh, IB_STATUS_OK, &b0, 1);
        if (rc == 0)
            set_dirty_flag(rh, side, 0, 0);
    } else {
        uint8_t map[IB_BITMAP_BYTES];
        memcpy(map, rh->dirty[side - 1], sizeof map);
        rc = respond_bitmap(rh, IB_STATUS_OK, map, sizeof map);
        // Flags go only with an answer that carries them.
        if (rc == 0)
            clear_dirty_flags(rh, side);
    }
    if (IB_TRACE_ON(3)) {
        IB_TRACE(3, "DIRTY END\n");
        iCanmicRequestHandler.show_dirty(rh);
    }
    return rc;
}

int32_t startinit_handler(rh_t *rh) {
    const uint8_t side = rh->side;
    if (int32_t v = verdict_of(rh))
        return respond(rh, v);
    // Opcode and CRC take 3 bytes and one run-length pair takes 2, so a frame with a protect map
    // has at least 5. The pairs start at req[1] and fill reqlen - 3 bytes. The decoded map is
    // added to what is already protected, so one side's list does not cancel the other's.
    if (rh->reqlen > 4) {
        // Pairs that would fill past the bitmap protect nothing at all.
        uint8_t map[IB_BITMAP_BYTES];
        if (ib_rle_decode(rh->req + 1, rh->reqlen - 3u, map, sizeof map))
            for (size_t i = 0; i < IB_BITMAP_BYTES; ++i)
                rh->protect[i] = uint8_t(rh->protect[i] | map[i]);
    }
    // The CLIENT takes its blocks anew by writing them during the handshake.
    if (side == IB_SIDE_CLIENT)
        clear_client_owner(rh);
    // Only the state changes here; an error code from before stays recorded until set_error()
    // replaces it in STOPINIT.
    if (set_state(rh, side, IB_STATE_INITIALIZING))
        return respond(rh, IB_STATUS_INTEROPERABILITY);
    return respond(rh, IB_STATUS_OK);
}

int32_t stopinit_handler(rh_t *rh) {
    const uint8_t side = rh->side;
    if (int32_t v = verdict_of(rh))
        return respond(rh, v);
    if (set_state(rh, side, IB_STATE_INITIALIZED))
        return respond(rh, IB_STATUS_STATE);
    // The side takes over the CANMIC's error. With 0 this wipes out an old error of the side and
    // leaves it INITIALIZED; with any other code the side goes straight on to ERROR, and a CLIENT
    // loses its blocks.
    if (set_error(rh, side, rh->state.error[IB_PARTY_CANMIC]))
        return respond(rh, IB_STATUS_STATE);
    // From here until CANMIC_DBCTL_FORCE is dropped, doorbell() rings for the CLIENT whatever its
    // state. request() drops it at the CLIENT's next frame and timeout() when the time is up,
    // which is counted from the timestamp set here.
    if (side == IB_SIDE_EM) {
        // The CLIENT hears its doorbell until it speaks or about 5 s pass.
        rh->state.timestamp[IB_SIDE_CLIENT] = getUpTime();
        rh->dbctl[IB_SIDE_CLIENT - 1] = CANMIC_DBCTL_FORCE;
    } else {
        // The CLIENT is to read every block with content that is not its own,
        // and the enclosure's part and serial numbers, slot id and domain id.
        uint8_t occ[IB_BITMAP_BYTES];
        // If the pool cannot list its blocks, the marking is skipped and the handshake still
        // succeeds.
        if (iInfoBlockPool.occupied(&rh->pool, sizeof occ, occ) == INFOBLOCK_OS_SUCCESS) {
            for (unsigned b = 0; b < CANMIC_BLOCKS; ++b)
                if (owner_of(rh, uint8_t(b)) == CANMIC_OWNER_CLIENT)
                    put_bit(occ, uint8_t(b), false);
            // Set after the CLIENT's own blocks have been taken out, so these four are marked even
            // if they are empty or belong to the CLIENT.
            for (uint8_t b : {3, 4, 9, 35})
                put_bit(occ, b, true);
            // The map is added to flags already pending, so changes made during the handshake are
            // not lost.
            set_dirty_flags(rh, IB_SIDE_CLIENT, occ, sizeof occ);
        }
    }
    return respond(rh, IB_STATUS_OK);
}

int32_t fruread_handler(rh_t *rh) {
    // A 24-bit offset, lowest byte first: 0x34 0x12 0x00 gives 0x1234, that is 4660. In a frame
    // cut short the absent bytes read as 0, thanks to the clearing in request().
    const uint32_t offset = uint32_t(rh->req[1]) | uint32_t(rh->req[2]) << 8 |
                            uint32_t(rh->req[3]) << 16;
    const uint8_t n = rh->req[4];
    IB_TRACE(3, "offset %u, blocksize %d\n", offset, n);
    if (n > IB_DATA_MAX)
        return respond_data(rh, IB_STATUS_INVALID_ARGS, nullptr, 0);
    uint8_t buf[IB_FRAME_MAX] = {};
    uint8_t len = n;
    // The hook is the source of the data and may change len to what it delivered. With no hook
    // installed, the side gets n zero bytes and status OK.
    if (rh->hooks.custom_fruread) {
        if (int32_t rc = rh->hooks.custom_fruread(rh, offset, buf, &len))
            return respond_data(rh, rc, nullptr, 0);
    }
    return respond_data(rh, IB_STATUS_OK, buf, len);
}

int32_t uninit_handler(rh_t *rh) {
    if (int32_t v = verdict_of(rh))
        return respond(rh, v);
    // No wipe is asked for, so the side's blocks stay in the pool. For the CLIENT the ownership
    // still goes, and its former blocks count as the EM's.
    if (uninit(rh, rh->side, 0))
        return respond(rh, IB_STATUS_INTEROPERABILITY);
    return respond(rh, IB_STATUS_OK);
}

int32_t owner_handler(rh_t *rh) {
    if (int32_t v = verdict_of(rh))
        return respond_bitmap(rh, v, nullptr, 0);
    // A set bit means the CLIENT's. A clear bit does not tell the EM's blocks from the CANMIC's
    // own.
    uint8_t map[IB_BITMAP_BYTES];
    memcpy(map, rh->client_owner, sizeof map);
    return respond_bitmap(rh, IB_STATUS_OK, map, sizeof map);
}

int32_t occupied_handler(rh_t *rh) {
    if (int32_t v = verdict_of(rh))
        return respond_bitmap(rh, v, nullptr, 0);
    uint8_t occ[IB_BITMAP_BYTES];
    if (iInfoBlockPool.occupied(&rh->pool, sizeof occ, occ) != INFOBLOCK_OS_SUCCESS)
        return respond_bitmap(rh, IB_STATUS_INVALID_ARGS, nullptr, 0);
    return respond_bitmap(rh, IB_STATUS_OK, occ, sizeof occ);
}

// The body of a refusal is the opcode's own, empty: a data field for READ and
// FRUREAD, a bitmap in the side's encoding for DIRTY, OWNER and OCCUPIED.
enum class refusal_body : uint8_t { none, data, bitmap };

// Keeps a CRC refusal in the layout the side expects for its opcode, so it can parse the answer
// the same way as a successful one.
int32_t refuse(rh_t *rh, refusal_body body, int32_t status) {
    switch (body) {
    case refusal_body::data:
        return respond_data(rh, status, nullptr, 0);
    case refusal_body::bitmap:
        return respond_bitmap(rh, status, nullptr, 0);
    case refusal_body::none:
        break;
    }
    return respond(rh, status);
}

using opcode_handler = int32_t (*)(rh_t *rh);
struct opcode_entry {
    const char *name; // traced as the request is taken; none for an undefined opcode
    opcode_handler run;
    refusal_body body;
};
// The opcode is the index, so each row must stand at its opcode's number; inserting one in the
// middle would shift the handlers after it. The table must also be full: a row left out would have
// a null run, which dispatch() would call.
constexpr opcode_entry opcode_table[CANMIC_OPCODES] = {
    {nullptr, default_handler, refusal_body::none},
    {"READ", read_handler, refusal_body::data},
    {"WRITE", write_handler, refusal_body::none},
    {"DIRTY", dirty_handler, refusal_body::bitmap},
    {"STARTINIT", startinit_handler, refusal_body::none},
    {"STOPINIT", stopinit_handler, refusal_body::none},
    {"FRUREAD", fruread_handler, refusal_body::data},
    {"UNINIT", uninit_handler, refusal_body::none},
    {"OWNER", owner_handler, refusal_body::bitmap},
    {"OCCUPIED", occupied_handler, refusal_body::bitmap},
};

// Every defined opcode opens alike: traced, from a known side, with a sound
// CRC; a frame that fails the CRC gets the opcode's refusal and nothing else.
int32_t dispatch(rh_t *rh, const opcode_entry &op) {
    // The unnamed row 0 answers without a CRC check; its response is the same INTEROPERABILITY
    // status whatever the frame holds.
    if (!op.name)
        return op.run(rh);
    IB_TRACE(3, "%s\n", op.name);
    // This has to precede the CRC check, since a refusal with a bitmap already picks its format by
    // side - 1.
    check_side(rh);
    if (!has_valid_checksum(rh->req, rh->reqlen))
        return refuse(rh, op.body, IB_STATUS_CHECKSUM);
    return op.run(rh);
}

// ---------------------------------------------------------------- the cycle

int32_t create(rh_t *rh, const canmic_reqhandler_hooks *hooks, const uint8_t *bitmap_format,
               int32_t major, uint8_t minor) {
    IB_ASSERT(!rh);
    IB_TRACE(3, "create %d.%x\n", major, minor);
    memset(rh, 0, sizeof *rh);
    // The pool works on arrays inside rh, so it is set up after the memset, which would otherwise
    // erase what create() puts there.
    int32_t rc = iInfoBlockPool.create(&rh->pool, IB_POOL_CHUNK_SIZE, rh->pool_content,
                                       sizeof rh->pool_content, rh->pool_index, IB_POOL_INDEX_SIZE);
    IB_ASSERT(rc != INFOBLOCK_OS_SUCCESS);
    rh->state.version_major = uint8_t(major);
    rh->state.version_minor = minor;
    // Without a format from the caller, side 1 gets its bitmaps as run-length pairs and side 2
    // gets them raw at full width.
    if (bitmap_format) {
        rh->bitmap_format[0] = bitmap_format[0];
        rh->bitmap_format[1] = bitmap_format[1];
    } else {
        rh->bitmap_format[0] = IB_BITMAP_RLE;
        rh->bitmap_format[1] = IB_BITMAP_BYTES;
    }
    if (hooks)
        rh->hooks = *hooks;
    // Last, because it stores block 0 and marks it dirty: the pool must exist by then, and the
    // hooks must be in place to see that first marking.
    return set_state(rh, IB_PARTY_CANMIC, IB_STATE_INITIALIZED);
}

int32_t destroy(rh_t *rh) {
    IB_ASSERT(!rh);
    IB_TRACE(3, "destroy\n");
    return iInfoBlockPool.destroy(&rh->pool);
}

int32_t request(rh_t *rh, uint8_t side, const uint8_t *frame, uint8_t bufsiz) {
    IB_ASSERT(!rh);
    IB_ASSERT(side < 1 || side > 2);
    // At most 69 bytes: a WRITE spends 5 of them on opcode, block, length and CRC, which leaves 64
    // for data.
    IB_ASSERT(bufsiz > (5+64));
    IB_ASSERT(!frame && bufsiz);
    // Every request of an initialized side is its heartbeat.
    if (rh->state.state[side] == IB_STATE_INITIALIZED) {
        // An initializing side is not refreshed, so the watchdog measures its whole handshake from
        // STARTINIT, however many frames it sends meanwhile.
        rh->state.timestamp[side] = getUpTime();
        IB_TRACE(3, "timestamp %u\n", rh->state.timestamp[side]);
    }
    // memcpy() must not be given a null pointer even for 0 bytes, and an empty request may come
    // with one.
    if (bufsiz)
        memcpy(rh->req, frame, bufsiz);
    // Fields a short frame lacks read as zeros, never as a former request's bytes.
    memset(rh->req + bufsiz, 0, sizeof rh->req - bufsiz);
    rh->reqlen = bufsiz;
    // By speaking, the side has answered the doorbell, so both a forced ring and one for silence
    // end here. Dirty blocks may still keep it ringing.
    rh->dbctl[side - 1] = CANMIC_DBCTL_NONE;
    rh->side = side;
    return 0;
}

int32_t response(rh_t *rh, uint8_t *buf, uint8_t *_bufsiz) {
    IB_ASSERT(!rh);
    IB_ASSERT(!buf || !_bufsiz);
    // An empty request and an opcode beyond the table both land on row 0, the default handler, so
    // the table is not read past its end.
    const uint8_t index = rh->reqlen == 0 ? 0 : (rh->req[0] < CANMIC_OPCODES ? rh->req[0] : 0);
    const int32_t rc = dispatch(rh, opcode_table[index]);
    if (rc != INFOBLOCK_OS_SUCCESS) {
        IB_TRACE(1, "rc: %u\n", unsigned(rc));
        // The side is reset on failure as well, so it does not outlive its transaction. The
        // caller's buffer and length are left untouched in this case.
        rh->side = 0;
        return rc;
    }
    // The length handed back is what the buffer received, never more.
    const uint8_t n = rh->rsplen < *_bufsiz ? rh->rsplen : *_bufsiz;
    memcpy(buf, rh->rsp, n);
    *_bufsiz = n;
    rh->side = 0;
    return 0;
}

// ---------------------------------------------------------------- doorbells and watchdog

int32_t timeout(rh_t *rh, uint8_t side) {
    IB_ASSERT(!rh);
    if (side > 2)
        return 0;
    // Here the hook claims the check by returning 0; any other result lets the normal check go on.
    // This differs from the block hooks, which decline with UNIMPLEMENTED.
    if (rh->hooks.custom_timeout && rh->hooks.custom_timeout(rh, side) == 0) {
        IB_TRACE(3, "timeout check overridden\n");
        return 0;
    }
    for (uint8_t t = 1; t <= 2; ++t) {
        if (side != 0 && t != side)
            continue;
        uint8_t &dbctl = rh->dbctl[t - 1];
        // A forced ring has to run out even for a side that is not initialized. Otherwise only
        // initialized sides are timed, as only they have a heartbeat.
        if (rh->state.state[t] == IB_STATE_INITIALIZED || dbctl == CANMIC_DBCTL_FORCE) {
            IB_TRACE(3, "side %d timestamp %u, timeout check\n", t, rh->state.timestamp[t]);
            const uint32_t diff = age_of(rh->state.timestamp[t]);
            const uint32_t limit =
                dbctl == CANMIC_DBCTL_FORCE ? CANMIC_TIMEOUT_FORCE_MS : CANMIC_TIMEOUT_RING_MS;
            // The change may come up to 9 ms early: with a limit of 5000 ms it happens from an age
            // of 4991 ms on.
            if (diff + 9 >= limit) {
                // Expiry works in opposite directions: a forced ring falls silent, while a side
                // that has been quiet too long starts to be rung.
                dbctl = dbctl == CANMIC_DBCTL_FORCE ? CANMIC_DBCTL_NONE : CANMIC_DBCTL_RING;
                IB_TRACE(3, "side %d diff %d, dbctl %x\n", t, int(diff), dbctl);
            } else {
                IB_TRACE(3, "side %d diff %d, no dbctl change\n", t, int(diff));
            }
        } else {
            IB_TRACE(3, "check side %d state %x, timeout check done\n", t, rh->state.state[t]);
        }
    }
    return 0;
}

int32_t doorbell(rh_t *rh, uint8_t *db, uint8_t *dbsiz) {
    IB_ASSERT(!rh || !db || !dbsiz);
    const bool handshaking = someone_is_handshaking(rh);
    for (uint8_t t = 1; t <= 2; ++t) {
        const uint8_t dbctl = rh->dbctl[t - 1];
        const bool b0 = test_bit(rh->dirty[t - 1], 0);
        uint8_t ring;
        // The order is the priority. A forced ring beats the state, then a side that is not
        // initialized stays silent, then a ring for silence counts even with nothing dirty. Only
        // after that do the dirty flags decide, narrowed to block 0 while a handshake runs.
        if (dbctl == CANMIC_DBCTL_FORCE)
            ring = 1;
        else if (rh->state.state[t] != IB_STATE_INITIALIZED)
            ring = 0;
        else if (dbctl == CANMIC_DBCTL_RING)
            ring = 1;
        else if (handshaking)
            ring = b0;
        else
            ring = b0 || rh->dirtycount[t - 1] != 0;
        db[t - 1] = ring;
    }
    *dbsiz = 2;
    return 0;
}

int32_t watchdog(rh_t *rh, canmic_state *stat, uint8_t *statsiz) {
    IB_ASSERT(!rh || !stat || !statsiz);
    // This points at the live record, so a change made by set_error() below is seen at once by the
    // checks after it, and the copy at the end already contains it.
    const canmic_state *state = &rh->state;
    IB_ASSERT(*statsiz < sizeof(*state));
    // A size that does not match marks a caller with no earlier snapshot: this tick only fills it
    // in and sets the size, and judging starts with the next one.
    if (*statsiz != sizeof(*state)) {
        *statsiz = sizeof(*state);
    } else {
        // A party is judged only when its state has not moved since the last tick.
        if (stat->state[IB_PARTY_CANMIC] == state->state[IB_PARTY_CANMIC]) {
            const uint32_t diff = age_of(state->timestamp[IB_PARTY_CANMIC]);
            IB_TRACE(3, "side %d: last %x vs. curr %x\n", 0, stat->state[0], state->state[0]);
            IB_TRACE(3, "side %d: diff %d\n", 0, int(diff));
            if (state->state[0] == IB_STATE_UNINITIALIZED && diff > CANMIC_WATCHDOG_MS) {
                printf("CANMIC is not booting up fast enough\n");
                set_error(rh, IB_PARTY_CANMIC, IB_STATUS_FW_HW_FAILURE);
            } else if (state->state[0] == IB_STATE_ERROR && diff > CANMIC_WATCHDOG_FLASH_MS) {
                printf("CANMIC is not starting to flash fast enough\n");
                set_error(rh, IB_PARTY_CANMIC, IB_STATUS_FW_HW_FAILURE);
            }
        }
        // Sides in UNINITIALIZED or ERROR are not judged. For an initializing side the age runs
        // from STARTINIT, for an initialized one from its last request.
        for (uint8_t t = 1; t <= 2; ++t) {
            if (stat->state[t] != state->state[t])
                continue;
            const uint32_t diff = age_of(state->timestamp[t]);
            if (state->state[t] == IB_STATE_INITIALIZING) {
                IB_TRACE(3, "side %d: last %x vs. curr %x\n", t, stat->state[t], state->state[t]);
                IB_TRACE(3, "side %d: diff %d\n", t, int(diff));
                if (diff > CANMIC_WATCHDOG_MS) {
                    printf("Client %02X: Not completing handshake fast enough.\n", t);
                    set_error(rh, t, IB_STATUS_FW_HW_FAILURE);
                }
            } else if (state->state[t] == IB_STATE_INITIALIZED) {
                IB_TRACE(3, "side %d: diff %d\n", t, int(diff));
                if (diff > CANMIC_WATCHDOG_MS) {
                    printf("CLIENT %02X: Missed heartbeat and might be dead.\n", t);
                    set_error(rh, t, IB_STATUS_FW_HW_FAILURE);
                }
            }
        }
        // A silent peer goes back to UNINITIALIZED rather than ERROR, and its next write to
        // CANMIC_PEER_BLOCK makes it INITIALIZED again through write_block().
        if (state->peer != 0 && stat->peer_state == state->peer_state) {
            const uint32_t diff = age_of(state->peer_timestamp);
            if (state->peer_state == IB_STATE_INITIALIZED) {
                IB_TRACE(3, "peer %x: diff %d\n", state->peer, int(diff));
                if (diff > CANMIC_WATCHDOG_MS) {
                    printf("PEER %02X: Missed heartbeat and will be uninitialized.\n", state->peer);
                    set_peer_state(rh, IB_STATE_UNINITIALIZED);
                }
            }
        }
    }
    *stat = rh->state;
    return 0;
}

// ---------------------------------------------------------------- listings

int32_t show(rh_t *rh, uint8_t block) {
    IB_ASSERT(!rh);
    // Block 0 is printed from the live record instead of the pool, so it includes heartbeats,
    // which request() does not store.
    if (block != 0)
        return iInfoBlockPool.show(&rh->pool, block, test_bit(rh->protect, block));
    const canmic_state &s = rh->state;
    printf("Version: %d.%d\n", s.version_major, s.version_minor);
    printTimeScale(); // the time stamps below are simulated milliseconds
    printf("CANMIC: state %2.2x error %2.2x timestamp %u\n", s.state[0], s.error[0], s.timestamp[0]);
    for (int t = 1; t <= 2; ++t)
        printf("CLNT%1d: state %s error %s timestamp %u\n", t, iSys.state_name(s.state[t]),
               iSys.error_name(s.error[t]), s.timestamp[t]);
    if (s.peer)
        printf("PEER%2x:state %s timestamp %u\n", s.peer, iSys.state_name(s.peer_state),
               s.peer_timestamp);
    else
        printf("NO PEER:state %s timestamp %u\n", iSys.state_name(s.peer_state), s.peer_timestamp);
    return 0;
}

int32_t show_dirty(rh_t *rh) {
    IB_ASSERT(!rh);
    for (int t = 1; t <= 2; ++t) {
        const uint8_t *map = rh->dirty[t - 1];
        // dirtycount leaves out block 0, so its bit is added to make the number match the list
        // that follows.
        printf("Clnt%1d (%d dirty): ", t, rh->dirtycount[t - 1] + (test_bit(map, 0) ? 1 : 0));
        for (unsigned b = 0; b < CANMIC_BLOCKS; ++b)
            if (test_bit(map, uint8_t(b)))
                printf("%d ", b);
        printf("\n");
    }
    return 0;
}

// Both frames stay in rh after response(), so the last transaction can still be listed until the
// next request() overwrites it.
int32_t show_transaction(rh_t *rh) {
    IB_ASSERT(!rh);
    printf("Request\n");
    iSys.hexdump(nullptr, 0, rh->req, rh->reqlen);
    printf("Response\n");
    iSys.hexdump(nullptr, 0, rh->rsp, rh->rsplen);
    return 0;
}

int32_t show_owner(rh_t *rh, uint8_t first, uint8_t last) {
    IB_ASSERT(!rh);
    int col = 0;
    // The counter is wider than the bounds: with last = 255 a uint8_t would wrap to 0 and the loop
    // would not end. If first is above last, only the closing empty line is printed.
    for (unsigned b = first; b <= last; ++b) {
        printf("%03u: %01d ", b, owner_of(rh, uint8_t(b)));
        if (++col == 8) {
            printf("\n");
            col = 0;
        }
    }
    if (col)
        printf("\n");
    printf("\n");
    return 0;
}

// ---------------------------------------------------------------- generic forwards

rh_t *as_rh(void *obj) { return static_cast<rh_t *>(obj); }

// The forwards cast without a check, so the pointer must really be to a canmic_reqhandler_t.
int32_t g_request(void *o, uint8_t side, const uint8_t *frame, uint8_t length) {
    return request(as_rh(o), side, frame, length);
}
int32_t g_response(void *o, uint8_t *buf, uint8_t *bufsiz) { return response(as_rh(o), buf, bufsiz); }
int32_t g_timeout(void *o, uint8_t side) { return timeout(as_rh(o), side); }
int32_t g_doorbell(void *o, uint8_t *db, uint8_t *dbsiz) { return doorbell(as_rh(o), db, dbsiz); }
int32_t g_watchdog(void *o, canmic_state *stat, uint8_t *statsiz) {
    return watchdog(as_rh(o), stat, statsiz);
}
int32_t g_uninit(void *o, uint8_t side, int32_t wipe) { return uninit(as_rh(o), side, wipe); }
int32_t g_undo_block(void *o, uint8_t side, uint8_t block) { return undo_block(as_rh(o), side, block); }
int32_t g_set_dirty_flags(void *o, uint8_t side, const uint8_t *dirty, size_t count) {
    return set_dirty_flags(as_rh(o), side, dirty, count);
}
int32_t g_set_peer(void *o, uint8_t node) { return set_peer(as_rh(o), node); }
int32_t g_get_peer(void *o, uint8_t *peer) { return get_peer(as_rh(o), peer); }
int32_t g_set_side(void *o, uint8_t side) { return set_side(as_rh(o), side); }
// The length is narrowed to the single byte write_block() takes, so callers have to keep it at 255
// or below.
int32_t g_write_block(void *o, int32_t custom, uint8_t block, const uint8_t *data, uint32_t length) {
    return write_block(as_rh(o), custom, block, data, uint8_t(length));
}
int32_t g_read_block(void *o, int32_t custom, uint8_t block, uint8_t *buf, uint8_t *bufsiz) {
    return read_block(as_rh(o), custom, block, buf, bufsiz);
}

}  // namespace

// The functions above have internal linkage and are reached from outside through this table and
// the generic one. The designated initialisers have to follow the order in which the struct
// declares its members.
extern "C" const canmic_reqhandler_ops iCanmicRequestHandler = {
    .create = create,
    .destroy = destroy,
    .request = request,
    .response = response,
    .timeout = timeout,
    .doorbell = doorbell,
    .watchdog = watchdog,
    .authorize = authorize,
    .uninit = uninit,
    .undo_block = undo_block,
    .get_state = get_state,
    .set_dirty_flag = set_dirty_flag,
    .set_dirty_flags = set_dirty_flags,
    .set_client_owner = set_client_owner,
    .set_peer = set_peer,
    .get_peer = get_peer,
    .set_side = set_side,
    .show = show,
    .show_dirty = show_dirty,
    .show_transaction = show_transaction,
    .show_owner = show_owner,
    .write_block = write_block,
    .read_block = read_block,
};

// The same operations for callers that hold the handler only as a void pointer; each entry casts
// and calls the typed function, so both tables act on the same state.
extern "C" const canmic_generic_reqhandler_ops iCanmicGenericRequestHandler = {
    .request = g_request,
    .response = g_response,
    .timeout = g_timeout,
    .doorbell = g_doorbell,
    .watchdog = g_watchdog,
    .uninit = g_uninit,
    .undo_block = g_undo_block,
    .set_dirty_flags = g_set_dirty_flags,
    .set_peer = g_set_peer,
    .get_peer = g_get_peer,
    .set_side = g_set_side,
    .write_block = g_write_block,
    .read_block = g_read_block,
};
