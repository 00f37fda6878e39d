// ctest: udp-ports
// The real ibcontroller as a process, spoken to over UDP as the two sides and
// as a peer node would, and driven through its shell by a script and a person.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "fault_medium.h"
#include "udp.h"
#include "frame.h"
#include "result.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// The usage text and the bad-value messages are compared with this exact path, since the program
// is started with it as argv[0]. The bind errors further down begin with plain "ibcontroller:"
// instead.
const std::string PROGRAM = std::string(IB_BUILD_DIR) + "/ibcontroller";

// 0x41 is 65, so the doorbell port is 6144 + 65 = 6209. The tests also pass the id as the text
// "41" and compare a message holding 6209, so changing it here alone breaks them.
constexpr uint8_t NODE = 0x41;
constexpr uint16_t EM_PROXY = 4352 + NODE;      // 4417
constexpr uint16_t CLIENT_PROXY = 4864 + NODE;  // 4929
constexpr uint16_t NODE_DOORBELL = 6144 + NODE; // 6209
// The peer's socket is bound to 6144 + 0x42 = 6210, and the console is expected to call it PEER42,
// the same number in hexadecimal.
constexpr uint8_t PEER = 0x42;

using Udp = ibtest::RawSocket;

// The helper returns a value, so it can use only EXPECT: a fatal ASSERT needs a function returning
// void. A frame that cannot be built is reported, and the test goes on.
Bytes request(uint8_t opcode, const Bytes &fields = {}) {
    uint8_t frame[IB_FRAME_MAX];
    size_t len = 0;
    EXPECT_EQ(ib_frame_request(frame, &len, opcode, fields.data(), fields.size()), 0);
    return Bytes(frame, frame + len);
}

// A side: its request socket (4096 or 5120) and its doorbell socket (5888 or 6400).
struct Side {
    // The first two ports are bound locally; proxy is the node's port, used as the destination and
    // as the expected source of responses. In proxy(proxy) the outer name is the member and the
    // inner one the parameter.
    Side(uint16_t port, uint16_t doorbell_port, uint16_t proxy)
        : sock(port), doorbell(doorbell_port), proxy(proxy) {}
    // Sends a request and returns the response datagram (empty when none came).
    Bytes transact(const Bytes &req, int timeout_ms = 1000) {
        // Throws away what is still queued from earlier requests. Nothing in a response is matched
        // to its request here, so a late one would otherwise be taken for the answer to this
        // request.
        sock.drain(0);
        if (!sock.send(proxy, req))
            return {};
        auto r = sock.recv(timeout_ms);
        if (!r)
            return {};
        // The second half of the pair is the sender's port. A wrong sender fails the test, but the
        // bytes are still returned.
        EXPECT_EQ(r->second, proxy);
        return r->first;
    }
    // READ: status and the data delivered, checked against the CRC.
    Bytes read(uint8_t block, uint8_t len, uint8_t *status = nullptr) {
        // A response is status, count, data and two CRC bytes, and its size follows the length
        // asked for, not the count. Reading 8 bytes of a block that holds 3 must give 4 + 8 = 12
        // bytes with a count of 3. The same size is expected when the status is an error.
        Bytes r = transact(request(IB_OP_READ, {block, len}));
        EXPECT_EQ(r.size(), 4u + len) << "block " << int(block);
        // *status is left untouched on this path. Callers preset it to 0xFF so that a missing
        // answer cannot pass for status 0.
        if (r.size() < 4)
            return {};
        size_t n = r[1];
        // The CRC follows the delivered data directly, so the check covers 4 + n bytes and not the
        // whole datagram: with a count of 3 in a 12-byte response, the first 7.
        EXPECT_TRUE(ib_frame_valid(r.data(), 4 + n));
        if (status)
            *status = r[0];
        // The count comes from the datagram itself; the clamp keeps the end iterator inside the
        // bytes received if it claims more than arrived.
        return Bytes(r.begin() + 2, r.begin() + 2 + static_cast<long>(std::min(n, r.size() - 2)));
    }
    // For requests answered by a status and two CRC bytes only. 0xFF stands for no usable answer,
    // so a caller expecting 0 fails too.
    uint8_t simple(uint8_t opcode, const Bytes &fields = {}) {
        Bytes r = transact(request(opcode, fields));
        EXPECT_EQ(r.size(), 3u);
        if (r.size() != 3)
            return 0xFF;
        EXPECT_TRUE(ib_frame_valid(r.data(), 3));
        return r[0];
    }
    uint8_t write(uint8_t block, const Bytes &data) {
        // The fields are block, length, data: writing "abc" to block 20 gives {20, 3, 'a', 'b',
        // 'c'}. The length is a single byte, so data may be at most 255 bytes long.
        Bytes f = {block, static_cast<uint8_t>(data.size())};
        f.insert(f.end(), data.begin(), data.end());
        return simple(IB_OP_WRITE, f);
    }
    // DIRTY: the blocks named in the 32-byte raw bitmap.
    std::vector<int> dirty(uint8_t *status = nullptr) {
        Bytes r = transact(request(IB_OP_DIRTY));
        // 35 is one status byte, 32 bytes of bitmap for 256 blocks, and two CRC bytes.
        EXPECT_EQ(r.size(), 35u);
        std::vector<int> blocks;
        if (r.size() != 35)
            return blocks;
        EXPECT_TRUE(ib_frame_valid(r.data(), 35));
        if (status)
            *status = r[0];
        // Bits count from the lowest in each byte, after the status byte. Block 20 is in r[1 + 20
        // / 8] = r[3] under the mask 1 << 4 = 0x10. The loop yields the blocks in ascending order,
        // so tests can compare whole vectors.
        for (int b = 0; b < 256; b++)
            if (r[1 + b / 8] & (1 << (b % 8)))
                blocks.push_back(b);
        return blocks;
    }
    // The && matters: STOPINIT is sent only after STARTINIT was accepted, since the node refuses
    // one that is out of turn.
    bool handshake() { return simple(IB_OP_STARTINIT) == 0 && simple(IB_OP_STOPINIT, {0}) == 0; }

    Udp sock;
    Udp doorbell;
    uint16_t proxy;
};

// The block 0 record as a side reads it.
canmic_state state_of(const Bytes &b) {
    // A record of the wrong size gives all zeroes rather than a partly filled one. memcpy is used
    // because the bytes of a vector may not be aligned for the struct.
    canmic_state s = {};
    if (b.size() == sizeof(s))
        memcpy(&s, b.data(), sizeof(s));
    return s;
}

// ---- command line ----------------------------------------------------------

struct CommandLineCase {
    // Becomes the last part of the test's name through the lambda below, so it must be unique in
    // the suite and made of letters, digits and underscores, as GoogleTest demands.
    const char *name;
    std::vector<std::string> args;
    int status;
    // How many times the usage text is printed. Each help request or bad option prints it once and
    // parsing goes on, so {"-x", "-h"} gives two copies, and the last option decides the status.
    int usages;
};

class CommandLine : public ::testing::TestWithParam<CommandLineCase> {};

TEST_P(CommandLine, UsageAndExitStatus) {
    const CommandLineCase &c = GetParam();
    std::vector<std::string> argv = {PROGRAM};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ChildProcess p;
    ASSERT_TRUE(p.start(argv, ChildProcess::Io::Pipe));
    EXPECT_EQ(p.wait_exit(5000), c.status);
    const std::string &out = p.output();
    // The fixed usage lines first, then the long options.
    std::string usage = "\n\n" + PROGRAM + "\n\n" +
                        "    --help,     -h               This help\n"
                        "    --verbose,  -v <1|2|3>       Verbose\n"
                        "    --nodeid,   -n <id>          NodeId\n"
                        "    --bail                       End with status 1 at the first failed command\n"
                        "    --echo                       Print each command read from a pipe or file\n"
                        "    --version                    Print the version\n"
                        "    --time-scale <1..1000>       Every period and limit that many times faster\n"
                        "    --fault <rule>               Inject a fault (repeatable), as IBFAULT does:\n"
                        "                                 " + FAULT_USAGE + "\n"
                        "    --seed <n>                   Seed of the fault decisions (default 1)\n"
                        "\n";
    std::string expected;
    // The output is compared as a whole, so one copy too many or any start-up line fails the case.
    for (int i = 0; i < c.usages; i++)
        expected += usage;
    // Nothing else: the node was not started.
    EXPECT_EQ(out, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Options, CommandLine,
    ::testing::Values(CommandLineCase{"Help", {"-h"}, 0, 1},
                      CommandLineCase{"LongHelp", {"--help"}, 0, 1},
                      CommandLineCase{"UnknownOption", {"-x"}, 255, 1},
                      CommandLineCase{"HelpThenUnknown", {"-h", "-x"}, 255, 2},
                      CommandLineCase{"UnknownThenHelpLastDecides", {"-x", "-h"}, 0, 2},
                      CommandLineCase{"MissingArgument", {"-n"}, 255, 1},
                      CommandLineCase{"HelpWithNode", {"-n", "41", "-h"}, 0, 1}),
    [](const ::testing::TestParamInfo<CommandLineCase> &info) { return info.param.name; });

// -n takes one hexadecimal number 0..FF and -v one decimal level; anything
// else is a line on standard error and the usage text, status 255, no node.
struct BadValueCase {
    const char *name;
    std::vector<std::string> args;
    // The part of the error line after the program path and ": ", without the line end. It repeats
    // the rejected value unchanged, trailing blank included.
    const char *message;
};

class BadValue : public ::testing::TestWithParam<BadValueCase> {};

TEST_P(BadValue, IsAnErrorWithTheUsageAndStatus255) {
    const BadValueCase &c = GetParam();
    std::vector<std::string> argv = {PROGRAM};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ChildProcess p;
    ASSERT_TRUE(p.start(argv, ChildProcess::Io::Pipe));
    EXPECT_EQ(p.wait_exit(5000), 255);
    // Position 0 means the output begins with the usage text; a find that fails gives npos and so
    // fails here too.
    EXPECT_EQ(p.output().find("\n\n" + PROGRAM + "\n\n    --help,"), 0u) << p.output();
    EXPECT_EQ(p.output().find("Infoblock daemon"), std::string::npos) << p.output();
    EXPECT_EQ(p.error_output(), PROGRAM + ": " + c.message + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Options, BadValue,
    ::testing::Values(
        BadValueCase{"NodeNotHex", {"-n", "zz"}, "-n takes a hexadecimal node id 0..FF: zz"},
        BadValueCase{"NodeAbove255", {"-n", "141"}, "-n takes a hexadecimal node id 0..FF: 141"},
        BadValueCase{"NodeWithSign", {"-n", "-1"}, "-n takes a hexadecimal node id 0..FF: -1"},
        BadValueCase{"NodeWithPrefix", {"-n", "0x41"}, "-n takes a hexadecimal node id 0..FF: 0x41"},
        BadValueCase{"NodeWithBlank", {"--nodeid", "41 "}, "-n takes a hexadecimal node id 0..FF: 41 "},
        BadValueCase{"NodeEmpty", {"-n", ""}, "-n takes a hexadecimal node id 0..FF: "},
        BadValueCase{"LevelNotDecimal", {"-v", "x"}, "-v takes a decimal level: x"},
        BadValueCase{"LevelHex", {"-v", "0x3"}, "-v takes a decimal level: 0x3"},
        BadValueCase{"LevelNegative", {"--verbose", "-1"}, "-v takes a decimal level: -1"},
        BadValueCase{"LevelFraction", {"-v", "1.5"}, "-v takes a decimal level: 1.5"}),
    [](const ::testing::TestParamInfo<BadValueCase> &info) { return info.param.name; });

TEST(CommandLineValues, GoodValuesStartTheNode) {
    ChildProcess p;
    // fF is 255, the highest id, in mixed case. Its doorbell port is 6144 + 255 = 6399, one below
    // the CLIENT's doorbell socket at 6400.
    ASSERT_TRUE(p.start({PROGRAM, "-n", "fF", "-v", "2"}, ChildProcess::Io::Pipe));
    ASSERT_TRUE(p.expect("Infoblock daemon init complete")) << p.output();
    // A bare IBDBG switches the debug state over. With -v 2 it is expected to report ON, while the
    // scripts below, started without -v, expect OFF from their first one; this shows that the
    // level took effect.
    p.send("IBDBG\nEXIT\n");
    EXPECT_EQ(p.wait_exit(5000), 0);
    EXPECT_NE(p.output().find("Infoblock Debug is ON."), std::string::npos);
    EXPECT_TRUE(p.error_output().empty()) << p.error_output();
}

TEST(CommandLineValues, VersionIsTheProjectVersion) {
    ChildProcess p;
    ASSERT_TRUE(p.start({PROGRAM, "--version"}, ChildProcess::Io::Pipe));
    EXPECT_EQ(p.wait_exit(5000), 0);
    EXPECT_EQ(p.output(), std::string("ibcontroller ") + IB_VERSION + "\n");
}

// ---- a running node --------------------------------------------------------

// The addresses of the UDP sockets bound to `port`.
std::vector<std::string> udp_bindings(uint16_t port) {
    // One entry per socket: a free port gives an empty list, and a port bound by two sockets gives
    // two entries. The ibtest:: prefix is needed because this function hides nothing but has the
    // same name as the one it calls.
    std::vector<std::string> found;
    for (const ibtest::UdpBinding &b : ibtest::udp_bindings())
        if (b.port == port)
            found.push_back(b.addr);
    return found;
}

// Each test gets a fresh node, and the two sides' sockets are bound when the fixture is
// constructed, before SetUp starts the process. All ports are fixed, so two of these tests cannot
// run at the same time on one machine.
class Node : public ::testing::Test {
protected:
    // A fatal failure inside start() returns only from start(), but GoogleTest then skips the test
    // body because it happened during SetUp.
    void SetUp() override { start({}); }
    void start(const std::vector<std::string> &extra) {
        std::vector<std::string> argv = {PROGRAM, "-n", "41"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        ASSERT_TRUE(node.start(argv, ChildProcess::Io::Pipe));
        // Waiting for this line keeps a test from sending its first request while the node is
        // still starting up.
        ASSERT_TRUE(node.expect("Infoblock daemon init complete")) << node.output();
    }
    // Tests may end the node themselves, so EXIT is sent only if it still runs. Every other test
    // using the fixture thereby also checks for a clean exit.
    void TearDown() override {
        if (node.running()) {
            node.send("EXIT\n");
            EXPECT_EQ(node.wait_exit(5000), 0) << node.output();
        }
    }
    // Both sides up; afterwards no flags are pending and no doorbell rings.
    void both_sides_initialized() {
        ASSERT_TRUE(em.handshake());
        ASSERT_TRUE(node.expect("EM: IB INITIALIZED"));
        ASSERT_TRUE(client.handshake());
        ASSERT_TRUE(node.expect("CLIENT: IB INITIALIZED"));
        // The flags are fetched before the doorbells are drained, because a bell goes on until its
        // flags are answered. Draining first could leave a later ring queued, and a test would
        // take it for its own.
        em.dirty();
        client.dirty();
        em.doorbell.drain(100);
        client.doorbell.drain(100);
    }
    ChildProcess node;
    Side em{4096, 5888, EM_PROXY};
    Side client{5120, 6400, CLIENT_PROXY};
};

TEST_F(Node, ListensOnItsThreePortsOnLoopbackOnly) {
    // If another process holds these ports, the test stops here instead of failing later with
    // misleading timeouts.
    ASSERT_TRUE(em.sock.bound() && client.sock.bound());
    for (uint16_t port : {EM_PROXY, CLIENT_PROXY, NODE_DOORBELL}) {
        std::vector<std::string> b = udp_bindings(port);
        // Exactly one binding: none would mean the port is not served, two that the address
        // checked below is not the only one.
        ASSERT_EQ(b.size(), 1u) << port;
        EXPECT_EQ(b[0], "127.0.0.1") << port;
    }
    // The CLIENT's proxy answers as well.
    uint8_t status = 0xFF;
    client.read(0, 28, &status);
    EXPECT_EQ(status, 0);
}

TEST_F(Node, UninitializedSideReadsBlockZero) {
    uint8_t status = 0xFF;
    Bytes b = em.read(0, 28, &status);
    ASSERT_EQ(status, 0);
    ASSERT_EQ(b.size(), 28u);
    canmic_state s = state_of(b);
    EXPECT_EQ(s.version_major, 1);
    EXPECT_EQ(s.version_minor, 1);
    EXPECT_EQ(s.state[0], IB_STATE_INITIALIZED);
    EXPECT_EQ(s.state[1], IB_STATE_UNINITIALIZED);
    EXPECT_EQ(s.state[2], IB_STATE_UNINITIALIZED);
    // Other blocks need an initialized side.
    em.read(20, 8, &status);
    EXPECT_EQ(status, IB_STATUS_STATE);
}

TEST_F(Node, EmHandshakeIsOnTheConsoleAndInBlockZero) {
    // The two halves of the handshake are sent separately, as handshake() would run past the
    // INITIALIZING state checked in between.
    EXPECT_EQ(em.simple(IB_OP_STARTINIT), 0);
    EXPECT_TRUE(node.expect("EM: IB INITIALIZING\n")) << node.output();
    EXPECT_EQ(state_of(em.read(0, 28)).state[1], IB_STATE_INITIALIZING);
    EXPECT_EQ(em.simple(IB_OP_STOPINIT, {0}), 0);
    EXPECT_TRUE(node.expect("EM: IB INITIALIZED\n")) << node.output();
    EXPECT_EQ(state_of(em.read(0, 28)).state[1], IB_STATE_INITIALIZED);
    // A second STOPINIT is out of turn.
    EXPECT_EQ(em.simple(IB_OP_STOPINIT, {0}), IB_STATUS_STATE);
}

TEST_F(Node, WriteRingsTheOtherSideAndDirtyNamesTheBlock) {
    both_sides_initialized();
    ASSERT_EQ(em.write(20, {'a', 'b', 'c'}), 0);
    // The doorbell is a datagram of one non-zero byte from the node's doorbell port. The bells of
    // the handshakes were drained beforehand, so this one belongs to the write.
    auto bell = client.doorbell.recv_from(NODE_DOORBELL, 1000);
    ASSERT_TRUE(bell);
    ASSERT_EQ(bell->size(), 1u);
    EXPECT_NE((*bell)[0], 0);
    // The writer hears nothing of its own write.
    auto own = em.doorbell.recv_from(NODE_DOORBELL, 200);
    EXPECT_FALSE(own) << "EM doorbell " << int(own ? (*own)[0] : 0);
    uint8_t status = 0xFF;
    EXPECT_EQ(client.dirty(&status), std::vector<int>{20});
    EXPECT_EQ(status, 0);
    EXPECT_EQ(client.read(20, 8), (Bytes{'a', 'b', 'c'}));
    // Answered: the bell stops and the flags are gone.
    client.doorbell.drain(50);
    EXPECT_FALSE(client.doorbell.recv_from(NODE_DOORBELL, 300));
    EXPECT_TRUE(client.dirty().empty());
}

TEST_F(Node, EmptyDatagramOnTheDoorbellPortIsIgnored) {
    Udp peer(6144 + PEER);
    // A UDP datagram may have length zero, and a receive then returns 0 without any end of stream.
    // The second one shows that the node still reads the port after the first.
    ASSERT_TRUE(peer.send(NODE_DOORBELL, {}));
    ASSERT_TRUE(peer.send(NODE_DOORBELL, {}));
    // The node sends nothing back for these, so there is no event to wait for before checking that
    // it lives.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(node.running());
    uint8_t status = 0xFF;
    em.read(0, 28, &status);
    EXPECT_EQ(status, 0);
}

TEST_F(Node, PeerNodeExchangesBlocksWithTheNode) {
    Udp peer(6144 + PEER);
    ASSERT_TRUE(peer.bound());
    ASSERT_TRUE(em.handshake());
    // Before a peer is configured, a peer block is ignored.
    peer.send(NODE_DOORBELL, {0x81, 1, 2, 3, 4, 5, 6});
    // The node must have handled the block while no peer was configured. Without the pause, the
    // write to block 48 could overtake it and the block would count as a valid one.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Block 48 names the peer node.
    ASSERT_EQ(em.write(48, {PEER}), 0);
    EXPECT_EQ(state_of(em.read(0, 28)).peer_state, IB_STATE_UNINITIALIZED);
    // Unmarked blocks and blocks from another node are ignored.
    peer.send(NODE_DOORBELL, {0x01, 1, 2, 3, 4, 5, 6});
    {
        // Port 6144 + 0x43 = 6211 belongs to another node id. The bytes are the same as those
        // accepted from the peer below, so only the sender's port makes the difference.
        Udp other(6144 + 0x43);
        other.send(NODE_DOORBELL, {0x81, 1, 2, 3, 4, 5, 6});
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(state_of(em.read(0, 28)).peer_state, IB_STATE_UNINITIALIZED);
    // The console must be silent as well; this is looked at before the valid block is sent, which
    // prints that very name.
    EXPECT_EQ(node.output().find("PEER42"), std::string::npos);
    // A marked block from the peer makes it known.
    peer.send(NODE_DOORBELL, {0x81, 1, 2, 3, 4, 5, 6});
    EXPECT_TRUE(node.expect("PEER42 INITIALIZED\n")) << node.output();
    canmic_state s = state_of(em.read(0, 28));
    EXPECT_EQ(s.peer, PEER);
    EXPECT_EQ(s.peer_state, IB_STATE_INITIALIZED);
}

// The period is 5000 ms, idle or busy; seen as the heartbeat a peer node gets.
TEST_F(Node, WatchdogTickEveryFiveSecondsIdleAndUnderTraffic) {
    Udp peer(6144 + PEER);
    ASSERT_TRUE(peer.bound());
    ASSERT_TRUE(em.handshake());
    ASSERT_EQ(em.write(48, {PEER}), 0);
    // A self block with its status valid: sent at once, then at every tick.
    ASSERT_EQ(em.write(255, {0x04, 1, 2, 3, 4}), 0);
    // The arrival time gives the period, and the counter shows that no heartbeat was missed
    // between two arrivals.
    struct Beat {
        Clock::time_point at;
        uint8_t counter;
    };
    auto next_beat = [&](int timeout_ms) -> std::optional<Beat> {
        auto got = peer.recv(timeout_ms);
        // Points into got, which lives until the lambda returns, and is null on a timeout; a
        // timeout and a wrong size thus share one failure path.
        auto r = got ? &got->first : nullptr;
        if (!r || r->size() != 7) {
            ADD_FAILURE() << "no 7-byte heartbeat";
            return std::nullopt;
        }
        // 0x84 is the 0x04 written to block 255 with the peer mark 0x80 added. The four data bytes
        // follow unchanged, and the counter is the last of the seven bytes.
        EXPECT_EQ((*r)[0], 0x84) << "peer mark and status valid";
        EXPECT_EQ(Bytes(r->begin() + 1, r->begin() + 5), (Bytes{1, 2, 3, 4}));
        return Beat{Clock::now(), (*r)[6]};
    };
    auto ms = [](Clock::duration d) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    };
    // This one is sent by the write, at an arbitrary point within the period, so it is no use for
    // timing. Measurement starts with the first tick after it.
    auto written = next_beat(1000);
    ASSERT_TRUE(written);
    // Idle.
    auto t0 = next_beat(6000);
    ASSERT_TRUE(t0);
    auto t1 = next_beat(6000);
    ASSERT_TRUE(t1);
    EXPECT_NEAR(ms(t1->at - t0->at), 5000, 250);
    // The cast makes the difference right across the counter's wrap: from 255 to 0 it is -255,
    // which as a uint8_t is 1.
    EXPECT_EQ(static_cast<uint8_t>(t1->counter - t0->counter), 1);
    // A request every 20 ms for a whole period: the tick keeps its pace.
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    // While this thread runs, it alone uses em, and the main thread touches only the peer socket.
    // The two atomics are all they share.
    std::thread busy([&] {
        while (!stop.load()) {
            uint8_t status = 0xFF;
            em.read(0, 28, &status);
            if (status == 0)
                answered++;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    auto t2 = next_beat(6000);
    stop.store(true);
    // The join comes before the ASSERT on t2: returning from the test with the thread still
    // joinable would end the whole test program through std::terminate.
    busy.join();
    ASSERT_TRUE(t2);
    EXPECT_NEAR(ms(t2->at - t1->at), 5000, 250);
    // With a 20 ms pause after each request, about 250 fit into 5 seconds. Asking for more than
    // 100 leaves room for a slow machine and still proves there was traffic.
    EXPECT_GT(answered.load(), 100);
}

// A pending hang holds up the next message only: the side waits no longer than
// the proxy's 90 ms and gets nothing; the request after the hang is answered
// at once, and the two lines come once.
TEST_F(Node, HangSwallowsOneReplyAndPrintsOnce) {
    node.send("IBHANG 2000\n");
    // Give the shell thread time to set it.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The hang begins with the next message, not with the command, so the clock starts just before
    // the request that triggers it. The lower limit of 1900 ms leaves 100 ms of slack.
    auto t0 = Clock::now();
    // The 1000 ms wait is far longer than the proxy's 90 ms and shorter than the hang, so an empty
    // result means that no reply came during the hang.
    Bytes lost = em.transact(request(IB_OP_READ, {0, 28}), 1000);
    EXPECT_TRUE(lost.empty()) << "answered during the hang";
    ASSERT_TRUE(node.expect("*** HANG FOR 2000 ms ***", 2000)) << node.output();
    ASSERT_TRUE(node.expect("*** RESUMING ... ***", 3000)) << node.output();
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count(),
              1900);
    // A hang that was not used up would hold up one of these reads for 2000 ms, well beyond the
    // 500 ms allowed.
    for (int i = 0; i < 3; i++) {
        auto t = Clock::now();
        uint8_t status = 0xFF;
        em.read(0, 28, &status);
        // The comma expression collects late console output before printing it. It is evaluated
        // only when the check fails, so a passing run does not lose the 200 ms.
        EXPECT_EQ(status, 0) << i << "\n" << (node.drain(200), node.output());
        EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count(),
                  500)
            << i;
    }
    node.drain(100);
    // The search starts one past the first match, which the expect above guarantees, so npos means
    // there is no second one.
    EXPECT_EQ(node.output().find("HANG FOR", node.output().find("HANG FOR") + 1),
              std::string::npos);
    EXPECT_EQ(node.output().find("RESUMING", node.output().find("RESUMING") + 1),
              std::string::npos);
}

TEST_F(Node, ExitEndsWithStatusZeroAndLeavesThePortsFree) {
    node.send("EXIT\n");
    // TearDown then finds the node stopped and sends nothing more.
    EXPECT_EQ(node.wait_exit(5000), 0);
    for (uint16_t port : {EM_PROXY, CLIENT_PROXY, NODE_DOORBELL})
        EXPECT_TRUE(udp_bindings(port).empty()) << port;
}

// ---- start-up that cannot bind its ports ------------------------------------

TEST(PortTaken, SecondNodeWithTheSameIdNamesThePortAndEndsWithStatus1) {
    ChildProcess first;
    ASSERT_TRUE(first.start({PROGRAM, "-n", "41"}, ChildProcess::Io::Pipe));
    ASSERT_TRUE(first.expect("Infoblock daemon init complete")) << first.output();
    ChildProcess second;
    ASSERT_TRUE(second.start({PROGRAM, "-n", "41"}, ChildProcess::Io::Pipe));
    // No command is sent, so the exit comes from the failed start alone. The first node holds all
    // three ports, which makes the exact message below also settle that the doorbell port, 6144 +
    // 65 = 6209, is the one reported.
    EXPECT_EQ(second.wait_exit(5000), 1) << second.output();
    EXPECT_EQ(second.error_output(), "ibcontroller: cannot bind UDP port 6209: Address already in use\n");
    EXPECT_TRUE(first.running()) << "the first node goes on";
}

TEST(PortTaken, EachProxyPortIsNamed) {
    for (uint16_t port : {uint16_t(4352 + 0x41), uint16_t(4864 + 0x41)}) {
        SCOPED_TRACE(port);
        // Only one proxy port is taken in each pass, 4417 and then 4929, so the message must name
        // that one. The socket is released at the end of the pass, before the other port is tried.
        ibtest::RawSocket taken(port);
        ASSERT_TRUE(taken.bound());
        ChildProcess p;
        ASSERT_TRUE(p.start({PROGRAM, "-n", "41"}, ChildProcess::Io::Pipe));
        EXPECT_EQ(p.wait_exit(5000), 1) << p.output();
        EXPECT_EQ(p.error_output(), "ibcontroller: cannot bind UDP port " + std::to_string(port) +
                                        ": Address already in use\n");
    }
}

// ---- --bail and --echo -------------------------------------------------------

TEST(Bail, FirstFailureEndsWithStatus1AndNamesTheLine) {
    // A command given too few words prints nothing, but it did not do its job.
    for (const char *failing : {"IBSET 5 q hello", "IBSET 5 s", "nosuch", "IBGET 1O"}) {
        SCOPED_TRACE(failing);
        ChildProcess p;
        ASSERT_TRUE(p.start({PROGRAM, "-n", "41", "--bail"}, ChildProcess::Io::Pipe));
        // The first command must succeed and the last must not run: IBDBG 1 would print the ON
        // line looked for below. The input is left open and holds no EXIT, so the end can only
        // come from the failure.
        p.send(std::string("IBSET 5 s ok\n") + failing + "\nIBDBG 1\n");
        EXPECT_EQ(p.wait_exit(5000), 1) << p.output();
        EXPECT_NE(p.output().find("OK.\n"), std::string::npos) << p.output();
        EXPECT_EQ(p.output().find("Infoblock Debug is ON"), std::string::npos) << p.output();
        EXPECT_EQ(p.error_output(), std::string("Stopped at the failed command: ") + failing + "\n");
    }
}

TEST(Bail, EveryCommandPassingEndsWithStatus0) {
    ChildProcess p;
    ASSERT_TRUE(p.start({PROGRAM, "-n", "41", "--bail", "--echo"}, ChildProcess::Io::Pipe));
    // The start-up's last line comes from another thread: let it pass first.
    ASSERT_TRUE(p.expect("Infoblock daemon init complete")) << p.output();
    p.send("IBSET 5 s ok\nIBGET 5\nIBWAIT 1\nIBDBG\n");
    // The script has no EXIT; the end of input is what ends the node.
    p.close_input();
    EXPECT_EQ(p.wait_exit(5000), 0) << p.output() << p.error_output();
    // An echoed command appears behind a prompt even though the input is a pipe. Matching echo and
    // output as one string proves that each result follows its own command.
    EXPECT_NE(p.output().find("Infoblock> IBSET 5 s ok\n\nOK.\nInfoblock> IBGET 5\n\nBlock 5\n"),
              std::string::npos)
        << p.output();
    // IBWAIT prints no result of its own, so only an empty line stands between its echo and the
    // next one.
    EXPECT_NE(p.output().find("Infoblock> IBWAIT 1\n\nInfoblock> IBDBG\n\nInfoblock Debug is OFF.\n"),
              std::string::npos)
        << p.output();
}

// ---- scripts and a person --------------------------------------------------

TEST(Script, LinesThroughAPipeInOrderWithoutPrompt) {
    ChildProcess node;
    ASSERT_TRUE(node.start({PROGRAM, "-n", "41"}, ChildProcess::Io::Pipe));
    ASSERT_TRUE(node.send("HELP help\nnosuch\nEXIT\n"));
    EXPECT_EQ(node.wait_exit(5000), 0);
    const std::string &out = node.output();
    std::vector<std::string> in_order = {
        PROGRAM + " --help gives run-time options'\n",
        "infoblock_daemon_main: started...\n",
        "Daemon child PID: ",
        "CANMIC: IB INITIALIZED\n",
        "Version 0.00 [DEBUG_EM]",
        "\n                HELP\tDisplay this help\n",
        " [invalid]\n",  // no bell in a pipe
    };
    // Each search begins where the last match ended. Other output may lie between two entries, but
    // an entry that appears only before its predecessor is reported as missing.
    size_t at = 0;
    for (const auto &s : in_order) {
        size_t f = out.find(s, at);
        ASSERT_NE(f, std::string::npos) << "missing in order: " << s << "\n" << out;
        at = f + s.size();
    }
    EXPECT_EQ(out.find("Infoblock>"), std::string::npos);
}

TEST(Script, NodeCommandThroughAPipe) {
    ChildProcess node;
    ASSERT_TRUE(node.start({PROGRAM, "-n", "41"}, ChildProcess::Io::Pipe));
    ASSERT_TRUE(node.send("IBDBG\nIBDBG 2\nEXIT\n"));
    EXPECT_EQ(node.wait_exit(5000), 0);
    const std::string &out = node.output();
    size_t off = out.find("\nInfoblock Debug is OFF.\n");
    ASSERT_NE(off, std::string::npos) << out;
    // Searching from the OFF line onward shows the order: the bare command switches debugging off,
    // and the level 2 switches it on again.
    EXPECT_NE(out.find("\nInfoblock Debug is ON.\n", off), std::string::npos) << out;
    EXPECT_EQ(out.find("Infoblock>"), std::string::npos);
}

// Input that never ends its line (a binary file, /dev/zero) must not be held in
// memory as it grows; the line is cut like any other, and the next one runs.
TEST(Script, LineWithoutEndIsCutNotKept) {
    ChildProcess node;
    ASSERT_TRUE(node.start({PROGRAM, "-n", "41"}, ChildProcess::Io::Pipe));
    ASSERT_TRUE(node.expect("Infoblock daemon init complete")) << node.output();
    // VmHWM is the peak resident size in KiB, so memory taken and given back in between still
    // counts. stol skips the blanks after the six characters of the name and stops at the unit. -1
    // means the line was not found, which the check on before catches.
    auto peak_kib = [&] {
        std::ifstream status("/proc/" + std::to_string(node.pid()) + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("VmHWM:", 0) == 0)
                return std::stol(line.substr(6));
        return -1L;
    };
    long before = peak_kib();
    ASSERT_GT(before, 0);
    const std::string chunk(1 << 20, 'a');
    // 32 pieces of 1 MiB form a single line of 32 MiB. The growth allowed below is 8 * 1024 KiB =
    // 8 MiB, a quarter of it, so keeping the whole line cannot pass.
    for (int i = 0; i < 32; i++)
        ASSERT_TRUE(node.send(chunk));
    ASSERT_TRUE(node.send("\nIBDBG\n"));
    ASSERT_TRUE(node.expect(" [invalid]", 30000)) << "the long line, cut, is no command";
    // The answer to IBDBG proves that the long line has been read to its end, so the second
    // measurement covers all of it. The node must still be running then, as its /proc entry is
    // needed.
    ASSERT_TRUE(node.expect("Infoblock Debug is OFF.", 30000)) << node.unread();
    long after = peak_kib();
    EXPECT_LT(after - before, 8 * 1024) << "peak resident KiB before " << before << ", after "
                                         << after << " 32 MiB without a line end";
}

TEST(Script, EndOfInputEndsTheNode) {
    ChildProcess node;
    ASSERT_TRUE(node.start({PROGRAM, "-n", "41"}, ChildProcess::Io::Pipe));
    ASSERT_TRUE(node.expect("Infoblock daemon init complete"));
    // The start is complete and no command was sent, so the exit status below belongs to the
    // closed input alone.
    node.close_input();
    EXPECT_EQ(node.wait_exit(5000), 0);
}

TEST(Person, ShellAtATerminal) {
    ChildProcess node;
    // The terminal mode is what brings out the prompt, which the pipe tests above require to be
    // absent.
    ASSERT_TRUE(node.start({PROGRAM, "-n", "41"}, ChildProcess::Io::Terminal, {"TERM=vt100"}));
    ASSERT_TRUE(node.expect("Infoblock> ")) << node.output();
    node.drain(100);
    // The Enter key sends a carriage return, not a line feed. The odd capitals and the quoted word
    // check that the command matches in any case and that quotes are taken off the argument.
    node.send("HeLp \"HELP\"\r");
    ASSERT_TRUE(node.expect("HELP\tDisplay this help")) << node.output();
    // Waits for the shell to read again, so that the Tab below reaches it at a fresh prompt.
    ASSERT_TRUE(node.expect("Infoblock> "));
    node.drain(50);
    node.send("qu\t\r");  // completes to QUIT
    EXPECT_EQ(node.wait_exit(5000), 0) << node.output();
}

}  // namespace
