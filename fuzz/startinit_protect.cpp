// STARTINIT with an arbitrary protect payload: the node must answer OK, and its
// protect bitmap must be the old one ORed with the payload's pairs when they fit
// 32 bytes, and unchanged when they do not. The reference decoder here is written
// from the encoding's rules, independently of the node's.
//
// Input: the pairs payload (at most 64 bytes go into one frame).

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "canmic_reqhandler.h"
#include "frame.h"
#include "result.h"
#include "sys.h"

namespace {

canmic_reqhandler_t rh;

void check(bool ok, const char *what) {
    if (!ok) {
        fprintf(stderr, "violated: %s\n", what);
        abort();
    }
}

// Pairs (count, value) from the start; count 0 is skipped; false if they would
// pass 32 bytes. An odd last byte is no pair.
bool reference(const uint8_t *p, size_t n, uint8_t out[32]) {
    memset(out, 0, 32);
    size_t at = 0;
    for (size_t i = 0; i + 1 < n; i += 2) {
        if (p[i] == 0)
            continue;
        if (at + p[i] > 32)
            return false;
        for (unsigned k = 0; k < p[i]; k++)
            out[at++] = p[i + 1];
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (!freopen("/dev/null", "w", stdout))
        return 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool created = false;
    if (!created) {
        const uint8_t formats[2] = {IB_BITMAP_BYTES, IB_BITMAP_BYTES};
        iCanmicRequestHandler.create(&rh, nullptr, formats, 1, 1);
        created = true;
    }
    // Start every input from an empty protect bitmap, then add a known bit so
    // that "unchanged" and "ORed" can be told apart.
    memset(rh.protect, 0, sizeof rh.protect);
    rh.protect[1] = 0x04; // block 10
    size_t n = size > 64 ? 64 : size;
    uint8_t frame[IB_FRAME_MAX];
    frame[0] = IB_OP_STARTINIT;
    memcpy(frame + 1, data, n);
    size_t len = n + 1;
    check(ib_frame_seal(frame, &len) == 0, "a 64-byte payload fits a frame");
    uint8_t side = (size & 1) ? IB_SIDE_CLIENT : IB_SIDE_EM;
    iCanmicRequestHandler.request(&rh, side, frame, uint8_t(len));
    uint8_t rsp[IB_FRAME_MAX], rsplen = sizeof rsp;
    check(iCanmicRequestHandler.response(&rh, rsp, &rsplen) == 0, "STARTINIT is answered");
    check(rsplen == 3 && rsp[0] == IB_STATUS_OK && ib_frame_valid(rsp, rsplen), "answer OK");

    uint8_t want[32];
    bool fits = reference(data, n, want);
    for (int i = 0; i < 32; i++) {
        uint8_t expect = (i == 1 ? 0x04 : 0) | (fits ? want[i] : 0);
        check(rh.protect[i] == expect, fits ? "protect is old | pairs" : "protect unchanged");
    }
    return 0;
}
