// ibagent as a process: its command line, the ports it binds and addresses,
// the handshake on the wire, every shell command's forms, and the two sides
// working together through real ibcontroller nodes.
// ctest: udp-ports
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent_process.h"
#include "child_process.h"
#include "crc_oracle.h"
#include "fake_node.h"
#include "udp.h"

namespace {

using fakenode::Bytes;
using fakenode::FakeNode;
using ibtest::sealed;
using namespace std::chrono_literals;

// IB_BUILD_DIR has to be defined by the build as a string literal, since it is joined to the file
// name at compile time.
const std::string AGENT = IB_BUILD_DIR "/ibagent";
const std::string CONTROLLER = IB_BUILD_DIR "/ibcontroller";

// "127.0.0.1:port" for every UDP socket the process holds.
std::set<std::string> udp_bindings(pid_t pid) {
    std::set<std::string> out;
    // The namespace is needed: without it the name would find this function itself, which returns
    // strings and not UdpBinding.
    for (const ibtest::UdpBinding &b : ibtest::udp_bindings(pid))
        out.insert(b.addr + ":" + std::to_string(b.port));
    return out;
}

// One ibagent with its shell on a pipe.
class Agent : public AgentProcess {
public:
    // This one-argument form hides the inherited up(), which also takes the program's path, so the
    // base has to be named to reach it.
    bool up(bool client) { return AgentProcess::up(AGENT, client); }
};

// One ibcontroller node with its shell on a pipe.
class Node : public ChildProcess {
public:
    explicit Node(const std::string &id) : id_(id) {}
    // True once the node has printed its ready line, within 5 s. Waiting for it keeps a test's
    // first handshake from racing the node's start-up.
    bool up() {
        return start({CONTROLLER, "-n", id_}, Io::Pipe) &&
               expect("Infoblock daemon init complete", 5000);
    }

private:
    std::string id_;
};

// Asks for execute permission as well as existence, so a file that could not be started counts as
// no controller.
bool have_controller() { return access(CONTROLLER.c_str(), X_OK) == 0; }

// ---------------------------------------------------------------------------

TEST(AgentCommandLine, HelpEndsWith0AndUnknownOptionWith255) {
    // Searched for as one string, so the order of the options and the column spacing are checked
    // along with the words. A new option has to be added here too.
    const std::string usage = "    --help,     -h               This help\n"
                              "    --verbose,  -v               Verbose\n"
                              "    --client,   -c               Simulate Client\n"
                              "    --bail                       End with status 1 at the first failed command\n"
                              "    --echo                       Print each command read from a pipe or file\n"
                              "    --version                    Print the version\n"

                              "    --time-scale <1..1000>       Every period and limit that many times faster\n";
    {
        // Each run has its own block and its own process object, so the second search cannot match
        // text left by the first.
        ChildProcess p;
        ASSERT_TRUE(p.start({AGENT, "-h"}, ChildProcess::Io::Pipe));
        EXPECT_EQ(0, p.wait_exit());
        // Collects what is still in the pipe after the process has ended, so the search below sees
        // the whole text.
        p.drain(50);
        // -h prints the path the program was started with above the usage text; for the unknown
        // option below only the usage text is looked for.
        EXPECT_NE(std::string::npos, p.output().find("\n\n" + AGENT + "\n\n" + usage + "\n"))
            << p.output();
    }
    {
        ChildProcess p;
        ASSERT_TRUE(p.start({AGENT, "-x"}, ChildProcess::Io::Pipe));
        // An exit status keeps only its low 8 bits, so a program ending with -1 is seen here as
        // 255.
        EXPECT_EQ(255, p.wait_exit());
        p.drain(50);
        EXPECT_NE(std::string::npos, p.output().find(usage)) << p.output();
    }
}

TEST(AgentCommandLine, VerboseSetsLevel1AndEntryPointsAreExportedByName) {
    Agent agent;
    // Started by hand because up() has no way to pass -v. The ready line must then be awaited here
    // too.
    ASSERT_TRUE(agent.start({AGENT, "-v"}, ChildProcess::Io::Pipe));
    ASSERT_TRUE(agent.expect("Infoblock daemon init complete", 5000));
    // IBDBG without a word reports the level and leaves it as it is, so ON here can only come from
    // -v.
    EXPECT_TRUE(agent.cmd("IBDBG", "Infoblock Debug is ON.\n"));

    // -D lists the dynamic symbols and --defined-only drops the imported ones. The names are
    // compared unmangled, so an entry point that lost its C linkage would be missing from the set.
    FILE *nm = popen(("nm -D --defined-only " + AGENT).c_str(), "r");
    ASSERT_TRUE(nm);
    std::set<std::string> names;
    char line[512];
    while (fgets(line, sizeof line, nm)) {
        std::istringstream f(line);
        std::string addr, type, name;
        // A line of nm for a defined symbol is address, type and name; the first two are read just
        // to get past them.
        f >> addr >> type >> name;
        names.insert(name);
    }
    pclose(nm);
    for (const char *name : {"infoBlocksStart", "infoBlocksHandshake", "get_block", "set_block",
                             "set_block_cached", "get_fru", "iClient", "infoblock_side",
                             "cmd_ibrwtest"})
        EXPECT_TRUE(names.count(name)) << name;
}

// The arguments are a total of 1 s, iterations of 100 ms and a count of 0, so a round has no
// iteration to wait for.
TEST(AgentReadWriteTest, CountZeroRunsEmptyRoundsUntilTheTimeIsUp) {
    Agent agent;
    ASSERT_TRUE(agent.up(false));
    agent.skip();
    // The shell takes its commands in order, so the answer to IBDBG shows that the read/write test
    // has returned.
    agent.send("IBRWTEST 1 100 0\nIBDBG\n");
    ASSERT_TRUE(agent.expect("Infoblock Debug is OFF.\n", 5000)) << "the test ends by itself";
    std::string out = agent.output();
    size_t rounds = 0;
    // Each round ends in a line of dots, and counting those lines counts the rounds.
    for (size_t at = out.find("....\n"); at != std::string::npos; at = out.find("....\n", at + 1))
        rounds++;
    // One 100 ms pause per round would allow about 10 rounds in the 1 s total; more than 10 shows
    // that empty rounds do not pause.
    EXPECT_GT(rounds, 10u) << "no pause between empty rounds";
    EXPECT_EQ(std::string::npos, out.find("appeared only")) << "with count 0 no counter is below half of it";
}

// One side of the agent: its start option, the two ports it must bind, and the port on which it
// expects node 41.
struct PortCase {
    const char *name;
    bool client;
    // The node ports carry the node id in their low byte: 4417 is 0x1141 and 4929 is 0x1341. Node
    // 42 on the EM side is therefore 4418.
    uint16_t medium, doorbell, node41;
    int pushed; // a block only this side writes
};
// GoogleTest finds this by argument lookup and shows the name in its messages; without it a case
// is printed as raw bytes.
void PrintTo(const PortCase &c, std::ostream *os) { *os << c.name; }

class AgentPorts : public testing::TestWithParam<PortCase> {};

// Runs once per side. The fake node is bound and filled before the agent starts, so the first
// request already has someone to answer it.
TEST_P(AgentPorts, BindsLoopbackPortsOfItsSideAndHandshakesNode41) {
    const PortCase &c = GetParam();
    FakeNode node(c.node41);
    ASSERT_TRUE(node.bound());
    node.put(0, Bytes(28, 0));
    Agent agent;
    ASSERT_TRUE(agent.up(c.client));
    // Exactly these two sockets, both on loopback: any other binding of the process fails the
    // comparison.
    EXPECT_EQ((std::set<std::string>{"127.0.0.1:" + std::to_string(c.medium),
                                     "127.0.0.1:" + std::to_string(c.doorbell)}),
              udp_bindings(agent.pid()));

    ASSERT_TRUE(agent.cmd("IBHANDSHAKE 41", "Handshake with node id 41\n"));
    ASSERT_TRUE(agent.expect("  OK\n")) << agent.unread();
    // The requests must leave from the medium port itself, not from a port picked by the system.
    EXPECT_EQ(c.medium, node.last_from());
    std::vector<Bytes> reqs = node.requests();
    // Has to be fatal, because the lines below index the first three requests.
    ASSERT_GE(reqs.size(), 3u);
    // sealed() turns a payload into the form in which the node received it, so whole messages are
    // compared and not just their first byte.
    EXPECT_EQ(sealed({9}), reqs[0]);
    EXPECT_EQ(sealed({8}), reqs[1]);
    EXPECT_EQ(sealed({0x04, 0x01, 0x00, 0x01, 0x04}), reqs[2]) << "STARTINIT with the protect payload";
    // Code 2 is a write. The handshake must push the block that this side owns, 3 for the EM and
    // 34 for the CLIENT; other writes may stand around it.
    std::vector<int> writes = node.blocks_of(2);
    EXPECT_NE(writes.end(), std::find(writes.begin(), writes.end(), c.pushed));
    // The handshake ends with a read, code 1, of block 0, after the writes are done.
    EXPECT_EQ(sealed({1, 0, 8}), reqs.back());
}

INSTANTIATE_TEST_SUITE_P(Sides, AgentPorts,
                         testing::Values(PortCase{"EM", false, 4096, 5888, 4417, 3},
                                         PortCase{"CLIENT", true, 5120, 6400, 4929, 34}),
                         [](const testing::TestParamInfo<PortCase> &i) {
                             // This becomes the end of the test's name, which may hold only
                             // letters, digits and underscores.
                             return std::string(i.param.name);
                         });

// ---------------------------------------------------------------------------
// The shell against a fake node 0x41 on the EM's port.

class AgentShell : public testing::Test {
protected:
    // The node is ready before the agent starts. A fatal failure here keeps the test body from
    // running.
    void SetUp() override {
        ASSERT_TRUE(node.bound());
        node.put(0, Bytes{1, 1, 128, 128, 0, 0, 0, 0});
        node.put(34, Bytes{'O', 'L', 'D'}); // the EM only reads it: not pushed over
        // Block 160 becomes the node's own. IBOWNER later has to show it as ICM between two blocks
        // of the EM, which would reveal a bitmap read one bit off.
        node.own(160);
        ASSERT_TRUE(agent.up(false));
    }
    // For tests that need an INITIALIZED node. No handshake is done in SetUp, because some tests
    // check what happens before one. A failed assertion ends this helper alone; the calling test
    // goes on.
    void up41() { ASSERT_TRUE(agent.cmd("IBHANDSHAKE 41", "  OK\n")) << agent.unread(); }
    // Declared before the agent, so it is built first and destroyed last: the agent has its node
    // for as long as it exists.
    FakeNode node{4417};
    Agent agent;
};

// No handshake is done here, so the list of requests at the end covers the whole life of the
// agent.
TEST_F(AgentShell, EveryCommandPrintsItsUsageForAWrongWordCount) {
    // Too few and too many words are both covered. IBHANDSHAKE takes one or two, so it appears
    // with none and with three.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"IBSET 41 5", "Usage: IBSET <node id> <block> <s|x> <string>\n"},
        {"IBCSET 41 5 s", "Usage: IBCSET <node id> <block> <s|x> <string>\n"},
        {"IBGET 41", "Usage: IBGET <node id> <block>\n"},
        {"IBREAD 41 3 4", "Usage: IBREAD <node id> <block>\n"},
        {"IBWRITE", "Usage: IBWRITE <node id> <block>\n"},
        {"IBCGET 41", "Usage: IBCGET <node id> <block>\n"},
        {"IBFRUGET 41 0", "Usage: IBFRUGET <node id> <offset> <size>\n"},
        {"IBHANDSHAKE", "Usage: IBHANDSHAKE <node id> [ <quantity> ]\n"},
        {"IBHANDSHAKE 41 2 3", "Usage: IBHANDSHAKE <node id> [ <quantity> ]\n"},
        {"IBUNINIT", "Usage: IBUNINIT <node id>\n"},
        {"IBSTARTINIT 41 1", "Usage: IBSTARTINIT <node id>\n"},
        {"IBSTOPINIT", "Usage: IBSTOPINIT <node id>\n"},
        {"IBOWNER", "Usage: IBOWNER <node id>\n"},
        {"IBOCCUPIED 41 41", "Usage: IBOCCUPIED <node id>\n"},
        {"IBCOCCUPIED", "Usage: IBCOCCUPIED <node id>\n"},
        {"IBRWTEST 1 2", "Usage: IBRWTEST <total duration (s)> <it duration (s)> <it count>\n"},
    };
    for (const auto &[line, usage] : cases)
        EXPECT_TRUE(agent.cmd(line, usage, 1000)) << line << "\n" << agent.unread();
    EXPECT_TRUE(node.requests().empty()) << "a usage line sends nothing";
}

// 4d is one past 4c, which IBSTAT lists as a client. The commands must refuse it before any
// message is built.
TEST_F(AgentShell, UnknownNodeLineEndsItsLine) {
    for (const char *line : {"IBGET 4d 3", "IBSET 4d 3 s A", "IBREAD 4d 3", "IBWRITE 4d 3",
                             "IBUNINIT 4d", "IBSTARTINIT 4d", "IBSTOPINIT 4d", "IBOWNER 4d",
                             "IBOCCUPIED 4d", "IBCOCCUPIED 4d", "IBCSET 4d 3 s A", "IBCGET 4d 3",
                             "IBFRUGET 4d 0 4", "IBEXPECT 4d 3 s A"}) {
        // The line ends after the unknown-node text; the shell's own line end
        // before the next command's output follows.
        agent.skip();
        // IBDBG serves as an end mark: its answer has to follow the error text directly, so any
        // further line of the refused command would break the match.
        agent.send(std::string(line) + "\nIBDBG\n");
        EXPECT_TRUE(agent.expect("\nError: Unknown node id 4d\n\nInfoblock Debug is OFF.\n", 1000))
            << line << agent.unread();
    }
    // Five ids from fe on would run past ff. The text expected here covers the two that fit in a
    // byte, each refused on its own line without ending the range.
    EXPECT_TRUE(agent.cmd("IBHANDSHAKE fe 5",
                          "Handshake with node id fe\n  Error: Unknown node id fe\n"
                          "Handshake with node id ff\n  Error: Unknown node id ff\n"));
    EXPECT_TRUE(node.requests().empty());
}

// One long session in which the steps build on each other: what is written to blocks 5, 6 and 7 is
// what the bitmap checks further down look for, so the order matters.
TEST_F(AgentShell, ResultAndErrorForms) {
    // Not yet handshaken: the handler refuses locally.
    EXPECT_TRUE(agent.cmd("IBREAD 41 3", "retval: 9 rc: 0\n"));
    // The pair is rc first, then retval: "retval: 9 rc: 0" above becomes (0/9).
    EXPECT_TRUE(agent.expect("Error: (0/9)\n"));
    EXPECT_TRUE(agent.cmd("IBGET 41 3", "Node 41 Block 3: infoblock subsystem not initialized yet\n"));
    EXPECT_TRUE(agent.expect("Error: (0/9)\n"));
    // Both commands were refused by the state check in the agent, so the node saw nothing of them.
    EXPECT_TRUE(node.requests().empty());

    up41();
    EXPECT_TRUE(agent.cmd("IBSTAT", "Client 41: version 1.1 INITIALIZED(OK) timestamp "));
    // The handshake with 41 must leave the other clients as they were.
    EXPECT_TRUE(agent.expect("Client 4c: version 1.1 UNINITIALIZED(OK) timestamp "));

    // The fake node's text appears both as hex, 4F 4C 44, and as characters.
    std::string out = agent.run("IBGET 41 34");
    EXPECT_NE(std::string::npos, out.find("Block 34\n4F 4C 44 ")) << out;
    EXPECT_NE(std::string::npos, out.find("OLD")) << out;

    // Size table refusals.
    EXPECT_TRUE(agent.cmd("IBSET 41 2 s A", "Node 41 Block 2: Not owned\n"));
    EXPECT_TRUE(agent.expect("Error: (0/3)\n"));
    // Block 1 holds a single byte and AB is two: retval 2, with the size given and the limit in
    // the message.
    EXPECT_TRUE(agent.cmd("IBSET 41 1 s AB", "Node 41 Block 1: Invalid size 2 (> 1)\n"));
    EXPECT_TRUE(agent.expect("Error: (0/2)\n"));

    // Content forms.
    EXPECT_TRUE(agent.cmd("IBSET 41 5 s hello", "OK\n"));
    EXPECT_EQ((Bytes{'H', 'E', 'L', 'L', 'O'}), node.block(5));
    EXPECT_TRUE(agent.cmd("IBSET 41 11 s \"hello\"", "OK\n"));
    EXPECT_EQ((Bytes{'h', 'e', 'l', 'l', 'o'}), node.block(11));
    EXPECT_TRUE(agent.cmd("IBSET 41 20 x 0102ff", "OK\n"));
    EXPECT_EQ((Bytes{1, 2, 0xFF}), node.block(20));
    // Digits are taken in pairs from the left, and an odd last digit makes a byte of its own: 123
    // becomes 12 and 03, not 01 and 23.
    EXPECT_TRUE(agent.cmd("IBSET 41 21 x 123", "OK\n"));
    EXPECT_EQ((Bytes{0x12, 0x03}), node.block(21));

    // A write that times out: error line, and the cache as it was.
    node.drop(2);
    // rc is printed in hex here and in decimal in the line after it: d and 13 are the same value.
    EXPECT_TRUE(agent.cmd("IBSET 41 5 s NEWER", "retval: 1 rc: d\n")) << agent.unread();
    EXPECT_TRUE(agent.expect("Error: (13/1)\n"));
    node.answer_all();
    out = agent.run("IBCGET 41 5");
    // 48 45 4C 4C 4F is HELLO: the cache takes over a new value only when the write has succeeded.
    EXPECT_NE(std::string::npos, out.find("Block 5\n48 45 4C 4C 4F ")) << out;

    // Cache-only commands send nothing.
    node.forget();
    EXPECT_TRUE(agent.cmd("IBCSET 41 6 x a1b2", "OK\n"));
    out = agent.run("IBCGET 41 6");
    EXPECT_NE(std::string::npos, out.find("Block 6\nA1 B2 ")) << out;
    // Block 0 was cached by the handshake. No CLIENT agent runs in this test, hence UNINITIALIZED
    // for that side.
    out = agent.run("IBCGET 41 0");
    EXPECT_NE(std::string::npos, out.find("Block 0\nCANMIC: INITIALIZED (OK)\n"
                                          "EM:     INITIALIZED (OK)\nCLIENT: UNINITIALIZED (OK)\nOK\n"))
        << out;
    // This map shows the cache: block 6 was just set there, although the node has not received it
    // yet, and block 7 is still empty.
    out = agent.run("IBCOCCUPIED 41");
    EXPECT_NE(std::string::npos, out.find("  6:  X |")) << out;
    EXPECT_NE(std::string::npos, out.find("  7:    |")) << out;
    EXPECT_TRUE(node.requests().empty());

    // IBWRITE sends what the cache holds, IBREAD refreshes it.
    EXPECT_TRUE(agent.cmd("IBWRITE 41 6", "OK\n"));
    // The node gets block 6 only now, with the bytes that IBCSET had left in the cache.
    EXPECT_EQ((Bytes{0xA1, 0xB2}), node.block(6));
    // Changed on the node behind the agent's back, so that R can reach the cache only through the
    // IBREAD below.
    node.put(7, {'R'});
    EXPECT_TRUE(agent.cmd("IBREAD 41 7", "OK\n"));
    out = agent.run("IBCGET 41 7");
    EXPECT_NE(std::string::npos, out.find("Block 7\n52 ")) << out;

    // Bitmaps from the node.
    out = agent.run("IBOWNER 41");
    // 160 is the block given to the node in SetUp; both neighbours must still read EM.
    EXPECT_NE(std::string::npos, out.find("159: EM |\n160: ICM|161: EM |")) << out;
    out = agent.run("IBOCCUPIED 41");
    // Blocks 5, 6 and 7 are filled on the node by now, with 4 and 8 empty on either side, so a map
    // shifted by one would show.
    EXPECT_NE(std::string::npos, out.find("  4:    |  5:  X |  6:  X |  7:  X |\n  8:    |")) << out;

    // Offset and size are typed in decimal while the offset is printed in hex: 16 shows as 10.
    out = agent.run("IBFRUGET 41 16 4");
    EXPECT_NE(std::string::npos, out.find("Client 41: FRU @offset 10\n10 11 12 13 ")) << out;
    // The offset takes three bytes, lowest first, so 16 goes out as 16, 0, 0, followed by the
    // size.
    EXPECT_EQ(sealed({6, 16, 0, 0, 4}), node.requests().back());

    // The handshake steps by hand, and the reset that sends nothing.
    EXPECT_TRUE(agent.cmd("IBSTARTINIT 41", "Client 41: INFOBLOCKS INITIALIZING\n"));
    EXPECT_TRUE(agent.expect("OK\n"));
    EXPECT_TRUE(agent.cmd("IBSTOPINIT 41", "Client 41: INFOBLOCKS INITIALIZED\n"));
    EXPECT_TRUE(agent.expect("OK\n"));
    // Cleared again, because the two steps above did send and the reset below must not.
    node.forget();
    EXPECT_TRUE(agent.cmd("IBUNINIT 41", "Client 41: INFOBLOCKS UNINITIALIZED\n"));
    EXPECT_TRUE(agent.expect("OK\n"));
    EXPECT_TRUE(node.requests().empty());
    EXPECT_TRUE(agent.cmd("IBSTAT", "Client 41: version 1.1 UNINITIALIZED(OK)"));
    // Ending an initialization needs one that was begun: from UNINITIALIZED it is refused with 9,
    // the same code as a read before the handshake.
    EXPECT_TRUE(agent.cmd("IBSTOPINIT 41", "Error: (0/9)\n"));

    // Any level but 0 is reported as ON. IBDBG without a word then shows the level was kept.
    EXPECT_TRUE(agent.cmd("IBDBG 3", "Infoblock Debug is ON.\n"));
    EXPECT_TRUE(agent.cmd("IBDBG", "Infoblock Debug is ON.\n"));
    EXPECT_TRUE(agent.cmd("IBDBG 0", "Infoblock Debug is OFF.\n"));
}

// Nodes 41 and 42 answer and 43 has nobody on its port, so one range holds two successes and a
// timeout.
TEST_F(AgentShell, HandshakeOfARangeReportsEachNode) {
    FakeNode n42(4418);
    n42.put(0, Bytes(8, 0));
    // Returns when the heading for 43 appears, which is before that node's timeout; the error is
    // awaited separately on the next line.
    std::string out = agent.run("IBHANDSHAKE 41 3", "Handshake with node id 43\n", 5000);
    agent.expect("  Error: (13/1)\n", 3000);
    // Taken again from the full output, since the text returned by run() ends too early to hold
    // the error of node 43.
    out = plain(agent.output().substr(agent.output().find("Handshake with node id 41")));
    EXPECT_NE(std::string::npos, out.find("Handshake with node id 41\n  OK\n")) << out;
    EXPECT_NE(std::string::npos, out.find("Handshake with node id 42\n  OK\n")) << out;
    EXPECT_NE(std::string::npos, out.find("Handshake with node id 43\n")) << out;
    EXPECT_NE(std::string::npos, out.find("  Error: (13/1)\n")) << out;
}

// Words that must be numbers, selectors and content: a refusal names the word
// and prints the usage line, and nothing goes to the node or into the cache.
TEST_F(AgentShell, BadWordsAreRefusedWithTheUsageLineAndNothingIsSent) {
    // OLD is brought into both the node and the cache first, so that a refused command which still
    // changed either one would be noticed at the end.
    up41();
    node.put(5, {'O', 'L', 'D'});
    ASSERT_TRUE(agent.cmd("IBREAD 41 5", "OK\n"));
    node.forget();
    const std::string set = "Usage: IBSET <node id> <block> <s|x> <string>\n";
    const std::string get = "Usage: IBGET <node id> <block>\n";
    const std::string rw = "Usage: IBRWTEST <total duration (s)> <it duration (s)> <it count>\n";
    // Messages show a word as the shell passes it on: zz is reported as ZZ, the quoted "+f"
    // unchanged. Twenty nines exceed 64 bits, so that number is "too large" rather than above a
    // limit. 09 fails as a level because a leading 0 means octal. A total of 4294968 s is
    // 4294968000 ms, which would wrap in 32 bits to 704 ms.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"IBSET 41 1O x 00", "IBSET: block \"1O\" is not a decimal number\n" + set},
        {"IBSET 41 +5 s A", "IBSET: block \"+5\" is not a decimal number\n" + set},
        {"IBSET 41 -5 s A", "IBSET: block \"-5\" is not a decimal number\n" + set},
        {"IBSET 41 \" 5\" s A", "IBSET: block \" 5\" is not a decimal number\n" + set},
        {"IBSET 0x41 5 s A", "IBSET: node id \"0X41\" is not a hexadecimal number\n" + set},
        {"IBSET 41 5 x zz", "IBSET: content \"ZZ\" is not hexadecimal\n" + set},
        {"IBSET 41 5 x -1", "IBSET: content \"-1\" is not hexadecimal\n" + set},
        {"IBSET 41 5 x \"+f\"", "IBSET: content \"+f\" is not hexadecimal\n" + set},
        {"IBSET 41 5 x \"0 1\"", "IBSET: content \"0 1\" is not hexadecimal\n" + set},
        {"IBSET 41 5 q hello", "IBSET: selector \"Q\" is neither s nor x\n" + set},
        {"IBSET 41 5 xs 01", "IBSET: selector \"XS\" is neither s nor x\n" + set},
        {"IBCSET 41 5 x 0g", "IBCSET: content \"0G\" is not hexadecimal\n"
                             "Usage: IBCSET <node id> <block> <s|x> <string>\n"},
        {"IBEXPECT 41 5 x zz", "IBEXPECT: content \"ZZ\" is not hexadecimal\n"
                               "Usage: IBEXPECT <node id> <block> <s|x> <content>\n"},
        {"IBGET 41 abc", "IBGET: block \"ABC\" is not a decimal number\n" + get},
        {"IBGET zz 5", "IBGET: node id \"ZZ\" is not a hexadecimal number\n" + get},
        {"IBGET 41 99999999999999999999", "IBGET: block 99999999999999999999 is too large\n" + get},
        {"IBREAD 41 5x", "IBREAD: block \"5X\" is not a decimal number\n"
                         "Usage: IBREAD <node id> <block>\n"},
        {"IBWRITE 4g 5", "IBWRITE: node id \"4G\" is not a hexadecimal number\n"
                         "Usage: IBWRITE <node id> <block>\n"},
        {"IBCGET 41 5.", "IBCGET: block \"5.\" is not a decimal number\n"
                         "Usage: IBCGET <node id> <block>\n"},
        {"IBFRUGET 41 16777216 4", "IBFRUGET: offset 16777216 is above 16777215\n"
                                   "Usage: IBFRUGET <node id> <offset> <size>\n"},
        {"IBFRUGET 41 0 4z", "IBFRUGET: size \"4Z\" is not a decimal number\n"
                             "Usage: IBFRUGET <node id> <offset> <size>\n"},
        {"IBHANDSHAKE 41 two", "IBHANDSHAKE: quantity \"TWO\" is not a decimal number\n"
                               "Usage: IBHANDSHAKE <node id> [ <quantity> ]\n"},
        {"IBSTARTINIT 4l", "IBSTARTINIT: node id \"4L\" is not a hexadecimal number\n"
                           "Usage: IBSTARTINIT <node id>\n"},
        {"IBSTOPINIT -41", "IBSTOPINIT: node id \"-41\" is not a hexadecimal number\n"
                           "Usage: IBSTOPINIT <node id>\n"},
        {"IBUNINIT 41h", "IBUNINIT: node id \"41H\" is not a hexadecimal number\n"
                         "Usage: IBUNINIT <node id>\n"},
        {"IBOWNER x", "IBOWNER: node id \"X\" is not a hexadecimal number\nUsage: IBOWNER <node id>\n"},
        {"IBOCCUPIED 4 1", "Usage: IBOCCUPIED <node id>\n"},
        {"IBCOCCUPIED z", "IBCOCCUPIED: node id \"Z\" is not a hexadecimal number\n"
                          "Usage: IBCOCCUPIED <node id>\n"},
        {"IBDBG 3x", "IBDBG: level \"3X\" is not a number\nUsage: IBDBG [<level>]\n"},
        {"IBDBG 09", "IBDBG: level \"09\" is not a number\nUsage: IBDBG [<level>]\n"},
        {"IBWAIT 10s", "IBWAIT: time \"10S\" is not a decimal number\nUsage: IBWAIT <ms>\n"},
        {"IBWAIT 3600001", "IBWAIT: time 3600001 is above 3600000\nUsage: IBWAIT <ms>\n"},
        // 14 days of sleep in one iteration, a wrapping round count, a total
        // that wrapped in 32 bits.
        {"IBRWTEST 1 99999999999 1", "IBRWTEST: iteration duration 99999999999 is above 60000\n" + rw},
        {"IBRWTEST 2 1 4294967295", "IBRWTEST: iteration count 4294967295 is above 100000\n" + rw},
        {"IBRWTEST 4294968 0 1", "IBRWTEST: total duration 4294968 is above 86400\n" + rw},
        {"IBRWTEST 1 1 1e3", "IBRWTEST: iteration count \"1E3\" is not a decimal number\n" + rw},
    };
    for (const auto &[line, refusal] : cases) {
        agent.skip();
        agent.send(line + "\nIBDBG\n");
        // The refusal is held between the preceding line end and the answer to IBDBG, so neither a
        // missing usage line nor an extra "OK" can slip through.
        EXPECT_TRUE(agent.expect("\n" + refusal + "\nInfoblock Debug is OFF.\n", 1000))
            << line << "\n" << agent.unread();
    }
    EXPECT_TRUE(node.requests().empty()) << "a refused command sends nothing";
    EXPECT_EQ((Bytes{'O', 'L', 'D'}), node.block(5));
    std::string out = agent.run("IBCGET 41 5");
    EXPECT_NE(std::string::npos, out.find("Block 5\n4F 4C 44 ")) << "the cache as it was\n" << out;
    // A refusal must not disturb the handshake state either.
    EXPECT_TRUE(agent.cmd("IBSTAT", "Client 41: version 1.1 INITIALIZED(OK)")) << agent.unread();
}

// Whole numbers beyond 8 bits are still cut where the shell always cut them;
// a FRU offset that fills all three bytes goes out whole.
TEST_F(AgentShell, WholeNumbersAboveEightBitsAreCut) {
    up41();
    // The node id is hex and the block decimal: 0x141 keeps 0x41, and 261 - 256 leaves block 5.
    EXPECT_TRUE(agent.cmd("IBSET 141 261 s A", "OK\n")) << agent.unread();
    EXPECT_EQ((Bytes{'A'}), node.block(5));
    EXPECT_TRUE(agent.cmd("IBSET 41 5 x \"a0B\"", "OK\n")) << agent.unread();
    // Quoted, so the mixed case reaches the parser as typed. Both cases count as hex digits, and
    // the odd last one becomes 0B.
    EXPECT_EQ((Bytes{0xA0, 0x0B}), node.block(5));
    // 16777215 is 2^24 - 1, the largest offset three bytes can hold; one more is refused in the
    // test above.
    std::string out = agent.run("IBFRUGET 41 16777215 4");
    EXPECT_NE(std::string::npos, out.find("Client 41: FRU @offset ffffff\n")) << out;
    EXPECT_EQ(sealed({6, 0xFF, 0xFF, 0xFF, 4}), node.requests().back());
    // The level may be written with a base prefix, unlike block numbers and node ids; 00 is octal
    // zero and switches the trace off.
    EXPECT_TRUE(agent.cmd("IBDBG 0x3", "Infoblock Debug is ON.\n"));
    EXPECT_TRUE(agent.cmd("IBDBG 00", "Infoblock Debug is OFF.\n"));
}

TEST_F(AgentShell, ExpectComparesWithTheNodeNotTheCache) {
    up41();
    // Put there after the handshake, so a comparison that used the cache would not find it.
    node.put(5, {'H', 'E', 'L', 'L', 'O'});
    node.forget();
    // The content only has to match the start of the block: HEL passes against HELLO, in either
    // notation.
    for (const char *line : {"IBEXPECT 41 5 s HEL", "IBEXPECT 41 5 x 48454c4c4f", "IBEXPECT 41 5 s HELLO"}) {
        EXPECT_TRUE(agent.cmd(line, "\nOK\n")) << line << "\n" << agent.unread();
    }
    // Three expectations, three reads: no answer was taken from an earlier one.
    EXPECT_EQ(3u, node.blocks_of(1).size()) << "each expectation reads the node";
    // The fourth byte differs. The message shows the block in full, not cut to the length of the
    // expected content.
    EXPECT_TRUE(agent.cmd("IBEXPECT 41 5 s HELP",
                          "\nError: node 41 block 5: expected 48 45 4C 50, got 48 45 4C 4C 4F\n"))
        << agent.unread();
    EXPECT_TRUE(agent.cmd("IBEXPECT 41 5 s HELLO!",
                          "\nError: node 41 block 5: expected 48 45 4C 4C 4F 21, got 48 45 4C 4C 4F\n"))
        << "content longer than the block\n" << agent.unread();
    // The node changes behind the agent's back: the cache still says HELLO.
    node.put(5, {'W'});
    EXPECT_TRUE(agent.cmd("IBEXPECT 41 5 s W", "\nOK\n")) << agent.unread();
    // An empty block does not count as a zero byte: expecting 00 has to fail.
    node.put(6, {});
    EXPECT_TRUE(agent.cmd("IBEXPECT 41 6 x 00", "\nError: node 41 block 6: expected 00, got nothing\n"))
        << agent.unread();
    // With reads unanswered the command ends in the operation's own error, not in a mismatch.
    node.drop(1);
    EXPECT_TRUE(agent.cmd("IBEXPECT 41 5 s W", "Error: (13/1)\n")) << agent.unread();
}

TEST_F(AgentShell, HelpOfACommandShowsItsUsageLine) {
    // Names are set flush right in 20 columns: 12 spaces before the 8 letters of IBEXPECT, 15
    // before the 5 of IBSET.
    EXPECT_TRUE(agent.cmd("HELP IBEXPECT", "\n            IBEXPECT\tCheck an Infoblock on the node\n"
                                           "Usage: IBEXPECT <node id> <block> <s|x> <content>\n"));
    EXPECT_TRUE(agent.cmd("HELP IBSET", "\n               IBSET\tSet an Infoblock\n"
                                        "Usage: IBSET <node id> <block> <s|x> <string>\n"));
    agent.skip();
    // IBDBG marks the end again, so that a usage line printed where none belongs would break the
    // match.
    agent.send("HELP IBSTAT\nIBDBG\n");
    EXPECT_TRUE(agent.expect("\n              IBSTAT\tInfoblock status\n\nInfoblock Debug is OFF.\n"))
        << "no usage line for a command without words\n" << agent.unread();
}

// The deadline is checked inside a round: 100 iterations of a second each do
// not outlast a total of one second.
TEST(AgentReadWriteTest, TotalEndsTheTestInTheMiddleOfARound) {
    Agent agent;
    ASSERT_TRUE(agent.up(false));
    agent.skip();
    // Marks where this test's output begins, so the search for dots at the end looks at nothing
    // older.
    size_t from = agent.output().size();
    auto t0 = std::chrono::steady_clock::now();
    agent.send("IBRWTEST 1 1000 100\nIBDBG\n");
    // A full round would take 100 s; the limit of 6 s can only be met if the test stops inside it.
    ASSERT_TRUE(agent.expect("Infoblock Debug is OFF.\n", 6000)) << agent.unread();
    auto took = std::chrono::steady_clock::now() - t0;
    // The lower bound shows that the test did not simply give up at once; 50 ms are left for
    // timing differences.
    EXPECT_GE(took, 950ms);
    EXPECT_EQ(std::string::npos, agent.output().find("....", from))
        << "an unfinished round reports nothing\n" << agent.output().substr(from);
}

// ---------------------------------------------------------------------------
// Scriptable verdicts: --bail, --echo, --version, and start-up that cannot bind.

struct BailCase {
    const char *name;
    const char *failing;  // the line that must end the program
};
void PrintTo(const BailCase &c, std::ostream *os) { *os << c.name; }

class AgentBail : public testing::TestWithParam<BailCase> {};

// Two commands that pass, one that fails, then one whose output must not appear.
TEST_P(AgentBail, FirstFailureEndsWithStatus1AfterItsOutput) {
    FakeNode node(4417);
    ASSERT_TRUE(node.bound());
    node.put(0, Bytes(28, 0));
    node.put(7, {'R'});
    ChildProcess agent;
    ASSERT_TRUE(agent.start({AGENT, "--bail"}, ChildProcess::Io::Pipe));
    // IBDBG 1 is the probe: it would print ON, a text that nothing before it produces.
    agent.send(std::string("IBHANDSHAKE 41\nIBEXPECT 41 7 s R\n") + GetParam().failing +
               "\nIBDBG 1\n");
    EXPECT_EQ(1, agent.wait_exit(10000)) << agent.output();
    // The output of earlier commands must not be lost when the program stops.
    EXPECT_NE(std::string::npos, agent.output().find("  OK\n")) << agent.output();
    EXPECT_EQ(std::string::npos, agent.output().find("Infoblock Debug is ON")) << agent.output();
    // The reason goes to standard error and quotes the line as it was typed, so a script can tell
    // it from command output.
    EXPECT_NE(std::string::npos, agent.error_output().find(std::string("Stopped at the failed command: ") +
                                                           GetParam().failing + "\n"))
        << agent.error_output();
}

// One case for each kind of failure. In the range, 4c has no node behind it and 4d is unknown, so
// a failure inside a range has to count for the command.
INSTANTIATE_TEST_SUITE_P(
    Failures, AgentBail,
    testing::Values(BailCase{"WrongWordCount", "IBGET 41"}, BailCase{"BadNumber", "IBGET 41 1O"},
                    BailCase{"UnknownCommand", "IBFROB 41"}, BailCase{"UnknownNode", "IBGET 4d 3"},
                    BailCase{"OperationError", "IBSET 41 2 s A"},
                    BailCase{"FailedExpectation", "IBEXPECT 41 7 s Q"},
                    BailCase{"HandshakeRangeWithAFailure", "IBHANDSHAKE 4c 2"}),
    [](const testing::TestParamInfo<BailCase> &i) { return std::string(i.param.name); });

TEST(AgentScript, BailEndsWithStatus0WhenEveryCommandPasses) {
    FakeNode node(4417);
    ASSERT_TRUE(node.bound());
    node.put(0, Bytes(28, 0));
    ChildProcess agent;
    ASSERT_TRUE(agent.start({AGENT, "--bail"}, ChildProcess::Io::Pipe));
    // hello is unquoted and stored as HELLO, which the expectation then finds. IBDBG at the end
    // shows that every line before it passed.
    agent.send("IBHANDSHAKE 41\nIBSET 41 5 s hello\nIBEXPECT 41 5 s HELLO\nIBWAIT 10\nIBDBG\n");
    // End of input is what ends the shell here; without it the process would go on waiting for
    // commands.
    agent.close_input();
    EXPECT_EQ(0, agent.wait_exit(10000)) << agent.output() << agent.error_output();
    EXPECT_NE(std::string::npos, agent.output().find("Infoblock Debug is OFF.\n")) << agent.output();
}

TEST(AgentScript, EchoPrintsEachLineAfterThePromptBeforeItsOutput) {
    ChildProcess agent;
    ASSERT_TRUE(agent.start({AGENT, "--echo"}, ChildProcess::Io::Pipe));
    // The start-up's last line comes from another thread: let it pass first.
    ASSERT_TRUE(agent.expect("Infoblock daemon init complete")) << agent.output();
    // A blank line, a command in lower case and a failing one. Without --bail the failure does not
    // change the exit status, which is still 0.
    agent.send("IBDBG\n   \nibdbg 1\nIBGET zz 1\n");
    agent.close_input();
    EXPECT_EQ(0, agent.wait_exit(10000));
    // In this order; with the trace on, the client thread's lines may come
    // between them.
    size_t at = 0;
    // The echo keeps the line as typed, ibdbg in lower case, while the refusal shows the word
    // after the shell has turned it into ZZ.
    for (const char *part : {"Infoblock> IBDBG\n", "Infoblock Debug is OFF.\n",
                             "Infoblock> ibdbg 1\n", "Infoblock Debug is ON.\n",
                             "Infoblock> IBGET zz 1\n", "IBGET: node id \"ZZ\" is not"}) {
        size_t found = agent.output().find(part, at);
        // Fatal, because the next search starts from this position.
        ASSERT_NE(std::string::npos, found) << "after byte " << at << ": " << part << "\n"
                                            << agent.output();
        // Continuing behind the match is what makes the loop check the order and not just the
        // presence of the parts.
        at = found + strlen(part);
    }
    EXPECT_EQ(std::string::npos, agent.output().find("Infoblock>    \n")) << "a blank line is no command";
}

TEST(AgentCommandLine, VersionIsTheProjectVersion) {
    ChildProcess p;
    ASSERT_TRUE(p.start({AGENT, "--version"}, ChildProcess::Io::Pipe));
    EXPECT_EQ(0, p.wait_exit());
    // Compared whole: the version line is all that may be printed, with no prompt or start-up text
    // around it.
    EXPECT_EQ(std::string("ibagent ") + IB_VERSION + "\n", p.output());
}

struct TakenCase {
    const char *name;
    uint16_t port;
    bool client;
};
void PrintTo(const TakenCase &c, std::ostream *os) { *os << c.name; }

class AgentPortTaken : public testing::TestWithParam<TakenCase> {};

// Each of the two ports of each side is held in turn, so both bind calls are seen to fail
// properly.
TEST_P(AgentPortTaken, NamesThePortAndEndsWithStatus1) {
    // Lives to the end of the test and therefore keeps the port occupied during the agent's whole
    // start-up.
    ibtest::RawSocket taken(GetParam().port);
    ASSERT_TRUE(taken.bound());
    ChildProcess p;
    std::vector<std::string> argv = {AGENT};
    if (GetParam().client)
        argv.push_back("-c");
    ASSERT_TRUE(p.start(argv, ChildProcess::Io::Pipe));
    EXPECT_EQ(1, p.wait_exit()) << p.output();
    // Also compared whole: one line on standard error that names the port in question, with the
    // system's text for the error.
    EXPECT_EQ("ibagent: cannot bind UDP port " + std::to_string(GetParam().port) +
                  ": Address already in use\n",
              p.error_output());
}

INSTANTIATE_TEST_SUITE_P(Ports, AgentPortTaken,
                         testing::Values(TakenCase{"EmMedium", 4096, false},
                                         TakenCase{"EmDoorbell", 5888, false},
                                         TakenCase{"ClientMedium", 5120, true},
                                         TakenCase{"ClientDoorbell", 6400, true}),
                         [](const testing::TestParamInfo<TakenCase> &i) {
                             return std::string(i.param.name);
                         });

// ---------------------------------------------------------------------------
// Both sides and real nodes.

class Enclosure : public testing::Test {
protected:
    // Skipping in SetUp keeps the test body from running, so a build without the controller
    // reports these tests as skipped, not failed.
    void SetUp() override {
        if (!have_controller())
            GTEST_SKIP() << "no " << CONTROLLER;
    }
    // The caller owns the node. EXPECT is used because a fatal assertion cannot stand in a
    // function that returns a value; a node that failed to start is still returned.
    std::unique_ptr<Node> node(const std::string &id) {
        auto n = std::make_unique<Node>(id);
        EXPECT_TRUE(n->up()) << n->output();
        return n;
    }
    // Repeats `line` until its output holds `needle`.
    static bool eventually(Agent &a, const std::string &line, const std::string &needle,
                           int tries = 40) {
        // 40 tries with 250 ms between them give about 10 s, plus the time the commands take.
        // Needed because the value arrives through the agent's other thread, at no fixed moment.
        for (int i = 0; i < tries; i++) {
            std::string out = a.run(line, "OK\n", 1000);
            if (out.find(needle) != std::string::npos)
                return true;
            std::this_thread::sleep_for(250ms);
        }
        return false;
    }
};

TEST_F(Enclosure, WritesTravelBetweenTheSidesThroughDoorbellAndDirty) {
    auto n41 = node("41");
    // Both agents run at once against the same node; they can, since each side binds its own pair
    // of ports.
    Agent em, cl;
    ASSERT_TRUE(em.up(false));
    ASSERT_TRUE(cl.up(true));
    ASSERT_TRUE(em.cmd("IBHANDSHAKE 41", "  OK\n", 5000)) << em.unread();
    ASSERT_TRUE(cl.cmd("IBHANDSHAKE 41", "  OK\n", 5000)) << cl.unread();
    std::string out = em.run("IBCGET 41 0");
    EXPECT_NE(std::string::npos, out.find("CANMIC: INITIALIZED (OK)\n")) << out;

    ASSERT_TRUE(em.cmd("IBSET 41 3 s FROMEM", "OK\n"));
    // IBCGET sends nothing, so the value can only show up if the CLIENT fetched it by itself after
    // the node told it of the change.
    EXPECT_TRUE(eventually(cl, "IBCGET 41 3", "FROMEM")) << cl.output();
    ASSERT_TRUE(cl.cmd("IBSET 41 34 s FROMCL", "OK\n"));
    EXPECT_TRUE(eventually(em, "IBCGET 41 34", "FROMCL")) << em.output();

    // Nobody may write what the other side owns.
    EXPECT_TRUE(cl.cmd("IBSET 41 3 s X", "Node 41 Block 3: Not owned\n"));
    EXPECT_TRUE(em.cmd("IBSET 41 34 s X", "Node 41 Block 34: Not owned\n"));
}

TEST_F(Enclosure, RestartedNodeIsHandshakenAgainAndGetsBackWhatTheSideOwns) {
    auto n41 = node("41");
    Agent em;
    ASSERT_TRUE(em.up(false));
    ASSERT_TRUE(em.cmd("IBHANDSHAKE 41", "  OK\n", 5000));
    // Two blocks the EM owns, one as text and one as hex; both must be back on the node after its
    // restart.
    ASSERT_TRUE(em.cmd("IBSET 41 3 s KEEPME", "OK\n"));
    ASSERT_TRUE(em.cmd("IBSET 41 26 x 0a0b0c", "OK\n"));

    n41->kill();
    // Three lost exchanges in a row put the INITIALIZED node in ERROR: ours,
    // or the client thread's when a doorbell the node rang before it died
    // sends it asking first.
    em.skip();
    size_t from = em.output().size();
    // Stops as soon as the state changes. Three failures are enough, so six tries leave room for a
    // read that fails in another way.
    for (int i = 0; i < 6 && em.output().find("Client 41: INFOBLOCKS ERROR", from) == std::string::npos;
         i++)
        em.cmd("IBREAD 41 3", "Error: (", 3000);
    std::string seen = em.output().substr(from);
    EXPECT_NE(std::string::npos, seen.find("Client 41: CANMIC communication failed 3 times in a row\n"))
        << seen;
    EXPECT_NE(std::string::npos, seen.find("Client 41: INFOBLOCKS ERROR (FW/HW FAILURE)\n")) << seen;
    EXPECT_TRUE(em.cmd("IBSTAT", "Client 41: version 1.1 ERROR(")) << em.unread();

    // The new node is started before the old object is released by the assignment, so the old
    // process must already be dead, as kill() above ensures.
    n41 = node("41");
    em.skip();
    // This handshake is not typed by anyone: the watchdog has to notice the ERROR state and start
    // it, which is why the limit is long.
    ASSERT_TRUE(em.expect("WATCHDOG: Node id 41 in state ERROR, handshake initiated\n", 12000));
    EXPECT_TRUE(eventually(em, "IBSTAT", "Client 41: version 1.1 INITIALIZED(OK)", 20));

    // IBGET reads from the node itself: the restarted node holds what the
    // handshake pushed back from the cache.
    std::string out = em.run("IBGET 41 3");
    EXPECT_NE(std::string::npos, out.find("KEEPME")) << out;
    out = em.run("IBGET 41 26");
    EXPECT_NE(std::string::npos, out.find("Block 26\n0A 0B 0C ")) << out;
}

// A reset request in block 2 resets the board once and uninitialises the
// CLIENT on the node. The CLIENT's next exchange finds that out (the node
// refuses it), and its client thread's watchdog handshakes again by itself;
// that handshake, and every one after it, pushes block 2 as the node keeps it,
// without the request, and succeeds. A cache that kept the request would reset
// the board at every handshake and never get the CLIENT back.
TEST_F(Enclosure, ResetRequestGoesOutOnceAndTheClientComesBackByItself) {
    auto n41 = node("41");
    Agent cl;
    ASSERT_TRUE(cl.up(true));
    ASSERT_TRUE(cl.cmd("IBHANDSHAKE 41", "  OK\n", 5000)) << cl.unread();
    // From here on only new output counts: the node printed the CLIENT's first initialization
    // already.
    n41->skip();
    ASSERT_TRUE(cl.cmd("IBSET 41 2 x 02", "OK\n")) << cl.unread();
    ASSERT_TRUE(n41->expect("Board reset in 200 ms", 3000)) << n41->unread();
    ASSERT_TRUE(n41->expect("CLIENT: IB UNINITIALIZED\n", 3000)) << n41->unread();
    // The result is not checked: the read is there to be refused, which is how the CLIENT learns
    // that the node has dropped it.
    cl.run("IBREAD 41 2", "Error: (", 3000);
    EXPECT_TRUE(n41->expect("CLIENT: IB INITIALIZED\n", 12000))
        << "the CLIENT did not come back by itself\n" << n41->unread() << cl.output();
    // If the cached block 2 still held the request, each of these handshakes would push it and
    // reset the board again.
    for (int i = 0; i < 2; i++)
        EXPECT_TRUE(cl.cmd("IBHANDSHAKE 41", "  OK\n", 5000)) << cl.unread() << n41->unread();
    std::string out = cl.run("IBCGET 41 2");
    EXPECT_NE(std::string::npos, out.find("00 ")) << out;
    // Gives a late second reset time to be printed before they are counted.
    n41->drain(200);
    std::string seen = n41->output();
    size_t resets = 0;
    for (size_t at = seen.find("Board reset in"); at != std::string::npos;
         at = seen.find("Board reset in", at + 1))
        resets++;
    // Exactly one: none would mean the request was lost, two that it was sent again.
    EXPECT_EQ(1u, resets) << seen;
}

TEST_F(Enclosure, ReadWriteTestOnBothSidesFindsEveryPattern) {
    auto n41 = node("41");
    auto n42 = node("42");
    auto n43 = node("43");
    Agent em, cl;
    ASSERT_TRUE(em.up(false));
    ASSERT_TRUE(cl.up(true));
    // Both sides must be initialized on all three nodes before the test starts, or its writes
    // would be refused locally.
    for (Agent *a : {&em, &cl}) {
        // This heading comes before the result for 43, so its OK is awaited separately.
        ASSERT_TRUE(a->cmd("IBHANDSHAKE 41 3", "Handshake with node id 43\n", 5000));
        ASSERT_TRUE(a->expect("  OK\n", 5000));
        std::string out = plain(a->output());
        EXPECT_NE(std::string::npos, out.find("Handshake with node id 41\n  OK\nHandshake with node id "
                                              "42\n  OK\nHandshake with node id 43\n  OK\n"))
            << out;
    }

    // 8 s of rounds of 10 iterations of 100 ms; the first round cannot see
    // anything of the other side yet, every later one must.
    em.skip();
    cl.skip();
    // Each agent needs its own mark, since the two outputs differ in length.
    size_t em_from = em.output().size(), cl_from = cl.output().size();
    // Sent to both agents before either is waited for: each side looks for patterns that the other
    // writes during the same time.
    em.send("IBRWTEST 8 100 5\n");
    cl.send("IBRWTEST 8 100 5\n");
    // Waiting for both in turn keeps the two outputs in step; a side that stalls fails within 4 s
    // instead of at the end.
    for (int i = 0; i < 7; i++) {
        ASSERT_TRUE(em.expect("....\n", 4000)) << em.unread();
        ASSERT_TRUE(cl.expect("....\n", 4000)) << cl.unread();
    }
    em.drain(1500);
    cl.drain(1500);
    for (Agent *a : {&em, &cl}) {
        std::string out = a->output().substr(a == &em ? em_from : cl_from);
        size_t first = out.find("....\n");
        ASSERT_NE(std::string::npos, first);
        // 5 is the length of the dots and their line end, so the search begins right after the
        // first match.
        size_t second = out.find("....\n", first + 5);
        ASSERT_NE(std::string::npos, second);
        std::string later = out.substr(second); // round 1's report left out
        EXPECT_EQ(std::string::npos, later.find("appeared only")) << later;
        EXPECT_EQ(std::string::npos, later.find("Error")) << later;
    }
}

} // namespace
