// The data response, server side (data) and client side (decode).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "DataFiles.h"
#include "DemoSource.h"
#include "Serve.h"
#include "cli.h"

namespace zezavu_tool {

using namespace zezavu;

namespace {

// Opens the response's destination: standard output, or the file.
FILE* open_output(const std::string& path, unique_file& owned) {
    // An empty path or "-" writes to standard output and leaves owned empty, so the fclose in
    // cmd_data applies only to a file opened here.
    if (path.empty() || path == "-") return stdout;
    // The file is opened and truncated before the request is answered, so a failed request still
    // leaves its error object in this file.
    owned.reset(fopen(path.c_str(), "wb"));
    // errno is read straight after fopen fails, so strerror gives fopen's own reason.
    if (!owned) throw Error(cannot_read_file, "Could not open " + path + " for writing: " + strerror(errno));
    return owned.get();
}

const char kDataHelp[] =
    "Usage: zezavu data [--ce EXPR] [-o FILE] [DATAFILE]\n"
    "\n"
    "Answer a data request on the demo dataset, or on the data file DATAFILE\n"
    "(netCDF, CSV or NcML): the declarations of what the constraint expression\n"
    "selects, the line \"Data:\", then the values in XDR.\n"
    "A request that fails is answered with an error object instead (exit status 1).\n"
    "\n"
    "Options:\n"
    "  --ce EXPR         the constraint expression (default: the whole dataset)\n"
    "  -o, --output FILE write the response to FILE instead of standard output\n"
    "  -h, --help        show this help\n"
    "\n"
    "Example:\n"
    "  zezavu data --ce 'sst[0][0:4][0:4]' | zezavu decode\n";

const char kDecodeHelp[] =
    "Usage: zezavu decode [FILE]\n"
    "\n"
    "Read a data response (from FILE, or standard input when FILE is absent or\n"
    "'-'), decode every variable and print its declaration and values.\n"
    "An error object in place of the response is reported with exit status 1.\n"
    "\n"
    "Options:\n"
    "  -h, --help   show this help\n";

}  // namespace

int cmd_data(const std::vector<std::string>& argv) {
    // --dds and --das are scanned only so that they can be refused below with a reason, instead of
    // being reported as unknown options.
    const std::vector<OptionSpec> specs = {
        {"--ce", nullptr, true}, {"--output", "-o", true}, {"--dds", nullptr, true}, {"--das", nullptr, true}};
    Args args;
    if (!scan_args("data", argv, specs, args)) return kUsage;
    if (args.help) {
        fputs(kDataHelp, stdout);
        return kOk;
    }
    if (args.operands.size() > 1) return usage_error("data", "unexpected argument '" + args.operands[1] + "'");
    if (args.has("--dds") || args.has("--das"))
        return usage_error("data",
                           "a dataset described by --dds or --das has declarations but no values; "
                           "only the built-in demo dataset answers data requests");

    const std::string output = args.value("--output");
    try {
        unique_file owned;
        FILE* out = open_output(output, owned);
        Error failure;
        std::unique_ptr<zezavu_server::DatasetSource> source;
        // With an operand, the name is the path's last component. For "data/sst.nc", find_last_of
        // gives 4 and the name is "sst.nc". Without a slash, npos + 1 wraps to 0 and the whole
        // path is used.
        std::string name = zezavu_server::kDemoName;
        if (args.operands.empty()) {
            source.reset(new zezavu_server::DemoSource);
        }
        else {
            const std::string& path = args.operands[0];
            name = path.substr(path.find_last_of('/') + 1);
            source.reset(new zezavu_server::FileSource({path}));
        }
        // answer writes the response to out and returns false when the request failed, filling
        // failure with the reason.
        const bool ok = zezavu_server::answer(*source, name, zezavu_server::RequestKind::data, args.value("--ce"), out,
                                              &failure);
        // The reason is repeated on one line on standard error. Whatever answer wrote to out stays
        // there, and the exit status becomes kFailure.
        if (!ok) fprintf(stderr, "zezavu data: %s\n", one_line(failure.get_error_message()).c_str());
        // The output is checked even after a failed request, so that a write error is not hidden
        // behind the request's failure.
        check_written(out, output.empty() ? std::string("the response") : output);
        // release hands the FILE to fclose, so owned is no longer holding it. A failing close is
        // reported, since buffered bytes may fail only there.
        if (owned && fclose(owned.release()) != 0)
            throw Error(unknown_error, "Could not write " + output + ": " + strerror(errno));
        return ok ? kOk : kFailure;
    }
    catch (const Error& e) {
        // Errors from opening the output, reading a data file, or writing and closing the output
        // end here with status kFailure.
        fprintf(stderr, "zezavu data: %s\n", one_line(e.get_error_message()).c_str());
        return kFailure;
    }
}

int cmd_decode(const std::vector<std::string>& argv) {
    Args args;
    // The empty option list means decode takes nothing but its operand and help.
    if (!scan_args("decode", argv, {}, args)) return kUsage;
    if (args.help) {
        fputs(kDecodeHelp, stdout);
        return kOk;
    }
    if (args.operands.size() > 1) return usage_error("decode", "more than one input file");
    const std::string path = args.operands.empty() ? "-" : args.operands[0];

    try {
        unique_file owned;
        FILE* in = stdin;
        if (path != "-") {
            // The file is opened in binary mode because the values after "Data:" are XDR bytes.
            owned.reset(fopen(path.c_str(), "rb"));
            if (!owned) throw Error(cannot_read_file, "Could not open: " + path + " (" + strerror(errno) + ")");
            in = owned.get();
        }

        // read_data decodes the whole response before anything is printed. An error object in the
        // input surfaces as the ServerError handled below.
        zezavu_server::DataResponse r = zezavu_server::read_data(in);
        DDS& dds = *r.dds;
        // Each top-level variable prints its declaration and values, in the order the response
        // declares them.
        for (DDS::Vars_iter i = dds.var_begin(); i != dds.var_end(); ++i) (*i)->print_val(stdout, "", true);
        check_written(stdout, "the output");
    }
    catch (const zezavu_server::ServerError& e) {
        // The server's error code is shown as an int next to its message.
        fprintf(stderr, "zezavu decode: the server answered with error %d: %s\n", static_cast<int>(e.get_error_code()),
                one_line(e.get_error_message()).c_str());
        return kFailure;
    }
    catch (const Error& e) {
        fprintf(stderr, "zezavu decode: %s\n", one_line(e.get_error_message()).c_str());
        return kFailure;
    }
    catch (const std::exception& e) {
        // Any other standard exception from reading or printing, such as a failed allocation, is
        // still reported with status kFailure.
        fprintf(stderr, "zezavu decode: %s\n", e.what());
        return kFailure;
    }
    return kOk;
}

}  // namespace zezavu_tool
