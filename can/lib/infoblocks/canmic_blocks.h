// The custom blocks of a controller node: the hooks the request handler calls
// before its plain pool work, the GPIO blocks that drive the board, and the
// self/peer blocks exchanged with the peer node.
#pragma once

#include <cstdint>

#include "canmic_medium.h"
#include "canmic_reqhandler.h"

extern "C" {

// Handed to the request handler's create at start-up.
extern const canmic_reqhandler_hooks canmic_request_hooks;

// The hooks in that table. 0: handled; 10: not custom, do the plain pool work;
// anything else is the status for the side.
int32_t canmic_custom_write(canmic_reqhandler_t *rh, uint8_t block, const uint8_t *buf,
                            uint8_t *bufsiz);
int32_t canmic_custom_read(canmic_reqhandler_t *rh, uint8_t block, uint8_t *buf, uint8_t *bufsiz);
int32_t canmic_custom_fruread(canmic_reqhandler_t *rh, uint32_t offset, uint8_t *buf,
                              uint8_t *bufsiz);
int32_t canmic_custom_set_dirty_flag(canmic_reqhandler_t *rh, uint8_t side, uint8_t block,
                                     uint8_t flag);
int32_t canmic_custom_timeout(canmic_reqhandler_t *rh, uint8_t side);

// Self blocks are queued only once the medium is known.
void set_canmic_medium(canmic_medium_t *medium);

// Uninitialises side 2: with wipe its blocks are dropped; without, block 31 is
// released and marked dirty for side 1.
int32_t canmic_block_uninit(canmic_reqhandler_t *rh, int wipe);

// For board-level code: drive the board from block 1 alone, no merge with block 2.
int32_t canmic_block1_write(canmic_reqhandler_t *rh, uint8_t value, uint8_t mask);
}
