#include "infoblockss.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "blackboard.h"
#include "canmic_blocks.h"
#include "canmic_medium.h"
#include "mutex.h"
#include "result.h"
#include "server.h"
#include "sys.h"
#include "thread.h"
#include "udp4_doorbell.h"
#include "udp4_medium.h"

extern "C" {
uint8_t infoblock_nodeid = 0;
}

namespace {

// The node's objects: created once by startInfoBlocks, never torn down.
std::atomic<int32_t> started{0};
infoblock_mutex_t mutex;  // "infoblock mutex": server cycles, shell commands, block API
canmic_reqhandler_t rh;
canmic_medium_t medium;
udp4_doorbell_t doorbell;
server_t server;
udp4_medium_t proxy1, proxy2;
infoblock_thread_t proxy1_thread, proxy2_thread, peerblock_thread;

const uint8_t bitmap_format[2] = {IB_BITMAP_BYTES, IB_BITMAP_BYTES};  // raw, both sides

bool is_started() { return started.load(std::memory_order_acquire) != 0; }

// The doorbell listener hands every datagram from another node here. The
// configured peer is request-handler state, changed under the main mutex by a
// write of its block, so the check runs under that mutex too (as it does for
// the shell, which calls setPeerBlock with the mutex held).
int32_t peerblock_callback(udp4_doorbell_t * /*doorbell*/, uint8_t peer, uint8_t *buf,
                           size_t len) {
    if (len == 0)
        return INFOBLOCK_OS_SUCCESS;  // carries no block
    if (!is_started())
        return INFOBLOCK_OS_TIMEOUT;
    IB_ASSERT(iMutex.lock(&mutex));
    int32_t rc = setPeerBlock(peer, 1, buf, static_cast<uint8_t>(len > 255 ? 255 : len));
    IB_ASSERT(iMutex.unlock(&mutex));
    return rc;
}

}  // namespace

// ---- shell commands -------------------------------------------------------

namespace {

constexpr size_t CMD_DATA_MAX = 64;

uint8_t cmd_block(const char *word) { return static_cast<uint8_t>(strtoul(word, nullptr, 10)); }

// Two characters at a time, each pair read as a hexadecimal number; a lone
// last character is read alone. *len: in the room, out the bytes produced.
int32_t cmd_hexstring(const char *str, uint8_t *buf, uint8_t *len) {
    if (!str || !buf || !len)
        return INFOBLOCK_OS_NOTSUP;
    uint8_t room = *len;
    uint8_t n = 0;
    size_t left = strlen(str);
    while (left > 0 && n < room) {
        char pair[3] = {str[0], left > 1 ? str[1] : '\0', '\0'};
        buf[n++] = static_cast<uint8_t>(strtoul(pair, nullptr, 16));
        size_t step = left > 1 ? 2 : 1;
        str += step;
        left -= step;
    }
    *len = n;
    return INFOBLOCK_OS_SUCCESS;
}

// Block data for IBSET and IBPSET: words[2] "x..." reads words[3] as hex, else
// words[3] is the text itself. Never more than 64 bytes, however long the word.
int32_t cmd_data(InputLine *line, uint8_t *data, uint8_t *len) {
    memset(data, 0, CMD_DATA_MAX);
    const char *kind = line->Words[2];
    const char *arg = line->Words[3];
    if (kind[0] == 'x' || kind[0] == 'X') {
        *len = CMD_DATA_MAX;
        return cmd_hexstring(arg, data, len);
    }
    size_t n = std::min(strlen(arg), CMD_DATA_MAX);
    memcpy(data, arg, n);
    *len = static_cast<uint8_t>(n);
    return INFOBLOCK_OS_SUCCESS;
}

void cmd_result(int32_t rc) {
    if (rc == INFOBLOCK_OS_SUCCESS)
        printf("OK.\n");
    else
        printf("ERROR: %u.\n", static_cast<unsigned>(rc));
}

// Block range of IBCGET / IBOGET from the word count.
void cmd_range(InputLine *line, int many, int *first, int *last) {
    switch (line->NumWords) {
    case 1: *first = 0; *last = 255; break;
    case 2: *first = *last = cmd_block(line->Words[1]); break;
    case 3: *first = cmd_block(line->Words[1]); *last = cmd_block(line->Words[2]); break;
    default:
        *first = 0;
        *last = many ? 255 : 0;
        break;
    }
}

}  // namespace

extern "C" {

int cmd_ibget(InputLine *line) {
    if (line->NumWords < 2)
        return 0;
    uint8_t block = cmd_block(line->Words[1]);
    uint8_t buf[CMD_DATA_MAX];
    uint8_t len = sizeof buf;
    int32_t rc = readInfoBlock(block, buf, &len);
    if (rc != INFOBLOCK_OS_SUCCESS) {
        printf("ERROR: %u.\n", static_cast<unsigned>(rc));
        return 0;
    }
    printf("Block %d\n", block);
    iSys.hexdump(stdout, 0, buf, len);
    printf("OK.\n");
    return 0;
}

int cmd_ibcget(InputLine *line) {
    int first = 0, last = 0;
    cmd_range(line, 0, &first, &last);
    if (iMutex.lock(&mutex) != INFOBLOCK_OS_SUCCESS)
        return 0;
    for (int b = first; b <= last; ++b) {
        printf("Block %u:\n", static_cast<unsigned>(b));
        iCanmicRequestHandler.show(&rh, static_cast<uint8_t>(b));
    }
    iMutex.unlock(&mutex);
    return 0;
}

int cmd_ibdirty(InputLine * /*line*/) {
    if (iMutex.lock(&mutex) != INFOBLOCK_OS_SUCCESS)
        return 0;
    cmd_result(iCanmicRequestHandler.show_dirty(&rh));
    iMutex.unlock(&mutex);
    return 0;
}

int cmd_ibtrans(InputLine * /*line*/) {
    if (iMutex.lock(&mutex) != INFOBLOCK_OS_SUCCESS)
        return 0;
    iCanmicRequestHandler.show_transaction(&rh);
    iMutex.unlock(&mutex);
    return 0;
}

int cmd_ibset(InputLine *line) {
    if (line->NumWords < 4)
        return 0;
    uint8_t data[CMD_DATA_MAX];
    uint8_t len = 0;
    int32_t rc = cmd_data(line, data, &len);
    if (rc == INFOBLOCK_OS_SUCCESS)
        rc = writeInfoBlock(cmd_block(line->Words[1]), data, len);
    cmd_result(rc);
    return 0;
}

int cmd_ibhang(InputLine *line) {
    if (line->NumWords < 2)
        return 0;
    uint32_t ms = static_cast<uint32_t>(strtoul(line->Words[1], nullptr, 10));
    if (iMutex.lock(&mutex) != INFOBLOCK_OS_SUCCESS)
        return 0;
    server.hang.store(ms);
    iMutex.unlock(&mutex);
    return 0;
}

int cmd_iboget(InputLine *line) {
    int first = 0, last = 0;
    cmd_range(line, 1, &first, &last);
    if (iMutex.lock(&mutex) != INFOBLOCK_OS_SUCCESS)
        return 0;
    iCanmicRequestHandler.show_owner(&rh, static_cast<uint8_t>(first), static_cast<uint8_t>(last));
    iMutex.unlock(&mutex);
    return 0;
}

int cmd_iboset(InputLine *line) {
    if (line->NumWords < 3)
        return 0;
    uint8_t block = cmd_block(line->Words[1]);
    long owner = strtol(line->Words[2], nullptr, 10);
    if (iMutex.lock(&mutex) != INFOBLOCK_OS_SUCCESS)
        return 0;
    int32_t rc = iCanmicRequestHandler.set_client_owner(&rh, block, owner > 1 ? 1 : 0);
    iMutex.unlock(&mutex);
    cmd_result(rc);
    return 0;
}

int cmd_ibpset(InputLine *line) {
    if (line->NumWords < 4)
        return 0;
    uint8_t node = static_cast<uint8_t>(strtoul(line->Words[1], nullptr, 16));
    uint8_t data[CMD_DATA_MAX];
    uint8_t len = 0;
    int32_t rc = cmd_data(line, data, &len);
    if (rc == INFOBLOCK_OS_SUCCESS) {
        IB_ASSERT(iMutex.lock(&mutex));
        rc = setPeerBlock(node, 1, data, len);
        IB_ASSERT(iMutex.unlock(&mutex));
    }
    cmd_result(rc);
    return 0;
}

int cmd_ibdbg(InputLine *line) {
    if (line->NumWords >= 2)
        infoblock_debug.store(static_cast<int32_t>(strtol(line->Words[1], nullptr, 0)));
    printf("Infoblock Debug is %s.\n", infoblock_debug.load() ? "ON" : "OFF");
    return 0;
}
}

extern "C" {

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
};
const int32_t infoblock_command_count = sizeof(infoblock_commands) / sizeof(infoblock_commands[0]);

int32_t startInfoBlocks(const canmic_reqhandler_hooks *hooks) {
    int32_t rc = iMutex.create(&mutex, "infoblock mutex");
    IB_ASSERT(rc != INFOBLOCK_OS_SUCCESS);
    rc = iMutex.lock(&mutex);
    IB_ASSERT(rc != INFOBLOCK_OS_SUCCESS);

    rc = iCanmicRequestHandler.create(&rh, hooks, bitmap_format, 1, 1);
    IB_ASSERT(rc != INFOBLOCK_OS_SUCCESS);

    rc = iCanmicMedium.create(&medium);
    IB_ASSERT(rc != INFOBLOCK_OS_SUCCESS);
    set_canmic_medium(&medium);

    rc = iUdp4Doorbell.create(&doorbell, peerblock_callback, IB_PORT_NODE_DOORBELL,
                              IB_PORT_STRIDE, infoblock_nodeid, 1);
    IB_ASSERT(rc != INFOBLOCK_OS_SUCCESS);

    // The server thread starts here and waits for the mutex.
    const canmic_generic_reqhandler handler_pair = {&rh, &iCanmicGenericRequestHandler};
    const infoblock_generic_medium_t medium_pair = {&medium, &iCanmicGenericMedium};
    const infoblock_generic_doorbell_t doorbell_pair = {&doorbell, &iUdp4GenericDoorbell};
    rc = iServer.create(&server, &mutex, &handler_pair, &medium_pair, &doorbell_pair,
                        INFOBLOCKSS_PERIOD_MS);
    IB_ASSERT(rc != INFOBLOCK_OS_SUCCESS);

    rc = iMutex.unlock(&mutex);
    IB_ASSERT(rc != INFOBLOCK_OS_SUCCESS);

    rc = iUdp4Medium.create(&proxy1, &medium, nullptr, IB_PORT_EM_PROXY, IB_PORT_STRIDE,
                            infoblock_nodeid, 1);
    IB_ASSERT(rc != INFOBLOCK_OS_SUCCESS);
    rc = iUdp4Medium.create(&proxy2, &medium, nullptr, IB_PORT_CLIENT_PROXY, IB_PORT_STRIDE,
                            infoblock_nodeid, 1);
    IB_ASSERT(rc != INFOBLOCK_OS_SUCCESS);

    rc = iUdp4Medium.proxy_listener(&proxy1, &proxy1_thread, "proxy listener 1");
    IB_ASSERT(rc != INFOBLOCK_OS_SUCCESS);
    rc = iUdp4Medium.proxy_listener(&proxy2, &proxy2_thread, "proxy listener 2");
    IB_ASSERT(rc != INFOBLOCK_OS_SUCCESS);

    rc = iUdp4Doorbell.listener(&doorbell, &peerblock_thread, "peerblock listener");
    IB_ASSERT(rc != INFOBLOCK_OS_SUCCESS);

    started.store(1, std::memory_order_release);
    return INFOBLOCK_OS_SUCCESS;
}

void infoblock_daemon_main(void) {
    printf("%s: started...\n", "infoblock_daemon_main");
    printf("Daemon child PID: %lu\n", static_cast<unsigned long>(getpid()));
    startInfoBlocks(&canmic_request_hooks);
    start_cli(infoblock_commands, infoblock_command_count);
    printf("Infoblock daemon init complete (%lu)\n", static_cast<unsigned long>(getpid()));
    for (;;)
        sleep(10);
}

int32_t readInfoBlock(uint8_t block, uint8_t *buf, uint8_t *bufsiz) {
    IB_ASSERT(!bufsiz);
    if (!is_started())
        return INFOBLOCK_OS_TIMEOUT;
    IB_ASSERT(iMutex.lock(&mutex));
    int32_t rc = iCanmicRequestHandler.read_block(&rh, 1, block, buf, bufsiz);
    IB_ASSERT(iMutex.unlock(&mutex));
    return rc == INFOBLOCK_OS_SUCCESS ? INFOBLOCK_OS_SUCCESS : INFOBLOCK_OS_TIMEOUT;
}

int32_t writeInfoBlock(uint8_t block, const uint8_t *buf, uint8_t bufsiz) {
    if (!is_started())
        return INFOBLOCK_OS_TIMEOUT;
    int32_t rc = INFOBLOCK_OS_SUCCESS;
    IB_ASSERT(iMutex.lock(&mutex));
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
    return iCanmicMedium.dirty(&medium, block);
}

int32_t setPeerBlock(uint8_t node, int32_t lock, const uint8_t *buf, uint8_t bufsiz) {
    if (!is_started())
        return INFOBLOCK_OS_TIMEOUT;
    // An empty block (an empty datagram, an empty shell argument) carries no block.
    if (!buf || bufsiz == 0)
        return INFOBLOCK_OS_SUCCESS;
    if (!(buf[0] & 0x80))
        return INFOBLOCK_OS_SUCCESS;
    uint8_t peer = 0;
    int32_t rc = iCanmicRequestHandler.get_peer(&rh, &peer);
    if (rc != INFOBLOCK_OS_SUCCESS)
        return rc;
    if (peer == 0 || peer != node)
        return INFOBLOCK_OS_SUCCESS;
    return iCanmicMedium.put_slot(&medium, lock, PEER_REMOTE, buf, bufsiz);
}

}  // extern "C"
