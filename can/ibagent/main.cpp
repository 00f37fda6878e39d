// ibagent: one management side, the EM by default or the CLIENT with -c.
#include <getopt.h>

#include <cstdio>

#include "cli.h"
#include "infoblocksc.h"
#include "sys.h"

namespace {

enum long_only : int { OPT_BAIL = 256, OPT_ECHO, OPT_VERSION, OPT_TIME_SCALE };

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
    static const option options[] = {
        {"help", no_argument, nullptr, 'h'},
        {"verbose", no_argument, nullptr, 'v'},
        {"client", no_argument, nullptr, 'c'},
        {"bail", no_argument, nullptr, OPT_BAIL},
        {"echo", no_argument, nullptr, OPT_ECHO},
        {"version", no_argument, nullptr, OPT_VERSION},
        {"time-scale", required_argument, nullptr, OPT_TIME_SCALE},
        {nullptr, 0, nullptr, 0},
    };
    uint32_t mode = 0;
    int c;
    while ((c = getopt_long(argc, argv, "hvc", options, nullptr)) != -1) {
        switch (c) {
        case 'h':
            usage(argv[0]);
            return 0;
        case 'v':
            infoblock_debug.store(1);
            break;
        case 'c':
            infoblock_side = IB_SIDE_CLIENT;
            break;
        case OPT_BAIL:
            mode |= CLI_BAIL;
            break;
        case OPT_ECHO:
            mode |= CLI_ECHO;
            break;
        case OPT_VERSION:
            cli_print_version();
            return 0;
        case OPT_TIME_SCALE:
            if (cli_time_scale(optarg))
                break;
            fprintf(stderr, "%s: --time-scale takes a whole number from 1 to %u, not '%s'\n",
                    argv[0], INFOBLOCK_TIME_SCALE_MAX, optarg);
            [[fallthrough]];
        default:
            usage(argv[0]);
            return -1;
        }
    }
    cli_set_mode(mode);
    printf("%s --help gives run-time options'\n", argv[0]);
    printTimeScale();
    infoblock_daemon_main();
    return 0;
}
