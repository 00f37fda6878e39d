// A running ibagent driven through its shell on a pipe, for the end-to-end
// tests that put the management side against real or fake nodes.
#pragma once

#include <string>
#include <vector>

#include "child_process.h"

class AgentProcess : public ChildProcess {
public:
    // Starts `program` (with -c for the CLIENT side) plus `extra` and waits
    // until start-up is complete.
    bool up(const std::string &program, bool client, const std::vector<std::string> &extra = {});
    // Types a line and waits for `needle` in what it prints.
    bool cmd(const std::string &line, const std::string &needle, int timeout_ms = 3000);
    // Types a line and returns all it printed until `end` appeared.
    std::string run(const std::string &line, const std::string &end = "OK\n", int timeout_ms = 3000);
};

// The output without its trace lines (those with the thread id and time stamp prefix).
std::string plain(const std::string &out);
