/*
 * Checks the byte-level helpers without any socket: building and sealing frames, checking their
 * CRC, packing bitmaps into pairs of count and value, and the memory layout of the state block.
 * The helpers request and encode call the code under test and hand back plain byte vectors, so the
 * table-driven cases can compare whole results. Hand-written bytes fix the format itself, because
 * a round trip alone would also pass if both directions shared a mistake. Many targets are filled
 * with 0xEE beforehand, so that a byte written too far, or one left unwritten, stands out.
 */
#include "frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <vector>

#include "result.h"
#include "sys.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes request(uint8_t opcode, const Bytes &fields) {
    // Eight bytes more than the largest frame, so that the byte just past a full frame can still
    // be checked. If the build fails, len stays 0 and the result is empty.
    std::array<uint8_t, IB_FRAME_MAX + 8> buf;
    buf.fill(0xEE);
    size_t len = 0;
    EXPECT_EQ(ib_frame_request(buf.data(), &len, opcode, fields.data(), fields.size()),
              INFOBLOCK_OS_SUCCESS);
    EXPECT_EQ(buf[len], 0xEE) << "wrote past the frame";
    return Bytes(buf.begin(), buf.begin() + len);
}

// The CRC of the digits 1 to 9 is 0x2189, the well-known check value of CRC-16/KERMIT. Stored low
// byte first it reads 0x89, 0x21.
TEST(FrameSeal, CrcGoesLowByteFirst) {
    uint8_t buf[IB_FRAME_MAX] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    size_t len = 9;
    ASSERT_EQ(ib_frame_seal(buf, &len), INFOBLOCK_OS_SUCCESS);
    EXPECT_EQ(len, 11u);
    EXPECT_EQ(buf[9], 0x89);
    EXPECT_EQ(buf[10], 0x21);
    EXPECT_TRUE(ib_frame_valid(buf, len));
}

// 67 bytes plus a CRC of 2 fill the limit of 69 exactly; 68 would need 70. The refused call must
// leave both the length and the next byte as they were.
TEST(FrameSeal, RefusesToGrowPast69Bytes) {
    uint8_t buf[IB_FRAME_MAX + 2] = {};
    size_t len = 67;
    EXPECT_EQ(ib_frame_seal(buf, &len), INFOBLOCK_OS_SUCCESS);
    EXPECT_EQ(len, 69u);
    len = 68;
    buf[68] = 0xEE;
    EXPECT_EQ(ib_frame_seal(buf, &len), INFOBLOCK_OS_NOSPACE);
    EXPECT_EQ(len, 68u);
    EXPECT_EQ(buf[68], 0xEE);
}

// The length is written out rather than computed from the fields: one opcode byte, the fields and
// two CRC bytes, so a read with two fields takes 5.
struct ShapeCase {
    const char *name;
    uint8_t opcode;
    Bytes fields;
    size_t length;
};

class RequestShape : public testing::TestWithParam<ShapeCase> {};

TEST_P(RequestShape, LengthLayoutAndCrc) {
    const auto &c = GetParam();
    Bytes f = request(c.opcode, c.fields);
    ASSERT_EQ(f.size(), c.length);
    EXPECT_EQ(f[0], c.opcode);
    EXPECT_TRUE(std::equal(c.fields.begin(), c.fields.end(), f.begin() + 1));
    // The CRC covers everything before its own two bytes, opcode included. It is worked out again
    // here with iSys.crc16, so the frame code is not checked only against itself.
    uint16_t crc = iSys.crc16(f.data(), f.size() - 2);
    EXPECT_EQ(f[f.size() - 2], crc & 0xFF);
    EXPECT_EQ(f[f.size() - 1], crc >> 8);
    EXPECT_TRUE(ib_frame_valid(f.data(), f.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Opcodes, RequestShape,
    testing::Values(ShapeCase{"read", IB_OP_READ, {7, 10}, 5},
                    ShapeCase{"write_empty", IB_OP_WRITE, {255, 0}, 5},
                    ShapeCase{"write_full_block_is_69", IB_OP_WRITE,
                              [] {
                                  // Two leading fields and 64 data bytes make 66; with the opcode
                                  // and the CRC that is 66 + 1 + 2 = 69, the largest frame there
                                  // is.
                                  Bytes b{20, 64};
                                  b.resize(66, 0xAB);
                                  return b;
                              }(),
                              69},
                    ShapeCase{"dirty", IB_OP_DIRTY, {}, 3},
                    ShapeCase{"startinit_no_protect", IB_OP_STARTINIT, {}, 3},
                    ShapeCase{"startinit_pairs", IB_OP_STARTINIT, {3, 0, 2, 5}, 7},
                    ShapeCase{"stopinit", IB_OP_STOPINIT, {0}, 4},
                    ShapeCase{"fruread", IB_OP_FRUREAD, {0x10, 0x02, 0x00, 64}, 7},
                    ShapeCase{"uninit", IB_OP_UNINIT, {}, 3},
                    ShapeCase{"owner", IB_OP_OWNER, {}, 3},
                    ShapeCase{"occupied", IB_OP_OCCUPIED, {}, 3}),
    [](const auto &info) { return std::string(info.param.name); });

// One data byte more than the full write above: 67 fields + 1 + 2 = 70. The size has to be checked
// before the first byte is written, so the buffer and the length keep their marks.
TEST(FrameRequest, WriteOf65BytesCannotBeBuilt) {
    Bytes fields{20, 65};
    fields.resize(67, 0x11);
    std::array<uint8_t, 80> buf;
    buf.fill(0xEE);
    size_t len = 12345;
    EXPECT_EQ(ib_frame_request(buf.data(), &len, IB_OP_WRITE, fields.data(), fields.size()),
              INFOBLOCK_OS_NOSPACE);
    EXPECT_EQ(buf[IB_FRAME_MAX], 0xEE) << "nothing written beyond 69 bytes";
    EXPECT_EQ(buf[0], 0xEE) << "a request that cannot be built is not begun";
    EXPECT_EQ(len, 12345u);
}

TEST(FrameValid, RejectsShortAndCorruptFrames) {
    const Bytes good = request(IB_OP_READ, {1, 64});
    EXPECT_TRUE(ib_frame_valid(good.data(), good.size()));
    EXPECT_FALSE(ib_frame_valid(good.data(), 2)) << "shorter than 3 bytes";
    // The CRC of no bytes is 0, so these two bytes would pass the comparison. Only the minimum
    // length of 3 rejects them.
    const Bytes crc_of_nothing{0x00, 0x00};
    EXPECT_FALSE(ib_frame_valid(crc_of_nothing.data(), 2)) << "a CRC alone is no frame";
    EXPECT_FALSE(ib_frame_valid(good.data(), 0));
    EXPECT_FALSE(ib_frame_valid(nullptr, 5));
    EXPECT_FALSE(ib_frame_valid(good.data(), good.size() - 1)) << "cut frame";
    // The smallest frame: a byte and its CRC.
    const Bytes smallest = request(IB_OP_DIRTY, {});
    EXPECT_TRUE(ib_frame_valid(smallest.data(), smallest.size()));
    // Every single-bit error is caught.
    for (size_t i = 0; i < good.size(); i++)
        for (int bit = 0; bit < 8; bit++) {
            // The frame has 5 bytes, which makes 40 single-bit changes; they reach the opcode and
            // the two CRC bytes as well as the fields.
            Bytes bad = good;
            bad[i] ^= static_cast<uint8_t>(1 << bit);
            EXPECT_FALSE(ib_frame_valid(bad.data(), bad.size())) << "byte " << i << " bit " << bit;
        }
    // Byte order of the CRC matters.
    Bytes swapped = good;
    std::swap(swapped[swapped.size() - 1], swapped[swapped.size() - 2]);
    // If both CRC bytes happened to be equal, swapping them would change nothing and the frame
    // would rightly stay valid.
    if (swapped != good) {
        EXPECT_FALSE(ib_frame_valid(swapped.data(), swapped.size()));
    }
}

Bytes encode(const Bytes &bitmap) {
    std::array<uint8_t, 128> out;
    out.fill(0xEE);
    // A start value no result here has, so an encoder that forgot to set the length would be
    // noticed.
    size_t len = 999;
    EXPECT_EQ(ib_rle_encode(bitmap.data(), bitmap.size(), out.data(), out.size(), &len),
              INFOBLOCK_OS_SUCCESS);
    return Bytes(out.begin(), out.begin() + static_cast<long>(len));
}

// Fills up with zeros to the full bitmap size, so a case needs to spell out only the bytes up to
// its last set one.
Bytes bitmap32(std::initializer_list<uint8_t> head) {
    Bytes b(IB_BITMAP_BYTES, 0);
    std::copy(head.begin(), head.end(), b.begin());
    return b;
}

struct RleCase {
    const char *name;
    Bytes bitmap;
    Bytes pairs;
};

class Rle : public testing::TestWithParam<RleCase> {};

// Zeros at the end are left out of the pairs: 0, 0, 0, 5, 5 and 27 more zeros become {3, 0, 2, 5}.
// The decoder has to put them back itself, which the 0xEE in back would reveal if it did not.
TEST_P(Rle, EncodesAndDecodesBack) {
    const auto &c = GetParam();
    EXPECT_EQ(encode(c.bitmap), c.pairs);
    Bytes back(c.bitmap.size(), 0xEE);
    ib_rle_decode(c.pairs.data(), c.pairs.size(), back.data(), back.size());
    EXPECT_EQ(back, c.bitmap);
}

INSTANTIATE_TEST_SUITE_P(
    Bitmaps, Rle,
    testing::Values(RleCase{"leading_zeros_then_run", bitmap32({0, 0, 0, 5, 5}), {3, 0, 2, 5}},
                    RleCase{"all_zero_is_nothing", bitmap32({}), {}},
                    RleCase{"first_byte_seven", bitmap32({7}), {1, 7}},
                    RleCase{"zero_run_in_the_middle", bitmap32({1, 0, 0, 1}), {1, 1, 2, 0, 1, 1}},
                    RleCase{"full_bitmap", Bytes(32, 0xFF), {32, 0xFF}},
                    RleCase{"last_byte_set", [] {
                                // The opposite case: a zero run with something after it must be
                                // sent, here 31 zeros before the last byte.
                                Bytes b(32, 0);
                                b[31] = 0x80;
                                return b;
                            }(), {31, 0, 1, 0x80}},
                    RleCase{"alternating", Bytes{1, 2, 1, 2}, {1, 1, 1, 2, 1, 1, 1, 2}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(RleRandom, RoundTripsAndStaysWithinTwoBytesPerByte) {
    // A fixed seed, so a failing round can be repeated.
    std::mt19937 rng(7);
    for (int round = 0; round < 3000; round++) {
        Bytes bitmap(IB_BITMAP_BYTES);
        // From 0 to 3 quarters of the bytes are filled; 0 gives an empty bitmap. Most filled bytes
        // are 0xFF, so that runs form and not only single bytes.
        const unsigned density = rng() % 4;  // sparse to dense
        for (auto &b : bitmap)
            b = (rng() % 4 < density) ? static_cast<uint8_t>(rng() % 3 ? 0xFF : rng()) : 0;
        Bytes pairs = encode(bitmap);
        ASSERT_EQ(pairs.size() % 2, 0u);
        // The worst case is a bitmap with no two equal neighbours, one pair for each byte. For 32
        // bytes that is 64, and with the status and the CRC 67, which still fits a frame of 69.
        ASSERT_LE(pairs.size(), 2 * bitmap.size());
        for (size_t i = 0; i < pairs.size(); i += 2)
            ASSERT_GE(pairs[i], 1) << "counts are 1 to 255";
        if (!pairs.empty()) {
            ASSERT_NE(pairs.back(), 0) << "a trailing zero run is never sent";
        }
        Bytes back(IB_BITMAP_BYTES, 0xEE);
        ib_rle_decode(pairs.data(), pairs.size(), back.data(), back.size());
        ASSERT_EQ(back, bitmap) << "round " << round;
    }
}

TEST(RleEncode, LongRunsAreSplitAtCount255) {
    Bytes bytes(600, 0x3C);
    // 300 zeros would need two pairs if they were split, but the whole run is trailing and gives
    // none.
    EXPECT_EQ(encode(Bytes(300, 0)).size(), 0u);
    std::array<uint8_t, 16> out{};
    size_t len = 0;
    // A count is one byte, so 600 equal bytes become 255 + 255 + 90.
    ASSERT_EQ(ib_rle_encode(bytes.data(), bytes.size(), out.data(), out.size(), &len), 0);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(len)),
              (Bytes{255, 0x3C, 255, 0x3C, 90, 0x3C}));
}

TEST(RleEncode, RefusesWhenThePairsDoNotFit) {
    const Bytes bitmap{1, 2, 3};
    std::array<uint8_t, 8> out;
    out.fill(0xEE);
    size_t len = 77;
    // Three different bytes need three pairs, 6 bytes in all. Room for 5 is refused and out[5],
    // the first byte outside it, stays untouched; room for 6 is an exact fit.
    EXPECT_EQ(ib_rle_encode(bitmap.data(), bitmap.size(), out.data(), 5, &len), INFOBLOCK_OS_NOSPACE);
    EXPECT_EQ(out[5], 0xEE);
    EXPECT_EQ(ib_rle_encode(bitmap.data(), bitmap.size(), out.data(), 6, &len), INFOBLOCK_OS_SUCCESS);
    EXPECT_EQ(len, 6u);
    // A trailing zero run takes no room.
    const Bytes tail{1, 2, 3, 0, 0};
    EXPECT_EQ(ib_rle_encode(tail.data(), tail.size(), out.data(), 6, &len), INFOBLOCK_OS_SUCCESS);
    EXPECT_EQ(len, 6u);
}

TEST(RleDecode, ClearsTheTargetAndNeverWritesPastIt) {
    std::array<uint8_t, 12> target;
    target.fill(0xEE);
    // Two nines leave 6 of the 8 places, so only 6 of the 200 sevens are written and the result is
    // false. The final 5 is a count without a value and adds nothing.
    const Bytes pairs{2, 9, 200, 7, 5};  // overlong run, odd trailing byte
    EXPECT_FALSE(ib_rle_decode(pairs.data(), pairs.size(), target.data(), 8));
    EXPECT_EQ(Bytes(target.begin(), target.begin() + 8), (Bytes{9, 9, 7, 7, 7, 7, 7, 7}));
    for (size_t i = 8; i < target.size(); i++)
        EXPECT_EQ(target[i], 0xEE) << "byte " << i;

    target.fill(0xEE);
    // A null list is fine when its length is 0, and the target is still cleared.
    EXPECT_TRUE(ib_rle_decode(nullptr, 0, target.data(), 4));
    EXPECT_EQ(Bytes(target.begin(), target.begin() + 5), (Bytes{0, 0, 0, 0, 0xEE}))
        << "no pairs: an all-zero bitmap";
}

// Whether a list fits is decided by the bytes it holds, not by where it ends:
// the exact fit and pairs of count 0 past it are fine, one byte more is not.
struct FitCase {
    // The target column has its own check because a list that does not fit still fills the 4
    // bytes: {3, 1, 2, 2} asks for 5, writes 1, 1, 1, 2 and reports false.
    const char *name;
    Bytes pairs;
    bool fits;
    Bytes target;
};

class RleFit : public testing::TestWithParam<FitCase> {};

TEST_P(RleFit, SaysWhetherThePairsFitTheTarget) {
    const auto &c = GetParam();
    Bytes target(4, 0xEE);
    EXPECT_EQ(ib_rle_decode(c.pairs.data(), c.pairs.size(), target.data(), target.size()), c.fits);
    EXPECT_EQ(target, c.target);
}

INSTANTIATE_TEST_SUITE_P(
    Lists, RleFit,
    testing::Values(FitCase{"exact_fit", {3, 1, 1, 2}, true, {1, 1, 1, 2}},
                    FitCase{"one_byte_short", {3, 1}, true, {1, 1, 1, 0}},
                    FitCase{"one_byte_over", {3, 1, 2, 2}, false, {1, 1, 1, 2}},
                    FitCase{"count_zero_after_a_full_target", {4, 5, 0, 9}, true, {5, 5, 5, 5}},
                    FitCase{"count_zero_then_fit", {0, 9, 4, 5}, true, {5, 5, 5, 5}},
                    FitCase{"odd_byte_after_a_full_target", {4, 5, 3}, true, {5, 5, 5, 5}},
                    FitCase{"one_pair_of_255", {255, 6}, false, {6, 6, 6, 6}}),
    [](const auto &info) { return std::string(info.param.name); });

// An answer's body between the status byte and the CRC; an odd body pairs its
// last count with the CRC's low byte, a body of one byte decodes to nothing.
TEST(RleDecodeAnswer, BodyBetweenStatusAndCrc) {
    // With the body {1, 3, 2} the frame reads status, 1, 3, 2, CRC low, CRC high. The pairs are
    // then {1, 3} and {2, CRC low}, which gives 3, then the CRC's low byte twice, then 0.
    struct Case {
        const char *name;
        Bytes body;
        Bytes expected; // of 4 target bytes; 0xC0 stands for the CRC's low byte
    };
    const Case cases[] = {
        {"pairs", {2, 7, 1, 9}, {7, 7, 9, 0}},
        {"odd_body", {1, 3, 2}, {3, 0xC0, 0xC0, 0}},
        {"one_byte", {7}, {0, 0, 0, 0}},
        {"empty", {}, {0, 0, 0, 0}},
    };
    for (const Case &c : cases) {
        uint8_t frame[IB_FRAME_MAX] = {0};
        size_t len = 1 + c.body.size();
        std::copy(c.body.begin(), c.body.end(), frame + 1);
        ASSERT_EQ(ib_frame_seal(frame, &len), INFOBLOCK_OS_SUCCESS);
        // Taken from the sealed frame, as the value depends on the body of each case.
        const uint8_t crc_low = frame[len - 2];
        std::array<uint8_t, 5> target;
        target.fill(0xEE);
        ib_rle_decode_answer(frame, len, target.data(), 4);
        Bytes expected = c.expected;
        for (uint8_t &b : expected)
            if (b == 0xC0)
                b = crc_low;
        EXPECT_EQ(Bytes(target.begin(), target.begin() + 4), expected) << c.name;
        EXPECT_EQ(target[4], 0xEE) << c.name << ": wrote past the target";
    }
    std::array<uint8_t, 4> target;
    target.fill(0xEE);
    const uint8_t two[2] = {5, 5};
    // Two bytes cannot hold a status and a CRC, so nothing is decoded, but old contents must not
    // stay behind in the target.
    ib_rle_decode_answer(two, sizeof two, target.data(), target.size());
    EXPECT_EQ(Bytes(target.begin(), target.end()), Bytes(4, 0)) << "no room for a CRC: cleared";
}

// Each field gets a value of its own, so a shifted or swapped one shows. The bytes place the
// states from 2, the errors from 5, the timestamps from 8, the peer's timestamp at 20 and its
// state and letter at 24 and 25.
TEST(CanmicState, LaidOutAsOnTheWire) {
    canmic_state s{};
    s.version_major = 1;
    s.version_minor = 1;
    s.state[0] = IB_STATE_INITIALIZED;
    s.state[2] = IB_STATE_ERROR;
    s.error[1] = 6;
    s.timestamp[1] = 0x11223344;
    s.peer_timestamp = 0xA1B2C3D4;
    s.peer_state = IB_STATE_INITIALIZING;
    s.peer = 'B';
    uint8_t wire[sizeof s];
    // A plain copy of the struct: the expected bytes hold only without padding between the fields
    // and on a little-endian machine, where 0x11223344 is stored as 44 33 22 11.
    memcpy(wire, &s, sizeof s);
    const uint8_t expect[28] = {1,    1,    128,  0,    2,    0,    6,    0,    0,    0,
                                0,    0,    0x44, 0x33, 0x22, 0x11, 0,    0,    0,    0,
                                0xD4, 0xC3, 0xB2, 0xA1, 1,    'B',  0,    0};
    EXPECT_EQ(Bytes(wire, wire + 28), Bytes(expect, expect + 28));
}

}  // namespace
