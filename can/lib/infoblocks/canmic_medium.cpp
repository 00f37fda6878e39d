// The CANMIC's character interface: a blackboard plus the semaphores that wake
// the server and the waiting side, and a ring of timings of the last exchanges.
#include "canmic_medium.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "frame.h"
#include "result.h"
#include "sys.h"

namespace {

constexpr uint32_t LAST_INDEX = IB_FRAME_MAX - 1; // character positions 0..68

void tlock(canmic_medium_t *medium) { IB_ASSERT(iMutex.lock(&medium->tlock)); }
void tunlock(canmic_medium_t *medium) { IB_ASSERT(iMutex.unlock(&medium->tlock)); }

int32_t create(canmic_medium_t *medium) {
    IB_ASSERT(!medium);
    std::memset(medium, 0, sizeof(*medium));
    IB_ASSERT(iSemaphore.create(&medium->request, "canmic medium req sem", 0));
    for (int i = 0; i < 2; i++)
        IB_ASSERT(iSemaphore.create(&medium->reply[i], "canmic medium resp sem", 0));
    IB_ASSERT(iBlackboard.create(&medium->blackboard));
    IB_ASSERT(iMutex.create(&medium->tlock, "timing lock"));
    for (int i = 0; i < 2; i++)
        IB_ASSERT(iMutex.create(&medium->exchange[i], "side exchange lock"));
    return INFOBLOCK_OS_SUCCESS;
}

int32_t destroy(canmic_medium_t *medium) {
    IB_ASSERT(!medium);
    for (int i = 0; i < 2; i++)
        IB_ASSERT(iSemaphore.destroy(&medium->reply[i]));
    IB_ASSERT(iSemaphore.destroy(&medium->request));
    return INFOBLOCK_OS_SUCCESS;
}

void wake_server(canmic_medium_t *medium) {
    int32_t rc = iSemaphore.post(&medium->request);
    IB_ASSERT(rc);
}

// Server side.

int32_t reply(canmic_medium_t *medium, uint8_t peer, const uint8_t *buf, size_t len) {
    IB_ASSERT(!medium || !buf);
    IB_ASSERT(!peer || peer > 2);
    int32_t rc = iBlackboard.renounce(&medium->blackboard, peer, buf, len);
    if (rc != INFOBLOCK_OS_SUCCESS) {
        // The side has given up on this exchange; a post now would be stale.
        IB_TRACE(IB_ALWAYS, "Peer %hhu will NOT post semaphore\n\n", peer);
        return rc;
    }
    IB_ASSERT(iSemaphore.post(&medium->reply[peer - 1]));
    return INFOBLOCK_OS_SUCCESS;
}

int32_t receive(canmic_medium_t *medium, uint8_t *peer, uint8_t *buf, uint8_t *bufsiz,
                uint32_t timeout) {
    IB_ASSERT(!medium);
    IB_ASSERT(!peer);
    IB_ASSERT(!buf || !bufsiz);
    *peer = 0;
    int32_t rc = iSemaphore.wait(&medium->request, timeout);
    if (rc == INFOBLOCK_OS_TIMEOUT)
        return rc;
    IB_ASSERT(rc);
    // Several wake-ups may find one message (dirty bits merge, mailboxes are
    // replaced), so an empty blackboard here is normal.
    rc = iBlackboard.claim(&medium->blackboard, peer, buf, bufsiz);
    if (rc != INFOBLOCK_OS_SUCCESS)
        IB_TRACE(IB_ALWAYS, "Receive failed: %d\n\n", rc);
    return rc;
}

// Side's exchange.

int32_t start(canmic_medium_t *medium, uint8_t peer, uint32_t tries) {
    IB_ASSERT(!medium);
    int32_t rc = iBlackboard.clean_slot(&medium->blackboard, peer, tries);
    if (rc != INFOBLOCK_OS_SUCCESS)
        return rc;
    // A late reply to an earlier exchange may have left a post behind.
    while (iSemaphore.wait(&medium->reply[peer - 1], INFOBLOCK_SEM_NOWAIT) == INFOBLOCK_OS_SUCCESS) {
    }
    return INFOBLOCK_OS_SUCCESS;
}

// *started: the exchange's start stamp on the real clock (the record's own
// stamp is simulated, like every stamp shown), kept by the caller because the
// ring record may be reused by other exchanges while this one waits.
canmic_timing_t *timing_slot(canmic_medium_t *medium, uint8_t peer, uint32_t *started) {
    tlock(medium);
    uint8_t i = medium->tindex;
    medium->tindex = static_cast<uint8_t>(i >= CANMIC_TIMING_RECORDS - 1 ? 0 : i + 1);
    canmic_timing_t *t = &medium->timing[i];
    std::memset(t, 0, sizeof(*t));
    t->peer = peer;
    iSys.timestamp(&t->timestamp);
    iSys.realstamp(started);
    tunlock(medium);
    return t;
}

int32_t mid(canmic_medium_t *medium, uint8_t peer, uint32_t timeout) {
    IB_ASSERT(!medium);
    IB_ASSERT(!peer || peer > 2);
    uint32_t started = 0;
    canmic_timing_t *t = timing_slot(medium, peer, &started);
    int32_t rc = iBlackboard.claim_slot(&medium->blackboard, peer);
    if (rc != INFOBLOCK_OS_SUCCESS)
        return rc;
    wake_server(medium);
    int32_t wrc = iSemaphore.wait(&medium->reply[peer - 1], timeout);

    uint32_t waited = 0;
    iSys.realsince(&waited, started);
    uint8_t req[3] = {0, 0, 0};
    uint8_t resp[3] = {0, 0, 0};
    if (wrc == INFOBLOCK_OS_SUCCESS)
        iBlackboard.copy_slot(&medium->blackboard, peer, req, resp, sizeof(req));
    // The ring is read by show() on any thread; fill the record under its lock.
    tlock(medium);
    t->duration = static_cast<uint8_t>(std::min<uint32_t>(waited, 255));
    std::memcpy(t->req, req, sizeof(req));
    std::memcpy(t->resp, resp, sizeof(resp));
    tunlock(medium);
    return wrc;
}

int32_t stop(canmic_medium_t *medium, uint8_t peer) {
    IB_ASSERT(!medium);
    return iBlackboard.renounce_slot(&medium->blackboard, peer);
}

blackboard_slot_t *slot_of(canmic_medium_t *medium, uint8_t peer) {
    blackboard_slot_t *slot = iBlackboard.at(&medium->blackboard, peer);
    IB_ASSERT(!slot);
    return slot;
}

// Characters are copied without a lock: the exchange order (request before mid,
// response after the reply post) keeps one writer per frame at a time.

int32_t getsz(canmic_medium_t *medium, uint8_t peer, uint32_t *sz) {
    IB_ASSERT(!medium);
    IB_ASSERT(!sz);
    blackboard_slot_t *slot = slot_of(medium, peer);
    *sz = slot->resp_size;
    return INFOBLOCK_OS_SUCCESS;
}

int32_t getch(canmic_medium_t *medium, uint8_t peer, uint32_t idx, uint8_t *ch) {
    IB_ASSERT(!medium);
    IB_ASSERT(!ch);
    blackboard_slot_t *slot = slot_of(medium, peer);
    if (idx > LAST_INDEX)
        return INFOBLOCK_OS_RANGE;
    *ch = idx < slot->resp_size ? slot->resp[idx] : 255;
    return INFOBLOCK_OS_SUCCESS;
}

int32_t putch(canmic_medium_t *medium, uint8_t peer, uint32_t idx, uint8_t ch) {
    IB_ASSERT(!medium);
    blackboard_slot_t *slot = slot_of(medium, peer);
    if (idx > LAST_INDEX)
        return INFOBLOCK_OS_RANGE;
    slot->req[idx] = ch;
    if (slot->req_size <= idx)
        slot->req_size = static_cast<uint8_t>(idx + 1);
    return INFOBLOCK_OS_SUCCESS;
}

int32_t puterror(canmic_medium_t *medium, uint8_t peer, uint8_t err) {
    IB_ASSERT(!medium);
    blackboard_slot_t *slot = slot_of(medium, peer);
    size_t body = 0;
    if (slot->req_size != 0) {
        if (slot->req[0] == IB_OP_READ)
            body = 1;
        else if (slot->req[0] == IB_OP_DIRTY)
            body = IB_BITMAP_BYTES;
    }
    uint8_t resp[IB_FRAME_MAX] = {};
    resp[0] = err;
    size_t len = 1 + body;
    ib_frame_seal(resp, &len); // at most 35 bytes: always fits
    std::memcpy(slot->resp, resp, len);
    slot->resp_size = static_cast<uint8_t>(len);
    IB_TRACE_DUMP(2, "ERR req : ", slot->req, slot->req_size);
    IB_TRACE_DUMP(2, "ERR rsp : ", slot->resp, slot->resp_size);
    return INFOBLOCK_OS_SUCCESS;
}

// Server's other work.

int32_t dirty(canmic_medium_t *medium, uint8_t block) {
    IB_ASSERT(!medium);
    int32_t rc = iBlackboard.dirty(&medium->blackboard, block);
    if (rc != INFOBLOCK_OS_SUCCESS)
        return rc;
    wake_server(medium);
    return INFOBLOCK_OS_SUCCESS;
}

int32_t put_slot(canmic_medium_t *medium, int32_t lock, uint8_t code, const uint8_t *buf,
                 size_t bufsiz) {
    IB_ASSERT(!medium);
    int32_t rc = iBlackboard.put_slot(&medium->blackboard, lock, code, buf, bufsiz);
    if (rc != INFOBLOCK_OS_SUCCESS)
        return rc;
    wake_server(medium);
    return INFOBLOCK_OS_SUCCESS;
}

int32_t show(canmic_medium_t *medium) {
    IB_ASSERT(!medium);
    tlock(medium);
    if (medium->tindex > CANMIC_TIMING_RECORDS - 1)
        medium->tindex = 0;
    for (uint8_t k = 0; k < CANMIC_TIMING_RECORDS; k++) {
        const canmic_timing_t *t = &medium->timing[(medium->tindex + k) % CANMIC_TIMING_RECORDS];
        printf("%010u: %1hhu (~%03hhu ms) req %2.2x%2.2x%2.2x resp %2.2x%2.2x%2.2x\n",
               t->timestamp, t->peer, t->duration, t->req[0], t->req[1], t->req[2], t->resp[0],
               t->resp[1], t->resp[2]);
    }
    fflush(stdout);
    tunlock(medium);
    return INFOBLOCK_OS_SUCCESS;
}

int32_t generic_reply(void *obj, uint8_t peer, const uint8_t *buf, size_t len) {
    return reply(static_cast<canmic_medium_t *>(obj), peer, buf, len);
}

int32_t generic_receive(void *obj, uint8_t *peer, uint8_t *buf, uint8_t *bufsiz, uint32_t timeout) {
    return receive(static_cast<canmic_medium_t *>(obj), peer, buf, bufsiz, timeout);
}

}  // namespace

extern "C" const infoblock_canmic_medium_ops iCanmicMedium = {
    .create = create,
    .destroy = destroy,
    .reply = reply,
    .receive = receive,
    .start = start,
    .mid = mid,
    .stop = stop,
    .getsz = getsz,
    .getch = getch,
    .putch = putch,
    .puterror = puterror,
    .dirty = dirty,
    .put_slot = put_slot,
    .show = show,
};

extern "C" const infoblock_generic_medium_ops iCanmicGenericMedium = {
    .transmit = nullptr,
    .reply = generic_reply,
    .receive = generic_receive,
};
