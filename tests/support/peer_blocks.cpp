/*
 * Copies each block the callback receives into one process-wide list under its lock, then wakes
 * the threads waiting on it.
 */
#include "peer_blocks.h"

namespace ibtest {

Delivered &delivered() {
    static Delivered *d = new Delivered;
    return *d;
}

int32_t record_peer_block(udp4_medium_t *, uint8_t peer, uint8_t *buf, size_t len) {
    Delivered &d = delivered();
    {
        std::lock_guard<std::mutex> g(d.lock);
        d.blocks.emplace_back(peer, std::vector<uint8_t>(buf, buf + len));
    }
    d.cv.notify_all();
    return 0;
}

} // namespace ibtest
