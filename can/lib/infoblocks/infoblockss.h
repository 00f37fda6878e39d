// One controller node: start-up of all its modules, the block API through which
// the program reads, writes and marks blocks outside a side's request, and the
// node's shell commands.
#pragma once

#include <cstdint>

#include "canmic_reqhandler.h"
#include "cli.h"

constexpr int32_t INFOBLOCKSS_PERIOD_MS = 5000;  // the server's watchdog period

extern "C" {

// This node's id (option -n); 0 unless given.
extern uint8_t infoblock_nodeid;

// The seed of the node's fault decisions (option --seed).
extern uint32_t infoblock_fault_seed;

// A fault the node starts with (option --fault, repeatable), in the grammar of
// the shell's IBFAULT. False, with *why saying what is wrong, for a rule
// outside the grammar or one too many.
bool infoblock_fault_option(const char *rule, const char **why);

// The node's own shell commands, handed to the shell after its built-ins.
extern const cli_command infoblock_commands[];
extern const int32_t infoblock_command_count;

// Creates and wires the node: main mutex, request handler with `hooks` (null:
// every block is plain storage), CANMIC medium, doorbell, server, the two
// proxies and the peer-block listener. A failing step stops the program.
int32_t startInfoBlocks(const canmic_reqhandler_hooks *hooks);

// The program after its command line: start-up, shell, then sleeps for ever.
[[noreturn]] void infoblock_daemon_main(void);

// The block API. Each answers 13 (INFOBLOCK_OS_TIMEOUT) until start-up has
// finished, and 13 for a failed read or write.
// *bufsiz in: the room in buf; out: the bytes delivered.
int32_t readInfoBlock(uint8_t block, uint8_t *buf, uint8_t *bufsiz);
// A null buffer or a zero length writes nothing and answers 0.
int32_t writeInfoBlock(uint8_t block, const uint8_t *buf, uint8_t bufsiz);
// Marks the block dirty for both sides and rings their doorbells; `arg` is unused.
int32_t dirtyInfoBlock(uint8_t block, void *arg);
// A block that claims to come from node `node`: queued for the server as the
// peer node's block when it carries the peer mark (bit 7 of its first byte)
// and `node` is the configured peer; otherwise ignored with 0. `lock`: whether
// the medium takes its own lock.
int32_t setPeerBlock(uint8_t node, int32_t lock, const uint8_t *buf, uint8_t bufsiz);
}
