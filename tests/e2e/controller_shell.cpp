// ctest: udp-ports
// The controller's own shell commands, typed into a running ibcontroller.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "controller_node.h"

namespace {

using Clock = std::chrono::steady_clock;
const std::string kProgram = std::string(IB_BUILD_DIR) + "/ibcontroller";

// Substring search, so a match shows the text is somewhere in the output, not that nothing else
// was printed. Tests that must rule out extra output count headings or compare the whole string
// instead.
bool has(const std::string &out, const std::string &text) { return out.find(text) != std::string::npos; }

// All tests here type into one ibcontroller process that lives for the whole suite, so blocks,
// owners and the debug level left by one test are seen by the next. A test that expects a block to
// be unwritten needs a number no other test writes, and changed settings have to be put back.
class ControllerShell : public ::testing::Test {
protected:
    static ControllerNode *node;
    static void SetUpTestSuite() {
        node = new ControllerNode;
        // A failed start returns from this function only and leaves node non-null, so SetUp checks
        // again that the process is running.
        ASSERT_TRUE(node->start(kProgram, 0x5C)) << node->proc.output();
    }
    static void TearDownTestSuite() {
        node->proc.kill();
        delete node;
        node = nullptr;
    }
    // The null test comes first, so a missing node is not dereferenced. If the process dies in one
    // test, later ones fail here rather than with misleading output.
    void SetUp() override { ASSERT_TRUE(node && node->proc.running()); }
    std::string run(const std::string &line) { return node->run(line); }
    ib_bytes stored(uint8_t block) { return node->stored(block); }
};
ControllerNode *ControllerShell::node = nullptr;

TEST_F(ControllerShell, IbsetTextAndHexForms) {
    struct Case {
        std::string line;
        uint8_t block;
        ib_bytes data;
    } cases[] = {
        // Unquoted words reach the command in upper case, quoted ones as typed.
        {"IBSET 5 s hello", 5, {'H', 'E', 'L', 'L', 'O'}},
        {"ibset 6 S \"hi there\"", 6, {'h', 'i', ' ', 't', 'h', 'e', 'r', 'e'}},
        {"IBSET 7 x 0a0B1", 7, {0x0A, 0x0B, 0x01}},
        {"IBSET 8 X \"ab12\"", 8, {0xAB, 0x12}}, // quoted hex keeps its case
        {"IBSET 264 x 77", 8, {0x77, 0x12}},     // block numbers are cut to 8 bits
    };
    // The order of the cases matters. 264 is 256 + 8, so the last case writes block 8 again, and
    // its single byte 77 replaces only the first of AB 12, which leaves 77 12. In the block 7 case
    // the odd last digit becomes a byte of its own, 01.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_TRUE(has(run(c.line), "OK.\n"));
        EXPECT_EQ(stored(c.block), c.data);
    }
}

TEST_F(ControllerShell, IbsetArgumentsAreCutTo64Bytes) {
    std::string text(200, 'q');
    EXPECT_TRUE(has(run("IBSET 20 s \"" + text + "\""), "OK.\n"));
    EXPECT_EQ(stored(20), ib_bytes(64, 'q'));

    std::string hex;
    // 70 pairs of digits make 70 bytes, six more than a block argument keeps. The limit counts
    // decoded bytes, not typed digits: 64 digits would give only 32 bytes.
    for (int i = 0; i < 70; ++i)
        hex += "a5";
    EXPECT_TRUE(has(run("IBSET 21 x " + hex), "OK.\n"));
    EXPECT_EQ(stored(21), ib_bytes(64, 0xA5));
    EXPECT_TRUE(node->proc.running());
}

TEST_F(ControllerShell, CommandsWithTooFewWordsPrintNothing) {
    for (const char *line : {"IBSET 30 s", "IBGET", "IBPSET 41 x", "IBOSET 30", "IBHANG"}) {
        SCOPED_TRACE(line);
        std::string out = run(line);
        EXPECT_FALSE(has(out, "OK.")) << out;
        EXPECT_FALSE(has(out, "ERROR")) << out;
        EXPECT_FALSE(has(out, "Block")) << out;
    }
    // "IBSET 30 s" names a valid block and selector but no content, so the block must stay
    // unwritten.
    EXPECT_TRUE(stored(30).empty());
}

TEST_F(ControllerShell, IbgetShowsTheBlockOrJustOk) {
    run("IBSET 40 x 3132");
    std::string out = run("IBGET 40");
    // Heading and bytes are matched as one string, which also checks that the dump directly
    // follows its heading. 31 and 32 are the character codes of 1 and 2, hence the 12 looked for
    // next.
    EXPECT_TRUE(has(out, "Block 40\n31 32 ")) << out;
    EXPECT_TRUE(has(out, "12")) << out; // character column of the dump
    EXPECT_TRUE(has(out, "OK.\n")) << out;

    out = run("IBGET 41"); // never written
    EXPECT_TRUE(has(out, "Block 41\nOK.\n")) << out;

    out = run("IBGET 9"); // custom read: the slot id
    EXPECT_TRUE(has(out, "Block 9\n03 ")) << out;
}

// Both ends of a range are included, so 5 7 shows three blocks, and a minimum above the maximum
// shows none. One number too many shows block 0 alone, whereas IBOGET then lists all owners.
TEST_F(ControllerShell, IbcgetRanges) {
    struct Case {
        const char *line;
        std::vector<int> shown;
    } cases[] = {
        {"IBCGET 9 3", {}},
        {"IBCGET 1 2 3", {0}},
        {"IBCGET 5", {5}},
        {"IBCGET 5 7", {5, 6, 7}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        std::string out = run(c.line);
        size_t blocks = 0;
        // Counting the headings catches blocks printed outside the range, which the searches below
        // would miss. Each search starts one past the last hit, or it would find the same heading
        // for ever.
        for (size_t at = out.find("Block "); at != std::string::npos; at = out.find("Block ", at + 1))
            blocks++;
        EXPECT_EQ(blocks, c.shown.size()) << out;
        for (int b : c.shown)
            EXPECT_TRUE(has(out, "Block " + std::to_string(b) + ":\n")) << out;
    }
    EXPECT_TRUE(has(run("IBCGET 0"), "Version: 1.1\n"));
    std::string all = run("IBCGET");
    EXPECT_TRUE(has(all, "Block 0:\n") && has(all, "Block 255:\n"));
}

TEST_F(ControllerShell, IbogetRangesAndIboset) {
    std::string out = run("IBOGET 0 9");
    // Eight entries go on a row, so the ten blocks 0 to 9 need a second row. Each entry ends in a
    // space, also before the line break.
    EXPECT_TRUE(has(out, "000: 0 001: 1 002: 1 003: 1 004: 1 005: 1 006: 1 007: 1 \n008: 1 009: 0 \n")) << out;

    out = run("IBOGET 1 2 3"); // four words: all owners
    EXPECT_TRUE(has(out, "000: 0 ")) << out;
    EXPECT_TRUE(has(out, "255: 1 \n")) << out;

    EXPECT_TRUE(has(run("IBOSET 50 2"), "OK.\n"));
    EXPECT_TRUE(has(run("IBOGET 50"), "050: 2 \n"));
    // Gives the block back to owner 1, since the node is shared with the other tests.
    EXPECT_TRUE(has(run("IBOSET 50 1"), "OK.\n"));
    EXPECT_TRUE(has(run("IBOGET 50"), "050: 1 \n"));
}

TEST_F(ControllerShell, IbpsetQueuesABlockOnlyFromTheConfiguredPeer) {
    // Block 48 holds the peer's node id. IBPSET reads its id as hexadecimal, so 41 matches the
    // byte 0x41 written here and 43 does not.
    ASSERT_TRUE(has(run("IBSET 48 x 41"), "OK.\n"));
    // 0x84 has the mark bit 0x80 set; the 0x04 in the second case is the same byte without it.
    const ib_bytes first{0x84, 1, 2, 3, 4, 5, 6};
    struct Case {
        const char *line;
        ib_bytes stored; // block 254 afterwards
    } cases[] = {
        {"IBPSET 41 x 84010203040506", first},         // stored by the server
        {"IBPSET 41 x 04090909090909", first},         // no peer-block mark
        {"IBPSET 43 x 84090909090909", first},         // not the peer
        {"IBPSET 41 x 84080808080808", {0x84, 8, 8, 8, 8, 8, 8}},
        // Shorter than a peer block: neither padded nor stored.
        {"IBPSET 41 x 8409090909", {0x84, 8, 8, 8, 8, 8, 8}},
    };
    // IBPSET answers OK even for a block it ignores, so only block 254 tells the cases apart.
    // Ignored cases expect the value of the last accepted one, which ties them to this order.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_TRUE(has(run(c.line), "OK.\n"));
        // A queued block is stored on the server's next cycle; an ignored one never is.
        auto deadline = Clock::now() + std::chrono::seconds(1);
        while (stored(254) != c.stored && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // For an ignored block the loop above ends at once, because the old value already matches.
        // This wait gives a wrongly queued block time to show up.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(stored(254), c.stored);
    }
}

TEST_F(ControllerShell, IbhangDelaysTheNextMessageOnce) {
    // Sets the peer again so that this test also works when run alone.
    run("IBSET 48 x 41");
    run("IBHANG 400");
    node->proc.skip();
    // The clock starts before the message is sent, so the measured time covers the whole hang.
    // Only a lower bound is checked, slightly under 400 ms, and a slow machine does not fail it.
    auto t = Clock::now();
    node->proc.send("IBPSET 41 x 84000000000000\n");
    ASSERT_TRUE(node->proc.expect("*** HANG FOR 400 ms ***", 3000)) << node->proc.unread();
    ASSERT_TRUE(node->proc.expect("*** RESUMING ... ***", 3000)) << node->proc.unread();
    EXPECT_GE(std::chrono::duration<double>(Clock::now() - t).count(), 0.39);

    // The output still holds the first hang's text, so the search has to start after it.
    size_t from = node->proc.output().size();
    run("IBPSET 41 x 84000000000001");
    run("IBCGET 254");
    EXPECT_EQ(node->proc.output().find("HANG", from), std::string::npos);
}

TEST_F(ControllerShell, IbdbgReportsAndSetsTheLevel) {
    ChildProcess &p = node->proc;
    p.skip();
    // Each step relies on the level left by the one before, and the first needs debug to be off.
    // The last step turns it off again.
    const char *steps[][2] = {
        {"IBDBG\n", "Infoblock Debug is OFF.\n"},    // alone: reports, changes nothing
        {"IBDBG 0x3\n", "Infoblock Debug is ON.\n"}, // any base by its prefix
        {"IBDBG\n", "Infoblock Debug is ON.\n"},
        {"IBDBG 0\n", "Infoblock Debug is OFF.\n"},
    };
    for (auto &step : steps) {
        SCOPED_TRACE(step[0]);
        ASSERT_TRUE(p.send(step[0]));
        ASSERT_TRUE(p.expect(step[1])) << p.unread();
    }
}

TEST_F(ControllerShell, IbdirtyAndIbtransListings) {
    // Only headings and the closing OK are checked, so the result does not depend on what earlier
    // tests made the node do.
    std::string out = run("IBDIRTY");
    EXPECT_TRUE(has(out, "OK.\n")) << out;
    out = run("IBTRANS");
    EXPECT_TRUE(has(out, "Request\n")) << out;
    EXPECT_TRUE(has(out, "Response\n")) << out;
}

}  // namespace

namespace {

// Words that must be numbers, selectors and data: the refusal names the word and
// prints the usage line, and the node is left as it was.
TEST_F(ControllerShell, BadWordsAreRefusedWithTheUsageLineAndChangeNothing) {
    ASSERT_TRUE(has(run("IBSET 60 x 0102"), "OK.\n"));
    // Earlier tests may have stored a peer block, so the content is compared with this copy rather
    // than with a fixed value.
    const ib_bytes before_254 = stored(254);
    const std::string set = "Usage: IBSET <number> <x|s> <string>\n";
    const std::string pset = "Usage: IBPSET <number> <x|s> <string>\n";
    // Several words begin like valid numbers: 1O and 33O end in the letter O, and a parser that
    // stopped there would write blocks 1 and 33, which are checked below. Unquoted words are
    // refused in upper case, so zz is reported as ZZ. 4294967296 is one more than 32 bits can
    // hold.
    const struct {
        const char *line;
        std::string refusal;
    } cases[] = {
        {"IBSET 1O x 00", "IBSET: block \"1O\" is not a decimal number\n" + set},
        {"IBSET 33O s A", "IBSET: block \"33O\" is not a decimal number\n" + set},
        {"IBSET -60 s A", "IBSET: block \"-60\" is not a decimal number\n" + set},
        {"IBSET 60 x zz", "IBSET: content \"ZZ\" is not hexadecimal\n" + set},
        {"IBSET 60 x -1", "IBSET: content \"-1\" is not hexadecimal\n" + set},
        {"IBSET 60 x \"+f\"", "IBSET: content \"+f\" is not hexadecimal\n" + set},
        {"IBSET 60 x \" f\"", "IBSET: content \" f\" is not hexadecimal\n" + set},
        {"IBSET 60 q hello", "IBSET: selector \"Q\" is neither s nor x\n" + set},
        {"IBGET abc", "IBGET: block \"ABC\" is not a decimal number\nUsage: IBGET <number>\n"},
        {"IBCGET 1 x", "IBCGET: block \"X\" is not a decimal number\n"
                       "Usage: IBCGET [<minblock> [<maxblock>]]\n"},
        {"IBOGET a", "IBOGET: block \"A\" is not a decimal number\n"
                     "Usage: IBOGET [<minblock> [<maxblock>]]\n"},
        {"IBOSET 60 two", "IBOSET: owner \"TWO\" is not a decimal number\n"
                          "Usage: IBOSET <block> <owner:1|2>\n"},
        {"IBOSET 6o 2", "IBOSET: block \"6O\" is not a decimal number\n"
                        "Usage: IBOSET <block> <owner:1|2>\n"},
        {"IBHANG 1s", "IBHANG: time \"1S\" is not a decimal number\nUsage: IBHANG <ms>\n"},
        {"IBHANG 4294967296", "IBHANG: time 4294967296 is above 4294967295\nUsage: IBHANG <ms>\n"},
        {"IBPSET zz x 80", "IBPSET: node id \"ZZ\" is not a hexadecimal number\n" + pset},
        {"IBPSET 41 x 8g", "IBPSET: content \"8G\" is not hexadecimal\n" + pset},
        {"IBDBG 3x", "IBDBG: level \"3X\" is not a number\nUsage: IBDBG [<level>]\n"},
        {"IBWAIT abc", "IBWAIT: time \"ABC\" is not a decimal number\nUsage: IBWAIT <ms>\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        std::string out = run(c.line);
        // The whole output is compared, so an added OK or a second message would fail the case
        // too.
        EXPECT_EQ("\n" + c.refusal + "\n", out);
    }
    EXPECT_TRUE(stored(1).empty()) << "block 1 was never written";
    EXPECT_TRUE(stored(33).empty());
    EXPECT_EQ(stored(60), (ib_bytes{1, 2}));
    EXPECT_TRUE(has(run("IBOGET 60"), "060: 1 \n"));
    EXPECT_EQ(stored(254), before_254);
    // Searches everything printed since the node started, including the output of earlier tests.
    EXPECT_FALSE(has(node->proc.output(), "Turn Board off")) << node->proc.output();
}

}  // namespace
