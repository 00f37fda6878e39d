// The controller's request cycle fed arbitrary request frames from either side,
// interleaved with time-out checks, watchdog ticks and doorbell decisions, with
// the node's own custom-block hooks. Every response must be a well-formed frame
// that the UDP proxy can forward.
//
// Input: a format byte (bit 0: side 1 in run-length pairs), then records
// [control][length][frame bytes]. Control bits 0-1: side (0 and 3: a tick
// instead of a request); bit 2: append a correct CRC; bit 3: move the clock 6 s.

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "canmic_blocks.h"
#include "canmic_reqhandler.h"
#include "frame.h"
#include "result.h"
#include "sys.h"

namespace {

canmic_reqhandler_t rh;
const uint8_t *g_req, *g_rsp;
size_t g_reqlen, g_rsplen;

void dump(const char *label, const uint8_t *b, size_t n) {
    fprintf(stderr, "%s\n", label);
    iSys.hexdump(stderr, 0, b, n);
}

void check(bool ok, const char *what) {
    if (!ok) {
        fprintf(stderr, "violated: %s\n", what);
        if (g_req)
            dump("request:", g_req, g_reqlen);
        if (g_rsp)
            dump("response:", g_rsp, g_rsplen);
        abort();
    }
}

size_t expected_size(const uint8_t *req, size_t n) {
    if (n == 0)
        return 3; // answered like an undefined opcode
    switch (req[0]) {
    case IB_OP_READ: return n >= 3 && req[2] <= 64 ? req[2] + 4u : 4u;
    case IB_OP_FRUREAD: return n >= 5 && req[4] <= 64 ? req[4] + 4u : 4u;
    case IB_OP_DIRTY:
    case IB_OP_OWNER:
    case IB_OP_OCCUPIED: return 35;
    default: return 3;
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // The hooks print board events; keep the fuzzer's output readable.
    if (!freopen("/dev/null", "w", stdout))
        return 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    const uint8_t formats[2] = {uint8_t((data[0] & 1) ? IB_BITMAP_RLE : IB_BITMAP_BYTES),
                                uint8_t(IB_BITMAP_BYTES)};
    iCanmicRequestHandler.create(&rh, &canmic_request_hooks, formats, 1, 1);
    // The watchdog compares the live record with the one of the previous tick.
    canmic_state prev{};
    uint8_t prevsiz = sizeof prev;
    iCanmicRequestHandler.get_state(&rh, &prev);
    size_t pos = 1;
    while (pos + 2 <= size) {
        const uint8_t ctl = data[pos], want = data[pos + 1];
        pos += 2;
        size_t n = want < size - pos ? want : size - pos;
        if (n > IB_FRAME_MAX - 2)
            n = IB_FRAME_MAX - 2;
        uint8_t frame[IB_FRAME_MAX + 2];
        memcpy(frame, data + pos, n);
        pos += n;
        if (ctl & 8)
            infoblock_clock_shift(6000);
        const uint8_t side = ctl & 3;
        if (side == 0 || side == 3) {
            iCanmicRequestHandler.timeout(&rh, 0);
            canmic_state now{};
            iCanmicRequestHandler.get_state(&rh, &now);
            iCanmicRequestHandler.watchdog(&rh, &prev, &prevsiz);
            prev = now;
            uint8_t db[2], dbsiz = 2;
            iCanmicRequestHandler.doorbell(&rh, db, &dbsiz);
            continue;
        }
        if (ctl & 4)
            ib_frame_seal(frame, &n); // n <= 67: always room
        iCanmicRequestHandler.timeout(&rh, uint8_t(3 - side));
        iCanmicRequestHandler.request(&rh, side, frame, uint8_t(n));
        uint8_t rsp[IB_FRAME_MAX];
        uint8_t rsplen = sizeof rsp;
        if (iCanmicRequestHandler.response(&rh, rsp, &rsplen) != 0)
            continue; // no response: the side's own time-out runs out
        g_req = frame, g_reqlen = n, g_rsp = rsp, g_rsplen = rsplen;
        check(rsplen >= IB_FRAME_MIN && rsplen <= IB_FRAME_MAX, "response length 3..69");
        check(ib_frame_valid(rsp, rsplen), "response CRC");
        check(rsp[0] <= IB_STATUS_UNIMPLEMENTED, "status is a protocol code");
        const size_t expect = expected_size(frame, n);
        const int op = n ? frame[0] : -1;
        if (op == IB_OP_READ || op == IB_OP_FRUREAD) {
            check(rsplen == 4u + rsp[1], "READ/FRUREAD response is 4 + its length byte");
            check(rsplen <= expect, "READ/FRUREAD response fits what the proxy forwards");
        } else if (expect != 35 || formats[side - 1] == IB_BITMAP_BYTES) {
            // Run-length bitmaps are shorter than the 35 bytes the proxy forwards
            // and get padded; everything else is exactly that length.
            check(rsplen == expect, "response length is what the proxy forwards");
        }
        g_req = g_rsp = nullptr;
        uint8_t db[2], dbsiz = 2;
        iCanmicRequestHandler.doorbell(&rh, db, &dbsiz);
        check(dbsiz == 2, "doorbell size");
        canmic_state st{};
        iCanmicRequestHandler.get_state(&rh, &st);
        for (int p = 0; p < 3; p++)
            check(st.state[p] == 0 || st.state[p] == 1 || st.state[p] == 2 || st.state[p] == 128,
                  "party states are known codes");
    }
    return 0;
}
