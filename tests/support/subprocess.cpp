/*
 * Runs shell commands and handles files for tests, handing results back as plain values: a failure
 * shows as a non-zero status, an empty string or false. The program check builds on the command
 * runner, and the text poll rereads the whole file on each round.
 */
#include "subprocess.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace ibtest {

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
    // This is the raw wait status: a command that exits with 3 gives 768, not 3.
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
        // Checked only after a read, so a timeout of 0 still looks once.
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::string make_temp_dir(const std::string &tag) {
    const char *base = getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/ib-" + tag + "-XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    // mkdtemp writes the final name over the X's in this buffer.
    buf.push_back('\0');
    if (!mkdtemp(buf.data()))
        return {};
    return buf.data();
}

} // namespace ibtest
