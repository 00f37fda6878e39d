/*
 * Gives certain block numbers an effect beyond storage. The request handler enters through the
 * hook table at the end; each hook switches on the block number and either does the work or
 * returns IB_STATUS_UNIMPLEMENTED, which leaves the block to the handler's plain pool work. Writes
 * to blocks 1 and 2 are merged and applied to the board, a self block (255) is queued for the peer
 * node and stored, and a peer block (254) can start a reset here. Blocks 253 and 9 are built from
 * board state on each read, and the one-shot blocks clear their flags in the pool once read. The
 * hooks share the board's globals, the medium pointer and the heartbeat counter.
 */
#include "canmic_blocks.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "board.h"
#include "infoblock.h"
#include "result.h"
#include "sys.h"

namespace {

constexpr uint8_t BLOCK_GPOS_EM = 1;
constexpr uint8_t BLOCK_GPOS_CLIENT = 2;
constexpr uint8_t BLOCK_ENC_PN = 3;
constexpr uint8_t BLOCK_ENC_SN = 4;
constexpr uint8_t BLOCK_SLOTID = 9;
constexpr uint8_t BLOCK_VFAN = 15;
constexpr uint8_t BLOCK_RESETS = 17;
constexpr uint8_t BLOCK_UNDO = 31;
constexpr uint8_t BLOCK_LANE = 32;
constexpr uint8_t BLOCK_ONESHOT_CLIENT = 33;
constexpr uint8_t BLOCK_DOMAIN_ID = 35;
constexpr uint8_t BLOCK_ONESHOT_EM = 36;
constexpr uint8_t BLOCK_PEER_ID = 48;
constexpr uint8_t BLOCK_GPIS = 253;
constexpr uint8_t BLOCK_PEER = 254;
constexpr uint8_t BLOCK_SELF = 255;

constexpr uint8_t SELF_BLOCK_SIZE = 7;
constexpr uint8_t SELF_STORED_MIN = 5; // bytes 0..4 come from the side
constexpr uint8_t SELF_RESET = 0x01;
constexpr uint8_t SELF_CPU_RESET = 0x02;
constexpr uint8_t SELF_STATUS_VALID = 0x04;

constexpr uint32_t RESET_DELAY_LOCAL = 200;
constexpr uint32_t RESET_DELAY_PEER = 15000;
constexpr uint32_t SLOW_HOOK_MS = 50;

// GPOS byte: pwr bit 0, drst bit 1, crst bit 2, uid bits 3-4, hlth bits 5-6, drwr bit 7.
constexpr uint8_t GPOS_PWR = 0x01;
constexpr uint8_t GPOS_DRST = 0x02;
constexpr uint8_t GPOS_CRST = 0x04;
constexpr uint8_t GPOS_UID = 0x18;
constexpr uint8_t GPOS_HLTH = 0x60;
// Both fields are two bits wide: 0x50 gives uid 2 and hlth 2.
uint8_t gpos_uid(uint8_t v) { return (v >> 3) & 3; }
uint8_t gpos_hlth(uint8_t v) { return (v >> 5) & 3; }

// Null until set_canmic_medium runs; until then client_block_send reports success without queueing
// anything.
canmic_medium_t *s_medium = nullptr;
// Goes out as byte 6 of the self block and wraps from 255 to 0.
uint8_t s_heartbeat = 0;

infoblock_pool_t *pool_of(canmic_reqhandler_t *rh) { return &rh->pool; }

// len goes in as the room in buf and comes back as the number of bytes gathered, so a caller that
// needs the room afterwards must save it first.
int32_t gather(canmic_reqhandler_t *rh, uint8_t block, uint8_t *buf, uint8_t *len) {
    return iInfoBlockPool.gather(pool_of(rh), block, buf, len);
}

// len is taken by value, so whatever the pool writes through the pointer stays in this copy.
int32_t scatter(canmic_reqhandler_t *rh, uint8_t block, const uint8_t *buf, uint8_t len) {
    return iInfoBlockPool.scatter(pool_of(rh), block, buf, &len);
}

// Hooks mark blocks dirty when they change them, never clean: the READ handler
// clears the reader's own flag after every read. A read no side made (the
// tick's heartbeat, the block API, the shell) thus leaves every side's notice
// of a change in place until that side fetches the block itself.
void mark(canmic_reqhandler_t *rh, uint8_t side, uint8_t block, int dirty) {
    iCanmicRequestHandler.set_dirty_flag(rh, side, block, dirty);
}

// A block the pool could not take is a storage failure for the side.
int32_t stored(int32_t pool_rc) { return pool_rc == INFOBLOCK_OS_SUCCESS ? IB_STATUS_OK : IB_STATUS_STORAGE; }

// What a hook cost, on the real clock: a slow hook is slow at every time scale.
uint32_t started_ms() {
    uint32_t t = 0;
    iSys.realstamp(&t);
    return t;
}

uint32_t elapsed_ms(uint32_t since) {
    uint32_t d = 0;
    iSys.realsince(&d, since);
    return d;
}

// ---- GPIO blocks --------------------------------------------------------

void gpos_show(const uint8_t *x, const char *str) {
    IB_TRACE(2, "%s:: pwr:%d drst:%d crst:%d uid:%d hlth:%d drwr:%d\n", str, *x & 1, (*x >> 1) & 1,
             (*x >> 2) & 1, gpos_uid(*x), gpos_hlth(*x), (*x >> 7) & 1);
}

void gpis_show(const uint8_t *x, const char *str) {
    IB_TRACE(2, "%s:: pwr:%d drst:%d crst:%d uid:%d hlth:%d drwr:%d swap:%d mate:%d efse:%d\n", str,
             x[0] & 1, (x[0] >> 1) & 1, (x[0] >> 2) & 1, gpos_uid(x[0]), gpos_hlth(x[0]),
             (x[0] >> 7) & 1, x[1] & 1, (x[1] >> 1) & 1, (x[1] >> 2) & 1);
}

// Stands in for a GPIO block that the pool does not hold. Block 1 then reports the real power
// state, so a merge with a missing block 1 does not read as a request to switch off; block 2
// starts as 0.
void gpos_refresh(uint8_t *z, uint8_t block) {
    *z = 0;
    if (block == BLOCK_GPOS_EM)
        *z = board_power_is_on() ? GPOS_PWR : 0;
}

// Applies to the board the fields of z that are selected in m. The order matters: power, then
// board reset, then CPU reset, and a stronger step strikes the weaker ones from m so that they are
// not run as well. For example z 0x03 with mask 0xFF switches power on, wipes side 2 and starts no
// reset, while mask 0xFE leaves power alone and sets a board reset 200 ms ahead. The caller's mask
// is changed.
void gpos_control(uint8_t side, canmic_reqhandler_t *rh, const uint8_t *z, uint8_t *m) {
    IB_ASSERT(!rh || !z || !m);
    if (*m & GPOS_PWR) {
        IB_TRACE(3, "pwr %d\n", *z & GPOS_PWR);
        // Switching on brings side 2 up from scratch; no reset on top of that.
        if (icm_boardpwr_change(*z & GPOS_PWR, "IB")) {
            canmic_block_uninit(rh, 1);
            *m &= static_cast<uint8_t>(~(GPOS_DRST | GPOS_CRST));
        }
    }
    if ((*m & GPOS_DRST) && (*z & GPOS_DRST)) {
        IB_TRACE(3, "rst %d\n", 1);
        // A board reset is taken to cover the CPU too, so the CPU bit is struck once the deadline
        // is set.
        if (board_reset(RESET_DELAY_LOCAL)) {
            canmic_block_uninit(rh, 0);
            *m &= static_cast<uint8_t>(~GPOS_CRST);
        }
    }
    if ((*z & GPOS_CRST) && (*m & GPOS_CRST)) {
        IB_TRACE(3, "cpurst %d\n", 1);
        if (board_cpu_reset(RESET_DELAY_LOCAL))
            canmic_block_uninit(rh, 0);
    }
    if (*m & GPOS_UID) {
        IB_TRACE(3, "uid %d\n", gpos_uid(*z));
        gpioled_setmode(2, gpos_uid(*z));
    }
    if (*m & GPOS_HLTH) {
        IB_TRACE(3, "hlth %d\n", gpos_hlth(*z));
        // side is the block number passed by the callers, 1 or 2, so block 1 sets health entry 0
        // and block 2 sets entry 1.
        infoblock_set_led_state(side != 1, gpos_hlth(*z));
        board_calculate_icm_health();
    }
}

// Both sides' requests are merged before anything is done to the board.
int32_t gpos_write(canmic_reqhandler_t *rh, uint8_t block, uint8_t us) {
    uint8_t mask = block == BLOCK_GPOS_EM ? 0xFF : 0xFE; // side 2 cannot switch power
    uint8_t other = block == BLOCK_GPOS_EM ? BLOCK_GPOS_CLIENT : BLOCK_GPOS_EM;

    uint8_t them = 0;
    uint8_t len = 1;
    // An absent or empty block of the other side is replaced by its default, so the merge has a
    // defined byte to work with.
    if (gather(rh, other, &them, &len) != INFOBLOCK_OS_SUCCESS || len == 0)
        gpos_refresh(&them, other);

    IB_TRACE(2, "US=%hhd THEM=%hhd\n", block, other);
    gpos_show(&us, "US");
    gpos_show(&them, "THEM");

    // Power and reset bits are ORed, the larger uid wins, and health comes from the writer alone
    // because the board keeps one health value per side. For example us 0x0A (drst, uid 1) and
    // them 0x11 (pwr, uid 2) merge to 0x13. The drwr bit takes no part in the merge; it is only
    // stored.
    uint8_t merged = static_cast<uint8_t>((us | them) & (GPOS_PWR | GPOS_DRST | GPOS_CRST));
    merged |= static_cast<uint8_t>(std::max(gpos_uid(us), gpos_uid(them)) << 3);
    merged |= us & GPOS_HLTH;
    gpos_show(&merged, "MERGE");

    gpos_control(block, rh, &merged, &mask);
    // Block 253 is computed from the board state just changed, so its readers need a new notice.
    mark(rh, 0, BLOCK_GPIS, 1);

    // Reset requests are one-shot: they never stay in the stored byte.
    uint8_t keep = us;
    bool cleared = (us & (GPOS_DRST | GPOS_CRST)) != 0;
    if (cleared)
        keep &= static_cast<uint8_t>(~(GPOS_DRST | GPOS_CRST));
    // The writer's own byte is stored, not the merged one; otherwise one side's requests would
    // settle in the other's block and outlive their withdrawal.
    int32_t rc = stored(scatter(rh, block, &keep, 1));
    // With reset bits stripped, the stored byte differs from what the writer sent, so the mark
    // goes to side 0 instead of the writer's own side.
    mark(rh, cleared ? 0 : rh->side, block, 1);
    return rc;
}

// A read that finds nothing stored builds the byte from the current power state and stores it, so
// later reads and merges start from the same value. With no room it delivers zero bytes and stores
// nothing.
int32_t gpos_read_block1(canmic_reqhandler_t *rh, uint8_t *buf, uint8_t *bufsiz) {
    uint8_t room = *bufsiz;
    if (gather(rh, BLOCK_GPOS_EM, buf, bufsiz) == INFOBLOCK_OS_SUCCESS && *bufsiz >= 1)
        return IB_STATUS_OK;
    if (room == 0) {
        *bufsiz = 0;
    } else {
        gpos_refresh(buf, BLOCK_GPOS_EM);
        *bufsiz = 1;
        scatter(rh, BLOCK_GPOS_EM, buf, 1);
    }
    return IB_STATUS_OK;
}

int32_t gpis_read(uint8_t *buf, uint8_t *bufsiz) {
    if (*bufsiz >= 2) {
        buf[0] = static_cast<uint8_t>((board_power_is_on() ? 1 : 0) | ((gpioled_getmode(2) & 3) << 3) |
                                      ((board_ib_get_icm_health() & 3) << 5));
        // The mate bit is inverted: it is set when board_mate_detect() returns 0. With swap, mate
        // and efuse all returning 1 this byte is 0x05.
        buf[1] = static_cast<uint8_t>((board_swap_detect() ? 1 : 0) | (board_mate_detect() ? 0 : 2) |
                                      (board_efuse_pgood() ? 4 : 0));
        *bufsiz = 2;
        gpis_show(buf, "GPIS");
    } else {
        // Too little room for both bytes: deliver nothing rather than stale buffer bytes.
        *bufsiz = 0;
    }
    return IB_STATUS_OK;
}

// ---- self and peer blocks -----------------------------------------------

// Bytes 5 and 6 of a self block: board status and heartbeat. n is the stored part.
uint8_t client_refresh(canmic_reqhandler_t *rh, uint8_t n, const uint8_t *x, uint8_t *z) {
    IB_ASSERT(!rh || !x || !z);
    if (n < SELF_STORED_MIN || !(x[0] & SELF_STATUS_VALID))
        return 0;
    z[0] = 0;
    z[1] = 0;
    // The pending queries also clear deadlines that have passed, so building a self block can
    // change the reset state.
    uint8_t pending = (board_reset_pending() || board_cpu_reset_pending()) ? 1 : 0;
    // The layout differs from the GPOS byte: power bit 0, uid bits 1-2, health bits 3-4, not mated
    // bit 5, efuse bit 6, reset pending bit 7. Power on, uid 2, health 1, mated, efuse good and a
    // reset pending give 0xCD.
    z[0] = static_cast<uint8_t>((board_power_is_on() ? 1 : 0) | ((gpioled_getmode(2) & 3) << 1) |
                                ((board_ib_get_icm_health() & 3) << 3) |
                                ((board_mate_detect() ? 0 : 1) << 5) |
                                ((board_efuse_pgood() ? 1 : 0) << 6) | (pending << 7));
    z[1] = s_heartbeat;
    // Only self blocks built outside a side's request count as heartbeats.
    if (rh->side == 0)
        s_heartbeat++;
    return SELF_BLOCK_SIZE;
}

// Reads the stored self block and overwrites bytes 5 and 6 with fresh values. A failed gather
// gives the caller its original size back; success with size 0 means there is no complete block to
// show.
int32_t client_block_gather(canmic_reqhandler_t *rh, uint8_t *x, uint8_t *xsiz) {
    uint8_t room = *xsiz;
    int32_t rc = gather(rh, BLOCK_SELF, x, xsiz);
    if (rc != INFOBLOCK_OS_SUCCESS) {
        *xsiz = room;
        return rc;
    }
    // client_refresh writes at x + 5, so with less than 7 bytes of room it must not be called.
    if (room < SELF_BLOCK_SIZE)
        *xsiz = 0;
    else
        *xsiz = client_refresh(rh, *xsiz, x, x + 5);
    return INFOBLOCK_OS_SUCCESS;
}

// Queues a self block for the peer, built from buf if given, or else from the stored block 255.
// The first form lets self_block_write send reset bits that are never stored; the second lets
// peer_control send out a new status. Input beyond 7 bytes is cut off.
int32_t client_block_send(canmic_reqhandler_t *rh, const uint8_t *buf, uint8_t len) {
    uint8_t blk[SELF_BLOCK_SIZE] = {};
    uint8_t n = 0;
    if (buf && len) {
        n = std::min(len, SELF_BLOCK_SIZE);
        memcpy(blk, buf, n);
        n = client_refresh(rh, n, blk, blk + 5);
    } else {
        n = SELF_BLOCK_SIZE;
        int32_t rc = client_block_gather(rh, blk, &n);
        if (rc != INFOBLOCK_OS_SUCCESS)
            return rc;
    }
    // Without a medium, or with no valid self block, there is nothing to send, and that is not an
    // error.
    if (!s_medium || n == 0)
        return INFOBLOCK_OS_SUCCESS;
    iCanmicMedium.put_slot(s_medium, 1, PEER_SELF, blk, n);
    return INFOBLOCK_OS_SUCCESS;
}

// A reset already due within `delay` ms has been acknowledged here before.
bool due_within(uint32_t deadline, uint32_t delay) {
    uint32_t now = 0;
    iSys.timestamp(&now);
    // The signed difference keeps this right across a clock wrap. At now 1000 a deadline of 1150
    // leaves 150 and counts as due within 200, while one of 15000 does not. Unlike the pending
    // queries, this leaves an expired deadline in place.
    int32_t left = static_cast<int32_t>(deadline - now);
    return deadline != 0 && left >= 0 && static_cast<uint32_t>(left) <= delay;
}

// Reset requests in a peer block: 15000 ms when just arrived, 200 ms when acknowledged here.
void peer_control(canmic_reqhandler_t *rh, uint8_t len, const uint8_t *z, int local) {
    uint32_t delay = local ? RESET_DELAY_LOCAL : RESET_DELAY_PEER;
    if (len < SELF_STORED_MIN)
        return;
    // Acknowledging it again would move the deadline later and uninitialise
    // side 2 once more; side 2 reads block 254 in every handshake, so the two
    // would go on for ever and the reset would never come due.
    if (local && (z[0] & SELF_RESET ? due_within(TimeStampReset, delay)
                                    : (z[0] & SELF_CPU_RESET) && due_within(TimeStampCpuReset, delay)))
        return;
    // Stays 0 when neither reset bit is set, so an ordinary peer block causes no send and no
    // uninit. If both bits are set, only the board reset is started.
    int ok = 0;
    if (z[0] & SELF_RESET) {
        IB_TRACE(3, "rst %d\n", 1);
        ok = board_reset(static_cast<int>(delay));
    } else if (z[0] & SELF_CPU_RESET) {
        IB_TRACE(3, "cpurst %d\n", 1);
        ok = board_cpu_reset(static_cast<int>(delay));
    }
    if (ok) {
        // Must follow the reset call: the status byte is built here, and its pending bit shows the
        // deadline just set.
        client_block_send(rh, nullptr, 0);
        if (local)
            canmic_block_uninit(rh, 0);
    }
}

// A block shorter than 7 bytes is dropped with an OK status: it is neither acted on nor stored.
// The request bits of a full one are stored as they came, since the acknowledging read later needs
// them.
int32_t peer_block_write(canmic_reqhandler_t *rh, const uint8_t *buf, uint8_t len) {
    if (len < SELF_BLOCK_SIZE)
        return IB_STATUS_OK;
    peer_control(rh, SELF_BLOCK_SIZE, buf, 0);
    int32_t rc = stored(scatter(rh, BLOCK_PEER, buf, len));
    mark(rh, 1, BLOCK_PEER, 1);
    return rc;
}

int32_t self_block_write(canmic_reqhandler_t *rh, const uint8_t *buf, uint8_t len) {
    if (len < SELF_STORED_MIN)
        return IB_STATUS_OK;
    // Sent before the reset bits are removed, because the peer has to see the request. A first
    // byte of 0x05 goes out as 0x05 but is stored as 0x04, so later sends of the stored block do
    // not ask for the reset again.
    if (s_medium)
        client_block_send(rh, buf, len);
    // Large enough for every value of the 8-bit len.
    uint8_t copy[256];
    memcpy(copy, buf, len);
    copy[0] &= static_cast<uint8_t>(~(SELF_RESET | SELF_CPU_RESET));
    return stored(scatter(rh, BLOCK_SELF, copy, len));
}

int32_t self_block_read(canmic_reqhandler_t *rh, uint8_t *buf, uint8_t *bufsiz) {
    if (client_block_gather(rh, buf, bufsiz) != INFOBLOCK_OS_SUCCESS)
        return IB_STATUS_INVALID_ARGS;
    return IB_STATUS_OK;
}

// Delivers either a full 7-byte block or size 0 with an OK status. The status is an error only if
// the pool cannot supply the block.
int32_t peer_block_read(canmic_reqhandler_t *rh, uint8_t *buf, uint8_t *bufsiz) {
    uint8_t room = *bufsiz;
    if (gather(rh, BLOCK_PEER, buf, bufsiz) != INFOBLOCK_OS_SUCCESS)
        return IB_STATUS_INVALID_ARGS;
    uint8_t have = *bufsiz;
    *bufsiz = 0;
    if (room >= SELF_BLOCK_SIZE) {
        uint8_t peer = 0;
        canmic_state st{};
        iCanmicRequestHandler.get_state(rh, &st);
        // The stored bytes may outlive the link, so they are shown only if they form a full block
        // with the valid bit, a nonzero peer id is set and the peer state is initialized.
        bool valid = have >= SELF_BLOCK_SIZE && (buf[0] & SELF_STATUS_VALID) &&
                     iCanmicRequestHandler.get_peer(rh, &peer) == INFOBLOCK_OS_SUCCESS && peer != 0 &&
                     st.peer_state == IB_STATE_INITIALIZED;
        if (valid) {
            // The reader sees this board's own pending resets in place of the peer's requests.
            uint8_t b0 = buf[0] & static_cast<uint8_t>(~(SELF_RESET | SELF_CPU_RESET | 0x78));
            if (board_reset_pending())
                b0 |= SELF_RESET;
            if (board_cpu_reset_pending())
                b0 |= SELF_CPU_RESET;
            // peer_control below works on this rewritten byte. Once the local deadline has passed
            // the bit is gone, so the request still stored in the pool does not start the same
            // reset again.
            buf[0] = b0;
            *bufsiz = SELF_BLOCK_SIZE;
        }
        // Only a side's own read acknowledges the peer's reset request; the
        // shell or the block API looking at the block must not bring it forward.
        if (rh->side != 0)
            peer_control(rh, have, buf, 1);
    }
    return IB_STATUS_OK;
}

// ---- one-shot and request blocks ----------------------------------------

int32_t resets_read(canmic_reqhandler_t *rh, uint8_t *buf, uint8_t *bufsiz) {
    if (gather(rh, BLOCK_RESETS, buf, bufsiz) != INFOBLOCK_OS_SUCCESS)
        return IB_STATUS_INVALID_ARGS;
    if (*bufsiz == 0 || !(buf[0] & 0x03))
        return IB_STATUS_OK;
    uint8_t b = buf[0];
    if (b & 0x01) {
        b &= static_cast<uint8_t>(~0x01);
        printf("RESET ADMIN PASSWD\n");
    }
    if (b & 0x02) {
        canmic_block_uninit(rh, 1);
        b &= static_cast<uint8_t>(~0x02);
        printf("RESET FACTORY\n");
    }
    // Written after the wipe, so that the cleared byte is what the pool ends up with.
    scatter(rh, BLOCK_RESETS, &b, 1);
    mark(rh, 0, BLOCK_RESETS, 1);
    return IB_STATUS_OK;
}

int32_t oneshot_client_read(canmic_reqhandler_t *rh, uint8_t *buf, uint8_t *bufsiz) {
    constexpr uint8_t n = 7;
    if (gather(rh, BLOCK_ONESHOT_CLIENT, buf, bufsiz) != INFOBLOCK_OS_SUCCESS)
        return IB_STATUS_INVALID_ARGS;
    // Seven zero bytes mean the value has already been taken; returning here avoids another store
    // and another dirty mark on each later read.
    if (*bufsiz < n || std::all_of(buf, buf + n, [](uint8_t b) { return b == 0; }))
        return IB_STATUS_OK;
    const uint8_t zeros[n] = {};
    scatter(rh, BLOCK_ONESHOT_CLIENT, zeros, n);
    mark(rh, 0, BLOCK_ONESHOT_CLIENT, 1);
    return IB_STATUS_OK;
}

// Only bit 0 is one-shot. A first byte of 0x81 is delivered as 0x81 and stored as 0x80.
int32_t oneshot_em_read(canmic_reqhandler_t *rh, uint8_t *buf, uint8_t *bufsiz) {
    if (gather(rh, BLOCK_ONESHOT_EM, buf, bufsiz) != INFOBLOCK_OS_SUCCESS)
        return IB_STATUS_INVALID_ARGS;
    if (*bufsiz == 0 || !(buf[0] & 0x01))
        return IB_STATUS_OK;
    uint8_t b = buf[0] & static_cast<uint8_t>(~0x01);
    scatter(rh, BLOCK_ONESHOT_EM, &b, 1);
    mark(rh, 0, BLOCK_ONESHOT_EM, 1);
    return IB_STATUS_OK;
}

// ---- the hooks ------------------------------------------------------------

}  // namespace

extern "C" {

int32_t canmic_custom_write(canmic_reqhandler_t *rh, uint8_t block, const uint8_t *buf, uint8_t *bufsiz) {
    IB_ASSERT(!rh || !buf || !bufsiz);
    IB_TRACE(3, "CUSTOM WRITE block %d bufsiz %d\n", block, *bufsiz);
    uint32_t start = started_ms();
    // Cases that only print keep this value, so the handler still stores their bytes; a case that
    // stores the block itself must replace it.
    int32_t rc = IB_STATUS_UNIMPLEMENTED;
    uint8_t len = *bufsiz;
    switch (block) {
    case BLOCK_GPOS_EM:
    case BLOCK_GPOS_CLIENT:
        if (len == 0) {
            IB_TRACE(3, "ERR: bufsize is too small\n");
            rc = IB_STATUS_INVALID_ARGS;
        } else {
            rc = gpos_write(rh, block, buf[0]);
        }
        break;
    case BLOCK_ENC_PN:
    case BLOCK_ENC_SN:
    case BLOCK_DOMAIN_ID:
        if (len) {
            const char *what = buf[0] ? "SET" : "CLEARED";
            if (block == BLOCK_ENC_PN)
                printf("ENC PN %s\n", what);
            else if (block == BLOCK_ENC_SN)
                printf("ENC SN %s\n", what);
            else
                printf("DOM ID %s\n", what);
        }
        break;
    case BLOCK_LANE:
        if (len == 6)
            printf("LANE %02X-%02X-%02X-%02X-%02X-%02X\n", buf[0], buf[1], buf[2], buf[3], buf[4],
                   buf[5]);
        break;
    case BLOCK_PEER_ID:
        if (len == 0) {
            rc = IB_STATUS_OK;
        } else {
            // The handler's peer id has to follow the stored block, because peer_block_read
            // delivers nothing while that id is 0. An empty write changes neither.
            iCanmicRequestHandler.set_peer(rh, buf[0]);
            rc = stored(scatter(rh, BLOCK_PEER_ID, buf, len));
            mark(rh, rh->side, BLOCK_PEER_ID, 1);
        }
        break;
    case BLOCK_PEER:
        rc = peer_block_write(rh, buf, len);
        break;
    case BLOCK_SELF:
        rc = self_block_write(rh, buf, len);
        break;
    default:
        break;
    }
    uint32_t took = elapsed_ms(start);
    if (took > SLOW_HOOK_MS) {
        IB_TRACE(1, "CUSTOM WRITE block %d bufsiz %d\n", block, len);
        IB_TRACE(1, "transaction took %d ms\n", static_cast<int>(took));
    }
    return rc;
}

int32_t canmic_custom_read(canmic_reqhandler_t *rh, uint8_t block, uint8_t *buf, uint8_t *bufsiz) {
    IB_ASSERT(!rh || !buf || !bufsiz);
    IB_TRACE(3, "CUSTOM READ block %d bufsiz %d\n", block, *bufsiz);
    uint32_t start = started_ms();
    // The handlers below overwrite *bufsiz, so the offered size is kept for the slow-hook trace.
    uint8_t room = *bufsiz;
    int32_t rc = IB_STATUS_UNIMPLEMENTED;
    switch (block) {
    case BLOCK_GPOS_EM:
        rc = gpos_read_block1(rh, buf, bufsiz);
        break;
    case BLOCK_GPIS:
        rc = gpis_read(buf, bufsiz);
        break;
    case BLOCK_PEER:
        rc = peer_block_read(rh, buf, bufsiz);
        break;
    case BLOCK_SELF:
        rc = self_block_read(rh, buf, bufsiz);
        break;
    case BLOCK_SLOTID:
        if (*bufsiz) {
            buf[0] = static_cast<uint8_t>(board_get_slotid());
            *bufsiz = 1;
        }
        rc = IB_STATUS_OK;
        break;
    case BLOCK_RESETS:
        // For any other reader the status stays unimplemented, so a plain pool read shows the
        // flags without using them up. The same holds for block 33 below.
        if (rh->side == IB_SIDE_CLIENT)
            rc = resets_read(rh, buf, bufsiz);
        break;
    case BLOCK_ONESHOT_CLIENT:
        if (rh->side == IB_SIDE_CLIENT)
            rc = oneshot_client_read(rh, buf, bufsiz);
        break;
    case BLOCK_ONESHOT_EM:
        // The flag is the EM's to take: a look from the shell leaves it set.
        if (rh->side == IB_SIDE_EM)
            rc = oneshot_em_read(rh, buf, bufsiz);
        break;
    default:
        break;
    }
    uint32_t took = elapsed_ms(start);
    if (took > SLOW_HOOK_MS) {
        IB_TRACE(1, "CUSTOM READ block %d bufsiz %d\n", block, room);
        IB_TRACE(1, "transaction took %d ms\n", static_cast<int>(took));
    }
    return rc;
}

// The size is checked before the buffer is touched; a length above IB_DATA_MAX gets an error and
// leaves buf unchanged.
int32_t canmic_custom_fruread(canmic_reqhandler_t *rh, uint32_t offset, uint8_t *buf, uint8_t *bufsiz) {
    IB_ASSERT(!rh || !buf || !bufsiz);
    IB_TRACE(3, "CUSTOM FRUREAD offset %u bufsiz %d\n", offset, *bufsiz);
    uint32_t start = started_ms();
    uint8_t len = *bufsiz;
    int32_t rc = IB_STATUS_INVALID_ARGS;
    if (len <= IB_DATA_MAX) {
        // The flash read functions write nothing into buf, so this fill is what the side receives;
        // without it the reply would carry whatever the buffer held before.
        memset(buf, 0xA5, len);
        mx25l8006e_read_begin(offset);
        mx25l8006e_read_data(buf, len);
        mx25l8006e_read_end();
        rc = IB_STATUS_OK;
    }
    uint32_t took = elapsed_ms(start);
    if (took > SLOW_HOOK_MS) {
        IB_TRACE(1, "CUSTOM FRUREAD offset %u bufsiz %d\n", offset, len);
        IB_TRACE(1, "transaction took %d ms\n", static_cast<int>(took));
    }
    return rc;
}

// For the listed blocks an OK status tells the handler that the request is finished here; other
// block numbers go on to its normal flag handling.
int32_t canmic_custom_set_dirty_flag(canmic_reqhandler_t *rh, uint8_t side, uint8_t block, uint8_t flag) {
    IB_TRACE(3, "CUSTOM DIRTY FLAG side %d block %d flag %d\n", side, block, flag);
    uint32_t start = started_ms();
    int32_t rc = IB_STATUS_UNIMPLEMENTED;
    switch (block) {
    case 13:
    case 14:
    case 16:
    case 45:
    case 46:
        rc = IB_STATUS_OK;
        break;
    case BLOCK_VFAN:
        vfan_block_custom_read(rh, BLOCK_VFAN);
        rc = IB_STATUS_OK;
        break;
    default:
        break;
    }
    uint32_t took = elapsed_ms(start);
    if (took > SLOW_HOOK_MS) {
        IB_TRACE(1, "CUSTOM DIRTY FLAG side %d block %d flag %d\n", side, block, flag);
        IB_TRACE(1, "transaction took %d ms\n", static_cast<int>(took));
    }
    return rc;
}

// Side 2's requests count as board activity; the handler's own check always runs.
int32_t canmic_custom_timeout(canmic_reqhandler_t *rh, uint8_t /*side*/) {
    canmic_state st{};
    iCanmicRequestHandler.get_state(rh, &st);
    // The stamp is passed without force, so it is dropped while activity detection is disabled.
    if (st.state[IB_SIDE_CLIENT] == IB_STATE_INITIALIZED)
        infoblock_set_activity_timestamp(st.timestamp[IB_SIDE_CLIENT], 0);
    return IB_STATUS_UNIMPLEMENTED;
}

// Only the pointer is kept, so the medium must outlive its use by the hooks.
void set_canmic_medium(canmic_medium_t *medium) { s_medium = medium; }

int32_t canmic_block_uninit(canmic_reqhandler_t *rh, int wipe) {
    if (wipe)
        return iCanmicRequestHandler.uninit(rh, IB_SIDE_CLIENT, 1);
    // Block 31 is released only if the uninit succeeded; otherwise the uninit's error goes back
    // unchanged.
    int32_t rc = iCanmicRequestHandler.uninit(rh, IB_SIDE_CLIENT, 0);
    if (rc == INFOBLOCK_OS_SUCCESS)
        rc = iCanmicRequestHandler.undo_block(rh, IB_SIDE_CLIENT, BLOCK_UNDO);
    return rc;
}

// Bits outside mask keep their stored value and are not applied to the board. With 0x19 stored,
// value 0 and mask 0x18, the byte becomes 0x01 and only the UID LED is set. The result is the
// pool's own code, not a status for a side.
int32_t canmic_block1_write(canmic_reqhandler_t *rh, uint8_t value, uint8_t mask) {
    uint8_t byte = 0;
    uint8_t len = 1;
    if (gather(rh, BLOCK_GPOS_EM, &byte, &len) != INFOBLOCK_OS_SUCCESS || len == 0)
        byte = 0;
    byte = static_cast<uint8_t>((byte & ~mask) | (value & mask));
    gpos_control(BLOCK_GPOS_EM, rh, &byte, &mask);
    // One-shot like a side's write: a stored reset request would be merged into
    // every later write of block 2 and reset the board again.
    byte &= static_cast<uint8_t>(~(GPOS_DRST | GPOS_CRST));
    return scatter(rh, BLOCK_GPOS_EM, &byte, 1);
}

// A const object at namespace scope is local to its source file in C++ unless declared extern; the
// declaration in the header is what makes this table visible to others.
const canmic_reqhandler_hooks canmic_request_hooks = {
    .custom_write = canmic_custom_write,
    .custom_read = canmic_custom_read,
    .reserved = nullptr,
    .custom_fruread = canmic_custom_fruread,
    .custom_set_dirty_flag = canmic_custom_set_dirty_flag,
    .custom_timeout = canmic_custom_timeout,
};
}
