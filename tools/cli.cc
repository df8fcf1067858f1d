// Option scanning, files and text recognition shared by the commands.
#include "cli.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "DataFiles.h"
#include "netcdf/Probe.h"

namespace zezavu_tool {

using zezavu::Error;

// d_text is declared before d_fp, so the copy exists before fmemopen points into it. The stream is
// closed before the buffer is freed. Copying is deleted because a copy would share the stream but
// not the buffer.
TextStream::TextStream(const std::string& text) : d_text(text) {
    // fmemopen refuses an empty buffer; an empty temporary file reads the same.
    if (d_text.empty())
        d_fp.reset(tmpfile());
    else
        d_fp.reset(fmemopen(&d_text[0], d_text.size(), "r"));
    // Either tmpfile or fmemopen can fail; errno from that call is put into the message.
    if (!d_fp) throw Error(zezavu::unknown_error, std::string("Could not open a text stream: ") + strerror(errno));
}

std::string read_file(const std::string& path) {
    // For "-", owned stays empty, so stdin is read but never closed.
    unique_file owned;
    FILE* in = stdin;
    if (path != "-") {
        owned.reset(fopen(path.c_str(), "rb"));
        if (!owned) throw Error(zezavu::cannot_read_file, "Could not open: " + path + " (" + strerror(errno) + ")");
        in = owned.get();
    }
    std::string text;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, in)) > 0) text.append(buf, n);
    // fread returns 0 both at end of file and on failure; ferror tells the two apart.
    if (ferror(in)) throw Error(zezavu::cannot_read_file, "Could not read: " + path + " (" + strerror(errno) + ")");
    return text;
}

void copy_stream(FILE* in, FILE* out) {
    // The stream is rewound first, so whatever was written to it is copied from its start.
    rewind(in);
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, in)) > 0) {
        // A short write ends the copy. Its error stays in out's error indicator, where
        // check_written turns it into an Error.
        if (fwrite(buf, 1, n, out) != n) break;
    }
    if (ferror(in)) throw Error(zezavu::unknown_error, "Could not read back the response.");
}

void check_written(FILE* out, const std::string& what) {
    // ferror also catches a failure from an earlier write whose data was already flushed.
    if (fflush(out) != 0 || ferror(out))
        throw Error(zezavu::unknown_error, "Could not write " + what + ": " + strerror(errno));
}

// BOM, blanks and '#' lines are skipped. The word is '<' followed by letters, digits or '?', or
// else a run of letters and digits. "  # c\n<?xml version" gives "<?xml", which is ddx.
Kind kind_of(const std::string& text, std::string* first_word) {
    size_t i = 0;
    // A byte order mark may open an XML document.
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) i = 3;
    for (;;) {
        while (i < text.size() && isspace(static_cast<unsigned char>(text[i]))) ++i;
        if (i < text.size() && text[i] == '#') {
            while (i < text.size() && text[i] != '\n') ++i;
            continue;
        }
        break;
    }
    // Text holding only blanks, comments or a byte order mark counts as empty, with an empty first
    // word.
    if (i == text.size()) {
        if (first_word) first_word->clear();
        return Kind::empty;
    }
    size_t end = i;
    if (text[i] == '<') {
        ++end;
        while (end < text.size() && (isalnum(static_cast<unsigned char>(text[end])) || text[end] == '?'))
            ++end;
    }
    else {
        while (end < text.size() && isalnum(static_cast<unsigned char>(text[end]))) ++end;
        // Text starting with punctuation yields that one character, such as "{", so the
        // unknown-kind message quotes something.
        if (end == i) ++end;
    }
    const std::string word = text.substr(i, end - i);
    if (first_word) *first_word = word;
    // Only these three spellings are accepted; "DataSet" is unknown.
    if (word == "Dataset" || word == "DATASET" || word == "dataset") return Kind::dds;
    if (word == "Attributes" || word == "ATTRIBUTES" || word == "attributes") return Kind::das;
    if (word == "Error" || word == "ERROR" || word == "error") return Kind::error;
    if (word == "<?xml" || word == "<Dataset") return Kind::ddx;
    return Kind::unknown;
}

const char* kind_name(Kind k) {
    switch (k) {
    case Kind::dds:
        return "DDS text";
    case Kind::das:
        return "DAS text";
    case Kind::ddx:
        return "DDX";
    case Kind::error:
        return "error object";
    case Kind::empty:
        return "empty";
    case Kind::unknown:
        // unknown leaves the switch, which also covers any value outside the enumerators.
        break;
    }
    return "unknown";
}

std::string one_line(const std::string& message) {
    std::string s;
    for (char c : message) {
        // Each run of line breaks becomes at most one blank. "a\r\nb\n" becomes "a " after the \r,
        // is unchanged by the \n, becomes "a b ", and is trimmed to "a b".
        if (c == '\n' || c == '\r') {
            if (!s.empty() && s.back() != ' ') s += ' ';
        }
        else {
            s += c;
        }
    }
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

bool Args::has(const std::string& name) const {
    for (const auto& o : options)
        if (o.first == name) return true;
    return false;
}

std::string Args::value(const std::string& name) const {
    std::string v;
    // Every match overwrites v, so "--to dds --to ddx" gives "ddx".
    for (const auto& o : options)
        if (o.first == name) v = o.second;
    return v;
}

// Both take a value and have no short alias.
const OptionSpec kProbeMemoryOption = {"--probe-memory", nullptr, true};
const OptionSpec kProbeSecondsOption = {"--probe-seconds", nullptr, true};

bool parse_size(const std::string& text, uint64_t& bytes) {
    size_t i = 0;
    while (i < text.size() && (isdigit(static_cast<unsigned char>(text[i])) || text[i] == '.')) ++i;
    if (i == 0 || !isdigit(static_cast<unsigned char>(text[0]))) return false;
    char* end = nullptr;
    const std::string number = text.substr(0, i);
    const double n = strtod(number.c_str(), &end);
    // strtod must consume the whole run, which rejects "1.2.3".
    if (*end != '\0') return false;
    int shift = 0;
    if (i < text.size()) {
        static const char kUnits[] = "KMGT";
        const char* u = strchr(kUnits, toupper(static_cast<unsigned char>(text[i])));
        const std::string rest = text.substr(i + 1);
        // A NUL after the number makes strchr return the terminator of kUnits, which is rejected.
        // Only "", "B" or "iB" may follow the unit letter, and lower case letters are accepted
        // through toupper.
        if (!u || *u == '\0' || !(rest.empty() || rest == "iB" || rest == "B")) return false;
        // Each unit step is 10 bits: K is 10 and G is 30, so "1.5G" gives 1.5 × 2^30 = 1610612736.
        shift = 10 * static_cast<int>(u - kUnits + 1);
    }
    const double value = std::ldexp(n, shift);
    // Values of 2^64 or more are rejected before the cast, which could not represent them. A
    // fraction of a byte is truncated: "1.5" gives 1.
    if (!(value < 18446744073709551616.0)) return false;
    bytes = static_cast<uint64_t>(value);
    return true;
}

bool set_probe_options(const std::string& command, const Args& args) {
    // Only the limits that were given are changed; the others keep their current values.
    zezavu_server::ProbeLimits limits = zezavu_server::probe_limits();
    if (args.has(kProbeMemoryOption.name)) {
        uint64_t bytes = 0;
        // The accepted range is 2^20 to 2^50 bytes, which is 1M to 1024T.
        if (!parse_size(args.value(kProbeMemoryOption.name), bytes) || bytes < (uint64_t(1) << 20) ||
            bytes > (uint64_t(1) << 50)) {
            usage_error(command, "--probe-memory takes a size from 1M to 1024T (512M, 1G)");
            return false;
        }
        limits.memory = bytes;
    }
    if (args.has(kProbeSecondsOption.name)) {
        const std::string text = args.value(kProbeSecondsOption.name);
        char* end = nullptr;
        errno = 0;
        // An empty value is rejected before strtod. errno catches overflow, *end catches trailing
        // text, and the negated range test also rejects NaN.
        const double seconds = text.empty() ? 0 : strtod(text.c_str(), &end);
        if (text.empty() || errno != 0 || *end != '\0' || !(seconds >= 0.1 && seconds <= 86400)) {
            usage_error(command, "--probe-seconds takes seconds, from 0.1 to 86400");
            return false;
        }
        limits.seconds = seconds;
    }
    zezavu_server::set_probe_limits(limits);
    // While the program is still small: the children that open netCDF-4
    // files first are forked from a helper of this size.
    zezavu_server::start_netcdf_probe_helper();
    return true;
}

int usage_error(const std::string& command, const std::string& message) {
    // An empty command gives plain "zezavu" in both the message and the hint.
    const std::string prog = command.empty() ? "zezavu" : "zezavu " + command;
    fprintf(stderr, "%s: %s\nTry '%s --help'.\n", prog.c_str(), message.c_str(), prog.c_str());
    return kUsage;
}

bool scan_args(const std::string& command, const std::vector<std::string>& argv,
               const std::vector<OptionSpec>& specs, Args& args) {
    bool options_done = false;
    for (size_t i = 0; i < argv.size(); ++i) {
        const std::string& a = argv[i];
        // Words shorter than two characters, including "-", are operands, as is every word after
        // "--".
        if (options_done || a.size() < 2 || a[0] != '-') {
            args.operands.push_back(a);
            continue;
        }
        if (a == "--") {
            options_done = true;
            continue;
        }
        // --help is recognised anywhere among the options; scanning still goes on, so a later
        // mistake still fails.
        if (a == "--help" || a == "-h") {
            args.help = true;
            continue;
        }
        std::string name = a;
        std::string value;
        bool inline_value = false;
        const size_t eq = a.find('=');
        // Only long options take "=value". "-o=x" is looked up whole and reported as unknown.
        if (a.compare(0, 2, "--") == 0 && eq != std::string::npos) {
            name = a.substr(0, eq);
            value = a.substr(eq + 1);
            inline_value = true;
        }
        const OptionSpec* option = nullptr;
        for (const OptionSpec& s : specs)
            if (name == s.name || (s.alias && name == s.alias)) option = &s;
        if (!option) {
            usage_error(command, "unknown option '" + name + "'");
            return false;
        }
        if (!option->takes_value) {
            if (inline_value) {
                usage_error(command, "option '" + std::string(option->name) + "' takes no value");
                return false;
            }
            args.options.emplace_back(option->name, "");
            continue;
        }
        if (!inline_value) {
            if (i + 1 == argv.size()) {
                usage_error(command, "option '" + name + "' needs a value");
                return false;
            }
            // The next word is taken as the value even when it begins with '-'.
            value = argv[++i];
        }
        args.options.emplace_back(option->name, value);
    }
    return true;
}

}  // namespace zezavu_tool
