// ctest: udp-ports
// The fault medium over real sockets on loopback: node 0x41's EM proxy medium,
// whose receive and reply the test calls itself through the wrapper, and node
// 0x42's doorbell, whose listener thread hands peer blocks to a recording
// callback; plain sockets play the sides and the peer node.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fault_medium.h"
#include "frame.h"
#include "result.h"
#include "sys.h"
#include "udp4_medium.h"

#include "crc_oracle.h"
#include "peer_blocks.h"
#include "udp.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using ibtest::RawSocket;
using ibtest::sealed;

// The node number is added to a base port, so one host can run several nodes on loopback: 0x41
// listens at IB_PORT_EM_PROXY + 0x41, while doorbell ports count from a base of their own.
constexpr uint8_t NODE = 0x41;
constexpr uint16_t NODE_PORT = IB_PORT_EM_PROXY + NODE;
constexpr uint8_t LISTENING_NODE = 0x42;
constexpr uint16_t LISTENING_PORT = IB_PORT_NODE_DOORBELL + LISTENING_NODE;
constexpr uint16_t EM_PORT = 4300;      // below the node range: side 1
constexpr uint16_t CLIENT_PORT = 5300;  // above it: side 2
// Node 0x43 exists only as this source port. The listening node works out the sender from the
// port's distance to the base, which is why handed expects 0x43 with each block.
constexpr uint16_t PEER_PORT = IB_PORT_NODE_DOORBELL + 0x43;

// ---- the grammar -----------------------------------------------------------

constexpr uint8_t EM = 1u << FAULT_EM, CLIENT = 1u << FAULT_CLIENT, PEER = 1u << FAULT_PEER;
// Streams are a bit set, one bit per FAULT_ index, so a single rule can name several streams at
// once.
constexpr uint8_t ALL = EM | CLIENT | PEER;

// One accepted text and the rule it must give. The streams are compared as a whole set, so a bit
// too many fails just like a missing one.
struct Accepted {
    const char *text;
    uint8_t streams;
    fault_kind kind;
    uint32_t value;
};

// A command that names no stream, such as "off" or "seed 0", must come back with all three bits
// set. The highest values listed here are the limits themselves: 100 for a share, 10000 for a
// delay, 3600000 for a mute and 4294967295 for a seed.
TEST(FaultGrammar, EveryFormIsReadWithItsStreamsKindAndValue) {
    const Accepted cases[] = {
        {"em drop 30", EM, FAULT_DROP, 30},
        {"client delay 150", CLIENT, FAULT_DELAY, 150},
        {"all corrupt 5", ALL, FAULT_CORRUPT, 5},
        {"em dup 100", EM, FAULT_DUP, 100},
        {"peer drop 100", PEER, FAULT_DROP, 100},
        {"all mute 2000", ALL, FAULT_MUTE, 2000},
        {"off", ALL, FAULT_OFF, 0},
        {"client off", CLIENT, FAULT_OFF, 0},
        {"all off", ALL, FAULT_OFF, 0},
        {"seed 4294967295", ALL, FAULT_SEED, 4294967295u},
        {"seed 0", ALL, FAULT_SEED, 0},
        // The shell turns the command word to upper case, not the arguments;
        // either case is the same fault.
        {"EM DROP 0", EM, FAULT_DROP, 0},
        {"Peer Delay 10000", PEER, FAULT_DELAY, 10000},
        {"  em \t mute   3600000 ", EM, FAULT_MUTE, 3600000},
        {"em drop 007", EM, FAULT_DROP, 7},
    };
    for (const Accepted &c : cases) {
        SCOPED_TRACE(c.text);
        fault_rule_t rule{};
        const char *why = nullptr;
        // ASSERT rather than EXPECT, since the rule's fields mean nothing after a refusal; the
        // reason may still be null here and is replaced before printing.
        ASSERT_TRUE(iFaultMedium.parse(c.text, &rule, &why)) << (why ? why : "");
        EXPECT_EQ(rule.streams, c.streams);
        EXPECT_EQ(rule.kind, c.kind);
        EXPECT_EQ(rule.value, c.value);
    }
}

// Several texts sit one past a limit that the accepted list reaches: 101, 10001, 3600001 and
// 4294967296. The last one hides its extra word behind a long run of blanks, so a parser that
// looked only at the first part of the text would take it for "em drop 30".
TEST(FaultGrammar, AnythingElseIsRefusedWithAReasonAndChangesNothing) {
    const char *cases[] = {
        "", "   ", "em", "em drop", "em drop 101", "em dup 101", "all corrupt 1000",
        "em delay 10001", "em mute 3600001", "em drop -1", "em drop +5", "em drop 3x",
        "em drop 0x10", "em drop 3.5", "em drop 30 40", "nobody drop 3", "emm drop 3",
        "em explode 3", "em off 3", "off now", "seed", "seed -1", "seed 4294967296",
        "seed 1 2", "em drop 99999999999999999999", "drop 30 em",
        "em drop 30                                                                                 x",
    };
    for (const char *text : cases) {
        SCOPED_TRACE(text);
        // The rule starts with values that no text below asks for, so a parser that stored a kind
        // or a number before finding the mistake is noticed.
        fault_rule_t rule{ALL, FAULT_MUTE, 77};
        const char *why = nullptr;
        EXPECT_FALSE(iFaultMedium.parse(text, &rule, &why));
        ASSERT_NE(why, nullptr);
        EXPECT_GT(strlen(why), 0u);
        EXPECT_EQ(rule.kind, FAULT_MUTE);
        EXPECT_EQ(rule.value, 77u);
    }
    fault_rule_t rule{};
    // Both pointers may be null: a missing text is refused like a wrong one, and a caller that
    // wants no reason need not pass a place for it.
    EXPECT_FALSE(iFaultMedium.parse(nullptr, &rule, nullptr));
}

// ---- helpers -----------------------------------------------------------------

// Plans live as long as the process: each has a thread that never ends.
fault_plan_t *new_plan(uint32_t seed) {
    // Never destroyed, so that the plans stay reachable up to the exit.
    static auto *plans = new std::vector<fault_plan_t *>;
    plans->push_back(new fault_plan_t);
    // EXPECT, because the ASSERT macros return without a value and cannot be used in a function
    // that returns a pointer.
    EXPECT_EQ(iFaultMedium.create(plans->back(), seed), 0);
    return plans->back();
}

// Goes through the parser, so a test sets faults with the same words a user types. A failed ASSERT
// leaves only this helper; the calling test runs on with the plan as it was.
void set(fault_plan_t *plan, const char *text) {
    fault_rule_t rule{};
    ASSERT_TRUE(iFaultMedium.parse(text, &rule, nullptr)) << text;
    ASSERT_EQ(iFaultMedium.apply(plan, &rule), 0);
}

std::string shown(fault_plan_t *plan) {
    char *buf = nullptr;
    size_t n = 0;
    FILE *f = open_memstream(&buf, &n);
    iFaultMedium.show(plan, f);
    // The stream must be closed before buf and n are read: open_memstream brings them up to date
    // only on a flush or a close. The buffer then belongs to the caller, hence the free.
    fclose(f);
    std::string s(buf, n);
    free(buf);
    return s;
}

// The line of `stream` in what show printed.
std::string line_of(const std::string &text, const std::string &stream) {
    // The name must follow a line break, so that it is not found in the middle of a line. Callers
    // put a "\n" in front of the text, or the very first line could not match. A stream that is
    // not there gives an empty string.
    size_t at = text.find("\n" + stream + ":");
    if (at == std::string::npos)
        return "";
    // Without a closing line break end is npos; the length then comes out huge and substr cuts it
    // at the end of the text.
    size_t end = text.find('\n', at + 1);
    return text.substr(at + 1, end - at - 1);
}

// Node 0x41's EM proxy medium, driven by the test thread itself.
class FaultProxy : public ::testing::Test {
protected:
    // One medium for the whole process, made on first use, so the port is bound once and stays
    // bound. No listener is started on it; the datagrams wait until a test calls receive.
    static udp4_medium_t &proxy() {
        static udp4_medium_t *m = [] {
            auto *p = new udp4_medium_t;
            EXPECT_EQ(iUdp4Medium.create(p, nullptr, nullptr, IB_PORT_EM_PROXY, IB_PORT_STRIDE,
                                         NODE, 1),
                      0)
                << "port " << NODE_PORT << " taken";
            return p;
        }();
        return *m;
    }

    // Each wrapper lives on with its plan: the plan's thread may still send
    // what it held back through it after the test.
    void use(fault_plan_t *plan) {
        static auto *wrappers = new std::vector<fault_medium_t *>;
        wrappers->push_back(new fault_medium_t);
        fm_ = wrappers->back();
        // Every wrapper made here sits on the same proxy medium. A test that calls use again
        // therefore changes the plan but keeps the socket and its port.
        ASSERT_EQ(iFaultMedium.wrap(fm_, plan, &proxy(), 0), 0);
    }

    // Sends `req` from `from` to the node; true when the wrapper handed it out,
    // false when a fault took it.
    bool take(RawSocket &from, const Bytes &req) {
        from.send(NODE_PORT, req);
        uint8_t buf[IB_FRAME_MAX];
        // Goes in as the room in buf and comes back as the length received.
        uint8_t len = sizeof buf;
        uint8_t peer = 0;
        int32_t rc = iFaultGenericMedium.receive(fm_, &peer, buf, &len, 2000);
        // Requests must arrive byte for byte under whatever fault is set. The corrupt test relies
        // on this too: there it is the answers that change, not the requests.
        if (rc == 0) {
            EXPECT_EQ(Bytes(buf, buf + len), req);
        }
        return rc == 0;
    }
    // A request that must be handed out, then the answer to it.
    void exchange(RawSocket &from, const Bytes &req, const Bytes &answer) {
        // The take has to come first: reply is given no address, and the answer goes to whoever
        // sent the request last received. A failed ASSERT ends this helper, not the test that
        // called it.
        ASSERT_TRUE(take(from, req));
        ASSERT_EQ(iFaultGenericMedium.reply(fm_, 0, answer.data(), answer.size()), 0);
    }
    // Which of `n` READ requests from the EM got through.
    std::vector<bool> pattern(RawSocket &em, int n, RawSocket *client = nullptr) {
        // Element i is true when request i was handed out. Two runs can be compared directly,
        // because the result holds which requests were lost and not just how many.
        std::vector<bool> out;
        for (int i = 0; i < n; i++) {
            // The CLIENT's traffic in between must not move the EM's decisions.
            if (client)
                take(*client, sealed({IB_OP_READ, 7, 1}));
            // The counter goes into the request, so with at most 200 requests each has its own
            // bytes, and take would notice an older one being handed out in its place.
            out.push_back(take(em, sealed({IB_OP_READ, static_cast<uint8_t>(i), 4})));
        }
        return out;
    }

    // A failed create is reported once, by the first test that needs the medium. This check stops
    // every later test as well, instead of letting it run on without a socket.
    void SetUp() override { ASSERT_GE(proxy().socket, 0); }
    fault_medium_t *fm_ = nullptr;
};

size_t count(const std::vector<bool> &v) {
    size_t n = 0;
    for (bool b : v)
        n += b ? 1 : 0;
    return n;
}

// ---- decisions -------------------------------------------------------------

TEST_F(FaultProxy, SameSeedAndTrafficGiveTheSameDropsAnotherSeedOthers) {
    // The wrapper tells the two sides apart by the port they send from, so both sockets must
    // really hold their ports or the streams would be mixed up.
    RawSocket em(EM_PORT), client(CLIENT_PORT);
    ASSERT_TRUE(em.bound() && client.bound());
    constexpr int N = 200;

    fault_plan_t *first = new_plan(1);
    set(first, "em drop 30");
    use(first);
    std::vector<bool> a = pattern(em, N);
    size_t passed = count(a);
    // With 200 draws at 70 % the mean is 140 and the standard deviation about 6.5, so the limits
    // of 100 and 180 lie some six deviations out. A correct generator stays within them for
    // practically any seed.
    EXPECT_GE(passed, 100u) << "30 % dropped should let about 140 of 200 through";
    EXPECT_LE(passed, 180u);
    // The plan's own counters must agree with what the socket side saw: 200 seen, and as dropped
    // exactly those that pattern did not get.
    std::string line = line_of("\n" + shown(first), "em");
    EXPECT_NE(line.find("em: drop 30; 200 seen, " + std::to_string(N - passed) + " dropped"),
              std::string::npos)
        << line;

    fault_plan_t *again = new_plan(1);
    set(again, "em drop 30");
    set(again, "client drop 50");
    use(again);
    // The plan now handles 400 datagrams instead of 200, and half of them draw for the CLIENT's
    // own share. The EM's sequence stays equal only if each stream draws for itself.
    EXPECT_EQ(pattern(em, N, &client), a) << "the CLIENT's requests moved the EM's decisions";

    // Other faults of the same stream draw apart from the drops.
    fault_plan_t *more = new_plan(1);
    set(more, "em drop 30");
    set(more, "em dup 50");
    use(more);
    EXPECT_EQ(pattern(em, N), a);

    fault_plan_t *other = new_plan(2);
    set(other, "em drop 30");
    use(other);
    std::vector<bool> b = pattern(em, N);
    EXPECT_NE(b, a) << "seed 2 dropped exactly what seed 1 dropped";

    // "seed" starts every stream's decisions again.
    set(other, "seed 1");
    // The plan has already decided 200 requests under seed 2. The seed command sends it back to
    // the first decision but leaves "em drop 30" in force, otherwise nothing would be dropped
    // here.
    EXPECT_EQ(pattern(em, N), a);
}

// One plan serves all three steps, so this also shows that a new share takes the place of the old
// one for the same stream and kind.
TEST_F(FaultProxy, AllOrNothingSharesAreExact) {
    RawSocket em(EM_PORT);
    ASSERT_TRUE(em.bound());
    fault_plan_t *plan = new_plan(9);
    use(plan);
    set(plan, "em drop 100");
    EXPECT_EQ(count(pattern(em, 50)), 0u);
    set(plan, "em drop 0");
    set(plan, "em dup 1"); // in force, but draws no drop
    EXPECT_EQ(count(pattern(em, 50)), 50u);
    set(plan, "em drop 1");
    // At 1 % about half a request of 50 is lost on average. Allowing up to nine losses keeps the
    // check independent of how the seed happens to fall.
    EXPECT_GT(count(pattern(em, 50)), 40u);
}

TEST_F(FaultProxy, WithoutAFaultNothingIsCountedAndAnswersGoStraightThrough) {
    RawSocket em(EM_PORT);
    ASSERT_TRUE(em.bound());
    fault_plan_t *plan = new_plan(1);
    use(plan);
    Bytes answer = sealed({0, 2, 0xAA, 0xBB});
    for (int i = 0; i < 3; i++) {
        exchange(em, sealed({IB_OP_READ, 3, 2}), answer);
        auto got = em.recv(1000);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->first, answer);
        // The answer must leave from the node's own port, since that is the address the side sent
        // its request to.
        EXPECT_EQ(got->second, NODE_PORT);
    }
    // Set, then taken off again: the same.
    set(plan, "all corrupt 100");
    set(plan, "off");
    exchange(em, sealed({IB_OP_READ, 3, 2}), answer);
    auto got = em.recv(1000);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, answer);
    EXPECT_FALSE(em.recv(200)) << "one answer only";
    std::string text = shown(plan);
    // Four exchanges have gone through and the count is still 0: datagrams are counted only while
    // a fault is in force. The zero in active confirms that "off" took back what "all corrupt 100"
    // had set.
    EXPECT_NE(text.find("em: no fault; 0 seen, 0 dropped"), std::string::npos) << text;
    EXPECT_EQ(plan->active.load(), 0u);
}

// ---- answers ---------------------------------------------------------------

struct CorruptCase {
    // frame_len can be smaller than the answer, because a refused read is filled up to the length
    // that was asked for.
    const char *name;
    Bytes request;
    Bytes answer;       // as the proxy sends it, padding included
    size_t frame_len;   // the bytes the CRC covers and closes
    bool has_length;    // byte 1 says the length
};

TEST_F(FaultProxy, CorruptChangesOneByteTheChecksumCoversAndNeverALength) {
    Bytes read_answer = sealed({0, 4, 1, 2, 3, 4});
    // The frame itself is 4 bytes: status, length 0 and two CRC bytes. A full answer to a read of
    // 10 takes 10 + 4 = 14 bytes, so ten bytes of 0xFF follow that no CRC covers.
    Bytes padded_error = sealed({IB_STATUS_PERMISSION, 0});
    padded_error.resize(14, 0xFF);
    Bytes dirty = sealed(Bytes(33, 0x5A));
    const CorruptCase cases[] = {
        {"read", sealed({IB_OP_READ, 5, 4}), read_answer, read_answer.size(), true},
        {"read error padded to the length asked", sealed({IB_OP_READ, 5, 10}), padded_error, 4, true},
        {"fruread", sealed({IB_OP_FRUREAD, 0, 0, 0, 4}), read_answer, read_answer.size(), true},
        {"write", sealed({IB_OP_WRITE, 5, 1, 9}), sealed({0}), 3, false},
        {"dirty", sealed({IB_OP_DIRTY}), dirty, dirty.size(), false},
    };
    RawSocket em(EM_PORT);
    ASSERT_TRUE(em.bound());
    fault_plan_t *plan = new_plan(5);
    set(plan, "em corrupt 100");
    use(plan);
    for (const CorruptCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Marks the positions hit, of which at least three must differ. The write answer has just
        // 3 bytes, and the padded error has 4 less its length byte, so in these two cases every
        // byte that may change has to turn up within the 40 rounds.
        std::vector<bool> where(c.answer.size());
        for (int i = 0; i < 40; i++) {
            exchange(em, c.request, c.answer);
            auto got = em.recv(1000);
            ASSERT_TRUE(got);
            const Bytes &out = got->first;
            ASSERT_EQ(out.size(), c.answer.size());
            size_t changed = 0, at = 0;
            for (size_t k = 0; k < out.size(); k++)
                if (out[k] != c.answer[k]) {
                    changed++;
                    at = k;
                }
            ASSERT_EQ(changed, 1u);
            EXPECT_LT(at, c.frame_len) << "a byte past the frame is never checked";
            if (c.has_length) {
                EXPECT_NE(at, 1u) << "a changed length is refused before the checksum";
            }
            // Changing a single byte inside the frame must always break the CRC, whether the byte
            // is data or part of the CRC itself.
            EXPECT_FALSE(ib_frame_valid(out.data(), c.frame_len));
            where[at] = true;
        }
        // Not always the same byte.
        EXPECT_GE(count(where), 3u);
    }
    // Five cases of 40 rounds make 200 exchanges, and at 100 % each of them was corrupted. The
    // zeros show that no other kind acted.
    std::string line = line_of("\n" + shown(plan), "em");
    EXPECT_NE(line.find("200 seen, 0 dropped, 0 muted, 0 delayed, 0 duplicated, 200 corrupted"),
              std::string::npos)
        << line;
}

TEST_F(FaultProxy, DupSendsTheSameAnswerTwiceAndNoMore) {
    RawSocket em(EM_PORT);
    ASSERT_TRUE(em.bound());
    fault_plan_t *plan = new_plan(1);
    set(plan, "em dup 100");
    use(plan);
    Bytes answer = sealed({0});
    exchange(em, sealed({IB_OP_STARTINIT}), answer);
    for (int copy = 0; copy < 2; copy++) {
        auto got = em.recv(1000);
        ASSERT_TRUE(got) << "copy " << copy;
        EXPECT_EQ(got->first, answer);
        EXPECT_EQ(got->second, NODE_PORT);
    }
    // Waits for a third copy, which must not come. Both earlier copies have been read by now, so
    // anything found here is one too many.
    EXPECT_FALSE(em.recv(200));
}

TEST_F(FaultProxy, HeldBackAnswerKeepsItsBytesAndAddressWhileTheOtherSideIsServed) {
    RawSocket em(EM_PORT), client(CLIENT_PORT);
    ASSERT_TRUE(em.bound() && client.bound());
    fault_plan_t *plan = new_plan(1);
    set(plan, "em delay 400");
    use(plan);

    Bytes em_answer = sealed({0, 2, 0xE1, 0xE2});
    // The answer is sent from a copy, so that overwriting it below leaves em_answer intact for the
    // comparison at the end.
    Bytes buffer = em_answer; // the proxy's buffer, reused by the next exchange
    ASSERT_TRUE(take(em, sealed({IB_OP_READ, 3, 2})));
    auto sent = Clock::now();
    ASSERT_EQ(iFaultGenericMedium.reply(fm_, 0, buffer.data(), buffer.size()), 0);
    EXPECT_LT(Clock::now() - sent, 200ms) << "reply waited for the held-back answer";
    // The bytes are spoilt while the answer is still held back. A wrapper that had kept the
    // pointer instead of the bytes would send 0xCC later.
    std::fill(buffer.begin(), buffer.end(), 0xCC);

    // The CLIENT's request takes the medium's address; its answer goes at once.
    Bytes client_answer = sealed({0, 1, 0xC1});
    exchange(client, sealed({IB_OP_READ, 40, 1}), client_answer);
    // 300 ms is less than the EM's delay of 400 ms, so an answer queued behind the held-back one
    // would miss this wait.
    auto first = client.recv(300);
    ASSERT_TRUE(first) << "the CLIENT waited for the EM's held-back answer";
    EXPECT_EQ(first->first, client_answer);
    EXPECT_FALSE(em.recv(0)) << "the held-back answer went early";

    auto late = em.recv(3000);
    ASSERT_TRUE(late);
    // The time is taken from just before the reply, and the bound lies 50 ms below the delay that
    // was set.
    EXPECT_GE(Clock::now() - sent, 350ms);
    EXPECT_EQ(late->first, em_answer) << "the held-back answer took the reused buffer's bytes";
    EXPECT_EQ(late->second, NODE_PORT);
    EXPECT_FALSE(client.recv(200)) << "the held-back answer went to the CLIENT";
}

TEST_F(FaultProxy, HeldBackAnswersGoInTheirOrderAndBeyondTheRoomAreLostAndCounted) {
    RawSocket em(EM_PORT);
    ASSERT_TRUE(em.bound());
    fault_plan_t *plan = new_plan(1);
    set(plan, "em delay 1000");
    use(plan);
    // Six more than the queue holds. The delay of 1000 ms has to outlast the whole loop: once the
    // first answer left, its place would be free and fewer would be lost.
    constexpr size_t N = FAULT_PENDING_MAX + 6;
    for (size_t i = 0; i < N; i++)
        exchange(em, sealed({IB_OP_READ, 3, 1}), sealed({0, 1, static_cast<uint8_t>(i)}));
    std::string line = line_of("\n" + shown(plan), "em");
    EXPECT_NE(line.find(std::to_string(N) + " seen, 0 dropped, 0 muted, " +
                        std::to_string(FAULT_PENDING_MAX) + " delayed"),
              std::string::npos)
        << line;
    EXPECT_NE(line.find(", 6 lost"), std::string::npos) << line;
    // The answers that arrive are the first ones, in the order given. When the queue is full the
    // new answer is lost, and those already waiting stay untouched.
    for (size_t i = 0; i < FAULT_PENDING_MAX; i++) {
        auto got = em.recv(3000);
        ASSERT_TRUE(got) << i;
        EXPECT_EQ(got->first, sealed({0, 1, static_cast<uint8_t>(i)}));
    }
    EXPECT_FALSE(em.recv(300));
}

// ---- mute ------------------------------------------------------------------

TEST_F(FaultProxy, MuteTakesEveryRequestAndEndsByItselfOnTheNodeClock) {
    RawSocket em(EM_PORT), client(CLIENT_PORT);
    ASSERT_TRUE(em.bound() && client.bound());
    fault_plan_t *plan = new_plan(1);
    use(plan);
    set(plan, "em mute 2000");
    EXPECT_EQ(count(pattern(em, 5)), 0u);
    EXPECT_TRUE(take(client, sealed({IB_OP_READ, 3, 1}))) << "only the EM was muted";
    // The two shifts add up to 1990 + 10 = 2000, the length of the mute. The request between them
    // is still taken and the one after them passes, without the test waiting two seconds.
    infoblock_clock_shift(1990);
    EXPECT_FALSE(take(em, sealed({IB_OP_READ, 3, 1})));
    infoblock_clock_shift(10);
    EXPECT_TRUE(take(em, sealed({IB_OP_READ, 3, 1})));
    std::string text = shown(plan);
    // Five requests from pattern and one after the first shift make 6. The last EM request came
    // after the end of the mute, when no fault was in force, and is not counted.
    EXPECT_NE(line_of("\n" + text, "em").find("em: no fault; 6 seen, 0 dropped, 6 muted"),
              std::string::npos)
        << text;
    EXPECT_EQ(plan->active.load(), 0u) << "a mute that ran out still costs every datagram";
}

// ---- peer blocks -----------------------------------------------------------

ibtest::Delivered &delivered = ibtest::delivered();
// Runs on the listener's thread, while the tests read what it recorded through handed;
// delivered.lock guards the list between the two.
constexpr auto on_peer_block = ibtest::record_peer_block;

// Node 0x42's doorbell listening through one plan for the whole process.
class FaultPeer : public ::testing::Test {
protected:
    // Never freed: the listener thread goes on using the medium and the wrapper until the process
    // ends.
    struct Listener {
        udp4_medium_t medium;
        fault_medium_t fm;
        fault_plan_t *plan;
        infoblock_thread_t thread;
    };
    static Listener &listener() {
        static Listener *l = [] {
            auto *n = new Listener;
            EXPECT_EQ(iUdp4Medium.create(&n->medium, nullptr, on_peer_block,
                                         IB_PORT_NODE_DOORBELL, IB_PORT_STRIDE, LISTENING_NODE, 1),
                      0);
            n->plan = new_plan(1);
            // Wrapping comes before the thread is started. The listener is given the plain medium
            // and not fm, yet its blocks pass through the plan, so the wrapper has to be in place
            // when the first block can arrive.
            iFaultMedium.wrap(&n->fm, n->plan, &n->medium, 1);
            EXPECT_EQ(iUdp4Medium.listener(&n->medium, &n->thread, "peerblock listener"), 0);
            return n;
        }();
        return *l;
    }
    void SetUp() override {
        ASSERT_GE(listener().medium.socket, 0);
        set(listener().plan, "off");
        // The faults are taken off before the list is emptied, and blocks left by an earlier test
        // are thrown away under the lock the callback uses.
        std::lock_guard<std::mutex> g(delivered.lock);
        delivered.blocks.clear();
    }
    // The plan outlives the test, so a fault left in force would act on the next one.
    void TearDown() override { set(listener().plan, "off"); }

    // What the callback was handed within `ms`, waiting for `n` blocks at most.
    std::vector<Bytes> handed(size_t n, int ms) {
        std::unique_lock<std::mutex> g(delivered.lock);
        // Returns early once n blocks are there, else when the time is up. Expecting no block
        // therefore costs the full wait, and the result can hold fewer than n blocks.
        delivered.cv.wait_for(g, std::chrono::milliseconds(ms),
                              [&] { return delivered.blocks.size() >= n; });
        std::vector<Bytes> out;
        for (auto &b : delivered.blocks) {
            EXPECT_EQ(b.first, 0x43);
            out.push_back(b.second);
        }
        // Emptied before the lock is released, so each call returns only blocks that came after
        // the last one.
        delivered.blocks.clear();
        return out;
    }
};

TEST_F(FaultPeer, EachFaultActsOnTheBlocksTheNodeHears) {
    RawSocket peer(PEER_PORT);
    ASSERT_TRUE(peer.bound());
    const Bytes block = {0x84, 1, 2, 3, 4, 0x41, 9};

    peer.send(LISTENING_PORT, block);
    EXPECT_EQ(handed(1, 1000), std::vector<Bytes>{block}) << "no fault";

    set(listener().plan, "peer drop 100");
    for (int i = 0; i < 3; i++)
        peer.send(LISTENING_PORT, block);
    // 500 ms without a block; all three were sent before the wait began.
    EXPECT_TRUE(handed(1, 500).empty());

    set(listener().plan, "peer off");
    set(listener().plan, "peer dup 100");
    peer.send(LISTENING_PORT, block);
    EXPECT_EQ(handed(2, 1000), (std::vector<Bytes>{block, block}));

    set(listener().plan, "peer off");
    set(listener().plan, "peer corrupt 100");
    peer.send(LISTENING_PORT, block);
    std::vector<Bytes> got = handed(1, 1000);
    // Stops here if nothing was handed over, because got[0] is read next.
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got[0].size(), block.size());
    size_t changed = 0;
    for (size_t k = 0; k < block.size(); k++)
        changed += got[0][k] != block[k];
    EXPECT_EQ(changed, 1u);

    set(listener().plan, "off");
    set(listener().plan, "peer delay 400");
    auto sent = Clock::now();
    peer.send(LISTENING_PORT, block);
    // The wait of 250 ms ends well before the 400 ms delay, and the next call then picks up the
    // same block when it is due.
    EXPECT_TRUE(handed(1, 250).empty()) << "the held-back block came early";
    EXPECT_EQ(handed(1, 3000), std::vector<Bytes>{block});
    EXPECT_GE(Clock::now() - sent, 350ms);

    // "all" reaches the peer blocks too; the sides' faults do not.
    set(listener().plan, "off");
    set(listener().plan, "em drop 100");
    set(listener().plan, "client mute 5000");
    peer.send(LISTENING_PORT, block);
    EXPECT_EQ(handed(1, 1000), std::vector<Bytes>{block});
    set(listener().plan, "all mute 5000");
    peer.send(LISTENING_PORT, block);
    // The mute lasts 5000 ms, far longer than this wait, so it cannot run out and let the block
    // through.
    EXPECT_TRUE(handed(1, 500).empty());

    std::string line = line_of("\n" + shown(listener().plan), "peer");
    EXPECT_NE(line.find("peer: mute 5000"), std::string::npos) << line;
    // The counters run on through every "off" in this test: three blocks dropped in the first
    // step, then one each for dup, corrupt, delay and mute.
    EXPECT_NE(line.find("3 dropped, 1 muted, 1 delayed, 1 duplicated, 1 corrupted, 0 lost"),
              std::string::npos)
        << line;
}

}  // namespace
