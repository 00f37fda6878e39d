#include "infoblockss.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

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

extern "C" {

const cli_command infoblock_commands[] = {
    {"Infoblocks", "Infoblocks Commands", nullptr},
    // The node's commands (IBGET, IBCGET, IBDIRTY, IBTRANS, IBSET, IBHANG, IBOGET,
    // IBOSET, IBPSET, IBDBG) go here, in that order.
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
    umask(0);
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
