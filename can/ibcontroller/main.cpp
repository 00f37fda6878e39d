// ibcontroller: one simulated controller node on the loopback bus.
#include <getopt.h>

#include <cstdio>
#include <cstdlib>

#include "infoblockss.h"
#include "sys.h"

namespace {

void usage(const char *name) {
    printf("\n\n%s\n\n", name);
    printf("    --help,     -h               This help\n");
    printf("    --verbose,  -v <1|2|3>       Verbose\n");
    printf("    --nodeid,   -n <id>          NodeId\n");
    printf("\n");
}

const struct option long_options[] = {
    {"help", no_argument, nullptr, 'h'},
    {"verbose", required_argument, nullptr, 'v'},
    {"nodeid", required_argument, nullptr, 'n'},
    {nullptr, 0, nullptr, 0},
};

}  // namespace

int main(int argc, char **argv) {
    // Scripts that drive the shell through a pipe see each line as it is printed.
    setvbuf(stdout, nullptr, _IOLBF, 0);

    // Every option is read; the last usage or error decides the status.
    bool usage_shown = false;
    int rc = 0;
    int opt;
    while ((opt = getopt_long(argc, argv, "hv:n:", long_options, nullptr)) != -1) {
        switch (opt) {
        case 'h':
            usage(argv[0]);
            usage_shown = true;
            rc = 0;
            break;
        case 'v':
            infoblock_debug.store(static_cast<int32_t>(strtol(optarg, nullptr, 10)));
            break;
        case 'n':
            infoblock_nodeid = static_cast<uint8_t>(strtoul(optarg, nullptr, 16) & 0xFF);
            break;
        default:
            usage(argv[0]);
            usage_shown = true;
            rc = -1;
            break;
        }
    }
    if (usage_shown)
        return rc & 0xFF;

    printf("%s --help gives run-time options'\n", argv[0]);
    infoblock_daemon_main();
}
