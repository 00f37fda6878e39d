// The management side's response checking fed arbitrary answers to its requests:
// it must never read past what arrived, never cache more than a block holds, and
// keep the node's state a known code.
//
// Input: records [opcode][block][length][answer length][answer bytes]; an
// answer length bit 7 seals the answer with a correct CRC.

#include <sanitizer/asan_interface.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "client_reqhandler.h"
#include "frame.h"
#include "sys.h"

namespace {

client_reqhandler_t rh;

// Every answer is placed at the start of this buffer and the bytes after it are
// poisoned, so AddressSanitizer reports a read past what arrived. (A malloc per
// answer did the same, but each freed answer went into ASan's quarantine: the
// target grew by hundreds of MB over a long run and slowed down with it.)
alignas(8) uint8_t arena[IB_FRAME_MAX + 8];

void check(bool ok, const char *what) {
    if (!ok) {
        fprintf(stderr, "violated: %s\n", what);
        abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (!freopen("/dev/null", "w", stdout))
        return 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    iClientCRequestHandler.create(&rh, nullptr, 0x41, 1, 1);
    size_t pos = 0;
    while (pos + 4 <= size) {
        const uint8_t op = data[pos], block = data[pos + 1], len = data[pos + 2];
        const uint8_t ctl = data[pos + 3];
        pos += 4;
        size_t n = (ctl & 0x7f) < size - pos ? (ctl & 0x7f) : size - pos;
        if (n > IB_FRAME_MAX - 2)
            n = IB_FRAME_MAX - 2;
        size_t total = n + ((ctl & 0x80) ? 2 : 0);
        uint8_t *answer = arena;
        ASAN_UNPOISON_MEMORY_REGION(arena, sizeof arena);
        memcpy(answer, data + pos, n);
        pos += n;
        if (ctl & 0x80) {
            size_t sealed = n; // n <= 67: always room
            ib_frame_seal(answer, &sealed);
        }
        ASAN_POISON_MEMORY_REGION(arena + total, sizeof arena - total);
        int32_t retval = 0;
        uint32_t arg = op == IB_OP_FRUREAD ? uint32_t(block) * 0x10101u : block;
        iClientCRequestHandler.request(&rh, op, arg, len, &retval);
        if (op == 0xff)
            iClientCRequestHandler.timeout(&rh);
        else
            iClientCRequestHandler.response(&rh, answer, uint8_t(total), &retval);
        if (op == 0xfe)
            iClientCRequestHandler.watchdog(&rh);
        uint8_t state = 0;
        iClientCRequestHandler.get_init(&rh, &state);
        check(state == 0 || state == 1 || state == 2 || state == 128, "node state is a known code");
        uint8_t buf[IB_FRAME_MAX];
        uint8_t got = sizeof buf;
        if (iClientCRequestHandler.get_block(&rh, block, buf, &got) == 0)
            check(got <= IB_DATA_MAX, "a cached block holds at most 64 bytes");
    }
    return 0;
}
