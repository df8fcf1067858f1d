// A netCDF file of a selection, written as the server writes its .nc answers.
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "DataFiles.h"
#include "DemoSource.h"
#include "FileOutput.h"
#include "NetcdfWriter.h"
#include "Serve.h"
#include "cli.h"

namespace zezavu_tool {

using namespace zezavu;

namespace {

// Writes a netCDF file from what a constraint expression selects in a data file or the demo
// dataset, the same way the server builds its .nc answers. cmd_nc checks the options into
// FileOptions: the format, the deflate level, and a request line rebuilt with shell_word for the
// history attribute. It then opens the dataset and wraps it in an Answer of kind nc. The
// NetcdfFormat either returns a FileStream, whose header and then values are written in that
// order, or writes the file itself. Both paths write to FILE.part, which is removed on any failure
// and renamed onto the destination only when no exception was thrown.
const char kNcHelp[] =
    "Usage: zezavu nc [--ce EXPR] [--format nc4|nc3|cdf5] [--deflate N] -o FILE.nc DATAFILE|demo\n"
    "\n"
    "Write what the constraint expression selects from the data file (netCDF or\n"
    "CSV) or the built-in demo dataset as a netCDF file, as a server answers\n"
    "/NAME.nc: dimensions, coordinate variables, attributes, groups, and\n"
    "sequences as CF point data.\n"
    "\n"
    "Options:\n"
    "  --ce EXPR         the constraint expression (default: the whole dataset)\n"
    "  --format FORMAT   nc4: netCDF-4, in the classic model when the selection\n"
    "                    fits it; nc3: netCDF-3 with 64-bit offsets; cdf5:\n"
    "                    netCDF-3 with 64-bit data (unsigned and 64-bit types).\n"
    "                    Default: netCDF-3 where the classic model holds the\n"
    "                    selection and no --deflate is asked, else netCDF-4\n"
    "  --deflate N       compress netCDF-4 variables at level N, 1 to 9 (default 0: none)\n"
    "  -o, --output FILE the file to write (required; replaced when it exists)\n"
    "  -h, --help        show this help\n"
    "\n"
    "Example:\n"
    "  zezavu nc --ce 'sst[0][0:9][0:9]' -o sst.nc demo\n"
    "\n"
    "The file's history attribute starts with a line naming this command.\n";

// An argument as a shell reads it back: quoted when it holds more than
// letters, digits and the few marks file names use.
std::string shell_word(const std::string& a) {
    // An argument is left unquoted only when it is non-empty and every character is in this set.
    // An empty argument becomes '' so that it still reads back as one word.
    if (!a.empty() && a.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-/=:,+@") ==
                          std::string::npos)
        return a;
    std::string q = "'";
    // Inside single quotes only the quote itself is special, so it is closed, escaped and
    // reopened: it's becomes 'it'\''s'.
    for (char c : a) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

}  // namespace

int cmd_nc(const std::vector<std::string>& argv) {
    const std::vector<OptionSpec> specs = {{"--ce", nullptr, true},
                                           {"--format", nullptr, true},
                                           {"--deflate", nullptr, true},
                                           {"--output", "-o", true}};
    Args args;
    if (!scan_args("nc", argv, specs, args)) return kUsage;
    if (args.help) {
        fputs(kNcHelp, stdout);
        return kOk;
    }
    // Exactly one operand is taken: a path, or the demo name.
    if (args.operands.size() != 1) return usage_error("nc", "give one data file, or demo");
    if (args.value("--output").empty()) return usage_error("nc", "give the file to write with -o FILE");
    zezavu_server::FileOptions options;
    const std::string format = args.value("--format");
    if (format == "nc3")
        options.format = zezavu_server::FileOptions::Format::nc3;
    else if (format == "cdf5")
        options.format = zezavu_server::FileOptions::Format::cdf5;
    else if (format == "nc4")
        options.format = zezavu_server::FileOptions::Format::nc4;
    else if (!format.empty())
        return usage_error("nc", "--format takes nc4, nc3 or cdf5");
    const std::string deflate = args.value("--deflate");
    if (!deflate.empty()) {
        // Only a single digit passes, so 10, -1 and 03 are refused. Level 0 is accepted as well.
        if (deflate.size() != 1 || deflate[0] < '0' || deflate[0] > '9')
            return usage_error("nc", "--deflate takes a level from 0 to 9");
        options.deflate = deflate[0] - '0';
    }
    const std::string output = args.value("--output");
    options.request = "zezavu nc";
    // Each argument is requoted so that the history line can be pasted back into a shell as it
    // stands.
    for (const std::string& a : argv) options.request += " " + shell_word(a);
    try {
        const std::string& operand = args.operands[0];
        // Only the exact demo name picks the built-in dataset; any other operand, even a missing
        // path, goes to file_dataset.
        zezavu_server::Dataset ds = operand == zezavu_server::kDemoName
                                        ? zezavu_server::DemoSource().open(zezavu_server::kDemoName)
                                        : file_dataset(operand);
        zezavu_server::Answer answer(std::move(ds), zezavu_server::RequestKind::nc, args.value("--ce"));
        // Written beside the destination and renamed into place, so that a
        // failure leaves no partial file behind.
        const std::string partial = output + ".part";
        try {
            // As a server sends it: streamed where it can be.
            const zezavu_server::NetcdfFormat netcdf;
            // A null stream means this answer is not streamed, so write builds the whole file at
            // the partial path instead.
            if (std::unique_ptr<zezavu_server::FileStream> s = netcdf.stream(answer, options)) {
                std::ofstream out(partial, std::ios::binary | std::ios::trunc);
                s->write_header(out);
                s->write_values(out);
                // Closing first flushes the buffer, so the check below also covers the last bytes.
                // A file that failed to open leaves out failed as well and ends up at the same
                // error.
                out.close();
                if (!out) throw Error(cannot_read_file, "Could not write " + partial + ".");
            }
            else {
                netcdf.write(answer, options, partial);
            }
        }
        catch (...) {
            // Any exception, not only Error, drops the partial file. It is rethrown so that the
            // outer handler reports an Error; anything else leaves cmd_nc.
            remove(partial.c_str());
            throw;
        }
        // On POSIX, rename replaces an existing output in one step, so readers see either the old
        // file or the complete new one.
        if (rename(partial.c_str(), output.c_str()) != 0) {
            remove(partial.c_str());
            throw Error(cannot_read_file, "Could not write " + output + ".");
        }
    }
    catch (const Error& e) {
        // The message is reduced to one line so that the command prints a single stderr line and
        // returns kFailure.
        fprintf(stderr, "zezavu nc: %s\n", one_line(e.get_error_message()).c_str());
        return kFailure;
    }
    return kOk;
}

}  // namespace zezavu_tool
