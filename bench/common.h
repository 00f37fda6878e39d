// Small helpers shared by the benchmarks: clocks, statistics, UDP sockets, frames
// and child processes.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "crc_oracle.h"
#include "udp.h"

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

using ibtest::udp_bind;
using ibtest::udp_recv;
using ibtest::udp_send;

inline uint16_t local_port(int sd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(sd, reinterpret_cast<sockaddr *>(&a), &len);
    return ntohs(a.sin_port);
}

// A request frame: the bytes sealed with the tests' CRC oracle.
inline std::vector<uint8_t> frame(std::vector<uint8_t> b) { return ibtest::sealed(std::move(b)); }

// Processors, as a list of numbers; an empty list leaves placement to the kernel.
using Cpus = std::vector<int>;

inline void pin(pid_t pid_or_thread, const Cpus &cpus) {
    if (cpus.empty())
        return;
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : cpus)
        CPU_SET(c, &set);
    if (sched_setaffinity(pid_or_thread, sizeof set, &set) != 0)
        perror("sched_setaffinity");
}

// The calling thread only (its kernel id is what sched_setaffinity takes).
inline void pin_this_thread(const Cpus &cpus) { pin(0, cpus); }

inline Cpus allowed_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    Cpus out;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        for (int c = 0; c < CPU_SETSIZE; c++)
            if (CPU_ISSET(c, &set))
                out.push_back(c);
    return out;
}

// Busy share of each processor in `of` over `ms`, from /proc/stat.
inline std::vector<double> cpu_busy(const Cpus &of, int ms) {
    auto sample = [] {
        std::vector<std::pair<long long, long long>> v(CPU_SETSIZE, {0, 0});
        std::ifstream in("/proc/stat");
        std::string line;
        while (std::getline(in, line)) {
            int c = 0;
            long long f[8] = {};
            if (sscanf(line.c_str(), "cpu%d %lld %lld %lld %lld %lld %lld %lld %lld", &c, &f[0], &f[1],
                       &f[2], &f[3], &f[4], &f[5], &f[6], &f[7]) == 9 &&
                c >= 0 && c < CPU_SETSIZE)
                v[size_t(c)] = {f[0] + f[1] + f[2] + f[5] + f[6] + f[7], f[3] + f[4]};
        }
        return v;
    };
    auto a = sample();
    usleep(useconds_t(ms) * 1000);
    auto b = sample();
    std::vector<double> out;
    for (int c : of) {
        double busy = double(b[size_t(c)].first - a[size_t(c)].first);
        double idle = double(b[size_t(c)].second - a[size_t(c)].second);
        out.push_back(busy + idle > 0 ? busy / (busy + idle) : 1.0);
    }
    return out;
}

inline std::string cpus_text(const Cpus &cpus) {
    if (cpus.empty())
        return "any";
    std::string s;
    for (int c : cpus)
        s += (s.empty() ? "" : ",") + std::to_string(c);
    return s;
}

// What a program writes, read as it comes by a thread of its own, with the
// time each piece arrived, so a waiter learns when a line came, not when it
// looked.
class Output {
  public:
    // The reading thread runs on `cpus`, away from what is measured.
    Output(int fd, Cpus cpus) : fd_(fd), reader_([this, cpus] {
        pin_this_thread(cpus);
        run();
    }) {}
    ~Output() {
        reader_.join();
        close(fd_);
    }
    size_t size() {
        std::lock_guard<std::mutex> g(m_);
        return text_.size();
    }
    std::string text() {
        std::lock_guard<std::mutex> g(m_);
        return text_;
    }
    // Waits until `count` occurrences of any of `texts` stand after `from`;
    // *at (if given) is the arrival time of the piece that completed the
    // count. False after timeout_ms or at the program's end.
    bool wait(const std::vector<std::string> &texts, size_t count, size_t from, int timeout_ms,
              uint64_t *at = nullptr) {
        std::unique_lock<std::mutex> g(m_);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            size_t end = 0;
            if (find(texts, count, from, &end)) {
                if (at)
                    for (const auto &p : arrivals_)
                        if (p.first >= end) {
                            *at = p.second;
                            break;
                        }
                return true;
            }
            if (eof_ || cv_.wait_until(g, deadline) == std::cv_status::timeout) {
                if (!find(texts, count, from, &end))
                    return false;
            }
        }
    }
    bool wait(const std::string &text, size_t from, int timeout_ms, uint64_t *at = nullptr) {
        return wait(std::vector<std::string>{text}, 1, from, timeout_ms, at);
    }

  private:
    // Under m_: the end of the count-th match after `from`.
    bool find(const std::vector<std::string> &texts, size_t count, size_t from, size_t *end) {
        size_t found = 0, pos = from;
        while (found < count) {
            size_t best = std::string::npos, len = 0;
            for (const auto &t : texts) {
                size_t p = text_.find(t, pos);
                if (p < best) {
                    best = p;
                    len = t.size();
                }
            }
            if (best == std::string::npos)
                return false;
            pos = best + len;
            found++;
        }
        *end = pos;
        return true;
    }
    void run() {
        char buf[4096];
        for (;;) {
            ssize_t n = read(fd_, buf, sizeof buf);
            uint64_t t = now_ns();
            std::lock_guard<std::mutex> g(m_);
            if (n <= 0) {
                eof_ = true;
                cv_.notify_all();
                return;
            }
            text_.append(buf, size_t(n));
            arrivals_.emplace_back(text_.size(), t);
            cv_.notify_all();
        }
    }
    int fd_;
    std::mutex m_;
    std::condition_variable cv_;
    std::string text_;
    std::vector<std::pair<size_t, uint64_t>> arrivals_;
    bool eof_ = false;
    std::thread reader_;
};

// A program started in the background with a pipe as its input (kept open so its
// shell does not end), placed on `cpus`, its output in a file or, with
// `piped`, read by an Output.
struct Proc {
    pid_t pid = -1;
    int input = -1;
    int output = -1;
};

inline Proc start(const std::vector<std::string> &argv, const std::string &log, const Cpus &cpus = {},
                  bool piped = false) {
    int in[2], out[2] = {-1, -1};
    Proc p;
    if (pipe2(in, O_CLOEXEC) != 0 || (piped && pipe2(out, O_CLOEXEC) != 0))
        return p;
    p.pid = fork();
    if (p.pid == 0) {
        pin(0, cpus);
        int o = piped ? out[1] : open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(in[0], 0);
        dup2(o, 1);
        dup2(o, 2);
        std::vector<char *> a;
        for (auto &s : argv)
            a.push_back(const_cast<char *>(s.c_str()));
        a.push_back(nullptr);
        execv(a[0], a.data());
        _exit(127);
    }
    close(in[0]);
    p.input = in[1];
    if (piped) {
        close(out[1]);
        p.output = out[0];
    }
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

// Run time (ns) and voluntary context switches of all a process's threads,
// from /proc/PID/task/*/schedstat and status: a per-exchange cost that the
// machine's other load moves much less than it moves the wall clock.
struct TaskCost {
    uint64_t run_ns = 0, switches = 0;
    std::vector<std::pair<std::string, uint64_t>> threads; // thread id, run time
};

// The largest growth in run time of one thread between two readings.
inline uint64_t busiest_thread_ns(const TaskCost &a, const TaskCost &b) {
    uint64_t most = 0;
    for (const auto &t : b.threads) {
        uint64_t before = 0;
        for (const auto &u : a.threads)
            if (u.first == t.first)
                before = u.second;
        most = std::max(most, t.second - before);
    }
    return most;
}

inline TaskCost task_cost(pid_t pid) {
    TaskCost c;
    std::string dir = "/proc/" + std::to_string(pid) + "/task/";
    FILE *ls = popen(("ls " + dir + " 2>/dev/null").c_str(), "r");
    if (!ls)
        return c;
    char tid[32];
    while (fscanf(ls, "%31s", tid) == 1) {
        std::istringstream st(slurp(dir + tid + "/schedstat"));
        uint64_t run = 0;
        st >> run;
        c.run_ns += run;
        c.threads.emplace_back(tid, run);
        std::istringstream status(slurp(dir + tid + "/status"));
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                c.switches += uint64_t(std::atoll(line.c_str() + 24));
    }
    pclose(ls);
    return c;
}

} // namespace bench
