// ibagent: one management side, the EM by default or the CLIENT with -c.
#include <getopt.h>

#include <cstdio>

#include "cli.h"
#include "infoblocksc.h"
#include "sys.h"

namespace {

// Prints this program's own three options itself and leaves the shared ones to
// cli_print_long_options, so a new option of this file needs a line here and an entry in the
// options table in main.
void usage(const char *name) {
    printf("\n\n%s\n\n", name);
    printf("    --help,     -h               This help\n");
    printf("    --verbose,  -v               Verbose\n");
    printf("    --client,   -c               Simulate Client\n");
    cli_print_long_options();
    printf("\n");
}

} // namespace

int main(int argc, char **argv) {
    // Scripts driving the shell through a pipe see every line as it is printed.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // The all-zero last entry must stay last, as getopt_long finds the end of the table by it.
    static const option options[] = {
        {"help", no_argument, nullptr, 'h'},
        {"verbose", no_argument, nullptr, 'v'},
        {"client", no_argument, nullptr, 'c'},
        CLI_SHARED_OPTIONS,
        {nullptr, 0, nullptr, 0},
    };
    uint32_t mode = 0;
    int c;
    while ((c = getopt_long(argc, argv, "hvc", options, nullptr)) != -1) {
        // In the first three cases the second switch is never reached: continue goes on with the
        // next option and return ends the program. Only not_shared leaves this switch by break and
        // falls to the options below.
        switch (cli_shared_option(c, optarg, argv[0], &mode)) {
        case cli_option_step::taken:
            continue;
        case cli_option_step::version_shown:
            return 0;
        case cli_option_step::refused:
            usage(argv[0]);
            return -1;
        case cli_option_step::not_shared:
            break;
        }
        switch (c) {
        case 'h':
            usage(argv[0]);
            return 0;
        case 'v':
            // Takes no argument here, so the level is a fixed 1.
            infoblock_debug.store(1);
            break;
        case 'c':
            infoblock_side = IB_SIDE_CLIENT;
            break;
        // getopt_long returns '?' for an unknown option, which ends up here.
        default:
            usage(argv[0]);
            return -1;
        }
    }
    // Applied once, after the whole command line has been read.
    cli_set_mode(mode);
    printf("%s --help gives run-time options'\n", argv[0]);
    printTimeScale();
    infoblock_daemon_main();
    return 0;
}
