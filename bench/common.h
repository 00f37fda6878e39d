// Small helpers shared by the benchmarks: clocks, statistics, UDP sockets, frames
// and child processes.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace bench {

inline uint64_t now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

struct Stats {
    double p50_us = 0, p99_us = 0, per_s = 0;
    size_t n = 0;
};

// Percentiles of round-trip samples (ns) and the rate over `wall_ns`.
inline Stats summarize(std::vector<uint64_t> s, uint64_t wall_ns, size_t transactions) {
    Stats r;
    r.n = s.size();
    if (s.empty())
        return r;
    std::sort(s.begin(), s.end());
    r.p50_us = double(s[s.size() / 2]) / 1000.0;
    r.p99_us = double(s[std::min(s.size() - 1, s.size() * 99 / 100)]) / 1000.0;
    r.per_s = wall_ns ? double(transactions) * 1e9 / double(wall_ns) : 0;
    return r;
}

inline int udp_bind(uint16_t port) {
    int sd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sd < 0)
        return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(sd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(sd);
        return -1;
    }
    return sd;
}

inline uint16_t local_port(int sd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(sd, reinterpret_cast<sockaddr *>(&a), &len);
    return ntohs(a.sin_port);
}

inline bool udp_send(int sd, uint16_t port, const void *buf, size_t len) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sendto(sd, buf, len, 0, reinterpret_cast<sockaddr *>(&a), sizeof a) == ssize_t(len);
}

// One datagram within timeout_ms; its length, or -1.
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

inline uint16_t kermit(const uint8_t *b, size_t n) {
    uint16_t c = 0;
    for (size_t i = 0; i < n; i++) {
        c ^= b[i];
        for (int k = 0; k < 8; k++)
            c = (c & 1) ? uint16_t((c >> 1) ^ 0x8408) : uint16_t(c >> 1);
    }
    return c;
}

inline std::vector<uint8_t> frame(std::vector<uint8_t> b) {
    uint16_t c = kermit(b.data(), b.size());
    b.push_back(uint8_t(c));
    b.push_back(uint8_t(c >> 8));
    return b;
}

// A program started in the background with a pipe as its input (kept open so its
// shell does not end) and its output in a file.
struct Proc {
    pid_t pid = -1;
    int input = -1;
};

inline Proc start(const std::vector<std::string> &argv, const std::string &log) {
    int fds[2];
    Proc p;
    if (pipe2(fds, O_CLOEXEC) != 0)
        return p;
    p.pid = fork();
    if (p.pid == 0) {
        int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fds[0], 0);
        dup2(out, 1);
        dup2(out, 2);
        std::vector<char *> a;
        for (auto &s : argv)
            a.push_back(const_cast<char *>(s.c_str()));
        a.push_back(nullptr);
        execv(a[0], a.data());
        _exit(127);
    }
    close(fds[0]);
    p.input = fds[1];
    return p;
}

inline void say(Proc &p, const std::string &line) {
    if (p.input >= 0 && write(p.input, line.data(), line.size()) < 0) {
    }
}

inline void stop(Proc &p) {
    if (p.pid > 0) {
        kill(p.pid, SIGTERM);
        waitpid(p.pid, nullptr, 0);
    }
    if (p.input >= 0)
        close(p.input);
    p = Proc{};
}

inline std::string slurp(const std::string &path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Waits until `path` contains `text`; false after timeout_ms.
inline bool wait_text(const std::string &path, const std::string &text, int timeout_ms) {
    for (int waited = 0; waited <= timeout_ms; waited += 10) {
        if (slurp(path).find(text) != std::string::npos)
            return true;
        usleep(10000);
    }
    return false;
}

// Peak resident set (VmHWM) of a process in KiB, 0 if unknown.
inline long peak_rss_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return 0;
}

// User + system CPU time of a process in clock ticks.
inline long cpu_ticks(pid_t pid) {
    std::string s = slurp("/proc/" + std::to_string(pid) + "/stat");
    size_t close_paren = s.rfind(')');
    if (close_paren == std::string::npos)
        return 0;
    std::istringstream in(s.substr(close_paren + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && in >> field; i++) {
        if (i == 14)
            utime = std::atol(field.c_str());
        if (i == 15)
            stime = std::atol(field.c_str());
    }
    return utime + stime;
}

} // namespace bench
