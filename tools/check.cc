// The check and convert commands: texts of every kind read and written
// without a dataset behind them.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "Serve.h"
#include "cli.h"

namespace zezavu_tool {

using namespace zezavu;

namespace {

// The reader of error objects reports a syntax error as an internal error
// around the reader's own message; a file being checked is at fault, not the
// program, so only that message is shown.
std::string reader_message(const Error& e) {
    const std::string msg = e.get_error_message();
    if (e.get_error_code() != internal_error) return msg;
    const size_t first = msg.find(":\n");
    const size_t last = msg.rfind("\nPlease report this to ");
    if (first == std::string::npos || last == std::string::npos || last <= first + 2) return msg;
    return msg.substr(first + 2, last - first - 2);
}

// Continuation lines of a message indented under its first line.
std::string indented(const std::string& message) {
    std::string msg = message;
    while (!msg.empty() && msg.back() == '\n') msg.pop_back();
    std::string out;
    for (char c : msg) {
        out += c;
        if (c == '\n') out += "    ";
    }
    return out;
}

void check_text(const std::string& text, Kind kind, const std::string& word) {
    switch (kind) {
    case Kind::dds:
    case Kind::ddx: {
        BaseTypeFactory factory;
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
            ok = object.parse(in.get());
        }
        catch (const Error& e) {
            throw Error(reader_message(e));
        }
        if (!ok) throw Error("The error object carries the code 1000, which marks an empty error.");
        return;
    }
    case Kind::empty:
        throw Error("The file is empty.");
    case Kind::unknown:
        break;
    }
    throw Error("Not DDS text, DAS text, a DDX or an error object: it begins with '" + word + "'.");
}

const char kCheckHelp[] =
    "Usage: zezavu check FILE...\n"
    "\n"
    "Read each FILE as what its first word says it is (Dataset: DDS text,\n"
    "Attributes: DAS text, <?xml or <Dataset: a DDX, Error: an error object)\n"
    "and say \"ok\" or what is wrong with it, with its line.\n"
    "The exit status is 1 when any file has an error.\n"
    "\n"
    "Options:\n"
    "  -h, --help   show this help\n";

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

}  // namespace

int cmd_check(const std::vector<std::string>& argv) {
    Args args;
    if (!scan_args("check", argv, {}, args)) return kUsage;
    if (args.help) {
        fputs(kCheckHelp, stdout);
        return kOk;
    }
    if (args.operands.empty()) return usage_error("check", "no file to check");

    int status = kOk;
    for (const std::string& path : args.operands) {
        try {
            const std::string text = read_file(path);
            std::string word;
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
    try {
        check_written(stdout, "the output");
    }
    catch (const Error& e) {
        fprintf(stderr, "zezavu check: %s\n", e.get_error_message().c_str());
        return kFailure;
    }
    return status;
}

int cmd_convert(const std::vector<std::string>& argv) {
    const std::vector<OptionSpec> specs = {{"--to", nullptr, true}};
    Args args;
    if (!scan_args("convert", argv, specs, args)) return kUsage;
    if (args.help) {
        fputs(kConvertHelp, stdout);
        return kOk;
    }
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
                throw Error(path + ": cannot be converted: it is " +
                            (kind == Kind::empty ? std::string("empty")
                                                 : kind == Kind::unknown ? "not DDS text, DAS text or a DDX"
                                                                         : std::string("an ") + kind_name(kind)) +
                            ".");
            }
        }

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

        if (structure_path.empty()) {
            if (to != "das")
                throw Error("DAS text alone has no declarations: give DDS text or a DDX as well.");
            das->print(stdout);
        }
        else {
            BaseTypeFactory factory;
            DDS dds(&factory, "");
            try {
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
                DAS out;
                zezavu_server::das_of(dds, false, out);
                out.print(stdout);
            }
        }
        check_written(stdout, "the output");
    }
    catch (const Error& e) {
        fprintf(stderr, "zezavu convert: %s\n", indented(e.get_error_message()).c_str());
        return kFailure;
    }
    return kOk;
}

}  // namespace zezavu_tool
