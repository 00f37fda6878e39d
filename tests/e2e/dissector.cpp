// ctest: udp-ports
// The Wireshark dissector against traffic captured on loopback: every datagram
// kind, the decoded fields a person debugging the bus reads, and CRC errors
// flagged as expert errors. Needs tshark and dumpcap (scripts/deps installs them
// as root); skipped with a message where they are missing or capture is denied.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <map>
#include <string>
#include <vector>

#include "child_process.h"
#include "crc_oracle.h"
#include "subprocess.h"
#include "udp.h"

using ibtest::sealed;

namespace {

const std::string kLua = std::string(IB_SOURCE_DIR) + "/tools/wireshark/infoblock.lua";

// Node 0x70 and 0x71, sides on ports outside the fixed ones: the dissector reads
// side and node from the port ranges, and nothing else on the host uses these.
constexpr uint16_t kNode = 0x70, kPeer = 0x71;
constexpr uint16_t kEm = 4200, kClient = 5300;
constexpr uint16_t kNodeEm = 4352 + kNode, kNodeClient = 4864 + kNode;
constexpr uint16_t kNodeDb = 6144 + kNode, kPeerDb = 6144 + kPeer;

// A capture of loopback UDP in the system's port range, decoded by the dissector.
class Capture {
public:
    // Empty on success, else why capturing is not possible here.
    // With `packets`, dumpcap ends by itself once it has written that many
    // (the test's network namespace carries only the test's own datagrams).
    std::string start(const std::string &tag, size_t packets = 0) {
        if (!ibtest::have_program("tshark") || !ibtest::have_program("dumpcap"))
            return "tshark/dumpcap not installed (scripts/deps installs them when run as root)";
        dir_ = ibtest::make_temp_dir(tag);
        file_ = dir_ + "/capture.pcapng";
        std::vector<std::string> argv = {"dumpcap", "-q", "-i", "lo", "-f",
                                         "udp portrange 4096-6400", "-w", file_};
        if (packets)
            argv.insert(argv.end(), {"-c", std::to_string(packets)});
        counted_ = packets != 0;
        dumpcap_.start_logged(argv, dir_ + "/dumpcap.log");
        dumpcap_.close_input();
        // dumpcap names its file once the capture is running.
        if (!ibtest::wait_for_text(dir_ + "/dumpcap.log", "File:", 10000)) {
            dumpcap_.stop(SIGTERM);
            return "dumpcap could not capture on lo: " + ibtest::read_file(dir_ + "/dumpcap.log");
        }
        return {};
    }

    // Stops the capture and decodes the frames whose ports are in `ports`, in order.
    // Each entry is the frame's full `-V` text; `numbers` gets the frame numbers.
    std::vector<std::string> decode(const std::vector<uint16_t> &ports,
                                    std::vector<int> *numbers = nullptr) {
        // On a busy machine the last datagrams may reach the file well after
        // they were sent: a counted capture is waited for (and its file is
        // read as far as it got when it does not end), others get 200 ms.
        if (!counted_ || !dumpcap_.wait_end(20000)) {
            if (!counted_)
                usleep(200 * 1000);
            dumpcap_.stop(SIGINT); // it writes out what it holds
        }
        std::string filter;
        for (auto p : ports)
            filter += (filter.empty() ? "udp.port == " : " || udp.port == ") + std::to_string(p);
        text_ = ibtest::run("tshark -n -X lua_script:" + kLua + " -r " + file_ + " -Y '" +
                            filter + "' -V 2>&1");
        // A frame's text starts with "Frame <number>:" at the start of a line.
        std::vector<std::string> frames;
        size_t pos = 0;
        while (pos < text_.size()) {
            size_t eol = text_.find('\n', pos);
            if (eol == std::string::npos)
                eol = text_.size();
            std::string line = text_.substr(pos, eol - pos);
            if (line.rfind("Frame ", 0) == 0 && line.size() > 6 && isdigit(uint8_t(line[6]))) {
                frames.emplace_back();
                if (numbers)
                    numbers->push_back(std::atoi(line.c_str() + 6));
            }
            if (!frames.empty())
                frames.back() += line + "\n";
            pos = eol + 1;
        }
        return frames;
    }

    const std::string &text() const { return text_; }
    ~Capture() { dumpcap_.stop(SIGINT); }

private:
    std::string dir_, file_, text_;
    bool counted_ = false;
    ChildProcess dumpcap_;
};

// One datagram of the synthetic exchange and what its decode must (and must
// not) show. `answers` names the request step a response answers.
struct Step {
    const char *name;
    uint16_t from, to;
    std::vector<uint8_t> bytes;
    std::vector<std::string> shows;
    std::vector<std::string> never = {"Expert Info (Error"};
    const char *answers = nullptr;
};

std::vector<uint8_t> state_record() {
    std::vector<uint8_t> s = {1, 1, 128, 128, 2, 0, 0, 6};
    for (uint32_t ts : {1000u, 2000u, 3000u, 4000u})
        for (int i = 0; i < 4; i++)
            s.push_back(uint8_t(ts >> (8 * i)));
    s.insert(s.end(), {128, kPeer, 0, 0});
    return s;
}

std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<uint8_t> corrupt_last(std::vector<uint8_t> v) {
    v[v.size() - 3] ^= 0x40;
    return v;
}

const std::vector<Step> &steps() {
    static const std::vector<Step> s = [] {
        std::vector<uint8_t> dirty_bitmap(32, 0);
        dirty_bitmap[0] = 0x81;                         // blocks 0, 7
        dirty_bitmap[2] = 0x70;                         // blocks 20, 21, 22
        std::vector<uint8_t> owner_pairs = {0, 0x1e, 0x00, 0x02, 0xff}; // 240-255
        std::vector<uint8_t> owner = sealed(owner_pairs);
        owner.resize(35, 0xff);
        std::vector<Step> v;
        v.push_back({"ReadRequestNamesBlockAndLength", kEm, kNodeEm, sealed({1, 0, 28}),
                     {"[Side: EM (1)]", "[Node id: 0x70]", "Opcode: READ (1)",
                      "Block: 0 (state record)", "Requested length: 28", "[CRC status: Good (1)]"}});
        v.push_back({"ReadOfBlock0IsStateRecord", kNodeEm, kEm, sealed(concat({0, 28}, state_record())),
                     {"[Datagram: Response (2)]", "Status: OK (0)", "Length: 28", "Handler version: 1.1",
                      "CANMIC state: INITIALIZED (128)", "EM state: INITIALIZED (128)",
                      "CLIENT state: ERROR (2)", "CLIENT error: FW/HW FAILURE (6)",
                      "EM time stamp (ms): 2000", "CLIENT time stamp (ms): 3000",
                      "Peer time stamp (ms): 4000", "Peer state: INITIALIZED (128)",
                      "Peer node: 0x71"},
                     {"Expert Info (Error", "Padding"}, "ReadRequestNamesBlockAndLength"});
        v.push_back({"StartinitProtectPairsDecoded", kClient, kNodeClient, sealed({4, 1, 0, 1, 4}),
                     {"[Side: CLIENT (2)]", "Opcode: STARTINIT (4)", "Protect pairs: 2 pair(s)",
                      "Pair: 1 x 0x00", "Pair: 1 x 0x04", "[Protected blocks: 10]"}});
        v.push_back({"PlainResponseToClient", kNodeClient, kClient, sealed({0}),
                     {"[Side: CLIENT (2)]", "Status: OK (0)", "CRC-16/KERMIT: 0x0000"}, {"Expert Info (Error"}, "StartinitProtectPairsDecoded"});
        v.push_back({"DirtyRequest", kEm, kNodeEm, sealed({3}), {"Opcode: DIRTY (3)"}});
        v.push_back({"DirtyRawBitmapListsBlocks", kNodeEm, kEm, sealed(concat({0}, dirty_bitmap)),
                     {"[Bitmap encoding: raw, 32 bytes]", "[Blocks: 0 7 20-22]"},
                     {"Expert Info (Error", "Padding"}, "DirtyRequest"});
        v.push_back({"OwnerRequest", kEm, kNodeEm, sealed({8}), {"Opcode: OWNER (8)"}});
        v.push_back({"OwnerPairsBitmapAndPadding", kNodeEm, kEm, owner,
                     {"Bitmap (run-length pairs): 2 pair(s)", "[Bitmap encoding: run-length pairs]",
                      "[Blocks: 240-255]", "Padding: " + std::string(56, 'f') + " (28 bytes)"},
                     {"Expert Info (Error", "Expert Info (Warning"}, "OwnerRequest"});
        v.push_back({"WriteOfBlock48NamesPeer", kEm, kNodeEm, sealed({2, 48, 1, kPeer}),
                     {"Opcode: WRITE (2)", "Block: 48 (peer node id)", "Length: 1", "Data: 71",
                      "Peer node: 0x71"}});
        v.push_back({"RefusalStatusByName", kNodeEm, kEm, sealed({3}),
                     {"Status: PERMISSION ERROR (3)", "Request refused"}, {"Expert Info (Error"}, "WriteOfBlock48NamesPeer"});
        v.push_back({"WriteLengthMismatchFlagged", kEm, kNodeEm, sealed({2, 5, 4, 1, 2}),
                     {"Length 4, 2 data bytes in the frame"}});
        v.push_back({"FrureadOffsetLittleEndian", kEm, kNodeEm, sealed({6, 0x02, 0x01, 0x00, 16}),
                     {"Opcode: FRUREAD (6)", "FRU offset: 0x000102", "Requested length: 16"}});
        v.push_back({"FrureadResponseData", kNodeEm, kEm,
                     sealed(concat({0, 16}, std::vector<uint8_t>(16, 0xa5))),
                     {"Length: 16", "Data: a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5"}, {"Expert Info (Error"}, "FrureadOffsetLittleEndian"});
        v.push_back({"CorruptedRequestIsCrcError", kEm, kNodeEm, corrupt_last(sealed({1, 5, 10})),
                     {"Opcode: READ (1)", "[CRC status: Bad (0)]",
                      "[Expert Info (Error/Checksum): Bad CRC-16/KERMIT"},
                     {}});
        v.push_back({"ChecksumRefusalWithPadding", kNodeEm, kEm,
                     concat(sealed({8, 0}), std::vector<uint8_t>(10, 0xff)),
                     {"Status: CHECKSUM ERROR (8)", "Length: 0",
                      "Padding: ffffffffffffffffffff (10 bytes)"},
                     {"Expert Info (Error", "Expert Info (Warning"}, "CorruptedRequestIsCrcError"});
        v.push_back({"ReadBlock2", kEm, kNodeEm, sealed({1, 2, 4}), {"Block: 2 (GPOS of side 2)"}});
        v.push_back({"CorruptedResponseIsCrcError", kNodeEm, kEm, corrupt_last(sealed({0, 4, 1, 2, 3, 4})),
                     {"Length: 4", "[Expert Info (Error/Checksum): Bad CRC-16/KERMIT"}, {}, "ReadBlock2"});
        // Two requests outstanding (the first answer came late): the answers
        // are matched in order, each decoded against its own request.
        v.push_back({"FirstOfTwoOutstanding", kEm, kNodeEm, sealed({3}), {"Opcode: DIRTY (3)"}});
        v.push_back({"SecondOfTwoOutstanding", kEm, kNodeEm, sealed({1, 0, 28}),
                     {"Opcode: READ (1)", "Block: 0 (state record)"}});
        v.push_back({"FirstAnswerDecodedAgainstFirstRequest", kNodeEm, kEm,
                     sealed(concat({0}, dirty_bitmap)),
                     {"[Bitmap encoding: raw, 32 bytes]", "[Blocks: 0 7 20-22]", "[CRC status: Good (1)]"},
                     {"Expert Info (Error", "Expert Info (Warning", "Padding"}, "FirstOfTwoOutstanding"});
        v.push_back({"SecondAnswerDecodedAgainstSecondRequest", kNodeEm, kEm,
                     sealed(concat({0, 28}, state_record())),
                     {"Handler version: 1.1", "Peer node: 0x71", "[CRC status: Good (1)]"},
                     {"Expert Info", "Padding"}, "SecondOfTwoOutstanding"});
        v.push_back({"StopinitArgument", kClient, kNodeClient, sealed({5, 0}),
                     {"Opcode: STOPINIT (5)", "Argument (not read): 0x00"}});
        v.push_back({"StopinitResponse", kNodeClient, kClient, sealed({9}),
                     {"Status: STATE ERROR (9)"}, {"Expert Info (Error"}, "StopinitArgument"});
        v.push_back({"ResponseWithoutRequestGuessed", kNodeClient, kClient, sealed({0, 2, 0xaa, 0xbb}),
                     {"Request not in the capture", "Length: 2", "Data: aabb"}});
        // Requests no answer follows: a later response on the same ports must
        // not be matched with them.
        v.push_back({"StartinitRunsSpanBytes", kClient, kNodeClient, sealed({4, 3, 0, 2, 5}),
                     {"Pair: 3 x 0x00", "Pair: 2 x 0x05", "[Protected blocks: 24 26 32 34]"}});
        v.push_back({"StartinitWithoutPairs", kClient, kNodeClient, sealed({4}),
                     {"Protect pairs: none"}});
        v.push_back({"UndefinedOpcodeWarned", kClient, kNodeClient, sealed({12}),
                     {"Opcode: Unknown (12)", "Undefined opcode"}});
        v.push_back({"TooShortRequest", kEm, kNodeEm, {1, 2},
                     {"Frame shorter than 3 bytes"}, {}});
        v.push_back({"DoorbellToEm", kNodeDb, 5888, {0x01},
                     {"[Datagram: Doorbell (3)]", "[Side: EM (1)]", "[Node id: 0x70]",
                      "Doorbell byte: 0x01"}});
        v.push_back({"DoorbellToClient", kNodeDb, 6400, {0x01}, {"[Side: CLIENT (2)]", "Doorbell byte: 0x01"}});
        v.push_back({"PeerBlockStatusBits", kNodeDb, kPeerDb, {0x85, 1, 2, 3, 4, 0x59, 7},
                     {"[Datagram: Peer block (4)]", "[From node: 0x70]", "[Node id: 0x71]",
                      "= Board reset request: True", "= CPU reset request: False",
                      "= Status valid: True", "= Peer-block mark: True", "Side data: 01020304",
                      "= Board power on: True", "= Board health: 3", "= Efuse power good: True",
                      "= Reset pending: False", "Heartbeat: 7"},
                     {"Expert Info"}});
        v.push_back({"UnmarkedPeerBlockWarned", kNodeDb, kPeerDb, {0x05, 0, 0, 0, 0},
                     {"Peer block without its mark"}});
        return v;
    }();
    return s;
}

class DissectorOnSyntheticTraffic : public ::testing::TestWithParam<size_t> {
protected:
    static void SetUpTestSuite() {
        skip_ = new std::string(capture_.start("dissector", steps().size()));
        if (!skip_->empty())
            return;
        std::map<uint16_t, int> socks;
        for (auto p : {kEm, kClient, kNodeEm, kNodeClient, kNodeDb}) {
            socks[p] = ibtest::udp_bind(p);
            ASSERT_GE(socks[p], 0) << "port " << p << " in use";
        }
        for (const Step &s : steps()) {
            ASSERT_TRUE(ibtest::udp_send(socks[s.from], s.to, s.bytes)) << s.name;
            usleep(2000); // keeps capture order equal to send order
        }
        frames_ = new std::vector<std::string>(
            capture_.decode({kEm, kClient, kNodeEm, kNodeClient, kNodeDb}, &numbers_));
        for (auto &[port, sd] : socks)
            close(sd);
    }
    void SetUp() override {
        if (!skip_->empty())
            GTEST_SKIP() << *skip_;
        ASSERT_EQ(frames_->size(), steps().size()) << capture_.text();
    }
    static inline Capture capture_;
    static inline std::string *skip_;
    static inline std::vector<std::string> *frames_;
    static inline std::vector<int> numbers_;
};

TEST_P(DissectorOnSyntheticTraffic, DecodesFields) {
    const Step &s = steps()[GetParam()];
    const std::string &frame = (*frames_)[GetParam()];
    for (const auto &want : s.shows)
        EXPECT_NE(frame.find(want), std::string::npos) << "missing: " << want << "\n" << frame;
    for (const auto &bad : s.never)
        EXPECT_EQ(frame.find(bad), std::string::npos) << "unexpected: " << bad << "\n" << frame;
    if (s.answers) {
        size_t request = 0;
        while (request < steps().size() && std::string(steps()[request].name) != s.answers)
            request++;
        ASSERT_LT(request, GetParam()) << "no request step " << s.answers << " before this one";
        std::string link = "[Request in frame: " + std::to_string(numbers_[request]) + "]";
        EXPECT_NE(frame.find(link), std::string::npos) << link << "\n" << frame;
    }
}

INSTANTIATE_TEST_SUITE_P(Steps, DissectorOnSyntheticTraffic,
                         ::testing::Range(size_t(0), steps().size()),
                         [](const auto &info) { return std::string(steps()[info.param].name); });

// Traffic of a running node and agent: the agent's handshake and reads, the
// node's doorbells, and one corrupted request sent by hand.
class DissectorOnRealTraffic : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char *p : {"ibcontroller", "ibagent"})
            if (access((std::string(IB_BUILD_DIR) + "/" + p).c_str(), X_OK) != 0)
                GTEST_SKIP() << p << " not built";
        std::string why = capture_.start("dissector-real");
        if (!why.empty())
            GTEST_SKIP() << why;
        dir_ = ibtest::make_temp_dir("dissector-programs");
        ASSERT_TRUE(node_.start_logged({std::string(IB_BUILD_DIR) + "/ibcontroller", "-n", "41"},
                                       dir_ + "/node.log"));
        ASSERT_TRUE(agent_.start_logged({std::string(IB_BUILD_DIR) + "/ibagent"}, dir_ + "/agent.log"));
        ASSERT_TRUE(ibtest::wait_for_text(node_.log(), "init complete", 10000))
            << ibtest::read_file(node_.log());
        ASSERT_TRUE(ibtest::wait_for_text(agent_.log(), "init complete", 10000))
            << ibtest::read_file(agent_.log());
    }
    void TearDown() override {
        agent_.stop(SIGTERM);
        node_.stop(SIGTERM);
    }
    // Runs an agent command and waits for its closing line.
    void agent(const std::string &line, const std::string &until) {
        size_t from = ibtest::read_file(agent_.log()).size();
        ASSERT_TRUE(agent_.send(line + "\n"));
        for (int i = 0; i < 300; i++) {
            if (ibtest::read_file(agent_.log()).find(until, from) != std::string::npos)
                return;
            usleep(10000);
        }
        FAIL() << line << ": no " << until << "\n" << ibtest::read_file(agent_.log());
    }
    // The frames that show every one of `all`.
    static size_t frames_with(const std::vector<std::string> &frames,
                              const std::vector<std::string> &all) {
        size_t n = 0;
        for (const auto &f : frames) {
            bool every = true;
            for (const auto &a : all)
                every = every && f.find(a) != std::string::npos;
            n += every;
        }
        return n;
    }
    Capture capture_;
    std::string dir_;
    ChildProcess node_, agent_;
};

TEST_F(DissectorOnRealTraffic, DecodesHandshakeStateRecordDoorbellAndCorruptedFrame) {
    agent("IBHANDSHAKE 41 1", "  OK");
    agent("IBGET 41 0", "OK");
    agent("IBSET 41 48 x 42", "OK");
    int sd = ibtest::udp_bind(4200); // side 1 by its port
    ASSERT_GE(sd, 0);
    std::vector<uint8_t> bad = ibtest::sealed({1, 5, 10});
    bad[1] ^= 0x01;
    ASSERT_TRUE(ibtest::udp_send(sd, 4417, bad));
    std::vector<uint8_t> rsp;
    ASSERT_TRUE(ibtest::udp_recv(sd, rsp, 1000));
    close(sd);
    usleep(300 * 1000); // the node's doorbell after the last request

    std::vector<std::string> frames = capture_.decode({4096, 4200, 4417, 5888, 6209});
    ASSERT_GE(frames.size(), 8u) << capture_.text();
    // The agent's STARTINIT protects block 10, as its size table says.
    EXPECT_EQ(frames_with(frames, {"[Side: EM (1)]", "[Node id: 0x41]", "Opcode: STARTINIT (4)",
                                   "[Protected blocks: 10]", "[CRC status: Good (1)]"}),
              1u);
    EXPECT_EQ(frames_with(frames, {"Opcode: STOPINIT (5)"}), 1u);
    // The node's answer to the agent's READ of block 0 is its state record.
    EXPECT_GE(frames_with(frames, {"[Datagram: Response (2)]", "State record (block 0)",
                                   "Handler version: 1.1", "CANMIC state: INITIALIZED (128)",
                                   "EM state: INITIALIZED (128)", "[Request in frame:"}),
              1u);
    EXPECT_EQ(frames_with(frames, {"Opcode: WRITE (2)", "Block: 48 (peer node id)",
                                   "Peer node: 0x42"}),
              1u);
    EXPECT_GE(frames_with(frames, {"[Datagram: Doorbell (3)]", "[Side: EM (1)]",
                                   "Doorbell byte: 0x01"}),
              1u);
    // The corrupted request is the only frame with a CRC error; the node refuses
    // it with status 8, padded to the length the side expects.
    EXPECT_EQ(frames_with(frames, {"Expert Info (Error/Checksum)"}), 1u) << capture_.text();
    EXPECT_EQ(frames_with(frames, {"Opcode: READ (1)", "[CRC status: Bad (0)]",
                                   "Bad CRC-16/KERMIT"}),
              1u);
    EXPECT_EQ(frames_with(frames, {"Status: CHECKSUM ERROR (8)", "Padding: ffffffffffffffffffff",
                                   "[CRC status: Good (1)]"}),
              1u);
    EXPECT_EQ(rsp.size(), 14u);
}

} // namespace
