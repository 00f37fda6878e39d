// ctest: udp-ports
// The programs at --time-scale 20: the watchdog scenarios that take 30 to 35 s
// at scale 1 end within two seconds, with the verdicts of scale 1; the
// transport keeps its real-time limits; the option's refusals; the scale shown.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "controller_node.h"
#include "frame.h"
#include "subprocess.h"
#include "udp.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const std::string CONTROLLER = IB_BUILD_DIR "/ibcontroller";
const std::string AGENT = IB_BUILD_DIR "/ibagent";
const std::vector<std::string> SCALE_20 = {"--time-scale", "20"};
const std::string SCALE_LINE = "Time scale: 20 (periods and limits run 20 times faster)\n";
constexpr uint8_t NODE = 0x41;

// A verdict 30 to 35 simulated seconds after its party fell silent (the 29990
// ms limit, judged at the next 5 s tick) comes 1.5 to 1.75 s later at scale 20.
// Above, room for a busy machine; a program at scale 1 would take 30 s, one
// whose waits were not scaled 5 s or more.
constexpr double VERDICT_MIN_S = 1.45;
constexpr double VERDICT_MAX_S = 3.0;

double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// The "timestamp N" of the block 0 listing line that starts with `label`.
long listed_timestamp(const std::string &listing, const std::string &label) {
    size_t at = listing.find(label);
    if (at == std::string::npos)
        return -1;
    size_t ts = listing.find("timestamp ", at);
    size_t eol = listing.find('\n', at);
    if (ts == std::string::npos || ts > eol)
        return -1;
    return std::stol(listing.substr(ts + 10, eol - ts - 10));
}

// ---- the option --------------------------------------------------------------

struct OptionCase {
    const char *name;
    std::vector<std::string> args;
    int status;
    const char *error; // on standard error; nullptr for none of ours
};

const OptionCase OPTION_CASES[] = {
    {"Zero", {"--time-scale", "0"}, 255,
     "--time-scale takes a whole number from 1 to 1000, not '0'\n"},
    {"AboveMax", {"--time-scale", "1001"}, 255, "not '1001'\n"},
    {"Negative", {"--time-scale", "-3"}, 255, "not '-3'\n"},
    {"TrailingJunk", {"--time-scale=20x"}, 255, "not '20x'\n"},
    {"Fraction", {"--time-scale", "2.5"}, 255, "not '2.5'\n"},
    {"Empty", {"--time-scale="}, 255, "not ''\n"},
    {"Missing", {"--time-scale"}, 255, nullptr},
    {"MaxThenHelp", {"--time-scale", "1000", "-h"}, 0, nullptr},
    {"OneThenHelp", {"--time-scale=1", "-h"}, 0, nullptr},
};

class TimeScaleOption : public ::testing::TestWithParam<std::tuple<std::string, OptionCase>> {};

TEST_P(TimeScaleOption, RefusedLikeAnUnknownOptionOrAccepted) {
    const auto &[program, c] = GetParam();
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ChildProcess p;
    ASSERT_TRUE(p.start(argv, ChildProcess::Io::Pipe));
    EXPECT_EQ(p.wait_exit(5000), c.status) << p.output();
    p.drain(50);
    EXPECT_NE(p.output().find("    --time-scale <1..1000>       "), std::string::npos)
        << "no usage:\n" << p.output();
    EXPECT_EQ(p.output().find("init complete"), std::string::npos) << p.output();
    std::string err = p.error_output();
    if (c.error)
        EXPECT_NE(err.find(c.error), std::string::npos) << "standard error:\n" << err;
    else
        EXPECT_EQ(err.find("--time-scale takes"), std::string::npos) << err;
}

INSTANTIATE_TEST_SUITE_P(
    BothPrograms, TimeScaleOption,
    ::testing::Combine(::testing::Values(CONTROLLER, AGENT), ::testing::ValuesIn(OPTION_CASES)),
    [](const auto &info) {
        return std::string(std::get<0>(info.param) == CONTROLLER ? "Node" : "Agent") +
               std::get<1>(info.param).name;
    });

// The banner and the status listings say the scale, so that programs at
// different scales can be told apart; at scale 1 nothing is added.
TEST(TimeScaleShown, InTheBannersAndTheStateListings) {
    ControllerNode node;
    ASSERT_TRUE(node.start(CONTROLLER, NODE, SCALE_20)) << node.proc.output();
    EXPECT_NE(node.proc.output().find(SCALE_LINE), std::string::npos) << node.proc.output();
    std::string block0 = node.run("IBCGET 0");
    EXPECT_NE(block0.find("Version: 1.1\n" + SCALE_LINE + "CANMIC: "), std::string::npos) << block0;

    ChildProcess agent;
    ASSERT_TRUE(agent.start({AGENT, "--time-scale=20"}, ChildProcess::Io::Pipe));
    ASSERT_TRUE(agent.expect("Infoblock daemon init complete")) << agent.output();
    EXPECT_NE(agent.output().find(SCALE_LINE), std::string::npos) << agent.output();
    agent.skip();
    agent.send("IBSTAT\n");
    EXPECT_TRUE(agent.expect(SCALE_LINE + "Client 41: ")) << agent.unread();

    ControllerNode plain;
    ASSERT_TRUE(plain.start(CONTROLLER, 0x42)) << plain.proc.output();
    EXPECT_EQ(plain.proc.output().find("Time scale"), std::string::npos) << plain.proc.output();
    block0 = plain.run("IBCGET 0");
    EXPECT_EQ(block0.find("Time scale"), std::string::npos) << block0;
}

// scripts/enclosure -t N hands the scale to every program it starts.
TEST(EnclosureScript, TimeScaleReachesEveryProgram) {
    const std::string script = std::string(IB_SOURCE_DIR) + "/scripts/enclosure -B --build-dir " +
                               IB_BUILD_DIR + " -n 1";
    std::string dir = ibtest::make_temp_dir("tscale-enclosure");
    {
        FILE *f = fopen((dir + "/em.txt").c_str(), "w");
        ASSERT_TRUE(f);
        fputs("IBSTAT\n", f);
        fclose(f);
    }
    int status = 0;
    std::string out = ibtest::run(
        script + " -c -t 20 -l " + dir + "/logs -f " + dir + "/em.txt 2>&1", &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find(SCALE_LINE + "Client 41: "), std::string::npos) << out;
    for (const char *log : {"/logs/node-41.log", "/logs/client.log"}) {
        std::string text = ibtest::read_file(dir + log);
        EXPECT_NE(text.find(SCALE_LINE), std::string::npos) << log << ":\n" << text;
    }

    for (const char *bad : {"0", "1001", "20x", "99999999999"}) {
        out = ibtest::run(script + " -t " + bad + " -l " + dir + "/logs2 -f " + dir + "/em.txt 2>&1",
                          &status);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << bad << ": " << out;
        EXPECT_NE(out.find("enclosure: --time-scale takes 1 to 1000"), std::string::npos) << out;
        EXPECT_EQ(out.find("node 0x41"), std::string::npos) << "started a node at " << bad;
    }
}

// IBWAIT counts simulated milliseconds: 4000 of them are 200 real ones at
// scale 20, so a command file waits as long for a verdict at every scale.
class IbwaitAtScale20 : public ::testing::TestWithParam<std::string> {};

TEST_P(IbwaitAtScale20, WaitsTheScaledShareOfItsMilliseconds) {
    std::vector<std::string> argv = {GetParam()};
    if (GetParam() == CONTROLLER)
        argv.insert(argv.end(), {"-n", "41"});
    argv.insert(argv.end(), SCALE_20.begin(), SCALE_20.end());
    ChildProcess p;
    ASSERT_TRUE(p.start(argv, ChildProcess::Io::Pipe));
    ASSERT_TRUE(p.expect("init complete")) << p.output();
    p.skip();
    auto t0 = Clock::now();
    p.send("IBWAIT 4000\nIBDBG\n");
    ASSERT_TRUE(p.expect("Infoblock Debug is", 5000)) << p.unread();
    double took = seconds_since(t0);
    EXPECT_GE(took, 0.19);
    EXPECT_LT(took, 2.0) << "waited the simulated milliseconds in real time";
}

INSTANTIATE_TEST_SUITE_P(BothPrograms, IbwaitAtScale20, ::testing::Values(CONTROLLER, AGENT),
                         [](const auto &info) {
                             return std::string(info.param == CONTROLLER ? "Node" : "Agent");
                         });

// ---- the node's verdicts on a silent side --------------------------------------

struct SilentSide {
    const char *name;
    uint8_t side;
    bool stopinit; // false: the handshake is left unfinished
    const char *verdict;
    const char *listed; // the side's line in the block 0 listing
};

class NodeAtScale20 : public ::testing::TestWithParam<SilentSide> {};

TEST_P(NodeAtScale20, SilentSideIsPutInErrorAfter30To35SimulatedSeconds) {
    const SilentSide &c = GetParam();
    ControllerNode node;
    ASSERT_TRUE(node.start(CONTROLLER, NODE, SCALE_20)) << node.proc.output();
    UdpSide side;
    ASSERT_TRUE(side.open(c.side, c.side == 1 ? 4300 : 0));
    ib_bytes rsp = side.transact(NODE, IB_OP_STARTINIT, {});
    ASSERT_EQ(rsp.size(), 3u);
    ASSERT_EQ(rsp[0], 0);
    if (c.stopinit) {
        rsp = side.transact(NODE, IB_OP_STOPINIT, {0});
        ASSERT_EQ(rsp.size(), 3u);
        ASSERT_EQ(rsp[0], 0);
    }
    auto last = Clock::now();
    long before = listed_timestamp(node.run("IBCGET 0"), c.listed);
    ASSERT_GE(before, 0);

    ASSERT_TRUE(node.proc.expect(c.verdict, 10000)) << node.proc.unread();
    double took = seconds_since(last);
    EXPECT_GE(took, VERDICT_MIN_S);
    EXPECT_LE(took, VERDICT_MAX_S);

    // The verdict of scale 1, and block 0's time stamps in simulated time:
    // the error's stamp is 30 to 35 simulated seconds after the last request.
    std::string block0 = node.run("IBCGET 0");
    EXPECT_NE(block0.find(std::string(c.listed) + " state ERROR error FW/HW FAILURE"),
              std::string::npos)
        << block0;
    long after = listed_timestamp(block0, c.listed);
    EXPECT_GE(after - before, 29990) << block0;
    EXPECT_LE(after - before, static_cast<long>(VERDICT_MAX_S * 20000)) << block0;
}

INSTANTIATE_TEST_SUITE_P(
    Verdicts, NodeAtScale20,
    ::testing::Values(
        SilentSide{"EmMissedHeartbeat", 1, true, "CLIENT 01: Missed heartbeat and might be dead.\n",
                   "CLNT1:"},
        SilentSide{"ClientMissedHeartbeat", 2, true,
                   "CLIENT 02: Missed heartbeat and might be dead.\n", "CLNT2:"},
        SilentSide{"EmUnfinishedHandshake", 1, false,
                   "Client 01: Not completing handshake fast enough.\n", "CLNT1:"}),
    [](const auto &info) { return std::string(info.param.name); });

// The EM's STOPINIT rings the CLIENT's doorbell at every step for 5 simulated
// seconds, a quarter of a second at scale 20, however long the EM goes on.
TEST(NodeAtScale20Doorbell, ClientsForcedDoorbellWindowIsScaled) {
    ControllerNode node;
    ASSERT_TRUE(node.start(CONTROLLER, NODE, SCALE_20)) << node.proc.output();
    ibtest::RawSocket client_doorbell(6400);
    ASSERT_TRUE(client_doorbell.bound());
    UdpSide em;
    ASSERT_TRUE(em.open(1, 4300));
    ASSERT_TRUE(em.handshake(NODE));
    auto stopinit = Clock::now();

    std::vector<double> rings;
    while (seconds_since(stopinit) < 1.5) {
        ASSERT_FALSE(em.transact(NODE, IB_OP_READ, {0, 28}).empty());
        while (client_doorbell.recv(20))
            rings.push_back(seconds_since(stopinit));
    }
    ASSERT_FALSE(rings.empty()) << "the EM's STOPINIT did not ring the CLIENT";
    EXPECT_LE(rings.back(), 0.75) << rings.size() << " rings, the last " << rings.back()
                                  << " s after STOPINIT";
}

// IBHANG's milliseconds are real at every scale: they are weighed against the
// 90 ms a side waits for its answer, so a hang of 400 still costs the answer.
TEST(NodeAtScale20Hang, IbhangLastsRealMilliseconds) {
    ControllerNode node;
    ASSERT_TRUE(node.start(CONTROLLER, NODE, SCALE_20)) << node.proc.output();
    UdpSide em;
    ASSERT_TRUE(em.open(1, 4300));
    ASSERT_TRUE(em.handshake(NODE));
    node.run("IBHANG 400");
    auto t0 = Clock::now();
    EXPECT_TRUE(em.transact(NODE, IB_OP_READ, {0, 28}, 300).empty()) << "answered during the hang";
    ASSERT_TRUE(node.proc.expect("*** RESUMING ... ***", 3000)) << node.proc.unread();
    EXPECT_GE(seconds_since(t0), 0.35);
    EXPECT_FALSE(em.transact(NODE, IB_OP_READ, {0, 28}).empty()) << "no answer after the hang";
}

// ---- the agent and a real node, both at scale 20 ---------------------------------

class AgentAtScale20 : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(node.start(CONTROLLER, NODE, SCALE_20)) << node.proc.output();
        // -v: the client thread's steps show in the output.
        std::vector<std::string> argv = {AGENT, "-v"};
        argv.insert(argv.end(), SCALE_20.begin(), SCALE_20.end());
        ASSERT_TRUE(agent.start(argv, ChildProcess::Io::Pipe));
        ASSERT_TRUE(agent.expect("Infoblock daemon init complete")) << agent.output();
        agent.send("IBHANDSHAKE 41\n");
        // The agent's own trace lines come between the two.
        ASSERT_TRUE(agent.expect("Handshake with node id 41\n")) << agent.unread();
        ASSERT_TRUE(agent.expect("  OK\n")) << agent.unread();
        handshaken = Clock::now();
        ASSERT_TRUE(node.proc.expect("EM: IB INITIALIZED")) << node.proc.output();
    }
    // What the agent prints for `line` up to the end of the line holding `needle`.
    std::string agent_says(const std::string &line, const std::string &needle) {
        agent.skip();
        size_t from = agent.output().size();
        agent.send(line + "\n");
        if (agent.expect(needle))
            agent.expect("\n");
        return agent.output().substr(from);
    }
    ControllerNode node;
    ChildProcess agent;
    Clock::time_point handshaken;
};

// Idle for 70 simulated seconds, two silence limits: the node rings the EM's
// doorbell after 10 s of silence, the agent's answer (DIRTY) renews the EM on
// the node and the node on the agent, and no verdict falls on either side.
TEST_F(AgentAtScale20, AgentKeepsALiveNodeAlive) {
    long first = listed_timestamp(node.run("IBCGET 0"), "CLNT1:");
    ASSERT_GE(first, 0);
    std::this_thread::sleep_until(handshaken + 3500ms);

    std::string block0 = node.run("IBCGET 0");
    EXPECT_NE(block0.find("CLNT1: state INITIALIZED error OK"), std::string::npos) << block0;
    // Renewed by a request the doorbell brought, 10 to 15 simulated seconds
    // after the previous one: more than one silence limit after the handshake.
    EXPECT_GT(listed_timestamp(block0, "CLNT1:") - first, 29990) << block0;
    EXPECT_EQ(node.proc.output().find("Missed heartbeat"), std::string::npos) << node.proc.output();

    std::string stat = agent_says("IBSTAT", "Client 4c:");
    EXPECT_NE(stat.find("Client 41: version 1.1 INITIALIZED(OK)"), std::string::npos) << stat;
    EXPECT_EQ(agent.output().find("went offline"), std::string::npos) << agent.output();
    EXPECT_EQ(agent.output().find("TIMEOUT"), std::string::npos) << agent.output();
}

// A node that dies between two doorbells falls silent for the agent: its
// watchdog finds 30 to 35 simulated seconds without an answer, puts the node in
// ERROR and starts handshaking it, which fails while the node is gone.
TEST_F(AgentAtScale20, AgentNoticesASilentNode) {
    // Right after a doorbell step the agent has nothing to ask for 10 simulated
    // seconds (half a second here); killed then, the node leaves no doorbell
    // behind that would make the agent ask and time out instead.
    agent.skip();
    ASSERT_TRUE(agent.expect("PROCESS DOORBELL\n", 3000)) << agent.unread();
    ASSERT_TRUE(agent.expect("-----------------------------------------\n", 2000))
        << agent.unread();
    node.proc.kill();
    auto killed = Clock::now();
    ASSERT_TRUE(agent.expect("Client 41: CANMIC went offline\n", 10000)) << agent.unread();
    double took = seconds_since(killed);
    // Judged from the last answer, a few milliseconds before the kill.
    EXPECT_GE(took, VERDICT_MIN_S - 0.05);
    EXPECT_LE(took, VERDICT_MAX_S);
    EXPECT_TRUE(agent.expect("Client 41: INFOBLOCKS ERROR (FW/HW FAILURE)\n")) << agent.unread();
    EXPECT_TRUE(agent.expect("WATCHDOG: Node id 41 in state ERROR, handshake initiated\n", 3000))
        << agent.unread();
    std::string stat = agent_says("IBSTAT", "Client 4c:");
    EXPECT_NE(stat.find("Client 41: version 1.1 ERROR("), std::string::npos) << stat;
}

}  // namespace
