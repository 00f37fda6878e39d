// The management side program: start-up of the client for the side it plays,
// the entry that handshakes one node, and the infoblock shell commands.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cli.h"
#include "client.h"

constexpr int IB_AGENT_NODES = 12; // node ids 'A' to 'L'

extern "C" {
// The side played: 1 (EM, the default) or 2 (CLIENT).
extern int32_t infoblock_side;

// Banners, infoBlocksStart, the shell; then sleeps for ever.
void infoblock_daemon_main();

// Adapts the size table to infoblock_side and wires handlers, medium, doorbell
// and client; starts the client thread. Failures are fatal.
void infoBlocksStart();

// Handshakes node `id` under the main mutex: 0, or -1 for an unknown node or a
// failed handshake.
int32_t infoBlocksHandshake(uint8_t id);

int cmd_ibstat(InputLine *line);
int cmd_ibset(InputLine *line);
int cmd_ibget(InputLine *line);
int cmd_ibfruget(InputLine *line);
int cmd_ibhandshake(InputLine *line);
int cmd_ibuninit(InputLine *line);
int cmd_ibstartinit(InputLine *line);
int cmd_ibstopinit(InputLine *line);
int cmd_ibread(InputLine *line);
int cmd_ibwrite(InputLine *line);
int cmd_ibowner(InputLine *line);
int cmd_iboccupied(InputLine *line);
int cmd_ibcoccupied(InputLine *line);
int cmd_ibcset(InputLine *line);
int cmd_ibcget(InputLine *line);
int cmd_ibdbg(InputLine *line);
int cmd_ibrwtest(InputLine *line);
int cmd_ibexpect(InputLine *line);
}

// The command table handed to the shell: the "Infoblocks" heading, the
// seventeen commands, then IBEXPECT and IBWAIT.
constexpr int32_t IB_AGENT_COMMANDS = 20;
extern const cli_command infoblocksc_commands[IB_AGENT_COMMANDS];

// Bounds of IBRWTEST's numbers: a day at most, iterations of a minute at most.
constexpr uint64_t IB_RWTEST_TOTAL_MAX_S = 86400;
constexpr uint64_t IB_RWTEST_ITERATION_MAX_MS = 60000;
constexpr uint64_t IB_RWTEST_COUNT_MAX = 100000;

// Fills `table` (256 entries) with the size table adapted to `side`: entries
// below -255 are read by both sides and get 256 added; otherwise side 2 sees
// every entry with its sign inverted.
void infoblocksc_side_sizes(int32_t *table, int32_t side);
