// Doorbells and peer-node blocks over a UDP medium. The sends build their own
// address, so they share the socket with the listener without touching its fields.
#include "udp4_doorbell.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>

#include "blackboard.h"
#include "result.h"
#include "sys.h"

namespace {

constexpr uint8_t PEER_BLOCK_MARK = 0x80;
constexpr uint8_t LISTENER_ROOM = 64;
constexpr int32_t LISTENER_HINT = 1;

int32_t send_to(udp4_doorbell_t *doorbell, uint8_t peer, const uint8_t *buf, size_t len) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(udp4_destination_port(doorbell, peer));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ssize_t n = sendto(doorbell->socket, buf, len, 0, reinterpret_cast<sockaddr *>(&to), sizeof(to));
    return n < 0 ? INFOBLOCK_OS_ERROR : INFOBLOCK_OS_SUCCESS;
}

int32_t create(udp4_doorbell_t *doorbell, udp4_callback callback, uint16_t port, uint16_t stride,
               uint8_t node, uint8_t server) {
    IB_ASSERT(!doorbell);
    // A port that cannot be bound (another program holds it) is the caller's
    // to report; errno tells why.
    return iUdp4Medium.create(doorbell, nullptr, callback, port, stride, node, server);
}

int32_t destroy(udp4_doorbell_t *doorbell) {
    IB_ASSERT(!doorbell);
    iUdp4Medium.destroy(doorbell);
    return INFOBLOCK_OS_SUCCESS;
}

int32_t dbassert(udp4_doorbell_t *doorbell, uint8_t peer, uint8_t bits) {
    IB_ASSERT(!doorbell);
    if (bits == 0)
        return INFOBLOCK_OS_SUCCESS;
    return send_to(doorbell, peer, &bits, 1);
}

int32_t waitfor(udp4_doorbell_t *doorbell, uint8_t *peer, uint8_t *buf, uint32_t timeout) {
    IB_ASSERT(!doorbell);
    IB_ASSERT(!buf);
    const uint8_t entry = buf[0];
    uint8_t len = 1;
    // An empty datagram carries no doorbell byte: it is dropped like a stray
    // (from outside the nodes' ports) and the wait goes on.
    if (timeout == IB_UDP_FOREVER) {
        for (;;) {
            len = 1;
            int32_t rc = iUdp4Medium.receive(doorbell, peer, buf, &len, IB_UDP_FOREVER);
            if (rc == INFOBLOCK_OS_DROPPED)
                continue;
            if (rc != INFOBLOCK_OS_SUCCESS || len != 0)
                return rc;
        }
    }
    // The time-out is real milliseconds, like every wait of the medium.
    for (;;) {
        uint32_t ts = 0;
        iSys.realstamp(&ts);
        len = 1;
        int32_t rc = iUdp4Medium.receive(doorbell, peer, buf, &len, timeout);
        if (rc == INFOBLOCK_OS_SUCCESS && len != 0)
            return INFOBLOCK_OS_SUCCESS;
        uint32_t elapsed = 0;
        iSys.realsince(&elapsed, ts);
        if (elapsed >= timeout)
            return INFOBLOCK_OS_TIMEOUT;
        // An unchanged byte after a failure means nothing was read: the wait
        // itself failed.
        if (rc != INFOBLOCK_OS_SUCCESS && buf[0] == entry)
            return INFOBLOCK_OS_TIMEOUT;
        // A stray datagram was read and dropped; wait out the rest.
        timeout -= elapsed;
    }
}

int32_t send_peerblock(udp4_doorbell_t *doorbell, uint8_t peer, uint8_t *buf, size_t len) {
    IB_ASSERT(!doorbell);
    IB_ASSERT(!buf || !len);
    // The receiving node ignores blocks without the mark.
    buf[0] = static_cast<uint8_t>(buf[0] | PEER_BLOCK_MARK);
    return send_to(doorbell, peer, buf, std::min(len, IB_PEER_BLOCK_MAX));
}

// Peer blocks come from the doorbell ports of other nodes only. The medium's
// rule for a node takes any port below that range for side 1 and any above it
// for side 2, so an ordinary process's ephemeral port would pass for node 1 or 2.
bool from_node_port(uint16_t from, const udp4_doorbell_t *doorbell) {
    return static_cast<uint16_t>(from - doorbell->port) <= 255;
}

void listener_body(void *arg) {
    auto *doorbell = static_cast<udp4_doorbell_t *>(arg);
    if (!doorbell || !doorbell->callback)
        return;
    for (;;) {
        uint8_t buf[LISTENER_ROOM];
        uint8_t len = sizeof(buf);
        uint8_t peer = 0;
        if (iUdp4Medium.receive(doorbell, &peer, buf, &len, IB_UDP_FOREVER) != INFOBLOCK_OS_SUCCESS)
            continue;
        // Only this thread receives on the socket, so addr is this datagram's sender.
        const uint16_t from = ntohs(doorbell->addr.sin_port);
        if (!from_node_port(from, doorbell)) {
            IB_TRACE(1, "datagram from port %u dropped: not a node's doorbell port\n", from);
            continue;
        }
        // An empty datagram carries no block; the callback never sees one.
        if (len == 0)
            continue;
        doorbell->callback(doorbell, peer, buf, len);
    }
}

int32_t listener(udp4_doorbell_t *doorbell, infoblock_thread_t *thread, const char *name) {
    IB_ASSERT(!doorbell);
    return iThread.create(thread, name, LISTENER_HINT, listener_body, doorbell);
}

int32_t generic_dbassert(void *obj, uint8_t peer, uint8_t bits) {
    return dbassert(static_cast<udp4_doorbell_t *>(obj), peer, bits);
}
int32_t generic_waitfor(void *obj, uint8_t *peer, uint8_t *buf, uint32_t timeout) {
    return waitfor(static_cast<udp4_doorbell_t *>(obj), peer, buf, timeout);
}

}  // namespace

extern "C" int32_t generic_send_peerblock(void *obj, uint8_t peer, uint8_t *buf, size_t len) {
    return send_peerblock(static_cast<udp4_doorbell_t *>(obj), peer, buf, len);
}

extern "C" const infoblock_udp4_doorbell_ops iUdp4Doorbell = {
    .create = create,
    .destroy = destroy,
    .dbassert = dbassert,
    .waitfor = waitfor,
    .send_peerblock = send_peerblock,
    .listener = listener,
};

extern "C" const infoblock_generic_doorbell_ops iUdp4GenericDoorbell = {
    .dbassert = generic_dbassert,
    .waitfor = generic_waitfor,
    .send_peerblock = generic_send_peerblock,
};
