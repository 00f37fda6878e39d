/*
 * Drives an agent through its console: up starts it and waits for the init message, while cmd and
 * run send a line and wait for given text. Both call skip before sending, and plain filters log
 * lines out of captured output.
 */
#include "agent_process.h"

#include <cstdio>
#include <sstream>

bool AgentProcess::up(const std::string &program, bool client,
                      const std::vector<std::string> &extra) {
    std::vector<std::string> argv = {program};
    if (client)
        argv.push_back("-c");
    argv.insert(argv.end(), extra.begin(), extra.end());
    return start(argv, Io::Pipe) && expect("Infoblock daemon init complete", 5000);
}

bool AgentProcess::cmd(const std::string &line, const std::string &needle, int timeout_ms) {
    skip();
    send(line + "\n");
    return expect(needle, timeout_ms);
}

std::string AgentProcess::run(const std::string &line, const std::string &end, int timeout_ms) {
    skip();
    // Taken before sending, so the result starts with what this command brings. A time-out is not
    // reported; the caller gets whatever has arrived.
    size_t from = output().size();
    send(line + "\n");
    expect(end, timeout_ms);
    return output().substr(from);
}

std::string plain(const std::string &out) {
    std::istringstream in(out);
    std::string line, kept;
    while (std::getline(in, line)) {
        unsigned tid = 0, ts = 0;
        char colon = 0;
        // Drops lines such as "12:345:text"; "12:345 text" lacks the second colon and is kept.
        if (sscanf(line.c_str(), "%5u:%10u%c", &tid, &ts, &colon) == 3 && colon == ':')
            continue;
        kept += line + "\n";
    }
    return kept;
}
