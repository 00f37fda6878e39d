// The generic tables: short, fixed-order tables of operations that several
// modules fill, and the {obj, ops} pairs through which a component drives
// another without knowing its type. Pairs are copied by value; the holder never
// owns the object. An entry may be null where a module does not offer it.
#pragma once

#include <cstddef>
#include <cstdint>

// The generic medium, filled by the CANMIC medium (no transmit) and the UDP medium.
// `timeout` is in milliseconds; each medium says what its own "no limit" is.
struct infoblock_generic_medium_ops {
    int32_t (*transmit)(void *obj, uint8_t peer, const uint8_t *buf, size_t len);
    int32_t (*reply)(void *obj, uint8_t peer, const uint8_t *buf, size_t len);
    // *bufsiz: in the room of buf, out the length received.
    int32_t (*receive)(void *obj, uint8_t *peer, uint8_t *buf, uint8_t *bufsiz, uint32_t timeout);
};

struct infoblock_generic_medium_t {
    void *obj;
    const infoblock_generic_medium_ops *ops;
};

// The generic doorbell, filled by the UDP doorbell.
struct infoblock_generic_doorbell_ops {
    int32_t (*dbassert)(void *obj, uint8_t peer, uint8_t bits);
    // timeout in ms, IB_UDP_FOREVER without limit.
    int32_t (*waitfor)(void *obj, uint8_t *peer, uint8_t *buf, uint32_t timeout);
    int32_t (*send_peerblock)(void *obj, uint8_t peer, uint8_t *buf, size_t len);
};

struct infoblock_generic_doorbell_t {
    void *obj;
    const infoblock_generic_doorbell_ops *ops;
};
