// ctest: udp-ports
// UDP medium and proxy over real sockets on loopback: node 0x41's two proxies
// feed one CANMIC medium served by a scripted server thread; the side programs'
// media and plain sockets play the sides and strangers.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "canmic_medium.h"
#include "frame.h"
#include "result.h"
#include "sys.h"
#include "udp4_medium.h"

#include "udp.h"

namespace {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

constexpr uint8_t NODE = 0x41;

using ibtest::RawSocket;

Bytes frame_of(uint8_t opcode, Bytes fields) {
    uint8_t buf[IB_FRAME_MAX];
    size_t len = 0;
    EXPECT_EQ(ib_frame_request(buf, &len, opcode, fields.data(), fields.size()), 0);
    return Bytes(buf, buf + len);
}

// What the scripted server does with one request.
struct Answer {
    std::optional<Bytes> frame; // nothing: never answer
    std::chrono::milliseconds delay{0};
};

// Node 0x41 as the controller wires it, with a test server in place of the real one.
// Created once per process; its threads run until the process ends.
class Node {
public:
    // Never destroyed: its threads outlive every test, up to the process exit.
    static Node &get() {
        static Node *node = new Node;
        return *node;
    }

    void script(std::function<Answer(uint8_t, const Bytes &)> f) {
        std::lock_guard<std::mutex> g(lock_);
        script_ = std::move(f);
        seen_.clear();
    }
    // Requests as the server received them: peer and frame.
    std::vector<std::pair<uint8_t, Bytes>> seen() {
        std::lock_guard<std::mutex> g(lock_);
        return seen_;
    }
    // Waits until the server has dealt with `n` requests since the process started.
    bool wait_handled(size_t n, std::chrono::milliseconds within) {
        std::unique_lock<std::mutex> g(lock_);
        return cv_.wait_for(g, within, [&] { return handled_ >= n; });
    }

    canmic_medium_t m;
    udp4_medium_t proxy[2];

private:
    Node() {
        EXPECT_EQ(iCanmicMedium.create(&m), 0);
        int32_t rc0 = iUdp4Medium.create(&proxy[0], &m, nullptr, IB_PORT_EM_PROXY, IB_PORT_STRIDE, NODE, 1);
        int32_t rc1 = iUdp4Medium.create(&proxy[1], &m, nullptr, IB_PORT_CLIENT_PROXY, IB_PORT_STRIDE, NODE, 1);
        EXPECT_EQ(rc0, 0) << "port 4417 taken";
        EXPECT_EQ(rc1, 0) << "port 4929 taken";
        server_ = std::thread([this] { serve(); });
        server_.detach();
        if (rc0 == 0) {
            EXPECT_EQ(iUdp4Medium.proxy_listener(&proxy[0], &threads_[0], "proxy listener 1"), 0);
        }
        if (rc1 == 0) {
            EXPECT_EQ(iUdp4Medium.proxy_listener(&proxy[1], &threads_[1], "proxy listener 2"), 0);
        }
    }

    void serve() {
        for (;;) {
            uint8_t peer = 0;
            uint8_t buf[IB_FRAME_MAX];
            uint8_t len = sizeof(buf);
            if (iCanmicGenericMedium.receive(&m, &peer, buf, &len, INFOBLOCK_SEM_FOREVER) != 0)
                continue;
            Bytes req(buf, buf + len);
            Answer a;
            {
                std::lock_guard<std::mutex> g(lock_);
                seen_.emplace_back(peer, req);
                a = script_ ? script_(peer, req) : Answer{};
            }
            if (a.delay.count())
                std::this_thread::sleep_for(a.delay);
            if (a.frame)
                iCanmicGenericMedium.reply(&m, peer, a.frame->data(), a.frame->size());
            {
                std::lock_guard<std::mutex> g(lock_);
                handled_++;
            }
            cv_.notify_all();
        }
    }

    std::mutex lock_;
    std::condition_variable cv_;
    std::function<Answer(uint8_t, const Bytes &)> script_;
    std::vector<std::pair<uint8_t, Bytes>> seen_;
    size_t handled_ = 0;
    std::thread server_;
    infoblock_thread_t threads_[2];

public:
    size_t handled() {
        std::lock_guard<std::mutex> g(lock_);
        return handled_;
    }
};

// A side program's medium, addressed by node id.
class SideMedium {
public:
    SideMedium(uint16_t port, uint16_t stride) {
        rc = iUdp4Medium.create(&medium, nullptr, nullptr, port, stride, 0, 0);
    }
    ~SideMedium() {
        if (rc == 0)
            iUdp4Medium.destroy(&medium);
    }
    int32_t transmit(uint8_t node, const Bytes &req) {
        return iUdp4GenericMedium.transmit(&medium, node, req.data(), req.size());
    }
    int32_t receive(uint8_t *peer, Bytes *out, uint32_t timeout) {
        uint8_t buf[IB_FRAME_MAX];
        uint8_t len = sizeof(buf);
        int32_t r = iUdp4GenericMedium.receive(&medium, peer, buf, &len, timeout);
        if (r == 0 || r == INFOBLOCK_OS_STALE)
            *out = Bytes(buf, buf + len);
        return r;
    }
    udp4_medium_t medium;
    int32_t rc;
};

class Udp4Proxy : public ::testing::Test {
protected:
    void SetUp() override { node = &Node::get(); }
    // Scripts own their answers; none outlives its test.
    void TearDown() override { node->script(nullptr); }
    Node *node;
};

uint16_t bound_port(const udp4_medium_t &m, std::string *host) {
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    getsockname(m.socket, reinterpret_cast<sockaddr *>(&a), &len);
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a.sin_addr, text, sizeof(text));
    *host = text;
    return ntohs(a.sin_port);
}

TEST_F(Udp4Proxy, SocketsAreBoundToLoopbackOnly) {
    SideMedium em(IB_PORT_EM, IB_PORT_EM_PROXY);
    ASSERT_EQ(em.rc, 0);
    std::string host;
    EXPECT_EQ(bound_port(em.medium, &host), 4096);
    EXPECT_EQ(host, "127.0.0.1");
    EXPECT_EQ(bound_port(node->proxy[0], &host), 4417);
    EXPECT_EQ(host, "127.0.0.1");
    EXPECT_EQ(bound_port(node->proxy[1], &host), 4929);
    EXPECT_EQ(host, "127.0.0.1");

    SideMedium again(IB_PORT_EM, IB_PORT_EM_PROXY);
    EXPECT_EQ(again.rc, INFOBLOCK_OS_TIMEOUT) << "a port in use is refused";
    EXPECT_EQ(again.medium.socket, -1);
    EXPECT_EQ(iUdp4Medium.destroy(&again.medium), 0) << "nothing left to close";
}

// Each side program reaches its own proxy of the node, the node knows the side
// from the source port, and the answer comes back from the node's port.
struct SideCase {
    const char *name;
    uint16_t port, stride;
    uint8_t side;
};

class Udp4ProxySides : public Udp4Proxy, public ::testing::WithParamInterface<SideCase> {};

TEST_P(Udp4ProxySides, RequestReachesServerAsItsSide) {
    const SideCase &c = GetParam();
    SideMedium side(c.port, c.stride);
    ASSERT_EQ(side.rc, 0);
    const Bytes resp = frame_of(IB_STATUS_OK, {2, 'h', 'i'});
    node->script([=](uint8_t, const Bytes &) { return Answer{resp}; });

    const Bytes req = frame_of(IB_OP_READ, {0x30, 2});
    ASSERT_EQ(side.transmit(NODE, req), 0);
    uint8_t peer = 0;
    Bytes got;
    ASSERT_EQ(side.receive(&peer, &got, 1000), 0);
    EXPECT_EQ(peer, NODE) << "answer identified by the node's port";
    EXPECT_EQ(got, resp);
    auto seen = node->seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].first, c.side);
    EXPECT_EQ(seen[0].second, req);
}

INSTANTIATE_TEST_SUITE_P(Cases, Udp4ProxySides,
                         ::testing::Values(SideCase{"Em", IB_PORT_EM, IB_PORT_EM_PROXY, 1},
                                           SideCase{"Client", IB_PORT_CLIENT, IB_PORT_CLIENT_PROXY, 2}),
                         [](const ::testing::TestParamInfo<SideCase> &i) { return std::string(i.param.name); });

TEST_F(Udp4Proxy, ClientPortAtFirstProxyIsSideTwoAndAnsweredFromThatProxy) {
    RawSocket client(IB_PORT_CLIENT);
    ASSERT_TRUE(client.bound());
    const Bytes resp = frame_of(IB_STATUS_OK, {});
    node->script([=](uint8_t, const Bytes &) { return Answer{resp}; });
    client.send(4417, frame_of(IB_OP_UNINIT, {}));
    auto got = client.recv(1000);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->second, 4417);
    EXPECT_EQ(got->first, resp);
    ASSERT_EQ(node->seen().size(), 1u);
    EXPECT_EQ(node->seen()[0].first, 2);
}

// Either proxy takes a side's request, so two requesters that both count as
// side 2 (one at each proxy) must still get each its own answer, never the
// other's, and the server must see every request whole.
TEST_F(Udp4Proxy, OneSideAtBothProxiesGetsOwnAnswers) {
    RawSocket at_second(IB_PORT_CLIENT);  // 5120 -> 4929
    RawSocket at_first(6000);             // above the node range: side 2 at 4417 too
    ASSERT_TRUE(at_second.bound());
    ASSERT_TRUE(at_first.bound());
    // The answer names the block asked for, after a pause that keeps the
    // exchange open while the other requester arrives.
    node->script([](uint8_t, const Bytes &req) {
        return Answer{frame_of(IB_STATUS_OK, {1, req.size() > 1 ? req[1] : uint8_t(0)}), 2ms};
    });
    constexpr int ROUNDS = 60;
    std::atomic<int> wrong{0};
    std::atomic<int> answered{0};
    auto run = [&](RawSocket &s, uint16_t to, uint8_t block) {
        for (int i = 0; i < ROUNDS; i++) {
            s.send(to, frame_of(IB_OP_READ, {block, 1}));
            auto got = s.recv(300);
            if (!got)
                continue;
            answered++;
            if (got->first != frame_of(IB_STATUS_OK, {1, block}))
                wrong++;
        }
    };
    std::thread a([&] { run(at_second, 4929, 10); });
    std::thread b([&] { run(at_first, 4417, 20); });
    a.join();
    b.join();
    EXPECT_EQ(wrong.load(), 0);
    // Serialised, nearly every request is answered; a shared slot loses many.
    EXPECT_GE(answered.load(), 2 * ROUNDS * 9 / 10);
    for (const auto &[peer, req] : node->seen()) {
        EXPECT_EQ(peer, 2);
        EXPECT_TRUE(ib_frame_valid(req.data(), req.size()));
    }
}

// The proxy sends exactly as many bytes as the side expects for its opcode: the
// server's frame, cut or padded with 255.
struct LengthCase {
    const char *name;
    Bytes request;
    size_t expected;
};

class Udp4ProxyLengths : public Udp4Proxy, public ::testing::WithParamInterface<LengthCase> {};

TEST_P(Udp4ProxyLengths, ResponseHasExpectedLength) {
    const LengthCase &c = GetParam();
    RawSocket em(IB_PORT_EM);
    ASSERT_TRUE(em.bound());
    // A short refusal, as an error response would be.
    const Bytes refusal = frame_of(IB_STATUS_CHECKSUM, {0});
    // A long answer, longer than any side expects but a READ of 64.
    Bytes long_answer(IB_FRAME_MAX);
    for (size_t i = 0; i < long_answer.size(); i++)
        long_answer[i] = static_cast<uint8_t>(i);

    for (const Bytes *answer : std::vector<const Bytes *>{&refusal, &long_answer}) {
        node->script([reply = *answer](uint8_t, const Bytes &) { return Answer{reply}; });
        em.send(4417, c.request);
        auto got = em.recv(1000);
        ASSERT_TRUE(got);
        Bytes expected(answer->begin(), answer->begin() + std::min(answer->size(), c.expected));
        expected.resize(c.expected, 255);
        EXPECT_EQ(got->first, expected) << "answer of " << answer->size() << " bytes";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Udp4ProxyLengths,
    ::testing::Values(
        LengthCase{"Read10", frame_of(IB_OP_READ, {5, 10}), 14},
        LengthCase{"Read0", frame_of(IB_OP_READ, {5, 0}), 4},
        LengthCase{"Read64", frame_of(IB_OP_READ, {5, 64}), 68},
        LengthCase{"Read65AsksTooMuch", frame_of(IB_OP_READ, {5, 65}), 4},
        LengthCase{"Read100AsksTooMuch", frame_of(IB_OP_READ, {5, 100}), 4},
        LengthCase{"ReadTooShortForLength", {IB_OP_READ, 5}, 4},
        LengthCase{"FruRead20", frame_of(IB_OP_FRUREAD, {0, 1, 0, 20}), 24},
        LengthCase{"FruReadTooShortForLength", {IB_OP_FRUREAD, 0, 1, 0}, 4},
        LengthCase{"FruRead65AsksTooMuch", frame_of(IB_OP_FRUREAD, {0, 1, 0, 65}), 4},
        LengthCase{"Write", frame_of(IB_OP_WRITE, {9, 2, 'a', 'b'}), 3},
        LengthCase{"Dirty", frame_of(IB_OP_DIRTY, {}), 35},
        LengthCase{"Owner", frame_of(IB_OP_OWNER, {}), 35},
        LengthCase{"Occupied", frame_of(IB_OP_OCCUPIED, {}), 35},
        LengthCase{"StartInit", frame_of(IB_OP_STARTINIT, {}), 3},
        LengthCase{"StopInit", frame_of(IB_OP_STOPINIT, {0}), 3},
        LengthCase{"Uninit", frame_of(IB_OP_UNINIT, {}), 3},
        LengthCase{"OpcodeZero", {0, 0, 0}, 3},
        LengthCase{"OpcodeUndefined", {200}, 3}),
    [](const ::testing::TestParamInfo<LengthCase> &i) { return std::string(i.param.name); });

TEST_F(Udp4Proxy, OversizedDatagramIsCutTo69) {
    RawSocket em(IB_PORT_EM);
    ASSERT_TRUE(em.bound());
    const Bytes resp = frame_of(IB_STATUS_OK, {});
    node->script([=](uint8_t, const Bytes &) { return Answer{resp}; });
    Bytes big(70);
    big[0] = IB_OP_WRITE;
    for (size_t i = 1; i < big.size(); i++)
        big[i] = static_cast<uint8_t>(i);
    em.send(4417, big);
    ASSERT_TRUE(em.recv(1000));
    auto seen = node->seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].second, Bytes(big.begin(), big.begin() + 69));
}

// The proxy gives the server 90 ms; a later answer is refused by the medium and
// the side gets nothing, not a stale frame.
TEST_F(Udp4Proxy, LateServerSendsNothing) {
    RawSocket em(IB_PORT_EM);
    ASSERT_TRUE(em.bound());
    const Bytes late = frame_of(IB_STATUS_OK, {});
    node->script([=](uint8_t, const Bytes &) { return Answer{late, 200ms}; });
    const size_t before = node->handled();
    ::testing::internal::CaptureStdout();
    em.send(4417, frame_of(IB_OP_UNINIT, {}));
    EXPECT_FALSE(em.recv(400)) << "nothing is sent for a late answer";
    EXPECT_TRUE(node->wait_handled(before + 1, 1s)) << "the server did answer, late";
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("CANRD(MID) 0:e0\n\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Peer 1 will NOT post semaphore\n\n"), std::string::npos) << out;

    // The slot went back to free: the next request is answered.
    const Bytes resp = frame_of(IB_STATUS_OK, {});
    node->script([=](uint8_t, const Bytes &) { return Answer{resp}; });
    em.send(4417, frame_of(IB_OP_UNINIT, {}));
    auto got = em.recv(1000);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, resp);
}

// A server that never hands the slot back costs the side its next request too
// (the proxy waits out its rounds and drops it); the one after is served.
TEST_F(Udp4Proxy, UnansweredRequestCostsTheNextOne) {
    RawSocket em(IB_PORT_EM);
    ASSERT_TRUE(em.bound());
    node->script([=](uint8_t, const Bytes &) { return Answer{}; });
    ::testing::internal::CaptureStdout();
    em.send(4417, frame_of(IB_OP_UNINIT, {}));
    EXPECT_FALSE(em.recv(300));
    const Bytes resp = frame_of(IB_STATUS_OK, {});
    node->script([=](uint8_t, const Bytes &) { return Answer{resp}; });
    em.send(4417, frame_of(IB_OP_UNINIT, {}));
    EXPECT_FALSE(em.recv(300));
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("CANRD(MID) 0:e0\n\n"), std::string::npos) << out;
    EXPECT_NE(out.find("CANWR(START) 0:7\n\n"), std::string::npos) << out;
    em.send(4417, frame_of(IB_OP_UNINIT, {}));
    auto got = em.recv(1000);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, resp);
}

// Datagrams that carry no request from a side are dropped and the proxy goes on.
TEST_F(Udp4Proxy, EmptyAndForeignDatagramsAreDropped) {
    RawSocket em(IB_PORT_EM);
    ASSERT_TRUE(em.bound());
    RawSocket other_node(IB_PORT_EM_PROXY + 0x42); // inside the node range: not a side
    ASSERT_TRUE(other_node.bound());
    RawSocket last_node(IB_PORT_EM_PROXY + 255); // the range's last port: still not a side
    ASSERT_TRUE(last_node.bound());
    const Bytes resp = frame_of(IB_STATUS_OK, {});
    node->script([=](uint8_t, const Bytes &) { return Answer{resp}; });
    ::testing::internal::CaptureStdout();
    em.send(4417, {});
    other_node.send(4417, frame_of(IB_OP_DIRTY, {}));
    last_node.send(4417, frame_of(IB_OP_DIRTY, {}));
    EXPECT_FALSE(other_node.recv(200));
    EXPECT_FALSE(last_node.recv(0));
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("CANWR(START) 0:3\n\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("CANRD(MID)"), std::string::npos) << "an empty datagram starts no exchange\n"
                                                         << out;
    EXPECT_FALSE(em.recv(0)) << "no answer to an empty datagram";
    EXPECT_TRUE(node->seen().empty()) << "neither reached the server";

    em.send(4417, frame_of(IB_OP_UNINIT, {}));
    auto got = em.recv(1000);
    ASSERT_TRUE(got) << "the proxy still serves";
    EXPECT_EQ(got->first, resp);
}

TEST(Udp4Medium, SideProgramAcceptsOnlyNodePorts) {
    SideMedium em(IB_PORT_EM, IB_PORT_EM_PROXY);
    ASSERT_EQ(em.rc, 0);
    struct {
        uint16_t from;
        int32_t rc;
        uint8_t peer;
    } cases[] = {
        {4351, INFOBLOCK_OS_DROPPED, 255},
        {4352, 0, 0},
        {4352 + 0x45, 0, 0x45},
        {4352 + 255, 0, 255},
        {4352 + 256, INFOBLOCK_OS_DROPPED, 255},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.from);
        RawSocket s(c.from);
        ASSERT_TRUE(s.bound());
        s.send(IB_PORT_EM, {0xAB, 0xCD});
        uint8_t peer = 0;
        Bytes got;
        EXPECT_EQ(em.receive(&peer, &got, 1000), c.rc);
        EXPECT_EQ(peer, c.peer);
        if (c.rc == 0) {
            EXPECT_EQ(got, (Bytes{0xAB, 0xCD}));
        }
    }
}

TEST(Udp4Medium, ReplyAnswersEachDatagramOnce) {
    SideMedium em(IB_PORT_EM, IB_PORT_EM_PROXY);
    ASSERT_EQ(em.rc, 0);
    const uint8_t b[1] = {1};
    RawSocket node_port(IB_PORT_EM_PROXY + 0x46);
    ASSERT_TRUE(node_port.bound());
    ASSERT_EQ(em.transmit(0x46, {9, 9}), 0);
    auto got = node_port.recv(1000);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->second, IB_PORT_EM) << "sent from the side's own port";
    EXPECT_EQ(iUdp4Medium.reply(&em.medium, 0, b, 1), INFOBLOCK_OS_TIMEOUT)
        << "no datagram received since the transmit";

    node_port.send(IB_PORT_EM, {7});
    uint8_t peer = 0;
    Bytes in;
    ASSERT_EQ(em.receive(&peer, &in, 1000), 0);
    EXPECT_EQ(iUdp4Medium.reply(&em.medium, 0, b, 1), 0);
    EXPECT_EQ(iUdp4Medium.reply(&em.medium, 0, b, 1), INFOBLOCK_OS_TIMEOUT);
    got = node_port.recv(1000);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, Bytes{1});
    EXPECT_FALSE(node_port.recv(50)) << "answered once";
}

// A datagram that was queued before a transmit cannot answer it (a repeated or
// late answer): the side's receive hands it out as stale, whoever sent it, and
// what comes after the transmit as received.
TEST(Udp4Medium, SideTellsWhatCameBeforeItsTransmit) {
    SideMedium em(IB_PORT_EM, IB_PORT_EM_PROXY);
    ASSERT_EQ(em.rc, 0);
    RawSocket a(IB_PORT_EM_PROXY + 0x41), b(IB_PORT_EM_PROXY + 0x42);
    ASSERT_TRUE(a.bound() && b.bound());
    uint8_t peer = 0;
    Bytes got;
    a.send(IB_PORT_EM, {1});
    ASSERT_EQ(em.receive(&peer, &got, 1000), 0) << "nothing was sent yet";

    for (RawSocket *before : {&a, &b}) {
        SCOPED_TRACE(before == &a ? "from the addressed node" : "from another node");
        before->send(IB_PORT_EM, {2});
        pollfd p{em.medium.socket, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 5000), 1) << "queued, and so stamped, before the transmit";
        ASSERT_EQ(em.transmit(0x41, {9}), 0);
        ASSERT_TRUE(a.recv(1000));
        a.send(IB_PORT_EM, {4});
        EXPECT_EQ(em.receive(&peer, &got, 1000), INFOBLOCK_OS_STALE);
        EXPECT_EQ(peer, before == &a ? 0x41 : 0x42);
        EXPECT_EQ(got, Bytes{2});
        EXPECT_EQ(em.receive(&peer, &got, 1000), 0);
        EXPECT_EQ(peer, 0x41);
        EXPECT_EQ(got, Bytes{4});
    }
}

TEST(Udp4Medium, IdleReceiveTimesOut) {
    SideMedium em(IB_PORT_EM, IB_PORT_EM_PROXY);
    ASSERT_EQ(em.rc, 0);
    uint8_t peer = 0;
    Bytes got;
    EXPECT_EQ(em.receive(&peer, &got, 0), INFOBLOCK_OS_TIMEOUT);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(em.receive(&peer, &got, 90), INFOBLOCK_OS_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 85ms) << "waited for the time-out";
}

// The wait of one receive must not stay with the socket: a later, longer wait
// (or one without limit) still gets a datagram that comes after the first
// wait's time-out; a wait of 0 takes what is queued and says when nothing is.
TEST(Udp4Medium, EachReceiveWaitsAsLongAsItAsks) {
    SideMedium em(IB_PORT_EM, IB_PORT_EM_PROXY);
    ASSERT_EQ(em.rc, 0);
    RawSocket node(IB_PORT_EM_PROXY + 0x41);
    ASSERT_TRUE(node.bound());
    uint8_t peer = 0;
    Bytes got;
    for (uint32_t longer : {1000u, IB_UDP_FOREVER}) {
        SCOPED_TRACE(longer);
        EXPECT_EQ(em.receive(&peer, &got, 20), INFOBLOCK_OS_TIMEOUT);
        std::thread later([&] {
            std::this_thread::sleep_for(200ms);
            node.send(IB_PORT_EM, {0x11});
        });
        EXPECT_EQ(em.receive(&peer, &got, longer), 0) << "the 20 ms wait carried over";
        later.join();
        EXPECT_EQ(got, Bytes{0x11});
    }
    node.send(IB_PORT_EM, {0x22});
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(em.receive(&peer, &got, 0), 0) << "a queued datagram is taken without waiting";
    EXPECT_EQ(got, Bytes{0x22});
    EXPECT_EQ(em.receive(&peer, &got, 0), INFOBLOCK_OS_TIMEOUT);
}

// The node addresses sides by number and other nodes by id.
TEST(Udp4Medium, DestinationPorts) {
    udp4_medium_t n{};
    n.port = IB_PORT_EM_PROXY;
    n.stride = IB_PORT_STRIDE;
    n.server = 1;
    EXPECT_EQ(udp4_destination_port(&n, 1), 4096);
    EXPECT_EQ(udp4_destination_port(&n, 2), 4608);
    EXPECT_EQ(udp4_destination_port(&n, 0x42), 4352 + 0x42);
    n.port = IB_PORT_NODE_DOORBELL;
    EXPECT_EQ(udp4_destination_port(&n, 1), 5888);
    EXPECT_EQ(udp4_destination_port(&n, 2), 6400);
    udp4_medium_t s{};
    s.port = IB_PORT_CLIENT;
    s.stride = IB_PORT_CLIENT_PROXY;
    EXPECT_EQ(udp4_destination_port(&s, 0x41), 4929);
    EXPECT_EQ(udp4_destination_port(&s, 1), 4865) << "a side program addresses node ids only";
}

}  // namespace
