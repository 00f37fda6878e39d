// The controller request handler, driven as the server drives it: a side's
// frame in through request(), the response frame out of response().
#include "canmic_reqhandler.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "canmic_blocks.h"
#include "crc_oracle.h"
#include "result.h"
#include "sys.h"

namespace {

using bytes = std::vector<uint8_t>;

// The table of handler functions. Calls through it skip the generic table, which
// GenericTableForwards covers.
const auto &RH = iCanmicRequestHandler;

using ibtest::sealed;

// a is taken by value, so the caller's vector stays as it was and calls can be nested.
bytes cat(bytes a, const bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

bytes zeros(size_t n) { return bytes(n, 0); }

// Request frames.
bytes READ(uint8_t block, uint8_t n) { return sealed({IB_OP_READ, block, n}); }
// The length byte is taken from the data, so this cannot build a frame whose length disagrees with
// its content. Tests that need one call sealed directly.
bytes WRITE(uint8_t block, const bytes &data) {
    return sealed(cat({IB_OP_WRITE, block, uint8_t(data.size())}, data));
}
bytes DIRTY() { return sealed({IB_OP_DIRTY}); }
// pairs is a flat list of count and value bytes, for example {1, 0, 1, 1} for one byte 00 followed
// by one byte 01.
bytes STARTINIT(const bytes &pairs = {}) { return sealed(cat({IB_OP_STARTINIT}, pairs)); }
bytes STOPINIT() { return sealed({IB_OP_STOPINIT, 0}); }
// The offset travels as three bytes, lowest first: 0x012345 is sent as 45 23 01. Anything above 24
// bits is dropped.
bytes FRUREAD(uint32_t offset, uint8_t n) {
    return sealed({IB_OP_FRUREAD, uint8_t(offset), uint8_t(offset >> 8), uint8_t(offset >> 16), n});
}
bytes UNINIT() { return sealed({IB_OP_UNINIT}); }
bytes OWNER() { return sealed({IB_OP_OWNER}); }
bytes OCCUPIED() { return sealed({IB_OP_OCCUPIED}); }

// The first flush keeps earlier buffered text out of the capture, the second brings in what fn
// left in the buffer. Calls must not be nested, because googletest allows one stdout capture at a
// time.
std::string output_of(const std::function<void()> &fn) {
    fflush(stdout);
    testing::internal::CaptureStdout();
    fn();
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

bool contains(const std::string &hay, const std::string &needle) {
    return hay.find(needle) != std::string::npos;
}

// Block b is bit b % 8 of byte b / 8, the layout of the handler's dirty, owner and protect
// bitmaps: block 101 is bit 5 of byte 12.
bytes bitmap_of(std::initializer_list<int> blocks) {
    bytes m(32, 0);
    for (int b : blocks)
        m[size_t(b / 8)] = uint8_t(m[size_t(b / 8)] | (1u << (b % 8)));
    return m;
}

// One entry per side; 32 selects a raw bitmap of 32 bytes in the answers to DIRTY, OWNER and
// OCCUPIED.
constexpr uint8_t RAW32[2] = {32, 32};

// Each test starts with a new handler whose two sides are UNINITIALIZED. Helpers that take a side
// count from 1 (EM) to 2 (CLIENT), while the per-side arrays in rh are indexed from 0.
class Handler : public ::testing::Test {
  protected:
    void SetUp() override { make(); }
    void TearDown() override { RH.destroy(&rh); }

    // The last two arguments become the version 1.1 found at the start of block 0.
    void make(const canmic_reqhandler_hooks *hooks = nullptr, const uint8_t *formats = RAW32) {
        ASSERT_EQ(0, RH.create(&rh, hooks, formats, 1, 1));
    }
    // The defaults apply here again: remake() without arguments drops the hooks and formats a
    // derived fixture had chosen. stat is not reset either, so it still holds what the last tick
    // of the old handler saw.
    void remake(const canmic_reqhandler_hooks *hooks = nullptr, const uint8_t *formats = RAW32) {
        RH.destroy(&rh);
        make(hooks, formats);
    }

    // request returns 0 even for a frame it refuses; the verdict is the first byte of the
    // response. n goes in as the room in buf and comes back as the response length.
    bytes exchange(uint8_t side, const bytes &frame) {
        EXPECT_EQ(0, RH.request(&rh, side, frame.data(), uint8_t(frame.size())));
        uint8_t buf[IB_FRAME_MAX];
        uint8_t n = sizeof buf;
        EXPECT_EQ(0, RH.response(&rh, buf, &n));
        return bytes(buf, buf + n);
    }
    uint8_t status(uint8_t side, const bytes &frame) { return exchange(side, frame).at(0); }

    // sealed({0}) is a bare OK: the status byte and its CRC.
    void startinit(uint8_t side) { ASSERT_EQ(sealed({0}), exchange(side, STARTINIT())); }
    void stopinit(uint8_t side) { ASSERT_EQ(sealed({0}), exchange(side, STOPINIT())); }
    // Takes a side from any state to INITIALIZED. As side effects it marks block 0 dirty for both
    // sides and, for the EM, forces the CLIENT's doorbell.
    void handshake(uint8_t side) {
        startinit(side);
        stopinit(side);
    }
    void put(uint8_t side, uint8_t block, const bytes &data) {
        ASSERT_EQ(sealed({0}), exchange(side, WRITE(block, data)));
    }
    // What the side reads back from DIRTY with raw 32 bitmaps: the 32 bytes.
    bytes dirty_of(uint8_t side) {
        // Asking also clears the marks that are reported, so tests call this both to read them and
        // to start from none. It needs an INITIALIZED side, otherwise the status is 9. Length 35
        // is status, 32 bytes of bitmap and CRC.
        bytes r = exchange(side, DIRTY());
        EXPECT_EQ(35u, r.size());
        EXPECT_EQ(0, r.at(0));
        return bytes(r.begin() + 1, r.begin() + 33);
    }

    // Reads the pool directly, so unlike a READ request it clears no dirty mark and needs no side
    // state. A block without data gives an empty vector.
    bytes pool_block(uint8_t block) {
        uint8_t buf[256];
        uint8_t n = 255;
        EXPECT_EQ(0, iInfoBlockPool.gather(&rh.pool, block, buf, &n));
        return bytes(buf, buf + n);
    }
    // The handler's own record, which can be ahead of the copy in block 0: time stamps move
    // without being published.
    canmic_state live() {
        canmic_state s{};
        RH.get_state(&rh, &s);
        return s;
    }
    std::array<uint8_t, 2> bells() {
        // 9 is neither ring nor silence, so a doorbell call that left an entry unset would fail
        // the comparison.
        std::array<uint8_t, 2> db{9, 9};
        uint8_t n = 0;
        EXPECT_EQ(0, RH.doorbell(&rh, db.data(), &n));
        EXPECT_EQ(2, n);
        return db;
    }
    // Hands in the state saved by the previous tick and gets the present one back in the same
    // place. The watchdog judges only what is equal in both, so tests call tick once before they
    // move the clock.
    void tick() {
        uint8_t siz = sizeof stat;
        ASSERT_EQ(0, RH.watchdog(&rh, &stat, &siz));
        ASSERT_EQ(28, siz);
    }
    bool dirty_bit(uint8_t side, uint8_t block) {
        // side counts from 1 and the array from 0.
        return (rh.dirty[side - 1][block / 8] >> (block % 8)) & 1;
    }

    canmic_reqhandler_t rh;
    // Lives across ticks, as the watchdog's memory of the previous one.
    canmic_state stat{};
};

// Moves the library clock so that exactly `age` ms have passed since `since`,
// runs `fn`, and says whether the clock stayed on that millisecond meanwhile.
// When it did not, the check may have seen age + 1 and the caller tries again.
bool at_age(uint32_t since, uint32_t age, const std::function<void()> &fn) {
    // The shift is relative to now. The unsigned difference turned into int32_t also gives the
    // right step when the target lies behind the present time or the counter wraps.
    infoblock_clock_shift(int32_t(since + age - getUpTime()));
    const uint32_t t0 = getUpTime();
    fn();
    // Both conditions are needed: the first catches a tick between the shift and t0, the second
    // one during fn.
    return t0 - since == age && getUpTime() == t0;
}

// ------------------------------------------------------------------ creation and frames

TEST_F(Handler, CreateMakesCanmicInitializedAndPublishesBlockZero) {
    // SetUp has already created a handler and printed its line, so a second creation is needed to
    // capture it.
    std::string out = output_of([&] { remake(); });
    EXPECT_EQ("CANMIC: IB INITIALIZED\n", out);
    const bytes b0 = pool_block(0);
    ASSERT_EQ(28u, b0.size());
    EXPECT_EQ(1, b0[0]); // version 1.1
    EXPECT_EQ(1, b0[1]);
    // Bytes 2 to 4 are the states of CANMIC, EM and CLIENT, bytes 5 to 7 their errors. Just CANMIC
    // starts as INITIALIZED, which is 128.
    EXPECT_EQ((bytes{128, 0, 0, 0, 0, 0}), bytes(b0.begin() + 2, b0.begin() + 8));
    EXPECT_TRUE(dirty_bit(1, 0));
    EXPECT_TRUE(dirty_bit(2, 0));
    // Block 0 is dirty for both sides, yet the counts are 0: dirtycount leaves block 0 out.
    // Several tests below rely on that.
    EXPECT_EQ(0, rh.dirtycount[0]);
    EXPECT_EQ(0, rh.dirtycount[1]);
    // Nothing requested yet: the default answer.
    uint8_t buf[IB_FRAME_MAX];
    uint8_t n = sizeof buf;
    ASSERT_EQ(0, RH.response(&rh, buf, &n));
    // Status 7 with its CRC, the same answer that an undefined opcode gets.
    EXPECT_EQ((bytes{0x07, 0xBF, 0x74}), bytes(buf, buf + n));
}

TEST_F(Handler, FramesCarryKermitCrcLowByteFirst) {
    // Independent of the library's CRC: vectors worked out by hand.
    EXPECT_EQ((bytes{'1', '2', '3', '4', '5', '6', '7', '8', '9', 0x89, 0x21}),
              sealed({'1', '2', '3', '4', '5', '6', '7', '8', '9'}));
    // From here side 1 is INITIALIZING, which decides the answers below: a repeated STARTINIT is
    // OK, 65 bytes exceed the limit even for block 0, block 1 may not be read yet, and a READ
    // frame cut to two bytes counts as a checksum error.
    startinit(1);
    EXPECT_EQ((bytes{0x00, 0x00, 0x00}), exchange(1, STARTINIT()));
    EXPECT_EQ((bytes{0x02, 0x00, 0xB0, 0x33}), exchange(1, READ(0, 65)));
    EXPECT_EQ((bytes{0x09, 0x00, 0x18, 0xD7}), exchange(1, READ(1, 4)));
    EXPECT_EQ((bytes{0x08, 0x00, 0xC0, 0xCE}), exchange(1, bytes{IB_OP_READ, 1}));
}

// Both encodings in one handler: created without formats, side 1 gets run-length
// pairs and side 2 raw 32-byte bitmaps.
class Formats : public Handler {
  protected:
    // Calls make itself instead of Handler::SetUp, which would create the handler with raw bitmaps
    // for both sides.
    void SetUp() override { make(nullptr, nullptr); }
    // The refusal body of an opcode for a side.
    static bytes refusal_body(uint8_t op, uint8_t side) {
        // READ and FRUREAD answer with a count byte, so a refusal still carries a count of 0. A
        // refused bitmap is 32 zeros when raw and nothing in pairs, and the other opcodes have no
        // body at all.
        switch (op) {
        case IB_OP_READ:
        case IB_OP_FRUREAD:
            return {0};
        case IB_OP_DIRTY:
        case IB_OP_OWNER:
        case IB_OP_OCCUPIED:
            return side == 1 ? bytes{} : zeros(32);
        default:
            return {};
        }
    }
};

TEST_F(Formats, BadFramesAreAnsweredWithChecksumErrorAndTheOpcodesRefusalBody) {
    // Covers the nine defined opcodes in three broken forms: one changed CRC byte, a frame of two
    // bytes and the opcode alone, the last two being too short to hold a CRC.
    for (uint8_t op = 1; op <= 9; ++op) {
        for (uint8_t side = 1; side <= 2; ++side) {
            SCOPED_TRACE(testing::Message() << "opcode " << int(op) << " side " << int(side));
            bytes bad = sealed({op, 3, 4, 5, 6});
            bad.back() ^= 0x40;
            const bytes expect = sealed(cat({8}, refusal_body(op, side)));
            EXPECT_EQ(expect, exchange(side, bad));
            EXPECT_EQ(expect, exchange(side, bytes{op, 0}));
            EXPECT_EQ(expect, exchange(side, bytes{op}));
        }
    }
}

// One byte of a sound frame changed: either CRC byte alone or a field. Each must
// bring the opcode's checksum refusal, and a WRITE so refused stores nothing.
struct Corruption {
    const char *name;
    int at; // from the start, or from the end when negative: -1 is the CRC's high byte
};

// googletest uses this to print the parameter by its name in messages instead of dumping its
// bytes.
void PrintTo(const Corruption &c, std::ostream *os) { *os << c.name; }

class CorruptByte : public Formats, public ::testing::WithParamInterface<Corruption> {};

TEST_P(CorruptByte, BringsTheOpcodesChecksumRefusal) {
    // With both sides INITIALIZED the state does not stand in the way of the frames in general, so
    // the checksum has to be what stops them. STOPINIT would be refused for its state, but the
    // checksum answer must come first.
    handshake(1);
    handshake(2);
    const bytes frames[] = {READ(20, 4),  WRITE(20, {1, 2, 3}), DIRTY(),  STARTINIT({1, 0, 1, 1}),
                            STOPINIT(),   FRUREAD(0x10203, 8),  UNINIT(), OWNER(),
                            OCCUPIED()};
    for (uint8_t side = 1; side <= 2; ++side) {
        for (const bytes &good : frames) {
            SCOPED_TRACE(testing::Message() << "opcode " << int(good[0]) << " side " << int(side));
            const int at = GetParam().at;
            // In a frame of opcode and CRC alone, index 1 is already a CRC byte: 1 + 2 >= 3 skips
            // DIRTY, UNINIT, OWNER and OCCUPIED. Negative positions count from the end and exist
            // in each frame.
            if (at > 0 && size_t(at) + 2 >= good.size())
                continue; // no field to change
            bytes bad = good;
            // -1 becomes size - 1, the CRC's high byte. The opcode at index 0 is never changed, so
            // the refusal must still have the body of the original opcode.
            bad[at < 0 ? bad.size() - size_t(-at) : size_t(at)] ^= 0x01;
            EXPECT_EQ(sealed(cat({8}, refusal_body(good[0], side))), exchange(side, bad));
        }
    }
    // The loop sent a damaged WRITE to block 20 from both sides; a count of 0 shows that the block
    // is still empty. Damaged STARTINIT and UNINIT frames went out too, hence the state checks.
    EXPECT_EQ(sealed({0, 0}), exchange(1, READ(20, 4))) << "the refused WRITE stored nothing";
    EXPECT_EQ(IB_STATE_INITIALIZED, live().state[1]) << "no refused request changed a state";
    EXPECT_EQ(IB_STATE_INITIALIZED, live().state[2]);
}

INSTANTIATE_TEST_SUITE_P(Bytes, CorruptByte,
                         ::testing::Values(Corruption{"crc_low_byte", -2},
                                           Corruption{"crc_high_byte", -1},
                                           Corruption{"first_field_byte", 1}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Formats, UndefinedOpcodesAreInteroperabilityErrorsWhateverTheCrc) {
    // The opcode is judged before the CRC: sealed frames, unsealed ones and the opcode alone all
    // bring 7 and not the checksum error 8. A frame of length 0 is treated the same way.
    for (uint8_t op : {0, 10, 12, 128, 255}) {
        SCOPED_TRACE(int(op));
        EXPECT_EQ(sealed({7}), exchange(1, sealed({op, 1, 2})));
        EXPECT_EQ(sealed({7}), exchange(2, bytes{op, 1, 2, 3}));
        EXPECT_EQ(sealed({7}), exchange(2, bytes{op}));
    }
    EXPECT_EQ(sealed({7}), exchange(1, bytes{}));
}

TEST_F(Formats, BitmapBodiesFollowTheSidesEncoding) {
    handshake(1);
    // Occupied: only block 0. Raw: 01 and 31 zeros. Pairs: (1, 01), trailing zeros not sent.
    EXPECT_EQ((bytes{0x00, 0x01, 0x01, 0x51, 0x08}), exchange(1, OCCUPIED()));
    EXPECT_EQ(sealed(cat({0, 1}, zeros(31))), exchange(2, OCCUPIED()));
    // Blocks 20 and 21 are bits 4 and 5 of byte 2, so that byte is 0x30. Side 1 then gets three
    // pairs: one 01, one 00, one 30, with the remaining zeros left out.
    put(1, 20, {1});
    put(1, 21, {2});
    EXPECT_EQ((bytes{0x00, 0x01, 0x01, 0x01, 0x00, 0x01, 0x30, 0x8F, 0x3B}),
              exchange(1, OCCUPIED()));
    // The CLIENT takes block 100 during its handshake: byte 12, bit 4.
    startinit(2);
    put(2, 100, {7});
    stopinit(2);
    // Byte 12 is the only one set: a run of 12 zeros, then one byte 0x10. Side 2 gets the same
    // bitmap written out in full.
    EXPECT_EQ(sealed({0, 12, 0, 1, 0x10}), exchange(1, OWNER()));
    EXPECT_EQ(sealed(cat(cat({0}, zeros(12)), cat({0x10}, zeros(19)))), exchange(2, OWNER()));
    // DIRTY of the EM in pairs: block 0 (state changes of the CLIENT) and block 100.
    EXPECT_EQ(sealed({0, 1, 1, 11, 0, 1, 0x10}), exchange(1, DIRTY()));
    EXPECT_EQ(sealed({0}), exchange(1, DIRTY())); // all clean: no pairs at all
    // Refusals carry the empty body of the encoding: none for pairs, 32 zeros raw.
    EXPECT_EQ(sealed({8}), exchange(1, bytes{IB_OP_DIRTY, 0, 0}));
    // A side that is UNINITIALIZED may not ask for DIRTY, so the status is 9, and the raw body is
    // still there at its full length.
    ASSERT_EQ(sealed({0}), exchange(2, UNINIT()));
    EXPECT_EQ(sealed(cat({9}, zeros(32))), exchange(2, DIRTY()));
}

// ------------------------------------------------------------------ READ and WRITE

TEST_F(Handler, ReadDeliversAtMostWhatTheBlockHolds) {
    handshake(1);
    handshake(2);
    put(1, 20, {0xDE, 0xAD, 0xBE, 0xEF});
    // The requested length is an upper limit: asking for 10 gives the 4 bytes stored, asking for 2
    // gives the first 2.
    EXPECT_EQ(sealed({0, 4, 0xDE, 0xAD, 0xBE, 0xEF}), exchange(2, READ(20, 10)));
    EXPECT_EQ(sealed({0, 2, 0xDE, 0xAD}), exchange(2, READ(20, 2)));
    // An empty block is no error: the status is OK and the count 0.
    EXPECT_EQ(sealed({0, 0}), exchange(2, READ(77, 10))); // never written
    bytes ten(10);
    for (size_t i = 0; i < ten.size(); ++i)
        ten[i] = uint8_t(i + 1);
    put(1, 30, ten);
    EXPECT_EQ(sealed(cat({0, 10}, ten)), exchange(2, READ(30, 64)));
    const bytes full(64, 0x5A);
    put(1, 31, full);
    EXPECT_EQ(sealed(cat({0, 64}, full)), exchange(2, READ(31, 64)));
    // The limit of 64 applies to the request itself, whatever the block holds.
    EXPECT_EQ(sealed({2, 0}), exchange(2, READ(31, 65)));
}

TEST_F(Handler, WriteStoresMarksTheOtherSideAndLeavesTheRestOfALongerBlock) {
    handshake(1);
    handshake(2);
    // Clears what the two handshakes marked, so the checks below see just the effect of the
    // writes.
    exchange(1, DIRTY());
    exchange(2, DIRTY());
    EXPECT_EQ(sealed({0}), exchange(1, WRITE(20, {1, 2, 3})));
    EXPECT_EQ((bytes{1, 2, 3}), pool_block(20));
    EXPECT_FALSE(dirty_bit(1, 20));
    EXPECT_TRUE(dirty_bit(2, 20));
    EXPECT_EQ(1, rh.dirtycount[1]);
    put(1, 20, {9}); // same block again: counted once
    // dirtycount counts blocks, not writes: the second write to block 20 finds the mark already
    // set and adds nothing.
    EXPECT_EQ(1, rh.dirtycount[1]);
    // A shorter write replaces the front of the block and keeps its length: {9} over {1, 2, 3}
    // leaves {9, 2, 3}.
    EXPECT_EQ((bytes{9, 2, 3}), pool_block(20));
    // A successful READ cleans the block for the reader only.
    EXPECT_EQ(sealed({0, 3, 9, 2, 3}), exchange(2, READ(20, 8)));
    EXPECT_FALSE(dirty_bit(2, 20));
    EXPECT_EQ(0, rh.dirtycount[1]);
    // Length 0 stores nothing and still tells the other side.
    EXPECT_EQ(sealed({0}), exchange(1, WRITE(20, {})));
    EXPECT_EQ((bytes{9, 2, 3}), pool_block(20));
    EXPECT_TRUE(dirty_bit(2, 20));
}

TEST_F(Handler, WriteClaimingMoreDataThanTheFrameHoldsIsRefused) {
    handshake(1);
    // Four known bytes, so that a refused write that stored anything would be visible.
    put(1, 20, {1, 1, 1, 1});
    // A length byte past the data would store the CRC and the bytes beyond the
    // frame; one byte past is as wrong as two.
    EXPECT_EQ(sealed({2}), exchange(1, sealed({IB_OP_WRITE, 20, 4, 7, 7})));
    EXPECT_EQ(sealed({2}), exchange(1, sealed({IB_OP_WRITE, 20, 4, 7, 7, 7})));
    EXPECT_EQ((bytes{1, 1, 1, 1}), pool_block(20));
    EXPECT_EQ(sealed({2}), exchange(1, sealed({IB_OP_WRITE, 20, 65})));
    EXPECT_EQ(sealed({0}), exchange(1, sealed({IB_OP_WRITE, 20, 3, 7, 7, 7})));
    // The last frame holds the three bytes it claims and is accepted; the fourth byte of the block
    // keeps its old value.
    EXPECT_EQ((bytes{7, 7, 7, 1}), pool_block(20));
}

TEST_F(Handler, FullPoolIsAStorageError) {
    handshake(1);
    const bytes full(64, 0xA5);
    int stored = 0;
    uint8_t st = 0;
    // Blocks 10 to 239 are open to the EM here, so nothing but a lack of storage can end the loop,
    // and there are far more blocks than fit.
    for (int b = 10; b < 240 && st == 0; ++b) {
        st = status(1, WRITE(uint8_t(b), full));
        stored += st == 0;
    }
    EXPECT_EQ(4, st);
    // Worked out: 3072 - 32 = 3040 bytes, 47 blocks take 3008 of them, and the 32 left over cannot
    // hold another 64.
    EXPECT_EQ(47, stored); // 3072 bytes less block 0's 32, in 64-byte blocks
    // Block 0 keeps its chunks: state changes are still published.
    EXPECT_EQ(sealed({0}), exchange(2, STARTINIT()));
    // Byte 4 is the CLIENT's state; the new value had to be written while the pool had no room for
    // another full block.
    EXPECT_EQ(IB_STATE_INITIALIZING, pool_block(0).at(4));
}

struct AuthCase {
    // client_owns_100 makes the CLIENT write block 100 during its handshake, the one moment in
    // which a side takes blocks. status is the first byte expected in the answer to frame.
    const char *name;
    uint8_t em, client; // states to bring the sides to: 0, 1, 2 or 128
    bool client_owns_100;
    uint8_t side;
    bytes frame;
    uint8_t status;
};

void PrintTo(const AuthCase &c, std::ostream *os) { *os << c.name; }

class Authorize : public Handler, public ::testing::WithParamInterface<AuthCase> {
  protected:
    // ERROR has no request that leads to it. The side starts a handshake, one tick records that
    // state, the clock moves to an age of 30000 ms, past the limit, and the next tick declares the
    // failure.
    void bring(uint8_t side, uint8_t state) {
        if (state == IB_STATE_ERROR) {
            startinit(side);
            tick();
            // Index 0 of the time stamps is CANMIC itself, so the side number can be used
            // unchanged.
            const uint32_t since = live().timestamp[side];
            infoblock_clock_shift(int32_t(since + 30000 - getUpTime()));
            output_of([&] { tick(); });
            ASSERT_EQ(IB_STATE_ERROR, live().state[side]);
        } else if (state == IB_STATE_INITIALIZING) {
            startinit(side);
        } else if (state == IB_STATE_INITIALIZED) {
            handshake(side);
        }
    }
};

TEST_P(Authorize, Verdict) {
    const AuthCase &c = GetParam();
    // Taking the block needs INITIALIZING, so it happens first; STOPINIT follows unless the case
    // wants the CLIENT to stay in its handshake.
    if (c.client_owns_100) {
        startinit(2);
        put(2, 100, {1});
        if (c.client != IB_STATE_INITIALIZING)
            stopinit(2);
    }
    // Errors first: reaching one moves the clock past every other deadline.
    if (c.em == IB_STATE_ERROR)
        bring(1, c.em);
    if (c.client == IB_STATE_ERROR)
        bring(2, c.client);
    // Sides that should not be in ERROR are brought up after the clock has moved, so their time
    // stamps are fresh.
    if (c.em != IB_STATE_ERROR)
        bring(1, c.em);
    // With client_owns_100 the CLIENT already has its state from the first step; bringing it up
    // again would start a new handshake and give block 100 back.
    if (!c.client_owns_100 && c.client != IB_STATE_ERROR)
        bring(2, c.client);
    const bytes r = exchange(c.side, c.frame);
    EXPECT_EQ(c.status, r.at(0));
}

// Short names for the case table; several tests further down use them too.
const uint8_t U = IB_STATE_UNINITIALIZED, I = IB_STATE_INITIALIZING, E = IB_STATE_ERROR,
              OK = IB_STATE_INITIALIZED;

// In these cases 2 stands for a length above 64, 3 for a block the side may not write and 9 for a
// state that does not allow the request. Before its handshake a side can still read block 0 and
// use OWNER, OCCUPIED, UNINIT and FRUREAD.
INSTANTIATE_TEST_SUITE_P(
    Handler, Authorize,
    testing::Values(
        AuthCase{"ReadBlock0WhileUninitialized", U, U, false, 1, READ(0, 28), 0},
        AuthCase{"ReadBlock1WhileUninitialized", U, U, false, 1, READ(1, 4), 9},
        AuthCase{"ReadWhileInitializing", I, U, false, 1, READ(1, 4), 9},
        AuthCase{"ReadWhileInError", E, U, false, 1, READ(1, 4), 9},
        AuthCase{"ReadWhenInitialized", OK, U, false, 1, READ(1, 4), 0},
        AuthCase{"ReadOver64", OK, U, false, 1, READ(1, 65), 2},
        AuthCase{"WriteBlock0", OK, U, false, 1, WRITE(0, {1}), 3},
        AuthCase{"WriteBlock9", OK, U, false, 1, WRITE(9, {1}), 3},
        AuthCase{"WriteBlock240", OK, U, false, 1, WRITE(240, {1}), 3},
        AuthCase{"WriteBlock250", OK, OK, false, 2, WRITE(250, {1}), 3},
        AuthCase{"WriteBlock254", OK, U, false, 1, WRITE(254, {1}), 3},
        AuthCase{"WriteBlock255ByEm", OK, U, false, 1, WRITE(255, {1}), 0},
        AuthCase{"WriteOver64", OK, U, false, 1, sealed({IB_OP_WRITE, 20, 65}), 2},
        AuthCase{"WriteWhileUninitialized", U, U, false, 1, WRITE(20, {1}), 9},
        AuthCase{"WriteWhileInError", E, U, false, 1, WRITE(20, {1}), 9},
        AuthCase{"EmWritesClientBlock", OK, OK, true, 1, WRITE(100, {1}), 3},
        AuthCase{"InitializingEmWritesClientBlock", I, OK, true, 1, WRITE(100, {1}), 3},
        AuthCase{"InitializingEmWritesOwnBlock", I, OK, true, 1, WRITE(20, {1}), 0},
        AuthCase{"ClientWritesEmBlock", OK, OK, true, 2, WRITE(20, {1}), 3},
        AuthCase{"ClientWritesOwnBlock", OK, OK, true, 2, WRITE(100, {1}), 0},
        AuthCase{"InitializingClientWritesEmBlock", OK, I, false, 2, WRITE(20, {1}), 0},
        AuthCase{"InitializingClientWritesWhatItTook", OK, I, true, 2, WRITE(100, {1}), 0},
        AuthCase{"DirtyWhileInitializing", I, U, false, 1, DIRTY(), 9},
        AuthCase{"DirtyWhileUninitialized", U, U, false, 2, DIRTY(), 9},
        AuthCase{"StopinitWhileUninitialized", U, U, false, 1, STOPINIT(), 9},
        AuthCase{"StopinitWhenInitialized", OK, U, false, 1, STOPINIT(), 9},
        AuthCase{"StopinitInError", E, U, false, 1, STOPINIT(), 9},
        AuthCase{"StartinitInError", E, U, false, 1, STARTINIT(), 0},
        AuthCase{"OwnerWhileUninitialized", U, U, false, 2, OWNER(), 0},
        AuthCase{"OccupiedWhileUninitialized", U, U, false, 2, OCCUPIED(), 0},
        AuthCase{"UninitWhileUninitialized", U, U, false, 1, UNINIT(), 0},
        AuthCase{"FrureadWhileUninitialized", U, U, false, 2, FRUREAD(0, 4), 0}),
    [](const testing::TestParamInfo<AuthCase> &i) { return std::string(i.param.name); });

TEST_F(Handler, CanmicStateGatesEverythingButFruread) {
    // The EM is INITIALIZED, so a refusal below comes from CANMIC's own state and not from the
    // side's.
    handshake(1);
    const bytes requests[] = {READ(0, 1), WRITE(20, {1}), DIRTY(), STARTINIT(), STOPINIT(),
                              UNINIT(), OWNER(), OCCUPIED()};
    // State 0 must give verdict 9 and state 4 verdict 5, whatever the opcode.
    for (auto [state, verdict] : {std::pair<uint8_t, uint8_t>{0, 9}, {4, 5}}) {
        rh.state.state[0] = state; // nothing in the system enters these; the gate must hold
        for (const bytes &r : requests) {
            SCOPED_TRACE(testing::Message() << "state " << int(state) << " opcode " << int(r[0]));
            EXPECT_EQ(verdict, status(1, r));
        }
        // FRUREAD passes the gate in both states. Without a hook it delivers zeros, here two of
        // them.
        EXPECT_EQ(sealed({0, 2, 0, 0}), exchange(1, FRUREAD(0, 2)));
    }
}

// ------------------------------------------------------------------ side states

TEST_F(Handler, HandshakePrintsEachChangeOnce) {
    // The line comes with a change of state, not with the request: STARTINIT on a side that is
    // already INITIALIZING answers OK and prints nothing.
    EXPECT_EQ("EM: IB INITIALIZING\n", output_of([&] { startinit(1); }));
    EXPECT_EQ("", output_of([&] { startinit(1); })); // again: no change, still OK
    EXPECT_EQ("EM: IB INITIALIZED\n", output_of([&] { stopinit(1); }));
    EXPECT_EQ("EM: IB INITIALIZING\n", output_of([&] { startinit(1); })); // restart any time
    // UNINIT as a request never wipes, so the first line says W/O WIPE. A wipe needs a direct call
    // of uninit, as in a test below.
    EXPECT_EQ("EM: IB UNINITING W/O WIPE\nEM: IB UNINITIALIZED\n",
              output_of([&] { EXPECT_EQ(sealed({0}), exchange(1, UNINIT())); }));
    const canmic_state s = live();
    EXPECT_EQ(U, s.state[1]);
    // Block 0 has the three states at offset 2, after the two version bytes.
    EXPECT_EQ(0, memcmp(s.state, pool_block(0).data() + 2, 3));
}

TEST_F(Handler, StopinitRefusalIsTracedAtLevelZero) {
    // The global trace level is set to its lowest value, so the refusal must be printed without
    // any tracing turned on.
    infoblock_debug = 0;
    std::string out = output_of([&] { EXPECT_EQ(sealed({9}), exchange(1, STOPINIT())); });
    EXPECT_TRUE(contains(out, "STOPINIT operation not allowed (side 1 not initializing)\n")) << out;
    // "IB " occurs in the lines that report a change of state; a refused STOPINIT must cause none.
    EXPECT_FALSE(contains(out, "IB "));
}

TEST_F(Handler, StateChangeCopiesBlockZeroWithThePreviousTimestamp) {
    // The copy to block 0 is made before the side's time stamp is renewed, so block 0 shows the
    // stamp from before the change while the live record has the new one.
    const uint32_t before = live().timestamp[1];
    // Without this shift the old and the new stamp could fall in the same millisecond and the two
    // checks could not tell them apart.
    infoblock_clock_shift(100);
    startinit(1);
    const bytes b0 = pool_block(0);
    canmic_state copy;
    memcpy(&copy, b0.data(), sizeof copy);
    EXPECT_EQ(I, copy.state[1]);
    EXPECT_EQ(before, copy.timestamp[1]);
    EXPECT_NE(before, live().timestamp[1]);
    EXPECT_TRUE(dirty_bit(1, 0));
    EXPECT_TRUE(dirty_bit(2, 0));
}

TEST_F(Handler, ClientTakesTheBlocksItWritesWhileInitializing) {
    handshake(1);
    put(1, 20, {1});
    startinit(2);
    put(2, 20, {2}); // an EM block, taken over
    put(2, 101, {3});
    // The EM goes back to INITIALIZING to show that the taking of blocks belongs to the CLIENT,
    // not to the state alone.
    startinit(1);
    put(1, 102, {4}); // the EM writing while initializing takes nothing
    stopinit(1);
    stopinit(2);
    // OWNER reports the CLIENT's blocks as a bitmap. Block 102, written by the EM in its
    // handshake, is missing, so the EM may still write it and the CLIENT may not.
    EXPECT_EQ(sealed(cat({0}, bitmap_of({20, 101}))), exchange(1, OWNER()));
    EXPECT_EQ(3, status(1, WRITE(20, {5})));
    EXPECT_EQ(0, status(1, WRITE(102, {5})));
    EXPECT_EQ(0, status(2, WRITE(101, {5})));
    EXPECT_EQ(3, status(2, WRITE(102, {5})));
    // A new handshake starts the CLIENT from nothing.
    startinit(2);
    // STARTINIT itself clears the ownership; the handshake does not have to be finished for that.
    EXPECT_EQ(sealed(cat({0}, zeros(32))), exchange(1, OWNER()));
}

TEST_F(Handler, ClientsUninitGivesUpItsBlocksTheEmsDoesNot) {
    struct Case {
        uint8_t side;
        bytes owner_after;
    } cases[] = {{1, bitmap_of({101})}, {2, zeros(32)}};
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.side));
        // Each case ends with a side UNINITIALIZED and perhaps with ownership gone, so each needs
        // a new handler.
        remake();
        handshake(1);
        startinit(2);
        put(2, 101, {3});
        stopinit(2);
        ASSERT_EQ(sealed({0}), exchange(c.side, UNINIT()));
        // OWNER can be asked by side 1 in both cases, even after its own UNINIT, because it needs
        // no particular state.
        EXPECT_EQ(sealed(cat({0}, c.owner_after)), exchange(1, OWNER()));
    }
}

TEST_F(Handler, ClientStopinitMarksWhatItMustRead) {
    handshake(1);
    handshake(2);
    put(1, 20, {1});
    put(1, 100, {1});
    put(1, 255, {1});
    // Removes the marks left by the EM's writes, so those checked below come from the CLIENT's
    // STOPINIT alone.
    dirty_of(2); // the CLIENT is up to date
    startinit(2);
    put(2, 50, {1});
    put(2, 100, {2}); // taken over: its own now
    stopinit(2);
    // Occupied and not its own, plus 3, 4, 9 and 35 whether occupied or not.
    EXPECT_EQ(bitmap_of({0, 3, 4, 9, 20, 35, 255}), dirty_of(2));
    // The first DIRTY cleared what it reported, so asking again gives an empty bitmap.
    EXPECT_EQ(bitmap_of({}), dirty_of(2));
}

TEST_F(Handler, EmStopinitForcesTheClientsDoorbellUntilItSpeaks) {
    // Block 0 is dirty for both sides since creation, but neither is INITIALIZED, so neither
    // doorbell rings.
    EXPECT_EQ((std::array<uint8_t, 2>{0, 0}), bells());
    handshake(1);
    EXPECT_EQ(CANMIC_DBCTL_FORCE, rh.dbctl[1]);
    EXPECT_EQ(1, bells()[1]); // rings though the CLIENT is UNINITIALIZED
    // The kind of request does not matter here: OCCUPIED changes nothing, yet hearing from the
    // CLIENT is enough to end the force.
    exchange(2, OCCUPIED());
    EXPECT_EQ(0, bells()[1]);
}

TEST_F(Handler, ForcedDoorbellLapsesAfterFiveSeconds) {
    // The two ages lie on either side of the limit: at 4990 ms the control is still 255 and the
    // bell rings, one millisecond later it is 0 and the bell is silent.
    for (auto [age, dbctl] : {std::pair<uint32_t, uint8_t>{4990, 255}, {4991, 0}}) {
        bool clean = false;
        for (int attempt = 0; attempt < 50 && !clean; ++attempt) {
            // A fresh handler for each attempt, because a timeout call made at the wrong
            // millisecond may already have lifted the force.
            remake();
            handshake(1);
            // The age is measured from the CLIENT's own time stamp, not from the EM's STOPINIT
            // that set the force.
            const uint32_t since = live().timestamp[2];
            clean = at_age(since, age, [&] { RH.timeout(&rh, 2); });
            if (clean) {
                EXPECT_EQ(dbctl, rh.dbctl[1]) << age;
                EXPECT_EQ(dbctl ? 1 : 0, bells()[1]) << age;
            }
        }
        EXPECT_TRUE(clean) << "the clock never held still";
    }
}

TEST_F(Handler, ErrorCostsTheClientItsBlocks) {
    startinit(2);
    put(2, 100, {1});
    tick();
    // Puts the CLIENT's handshake at 30000 ms; the watchdog acts from 29991 ms on.
    infoblock_clock_shift(int32_t(live().timestamp[2] + 30000 - getUpTime()));
    const std::string out = output_of([&] { tick(); });
    EXPECT_EQ("Client 02: Not completing handshake fast enough.\n"
              "CLIENT: IB ERROR (FW/HW FAILURE)\n",
              out);
    EXPECT_EQ(sealed(cat({0}, zeros(32))), exchange(2, OWNER()));
    const bytes b0 = pool_block(0);
    // Byte 4 is the CLIENT's state and byte 7 its error, here 6, which the printed line calls
    // FW/HW FAILURE.
    EXPECT_EQ(E, b0[4]);
    EXPECT_EQ(6, b0[7]);
    // The next handshake clears the error.
    startinit(2);
    // Two lines because two things change at STOPINIT: first the state, then the error, which goes
    // back to OK.
    EXPECT_EQ("CLIENT: IB INITIALIZED\nCLIENT: IB INITIALIZED (OK)\n",
              output_of([&] { stopinit(2); }));
    EXPECT_EQ(0, pool_block(0)[7]);
}

TEST_F(Handler, FailingAHandshakeAgainWithTheSameErrorIsPublished) {
    // First failure: CLIENT in ERROR with error 6.
    startinit(2);
    tick();
    infoblock_clock_shift(int32_t(live().timestamp[2] + 30000 - getUpTime()));
    output_of([&] { tick(); });
    ASSERT_EQ(E, live().state[2]);
    // It restarts its handshake, takes a block, and fails again.
    startinit(2);
    put(2, 100, {1});
    tick();
    RH.set_dirty_flag(&rh, 1, 0, 0);
    infoblock_clock_shift(int32_t(live().timestamp[2] + 30000 - getUpTime()));
    std::string out = output_of([&] { tick(); });
    // The error is 6 both before and after, so the line lacks the reason that the first failure
    // printed. Publishing block 0 must therefore follow from the change of state and not from a
    // change of error.
    EXPECT_TRUE(contains(out, "CLIENT: IB ERROR\n")) << out;
    EXPECT_EQ(E, live().state[2]);
    EXPECT_EQ(E, pool_block(0).at(4)) << "block 0 must show the ERROR";
    EXPECT_TRUE(dirty_bit(1, 0));
    // The block taken in the second handshake is lost again with the failure.
    EXPECT_EQ(sealed(cat({0}, zeros(32))), exchange(1, OWNER()));
}

TEST_F(Handler, StartinitMergesProtectPairsUnlessTheyOverflow) {
    handshake(1);
    // Blocks 8 and 16 get content so that the listing has something to show for each of them.
    put(1, 8, {0x11});
    put(1, 16, {0x22});
    // (1, 00), (1, 01): block 8 protected.
    ASSERT_EQ(sealed({0}), exchange(2, STARTINIT({1, 0, 1, 1})));
    // The first pair fills byte 0 with 00, the second puts 01 in byte 1; bit 0 of byte 1 is block
    // 8.
    EXPECT_EQ(1, rh.protect[1]);
    EXPECT_TRUE(contains(output_of([&] { RH.show(&rh, 8); }), "***CONTENT PROTECTED***"));
    EXPECT_FALSE(contains(output_of([&] { RH.show(&rh, 16); }), "PROTECTED"));
    // 33 bytes' worth of pairs: protect unchanged, the handshake still goes on.
    ASSERT_EQ(sealed({0}), exchange(1, STARTINIT({2, 0, 31, 0xFF})));
    EXPECT_EQ(I, live().state[1]);
    // 2 + 31 = 33 bytes do not fit a bitmap of 32, so the list is dropped as a whole, including
    // the bytes that would have fitted.
    EXPECT_EQ(bitmap_of({8}), bytes(rh.protect, rh.protect + 32));
    // Count-0 pairs are skipped; an odd trailing byte is no pair.
    ASSERT_EQ(sealed({0}), exchange(1, STARTINIT({0, 0xFF, 2, 0, 1, 1, 7})));
    // After the skipped pair, (2, 00) covers bytes 0 and 1 and (1, 01) sets bit 0 of byte 2, block
    // 16. The zeros do not remove block 8: a list adds protection and takes none away.
    EXPECT_EQ(bitmap_of({8, 16}), bytes(rh.protect, rh.protect + 32));
    // The shortest list, one pair: (1, 80) protects block 7.
    ASSERT_EQ(sealed({0}), exchange(1, STARTINIT({1, 0x80})));
    EXPECT_EQ(bitmap_of({7, 8, 16}), bytes(rh.protect, rh.protect + 32));
}

TEST_F(Handler, UninitWithWipeDropsTheSidesBlocksButNotTheSelfBlock) {
    handshake(1);
    startinit(2);
    put(2, 100, {1});
    stopinit(2);
    put(1, 20, {1});
    put(1, 255, {1});
    // Clears the CLIENT's marks, so the mark on block 20 checked below must come from the wipe.
    dirty_of(2);
    // The last argument asks for the wipe, which the UNINIT request does not offer.
    std::string out = output_of([&] { RH.uninit(&rh, 1, 1); });
    EXPECT_TRUE(contains(out, "EM: IB UNINITING W/ WIPE\n")) << out;
    EXPECT_TRUE(pool_block(20).empty());
    // Block 100 belongs to the CLIENT, so the EM's wipe leaves it. Block 255 stays although the EM
    // wrote it, and so does block 0.
    EXPECT_EQ((bytes{1}), pool_block(100));
    EXPECT_EQ((bytes{1}), pool_block(255));
    EXPECT_EQ(28u, pool_block(0).size());
    EXPECT_TRUE(dirty_bit(2, 20));
    EXPECT_EQ(U, live().state[1]);
}

TEST_F(Handler, UndoBlockEmptiesAndMarksForTheOtherSide) {
    handshake(1);
    handshake(2);
    put(1, 20, {1, 2});
    // Both sides start without marks, so the one found below is due to undo_block.
    dirty_of(1);
    dirty_of(2);
    ASSERT_EQ(0, RH.undo_block(&rh, 1, 20));
    EXPECT_TRUE(pool_block(20).empty());
    EXPECT_FALSE(dirty_bit(1, 20));
    // The CLIENT is told that the block changed, as after a write; the EM caused the change itself
    // and gets no mark.
    EXPECT_TRUE(dirty_bit(2, 20));
}

// ------------------------------------------------------------------ dirty flags and doorbells

TEST_F(Handler, DoorbellRingsForPendingChangesUntilDirtyIsAsked) {
    handshake(1);
    EXPECT_EQ(1, bells()[0]); // block 0 only
    EXPECT_EQ(bitmap_of({0}), dirty_of(1));
    EXPECT_EQ(0, bells()[0]);
    startinit(2);
    put(2, 100, {1});
    stopinit(2);
    // Block 0 is reported again because the CLIENT's handshake changed its state, and block 100
    // because the CLIENT wrote it.
    EXPECT_EQ(bitmap_of({0, 100}), dirty_of(1));
    EXPECT_EQ(0, bells()[0]);
    put(2, 100, {2});
    // Here just block 100 is pending: the CLIENT's state did not change, so block 0 stays clean.
    EXPECT_EQ(1, rh.dirtycount[0]);
    EXPECT_EQ(1, bells()[0]); // and at every step until the EM asks
    EXPECT_EQ(1, bells()[0]);
    EXPECT_EQ(bitmap_of({100}), dirty_of(1));
    EXPECT_EQ(0, bells()[0]);
}

TEST_F(Handler, DuringAHandshakeOnlyBlockZeroRings) {
    handshake(1);
    dirty_of(1);
    startinit(2); // block 0 dirty for both
    // These writes happen while the CLIENT is INITIALIZING. Their marks are counted for the EM at
    // once but held back from its DIRTY answers until the CLIENT's STOPINIT.
    for (uint8_t b : {30, 31, 32})
        put(2, b, {b});
    EXPECT_EQ(3, rh.dirtycount[0]);
    EXPECT_EQ(1, bells()[0]);
    // The answer is block 0's bit alone, padded; only that bit is cleared.
    EXPECT_EQ(sealed(cat({0, 1}, zeros(31))), exchange(1, DIRTY()));
    EXPECT_EQ(3, rh.dirtycount[0]);
    EXPECT_EQ(0, bells()[0]);
    // Asked again, the EM gets one zero byte and padding, and the three marks are still there. If
    // DIRTY cleared them now, the EM would never learn of the blocks.
    EXPECT_EQ(sealed(cat({0, 0}, zeros(31))), exchange(1, DIRTY()));
    EXPECT_EQ(3, rh.dirtycount[0]);
    stopinit(2);
    EXPECT_EQ(1, bells()[0]);
    // STOPINIT releases the marks; block 0 is there again because the state changed once more.
    EXPECT_EQ(bitmap_of({0, 30, 31, 32}), dirty_of(1));
    EXPECT_EQ(0, bells()[0]);
}

TEST_F(Handler, SidesNotInitializedNeverRing) {
    startinit(2);
    put(2, 100, {1});
    stopinit(2);
    // Makes sure that there is something to ring for, both block 0 and one counted block;
    // otherwise the silence below would prove nothing.
    ASSERT_TRUE(dirty_bit(1, 0));
    ASSERT_EQ(1, rh.dirtycount[0]);
    EXPECT_EQ(0, bells()[0]); // UNINITIALIZED
    startinit(1);
    tick();
    infoblock_clock_shift(int32_t(live().timestamp[1] + 30000 - getUpTime()));
    // The same clock shift makes the CLIENT's last request old as well; this one renews its time
    // stamp before the tick that fails the EM.
    exchange(2, OWNER()); // the CLIENT stays alive
    output_of([&] { tick(); });
    ASSERT_EQ(E, live().state[1]);
    ASSERT_EQ(OK, live().state[2]);
    EXPECT_TRUE(dirty_bit(1, 0));
    EXPECT_EQ(0, bells()[0]); // ERROR
    // Set directly, since the time-out check is not run here: even with the prompt in place the
    // side's state decides.
    rh.dbctl[0] = CANMIC_DBCTL_RING;
    EXPECT_EQ(0, bells()[0]); // a prompt is for initialized sides only
}

TEST_F(Handler, ShowDirtyListsBlocksAndCountsBlockZero) {
    handshake(1);
    handshake(2);
    dirty_of(1);
    dirty_of(2);
    // The side named here is the one that made the change, so the mark goes to the other one. Side
    // 0 marks both.
    RH.set_dirty_flag(&rh, 2, 7, 1); // dirty for side 1
    RH.set_dirty_flag(&rh, 0, 0, 1);
    EXPECT_EQ("Clnt1 (2 dirty): 0 7 \nClnt2 (1 dirty): 0 \n",
              output_of([&] { RH.show_dirty(&rh); }));
    // The listing says 2 dirty where dirtycount is 1, because it adds block 0, which the count
    // leaves out.
    EXPECT_EQ(1, rh.dirtycount[0]);
    EXPECT_EQ(0, rh.dirtycount[1]);
}

TEST_F(Handler, SetDirtyFlagsOrsTheFirst32BytesIntoTheNamedSide) {
    bytes forty(40, 0);
    forty[0] = 0x03;  // blocks 0, 1
    forty[31] = 0x80; // block 255
    forty[35] = 0xFF; // past the bitmap: ignored
    const bytes before1(rh.dirty[0], rh.dirty[0] + 32);
    // Here the named side is the one that gets the marks, the opposite of set_dirty_flag with a
    // flag of 1. Side 1's bitmap is compared before and after for that reason.
    ASSERT_EQ(0, RH.set_dirty_flags(&rh, 2, forty.data(), forty.size()));
    EXPECT_EQ(bytes(rh.dirty[0], rh.dirty[0] + 32), before1);
    EXPECT_EQ(bitmap_of({0, 1, 255}), bytes(rh.dirty[1], rh.dirty[1] + 32));
    // Three bits are set, but block 0 is not counted: blocks 1 and 255 give 2.
    EXPECT_EQ(2, rh.dirtycount[1]);
}

// ------------------------------------------------------------------ time-out and watchdog

struct EdgeCase {
    const char *name;
    // Milliseconds since the side's last request at which the time-out check runs.
    uint32_t age;
    bool fires;
};

void PrintTo(const EdgeCase &c, std::ostream *os) { *os << c.name; }

class TimeoutEdge : public Handler, public ::testing::WithParamInterface<EdgeCase> {};

TEST_P(TimeoutEdge, QuietInitializedSideIsPrompted) {
    bool clean = false;
    for (int attempt = 0; attempt < 50 && !clean; ++attempt) {
        remake();
        handshake(1);
        // Also serves as the side's last request: it renews the time stamp that the age is
        // measured from, so since must be read after it.
        dirty_of(1); // nothing pending: only the prompt can ring
        ASSERT_EQ(0, bells()[0]);
        const uint32_t since = live().timestamp[1];
        // Side 0 checks both sides in one call; the result looked at is that of side 1.
        clean = at_age(since, GetParam().age, [&] { RH.timeout(&rh, 0); });
        if (clean) {
            EXPECT_EQ(GetParam().fires ? CANMIC_DBCTL_RING : CANMIC_DBCTL_NONE, rh.dbctl[0]);
            EXPECT_EQ(GetParam().fires ? 1 : 0, bells()[0]);
        }
    }
    ASSERT_TRUE(clean) << "the clock never held still";
    // The prompt stays until the side speaks. OCCUPIED is enough and reports no changes, so the
    // bell stops because of the request and not because marks were cleared.
    if (GetParam().fires) { // any request of the side ends the prompting
        exchange(1, OCCUPIED());
        EXPECT_EQ(0, bells()[0]);
    }
}

INSTANTIATE_TEST_SUITE_P(Handler, TimeoutEdge,
                         testing::Values(EdgeCase{"At9990msNothing", 9990, false},
                                         EdgeCase{"At9991msRing", 9991, true}),
                         [](const auto &i) { return std::string(i.param.name); });

struct WatchdogCase {
    const char *name;
    uint8_t side;
    // Chooses which limit is tested: the heartbeat of an INITIALIZED side or the handshake of one
    // still INITIALIZING. Both run out at the same age.
    bool initialized; // else left INITIALIZING
    uint32_t age;
    const char *line; // printed when it fires
};

void PrintTo(const WatchdogCase &c, std::ostream *os) { *os << c.name; }

class WatchdogEdge : public Handler, public ::testing::WithParamInterface<WatchdogCase> {};

TEST_P(WatchdogEdge, PartyInErrorOnlyPastTheThreshold) {
    const WatchdogCase &c = GetParam();
    // The comparison is strict: at exactly the limit nothing happens yet, which the cases at 29990
    // and 29991 ms check from both sides.
    const bool fires = c.age > CANMIC_WATCHDOG_MS;
    bool clean = false;
    for (int attempt = 0; attempt < 50 && !clean; ++attempt) {
        remake();
        startinit(c.side);
        if (c.initialized)
            stopinit(c.side);
        tick(); // the state as the previous tick saw it
        // tick does not count as a sign of life, so the stamp is still that of the side's last
        // request.
        const uint32_t since = live().timestamp[c.side];
        std::string out;
        clean = at_age(since, c.age, [&] { out = output_of([&] { tick(); }); });
        // The attempt is thrown away before any check, because the watchdog may have seen an age
        // one millisecond too high.
        if (!clean)
            continue;
        const canmic_state s = live();
        if (fires) {
            // Two lines are expected in this order: what the watchdog noticed, then the change of
            // state it made.
            EXPECT_EQ(std::string(c.line) + std::string(c.side == 1 ? "EM" : "CLIENT") +
                          ": IB ERROR (FW/HW FAILURE)\n",
                      out);
            EXPECT_EQ(E, s.state[c.side]);
            EXPECT_EQ(6, s.error[c.side]);
            // Six bytes are the three states and three errors, so block 0 must already agree with
            // the live record in both.
            EXPECT_EQ(0, memcmp(s.state, pool_block(0).data() + 2, 6));
        } else {
            EXPECT_EQ("", out);
            EXPECT_EQ(c.initialized ? OK : I, s.state[c.side]);
        }
    }
    ASSERT_TRUE(clean) << "the clock never held still";
}

// The printed texts differ in more than the wording: a stalled handshake is reported as "Client",
// a missed heartbeat as "CLIENT", and both use the side number, so the EM appears as 01.
INSTANTIATE_TEST_SUITE_P(
    Handler, WatchdogEdge,
    testing::Values(
        WatchdogCase{"HandshakeAt29990", 2, false, 29990, ""},
        WatchdogCase{"HandshakeAt29991", 2, false, 29991,
                     "Client 02: Not completing handshake fast enough.\n"},
        WatchdogCase{"EmHandshakeAt29991", 1, false, 29991,
                     "Client 01: Not completing handshake fast enough.\n"},
        WatchdogCase{"HeartbeatAt29990", 1, true, 29990, ""},
        WatchdogCase{"HeartbeatAt29991", 1, true, 29991,
                     "CLIENT 01: Missed heartbeat and might be dead.\n"},
        WatchdogCase{"ClientHeartbeatAt29991", 2, true, 29991,
                     "CLIENT 02: Missed heartbeat and might be dead.\n"}),
    [](const auto &i) { return std::string(i.param.name); });

TEST_F(Handler, WatchdogJudgesOnlyAStateUnchangedSinceTheLastTick) {
    tick(); // EM UNINITIALIZED in stat
    startinit(1);
    infoblock_clock_shift(40000);
    // The saved state is UNINITIALIZED and the live one INITIALIZING, so this tick just saves the
    // new state, even though 40 s have passed.
    EXPECT_EQ("", output_of([&] { tick(); })); // changed since the last tick: not judged
    EXPECT_EQ(I, live().state[1]);
    // No more time is added: the state now equals the saved one, and that alone lets the watchdog
    // act on the age.
    EXPECT_TRUE(contains(output_of([&] { tick(); }), "Client 01: Not completing handshake"));
    EXPECT_EQ(E, live().state[1]);
    // In ERROR a side is not checked again.
    infoblock_clock_shift(40000);
    EXPECT_EQ("", output_of([&] { tick(); tick(); }));
}

TEST_F(Handler, RequestsAreTheHeartbeatOfAnInitializedSide) {
    handshake(1);
    tick();
    infoblock_clock_shift(20000);
    // 40 s pass in total, more than the limit, but this request splits them into two gaps of 20 s.
    // Without it the next tick would put the EM in ERROR.
    exchange(1, OCCUPIED());
    infoblock_clock_shift(20000);
    EXPECT_EQ("", output_of([&] { tick(); }));
    EXPECT_EQ(OK, live().state[1]);
}

TEST_F(Handler, WatchdogWithAnOddSizeOnlyCopies) {
    startinit(1);
    infoblock_clock_shift(40000);
    // Fills the record with a pattern so that the comparison at the end succeeds only if the
    // watchdog has really written it.
    memset(&stat, 0x77, sizeof stat);
    // The size tells the watchdog whether the caller's record can be compared. 40 is not 28, so it
    // fills in the state and corrects the size but judges nobody, although the handshake is 40 s
    // old.
    uint8_t siz = 40;
    EXPECT_EQ("", output_of([&] { ASSERT_EQ(0, RH.watchdog(&rh, &stat, &siz)); }));
    EXPECT_EQ(28, siz);
    EXPECT_EQ(I, live().state[1]);
    const canmic_state s = live();
    EXPECT_EQ(0, memcmp(&s, &stat, sizeof s));
}

TEST_F(Handler, SilentPeerIsUninitialized) {
    for (auto [age, fires] : {std::pair<uint32_t, bool>{29990, false}, {29991, true}}) {
        bool clean = false;
        for (int attempt = 0; attempt < 50 && !clean; ++attempt) {
            remake();
            ASSERT_EQ(0, RH.set_peer(&rh, 5));
            const uint8_t blk[7] = {4, 0, 0, 0, 0, 0, 0};
            // Calls write_block directly, since a WRITE request for block 254 is refused with
            // status 3. With a peer configured, data for this block counts as a sign of life and
            // makes the peer INITIALIZED.
            std::string out = output_of([&] { RH.write_block(&rh, 1, 254, blk, 7); });
            ASSERT_EQ("PEER5 INITIALIZED\n", out);
            // Saves the peer as INITIALIZED. The handshakes come after this tick, so the sides'
            // states differ from the saved ones and the final tick judges just the peer.
            tick();
            handshake(1);
            handshake(2);
            // Clears the marks for blocks 0 and 254, so those checked below are the ones set when
            // the peer is given up.
            dirty_of(1);
            dirty_of(2);
            const uint32_t since = live().peer_timestamp;
            clean = at_age(since, age, [&] { out = output_of([&] { tick(); }); });
            if (!clean)
                continue;
            if (fires) {
                EXPECT_TRUE(contains(out, "PEER 05: Missed heartbeat and will be uninitialized.\n"
                                          "PEER5 UNINITIALIZED\n"))
                    << out;
                EXPECT_EQ(U, live().peer_state);
                // Offset 24 of block 0 is the peer's state.
                EXPECT_EQ(U, pool_block(0).at(24));
                for (uint8_t side : {1, 2}) {
                    EXPECT_TRUE(dirty_bit(side, 0));
                    // Both sides are told twice: block 0 carries the changed state, block 254 the
                    // peer's data.
                    EXPECT_TRUE(dirty_bit(side, 254));
                }
            } else {
                EXPECT_FALSE(contains(out, "PEER")) << out;
                EXPECT_EQ(OK, live().peer_state);
            }
        }
        ASSERT_TRUE(clean) << "the clock never held still";
    }
}

TEST_F(Handler, PeerStateNeedsAConfiguredPeer) {
    const uint8_t blk[7] = {};
    const uint32_t before = live().peer_timestamp;
    // The write itself succeeds without a configured peer; it just leaves the peer's state and
    // time stamp alone.
    std::string out = output_of([&] { EXPECT_EQ(0, RH.write_block(&rh, 0, 254, blk, 7)); });
    EXPECT_EQ("", out);
    EXPECT_EQ(U, live().peer_state);
    EXPECT_EQ(before, live().peer_timestamp);
    RH.set_peer(&rh, 5);
    RH.write_block(&rh, 0, 254, blk, 7);
    EXPECT_EQ(OK, live().peer_state);
    // Setting the peer to 0 removes it. The line still names peer 5, so it has to be printed
    // before the number is replaced.
    out = output_of([&] { RH.set_peer(&rh, 0); });
    EXPECT_EQ("PEER5 UNINITIALIZED\n", out);
    // Neither 5 nor 0, so the check below shows that get_peer wrote the value.
    uint8_t peer = 9;
    RH.get_peer(&rh, &peer);
    EXPECT_EQ(0, peer);
}

// ------------------------------------------------------------------ hooks

struct HookLog {
    // One line per hook call, in order of the calls.
    std::vector<std::string> calls;
    // IB_STATUS_UNIMPLEMENTED means "not handled here": the handler goes on with its own action. 0
    // means that the hook has done the work, and another value is returned as the status.
    int32_t read_rc = IB_STATUS_UNIMPLEMENTED;
    int32_t write_rc = IB_STATUS_UNIMPLEMENTED;
    int32_t fru_rc = 0;
    int32_t dirty_rc = IB_STATUS_UNIMPLEMENTED;
    int32_t timeout_rc = IB_STATUS_UNIMPLEMENTED;
} hook_log;

// The unused arguments are passed to snprintf all the same; a format with fewer conversions
// ignores them.
std::string fmt(const char *f, unsigned a, unsigned b, unsigned c = 0, unsigned d = 0) {
    char s[128];
    snprintf(s, sizeof s, f, a, b, c, d);
    return s;
}

// The hooks are plain function pointers, so the lambdas can capture nothing; what they record and
// return goes through the global hook_log.
const canmic_reqhandler_hooks test_hooks = {
    .custom_write = [](canmic_reqhandler_t *rh, uint8_t block, const uint8_t *, uint8_t *n) {
        // rh->side is the side whose request is being handled, which the hook does not get as an
        // argument.
        hook_log.calls.push_back(fmt("write side %u block %u len %u", rh->side, block, *n));
        return hook_log.write_rc;
    },
    .custom_read = [](canmic_reqhandler_t *rh, uint8_t block, uint8_t *buf, uint8_t *n) {
        hook_log.calls.push_back(fmt("read side %u block %u room %u", rh->side, block, *n));
        // A hook that returns 0 must supply the data and set the length; the handler does not look
        // in the pool any more.
        if (hook_log.read_rc == 0) {
            buf[0] = 0x42;
            *n = 1;
        }
        return hook_log.read_rc;
    },
    .reserved = nullptr,
    .custom_fruread = [](canmic_reqhandler_t *, uint32_t offset, uint8_t *buf, uint8_t *n) {
        hook_log.calls.push_back(fmt("fru offset %u len %u", offset, *n));
        memset(buf, 0xA5, *n);
        return hook_log.fru_rc;
    },
    .custom_set_dirty_flag = [](canmic_reqhandler_t *, uint8_t side, uint8_t block, uint8_t flag) {
        hook_log.calls.push_back(fmt("dirty side %u block %u flag %u", side, block, flag));
        // Block 13 is always reported as handled, so the handler leaves its marks alone, whatever
        // dirty_rc says.
        return block == 13 ? 0 : hook_log.dirty_rc;
    },
    .custom_timeout = [](canmic_reqhandler_t *, uint8_t side) {
        hook_log.calls.push_back(fmt("timeout side %u", side, 0));
        return hook_log.timeout_rc;
    },
};

class Hooks : public Handler {
  protected:
    void SetUp() override {
        // hook_log is global and outlives the fixture, so results set by an earlier test have to
        // be undone here.
        hook_log = HookLog{};
        make(&test_hooks);
        handshake(1);
        handshake(2);
        // The handshakes mark block 0 and so go through the dirty hook; without this the tests
        // would find those calls ahead of their own.
        hook_log.calls.clear();
    }
};

TEST_F(Hooks, ReadHookAnswersOrFallsThroughToThePool) {
    put(1, 20, {7, 8});
    hook_log.calls.clear();
    // The hook is asked first and declines, so the answer comes from the pool, two bytes although
    // there was room for five.
    EXPECT_EQ(sealed({0, 2, 7, 8}), exchange(2, READ(20, 5)));
    EXPECT_EQ("read side 2 block 20 room 5", hook_log.calls.at(0));
    hook_log.read_rc = 0;
    EXPECT_EQ(sealed({0, 1, 0x42}), exchange(2, READ(20, 5)));
    hook_log.read_rc = 2;
    // The refusal of the hook becomes the status, with a count of 0.
    EXPECT_EQ(sealed({2, 0}), exchange(2, READ(20, 5)));
    uint8_t buf[8];
    uint8_t n = sizeof buf;
    hook_log.read_rc = 0;
    // The hook would answer with one byte, 0x42. The two bytes returned here show that a direct
    // read_block does not ask it.
    EXPECT_EQ(0, RH.read_block(&rh, 0, 20, buf, &n)); // no custom flag: the pool
    EXPECT_EQ(2, n);
}

TEST_F(Hooks, WriteHookRefusalStoresNothingAndMarksNothing) {
    hook_log.write_rc = 2;
    // The status of the hook goes straight into the response, and neither the pool nor the
    // CLIENT's dirty mark changes.
    EXPECT_EQ(sealed({2}), exchange(1, WRITE(20, {1, 2, 3})));
    EXPECT_EQ("write side 1 block 20 len 3", hook_log.calls.at(0));
    EXPECT_TRUE(pool_block(20).empty());
    EXPECT_FALSE(dirty_bit(2, 20));
    hook_log.write_rc = 0; // handled: not stored by the handler, still marked
    // With 0 the hook has taken over the storing, so the pool stays empty. The CLIENT must hear of
    // the change all the same.
    EXPECT_EQ(sealed({0}), exchange(1, WRITE(20, {1, 2, 3})));
    EXPECT_TRUE(pool_block(20).empty());
    EXPECT_TRUE(dirty_bit(2, 20));
}

TEST_F(Hooks, PeerBlockMarksThePeerAliveEvenWhenTheHookRefuses) {
    RH.set_peer(&rh, 5);
    hook_log.write_rc = 2;
    const uint8_t blk[7] = {};
    // The peer is marked alive before the hook is asked; in the other order a refusing hook would
    // let a working peer run into the watchdog.
    std::string out = output_of([&] { EXPECT_EQ(2, RH.write_block(&rh, 1, 254, blk, 7)); });
    EXPECT_EQ("PEER5 INITIALIZED\n", out);
    EXPECT_EQ(OK, live().peer_state);
}

TEST_F(Hooks, FrureadReachesTheHookWithOffsetAndLength) {
    EXPECT_EQ(sealed(cat({0, 16}, bytes(16, 0xA5))), exchange(1, FRUREAD(0x012345, 16)));
    // 0x012345 is 74565: the three offset bytes are put together again lowest first.
    EXPECT_EQ("fru offset 74565 len 16", hook_log.calls.at(0));
    hook_log.fru_rc = 6;
    // The hook has filled its buffer even so, but with status 6 none of those bytes are sent.
    EXPECT_EQ(sealed({6, 0}), exchange(1, FRUREAD(0, 16)));
    EXPECT_EQ(sealed({2, 0}), exchange(1, FRUREAD(0, 65)));
    // FRUREAD does not depend on the side's state, so it works after UNINIT as well.
    exchange(1, UNINIT());
    hook_log.fru_rc = 0;
    EXPECT_EQ(sealed(cat({0, 1}, {0xA5})), exchange(1, FRUREAD(0, 1)));
}

TEST_F(Handler, FrureadWithoutHookAnswersZeros) {
    // Without a hook the request succeeds and gives as many zeros as were asked for, under the
    // same limit of 64.
    EXPECT_EQ(sealed(cat({0, 8}, zeros(8))), exchange(2, FRUREAD(0x10, 8)));
    EXPECT_EQ(sealed(cat({0, 64}, zeros(64))), exchange(2, FRUREAD(0x10, 64)));
    EXPECT_EQ(sealed({2, 0}), exchange(2, FRUREAD(0x10, 65)));
}

TEST_F(Hooks, DirtyFlagHookDecidesPerSide) {
    // Side 0 stands for both. The hook is asked once for each of them, but both calls carry the 0
    // that was passed in, so it cannot tell from its arguments which side is meant.
    ASSERT_EQ(0, RH.set_dirty_flag(&rh, 0, 13, 1));
    EXPECT_FALSE(dirty_bit(1, 13));
    EXPECT_FALSE(dirty_bit(2, 13));
    EXPECT_EQ((std::vector<std::string>{"dirty side 0 block 13 flag 1", "dirty side 0 block 13 flag 1"}),
              hook_log.calls);
    hook_log.calls.clear();
    ASSERT_EQ(0, RH.set_dirty_flag(&rh, 1, 14, 1)); // one side only: one call
    EXPECT_EQ((std::vector<std::string>{"dirty side 1 block 14 flag 1"}), hook_log.calls);
    // For block 14 the hook declines and the handler sets the mark itself, for the side that did
    // not make the change.
    EXPECT_TRUE(dirty_bit(2, 14));
    EXPECT_FALSE(dirty_bit(1, 14));
    // The bulk operation does not consult the hook.
    hook_log.calls.clear();
    const bytes m = bitmap_of({13});
    RH.set_dirty_flags(&rh, 0, m.data(), m.size());
    EXPECT_TRUE(hook_log.calls.empty());
    // The same block 13 that the hook kept clean above is now marked.
    EXPECT_TRUE(dirty_bit(1, 13));
}

TEST_F(Hooks, TimeoutHookCanOverrideTheCheck) {
    hook_log.timeout_rc = 0;
    // Makes the EM's last request recent and clears its marks, so the 20 s added below are its
    // whole silence.
    exchange(1, DIRTY());
    hook_log.calls.clear();
    infoblock_clock_shift(20000);
    RH.timeout(&rh, 0);
    // 20 s are past the 9991 ms at which the prompt normally starts, but the hook returned 0 and
    // the check was left out.
    EXPECT_EQ(0, rh.dbctl[0]);
    EXPECT_EQ((std::vector<std::string>{"timeout side 0"}), hook_log.calls);
    hook_log.timeout_rc = IB_STATUS_UNIMPLEMENTED;
    RH.timeout(&rh, 1);
    // With the hook declining, the same silence brings the prompt.
    EXPECT_EQ(1, rh.dbctl[0]);
    RH.timeout(&rh, 3); // no such side: not even the hook
    EXPECT_EQ(2u, hook_log.calls.size());
}

// ------------------------------------------------------------------ listings

TEST_F(Handler, ShowOwnerRowsOfEight) {
    // The second number is the owner: 0 for blocks 0 and 9, which neither side can write, and 1
    // for the EM. A row ends after eight blocks and the listing ends with an empty line.
    EXPECT_EQ("000: 0 001: 1 002: 1 003: 1 004: 1 005: 1 006: 1 007: 1 \n008: 1 009: 0 \n\n",
              output_of([&] { RH.show_owner(&rh, 0, 9); }));
    RH.set_client_owner(&rh, 255, 1);
    RH.set_client_owner(&rh, 250, 1);
    // Block 250 stays at 0 although the CLIENT was made its owner just before; block 255 shows 2.
    // The last block is 255, so a listing that counted in eight bits would never end.
    EXPECT_EQ("250: 0 251: 0 252: 0 253: 0 254: 0 255: 2 \n\n",
              output_of([&] { RH.show_owner(&rh, 250, 255); }));
    // An empty range prints no blocks, just the closing newline.
    EXPECT_EQ("\n", output_of([&] { RH.show_owner(&rh, 9, 8); }));
}

TEST_F(Handler, ShowBlockZeroSummarizesTheParties) {
    handshake(1);
    // The time stamps depend on the clock, so they are taken from the live record to build the
    // expected text.
    const canmic_state s = live();
    char expect[512];
    snprintf(expect, sizeof expect,
             "Version: 1.1\nCANMIC: state 80 error 00 timestamp %u\n"
             "CLNT1: state INITIALIZED error OK timestamp %u\n"
             "CLNT2: state UNINITIALIZED error OK timestamp %u\n"
             "NO PEER:state UNINITIALIZED timestamp 0\n",
             s.timestamp[0], s.timestamp[1], s.timestamp[2]);
    EXPECT_EQ(expect, output_of([&] { RH.show(&rh, 0); }));
    // The peer number is listed in hexadecimal, so 0x4A must appear as 4a.
    RH.set_peer(&rh, 0x4A);
    EXPECT_TRUE(contains(output_of([&] { RH.show(&rh, 0); }), "PEER4a:state UNINITIALIZED"));
}

TEST_F(Handler, ShowTransactionDumpsTheLastPair) {
    // Reads the first two bytes of block 0, the version 1.1, so the dumped response starts with 00
    // 02 01 01.
    exchange(1, READ(0, 2));
    std::string out = output_of([&] { RH.show_transaction(&rh); });
    EXPECT_TRUE(contains(out, "Request\n01 00 02 ")) << out;
    EXPECT_TRUE(contains(out, "Response\n00 02 01 01 ")) << out;
}

TEST_F(Handler, GenericTableForwards) {
    // The pair of object and function table through which code can use a handler without knowing
    // its type.
    canmic_generic_reqhandler h{&rh, &iCanmicGenericRequestHandler};
    const bytes f = READ(0, 2);
    ASSERT_EQ(0, h.ops->request(h.obj, 1, f.data(), uint8_t(f.size())));
    uint8_t buf[IB_FRAME_MAX];
    uint8_t n = sizeof buf;
    ASSERT_EQ(0, h.ops->response(h.obj, buf, &n));
    EXPECT_EQ(sealed({0, 2, 1, 1}), bytes(buf, buf + n));
    const uint8_t data[3] = {1, 2, 3};
    // The generic call takes a wider length than the handler: 258 becomes 2 in eight bits, so two
    // of the three bytes are stored.
    ASSERT_EQ(0, h.ops->write_block(h.obj, 0, 20, data, 256 + 2)); // narrowed to 2
    EXPECT_EQ((bytes{1, 2}), pool_block(20));
    n = 8;
    ASSERT_EQ(0, h.ops->read_block(h.obj, 0, 20, buf, &n));
    EXPECT_EQ(2, n);
    h.ops->set_peer(h.obj, 7);
    uint8_t peer = 0;
    h.ops->get_peer(h.obj, &peer);
    EXPECT_EQ(7, peer);
}

TEST_F(Handler, ResponseNeverReportsMoreThanItCopied) {
    uint8_t buf[IB_FRAME_MAX];
    uint8_t n = 10;
    // The frame is a temporary that lives until the end of this statement, so request has to
    // finish with the pointer before it returns. Its 5 bytes are opcode, block, count and CRC.
    RH.request(&rh, 1, READ(0, 28).data(), 5);
    ASSERT_EQ(0, RH.response(&rh, buf, &n));
    // The full response would have 32 bytes: status, count, 28 of data and CRC. With room for 10
    // the reported length must be 10, or the caller would read past its buffer.
    EXPECT_EQ(10, n);
}

// ------------------------------------------------------------------ fuzz

struct FuzzCase {
    const char *name;
    const canmic_reqhandler_hooks *hooks;
    const uint8_t *formats;
    // A fixed seed gives the same sequence of random numbers in each run, so a failing round can
    // be repeated.
    uint32_t seed;
    int rounds;
    int32_t debug;
};

void PrintTo(const FuzzCase &c, std::ostream *os) { *os << c.name; }

class Fuzz : public Handler, public ::testing::WithParamInterface<FuzzCase> {};

// Block 0 against the live record: everything a state or error change copies.
// Time stamps and the peer id move without a copy by design.
void expect_block0_current(canmic_reqhandler_t &rh) {
    uint8_t b0[64];
    uint8_t n = sizeof b0;
    // A failed ASSERT leaves only this function; the loop in the fuzz test looks at
    // HasFatalFailure to stop.
    ASSERT_EQ(0, iInfoBlockPool.gather(&rh.pool, 0, b0, &n));
    ASSERT_EQ(28, n);
    canmic_state copy;
    memcpy(&copy, b0, sizeof copy);
    ASSERT_EQ(rh.state.version_major, copy.version_major);
    ASSERT_EQ(rh.state.version_minor, copy.version_minor);
    ASSERT_EQ(0, memcmp(rh.state.state, copy.state, 3));
    ASSERT_EQ(0, memcmp(rh.state.error, copy.error, 3));
    ASSERT_EQ(rh.state.peer_state, copy.peer_state);
}

// Counts the bits again and compares with the running count. It starts at block 1 because block 0
// is not part of dirtycount; a mark set or cleared twice but counted twice would show here.
void expect_counts_consistent(canmic_reqhandler_t &rh) {
    for (int t = 0; t < 2; ++t) {
        unsigned c = 0;
        for (int b = 1; b < 256; ++b)
            c += (rh.dirty[t][b / 8] >> (b % 8)) & 1;
        ASSERT_EQ(c, rh.dirtycount[t]) << "side " << t + 1;
    }
}

TEST_P(Fuzz, ArbitraryFramesFromBothSides) {
    const FuzzCase &fc = GetParam();
    remake(fc.hooks, fc.formats);
    infoblock_debug = fc.debug;
    std::mt19937 rng(fc.seed);
    // A number from 0 to n - 1; n must not be 0.
    auto pick = [&](uint32_t n) { return uint32_t(rng() % n); };
    // The nine defined opcodes come first, so ops[pick(9)] is always a defined one, while picking
    // from the whole table also gives undefined ones.
    const uint8_t ops[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 10, 77};
    // The whole run is one capture, so no other output_of may be used inside. A failed ASSERT ends
    // this lambda, and the lines after it still run.
    std::string log = output_of([&] {
        for (int i = 0; i < fc.rounds && !testing::Test::HasFatalFailure(); ++i) {
            const uint8_t side = uint8_t(1 + pick(2));
            bytes f;
            switch (pick(4)) {
            case 0: // anything at all
                // Lengths from 0 to 69, so the empty frame is included.
                f.resize(pick(70));
                for (auto &b : f)
                    b = uint8_t(rng());
                break;
            case 1: { // a defined opcode, random fields, correct CRC
                // 1 to 67 bytes, at most 69 once the CRC is added.
                f.resize(1 + pick(67));
                for (auto &b : f)
                    b = uint8_t(rng());
                f[0] = ops[pick(9)];
                f = sealed(f);
                break;
            }
            // Reached for 2 and 3, so about half of the frames are plausible ones that get past
            // the first checks.
            default: { // a plausible request
                const uint8_t op = ops[pick(sizeof ops)];
                // Two times out of three one of the first 40 blocks, so that both sides keep
                // meeting on the same ones; otherwise any block.
                const uint8_t block = pick(3) ? uint8_t(pick(40)) : uint8_t(rng());
                // Seven times out of eight within the limit of 64, otherwise any byte, so that the
                // length check is reached as well.
                const uint8_t len = pick(8) ? uint8_t(pick(65)) : uint8_t(rng());
                if (op == IB_OP_READ)
                    f = sealed({op, block, len});
                else if (op == IB_OP_WRITE)
                    f = sealed(cat({op, block, uint8_t(len % 65)}, bytes(len % 65, uint8_t(rng()))));
                else if (op == IB_OP_FRUREAD)
                    f = sealed({op, uint8_t(rng()), uint8_t(rng()), uint8_t(rng()), len});
                else if (op == IB_OP_STARTINIT)
                    f = sealed(cat({op}, bytes(pick(8), uint8_t(pick(3)))));
                else
                    f = sealed({op, 0});
                // About one frame in twenty gets a wrong CRC. The value is 1 to 255 and never 0,
                // so the byte really changes.
                if (pick(20) == 0)
                    f.back() ^= uint8_t(1 + pick(255));
            }
            }
            // The server checks the other side's time-out before every request.
            RH.timeout(&rh, uint8_t(3 - side));
            ASSERT_EQ(0, RH.request(&rh, side, f.data(), uint8_t(f.size())));
            uint8_t rsp[IB_FRAME_MAX];
            uint8_t n = sizeof rsp;
            ASSERT_EQ(0, RH.response(&rh, rsp, &n));
            // Status and CRC are the least a response can have.
            ASSERT_GE(n, 3);
            ASSERT_LE(n, IB_FRAME_MAX);
            ASSERT_TRUE(ib_frame_valid(rsp, n));
            // An empty frame has no opcode and is treated as 0, which is undefined and so expects
            // status 7 below.
            const uint8_t op = f.empty() ? 0 : f[0];
            const uint8_t format = rh.bitmap_format[side - 1];
            switch (op) {
            case IB_OP_READ:
            case IB_OP_FRUREAD:
                // Status, count and two CRC bytes around the data. A refusal must have count 0,
                // and a success may give less than was asked for but not more.
                ASSERT_EQ(4 + rsp[1], n);
                if (rsp[0] != 0) {
                    ASSERT_EQ(0, rsp[1]);
                } else {
                    // rh.req still holds the request: the length asked for is at index 2 in a READ
                    // and at index 4 in a FRUREAD, after the three offset bytes.
                    ASSERT_LE(rsp[1], rh.req[op == IB_OP_READ ? 2 : 4]);
                }
                break;
            case IB_OP_DIRTY:
            case IB_OP_OWNER:
            case IB_OP_OCCUPIED:
                if (format == IB_BITMAP_RLE) {
                    // Status and CRC make three bytes and each pair adds two, so the length is
                    // odd.
                    ASSERT_EQ(1, n % 2);
                    unsigned total = 0;
                    // Adds up the run lengths, stopping before the CRC. Together they may not
                    // describe more than the 32 bytes of a bitmap.
                    for (int k = 1; k + 1 < n - 2; k += 2)
                        total += rsp[k];
                    ASSERT_LE(total, 32u);
                } else {
                    // For raw bitmaps the format value is the body length itself: 32 gives 35
                    // bytes, for refusals too.
                    ASSERT_EQ(3 + format, n);
                }
                break;
            default:
                ASSERT_EQ(3, n);
                if (op == 0 || op >= 10) {
                    ASSERT_EQ(7, rsp[0]);
                }
            }
            // Checked after each request, so a state change that was not published or a miscounted
            // mark is found in the round that caused it.
            expect_block0_current(rh);
            expect_counts_consistent(rh);
            uint8_t db[2], dbn;
            RH.doorbell(&rh, db, &dbn);
            ASSERT_LE(db[0], 1);
            ASSERT_LE(db[1], 1);
            // In about one round of sixteen up to 12 s pass. Several of these in a row without a
            // request from a side can reach the prompt and the watchdog limit; stat carries the
            // state from one tick to the next.
            if (pick(16) == 0) { // time passes; a tick
                infoblock_clock_shift(int32_t(pick(12000)));
                uint8_t siz = sizeof stat;
                RH.watchdog(&rh, &stat, &siz);
                RH.timeout(&rh, 0);
                expect_block0_current(rh);
                expect_counts_consistent(rh);
            }
        }
    });
    // The trace level is global, so it has to be put back before later tests compare printed
    // output.
    infoblock_debug = 0;
    EXPECT_FALSE(contains(log, "Assertion"));
}

// Both ways of coding bitmaps run with and without the board's hooks. The tracing case has a tenth
// of the rounds, since what it prints is all held in the captured log.
INSTANTIATE_TEST_SUITE_P(
    Handler, Fuzz,
    testing::Values(FuzzCase{"PlainRaw", nullptr, RAW32, 1, 20000, 0},
                    FuzzCase{"PlainPairsForEm", nullptr, nullptr, 2, 20000, 0},
                    FuzzCase{"BoardHooks", &canmic_request_hooks, RAW32, 3, 20000, 0},
                    FuzzCase{"BoardHooksTracing", &canmic_request_hooks, nullptr, 4, 2000, 3}),
    [](const auto &i) { return std::string(i.param.name); });

}  // namespace
