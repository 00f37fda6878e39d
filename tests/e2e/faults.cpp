// ctest: udp-ports
// Faults played by a real ibcontroller against a real ibagent: requests lost,
// answers late, twice or corrupted, a node that falls silent for a while, and
// peer blocks that stop coming. After each, the node's blocks and the agent's
// cache must hold what was written to them and nothing else.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "agent_process.h"
#include "controller_node.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string CONTROLLER = IB_BUILD_DIR "/ibcontroller";
const std::string AGENT = IB_BUILD_DIR "/ibagent";

ib_bytes text(const std::string &s) { return ib_bytes(s.begin(), s.end()); }

// Two plain EM blocks of the same size limit, so that one's answer taken for
// the other's would go unnoticed by any length check.
constexpr int BLOCK_A = 5;
constexpr int BLOCK_B = 11;

// A counter of one stream in what IBFAULT printed ("em: ...; 3 seen, 3 dropped, ..."),
// or -1 when it is not there.
long counter(const std::string &shown, const std::string &stream, const std::string &name) {
    size_t at = shown.find(stream + ": ");
    if (at == std::string::npos)
        return -1;
    std::string line = shown.substr(at, shown.find('\n', at) - at);
    size_t end = line.find(" " + name);
    if (end == std::string::npos)
        return -1;
    size_t begin = line.find_last_of(" ;,", end - 1);
    return std::stol(line.substr(begin + 1, end - begin - 1));
}

class Faults : public ::testing::Test {
protected:
    ControllerNode n41, n42;
    AgentProcess em;

    void start_nodes(const std::vector<std::string> &extra = {}) {
        ASSERT_TRUE(n41.start(CONTROLLER, 0x41, extra)) << n41.proc.output();
        ASSERT_TRUE(n42.start(CONTROLLER, 0x42)) << n42.proc.output();
        ASSERT_TRUE(em.up(AGENT, false)) << em.output();
        for (const char *id : {"41", "42"})
            ASSERT_TRUE(em.cmd(std::string("IBHANDSHAKE ") + id, "  OK\n", 5000)) << em.unread();
    }
    // Every node's own content for the two blocks, different on each node.
    void write_blocks() {
        for (const char *id : {"41", "42"}) {
            for (int b : {BLOCK_A, BLOCK_B}) {
                std::string line = "IBSET " + std::string(id) + " " + std::to_string(b) + " s " +
                                   content(id, b);
                ASSERT_TRUE(em.cmd(line, "OK\n")) << em.unread();
            }
        }
    }
    static std::string content(const std::string &id, int block) {
        return "N" + id + (block == BLOCK_A ? "AAA" : "BBB");
    }
    std::string fault(ControllerNode &n, const std::string &rule) { return n.run("IBFAULT " + rule); }

    // The agent's cache of a block: the bytes of "Block b" in IBCGET.
    ib_bytes cached(const std::string &id, int block) {
        std::string out = em.run("IBCGET " + id + " " + std::to_string(block));
        std::string label = "Block " + std::to_string(block) + "\n";
        size_t at = out.find(label);
        if (at == std::string::npos)
            return {};
        // The dump's first line: "XX XX ... " then the characters.
        ib_bytes bytes;
        std::string line = out.substr(at + label.size(), out.find('\n', at + label.size()) -
                                                             at - label.size());
        for (size_t i = 0; i + 2 <= line.size() && line[i] != ' ' && i < 48; i += 3)
            bytes.push_back(static_cast<uint8_t>(std::stoul(line.substr(i, 2), nullptr, 16)));
        return bytes;
    }
    // Node and cache hold each block's own content.
    void expect_blocks_intact() {
        for (ControllerNode *n : {&n41, &n42}) {
            std::string id = n == &n41 ? "41" : "42";
            for (int b : {BLOCK_A, BLOCK_B}) {
                SCOPED_TRACE("node " + id + " block " + std::to_string(b));
                EXPECT_EQ(n->stored(static_cast<uint8_t>(b)), text(content(id, b)))
                    << "node output:\n" << n->proc.output() << "\nagent output:\n" << em.output();
                EXPECT_EQ(cached(id, b), text(content(id, b)));
            }
        }
    }
    // Repeats `line` until its output holds `needle`.
    bool eventually(const std::string &line, const std::string &needle, int tries = 40) {
        for (int i = 0; i < tries; i++) {
            if (em.run(line, "OK\n", 1000).find(needle) != std::string::npos)
                return true;
            std::this_thread::sleep_for(250ms);
        }
        return false;
    }
};

TEST_F(Faults, EmDropPutsTheNodeInErrorAndOffLetsTheAgentHandshakeAgain) {
    start_nodes();
    write_blocks();
    ASSERT_NE(fault(n41, "em drop 100").find("OK."), std::string::npos);

    em.skip();
    size_t from = em.output().size();
    for (int i = 0; i < 6 && em.output().find("Client 41: INFOBLOCKS ERROR", from) == std::string::npos;
         i++)
        em.cmd("IBREAD 41 " + std::to_string(BLOCK_A), "Error: (", 3000);
    std::string seen = em.output().substr(from);
    EXPECT_NE(seen.find("Client 41: CANMIC communication failed 3 times in a row\n"), std::string::npos)
        << seen;
    EXPECT_NE(seen.find("Client 41: INFOBLOCKS ERROR (FW/HW FAILURE)\n"), std::string::npos) << seen;
    EXPECT_TRUE(em.cmd("IBSTAT", "Client 41: version 1.1 ERROR(")) << em.unread();
    EXPECT_TRUE(em.cmd("IBREAD 42 " + std::to_string(BLOCK_A), "OK\n")) << "node 42 has no fault";

    // Every EM request met the fault and none was answered; nothing else was touched.
    std::string shown = fault(n41, "");
    EXPECT_NE(shown.find("em: drop 100; "), std::string::npos) << shown;
    EXPECT_NE(shown.find("client: no fault; 0 seen"), std::string::npos) << shown;
    EXPECT_GE(counter(shown, "em", "seen"), 3) << shown;
    EXPECT_EQ(counter(shown, "em", "dropped"), counter(shown, "em", "seen")) << shown;

    ASSERT_NE(fault(n41, "off").find("OK."), std::string::npos);
    em.skip();
    ASSERT_TRUE(em.expect("WATCHDOG: Node id 41 in state ERROR, handshake initiated\n", 12000))
        << em.unread();
    EXPECT_TRUE(eventually("IBSTAT", "Client 41: version 1.1 INITIALIZED(OK)", 20)) << em.output();
    expect_blocks_intact();
}

TEST_F(Faults, MuteEndsByItselfAndTheNodeAnswersAgain) {
    start_nodes();
    write_blocks();
    ASSERT_NE(fault(n41, "all mute 1500").find("OK."), std::string::npos);
    auto muted = Clock::now();
    EXPECT_TRUE(em.cmd("IBREAD 41 " + std::to_string(BLOCK_A), "Error: (13/1)\n")) << em.unread();
    // The agent may have put the node in ERROR meanwhile (its own thread's
    // requests met the mute too); past the mute a handshake gets through.
    std::this_thread::sleep_until(muted + 2000ms);
    EXPECT_TRUE(em.cmd("IBHANDSHAKE 41", "  OK\n", 5000)) << em.unread();
    EXPECT_TRUE(em.cmd("IBREAD 41 " + std::to_string(BLOCK_A), "OK\n")) << em.unread();
    std::string shown = fault(n41, "");
    EXPECT_NE(shown.find("em: no fault; "), std::string::npos) << shown;
    EXPECT_GE(counter(shown, "em", "muted"), 1) << shown;
    EXPECT_EQ(counter(shown, "em", "seen"), counter(shown, "em", "muted")) << shown;
    expect_blocks_intact();
}

// Answers later than the agent waits must never be taken for the answers to
// later requests, to the same node or to another one.
class FaultDelays : public Faults, public ::testing::WithParamInterface<int> {};

TEST_P(FaultDelays, NoLateAnswerIsEverTaken) {
    const int delay = GetParam();
    start_nodes();
    write_blocks();
    ASSERT_NE(fault(n41, "em delay " + std::to_string(delay)).find("OK."), std::string::npos);

    const std::string a = std::to_string(BLOCK_A), b = std::to_string(BLOCK_B);
    for (const std::string &line :
         {"IBREAD 41 " + a, "IBREAD 41 " + b, "IBREAD 42 " + a, "IBREAD 41 " + a, "IBREAD 42 " + b,
          "IBREAD 41 " + b, "IBREAD 42 " + a, "IBREAD 42 " + b}) {
        SCOPED_TRACE(line);
        // Either answer is fine here; what the agent kept is checked below.
        std::string out = em.run(line + "\nIBDBG", "Infoblock Debug is ", 5000);
        EXPECT_TRUE(out.find("OK\n") != std::string::npos || out.find("Error: (") != std::string::npos)
            << out;
    }
    // Whatever was held back arrives meanwhile, and is dropped.
    ASSERT_NE(fault(n41, "off").find("OK."), std::string::npos);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay + 300));

    // A handshake pushes the agent's cache to the node: a poisoned cache would
    // now overwrite the node's blocks.
    ASSERT_TRUE(em.cmd("IBHANDSHAKE 41", "  OK\n", 5000)) << em.unread();
    for (const std::string &line : {"IBREAD 41 " + a, "IBREAD 41 " + b, "IBREAD 42 " + a})
        EXPECT_TRUE(em.cmd(line, "OK\n", 3000)) << line << "\n" << em.unread();
    expect_blocks_intact();
}

INSTANTIATE_TEST_SUITE_P(Ms, FaultDelays, ::testing::Values(50, 91, 150, 400));

TEST_F(Faults, CorruptAnswersFailTheirChecksumAndKeepTheCache) {
    start_nodes();
    write_blocks();
    // The node's own block changes; the agent has not fetched it.
    ASSERT_NE(n41.run("IBSET " + std::to_string(BLOCK_A) + " s NEWONE").find("OK."), std::string::npos);
    ASSERT_NE(fault(n41, "em corrupt 100").find("OK."), std::string::npos);

    em.skip();
    size_t from = em.output().size();
    EXPECT_TRUE(em.cmd("IBREAD 41 " + std::to_string(BLOCK_A), "Error: (")) << em.unread();
    std::string seen = em.output().substr(from);
    EXPECT_NE(seen.find("CHECKSUM ERROR\n"), std::string::npos) << seen;
    EXPECT_NE(seen.find("RESP: "), std::string::npos) << seen;
    EXPECT_EQ(cached("41", BLOCK_A), text(content("41", BLOCK_A))) << "the cache took a bad answer";
    std::string shown = fault(n41, "");
    EXPECT_GE(counter(shown, "em", "corrupted"), 1) << shown;

    ASSERT_NE(fault(n41, "off").find("OK."), std::string::npos);
    EXPECT_TRUE(em.cmd("IBREAD 41 " + std::to_string(BLOCK_A), "OK\n")) << em.unread();
    EXPECT_EQ(cached("41", BLOCK_A), text("NEWONE"));
    EXPECT_EQ(n41.stored(BLOCK_A), text("NEWONE"));
}

TEST_F(Faults, DuplicatedAnswersAreDropped) {
    start_nodes();
    write_blocks();
    ASSERT_NE(fault(n41, "em dup 100").find("OK."), std::string::npos);
    const std::string a = std::to_string(BLOCK_A), b = std::to_string(BLOCK_B);
    // Each second copy waits on the agent's socket when the next request goes
    // out: the pause between commands is there so that it has, on a loaded
    // machine too. (A copy still on its way when the next request goes out,
    // as inside a handshake, cannot be told from that request's answer.)
    for (const std::string &line : {"IBREAD 41 " + a, "IBREAD 41 " + b, "IBREAD 41 " + a,
                                    "IBREAD 42 " + b, "IBREAD 41 " + b}) {
        EXPECT_TRUE(em.cmd(line, "OK\n")) << line << "\n" << em.unread();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    std::string shown = fault(n41, "");
    EXPECT_GE(counter(shown, "em", "duplicated"), 4) << shown;
    ASSERT_NE(fault(n41, "off").find("OK."), std::string::npos);
    ASSERT_TRUE(em.cmd("IBHANDSHAKE 41", "  OK\n", 5000)) << em.unread();
    expect_blocks_intact();
}

TEST_F(Faults, CommandLineFaultsAndSeedAreInForceFromTheStart) {
    ControllerNode n;
    ASSERT_TRUE(n.start(CONTROLLER, 0x41, {"--fault", "em delay 150", "--fault", "all drop 5",
                                           "--seed", "77"}))
        << n.proc.output();
    std::string shown = n.run("IBFAULT");
    EXPECT_NE(shown.find("Fault seed 77\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find("em: drop 5 delay 150; 0 seen"), std::string::npos) << shown;
    EXPECT_NE(shown.find("client: drop 5; 0 seen"), std::string::npos) << shown;
    EXPECT_NE(shown.find("peer: drop 5; 0 seen"), std::string::npos) << shown;
}

// The verdict on a silent peer, at the node's time scale.
TEST(FaultPeers, PeerDropBringsTheSilentPeerVerdictAndOffBringsThePeerBack) {
    const std::vector<std::string> scaled = {"--time-scale", "20"};
    constexpr double SCALE = 20;
    ControllerNode a, b;
    ASSERT_TRUE(a.start(CONTROLLER, 0x5A, scaled)) << a.proc.output();
    ASSERT_TRUE(b.start(CONTROLLER, 0x5B, scaled)) << b.proc.output();
    ASSERT_NE(a.run("IBSET 48 x 5b").find("OK."), std::string::npos);
    ASSERT_NE(b.run("IBSET 48 x 5a").find("OK."), std::string::npos);
    ASSERT_NE(a.run("IBSET 255 x 0400000000").find("OK."), std::string::npos);
    a.proc.skip();
    ASSERT_NE(b.run("IBSET 255 x 0400000000").find("OK."), std::string::npos);
    ASSERT_TRUE(a.proc.expect("PEER5b INITIALIZED", 3000)) << a.proc.output();

    a.proc.skip();
    ASSERT_NE(a.run("IBFAULT peer drop 100").find("OK."), std::string::npos);
    auto dropped = Clock::now();
    // The last block heard came at most a watchdog period (5 s) before the
    // fault; the verdict comes 30 s after it.
    ASSERT_TRUE(a.proc.expect("PEER 5B: Missed heartbeat and will be uninitialized.\n",
                              static_cast<int>(40000 / SCALE)))
        << a.proc.unread();
    double took = std::chrono::duration<double>(Clock::now() - dropped).count() * SCALE;
    EXPECT_GE(took, 24.5) << "simulated seconds";
    EXPECT_LE(took, 36.0) << "simulated seconds";
    EXPECT_TRUE(a.proc.expect("PEER5b UNINITIALIZED", 2000)) << a.proc.unread();
    EXPECT_EQ(b.proc.output().find("Missed heartbeat"), std::string::npos)
        << "B still hears A:\n" << b.proc.output();
    std::string shown = a.run("IBFAULT");
    EXPECT_GE(counter(shown, "peer", "dropped"), 5) << shown;
    EXPECT_EQ(counter(shown, "em", "seen"), 0) << shown;

    a.proc.skip();
    ASSERT_NE(a.run("IBFAULT off").find("OK."), std::string::npos);
    EXPECT_TRUE(a.proc.expect("PEER5b INITIALIZED", static_cast<int>(8000 / SCALE) + 1000))
        << a.proc.unread();
}

struct BadOption {
    std::vector<std::string> args;
    const char *why;
};

TEST(FaultCommandLine, BadSpecsAreRefusedWithUsageAndStatus255) {
    const BadOption cases[] = {
        {{"--fault", "em drop 101"}, "--fault 'em drop 101': a share is 0 to 100 per cent"},
        {{"--fault", "nobody drop 1"}, "--fault 'nobody drop 1': the traffic is em, client, peer or all"},
        {{"--fault", ""}, "--fault '': no fault given"},
        {{"--fault", "em drop 30", "--fault", "em delay x"}, "--fault 'em delay x': a delay is 0 to 10000 ms"},
        {{"--seed", "-3"}, "--seed '-3': a seed is 0 to 4294967295"},
        {{"--seed", "4294967296"}, "--seed '4294967296': a seed is 0 to 4294967295"},
        {{"--fault"}, nullptr},
    };
    for (const BadOption &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
        std::vector<std::string> argv = {CONTROLLER};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        ChildProcess p;
        ASSERT_TRUE(p.start(argv, ChildProcess::Io::Pipe));
        EXPECT_EQ(p.wait_exit(), 255);
        p.drain(50);
        EXPECT_NE(p.output().find("    --fault <rule>"), std::string::npos) << p.output();
        EXPECT_EQ(p.output().find("Infoblock daemon init complete"), std::string::npos);
        if (c.why) {
            EXPECT_NE(p.error_output().find(c.why), std::string::npos) << p.error_output();
        }
    }
}

TEST(FaultShell, IbfaultIsListedAndBadSpecsPrintTheUsage) {
    ControllerNode n;
    ASSERT_TRUE(n.start(CONTROLLER, 0x41)) << n.proc.output();
    std::string help = n.run("HELP");
    EXPECT_NE(help.find("IBFAULT"), std::string::npos) << help;
    for (const char *bad : {"IBFAULT em", "IBFAULT em drop 101", "IBFAULT bogus 1 2",
                            "IBFAULT em drop 1 2"}) {
        std::string out = n.run(bad);
        EXPECT_NE(out.find("Usage: IBFAULT [off | seed <n> |"), std::string::npos) << bad << out;
        EXPECT_EQ(out.find("OK."), std::string::npos) << bad << out;
    }
    std::string shown = n.run("IBFAULT");
    EXPECT_NE(shown.find("em: no fault; 0 seen"), std::string::npos) << shown;
    EXPECT_NE(n.run("ibfault em drop 30").find("OK."), std::string::npos);
    EXPECT_NE(n.run("IBFAULT").find("em: drop 30; "), std::string::npos);
}

}  // namespace
