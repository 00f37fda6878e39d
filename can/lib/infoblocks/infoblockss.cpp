/*
 * Runs one node of the infoblock system: it owns the request handler, medium, doorbell, server and
 * two UDP proxies, and puts shell commands and a small block API on top of them. startInfoBlocks
 * builds these in a fixed order and sets `started` last; until then the API calls return
 * INFOBLOCK_OS_TIMEOUT. Request-handler state is reached under one main mutex, which the server
 * cycles share. Block reads and writes go through the request handler, while a peer's block comes
 * from the doorbell listener or IBPSET, is filtered by setPeerBlock and lands in a slot of the
 * medium.
 */
#include "infoblockss.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "blackboard.h"
#include "canmic_blocks.h"
#include "canmic_medium.h"
#include "fault_medium.h"
#include "mutex.h"
#include "result.h"
#include "server.h"
#include "sys.h"
#include "thread.h"
#include "udp4_doorbell.h"
#include "udp4_medium.h"

extern "C" {
// Must be set before startInfoBlocks, which derives the node's UDP ports from it; a later change
// does not move them.
uint8_t infoblock_nodeid = 0;
uint32_t infoblock_fault_seed = FAULT_SEED_DEFAULT;
}

namespace {

// The node's objects: created once by startInfoBlocks, never torn down.
std::atomic<int32_t> started{0};
infoblock_mutex_t mutex;  // "infoblock mutex": server cycles, shell commands, block API
canmic_reqhandler_t rh;
// Shared by the server, both proxies, dirtyInfoBlock and the peer slot written by setPeerBlock.
canmic_medium_t medium;
udp4_doorbell_t doorbell;
server_t server;
udp4_medium_t proxy1, proxy2;
infoblock_thread_t proxy1_thread, proxy2_thread, peerblock_thread;
// Faults between the sockets and the proxies and listener; none in force
// unless the command line or IBFAULT sets one.
fault_plan_t faults;
fault_medium_t proxy1_faults, proxy2_faults, peerblock_faults;
constexpr size_t FAULT_OPTIONS_MAX = 32;
// Rules from the command line wait here, already parsed, because the plan they belong to does not
// exist until startInfoBlocks creates it.
fault_rule_t fault_options[FAULT_OPTIONS_MAX];
size_t fault_option_count = 0;

const uint8_t bitmap_format[2] = {IB_BITMAP_BYTES, IB_BITMAP_BYTES};  // raw, both sides

// The acquire load pairs with the release store at the end of startInfoBlocks: a thread that sees
// 1 also sees every object built before it.
bool is_started() { return started.load(std::memory_order_acquire) != 0; }

// The doorbell listener hands every datagram from another node here. The
// configured peer is request-handler state, changed under the main mutex by a
// write of its block, so the check runs under that mutex too (as it does for
// the shell, which calls setPeerBlock with the mutex held).
int32_t peerblock_callback(udp4_doorbell_t * /*doorbell*/, uint8_t peer, uint8_t *buf,
                           size_t len) {
    if (len == 0)
        return INFOBLOCK_OS_SUCCESS;  // carries no block
    // Tested before the lock, since the mutex itself is made by startInfoBlocks. The listener
    // starts just before `started` is set, so a datagram arriving in that gap is turned away here.
    if (!is_started())
        return INFOBLOCK_OS_TIMEOUT;
    // IB_ASSERT takes the condition that means failure, the reverse of the C assert: a non-zero
    // result from lock trips it.
    IB_ASSERT(iMutex.lock(&mutex));
    // The length is clamped because setPeerBlock takes it as a uint8_t. A datagram of 300 bytes is
    // passed on as its first 255; a bare cast would give 44, and one of 256 bytes would look
    // empty.
    int32_t rc = setPeerBlock(peer, 1, buf, static_cast<uint8_t>(len > 255 ? 255 : len));
    IB_ASSERT(iMutex.unlock(&mutex));
    return rc;
}

}  // namespace

// ---- shell commands -------------------------------------------------------

namespace {

const cli_usage_entry usage_lines[] = {
    {"IBGET", "<number>"},
    {"IBCGET", "[<minblock> [<maxblock>]]"},
    {"IBSET", "<number> <x|s> <string>"},
    {"IBHANG", "<ms>"},
    {"IBOGET", "[<minblock> [<maxblock>]]"},
    {"IBOSET", "<block> <owner:1|2>"},
    {"IBPSET", "<number> <x|s> <string>"},
    {"IBDBG", "[<level>]"},
    {"IBWAIT", "<ms>"},
    {"IBFAULT", FAULT_USAGE},
};

// Turns a result code into the shell's exit value, 0 or 1, and prints it. The code is printed
// unsigned, so -1 would show as 4294967295.
int cmd_result(int32_t rc) {
    if (rc == INFOBLOCK_OS_SUCCESS) {
        printf("OK.\n");
        return 0;
    }
    printf("ERROR: %u.\n", static_cast<unsigned>(rc));
    return 1;
}

// Block range of IBCGET / IBOGET from the word count; false once refused.
bool cmd_range(InputLine *line, int many, int *first, int *last) {
    uint8_t a = 0, b = 0;
    // NumWords counts the command itself: "ibcget" alone is one word and covers 0 to 255, "ibcget
    // 5" gives 5 to 5, "ibcget 5 9" gives 5 to 9.
    switch (line->NumWords) {
    case 1: *first = 0; *last = 255; return true;
    case 2:
        if (!cli_number8(line, 1, "block", 10, &a))
            return false;
        *first = *last = a;
        return true;
    case 3:
        if (!cli_number8(line, 1, "block", 10, &a) || !cli_number8(line, 2, "block", 10, &b))
            return false;
        *first = a;
        *last = b;
        return true;
    // Surplus words are not refused: `many` decides between the whole range (IBOGET) and block 0
    // alone (IBCGET).
    default:
        *first = 0;
        *last = many ? 255 : 0;
        return true;
    }
}

}  // namespace

// A command with fewer words than it needs prints nothing, as it always has,
// but it has not done what it was asked: it fails.
extern "C" {

int cmd_ibget(InputLine *line) {
    uint8_t block = 0;
    if (line->NumWords < 2)
        return 1;
    if (!cli_number8(line, 1, "block", 10, &block))
        return 1;
    uint8_t buf[CLI_CONTENT_MAX];
    // Holds the buffer's capacity going in and the block's length coming out, which is what the
    // hexdump uses.
    uint8_t len = sizeof buf;
    // readInfoBlock takes the main mutex itself, so this command must not hold it. Any failure in
    // the request handler arrives here as INFOBLOCK_OS_TIMEOUT.
    int32_t rc = readInfoBlock(block, buf, &len);
    if (rc != INFOBLOCK_OS_SUCCESS) {
        printf("ERROR: %u.\n", static_cast<unsigned>(rc));
        return 1;
    }
    printf("Block %d\n", block);
    iSys.hexdump(stdout, 0, buf, len);
    printf("OK.\n");
    return 0;
}

int cmd_ibcget(InputLine *line) {
    int first = 0, last = 0;
    if (!cmd_range(line, 0, &first, &last))
        return 1;
    // Held over the whole listing, so no server cycle or other command changes a block between two
    // lines of it.
    if (iMutex.lock(&mutex) != INFOBLOCK_OS_SUCCESS)
        return 1;
    // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would never
    // end. A range given backwards, such as 9 5, lists nothing and still succeeds.
    for (int b = first; b <= last; ++b) {
        printf("Block %u:\n", static_cast<unsigned>(b));
        iCanmicRequestHandler.show(&rh, static_cast<uint8_t>(b));
    }
    iMutex.unlock(&mutex);
    return 0;
}

int cmd_ibdirty(InputLine * /*line*/) {
    if (iMutex.lock(&mutex) != INFOBLOCK_OS_SUCCESS)
        return 1;
    int failed = cmd_result(iCanmicRequestHandler.show_dirty(&rh));
    iMutex.unlock(&mutex);
    return failed;
}

int cmd_ibtrans(InputLine * /*line*/) {
    if (iMutex.lock(&mutex) != INFOBLOCK_OS_SUCCESS)
        return 1;
    iCanmicRequestHandler.show_transaction(&rh);
    iMutex.unlock(&mutex);
    return 0;
}

int cmd_ibset(InputLine *line) {
    if (line->NumWords < 4)
        return 1;
    uint8_t block = 0;
    uint8_t data[CLI_CONTENT_MAX] = {};
    uint8_t len = 0;
    if (!cli_number8(line, 1, "block", 10, &block) || !cli_content(line, 2, data, &len))
        return 1;
    // No lock here, as writeInfoBlock takes the main mutex itself. Content of length 0 prints OK
    // without writing anything.
    return cmd_result(writeInfoBlock(block, data, len));
}

int cmd_ibhang(InputLine *line) {
    if (line->NumWords < 2)
        return 1;
    uint64_t ms = 0;
    // The upper limit of UINT32_MAX makes the narrowing cast below lossless.
    if (!cli_number(line, 1, "time", 10, UINT32_MAX, &ms))
        return 1;
    if (iMutex.lock(&mutex) != INFOBLOCK_OS_SUCCESS)
        return 1;
    server.hang.store(static_cast<uint32_t>(ms));
    iMutex.unlock(&mutex);
    return 0;
}

int cmd_iboget(InputLine *line) {
    int first = 0, last = 0;
    if (!cmd_range(line, 1, &first, &last))
        return 1;
    if (iMutex.lock(&mutex) != INFOBLOCK_OS_SUCCESS)
        return 1;
    iCanmicRequestHandler.show_owner(&rh, static_cast<uint8_t>(first), static_cast<uint8_t>(last));
    iMutex.unlock(&mutex);
    return 0;
}

int cmd_iboset(InputLine *line) {
    if (line->NumWords < 3)
        return 1;
    uint8_t block = 0;
    uint64_t owner = 0;
    if (!cli_number8(line, 1, "block", 10, &block) ||
        !cli_number(line, 2, "owner", 10, UINT64_MAX, &owner))
        return 1;
    if (iMutex.lock(&mutex) != INFOBLOCK_OS_SUCCESS)
        return 1;
    // The shell numbers owners 1 and 2, the request handler gets 0 and 1: "iboset 7 2" passes 1.
    // Other numbers are folded in too, 0 becoming 0 and 5 becoming 1.
    int32_t rc = iCanmicRequestHandler.set_client_owner(&rh, block, owner > 1 ? 1 : 0);
    iMutex.unlock(&mutex);
    return cmd_result(rc);
}

int cmd_ibpset(InputLine *line) {
    if (line->NumWords < 4)
        return 1;
    uint8_t node = 0;
    uint8_t data[CLI_CONTENT_MAX] = {};
    uint8_t len = 0;
    // The node id is read as hexadecimal, unlike the block numbers of the other commands: node 'A'
    // is typed as 41.
    if (!cli_number8(line, 1, "node id", 16, &node) || !cli_content(line, 2, data, &len))
        return 1;
    IB_ASSERT(iMutex.lock(&mutex));
    // setPeerBlock expects its caller to hold the main mutex. It also returns success for a block
    // it ignores, so OK here does not prove that the block was stored.
    int32_t rc = setPeerBlock(node, 1, data, len);
    IB_ASSERT(iMutex.unlock(&mutex));
    return cmd_result(rc);
}

int cmd_ibfault(InputLine *line) {
    if (line->NumWords < 2) {
        iFaultMedium.show(&faults, stdout);
        return 0;
    }
    // The words again as one text, in the grammar of --fault.
    char text[CLI_LINE_SIZE] = {};
    // snprintf returns the length it wanted, not the length it wrote, so `used` can pass the end
    // of `text`. The loop test then stops before the subtraction could underflow, and the text
    // stays terminated though cut short.
    size_t used = 0;
    for (int32_t i = 1; i < line->NumWords && used < sizeof text; i++)
        used += static_cast<size_t>(snprintf(text + used, sizeof text - used, "%s%s",
                                             i > 1 ? " " : "", line->Words[i]));
    fault_rule_t rule{};
    const char *why = "";
    if (!iFaultMedium.parse(text, &rule, &why))
        return cli_refuse(line, "%s", why);
    // The three wrappers were given this same plan at start-up, so the rule is applied to the one
    // the running listeners use.
    return cmd_result(iFaultMedium.apply(&faults, &rule));
}

int cmd_ibdbg(InputLine *line) {
    uint64_t level = 0;
    // Without an argument the level is left alone and only reported; any non-zero level reads as
    // ON.
    if (line->NumWords >= 2) {
        if (!cli_number(line, 1, "level", 0, INT32_MAX, &level))
            return 1;
        infoblock_debug.store(static_cast<int32_t>(level));
    }
    printf("Infoblock Debug is %s.\n", infoblock_debug.load() ? "ON" : "OFF");
    return 0;
}
}

extern "C" {

// The first row has no handler: it is the heading of the group.
const cli_command infoblock_commands[] = {
    {"Infoblocks", "Infoblocks Commands", nullptr},
    {"IBGET", "Show infoblock blocks: ibcget <number>", cmd_ibget},
    {"IBCGET", "Show infoblock block pool: ibcget [<minblock> [<maxblock>]]", cmd_ibcget},
    {"IBDIRTY", "Show dirty infoblocks: ibdirty", cmd_ibdirty},
    {"IBTRANS", "Show current ib transaction:ibtrans", cmd_ibtrans},
    {"IBSET", "Write Infoblock: ibcset <number> <x|s> <string>", cmd_ibset},
    {"IBHANG", "Artificially hang infoblock thread: ibhang <ms>", cmd_ibhang},
    {"IBOGET", "Show infoblock owners: iboget [<minblock> [<maxblock>]]", cmd_iboget},
    {"IBOSET", "Set infoblock owner: iboset <block> <owner:1|2>", cmd_iboset},
    {"IBPSET", "Set peerblock: ibpset <number> <x|s> string", cmd_ibpset},
    {"IBDBG", "Toggle Infoblock Debug", cmd_ibdbg},
    {"IBWAIT", "Wait some milliseconds: ibwait <ms>", cli_cmd_ibwait},
    {"IBFAULT", "Inject faults or show them: ibfault [<fault>]", cmd_ibfault},
};
const int32_t infoblock_command_count = sizeof(infoblock_commands) / sizeof(infoblock_commands[0]);

int32_t startInfoBlocks(const canmic_reqhandler_hooks *hooks) {
    int32_t rc = iMutex.create(&mutex, "infoblock mutex");
    IB_ASSERT(rc != INFOBLOCK_OS_SUCCESS);
    // Held while the rest is built, so the server thread cannot run a cycle before this function
    // lets go.
    rc = iMutex.lock(&mutex);
    IB_ASSERT(rc != INFOBLOCK_OS_SUCCESS);

    rc = iCanmicRequestHandler.create(&rh, hooks, bitmap_format, 1, 1);
    IB_ASSERT(rc != INFOBLOCK_OS_SUCCESS);

    rc = iCanmicMedium.create(&medium);
    IB_ASSERT(rc != INFOBLOCK_OS_SUCCESS);
    set_canmic_medium(&medium);

    // The node's ports are its id's own: a second node of the id cannot have them.
    if (iUdp4Doorbell.create(&doorbell, peerblock_callback, IB_PORT_NODE_DOORBELL, IB_PORT_STRIDE,
                             infoblock_nodeid, 1) != INFOBLOCK_OS_SUCCESS)
        infoblock_bind_failed(static_cast<uint16_t>(IB_PORT_NODE_DOORBELL + infoblock_nodeid));

    // The server thread starts here and waits for the mutex.
    const canmic_generic_reqhandler handler_pair = {&rh, &iCanmicGenericRequestHandler};
    const infoblock_generic_medium_t medium_pair = {&medium, &iCanmicGenericMedium};
    const infoblock_generic_doorbell_t doorbell_pair = {&doorbell, &iUdp4GenericDoorbell};
    rc = iServer.create(&server, &mutex, &handler_pair, &medium_pair, &doorbell_pair,
                        INFOBLOCKSS_PERIOD_MS);
    IB_ASSERT(rc != INFOBLOCK_OS_SUCCESS);

    rc = iMutex.unlock(&mutex);
    IB_ASSERT(rc != INFOBLOCK_OS_SUCCESS);

    // Both proxies work on the node's one medium and differ only in their base port, to which the
    // node id is added: id 65 ('A') gets base + 65.
    for (auto [proxy, port] : {std::pair{&proxy1, IB_PORT_EM_PROXY},
                               std::pair{&proxy2, IB_PORT_CLIENT_PROXY}}) {
        if (iUdp4Medium.create(proxy, &medium, nullptr, port, IB_PORT_STRIDE, infoblock_nodeid, 1) !=
            INFOBLOCK_OS_SUCCESS)
            infoblock_bind_failed(static_cast<uint16_t>(port + infoblock_nodeid));
    }

    // The wrappers go on before the listeners start, and the command line's rules are applied
    // first, so those rules are in the plan before the first datagram is received.
    rc = iFaultMedium.create(&faults, infoblock_fault_seed);
    IB_ASSERT(rc != INFOBLOCK_OS_SUCCESS);
    for (size_t i = 0; i < fault_option_count; i++)
        iFaultMedium.apply(&faults, &fault_options[i]);
    iFaultMedium.wrap(&proxy1_faults, &faults, &proxy1, 0);
    iFaultMedium.wrap(&proxy2_faults, &faults, &proxy2, 0);
    iFaultMedium.wrap(&peerblock_faults, &faults, &doorbell, 1);

    rc = iUdp4Medium.proxy_listener(&proxy1, &proxy1_thread, "proxy listener 1");
    IB_ASSERT(rc != INFOBLOCK_OS_SUCCESS);
    rc = iUdp4Medium.proxy_listener(&proxy2, &proxy2_thread, "proxy listener 2");
    IB_ASSERT(rc != INFOBLOCK_OS_SUCCESS);

    rc = iUdp4Doorbell.listener(&doorbell, &peerblock_thread, "peerblock listener");
    IB_ASSERT(rc != INFOBLOCK_OS_SUCCESS);

    // Must stay last: from here on other threads may use every object above.
    started.store(1, std::memory_order_release);
    return INFOBLOCK_OS_SUCCESS;
}

void infoblock_daemon_main(void) {
    printf("%s: started...\n", "infoblock_daemon_main");
    printf("Daemon child PID: %lu\n", static_cast<unsigned long>(getpid()));
    // Must come before start_cli, because most commands lock the main mutex without testing
    // `started`.
    startInfoBlocks(&canmic_request_hooks);
    cli_set_usage(usage_lines, sizeof usage_lines / sizeof usage_lines[0]);
    start_cli(infoblock_commands, infoblock_command_count);
    printf("Infoblock daemon init complete (%lu)\n", static_cast<unsigned long>(getpid()));
    for (;;)
        sleep(10);
}

// Call before startInfoBlocks, which reads the stored rules once. The rule is parsed before the
// space is checked, so a malformed rule gets its own reason even when the table is full.
bool infoblock_fault_option(const char *rule, const char **why) {
    fault_rule_t parsed{};
    if (!iFaultMedium.parse(rule, &parsed, why))
        return false;
    if (fault_option_count == FAULT_OPTIONS_MAX) {
        if (why)
            *why = "too many faults";
        return false;
    }
    fault_options[fault_option_count++] = parsed;
    return true;
}

int32_t readInfoBlock(uint8_t block, uint8_t *buf, uint8_t *bufsiz) {
    IB_ASSERT(!bufsiz);
    if (!is_started())
        return INFOBLOCK_OS_TIMEOUT;
    IB_ASSERT(iMutex.lock(&mutex));
    // `bufsiz` is both capacity and result, hence the assertion that it is not null.
    int32_t rc = iCanmicRequestHandler.read_block(&rh, 1, block, buf, bufsiz);
    IB_ASSERT(iMutex.unlock(&mutex));
    return rc == INFOBLOCK_OS_SUCCESS ? INFOBLOCK_OS_SUCCESS : INFOBLOCK_OS_TIMEOUT;
}

int32_t writeInfoBlock(uint8_t block, const uint8_t *buf, uint8_t bufsiz) {
    if (!is_started())
        return INFOBLOCK_OS_TIMEOUT;
    int32_t rc = INFOBLOCK_OS_SUCCESS;
    IB_ASSERT(iMutex.lock(&mutex));
    // A null or empty buffer counts as success and leaves the block as it was.
    if (buf && bufsiz) {
        if (iCanmicRequestHandler.write_block(&rh, 1, block, buf, bufsiz) != INFOBLOCK_OS_SUCCESS)
            rc = INFOBLOCK_OS_TIMEOUT;
    }
    IB_ASSERT(iMutex.unlock(&mutex));
    return rc;
}

int32_t dirtyInfoBlock(uint8_t block, void * /*arg*/) {
    if (!is_started())
        return INFOBLOCK_OS_TIMEOUT;
    // Goes straight to the medium without the main mutex, so the caller does not wait for a server
    // cycle to end.
    return iCanmicMedium.dirty(&medium, block);
}

int32_t setPeerBlock(uint8_t node, int32_t lock, const uint8_t *buf, uint8_t bufsiz) {
    if (!is_started())
        return INFOBLOCK_OS_TIMEOUT;
    // An empty block (an empty datagram, an empty shell argument) carries no block.
    if (!buf || bufsiz == 0)
        return INFOBLOCK_OS_SUCCESS;
    // Only a block whose first byte has its top bit set goes further: 0xC1 passes, 0x41 is dropped
    // with success.
    if (!(buf[0] & 0x80))
        return INFOBLOCK_OS_SUCCESS;
    uint8_t peer = 0;
    int32_t rc = iCanmicRequestHandler.get_peer(&rh, &peer);
    if (rc != INFOBLOCK_OS_SUCCESS)
        return rc;
    // Peer 0 means that none is configured, so nothing is accepted then, not even from node 0.
    // Blocks from any node but the configured peer are dropped quietly, with success.
    if (peer == 0 || peer != node)
        return INFOBLOCK_OS_SUCCESS;
    return iCanmicMedium.put_slot(&medium, lock, PEER_REMOTE, buf, bufsiz);
}

}  // extern "C"
