// The agent's shell commands on arbitrary lines, limited to those that stay
// local while no node is up (cache commands, refusals of UNINITIALIZED nodes).
// IBCSET must put exactly what its words say into the cache. The agent binds
// its side's ports; scripts/fuzz runs it in a network namespace where it can.
//
// Input: one shell line.

#include <cstdio>
#include <cstring>

#include "infoblocksc.h"
#include "shell_line.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::capture_output("shell-agent");
    infoBlocksStart();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static InputLine line;
    fuzz::split(&line, data, size);
    fuzz::trim_output();
    long set_from = fuzz::output_end();
    // These talk to nodes and wait for their time-outs, or run for seconds.
    if (!fuzz::run(&line, infoblocksc_commands, IB_AGENT_COMMANDS,
                   {"IBHANDSHAKE", "IBSTARTINIT", "IBSTOPINIT", "IBREAD", "IBWRITE", "IBOWNER",
                    "IBOCCUPIED", "IBFRUGET", "IBRWTEST", "IBDBG", "IBWAIT"}))
        return 0;
    if (strcmp(line.Words[0], "IBCSET") != 0 || line.NumWords != 5)
        return 0;
    uint8_t id = uint8_t(strtoul(line.Words[1], nullptr, 16));
    if (id < 0x41 || id > 0x4c)
        return 0;
    uint8_t block = uint8_t(strtoul(line.Words[2], nullptr, 10));
    uint8_t want[64] = {};
    long content = fuzz::reference_content(line.Words[3], line.Words[4], want);
    if (content < 0) {
        fuzz::check(fuzz::output_since(set_from).find("Usage: IBCSET") != std::string::npos,
                    "bad content is refused with the usage line");
        return 0;
    }
    size_t n = size_t(content);
    // A full cache refuses the content ("Error: 16"); only a store that went
    // through can be checked.
    if (!fuzz::has_line(fuzz::output_since(set_from), "OK"))
        return 0;
    // Read the cache back through the shell: IBCGET dumps the bytes as "%02X "
    // groups, 16 to a line, before its closing "OK".
    char cmd[64];
    snprintf(cmd, sizeof cmd, "IBCGET %x %u", id, block);
    static InputLine get;
    fuzz::split(&get, reinterpret_cast<const uint8_t *>(cmd), strlen(cmd));
    long before = fuzz::output_end();
    fuzz::check(fuzz::run(&get, infoblocksc_commands, IB_AGENT_COMMANDS, {}), "IBCGET runs");
    std::string said = fuzz::output_since(before);
    size_t at = said.find("Block ");
    fuzz::check(at != std::string::npos, "IBCGET shows the block");
    if (block == 0)
        return 0; // block 0 is shown decoded, not dumped
    uint8_t got[65] = {};
    unsigned len = 0;
    at = said.find('\n', at);
    while (at != std::string::npos && at + 1 < said.size() && said.compare(at + 1, 2, "OK") != 0) {
        size_t eol = said.find('\n', at + 1);
        std::string row = said.substr(at + 1, (eol == std::string::npos ? said.size() : eol) - at - 1);
        for (size_t i = 0; i + 2 <= row.size() && i < 48 && row[i] != ' ' && len < sizeof got; i += 3)
            got[len++] = uint8_t(strtoul(row.substr(i, 2).c_str(), nullptr, 16));
        at = eol;
    }
    if (n == 0)
        return 0;
    if (len < n || memcmp(got, want, n) != 0) {
        fprintf(stderr, "words:");
        for (int w = 0; w < line.NumWords; w++)
            fprintf(stderr, " [%s]", line.Words[w]);
        fprintf(stderr, "\nwant %zu:", n);
        for (size_t i = 0; i < n; i++)
            fprintf(stderr, " %02x", want[i]);
        fprintf(stderr, "\ngot %u:", len);
        for (size_t i = 0; i < len; i++)
            fprintf(stderr, " %02x", got[i]);
        fprintf(stderr, "\n");
    }
    // A shorter write overwrites the start and keeps the rest of the old content.
    fuzz::check(len >= n && memcmp(got, want, n) == 0, "IBCSET caches what its words say");
    return 0;
}
