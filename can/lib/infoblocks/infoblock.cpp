/*
 * Stores the blocks of a pool as linked chains of fixed-size chunks in storage the caller
 * supplies. One index array links both the free chunks and each block's chunks, so taking or
 * freeing storage only relinks entries. create comes first and builds the free chain; scatter then
 * grows a block through allocate and copies bytes in, gather copies them out, and release returns
 * the chunks. The pool mutex guards these steps, and the change count left by the last allocate,
 * release or scatter can be read afterwards.
 */
#include "infoblock.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "result.h"
#include "sys.h"

namespace {

int32_t create(infoblock_pool_t *bp, uint16_t chunk_size, uint8_t *content, size_t content_size,
               uint16_t *index, size_t index_size) {
    IB_ASSERT(!bp);
    IB_ASSERT(!chunk_size);
    IB_ASSERT(!content || !content_size);
    IB_ASSERT(!index || !index_size);
    int32_t rc = iMutex.create(&bp->mutex, "infoblock sem");
    IB_ASSERT(rc != INFOBLOCK_OS_SUCCESS);
    iMutex.lock(&bp->mutex);
    bp->chunk_size = chunk_size;
    bp->content = content;
    size_t chunks = content_size / chunk_size;
    // Bytes beyond the last whole chunk stay unused: 20 bytes in chunks of 8 give 2 chunks.
    bp->total_indexes = bp->available_indexes = static_cast<uint16_t>(chunks);
    // A count that does not fit beside NO_CHUNK is refused rather than cut to 16 bits.
    if (chunks >= NO_CHUNK || index_size < chunks) {
        iMutex.unlock(&bp->mutex);
        return INFOBLOCK_OS_NOSPACE;
    }
    bp->index = index;
    uint16_t n = bp->total_indexes;
    // Links every chunk to the next, so the free chain starts out in storage order. The content
    // itself is not cleared here.
    for (uint16_t c = 0; c + 1 < n; c++)
        index[c] = static_cast<uint16_t>(c + 1);
    if (n > 0)
        index[n - 1] = NO_CHUNK;
    bp->free_head = n > 0 ? 0 : NO_CHUNK;  // no chunks: nothing to hand out
    std::fill(std::begin(bp->head), std::end(bp->head), NO_CHUNK);
    std::fill(std::begin(bp->size), std::end(bp->size), uint8_t{0});
    bp->change = 0;
    iMutex.unlock(&bp->mutex);
    return INFOBLOCK_OS_SUCCESS;
}

// Gives up only the mutex; content and index belong to the caller.
int32_t destroy(infoblock_pool_t *bp) {
    IB_ASSERT(!bp);
    iMutex.destroy(&bp->mutex);
    return INFOBLOCK_OS_SUCCESS;
}

// Grows the block to *_bufsiz bytes; never shrinks it. On exhaustion the block
// keeps the chunks it got and its size covers exactly those.
int32_t allocate(infoblock_pool_t *bp, uint8_t block, uint8_t *_bufsiz) {
    IB_ASSERT(!bp);
    IB_ASSERT(!_bufsiz);
    iMutex.lock(&bp->mutex);
    bp->change = 0;
    const int requested = *_bufsiz;
    // A block that is already large enough keeps its size and *_bufsiz stays as passed, so a
    // shorter scatter overwrites only the front and leaves the old tail. A request of 0 also ends
    // here, without taking a chunk.
    if (bp->size[block] >= requested) {
        iMutex.unlock(&bp->mutex);
        return INFOBLOCK_OS_SUCCESS;
    }
    int outstanding = requested;
    uint16_t last = NO_CHUNK;
    // Finds the tail and takes off what the chain already covers. Growing from 5 to 8 bytes with
    // chunks of 8 leaves nothing outstanding, so only the size changes.
    for (uint16_t c = bp->head[block]; c != NO_CHUNK; c = bp->index[c]) {
        last = c;
        outstanding -= bp->chunk_size;
        if (outstanding <= 0)
            break;
    }
    int32_t rc = INFOBLOCK_OS_SUCCESS;
    while (outstanding > 0) {
        if (bp->free_head == NO_CHUNK || bp->available_indexes == 0) {
            rc = INFOBLOCK_OS_NOSPACE;
            break;
        }
        uint16_t c = bp->free_head;
        bp->free_head = bp->index[c];
        if (last == NO_CHUNK)
            bp->head[block] = c;
        else
            bp->index[last] = c;
        last = c;
        bp->available_indexes--;
        bp->change++;
        outstanding -= bp->chunk_size;
    }
    // The last chunk taken still links into the free chain; without this end mark the block would
    // run on into free chunks.
    if (last != NO_CHUNK)
        bp->index[last] = NO_CHUNK;
    // outstanding is negative when the last chunk is only partly used, hence the max. If 20 bytes
    // are asked for and a single chunk of 8 is free, 12 remain outstanding and the size becomes 8.
    uint8_t size = static_cast<uint8_t>(requested - std::max(outstanding, 0));
    bp->size[block] = size;
    *_bufsiz = size;
    iMutex.unlock(&bp->mutex);
    return rc;
}

// Freed chunks are zeroed and go to the front of the free chain in chain order.
int32_t release(infoblock_pool_t *bp, uint8_t block) {
    IB_ASSERT(!bp);
    iMutex.lock(&bp->mutex);
    bp->change = 0;
    uint16_t first = bp->head[block];
    uint16_t last = NO_CHUNK;
    for (uint16_t c = first; c != NO_CHUNK; c = bp->index[c]) {
        // allocate does not clear what it hands out, so a reused chunk would otherwise show the
        // former block's bytes.
        memset(bp->content + static_cast<size_t>(c) * bp->chunk_size, 0, bp->chunk_size);
        bp->available_indexes++;
        bp->change++;
        last = c;
    }
    // Splices the whole chain in at once: freeing 3, 7 before a free head of 9 gives 3, 7, 9. An
    // empty block has no tail to link and leaves the free chain alone.
    if (last != NO_CHUNK) {
        bp->index[last] = bp->free_head;
        bp->free_head = first;
    }
    bp->head[block] = NO_CHUNK;
    bp->size[block] = 0;
    iMutex.unlock(&bp->mutex);
    return INFOBLOCK_OS_SUCCESS;
}

// Copies at most *_bufsiz bytes and sets it to the number copied, which is 0 for an empty block; a
// short buffer gets the front of the block and no error.
int32_t gather(infoblock_pool_t *bp, uint8_t block, uint8_t *buf, uint8_t *_bufsiz) {
    IB_ASSERT(!bp);
    IB_ASSERT(!_bufsiz);
    iMutex.lock(&bp->mutex);
    const size_t n = std::min<size_t>(*_bufsiz, bp->size[block]);
    size_t done = 0;
    for (uint16_t c = bp->head[block]; c != NO_CHUNK && done < n; c = bp->index[c]) {
        size_t part = std::min<size_t>(bp->chunk_size, n - done);
        memcpy(buf + done, bp->content + static_cast<size_t>(c) * bp->chunk_size, part);
        done += part;
    }
    *_bufsiz = static_cast<uint8_t>(done);
    iMutex.unlock(&bp->mutex);
    return INFOBLOCK_OS_SUCCESS;
}

// change ends as the chunks newly taken plus the chunks whose bytes differ:
// 0 exactly when the write changed nothing.
int32_t scatter(infoblock_pool_t *bp, uint8_t block, const uint8_t *buf, uint8_t *_bufsiz) {
    IB_ASSERT(!bp);
    IB_ASSERT(!_bufsiz);
    // Runs before the lock below because allocate takes the mutex itself. It also restarts change,
    // to which the loop below adds. When space runs out nothing is copied, but the block keeps its
    // added chunks.
    int32_t rc = allocate(bp, block, _bufsiz);
    if (rc != INFOBLOCK_OS_SUCCESS)
        return rc;
    iMutex.lock(&bp->mutex);
    const size_t n = *_bufsiz;
    size_t done = 0;
    for (uint16_t c = bp->head[block]; c != NO_CHUNK && done < n; c = bp->index[c]) {
        size_t part = std::min<size_t>(bp->chunk_size, n - done);
        uint8_t *chunk = bp->content + static_cast<size_t>(c) * bp->chunk_size;
        // Must compare before the copy. A new chunk that also differs counts twice: 8 bytes
        // written to an empty block give 2 if the chunk held other bytes, else 1.
        if (memcmp(chunk, buf + done, part) != 0)
            bp->change++;
        memcpy(chunk, buf + done, part);
        done += part;
    }
    *_bufsiz = static_cast<uint8_t>(done);
    iMutex.unlock(&bp->mutex);
    return INFOBLOCK_OS_SUCCESS;
}

int32_t info(infoblock_pool_t *bp, uint16_t *chunk_size, uint16_t *total_indexes,
             uint16_t *available_indexes) {
    IB_ASSERT(!bp);
    IB_ASSERT(!chunk_size);
    IB_ASSERT(!available_indexes);
    IB_ASSERT(!total_indexes);
    iMutex.lock(&bp->mutex);
    *chunk_size = bp->chunk_size;
    *total_indexes = bp->total_indexes;
    *available_indexes = bp->available_indexes;
    iMutex.unlock(&bp->mutex);
    return INFOBLOCK_OS_SUCCESS;
}

// Takes the pool mutex although the readers of these fields could do without:
// the pool mutex is innermost, and a reader on another thread then sees a
// consistent picture.
int32_t occupied(infoblock_pool_t *bp, size_t occ_size, uint8_t *occ) {
    IB_ASSERT(!bp);
    IB_ASSERT(!occ_size);
    IB_ASSERT(!occ);
    iMutex.lock(&bp->mutex);
    // Sets or clears each bit, so occ needs no clearing beforehand. Block 10 is bit 2 of byte 1; a
    // map shorter than 32 bytes covers only the lower blocks.
    for (unsigned b = 0; b < 256 && b / 8 < occ_size; b++) {
        uint8_t bit = static_cast<uint8_t>(1u << (b % 8));
        if (bp->head[b] != NO_CHUNK)
            occ[b / 8] |= bit;
        else
            occ[b / 8] &= static_cast<uint8_t>(~bit);
    }
    iMutex.unlock(&bp->mutex);
    return INFOBLOCK_OS_SUCCESS;
}

int32_t change(infoblock_pool_t *bp, uint8_t *c) {
    IB_ASSERT(!bp);
    IB_ASSERT(!c);
    iMutex.lock(&bp->mutex);
    *c = bp->change;
    iMutex.unlock(&bp->mutex);
    return INFOBLOCK_OS_SUCCESS;
}

int32_t show(infoblock_pool_t *bp, uint8_t block, int is_protected) {
    uint8_t buf[256];
    // 255 is the largest size a block can have, so gather always returns the whole block. The dump
    // works on that copy, after the mutex is released.
    uint8_t len = 255;
    int32_t rc = gather(bp, block, buf, &len);
    if (rc != INFOBLOCK_OS_SUCCESS)
        return rc;
    if (is_protected)
        printf("***CONTENT PROTECTED***\n");
    iSys.hexdump(stdout, 0, buf, len);
    return INFOBLOCK_OS_SUCCESS;
}

}  // namespace

extern "C" const infoblock_pool_ops iInfoBlockPool = {
    .create = create,
    .destroy = destroy,
    .allocate = allocate,
    .release = release,
    .gather = gather,
    .scatter = scatter,
    .info = info,
    .occupied = occupied,
    .change = change,
    .show = show,
};
