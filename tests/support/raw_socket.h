// A plain UDP socket on 127.0.0.1, for sending from chosen ports and seeing
// exactly what arrives, with the source port of each datagram.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace ibtest {

// Holds one UDP socket that the constructor binds on loopback and the destructor closes, so the
// port is taken for as long as the object lives. A failed bind is reported through bound() alone,
// so check that before use. send() goes out from the bound port, and recv() hands back one
// datagram with its sender's port, or nothing on a time-out or error.
class RawSocket {
public:
    explicit RawSocket(uint16_t port) {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a = addr(port);
        bound_ = bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0;
    }
    ~RawSocket() { close(fd_); }
    bool bound() const { return bound_; }
    void send(uint16_t port, const std::vector<uint8_t> &data) {
        sockaddr_in a = addr(port);
        // ASSERT_EQ leaves the function with a plain return, so send() has to stay void.
        ASSERT_EQ(sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof(a)),
                  static_cast<ssize_t>(data.size()));
    }
    std::optional<std::pair<std::vector<uint8_t>, uint16_t>> recv(int ms) {
        pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
        if (poll(&p, 1, ms) != 1)
            return std::nullopt;
        uint8_t buf[512];
        sockaddr_in from{};
        socklen_t len = sizeof(from);
        ssize_t n = recvfrom(fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr *>(&from), &len);
        if (n < 0)
            return std::nullopt;
        // An empty datagram (n = 0) gives an empty vector, distinct from nullopt.
        return std::make_pair(std::vector<uint8_t>(buf, buf + n), ntohs(from.sin_port));
    }

private:
    static sockaddr_in addr(uint16_t port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return a;
    }
    int fd_;
    bool bound_;
};
}  // namespace ibtest
