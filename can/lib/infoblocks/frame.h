// What both ends of the infoblock protocol agree on: opcodes, sizes, state codes,
// the state record of block 0, checksums and the two bitmap encodings.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

constexpr size_t IB_FRAME_MAX = 69;   // 5 bytes of framing + 64 data bytes
constexpr size_t IB_FRAME_MIN = 3;    // one byte and the CRC
constexpr uint8_t IB_DATA_MAX = 64;   // largest block content on the wire
constexpr size_t IB_BITMAP_BYTES = 32; // 256 blocks, block b at bit b%8 of byte b/8
constexpr uint8_t IB_BITMAP_RLE = 255; // bitmap_format value for run-length pairs
constexpr uint32_t IB_FRU_OFFSET_MAX = 0xFFFFFF; // a FRUREAD offset fills three bytes

enum ib_opcode : uint8_t {
    IB_OP_READ = 1,
    IB_OP_WRITE = 2,
    IB_OP_DIRTY = 3,
    IB_OP_STARTINIT = 4,
    IB_OP_STOPINIT = 5,
    IB_OP_FRUREAD = 6,
    IB_OP_UNINIT = 7,
    IB_OP_OWNER = 8,
    IB_OP_OCCUPIED = 9,
};

// Parties: the CANMIC itself and the two sides; per-side arrays start with side 1.
constexpr uint8_t IB_PARTY_CANMIC = 0;
constexpr uint8_t IB_SIDE_EM = 1;
constexpr uint8_t IB_SIDE_CLIENT = 2;

// State codes.
constexpr uint8_t IB_STATE_UNINITIALIZED = 0;
constexpr uint8_t IB_STATE_INITIALIZING = 1;
constexpr uint8_t IB_STATE_ERROR = 2;
constexpr uint8_t IB_STATE_FW_UPDATE = 4;
constexpr uint8_t IB_STATE_INITIALIZED = 128;

// Block 0. The host is little-endian, which is the wire order of the multi-byte
// fields, so the record is copied to and from the wire as it stands.
static_assert(std::endian::native == std::endian::little, "wire fields are little-endian");
struct canmic_state {
    uint8_t version_major;
    uint8_t version_minor;
    uint8_t state[3];      // CANMIC, side 1, side 2
    uint8_t error[3];      // CANMIC, side 1, side 2
    uint32_t timestamp[3]; // CANMIC, side 1, side 2
    uint32_t peer_timestamp;
    uint8_t peer_state;
    uint8_t peer;
    uint8_t reserved[2];
};
static_assert(sizeof(canmic_state) == 28);
static_assert(offsetof(canmic_state, state) == 2);
static_assert(offsetof(canmic_state, error) == 5);
static_assert(offsetof(canmic_state, timestamp) == 8);
static_assert(offsetof(canmic_state, peer_timestamp) == 20);
static_assert(offsetof(canmic_state, peer_state) == 24);
static_assert(offsetof(canmic_state, peer) == 25);

// True only for a frame of at least 3 bytes whose last two bytes are the
// CRC-16/KERMIT of the bytes before them, low byte first.
bool ib_frame_valid(const uint8_t *frame, size_t len);

// Appends the CRC of frame[0..*len) low byte first. 16 (and nothing appended)
// when the frame would pass 69 bytes; else 0 and *len grows by 2.
int32_t ib_frame_seal(uint8_t *frame, size_t *len);

// Builds opcode + fields + CRC into frame (room IB_FRAME_MAX). 16 when it would
// pass 69 bytes.
int32_t ib_frame_request(uint8_t *frame, size_t *len, uint8_t opcode, const uint8_t *fields,
                         size_t nfields);

// The length of the datagram a node's proxy sends back for this request: the
// response frame padded with 255 to what the opcode's answer can hold. Both
// the proxy (which pads to it) and the side (which tells answers apart by it)
// use this.
uint8_t ib_response_size(const uint8_t *req, size_t len);

// Reset requests in the first byte of a written block are one-shot: the node
// acts on them when the block is written and stores the byte without them
// (GPOS blocks 1 and 2: board and CPU reset, both cleared when either is set;
// self block 255: the reset requests to the peer). The first byte as the node
// keeps it.
uint8_t ib_stored_first_byte(uint8_t block, uint8_t first);

// Run-length pairs (count, value); a trailing run of zero bytes is never sent.
// Returns 0 with *outlen set, or 16 when the pairs do not fit in `room`.
int32_t ib_rle_encode(const uint8_t *bytes, size_t n, uint8_t *out, size_t room, size_t *outlen);

// Clears target[0..target_size), then writes each pair's value count times from
// the start. Never writes past the target; an odd trailing byte is ignored, and
// so is a pair of count 0 wherever it stands. False when the pairs hold more
// bytes than the target (the target then holds the part that fit), so that a
// caller can refuse an overlong list rather than take it cut.
bool ib_rle_decode(const uint8_t *pairs, size_t len, uint8_t *target, size_t target_size);

// The bitmap body of an answer frame (between the status byte and the CRC) in
// run-length pairs, decoded into target as ib_rle_decode does; pairs that hold
// more than the target are taken cut to it. A body of one byte decodes to
// nothing; a longer odd body pairs its last count with the byte after it, the
// CRC's low byte, as the agent has always read such answers. Frames shorter
// than 3 bytes leave the target cleared.
void ib_rle_decode_answer(const uint8_t *frame, size_t len, uint8_t *target, size_t target_size);
