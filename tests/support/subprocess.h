// Shell commands, files and temporary directories for the end-to-end tests;
// programs a test drives are ChildProcess (child_process.h).
#pragma once

#include <string>
#include <vector>

namespace ibtest {

// Runs a shell command, returns its standard output; *status gets the wait status.
std::string run(const std::string &cmd, int *status = nullptr);
bool have_program(const std::string &name);

std::string read_file(const std::string &path);
// Polls `path` until it contains `text` or `timeout_ms` pass.
bool wait_for_text(const std::string &path, const std::string &text, int timeout_ms);
// A fresh directory under the system's temporary directory.
std::string make_temp_dir(const std::string &tag);

} // namespace ibtest
