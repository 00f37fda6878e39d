// UDP on loopback for tests that talk to the programs as a peer would: plain
// functions on a descriptor, and a socket object that closes itself.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ibtest {

// A UDP socket bound to `addr`:port (0: any free port), not inherited by the
// programs a test starts; -1 on failure. 127.0.0.2 lets a test send from the
// very ports the programs hold on 127.0.0.1.
int udp_bind(uint16_t port, const char *addr = "127.0.0.1");
// Sends to 127.0.0.1:to_port; true when the whole datagram went out.
bool udp_send(int sd, uint16_t to_port, const std::vector<uint8_t> &bytes);
// One datagram within `timeout_ms`; false on time-out. *from gets the source port.
bool udp_recv(int sd, std::vector<uint8_t> &out, int timeout_ms, uint16_t *from = nullptr);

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
