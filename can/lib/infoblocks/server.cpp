/*
 * Runs the node's server thread, which handles one message or one watchdog tick per cycle. It
 * waits for the medium no longer than the rest of the period, then takes the main mutex for the
 * handler's work, the reply and the doorbells. One buffer, buf with its length bufsiz, holds
 * request, response and peer block in turn, so each step must finish with it before the next one
 * overwrites it.
 */
#include "server.h"

#include <cstdio>
#include <cstring>

#include "blackboard.h"
#include "result.h"
#include "sys.h"

namespace {

constexpr uint8_t PEER_BLOCK_BYTES = 7;

// Covers the operations the thread calls without testing them first. The others, such as watchdog,
// doorbell, set_side, get_peer or dbassert, are optional and are tested where they are used.
void check_preconditions(server_t *svr) {
    IB_ASSERT(!svr);
    IB_ASSERT(!svr->mutex);
    IB_ASSERT(!svr->medium.obj || !svr->medium.ops || !svr->medium.ops->receive ||
              !svr->medium.ops->reply);
    IB_ASSERT(!svr->handler.obj || !svr->handler.ops || !svr->handler.ops->request ||
              !svr->handler.ops->timeout || !svr->handler.ops->response ||
              !svr->handler.ops->set_dirty_flags);
    IB_ASSERT(!svr->doorbell.obj || !svr->doorbell.ops);
}

int32_t set_peer(server_t *svr, uint8_t node) {
    IB_ASSERT(!svr);
    if (!svr->handler.ops || !svr->handler.ops->set_peer)
        return INFOBLOCK_OS_NOTSUP;
    return svr->handler.ops->set_peer(svr->handler.obj, node);
}

// Takes no lock: tick and dispatch call it with the main mutex already held, and that mutex is not
// recursive.
int32_t get_peer(server_t *svr, uint8_t *node) {
    IB_ASSERT(!svr || !node);
    if (!svr->handler.ops || !svr->handler.ops->get_peer)
        return INFOBLOCK_OS_NOTSUP;
    return svr->handler.ops->get_peer(svr->handler.obj, node);
}

// Sends what is in buf to `node`, or to the configured peer node when 0.
int32_t send_peerblock(server_t *svr, uint8_t node) {
    if (svr->bufsiz == 0)
        return INFOBLOCK_OS_SUCCESS;
    if (!svr->doorbell.ops->send_peerblock)
        return INFOBLOCK_OS_NOTSUP;
    if (node == 0) {
        uint8_t peer = 0;
        // Having no peer configured is a normal state, not an error, so the block is dropped with
        // 0.
        if (get_peer(svr, &peer) != INFOBLOCK_OS_SUCCESS || peer == 0)
            return INFOBLOCK_OS_SUCCESS;
        node = peer;
    }
    return svr->doorbell.ops->send_peerblock(svr->doorbell.obj, node, svr->buf, svr->bufsiz);
}

void do_watchdog(server_t *svr) {
    IB_TRACE(3, "WATCHDOG!\n");
    if (svr->handler.ops->watchdog)
        svr->handler.ops->watchdog(svr->handler.obj, &svr->stat, &svr->statsiz);
}

void do_timeout(server_t *svr) {
    IB_TRACE(3, "TIMEOUT!\n");
    svr->handler.ops->timeout(svr->handler.obj, 0);
}

// The heartbeat to the peer node, then the handler's watchdog and time-outs.
void tick(server_t *svr) {
    uint8_t node = 0;
    if (get_peer(svr, &node) == INFOBLOCK_OS_SUCCESS && node != 0 &&
        svr->handler.ops->read_block) {
        // On the way in this is the room offered to read_block; the handler may change it to the
        // length that is then sent.
        svr->bufsiz = PEER_BLOCK_BYTES;
        if (svr->handler.ops->read_block(svr->handler.obj, 1, CANMIC_SELF_BLOCK, svr->buf,
                                         &svr->bufsiz) == INFOBLOCK_OS_SUCCESS)
            send_peerblock(svr, node);
    }
    do_watchdog(svr);
    do_timeout(svr);
}

// Asks the handler for one byte per side and passes each to that side's doorbell: db[0] goes to
// side 1, db[1] to side 2.
void doorbell(server_t *svr) {
    if (!svr->handler.ops->doorbell)
        return;
    uint8_t db[2] = {0, 0};
    uint8_t count = 2;
    if (svr->handler.ops->doorbell(svr->handler.obj, db, &count) != INFOBLOCK_OS_SUCCESS) {
        IB_TRACE(1, "doorbell error, continuing\n");
        return;
    }
    // db has two bytes, so a larger count from the handler would make the loop read past its end.
    if (count > 2)
        count = 2;
    for (uint8_t side = 1; side <= count; side++) {
        if (!svr->doorbell.ops->dbassert)
            continue;
        IB_TRACE(3, "side %d DOORBELL %x\n", side, db[side - 1]);
        svr->doorbell.ops->dbassert(svr->doorbell.obj, side, db[side - 1]);
    }
}

void artificial_hang(server_t *svr) {
    uint32_t hang = svr->hang.load();
    if (hang == 0)
        return;
    printf("*** HANG FOR %u ms ***", hang);
    fflush(stdout);
    // Real milliseconds: the hang is measured against the sides' answer waits.
    iSys.msleep(hang);
    // Cleared only after the sleep. The main mutex is held throughout, and the shell sets a hang
    // under that same mutex, so no newly set value is overwritten here.
    svr->hang.store(0);
    printf("*** RESUMING ... ***");
    fflush(stdout);
}

// One side's request: its answer goes back through the medium. False when the
// cycle ends without doorbells.
bool side_request(server_t *svr, uint8_t side) {
    IB_TRACE(2, "peer: %d\n", side);
    IB_TRACE_DUMP(2, "req : ", svr->buf, svr->bufsiz);
    const canmic_generic_reqhandler_ops *h = svr->handler.ops;
    // 3 - side names the other side: a request from side 1 passes 2, one from side 2 passes 1. The
    // tick passes 0 instead.
    h->timeout(svr->handler.obj, static_cast<uint8_t>(3 - side));
    if (h->request(svr->handler.obj, side, svr->buf, svr->bufsiz) != INFOBLOCK_OS_SUCCESS) {
        IB_TRACE(1, "handler request error, continuing\n");
        return false;
    }
    IB_TRACE(3, "formulating response\n");
    // The response is built over the request in the same buffer, so request() must have taken what
    // it needs by now. The length is reset to the full room, since it still holds the request's
    // size.
    svr->bufsiz = IB_FRAME_MAX;
    if (h->response(svr->handler.obj, svr->buf, &svr->bufsiz) != INFOBLOCK_OS_SUCCESS) {
        IB_TRACE(1, "handler response error, continuing\n");
        return false;
    }
    IB_TRACE_DUMP(2, "rsp : ", svr->buf, svr->bufsiz);
    if (svr->medium.ops->reply(svr->medium.obj, side, svr->buf, svr->bufsiz) !=
        INFOBLOCK_OS_SUCCESS) {
        IB_TRACE(1, "reply error, continuing\n");
        return false;
    }
    return true;
}

// A received message; false when the cycle ends without doorbells.
bool dispatch(server_t *svr, uint8_t peer) {
    artificial_hang(svr);
    const canmic_generic_reqhandler_ops *h = svr->handler.ops;
    // Values 1 and 2 are the side numbers themselves; the PEER_ values mark messages that get no
    // reply.
    switch (peer) {
    case 1:
    case 2:
        return side_request(svr, peer);
    case PEER_DIRTY:
        IB_TRACE_DUMP(3, "dirty bits: ", svr->buf, svr->bufsiz);
        h->set_dirty_flags(svr->handler.obj, 0, svr->buf, svr->bufsiz);
        return true;
    case PEER_REMOTE: {
        IB_TRACE_DUMP(3, "peer block: ", svr->buf, svr->bufsiz);
        uint8_t node = 0;
        // Without a configured peer the block is discarded, yet the doorbells are still served.
        // The result of write_block is not looked at.
        if (get_peer(svr, &node) == INFOBLOCK_OS_SUCCESS && node != 0 && h->write_block)
            h->write_block(svr->handler.obj, 1, CANMIC_PEER_BLOCK, svr->buf, svr->bufsiz);
        return true;
    }
    case PEER_SELF:
        IB_TRACE_DUMP(3, "self block: ", svr->buf, svr->bufsiz);
        // Node 0 makes send_peerblock look up the configured peer.
        send_peerblock(svr, 0);
        return true;
    default:
        IB_TRACE(1, "received invalid peer id %d\n", peer);
        return false;
    }
}

void serverfn(void *arg) {
    server_t *svr = static_cast<server_t *>(arg);
    check_preconditions(svr);
    IB_TRACE(3, "Server starting up\n");
    uint32_t cycle_ts = 0;
    iSys.timestamp(&cycle_ts);
    for (;;) {
        svr->bufsiz = IB_FRAME_MAX;
        uint32_t elapsed = 0;
        iSys.timesince(&elapsed, cycle_ts);
        uint8_t peer = 0;
        // Stays in force when the period is already used up: receive is then skipped and the tick
        // runs at once, so steady traffic cannot hold the watchdog off.
        int32_t rc = INFOBLOCK_OS_TIMEOUT;
        // The receive is made without the main mutex. The period is simulated
        // time; its rest is waited for in real time at the time scale.
        if (svr->timeout > static_cast<int32_t>(elapsed)) {
            // With a period of 5000 and 3200 ms elapsed, 1800 simulated ms remain; at time scale
            // 10 realwait turns them into 180 real ms.
            uint32_t remaining = static_cast<uint32_t>(svr->timeout - static_cast<int32_t>(elapsed));
            IB_TRACE(3, "receive (timeout %u)\n", remaining);
            rc = svr->medium.ops->receive(svr->medium.obj, &peer, svr->buf, &svr->bufsiz,
                                          iSys.realwait(remaining));
            IB_TRACE(3, "receive peer = %d\n", peer);
        }

        // IB_ASSERT evaluates its argument once in every build type, so the lock call may stand
        // inside it; any result but 0 stops the program.
        IB_ASSERT(iMutex.lock(svr->mutex));
        uint32_t txn_ts = 0;
        // Stamped once the mutex is held, so neither the wait for a message nor the wait for the
        // lock counts as transaction time. An artificial hang does count.
        iSys.realstamp(&txn_ts);
        if (svr->handler.ops->set_side)
            svr->handler.ops->set_side(svr->handler.obj, 0);

        bool ring = false;
        if (rc == INFOBLOCK_OS_TIMEOUT) {
            tick(svr);
            // Only a tick restarts the period. Messages and receive errors leave cycle_ts alone,
            // so the time they take shortens the next wait.
            iSys.timestamp(&cycle_ts);
            ring = true;
        } else if (rc == INFOBLOCK_OS_SUCCESS) {
            ring = dispatch(svr, peer);
        } else {
            IB_TRACE(1, "receive error, continuing\n");
        }
        if (ring)
            doorbell(svr);

        uint32_t took = 0;
        iSys.realsince(&took, txn_ts);
        if (took > SERVER_SLOW_MS) {
            IB_TRACE(1, "transaction took %d ms\n", static_cast<int>(took));
            IB_TRACE_DUMP(1, "rsp : ", svr->buf, svr->bufsiz);
        }
        IB_TRACE(3, "---------------------------\n");
        IB_ASSERT(iMutex.unlock(svr->mutex));
    }
}

// The handler, medium and doorbell pairs are copied, but the objects they point to are not; these,
// the mutex and svr itself must outlive the thread.
int32_t create(server_t *svr, infoblock_mutex_t *mutex, const canmic_generic_reqhandler *handler,
               const infoblock_generic_medium_t *medium,
               const infoblock_generic_doorbell_t *doorbell, int32_t timeout) {
    IB_ASSERT(!svr);
    IB_ASSERT(!handler || !medium || !doorbell);
    memset(static_cast<void *>(svr), 0, sizeof(*svr));
    svr->mutex = mutex;
    svr->handler = *handler;
    svr->medium = *medium;
    svr->doorbell = *doorbell;
    svr->timeout = timeout;
    svr->bufsiz = IB_FRAME_MAX;
    svr->statsiz = sizeof(canmic_state);
    svr->hang.store(0);
    // What the thread cannot do without is checked here already, on the caller's thread.
    check_preconditions(svr);
    IB_TRACE(3, "create\n");
    // Comes last because the new thread may use the record at once, so every field has to be set
    // before this call.
    return iThread.create(&svr->thread, "CANMIC server thread", 25, serverfn, svr);
}

int32_t destroy(server_t * /*svr*/) {
    IB_TRACE(3, "destroy\n");
    return INFOBLOCK_OS_SUCCESS;
}

}  // namespace

extern "C" const infoblock_server_ops iServer = {
    .create = create,
    .destroy = destroy,
    .set_peer = set_peer,
    .get_peer = get_peer,
};
