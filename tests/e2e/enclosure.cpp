// ctest: udp-ports
// A whole enclosure of real processes: twelve ibcontroller nodes and both
// ibagent sides. Each test starts its own enclosure and leaves no process
// behind. These are the few end-to-end checks that run on the real clock.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "subprocess.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string kBuild = IB_BUILD_DIR;

// A program with its shell on a pipe; its output is read back from its log.
struct Program {
    ibtest::Child child;
    std::string name;

    // Sends one shell line and waits until the output after it contains `until`
    // (or `timeout` passes); returns that output.
    std::string command(const std::string &line, const std::string &until,
                        std::chrono::milliseconds timeout = 5s) {
        size_t from = ibtest::read_file(child.log).size();
        ibtest::send_input(child, line + "\n");
        return wait(from, until, timeout);
    }
    std::string wait(size_t from, const std::string &until, std::chrono::milliseconds timeout) {
        auto end = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            std::string log = ibtest::read_file(child.log);
            std::string tail = log.size() > from ? log.substr(from) : "";
            if (tail.find(until) != std::string::npos || std::chrono::steady_clock::now() >= end)
                return tail;
            std::this_thread::sleep_for(5ms);
        }
    }
    size_t log_size() const { return ibtest::read_file(child.log).size(); }
};

size_t count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1))
        n++;
    return n;
}

std::string hex(int id) {
    char b[8];
    snprintf(b, sizeof b, "%x", id);
    return b;
}

class WholeEnclosure : public ::testing::Test {
protected:
    void SetUp() override {
        if (access((kBuild + "/ibcontroller").c_str(), X_OK) != 0 ||
            access((kBuild + "/ibagent").c_str(), X_OK) != 0)
            GTEST_SKIP() << "ibcontroller and ibagent not built";
        dir_ = ibtest::make_temp_dir("enclosure");
        for (int i = 0; i < 12; i++)
            start_node(i);
        em_ = start({kBuild + "/ibagent"}, "em");
        client_ = start({kBuild + "/ibagent", "-c"}, "client");
        for (auto *p : all())
            ASSERT_TRUE(ibtest::wait_for_text(p->child.log, "init complete", 10000))
                << p->name << " did not start:\n" << ibtest::read_file(p->child.log);
    }

    void TearDown() override {
        for (auto *p : all()) {
            ibtest::close_input(p->child); // end of input ends a shell with status 0
            int st = ibtest::wait_exit(p->child, 3000);
            if (st == -1)
                ibtest::stop(p->child, SIGKILL);
            EXPECT_FALSE(ibtest::alive(p->child)) << p->name;
        }
        if (!HasFailure() && !dir_.empty()) {
            std::error_code ec;
            fs::remove_all(dir_, ec);
        } else if (!dir_.empty()) {
            printf("logs kept in %s\n", dir_.c_str());
        }
    }

    Program start(const std::vector<std::string> &argv, const std::string &name) {
        Program p;
        p.name = name;
        p.child = ibtest::spawn(argv, dir_ + "/" + name + ".log");
        return p;
    }
    void start_node(int i) {
        nodes_[i] = start({kBuild + "/ibcontroller", "-n", hex(0x41 + i)}, "node-" + hex(0x41 + i));
    }

    std::vector<Program *> all() {
        std::vector<Program *> v;
        for (auto &n : nodes_)
            v.push_back(&n);
        v.push_back(&em_);
        v.push_back(&client_);
        return v;
    }

    void handshake_all(Program &agent) {
        size_t from = agent.log_size();
        ibtest::send_input(agent.child, "IBHANDSHAKE 41 12\n");
        std::string out;
        auto until = std::chrono::steady_clock::now() + 15s;
        while (count(out, "\n  OK") + count(out, "  Error") < 12 &&
               std::chrono::steady_clock::now() < until)
            out = agent.wait(from, "\x01", 20ms);
        EXPECT_EQ(count(out, "\n  OK"), 12u) << agent.name << ":\n" << out;
        out = agent.command("IBSTAT", "Client 4c:");
        EXPECT_EQ(count(out, "INITIALIZED(OK)") - count(out, "UNINITIALIZED(OK)"), 12u)
            << agent.name << ":\n" << out;
    }

    // What IBGET prints for a block of a node, as the agent reads it now.
    std::string get(Program &agent, const std::string &node, int block) {
        return agent.command("IBGET " + node + " " + std::to_string(block), "OK", 3s);
    }

    // Polls IBGET until its output shows `want`, with other commands possibly
    // running on the same shell; false after `timeout`.
    bool get_until(Program &agent, const std::string &node, int block, const std::string &want,
                   std::chrono::seconds timeout) {
        auto until = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < until) {
            size_t from = agent.log_size();
            ibtest::send_input(agent.child, "IBGET " + node + " " + std::to_string(block) + "\n");
            if (agent.wait(from, want, 1s).find(want) != std::string::npos)
                return true;
            std::this_thread::sleep_for(300ms);
        }
        return false;
    }

    std::string dir_;
    Program nodes_[12];
    Program em_, client_;
};

TEST_F(WholeEnclosure, BothAgentsHandshakeTwelveNodesAndSeeEachOthersBlocks) {
    handshake_all(em_);
    handshake_all(client_);
    // Each side writes a block it owns on every node; the other side reads it back.
    for (int i = 0; i < 12; i++) {
        std::string node = hex(0x41 + i);
        char value[16];
        snprintf(value, sizeof value, "a5%02x%02x", i, 0x41 + i);
        EXPECT_NE(em_.command("IBSET " + node + " 5 x " + value, "OK").find("OK"), std::string::npos);
        EXPECT_NE(client_.command("IBSET " + node + " 6 x 5a" + node, "OK").find("OK"),
                  std::string::npos);
    }
    for (int i = 0; i < 12; i++) {
        std::string node = hex(0x41 + i);
        char want[32];
        snprintf(want, sizeof want, "A5 %02X %02X", i, 0x41 + i);
        EXPECT_NE(get(client_, node, 5).find(want), std::string::npos) << "node " << node;
        snprintf(want, sizeof want, "5A %02X", 0x41 + i);
        EXPECT_NE(get(em_, node, 6).find(want), std::string::npos) << "node " << node;
    }
}

// A few thousand datagrams of random length and content to every port of node A
// and of both agents, from ports inside and outside the nodes' range. Afterwards
// every process is alive and the enclosure still works.
TEST_F(WholeEnclosure, RandomDatagramStormStopsNothing) {
    handshake_all(em_);
    handshake_all(client_);
    std::vector<int> senders;
    for (uint16_t port : {0, 4200, 4500, 5000, 6300, 7000})
        senders.push_back(ibtest::udp_bind(port));
    for (int sd : senders)
        ASSERT_GE(sd, 0);
    const uint16_t targets[] = {4417, 4929, 6209, 4096, 5120, 5888, 6400};
    std::mt19937 rng(20261218);
    size_t sent = 0;
    for (int round = 0; round < 500; round++) {
        for (uint16_t to : targets) {
            std::vector<uint8_t> d(rng() % 100);
            for (auto &b : d)
                b = uint8_t(rng());
            // Some look like frames: a known opcode and a correct CRC.
            if (!d.empty() && rng() % 4 == 0) {
                d[0] = uint8_t(1 + rng() % 9);
                d.resize(std::min<size_t>(d.size(), 67));
                d = ibtest::sealed(d);
            }
            ibtest::udp_send(senders[rng() % senders.size()], to, d);
            sent++;
        }
        if (round % 50 == 0)
            std::this_thread::sleep_for(2ms);
    }
    for (int sd : senders)
        close(sd);
    EXPECT_EQ(sent, 3500u);
    std::this_thread::sleep_for(300ms);
    for (auto *p : all())
        ASSERT_TRUE(ibtest::alive(p->child)) << p->name << " died:\n"
                                             << ibtest::read_file(p->child.log);

    // The nodes still answer a well-formed request with a well-formed response.
    int sd = ibtest::udp_bind(0);
    for (int i = 0; i < 12; i++) {
        std::vector<uint8_t> rsp;
        uint16_t node_port = uint16_t(4864 + 0x41 + i);
        ASSERT_TRUE(ibtest::udp_send(sd, node_port, ibtest::sealed({9})));
        ASSERT_TRUE(ibtest::udp_recv(sd, rsp, 500)) << "node " << hex(0x41 + i) << " silent";
        ASSERT_EQ(rsp.size(), 35u);
        EXPECT_EQ(ibtest::kermit(rsp), 0) << "CRC over the frame and its CRC is 0";
    }
    close(sd);
    // The storm's datagrams still queued on the agents' sockets are taken for
    // answers (an agent drops at most 64 stale ones before each request), so the
    // first exchanges after it may fail; one pass of handshakes drains them.
    for (Program *agent : {&em_, &client_}) {
        ibtest::send_input(agent->child, "IBHANDSHAKE 41 12\n");
        agent->command("IBSTAT", "Client 4c:", 15s); // runs once the handshakes are done
    }
    // Both agents still handshake, write and read through the storm-hit node.
    handshake_all(em_);
    handshake_all(client_);
    EXPECT_NE(em_.command("IBSET 41 5 x 0badf00d", "OK").find("OK"), std::string::npos);
    EXPECT_NE(get(client_, "41", 5).find("0B AD F0 0D"), std::string::npos);
}

// IBRWTEST on both agents at once: each writes a countdown into its block on
// every node, the other counts how often the final pattern reached its cache.
// The first round has nothing from the other side yet; after it, no node may be
// reported late.
TEST_F(WholeEnclosure, ReadWriteTestOnBothAgentsReportsNoNodeLate) {
    handshake_all(em_);
    handshake_all(client_);
    size_t em_from = em_.log_size(), cl_from = client_.log_size();
    // Rounds of 2 x 5 iterations of 100 ms while less than 3 s have passed: 3 rounds.
    ibtest::send_input(em_.child, "IBRWTEST 3 100 5\n");
    ibtest::send_input(client_.child, "IBRWTEST 3 100 5\n");
    auto rounds = [](Program &p, size_t from) {
        std::string out;
        auto until = std::chrono::steady_clock::now() + 20s;
        while (count(out, "....\n") < 3 && std::chrono::steady_clock::now() < until)
            out = p.wait(from, "\x01", 50ms);
        return p.wait(from, "\x01", 100ms); // the last round's report lines
    };
    std::string em = rounds(em_, em_from);
    std::string cl = rounds(client_, cl_from);
    for (const std::string *out : {&em, &cl}) {
        ASSERT_GE(count(*out, "....\n"), 3u) << *out;
        // A round prints "...." and then its late nodes: skip the first round's.
        size_t second = out->find("....\n", out->find("....\n") + 5);
        EXPECT_EQ(count(out->substr(second), "appeared only"), 0u) << *out;
        EXPECT_EQ(count(*out, "Error"), 0u) << *out;
    }
}

// Node C is killed and restarted while both agents keep writing to every node.
// The agents notice, handshake it again and push what they own, so each side
// reads the other's block on the new node process.
TEST_F(WholeEnclosure, NodeKilledAndRestartedUnderLoadLosesNothingTheAgentsOwn) {
    handshake_all(em_);
    handshake_all(client_);
    EXPECT_NE(em_.command("IBSET 43 5 x 01020304", "OK").find("OK"), std::string::npos);
    EXPECT_NE(client_.command("IBSET 43 6 x 0a0b0c", "OK").find("OK"), std::string::npos);
    ASSERT_TRUE(get_until(client_, "43", 5, "01 02 03 04", 3s));
    ASSERT_TRUE(get_until(em_, "43", 6, "0A 0B 0C", 3s));

    // Load: each side writes another block of its own on all twelve nodes.
    std::atomic<bool> load{true};
    std::thread writer([&] {
        for (int i = 0; load; i++) {
            char line[64];
            snprintf(line, sizeof line, "IBSET %x 11 x %08x\n", 0x41 + i % 12, i);
            ibtest::send_input(em_.child, line);
            snprintf(line, sizeof line, "IBSET %x 12 x %08x\n", 0x41 + i % 12, i);
            ibtest::send_input(client_.child, line);
            std::this_thread::sleep_for(20ms);
        }
    });
    std::this_thread::sleep_for(500ms);
    ibtest::stop(nodes_[2].child, SIGKILL);
    std::this_thread::sleep_for(500ms);
    start_node(2);
    ASSERT_TRUE(ibtest::wait_for_text(nodes_[2].child.log, "init complete", 10000));

    // The new node process knows nothing: both blocks can only come back through
    // the agents' own handshakes, without anyone typing IBHANDSHAKE.
    bool em_block = get_until(client_, "43", 5, "01 02 03 04", 40s);
    bool client_block = get_until(em_, "43", 6, "0A 0B 0C", 20s);
    load = false;
    writer.join();
    EXPECT_TRUE(em_block) << "the EM's block 5 never came back to node 43";
    EXPECT_TRUE(client_block) << "the CLIENT's block 6 never came back to node 43";
    for (auto *p : all())
        EXPECT_TRUE(ibtest::alive(p->child)) << p->name;
}

} // namespace
