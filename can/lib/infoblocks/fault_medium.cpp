// Fault injection between a node's UDP sockets and what reads them. With no
// fault in force a datagram costs one test of the plan's `active` flag.
#include "fault_medium.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <strings.h>

#include "cli.h"
#include "result.h"
#include "sys.h"

namespace {

constexpr const char *STREAM_NAME[FAULT_STREAMS] = {"em", "client", "peer"};
constexpr uint8_t ALL_STREAMS = (1u << FAULT_STREAMS) - 1;

// Held-back answers wait in real time: they stand for a slow wire, not for the
// simulated board. A mute is the board's silence and runs on the node's clock.
uint32_t wire_now() {
    uint32_t ts = 0;
    iSys.realstamp(&ts);
    return ts;
}
uint32_t node_now() { return getUpTime(); }

// ---- decisions -------------------------------------------------------------

// The decision about a stream's n-th datagram depends only on the seed, the
// stream, n and the kind of fault: the same seed and the same traffic give the
// same faults, whatever the other streams do and whichever other faults are set.
uint64_t mix(uint64_t x) {
    // splitmix64's finaliser
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

uint32_t draw(const fault_plan_t *plan, uint8_t stream, uint32_t index, uint32_t what) {
    uint64_t x = mix(plan->seed);
    x = mix(x ^ (static_cast<uint64_t>(stream) << 32 | what));
    x = mix(x ^ index);
    return static_cast<uint32_t>(x >> 32);
}

bool hit(const fault_plan_t *plan, uint8_t stream, uint32_t index, fault_kind kind,
         uint32_t percent) {
    return percent > 0 && draw(plan, stream, index, kind) % 100 < percent;
}

// Changes one byte that the CRC covers. The length byte of a READ or FRUREAD
// answer is left alone: changed, the side would refuse the answer for its size
// before it looked at the checksum, and bytes past the frame (the padding up to
// the length the side expects) are not looked at at all.
void corrupt(const fault_plan_t *plan, uint8_t stream, uint32_t index, uint8_t op,
             int32_t sized, uint8_t *buf, size_t len) {
    if (len == 0)
        return;
    size_t span = len;
    bool skip_length = sized && (op == IB_OP_READ || op == IB_OP_FRUREAD) && len >= 4;
    if (skip_length)
        span = std::min<size_t>(static_cast<size_t>(buf[1]) + 4, len) - 1;
    size_t pos = draw(plan, stream, index, FAULT_CORRUPT + 100) % span;
    if (skip_length && pos >= 1)
        pos++;
    buf[pos] ^= static_cast<uint8_t>(draw(plan, stream, index, FAULT_CORRUPT + 200) % 255 + 1);
}

// ---- settings --------------------------------------------------------------

bool muted(const fault_setting_t *s, uint32_t now) {
    return s->mute && static_cast<int32_t>(now - s->mute_from) < static_cast<int32_t>(s->mute);
}

// Under the plan's mutex. A mute that has run out is ended here.
bool in_force(fault_plan_t *plan, uint8_t stream, uint32_t now) {
    fault_setting_t *s = &plan->setting[stream];
    if (s->mute && !muted(s, now))
        s->mute = 0;
    return s->drop || s->dup || s->corrupt || s->delay || s->mute;
}

void update_active(fault_plan_t *plan) {
    uint32_t now = node_now();
    bool any = false;
    for (uint8_t s = 0; s < FAULT_STREAMS; s++)
        any = in_force(plan, s, now) || any;
    plan->active.store(any ? 1u : 0u, std::memory_order_relaxed);
}

// ---- held-back datagrams ---------------------------------------------------

// Under the plan's mutex. False when there is no room.
bool hold(fault_plan_t *plan, uint32_t due, uint8_t stream, fault_medium_t *fm, uint8_t peer,
          const sockaddr_in *to, const uint8_t *buf, size_t len) {
    for (fault_pending_t &p : plan->pending) {
        if (p.used)
            continue;
        p.used = 1;
        p.due = due;
        p.order = plan->order++;
        p.stream = stream;
        p.fm = fm;
        p.peer = peer;
        if (to)
            p.to = *to;
        p.len = static_cast<uint8_t>(std::min(len, sizeof p.buf));
        std::memcpy(p.buf, buf, p.len);
        return true;
    }
    plan->count[stream].lost++;
    return false;
}

void send_to(const udp4_medium_t *via, const sockaddr_in *to, const uint8_t *buf, size_t len,
             int32_t *rc) {
    ssize_t n = sendto(via->socket, buf, len, 0, reinterpret_cast<const sockaddr *>(to),
                       sizeof(*to));
    if (n < 0)
        *rc = INFOBLOCK_OS_TIMEOUT;
}

// A held-back answer goes out of the socket its request came in on, so the
// side sees it come from the node's port as any answer does; a peer block goes
// to the listener's callback as if it had just arrived.
void deliver(fault_pending_t *p) {
    if (p->stream == FAULT_PEER) {
        p->fm->callback(p->fm->inner, p->peer, p->buf, p->len);
        return;
    }
    int32_t rc = INFOBLOCK_OS_SUCCESS;
    send_to(p->fm->inner, &p->to, p->buf, p->len, &rc);
}

void delay_body(void *arg) {
    auto *plan = static_cast<fault_plan_t *>(arg);
    for (;;) {
        IB_ASSERT(iMutex.lock(&plan->mutex));
        fault_pending_t *first = nullptr;
        for (fault_pending_t &p : plan->pending) {
            if (!p.used)
                continue;
            int32_t earlier = first ? static_cast<int32_t>(p.due - first->due) : -1;
            if (!first || earlier < 0 ||
                (earlier == 0 && static_cast<int32_t>(p.order - first->order) < 0))
                first = &p;
        }
        uint32_t wait = INFOBLOCK_SEM_FOREVER;
        fault_pending_t out{};
        if (first) {
            int32_t left = static_cast<int32_t>(first->due - wire_now());
            if (left <= 0) {
                out = *first;
                first->used = 0;
            } else {
                wait = static_cast<uint32_t>(left);
            }
        }
        IB_ASSERT(iMutex.unlock(&plan->mutex));
        if (out.used)
            deliver(&out);
        else
            iSemaphore.wait(&plan->wake, wait);
    }
}

// ---- the table ---------------------------------------------------------------

int32_t create(fault_plan_t *plan, uint32_t seed) {
    IB_ASSERT(!plan);
    plan->active.store(0);
    plan->seed = seed;
    std::memset(plan->setting, 0, sizeof plan->setting);
    std::memset(plan->count, 0, sizeof plan->count);
    std::memset(plan->next, 0, sizeof plan->next);
    std::memset(plan->pending, 0, sizeof plan->pending);
    plan->order = 0;
    IB_ASSERT(iMutex.create(&plan->mutex, "fault mutex"));
    IB_ASSERT(iSemaphore.create(&plan->wake, "fault delay sem", 0));
    IB_ASSERT(iThread.create(&plan->thread, "fault delay", 1, delay_body, plan));
    return INFOBLOCK_OS_SUCCESS;
}

// Decimal digits only, at most `max`.
bool number(const char *word, uint32_t max, uint32_t *out) {
    uint64_t v = 0;
    if (!cli_parse_number(word, 10, max, &v))
        return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

struct kind_word {
    const char *word;
    fault_kind kind;
    uint32_t max;
    const char *bounds;
};
constexpr kind_word KINDS[] = {
    {"drop", FAULT_DROP, FAULT_PERCENT_MAX, "a share is 0 to 100 per cent"},
    {"dup", FAULT_DUP, FAULT_PERCENT_MAX, "a share is 0 to 100 per cent"},
    {"corrupt", FAULT_CORRUPT, FAULT_PERCENT_MAX, "a share is 0 to 100 per cent"},
    {"delay", FAULT_DELAY, FAULT_DELAY_MAX_MS, "a delay is 0 to 10000 ms"},
    {"mute", FAULT_MUTE, FAULT_MUTE_MAX_MS, "a mute is 0 to 3600000 ms"},
};

bool refuse(const char **why, const char *reason) {
    if (why)
        *why = reason;
    return false;
}

bool parse(const char *text, fault_rule_t *rule, const char **why) {
    IB_ASSERT(!rule);
    if (!text)
        return refuse(why, "no fault given");
    // At most three words; a fourth one is refused, not ignored.
    char copy[96];
    if (strlen(text) >= sizeof copy)
        return refuse(why, "too long");
    std::strcpy(copy, text);
    char *words[4] = {};
    int n = 0;
    char *save = nullptr;
    for (char *w = strtok_r(copy, " \t", &save); w; w = strtok_r(nullptr, " \t", &save)) {
        if (n == 4)
            break;
        words[n++] = w;
    }
    if (n == 0)
        return refuse(why, "no fault given");
    if (n > 3)
        return refuse(why, "too many words");

    fault_rule_t out{};
    if (strcasecmp(words[0], "off") == 0) {
        if (n != 1)
            return refuse(why, "off takes no value");
        out = {ALL_STREAMS, FAULT_OFF, 0};
    } else if (strcasecmp(words[0], "seed") == 0) {
        if (n != 2 || !number(words[1], 0xFFFFFFFFu, &out.value))
            return refuse(why, "a seed is 0 to 4294967295");
        out.streams = ALL_STREAMS;
        out.kind = FAULT_SEED;
    } else {
        if (strcasecmp(words[0], "all") == 0) {
            out.streams = ALL_STREAMS;
        } else {
            for (uint8_t s = 0; s < FAULT_STREAMS; s++)
                if (strcasecmp(words[0], STREAM_NAME[s]) == 0)
                    out.streams = static_cast<uint8_t>(1u << s);
        }
        if (!out.streams)
            return refuse(why, "the traffic is em, client, peer or all");
        if (n == 2 && strcasecmp(words[1], "off") == 0) {
            out.kind = FAULT_OFF;
        } else {
            const kind_word *k = nullptr;
            if (n >= 2)
                for (const kind_word &kw : KINDS)
                    if (strcasecmp(words[1], kw.word) == 0)
                        k = &kw;
            if (!k)
                return refuse(why, "the fault is off, drop, dup, corrupt, delay or mute");
            if (n != 3 || !number(words[2], k->max, &out.value))
                return refuse(why, k->bounds);
            out.kind = k->kind;
        }
    }
    *rule = out;
    return true;
}

int32_t apply(fault_plan_t *plan, const fault_rule_t *rule) {
    IB_ASSERT(!plan || !rule);
    IB_ASSERT(iMutex.lock(&plan->mutex));
    if (rule->kind == FAULT_SEED) {
        plan->seed = rule->value;
        std::memset(plan->next, 0, sizeof plan->next);
    }
    uint32_t now = node_now();
    for (uint8_t s = 0; s < FAULT_STREAMS; s++) {
        if (!(rule->streams & (1u << s)))
            continue;
        fault_setting_t *set = &plan->setting[s];
        switch (rule->kind) {
        case FAULT_OFF: *set = fault_setting_t{}; break;
        case FAULT_SEED: break;
        case FAULT_DROP: set->drop = rule->value; break;
        case FAULT_DELAY: set->delay = rule->value; break;
        case FAULT_DUP: set->dup = rule->value; break;
        case FAULT_CORRUPT: set->corrupt = rule->value; break;
        case FAULT_MUTE:
            set->mute = rule->value;
            set->mute_from = now;
            break;
        }
    }
    update_active(plan);
    IB_ASSERT(iMutex.unlock(&plan->mutex));
    return INFOBLOCK_OS_SUCCESS;
}

int32_t show(fault_plan_t *plan, FILE *out) {
    IB_ASSERT(!plan);
    if (!out)
        out = stdout;
    IB_ASSERT(iMutex.lock(&plan->mutex));
    uint32_t now = node_now();
    fprintf(out, "Fault seed %u\n", plan->seed);
    for (uint8_t s = 0; s < FAULT_STREAMS; s++) {
        const fault_setting_t *set = &plan->setting[s];
        const fault_counters_t *c = &plan->count[s];
        fprintf(out, "%s:", STREAM_NAME[s]);
        if (!in_force(plan, s, now))
            fprintf(out, " no fault");
        if (set->drop)
            fprintf(out, " drop %u", set->drop);
        if (set->delay)
            fprintf(out, " delay %u", set->delay);
        if (set->dup)
            fprintf(out, " dup %u", set->dup);
        if (set->corrupt)
            fprintf(out, " corrupt %u", set->corrupt);
        if (set->mute)
            fprintf(out, " mute %u (%u ms left)", set->mute,
                    set->mute - static_cast<uint32_t>(now - set->mute_from));
        fprintf(out,
                "; %u seen, %u dropped, %u muted, %u delayed, %u duplicated, %u corrupted, "
                "%u lost\n",
                c->seen, c->dropped, c->muted, c->delayed, c->duplicated, c->corrupted, c->lost);
    }
    update_active(plan);
    IB_ASSERT(iMutex.unlock(&plan->mutex));
    fflush(out);
    return INFOBLOCK_OS_SUCCESS;
}

int32_t peer_callback(udp4_medium_t *medium, uint8_t peer, uint8_t *buf, size_t len);

int32_t wrap(fault_medium_t *fm, fault_plan_t *plan, udp4_medium_t *inner, int32_t peer_blocks) {
    IB_ASSERT(!fm || !plan || !inner);
    std::memset(fm, 0, sizeof(*fm));
    fm->inner = inner;
    fm->plan = plan;
    fm->stream = FAULT_STREAMS;
    inner->via = {fm, &iFaultGenericMedium};
    if (peer_blocks && inner->callback) {
        fm->callback = inner->callback;
        inner->callback = peer_callback;
    }
    return INFOBLOCK_OS_SUCCESS;
}

// ---- the wrapped medium ----------------------------------------------------

// Under the plan's mutex: the stream's next decision index, or false when no
// fault of the stream is in force.
bool take_index(fault_plan_t *plan, uint8_t stream, uint32_t now, uint32_t *index) {
    if (!in_force(plan, stream, now)) {
        update_active(plan);
        return false;
    }
    *index = plan->next[stream]++;
    plan->count[stream].seen++;
    return true;
}

// Under the plan's mutex: whether the datagram is lost.
bool lost(fault_plan_t *plan, uint8_t stream, uint32_t index, uint32_t now) {
    fault_setting_t *s = &plan->setting[stream];
    if (muted(s, now)) {
        plan->count[stream].muted++;
        return true;
    }
    if (hit(plan, stream, index, FAULT_DROP, s->drop)) {
        plan->count[stream].dropped++;
        return true;
    }
    return false;
}

// A side's request. 13: dropped, as a datagram from a stranger is.
int32_t side_request(fault_medium_t *fm, uint8_t peer, const uint8_t *buf, uint8_t len) {
    if (peer != IB_SIDE_EM && peer != IB_SIDE_CLIENT)
        return INFOBLOCK_OS_SUCCESS;
    fault_plan_t *plan = fm->plan;
    uint8_t stream = peer == IB_SIDE_EM ? FAULT_EM : FAULT_CLIENT;
    uint32_t now = node_now();
    uint32_t index = 0;
    bool drop = false;
    IB_ASSERT(iMutex.lock(&plan->mutex));
    bool met = take_index(plan, stream, now, &index);
    if (met)
        drop = lost(plan, stream, index, now);
    IB_ASSERT(iMutex.unlock(&plan->mutex));
    if (!met)
        return INFOBLOCK_OS_SUCCESS;
    if (drop) {
        IB_TRACE(1, "fault: %s request %u dropped\n", STREAM_NAME[stream], index);
        return INFOBLOCK_OS_TIMEOUT;
    }
    fm->stream = stream;
    fm->index = index;
    fm->op = len ? buf[0] : 0;
    return INFOBLOCK_OS_SUCCESS;
}

// A peer block the listener accepted: lost, changed, handed on twice, or held
// back and handed on later by the delay thread.
// The corrupt, dup and delay faults of one datagram going on (an answer to a
// side, `sized` as for corrupt(); or a peer block, `to` null), under the
// plan's mutex: buf is changed in place, and with a delay set its copies are
// held back. How many copies go on now: 0 when held, else 1 or 2.
int pass_on(fault_plan_t *plan, uint8_t stream, uint32_t index, uint8_t op, int32_t sized,
            fault_medium_t *fm, uint8_t peer, const sockaddr_in *to, uint8_t *buf, size_t n) {
    const fault_setting_t *s = &plan->setting[stream];
    fault_counters_t *c = &plan->count[stream];
    if (hit(plan, stream, index, FAULT_CORRUPT, s->corrupt)) {
        corrupt(plan, stream, index, op, sized, buf, n);
        c->corrupted++;
    }
    int copies = 1;
    if (hit(plan, stream, index, FAULT_DUP, s->dup)) {
        copies = 2;
        c->duplicated++;
    }
    if (!s->delay)
        return copies;
    uint32_t due = wire_now() + s->delay;
    bool held = false;
    for (int i = 0; i < copies; i++)
        held = hold(plan, due, stream, fm, peer, to, buf, n) || held;
    if (held)
        c->delayed++;
    return 0;
}

int32_t peer_callback(udp4_medium_t *medium, uint8_t peer, uint8_t *buf, size_t len) {
    auto *fm = static_cast<fault_medium_t *>(medium->via.obj);
    fault_plan_t *plan = fm->plan;
    if (!plan->active.load(std::memory_order_relaxed))
        return fm->callback(medium, peer, buf, len);
    uint32_t now = node_now();
    uint32_t index = 0;
    IB_ASSERT(iMutex.lock(&plan->mutex));
    if (!take_index(plan, FAULT_PEER, now, &index)) {
        IB_ASSERT(iMutex.unlock(&plan->mutex));
        return fm->callback(medium, peer, buf, len);
    }
    if (lost(plan, FAULT_PEER, index, now)) {
        IB_ASSERT(iMutex.unlock(&plan->mutex));
        IB_TRACE(1, "fault: peer block %u from %02x dropped\n", index, peer);
        return INFOBLOCK_OS_SUCCESS;
    }
    uint8_t block[IB_FRAME_MAX];
    size_t n = std::min(len, sizeof block);
    std::memcpy(block, buf, n);
    const int copies = pass_on(plan, FAULT_PEER, index, 0, 0, fm, peer, nullptr, block, n);
    IB_ASSERT(iMutex.unlock(&plan->mutex));
    if (copies == 0) {
        iSemaphore.post(&plan->wake);
        return INFOBLOCK_OS_SUCCESS;
    }
    int32_t rc = INFOBLOCK_OS_SUCCESS;
    for (int i = 0; i < copies; i++) {
        // Each copy from our own buffer: the callback may change what it is given.
        uint8_t copy[IB_FRAME_MAX];
        std::memcpy(copy, block, n);
        rc = fm->callback(medium, peer, copy, n);
    }
    return rc;
}

int32_t generic_receive(void *obj, uint8_t *peer, uint8_t *buf, uint8_t *bufsiz,
                        uint32_t timeout) {
    auto *fm = static_cast<fault_medium_t *>(obj);
    int32_t rc = iUdp4Medium.receive(fm->inner, peer, buf, bufsiz, timeout);
    fm->stream = FAULT_STREAMS;
    // A listener's faults stand before its callback, not here.
    if (rc != INFOBLOCK_OS_SUCCESS || !fm->plan->active.load(std::memory_order_relaxed) ||
        fm->callback)
        return rc;
    return side_request(fm, *peer, buf, *bufsiz);
}

// The answer to the request the last receive handed out. It leaves the medium
// as reply() leaves it (no address held), and its bytes are copied before
// anything is held back: the proxy reuses its buffer for the next exchange,
// and the next request overwrites the medium's address.
int32_t generic_reply(void *obj, uint8_t peer, const uint8_t *buf, size_t len) {
    auto *fm = static_cast<fault_medium_t *>(obj);
    uint8_t stream = fm->stream;
    fm->stream = FAULT_STREAMS;
    udp4_medium_t *inner = fm->inner;
    if (stream == FAULT_STREAMS)
        return iUdp4Medium.reply(inner, peer, buf, len);
    IB_ASSERT(!buf);
    if (inner->addrlen == 0)
        return INFOBLOCK_OS_TIMEOUT;
    sockaddr_in to = inner->addr;
    inner->addrlen = 0;
    uint8_t out[IB_FRAME_MAX];
    size_t n = std::min(len, sizeof out);
    std::memcpy(out, buf, n);

    fault_plan_t *plan = fm->plan;
    IB_ASSERT(iMutex.lock(&plan->mutex));
    const int copies = pass_on(plan, stream, fm->index, fm->op, 1, fm, peer, &to, out, n);
    IB_ASSERT(iMutex.unlock(&plan->mutex));
    if (copies == 0) {
        iSemaphore.post(&plan->wake);
        return INFOBLOCK_OS_SUCCESS;
    }
    int32_t rc = INFOBLOCK_OS_SUCCESS;
    for (int i = 0; i < copies; i++)
        send_to(inner, &to, out, n, &rc);
    return rc;
}

int32_t generic_transmit(void *obj, uint8_t peer, const uint8_t *buf, size_t len) {
    return iUdp4Medium.transmit(static_cast<fault_medium_t *>(obj)->inner, peer, buf, len);
}

}  // namespace

extern "C" const infoblock_fault_medium_ops iFaultMedium = {
    .create = create,
    .parse = parse,
    .apply = apply,
    .show = show,
    .wrap = wrap,
};

extern "C" const infoblock_generic_medium_ops iFaultGenericMedium = {
    .transmit = generic_transmit,
    .reply = generic_reply,
    .receive = generic_receive,
};
