// The zezavu program: the library's server and client paths from the
// command line.
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "access_client.h"
#include "cli.h"
#include "zezavu.h"

namespace {

using zezavu_tool::kOk;
using zezavu_tool::kUsage;

// Printed to stderr with a usage status when no command is given, and to stdout with success for
// --help, -h or help.
const char kUsageText[] =
    "Usage: zezavu COMMAND [OPTIONS] [ARGS]\n"
    "\n"
    "Serve the built-in demo dataset and read what a server sends.\n"
    "\n"
    "Server side:\n"
    "  dds [--ce EXPR]       the declarations (DDS text) of the dataset\n"
    "  das [--ce EXPR]       its attributes (DAS text)\n"
    "  ddx [--ce EXPR]       declarations and attributes in XML (DDX)\n"
    "  data [--ce EXPR]      a data response: declarations, \"Data:\", values\n"
    "  nc --ce EXPR -o FILE DATAFILE|demo\n"
    "                        the selection as a netCDF file\n"
    "HTTP:\n"
    "  serve [DATASETS...]   serve the datasets over HTTP\n"
    "  get URL               fetch a response from a server and print it\n"
    "Access:\n"
    "  passwd FILE USER      set a user's password in a password file\n"
    "  token FILE USER --days N\n"
    "                        make a bearer token for a user\n"
    "Client side:\n"
    "  decode [FILE]         decode a data response and print its values\n"
    "Texts:\n"
    "  check FILE...         check DDS, DAS, DDX or error-object files\n"
    "  convert --to FORMAT FILE...\n"
    "                        DDS and DAS text to a DDX, a DDX to DDS or DAS text\n"
    "  version               the library's version\n"
    "\n"
    "dds, das and ddx describe another dataset with --dds FILE [--das FILE].\n"
    "Run 'zezavu COMMAND --help' for a command's options.\n"
    "\n"
    "Example:\n"
    "  zezavu data --ce 'sst[0][0:4][0:4]' | zezavu decode\n";

// Accepts no options and no operands. --help prints its own text and succeeds, and any operand is
// a usage error.
int cmd_version(const std::vector<std::string>& argv) {
    zezavu_tool::Args args;
    if (!zezavu_tool::scan_args("version", argv, {}, args)) return kUsage;
    if (args.help) {
        fputs("Usage: zezavu version\n\nPrint the library's name, version and build time.\n", stdout);
        return kOk;
    }
    if (!args.operands.empty())
        return zezavu_tool::usage_error("version", "unexpected argument '" + args.operands[0] + "'");
    printf("%s\n", zezavu::nev_version().c_str());
    // The status depends on flushing stdout, so a write that fails, for example to a full disk or
    // a closed pipe, gives a failure status even though printf returned.
    return fflush(stdout) == 0 && !ferror(stdout) ? kOk : zezavu_tool::kFailure;
}

// Hands each command its remaining arguments. dds, das and ddx share cmd_describe, which gets the
// command name to choose which text to produce. --version is an alias for version. An unknown name
// becomes a usage error with an empty command label.
int run(const std::string& cmd, const std::vector<std::string>& rest) {
    if (cmd == "dds" || cmd == "das" || cmd == "ddx") return zezavu_tool::cmd_describe(cmd, rest);
    if (cmd == "data") return zezavu_tool::cmd_data(rest);
    if (cmd == "nc") return zezavu_tool::cmd_nc(rest);
    if (cmd == "decode") return zezavu_tool::cmd_decode(rest);
    if (cmd == "check") return zezavu_tool::cmd_check(rest);
    if (cmd == "convert") return zezavu_tool::cmd_convert(rest);
    if (cmd == "serve") return zezavu_tool::cmd_serve(rest);
    if (cmd == "get") return zezavu_tool::cmd_get(rest);
    if (cmd == "passwd") return zezavu_tool::cmd_passwd(rest);
    if (cmd == "token") return zezavu_tool::cmd_token(rest);
    if (cmd == "version" || cmd == "--version") return cmd_version(rest);
    return zezavu_tool::usage_error("", "unknown command '" + cmd + "'");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fputs(kUsageText, stderr);
        return kUsage;
    }
    const std::string cmd = argv[1];
    if (cmd == "--help" || cmd == "-h" || cmd == "help") {
        fputs(kUsageText, stdout);
        return kOk;
    }
    // Drops the program name and the command, so each command sees only its own arguments.
    const std::vector<std::string> rest(argv + 2, argv + argc);
    // Any command may throw. Library errors and standard exceptions are both reported as "zezavu
    // CMD: message" and turned into the failure status instead of ending the program.
    try {
        return run(cmd, rest);
    }
    catch (const zezavu::Error& e) {
        // The library error's message goes through one_line before it is printed after the command
        // name.
        fprintf(stderr, "zezavu %s: %s\n", cmd.c_str(), zezavu_tool::one_line(e.get_error_message()).c_str());
    }
    catch (const std::exception& e) {
        fprintf(stderr, "zezavu %s: %s\n", cmd.c_str(), e.what());
    }
    // Reached only after one of the handlers above has printed its message.
    return zezavu_tool::kFailure;
}
