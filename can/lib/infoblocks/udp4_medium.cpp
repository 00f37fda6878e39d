// One UDP socket on loopback per medium. Which process a datagram reaches, and
// from whom it came, is told by port numbers alone.
#include "udp4_medium.h"

#include <arpa/inet.h>
#include <sys/time.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "canmic_medium.h"
#include "frame.h"
#include "mutex.h"
#include "result.h"
#include "sys.h"

namespace {

constexpr uint32_t PROXY_TRIES = 90;     // 1 ms rounds to reclaim a slot from the server
constexpr uint32_t PROXY_TIMEOUT = 90;   // ms the server gets to answer
constexpr uint8_t LISTENER_ROOM = 64;
constexpr int32_t LISTENER_HINT = 1;

// Close check: EBADF means we lost track of our own descriptor.
void close_socket(int32_t sd) {
    if (close(sd) != 0) {
        int err = errno;
        if (err == EBADF) {
            printf("%s ended with EBADF\n", "close(medium->socket)");
            fflush(stdout);
            abort();
        }
        printf("%s = %d; errno=%d\n", "close(medium->socket)", -1, err);
        fflush(stdout);
        errno = err;
    }
}

sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

int32_t create(udp4_medium_t *medium, canmic_medium_t *m, udp4_callback callback, uint16_t port,
               uint16_t stride, uint8_t node, uint8_t server) {
    IB_ASSERT(!medium);
    std::memset(medium, 0, sizeof(*medium));
    medium->m = m;
    medium->callback = callback;
    medium->port = port;
    medium->stride = stride;
    medium->node = node;
    medium->server = server;
    medium->rcvtimeo = IB_UDP_FOREVER; // a new socket waits without limit

    medium->socket = ::socket(AF_INET, SOCK_DGRAM, 0);
    IB_ASSERT(medium->socket < 0);
    // Loopback only: on every interface any host could drive a node or pose as a
    // side just by choosing its source port.
    sockaddr_in local = loopback(static_cast<uint16_t>(port + node));
    int on = 1;
    if (bind(medium->socket, reinterpret_cast<sockaddr *>(&local), sizeof(local)) != 0 ||
        setsockopt(medium->socket, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on)) != 0 ||
        (!server &&
         setsockopt(medium->socket, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on)) != 0)) {
        close_socket(medium->socket);
        // A later destroy must not close a descriptor number that may since
        // belong to someone else.
        medium->socket = -1;
        return INFOBLOCK_OS_TIMEOUT;
    }
    return INFOBLOCK_OS_SUCCESS;
}

int32_t destroy(udp4_medium_t *medium) {
    IB_ASSERT(!medium);
    if (medium->socket >= 0)
        close_socket(medium->socket);
    return INFOBLOCK_OS_SUCCESS;
}

// false: the datagram comes from outside the nodes' range of a side program.
bool identify(const udp4_medium_t *medium, uint16_t p, uint8_t *peer) {
    if (medium->server) {
        if (p < medium->port)
            *peer = IB_SIDE_EM;
        else if (p > medium->port + 255)
            *peer = IB_SIDE_CLIENT;
        else
            *peer = static_cast<uint8_t>(p - medium->port);
        return true;
    }
    if (p < medium->stride || p > medium->stride + 255)
        return false;
    *peer = static_cast<uint8_t>(p - medium->stride);
    return true;
}

int32_t transmit(udp4_medium_t *medium, uint8_t peer, const uint8_t *buf, size_t len) {
    IB_ASSERT(!medium);
    IB_ASSERT(!buf);
    medium->addr = loopback(udp4_destination_port(medium, peer));
    medium->addrlen = sizeof(medium->addr);
    if (!medium->server)
        clock_gettime(CLOCK_REALTIME, &medium->sent); // the clock of the kernel's stamps
    ssize_t n = sendto(medium->socket, buf, len, 0, reinterpret_cast<sockaddr *>(&medium->addr),
                       medium->addrlen);
    if (n < 0)
        return INFOBLOCK_OS_TIMEOUT;
    // No reply() until the next receive.
    medium->addrlen = 0;
    return INFOBLOCK_OS_SUCCESS;
}

int32_t reply(udp4_medium_t *medium, uint8_t /*peer*/, const uint8_t *buf, size_t len) {
    IB_ASSERT(!medium);
    IB_ASSERT(!buf);
    if (medium->addrlen == 0)
        return INFOBLOCK_OS_TIMEOUT;
    ssize_t n = sendto(medium->socket, buf, len, 0, reinterpret_cast<sockaddr *>(&medium->addr),
                       medium->addrlen);
    if (n < 0)
        return INFOBLOCK_OS_TIMEOUT;
    // Each datagram received is answered at most once.
    medium->addrlen = 0;
    return INFOBLOCK_OS_SUCCESS;
}

// The socket's receive time-out follows the wait asked for, set only when it
// changes: an exchange is then one receive that waits and receives at once.
int32_t wait_for(udp4_medium_t *medium, uint32_t timeout) {
    if (medium->rcvtimeo == timeout)
        return INFOBLOCK_OS_SUCCESS;
    // 0 on the socket means no limit.
    timeval tv{};
    if (timeout != IB_UDP_FOREVER) {
        tv.tv_sec = timeout / 1000;
        tv.tv_usec = static_cast<suseconds_t>((timeout % 1000) * 1000);
    }
    if (setsockopt(medium->socket, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0)
        return INFOBLOCK_OS_ERROR;
    medium->rcvtimeo = timeout;
    return INFOBLOCK_OS_SUCCESS;
}

// A side's datagram that the kernel stamped before the last transmit began was
// queued then: a node's answer repeated, or a late one, never the answer to it.
bool arrived_before_transmit(const udp4_medium_t *medium, msghdr *msg) {
    for (cmsghdr *c = CMSG_FIRSTHDR(msg); c; c = CMSG_NXTHDR(msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS)
            continue;
        timespec at;
        std::memcpy(&at, CMSG_DATA(c), sizeof at);
        return at.tv_sec < medium->sent.tv_sec ||
               (at.tv_sec == medium->sent.tv_sec && at.tv_nsec < medium->sent.tv_nsec);
    }
    return false;
}

int32_t receive(udp4_medium_t *medium, uint8_t *peer, uint8_t *buf, uint8_t *bufsiz,
                uint32_t timeout) {
    IB_ASSERT(!medium);
    IB_ASSERT(!buf || !peer || !bufsiz || !*bufsiz);
    IB_ASSERT(timeout != IB_UDP_FOREVER && medium->socket < 0);
    *peer = 255;
    // A time-out of 0 only takes what is already queued.
    int flags = 0;
    if (timeout == 0)
        flags = MSG_DONTWAIT;
    else if (wait_for(medium, timeout) != INFOBLOCK_OS_SUCCESS)
        return INFOBLOCK_OS_ERROR;
    // A datagram longer than the room is cut to the room.
    iovec iov{buf, *bufsiz};
    alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(timespec))];
    msghdr msg{};
    msg.msg_name = &medium->addr;
    msg.msg_namelen = sizeof(medium->addr);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (!medium->server) {
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
    }
    ssize_t n = recvmsg(medium->socket, &msg, flags);
    if (n < 0) {
        if (errno == EINTR)
            return INFOBLOCK_OS_ERROR;
        return INFOBLOCK_OS_TIMEOUT;
    }
    medium->addrlen = msg.msg_namelen;
    uint8_t from;
    if (!identify(medium, ntohs(medium->addr.sin_port), &from))
        return INFOBLOCK_OS_DROPPED;
    *peer = from;
    *bufsiz = static_cast<uint8_t>(n);
    return arrived_before_transmit(medium, &msg) ? INFOBLOCK_OS_STALE : INFOBLOCK_OS_SUCCESS;
}

// A proxy's socket I/O, through the wrapper when one is set.
int32_t proxy_socket_receive(udp4_medium_t *medium, uint8_t *peer, uint8_t *buf,
                             uint8_t *bufsiz, uint32_t timeout) {
    if (medium->via.ops)
        return medium->via.ops->receive(medium->via.obj, peer, buf, bufsiz, timeout);
    return receive(medium, peer, buf, bufsiz, timeout);
}

int32_t proxy_socket_reply(udp4_medium_t *medium, uint8_t peer, const uint8_t *buf, size_t len) {
    if (medium->via.ops)
        return medium->via.ops->reply(medium->via.obj, peer, buf, len);
    return reply(medium, peer, buf, len);
}

void listener_body(void *arg) {
    auto *medium = static_cast<udp4_medium_t *>(arg);
    if (!medium || !medium->callback)
        return;
    for (;;) {
        uint8_t buf[LISTENER_ROOM];
        uint8_t len = sizeof(buf);
        uint8_t peer = 0;
        if (receive(medium, &peer, buf, &len, IB_UDP_FOREVER) != INFOBLOCK_OS_SUCCESS)
            continue;
        // An empty datagram carries no block; the callback never sees one.
        if (len == 0)
            continue;
        medium->callback(medium, peer, buf, len);
    }
}

int32_t listener(udp4_medium_t *medium, infoblock_thread_t *thread, const char *name) {
    IB_ASSERT(!medium);
    return iThread.create(thread, name, LISTENER_HINT, listener_body, medium);
}

// One exchange of a side at a time, whichever proxy carries it: proxy_receive
// returns holding the side's exchange lock on success, proxy_reply releases it.
// Lock order: exchange lock, then the blackboard mutex.
bool is_side(uint8_t peer) { return peer == IB_SIDE_EM || peer == IB_SIDE_CLIENT; }

void exchange_lock(canmic_medium_t *m, uint8_t peer) {
    if (is_side(peer))
        IB_ASSERT(iMutex.lock(&m->exchange[peer - 1]));
}

void exchange_unlock(canmic_medium_t *m, uint8_t peer) {
    if (is_side(peer))
        IB_ASSERT(iMutex.unlock(&m->exchange[peer - 1]));
}

int32_t proxy_deliver(canmic_medium_t *m, uint8_t peer, const uint8_t *buf, uint8_t len,
                      uint8_t *respsiz) {
    IB_ASSERT(!m || !buf || !respsiz);
    // No opcode, no frame: drop it and let the side run into its time-out.
    if (len == 0) {
        IB_TRACE(1, "empty datagram from peer %hhu dropped\n", peer);
        return INFOBLOCK_OS_TIMEOUT;
    }
    *respsiz = ib_response_size(buf, len);

    exchange_lock(m, peer);
    if (iCanmicMedium.start(m, peer, PROXY_TRIES) != INFOBLOCK_OS_SUCCESS) {
        IB_TRACE(IB_ALWAYS, "CANWR(START) %x:%x\n\n", 0u, buf[0]);
        iCanmicMedium.stop(m, peer);
        exchange_unlock(m, peer);
        return INFOBLOCK_OS_TIMEOUT;
    }
    for (uint32_t i = 0; i < len; i++) {
        if (iCanmicMedium.putch(m, peer, i, buf[i]) != INFOBLOCK_OS_SUCCESS) {
            IB_TRACE(IB_ALWAYS, "CANWR(PUTCH) %x:%x\n\n", i, buf[i]);
            iCanmicMedium.stop(m, peer);
            exchange_unlock(m, peer);
            return INFOBLOCK_OS_TIMEOUT;
        }
    }
    return INFOBLOCK_OS_SUCCESS;
}

int32_t proxy_receive(udp4_medium_t *udp4, canmic_medium_t *m, uint8_t *peer, uint8_t *respsiz) {
    IB_ASSERT(!udp4 || !m || !peer || !respsiz);
    uint8_t buf[IB_FRAME_MAX];
    uint8_t len = sizeof(buf);
    int32_t rc = proxy_socket_receive(udp4, peer, buf, &len, IB_UDP_FOREVER);
    if (rc != INFOBLOCK_OS_SUCCESS)
        return rc;
    return proxy_deliver(m, *peer, buf, len, respsiz);
}

// resp: room for IB_FRAME_MAX bytes.
int32_t read_out_reply(canmic_medium_t *m, uint8_t peer, uint8_t respsiz, uint8_t *resp) {
    size_t n = std::min<size_t>(respsiz, IB_FRAME_MAX);

    if (iCanmicMedium.mid(m, peer, PROXY_TIMEOUT) != INFOBLOCK_OS_SUCCESS) {
        resp[0] = 0xE0;
        IB_TRACE(IB_ALWAYS, "CANRD(MID) %x:%x\n\n", 0u, resp[0]);
        iCanmicMedium.stop(m, peer);
        return INFOBLOCK_OS_TIMEOUT;
    }
    if (iCanmicMedium.stop(m, peer) != INFOBLOCK_OS_SUCCESS) {
        resp[0] = 0xE1;
        IB_TRACE(IB_ALWAYS, "CANRD(STOP) %x:%x\n\n", 0u, resp[0]);
        return INFOBLOCK_OS_TIMEOUT;
    }
    for (uint32_t i = 0; i < n; i++) {
        if (iCanmicMedium.getch(m, peer, i, &resp[i]) != INFOBLOCK_OS_SUCCESS) {
            resp[i] = 0xE2;
            IB_TRACE(IB_ALWAYS, "CANRD(GETCH) %x:%x\n\n", i, resp[i]);
            iCanmicMedium.stop(m, peer);
            return INFOBLOCK_OS_TIMEOUT;
        }
    }
    return INFOBLOCK_OS_SUCCESS;
}

int32_t proxy_collect(udp4_medium_t *udp4, canmic_medium_t *m, uint8_t peer, uint8_t respsiz,
                      uint8_t *resp) {
    IB_ASSERT(!m || !resp);
    int32_t rc = read_out_reply(m, peer, respsiz, resp);
    if (rc == INFOBLOCK_OS_SUCCESS && udp4)
        rc = proxy_socket_reply(udp4, peer, resp, std::min<size_t>(respsiz, IB_FRAME_MAX));
    exchange_unlock(m, peer);
    return rc;
}

int32_t proxy_reply(udp4_medium_t *udp4, canmic_medium_t *m, uint8_t peer, uint8_t respsiz) {
    IB_ASSERT(!udp4 || !m);
    uint8_t resp[IB_FRAME_MAX];
    return proxy_collect(udp4, m, peer, respsiz, resp);
}

void proxy_body(void *arg) {
    auto *udp4 = static_cast<udp4_medium_t *>(arg);
    if (!udp4 || !udp4->m)
        return;
    for (;;) {
        uint8_t peer = 0;
        uint8_t respsiz = 0;
        if (proxy_receive(udp4, udp4->m, &peer, &respsiz) == INFOBLOCK_OS_SUCCESS)
            proxy_reply(udp4, udp4->m, peer, respsiz);
    }
}

int32_t proxy_listener(udp4_medium_t *medium, infoblock_thread_t *thread, const char *name) {
    IB_ASSERT(!medium);
    return iThread.create(thread, name, LISTENER_HINT, proxy_body, medium);
}

int32_t generic_transmit(void *obj, uint8_t peer, const uint8_t *buf, size_t len) {
    return transmit(static_cast<udp4_medium_t *>(obj), peer, buf, len);
}
int32_t generic_reply(void *obj, uint8_t peer, const uint8_t *buf, size_t len) {
    return reply(static_cast<udp4_medium_t *>(obj), peer, buf, len);
}
int32_t generic_receive(void *obj, uint8_t *peer, uint8_t *buf, uint8_t *bufsiz, uint32_t timeout) {
    return receive(static_cast<udp4_medium_t *>(obj), peer, buf, bufsiz, timeout);
}

}  // namespace

extern "C" const infoblock_udp4_medium_ops iUdp4Medium = {
    .create = create,
    .destroy = destroy,
    .transmit = transmit,
    .reply = reply,
    .receive = receive,
    .listener = listener,
    .proxy_receive = proxy_receive,
    .proxy_reply = proxy_reply,
    .proxy_listener = proxy_listener,
    .proxy_deliver = proxy_deliver,
    .proxy_collect = proxy_collect,
};

extern "C" const infoblock_generic_medium_ops iUdp4GenericMedium = {
    .transmit = generic_transmit,
    .reply = generic_reply,
    .receive = generic_receive,
};
