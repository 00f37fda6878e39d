// The management side's whole way with a datagram, in process: the client
// thread's loop (doorbells, watchdog passes) on three nodes, every exchange
// through the client object's transaction (stale datagrams, the filter on the
// sender, the wait) into the request handler, and on through body copies,
// bitmap decoding, the handshake's push and pull and the doorbell, DIRTY, READ
// loop.
// The medium and the doorbell are fakes whose datagrams, doorbells and
// silences come from the input; a silence moves the clock by the time the
// side would have waited, so time-outs and watchdog thresholds cost nothing.
//
// Checked: a node's handler sees only datagrams from that node, and exactly
// their bytes; every frame sent is sealed, at most 69 bytes and addressed to
// the selected node; a handshake pushes only blocks this side writes, with the
// content of its cache; a block read by a handshake or a dirty pass is what the
// cache then holds; no request stays pending; states are known codes.
//
// Input: a format byte (bit 0: play the CLIENT, bit 1: run-length bitmaps),
// then records [control][length][bytes], taken in turn by whatever the side
// waits for.
//  - Waiting for an answer, control bits 0-1: 0 the addressed node answers,
//    1 node 'A' + bits 4-5 sends it, 2 a stray from outside the nodes, 3
//    silence. Bit 2: a status byte 0 goes first (and, for a READ or FRUREAD,
//    the length byte); bit 3: a correct CRC follows; bit 6: the datagram was
//    queued before the request went out (the medium says so, 17; a receive
//    that does not wait finds only such records).
//  - Waiting for a doorbell, control bits 0-1: 0 or 1 node 'A' + bits 4-5
//    rings with bit 2 as its bits, 2 the period runs out, 3 30 s pass and
//    then the period runs out.
// The loop ends when the input does. FUZZ_STDOUT=1 keeps the traces on standard
// output.

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "client.h"
#include "frame.h"
#include "infoblocksc.h"
#include "result.h"
#include "sys.h"

namespace {

constexpr uint8_t NODES = 3;
constexpr uint8_t FIRST_ID = 0x41;
constexpr uint32_t PERIOD_MS = 5000;

// One client per format byte value, made once: init allocates, and a client
// made for every input would fill AddressSanitizer's quarantine.
client_t clients[4];
client_reqhandler_t rh[NODES];
infoblock_mutex_t mutex;
int32_t sizes[2][256];

struct input_t {
    const uint8_t *data;
    size_t size;
    size_t pos;
} in;

client_t *clnt;
uint8_t addressed;   // node the last frame went to
uint8_t last_from;   // sender of the last datagram handed out
uint8_t last[IB_FRAME_MAX];
uint8_t last_len;
uint8_t last_req[IB_FRAME_MAX];
uint8_t last_req_len;

void check(bool ok, const char *what) {
    if (!ok) {
        fprintf(stderr, "violated: %s\n", what);
        abort();
    }
}

client_reqhandler_t *handler_of(uint8_t id) {
    return id >= FIRST_ID && id < FIRST_ID + NODES ? &rh[id - FIRST_ID] : nullptr;
}

// The next record, or false at the end of the input.
bool next(uint8_t *ctl, const uint8_t **bytes, uint8_t *n) {
    if (in.pos + 2 > in.size)
        return false;
    *ctl = in.data[in.pos];
    size_t want = in.data[in.pos + 1];
    in.pos += 2;
    size_t left = in.size - in.pos;
    if (want > left)
        want = left;
    *bytes = in.data + in.pos;
    *n = uint8_t(want);
    in.pos += want;
    return true;
}

bool peek_queued() { return in.pos + 2 <= in.size && (in.data[in.pos] & 0x40); }

// ---- the medium -------------------------------------------------------------

int32_t transmit(void *, uint8_t peer, const uint8_t *buf, size_t len) {
    check(peer == clnt->last_id, "a frame goes to the selected node");
    check(len >= IB_FRAME_MIN && len <= IB_FRAME_MAX, "a frame is 3..69 bytes");
    check(ib_frame_valid(buf, len), "a frame carries its CRC");
    client_reqhandler_t *h = handler_of(peer);
    check(h != nullptr, "a frame goes to a known node");
    if (buf[0] == IB_OP_READ)
        check(len == 5 && buf[2] <= IB_DATA_MAX, "a READ asks for at most 64 bytes");
    if (buf[0] == IB_OP_WRITE) {
        const uint8_t block = buf[1];
        check(len == 5u + buf[2], "a WRITE's length byte counts its data");
        check(block != 0 && (block < 240 || block == 255), "no WRITE of a node's own block");
        // The handshake is the only writer here: it pushes what this side
        // writes and the shared blocks it holds, each with the cache's content.
        const int8_t e = clnt->sizes[block];
        check((e >= 1 && e <= IB_DATA_MAX) || (block >= 160 && block <= 239),
              "a handshake pushes only blocks this side writes");
        uint8_t cached[IB_FRAME_MAX];
        uint8_t n = sizeof cached;
        if (iClientCRequestHandler.get_block(h, block, cached, &n) == INFOBLOCK_OS_SUCCESS)
            check(n == buf[2] && memcmp(cached, buf + 3, n) == 0,
                  "a pushed block is what the cache holds");
    }
    addressed = peer;
    memcpy(last_req, buf, len);
    last_req_len = uint8_t(len);
    return INFOBLOCK_OS_SUCCESS;
}

// What a silence costs: the whole wait, on the clock only.
int32_t silence(uint32_t timeout) {
    if (timeout != 0)
        infoblock_clock_shift(int32_t(timeout > 60000 ? 60000 : timeout));
    return INFOBLOCK_OS_TIMEOUT;
}

int32_t receive(void *, uint8_t *peer, uint8_t *buf, uint8_t *bufsiz, uint32_t timeout) {
    // A drain only finds what was already waiting.
    if (timeout == 0 && !peek_queued())
        return INFOBLOCK_OS_TIMEOUT;
    uint8_t ctl = 0, n = 0;
    const uint8_t *bytes = nullptr;
    if (!next(&ctl, &bytes, &n))
        return silence(timeout);
    const uint8_t kind = ctl & 3;
    if (kind == 2)
        return INFOBLOCK_OS_TIMEOUT; // dropped by the medium, at once
    if (kind == 3)
        return silence(timeout);
    uint8_t frame[IB_FRAME_MAX + 4];
    size_t len = 0;
    if (ctl & 4) {
        frame[len++] = IB_STATUS_OK;
        if (last_req_len && (last_req[0] == IB_OP_READ || last_req[0] == IB_OP_FRUREAD))
            frame[len++] = n;
    }
    if (n > IB_FRAME_MAX - 2 - len)
        n = uint8_t(IB_FRAME_MAX - 2 - len);
    memcpy(frame + len, bytes, n);
    len += n;
    if (ctl & 8)
        ib_frame_seal(frame, &len); // len <= 67: always room
    if (len > *bufsiz)
        len = *bufsiz;
    memcpy(buf, frame, len);
    *bufsiz = uint8_t(len);
    *peer = kind == 0 ? addressed : uint8_t(FIRST_ID + ((ctl >> 4) & 3));
    last_from = *peer;
    memcpy(last, frame, len);
    last_len = uint8_t(len);
    return ctl & 0x40 ? INFOBLOCK_OS_STALE : INFOBLOCK_OS_SUCCESS;
}

const infoblock_generic_medium_ops medium_ops = {
    .transmit = transmit, .reply = nullptr, .receive = receive};

// ---- the doorbell -----------------------------------------------------------

int32_t waitfor(void *, uint8_t *peer, uint8_t *bits, uint32_t timeout) {
    // A wait of 0 takes only a ring that is already there.
    if (timeout == 0 && (in.pos + 2 > in.size || (in.data[in.pos] & 3) >= 2))
        return INFOBLOCK_OS_TIMEOUT;
    uint8_t ctl = 0, n = 0;
    const uint8_t *bytes = nullptr;
    if (!next(&ctl, &bytes, &n))
        return INFOBLOCK_OS_ERROR; // ends the client's loop
    const uint8_t kind = ctl & 3;
    if (kind == 3)
        infoblock_clock_shift(30000);
    if (kind >= 2)
        return silence(timeout);
    *peer = uint8_t(FIRST_ID + ((ctl >> 4) & 3));
    *bits = (ctl >> 2) & 1;
    // A doorbell from a node in the middle of a handshake makes the client
    // thread sleep for a second; it tells nothing the fake clock can shorten.
    client_reqhandler_t *h = handler_of(*peer);
    uint8_t state = 0;
    if (h && iClientCRequestHandler.get_init(h, &state) == INFOBLOCK_OS_SUCCESS &&
        state == IB_STATE_INITIALIZING)
        return silence(timeout);
    return INFOBLOCK_OS_SUCCESS;
}

const infoblock_generic_doorbell_ops doorbell_ops = {
    .dbassert = nullptr, .waitfor = waitfor, .send_peerblock = nullptr};

// ---- the handlers, seen from the client ---------------------------------------

void check_handler(client_reqhandler_t *h) {
    uint8_t state = 0;
    iClientCRequestHandler.get_init(h, &state);
    check(state == IB_STATE_UNINITIALIZED || state == IB_STATE_INITIALIZING ||
              state == IB_STATE_ERROR || state == IB_STATE_INITIALIZED,
          "node state is a known code");
}

// Every answer the client hands a handler must be its own node's datagram, as it came.
int32_t response(void *obj, const uint8_t *buf, uint8_t bufsiz, int32_t *retval) {
    auto *h = static_cast<client_reqhandler_t *>(obj);
    check(last_from == h->id, "a handler sees only its own node's answers");
    check(bufsiz == last_len && memcmp(buf, last, bufsiz) == 0,
          "a handler sees the datagram as it came");
    last_from = 0; // each datagram answers at most one request
    return iClientGenericCRequestHandler.response(obj, buf, bufsiz, retval);
}

client_generic_reqhandler_ops handler_ops;

int32_t on_block(client_t *c, uint8_t block, const uint8_t *data, uint8_t len) {
    check(len <= IB_DATA_MAX, "a block read is at most 64 bytes");
    client_reqhandler_t *h = handler_of(c->last_id);
    check(h != nullptr, "a block read comes from a known node");
    uint8_t cached[IB_FRAME_MAX];
    uint8_t n = sizeof cached;
    if (iClientCRequestHandler.get_block(h, block, cached, &n) != INFOBLOCK_OS_SUCCESS)
        n = 0;
    // Block 0 is cached like any other block a READ brings.
    if (n != len || memcmp(cached, data, n) != 0)
        fprintf(stderr, "block %u: read %u bytes, cache holds %u\n", block, len, n);
    check(n == len && memcmp(cached, data, n) == 0, "a block read is what the cache holds");
    return 0;
}

int32_t on_watchdog(client_t *) {
    for (auto &h : rh)
        check_handler(&h);
    return 0;
}

const client_hooks_t hooks = {.block_hook = on_block, .watchdog_hook = on_watchdog};

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // Operator lines and IB_ALWAYS traces go to standard output.
    if (!getenv("FUZZ_STDOUT") && !freopen("/dev/null", "w", stdout))
        return 0;
    handler_ops = iClientGenericCRequestHandler;
    handler_ops.response = response;
    iMutex.create(&mutex, "main mutex");
    infoblocksc_side_sizes(sizes[0], IB_SIDE_EM);
    infoblocksc_side_sizes(sizes[1], IB_SIDE_CLIENT);
    client_generic_reqhandler_t pairs[NODES];
    for (uint8_t i = 0; i < NODES; i++)
        pairs[i] = {&rh[i], &handler_ops};
    const infoblock_generic_medium_t medium = {&in, &medium_ops};
    const infoblock_generic_doorbell_t doorbell = {&in, &doorbell_ops};
    for (uint8_t f = 0; f < 4; f++)
        iClient.init(&clients[f], &mutex, &hooks, pairs, NODES,
                     (f & 2) ? IB_BITMAP_RLE : uint8_t(IB_BITMAP_BYTES), &medium, &doorbell,
                     sizes[f & 1], 256, PERIOD_MS);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    clnt = &clients[data[0] & 3];
    for (uint8_t i = 0; i < NODES; i++)
        iClientCRequestHandler.create(&rh[i], clnt, uint8_t(FIRST_ID + i), 1, 1);
    in = {data, size, 1};
    addressed = last_from = 0;
    last_len = last_req_len = 0;
    clientfn(clnt);
    for (auto &h : rh) {
        check_handler(&h);
        if (h.reqlen != 0)
            fprintf(stderr, "node %02X: request %02x, %u bytes\n", h.id, h.req[0], h.reqlen);
        check(h.reqlen == 0, "no request stays pending");
        for (unsigned b = 0; b < 256; b++) {
            uint8_t buf[IB_FRAME_MAX];
            uint8_t n = sizeof buf;
            if (iClientCRequestHandler.get_block(&h, uint8_t(b), buf, &n) == INFOBLOCK_OS_SUCCESS)
                check(n <= IB_DATA_MAX, "a cached block holds at most 64 bytes");
        }
    }
    return 0;
}
