// A recorder of what a node's peer-block callback is handed, for the tests of
// the doorbell paths: the callback takes each block, the test waits for them.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "udp4_medium.h"

namespace ibtest {

struct Delivered {
    std::mutex lock;
    std::condition_variable cv;
    std::vector<std::pair<uint8_t, std::vector<uint8_t>>> blocks; // peer, block
};

// One for the process, never destroyed: a listener thread may call the
// callback up to the process exit.
Delivered &delivered();

// The udp4_callback that records into delivered().
int32_t record_peer_block(udp4_medium_t *medium, uint8_t peer, uint8_t *buf, size_t len);

} // namespace ibtest
