// ctest: udp-ports
// The scenario files in examples/, run as a user's CI runs them: through
// scripts/enclosure -f FILE --bail, with the exit status as the verdict. Also
// what makes that verdict trustworthy: a failed expectation is status 1 at its
// line, a bad feeder line is status 2, and no node outlives the enclosure.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "child_process.h"
#include "subprocess.h"

namespace fs = std::filesystem;

namespace {

const std::string kBuild = IB_BUILD_DIR;
const std::string kSource = IB_SOURCE_DIR;

struct Outcome {
    int status = -1; // exit status, or -1 when it did not end in time
    std::string output;
    std::vector<pid_t> nodes; // as the script announced them
};

class Examples : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char *p : {"ibcontroller", "ibagent"})
            if (access((kBuild + "/" + p).c_str(), X_OK) != 0)
                GTEST_SKIP() << p << " not built";
        dir_ = ibtest::make_temp_dir("examples");
        ASSERT_FALSE(dir_.empty());
    }
    void TearDown() override {
        std::error_code ec;
        if (!HasFailure())
            fs::remove_all(dir_, ec);
    }

    // scripts/enclosure on two nodes with `args` added; the programs of this
    // build tree, the logs in the test's directory.
    Outcome enclosure(const std::vector<std::string> &args) {
        std::vector<std::string> argv = {kSource + "/scripts/enclosure", "-B", "--build-dir",
                                         kBuild, "-n", "2", "-l", dir_ + "/logs"};
        argv.insert(argv.end(), args.begin(), args.end());
        std::string log = dir_ + "/enclosure.out";
        ChildProcess c;
        Outcome r;
        if (!c.start_logged(argv, log))
            return r;
        c.close_input();
        if (c.wait_end(120000))
            r.status = c.wait_exit();
        else
            c.stop(SIGTERM); // a script that runs out gets to end its nodes itself
        r.output = ibtest::read_file(log);
        std::regex announced("node 0x[0-9a-f]+: pid ([0-9]+)");
        for (std::sregex_iterator i(r.output.begin(), r.output.end(), announced), end; i != end; ++i)
            r.nodes.push_back(pid_t(std::stoi((*i)[1])));
        return r;
    }

    std::string logs() const {
        std::string all;
        for (const char *f : {"node-41.log", "node-42.log", "client.log"})
            all += std::string("--- ") + f + "\n" + ibtest::read_file(dir_ + "/logs/" + f);
        return all;
    }

    // A copy of an example with `from` replaced by `to` (which must occur).
    std::string variant(const std::string &example, const std::string &from, const std::string &to) {
        std::string text = ibtest::read_file(kSource + "/examples/" + example);
        size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from << " not in " << example;
        if (at != std::string::npos)
            text.replace(at, from.size(), to);
        std::string path = dir_ + "/" + example;
        std::ofstream(path) << text;
        return path;
    }

    static void expect_no_node_left(const Outcome &r) {
        EXPECT_FALSE(r.nodes.empty()) << r.output;
        for (pid_t pid : r.nodes) {
            std::string stat = ibtest::read_file("/proc/" + std::to_string(pid) + "/stat");
            EXPECT_TRUE(stat.empty() || stat.find(") Z ") != std::string::npos)
                << "node pid " << pid << " still runs after the enclosure ended";
        }
    }

    // The scenarios need the agent's --bail and IBEXPECT; an agent from before
    // them takes --bail for an unknown option (status 255).
    static bool agent_bails() {
        int st = 0;
        ibtest::run("'" + kBuild + "/ibagent' --bail -h >/dev/null 2>&1 </dev/null", &st);
        return WIFEXITED(st) && WEXITSTATUS(st) == 0;
    }

    std::string dir_;
};

#define NEED_BAIL()                                                                                \
    do {                                                                                           \
        if (!agent_bails())                                                                        \
            GTEST_SKIP() << "this ibagent has no --bail";                                          \
    } while (0)

// Scenarios at a time scale need the enclosure's -t.
bool enclosure_scales() {
    std::string out = ibtest::run("'" + kSource + "/scripts/enclosure' -h 2>&1");
    return out.find("--time-scale") != std::string::npos;
}
#define NEED_TIME_SCALE()                                                                          \
    do {                                                                                           \
        if (!enclosure_scales())                                                                   \
            GTEST_SKIP() << "this scripts/enclosure has no -t";                                    \
    } while (0)

struct Example {
    const char *file, *client_file;
    size_t nodes_started; // the two nodes, and the ones started again
    std::vector<std::string> args = {}; // as its "Run it with" line gives them
};

void PrintTo(const Example &e, std::ostream *os) { *os << e.file; }

class EachExample : public Examples, public ::testing::WithParamInterface<Example> {};

TEST_P(EachExample, PassesWithBailAndLeavesNoNodeRunning) {
    NEED_BAIL();
    const Example &e = GetParam();
    if (!e.args.empty())
        NEED_TIME_SCALE();
    std::vector<std::string> args = e.args;
    if (e.client_file)
        args = {"-C", kSource + "/examples/" + e.client_file};
    args.insert(args.end(), {"-f", kSource + "/examples/" + e.file, "--bail", "--echo"});
    Outcome r = enclosure(args);
    EXPECT_EQ(r.status, 0) << r.output << logs();
    // Every expectation ran: --echo shows each line the agent took.
    std::string text = ibtest::read_file(kSource + "/examples/" + e.file);
    size_t expectations = 0, echoed = 0;
    for (size_t at = 0; (at = text.find("\nIBEXPECT ", at)) != std::string::npos; at++)
        expectations++;
    for (size_t at = 0; (at = r.output.find("> IBEXPECT ", at)) != std::string::npos; at++)
        echoed++;
    EXPECT_GE(expectations, 2u) << e.file << " should end in IBEXPECT lines";
    EXPECT_EQ(echoed, expectations) << r.output;
    EXPECT_EQ(r.nodes.size(), e.nodes_started) << r.output;
    expect_no_node_left(r);
}

INSTANTIATE_TEST_SUITE_P(
    Files, EachExample,
    ::testing::Values(Example{"peer-pairing.txt", nullptr, 2},
                      Example{"client-writes.txt", "client-writes.client.txt", 2},
                      Example{"node-restart.txt", nullptr, 3},
                      Example{"node-mute.txt", nullptr, 2, {"-t", "20", "-F", "41 em mute 60000"}}),
    [](const auto &info) {
        std::string name = info.param.file;
        name = name.substr(0, name.find('.'));
        name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
        return name;
    });

// A wrong expectation ends the enclosure with status 1 at that line: the
// commands after it are not run.
TEST_F(Examples, FailedExpectationIsStatus1AndEndsTheScenario) {
    NEED_BAIL();
    std::string file = variant("peer-pairing.txt", "IBEXPECT 42 48 x 41", "IBEXPECT 42 48 x 43");
    Outcome r = enclosure({"-f", file, "--bail", "--echo"});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("IBEXPECT 42 48 x 43"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("IBSET 41 255"), std::string::npos) << "ran on after the failure\n"
                                                                << r.output;
    expect_no_node_left(r);
}

// Without the kill the restart example must fail: its first expectation after
// #start sees the EM uninitialized on the new node.
TEST_F(Examples, RestartExampleNeedsTheRestart) {
    NEED_BAIL();
    std::string file = variant("node-restart.txt", "#kill 41\n#start 41\n", "");
    Outcome r = enclosure({"-f", file, "--bail"});
    EXPECT_EQ(r.status, 1) << r.output;
    expect_no_node_left(r);
}

// Without waiting out node A's mute the mute example must fail: its handshake
// of node A goes unanswered.
TEST_F(Examples, MuteExampleNeedsTheWait) {
    NEED_BAIL();
    NEED_TIME_SCALE();
    std::string file = variant("node-mute.txt", "IBWAIT 65000\n", "");
    Outcome r = enclosure({"-t", "20", "-F", "41 em mute 60000", "-f", file, "--bail"});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("IBHANDSHAKE 41"), std::string::npos) << r.output;
    expect_no_node_left(r);
}

// A fault for the enclosure's nodes names the node.
TEST_F(Examples, FaultWithoutANodeIsABadOption) {
    Outcome r = enclosure({"-F", "em drop 30", "-f", kSource + "/examples/peer-pairing.txt"});
    EXPECT_EQ(r.status, 2) << r.output;
    EXPECT_NE(r.output.find("--fault takes a node id and a fault"), std::string::npos) << r.output;
}

// Feeder lines that cannot be carried out are status 2, whatever the agent did.
TEST_F(Examples, BadFeederLineIsStatus2) {
    struct Case {
        const char *from, *to, *says;
    } cases[] = {
        {"#kill 41", "#kill 4c", "no node 4c started here"},
        {"#start 41", "#start 42", "node 42 is running"},
        {"#sleep 2", "#sleep two", "#sleep takes seconds"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.to);
        std::string file = variant("node-restart.txt", c.from, c.to);
        Outcome r = enclosure({"-f", file});
        EXPECT_EQ(r.status, 2) << r.output;
        EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
        expect_no_node_left(r);
    }
}

} // namespace
