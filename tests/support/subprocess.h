// Starting, feeding and stopping helper processes from tests, and small UDP and
// file helpers for tests that talk to the programs as a peer would.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "crc_oracle.h"
#include "udp.h"

namespace ibtest {

// A child process. Its standard output and error go to `log` (created 0600);
// with `feed`, its standard input is a pipe kept open until close_input().
struct Child {
    pid_t pid = -1;
    int input = -1;
    std::string log;
};

Child spawn(const std::vector<std::string> &argv, const std::string &log, bool feed = true);
// Writes `text` to the child's input; false if the pipe is closed.
bool send_input(Child &c, const std::string &text);
void close_input(Child &c);
// True while the child has not exited (reaps it when it has).
bool alive(Child &c);
// Sends `sig`, waits up to `grace_ms`, then SIGKILLs. Returns the wait status,
// or -1 if the child was already gone.
int stop(Child &c, int sig = 15, int grace_ms = 3000);
// Waits up to `timeout_ms` for the child to exit by itself; its wait status, or -1.
int wait_exit(Child &c, int timeout_ms);

// Runs a shell command, returns its standard output; *status gets the wait status.
std::string run(const std::string &cmd, int *status = nullptr);
bool have_program(const std::string &name);

std::string read_file(const std::string &path);
// Polls `path` until it contains `text` or `timeout_ms` pass.
bool wait_for_text(const std::string &path, const std::string &text, int timeout_ms);
// A fresh directory under the system's temporary directory.
std::string make_temp_dir(const std::string &tag);

} // namespace ibtest
