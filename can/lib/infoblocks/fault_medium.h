// Faults a node can play on its own traffic: requests lost, answers late,
// twice or with a byte changed, a node that answers nothing for a while. A
// fault medium wraps one of the node's UDP media: the proxies receive and reply
// through it, and the peer-block listener hands it what it accepts, so the
// node's protocol code never knows. One plan holds the faults, the decisions
// and the counters of all the media of a node.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "frame.h"
#include "mutex.h"
#include "semaphore.h"
#include "thread.h"
#include "udp4_medium.h"

// The traffic a fault applies to: each side's requests and their answers, and
// the peer blocks the node receives.
enum fault_stream : uint8_t { FAULT_EM = 0, FAULT_CLIENT = 1, FAULT_PEER = 2, FAULT_STREAMS = 3 };

enum fault_kind : uint8_t {
    FAULT_OFF,     // clears every fault of the streams
    FAULT_SEED,    // new seed; every stream starts its decisions again
    FAULT_DROP,    // per cent of requests (peer blocks) lost
    FAULT_DELAY,   // ms every answer (peer block) is held back, real time
    FAULT_DUP,     // per cent of answers (peer blocks) sent twice
    FAULT_CORRUPT, // per cent of answers (peer blocks) with one byte changed
    FAULT_MUTE,    // ms from now in which nothing is answered (no peer block heard)
};

constexpr uint32_t FAULT_PERCENT_MAX = 100;
constexpr uint32_t FAULT_DELAY_MAX_MS = 10000;
constexpr uint32_t FAULT_MUTE_MAX_MS = 3600000;
constexpr uint32_t FAULT_SEED_DEFAULT = 1;
// Answers held back at once, for the whole node; an answer that finds no room
// is lost (and counted).
constexpr size_t FAULT_PENDING_MAX = 64;

// One parsed fault: the kind for every stream whose bit is set in `streams`.
struct fault_rule_t {
    uint8_t streams; // bit s: stream s; all three for "all" (and for off/seed)
    fault_kind kind;
    uint32_t value;  // per cent, ms or seed
};

struct fault_setting_t {
    uint32_t drop, dup, corrupt; // per cent
    uint32_t delay;              // ms
    uint32_t mute;               // ms of the mute set last; 0: no mute
    uint32_t mute_from;          // node time stamp at which it was set
};

struct fault_counters_t {
    uint32_t seen; // requests (peer blocks) that met a fault setting
    uint32_t dropped, muted, delayed, duplicated, corrupted;
    uint32_t lost; // held-back answers that found no room
};

struct fault_medium_t;

// A datagram held back: an answer to go out of the wrapped medium's socket to
// `to`, or a peer block for the wrapped listener's callback.
struct fault_pending_t {
    uint32_t due;    // real-time stamp at which it goes
    uint32_t order;  // equal due times go in the order they were held
    uint8_t used;
    uint8_t stream;
    uint8_t peer;
    uint8_t len;
    fault_medium_t *fm;
    sockaddr_in to;
    uint8_t buf[IB_FRAME_MAX];
};

struct fault_plan_t {
    std::atomic<uint32_t> active; // any setting in force; the media's one test
    infoblock_mutex_t mutex;      // "fault mutex": everything below
    uint32_t seed;
    fault_setting_t setting[FAULT_STREAMS];
    fault_counters_t count[FAULT_STREAMS];
    uint32_t next[FAULT_STREAMS]; // index of the stream's next decision
    fault_pending_t pending[FAULT_PENDING_MAX];
    uint32_t order;
    infoblock_semaphore_t wake;   // "fault delay sem": a datagram was held back
    infoblock_thread_t thread;    // "fault delay": sends what is due
};

// One wrapped medium. Used only by the thread that receives on `inner` (and,
// for what it held back, the plan's delay thread).
struct fault_medium_t {
    udp4_medium_t *inner;
    fault_plan_t *plan;
    // A listener's medium: its callback, which the faults now stand before.
    udp4_callback callback;
    // The request being answered: its stream (FAULT_STREAMS when no fault met
    // it), its decision index and its opcode.
    uint8_t stream;
    uint8_t op;
    uint32_t index;
};

struct infoblock_fault_medium_ops {
    // No fault in force, `seed` for the decisions; starts the thread that sends
    // held-back datagrams. Returns 0.
    int32_t (*create)(fault_plan_t *plan, uint32_t seed);
    // Reads one fault from its words ("em drop 30", "all mute 2000", "off"):
    // true with *rule filled; false for anything else, with *why (if given)
    // saying what is wrong, and *rule as it was.
    bool (*parse)(const char *text, fault_rule_t *rule, const char **why);
    // Puts a parsed fault in force. Returns 0.
    int32_t (*apply)(fault_plan_t *plan, const fault_rule_t *rule);
    // Prints the seed, each stream's faults and its counters. Returns 0.
    int32_t (*show)(fault_plan_t *plan, FILE *out);
    // Puts `fm` in front of `inner` (created, its threads not yet started).
    // A proxy's medium receives and replies through it, each side's requests
    // and answers its stream. A medium with a listener callback (`peer_blocks`
    // non-zero) hands what its listener accepts to the faults of the peer
    // stream first, and they to the callback. Returns 0.
    int32_t (*wrap)(fault_medium_t *fm, fault_plan_t *plan, udp4_medium_t *inner,
                    int32_t peer_blocks);
};

// The usage line of the fault grammar, for the shell and the command line.
constexpr const char *FAULT_USAGE =
    "[off | seed <n> | <em|client|peer|all> off | <em|client|peer|all> <drop|dup|corrupt> "
    "<0-100> | <em|client|peer|all> <delay|mute> <ms>]";

extern "C" const infoblock_fault_medium_ops iFaultMedium;
// receive and reply of the wrapped medium with the faults applied; transmit is
// the wrapped medium's own.
extern "C" const infoblock_generic_medium_ops iFaultGenericMedium;
