// Custom blocks, exercised through the controller request handler with the
// program's hooks: request frames in, response frames out, board and pool
// state and console lines checked.
#include "canmic_blocks.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "board.h"
#include "canmic_medium.h"
#include "canmic_reqhandler.h"
#include "frame.h"
#include "infoblock.h"
#include "result.h"
#include "sys.h"

namespace {

using bytes = std::vector<uint8_t>;

// Status starts at 0xFF, so a reply that was not filled in cannot pass for one with status 0.
struct reply {
    uint8_t status = 0xFF;
    bytes data; // READ/FRUREAD body after the length byte
};

// These are program-wide globals that outlive a test, so a deadline or health value left by one
// test would leak into the next. A deadline of 0 stands for no reset scheduled.
void reset_board() {
    BoardPower = 1;
    ActivityDetectEnable = 1;
    led[0] = led[1] = led[2] = 0;
    BoardHealth[0] = BoardHealth[1] = 0;
    TimeStampReset = TimeStampCpuReset = TimeStampInfoBlockActivity = 0;
}

// Drives one request handler as both sides would. Side numbers are 1 and 2, and 0 means both sides
// in set_dirty_flag. The handler's state array is indexed by the side itself, but dirty and dbctl
// by side - 1.
class Blocks : public ::testing::Test {
protected:
    // googletest builds a new fixture object for each test, so pool, flags and side states do not
    // carry over between tests.
    std::unique_ptr<canmic_reqhandler_t> rh = std::make_unique<canmic_reqhandler_t>();

    void SetUp() override {
        reset_board();
        set_canmic_medium(nullptr);
        const uint8_t formats[2] = {32, 32};
        quiet([&] {
            ASSERT_EQ(iCanmicRequestHandler.create(rh.get(), &canmic_request_hooks, formats, 1, 1), 0);
        });
    }
    // The medium pointer is global while SelfBlock's medium lives in the fixture object. It has to
    // be dropped here, before that object is destroyed.
    void TearDown() override { set_canmic_medium(nullptr); }

    // Returns what f prints. The first flush keeps earlier buffered text out of the capture, the
    // second gets f's last output into it. googletest allows one stdout capture at a time, so
    // helpers that capture themselves (quiet, handshake, clean_all, queued, tick_read,
    // configure_peer) must not be called inside f.
    template <class F> static std::string console(F f) {
        fflush(stdout);
        testing::internal::CaptureStdout();
        f();
        fflush(stdout);
        return testing::internal::GetCapturedStdout();
    }
    // Also a capture, with the text thrown away; the nesting limit of console() applies here too.
    template <class F> static void quiet(F f) { console(f); }

    // One full round trip: builds the request frame, hands it to the handler as the given side and
    // returns the whole response frame. A refusal by the handler shows in the status byte of that
    // frame; the calls themselves are still expected to return 0. It does not capture, so it may
    // run inside console().
    bytes txn(uint8_t side, uint8_t opcode, const bytes &fields) {
        uint8_t frame[IB_FRAME_MAX];
        size_t len = 0;
        EXPECT_EQ(ib_frame_request(frame, &len, opcode, fields.data(), fields.size()), 0);
        EXPECT_EQ(iCanmicRequestHandler.request(rh.get(), side, frame, static_cast<uint8_t>(len)), 0);
        uint8_t rsp[IB_FRAME_MAX] = {};
        // Goes in as the room in rsp and comes back as the length of the response.
        uint8_t rsplen = sizeof rsp;
        EXPECT_EQ(iCanmicRequestHandler.response(rh.get(), rsp, &rsplen), 0);
        EXPECT_TRUE(ib_frame_valid(rsp, rsplen));
        return bytes(rsp, rsp + rsplen);
    }

    // Takes a side to INITIALIZED with STARTINIT followed by STOPINIT. Tests call it again after
    // anything that dropped the side, since a reset or a power change can put side 2 back to
    // UNINITIALIZED.
    void handshake(uint8_t side) {
        quiet([&] {
            EXPECT_EQ(txn(side, IB_OP_STARTINIT, {})[0], 0);
            EXPECT_EQ(txn(side, IB_OP_STOPINIT, {0})[0], 0);
        });
        ASSERT_EQ(rh->state.state[side], IB_STATE_INITIALIZED);
    }

    // Splits a response into status byte, length byte n and n data bytes. Two more bytes follow
    // the data, hence the expected size of 4 + n: a two-byte block gives a frame of six. Using
    // at() turns a frame too short for the header into an exception instead of a stray read.
    static reply body(const bytes &rsp) {
        reply r;
        r.status = rsp.at(0);
        uint8_t n = rsp.at(1);
        EXPECT_EQ(rsp.size(), 4u + n);
        r.data.assign(rsp.begin() + 2, rsp.begin() + 2 + n);
        return r;
    }

    // The default of 64 asks for as much as the largest block used here holds, so a shorter result
    // is the block's own length.
    reply read(uint8_t side, uint8_t block, uint8_t n = 64) {
        return body(txn(side, IB_OP_READ, {block, n}));
    }

    // Returns the status only. Empty data is sent as a length of 0, which several hooks treat as a
    // case of its own.
    uint8_t write(uint8_t side, uint8_t block, const bytes &data) {
        bytes f{block, static_cast<uint8_t>(data.size())};
        f.insert(f.end(), data.begin(), data.end());
        return txn(side, IB_OP_WRITE, f).at(0);
    }

    // Pool content as stored, without the hooks.
    bytes stored(uint8_t block) {
        // An absent block is expected to gather as success with length 0, so an empty result is
        // how the tests see that a block was released or not created.
        uint8_t buf[64];
        uint8_t n = sizeof buf;
        EXPECT_EQ(iInfoBlockPool.gather(&rh->pool, block, buf, &n), 0);
        return bytes(buf, buf + n);
    }
    // Goes straight to the pool, so no hook runs: a request bit can be placed in a block without
    // being acted on yet.
    void put(uint8_t block, const bytes &data) {
        uint8_t n = static_cast<uint8_t>(data.size());
        ASSERT_EQ(iInfoBlockPool.scatter(&rh->pool, block, data.data(), &n), 0);
    }
    // One bit per block, eight blocks to a byte. Block 253 is byte 31, bit 5.
    bool dirty(uint8_t side, uint8_t block) const {
        return (rh->dirty[side - 1][block / 8] >> (block % 8)) & 1;
    }
    void clean_all() {
        quiet([&] {
            // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would
            // not end. The fixed flags of blocks 13 to 16, 45 and 46 are not changed by this.
            for (int b = 0; b < 256; ++b)
                iCanmicRequestHandler.set_dirty_flag(rh.get(), 0, static_cast<uint8_t>(b), 0);
        });
    }
};

bool has(const std::string &out, const std::string &line) { return out.find(line) != std::string::npos; }

// ---- GPOS: merge of both sides' requests and its effects on the board ----

struct GposCase {
    const char *name;
    int block1, block2; // stored before the write, -1 for none
    uint8_t side;       // writer; writes its own block
    uint8_t value;
    uint8_t power;      // afterwards
    bool reset, cpu_reset;
    const char *uninit; // expected uninit line for side 2, or nullptr
    uint8_t stored;     // the writer's block afterwards
    bool dirty_both;    // reset bits cleared: dirty for the writer too
    uint32_t uid;
    // The slot belongs to the writer: 0 for side 1, 1 for side 2.
    int health_slot, health;
};

// In the request byte bit 0 is power, bit 1 board reset, bit 2 CPU reset, bits 3-4 the uid and
// bits 5-6 the health. In the uid case block 1 holds 0x18 (uid 3) and side 2 writes 0x08 (uid 1),
// so led[2] becomes 3. Health is not merged: 0x60 (3) in block 1 does not raise the 2 that side 2
// reports with 0x40.
const GposCase kGpos[] = {
    {"Side2CannotSwitchPowerOff", -1, -1, 2, 0x00, 1, false, false, nullptr, 0x00, false, 0, 1, 0},
    {"Side1PowerOnWipesSide2AndSkipsResets", -1, -1, 1, 0x03, 1, false, false,
     "CLIENT: IB UNINITING W/ WIPE", 0x01, true, 0, 0, 0},
    {"Side1PowerOffWithResetSchedulesIt", -1, 0x00, 1, 0x02, 0, true, false,
     "CLIENT: IB UNINITING W/O WIPE", 0x00, true, 0, 0, 0},
    {"Side2BoardResetSuppressesCpuReset", -1, -1, 2, 0x06, 1, true, false,
     "CLIENT: IB UNINITING W/O WIPE", 0x00, true, 0, 1, 0},
    {"Side2CpuResetAlone", -1, -1, 2, 0x04, 1, false, true, "CLIENT: IB UNINITING W/O WIPE", 0x00,
     true, 0, 1, 0},
    {"UidIsTheLargerOfBothSides", 0x18, -1, 2, 0x08, 1, false, false, nullptr, 0x08, false, 3, 1, 0},
    {"HealthIsTheWritersOwn", 0x60, -1, 2, 0x40, 1, false, false, nullptr, 0x40, false, 0, 1, 2},
    {"Side2PowerBitKeepsBoardOnForSide1", -1, 0x01, 1, 0x00, 1, false, false,
     "CLIENT: IB UNINITING W/ WIPE", 0x00, false, 0, 0, 0},
};

class Gpos : public Blocks, public ::testing::WithParamInterface<GposCase> {};

TEST_P(Gpos, MergedRequestDrivesTheBoard) {
    const GposCase &c = GetParam();
    // Both sides must be up first, otherwise a drop of side 2 could not be told from a side that
    // was never initialized.
    handshake(1);
    handshake(2);
    // Side 2 holds a block of its own (wiped with it) and block 31 (released without wipe).
    quiet([&] {
        iCanmicRequestHandler.set_client_owner(rh.get(), 2, 1);
        iCanmicRequestHandler.set_client_owner(rh.get(), 20, 1);
    });
    put(20, {0x20});
    put(31, {0x31});
    if (c.block1 >= 0)
        put(1, {static_cast<uint8_t>(c.block1)});
    if (c.block2 >= 0)
        put(2, {static_cast<uint8_t>(c.block2)});
    // After the seeding and before the write, so that the flags checked at the end come from the
    // write alone.
    clean_all();

    uint8_t block = c.side;
    // Maps 1 to 2 and 2 to 1.
    uint8_t other = 3 - c.side;
    std::string out = console([&] { EXPECT_EQ(write(c.side, block, {c.value}), 0); });

    EXPECT_EQ(BoardPower, c.power);
    // The line is expected even though the power was already on before the write. A write by side
    // 2 prints no such line.
    EXPECT_EQ(has(out, "Turn Board on (IB).\n"), c.side == 1 && c.power == 1) << out;
    EXPECT_EQ(TimeStampReset != 0, c.reset);
    // The text does not occur in the CPU reset line, which reads "Board CPU reset in", so the two
    // kinds cannot be confused.
    EXPECT_EQ(has(out, "Board reset in 200 ms"), c.reset) << out;
    EXPECT_EQ(TimeStampCpuReset != 0, c.cpu_reset);
    if (c.uninit) {
        EXPECT_TRUE(has(out, std::string(c.uninit) + "\n")) << out;
        EXPECT_EQ(rh->state.state[2], IB_STATE_UNINITIALIZED);
        // Exactly one of the two blocks goes: a wipe takes block 20 and leaves 31, a drop without
        // wipe takes 31 and leaves 20.
        bool wipe = has(c.uninit, "W/ WIPE");
        EXPECT_EQ(stored(20).empty(), wipe);
        EXPECT_EQ(stored(31).empty(), !wipe);
    } else {
        EXPECT_FALSE(has(out, "UNINITING")) << out;
        EXPECT_EQ(rh->state.state[2], IB_STATE_INITIALIZED);
    }
    EXPECT_EQ(stored(block), bytes{c.stored});
    // The other side is told of the write in each case. The writer is told only when the stored
    // byte differs from what it sent, as when 0x03 is kept as 0x01. Block 253 is built from the
    // board's state, so both sides have to fetch it again.
    EXPECT_TRUE(dirty(other, block));
    EXPECT_EQ(dirty(c.side, block), c.dirty_both);
    EXPECT_TRUE(dirty(1, 253));
    EXPECT_TRUE(dirty(2, 253));
    EXPECT_EQ(led[2], c.uid);
    EXPECT_EQ(BoardHealth[c.health_slot], c.health);
}

INSTANTIATE_TEST_SUITE_P(Blocks, Gpos, ::testing::ValuesIn(kGpos),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Blocks, Block1WriteByBoardCodeDrivesTheBoardOnceAndKeepsNoResetRequest) {
    handshake(2);
    quiet([&] { iCanmicRequestHandler.set_client_owner(rh.get(), 2, 1); });
    put(1, {0x01});
    // 0x1A is board reset (0x02) plus uid 3 (0x18). Merged with the stored 0x01 it gives 0x1B, and
    // removing the reset request once it is carried out leaves 0x19.
    std::string out = console([&] { EXPECT_EQ(canmic_block1_write(rh.get(), 0x1A, 0x1A), 0); });
    EXPECT_TRUE(has(out, "Board reset in 200 ms")) << out;
    EXPECT_EQ(led[2], 3u);
    EXPECT_EQ(stored(1), bytes{0x19}); // power kept, uid 3, reset request not stored
    EXPECT_EQ(rh->state.state[2], IB_STATE_UNINITIALIZED);

    // A later write of block 2 merges block 1 without finding a reset request in it.
    handshake(2);
    quiet([&] { iCanmicRequestHandler.set_client_owner(rh.get(), 2, 1); });
    // Back to no deadline, so a reset triggered a second time by the merge would show as a nonzero
    // value.
    TimeStampReset = 0;
    out = console([&] { EXPECT_EQ(write(2, 2, {0x00}), 0); });
    EXPECT_EQ(TimeStampReset, 0u) << out;
    EXPECT_EQ(rh->state.state[2], IB_STATE_INITIALIZED);
}

// A hook that stores its block answers OK even when the pool could not take it;
// the side is told STORAGE ERROR instead, as for a plain block.
TEST_F(Blocks, CustomBlocksThePoolCannotTakeAreAStorageError) {
    handshake(1);
    const bytes full(64, 0x5A);
    int filled = 0;
    // Fills the pool with 64-byte blocks until one is refused. The numbers used, 100 to 239, stay
    // clear of the blocks written below.
    for (int b = 100; b < 240; ++b) {
        // Set anew each round because scatter receives it by pointer.
        uint8_t n = 64;
        if (iInfoBlockPool.scatter(&rh->pool, static_cast<uint8_t>(b), full.data(), &n) != 0)
            break;
        filled++;
    }
    ASSERT_GT(filled, 0);
    for (uint8_t block : {uint8_t{48}, uint8_t{255}, uint8_t{1}}) {
        SCOPED_TRACE(block);
        uint8_t status = 0;
        // Six bytes starting with 0x04 get past the self block's own checks, which want at least
        // five bytes and bit 2 set, so that block 255 also reaches the point where it is stored.
        quiet([&] { status = write(1, block, {0x04, 0, 0, 0, 0, 0}); });
        EXPECT_EQ(status, IB_STATUS_STORAGE);
    }
    EXPECT_EQ(write(1, 50, {1}), IB_STATUS_STORAGE); // the same answer as for a plain block
}

TEST_F(Blocks, GposWriteWithoutDataIsRefused) {
    uint8_t len = 0;
    uint8_t byte = 0;
    // Calls the hook directly with length 0. It has to refuse before touching the pool, so block 1
    // must still be absent; empty writes to blocks 3 and 48 are accepted, by contrast.
    EXPECT_EQ(canmic_custom_write(rh.get(), 1, &byte, &len), IB_STATUS_INVALID_ARGS);
    EXPECT_TRUE(stored(1).empty());
}

TEST_F(Blocks, Block1ReadBeforeAnyWriteIsMadeFromThePowerState) {
    handshake(1);
    for (uint8_t power : {uint8_t{0}, uint8_t{1}}) {
        SCOPED_TRACE(power);
        // The read in the first round creates the block, so it must be released for the second
        // round to start from nothing again.
        quiet([&] { iInfoBlockPool.release(&rh->pool, 1); });
        BoardPower = power;
        reply r = read(1, 1);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.data, bytes{power});
        EXPECT_EQ(stored(1), bytes{power}); // the block now exists
    }
    // Once the block exists it is returned as stored: 0x18 has the power bit clear although
    // BoardPower is 1 at this point.
    put(1, {0x18});
    EXPECT_EQ(read(1, 1).data, bytes{0x18});
}

// ---- GPIS ------------------------------------------------------------------

TEST_F(Blocks, GpisReflectsTheBoard) {
    handshake(1);
    BoardPower = 1;
    led[2] = 2;
    BoardHealth[0] = 1;
    BoardHealth[1] = 3;
    reply r = read(1, 253);
    EXPECT_EQ(r.status, 0);
    // pwr 1, uid 2 (bits 3-4), hlth 3 (bits 5-6); swap 1, mate present (0), efuse 1.
    EXPECT_EQ(r.data, (bytes{0x71, 0x05}));
    // Without power and with slot 1 healthy, the worse of the two slots is 1: uid 2 gives 0x10 and
    // health 1 gives 0x20, together 0x30. The second byte does not depend on either.
    BoardPower = 0;
    BoardHealth[1] = 0;
    EXPECT_EQ(read(1, 253).data, (bytes{0x30, 0x05}));
}

TEST_F(Blocks, GpisWithRoomForOneByteDeliversNothing) {
    handshake(1);
    quiet([&] { iCanmicRequestHandler.set_dirty_flag(rh.get(), 0, 253, 1); });
    // The block is two bytes long and is not cut to fit. The read still succeeds with no data and
    // still counts as fetched, so the reader's flag goes while the other side's stays. Nothing is
    // stored because the content is computed for each read.
    reply r = read(1, 253, 1);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.data.empty());
    EXPECT_FALSE(dirty(1, 253));
    EXPECT_TRUE(dirty(2, 253));
    EXPECT_TRUE(stored(253).empty());
}

// ---- slot id, reset requests, one-shot blocks ------------------------------

TEST_F(Blocks, SlotIdIsThree) {
    handshake(1);
    handshake(2);
    for (uint8_t side : {uint8_t{1}, uint8_t{2}})
        EXPECT_EQ(read(side, 9).data, bytes{3});
    // A read of length 0 is valid and gets no data rather than the one byte.
    EXPECT_TRUE(read(1, 9, 0).data.empty());
}

struct ResetCase {
    const char *name;
    uint8_t reader;
    uint8_t value;
    // Whether each action's console line is expected.
    bool admin, factory;
    uint8_t after;
};

// Bit 0 asks for the admin password reset, bit 1 for the factory reset. Only a read by side 2
// acts, and it clears just these bits: 0x82 becomes 0x80, and 0x04 stays as it is with nothing
// done.
const ResetCase kResets[] = {
    {"ClientActsOnBoth", 2, 0x03, true, true, 0x00},
    {"ClientAdminPasswordOnly", 2, 0x01, true, false, 0x00},
    {"ClientFactoryKeepsOtherBits", 2, 0x82, false, true, 0x80},
    {"ClientNoRequest", 2, 0x04, false, false, 0x04},
    {"EmReadsItUnchanged", 1, 0x03, false, false, 0x03},
};

class Resets : public Blocks, public ::testing::WithParamInterface<ResetCase> {};

TEST_P(Resets, Block17) {
    const ResetCase &c = GetParam();
    handshake(1);
    handshake(2);
    // Placed without the write hook, and the flags are cleaned afterwards, so whatever the test
    // sees was caused by the read.
    put(17, {c.value});
    clean_all();
    reply r;
    std::string out = console([&] { r = read(c.reader, 17); });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.data, bytes{c.value}); // the reader gets the byte as it was
    EXPECT_EQ(has(out, "RESET ADMIN PASSWD\n"), c.admin) << out;
    EXPECT_EQ(has(out, "RESET FACTORY\n"), c.factory) << out;
    // A factory reset drops side 2 with a wipe, but block 17 survives it and holds the
    // acknowledged byte, because side 2 was not made its owner.
    EXPECT_EQ(has(out, "CLIENT: IB UNINITING W/ WIPE\n"), c.factory) << out;
    EXPECT_EQ(rh->state.state[2], c.factory ? IB_STATE_UNINITIALIZED : IB_STATE_INITIALIZED);
    EXPECT_EQ(stored(17), bytes{c.after});
    EXPECT_EQ(dirty(1, 17), c.admin || c.factory); // side 1 is told of the acknowledgement
    // Writing the cleared byte back must not announce it to the side that is reading it.
    EXPECT_FALSE(dirty(c.reader, 17));
}

INSTANTIATE_TEST_SUITE_P(Blocks, Resets, ::testing::ValuesIn(kResets),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Blocks, Block33IsClearedAfterTheClientReadsIt) {
    handshake(1);
    handshake(2);
    const bytes msg{1, 2, 3, 4, 5, 6, 7};
    put(33, msg);
    clean_all();

    EXPECT_EQ(read(1, 33).data, msg); // side 1: plain
    EXPECT_EQ(stored(33), msg);
    // Six of seven bytes is not the whole message, so it must stay for a later full read.
    EXPECT_EQ(read(2, 33, 6).data, bytes(msg.begin(), msg.begin() + 6)); // too short to clear
    EXPECT_EQ(stored(33), msg);
    EXPECT_FALSE(dirty(1, 33));

    EXPECT_EQ(read(2, 33).data, msg);
    // The message is overwritten with zeros at its old length, not released, and side 1 learns
    // through its flag that it was taken.
    EXPECT_EQ(stored(33), bytes(7, 0));
    EXPECT_TRUE(dirty(1, 33));
    EXPECT_FALSE(dirty(2, 33));

    clean_all();
    EXPECT_EQ(read(2, 33).data, bytes(7, 0)); // empty one-shot: nothing announced
    EXPECT_FALSE(dirty(1, 33));
}

// The mirror image of block 33: here side 1 is the consumer and only bit 0 is used up, so 0x05
// becomes 0x04.
TEST_F(Blocks, Block36ClearsBit0AfterSide1ReadsIt) {
    handshake(1);
    handshake(2);
    put(36, {0x05});
    clean_all();

    EXPECT_EQ(read(2, 36).data, bytes{0x05}); // side 2: plain
    EXPECT_EQ(stored(36), bytes{0x05});
    EXPECT_FALSE(dirty(1, 36));

    EXPECT_EQ(read(1, 36).data, bytes{0x05});
    EXPECT_EQ(stored(36), bytes{0x04});
    EXPECT_TRUE(dirty(2, 36));
    EXPECT_FALSE(dirty(1, 36));

    clean_all();
    // With bit 0 already clear there is nothing to take, so side 2 gets no notice.
    EXPECT_EQ(read(1, 36).data, bytes{0x04});
    EXPECT_EQ(stored(36), bytes{0x04});
    EXPECT_FALSE(dirty(2, 36));
}

// ---- reads that no side made ------------------------------------------------

// The tick's heartbeat read of block 255, the block API and the shell read
// blocks outside any side's request. None of them is a side fetching the block,
// so each side's notice of a change must survive them, and a one-shot meant
// for the EM must still be there when the EM reads it.
struct UnreadCase {
    const char *name;
    uint8_t block;
    bytes content; // stored beforehand, empty for none
};

// SlotId and Gpis have no content because their values are made during the read. The reset
// request, both one-shots and the self block hold values that a side's read or a tick would act
// on, so a read wrongly taken for a side's would show.
const UnreadCase kUnread[] = {
    {"GposOfTheEm", 1, {0x01}},
    {"SlotId", 9, {}},
    {"ResetRequests", 17, {0x03}},
    {"PlainStorage", 20, {0xAB, 0xCD}},
    {"OneShotOfTheClient", 33, {1, 2, 3, 4, 5, 6, 7}},
    {"OneShotOfTheEm", 36, {0x05}},
    {"Gpis", 253, {}},
    {"PeerBlock", 254, {0x84, 1, 2, 3, 4, 5, 6}},
    {"SelfBlock", 255, {0x04, 1, 2, 3, 4}},
};

class Unread : public Blocks, public ::testing::WithParamInterface<UnreadCase> {};

TEST_P(Unread, ReadNoSideMadeKeepsBothSidesFlags) {
    const UnreadCase &c = GetParam();
    handshake(1);
    handshake(2);
    // Block 254 is delivered only while a peer is configured.
    quiet([&] { iCanmicRequestHandler.set_peer(rh.get(), 0x42); });
    if (!c.content.empty())
        put(c.block, c.content);
    clean_all();
    // Sets the flag of the tested block for both sides after the cleaning, giving both a notice to
    // lose.
    quiet([&] { iCanmicRequestHandler.set_dirty_flag(rh.get(), 0, c.block, 1); });
    ASSERT_TRUE(dirty(1, c.block) && dirty(2, c.block));

    ASSERT_EQ(rh->side, 0) << "outside any side's request";
    uint8_t buf[64];
    uint8_t n = sizeof buf;
    // With rh->side at 0 this counts as no side's fetch, in spite of the 1 passed in the call.
    std::string out = console([&] { EXPECT_EQ(iCanmicRequestHandler.read_block(rh.get(), 1, c.block, buf, &n), 0); });
    EXPECT_TRUE(dirty(1, c.block)) << "the EM lost its notice";
    EXPECT_TRUE(dirty(2, c.block)) << "the CLIENT lost its notice";
    // Covers the computed blocks as well: reading them must not leave an entry in the pool.
    EXPECT_EQ(stored(c.block), c.content) << "nothing taken on a side's behalf";
    // In the block 17 case a read by side 2 would have run the factory reset and dropped it.
    EXPECT_EQ(rh->state.state[2], IB_STATE_INITIALIZED) << out;

    // The EM's own read clears its notice only.
    quiet([&] { EXPECT_EQ(read(1, c.block).status, 0); });
    EXPECT_FALSE(dirty(1, c.block));
    EXPECT_TRUE(dirty(2, c.block));
}

INSTANTIATE_TEST_SUITE_P(Blocks, Unread, ::testing::ValuesIn(kUnread),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- FRU data --------------------------------------------------------------

TEST_F(Blocks, FruReadsDeliverA5Bytes) {
    for (uint8_t n : {uint8_t{0}, uint8_t{1}, uint8_t{16}, uint8_t{64}}) {
        SCOPED_TRACE(n);
        // Four field bytes, the last of which is the number of bytes wanted. The filler is the
        // same whatever the three before it hold.
        reply r = body(txn(1, IB_OP_FRUREAD, {0x45, 0x23, 0x01, n})); // no handshake needed
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.data, bytes(n, 0xA5));
    }
    reply r = body(txn(2, IB_OP_FRUREAD, {0, 0, 0, 65}));
    EXPECT_EQ(r.status, IB_STATUS_INVALID_ARGS);
    EXPECT_TRUE(r.data.empty());

    // The hook has to check the limit of 64 by itself as well. The buffer has room for more than
    // the 65 bytes asked for, so the check on buf[0] stays within memory even if the limit were
    // missed.
    uint8_t buf[69] = {};
    uint8_t len = 65;
    EXPECT_EQ(canmic_custom_fruread(rh.get(), 0, buf, &len), IB_STATUS_INVALID_ARGS);
    EXPECT_EQ(buf[0], 0); // nothing filled
}

// ---- dirty flags that never change -----------------------------------------

TEST_F(Blocks, SetDirtyFlagNeverTouchesBlocks13To16And45And46) {
    const uint8_t fixed[] = {13, 14, 15, 16, 45, 46};
    // A flag that cannot change has to be tried from both values: starting only from 0 would not
    // notice a clear that gets through.
    for (uint8_t preset : {uint8_t{0}, uint8_t{1}}) {
        for (uint8_t b : fixed) {
            for (uint8_t side = 1; side <= 2; ++side) {
                uint8_t &byte = rh->dirty[side - 1][b / 8];
                // Set directly in the array because set_dirty_flag, the function being tested,
                // refuses these blocks. Block 13 is byte 1, bit 5.
                byte = static_cast<uint8_t>(preset ? byte | (1u << (b % 8)) : byte & ~(1u << (b % 8)));
            }
        }
        for (uint8_t b : fixed)
            for (uint8_t side = 0; side <= 2; ++side)
                for (uint8_t flag = 0; flag <= 1; ++flag)
                    iCanmicRequestHandler.set_dirty_flag(rh.get(), side, b, flag);
        for (uint8_t b : fixed) {
            SCOPED_TRACE(b);
            EXPECT_EQ(dirty(1, b), preset == 1);
            EXPECT_EQ(dirty(2, b), preset == 1);
        }
    }
    // Neighbours are marked as usual, and a side's write does not announce block 13.
    iCanmicRequestHandler.set_dirty_flag(rh.get(), 0, 12, 1);
    // Block 12 is bit 4 of the byte that also holds 13, 14 and 15, so this shows that single
    // blocks are exempt and not the whole byte.
    EXPECT_TRUE(dirty(1, 12));
    handshake(1);
    clean_all();
    memset(rh->dirty, 0, sizeof rh->dirty); // the hook keeps set_dirty_flag from clearing 13
    EXPECT_EQ(write(1, 13, {0x13}), 0);
    EXPECT_EQ(stored(13), bytes{0x13});
    // The write itself works and is stored; only the notice to the other side is missing.
    EXPECT_FALSE(dirty(2, 13));
    EXPECT_EQ(write(1, 12, {0x12}), 0);
    EXPECT_TRUE(dirty(2, 12));
}

// ---- part and serial numbers, lane, domain id, peer id ----------------------

TEST_F(Blocks, BoardIdentityBlocksAnnounceAndStore) {
    struct Case {
        uint8_t block;
        bytes data;
        const char *line; // nullptr: nothing printed
    } cases[] = {
        {3, {0x00}, "ENC PN CLEARED\n"},
        {3, {'A', 'B'}, "ENC PN SET\n"},
        {4, {0x01}, "ENC SN SET\n"},
        {35, {0x00, 0x07}, "DOM ID CLEARED\n"},
        {32, {0x01, 0x02, 0x0A, 0xAB, 0xFF, 0x00}, "LANE 01-02-0A-AB-FF-00\n"},
        {32, {0x01, 0x02, 0x03, 0x04, 0x05}, nullptr},
        {3, {}, nullptr},
    };
    handshake(1);
    // The first byte decides between SET and CLEARED: 0x00 0x07 in block 35 counts as cleared. The
    // lane line needs all six bytes, so five are stored without a word, and an empty write is
    // accepted silently.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.block);
        // Block 3 appears three times; without the release the empty write at the end could find
        // the content of an earlier case.
        quiet([&] { iInfoBlockPool.release(&rh->pool, c.block); });
        std::string out = console([&] { EXPECT_EQ(write(1, c.block, c.data), 0); });
        EXPECT_EQ(out, c.line ? c.line : "");
        EXPECT_EQ(stored(c.block), c.data);
    }
}

TEST_F(Blocks, Block48SetsThePeerNode) {
    handshake(1);
    clean_all();
    EXPECT_EQ(write(1, 48, {0x42}), 0);
    uint8_t peer = 0;
    iCanmicRequestHandler.get_peer(rh.get(), &peer);
    EXPECT_EQ(peer, 0x42);
    EXPECT_EQ(stored(48), bytes{0x42});
    EXPECT_TRUE(dirty(2, 48));
    EXPECT_FALSE(dirty(1, 48));

    // An empty write succeeds but must not be taken for node 0, which would remove the peer.
    EXPECT_EQ(write(1, 48, {}), 0); // empty: nothing changes
    iCanmicRequestHandler.get_peer(rh.get(), &peer);
    EXPECT_EQ(peer, 0x42);

    quiet([&] { EXPECT_EQ(write(1, 48, {0x00}), 0); });
    iCanmicRequestHandler.get_peer(rh.get(), &peer);
    EXPECT_EQ(peer, 0);
}

// ---- self block (255) and peer block (254) ----------------------------------

class SelfBlock : public Blocks {
protected:
    canmic_medium_t medium{};
    void SetUp() override {
        // The base SetUp sets the global medium to nullptr, so it has to run before this one
        // installs its own.
        Blocks::SetUp();
        ASSERT_EQ(iCanmicMedium.create(&medium), 0);
        set_canmic_medium(&medium);
    }
    // The block queued for the peer node, or nothing.
    bytes queued() {
        // Takes one block off the medium per call, so a second call shows whether anything more
        // was sent. A nonzero result from receive is taken as an empty queue.
        uint8_t peer = 0;
        uint8_t buf[IB_FRAME_MAX];
        uint8_t n = sizeof buf;
        int32_t rc = 0;
        std::string out = console([&] { rc = iCanmicMedium.receive(&medium, &peer, buf, &n, 0); });
        if (rc != 0)
            return {};
        EXPECT_EQ(peer, PEER_SELF);
        return bytes(buf, buf + n);
    }
    // Block 255 as the server's tick reads it (outside any side's request).
    bytes tick_read() {
        // Exactly the seven bytes of a complete self block: five as written by side 1, a board
        // status byte and the heartbeat counter.
        uint8_t buf[7];
        uint8_t n = sizeof buf;
        quiet([&] { EXPECT_EQ(iCanmicRequestHandler.read_block(rh.get(), 1, 255, buf, &n), 0); });
        return bytes(buf, buf + n);
    }
};

TEST_F(SelfBlock, SideWriteGoesOutAtOnceAndStoresResetBitsCleared) {
    handshake(1);
    led[2] = 1;
    std::string out = console([&] { EXPECT_EQ(write(1, 255, {0x05, 0x11, 0x22, 0x33, 0x44}), 0); });
    bytes q = queued();
    ASSERT_EQ(q.size(), 7u);
    EXPECT_EQ(q[0], 0x05); // reset request as written; the doorbell adds bit 7
    EXPECT_EQ(bytes(q.begin() + 1, q.begin() + 5), (bytes{0x11, 0x22, 0x33, 0x44}));
    // power on, uid 1, mate present, efuse good, no reset pending
    EXPECT_EQ(q[5], 0x01 | (1 << 1) | (1 << 6));
    // The copy in the pool loses the reset bit (0x05 becomes 0x04), so later heartbeats built from
    // it do not repeat the request.
    EXPECT_EQ(stored(255), (bytes{0x04, 0x11, 0x22, 0x33, 0x44}));
    EXPECT_TRUE(queued().empty());
}

TEST_F(SelfBlock, NoSelfBlockWithoutStatusValidOrWithTooFewBytes) {
    handshake(1);
    EXPECT_EQ(write(1, 255, {0x01, 1, 2, 3, 4}), 0); // bit 2 clear
    EXPECT_TRUE(queued().empty());
    // Stored even though nothing is sent, and with the reset bit removed: 0x01 becomes 0x00. With
    // bit 2 clear, neither the tick nor a side gets a self block made from it.
    EXPECT_EQ(stored(255), (bytes{0x00, 1, 2, 3, 4}));
    EXPECT_TRUE(tick_read().empty());
    EXPECT_TRUE(read(1, 255).data.empty());

    // Removes the block just stored, so that the check below can tell that four bytes stored
    // nothing.
    quiet([&] { iInfoBlockPool.release(&rh->pool, 255); });
    EXPECT_EQ(write(1, 255, {0x04, 1, 2, 3}), 0); // four bytes: neither sent nor stored
    EXPECT_TRUE(queued().empty());
    EXPECT_TRUE(stored(255).empty());
}

TEST_F(SelfBlock, HeartbeatAdvancesOnlyOutsideSideRequests) {
    handshake(1);
    EXPECT_EQ(write(1, 255, {0x04, 9, 9, 9, 9}), 0);
    // The write has already sent a block; it is taken off the medium here.
    queued();
    bytes a = tick_read();
    ASSERT_EQ(a.size(), 7u);
    reply side = read(1, 255);
    ASSERT_EQ(side.data.size(), 7u);
    bytes b = tick_read();
    ASSERT_EQ(b.size(), 7u);
    // The side sees the value the next tick will carry without using it up: if the first tick
    // reads 7, the side reads 8 and so does the second tick. The cast makes the step from 255 to 0
    // count as one.
    EXPECT_EQ(side.data[6], static_cast<uint8_t>(a[6] + 1));
    EXPECT_EQ(b[6], static_cast<uint8_t>(a[6] + 1));
    EXPECT_EQ(bytes(a.begin(), a.begin() + 5), (bytes{0x04, 9, 9, 9, 9}));
    // Room for fewer than 7 bytes gets nothing.
    uint8_t buf[6];
    uint8_t n = sizeof buf;
    quiet([&] { iCanmicRequestHandler.read_block(rh.get(), 1, 255, buf, &n); });
    EXPECT_EQ(n, 0);
}

TEST_F(SelfBlock, PendingResetShowsInTheStatusByte) {
    handshake(1);
    // The written byte 0x04 asks for no reset, so bit 7 of the status byte can come only from the
    // board's pending CPU reset.
    quiet([&] { board_cpu_reset(5000); });
    EXPECT_EQ(write(1, 255, {0x04, 0, 0, 0, 0}), 0);
    bytes q = queued();
    ASSERT_EQ(q.size(), 7u);
    EXPECT_EQ(q[5] & 0x80, 0x80);
}

class PeerBlock : public SelfBlock {
protected:
    // As the server stores a block from the peer node. Prints; callers capture.
    void peer_arrives(const bytes &blk) {
        EXPECT_EQ(iCanmicRequestHandler.write_block(rh.get(), 1, 254, blk.data(),
                                                    static_cast<uint8_t>(blk.size())),
                  0);
    }
    // Captures output itself, unlike peer_arrives, so it has to be called outside console().
    void configure_peer(uint8_t node) {
        quiet([&] { iCanmicRequestHandler.set_peer(rh.get(), node); });
    }
};

TEST_F(PeerBlock, SixBytesAreNeitherStoredNorActedOn) {
    configure_peer(0x42);
    // One byte short of a peer block. Bit 0 of 0x85 is a board reset request, which must be
    // ignored here, yet the write returns 0 and still counts as a sign of life from the peer.
    std::string out = console([&] { peer_arrives({0x85, 0, 0, 0, 0, 0}); });
    EXPECT_TRUE(stored(254).empty());
    EXPECT_EQ(TimeStampReset, 0u);
    EXPECT_EQ(rh->state.peer_state, IB_STATE_INITIALIZED); // still alive
}

TEST_F(PeerBlock, ResetRequestIsAnnouncedFor15sThenBroughtForwardWhenRead) {
    handshake(1);
    handshake(2);
    configure_peer(0x42);
    clean_all();
    // The first byte is 0xFD: bit 7, bit 2 (status valid), bit 0 (board reset request) and bits
    // 3-6, which the read is expected to clear, leaving 0x85.
    const bytes blk{0x85 | 0x78, 1, 2, 3, 4, 0x41, 7};
    std::string out = console([&] { peer_arrives(blk); });
    EXPECT_TRUE(has(out, "Board reset in 15000 ms")) << out;
    EXPECT_EQ(stored(254), blk);
    EXPECT_TRUE(dirty(2, 254));
    // Acknowledging reset: this node's self block goes to the peer (none stored: nothing).
    EXPECT_EQ(rh->state.state[2], IB_STATE_INITIALIZED);

    reply r;
    // Side 2's read is the acknowledgement: it moves the reset from 15 s to 200 ms and drops side
    // 2. The reply to this same request must still arrive complete.
    out = console([&] { r = read(2, 254); });
    ASSERT_EQ(r.data.size(), 7u);
    // bit 0 now says this board's reset is pending; bits 3-6 cleared; the rest as stored
    EXPECT_EQ(r.data[0], 0x85);
    EXPECT_EQ(bytes(r.data.begin() + 1, r.data.end()), bytes(blk.begin() + 1, blk.end()));
    EXPECT_TRUE(has(out, "Board reset in 200 ms")) << out;
    EXPECT_TRUE(has(out, "CLIENT: IB UNINITING W/O WIPE\n")) << out;
    EXPECT_FALSE(dirty(2, 254));
}

TEST_F(PeerBlock, ReadNoSideMadeDoesNotAcknowledgeAResetRequest) {
    handshake(2);
    configure_peer(0x42);
    quiet([&] { peer_arrives({0x85, 1, 2, 3, 4, 5, 6}); });
    // The deadline is an absolute time, so it compares equal later however long the read takes,
    // unless a new reset call moved it.
    const uint32_t announced = TimeStampReset;
    ASSERT_NE(announced, 0u);
    uint8_t buf[64];
    uint8_t n = sizeof buf;
    std::string out = console(
        [&] { EXPECT_EQ(iCanmicRequestHandler.read_block(rh.get(), 1, 254, buf, &n), 0); });
    EXPECT_FALSE(has(out, "Board reset in 200 ms")) << out;
    EXPECT_EQ(TimeStampReset, announced) << "the 15 s announcement was moved";
    EXPECT_EQ(rh->state.state[2], IB_STATE_INITIALIZED) << out;
}

// A reset this node acknowledged is due within 200 ms: reading the request again
// in that window must not move the deadline nor drop side 2 once more. Each case
// puts the deadline `ahead` ms from the clock's own millisecond.
TEST_F(PeerBlock, ReadAcknowledgesOnlyAResetNotAlreadyDueWithin200ms) {
    struct Case {
        const char *name;
        uint32_t ahead;
        bool acknowledged;
    } cases[] = {{"due_now", 0, false}, {"due_in_200", 200, false}, {"due_in_201", 201, true}};
    // The peer's request arrives once, outside the loop; each case then overwrites the deadline
    // that this arrival set.
    configure_peer(0x42);
    quiet([&] { peer_arrives({0x85, 1, 2, 3, 4, 5, 6}); });
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The limit is exact to the millisecond. If the clock moved during the read, 201 could
        // have become 200 and the answer would flip, so such a try is dropped and repeated.
        for (int tries = 0;; ++tries) {
            ASSERT_LT(tries, 100) << "the clock never stood still for one read";
            // Inside the loop because an acknowledged read drops side 2, and a repeated try needs
            // it initialized again.
            handshake(2);
            const uint32_t t = getUpTime();
            TimeStampReset = t + c.ahead;
            std::string out = console([&] { read(2, 254); });
            if (getUpTime() != t)
                continue;
            EXPECT_EQ(has(out, "Board reset in 200 ms"), c.acknowledged) << out;
            EXPECT_EQ(has(out, "CLIENT: IB UNINITING W/O WIPE"), c.acknowledged) << out;
            break;
        }
    }
}

TEST_F(PeerBlock, CpuResetRequestWhenNoBoardReset) {
    configure_peer(0x42);
    // 0x86 has bit 1 set and bit 0 clear, so only the CPU reset is announced.
    std::string out = console([&] { peer_arrives({0x86, 0, 0, 0, 0, 0, 0}); });
    EXPECT_TRUE(has(out, "Board CPU reset in 15000 ms")) << out;
    EXPECT_FALSE(has(out, "Board reset in")) << out;
}

TEST_F(PeerBlock, ReadWithTooLittleRoomDeliversNothing) {
    handshake(2);
    configure_peer(0x42);
    // 0x84 carries no reset request, so the first, too small read changes nothing for the second.
    quiet([&] { peer_arrives({0x84, 1, 2, 3, 4, 5, 6}); });
    EXPECT_TRUE(read(2, 254, 6).data.empty());
    EXPECT_EQ(read(2, 254, 7).data.size(), 7u);
}

TEST_F(PeerBlock, WithoutPeerNothingIsDeliveredButResetBitsAreActedOn) {
    handshake(2);
    configure_peer(0x42);
    quiet([&] { peer_arrives({0x85, 1, 2, 3, 4, 5, 6}); });
    // The block stays in the pool when the peer is removed, so its reset bit can still be found by
    // the read.
    configure_peer(0);
    // Removes the deadline set by the 15 s announcement, leaving no reset pending when side 2
    // reads.
    TimeStampReset = 0;
    reply r;
    std::string out = console([&] { r = read(2, 254); });
    EXPECT_TRUE(r.data.empty());
    EXPECT_TRUE(has(out, "Board reset in 200 ms")) << out;
}

TEST_F(PeerBlock, StatusInvalidIsNotDelivered) {
    handshake(2);
    configure_peer(0x42);
    // Bit 2 of 0x80 is clear: the block is kept in the pool, but a reading side gets no data.
    quiet([&] { peer_arrives({0x80, 1, 2, 3, 4, 5, 6}); });
    EXPECT_TRUE(read(2, 254).data.empty());
    EXPECT_EQ(stored(254).size(), 7u);
}

// ---- time-out hook ----------------------------------------------------------

TEST_F(Blocks, ClientRequestsAreBoardActivityAndTheOwnCheckStillRuns) {
    handshake(2);
    // This request gives side 2 the time stamp that the time-out hook then copies to the board's
    // activity.
    quiet([&] { read(2, 0, 1); });
    quiet([&] { iCanmicRequestHandler.timeout(rh.get(), 0); });
    EXPECT_EQ(TimeStampInfoBlockActivity, rh->state.timestamp[2]);
    // Rules out that the two stamps are equal merely because both are still 0.
    EXPECT_NE(TimeStampInfoBlockActivity, 0u);
    // Ten seconds of silence make side 2's own check ring its doorbell. Index 1 of dbctl is side
    // 2.
    infoblock_clock_shift(10000);
    quiet([&] { iCanmicRequestHandler.timeout(rh.get(), 2); });
    EXPECT_EQ(rh->dbctl[1], CANMIC_DBCTL_RING);
}

}  // namespace
