#include "udp.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace ibtest {

namespace {

sockaddr_in loopback(uint16_t port, const char *addr = "127.0.0.1") {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, addr, &a.sin_addr);
    return a;
}

} // namespace

int udp_bind(uint16_t port, const char *addr) {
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

bool udp_send(int sd, uint16_t to_port, const std::vector<uint8_t> &bytes) {
    sockaddr_in a = loopback(to_port);
    return sendto(sd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof a) ==
           ssize_t(bytes.size());
}

bool udp_recv(int sd, std::vector<uint8_t> &out, int timeout_ms, uint16_t *from) {
    pollfd p{sd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) != 1)
        return false;
    uint8_t buf[2048];
    sockaddr_in a{};
    socklen_t alen = sizeof a;
    ssize_t n = recvfrom(sd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&a), &alen);
    if (n < 0)
        return false;
    out.assign(buf, buf + n);
    if (from)
        *from = ntohs(a.sin_port);
    return true;
}

RawSocket::RawSocket(uint16_t port, const char *addr) : fd_(udp_bind(port, addr)) {}

RawSocket::~RawSocket() {
    if (fd_ >= 0)
        close(fd_);
}

bool RawSocket::send(uint16_t port, const std::vector<uint8_t> &data) {
    bool sent = udp_send(fd_, port, data);
    EXPECT_TRUE(sent) << data.size() << " bytes to port " << port << " did not go out";
    return sent;
}

std::optional<std::pair<std::vector<uint8_t>, uint16_t>> RawSocket::recv(int ms) {
    std::vector<uint8_t> got;
    uint16_t from = 0;
    if (!udp_recv(fd_, got, ms, &from))
        return std::nullopt;
    return std::make_pair(std::move(got), from);
}

std::optional<std::vector<uint8_t>> RawSocket::recv_from(uint16_t port, int ms) {
    using Clock = std::chrono::steady_clock;
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return std::nullopt;
        auto r = recv(static_cast<int>(left.count()));
        if (!r)
            return std::nullopt;
        if (r->second == port)
            return std::move(r->first);
    }
}

int RawSocket::drain(int ms) {
    int n = 0;
    while (recv(ms))
        n++;
    return n;
}

} // namespace ibtest
