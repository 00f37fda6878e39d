// ctest: udp-ports
// One controller node started in this process, as the program wires it: its
// server thread, proxies and peer-block listener on the real ports, driven by
// management sides over UDP, the block API and shell lines, with its watchdog
// tick brought on through the clock seam.
#include "infoblockss.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "canmic_blocks.h"
#include "cli.h"
#include "controller_node.h"
#include "frame.h"
#include "udp.h"
#include "sys.h"
#include "udp4_medium.h"

namespace {

constexpr uint8_t NODE = 0x41;
constexpr uint8_t PEER = 0x42;

// The node lives as long as the process: it is never torn down.
void start_node() {
    static bool started = [] {
        infoblock_nodeid = NODE;
        startInfoBlocks(&canmic_request_hooks);
        cli_set_commands(infoblock_commands, infoblock_command_count);
        return true;
    }();
    (void)started;
}

// What one shell line printed. Lines the node's threads print meanwhile may
// be among it.
std::string shell(const char *line) {
    fflush(stdout);
    testing::internal::CaptureStdout();
    cli_run_line(line);
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

// The blocks IBDIRTY lists for side `side`, as " 48 255 " (a blank on each side).
std::string ibdirty(int side) {
    const std::string out = shell("IBDIRTY");
    const std::string tag = "Clnt" + std::to_string(side) + " (";
    size_t at = out.find(tag);
    if (at == std::string::npos)
        return "no line for side " + std::to_string(side) + " in: " + out;
    at = out.find("): ", at);
    size_t end = out.find('\n', at);
    return " " + out.substr(at + 3, end - at - 3);
}

bool lists(const std::string &blocks, int block) {
    return blocks.find(" " + std::to_string(block) + " ") != std::string::npos;
}

// The dirty bitmap a side gets from DIRTY (raw 32 bytes), which clears it.
ib_bytes dirty_map(UdpSide &side) {
    ib_bytes rsp = side.transact(NODE, IB_OP_DIRTY, {});
    EXPECT_EQ(rsp.size(), 35u);
    if (rsp.size() != 35u || rsp[0] != 0)
        return {};
    return ib_bytes(rsp.begin() + 1, rsp.begin() + 33);
}

bool has_bit(const ib_bytes &map, int block) {
    return map.size() == 32 && ((map[block / 8] >> (block % 8)) & 1);
}

uint8_t write(UdpSide &side, uint8_t block, const ib_bytes &data) {
    ib_bytes f(2 + data.size());
    f[0] = block;
    f[1] = static_cast<uint8_t>(data.size());
    std::copy(data.begin(), data.end(), f.begin() + 2);
    ib_bytes rsp = side.transact(NODE, IB_OP_WRITE, f);
    return rsp.empty() ? 0xFF : rsp[0];
}

// Reads that no side made (the tick's heartbeat read of block 255, the block
// API, the shell's IBGET) leave each side's notice of a change until that side
// reads the block itself.
TEST(Node, ReadsNoSideMadeKeepEverySidesNotice) {
    start_node();
    ibtest::RawSocket peer(IB_PORT_NODE_DOORBELL + PEER);
    ASSERT_TRUE(peer.bound());
    UdpSide em, client;
    ASSERT_TRUE(em.open(1, 4300));
    ASSERT_TRUE(client.open(2, 0));
    ASSERT_TRUE(em.handshake(NODE));
    ASSERT_TRUE(client.handshake(NODE));
    dirty_map(em);
    dirty_map(client);

    // The EM names the peer and writes its own block (status valid) and the
    // one-shot block 36: news for the CLIENT. Block 255 is news for both.
    ASSERT_EQ(write(em, 48, {PEER}), 0);
    ASSERT_EQ(write(em, 255, {0x04, 1, 2, 3, 4}), 0);
    ASSERT_EQ(write(em, 36, {0x05}), 0);
    ASSERT_EQ(dirtyInfoBlock(255, nullptr), 0);
    // Mailboxes go before side requests: once this is answered, the dirty
    // bits above have been applied.
    ASSERT_FALSE(em.transact(NODE, IB_OP_READ, {0, 28}).empty());
    ASSERT_TRUE(lists(ibdirty(1), 255)) << ibdirty(1);
    ASSERT_TRUE(lists(ibdirty(2), 48) && lists(ibdirty(2), 255)) << ibdirty(2);

    // Self blocks sent so far (the EM's write of 255 sends one at once).
    while (peer.recv(300)) {
    }
    // A whole period passes; the next message the server handles is followed
    // by its tick, which sends the heartbeat read from block 255.
    infoblock_clock_shift(6000);
    ASSERT_FALSE(em.transact(NODE, IB_OP_READ, {0, 28}).empty());
    auto beat = peer.recv(3000);
    ASSERT_TRUE(beat) << "no heartbeat after a whole period";
    ASSERT_EQ(beat->first.size(), 7u);
    EXPECT_EQ(beat->first[0], 0x84);
    EXPECT_TRUE(lists(ibdirty(1), 255)) << "the tick took the EM's notice:" << ibdirty(1);
    EXPECT_TRUE(lists(ibdirty(2), 255)) << "the tick took the CLIENT's notice:" << ibdirty(2);

    // The block API and the shell, on notices raised anew so that they are
    // judged on their own.
    ASSERT_EQ(dirtyInfoBlock(255, nullptr), 0);
    ASSERT_FALSE(em.transact(NODE, IB_OP_READ, {0, 28}).empty());
    uint8_t buf[64];
    uint8_t len = sizeof buf;
    ASSERT_EQ(readInfoBlock(255, buf, &len), 0);
    EXPECT_EQ(len, 7);
    std::string out = shell("IBGET 255");
    EXPECT_NE(out.find("OK."), std::string::npos) << out;
    out = shell("IBGET 36");
    EXPECT_NE(out.find("OK."), std::string::npos) << out;
    EXPECT_TRUE(lists(ibdirty(1), 255)) << ibdirty(1);
    const std::string second = ibdirty(2);
    EXPECT_TRUE(lists(second, 36) && lists(second, 48) && lists(second, 255)) << second;

    // Each side hears of its changes and reads them.
    ib_bytes map = dirty_map(client);
    EXPECT_TRUE(has_bit(map, 36) && has_bit(map, 48) && has_bit(map, 255));
    ib_bytes rsp = client.transact(NODE, IB_OP_READ, {255, 7});
    ASSERT_GE(rsp.size(), 9u);
    EXPECT_EQ(rsp[1], 7);
    EXPECT_EQ(ib_bytes(rsp.begin() + 2, rsp.begin() + 7), (ib_bytes{0x04, 1, 2, 3, 4}));
    map = dirty_map(em);
    EXPECT_TRUE(has_bit(map, 255));
    // The one-shot flag of block 36 is still there for the EM.
    rsp = em.transact(NODE, IB_OP_READ, {36, 1});
    ASSERT_GE(rsp.size(), 3u);
    EXPECT_EQ(rsp[2], 0x05);
}

}  // namespace
