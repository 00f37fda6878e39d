/*
 * Runs one child program and collects its output. launch() forks, execs and sets in_, out_fd_ and
 * err_fd_ for the chosen mode, leaving -1 where a mode has no such descriptor. From then on
 * expect(), drain(), wait_end() and wait_exit() read through pump(), which appends to out_ while
 * mark_ moves along it. reap_nohang() and kill() collect the exit status and set reaped_, after
 * which the pid is neither waited for nor signalled again.
 */
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

// Never negative, because poll() takes a negative time-out as no limit.
int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

void close_fd(int &fd) {
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// In the child, before exec: a test that crashes or is killed by its time-out
// takes its programs with it.
void die_with(pid_t parent) {
    // The signal comes only for a parent that ends after this call. One that ended before it has
    // already been replaced, which the getppid() check catches.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent)
        _exit(127);
}

}  // namespace

ChildProcess::~ChildProcess() { kill(); }

bool ChildProcess::start(const std::vector<std::string> &argv, Io io,
                         const std::vector<std::string> &env) {
    if (io == Io::Log)
        return false; // start_logged() names the file
    return launch(argv, io, env);
}

bool ChildProcess::start_logged(const std::vector<std::string> &argv, const std::string &log,
                                const std::vector<std::string> &env) {
    log_ = log;
    return launch(argv, Io::Log, env);
}

bool ChildProcess::launch(const std::vector<std::string> &argv, Io io,
                          const std::vector<std::string> &env) {
    // One object serves one child: pid_ stays set after the reaping, so a second launch is
    // refused.
    if (argv.empty() || pid_ > 0)
        return false;
    // A child that died must not kill the test through its pipe.
    signal(SIGPIPE, SIG_IGN);
    const pid_t parent = getpid();
    // The strings and pointer arrays for exec are built before the fork: with other threads in the
    // test, the child could find the heap locked by one of them.
    std::vector<std::string> envs;
    for (char **e = environ; *e; e++)
        envs.emplace_back(*e);
    for (const auto &e : env)
        envs.push_back(e);
    std::vector<char *> cargv, cenv;
    for (const auto &a : argv)
        cargv.push_back(const_cast<char *>(a.c_str()));
    cargv.push_back(nullptr);
    for (const auto &e : envs)
        cenv.push_back(const_cast<char *>(e.c_str()));
    cenv.push_back(nullptr);

    terminal_ = io == Io::Terminal;
    if (terminal_) {
        int master = -1;
        struct winsize ws = {};
        ws.ws_row = 40;
        ws.ws_col = 160;
        pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
        if (pid < 0)
            return false;
        if (pid == 0) {
            die_with(parent);
            execvpe(cargv[0], cargv.data(), cenv.data());
            _exit(127);
        }
        pid_ = pid;
        in_ = master;
        out_fd_ = master;
    } else if (io == Io::Log) {
        int inp[2];
        // Close-on-exec keeps the test's write end out of the child, which would otherwise hold
        // its own input open and never see its end. dup2() makes copies without the flag.
        if (pipe2(inp, O_CLOEXEC))
            return false;
        pid_t pid = fork();
        if (pid < 0) {
            ::close(inp[0]);
            ::close(inp[1]);
            return false;
        }
        if (pid == 0) {
            die_with(parent);
            int out = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            // A log that cannot be opened shows as exit status 127, not as false from
            // start_logged().
            if (out < 0)
                _exit(127);
            dup2(inp[0], 0);
            dup2(out, 1);
            dup2(out, 2);
            execvpe(cargv[0], cargv.data(), cenv.data());
            _exit(127);
        }
        ::close(inp[0]);
        pid_ = pid;
        in_ = inp[1];
        // out_fd_ stays -1, so pump() reports the end of output at once in this mode.
        return true;
    } else {
        int inp[2], outp[2], errp[2];
        if (pipe2(inp, O_CLOEXEC) || pipe2(outp, O_CLOEXEC) || pipe2(errp, O_CLOEXEC))
            return false;
        pid_t pid = fork();
        if (pid < 0)
            return false;
        if (pid == 0) {
            die_with(parent);
            dup2(inp[0], 0);
            dup2(outp[1], 1);
            dup2(errp[1], 2);
            execvpe(cargv[0], cargv.data(), cenv.data());
            _exit(127);
        }
        ::close(inp[0]);
        ::close(outp[1]);
        ::close(errp[1]);
        pid_ = pid;
        in_ = inp[1];
        out_fd_ = outp[0];
        err_fd_ = errp[0];
    }
    // pump() reads until nothing is left, and without this its last read would block.
    fcntl(out_fd_, F_SETFL, fcntl(out_fd_, F_GETFL) | O_NONBLOCK);
    if (err_fd_ >= 0)
        fcntl(err_fd_, F_SETFL, fcntl(err_fd_, F_GETFL) | O_NONBLOCK);
    return true;
}

bool ChildProcess::running() {
    reap_nohang();
    return pid_ > 0 && !reaped_;
}

bool ChildProcess::send(std::string_view text) {
    if (in_ < 0)
        return false;
    while (!text.empty()) {
        ssize_t n = ::write(in_, text.data(), text.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        text.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

void ChildProcess::close_input() {
    if (terminal_) {
        // The terminal takes this as end of input only in canonical mode and at the start of a
        // line; closing in_ would also end the reading.
        send("\x04");
        return;
    }
    close_fd(in_);
}

// Reads what is available, waiting at most timeout_ms for the first bytes.
// False at end of output.
bool ChildProcess::pump(int timeout_ms) {
    if (out_fd_ < 0)
        return false;
    struct pollfd p = {out_fd_, POLLIN, 0};
    int r = poll(&p, 1, timeout_ms);
    if (r <= 0)
        return true;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(out_fd_, buf, sizeof(buf));
        if (n > 0) {
            out_.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return true;
        // 0 on a pipe, EIO on a terminal whose other end is gone.
        if (terminal_)
            in_ = -1;
        // On a terminal in_ was the same descriptor, so it is cleared first and nothing writes to
        // a closed number.
        close_fd(out_fd_);
        return false;
    }
}

bool ChildProcess::expect(std::string_view needle, int timeout_ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // Searched before reading, since an earlier pump() may have brought the text already.
        // Starting from mark_ each time also finds a needle split over two reads.
        size_t at = out_.find(needle, mark_);
        if (at != std::string::npos) {
            mark_ = at + needle.size();
            return true;
        }
        int left = remaining_ms(deadline);
        if (left == 0)
            return false;
        // The last bytes may arrive together with the end of output; then the next round finds the
        // needle and moves the mark.
        if (!pump(left > 50 ? 50 : left) && out_.find(needle, mark_) == std::string::npos)
            return false;
    }
}

void ChildProcess::drain(int ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (remaining_ms(deadline) > 0)
        if (!pump(remaining_ms(deadline)))
            break;
}

std::string ChildProcess::error_output() {
    if (err_fd_ >= 0) {
        char buf[4096];
        for (;;) {
            ssize_t n = ::read(err_fd_, buf, sizeof(buf));
            if (n > 0) {
                err_.append(buf, static_cast<size_t>(n));
                continue;
            }
            if (n == 0)
                close_fd(err_fd_);
            break;
        }
    }
    return err_;
}

void ChildProcess::reap_nohang() {
    if (pid_ <= 0 || reaped_)
        return;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        status_ = status;
    }
}

bool ChildProcess::wait_end(int timeout_ms) {
    if (pid_ <= 0)
        return false;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        reap_nohang();
        if (reaped_)
            return true;
        if (remaining_ms(deadline) == 0)
            return false;
        // Keep reading so that a child blocked on a full pipe can go on.
        if (!pump(10))
            usleep(10000);
    }
}

int ChildProcess::wait_exit(int timeout_ms) {
    if (!wait_end(timeout_ms)) {
        kill();
        return -1;
    }
    // The child is gone: read what it left in the pipe, up to the end of output.
    auto until = Clock::now() + std::chrono::milliseconds(1000);
    // Limited to 1 s, as a process the child left behind may hold the pipe open.
    while (remaining_ms(until) > 0 && pump(50)) {
    }
    error_output();
    return status();
}

int ChildProcess::status() const {
    // Exit code 3 gives 3, SIGTERM (15) gives 128 + 15 = 143. Call it only once reaped_ is set:
    // the initial status_ of 0 would read as exit code 0.
    if (WIFEXITED(status_))
        return WEXITSTATUS(status_);
    if (WIFSIGNALED(status_))
        return 128 + WTERMSIG(status_);
    return -1;
}

int ChildProcess::stop(int sig, int grace_ms) {
    // A child that already ended keeps its own status, and its pid, which may have been reused,
    // gets no signal.
    reap_nohang();
    if (pid_ <= 0)
        return -1;
    if (reaped_)
        return status();
    ::kill(pid_, sig);
    return wait_exit(grace_ms);
}

void ChildProcess::kill() {
    if (pid_ > 0 && !reaped_) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        if (waitpid(pid_, &status, 0) == pid_) {
            reaped_ = true;
            status_ = status;
        }
    }
    // Both hold the same number on a terminal, which must be closed once.
    if (in_ != out_fd_)
        close_fd(in_);
    in_ = -1;
    close_fd(out_fd_);
    close_fd(err_fd_);
}
