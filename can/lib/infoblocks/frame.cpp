#include "frame.h"

#include <algorithm>
#include <cstring>

#include "result.h"
#include "sys.h"

bool ib_frame_valid(const uint8_t *frame, size_t len) {
    if (!frame || len < IB_FRAME_MIN)
        return false;
    uint16_t crc = iSys.crc16(frame, len - 2);
    return frame[len - 2] == static_cast<uint8_t>(crc & 0xFF) &&
           frame[len - 1] == static_cast<uint8_t>(crc >> 8);
}

int32_t ib_frame_seal(uint8_t *frame, size_t *len) {
    IB_ASSERT(!frame || !len);
    if (*len + 2 > IB_FRAME_MAX)
        return INFOBLOCK_OS_NOSPACE;
    uint16_t crc = iSys.crc16(frame, *len);
    // The CRC travels low byte first.
    frame[(*len)++] = static_cast<uint8_t>(crc & 0xFF);
    frame[(*len)++] = static_cast<uint8_t>(crc >> 8);
    return INFOBLOCK_OS_SUCCESS;
}

int32_t ib_frame_request(uint8_t *frame, size_t *len, uint8_t opcode, const uint8_t *fields,
                         size_t nfields) {
    IB_ASSERT(!frame || !len);
    IB_ASSERT(nfields && !fields);
    if (1 + nfields + 2 > IB_FRAME_MAX)
        return INFOBLOCK_OS_NOSPACE;
    frame[0] = opcode;
    if (nfields)
        memcpy(frame + 1, fields, nfields);
    *len = 1 + nfields;
    return ib_frame_seal(frame, len);
}

uint8_t ib_response_size(const uint8_t *req, size_t len) {
    IB_ASSERT(!req);
    // No opcode: answered, if at all, like an unknown one.
    if (len == 0)
        return 3;
    switch (req[0]) {
    case IB_OP_READ:
        return len >= 3 && req[2] <= IB_DATA_MAX ? static_cast<uint8_t>(req[2] + 4) : 4;
    case IB_OP_FRUREAD:
        return len >= 5 && req[4] <= IB_DATA_MAX ? static_cast<uint8_t>(req[4] + 4) : 4;
    case IB_OP_DIRTY:
    case IB_OP_OWNER:
    case IB_OP_OCCUPIED:
        return 3 + IB_BITMAP_BYTES;
    default:
        return 3;
    }
}

uint8_t ib_stored_first_byte(uint8_t block, uint8_t first) {
    constexpr uint8_t GPOS_RESETS = 0x06; // drst, crst
    constexpr uint8_t PEER_RESETS = 0x03; // board, CPU reset of the peer
    switch (block) {
    case 1:
    case 2:
        return (first & GPOS_RESETS) ? static_cast<uint8_t>(first & ~GPOS_RESETS) : first;
    case 255:
        return static_cast<uint8_t>(first & ~PEER_RESETS);
    default:
        return first;
    }
}

int32_t ib_rle_encode(const uint8_t *bytes, size_t n, uint8_t *out, size_t room, size_t *outlen) {
    IB_ASSERT(!outlen);
    IB_ASSERT(n && !bytes);
    size_t used = 0;
    uint8_t value = 0;
    unsigned count = 0;
    auto emit = [&]() {
        if (used + 2 > room)
            return false;
        out[used++] = static_cast<uint8_t>(count);
        out[used++] = value;
        return true;
    };
    for (size_t i = 0; i < n; i++) {
        // A run longer than a count byte holds is sent as several pairs.
        if (bytes[i] == value && count < 255) {
            count++;
            continue;
        }
        if (count != 0 && !emit())
            return INFOBLOCK_OS_NOSPACE;
        value = bytes[i];
        count = 1;
    }
    if (count != 0 && value != 0 && !emit())
        return INFOBLOCK_OS_NOSPACE;
    // A zero run split at 255 may have left full pairs at the end: still a trailing run.
    while (used >= 2 && out[used - 1] == 0)
        used -= 2;
    *outlen = used;
    return INFOBLOCK_OS_SUCCESS;
}

bool ib_rle_decode(const uint8_t *pairs, size_t len, uint8_t *target, size_t target_size) {
    IB_ASSERT(!target && target_size);
    IB_ASSERT(len && !pairs);
    if (target_size)
        memset(target, 0, target_size);
    size_t at = 0;
    for (size_t i = 0; i + 1 < len; i += 2) {
        size_t count = std::min<size_t>(pairs[i], target_size - at);
        memset(target + at, pairs[i + 1], count);
        at += count;
        if (count < pairs[i])
            return false;
    }
    return true;
}

void ib_rle_decode_answer(const uint8_t *frame, size_t len, uint8_t *target, size_t target_size) {
    IB_ASSERT(len && !frame);
    size_t body = len < IB_FRAME_MIN ? 0 : len - IB_FRAME_MIN;
    if (body < 2)
        body = 0;
    else if (body % 2)
        body++; // the count's value is the first CRC byte, still inside the frame
    // A cut list is no error here: the answer's bitmap is what fit.
    ib_rle_decode(body ? frame + 1 : nullptr, body, target, target_size);
}
