// The data response, server side (data) and client side (decode).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "cli.h"

namespace zezavu_tool {

using namespace zezavu;

namespace {

// The declarations of a response are text; this bounds what is read while
// looking for the "Data:" line of an input that has none.
const size_t kMaxDeclarations = 16u << 20;

// The error object a client receives: the message without its trailing line
// ends and never empty, with a code that says something.
Error sendable(const Error& e) {
    std::string msg = e.get_error_message();
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
    if (msg.empty()) msg = "Unknown error";
    const ErrorCode code = e.get_error_code() == undefined_error ? unknown_error : e.get_error_code();
    return Error(code, msg);
}

// The message of a received error object, without the quotes and escapes of
// its text form.
std::string received_message(const std::string& text) {
    std::string msg = text;
    if (msg.size() >= 2 && msg.front() == '"' && msg.back() == '"') msg = msg.substr(1, msg.size() - 2);
    std::string out;
    for (size_t i = 0; i < msg.size(); ++i) {
        if (msg[i] == '\\' && i + 1 < msg.size() && (msg[i + 1] == '"' || msg[i + 1] == '\\')) ++i;
        out += msg[i];
    }
    return out;
}

// The constrained declarations, the "Data:" line and the values of what the
// constraint selects.
void write_data_response(Dataset& ds, const std::string& ce, FILE* out) {
    DDS& dds = *ds.dds;
    const std::string dataset = dds.get_dataset_name();
    ConstraintEvaluator eval;
    eval.parse_constraint(ce, dds);
    dds.tag_nested_sequences();

    if (eval.functional_expression()) {
        // The response describes and sends the variable the function made.
        std::unique_ptr<BaseType> result(eval.eval_function(dds, dataset));
        if (!result) throw Error(unknown_error, "The function in the constraint expression returned no value.");
        DDS made(dds.get_factory(), dataset);
        made.add_var(result.get());
        made.print_constrained(out);
        fputs("Data:\n", out);
        XDRFileMarshaller m(out);
        (*made.var_begin())->serialize(dataset, eval, made, m, false);
        return;
    }

    // A sequence applies the selection to each of its rows. Any other
    // variable is sent whole or not at all, and one that is not sent must
    // not be declared either, or the client could not decode the values
    // that follow; so the selection is evaluated once, before the
    // declarations are written.
    bool others_sent = false;
    for (DDS::Vars_iter i = dds.var_begin(); i != dds.var_end(); ++i)
        if ((*i)->send_p() && (*i)->type() != vorn_sequence_c) others_sent = true;
    if (others_sent && eval.clause_begin() != eval.clause_end() && !eval.eval_selection(dds, dataset)) {
        for (DDS::Vars_iter i = dds.var_begin(); i != dds.var_end(); ++i)
            if ((*i)->type() != vorn_sequence_c) (*i)->set_send_p(false);
    }

    dds.print_constrained(out);
    fputs("Data:\n", out);
    XDRFileMarshaller m(out);
    for (DDS::Vars_iter i = dds.var_begin(); i != dds.var_end(); ++i) {
        BaseType* v = *i;
        if (v->send_p()) v->serialize(dataset, eval, dds, m, v->type() == vorn_sequence_c);
    }
}

// Opens the response's destination: standard output, or the file.
FILE* open_output(const std::string& path, unique_file& owned) {
    if (path.empty() || path == "-") return stdout;
    owned.reset(fopen(path.c_str(), "wb"));
    if (!owned) throw Error(cannot_read_file, "Could not open " + path + " for writing: " + strerror(errno));
    return owned.get();
}

const char kDataHelp[] =
    "Usage: zezavu data [--ce EXPR] [-o FILE]\n"
    "\n"
    "Answer a data request on the demo dataset: the declarations of what the\n"
    "constraint expression selects, the line \"Data:\", then the values in XDR.\n"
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
    const std::vector<OptionSpec> specs = {
        {"--ce", nullptr, true}, {"--output", "-o", true}, {"--dds", nullptr, true}, {"--das", nullptr, true}};
    Args args;
    if (!scan_args("data", argv, specs, args)) return kUsage;
    if (args.help) {
        fputs(kDataHelp, stdout);
        return kOk;
    }
    if (!args.operands.empty()) return usage_error("data", "unexpected argument '" + args.operands[0] + "'");
    if (args.has("--dds") || args.has("--das"))
        return usage_error("data",
                           "a dataset described by --dds or --das has declarations but no values; "
                           "only the built-in demo dataset answers data requests");

    const std::string output = args.value("--output");
    unique_file body(tmpfile());
    bool failed = false;
    Error failure;
    try {
        if (!body) throw Error(unknown_error, std::string("Could not make a temporary file: ") + strerror(errno));
        Dataset ds = demo_dataset();
        write_data_response(ds, args.value("--ce"), body.get());
        check_written(body.get(), "the response");
    }
    catch (const Error& e) {
        failed = true;
        failure = e;
    }
    catch (const std::exception& e) {
        failed = true;
        failure = Error(unknown_error, e.what());
    }

    unique_file owned;
    try {
        FILE* out = open_output(output, owned);
        if (!failed) {
            copy_stream(body.get(), out);
        }
        else {
            sendable(failure).print(out);
            fprintf(stderr, "zezavu data: %s\n", one_line(failure.get_error_message()).c_str());
        }
        check_written(out, output.empty() ? std::string("the response") : output);
        if (owned && fclose(owned.release()) != 0)
            throw Error(unknown_error, "Could not write " + output + ": " + strerror(errno));
    }
    catch (const Error& e) {
        fprintf(stderr, "zezavu data: %s\n", one_line(e.get_error_message()).c_str());
        return kFailure;
    }
    return failed ? kFailure : kOk;
}

int cmd_decode(const std::vector<std::string>& argv) {
    Args args;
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
            owned.reset(fopen(path.c_str(), "rb"));
            if (!owned) throw Error(cannot_read_file, "Could not open: " + path + " (" + strerror(errno) + ")");
            in = owned.get();
        }

        // The declarations, read by lines so that the stream stops right
        // after the "Data:" line, where the values begin.
        std::string header;
        bool found = false;
        std::unique_ptr<char, decltype(&free)> line(nullptr, &free);
        size_t cap = 0;
        for (;;) {
            char* buf = line.release();
            const ssize_t n = getline(&buf, &cap, in);
            line.reset(buf);
            if (n < 0) break;
            const std::string l(buf, static_cast<size_t>(n));
            header += l;
            if (l == "Data:\n" || l == "Data:\r\n") {
                found = true;
                break;
            }
            if (header.size() > kMaxDeclarations) break;
        }
        if (ferror(in)) throw Error(cannot_read_file, "Could not read: " + path + " (" + strerror(errno) + ")");

        std::string word;
        const Kind kind = kind_of(header, &word);
        if (kind == Kind::error) {
            Error received;
            TextStream text(header);
            const bool ok = received.parse(text.get());
            if (!ok) throw Error("The input is an error object without a message.");
            fprintf(stderr, "zezavu decode: the server answered with error %d: %s\n",
                    static_cast<int>(received.get_error_code()),
                    one_line(received_message(received.get_error_message())).c_str());
            return kFailure;
        }
        if (kind == Kind::empty && !found) throw Error("The input is empty.");
        if (!found) {
            if (kind == Kind::dds)
                throw Error("The input has declarations but no \"Data:\" line: it is not a data response.");
            throw Error("The input is not a data response (it begins with '" + word + "').");
        }

        BaseTypeFactory factory;
        DataDDS dds(&factory, "", "", "");
        {
            TextStream text(header);
            dds.parse(text.get());
        }
        XDRFileUnMarshaller um(in);
        for (DDS::Vars_iter i = dds.var_begin(); i != dds.var_end(); ++i) (*i)->deserialize(um, &dds, false);
        if (getc(in) != EOF) throw Error("The response goes on after the values of its last variable.");

        for (DDS::Vars_iter i = dds.var_begin(); i != dds.var_end(); ++i) (*i)->print_val(stdout, "", true);
        check_written(stdout, "the output");
    }
    catch (const Error& e) {
        fprintf(stderr, "zezavu decode: %s\n", one_line(e.get_error_message()).c_str());
        return kFailure;
    }
    catch (const std::exception& e) {
        fprintf(stderr, "zezavu decode: %s\n", e.what());
        return kFailure;
    }
    return kOk;
}

}  // namespace zezavu_tool
