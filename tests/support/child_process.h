// A program started by a test: its standard input and output through pipes or a
// pseudo-terminal, or its output into a log file; reading until an expected
// text appears, and a kill on destruction (or when the test process dies) so
// that no process outlives the test.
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
        Log,      // stdin is a pipe; stdout and stderr go to the log file
    };

    ChildProcess() = default;
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;
    ~ChildProcess();

    // Starts argv[0] (a path, or a name looked up in PATH) with the environment
    // plus `env` ("NAME=value"). The child is killed when the thread that
    // started it ends, so start it from the test's own thread.
    bool start(const std::vector<std::string> &argv, Io io,
               const std::vector<std::string> &env = {});
    // Io::Log: the output goes to `log` (created 0600), read with the file
    // helpers; expect() and output() see nothing.
    bool start_logged(const std::vector<std::string> &argv, const std::string &log,
                      const std::vector<std::string> &env = {});

    pid_t pid() const { return pid_; }
    const std::string &log() const { return log_; }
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
    // Waits up to `timeout_ms` for the child to end by itself; false when it
    // still runs (it is left running).
    bool wait_end(int timeout_ms);

    // Sends `sig`, gives the child `grace_ms` to end, then kills it. Its status
    // as wait_exit() gives it (-1 when it had to be killed or was never started).
    int stop(int sig, int grace_ms = 3000);

    // Kills the child (SIGKILL) and reaps it.
    void kill();

private:
    bool launch(const std::vector<std::string> &argv, Io io, const std::vector<std::string> &env);
    bool pump(int timeout_ms);
    int status() const;
    void reap_nohang();

    pid_t pid_ = -1;
    int in_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    bool terminal_ = false;
    bool reaped_ = false;
    int status_ = 0;
    std::string log_;
    std::string out_;
    std::string err_;
    size_t mark_ = 0;
};
