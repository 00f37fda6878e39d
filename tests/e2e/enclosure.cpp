// ctest: udp-ports
// A whole enclosure of real processes: twelve ibcontroller nodes 41 to 4c and
// both ibagent sides, each test with an enclosure of its own. These are the few
// end-to-end checks that run on the real clock. Every wait is bounded, and
// TearDown ends every process the test started, also after a failed check; a
// process that does not end on end of input, ends with a status other than 0,
// or left a sanitizer or assertion report in its log fails the test.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "crc_oracle.h"
#include "subprocess.h"
#include "udp.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define IB_E2E_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define IB_E2E_SANITIZED 1
#endif
#endif

// Under the sanitizers every exchange costs several times as much; waits that
// only bound a check (never the thing checked) stretch with it.
#ifdef IB_E2E_SANITIZED
constexpr int kSlow = 4;
#else
constexpr int kSlow = 1;
#endif

const std::string kBuild = IB_BUILD_DIR;
constexpr int kNodes = 12;
constexpr uint16_t kEmNodeBase = 4352;
constexpr uint16_t kClientNodeBase = 4864;
constexpr uint16_t kDoorbellBase = 6144;
// IBDBG without an argument prints this and changes nothing: it fences a line.
const std::string kFence = "Infoblock Debug is ";

std::chrono::milliseconds scaled(std::chrono::milliseconds t) { return t * kSlow; }

int node_id(int i) { return 0x41 + i; }
std::string hex2(unsigned v) {
    char b[8];
    snprintf(b, sizeof b, "%02x", v & 0xffu);
    return b;
}
std::string node_name(int i) { return hex2(unsigned(node_id(i))); }

std::string hex_string(const Bytes &b) {
    std::string s;
    for (uint8_t x : b)
        s += hex2(x);
    return s;
}
std::string show(const std::optional<Bytes> &b) {
    if (!b)
        return "<none>";
    std::string s;
    for (uint8_t x : *b)
        s += hex2(x) + " ";
    return s.empty() ? "<empty>" : s;
}

size_t count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1))
        n++;
    return n;
}

// The bytes of the dump printed after `label` ("Block 5\n"), up to the line
// that closes the command ("OK" or "OK.") or the end of the text. Lines of
// other threads in between are passed over; nothing when the label is missing.
std::optional<Bytes> dump_after(const std::string &text, const std::string &label) {
    size_t at = text.find(label);
    if (at == std::string::npos)
        return std::nullopt;
    Bytes out;
    size_t pos = at + label.size();
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        std::string l = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        pos = end == std::string::npos ? text.size() : end + 1;
        if (l == "OK" || l == "OK.")
            return out;
        bool dump = l.size() >= 48 && l[2] == ' ' && isxdigit(uint8_t(l[0])) && isxdigit(uint8_t(l[1]));
        if (!dump)
            continue;
        for (size_t i = 0; i + 2 <= 48 && isxdigit(uint8_t(l[i])); i += 3)
            out.push_back(uint8_t(std::stoul(l.substr(i, 2), nullptr, 16)));
    }
    return out;
}

bool eventually(const std::function<bool()> &ok, std::chrono::milliseconds timeout) {
    auto until = Clock::now() + timeout;
    for (;;) {
        if (ok())
            return true;
        if (Clock::now() >= until)
            return false;
        std::this_thread::sleep_for(100ms);
    }
}

// A program of the enclosure with its shell on a pipe; its output goes to a
// log file of its own, which is read incrementally.
struct Program {
    std::string name;
    std::unique_ptr<ChildProcess> child; // a restart puts a new process in its place
    std::string out;

    void pump() {
        std::ifstream in(child->log(), std::ios::binary);
        in.seekg(std::streamoff(out.size()));
        std::string more((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        out += more;
    }
    size_t mark() {
        pump();
        return out.size();
    }
    std::string since(size_t from) {
        pump();
        return from < out.size() ? out.substr(from) : "";
    }
    bool wait_for(size_t from, const std::string &what, std::chrono::milliseconds timeout) {
        auto until = Clock::now() + timeout;
        for (;;) {
            pump();
            if (from <= out.size() && out.find(what, from) != std::string::npos)
                return true;
            if (Clock::now() >= until)
                return false;
            std::this_thread::sleep_for(5ms);
        }
    }
    bool send(const std::string &text) { return child->send(text); }

    // Runs one shell line and returns what it printed, fenced by IBDBG.
    std::string run(const std::string &line, std::chrono::milliseconds timeout = scaled(10s)) {
        size_t from = mark();
        if (!send(line + "\nIBDBG\n"))
            return "<" + name + ": input closed>";
        if (!wait_for(from, kFence, timeout))
            return "<" + name + ": no answer to " + line + ">\n" + since(from);
        size_t fence = out.find(kFence, from);
        return out.substr(from, fence - from);
    }
};

class WholeEnclosure : public ::testing::Test {
protected:
    void SetUp() override {
        if (access((kBuild + "/ibcontroller").c_str(), X_OK) != 0 ||
            access((kBuild + "/ibagent").c_str(), X_OK) != 0)
            GTEST_SKIP() << "ibcontroller and ibagent not built";
        dir_ = ibtest::make_temp_dir("enclosure");
        ASSERT_FALSE(dir_.empty());
        for (int i = 0; i < kNodes; i++)
            start_node(i);
        start(em_, {kBuild + "/ibagent"}, "em");
        start(client_, {kBuild + "/ibagent", "-c"}, "client");
        for (Program *p : all())
            ASSERT_TRUE(p->wait_for(0, "init complete", scaled(10s)))
                << p->name << " did not start:\n" << p->since(0);
    }

    void TearDown() override {
        for (Program *p : all()) {
            if (!p->child || p->child->pid() <= 0)
                continue;
            p->child->close_input(); // end of input ends a program with status 0
            int st = p->child->wait_exit(int(scaled(5s).count())); // killed when it runs out
            if (st == -1)
                ADD_FAILURE() << p->name << " did not end on end of input";
            else
                EXPECT_EQ(st, 0) << p->name << " ended with status " << st;
            EXPECT_FALSE(p->child->running()) << p->name;
        }
        // Every log, also those of processes the test killed and replaced.
        for (const std::string &log : logs_) {
            std::string text = ibtest::read_file(log);
            for (const char *report : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                                       "WARNING: ThreadSanitizer", "runtime error:", "Assertion `"})
                EXPECT_EQ(text.find(report), std::string::npos)
                    << log << " holds a report:\n" << text.substr(text.find(report), 4000);
        }
        if (dir_.empty())
            return;
        if (HasFailure()) {
            printf("logs kept in %s\n", dir_.c_str());
        } else {
            std::error_code ec;
            fs::remove_all(dir_, ec);
        }
    }

    void start(Program &p, const std::vector<std::string> &argv, const std::string &name) {
        std::string log = dir_ + "/" + name + "-" + std::to_string(logs_.size()) + ".log";
        p = Program{};
        p.name = name;
        p.child = std::make_unique<ChildProcess>();
        EXPECT_TRUE(p.child->start_logged(argv, log)) << name;
        logs_.push_back(log);
    }
    void start_node(int i) {
        start(nodes_[i], {kBuild + "/ibcontroller", "-n", node_name(i)}, "node-" + node_name(i));
    }
    std::vector<Program *> all() {
        std::vector<Program *> v;
        for (auto &n : nodes_)
            v.push_back(&n);
        v.push_back(&em_);
        v.push_back(&client_);
        return v;
    }

    // IBHANDSHAKE of all twelve nodes, then IBSTAT: every node INITIALIZED.
    void handshake_all(Program &agent) {
        std::string out = agent.run("IBHANDSHAKE 41 12", scaled(30s));
        EXPECT_EQ(count(out, "  OK\n"), size_t(kNodes)) << agent.name << ":\n" << out;
        EXPECT_EQ(count(out, "  Error"), 0u) << agent.name << ":\n" << out;
        out = agent.run("IBSTAT");
        for (int i = 0; i < kNodes; i++)
            EXPECT_NE(out.find("Client " + node_name(i) + ": version 1.1 INITIALIZED(OK) "),
                      std::string::npos)
                << agent.name << ", node " << node_name(i) << ":\n" << out;
    }
    bool all_initialized(Program &agent) {
        std::string out = agent.run("IBSTAT");
        return count(out, ": version 1.1 INITIALIZED(OK) ") == size_t(kNodes);
    }

    // The agent's cache of a block (IBCGET: nothing is sent to the node).
    std::optional<Bytes> cached(Program &agent, int i, int block) {
        return dump_after(agent.run("IBCGET " + node_name(i) + " " + std::to_string(block)),
                          "Block " + std::to_string(block) + "\n");
    }
    // The block as the node itself holds it (its own shell, block API).
    std::optional<Bytes> on_node(int i, int block) {
        return dump_after(nodes_[i].run("IBGET " + std::to_string(block)),
                          "Block " + std::to_string(block) + "\n");
    }
    bool set(Program &agent, int i, int block, const Bytes &value) {
        std::string out =
            agent.run("IBSET " + node_name(i) + " " + std::to_string(block) + " x " + hex_string(value));
        return out.find("\nOK") != std::string::npos && out.find("Error") == std::string::npos;
    }

    // Sends OCCUPIED (no state changes) to a node's proxy port until one is
    // answered; a request dropped from a full queue is sent again. It comes
    // from a port of the proxy's own side: below the EM range for the EM's,
    // any free (high) port for the CLIENT's.
    bool drained(uint16_t port) {
        int sd = ibtest::udp_bind(port < kClientNodeBase ? 4301 : 0);
        if (sd < 0)
            return false;
        auto until = Clock::now() + scaled(10s);
        bool answered = false;
        while (!answered && Clock::now() < until) {
            ibtest::udp_send(sd, port, ibtest::sealed({9}));
            Bytes rsp;
            uint16_t src = 0;
            auto resend = Clock::now() + 2s;
            while (!answered && Clock::now() < resend)
                answered = ibtest::udp_recv(sd, rsp, 200, &src) && src == port && rsp.size() == 35;
        }
        close(sd);
        return answered;
    }

    std::string dir_;
    std::vector<std::string> logs_;
    Program nodes_[kNodes];
    Program em_, client_;
};

// Both sides handshake all twelve nodes; each writes a block it owns on every
// node, and the other side's cache gets it only through the node's doorbell and
// the DIRTY answer that follows (IBCGET reads the cache and sends nothing).
TEST_F(WholeEnclosure, BothAgentsHandshakeTwelveNodesAndWritesCrossThroughDoorbells) {
    handshake_all(em_);
    handshake_all(client_);
    for (int i = 0; i < kNodes; i++) {
        std::string out = nodes_[i].run("IBCGET 0");
        EXPECT_NE(out.find("CLNT1: state INITIALIZED error OK"), std::string::npos) << out;
        EXPECT_NE(out.find("CLNT2: state INITIALIZED error OK"), std::string::npos) << out;
    }

    auto em_value = [](int i) { return Bytes{0xa5, uint8_t(i), uint8_t(node_id(i))}; };
    auto client_value = [](int i) { return Bytes{0x5a, uint8_t(node_id(i)), 0x00, uint8_t(i)}; };
    for (int i = 0; i < kNodes; i++) {
        EXPECT_TRUE(set(em_, i, 5, em_value(i))) << "node " << node_name(i);
        EXPECT_TRUE(set(client_, i, 6, client_value(i))) << "node " << node_name(i);
    }
    for (int i = 0; i < kNodes; i++) {
        SCOPED_TRACE("node " + node_name(i));
        EXPECT_EQ(on_node(i, 5), em_value(i));
        EXPECT_EQ(on_node(i, 6), client_value(i));
        std::optional<Bytes> seen;
        EXPECT_TRUE(eventually([&] { return (seen = cached(client_, i, 5)) == em_value(i); }, scaled(3s)))
            << "CLIENT's cache of block 5: " << show(seen);
        EXPECT_TRUE(eventually([&] { return (seen = cached(em_, i, 6)) == client_value(i); }, scaled(3s)))
            << "EM's cache of block 6: " << show(seen);
    }
}

// Datagrams of random length (0 to 100 bytes) and content, a quarter of them
// shaped like what the port expects (a request frame with a correct CRC, a
// response frame, a doorbell byte, a marked peer block), 2000 to each port of
// node 41 and of both agents, from source ports below, inside and above the
// nodes' port ranges, some of them the very ports of node 42. Afterwards every
// process is alive and the whole enclosure works again once the sides have
// handshaken: fresh READs, doorbells both ways, and node 41's peer blocks.
// Each phase is a step of the fixture with a check of its own.
class StormedEnclosure : public WholeEnclosure {
protected:
    // Both sides up on every node; 41 and 42 each other's peer (42 sends its
    // block at once when written).
    void peers_41_and_42() {
        handshake_all(em_);
        handshake_all(client_);
        ASSERT_NE(nodes_[0].run("IBSET 48 x 42").find("OK."), std::string::npos);
        ASSERT_NE(nodes_[1].run("IBSET 48 x 41").find("OK."), std::string::npos);
        size_t from = nodes_[0].mark();
        ASSERT_NE(nodes_[1].run("IBSET 255 x 0411223344").find("OK."), std::string::npos);
        ASSERT_TRUE(nodes_[0].wait_for(from, "PEER42 INITIALIZED", scaled(3s))) << nodes_[0].since(from);
    }

    // Every datagram of the storm goes out.
    void storm() {
        struct Source {
            const char *addr;
            uint16_t port;
        };
        const Source sources[] = {
            {"127.0.0.1", 0},    {"127.0.0.1", 4200}, {"127.0.0.1", 4500}, {"127.0.0.1", 5000},
            {"127.0.0.1", 6300}, {"127.0.0.1", 7000},
            // Node 42's own ports: answers, doorbells and peer blocks "from 42".
            {"127.0.0.2", uint16_t(kEmNodeBase + 0x42)}, {"127.0.0.2", uint16_t(kClientNodeBase + 0x42)},
            {"127.0.0.2", uint16_t(kDoorbellBase + 0x42)},
        };
        std::vector<std::unique_ptr<ibtest::RawSocket>> senders;
        for (const Source &s : sources) {
            senders.push_back(std::make_unique<ibtest::RawSocket>(s.port, s.addr));
            ASSERT_TRUE(senders.back()->bound()) << s.addr << ":" << s.port;
        }

        enum Kind { Request, Response, Doorbell, PeerBlock };
        struct Target {
            uint16_t port;
            Kind kind;
        };
        const Target targets[] = {
            {uint16_t(kEmNodeBase + 0x41), Request}, {uint16_t(kClientNodeBase + 0x41), Request},
            {uint16_t(kDoorbellBase + 0x41), PeerBlock},
            {4096, Response}, {5888, Doorbell}, // EM agent
            {5120, Response}, {6400, Doorbell}, // CLIENT agent
        };
        std::mt19937 rng(20261218);
        constexpr int kPerPort = 2000;
        size_t sent = 0;
        for (int round = 0; round < kPerPort; round++) {
            for (const Target &t : targets) {
                Bytes d(rng() % 101);
                for (auto &b : d)
                    b = uint8_t(rng());
                if (rng() % 4 == 0) {
                    switch (t.kind) {
                    case Request:  // an opcode and a correct CRC
                    case Response: // a status and a correct CRC
                        d.resize(std::max<size_t>(1, std::min<size_t>(d.size(), 67)));
                        d[0] = uint8_t(t.kind == Request ? 1 + rng() % 9 : rng() % 11);
                        d = ibtest::sealed(d);
                        break;
                    case Doorbell:
                        d.assign(1, uint8_t(1 + rng() % 255));
                        break;
                    case PeerBlock:
                        d.resize(std::max<size_t>(1, std::min<size_t>(d.size(), 7)));
                        d[0] |= 0x80;
                        break;
                    }
                }
                // A node's proxy takes a datagram from above or below its range for
                // the side whose ports those are, whichever proxy it reached: both
                // of node 41's proxies carry exchanges of both sides here.
                if (ibtest::udp_send(senders[rng() % senders.size()]->fd(), t.port, d))
                    sent++;
            }
            std::this_thread::sleep_for(300us);
        }
        EXPECT_EQ(sent, size_t(kPerPort) * std::size(targets));
    }

    void every_process_alive() {
        for (Program *p : all())
            ASSERT_TRUE(p->child->running()) << p->name << " died:\n" << p->since(0);
    }

    // A node's proxy works through what is queued on its port one datagram at
    // a time, long after the last one was sent: an answer to a request sent now
    // means everything before it has been dealt with.
    void proxies_drained() {
        for (uint16_t port : {uint16_t(kEmNodeBase + 0x41), uint16_t(kClientNodeBase + 0x41)})
            EXPECT_TRUE(drained(port)) << "port " << port << " never answered after the storm";
        std::this_thread::sleep_for(scaled(200ms));
    }

    // The storm played both sides to node 41, node 42 to the agents and to 41
    // as its peer, so states on both ends may be anything now, and what is
    // still queued on the agents' ports is taken for answers until it is used
    // up. Peer blocks with reset requests may have been stored on 41 (and, by
    // writes of its block 255, on 42). Clean self blocks replace them, but the
    // resets they scheduled stay pending for up to 15 s, and a side's read of
    // block 254 acknowledges one of them at a time (the board reset before the
    // CPU reset): brought forward to 200 ms, the CLIENT uninitialised again.
    // So the sides handshake, a little apart, until neither board has a reset
    // pending and every node is up on both ends.
    void both_sides_up_again() {
        ASSERT_NE(nodes_[0].run("IBSET 48 x 42").find("OK."), std::string::npos);
        ASSERT_NE(nodes_[0].run("IBSET 255 x 0411223344").find("OK."), std::string::npos);
        ASSERT_NE(nodes_[1].run("IBSET 255 x 0411223344").find("OK."), std::string::npos);
        auto until = Clock::now() + scaled(40s);
        int rounds = 0;
        bool up = false;
        while (!up && Clock::now() < until) {
            rounds++;
            std::this_thread::sleep_for(scaled(500ms));
            handshake_both();
            up = !reset_pending(0) && !reset_pending(1) && all_initialized(em_) && all_initialized(client_);
        }
        EXPECT_TRUE(up) << "still not up after " << rounds << " handshakes of all nodes (reset pending on 41: "
                        << reset_pending(0) << ", on 42: " << reset_pending(1) << "):\n"
                        << em_.run("IBSTAT") << client_.run("IBSTAT");
        printf("every node up on both sides after %d handshake(s) of all nodes\n", rounds);
    }
    // Bit 7 of the board status in the node's own self block.
    bool reset_pending(int i) {
        std::optional<Bytes> self = on_node(i, 255);
        return !self || self->size() < 7 || ((*self)[5] & 0x80);
    }
    void handshake_both() {
        em_.run("IBHANDSHAKE 41 12", scaled(30s));
        client_.run("IBHANDSHAKE 41 12", scaled(30s));
    }

    // A fresh READ of block 0 through both proxies of every node: a well-formed
    // answer every time, whose state record says the node and both sides are up.
    void fresh_reads_show_every_node_up() {
        ibtest::RawSocket em(4300);     // below the EM range: side 1
        ibtest::RawSocket client(7100); // above every range: side 2
        ASSERT_TRUE(em.bound());
        ASSERT_TRUE(client.bound());
        const Bytes up{1, 1, 128, 128, 128};
        for (int i = 0; i < kNodes; i++) {
            for (auto [sd, base] : {std::pair{&em, kEmNodeBase}, std::pair{&client, kClientNodeBase}}) {
                uint16_t port = uint16_t(base + node_id(i));
                SCOPED_TRACE("node " + node_name(i) + " port " + std::to_string(port));
                Bytes states;
                ASSERT_NO_FATAL_FAILURE(read_states(*sd, port, &states));
                EXPECT_EQ(states, up) << "version 1.1, CANMIC, EM and CLIENT INITIALIZED";
            }
        }
    }
    // One READ of block 0, checked as a frame; the five state bytes it starts with.
    void read_states(ibtest::RawSocket &side, uint16_t port, Bytes *states) {
        ASSERT_TRUE(side.send(port, ibtest::sealed({1, 0, 28})));
        // A late answer to something else is not this one.
        std::optional<Bytes> rsp = side.recv_from(port, int(scaled(1s).count()));
        ASSERT_TRUE(rsp) << "no answer";
        ASSERT_EQ(rsp->size(), 32u) << show(rsp);
        ASSERT_EQ(ibtest::kermit(*rsp), 0) << "CRC over the frame and its CRC is 0";
        ASSERT_EQ((*rsp)[0], 0) << "status";
        ASSERT_EQ((*rsp)[1], 28) << "length";
        *states = Bytes(rsp->begin() + 2, rsp->begin() + 7);
    }

    // Doorbells still cross both ways, on the stormed node and on another.
    void doorbells_cross() {
        for (int i : {0, kNodes - 1}) {
            SCOPED_TRACE("node " + node_name(i));
            Bytes em_value{0x0b, 0xad, 0xf0, 0x0d, uint8_t(i)}, client_value{0xc0, 0xff, 0xee, uint8_t(i)};
            ASSERT_TRUE(set(em_, i, 5, em_value));
            ASSERT_TRUE(set(client_, i, 6, client_value));
            std::optional<Bytes> seen;
            EXPECT_TRUE(eventually([&] { return (seen = cached(client_, i, 5)) == em_value; }, scaled(3s)))
                << "CLIENT's cache of block 5: " << show(seen);
            EXPECT_TRUE(eventually([&] { return (seen = cached(em_, i, 6)) == client_value; }, scaled(3s)))
                << "EM's cache of block 6: " << show(seen);
        }
    }

    // Node 41 still takes its peer's blocks (its stored copy, read without the
    // block's own read behaviour). Block 48, the peer's id, is the EM's: its
    // handshakes push back whatever of it the storm left in its cache (node 42's
    // included: the storm posed as 42 towards the EM), so the EM sets it on both.
    void peer_blocks_reach_41() {
        ASSERT_TRUE(set(em_, 0, 48, {0x42}));
        ASSERT_TRUE(set(em_, 1, 48, {0x41}));
        ASSERT_NE(nodes_[1].run("IBSET 255 x 04a1b2c3d4").find("OK."), std::string::npos);
        std::optional<Bytes> peer;
        EXPECT_TRUE(eventually(
            [&] {
                peer = dump_after(nodes_[0].run("IBCGET 254"), "Block 254:\n");
                return peer && peer->size() == 7 && Bytes(peer->begin() + 1, peer->begin() + 5) ==
                                                        Bytes{0xa1, 0xb2, 0xc3, 0xd4};
            },
            scaled(3s)))
            << "node 41's block 254: " << show(peer);
    }
};

TEST_F(StormedEnclosure, RandomDatagramStormStopsNothing) {
    ASSERT_NO_FATAL_FAILURE(peers_41_and_42());
    ASSERT_NO_FATAL_FAILURE(storm());
    ASSERT_NO_FATAL_FAILURE(every_process_alive());
    ASSERT_NO_FATAL_FAILURE(proxies_drained());
    ASSERT_NO_FATAL_FAILURE(every_process_alive());
    ASSERT_NO_FATAL_FAILURE(both_sides_up_again());
    ASSERT_NO_FATAL_FAILURE(fresh_reads_show_every_node_up());
    ASSERT_NO_FATAL_FAILURE(doorbells_cross());
    ASSERT_NO_FATAL_FAILURE(peer_blocks_reach_41());
}

// A board reset requested by the peer node is acknowledged when the CLIENT
// reads block 254: brought forward to 200 ms, the CLIENT uninitialised. The
// CLIENT handshakes again at once and reads block 254 again while the reset is
// pending; that read must not acknowledge it a second time (moving it later
// and dropping the CLIENT again, for ever, thousands of times a minute).
TEST_F(WholeEnclosure, PeerResetRequestDropsTheClientOnceAndItComesBackUp) {
    ASSERT_NE(nodes_[0].run("IBSET 48 x 42").find("OK."), std::string::npos);
    ASSERT_NE(nodes_[1].run("IBSET 48 x 41").find("OK."), std::string::npos);
    ASSERT_NE(nodes_[0].run("IBSET 255 x 0411223344").find("OK."), std::string::npos);
    size_t from = nodes_[0].mark();
    ASSERT_NE(nodes_[1].run("IBSET 255 x 0411223344").find("OK."), std::string::npos);
    ASSERT_TRUE(nodes_[0].wait_for(from, "PEER42 INITIALIZED", scaled(3s))) << nodes_[0].since(from);
    handshake_all(em_);
    handshake_all(client_);

    from = nodes_[0].mark();
    ASSERT_NE(nodes_[1].run("IBSET 255 x 0511223344").find("OK."), std::string::npos);
    ASSERT_TRUE(nodes_[0].wait_for(from, "Board reset in 15000 ms", scaled(3s))) << nodes_[0].since(from);
    // The CLIENT hears of the new block 254 by its doorbell and reads it.
    EXPECT_TRUE(nodes_[0].wait_for(from, "Board reset in 200 ms", scaled(3s))) << nodes_[0].since(from);
    std::this_thread::sleep_for(scaled(2s));
    std::string out = nodes_[0].since(from);
    EXPECT_LE(count(out, "CLIENT: IB UNINITIALIZED"), 2u) << out.substr(0, 4000);
    EXPECT_LE(count(out, "Board reset in 200 ms"), 2u) << out.substr(0, 4000);
    EXPECT_TRUE(eventually([&] { return all_initialized(client_); }, scaled(6s))) << client_.run("IBSTAT");
    out = nodes_[0].run("IBCGET 0");
    EXPECT_NE(out.find("CLNT2: state INITIALIZED error OK"), std::string::npos) << out;
    // And it stays up: nothing uninitialises it any more.
    from = nodes_[0].mark();
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(count(nodes_[0].since(from), "CLIENT: IB UNINITIALIZED"), 0u);
}

// IBRWTEST on both agents at once against all twelve nodes. Each writes a
// countdown into its block (EM 3, CLIENT 34) on every node during the second
// half of a round; the other counts, at every iteration of its next round,
// how often the final pattern is in its cache. The first round can have seen
// it at its very last iteration at most, so it reports all twelve nodes (a
// node not INITIALIZED would be left out); every later round must report none.
TEST_F(WholeEnclosure, ReadWriteTestOnBothAgentsReportsNoNodeLate) {
    handshake_all(em_);
    handshake_all(client_);
    // Rounds of 2 x 5 iterations (longer ones under the sanitizers, so that the
    // twelve writes of an iteration fit in it): three whole rounds, and the
    // time is up a fifth into the fourth, while it only reads (a round cut by
    // the total reports nothing and leaves the third's final patterns).
    const int iteration_ms = kSlow > 1 ? 250 : 125;
    const int total_s = 32 * iteration_ms / 1000;
    const std::string line =
        "IBRWTEST " + std::to_string(total_s) + " " + std::to_string(iteration_ms) + " 5\nIBDBG\n";
    size_t em_from = em_.mark(), client_from = client_.mark();
    ASSERT_TRUE(em_.send(line));
    ASSERT_TRUE(client_.send(line));
    ASSERT_TRUE(em_.wait_for(em_from, kFence, scaled(20s))) << em_.since(em_from);
    ASSERT_TRUE(client_.wait_for(client_from, kFence, scaled(20s))) << client_.since(client_from);

    for (auto [agent, from] : {std::pair{&em_, em_from}, std::pair{&client_, client_from}}) {
        SCOPED_TRACE(agent->name);
        std::string out = agent->since(from);
        out = out.substr(0, out.find(kFence));
        ASSERT_GE(count(out, "....\n"), 3u) << out;
        size_t first = out.find("....\n") + 5;
        size_t second = out.find("....\n", first);
        std::string round1 = out.substr(first, second - first);
        for (int i = 0; i < kNodes; i++)
            EXPECT_NE(round1.find("NodeID " + node_name(i) + " Read Test Pattern appeared only "),
                      std::string::npos)
                << round1;
        std::string later = out.substr(second);
        EXPECT_EQ(count(later, "appeared only"), 0u) << later;
        EXPECT_EQ(count(out, "Error"), 0u) << out;
    }
    // The last iteration of each side left countdown 0, the node and its block
    // on every node.
    for (int i = 0; i < kNodes; i++) {
        SCOPED_TRACE("node " + node_name(i));
        std::optional<Bytes> b3 = on_node(i, 3), b34 = on_node(i, 34);
        ASSERT_TRUE(b3 && b3->size() >= 6) << show(b3);
        ASSERT_TRUE(b34 && b34->size() >= 6) << show(b34);
        EXPECT_EQ(Bytes(b3->begin(), b3->begin() + 6), (Bytes{0, 0, 0, 0, uint8_t(node_id(i)), 3}));
        EXPECT_EQ(Bytes(b34->begin(), b34->begin() + 6), (Bytes{0, 0, 0, 0, uint8_t(node_id(i)), 34}));
    }
}

// Node 43 is killed and restarted while both agents keep writing blocks they
// own on all twelve nodes. The agents notice, handshake the new process and
// push what they own: afterwards, on every node, each side's cache of its own
// blocks, the node's content and the other side's cache agree, and the blocks
// written to 43 before it died are on the new process.
TEST_F(WholeEnclosure, NodeKilledAndRestartedUnderLoadLosesNothingTheAgentsOwn) {
    constexpr int kVictim = 2; // node 43
    handshake_all(em_);
    handshake_all(client_);
    const Bytes em_early{1, 2, 3, 4}, client_early{0x0a, 0x0b, 0x0c};
    ASSERT_TRUE(set(em_, kVictim, 5, em_early));
    ASSERT_TRUE(set(client_, kVictim, 6, client_early));

    struct Load {
        std::atomic<bool> on{true};
        std::thread thread;
        ~Load() { stop(); }
        void stop() {
            on = false;
            if (thread.joinable())
                thread.join();
        }
    } load;
    load.thread = std::thread([&] {
        for (unsigned i = 0; load.on; i++) {
            char line[64];
            snprintf(line, sizeof line, "IBSET %x 11 x %08x\n", node_id(int(i % kNodes)), 0x11000000u + i);
            em_.send(line);
            snprintf(line, sizeof line, "IBSET %x 12 x %08x\n", node_id(int(i % kNodes)), 0x12000000u + i);
            client_.send(line);
            std::this_thread::sleep_for(20ms);
        }
    });
    std::this_thread::sleep_for(600ms);
    nodes_[kVictim].child->stop(SIGKILL);
    std::this_thread::sleep_for(1s);
    start_node(kVictim);
    ASSERT_TRUE(nodes_[kVictim].wait_for(0, "init complete", scaled(10s))) << nodes_[kVictim].since(0);
    std::this_thread::sleep_for(2s);
    load.stop();
    // Whatever of the load is still queued on the shells is done first.
    for (Program *agent : {&em_, &client_})
        ASSERT_NE(agent->run("IBDBG", scaled(30s)).find("\n"), std::string::npos) << agent->name;

    // Blocks 11 and 12 on every node, 5 and 6 on the node that was killed.
    struct Owned {
        int node;
        int block;
        Program *owner, *other;
    };
    std::vector<Owned> owned{{kVictim, 5, &em_, &client_}, {kVictim, 6, &client_, &em_}};
    for (int i = 0; i < kNodes; i++) {
        owned.push_back({i, 11, &em_, &client_});
        owned.push_back({i, 12, &client_, &em_});
    }
    auto disagreements = [&] {
        std::string bad;
        for (const Owned &o : owned) {
            std::optional<Bytes> mine = cached(*o.owner, o.node, o.block), there = on_node(o.node, o.block),
                                 theirs = cached(*o.other, o.node, o.block);
            if (!mine || mine->empty() || mine != there || there != theirs)
                bad += "node " + node_name(o.node) + " block " + std::to_string(o.block) + ": " +
                       o.owner->name + "'s cache " + show(mine) + ", node " + show(there) + ", " +
                       o.other->name + "'s cache " + show(theirs) + "\n";
        }
        return bad;
    };
    std::string bad;
    EXPECT_TRUE(eventually([&] { return (bad = disagreements()).empty(); }, scaled(20s))) << bad;
    EXPECT_EQ(on_node(kVictim, 5), em_early) << "the EM's block 5 did not come back to node 43";
    EXPECT_EQ(on_node(kVictim, 6), client_early) << "the CLIENT's block 6 did not come back to node 43";
    EXPECT_TRUE(all_initialized(em_)) << em_.run("IBSTAT");
    EXPECT_TRUE(all_initialized(client_)) << client_.run("IBSTAT");
    std::string out = nodes_[kVictim].run("IBCGET 0");
    EXPECT_NE(out.find("CLNT1: state INITIALIZED error OK"), std::string::npos) << out;
    EXPECT_NE(out.find("CLNT2: state INITIALIZED error OK"), std::string::npos) << out;
}

} // namespace
