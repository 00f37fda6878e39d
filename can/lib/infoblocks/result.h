// Result codes of the library, the protocol's status codes and the assertion macro.
#pragma once

#include <assert.h>
#include <cstdint>

// The C library's assertion report ("prog: file:line: func: Assertion `...' failed.").
// <assert.h> declares it only without NDEBUG; the assertions here stay on in
// every build type, so it is declared here as the C library has it.
extern "C" void __assert_fail(const char *assertion, const char *file, unsigned int line,
                              const char *function) noexcept __attribute__((__noreturn__));

// Library results: what an operation of a module returns.
constexpr int32_t INFOBLOCK_OS_SUCCESS = 0;
constexpr int32_t INFOBLOCK_OS_NOTSUP = 3;   // an operation missing from a table
constexpr int32_t INFOBLOCK_OS_ERROR = 4;    // a system call failed
constexpr int32_t INFOBLOCK_OS_RANGE = 5;    // a character index beyond the 69-byte frame
constexpr int32_t INFOBLOCK_OS_TIMEOUT = 13; // a wait ran out, nothing available, exchange failed
constexpr int32_t INFOBLOCK_OS_YIELD = 14;   // giving up the processor failed
constexpr int32_t INFOBLOCK_OS_DROPPED = 15; // a datagram was read and thrown away (unknown sender)
constexpr int32_t INFOBLOCK_OS_NOSPACE = 16; // pool exhausted, or a frame would pass 69 bytes
constexpr int32_t INFOBLOCK_OS_STALE = 17;   // a datagram read that came before the last transmit

// Protocol status codes: the status byte of a response frame. Never mixed with the above.
constexpr int32_t IB_STATUS_OK = 0;
constexpr int32_t IB_STATUS_TIMEOUT = 1;
constexpr int32_t IB_STATUS_INVALID_ARGS = 2;
constexpr int32_t IB_STATUS_PERMISSION = 3;
constexpr int32_t IB_STATUS_STORAGE = 4;
constexpr int32_t IB_STATUS_FW_UPDATE = 5;
constexpr int32_t IB_STATUS_FW_HW_FAILURE = 6;
constexpr int32_t IB_STATUS_INTEROPERABILITY = 7;
constexpr int32_t IB_STATUS_CHECKSUM = 8;
constexpr int32_t IB_STATUS_STATE = 9;
constexpr int32_t IB_STATUS_UNIMPLEMENTED = 10; // also: a custom hook says "not my block"

// Programming errors only. Active in every build type; reports the negated
// condition as written, e.g. IB_ASSERT(!mutex) reports "!(!mutex)".
#define IB_ASSERT(failure) \
    ((failure) ? __assert_fail("!(" #failure ")", __FILE__, __LINE__, __func__) : (void)0)
