#include "subprocess.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace ibtest {

Child spawn(const std::vector<std::string> &argv, const std::string &log, bool feed) {
    signal(SIGPIPE, SIG_IGN); // a child that died must not kill the test through its pipe
    Child c;
    c.log = log;
    int fds[2] = {-1, -1};
    if (feed && pipe2(fds, O_CLOEXEC) != 0)
        return c;
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        // A test that crashes or is killed by its time-out takes its programs
        // with it.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(127);
        int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int in = feed ? fds[0] : open("/dev/null", O_RDONLY);
        if (out < 0 || in < 0)
            _exit(127);
        dup2(in, 0);
        dup2(out, 1);
        dup2(out, 2);
        std::vector<char *> args;
        for (const auto &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    if (feed) {
        close(fds[0]);
        if (pid > 0)
            c.input = fds[1];
        else
            close(fds[1]);
    }
    c.pid = pid;
    return c;
}

bool send_input(Child &c, const std::string &text) {
    if (c.input < 0)
        return false;
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(c.input, text.data() + done, text.size() - done);
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

void close_input(Child &c) {
    if (c.input >= 0)
        close(c.input);
    c.input = -1;
}

bool alive(Child &c) {
    if (c.pid <= 0)
        return false;
    int st = 0;
    pid_t r = waitpid(c.pid, &st, WNOHANG);
    if (r == c.pid) {
        c.pid = -1;
        return false;
    }
    return r == 0;
}

int wait_exit(Child &c, int timeout_ms) {
    if (c.pid <= 0)
        return -1;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int st = 0;
        pid_t r = waitpid(c.pid, &st, WNOHANG);
        if (r == c.pid) {
            c.pid = -1;
            close_input(c);
            return st;
        }
        if (r < 0 || std::chrono::steady_clock::now() >= until)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

int stop(Child &c, int sig, int grace_ms) {
    if (c.pid <= 0) {
        close_input(c);
        return -1;
    }
    kill(c.pid, sig);
    int st = wait_exit(c, grace_ms);
    if (st == -1 && c.pid > 0) {
        kill(c.pid, SIGKILL);
        int s = 0;
        waitpid(c.pid, &s, 0);
        c.pid = -1;
        st = s;
    }
    close_input(c);
    return st;
}

std::string run(const std::string &cmd, int *status) {
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) {
        if (status)
            *status = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    int st = pclose(p);
    if (status)
        *status = st;
    return out;
}

bool have_program(const std::string &name) {
    int st = 0;
    run("command -v " + name + " >/dev/null 2>&1", &st);
    return st == 0;
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool wait_for_text(const std::string &path, const std::string &text, int timeout_ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (read_file(path).find(text) != std::string::npos)
            return true;
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::string make_temp_dir(const std::string &tag) {
    const char *base = getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/ib-" + tag + "-XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data()))
        return {};
    return buf.data();
}

} // namespace ibtest
