// What the commands of the zezavu program share: option scanning, files,
// recognising a text by its first word, and loading a dataset.
#ifndef ZEZAVU_TOOLS_CLI_H
#define ZEZAVU_TOOLS_CLI_H

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "zezavu.h"
#include "Catalog.h"
#include "DatasetSource.h"

namespace zezavu_tool {

// Exit statuses.
enum : int { kOk = 0, kFailure = 1, kUsage = 2 };

// Closes a FILE the program opened itself; never stdin or stdout.
struct FileCloser {
    void operator()(FILE* fp) const noexcept {
        if (fp) fclose(fp);
    }
};
using unique_file = std::unique_ptr<FILE, FileCloser>;

// A stream that reads a copy of text. The copy lives as long as the stream.
class TextStream {
public:
    explicit TextStream(const std::string& text);
    TextStream(const TextStream&) = delete;
    TextStream& operator=(const TextStream&) = delete;
    FILE* get() const { return d_fp.get(); }

private:
    std::string d_text;
    unique_file d_fp;
};

// The whole content of a file; "-" is the standard input. Throws Error with
// cannot_read_file when it cannot be read.
std::string read_file(const std::string& path);

// Writes the content of in, from its start, to out; throws Error on a read or
// write failure.
void copy_stream(FILE* in, FILE* out);

// Makes the failure of a write to out (stdout included) an Error, after
// flushing it.
void check_written(FILE* out, const std::string& what);

// What a text holds, judged by its first word ('#' comment lines and blanks
// skipped): DDS text ("Dataset"), DAS text ("Attributes"), a DDX (an XML
// document) or an error object ("Error").
enum class Kind { dds, das, ddx, error, empty, unknown };
Kind kind_of(const std::string& text, std::string* first_word = nullptr);
// "DDS text", "DAS text", "DDX", "error object", ...
const char* kind_name(Kind k);

// The message of an exception on one line (line breaks become blanks).
std::string one_line(const std::string& message);

// Command-line options of one command.
struct OptionSpec {
    const char* name;   // "--ce"
    const char* alias;  // "-o", or nullptr
    bool takes_value;
};

struct Args {
    std::vector<std::pair<std::string, std::string>> options;  // name, value
    std::vector<std::string> operands;
    bool help = false;
    bool has(const std::string& name) const;
    // The last value given for name, or "".
    std::string value(const std::string& name) const;
};

// The limits of the child process that opens a netCDF-4 file first
// (--probe-memory SIZE, --probe-seconds N), for the commands that open data
// files. set_probe_options sets them from args; on a mistake it writes it
// (as usage_error does) and returns false.
extern const OptionSpec kProbeMemoryOption, kProbeSecondsOption;
bool set_probe_options(const std::string& command, const Args& args);

// A size: a number of bytes, or of KiB, MiB, GiB or TiB with K, M, G or T
// after it ("512M", "1.5G", "1GiB"). False when text is none.
bool parse_size(const std::string& text, uint64_t& bytes);

// Scans argv (the words after the command name). "--help"/"-h" sets help;
// "--" ends the options; "-" is an operand. On a mistake, writes it to the
// standard error stream and returns false.
bool scan_args(const std::string& command, const std::vector<std::string>& argv,
               const std::vector<OptionSpec>& specs, Args& args);
// Writes "zezavu COMMAND: message" and the hint to --help to the standard
// error stream; returns kUsage.
int usage_error(const std::string& command, const std::string& message);

// The datasets the program serves: the built-in demo (when demo says so),
// then those of the sources that operands name (files or folders a source
// recognises; links in folders that lead outside them followed when
// follow_links says so). Throws Error naming an operand that no source takes.
zezavu_server::Catalog catalog_of(const std::vector<std::string>& operands, bool demo = true,
                                  bool follow_links = false);

// The dataset in the data file (netCDF or CSV) at path, named after the
// file. Throws Error.
zezavu_server::Dataset file_dataset(const std::string& path);

// A dataset described by DDS text or a DDX (structure_path) and, when
// das_path is not empty, DAS text; it has no values. Throws Error naming the
// file at fault.
zezavu_server::Dataset described_dataset(const std::string& structure_path, const std::string& das_path);

// Reads DDS text or a DDX (text of the given kind) into dds and checks the
// declarations; throws Error.
void read_structure(const std::string& text, Kind kind, zezavu::DDS& dds);

// The commands; each gets the words after its name and returns the exit
// status.
int cmd_describe(const std::string& command, const std::vector<std::string>& argv);
int cmd_data(const std::vector<std::string>& argv);
int cmd_nc(const std::vector<std::string>& argv);
int cmd_decode(const std::vector<std::string>& argv);
int cmd_check(const std::vector<std::string>& argv);
int cmd_convert(const std::vector<std::string>& argv);
int cmd_serve(const std::vector<std::string>& argv);
int cmd_get(const std::vector<std::string>& argv);

}  // namespace zezavu_tool

#endif  // ZEZAVU_TOOLS_CLI_H
