// A controller node's whole way with a datagram, in process: request bytes go
// in as a proxy hands them on (proxy_deliver, proxy_collect: the blackboard
// slot, the CANMIC medium), the real server thread takes them through the
// request handler with the node's custom blocks and replies, rings doorbells
// and runs its ticks; peer blocks and the board's dirty marks come through the
// server's mailboxes. No socket: the doorbell is a fake that records.
//
// The server thread runs one cycle at a time, when the input says: its
// receive is wrapped so that it waits for a go before each message or tick,
// which keeps every run the same sequence of events. Time moves only on the
// clock seam, as the input says.
//
// Checked after every step: what the proxy sends back is the server's answer
// whole (never cut) and padded with 255 to the size the side expects; every
// answer is sealed and of its opcode's size; a side's request is always
// answered; block 0 agrees with the live state record and a READ of block 0
// returns it; dirty counts agree with the dirty bits; no side owns a block of
// the node's own; doorbells are 0 or 1; peer blocks sent are 1..7 bytes.
//
// Input: a format byte (bit 0: side 1 takes run-length bitmaps), then records
// [control][length][bytes]. Control bits 0-1: 1 or 2 a request of that side,
// 0 a datagram from another port (a node id), 3 something else by bits 4-5:
// 0 the period runs out, 1 a peer block arrives, 2 the board marks block
// bytes[0] dirty, 3 bytes[0] * 100 ms pass. Bit 2: a correct CRC follows the
// request bytes; bit 3: 6 s pass first.

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "board.h"
#include "canmic_blocks.h"
#include "canmic_medium.h"
#include "canmic_reqhandler.h"
#include "frame.h"
#include "result.h"
#include "server.h"
#include "sys.h"
#include "udp4_medium.h"

namespace {

// The server waits this long for a message it was told is there.
constexpr uint32_t MESSAGE_WAIT_MS = 2000;
// The proxy's own wait for the server; an answer slower than this on a busy
// machine is a time-out, not a fault.
constexpr uint32_t PROXY_WAIT_MS = 90;

infoblock_mutex_t mutex; // the node's main mutex
canmic_reqhandler_t rh;
canmic_medium_t medium;
server_t server;
uint8_t formats[2];

// ---- the server, one cycle at a time ------------------------------------------

enum step_t { MESSAGE, TICK };
infoblock_semaphore_t go, done;
step_t step;

int32_t step_receive(void *obj, uint8_t *peer, uint8_t *buf, uint8_t *bufsiz, uint32_t) {
    iSemaphore.post(&done); // the last cycle is over
    iSemaphore.wait(&go, INFOBLOCK_SEM_FOREVER);
    if (step == TICK)
        return INFOBLOCK_OS_TIMEOUT;
    return iCanmicGenericMedium.receive(obj, peer, buf, bufsiz, MESSAGE_WAIT_MS);
}

// The server's answers, as it handed them to the medium, and block 0 as it
// stood then (a tick in the same cycle may change it right after).
uint8_t answered[IB_FRAME_MAX];
size_t answered_len;
uint8_t answered_peer;
int answers;
uint8_t block0[IB_FRAME_MAX];
uint8_t block0_len;

int32_t recording_reply(void *obj, uint8_t peer, const uint8_t *buf, size_t len) {
    answers++;
    answered_peer = peer;
    answered_len = len < sizeof answered ? len : sizeof answered;
    memcpy(answered, buf, answered_len);
    block0_len = sizeof block0;
    iInfoBlockPool.gather(&rh.pool, 0, block0, &block0_len);
    return iCanmicGenericMedium.reply(obj, peer, buf, len);
}

const infoblock_generic_medium_ops stepped_medium = {
    .transmit = nullptr, .reply = recording_reply, .receive = step_receive};

void cycle(step_t what) {
    step = what;
    iSemaphore.post(&go);
    iSemaphore.wait(&done, INFOBLOCK_SEM_FOREVER);
}

// Every message waiting for the server (mailboxes, wake-ups that find nothing) is taken.
void settle() {
    int32_t waiting = 0;
    while (iSemaphore.value(&medium.request, &waiting) == 0 && waiting > 0)
        cycle(MESSAGE);
}

// ---- the doorbell ---------------------------------------------------------------

void check(bool ok, const char *what);

int32_t dbassert(void *, uint8_t side, uint8_t bits) {
    check(side == IB_SIDE_EM || side == IB_SIDE_CLIENT, "a doorbell rings a side");
    check(bits <= 1, "a doorbell is 0 or 1");
    return INFOBLOCK_OS_SUCCESS;
}

int32_t send_peerblock(void *, uint8_t node, uint8_t *, size_t len) {
    check(node != 0, "a peer block goes to a node");
    check(len >= 1 && len <= IB_PEER_BLOCK_MAX, "a peer block is 1..7 bytes");
    return INFOBLOCK_OS_SUCCESS;
}

const infoblock_generic_doorbell_ops doorbell_ops = {
    .dbassert = dbassert, .waitfor = nullptr, .send_peerblock = send_peerblock};
int doorbell_obj;

// ---- checks ------------------------------------------------------------------------

const uint8_t *g_req;
size_t g_reqlen;

void dump(const char *label, const uint8_t *b, size_t n) {
    fprintf(stderr, "%s\n", label);
    iSys.hexdump(stderr, 0, b, n);
}

void check(bool ok, const char *what) {
    if (ok)
        return;
    fprintf(stderr, "violated: %s\n", what);
    if (g_req)
        dump("request:", g_req, g_reqlen);
    if (answers)
        dump("answer:", answered, answered_len);
    abort();
}

bool test_bit(const uint8_t *map, unsigned b) { return (map[b / 8] >> (b % 8)) & 1; }

bool known_state(uint8_t s) {
    return s == IB_STATE_UNINITIALIZED || s == IB_STATE_INITIALIZING || s == IB_STATE_ERROR ||
           s == IB_STATE_INITIALIZED;
}

// Under the main mutex, with the server waiting for its next cycle.
void check_node() {
    IB_ASSERT(iMutex.lock(&mutex));
    check(rh.side == 0, "no transaction stays in progress");
    canmic_state live{};
    iCanmicRequestHandler.get_state(&rh, &live);
    canmic_state copy{};
    uint8_t n = sizeof copy;
    iInfoBlockPool.gather(&rh.pool, 0, reinterpret_cast<uint8_t *>(&copy), &n);
    check(n == sizeof copy, "block 0 holds the 28-byte state record");
    // Time stamps move with every request; the codes are copied at every change.
    check(copy.version_major == live.version_major && copy.version_minor == live.version_minor,
          "block 0 has the version");
    check(memcmp(copy.state, live.state, sizeof copy.state) == 0, "block 0 has the live states");
    check(memcmp(copy.error, live.error, sizeof copy.error) == 0, "block 0 has the live errors");
    check(copy.peer_state == live.peer_state, "block 0 has the peer's state");
    for (uint8_t p = 0; p < 3; p++)
        check(known_state(live.state[p]), "party states are known codes");
    for (uint8_t t = 0; t < 2; t++) {
        unsigned count = 0;
        for (unsigned b = 1; b < 256; b++)
            count += test_bit(rh.dirty[t], b);
        check(rh.dirtycount[t] == count, "a side's dirty count is its dirty bits");
    }
    for (unsigned b : {0u, 9u})
        check(!test_bit(rh.client_owner, b), "no side owns the node's own blocks");
    for (unsigned b = 240; b <= 254; b++)
        check(!test_bit(rh.client_owner, b), "no side owns the node's own blocks");
    IB_ASSERT(iMutex.unlock(&mutex));
}

size_t answer_size(uint8_t op, uint8_t side) {
    switch (op) {
    case IB_OP_DIRTY:
    case IB_OP_OWNER:
    case IB_OP_OCCUPIED: return formats[side - 1] == IB_BITMAP_RLE ? 0 : 3 + IB_BITMAP_BYTES;
    case IB_OP_READ:
    case IB_OP_FRUREAD: return 0; // 4 + the length byte
    default: return 3;
    }
}

// One datagram at a proxy, as far as the server's answer going back out.
void request(uint8_t peer, const uint8_t *frame, uint8_t len) {
    settle();
    g_req = frame, g_reqlen = len;
    answers = 0;
    const bool side = peer == IB_SIDE_EM || peer == IB_SIDE_CLIENT;
    uint8_t respsiz = 0;
    if (iUdp4Medium.proxy_deliver(&medium, peer, frame, len, &respsiz) != INFOBLOCK_OS_SUCCESS) {
        check(!side || len == 0, "a side's datagram goes to the server");
        g_req = nullptr;
        return;
    }
    check(side, "only a side's datagram goes to the server");
    uint32_t sent = 0;
    iSys.timestamp(&sent);
    step = MESSAGE;
    iSemaphore.post(&go);
    uint8_t out[IB_FRAME_MAX];
    const int32_t rc = iUdp4Medium.proxy_collect(nullptr, &medium, peer, respsiz, out);
    uint32_t took = 0;
    iSys.timesince(&took, sent);
    iSemaphore.wait(&done, INFOBLOCK_SEM_FOREVER);
    if (rc != INFOBLOCK_OS_SUCCESS) {
        check(took >= PROXY_WAIT_MS, "a side's request is answered");
        g_req = nullptr;
        return;
    }
    check(answers == 1 && answered_peer == peer, "the server answers the side that asked, once");
    const uint8_t *a = answered;
    const size_t alen = answered_len;
    check(alen >= IB_FRAME_MIN && alen <= IB_FRAME_MAX, "an answer is 3..69 bytes");
    check(alen <= respsiz, "the proxy forwards the whole answer");
    check(memcmp(out, a, alen) == 0, "the proxy forwards the answer as it is");
    for (size_t i = alen; i < respsiz; i++)
        check(out[i] == 0xFF, "the proxy pads the answer with 255");
    check(ib_frame_valid(a, alen), "an answer carries its CRC");
    check(a[0] <= IB_STATUS_UNIMPLEMENTED, "the status is a protocol code");
    const uint8_t op = frame[0];
    if (op == IB_OP_READ || op == IB_OP_FRUREAD)
        check(alen == 4u + a[1], "a READ or FRUREAD answer is 4 + its length byte");
    else if (size_t want = answer_size(op, peer))
        check(alen == want, "an answer is its opcode's size");
    if (op == IB_OP_READ && len >= 2 && frame[1] == 0 && a[0] == IB_STATUS_OK)
        check(a[1] <= block0_len && memcmp(block0, a + 2, a[1]) == 0,
              "a READ of block 0 returns block 0");
    g_req = nullptr;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // Operator lines and board events go to standard output.
    if (!getenv("FUZZ_STDOUT") && !freopen("/dev/null", "w", stdout))
        return 0;
    iMutex.create(&mutex, "infoblock mutex");
    iSemaphore.create(&go, "step go", 0);
    iSemaphore.create(&done, "step done", 0);
    iCanmicRequestHandler.create(&rh, &canmic_request_hooks, nullptr, 1, 1);
    iCanmicMedium.create(&medium);
    set_canmic_medium(&medium);
    const canmic_generic_reqhandler handler = {&rh, &iCanmicGenericRequestHandler};
    const infoblock_generic_medium_t stepped = {&medium, &stepped_medium};
    const infoblock_generic_doorbell_t doorbell = {&doorbell_obj, &doorbell_ops};
    iServer.create(&server, &mutex, &handler, &stepped, &doorbell, SERVER_PERIOD_MS);
    iSemaphore.wait(&done, INFOBLOCK_SEM_FOREVER); // waiting for its first cycle
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    settle();
    // A node fresh from start-up; the server waits for its next cycle.
    IB_ASSERT(iMutex.lock(&mutex));
    formats[0] = (data[0] & 1) ? IB_BITMAP_RLE : uint8_t(IB_BITMAP_BYTES);
    formats[1] = IB_BITMAP_BYTES;
    iCanmicRequestHandler.create(&rh, &canmic_request_hooks, formats, 1, 1);
    BoardPower = 1;
    TimeStampReset = TimeStampCpuReset = 0;
    server.statsiz = sizeof server.stat;
    iCanmicRequestHandler.get_state(&rh, &server.stat);
    IB_ASSERT(iMutex.unlock(&mutex));
    cycle(TICK); // the run starts a period

    size_t pos = 1;
    while (pos + 2 <= size) {
        const uint8_t ctl = data[pos];
        size_t n = data[pos + 1];
        pos += 2;
        if (n > size - pos)
            n = size - pos;
        // A proxy takes at most 69 bytes of a datagram.
        if (n > ((ctl & 4) ? IB_FRAME_MAX - 2 : IB_FRAME_MAX))
            n = (ctl & 4) ? IB_FRAME_MAX - 2 : IB_FRAME_MAX;
        uint8_t bytes[IB_FRAME_MAX];
        memcpy(bytes, data + pos, n);
        pos += n;
        if (ctl & 8)
            infoblock_clock_shift(6000);
        const uint8_t kind = ctl & 3;
        if (kind != 3) {
            if (ctl & 4)
                ib_frame_seal(bytes, &n); // n <= 67 with a CRC to follow
            // Ports outside a proxy's pair of sides name a node.
            request(kind == 0 ? uint8_t(3 + (ctl >> 4)) : kind, bytes, uint8_t(n));
        } else {
            settle();
            switch ((ctl >> 4) & 3) {
            case 0: cycle(TICK); break;
            case 1:
                if (n)
                    iCanmicMedium.put_slot(&medium, 1, PEER_REMOTE, bytes,
                                           n < IB_PEER_BLOCK_MAX ? n : IB_PEER_BLOCK_MAX);
                break;
            case 2: iCanmicMedium.dirty(&medium, n ? bytes[0] : 0); break;
            case 3: infoblock_clock_shift(100 * (n ? bytes[0] : 1)); break;
            }
            settle();
        }
        check_node();
    }
    settle();
    check_node();
    return 0;
}
