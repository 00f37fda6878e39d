// The block pool: contents of the 256 blocks of a node in chunks over caller storage.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mutex.h"

// Ends every chain and marks an empty head, so it can never be a chunk number; create refuses
// pools that large.
constexpr uint16_t NO_CHUNK = 65535;

// The sizes both programs use.
constexpr uint16_t IB_POOL_CHUNK_SIZE = 8;
constexpr size_t IB_POOL_CONTENT_SIZE = 3072;
// One entry per chunk: 3072 / 8 = 384. Change the three sizes together, or create may refuse the
// pool.
constexpr size_t IB_POOL_INDEX_SIZE = 384;

struct infoblock_pool_t {
    infoblock_mutex_t mutex;
    // Entry c names the chunk after c. A chunk is in one chain at a time, the free one or a
    // block's.
    uint16_t *index;
    uint8_t *content;
    uint16_t available_indexes;
    uint16_t total_indexes;
    uint16_t chunk_size;
    uint16_t free_head;
    uint16_t head[256];
    // Bytes in use, which may end inside the last chunk.
    uint8_t size[256];
    // Describes the last allocate, release or scatter; read it before the next one restarts it.
    uint8_t change;
};

struct infoblock_pool_ops {
    int32_t (*create)(infoblock_pool_t *bp, uint16_t chunk_size, uint8_t *content,
                      size_t content_size, uint16_t *index, size_t index_size);
    int32_t (*destroy)(infoblock_pool_t *bp);
    int32_t (*allocate)(infoblock_pool_t *bp, uint8_t block, uint8_t *bufsiz);
    int32_t (*release)(infoblock_pool_t *bp, uint8_t block);
    int32_t (*gather)(infoblock_pool_t *bp, uint8_t block, uint8_t *buf, uint8_t *bufsiz);
    int32_t (*scatter)(infoblock_pool_t *bp, uint8_t block, const uint8_t *buf, uint8_t *bufsiz);
    int32_t (*info)(infoblock_pool_t *bp, uint16_t *chunk_size, uint16_t *total_indexes,
                    uint16_t *available_indexes);
    int32_t (*occupied)(infoblock_pool_t *bp, size_t occ_size, uint8_t *occ);
    int32_t (*change)(infoblock_pool_t *bp, uint8_t *c);
    int32_t (*show)(infoblock_pool_t *bp, uint8_t block, int is_protected);
};

extern "C" const infoblock_pool_ops iInfoBlockPool;
