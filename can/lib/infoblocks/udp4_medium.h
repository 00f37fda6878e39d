// Frames over UDP/IPv4 on loopback: a side program's medium, and a node's proxies
// that feed a side's requests into the CANMIC medium and send back the response.
#pragma once

#include <netinet/in.h>
#include <time.h>
#include <cstddef>
#include <cstdint>

#include "generic.h"
#include "thread.h"

struct canmic_medium_t;

// Port bases of the bus.
constexpr uint16_t IB_PORT_EM = 4096;          // EM side program's medium
constexpr uint16_t IB_PORT_EM_PROXY = 4352;    // + n: node n's proxy for the EM
constexpr uint16_t IB_PORT_CLIENT_PROXY = 4864; // + n: node n's proxy for the CLIENT
constexpr uint16_t IB_PORT_CLIENT = 5120;      // CLIENT side program's medium
constexpr uint16_t IB_PORT_EM_DOORBELL = 5888; // EM side program's doorbell
constexpr uint16_t IB_PORT_NODE_DOORBELL = 6144; // + n: node n's doorbell and peer blocks
constexpr uint16_t IB_PORT_CLIENT_DOORBELL = 6400; // CLIENT side program's doorbell
constexpr uint16_t IB_PORT_STRIDE = 256;       // stride of a node's proxies and doorbell

// receive(): wait without limit.
constexpr uint32_t IB_UDP_FOREVER = 0xFFFFFFFF;

struct udp4_medium_t;
// Called by the listener thread for every datagram received; the result is ignored.
using udp4_callback = int32_t (*)(udp4_medium_t *medium, uint8_t peer, uint8_t *buf, size_t len);

struct udp4_medium_t {
    int32_t socket;
    sockaddr_in addr;      // last sender, or last destination
    uint32_t addrlen;      // non-zero only while reply() may answer addr
    uint16_t port;         // port base
    uint16_t stride;       // node: distance to the sides' ports; side: nodes' port base
    uint8_t node;          // bound to port + node
    uint8_t server;        // 1 on nodes (addressing by side), 0 on side programs
    canmic_medium_t *m;    // the CANMIC medium a proxy feeds, else null
    udp4_callback callback;
    uint32_t rcvtimeo;     // the socket's receive time-out in ms, IB_UDP_FOREVER for none
    // Side programs: when the last transmit began. The kernel stamps every
    // datagram with its arrival; one that came before cannot answer it.
    timespec sent;
    // When set, a proxy receives and replies through this medium, a wrapper of
    // this one (the fault medium), instead of the socket directly.
    infoblock_generic_medium_t via;
};

struct infoblock_udp4_medium_ops {
    int32_t (*create)(udp4_medium_t *medium, canmic_medium_t *m, udp4_callback callback,
                      uint16_t port, uint16_t stride, uint8_t node, uint8_t server);
    int32_t (*destroy)(udp4_medium_t *medium);
    int32_t (*transmit)(udp4_medium_t *medium, uint8_t peer, const uint8_t *buf, size_t len);
    int32_t (*reply)(udp4_medium_t *medium, uint8_t peer, const uint8_t *buf, size_t len);
    // *bufsiz: in the room of buf, out the length received; timeout in ms or
    // IB_UDP_FOREVER, 0 only takes what is queued. 13: nothing came in time;
    // 15: a datagram from outside the peers' ports was read and dropped;
    // 17 (side programs): a datagram that arrived before the last transmit
    // began, handed out as read.
    int32_t (*receive)(udp4_medium_t *medium, uint8_t *peer, uint8_t *buf, uint8_t *bufsiz,
                       uint32_t timeout);
    int32_t (*listener)(udp4_medium_t *medium, infoblock_thread_t *thread, const char *name);
    // On success the side's exchange is held until the proxy_reply that must follow.
    int32_t (*proxy_receive)(udp4_medium_t *udp4, canmic_medium_t *m, uint8_t *peer,
                             uint8_t *respsiz);
    int32_t (*proxy_reply)(udp4_medium_t *udp4, canmic_medium_t *m, uint8_t peer, uint8_t respsiz);
    int32_t (*proxy_listener)(udp4_medium_t *medium, infoblock_thread_t *thread, const char *name);
    // The two halves of a proxy's exchange behind its socket. proxy_deliver
    // hands a received datagram of `len` bytes from `peer` to the CANMIC medium
    // and sets *respsiz to the size the side expects back; on success the
    // side's exchange is held until the proxy_collect that must follow.
    int32_t (*proxy_deliver)(canmic_medium_t *m, uint8_t peer, const uint8_t *buf, uint8_t len,
                             uint8_t *respsiz);
    // Waits for the server's answer and reads respsiz bytes of it into resp
    // (room IB_FRAME_MAX; bytes past the answer read as 255), sends them
    // through udp4 unless it is null, and releases the side's exchange.
    int32_t (*proxy_collect)(udp4_medium_t *udp4, canmic_medium_t *m, uint8_t peer,
                             uint8_t respsiz, uint8_t *resp);
};

// Destination port of a datagram to `peer`. Nodes address by side (1: the EM's
// port, 2: the CLIENT's) or by node id; side programs address by node id.
inline uint16_t udp4_destination_port(const udp4_medium_t *medium, uint8_t peer) {
    if (medium->server) {
        if (peer == 1)
            return static_cast<uint16_t>(medium->port - medium->stride);
        if (peer == 2)
            return static_cast<uint16_t>(medium->port + medium->stride);
        return static_cast<uint16_t>(medium->port + peer);
    }
    return static_cast<uint16_t>(medium->stride + peer);
}

extern "C" const infoblock_udp4_medium_ops iUdp4Medium;
extern "C" const infoblock_generic_medium_ops iUdp4GenericMedium;
