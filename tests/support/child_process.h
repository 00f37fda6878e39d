// A program started by a test: its standard input and output through pipes or a
// pseudo-terminal, reading until an expected text appears, and a kill on
// destruction so that no process outlives the test.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

class ChildProcess {
public:
    enum class Io {
        Pipe,     // stdin and stdout are pipes; stderr goes to a pipe of its own
        Terminal, // stdin, stdout and stderr are one pseudo-terminal
    };

    ChildProcess() = default;
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;
    ~ChildProcess();

    // Starts argv[0] (a path) with the environment plus `env` ("NAME=value").
    bool start(const std::vector<std::string> &argv, Io io,
               const std::vector<std::string> &env = {});

    pid_t pid() const { return pid_; }
    bool running();

    // Writes to the child's standard input.
    bool send(std::string_view text);
    // Ends the child's input: closes the pipe, or types Ctrl-D on the terminal.
    void close_input();

    // Reads until `needle` appears in the output after the mark, then moves the
    // mark past it. False when the time runs out or the output ends first.
    bool expect(std::string_view needle, int timeout_ms = 5000);
    // Reads whatever arrives within `ms` milliseconds.
    void drain(int ms);
    // Everything read so far from standard output (and the terminal), and the
    // part after the mark.
    const std::string &output() const { return out_; }
    std::string unread() const { return out_.substr(mark_); }
    // Moves the mark to the end of what has been read.
    void skip() { mark_ = out_.size(); }
    // Standard error (pipe mode only), read so far.
    std::string error_output();

    // Waits for the child to end; its exit status, 128 + signal when killed by a
    // signal, or -1 when it did not end in time (it is then killed).
    int wait_exit(int timeout_ms = 5000);

    // Kills the child (SIGKILL) and reaps it.
    void kill();

private:
    bool pump(int timeout_ms);
    void reap_nohang();

    pid_t pid_ = -1;
    int in_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    bool terminal_ = false;
    bool reaped_ = false;
    int status_ = 0;
    std::string out_;
    std::string err_;
    size_t mark_ = 0;
};
