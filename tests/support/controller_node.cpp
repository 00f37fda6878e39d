/*
 * Drives a controller program through its shell on pipes and, separately, sends request frames to
 * nodes over UDP. run() cuts a command's output out of the stream, between the position before
 * sending and the text printed by a second command typed right after it. stored() passes such
 * output to parse_dump() to get bytes. On the UDP side open() has to come before transact(), as it
 * sets both the socket and the side that picks the destination port.
 */
#include "controller_node.h"

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <sstream>

#include "frame.h"
#include "udp.h"

namespace {
constexpr const char *kFence = "Infoblock Debug is ";
constexpr uint16_t EM_NODE_BASE = 4352;
constexpr uint16_t CLIENT_NODE_BASE = 4864;
}  // namespace

bool ControllerNode::start(const std::string &program, uint8_t node, const std::vector<std::string> &extra) {
    id = node;
    char hex[8];
    snprintf(hex, sizeof hex, "%x", node);
    std::vector<std::string> argv{program, "-n", hex};
    argv.insert(argv.end(), extra.begin(), extra.end());
    if (!proc.start(argv, ChildProcess::Io::Pipe))
        return false;
    return proc.expect("Infoblock daemon init complete", 10000);
}

std::string ControllerNode::run(const std::string &line, int timeout_ms) {
    proc.skip();
    size_t from = proc.output().size();
    if (!proc.send(line + "\nIBDBG\n") || !proc.expect(kFence, timeout_ms))
        return "<no answer>";
    const std::string &out = proc.output();
    // Searched from the saved position, because output() still holds the fences of earlier calls.
    // With from = 500 and the fence at 530, the answer is the 30 bytes between.
    size_t fence = out.find(kFence, from);
    return out.substr(from, fence - from);
}

ib_bytes ControllerNode::stored(uint8_t block) {
    std::string label = "Block " + std::to_string(block) + ":\n";
    return parse_dump(run("IBCGET " + std::to_string(block)), label);
}

ib_bytes parse_dump(const std::string &text, const std::string &label) {
    ib_bytes out;
    size_t at = text.find(label);
    if (at == std::string::npos)
        return out;
    std::istringstream lines(text.substr(at + label.size()));
    std::string l;
    while (std::getline(lines, l)) {
        // A dump line: "XX " columns (48 characters) and 16 characters. Lines of
        // other threads may come in between; anything else ends the dump.
        bool dump = l.size() >= 64 && l[2] == ' ' && isxdigit(static_cast<unsigned char>(l[0]));
        if (!dump) {
            if (l.rfind("Board ", 0) == 0 || l.rfind("***", 0) == 0)
                continue;
            break;
        }
        // A byte takes three characters, so i runs 0, 3, up to 45 and a line gives at most 16
        // bytes. A blank in place of a digit ends a short line.
        for (size_t i = 0; i + 2 < 48 && l[i] != ' '; i += 3)
            out.push_back(static_cast<uint8_t>(std::stoul(l.substr(i, 2), nullptr, 16)));
    }
    return out;
}

UdpSide::~UdpSide() {
    if (fd_ >= 0)
        ::close(fd_);
}

bool UdpSide::open(uint8_t side, uint16_t port) {
    side_ = side;
    fd_ = ibtest::udp_bind(port);
    return fd_ >= 0;
}

ib_bytes UdpSide::transact(uint8_t node, uint8_t opcode, const ib_bytes &fields, int timeout_ms) {
    uint8_t frame[IB_FRAME_MAX];
    size_t len = 0;
    if (ib_frame_request(frame, &len, opcode, fields.data(), fields.size()) != 0)
        return {};
    // Node 5 is reached at port 4352 + 5 = 4357 from side 1 and at 4864 + 5 = 4869 otherwise.
    uint16_t to = static_cast<uint16_t>((side_ == 1 ? EM_NODE_BASE : CLIENT_NODE_BASE) + node);
    ib_bytes rsp;
    if (!ibtest::udp_send(fd_, to, ib_bytes(frame, frame + len)) || !ibtest::udp_recv(fd_, rsp, timeout_ms))
        return {};
    return rsp;
}

bool UdpSide::handshake(uint8_t node) {
    ib_bytes a = transact(node, IB_OP_STARTINIT, {});
    ib_bytes b = transact(node, IB_OP_STOPINIT, {0});
    return !a.empty() && a[0] == 0 && !b.empty() && b[0] == 0;
}
