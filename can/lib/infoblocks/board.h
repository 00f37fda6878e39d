// The simulated board behind the controller node: power, reset deadlines, LEDs,
// health, presence signals, slot id and the infoblock activity time stamp.
// Names follow the board-support code of a real board. Everything here runs
// under the controller's main mutex and has no lock of its own.
#pragma once

#include <cstdint>

extern "C" {

extern uint8_t BoardPower;                  // 1 on, 0 off
extern uint8_t ActivityDetectEnable;        // activity stamps recorded without force
extern uint32_t led[3];                     // health LEDs 0 and 1, UID LED 2
extern uint8_t BoardHealth[2];              // side 1, other sides; 0..3
extern uint32_t TimeStampReset;             // deadline of the last board reset, 0 = never
extern uint32_t TimeStampCpuReset;          // same for the CPU reset
extern uint32_t TimeStampInfoBlockActivity; // last infoblock activity

// A reset is only a deadline: "pending" until it has passed. Both return 1.
int board_reset(int delay);
int board_cpu_reset(int delay);
int board_reset_pending(void);
int board_cpu_reset_pending(void);

// Returns the requested state, whether or not it changed.
int icm_boardpwr_change(int on, const char *who);
int board_power_is_on(void);

void gpioled_setmode(uint32_t index, uint32_t mode);
uint32_t gpioled_getmode(uint32_t led_index);

// Health 0..3 for side 1 (which == 0) or the other sides; drives the health LEDs.
void infoblock_set_led_state(int which, uint8_t state);
uint8_t board_ib_get_icm_health(void);
void board_calculate_icm_health(void);

int board_swap_detect(void);
int board_mate_detect(void);
int board_efuse_pgood(void);
int board_get_slotid(void);

void infoblock_set_activity_timestamp(uint32_t ts, int force);
uint32_t infoblock_get_activity_timestamp(void);
uint32_t infoblock_get_inactivity(void); // seconds
void infoblock_set_activity_detect_enable(uint8_t on);
uint8_t infoblock_get_activity_detect_enable(void);
void init_infoblock_activity_detect_mutex(void);

void vfan_block_custom_read(void *rh, uint8_t block);

// The FRU serial flash is not simulated.
void mx25l8006e_read_begin(uint32_t offset);
void mx25l8006e_read_data(uint8_t *buf, uint32_t len);
void mx25l8006e_read_end(void);
}
