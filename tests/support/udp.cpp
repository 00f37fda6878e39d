/*
 * Shows tests which UDP sockets the kernel lists and gives them a socket of their own to send and
 * receive with. Listing by process joins two sources: the inode column of /proc/net/udp and the
 * socket links under the process's fd directory. Filtering by sender and draining both build on
 * the single timed receive, whose empty result ends them.
 */
#include "udp.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

namespace ibtest {

std::vector<UdpBinding> udp_bindings() {
    std::vector<UdpBinding> out;
    std::ifstream udp("/proc/net/udp");
    std::string line;
    std::getline(udp, line); // the heading
    while (std::getline(udp, line)) {
        std::istringstream f(line);
        std::string sl, local, remote, st, q, tr, retr, uid, timeout, inode;
        f >> sl >> local >> remote >> st >> q >> tr >> retr >> uid >> timeout >> inode;
        unsigned a = 0, port = 0;
        // Address and port are hexadecimal: 0100007F:1841 gives port 6209.
        if (sscanf(local.c_str(), "%X:%X", &a, &port) != 2)
            continue;
        // The address in the kernel's byte order: 0100007F is 127.0.0.1.
        out.push_back({std::to_string(a & 0xFF) + "." + std::to_string((a >> 8) & 0xFF) + "." +
                           std::to_string((a >> 16) & 0xFF) + "." + std::to_string(a >> 24),
                       static_cast<uint16_t>(port), inode});
    }
    return out;
}

std::vector<UdpBinding> udp_bindings(pid_t pid) {
    std::set<std::string> inodes;
    std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    // A directory that cannot be opened leaves the set empty, and so the result.
    if (DIR *d = opendir(fds.c_str())) {
        while (dirent *e = readdir(d)) {
            char target[128] = {};
            std::string path = fds + "/" + e->d_name;
            ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
            std::string t(target, n > 0 ? static_cast<size_t>(n) : 0);
            // A socket's link reads like socket:[12345]: 8 characters stand before the inode and a
            // bracket after it, so 14 - 9 = 5 digits are kept.
            if (t.rfind("socket:[", 0) == 0)
                inodes.insert(t.substr(8, t.size() - 9));
        }
        closedir(d);
    }
    std::vector<UdpBinding> out;
    for (UdpBinding &b : udp_bindings())
        if (inodes.count(b.inode))
            out.push_back(std::move(b));
    return out;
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
        // The time left is worked out anew in each round, so dropped datagrams do not lengthen the
        // wait. Rounding down turns a last fraction of a millisecond into 0, which ends it.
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
    // Each datagram starts the wait anew, so this returns only after `ms` of silence.
    while (recv(ms))
        n++;
    return n;
}

} // namespace ibtest
