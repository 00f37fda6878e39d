// UDP on loopback for tests that talk to the programs as a peer would: plain
// functions on a descriptor (header only, so that the bench shares them), and
// a socket object that closes itself.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ibtest {

inline sockaddr_in loopback(uint16_t port, const char *addr = "127.0.0.1") {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, addr, &a.sin_addr);
    return a;
}

// A UDP socket bound to `addr`:port (0: any free port), not inherited by the
// programs a test starts; -1 on failure. 127.0.0.2 lets a test send from the
// very ports the programs hold on 127.0.0.1.
inline int udp_bind(uint16_t port, const char *addr = "127.0.0.1") {
    int sd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sd < 0)
        return -1;
    sockaddr_in a = loopback(port, addr);
    if (bind(sd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(sd);
        return -1;
    }
    return sd;
}

// Sends to 127.0.0.1:to_port; true when the whole datagram went out.
inline bool udp_send(int sd, uint16_t to_port, const void *buf, size_t len) {
    sockaddr_in a = loopback(to_port);
    return sendto(sd, buf, len, 0, reinterpret_cast<sockaddr *>(&a), sizeof a) == ssize_t(len);
}
inline bool udp_send(int sd, uint16_t to_port, const std::vector<uint8_t> &bytes) {
    return udp_send(sd, to_port, bytes.data(), bytes.size());
}

// One datagram within `timeout_ms` into `buf`; its length, or -1 on time-out.
// *from gets the source port.
inline ssize_t udp_recv(int sd, void *buf, size_t room, int timeout_ms, uint16_t *from = nullptr) {
    pollfd p{sd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) != 1)
        return -1;
    sockaddr_in a{};
    socklen_t alen = sizeof a;
    ssize_t n = recvfrom(sd, buf, room, 0, reinterpret_cast<sockaddr *>(&a), &alen);
    if (n >= 0 && from)
        *from = ntohs(a.sin_port);
    return n;
}
// The same into `out`; false on time-out.
inline bool udp_recv(int sd, std::vector<uint8_t> &out, int timeout_ms, uint16_t *from = nullptr) {
    uint8_t buf[2048];
    ssize_t n = udp_recv(sd, buf, sizeof buf, timeout_ms, from);
    if (n < 0)
        return false;
    out.assign(buf, buf + n);
    return true;
}

// A UDP socket as /proc/net/udp lists it (of the test's network namespace).
struct UdpBinding {
    std::string addr; // dotted, "127.0.0.1"
    uint16_t port;
    std::string inode;
};
// Every UDP socket; with `pid`, only those that process holds.
std::vector<UdpBinding> udp_bindings();
std::vector<UdpBinding> udp_bindings(pid_t pid);

// A bound socket for sending from chosen ports and seeing exactly what
// arrives, with the source port of each datagram.
class RawSocket {
public:
    explicit RawSocket(uint16_t port, const char *addr = "127.0.0.1");
    ~RawSocket();
    RawSocket(const RawSocket &) = delete;
    RawSocket &operator=(const RawSocket &) = delete;

    bool bound() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    // A datagram that does not go out whole is a test failure; also returned.
    bool send(uint16_t port, const std::vector<uint8_t> &data);
    // One datagram within `ms`, with the port it came from.
    std::optional<std::pair<std::vector<uint8_t>, uint16_t>> recv(int ms);
    // One datagram from `port` within `ms`; others are dropped (another node
    // on this host may ring the same side).
    std::optional<std::vector<uint8_t>> recv_from(uint16_t port, int ms);
    // Drops everything queued now or arriving within `ms`; how many there were.
    int drain(int ms);

private:
    int fd_;
};

} // namespace ibtest
