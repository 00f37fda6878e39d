// A running ibcontroller driven through its shell, and a management side that
// talks to nodes over UDP, for the end-to-end tests of the controller.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "child_process.h"

using ib_bytes = std::vector<uint8_t>;

class ControllerNode {
public:
    // Starts `program -n <id in hex>` plus `extra` and waits until start-up is complete.
    bool start(const std::string &program, uint8_t id, const std::vector<std::string> &extra = {});

    // Runs one shell line and returns what it printed, fenced by a trailing IBDBG
    // (whose own line is not part of the result).
    std::string run(const std::string &line, int timeout_ms = 5000);

    // The pool content of a block as IBCGET shows it (plain storage, no hooks).
    ib_bytes stored(uint8_t block);

    ChildProcess proc;
    uint8_t id = 0;
};

// Hex bytes of the first dump after `label` in `text`.
ib_bytes parse_dump(const std::string &text, const std::string &label);

// One UDP socket on 127.0.0.1 acting as a side program. A node's EM proxy takes
// any source port below 4352 for side 1 and any above its range for side 2, so
// a test need not hold the side programs' own ports (4096, 5120).
class UdpSide {
public:
    ~UdpSide();
    // side 1: bound to `port` (below 4352), talks to the EM proxies 4352 + id;
    // side 2: bound to `port` (0 for any), talks to the CLIENT proxies 4864 + id.
    bool open(uint8_t side, uint16_t port);
    // Sends a request (opcode + fields, CRC added) to node `id` and returns the
    // response datagram, or nothing after `timeout_ms`.
    ib_bytes transact(uint8_t id, uint8_t opcode, const ib_bytes &fields, int timeout_ms = 1000);
    // STARTINIT and STOPINIT; true when both were answered with status 0.
    bool handshake(uint8_t id);

private:
    int fd_ = -1;
    uint8_t side_ = 0;
};
