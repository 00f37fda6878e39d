/*
 * Exercises the block pool behind iInfoBlockPool, which spreads up to 256 numbered blocks over
 * fixed-size chunks linked through an index array. Tests on the shared fixture get a fresh pool,
 * write through put and read back through get, then check the free count, the change counter and
 * the occupancy bitmap. Since scatter, allocate and release restart the change counter, change()
 * must be asked right after the call it judges. A parameterized suite drives the pool dry, a
 * random run compares it with a map, and the last tests cover creation limits and assertion
 * failures.
 */
#include "infoblock.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <map>
#include <numeric>
#include <random>
#include <vector>

#include "result.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// A pool the size both programs use: 3072 bytes in chunks of 8, 384 links.
class Pool : public testing::Test {
protected:
    // The fixture owns the storage and create gets only pointers and sizes, so both arrays have to
    // outlive the pool; TearDown destroys it while they still exist.
    std::array<uint8_t, IB_POOL_CONTENT_SIZE> content{};
    std::array<uint16_t, IB_POOL_INDEX_SIZE> index{};
    infoblock_pool_t bp{};

    void SetUp() override {
        ASSERT_EQ(iInfoBlockPool.create(&bp, IB_POOL_CHUNK_SIZE, content.data(), content.size(),
                                        index.data(), index.size()),
                  INFOBLOCK_OS_SUCCESS);
    }
    void TearDown() override { iInfoBlockPool.destroy(&bp); }

    // The length goes in and comes back through n, a single byte, so bytes may hold at most 255
    // entries; 256 would be cast to 0. The returned length is checked only on success, because a
    // failing scatter may change it.
    int32_t put(uint8_t block, const std::vector<uint8_t> &bytes) {
        uint8_t n = static_cast<uint8_t>(bytes.size());
        int32_t rc = iInfoBlockPool.scatter(&bp, block, bytes.data(), &n);
        if (rc == INFOBLOCK_OS_SUCCESS) {
            EXPECT_EQ(n, bytes.size());
        }
        return rc;
    }
    // room is the capacity offered to gather, and n comes back as the number of bytes delivered.
    // The buffer has 256 bytes while n is at most 255, so buf[n] is always a valid guard byte to
    // inspect.
    std::vector<uint8_t> get(uint8_t block, uint8_t room = 255) {
        std::vector<uint8_t> buf(256, 0xEE);
        uint8_t n = room;
        EXPECT_EQ(iInfoBlockPool.gather(&bp, block, buf.data(), &n), INFOBLOCK_OS_SUCCESS);
        EXPECT_EQ(buf[n], 0xEE) << "gather wrote past the bytes it reported";
        buf.resize(n);
        return buf;
    }
    // Covers only the latest modifying call: chunks newly taken or freed, plus chunks whose bytes
    // became different. The 0xEE start value would show up if the pool left c unset.
    uint8_t change() {
        uint8_t c = 0xEE;
        EXPECT_EQ(iInfoBlockPool.change(&bp, &c), INFOBLOCK_OS_SUCCESS);
        return c;
    }
    uint16_t available() {
        uint16_t cs = 0, total = 0, avail = 0;
        EXPECT_EQ(iInfoBlockPool.info(&bp, &cs, &total, &avail), INFOBLOCK_OS_SUCCESS);
        return avail;
    }
    // 32 bytes give one bit for each of the 256 blocks: block b is bit b % 8 of byte b / 8,
    // counted from the lowest bit.
    std::array<uint8_t, 32> occupied() {
        std::array<uint8_t, 32> occ;
        occ.fill(0xA5);  // stale bits the pool must clear
        EXPECT_EQ(iInfoBlockPool.occupied(&bp, occ.size(), occ.data()), INFOBLOCK_OS_SUCCESS);
        return occ;
    }
};

// Values count upwards and wrap at 256: bytes_from(30, 255) runs from 30 to 255, then from 0 to
// 28. Distinct neighbours make a misplaced chunk visible.
std::vector<uint8_t> bytes_from(uint8_t first, size_t n) {
    std::vector<uint8_t> v(n);
    std::iota(v.begin(), v.end(), first);
    return v;
}

TEST_F(Pool, InfoOfAFreshPool) {
    // 3072 bytes in chunks of 8 make 384 chunks, all free at first. Reading a block that was never
    // written succeeds with length 0 and is no error.
    uint16_t cs = 0, total = 0, avail = 0;
    EXPECT_EQ(iInfoBlockPool.info(&bp, &cs, &total, &avail), INFOBLOCK_OS_SUCCESS);
    EXPECT_EQ(cs, 8);
    EXPECT_EQ(total, 384);
    EXPECT_EQ(avail, 384);
    EXPECT_EQ(get(0).size(), 0u);
    EXPECT_EQ(get(255).size(), 0u);
    auto occ = occupied();
    for (uint8_t b : occ)
        EXPECT_EQ(b, 0);
}

TEST_F(Pool, ScatterTakesChunksAndCountsNewAndChangedOnes) {
    // 20 bytes need three chunks, filled with 8, 8 and 4 bytes. A new chunk starts as zeros, so a
    // chunk written with only zeros would not count as changed and the expected sum would be
    // lower.
    const auto data = bytes_from(1, 20);  // no chunk all zeros
    EXPECT_EQ(put(7, data), INFOBLOCK_OS_SUCCESS);
    EXPECT_EQ(change(), 3 + 3) << "3 new chunks, each with new bytes";
    EXPECT_EQ(get(7), data);
    EXPECT_EQ(available(), 381);

    EXPECT_EQ(put(7, data), INFOBLOCK_OS_SUCCESS);
    EXPECT_EQ(change(), 0) << "same bytes again change nothing";
    EXPECT_EQ(available(), 381);

    auto one_chunk_differs = data;
    // Index 17 lies in chunk 17 / 8 = 2. The other two chunks get identical bytes and no chunk is
    // added, which leaves a count of 1.
    one_chunk_differs[17] ^= 0xFF;  // in the third chunk
    EXPECT_EQ(put(7, one_chunk_differs), INFOBLOCK_OS_SUCCESS);
    EXPECT_EQ(change(), 1);
}

TEST_F(Pool, NewChunksThatStayZeroCountOnlyAsNew) {
    // All 24 bytes are written, yet chunks 1 and 2 already hold zeros and compare equal, so the
    // sum is 3 new plus 1 changed.
    std::vector<uint8_t> data(24, 0);
    data[3] = 9;  // only the first chunk gets a non-zero byte
    EXPECT_EQ(put(1, data), INFOBLOCK_OS_SUCCESS);
    EXPECT_EQ(change(), 3 + 1);
}

TEST_F(Pool, ShorterScatterKeepsSizeAndOldTail) {
    const auto old = bytes_from(100, 20);
    ASSERT_EQ(put(3, old), INFOBLOCK_OS_SUCCESS);
    // The 10 new bytes fill chunk 0 and the first two bytes of chunk 1. Scatter never shortens a
    // block, so bytes 10 to 19 must still be the old 110 to 119.
    const auto fresh = bytes_from(200, 10);
    ASSERT_EQ(put(3, fresh), INFOBLOCK_OS_SUCCESS);
    auto got = get(3);
    ASSERT_EQ(got.size(), 20u);
    EXPECT_TRUE(std::equal(fresh.begin(), fresh.end(), got.begin()));
    EXPECT_TRUE(std::equal(old.begin() + 10, old.end(), got.begin() + 10));
    EXPECT_EQ(change(), 2) << "chunks 0 and 1 were rewritten, chunk 2 not";
    EXPECT_EQ(available(), 381);
}

TEST_F(Pool, GrowingABlockKeepsItsContent) {
    ASSERT_EQ(put(4, bytes_from(1, 5)), INFOBLOCK_OS_SUCCESS);
    // Block 9 takes the chunk after block 4's only one, so block 4 must later continue beyond it.
    // This shows that reads follow the links and do not assume neighbouring chunks.
    ASSERT_EQ(put(9, bytes_from(50, 8)), INFOBLOCK_OS_SUCCESS);  // in between on the free chain
    // 30 bytes need four chunks and block 4 has one, so three are added. Block 9 keeps its single
    // chunk, which gives the 384 - 4 - 1 free chunks checked at the end.
    const auto longer = bytes_from(1, 30);
    ASSERT_EQ(put(4, longer), INFOBLOCK_OS_SUCCESS);
    // The old chunk's unused tail was zeros and now holds bytes 6 to 8.
    EXPECT_EQ(change(), 3 + 4) << "3 chunks added, all 4 chunks got new bytes";
    EXPECT_EQ(get(4), longer);
    EXPECT_EQ(get(9), bytes_from(50, 8));
    EXPECT_EQ(available(), 384 - 4 - 1);
}

TEST_F(Pool, ReleaseZeroesAndReturnsChunksFirst) {
    ASSERT_EQ(put(5, bytes_from(1, 20)), INFOBLOCK_OS_SUCCESS);
    ASSERT_EQ(put(6, bytes_from(1, 8)), INFOBLOCK_OS_SUCCESS);
    EXPECT_TRUE(occupied()[0] & (1 << 5));
    // Release counts the freed chunks only: 3, with nothing added for zeroing them. Of the 4
    // chunks in use, block 6 keeps one, so 383 are free.
    EXPECT_EQ(iInfoBlockPool.release(&bp, 5), INFOBLOCK_OS_SUCCESS);
    EXPECT_EQ(change(), 3);
    EXPECT_EQ(available(), 383);
    EXPECT_EQ(get(5).size(), 0u);
    auto occ = occupied();
    EXPECT_EQ(occ[0], 1 << 6);

    // The freed chunks are handed out again first, and read back as zeros.
    uint8_t n = 24;
    // Allocate gives the block a length of 24 without writing any data, so what get returns is
    // what release left in the chunks. Leftover bytes of block 5 would show here.
    EXPECT_EQ(iInfoBlockPool.allocate(&bp, 200, &n), INFOBLOCK_OS_SUCCESS);
    EXPECT_EQ(n, 24);
    EXPECT_EQ(available(), 380);
    EXPECT_EQ(get(200), std::vector<uint8_t>(24, 0));
    EXPECT_EQ(std::count(content.begin(), content.begin() + 24, 0), 24)
        << "block 5's chunks (the first three) were reused";

    EXPECT_EQ(iInfoBlockPool.release(&bp, 77), INFOBLOCK_OS_SUCCESS);
    EXPECT_EQ(change(), 0) << "releasing an empty block changes nothing";
    EXPECT_EQ(available(), 380);
}

TEST_F(Pool, ReleaseThenScatterShortensABlock) {
    ASSERT_EQ(put(8, bytes_from(1, 40)), INFOBLOCK_OS_SUCCESS);
    // Without the release, the 3-byte write would leave the block at 40 bytes with its old tail.
    // Releasing first returns all five chunks, and the new write takes one.
    iInfoBlockPool.release(&bp, 8);
    ASSERT_EQ(put(8, bytes_from(9, 3)), INFOBLOCK_OS_SUCCESS);
    EXPECT_EQ(get(8), bytes_from(9, 3));
    EXPECT_EQ(available(), 383);
}

TEST_F(Pool, GatherIsBoundedByTheRoomGiven) {
    const auto data = bytes_from(1, 20);
    ASSERT_EQ(put(2, data), INFOBLOCK_OS_SUCCESS);
    // The three sizes sit around a chunk boundary: 5 stops inside the first chunk, 8 ends exactly
    // with it, and 9 takes one byte from the second. With room 0 the call still succeeds and
    // delivers nothing.
    EXPECT_EQ(get(2, 5), bytes_from(1, 5));
    EXPECT_EQ(get(2, 8), bytes_from(1, 8));
    EXPECT_EQ(get(2, 9), bytes_from(1, 9));
    EXPECT_EQ(get(2, 0).size(), 0u);
    EXPECT_EQ(change(), 6) << "gather leaves the counter alone";
}

TEST_F(Pool, AllocateNeverShrinks) {
    ASSERT_EQ(put(10, bytes_from(1, 20)), INFOBLOCK_OS_SUCCESS);
    // A request below the current 20 bytes succeeds as a no-op. It still restarts the counter,
    // which would otherwise show the 6 from the put above.
    uint8_t n = 4;
    EXPECT_EQ(iInfoBlockPool.allocate(&bp, 10, &n), INFOBLOCK_OS_SUCCESS);
    EXPECT_EQ(n, 4) << "*bufsiz untouched";
    EXPECT_EQ(change(), 0);
    EXPECT_EQ(get(10).size(), 20u);
    n = 0;
    EXPECT_EQ(iInfoBlockPool.allocate(&bp, 11, &n), INFOBLOCK_OS_SUCCESS);
    // Block 11 is bit 3 of byte 1. Its bit must stay clear, since occupancy means having at least
    // one chunk.
    EXPECT_EQ(occupied()[1] & (1 << 3), 0) << "a zero-length block has no chain";
}

// Sizes are in bytes. A case is usable only if the chunks the block already has plus those left
// over by the fillers are fewer than the request needs; the test asserts this before it goes on.
struct ExhaustCase {
    const char *name;
    uint8_t filler_size;  // blocks of this size fill the pool first
    uint8_t grow_from;    // the failing block's size before the failing scatter
    uint8_t request;
};

class PoolExhaustion : public Pool, public testing::WithParamInterface<ExhaustCase> {};

TEST_P(PoolExhaustion, FailingBlockKeepsWholeChunksAndAMatchingSize) {
    const auto &c = GetParam();
    // Filler blocks are numbered from 0 and at most 48 of them fit in the cases below, so 250
    // never collides with one.
    const uint8_t victim = 250;
    if (c.grow_from) {
        ASSERT_EQ(put(victim, bytes_from(1, c.grow_from)), INFOBLOCK_OS_SUCCESS);
    }
    int32_t rc = INFOBLOCK_OS_SUCCESS;
    unsigned block = 0;
    // The free count is compared with a filler's chunks, rounded up, before each put. The loop
    // therefore ends before a filler could fail, and the first shortage is met by the block under
    // test.
    while (rc == INFOBLOCK_OS_SUCCESS && available() >= (c.filler_size + 7) / 8)
        rc = put(static_cast<uint8_t>(block++), std::vector<uint8_t>(c.filler_size, 0x5A));
    ASSERT_EQ(rc, INFOBLOCK_OS_SUCCESS);
    const uint16_t left = available();
    const unsigned had = (c.grow_from + 7) / 8;
    ASSERT_LT(had + left, (c.request + 7) / 8u) << "case does not exhaust the pool";

    const auto data = bytes_from(30, c.request);
    uint8_t n = c.request;
    EXPECT_EQ(iInfoBlockPool.scatter(&bp, victim, data.data(), &n), INFOBLOCK_OS_NOSPACE);
    EXPECT_EQ(available(), 0);
    // Only newly taken chunks are counted. No data was copied, so no chunk adds to the changed
    // part of the sum.
    EXPECT_EQ(change(), left) << "the chunks taken before running dry";
    auto got = get(victim);
    // After a failure the length is rounded up to whole chunks. In the 13-byte case the block had
    // 2 chunks and gains the last 7, so it reads as 9 * 8 = 72 bytes: the 13 old ones, then zeros.
    EXPECT_EQ(got.size(), (had + left) * 8u);
    // Nothing of the failed write was copied; what was there before stays.
    for (size_t i = 0; i < got.size(); i++) {
        EXPECT_EQ(got[i], i < c.grow_from ? static_cast<uint8_t>(1 + i) : 0) << "byte " << i;
    }
    if (had + left > 0) {
        EXPECT_TRUE(occupied()[victim / 8] & (1 << (victim % 8)));
    }

    // The accounting still adds up: freeing the fillers lets the block grow.
    for (unsigned b = 0; b < block; b++)
        iInfoBlockPool.release(&bp, static_cast<uint8_t>(b));
    EXPECT_EQ(available(), 384 - got.size() / 8);
    // The length has to be set again, because the failed scatter may have altered n.
    n = c.request;
    EXPECT_EQ(iInfoBlockPool.scatter(&bp, victim, data.data(), &n), INFOBLOCK_OS_SUCCESS);
    EXPECT_EQ(get(victim), data);
}

// With 200-byte fillers of 25 chunks, 15 fit and leave 9 of 384, or 7 once a 13-byte block holds
// 2. Fillers of 64 bytes take 8 chunks each and leave none. Fillers of 77 bytes take 10, so beside
// a 5-byte block 38 fit and 3 remain.
INSTANTIATE_TEST_SUITE_P(
    Sizes, PoolExhaustion,
    testing::Values(ExhaustCase{"empty_block_gets_leftover_chunks", 200, 0, 255},
                    ExhaustCase{"growing_block_keeps_its_bytes", 200, 13, 255},
                    ExhaustCase{"no_chunk_left_at_all", 64, 0, 100},
                    ExhaustCase{"odd_sizes", 77, 5, 201}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Pool, OccupiedReportsOnlyWhatFitsInTheBuffer) {
    for (uint8_t b : {0, 3, 7, 8, 100, 255})
        ASSERT_EQ(put(b, {1}), INFOBLOCK_OS_SUCCESS);
    auto occ = occupied();
    std::array<uint8_t, 32> expect{};
    // Blocks 0, 3 and 7 give 1 + 8 + 128 = 0x89. Block 8 is bit 0 of byte 1, block 100 is bit 4 of
    // byte 12, and block 255 is the top bit of byte 31.
    expect[0] = 0x89;
    expect[1] = 0x01;
    expect[12] = 0x10;
    expect[31] = 0x80;
    EXPECT_EQ(occ, expect);

    std::array<uint8_t, 3> small = {0x00, 0xA5, 0xA5};
    EXPECT_EQ(iInfoBlockPool.occupied(&bp, 1, small.data()), INFOBLOCK_OS_SUCCESS);
    EXPECT_EQ(small[0], 0x89);
    EXPECT_EQ(small[1], 0xA5) << "bytes beyond occ_size untouched";
    EXPECT_EQ(small[2], 0xA5);

    std::array<uint8_t, 40> big;
    big.fill(0xA5);
    EXPECT_EQ(iInfoBlockPool.occupied(&bp, big.size(), big.data()), INFOBLOCK_OS_SUCCESS);
    EXPECT_TRUE(std::equal(expect.begin(), expect.end(), big.begin()));
    for (size_t i = 32; i < big.size(); i++)
        EXPECT_EQ(big[i], 0xA5) << "byte " << i << " lies beyond the 256 blocks";
}

TEST_F(Pool, ShowPrintsTheMarkerWhenProtectedThenTheDump) {
    ASSERT_EQ(put(12, {'O', 'K', 0x01}), INFOBLOCK_OS_SUCCESS);
    // A dump line has room for 16 bytes: 3 bytes in hex use 9 of 48 columns, hence 39 blanks, and
    // the text part is padded from 3 to 16 characters. The unprintable 0x01 appears as a dot.
    const std::string dump = "4F 4B 01 " + std::string(39, ' ') + "OK." + std::string(13, ' ') + "\n";
    CaptureStdout();
    EXPECT_EQ(iInfoBlockPool.show(&bp, 12, 1), INFOBLOCK_OS_SUCCESS);
    EXPECT_EQ(GetCapturedStdout(), "***CONTENT PROTECTED***\n" + dump);
    CaptureStdout();
    EXPECT_EQ(iInfoBlockPool.show(&bp, 12, 0), INFOBLOCK_OS_SUCCESS);
    EXPECT_EQ(GetCapturedStdout(), dump);
    // Block 13 was never written; showing it succeeds and prints nothing, not even an empty line.
    CaptureStdout();
    EXPECT_EQ(iInfoBlockPool.show(&bp, 13, 0), INFOBLOCK_OS_SUCCESS);
    EXPECT_EQ(GetCapturedStdout(), "");
}

// Random writes and releases against a plain model of the 256 blocks.
TEST_F(Pool, RandomOperationsMatchAModel) {
    // The fixed seed repeats the same sequence in every run. The 40 blocks could ask for up to 40
    // * 32 = 1280 chunks, far above 384, so the out-of-space branch is reached as well.
    std::mt19937 rng(2024);
    // Holds only blocks with at least one byte; a missing key means an empty block. Entries that
    // end up empty are erased so that the occupancy check at the end can rely on this.
    std::map<uint8_t, std::vector<uint8_t>> model;
    for (int step = 0; step < 5000; step++) {
        uint8_t block = static_cast<uint8_t>(rng() % 40);
        if (rng() % 4 == 0) {
            iInfoBlockPool.release(&bp, block);
            model.erase(block);
        } else {
            std::vector<uint8_t> data(rng() % 256);
            for (auto &b : data)
                b = static_cast<uint8_t>(rng());
            uint8_t n = static_cast<uint8_t>(data.size());
            int32_t rc = iInfoBlockPool.scatter(&bp, block, data.data(), &n);
            if (rc == INFOBLOCK_OS_SUCCESS) {
                auto &m = model[block];
                // The model grows but never shrinks, as scatter does: a shorter write replaces the
                // front and keeps the tail.
                if (m.size() < data.size())
                    m.resize(data.size());
                std::copy(data.begin(), data.end(), m.begin());
                if (m.empty())
                    model.erase(block);
            } else {
                ASSERT_EQ(rc, INFOBLOCK_OS_NOSPACE);
                // Model the failure as the pool does: grown, nothing copied.
                auto &m = model[block];
                // The new length depends on how many chunks were left, so it is taken from the
                // pool. Before adopting it, the checks require that the block did not shrink, ends
                // on a whole chunk and kept its old bytes.
                auto got = get(block);
                ASSERT_GE(got.size(), m.size());
                ASSERT_EQ(got.size() % 8, 0u);
                ASSERT_TRUE(std::equal(m.begin(), m.end(), got.begin()));
                m = got;
                if (m.empty())
                    model.erase(block);
            }
        }
        // After every step, free chunks plus those the model needs must be 384. A leaked or doubly
        // freed chunk is thus noticed at the step that caused it.
        unsigned used = 0;
        for (const auto &[b, m] : model)
            used += (m.size() + 7) / 8;
        ASSERT_EQ(available() + used, 384u) << "step " << step;
    }
    // Contents are compared for all 256 blocks, including those from 40 up that were never
    // touched, so stray writes into other blocks show too.
    auto occ = occupied();
    for (unsigned b = 0; b < 256; b++) {
        auto it = model.find(static_cast<uint8_t>(b));
        EXPECT_EQ(get(static_cast<uint8_t>(b)), it == model.end() ? std::vector<uint8_t>{} : it->second)
            << "block " << b;
        EXPECT_EQ((occ[b / 8] >> (b % 8)) & 1, it == model.end() ? 0 : 1) << "block " << b;
    }
}

TEST(PoolCreate, RefusesAnIndexTooSmallForTheChunks) {
    std::array<uint8_t, 64> content{};
    std::array<uint16_t, 8> index{};
    infoblock_pool_t bp{};
    // 64 bytes in chunks of 8 need 8 links, and the call is told of only 7. After destroy the same
    // pool object can be created again with the full index.
    EXPECT_EQ(iInfoBlockPool.create(&bp, 8, content.data(), content.size(), index.data(), 7),
              INFOBLOCK_OS_NOSPACE);
    iInfoBlockPool.destroy(&bp);
    EXPECT_EQ(iInfoBlockPool.create(&bp, 8, content.data(), content.size(), index.data(), 8),
              INFOBLOCK_OS_SUCCESS);
    uint16_t cs, total, avail;
    iInfoBlockPool.info(&bp, &cs, &total, &avail);
    EXPECT_EQ(total, 8);
    iInfoBlockPool.destroy(&bp);
}

TEST(PoolCreate, ChunkCountsThatCollideWithNoChunkAreRefused) {
    // Chunks of one byte make the chunk count equal the content size: 65535, the largest uint16_t
    // value, is refused and 65534 is accepted. Static storage keeps these nearly 200 KB off the
    // stack.
    static std::array<uint8_t, 65535> content{};
    static std::array<uint16_t, 65535> index{};
    infoblock_pool_t bp{};
    EXPECT_EQ(iInfoBlockPool.create(&bp, 1, content.data(), 65535, index.data(), index.size()),
              INFOBLOCK_OS_NOSPACE);
    iInfoBlockPool.destroy(&bp);
    EXPECT_EQ(iInfoBlockPool.create(&bp, 1, content.data(), 65534, index.data(), index.size()),
              INFOBLOCK_OS_SUCCESS);
    iInfoBlockPool.destroy(&bp);
}

TEST(PoolCreate, AreaSmallerThanAChunkHandsOutNothing) {
    // The canary after the index catches a write past it under ASan or by value.
    struct {
        uint16_t index[1];
        uint16_t canary;
    } links = {{0x1234}, 0xBEEF};
    std::array<uint8_t, 5> content{};
    infoblock_pool_t bp{};
    // 5 / 8 gives zero chunks. Create still succeeds, and the first write reports the lack of
    // space with n set to 0. The index entry must keep 0x1234, since there is no chunk to link.
    ASSERT_EQ(iInfoBlockPool.create(&bp, 8, content.data(), content.size(), links.index, 1),
              INFOBLOCK_OS_SUCCESS);
    uint8_t n = 1;
    const uint8_t byte = 7;
    EXPECT_EQ(iInfoBlockPool.scatter(&bp, 0, &byte, &n), INFOBLOCK_OS_NOSPACE);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(links.canary, 0xBEEF);
    EXPECT_EQ(links.index[0], 0x1234);
    uint8_t occ[32];
    iInfoBlockPool.occupied(&bp, sizeof occ, occ);
    EXPECT_EQ(occ[0], 0);
    iInfoBlockPool.destroy(&bp);
}

TEST(PoolDeath, PreconditionsReportTheNegatedCondition) {
    std::array<uint8_t, 64> content{};
    std::array<uint16_t, 8> index{};
    infoblock_pool_t bp{};
    ASSERT_EQ(iInfoBlockPool.create(&bp, 8, content.data(), content.size(), index.data(), index.size()), 0);
    uint8_t buf[8];
    uint16_t u16;
    // Each case breaks one argument of an otherwise valid call. report is a regular expression, so
    // the parentheses and bars of the assertion text are escaped.
    struct Case {
        const char *report;
        std::function<void()> call;
    } cases[] = {
        {"!\\(!bp\\)", [&] { iInfoBlockPool.release(nullptr, 0); }},
        {"!\\(!chunk_size\\)", [&] { iInfoBlockPool.create(&bp, 0, content.data(), 64, index.data(), 8); }},
        {"!\\(!content \\|\\| !content_size\\)",
         [&] { iInfoBlockPool.create(&bp, 8, content.data(), 0, index.data(), 8); }},
        {"!\\(!index \\|\\| !index_size\\)",
         [&] { iInfoBlockPool.create(&bp, 8, content.data(), 64, nullptr, 8); }},
        {"!\\(!_bufsiz\\)", [&] { iInfoBlockPool.allocate(&bp, 1, nullptr); }},
        {"!\\(!_bufsiz\\)", [&] { iInfoBlockPool.gather(&bp, 1, buf, nullptr); }},
        {"!\\(!_bufsiz\\)", [&] { iInfoBlockPool.scatter(&bp, 1, buf, nullptr); }},
        {"!\\(!chunk_size\\)", [&] { iInfoBlockPool.info(&bp, nullptr, &u16, &u16); }},
        {"!\\(!available_indexes\\)", [&] { iInfoBlockPool.info(&bp, &u16, &u16, nullptr); }},
        {"!\\(!total_indexes\\)", [&] { iInfoBlockPool.info(&bp, &u16, nullptr, &u16); }},
        {"!\\(!occ_size\\)", [&] { iInfoBlockPool.occupied(&bp, 0, buf); }},
        {"!\\(!occ\\)", [&] { iInfoBlockPool.occupied(&bp, 32, nullptr); }},
        {"!\\(!c\\)", [&] { iInfoBlockPool.change(&bp, nullptr); }},
    };
    // EXPECT_DEATH runs the call in a child process, so an abort there leaves this process and its
    // pool usable for the next case. The pattern needs assertions to be compiled in and matches
    // the wording glibc prints.
    for (const auto &c : cases)
        EXPECT_DEATH(c.call(), std::string("infoblock\\.cpp:[0-9]+: .*: Assertion `") + c.report + "' failed")
            << c.report;
    iInfoBlockPool.destroy(&bp);
}

}  // namespace
