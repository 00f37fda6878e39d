// ibagent: the client wired for the side it plays, and its shell commands.
#include "infoblocksc.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "client.h"
#include "client_reqhandler.h"
#include "mutex.h"
#include "result.h"
#include "sys.h"
#include "udp4_doorbell.h"
#include "udp4_medium.h"

// Declared with C linkage in the header.
int32_t infoblock_side = IB_SIDE_EM;

namespace {

constexpr char NODE_IDS[] = "ABCDEFGHIJKL";
constexpr uint32_t WATCHDOG_PERIOD_MS = 5000;
constexpr uint8_t RAW_BITMAP = 32;

// One entry per block, from the EM's point of view: half the magnitude is the
// size, the sign says who writes it (positive: the EM), the low bit protects
// it; below -255 the block is read-only for both sides.
constexpr std::array<int32_t, 256> em_sizes() {
    std::array<int32_t, 256> s{};
    auto set = [&s](int from, int to, int32_t v) {
        for (int b = from; b <= to; b++)
            s[b] = v;
    };
    set(0, 0, -272);
    set(1, 1, 2);
    set(2, 2, -2);
    set(3, 4, 128);
    set(5, 5, 64);
    set(6, 6, -64);
    set(7, 7, -128);
    set(8, 8, -16);
    set(9, 9, -258);
    set(10, 10, 129);
    set(11, 11, 100);
    set(12, 12, -100);
    set(13, 16, -128);
    set(17, 17, 2);
    set(18, 19, -8);
    set(20, 20, 66);
    set(21, 22, 32);
    set(23, 24, 128);
    set(25, 25, 20);
    set(26, 26, 56);
    set(27, 30, 128);
    set(31, 31, -4);
    set(32, 32, 12);
    set(33, 33, 14);
    set(34, 34, -128);
    set(35, 35, 128);
    set(36, 36, -2);
    set(37, 38, -128);
    set(39, 39, 112);
    set(40, 40, -128);
    set(41, 44, 128);
    set(45, 46, -128);
    set(47, 48, 2);
    set(253, 253, -260);
    set(254, 254, -270);
    set(255, 255, -14);
    return s;
}
constexpr std::array<int32_t, 256> EM_SIZES = em_sizes();

infoblock_mutex_t main_mutex;
client_reqhandler_t handlers[IB_AGENT_NODES];
client_generic_reqhandler_t pairs[IB_AGENT_NODES];
udp4_medium_t medium;
udp4_doorbell_t doorbell;
client_t client;
int32_t sizes[256];

// The block hook: nothing but a look at whether the read changed the cache.
int32_t on_block(client_t *clnt, uint8_t /*block*/, const uint8_t * /*data*/, uint8_t /*len*/) {
    client_generic_reqhandler_t *h = clnt->last_handler;
    if (!h || !h->ops || !h->ops->get_id || !h->ops->poolchange)
        return INFOBLOCK_OS_NOTSUP;
    uint8_t count = 0;
    int32_t rc = h->ops->poolchange(h->obj, &count);
    if (rc != INFOBLOCK_OS_SUCCESS)
        return rc;
    if (count != 0) {
        uint8_t id = 0;
        return h->ops->get_id(h->obj, &id);
    }
    return INFOBLOCK_OS_SUCCESS;
}
const client_hooks_t hooks = {.block_hook = on_block, .watchdog_hook = nullptr};

// The usage lines of the commands, for their refusals and HELP.
const cli_usage_entry usage_lines[] = {
    {"IBSET", "<node id> <block> <s|x> <string>"},
    {"IBCSET", "<node id> <block> <s|x> <string>"},
    {"IBEXPECT", "<node id> <block> <s|x> <content>"},
    {"IBGET", "<node id> <block>"},
    {"IBREAD", "<node id> <block>"},
    {"IBWRITE", "<node id> <block>"},
    {"IBCGET", "<node id> <block>"},
    {"IBFRUGET", "<node id> <offset> <size>"},
    {"IBHANDSHAKE", "<node id> [ <quantity> ]"},
    {"IBUNINIT", "<node id>"},
    {"IBSTARTINIT", "<node id>"},
    {"IBSTOPINIT", "<node id>"},
    {"IBOWNER", "<node id>"},
    {"IBOCCUPIED", "<node id>"},
    {"IBCOCCUPIED", "<node id>"},
    {"IBRWTEST", "<total duration (s)> <it duration (s)> <it count>"},
    {"IBDBG", "[<level>]"},
    {"IBWAIT", "<ms>"},
};

void lock() { IB_ASSERT(iMutex.lock(&main_mutex)); }
void unlock() { IB_ASSERT(iMutex.unlock(&main_mutex)); }

// Locks the main mutex and selects the node; an unknown node is reported and
// the mutex released again.
client_generic_reqhandler_t *select_node(uint8_t id) {
    lock();
    client_generic_reqhandler_t *h = iClient.set_handler(&client, id);
    if (!h) {
        printf("Error: Unknown node id %x\n", id);
        unlock();
    }
    return h;
}

// The words every node command begins with: the word count, the node id and,
// with `block`, the block number. False once the line has been refused.
bool node_words(const InputLine *line, int32_t words, uint8_t *id, uint8_t *block = nullptr) {
    if (line->NumWords != words) {
        cli_usage(line);
        return false;
    }
    return cli_number8(line, 1, "node id", 16, id) &&
           (!block || cli_number8(line, 2, "block", 10, block));
}

int print_result(int32_t rc, int32_t retval) {
    if (rc != 0 || retval != 0) {
        printf("Error: (%d/%d)\n", rc, retval);
        return 1;
    }
    printf("OK\n");
    return 0;
}

// IBSTARTINIT, IBSTOPINIT: one operation on the node, nothing else.
int node_op(InputLine *line, int32_t (*op)(client_t *, int32_t *)) {
    uint8_t id = 0;
    if (!node_words(line, 2, &id))
        return 1;
    if (!select_node(id))
        return 1;
    int32_t retval = 0;
    int32_t rc = op(&client, &retval);
    unlock();
    return print_result(rc, retval);
}

// IBREAD, IBWRITE: one operation on one block of the node.
int block_op(InputLine *line, int32_t (*op)(client_t *, uint8_t, int32_t *)) {
    uint8_t id = 0, block = 0;
    if (!node_words(line, 3, &id, &block))
        return 1;
    if (!select_node(id))
        return 1;
    int32_t retval = 0;
    int32_t rc = op(&client, block, &retval);
    unlock();
    return print_result(rc, retval);
}

// IBOWNER, IBOCCUPIED: a bitmap from the node, listed bit by bit.
int bitmap_op(InputLine *line, int32_t (*op)(client_t *, int32_t *), const char *off,
              const char *on) {
    uint8_t id = 0;
    if (!node_words(line, 2, &id))
        return 1;
    if (!select_node(id))
        return 1;
    uint8_t bits[IB_BITMAP_BYTES] = {};
    int32_t retval = 0;
    int32_t rc = op(&client, &retval);
    if (rc == 0 && retval == 0)
        rc = iClient.copybits(&client, bits, sizeof bits, &retval);
    unlock();
    if (rc != 0 || retval != 0) {
        printf("Error: (%d/%d)\n", rc, retval);
        return 1;
    }
    iSys.dumpbits(bits, sizeof bits, off, on);
    printf("OK\n");
    return 0;
}

void print_bytes(const uint8_t *buf, size_t len) {
    for (size_t i = 0; i < len; i++)
        printf(" %02X", buf[i]);
}

void show_state_line(uint8_t label_state, uint8_t label_error, const char *who) {
    printf("%s%s (%s)\n", who, iSys.state_name(label_state), iSys.error_name(label_error));
}

// The block as node `id` holds it (through the cache's get_block), or the
// error line and false.
bool fetch_block(uint8_t id, uint8_t block, uint8_t *data, uint8_t *len) {
    if (!select_node(id))
        return false;
    int32_t retval = 0;
    int32_t rc = iClient.get_block(&client, block, data, len, &retval);
    unlock();
    if (rc != 0 || retval != 0) {
        printf("Error: (%d/%d)\n", rc, retval);
        return false;
    }
    return true;
}

} // namespace

extern "C" {

int cmd_ibstat(InputLine * /*line*/) {
    printTimeScale(); // the time stamps below are simulated milliseconds
    lock();
    for (auto &h : handlers)
        iClientCRequestHandler.show_state(&h);
    unlock();
    return 0;
}

int cmd_ibset(InputLine *line) {
    uint8_t id = 0, block = 0;
    uint8_t data[IB_DATA_MAX] = {};
    uint8_t len = 0;
    if (!node_words(line, 5, &id, &block) || !cli_content(line, 3, data, &len))
        return 1;
    if (!select_node(id))
        return 1;
    int32_t retval = 0;
    int32_t rc = iClient.set_block(&client, block, data, &len, &retval);
    unlock();
    return print_result(rc, retval);
}

int cmd_ibget(InputLine *line) {
    uint8_t id = 0, block = 0;
    uint8_t data[IB_DATA_MAX] = {};
    uint8_t len = sizeof data;
    if (!node_words(line, 3, &id, &block) || !fetch_block(id, block, data, &len))
        return 1;
    printf("Block %d\n", block);
    iSys.hexdump(nullptr, 0, data, len);
    printf("OK\n");
    return 0;
}

// IBEXPECT: the block as the node holds it now must begin with the content.
int cmd_ibexpect(InputLine *line) {
    uint8_t id = 0, block = 0;
    uint8_t want[IB_DATA_MAX] = {};
    uint8_t want_len = 0;
    if (!node_words(line, 5, &id, &block) || !cli_content(line, 3, want, &want_len))
        return 1;
    uint8_t data[IB_DATA_MAX] = {};
    uint8_t len = sizeof data;
    if (!fetch_block(id, block, data, &len))
        return 1;
    if (len >= want_len && memcmp(data, want, want_len) == 0) {
        printf("OK\n");
        return 0;
    }
    printf("Error: node %x block %d: expected", id, block);
    print_bytes(want, want_len);
    printf(", got");
    if (len == 0)
        printf(" nothing");
    print_bytes(data, len);
    printf("\n");
    return 1;
}

int cmd_ibfruget(InputLine *line) {
    uint8_t id = 0, len = 0;
    uint64_t offset = 0;
    if (line->NumWords != 4)
        return cli_usage(line);
    if (!cli_number8(line, 1, "node id", 16, &id) ||
        !cli_number(line, 2, "offset", 10, IB_FRU_OFFSET_MAX, &offset) ||
        !cli_number8(line, 3, "size", 10, &len))
        return 1;
    if (!select_node(id))
        return 1;
    uint8_t data[256] = {};
    int32_t retval = 0;
    int32_t rc = iClient.get_fru(&client, static_cast<uint32_t>(offset), data, &len, &retval);
    unlock();
    if (rc != 0 || retval != 0) {
        printf("Error: (%d/%d)\n", rc, retval);
        return 1;
    }
    printf("Client %x: FRU @offset %x\n", id, static_cast<unsigned>(offset));
    iSys.hexdump(nullptr, 0, data, len);
    printf("OK\n");
    return 0;
}

int cmd_ibhandshake(InputLine *line) {
    if (line->NumWords != 2 && line->NumWords != 3)
        return cli_usage(line);
    uint8_t first = 0;
    uint64_t quantity = 1;
    if (!cli_number8(line, 1, "node id", 16, &first) ||
        (line->NumWords == 3 && !cli_number(line, 2, "quantity", 10, UINT64_MAX, &quantity)))
        return 1;
    int failed = 0;
    lock();
    unsigned id = first;
    for (uint64_t i = 0; i < quantity && id <= 0xFF; i++, id++) {
        printf("Handshake with node id %2x\n", id);
        if (!iClient.set_handler(&client, static_cast<uint8_t>(id))) {
            printf("  Error: Unknown node id %x\n", id);
            failed = 1;
            continue;
        }
        int32_t retval = 0;
        int32_t rc = iClient.handshake(&client, &retval);
        if (rc != 0 || retval != 0) {
            printf("  Error: (%d/%d)\n", rc, retval);
            failed = 1;
        } else {
            printf("  OK\n");
        }
    }
    unlock();
    fflush(stdout);
    return failed;
}

int cmd_ibuninit(InputLine *line) {
    uint8_t id = 0;
    if (!node_words(line, 2, &id))
        return 1;
    client_generic_reqhandler_t *h = select_node(id);
    if (!h)
        return 1;
    int32_t rc = h->ops->reset(h->obj);
    unlock();
    if (rc != 0) {
        printf("Error: (%d)\n", rc);
        return 1;
    }
    printf("OK\n");
    return 0;
}

int cmd_ibstartinit(InputLine *line) { return node_op(line, iClient.startinitop); }
int cmd_ibstopinit(InputLine *line) { return node_op(line, iClient.stopinitop); }
int cmd_ibread(InputLine *line) { return block_op(line, iClient.readop); }
int cmd_ibwrite(InputLine *line) { return block_op(line, iClient.writeop); }
int cmd_ibowner(InputLine *line) { return bitmap_op(line, iClient.ownerop, "EM ", "ICM"); }
int cmd_iboccupied(InputLine *line) { return bitmap_op(line, iClient.occupiedop, "   ", " X "); }

int cmd_ibcoccupied(InputLine *line) {
    uint8_t id = 0;
    if (!node_words(line, 2, &id))
        return 1;
    client_generic_reqhandler_t *h = select_node(id);
    if (!h)
        return 1;
    uint8_t bits[IB_BITMAP_BYTES] = {};
    int32_t rc = h->ops->occupied(h->obj, sizeof bits, bits);
    unlock();
    if (rc != 0) {
        printf("Error: %d\n", rc);
        return 1;
    }
    iSys.dumpbits(bits, sizeof bits, "   ", " X ");
    printf("OK\n");
    return 0;
}

int cmd_ibcset(InputLine *line) {
    uint8_t id = 0, block = 0;
    uint8_t data[IB_DATA_MAX] = {};
    uint8_t len = 0;
    if (!node_words(line, 5, &id, &block) || !cli_content(line, 3, data, &len))
        return 1;
    client_generic_reqhandler_t *h = select_node(id);
    if (!h)
        return 1;
    int32_t rc = h->ops->set_block(h->obj, block, data, &len);
    unlock();
    if (rc != 0) {
        printf("Error: %d\n", rc);
        return 1;
    }
    printf("OK\n");
    return 0;
}

int cmd_ibcget(InputLine *line) {
    uint8_t id = 0, block = 0;
    if (!node_words(line, 3, &id, &block))
        return 1;
    client_generic_reqhandler_t *h = select_node(id);
    if (!h)
        return 1;
    // A cached block 0 shorter than the 8 bytes decoded reads as zeros.
    uint8_t data[IB_DATA_MAX + 1] = {};
    uint8_t len = sizeof data;
    int32_t rc = h->ops->get_block(h->obj, block, data, &len);
    unlock();
    if (rc != 0) {
        printf("Error: %d\n", rc);
        return 1;
    }
    printf("Block %d\n", block);
    if (block != 0) {
        iSys.hexdump(nullptr, 0, data, len);
    } else {
        show_state_line(data[2], data[5], "CANMIC: ");
        show_state_line(data[3], data[6], "EM:     ");
        show_state_line(data[4], data[7], "CLIENT: ");
    }
    printf("OK\n");
    return 0;
}

int cmd_ibdbg(InputLine *line) {
    if (line->NumWords > 2)
        return cli_usage(line);
    uint64_t level = 0;
    if (line->NumWords == 2) {
        if (!cli_number(line, 1, "level", 0, INT32_MAX, &level))
            return 1;
        infoblock_debug.store(static_cast<int32_t>(level));
    }
    printf("Infoblock Debug is %s.\n", infoblock_debug.load() != 0 ? "ON" : "OFF");
    return 0;
}

// Each side writes a countdown ending in 0 into its own 64-byte block on every
// node during the second half of a round; the other side's client thread
// fetches it after the node's doorbell, and the first half of the next round
// counts how often the other side's final pattern is in the cache. The first
// round cannot have seen the other side's pattern yet: its report is printed
// but is not a failure of the command.
namespace {

constexpr uint8_t RWTEST_PATTERN_BYTES = 8;

struct rwtest_run {
    uint64_t total_ms;
    uint64_t iteration_ms;
    uint64_t count;      // iterations in each half of a round
    uint64_t rounds_len; // iterations in a round
    uint8_t written;     // this side's block
    uint8_t checked;     // the other side's block
    uint32_t start;
    int failed;
};

// The time-outs of a round are checked against one deadline, so neither a
// long iteration nor a large count outlasts the total. A load on the UDP
// path: its rounds are real time at every time scale.
uint64_t rwtest_remaining_ms(const rwtest_run *r) {
    uint32_t elapsed = 0;
    iSys.realsince(&elapsed, r->start);
    return elapsed >= r->total_ms ? 0 : r->total_ms - elapsed;
}

// Writes this side's countdown value for iteration k into its block on the
// selected node, over the 8 bytes read from the other side's block (the last
// two go back as they came).
void rwtest_write(rwtest_run *r, client_generic_reqhandler_t *h, uint8_t id, uint64_t k,
                  uint8_t *pattern) {
    uint64_t down = r->rounds_len - 1 - k; // little-endian on the wire
    pattern[0] = static_cast<uint8_t>(down);
    pattern[1] = static_cast<uint8_t>(down >> 8);
    pattern[2] = static_cast<uint8_t>(down >> 16);
    pattern[3] = static_cast<uint8_t>(down >> 24);
    pattern[4] = id;
    pattern[5] = r->written;
    uint8_t len = RWTEST_PATTERN_BYTES;
    int32_t rc = h->ops->set_block(h->obj, r->written, pattern, &len);
    if (rc != 0) {
        printf("Error (SETBLOCK): %d\n", rc);
        r->failed = 1;
        return;
    }
    int32_t retval = 0;
    rc = iClient.writeop(&client, r->written, &retval);
    if (rc != 0 || retval != 0) {
        printf("Error: %d(%d)\n", rc, retval);
        r->failed = 1;
    }
}

// Node i in iteration k, under the main mutex: counts the other side's final
// pattern in the cache and, in the second half, writes this side's. A node
// that is not INITIALIZED is left out of the round's report.
void rwtest_node(rwtest_run *r, int i, uint64_t k, int32_t *counter) {
    uint8_t id = static_cast<uint8_t>(NODE_IDS[i]);
    client_generic_reqhandler_t *h = iClient.set_handler(&client, id);
    uint8_t state = 0;
    if (!h || !h->ops->get_init || h->ops->get_init(h->obj, &state) != 0 ||
        state != IB_STATE_INITIALIZED) {
        *counter = -1;
        return;
    }
    uint8_t pattern[RWTEST_PATTERN_BYTES] = {};
    uint8_t len = sizeof pattern;
    int32_t rc = h->ops->get_block(h->obj, r->checked, pattern, &len);
    if (rc != 0) {
        printf("Error (GETBLOCK): %d\n", rc);
        r->failed = 1;
        return;
    }
    uint32_t value = static_cast<uint32_t>(pattern[0]) | static_cast<uint32_t>(pattern[1]) << 8 |
                     static_cast<uint32_t>(pattern[2]) << 16 |
                     static_cast<uint32_t>(pattern[3]) << 24;
    if (value == 0 && pattern[4] == id && pattern[5] == r->checked)
        (*counter)++;
    if (k >= r->count)
        rwtest_write(r, h, id, k, pattern);
}

// Iteration k over every node, then the rest of the iteration's time asleep.
void rwtest_iteration(rwtest_run *r, uint64_t k, int32_t *counter) {
    uint32_t t0 = 0;
    iSys.realstamp(&t0);
    for (int i = 0; i < IB_AGENT_NODES; i++) {
        lock();
        rwtest_node(r, i, k, &counter[i]);
        unlock();
    }
    uint32_t took = 0;
    iSys.realsince(&took, t0);
    if (took > r->iteration_ms)
        printf("Warning: Iteration took longer than %u ms (%u ms)\n",
               static_cast<unsigned>(r->iteration_ms), took);
    else
        iSys.msleep(static_cast<uint32_t>(
            std::min<uint64_t>(r->iteration_ms - took, rwtest_remaining_ms(r))));
}

// A finished round: nodes where the other side's pattern appeared in fewer
// than half the iterations of a half round.
void rwtest_report(rwtest_run *r, uint64_t round, const int32_t *counter) {
    printf("....\n");
    for (int i = 0; i < IB_AGENT_NODES; i++) {
        if (counter[i] >= 0 && static_cast<uint64_t>(counter[i]) < r->count / 2) {
            printf("NodeID %2x Read Test Pattern appeared only %u times\n",
                   static_cast<unsigned>(NODE_IDS[i]), static_cast<unsigned>(counter[i]));
            if (round > 0)
                r->failed = 1;
        }
    }
    fflush(stdout);
}

} // namespace

int cmd_ibrwtest(InputLine *line) {
    if (line->NumWords != 4)
        return cli_usage(line);
    uint64_t total = 0, iteration_ms = 0, count = 0;
    if (!cli_number(line, 1, "total duration", 10, IB_RWTEST_TOTAL_MAX_S, &total) ||
        !cli_number(line, 2, "iteration duration", 10, IB_RWTEST_ITERATION_MAX_MS, &iteration_ms) ||
        !cli_number(line, 3, "iteration count", 10, IB_RWTEST_COUNT_MAX, &count))
        return 1;
    rwtest_run r{};
    r.total_ms = total * 1000;
    r.iteration_ms = iteration_ms;
    r.count = count;
    r.rounds_len = 2 * count;
    r.written = infoblock_side == IB_SIDE_EM ? 3 : 34;
    r.checked = infoblock_side == IB_SIDE_EM ? 34 : 3;
    iSys.realstamp(&r.start);
    for (uint64_t round = 0;; round++) {
        uint32_t elapsed = 0;
        iSys.realsince(&elapsed, r.start);
        if (elapsed > r.total_ms)
            break;
        int32_t counter[IB_AGENT_NODES] = {};
        for (uint64_t k = 0; k < r.rounds_len; k++) {
            if (rwtest_remaining_ms(&r) == 0)
                return r.failed; // an unfinished round has nothing to report
            rwtest_iteration(&r, k, counter);
        }
        rwtest_report(&r, round, counter);
    }
    return r.failed;
}

void infoBlocksStart() {
    infoblocksc_side_sizes(sizes, infoblock_side);
    int32_t rc = iMutex.create(&main_mutex, "main mutex");
    IB_ASSERT(rc != INFOBLOCK_OS_SUCCESS);
    lock();
    for (int i = 0; i < IB_AGENT_NODES; i++) {
        rc = iClientCRequestHandler.create(&handlers[i], &client,
                                           static_cast<uint8_t>(NODE_IDS[i]), 1, 1);
        IB_ASSERT(rc != INFOBLOCK_OS_SUCCESS);
        pairs[i] = {.obj = &handlers[i], .ops = &iClientGenericCRequestHandler};
    }
    bool em = infoblock_side == IB_SIDE_EM;
    // The ports are the side's own: a second agent of the side cannot have them.
    const uint16_t medium_port = em ? IB_PORT_EM : IB_PORT_CLIENT;
    const uint16_t doorbell_port = em ? IB_PORT_EM_DOORBELL : IB_PORT_CLIENT_DOORBELL;
    if (iUdp4Medium.create(&medium, nullptr, nullptr, medium_port,
                           em ? IB_PORT_EM_PROXY : IB_PORT_CLIENT_PROXY, 0, 0) != INFOBLOCK_OS_SUCCESS)
        infoblock_bind_failed(medium_port);
    if (iUdp4Doorbell.create(&doorbell, nullptr, doorbell_port, IB_PORT_NODE_DOORBELL, 0, 0) !=
        INFOBLOCK_OS_SUCCESS)
        infoblock_bind_failed(doorbell_port);
    const infoblock_generic_medium_t medium_pair = {.obj = &medium, .ops = &iUdp4GenericMedium};
    const infoblock_generic_doorbell_t doorbell_pair = {.obj = &doorbell,
                                                        .ops = &iUdp4GenericDoorbell};
    rc = iClient.init(&client, &main_mutex, &hooks, pairs, IB_AGENT_NODES, RAW_BITMAP,
                      &medium_pair, &doorbell_pair, sizes, 256, WATCHDOG_PERIOD_MS);
    IB_ASSERT(rc != INFOBLOCK_OS_SUCCESS);
    unlock();
    rc = iClient.start(&client);
    IB_ASSERT(rc != INFOBLOCK_OS_SUCCESS);
}

int32_t infoBlocksHandshake(uint8_t id) {
    lock();
    if (!iClient.set_handler(&client, id)) {
        unlock();
        return -1;
    }
    int32_t retval = 0;
    int32_t rc = iClient.handshake(&client, &retval);
    unlock();
    return rc != 0 || retval != 0 ? -1 : 0;
}

void infoblock_daemon_main() {
    printf("%s: started...\n", "infoblock_daemon_main");
    printf("Daemon child PID: %lu\n", static_cast<unsigned long>(getpid()));
    infoBlocksStart();
    cli_set_usage(usage_lines, sizeof usage_lines / sizeof usage_lines[0]);
    start_cli(infoblocksc_commands, IB_AGENT_COMMANDS);
    printf("Infoblock daemon init complete (%lu)\n", static_cast<unsigned long>(getpid()));
    fflush(stdout);
    for (;;)
        sleep(10);
}

} // extern "C"

const cli_command infoblocksc_commands[IB_AGENT_COMMANDS] = {
    {"Infoblocks", "Infoblocks Commands", nullptr},
    {"IBSTAT", "Infoblock status", cmd_ibstat},
    {"IBSET", "Set an Infoblock", cmd_ibset},
    {"IBGET", "Get an Infoblock", cmd_ibget},
    {"IBFRUGET", "Get FRU through Infoblock", cmd_ibfruget},
    {"IBHANDSHAKE", "Issue an Infoblock Handshake", cmd_ibhandshake},
    {"IBUNINIT", "Issue an Infoblock Uninit", cmd_ibuninit},
    {"IBSTARTINIT", "Issue an Infoblock Startinit", cmd_ibstartinit},
    {"IBSTOPINIT", "Issue an Infoblock Stopinit", cmd_ibstopinit},
    {"IBREAD", "Issue an Infoblock Read", cmd_ibread},
    {"IBWRITE", "Issue an Infoblock Write", cmd_ibwrite},
    {"IBOWNER", "Issue an Infoblock Owner", cmd_ibowner},
    {"IBOCCUPIED", "Issue an Infoblock Occupied", cmd_iboccupied},
    {"IBCOCCUPIED", "Issue a cached Ib Occupied", cmd_ibcoccupied},
    {"IBCSET", "Set Infoblock Cache", cmd_ibcset},
    {"IBCGET", "Get Infoblock Cache", cmd_ibcget},
    {"IBDBG", "Toggle Infoblock Debug", cmd_ibdbg},
    {"IBRWTEST", "Read Write Test", cmd_ibrwtest},
    {"IBEXPECT", "Check an Infoblock on the node", cmd_ibexpect},
    {"IBWAIT", "Wait some milliseconds", cli_cmd_ibwait},
};

void infoblocksc_side_sizes(int32_t *table, int32_t side) {
    for (size_t i = 0; i < 256; i++) {
        int32_t v = EM_SIZES[i];
        if (v < -255)
            v += 256;
        else if (side != IB_SIDE_EM)
            v = -v;
        table[i] = v;
    }
}
