// The agent's shell commands on arbitrary lines, limited to those that stay
// local while no node is up (cache commands, refusals of UNINITIALIZED nodes).
// IBCSET must put exactly what its words say into the cache. The agent binds
// its side's ports; scripts/fuzz runs it in a network namespace where it can.
//
// Input: one shell line.

#include <cstdio>
#include <cstring>

#include "client.h"
#include "infoblocksc.h"
#include "shell_line.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (!freopen("/dev/null", "w", stdout))
        return 0;
    infoBlocksStart();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static InputLine line;
    fuzz::split(&line, data, size);
    // These talk to nodes and wait for their time-outs, or run for seconds.
    if (!fuzz::run(&line, infoblocksc_commands, IB_AGENT_COMMANDS,
                   {"IBHANDSHAKE", "IBSTARTINIT", "IBSTOPINIT", "IBREAD", "IBWRITE", "IBOWNER",
                    "IBOCCUPIED", "IBFRUGET", "IBRWTEST", "IBDBG"}))
        return 0;
    if (strcmp(line.Words[0], "IBCSET") != 0 || line.NumWords != 5)
        return 0;
    uint8_t id = uint8_t(strtoul(line.Words[1], nullptr, 16));
    if (id < 0x41 || id > 0x4c)
        return 0;
    uint8_t block = uint8_t(strtoul(line.Words[2], nullptr, 10));
    uint8_t want[64] = {}, got[65] = {};
    size_t n;
    if (line.Words[3][0] == 'x' || line.Words[3][0] == 'X') {
        n = fuzz::reference_hex(line.Words[4], want);
    } else {
        n = strlen(line.Words[4]);
        if (n > 64)
            n = 64;
        memcpy(want, line.Words[4], n);
    }
    client_generic_reqhandler_t *h = iClient.set_handler(infoblocksc_client(), id);
    fuzz::check(h != nullptr, "nodes A to L are known");
    uint8_t len = sizeof got;
    fuzz::check(h->ops->get_block(h->obj, block, got, &len) == 0, "cached block readable");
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
