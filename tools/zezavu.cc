// The zezavu program: the library's server and client paths from the
// command line.
#include <cstdio>
#include <cstring>
#include <string>

#include "zezavu.h"

namespace {

const char kUsage[] =
    "Usage: zezavu COMMAND [OPTIONS]\n"
    "\n"
    "Commands:\n"
    "  version    print the library's version line\n"
    "\n"
    "Run 'zezavu COMMAND --help' for a command's options.\n";

int cmd_version(int argc, char** argv) {
    for (int i = 2; i < argc; ++i) {
        if (!strcmp(argv[i], "--help") || !strcmp(argv[i], "-h")) {
            fputs("Usage: zezavu version\n\nPrint the library's name, version and build time.\n", stdout);
            return 0;
        }
        fprintf(stderr, "zezavu version: unexpected argument '%s'\n", argv[i]);
        return 2;
    }
    printf("%s\n", zezavu::nev_version().c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fputs(kUsage, stderr);
        return 2;
    }
    const std::string cmd = argv[1];
    if (cmd == "--help" || cmd == "-h" || cmd == "help") {
        fputs(kUsage, stdout);
        return 0;
    }
    if (cmd == "version" || cmd == "--version") return cmd_version(argc, argv);
    fprintf(stderr, "zezavu: unknown command '%s'\n%s", cmd.c_str(), kUsage);
    return 2;
}
