// ibcontroller: one simulated controller node on the loopback bus.
#include <getopt.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "cli.h"
#include "fault_medium.h"
#include "infoblockss.h"
#include "sys.h"

namespace {

// Codes for options without a short letter. OPT_SEED is CLI_OPT_OWN + 1, and both are matched in
// the second switch of main.
enum own_long_only : int { OPT_FAULT = CLI_OPT_OWN, OPT_SEED };

void usage(const char *name) {
    printf("\n\n%s\n\n", name);
    printf("    --help,     -h               This help\n");
    printf("    --verbose,  -v <1|2|3>       Verbose\n");
    printf("    --nodeid,   -n <id>          NodeId\n");
    cli_print_long_options();
    printf("    --fault <rule>               Inject a fault (repeatable), as IBFAULT does:\n");
    printf("                                 %s\n", FAULT_USAGE);
    printf("    --seed <n>                   Seed of the fault decisions (default %u)\n",
           FAULT_SEED_DEFAULT);
    printf("\n");
}

// The null flag pointers make getopt_long return the last field of an entry, which is the value
// the switches in main compare against.
const struct option long_options[] = {
    {"help", no_argument, nullptr, 'h'},
    {"verbose", required_argument, nullptr, 'v'},
    {"nodeid", required_argument, nullptr, 'n'},
    CLI_SHARED_OPTIONS,
    {"fault", required_argument, nullptr, OPT_FAULT},
    {"seed", required_argument, nullptr, OPT_SEED},
    {nullptr, 0, nullptr, 0},
};

}  // namespace

int main(int argc, char **argv) {
    // Scripts that drive the shell through a pipe see each line as it is printed.
    setvbuf(stdout, nullptr, _IOLBF, 0);

    // Every option is read; the last usage or error decides the status.
    bool stop = false;
    // Overwritten by each option that sets stop, while stop itself is never cleared. An unknown
    // option followed by -h therefore exits with 0, and the same two in reverse order exit with
    // 255.
    int rc = 0;
    uint32_t mode = 0;
    uint64_t value = 0;
    int opt;
    // The colons make -v and -n require an argument. If it is missing, getopt_long returns '?' and
    // the default case handles it.
    while ((opt = getopt_long(argc, argv, "hv:n:", long_options, nullptr)) != -1) {
        // Shared options are offered first. Here continue moves on to the next option, while
        // not_shared breaks out to the second switch.
        switch (cli_shared_option(opt, optarg, argv[0], &mode)) {
        case cli_option_step::taken:
            continue;
        case cli_option_step::version_shown:
            stop = true;
            rc = 0;
            continue;
        case cli_option_step::refused:
            usage(argv[0]);
            stop = true;
            rc = -1;
            continue;
        case cli_option_step::not_shared:
            break;
        }
        switch (opt) {
        case 'h':
            usage(argv[0]);
            stop = true;
            rc = 0;
            break;
        case 'v':
            // The limit of INT32_MAX keeps the cast to int32_t below from changing the value.
            if (cli_parse_number(optarg, 10, INT32_MAX, &value)) {
                infoblock_debug.store(static_cast<int32_t>(value));
                break;
            }
            fprintf(stderr, "%s: -v takes a decimal level: %s\n", argv[0], optarg);
            usage(argv[0]);
            stop = true;
            rc = -1;
            break;
        case 'n':
            // Read in base 16, so "-n 10" selects node 16. The limit of 0xFF is what fits the
            // uint8_t.
            if (cli_parse_number(optarg, 16, 0xFF, &value)) {
                infoblock_nodeid = static_cast<uint8_t>(value);
                break;
            }
            fprintf(stderr, "%s: -n takes a hexadecimal node id 0..FF: %s\n", argv[0], optarg);
            usage(argv[0]);
            stop = true;
            rc = -1;
            break;
        case OPT_FAULT:
        // The braces give seed and the other locals their own scope. Without them the jump to the
        // default label would cross their initialisation, which C++ rejects.
        case OPT_SEED: {
            // --seed N is the grammar's "seed N", taken before any fault.
            std::string seed = std::string("seed ") + optarg;
            fault_rule_t rule{};
            const char *why = "";
            bool taken = opt == OPT_FAULT ? infoblock_fault_option(optarg, &why)
                                          : iFaultMedium.parse(seed.c_str(), &rule, &why);
            if (!taken) {
                fprintf(stderr, "%s: --%s '%s': %s\n", argv[0], opt == OPT_FAULT ? "fault" : "seed",
                        optarg, why);
                usage(argv[0]);
                stop = true;
                rc = -1;
            } else if (opt == OPT_SEED) {
                // Only the seed branch hands rule to the parser, so rule.value is read for --seed
                // alone.
                infoblock_fault_seed = rule.value;
            }
            break;
        }
        default:
            usage(argv[0]);
            stop = true;
            rc = -1;
            break;
        }
    }
    // Nothing is started once an option has asked to stop. The mask turns -1 into exit status 255.
    if (stop)
        return rc & 0xFF;

    cli_set_mode(mode);
    printf("%s --help gives run-time options'\n", argv[0]);
    printTimeScale();
    // If this call returns, main runs off its end, which in C++ means status 0.
    infoblock_daemon_main();
}
