/*
 * Keeps a simulated board's state in plain globals; no hardware is touched. A reset call only
 * writes a deadline computed from getUpTime(), and the matching pending query compares it with the
 * clock and clears it once passed, so asking also changes state. LED and health setters write the
 * globals that the getters read, while the presence signals and the slot id are constants. The
 * activity stamp feeds infoblock_get_inactivity, which turns it into seconds.
 */
#include "board.h"

#include <cstdio>

#include "result.h"
#include "sys.h"

extern "C" {
uint8_t BoardPower = 1;
uint8_t ActivityDetectEnable = 1;
uint32_t led[3] = {0, 0, 0};
uint8_t BoardHealth[2] = {0, 0};
uint32_t TimeStampReset = 0;
uint32_t TimeStampCpuReset = 0;
uint32_t TimeStampInfoBlockActivity = 0;
}

namespace {

// A deadline counts as pending until the clock reaches it. The 32-bit clock
// wraps (in 49 days, or N times sooner at time scale N), so the deadline is
// held against now as a signed difference, and a deadline once passed is
// forgotten: half a wrap later the difference would turn positive again.
int pending(uint32_t *deadline, uint32_t now) {
    if (*deadline == 0)
        return 0;
    // With deadline 0x10 and now 0xFFFFFFF0 the difference is 32, so a deadline beyond the wrap
    // still counts as pending; a plain comparison would call it expired.
    if (static_cast<int32_t>(*deadline - now) >= 0)
        return 1;
    *deadline = 0;
    return 0;
}

}  // namespace

extern "C" {

int board_reset(int delay) {
    TimeStampReset = getUpTime() + static_cast<uint32_t>(delay);
    printf("Board reset in %d ms (ts %ud)\n", delay, TimeStampReset);
    return 1;
}

int board_cpu_reset(int delay) {
    TimeStampCpuReset = getUpTime() + static_cast<uint32_t>(delay);
    printf("Board CPU reset in %d ms (ts %ud)\n", delay, TimeStampCpuReset);
    return 1;
}

int board_reset_pending(void) {
    uint32_t now = getUpTime();
    // pending() may zero the global, so the value to print is copied first.
    const uint32_t deadline = TimeStampReset;
    int p = pending(&TimeStampReset, now);
    printf("Board reset pending %d TimeStamp %d now %d\n", p, static_cast<int>(deadline),
           static_cast<int>(now));
    return p;
}

int board_cpu_reset_pending(void) {
    uint32_t now = getUpTime();
    const uint32_t deadline = TimeStampCpuReset;
    int p = pending(&TimeStampCpuReset, now);
    printf("Board CPU reset pending %d TimeStampCpu %d now %d\n", p, static_cast<int>(deadline),
           static_cast<int>(now));
    return p;
}

int icm_boardpwr_change(int on, const char *who) {
    printf("Turn Board %s (%s).\n", on ? "on" : "off", who ? who : "");
    BoardPower = static_cast<uint8_t>(on);
    return on;
}

int board_power_is_on(void) { return BoardPower; }

void gpioled_setmode(uint32_t index, uint32_t mode) {
    if (index < sizeof(led) / sizeof(led[0]))
        led[index] = mode;
}

uint32_t gpioled_getmode(uint32_t led_index) {
    // IB_ASSERT takes the failing condition: an index past 2 trips it here, while gpioled_setmode
    // quietly ignores one.
    IB_ASSERT(led_index >= sizeof(led) / sizeof(led[0]));
    return led[led_index];
}

void infoblock_set_led_state(int which, uint8_t state) {
    // A state with no case, such as 1, leaves both LEDs as they were but is still recorded below.
    switch (state) {
    case 0: led[0] = 1; led[1] = 0; break;
    case 2: led[0] = 1; led[1] = 1; break;
    case 3: led[0] = 0; led[1] = 1; break;
    default: break;
    }
    int index = which != 0 ? 1 : 0;
    BoardHealth[index] = state;
    printf("Health[%d] is %d.\n", index, state);
}

uint8_t board_ib_get_icm_health(void) {
    return BoardHealth[0] > BoardHealth[1] ? BoardHealth[0] : BoardHealth[1];
}

void board_calculate_icm_health(void) {}

int board_swap_detect(void) { return 1; }
int board_mate_detect(void) { return 1; }
int board_efuse_pgood(void) { return 1; }
int board_get_slotid(void) { return 3; }

void infoblock_set_activity_timestamp(uint32_t ts, int force) {
    if (force || ActivityDetectEnable)
        TimeStampInfoBlockActivity = ts;
}

uint32_t infoblock_get_activity_timestamp(void) { return TimeStampInfoBlockActivity; }

uint32_t infoblock_get_inactivity(void) {
    uint32_t now = getUpTime();
    // A stamp ahead of the clock, as after a wrap, would make the unsigned difference huge: stamp
    // 5000 at now 2000 would give 4294964 s. The time since zero, 2 s, is returned instead.
    if (TimeStampInfoBlockActivity > now)
        return now / 1000;
    return (now - TimeStampInfoBlockActivity) / 1000;
}

void infoblock_set_activity_detect_enable(uint8_t on) { ActivityDetectEnable = on; }
uint8_t infoblock_get_activity_detect_enable(void) { return ActivityDetectEnable; }
void init_infoblock_activity_detect_mutex(void) {}

void vfan_block_custom_read(void * /*rh*/, uint8_t /*block*/) {}

void mx25l8006e_read_begin(uint32_t /*offset*/) {}
void mx25l8006e_read_data(uint8_t * /*buf*/, uint32_t /*len*/) {}
void mx25l8006e_read_end(void) {}
}
