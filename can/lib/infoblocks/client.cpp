#include "client.h"

#include <cstdlib>
#include <cstring>

#include "result.h"
#include "sys.h"

namespace {

// At most this many stale datagrams are thrown away before one request; a
// flood must not keep the request from going out.
constexpr int LATE_DATAGRAMS_MAX = 64;

int32_t destroy(client_t *clnt) {
    IB_ASSERT(!clnt);
    free(clnt->handler);
    clnt->handler = nullptr;
    clnt->handlersiz = 0;
    clnt->last_handler = nullptr;
    clnt->last_id = 0;
    return INFOBLOCK_OS_SUCCESS;
}

int32_t get_cached_block(client_t *clnt, uint8_t block, uint8_t *buf, uint8_t *bufsiz) {
    IB_ASSERT(!clnt);
    IB_ASSERT(!clnt->last_id || !clnt->last_handler);
    IB_ASSERT(!buf || !bufsiz);
    client_generic_reqhandler_t *handler = clnt->last_handler;
    IB_ASSERT(!handler->obj || !handler->ops->get_block);
    return handler->ops->get_block(handler->obj, block, buf, bufsiz);
}

client_generic_reqhandler_t *set_handler(client_t *clnt, uint8_t id) {
    IB_ASSERT(!clnt);
    if (clnt->last_handler && clnt->last_id == id)
        return clnt->last_handler;
    for (uint8_t i = 0; i < clnt->handlersiz; i++) {
        client_generic_reqhandler_t *pair = &clnt->handler[i];
        if (!pair->obj || !pair->ops || !pair->ops->get_id)
            continue;
        uint8_t hid = 0;
        if (pair->ops->get_id(pair->obj, &hid) == INFOBLOCK_OS_SUCCESS && hid == id) {
            clnt->last_handler = pair;
            clnt->last_id = id;
            return pair;
        }
    }
    return nullptr;
}

// A response that arrives after its request timed out stays queued on the
// socket; it must not be taken as the answer to the request about to be sent.
void discard_late(client_t *clnt) {
    for (int i = 0; i < LATE_DATAGRAMS_MAX; i++) {
        uint8_t buf[IB_FRAME_MAX];
        uint8_t len = sizeof buf;
        uint8_t peer = 0;
        if (clnt->medium.ops->receive(clnt->medium.obj, &peer, buf, &len, 0) !=
            INFOBLOCK_OS_SUCCESS)
            return;
        IB_TRACE(IB_ALWAYS, "late datagram from %02x dropped (%d bytes)\n", peer, len);
    }
}

int32_t transaction_failed(client_t *clnt, int32_t *retval, int32_t rc) {
    client_generic_reqhandler_t *handler = clnt->last_handler;
    if (rc == INFOBLOCK_OS_TIMEOUT) {
        IB_TRACE(IB_ALWAYS, "TIMEOUT\n");
        *retval = IB_STATUS_TIMEOUT;
        if (handler->ops->timeout)
            handler->ops->timeout(handler->obj);
        return INFOBLOCK_OS_TIMEOUT;
    }
    IB_TRACE(IB_ALWAYS, "ERROR retval: %x rc: %x\n", *retval, rc);
    return rc;
}

// One datagram out, at most one in.
int32_t transaction(client_t *clnt, int32_t *retval) {
    IB_ASSERT(!clnt);
    IB_ASSERT(!clnt->last_id || !clnt->last_handler);
    IB_ASSERT(!retval);
    IB_ASSERT(!clnt->medium.obj || !clnt->medium.ops->receive || !clnt->medium.ops->transmit);
    client_generic_reqhandler_t *handler = clnt->last_handler;
    IB_ASSERT(!handler->obj || !handler->ops->response);

    uint8_t frame[IB_FRAME_MAX];
    uint8_t len = sizeof frame;
    int32_t rc = handler->ops->get_req ? handler->ops->get_req(handler->obj, frame, &len)
                                       : INFOBLOCK_OS_NOTSUP;
    if (rc != INFOBLOCK_OS_SUCCESS) {
        IB_TRACE(IB_ALWAYS, "get_req rc: %x\n", rc);
        return transaction_failed(clnt, retval, rc);
    }

    discard_late(clnt);
    rc = clnt->medium.ops->transmit(clnt->medium.obj, clnt->last_id, frame, len);
    if (rc != INFOBLOCK_OS_SUCCESS) {
        IB_TRACE(IB_ALWAYS, "transmit rc: %x\n", rc);
        return transaction_failed(clnt, retval, rc);
    }

    uint8_t peer = 0;
    clnt->rsplen = IB_FRAME_MAX;
    rc = clnt->medium.ops->receive(clnt->medium.obj, &peer, clnt->rsp, &clnt->rsplen,
                                   IB_CLIENT_RESPONSE_MS);
    if (rc != INFOBLOCK_OS_SUCCESS) {
        IB_TRACE_DUMP(IB_ALWAYS, "REQUEST: ", frame, len);
        return transaction_failed(clnt, retval, rc);
    }
    if (peer != clnt->last_id)
        IB_TRACE_DUMP(IB_ALWAYS, "REQUEST: ", frame, len);
    return handler->ops->response(handler->obj, clnt->rsp, clnt->rsplen, retval);
}

void check_operation(client_t *clnt, int32_t *retval) {
    IB_ASSERT(!clnt);
    IB_ASSERT(!clnt->last_id || !clnt->last_handler);
    IB_ASSERT(!retval);
    IB_ASSERT(!clnt->last_handler->obj || !clnt->last_handler->ops->request);
}

// Builds the request in the selected handler and, unless it was refused there,
// carries it to the node.
int32_t operation(client_t *clnt, uint8_t op, uint32_t arg, uint8_t len, int32_t *retval) {
    client_generic_reqhandler_t *handler = clnt->last_handler;
    int32_t rc = handler->ops->request(handler->obj, op, arg, len, retval);
    if (rc != INFOBLOCK_OS_SUCCESS || *retval != IB_STATUS_OK) {
        IB_TRACE(IB_ALWAYS, "retval: %x rc: %x\n", *retval, rc);
        return rc;
    }
    return transaction(clnt, retval);
}

int32_t occupiedop(client_t *clnt, int32_t *retval) {
    check_operation(clnt, retval);
    *retval = IB_STATUS_OK;
    IB_TRACE(3, "OCCUPIED\n");
    return operation(clnt, IB_OP_OCCUPIED, 0, 0, retval);
}

int32_t ownerop(client_t *clnt, int32_t *retval) {
    check_operation(clnt, retval);
    *retval = IB_STATUS_OK;
    IB_TRACE(3, "OWNER\n");
    return operation(clnt, IB_OP_OWNER, 0, 0, retval);
}

int32_t startinitop(client_t *clnt, int32_t *retval) {
    check_operation(clnt, retval);
    *retval = IB_STATUS_OK;
    IB_TRACE(3, "STARTINIT\n");
    return operation(clnt, IB_OP_STARTINIT, 0, 0, retval);
}

int32_t stopinitop(client_t *clnt, int32_t *retval) {
    check_operation(clnt, retval);
    *retval = IB_STATUS_OK;
    IB_TRACE(3, "STOPINIT\n");
    return operation(clnt, IB_OP_STOPINIT, 0, 0, retval);
}

// READ asks for the block's size from the size table, whichever side owns it.
int32_t readop(client_t *clnt, uint8_t block, int32_t *retval) {
    check_operation(clnt, retval);
    *retval = IB_STATUS_OK;
    int size = clnt->sizes[block] < 0 ? -clnt->sizes[block] : clnt->sizes[block];
    uint8_t len = static_cast<uint8_t>(size > IB_DATA_MAX ? IB_DATA_MAX : size);
    IB_TRACE(3, "READ block %d size %d\n", block, len);
    return operation(clnt, IB_OP_READ, block, len, retval);
}

// WRITE sends what the cache holds.
int32_t writeop(client_t *clnt, uint8_t block, int32_t *retval) {
    check_operation(clnt, retval);
    *retval = IB_STATUS_OK;
    IB_TRACE(3, "WRITE block %d\n", block);
    return operation(clnt, IB_OP_WRITE, block, 0, retval);
}

int32_t frureadop(client_t *clnt, uint32_t offset, uint8_t size, int32_t *retval) {
    check_operation(clnt, retval);
    *retval = IB_STATUS_OK;
    IB_TRACE(3, "FRUREAD offset %x size %d\n", offset, size);
    return operation(clnt, IB_OP_FRUREAD, offset, size, retval);
}

int32_t dirtyop(client_t *clnt, int32_t *retval) {
    check_operation(clnt, retval);
    *retval = IB_STATUS_OK;
    IB_TRACE(3, "DIRTY\n");
    return operation(clnt, IB_OP_DIRTY, 0, 0, retval);
}

// Run-length pairs (count, value) from the start of tgt; an odd trailing count
// is paired with the byte after the body, which the frame always holds (CRC).
void uncompress(const uint8_t *src, size_t n, uint8_t *tgt, size_t tgtsiz) {
    IB_ASSERT(!tgt || !src);
    memset(tgt, 0, tgtsiz);
    if (n < 2)
        return;
    size_t at = 0;
    for (size_t p = 0; p < (n + 1) / 2 && at < tgtsiz; p++) {
        uint8_t count = src[2 * p];
        uint8_t value = src[2 * p + 1];
        for (uint8_t k = 0; k < count && at < tgtsiz; k++)
            tgt[at++] = value;
    }
}

// The bitmap body of the last response (between the status and the CRC).
int32_t copybits(client_t *clnt, uint8_t *tgt, size_t tgtsiz, int32_t *retval) {
    IB_ASSERT(!clnt);
    IB_ASSERT(!retval);
    if (clnt->rsplen < IB_FRAME_MIN) {
        *retval = IB_STATUS_CHECKSUM;
        IB_TRACE(IB_ALWAYS, "retval: %x\n", *retval);
        return INFOBLOCK_OS_SUCCESS;
    }
    const uint8_t *body = clnt->rsp + 1;
    size_t n = clnt->rsplen - 3u;
    if (clnt->bitmap_format != IB_BITMAP_RLE) {
        size_t k = n < tgtsiz ? n : tgtsiz;
        if (k)
            memcpy(tgt, body, k);
        if (tgtsiz > k)
            memset(tgt + k, 0, tgtsiz - k);
        return INFOBLOCK_OS_SUCCESS;
    }
    uncompress(body, n, tgt, tgtsiz);
    return INFOBLOCK_OS_SUCCESS;
}

} // namespace

// init, start and the block operations and handshake over these exchanges
// are not here yet: their slots stay empty until they are.
extern "C" const client_ops iClient = {
    .init = nullptr,
    .start = nullptr,
    .destroy = destroy,
    .get_cached_block = get_cached_block,
    .get_block = nullptr,
    .set_block = nullptr,
    .broadcast_block = nullptr,
    .set_handler = set_handler,
    .handshake = nullptr,
    .startinitop = startinitop,
    .stopinitop = stopinitop,
    .readop = readop,
    .writeop = writeop,
    .dirtyop = dirtyop,
    .ownerop = ownerop,
    .occupiedop = occupiedop,
    .copybits = copybits,
    .frureadop = frureadop,
    .get_fru = nullptr,
};
