// The check and convert commands: texts of every kind read and written
// without a dataset behind them.
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "DataFiles.h"
#include "Ncml.h"
#include "Serve.h"
#include "cli.h"

namespace zezavu_tool {

using namespace zezavu;

namespace {

// The reader of error objects reports a syntax error as an internal error
// around the reader's own message; a file being checked is at fault, not the
// program, so only that message is shown.
std::string reader_message(const Error& e) {
    // Only an internal_error is unwrapped; any other code is returned as it stands. For
    // "A:\nB\nPlease report this to C", first is 1 and last is 4, so the result is substr(3, 1),
    // which is "B".
    const std::string msg = e.get_error_message();
    if (e.get_error_code() != internal_error) return msg;
    const size_t first = msg.find(":\n");
    const size_t last = msg.rfind("\nPlease report this to ");
    // When either marker is missing, or the two overlap or enclose nothing, the whole message is
    // kept.
    if (first == std::string::npos || last == std::string::npos || last <= first + 2) return msg;
    return msg.substr(first + 2, last - first - 2);
}

// Continuation lines of a message indented under its first line.
std::string indented(const std::string& message) {
    // Trailing newlines are dropped first, so the result never ends in a newline followed by a
    // bare indent: "a\nb\n" becomes "a\n    b".
    std::string msg = message;
    while (!msg.empty() && msg.back() == '\n') msg.pop_back();
    std::string out;
    for (char c : msg) {
        out += c;
        if (c == '\n') out += "    ";
    }
    return out;
}

// Each case parses the text into a local object and then discards it; only the Error it throws, or
// its absence, matters.
void check_text(const std::string& text, Kind kind, const std::string& word) {
    switch (kind) {
    case Kind::dds:
    case Kind::ddx: {
        BaseTypeFactory factory;
        // The factory is declared before the DDS, so it outlives the DDS that holds its address.
        DDS dds(&factory, "");
        read_structure(text, kind, dds);
        return;
    }
    case Kind::das: {
        DAS das;
        TextStream in(text);
        das.parse(in.get());
        return;
    }
    case Kind::error: {
        Error object;
        TextStream in(text);
        bool ok = false;
        try {
            // The catch below unwraps a syntax error, and a false return throws the empty-error
            // message, so both show only the problem in the file.
            ok = object.parse(in.get());
        }
        catch (const Error& e) {
            throw Error(reader_message(e));
        }
        if (!ok) throw Error("The error object carries the code 1000, which marks an empty error.");
        return;
    }
    // An empty file gets its own message rather than the generic one with a blank word.
    case Kind::empty:
        throw Error("The file is empty.");
    case Kind::unknown:
        break;
    }
    // Only Kind::unknown reaches this line, because every other case returns or throws; word is
    // the first word that kind_of found.
    throw Error("Not DDS text, DAS text, a DDX or an error object: it begins with '" + word + "'.");
}

// Printed whole by cmd_check on --help, before any probe option is applied.
const char kCheckHelp[] =
    "Usage: zezavu check [OPTIONS] FILE|FOLDER...\n"
    "\n"
    "Read each FILE as what its first word says it is (Dataset: DDS text,\n"
    "Attributes: DAS text, <?xml or <Dataset: a DDX, Error: an error object)\n"
    "and say \"ok\" or what is wrong with it, with its line. A data file\n"
    "(.nc, .csv, .ncml) is opened as a dataset, with its FILE.das. A FOLDER\n"
    "is checked as zezavu serve would serve it: every dataset below it, with\n"
    "its sidecar and folder defaults (_folder.ncml), and every folder default\n"
    "file; each problem is reported with its file and line.\n"
    "The exit status is 1 when anything has an error.\n"
    "\n"
    "Options:\n"
    "  --probe-memory SIZE  the memory a short-lived child process may add while it\n"
    "                       opens a netCDF-4 file first, before this process does\n"
    "                       (default 1G; 512M, 2G ...); a file that needs more, or\n"
    "                       crashes the child, is an error\n"
    "  --probe-seconds N    the time that child may take (default 10)\n"
    "  -h, --help           show this help\n";

const char kConvertHelp[] =
    "Usage: zezavu convert --to FORMAT FILE...\n"
    "\n"
    "Convert a dataset's description. The FILEs are DDS text or a DDX (the\n"
    "declarations) and, optionally, DAS text (the attributes):\n"
    "  --to ddx   DDS text and DAS text to a DDX\n"
    "  --to dds   a DDX to DDS text\n"
    "  --to das   a DDX, or DDS text with DAS text, to DAS text\n"
    "\n"
    "Options:\n"
    "  --to FORMAT  ddx, dds or das\n"
    "  -h, --help   show this help\n";

namespace fs = std::filesystem;

// The attributes the sidecar of the data file at path gives to variables
// its dataset (ds) does not have: they would be served as a container of
// their own, where no one looks for them.
std::vector<std::string> sidecar_problems(const std::string& path, zezavu_server::Dataset& ds) {
    // A missing sidecar, or one whose status cannot be read (ec), gives no problems. A sidecar
    // that fails to parse throws out of this function.
    std::error_code ec;
    if (!fs::is_regular_file(path + ".das", ec)) return {};
    DAS das;
    das.parse(path + ".das");
    return zezavu_server::sidecar_strays(*ds.dds, das);
}

// Checks every dataset and folder default below folder as a server would
// open them; reports each problem on stderr and returns their number.
int check_folder(const std::string& folder) {
    // report strips a leading "basename: " from the message because it prints the path itself.
    // With name "a/b.nc.das" and message "b.nc.das: stray x" it prints "FOLDER/a/b.nc.das: stray
    // x". When name has no '/', find_last_of returns npos, and npos + 1 is 0, so base is the whole
    // name.
    int problems = 0;
    auto report = [&](const std::string& name, std::string message) {
        // Messages begin with the file's own name; the path says it already.
        const std::string base = name.substr(name.find_last_of('/') + 1) + ": ";
        if (message.compare(0, base.size(), base) == 0) message = message.substr(base.size());
        // stdout is flushed first so that any lines already printed appear before this error when
        // both streams share a terminal or file.
        fflush(stdout);
        fprintf(stderr, "%s: %s\n", (fs::path(folder) / name).generic_string().c_str(), indented(message).c_str());
        ++problems;
    };
    std::error_code ec;
    // Unreadable subfolders are skipped rather than failing the walk. Any other error stops the
    // loop and is reported after it.
    for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
        // Names that begin with '.' are skipped. For a directory, recursion is disabled as well,
        // so nothing below it is visited.
        if (it->path().filename().string().compare(0, 1, ".") == 0) {
            std::error_code e2;
            if (it->is_directory(e2)) it.disable_recursion_pending();
            continue;
        }
        // rel uses '/' separators. It names the dataset and prefixes every report about this
        // entry.
        const std::string rel = it->path().lexically_relative(folder).generic_string();
        // Only data files with a sidecar are opened here, since the sidecar is the only extra
        // check; plain opening failures are found by FolderSource below.
        if (zezavu_server::data_file_kind(it->path().string()) != zezavu_server::FileKind::none) {
            std::error_code no;
            if (!fs::is_regular_file(it->path().string() + ".das", no)) continue;
            // A file that does not open is reported with the failing ones.
            try {
                // An open failure is swallowed because FolderSource's failing list reports it, so
                // the same file is not reported twice.
                zezavu_server::Dataset ds = zezavu_server::open_data_file(it->path().string(), rel);
                for (const std::string& p : sidecar_problems(it->path().string(), ds)) report(rel + ".das", p);
            }
            catch (const Error&) {
            }
            continue;
        }
        // Any other file is neither a data file nor a folder defaults file and is ignored.
        if (it->path().filename() != zezavu_server::kFolderDefaults) continue;
        try {
            BaseTypeFactory factory;
            DDS dds(&factory, "");
            const fs::path dir = it->path().parent_path();
            // This applies the defaults of dir to an empty DDS for the path dir/x. The DDS is then
            // dropped, so only a thrown Error counts.
            zezavu_server::apply_folder_defaults(dds, (dir / "x").string(), dir.string());
        }
        catch (const Error& e) {
            std::string message = e.get_error_message();
            const size_t colon = message.find(": ");
            if (colon != std::string::npos) message = message.substr(colon + 2);
            report(rel, message);
        }
    }
    // A failed walk is reported once against the folder. The FolderSource summary is skipped, and
    // the returned count includes this report.
    if (ec) {
        report(".", "cannot read the folder: " + ec.message());
        return problems;
    }
    // FolderSource opens the folder as serve would. The empty callback discards its messages,
    // names() counts the datasets it serves, and each (name, message) pair in failing() is
    // reported and counted.
    zezavu_server::FolderSource source({folder}, [](const std::string&) {});
    const size_t served = source.names().size();
    std::vector<std::pair<std::string, std::string>> failing = source.failing();
    for (const auto& f : failing) report(f.first, f.second);
    // The summary goes to stdout even when problems were found, which go to stderr.
    printf("%s: %zu datasets ok, %zu failing\n", folder.c_str(), served, failing.size());
    return problems;
}

}  // namespace

// Help is answered before set_probe_options, so --help never starts the probe helper. The helper
// is started before any operand is opened. Each operand is checked independently, and any failure
// makes the status kFailure.
int cmd_check(const std::vector<std::string>& argv) {
    Args args;
    if (!scan_args("check", argv, {kProbeMemoryOption, kProbeSecondsOption}, args)) return kUsage;
    if (args.help) {
        fputs(kCheckHelp, stdout);
        return kOk;
    }
    if (!set_probe_options("check", args)) return kUsage;
    if (args.operands.empty()) return usage_error("check", "no file to check");

    int status = kOk;
    for (const std::string& path : args.operands) {
        struct stat st;
        // A path that stat cannot read falls through to the file branch, where read_file reports
        // why it cannot be opened.
        if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            if (check_folder(path) > 0) status = kFailure;
            continue;
        }
        try {
            if (zezavu_server::data_file_kind(path) != zezavu_server::FileKind::none) {
                // The dataset is named after the basename; with no '/' in path, npos + 1 gives 0
                // and the whole path is used.
                zezavu_server::Dataset ds = zezavu_server::open_data_file(path, path.substr(path.find_last_of('/') + 1));
                const std::vector<std::string> problems = sidecar_problems(path, ds);
                for (const std::string& p : problems) {
                    fflush(stdout);
                    fprintf(stderr, "%s.das: %s\n", path.c_str(), p.c_str());
                    status = kFailure;
                }
                // "ok" is printed only when the sidecar has no stray attributes; an open failure
                // goes to the catch below.
                if (problems.empty()) printf("%s: ok (a dataset)\n", path.c_str());
                continue;
            }
            const std::string text = read_file(path);
            std::string word;
            // word is kept so that check_text can quote it when the kind is unknown.
            const Kind kind = kind_of(text, &word);
            check_text(text, kind, word);
            printf("%s: ok (%s)\n", path.c_str(), kind_name(kind));
        }
        catch (const Error& e) {
            fflush(stdout);
            fprintf(stderr, "%s: %s\n", path.c_str(), indented(e.get_error_message()).c_str());
            status = kFailure;
        }
    }
    // A failed write to stdout, such as to a closed pipe, makes the exit status 1 even when every
    // file was ok.
    try {
        check_written(stdout, "the output");
    }
    catch (const Error& e) {
        fprintf(stderr, "zezavu check: %s\n", e.get_error_message().c_str());
        return kFailure;
    }
    return status;
}

// Every operand is classified by its first word, with at most one declaring file and one DAS file.
// The result is printed to stdout in the format that --to names.
int cmd_convert(const std::vector<std::string>& argv) {
    const std::vector<OptionSpec> specs = {{"--to", nullptr, true}};
    Args args;
    if (!scan_args("convert", argv, specs, args)) return kUsage;
    if (args.help) {
        fputs(kConvertHelp, stdout);
        return kOk;
    }
    // value returns "" when --to is absent, so presence is tested separately with has() before the
    // format is checked.
    const std::string to = args.value("--to");
    if (!args.has("--to")) return usage_error("convert", "--to is missing");
    if (to != "ddx" && to != "dds" && to != "das")
        return usage_error("convert", "unknown format '" + to + "' (ddx, dds or das)");
    if (args.operands.empty()) return usage_error("convert", "no file to convert");

    try {
        std::string structure_path, structure_text, das_path, das_text;
        Kind structure_kind = Kind::empty;
        for (const std::string& path : args.operands) {
            std::string text = read_file(path);
            std::string word;
            const Kind kind = kind_of(text, &word);
            if (kind == Kind::dds || kind == Kind::ddx) {
                // A second declaring file is an error rather than a replacement, even when its
                // kind differs from the first.
                if (!structure_path.empty())
                    throw Error("Both " + structure_path + " and " + path + " declare a dataset; give only one.");
                structure_path = path;
                structure_text = std::move(text);
                structure_kind = kind;
            }
            else if (kind == Kind::das) {
                if (!das_path.empty())
                    throw Error("Both " + das_path + " and " + path + " hold attributes; give only one.");
                das_path = path;
                das_text = std::move(text);
            }
            else {
                // For example, an error object gives "cannot be converted: it is an error object."
                throw Error(path + ": cannot be converted: it is " +
                            (kind == Kind::empty ? std::string("empty")
                                                 : kind == Kind::unknown ? "not DDS text, DAS text or a DDX"
                                                                         : std::string("an ") + kind_name(kind)) +
                            ".");
            }
        }

        // DAS parse errors keep their code but gain the DAS file's path, so the message names the
        // file at fault.
        std::unique_ptr<DAS> das;
        if (!das_path.empty()) {
            das.reset(new DAS);
            try {
                TextStream in(das_text);
                das->parse(in.get());
            }
            catch (const Error& e) {
                throw Error(e.get_error_code(), das_path + ": " + e.get_error_message());
            }
        }

        // Operands are never empty here, and each one either sets a path or throws, so with no
        // structure path the DAS path is set and das is not null.
        if (structure_path.empty()) {
            if (to != "das")
                throw Error("DAS text alone has no declarations: give DDS text or a DDX as well.");
            das->print(stdout);
        }
        else {
            BaseTypeFactory factory;
            DDS dds(&factory, "");
            try {
                // Declaration errors are prefixed with the structure file's path. Attribute
                // transfer errors below are prefixed with the DAS file's path.
                read_structure(structure_text, structure_kind, dds);
            }
            catch (const Error& e) {
                throw Error(e.get_error_code(), structure_path + ": " + e.get_error_message());
            }
            try {
                if (das) dds.transfer_attributes(das.get());
            }
            catch (const Error& e) {
                throw Error(e.get_error_code(), das_path + ": " + e.get_error_message());
            }
            if (to == "ddx") {
                dds.print_xml(stdout, false, "");
            }
            else if (to == "dds") {
                dds.print(stdout);
            }
            else {
                // For das, the output is rebuilt from the DDS's attributes, which include any
                // transferred from the given DAS text.
                DAS out;
                zezavu_server::das_of(dds, false, out);
                out.print(stdout);
            }
        }
        // The write check is inside the try, so an output failure is printed with the other errors
        // and returns kFailure.
        check_written(stdout, "the output");
    }
    catch (const Error& e) {
        fprintf(stderr, "zezavu convert: %s\n", indented(e.get_error_message()).c_str());
        return kFailure;
    }
    return kOk;
}

}  // namespace zezavu_tool
