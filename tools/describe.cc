// Datasets from the demo or from files, and the description commands: dds,
// das and ddx.
#include <cstdio>
#include <memory>
#include <string>
#include <ostream>
#include <vector>

#include "DemoSource.h"
#include "Serve.h"
#include "cli.h"

namespace zezavu_tool {

using namespace zezavu;

namespace {

// The declarations must make a dataset a server could send: a name, unique
// names at every level, arrays with dimensions, grids with their parts.
void check_declarations(DDS& dds) {
    // A nameless dataset is refused first, since the name check below reports names under the
    // dataset's name.
    if (dds.get_dataset_name().empty()) throw Error("A dataset must have a name.");
    // The top-level variables are copied once, so the name check and the per-variable loop see the
    // same list.
    const std::vector<BaseType*> vars(dds.var_begin(), dds.var_end());
    std::string msg;
    // unique_names compares only the top-level names. Names inside a structure or grid are left to
    // each variable's check_semantics below.
    if (!unique_names(vars, dds.get_dataset_name(), "Dataset", msg)) throw Error(msg);
    for (BaseType* v : vars)
        if (!v->check_semantics(msg, true)) throw Error(msg);
}

void print_help(const std::string& command) {
    // Any command other than dds and das gets the DDX wording.
    const char* what = command == "dds"   ? "the DDS text (the declarations) of the dataset"
                       : command == "das" ? "the DAS text (the attributes) of the dataset"
                                          : "the DDX (declarations and attributes in XML) of the dataset";
    printf("Usage: zezavu %s [--ce EXPR] [FILE | --dds FILE [--das FILE]]\n"
           "\n"
           "Print %s.\n"
           "The dataset is the built-in demo, or the data file FILE (netCDF, CSV or NcML,\n"
           "with the attributes of FILE.das when there is one), or the one --dds declares.\n"
           "\n"
           "Options:\n"
           "  --ce EXPR     apply the constraint expression EXPR: only what it selects\n"
           "                is described, with the sizes of its index ranges\n"
           "  --dds FILE    describe the dataset declared in FILE (DDS text or a DDX)\n"
           "  --das FILE    with --dds: the attributes of that dataset (DAS text)\n"
           "  -h, --help    show this help\n",
           command.c_str(), what);
}

}  // namespace

void read_structure(const std::string& text, Kind kind, DDS& dds) {
    TextStream in(text);
    if (kind == Kind::ddx) {
        DDXParser parser(dds.get_factory());
        std::string blob;
        parser.intern_stream(in.get(), &dds, &blob);
    }
    else {
        dds.parse(in.get());
    }
    // Both parse paths end in the same check, so DDS text and a DDX are held to the same rules.
    check_declarations(dds);
}

zezavu_server::Dataset described_dataset(const std::string& structure_path, const std::string& das_path) {
    zezavu_server::Dataset ds;
    // The factory is made before the DDS because the DDS constructor is given its pointer. Both
    // are kept in ds.
    ds.factory.reset(new BaseTypeFactory);
    // Only declarations are read here, so the dataset carries no values.
    ds.has_values = false;
    // The dataset name starts empty; the parsed text must give one, or check_declarations refuses
    // it.
    ds.dds.reset(new DDS(ds.factory.get(), ""));
    const std::string text = read_file(structure_path);
    std::string word;
    // kind_of classifies the text and puts the word it found in word, which is used in the
    // messages below.
    const Kind kind = kind_of(text, &word);
    if (kind != Kind::dds && kind != Kind::ddx)
        throw Error(structure_path + ": expected DDS text or a DDX, found " +
                    (kind == Kind::empty ? std::string("an empty file") : kind_name(kind) + (" '" + word + "'")));
    try {
        read_structure(text, kind, *ds.dds);
    }
    catch (const Error& e) {
        // The error code is kept and the message is prefixed with the file's path, so the user
        // learns which file failed.
        throw Error(e.get_error_code(), structure_path + ": " + e.get_error_message());
    }
    // Without --das the dataset has declarations and no attributes.
    if (das_path.empty()) return ds;

    const std::string das_text = read_file(das_path);
    const Kind das_kind = kind_of(das_text, &word);
    // An empty DAS file is accepted and adds no attributes.
    if (das_kind != Kind::das && das_kind != Kind::empty)
        throw Error(das_path + ": expected DAS text, found " + kind_name(das_kind) + " '" + word + "'");
    try {
        DAS das;
        TextStream in(das_text);
        das.parse(in.get());
        // The parsed attributes are attached to the declared variables. A parse or transfer error
        // gets the DAS path as its prefix.
        ds.dds->transfer_attributes(&das);
    }
    catch (const Error& e) {
        throw Error(e.get_error_code(), das_path + ": " + e.get_error_message());
    }
    return ds;
}

int cmd_describe(const std::string& command, const std::vector<std::string>& argv) {
    const std::vector<OptionSpec> specs = {{"--ce", nullptr, true}, {"--dds", nullptr, true}, {"--das", nullptr, true}};
    Args args;
    if (!scan_args(command, argv, specs, args)) return kUsage;
    if (args.help) {
        print_help(command);
        return kOk;
    }
    if (args.operands.size() > 1) return usage_error(command, "unexpected argument '" + args.operands[1] + "'");
    // A data file operand and --dds would both name the dataset, so the pair is refused.
    if (!args.operands.empty() && args.has("--dds"))
        return usage_error(command, "a data file and --dds both name the dataset: give one of them");
    if (args.has("--das") && !args.has("--dds"))
        return usage_error(command, "--das needs --dds: it gives the attributes of the dataset that --dds declares");

    try {
        // The source is chosen in this order: --dds (with its optional --das), then a data file
        // operand, then the built-in demo.
        zezavu_server::Dataset ds = args.has("--dds")          ? described_dataset(args.value("--dds"), args.value("--das"))
                                    : !args.operands.empty() ? file_dataset(args.operands[0])
                                                             : zezavu_server::DemoSource().open(zezavu_server::kDemoName);
        zezavu_server::RequestKind kind;
        zezavu_server::kind_from_name(command, kind);
        // An empty --ce selects everything, which describes the same as none.
        zezavu_server::Answer answer(std::move(ds), kind, args.value("--ce"));
        // FileOutBuf lets answer.write's std::ostream output go to stdout, whose write errors
        // check_written then reports.
        zezavu_server::FileOutBuf buf(stdout);
        std::ostream out(&buf);
        answer.write(out);
        check_written(stdout, "the output");
    }
    catch (const Error& e) {
        fprintf(stderr, "zezavu %s: %s\n", command.c_str(), one_line(e.get_error_message()).c_str());
        return kFailure;
    }
    return kOk;
}

}  // namespace zezavu_tool
