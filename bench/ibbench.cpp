// Measures, in one run, the floor (plain UDP ping-pong between two processes on
// loopback with the datagram sizes of a READ of block 0) and the system against
// it: READ round trips against a real ibcontroller from one side and from both,
// doorbell latency, a twelve-node handshake by ibagent, memory and idle CPU.
//
//   ibbench [--iterations N] [--idle SECONDS] [--floor-only] [--build DIR]

#include <semaphore.h>

#include <atomic>
#include <cinttypes>
#include <string>
#include <thread>

#include "common.h"

using namespace bench;

namespace {

constexpr size_t kReqLen = 5;  // READ: opcode, block, length, CRC
constexpr size_t kRspLen = 32; // status, length, 28 bytes of block 0, CRC

std::string g_build = IB_BUILD_DIR;
size_t g_iterations = 20000;

void print(const char *what, const Stats &s) {
    printf("%-44s p50 %8.1f us  p99 %8.1f us  %9.0f /s  (n=%zu)\n", what, s.p50_us, s.p99_us,
           s.per_s, s.n);
}

// --- the floor -----------------------------------------------------------------

// The echo side: answers every request with a 32-byte datagram. With `handoffs`
// the answer takes the road of a node: receiving thread -> worker thread ->
// receiving thread again, each step a semaphore post and wait.
[[noreturn]] void echo_process(int sd, bool handoffs) {
    uint8_t buf[128], rsp[kRspLen] = {};
    if (!handoffs) {
        for (;;) {
            sockaddr_in from{};
            socklen_t flen = sizeof from;
            ssize_t n = recvfrom(sd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &flen);
            if (n > 0)
                sendto(sd, rsp, sizeof rsp, 0, reinterpret_cast<sockaddr *>(&from), flen);
        }
    }
    static sem_t to_worker, to_proxy;
    sem_init(&to_worker, 0, 0);
    sem_init(&to_proxy, 0, 0);
    std::thread worker([] {
        for (;;) {
            sem_wait(&to_worker);
            sem_post(&to_proxy);
        }
    });
    worker.detach();
    for (;;) {
        sockaddr_in from{};
        socklen_t flen = sizeof from;
        ssize_t n = recvfrom(sd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &flen);
        if (n <= 0)
            continue;
        sem_post(&to_worker);
        sem_wait(&to_proxy);
        sendto(sd, rsp, sizeof rsp, 0, reinterpret_cast<sockaddr *>(&from), flen);
    }
}

Stats ping_pong(bool handoffs) {
    int server = udp_bind(0);
    uint16_t port = local_port(server);
    pid_t pid = fork();
    if (pid == 0)
        echo_process(server, handoffs);
    close(server);
    int sd = udp_bind(0);
    uint8_t req[kReqLen] = {1, 0, 28, 0, 0}, rsp[128];
    std::vector<uint64_t> rtt;
    rtt.reserve(g_iterations);
    for (size_t i = 0; i < 1000; i++) { // warm-up
        udp_send(sd, port, req, sizeof req);
        udp_recv(sd, rsp, sizeof rsp, 1000);
    }
    uint64_t start = now_ns();
    for (size_t i = 0; i < g_iterations; i++) {
        uint64_t t0 = now_ns();
        udp_send(sd, port, req, sizeof req);
        if (udp_recv(sd, rsp, sizeof rsp, 1000) != ssize_t(kRspLen))
            continue;
        rtt.push_back(now_ns() - t0);
    }
    uint64_t wall = now_ns() - start;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(sd);
    return summarize(rtt, wall, rtt.size());
}

// --- a side talking raw frames to a real node ------------------------------------

struct Side {
    int sd = -1;
    uint16_t node_port = 0;

    // Sends one request and waits for its response; the response length or -1.
    ssize_t exchange(const std::vector<uint8_t> &req, uint8_t *rsp, size_t room, int timeout = 200) {
        udp_send(sd, node_port, req.data(), req.size());
        return udp_recv(sd, rsp, room, timeout);
    }
    bool ok(const std::vector<uint8_t> &req) {
        uint8_t rsp[80];
        return exchange(req, rsp, sizeof rsp) >= 3 && rsp[0] == 0;
    }
    // STARTINIT, optional writes of own blocks, STOPINIT, DIRTY to clear the flags.
    bool handshake(const std::vector<std::vector<uint8_t>> &writes = {}) {
        if (!ok(frame({4})))
            return false;
        for (const auto &w : writes)
            if (!ok(frame(w)))
                return false;
        return ok(frame({5, 0})) && ok(frame({3}));
    }
};

// Side 1 is any source port below the node's range, side 2 any port above it.
Side open_side(int side, uint8_t node) {
    Side s;
    s.sd = side == 1 ? udp_bind(4300) : udp_bind(5300);
    s.node_port = uint16_t((side == 1 ? 4352 : 4864) + node);
    return s;
}

Stats read_loop(Side &s, size_t n, uint64_t *wall) {
    std::vector<uint8_t> req = frame({1, 0, 28});
    uint8_t rsp[80];
    std::vector<uint64_t> rtt;
    rtt.reserve(n);
    size_t lost = 0;
    uint64_t start = now_ns();
    for (size_t i = 0; i < n; i++) {
        uint64_t t0 = now_ns();
        ssize_t got = s.exchange(req, rsp, sizeof rsp);
        if (got != ssize_t(kRspLen) || rsp[0] != 0) {
            lost++;
            continue;
        }
        rtt.push_back(now_ns() - t0);
    }
    *wall = now_ns() - start;
    if (lost)
        printf("  (%zu READs without a good answer)\n", lost);
    return summarize(rtt, *wall, rtt.size());
}

struct Node {
    Proc proc;
    std::string log;
    bool start(uint8_t id, const std::string &dir) {
        char hex[8];
        snprintf(hex, sizeof hex, "%x", id);
        log = dir + "/node-" + hex + ".log";
        proc = bench::start({g_build + "/ibcontroller", "-n", hex}, log);
        return wait_text(log, "init complete", 5000);
    }
};

std::string temp_dir() {
    char templ[] = "/tmp/ibbench-XXXXXX";
    return mkdtemp(templ) ? templ : "/tmp";
}

void system_benchmarks(const Stats &floor, long idle_seconds) {
    if (access((g_build + "/ibcontroller").c_str(), X_OK) != 0) {
        printf("\n%s/ibcontroller not built: system measurements skipped\n", g_build.c_str());
        return;
    }
    std::string dir = temp_dir();
    constexpr uint8_t kNode = 0x50; // outside A..L: no agent talks to it
    Node node;
    if (!node.start(kNode, dir)) {
        printf("node 0x50 did not start; see %s\n", node.log.c_str());
        return;
    }
    Side em = open_side(1, kNode), client = open_side(2, kNode);
    if (em.sd < 0 || client.sd < 0 || !em.handshake() ||
        !client.handshake({{2, 34, 4, 0, 0, 0, 0}})) {
        printf("handshake with node 0x50 failed; see %s\n", node.log.c_str());
        stop(node.proc);
        return;
    }

    printf("\nREAD of block 0 (28 bytes) against ibcontroller -n 50\n");
    uint64_t wall1 = 0;
    Stats one = read_loop(em, g_iterations, &wall1);
    print("one side (EM)", one);

    uint64_t wall_em = 0, wall_cl = 0;
    Stats s_em, s_cl;
    uint64_t start = now_ns();
    std::thread t([&] { s_cl = read_loop(client, g_iterations, &wall_cl); });
    s_em = read_loop(em, g_iterations, &wall_em);
    t.join();
    uint64_t wall2 = now_ns() - start;
    print("both sides at once: EM", s_em);
    print("both sides at once: CLIENT", s_cl);
    double both_tps = double(s_em.n + s_cl.n) * 1e9 / double(wall2);
    printf("%-44s %9.0f /s\n", "both sides at once: together", both_tps);

    printf("\nRatios (targets in brackets)\n");
    printf("  READ p50 / ping-pong p50                  %5.2f  [<= 2.0]\n", one.p50_us / floor.p50_us);
    printf("  both sides / one side, transactions per s %5.2f  [>= 1.5 on 4+ cores; %u cores here]\n",
           both_tps / one.per_s, std::thread::hardware_concurrency());

    // Doorbell: the CLIENT writes its block 34, the EM's doorbell port hears it.
    int db = udp_bind(5888);
    if (db < 0) {
        printf("\nport 5888 in use (an EM agent running?): doorbell latency skipped\n");
    } else {
        std::vector<uint64_t> lat;
        uint8_t rsp[80], bell[8];
        size_t missed = 0;
        size_t n = std::min<size_t>(g_iterations, 5000);
        for (size_t i = 0; i < n; i++) {
            while (udp_recv(db, bell, sizeof bell, 0) > 0) {
            }
            std::vector<uint8_t> w = frame({2, 34, 4, uint8_t(i), uint8_t(i >> 8), 0, 0});
            uint64_t t0 = now_ns();
            udp_send(client.sd, client.node_port, w.data(), w.size());
            uint16_t from = 0;
            ssize_t got = udp_recv(db, bell, sizeof bell, 200, &from);
            uint64_t t1 = now_ns();
            udp_recv(client.sd, rsp, sizeof rsp, 200); // the WRITE's own response
            if (got == 1 && from == 6144 + kNode)
                lat.push_back(t1 - t0);
            else
                missed++;
            em.ok(frame({3})); // DIRTY: clears the flag, so the next write rings anew
        }
        close(db);
        Stats s = summarize(lat, 0, 0);
        printf("\nDoorbell: CLIENT WRITE sent -> EM doorbell datagram received\n");
        printf("%-44s p50 %8.1f us  p99 %8.1f us  (n=%zu, missed %zu)\n", "write to doorbell", s.p50_us,
               s.p99_us, s.n, missed);
    }
    long node_rss = peak_rss_kib(node.proc.pid);
    stop(node.proc);
    close(em.sd);
    close(client.sd);

    // Twelve nodes, the EM agent's own handshake of all of them, and the agents.
    if (access((g_build + "/ibagent").c_str(), X_OK) != 0) {
        printf("\n%s/ibagent not built: agent measurements skipped\n", g_build.c_str());
        printf("\nPeak resident memory: ibcontroller %ld KiB [<= 5120]\n", node_rss);
        return;
    }
    std::vector<Node> nodes(12);
    for (int i = 0; i < 12; i++)
        if (!nodes[size_t(i)].start(uint8_t(0x41 + i), dir)) {
            printf("node %x did not start (ports in use?); agent measurements skipped\n", 0x41 + i);
            for (auto &n : nodes)
                stop(n.proc);
            return;
        }
    std::string em_log = dir + "/em.log", cl_log = dir + "/client.log";
    Proc agent = bench::start({g_build + "/ibagent"}, em_log);
    Proc cagent = bench::start({g_build + "/ibagent", "-c"}, cl_log);
    if (!wait_text(em_log, "init complete", 5000) || !wait_text(cl_log, "init complete", 5000)) {
        printf("agents did not start (ports in use?); see %s\n", dir.c_str());
    } else {
        // Exchanges are counted on the wire when dumpcap is there.
        std::string cap = dir + "/handshake.pcapng";
        Proc dump;
        bool counting = access("/usr/bin/dumpcap", X_OK) == 0;
        if (counting) {
            dump = bench::start({"/usr/bin/dumpcap", "-q", "-i", "lo", "-f",
                                 "udp and src port 4096 and dst portrange 4417-4428", "-w", cap},
                                dir + "/dumpcap.log");
            counting = wait_text(dir + "/dumpcap.log", "File:", 5000);
        }
        uint64_t t0 = now_ns();
        say(agent, "IBHANDSHAKE 41 12\n");
        bool done = false;
        while (!done && now_ns() - t0 < 30000000000ull) {
            std::string log = slurp(em_log);
            size_t results = 0, pos = 0;
            while ((pos = log.find("  OK", pos)) != std::string::npos) {
                results++;
                pos += 4;
            }
            pos = 0;
            while ((pos = log.find("  Error", pos)) != std::string::npos) {
                results++;
                pos += 7;
            }
            done = results >= 12;
            if (!done)
                usleep(200);
        }
        double hs_ms = double(now_ns() - t0) / 1e6;
        timespec done_at;
        clock_gettime(CLOCK_REALTIME, &done_at); // capture time stamps are wall-clock
        double done_epoch = double(done_at.tv_sec) + double(done_at.tv_nsec) / 1e9;
        long exchanges = -1;
        if (counting) {
            usleep(200000);
            kill(dump.pid, SIGINT);
            waitpid(dump.pid, nullptr, 0);
            dump.pid = -1;
            stop(dump);
            // Only the requests sent until the last answer count: the client
            // thread goes on fetching dirty blocks after the handshake.
            exchanges = 0;
            std::string cmd = "tshark -r '" + cap + "' -T fields -e frame.time_epoch 2>/dev/null";
            if (FILE *p = popen(cmd.c_str(), "r")) {
                char line[64];
                while (fgets(line, sizeof line, p))
                    if (atof(line) <= done_epoch)
                        exchanges++;
                pclose(p);
            }
        }
        printf("\nHandshake of twelve nodes by the EM agent (IBHANDSHAKE 41 12)\n");
        printf("  %s after %.1f ms\n", done ? "all twelve answered" : "NOT all answered", hs_ms);
        if (exchanges > 0) {
            double bound_ms = double(exchanges) * one.p50_us / 1000.0 * 1.3;
            printf("  %ld exchanges; exchanges x READ p50 + 30%% = %.1f ms; ratio %.2f [<= 1.0]\n",
                   exchanges, bound_ms, hs_ms / bound_ms);
        } else {
            printf("  exchange count not measured (needs dumpcap and tshark)\n");
        }
        say(cagent, "IBHANDSHAKE 41 12\n");
        usleep(500000);

        // From an IBSET on the EM agent to the block in the CLIENT agent's cache.
        std::vector<double> lat;
        for (int i = 0; i < 20; i++) {
            char value[16], hex[16];
            snprintf(value, sizeof value, "%08x", 0x10203000 + i);
            snprintf(hex, sizeof hex, "%.2s %.2s %.2s %.2s", value, value + 2, value + 4, value + 6);
            std::string want = hex;
            for (auto &c : want)
                c = char(toupper(c));
            size_t before = slurp(cl_log).size();
            uint64_t s0 = now_ns();
            say(agent, std::string("IBSET 41 5 x ") + value + "\n");
            bool seen = false;
            while (!seen && now_ns() - s0 < 2000000000ull) {
                say(cagent, "IBCGET 41 5\n");
                usleep(500);
                seen = slurp(cl_log).find(want, before) != std::string::npos;
            }
            if (seen)
                lat.push_back(double(now_ns() - s0) / 1e3);
            usleep(20000);
        }
        std::sort(lat.begin(), lat.end());
        printf("\nIBSET on the EM agent -> block in the CLIENT agent's cache (polled with IBCGET)\n");
        if (!lat.empty())
            printf("  p50 %.1f us, max %.1f us over %zu writes (of 20)\n", lat[lat.size() / 2],
                   lat.back(), lat.size());
        else
            printf("  the block never reached the CLIENT's cache\n");

        if (idle_seconds > 0) {
            std::vector<pid_t> pids = {agent.pid, cagent.pid};
            for (auto &n : nodes)
                pids.push_back(n.proc.pid);
            long before = 0, after = 0;
            for (pid_t p : pids)
                before += cpu_ticks(p);
            sleep(unsigned(idle_seconds));
            for (pid_t p : pids)
                after += cpu_ticks(p);
            double pct = double(after - before) / double(sysconf(_SC_CLK_TCK)) /
                         double(idle_seconds) * 100.0;
            printf("\nIdle CPU of 12 nodes + 2 agents over %ld s: %.3f %% of one core [< 0.1]\n",
                   idle_seconds, pct);
        }
    }
    long max_node = node_rss;
    for (auto &n : nodes)
        max_node = std::max(max_node, peak_rss_kib(n.proc.pid));
    printf("\nPeak resident memory: ibcontroller %ld KiB, ibagent EM %ld KiB, CLIENT %ld KiB "
           "[<= 5120 per node]\n",
           max_node, peak_rss_kib(agent.pid), peak_rss_kib(cagent.pid));
    stop(agent);
    stop(cagent);
    for (auto &n : nodes)
        stop(n.proc);
    printf("(logs in %s)\n", dir.c_str());
}

} // namespace

int main(int argc, char **argv) {
    long idle = 0;
    bool floor_only = false;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--iterations" && i + 1 < argc)
            g_iterations = size_t(atol(argv[++i]));
        else if (a == "--idle" && i + 1 < argc)
            idle = atol(argv[++i]);
        else if (a == "--build" && i + 1 < argc)
            g_build = argv[++i];
        else if (a == "--floor-only")
            floor_only = true;
        else {
            fprintf(stderr, "usage: %s [--iterations N] [--idle SECONDS] [--floor-only] [--build DIR]\n",
                    argv[0]);
            return 2;
        }
    }
    signal(SIGPIPE, SIG_IGN);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    printf("Floor: UDP ping-pong between two processes, %zu-byte request, %zu-byte answer\n", kReqLen,
           kRspLen);
    Stats floor = ping_pong(false);
    print("plain ping-pong", floor);
    Stats hand = ping_pong(true);
    print("ping-pong with two thread hand-offs", hand);
    printf("  hand-offs / plain p50: %.2f\n", hand.p50_us / floor.p50_us);
    if (!floor_only)
        system_benchmarks(floor, idle);
    return 0;
}
