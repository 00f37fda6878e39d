// Measures the floor and the system against it, interleaved: every round runs
// the floor (plain UDP ping-pong between two processes on loopback with the
// datagram sizes of a READ of block 0, and the same with a node's two thread
// hand-offs) and then the system (READ round trips against a real ibcontroller
// from one side and from both, doorbell latency, start-up to the first answer,
// a twelve-node handshake by ibagent), and takes each ratio within the round.
// The table gives the median of the rounds, with their range.
//
//   ibbench [--rounds N] [--iterations N] [--pin auto|none|N,N,N,N] [--idle SECONDS]
//           [--floor-only] [--build DIR]
//
// Placement (--pin): the node (and the floor's echo process in its place) on the
// first two processors, the first loader (the EM side, the EM agent) on the
// third, the second loader (the CLIENT side, the CLIENT agent) on the fourth;
// the capture and the bench's own helpers elsewhere. "auto" takes the four
// processors that were least busy at start, "none" leaves placement to the kernel.

#include <semaphore.h>

#include <atomic>
#include <cinttypes>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "common.h"

using namespace bench;

namespace {

constexpr size_t kRspLen = 32; // status, length, 28 bytes of block 0, CRC
constexpr uint8_t kNode = 0x50;     // outside A..L: no agent talks to it
constexpr uint8_t kStartNode = 0x51; // started and stopped for the start-up figure
constexpr int kProbePort = 4302; // the bench's own READs next to the handshake
constexpr uint8_t kOpRead = 1, kOpStartinit = 4, kOpStopinit = 5, kOpOccupied = 9;

std::string g_build = IB_BUILD_DIR;
size_t g_iterations = 10000;
int g_rounds = 5;

struct Placement {
    Cpus node, first, second, rest; // all empty: unpinned
};
Placement g_place;

// --- the floor ------------------------------------------------------------------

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

// A node's shape for both sides at once: two receiving threads, one per
// socket, and one worker that both hand their requests to and wait on.
[[noreturn]] void two_sided_echo_process(int sd1, int sd2) {
    static sem_t to_worker, to_side[2];
    static std::atomic<bool> pending[2];
    sem_init(&to_worker, 0, 0);
    for (auto &sem : to_side)
        sem_init(&sem, 0, 0);
    std::thread worker([] {
        for (;;) {
            sem_wait(&to_worker);
            for (int i = 0; i < 2; i++)
                if (pending[i].exchange(false))
                    sem_post(&to_side[i]);
        }
    });
    worker.detach();
    auto side = [](int sd, int i) {
        uint8_t buf[128], rsp[kRspLen] = {};
        for (;;) {
            sockaddr_in from{};
            socklen_t flen = sizeof from;
            ssize_t n = recvfrom(sd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &flen);
            if (n <= 0)
                continue;
            pending[i].store(true);
            sem_post(&to_worker);
            sem_wait(&to_side[i]);
            sendto(sd, rsp, sizeof rsp, 0, reinterpret_cast<sockaddr *>(&from), flen);
        }
    };
    std::thread second(side, sd2, 1);
    second.detach();
    side(sd1, 0);
    _exit(0);
}

struct Echo {
    pid_t pid = -1;
    uint16_t port = 0, port2 = 0;
    // two_sided: a second socket on port2, answered like the first.
    bool start(bool handoffs, bool two_sided = false) {
        int server = udp_bind(0), server2 = two_sided ? udp_bind(0) : -1;
        if (server < 0 || (two_sided && server2 < 0))
            return false;
        port = local_port(server);
        if (two_sided)
            port2 = local_port(server2);
        pid = fork();
        if (pid == 0) {
            pin(0, g_place.node);
            if (two_sided)
                two_sided_echo_process(server, server2);
            echo_process(server, handoffs);
        }
        close(server);
        if (server2 >= 0)
            close(server2);
        return pid > 0;
    }
    void stop() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        pid = -1;
    }
};

// n request/answer round trips to `port`; every answer must have `want` bytes
// (and status 0 when `status` is set).
Stats round_trips(int sd, uint16_t port, const std::vector<uint8_t> &req, size_t n, bool status,
                  uint64_t *wall = nullptr) {
    uint8_t rsp[128];
    std::vector<uint64_t> rtt;
    rtt.reserve(n);
    size_t lost = 0;
    uint64_t start = now_ns();
    for (size_t i = 0; i < n; i++) {
        uint64_t t0 = now_ns();
        udp_send(sd, port, req.data(), req.size());
        ssize_t got = udp_recv(sd, rsp, sizeof rsp, 200);
        if (got != ssize_t(kRspLen) || (status && rsp[0] != 0)) {
            lost++;
            continue;
        }
        rtt.push_back(now_ns() - t0);
    }
    uint64_t w = now_ns() - start;
    if (wall)
        *wall = w;
    if (lost)
        printf("  (%zu requests without a good answer)\n", lost);
    return summarize(rtt, w, rtt.size());
}

Stats ping_pong(const Echo &echo) {
    int sd = udp_bind(0);
    std::vector<uint8_t> req = {1, 0, 28, 0, 0}; // a READ's size: opcode, block, length, CRC
    round_trips(sd, echo.port, req, 500, false); // warm-up
    Stats s = round_trips(sd, echo.port, req, g_iterations, false);
    close(sd);
    return s;
}

// --- a side talking raw frames to a real node ---------------------------------------

struct Side {
    int sd = -1;
    uint16_t node_port = 0;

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
        if (!ok(frame({kOpStartinit})))
            return false;
        for (const auto &w : writes)
            if (!ok(frame(w)))
                return false;
        return ok(frame({kOpStopinit, 0})) && ok(frame({3}));
    }
    Stats reads(size_t n, uint64_t *wall = nullptr) {
        return round_trips(sd, node_port, frame({kOpRead, 0, 28}), n, true, wall);
    }
};

// Side 1 is any source port below the node's range, side 2 any port above it.
Side open_side(int side, uint8_t node, uint16_t port) {
    Side s;
    s.sd = udp_bind(port);
    s.node_port = uint16_t((side == 1 ? 4352 : 4864) + node);
    return s;
}

struct Node {
    Proc proc;
    std::string log;
    bool start(uint8_t id, const std::string &dir) {
        char hex[8];
        snprintf(hex, sizeof hex, "%x", id);
        log = dir + "/node-" + hex + ".log";
        proc = bench::start({g_build + "/ibcontroller", "-n", hex}, log, g_place.node);
        return wait_text(log, "init complete", 5000);
    }
};

std::string temp_dir() {
    char templ[] = "/tmp/ibbench-XXXXXX";
    return mkdtemp(templ) ? templ : "/tmp";
}

// --- one round's figures, and their medians ------------------------------------------

// name -> one value per round; ratios are taken within a round before they go in.
std::map<std::string, std::vector<double>> g_figures;
std::vector<std::string> g_order;

void record(const std::string &name, double v) {
    if (!g_figures.count(name))
        g_order.push_back(name);
    g_figures[name].push_back(v);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// --- start-up to the first answer ----------------------------------------------------

// From fork to the first datagram that answers a READ of block 0 sent every
// 200 us to `port`; -1 if nothing came within five seconds.
double first_answer_us(const std::function<pid_t()> &spawn, uint16_t port, uint16_t from_port) {
    int sd = udp_bind(from_port);
    if (sd < 0)
        return -1;
    std::vector<uint8_t> req = frame({kOpRead, 0, 28});
    uint8_t rsp[80];
    uint64_t t0 = now_ns();
    pid_t pid = spawn();
    double us = -1;
    while (now_ns() - t0 < 5000000000ull) {
        udp_send(sd, port, req.data(), req.size());
        usleep(200);
        if (udp_recv(sd, rsp, sizeof rsp, 0) > 0) {
            us = double(now_ns() - t0) / 1e3;
            break;
        }
    }
    if (pid > 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
    close(sd);
    return us;
}

// A bare answering program for the start-up floor: this binary again, exec'd
// as an echo on `port`.
pid_t spawn_echo(uint16_t port) {
    pid_t pid = fork();
    if (pid == 0) {
        pin(0, g_place.node);
        std::string p = std::to_string(port);
        execl("/proc/self/exe", "ibbench", "--echo", p.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    return pid;
}

pid_t spawn_node(const std::string &dir, uint8_t id) {
    char hex[8];
    snprintf(hex, sizeof hex, "%x", id);
    return bench::start({g_build + "/ibcontroller", "-n", hex}, dir + "/startup.log", g_place.node).pid;
}

// --- the twelve-node handshake on the wire -------------------------------------------

struct Wire {
    long exchanges = -1; // requests of the handshakes themselves
    double ms = 0;       // first such request to the answer of the last
    // Medians (us) on the wire: request to its answer (the node's part) and
    // answer to the next request (the asking side's part), for the
    // handshake's exchanges and for the bench's own READs of the same round.
    double node_us = 0, agent_us = 0, probe_node_us = 0, probe_side_us = 0;
    // Requests the CLIENT agent sent to the twelve nodes meanwhile (the
    // doorbells of the EM's WRITEs send it to read what they changed).
    long client_requests = 0;
};

double median(std::vector<double> v);

// The EM agent holds its main mutex for the whole IBHANDSHAKE, so each node's
// handshake is one unbroken run: from its OCCUPIED to the READ of block 0 that
// follows its STOPINIT. What the client thread sends after it (DIRTY and the
// READs of dirty blocks) is not counted.
Wire count_handshake(const std::string &cap) {
    Wire w;
    std::string cmd = "tshark -r '" + cap +
                      "' -T fields -e frame.time_epoch -e udp.srcport -e udp.dstport -e udp.payload "
                      "2>/dev/null";
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return w;
    struct Run {
        bool open = false, stopped = false, done = false;
        long requests = 0;
        double first = 0, last_request = 0, answered = 0;
    };
    std::map<int, Run> runs;
    char line[512];
    // The last request of each asker and the last answer it got.
    double em_req = 0, em_ans = 0, pr_req = 0, pr_ans = 0;
    bool em_counted = false;
    std::vector<double> node, agent, probe_node, probe_side, client;
    while (fgets(line, sizeof line, p)) {
        double t = 0;
        int src = 0, dst = 0;
        char payload[400] = "";
        if (sscanf(line, "%lf %d %d %399s", &t, &src, &dst, payload) < 3)
            continue;
        unsigned op = 0, block = 0;
        sscanf(payload, "%2x%2x", &op, &block);
        if (src == 5120) {
            client.push_back(t);
            continue;
        }
        if (src == kProbePort && dst != kProbePort) {
            if (pr_ans > pr_req)
                probe_side.push_back((t - pr_ans) * 1e6);
            pr_req = t;
        } else if (dst == kProbePort && src != kProbePort) {
            if (pr_req > pr_ans)
                probe_node.push_back((t - pr_req) * 1e6);
            pr_ans = t;
        }
        if (src == 4096) {
            Run &r = runs[dst];
            bool own = !r.done && (r.open || op == kOpOccupied);
            if (own && em_counted && em_ans > em_req)
                agent.push_back((t - em_ans) * 1e6);
            em_req = t;
            em_counted = own;
        } else if (dst == 4096) {
            if (em_counted && em_req > em_ans)
                node.push_back((t - em_req) * 1e6);
            em_ans = t;
        }
        if (src == 4096) { // a request
            Run &r = runs[dst];
            if (r.done)
                continue;
            if (!r.open && op == kOpOccupied) {
                r.open = true;
                r.first = t;
            }
            if (!r.open)
                continue;
            r.requests++;
            r.last_request = t;
            if (op == kOpStopinit)
                r.stopped = true;
            if (r.stopped && op == kOpRead && block == 0)
                r.done = true;
        } else if (dst == 4096) { // an answer
            Run &r = runs[src];
            if (r.done && r.answered == 0 && t >= r.last_request)
                r.answered = t;
        }
    }
    pclose(p);
    if (runs.size() != 12)
        return w;
    double first = 1e300, last = 0;
    long n = 0;
    for (auto &[port, r] : runs) {
        if (!r.done || r.answered == 0)
            return w;
        n += r.requests;
        first = std::min(first, r.first);
        last = std::max(last, r.answered);
    }
    w.exchanges = n;
    w.ms = (last - first) * 1e3;
    w.client_requests = std::count_if(client.begin(), client.end(),
                                      [&](double t) { return t >= first && t <= last; });
    w.node_us = median(node);
    w.agent_us = median(agent);
    w.probe_node_us = median(probe_node);
    w.probe_side_us = median(probe_side);
    return w;
}

// --- the rounds ---------------------------------------------------------------------

struct System {
    std::string dir;
    Node node;
    Side em, client;
    std::vector<Node> nodes;
    Proc agent, cagent;
    std::unique_ptr<Output> em_out, cl_out;
    bool agents = false, counting = false;
};

// The floor of both sides at once: one loader, then two at once, against
// the two-sided echo; its ratio is what the node's is held against.
double two_sided_floor(Echo &two) {
    int a = udp_bind(0), b = udp_bind(0);
    std::vector<uint8_t> req = {1, 0, 28, 0, 0};
    Stats one = round_trips(a, two.port, req, g_iterations, false);
    Stats s2;
    uint64_t start = now_ns();
    std::thread t([&] {
        pin_this_thread(g_place.second);
        s2 = round_trips(b, two.port2, req, g_iterations, false);
    });
    Stats s1 = round_trips(a, two.port, req, g_iterations, false);
    t.join();
    double both = double(s1.n + s2.n) * 1e9 / double(now_ns() - start);
    close(a);
    close(b);
    double ratio = both / one.per_s;
    record("two-sided echo, one loader (/s)", one.per_s);
    record("two-sided echo, two loaders at once (/s)", both);
    record("ratio two-sided echo, two loaders / one (/s)", ratio);
    return ratio;
}

void floor_round(Echo &plain, Echo &hand, Stats *pp, Stats *ph) {
    *pp = ping_pong(plain);
    TaskCost c0 = task_cost(hand.pid);
    *ph = ping_pong(hand);
    TaskCost c1 = task_cost(hand.pid);
    // The warm-up's 500 round trips are in the run time too.
    record("hand-off echo run time per round trip (us)",
           double(c1.run_ns - c0.run_ns) / double(ph->n + 500) / 1e3);
    record("plain ping-pong p50 (us)", pp->p50_us);
    record("plain ping-pong p99 (us)", pp->p99_us);
    record("hand-off ping-pong p50 (us)", ph->p50_us);
    record("hand-off ping-pong p99 (us)", ph->p99_us);
}

void read_round(System &s, const Stats &pp, const Stats &ph, double floor_both) {
    pid_t node = s.node.proc.pid;
    TaskCost c0 = task_cost(node);
    Stats one = s.em.reads(g_iterations);
    TaskCost c1 = task_cost(node);
    record("READ one side p50 (us)", one.p50_us);
    record("READ one side p99 (us)", one.p99_us);
    record("READ one side (/s)", one.per_s);

    Stats s_em, s_cl;
    uint64_t start = now_ns();
    std::thread t([&] {
        pin_this_thread(g_place.second);
        s_cl = s.client.reads(g_iterations);
    });
    s_em = s.em.reads(g_iterations);
    t.join();
    double both = double(s_em.n + s_cl.n) * 1e9 / double(now_ns() - start);
    TaskCost c2 = task_cost(node);
    // What the node spends on one exchange, alone and with the other side
    // at once: more with both means the sides meet somewhere on the way.
    double one_n = double(std::max<size_t>(one.n, 1)), both_n = double(std::max<size_t>(s_em.n + s_cl.n, 1));
    record("node CPU per READ, one side (us)", double(c1.run_ns - c0.run_ns) / one_n / 1e3);
    record("node CPU per READ, both sides (us)", double(c2.run_ns - c1.run_ns) / both_n / 1e3);
    record("node's busiest thread per READ, one side (us)", double(busiest_thread_ns(c0, c1)) / one_n / 1e3);
    record("node's busiest thread per READ, both sides (us)", double(busiest_thread_ns(c1, c2)) / both_n / 1e3);
    record("node sleeps per READ, one side", double(c1.switches - c0.switches) / one_n);
    record("node sleeps per READ, both sides", double(c2.switches - c1.switches) / both_n);
    record("READ both sides p50 EM (us)", s_em.p50_us);
    record("READ both sides p50 CLIENT (us)", s_cl.p50_us);
    record("READ both sides, EM alone (/s)", s_em.per_s);
    record("READ both sides, CLIENT alone (/s)", s_cl.per_s);
    record("READ both sides (/s)", both);

    record("ratio READ p50 / plain ping-pong p50", one.p50_us / pp.p50_us);
    record("ratio READ p50 / hand-off ping-pong p50", one.p50_us / ph.p50_us);
    record("ratio READ p99 / plain ping-pong p99", one.p99_us / pp.p99_us);
    record("ratio READ p99 / hand-off ping-pong p99", one.p99_us / ph.p99_us);
    record("ratio both sides / one side (/s)", both / one.per_s);
    if (floor_both > 0)
        record("ratio (both sides / one side) / the two-sided echo's", both / one.per_s / floor_both);
}

// The CLIENT writes its block 34, the EM's doorbell port hears it.
void doorbell_round(System &s, const Stats &pp) {
    int db = udp_bind(5888);
    if (db < 0)
        return;
    std::vector<uint64_t> lat;
    uint8_t rsp[80], bell[8];
    size_t n = std::min<size_t>(g_iterations, 2000);
    for (size_t i = 0; i < n; i++) {
        while (udp_recv(db, bell, sizeof bell, 0) > 0) {
        }
        std::vector<uint8_t> w = frame({2, 34, 4, uint8_t(i), uint8_t(i >> 8), 0, 0});
        uint64_t t0 = now_ns();
        udp_send(s.client.sd, s.client.node_port, w.data(), w.size());
        uint16_t from = 0;
        ssize_t got = udp_recv(db, bell, sizeof bell, 200, &from);
        uint64_t t1 = now_ns();
        udp_recv(s.client.sd, rsp, sizeof rsp, 200); // the WRITE's own response
        if (got == 1 && from == 6144 + kNode)
            lat.push_back(t1 - t0);
        s.em.ok(frame({3})); // DIRTY: clears the flag, so the next write rings anew
    }
    close(db);
    Stats d = summarize(lat, 0, 0);
    record("doorbell p50 (us)", d.p50_us);
    record("ratio doorbell p50 / plain ping-pong p50", d.p50_us / pp.p50_us);
}

void startup_round(System &s) {
    double echo = first_answer_us([] { return spawn_echo(4352 + kStartNode); }, 4352 + kStartNode, 4301);
    double node = first_answer_us([&] { return spawn_node(s.dir, kStartNode); }, 4352 + kStartNode, 4301);
    if (echo <= 0 || node <= 0)
        return;
    record("start-up to first answer, bare echo (us)", echo);
    record("start-up to first answer, ibcontroller (us)", node);
    record("ratio start-up ibcontroller / bare echo", node / echo);
}

// `alone`: the CLIENT agent has been stopped, so no doorbell the handshake's
// WRITEs ring sends it to the same nodes at the same time.
void handshake_round(System &s, bool alone) {
    if (!s.agents)
        return;
    std::string tag = alone ? ", CLIENT agent stopped" : "";
    static int round = 0;
    round++;
    std::string cap = s.dir + "/handshake-" + std::to_string(round) + ".pcapng";
    std::string dump_log = s.dir + "/dumpcap-" + std::to_string(round) + ".log";
    Proc dump;
    bool counting = s.counting;
    if (counting) {
        dump = bench::start({"/usr/bin/dumpcap", "-i", "lo", "-f",
                             "udp and ((src port 4096 and dst portrange 4417-4428) or "
                             "(dst port 4096 and src portrange 4417-4428) or "
                             "(src port 5120 and dst portrange 4929-4940) or port 4302 or port 4303)",
                             "-w", cap},
                            dump_log, g_place.rest);
        // "File:" comes before the capture is live: probe until dumpcap
        // counts a packet.
        int probe = udp_bind(4303);
        counting = false;
        for (int i = 0; probe >= 0 && i < 500 && !counting; i++) {
            udp_send(probe, 4303, "p", 1);
            counting = wait_text(dump_log, "Packets:", 10);
        }
        if (probe >= 0)
            close(probe);
    }
    size_t from = s.em_out->size();
    uint64_t t0 = now_ns();
    say(s.agent, "IBHANDSHAKE 41 12\n");
    uint64_t t1 = 0;
    bool done = s.em_out->wait({"  OK\n", "  Error"}, 12, from, 30000, &t1);
    double outside_ms = double(t1 - t0) / 1e6;
    usleep(100000); // the client thread's DIRTY traffic after the handshake
    // The round trip it is held against: single READs of block 0 from the EM
    // loader's processor to node 41, the agent's first node, on the wire too.
    Side probe = open_side(1, 0x41, kProbePort);
    Stats rtt = probe.reads(std::min<size_t>(g_iterations, 2000));
    close(probe.sd);
    Wire w;
    if (counting) {
        // dumpcap reads the kernel's buffer in batches and drops what it has
        // not read when it is stopped: wait until its count stands still.
        long seen = -1;
        for (int i = 0; i < 40; i++) {
            std::string log = slurp(dump_log);
            size_t at = log.rfind("Packets: ");
            long now = at == std::string::npos ? -1 : atol(log.c_str() + at + 9);
            if (now == seen && now > 0)
                break;
            seen = now;
            usleep(500000);
        }
        kill(dump.pid, SIGINT);
        waitpid(dump.pid, nullptr, 0);
        dump.pid = -1;
        stop(dump);
        w = count_handshake(cap);
    }
    if (!done || s.em_out->text().find("  Error", from) != std::string::npos) {
        printf("  handshake failed in this round; see the EM agent's output\n");
        return;
    }
    record("handshake" + tag + ", timed from outside (ms)", outside_ms);
    record("handshake" + tag + ", READ p50 against node 41 (us)", rtt.p50_us);
    if (w.exchanges <= 0)
        return;
    double bound_ms = double(w.exchanges) * rtt.p50_us / 1e3;
    record("handshake" + tag + ", exchanges", double(w.exchanges));
    record("handshake" + tag + ", on the wire (ms)", w.ms);
    record("handshake" + tag + ", the CLIENT agent's requests meanwhile", double(w.client_requests));
    record("ratio handshake" + tag + " on the wire / (exchanges x READ p50)", w.ms / bound_ms);
    record("ratio handshake" + tag + " from outside / (exchanges x READ p50)", outside_ms / bound_ms);
    record("handshake" + tag + ", wire: node request->answer (us)", w.node_us);
    record("handshake" + tag + ", wire: agent answer->next request (us)", w.agent_us);
    record("handshake" + tag + ", wire: node request->answer, bench READ (us)", w.probe_node_us);
    record("handshake" + tag + ", wire: bench answer->next request (us)", w.probe_side_us);
}

bool start_node(System &s) {
    s.dir = temp_dir();
    if (access((g_build + "/ibcontroller").c_str(), X_OK) != 0) {
        printf("%s/ibcontroller not built: system measurements skipped\n", g_build.c_str());
        return false;
    }
    if (!s.node.start(kNode, s.dir)) {
        printf("node 0x50 did not start; see %s\n", s.node.log.c_str());
        return false;
    }
    s.em = open_side(1, kNode, 4300);
    s.client = open_side(2, kNode, 5300);
    if (s.em.sd < 0 || s.client.sd < 0 || !s.em.handshake() ||
        !s.client.handshake({{2, 34, 4, 0, 0, 0, 0}})) {
        printf("handshake with node 0x50 failed; see %s\n", s.node.log.c_str());
        return false;
    }
    s.em.reads(1000); // warm-up
    return true;
}

// Twelve nodes and both agents; the EM agent's doorbell port is taken from
// then on, so this comes after the doorbell rounds.
void start_agents(System &s) {
    if (access((g_build + "/ibagent").c_str(), X_OK) != 0) {
        printf("%s/ibagent not built: agent measurements skipped\n", g_build.c_str());
        return;
    }
    s.nodes.resize(12);
    for (int i = 0; i < 12; i++)
        if (!s.nodes[size_t(i)].start(uint8_t(0x41 + i), s.dir)) {
            printf("node %x did not start (ports in use?); agent measurements skipped\n", 0x41 + i);
            return;
        }
    s.agent = bench::start({g_build + "/ibagent"}, "", g_place.first, true);
    s.cagent = bench::start({g_build + "/ibagent", "-c"}, "", g_place.second, true);
    Cpus helpers = g_place.rest.empty() ? allowed_cpus() : g_place.rest;
    s.em_out = std::make_unique<Output>(s.agent.output, helpers);
    s.cl_out = std::make_unique<Output>(s.cagent.output, helpers);
    if (!s.em_out->wait("init complete", 0, 5000) || !s.cl_out->wait("init complete", 0, 5000)) {
        printf("agents did not start (ports in use?)\n");
        return;
    }
    // Both agents handshake once before the rounds, so every counted
    // handshake meets the same node states (both sides initialized).
    say(s.agent, "IBHANDSHAKE 41 12\n");
    say(s.cagent, "IBHANDSHAKE 41 12\n");
    s.agents = s.em_out->wait({"  OK\n", "  Error"}, 12, 0, 30000) &&
               s.cl_out->wait({"  OK\n", "  Error"}, 12, 0, 30000);
    if (!s.agents)
        printf("the agents' first handshakes did not finish: agent measurements skipped\n");
    usleep(200000);
    s.counting = access("/usr/bin/dumpcap", X_OK) == 0;
    if (!s.counting)
        printf("no dumpcap: handshake exchanges not counted\n");
}

// From an IBSET on the EM agent to the block in the CLIENT agent's cache
// (polled through the CLIENT's shell with IBCGET every 0.5 ms).
void ibset_to_cache(System &s) {
    std::vector<double> lat;
    for (int i = 0; i < 20; i++) {
        char value[16], hex[16];
        snprintf(value, sizeof value, "%08x", 0x10203000 + i);
        snprintf(hex, sizeof hex, "%.2s %.2s %.2s %.2s", value, value + 2, value + 4, value + 6);
        std::string want = hex;
        for (auto &c : want)
            c = char(toupper(c));
        size_t before = s.cl_out->size();
        uint64_t s0 = now_ns();
        say(s.agent, std::string("IBSET 41 5 x ") + value + "\n");
        bool seen = false;
        while (!seen && now_ns() - s0 < 2000000000ull) {
            say(s.cagent, "IBCGET 41 5\n");
            seen = s.cl_out->wait(want, before, 1);
            usleep(500);
        }
        if (seen)
            lat.push_back(double(now_ns() - s0) / 1e3);
        usleep(20000);
    }
    if (!lat.empty())
        record("IBSET on EM -> CLIENT cache, polled (us)", median(lat));
}

void idle_cpu(System &s, long seconds) {
    std::vector<pid_t> pids = {s.agent.pid, s.cagent.pid};
    for (auto &n : s.nodes)
        pids.push_back(n.proc.pid);
    uint64_t before = 0, after = 0;
    for (pid_t p : pids)
        before += task_cost(p).run_ns;
    sleep(unsigned(seconds));
    for (pid_t p : pids)
        after += task_cost(p).run_ns;
    double pct = double(after - before) / 1e9 / double(seconds) * 100.0;
    record("idle CPU, 12 nodes + 2 agents (% of one core)", pct);
}

void memory(System &s) {
    long node = peak_rss_kib(s.node.proc.pid);
    for (auto &n : s.nodes)
        node = std::max(node, peak_rss_kib(n.proc.pid));
    record("peak RSS, largest ibcontroller (KiB)", double(node));
    if (s.agents) {
        record("peak RSS, ibagent EM (KiB)", double(peak_rss_kib(s.agent.pid)));
        record("peak RSS, ibagent CLIENT (KiB)", double(peak_rss_kib(s.cagent.pid)));
    }
}

void stop_system(System &s) {
    stop(s.node.proc);
    stop(s.agent);
    stop(s.cagent);
    s.em_out.reset();
    s.cl_out.reset();
    for (auto &n : s.nodes)
        stop(n.proc);
    if (s.em.sd >= 0)
        close(s.em.sd);
    if (s.client.sd >= 0)
        close(s.client.sd);
}

// Targets: where the figure must land, next to its raw value (nothing hidden).
const std::map<std::string, std::string> kTargets = {
    {"ratio READ p50 / plain ping-pong p50", "<= 2.0"},
    {"ratio both sides / one side (/s)", ">= 1.8"},
    {"ratio handshake on the wire / (exchanges x READ p50)", "<= 1.1"},
    {"ratio handshake from outside / (exchanges x READ p50)", "<= 1.1"},
    {"ratio handshake, CLIENT agent stopped on the wire / (exchanges x READ p50)", "<= 1.1"},
    {"ratio handshake, CLIENT agent stopped from outside / (exchanges x READ p50)", "<= 1.1"},
    {"peak RSS, largest ibcontroller (KiB)", "<= 5120"},
    {"idle CPU, 12 nodes + 2 agents (% of one core)", "< 0.1"},
};

void print_table() {
    printf("\n%-56s %10s %10s %10s  %s\n", "measurement", "median", "min", "max", "target");
    for (const auto &name : g_order) {
        auto v = g_figures[name];
        auto [lo, hi] = std::minmax_element(v.begin(), v.end());
        auto t = kTargets.find(name);
        printf("%-56s %10.3f %10.3f %10.3f  %s\n", name.c_str(), median(v), *lo, *hi,
               t == kTargets.end() ? "" : t->second.c_str());
    }
}

bool parse_pin(const std::string &arg) {
    Cpus all = allowed_cpus();
    Cpus chosen;
    if (arg == "none")
        return true;
    if (arg == "auto") {
        if (all.size() < 4) {
            printf("fewer than four processors: nothing pinned\n");
            return true;
        }
        // The four least busy just now: on a shared machine the first four
        // may well be running someone's build.
        std::vector<double> busy = cpu_busy(all, 500);
        std::vector<size_t> idx(all.size());
        for (size_t i = 0; i < idx.size(); i++)
            idx[i] = i;
        std::stable_sort(idx.begin(), idx.end(), [&](size_t x, size_t y) { return busy[x] < busy[y]; });
        for (size_t i = 0; i < 4; i++)
            chosen.push_back(all[idx[i]]);
    } else {
        std::stringstream ss(arg);
        std::string item;
        while (std::getline(ss, item, ','))
            chosen.push_back(atoi(item.c_str()));
        if (chosen.size() != 4)
            return false;
    }
    g_place.node = {chosen[0], chosen[1]};
    g_place.first = {chosen[2]};
    g_place.second = {chosen[3]};
    for (int c : all)
        if (std::find(chosen.begin(), chosen.end(), c) == chosen.end())
            g_place.rest.push_back(c);
    if (g_place.rest.empty())
        g_place.rest = all;
    return true;
}

[[noreturn]] void echo_main(uint16_t port) {
    int sd = udp_bind(port);
    if (sd < 0)
        _exit(1);
    echo_process(sd, false);
}

} // namespace

int main(int argc, char **argv) {
    long idle = 0;
    bool floor_only = false;
    std::string pin_arg = "auto";
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--echo" && i + 1 < argc)
            echo_main(uint16_t(atoi(argv[++i])));
        else if (a == "--iterations" && i + 1 < argc)
            g_iterations = size_t(atol(argv[++i]));
        else if (a == "--rounds" && i + 1 < argc)
            g_rounds = std::max(1, atoi(argv[++i]));
        else if (a == "--pin" && i + 1 < argc)
            pin_arg = argv[++i];
        else if (a == "--idle" && i + 1 < argc)
            idle = atol(argv[++i]);
        else if (a == "--build" && i + 1 < argc)
            g_build = argv[++i];
        else if (a == "--floor-only")
            floor_only = true;
        else {
            fprintf(stderr,
                    "usage: %s [--rounds N] [--iterations N] [--pin auto|none|N,N,N,N] [--idle SECONDS] "
                    "[--floor-only] [--build DIR]\n",
                    argv[0]);
            return 2;
        }
    }
    if (!parse_pin(pin_arg)) {
        fprintf(stderr, "--pin takes auto, none or four processor numbers\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    printf("ibbench: %d rounds of %zu iterations; node on %s, first loader on %s, second on %s; "
           "%u processors, load average %.1f\n",
           g_rounds, g_iterations, cpus_text(g_place.node).c_str(), cpus_text(g_place.first).c_str(),
           cpus_text(g_place.second).c_str(), std::thread::hardware_concurrency(), load[0]);

    Echo plain, hand, two;
    if (!plain.start(false) || !hand.start(true) || !two.start(true, true)) {
        printf("could not start the echo processes\n");
        return 1;
    }
    System sys;
    bool system = !floor_only && start_node(sys);
    // The bench's own thread is the first loader.
    pin_this_thread(g_place.first);
    for (int r = 0; r < g_rounds; r++) {
        printf("round %d of %d\n", r + 1, g_rounds);
        Stats pp, ph;
        floor_round(plain, hand, &pp, &ph);
        double floor_both = two_sided_floor(two);
        if (!system)
            continue;
        read_round(sys, pp, ph, floor_both);
        doorbell_round(sys, pp);
        startup_round(sys);
    }
    plain.stop();
    hand.stop();
    two.stop();
    if (system) {
        start_agents(sys);
        for (int r = 0; sys.agents && r < g_rounds; r++) {
            printf("handshake round %d of %d\n", r + 1, g_rounds);
            handshake_round(sys, false);
        }
        if (sys.agents) {
            ibset_to_cache(sys);
            if (idle > 0)
                idle_cpu(sys, idle);
        }
        memory(sys);
        if (sys.agents) {
            stop(sys.cagent);
            sys.cl_out.reset();
            for (int r = 0; r < g_rounds; r++) {
                printf("handshake round %d of %d, CLIENT agent stopped\n", r + 1, g_rounds);
                handshake_round(sys, true);
            }
        }
        stop_system(sys);
        printf("(logs in %s)\n", sys.dir.c_str());
    }
    getloadavg(load, 3);
    print_table();
    printf("load average at the end %.1f\n", load[0]);
    return 0;
}
