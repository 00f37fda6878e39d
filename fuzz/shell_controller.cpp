// The controller's shell commands on arbitrary lines, on a node that has
// started (its sockets are bound to node id 0x7f's ports; scripts/fuzz runs it
// in a network namespace of its own where it can). IBSET of a plain storage
// block with hex or text content must store exactly what the words say.
//
// Input: one shell line.

#include <cstdio>
#include <cstring>

#include "canmic_blocks.h"
#include "infoblockss.h"
#include "shell_line.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::capture_output("shell-controller");
    infoblock_nodeid = 0x7f;
    startInfoBlocks(&canmic_request_hooks);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static InputLine line;
    fuzz::split(&line, data, size);
    fuzz::trim_output();
    long before = fuzz::output_end();
    // IBHANG would only slow the server thread down, IBWAIT the fuzzer.
    if (!fuzz::run(&line, infoblock_commands, infoblock_command_count, {"IBHANG", "IBWAIT"}))
        return 0;
    if (strcmp(line.Words[0], "IBSET") != 0 || line.NumWords < 4)
        return 0;
    unsigned long block = strtoul(line.Words[1], nullptr, 10) & 0xff;
    if (block < 20 || block > 30) // plain storage, no custom behaviour
        return 0;
    uint8_t want[64] = {}, got[64] = {};
    long content = fuzz::reference_content(line.Words[2], line.Words[3], want);
    if (content < 0) {
        fuzz::check(fuzz::output_since(before).find("Usage: IBSET") != std::string::npos,
                    "bad content is refused with the usage line");
        return 0;
    }
    size_t n = size_t(content);
    // A full pool refuses the write ("ERROR: 13."); only a write that went
    // through can be checked.
    if (!fuzz::has_line(fuzz::output_since(before), "OK."))
        return 0;
    uint8_t len = sizeof got;
    fuzz::check(readInfoBlock(uint8_t(block), got, &len) == 0, "block readable");
    if (n == 0)
        return 0; // an empty write stores nothing; the block keeps what it had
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
    fuzz::check(len >= n && memcmp(got, want, n) == 0, "IBSET stores what its words say");
    return 0;
}
