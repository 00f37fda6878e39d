// CRC-16/KERMIT written out bit by bit: the tests' oracle, independent of the
// library's table, so that a fault in the library's CRC cannot hide itself.
// Header only, so that the bench shares it without the test support library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ibtest {

// Polynomial 0x1021 taken least significant bit first (0x8408), initial 0,
// no final xor.
inline uint16_t kermit(const uint8_t *bytes, size_t n) {
    uint16_t crc = 0;
    for (size_t i = 0; i < n; i++) {
        crc ^= bytes[i];
        for (int bit = 0; bit < 8; bit++)
            crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0x8408) : static_cast<uint16_t>(crc >> 1);
    }
    return crc;
}

inline uint16_t kermit(const std::vector<uint8_t> &bytes) { return kermit(bytes.data(), bytes.size()); }

// The bytes followed by their CRC, low byte first, as a frame goes on the wire.
inline std::vector<uint8_t> sealed(std::vector<uint8_t> bytes) {
    uint16_t crc = kermit(bytes);
    bytes.push_back(static_cast<uint8_t>(crc));
    bytes.push_back(static_cast<uint8_t>(crc >> 8));
    return bytes;
}

} // namespace ibtest
