// Doorbells (one byte from a node to a side program) and peer-node blocks, over
// a UDP medium.
#pragma once

#include <cstddef>
#include <cstdint>

#include "generic.h"
#include "udp4_medium.h"

using udp4_doorbell_t = udp4_medium_t;

struct infoblock_udp4_doorbell_ops {
    // As the medium's create: 13 (INFOBLOCK_OS_TIMEOUT) with errno set when the
    // port cannot be bound.
    int32_t (*create)(udp4_doorbell_t *doorbell, udp4_callback callback, uint16_t port,
                      uint16_t stride, uint8_t node, uint8_t server);
    int32_t (*destroy)(udp4_doorbell_t *doorbell);
    int32_t (*dbassert)(udp4_doorbell_t *doorbell, uint8_t peer, uint8_t bits);
    int32_t (*waitfor)(udp4_doorbell_t *doorbell, uint8_t *peer, uint8_t *buf, uint32_t timeout);
    // Sets bit 7 of buf[0] (in the caller's buffer) and sends at most 7 bytes.
    int32_t (*send_peerblock)(udp4_doorbell_t *doorbell, uint8_t peer, uint8_t *buf, size_t len);
    // Starts the thread that hands each non-empty datagram from a node's doorbell
    // port (port .. port + 255) to the callback, with its own length; datagrams
    // from any other port are dropped with a trace line.
    int32_t (*listener)(udp4_doorbell_t *doorbell, infoblock_thread_t *thread, const char *name);
};

extern "C" {
extern const infoblock_udp4_doorbell_ops iUdp4Doorbell;
extern const infoblock_generic_doorbell_ops iUdp4GenericDoorbell;
int32_t generic_send_peerblock(void *obj, uint8_t peer, uint8_t *buf, size_t len);
}
