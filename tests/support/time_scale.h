// A time scale for the length of one test, in process: the scale is set on
// construction, and on destruction put back to 1 with the simulated clock back
// where the real one is, as the other tests expect to find it.
#pragma once

#include <cstdint>

#include "sys.h"

class ScopedTimeScale {
public:
    explicit ScopedTimeScale(uint32_t scale) : offset_(sim_minus_real()) {
        ok_ = infoblock_set_time_scale(scale);
    }
    ~ScopedTimeScale() {
        infoblock_set_time_scale(1);
        infoblock_clock_shift(offset_ - sim_minus_real());
    }
    ScopedTimeScale(const ScopedTimeScale &) = delete;
    ScopedTimeScale &operator=(const ScopedTimeScale &) = delete;
    bool ok() const { return ok_; }

private:
    static int32_t sim_minus_real() {
        uint32_t real = 0;
        iSys.realstamp(&real);
        return static_cast<int32_t>(getUpTime() - real);
    }
    int32_t offset_;
    bool ok_ = false;
};
