// Answering requests onto streams, and reading data responses back.
#include "Serve.h"

#include "DateSubscripts.h"
#include "ExpressionHints.h"
#include "functions/Functions.h"
#include "outputs/Output.h"
#include "outputs/Parts.h"
#include "outputs/Physical.h"
#include "StreamedPrinter.h"
#include "TextFile.h"
#include "internal/print.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <cstdlib>
#include <cstring>
#include <istream>
#include <ostream>
#include <sstream>

namespace zezavu_server {

using namespace zezavu;

namespace {

// The declarations of a response are text; this bounds what is read while
// looking for the "Data:" line of an input that has none.
const size_t kMaxDeclarations = 16u << 20;

using internal::TextFile;
using internal::unique_file;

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

// The first word of a text, '#' comment lines and blanks skipped.
std::string first_word(const std::string& text) {
    size_t i = 0;
    for (;;) {
        while (i < text.size() && isspace(static_cast<unsigned char>(text[i]))) ++i;
        if (i < text.size() && text[i] == '#') {
            while (i < text.size() && text[i] != '\n') ++i;
            continue;
        }
        break;
    }
    size_t end = i;
    while (end < text.size() && isalnum(static_cast<unsigned char>(text[end]))) ++end;
    if (end == i && end < text.size()) ++end;
    return text.substr(i, end - i);
}

bool is_error_word(const std::string& w) { return w == "Error" || w == "ERROR" || w == "error"; }

// Checks the declarations read so far and makes the DataDDS that the values
// are decoded into.
DataResponse declarations(const std::string& header, bool found, const std::string& version,
                          const std::string& protocol) {
    const std::string word = first_word(header);
    if (is_error_word(word)) throw read_error(header);
    if (word.empty() && !found) throw Error("The input is empty.");
    if (!found) {
        if (word == "Dataset" || word == "DATASET" || word == "dataset")
            throw Error("The input has declarations but no \"Data:\" line: it is not a data response.");
        throw Error("The input is not a data response (it begins with '" + word + "').");
    }
    DataResponse r;
    r.factory.reset(new BaseTypeFactory);
    r.dds.reset(new DataDDS(r.factory.get(), "", version, protocol));
    TextFile text(header);
    r.dds->parse(text.get());
    return r;
}

bool is_data_line(const std::string& l) { return l == "Data:\n" || l == "Data:\r\n"; }

// What answer() holds back of a response streamed straight to its output.
constexpr size_t kHeldBytes = 1u << 20;

// Holds back the first bytes written, then passes everything on to out.
class HeldBuf : public std::streambuf {
public:
    HeldBuf(std::ostream& out, size_t hold) : d_out(out), d_hold(hold) {}
    bool passed() const { return d_passed; }
    // Writes what is held.
    void release() {
        if (!d_held.empty()) d_out.write(d_held.data(), static_cast<std::streamsize>(d_held.size()));
        d_held.clear();
        d_passed = true;
    }

protected:
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        const char ch = traits_type::to_char_type(c);
        return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        if (!d_passed) {
            d_held.append(s, static_cast<size_t>(n));
            if (d_held.size() >= d_hold) release();
            return n;
        }
        d_out.write(s, n);
        return d_out ? n : 0;
    }

private:
    std::ostream& d_out;
    const size_t d_hold;
    std::string d_held;
    bool d_passed = false;
};
// Runs a step that parses or evaluates the request's expression (functions
// included). What goes wrong there is the request's mistake, whatever code
// the thrower chose, so a plain Error becomes a malformed expression (and
// the client gets 400); internal errors and failures to read the data keep
// their codes.
template <class F>
void expression_step(F fn) {
    try {
        fn();
    }
    catch (const InternalErr&) {
        throw;
    }
    catch (const Error& e) {
        if (e.get_error_code() != unknown_error && e.get_error_code() != undefined_error) throw;
        throw Error(malformed_expression, e.get_error_message());
    }
}

}  // namespace

std::string server_version() { return std::string("zezavu/") + zezavu_version(); }

std::string protocol_version() { return "2.0"; }

void Limits::check_deadline() const {
    if (std::chrono::steady_clock::now() > deadline)
        throw Error(unknown_error, "The request took longer than this server allows.");
}

namespace {
thread_local const Limits* t_function_limits = nullptr;
}  // namespace

FunctionLimits::FunctionLimits(const Limits& limits) : d_previous(t_function_limits) { t_function_limits = &limits; }

FunctionLimits::~FunctionLimits() { t_function_limits = d_previous; }

void FunctionLimits::check_deadline() {
    if (t_function_limits) t_function_limits->check_deadline();
}

std::unique_ptr<DDS> copy_dds(const DDS& pristine, BaseTypeFactory* factory) {
    std::unique_ptr<DDS> copy(new DDS(pristine));
    copy->set_factory(factory);
    *copy->get_attr_table() = *const_cast<DDS&>(pristine).get_attr_table();
    return copy;
}

std::unique_ptr<DDS> copy_dds_for(const DDS& pristine, BaseTypeFactory* factory, const std::string& ce) {
    const size_t first = ce.find_first_not_of(" \t\r\n");
    if (first == std::string::npos || ce[first] == '&') return copy_dds(pristine, factory);
    // A name may stand in the expression escaped. Any mention keeps the
    // variable (a word in a string too), so a word that only looks like a
    // name costs a copy, never a variable the answer needs; a mention is
    // not within a longer word ("s" is not in "sst").
    const std::string decoded = www2id(ce, "%", "");
    auto word_char = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
    auto mentions = [&](const std::string& text, const std::string& n) {
        if (n.empty()) return true;
        for (size_t at = text.find(n); at != std::string::npos; at = text.find(n, at + 1)) {
            const size_t end = at + n.size();
            if ((at == 0 || !word_char(text[at - 1])) && (end == text.size() || !word_char(text[end]))) return true;
        }
        return false;
    };
    DDS& source = const_cast<DDS&>(pristine);
    std::unique_ptr<DDS> copy(new DDS(factory, pristine.get_dataset_name()));
    for (DDS::Vars_iter i = source.var_begin(); i != source.var_end(); ++i)
        if (mentions(decoded, (*i)->name()) || mentions(ce, (*i)->name())) copy->add_var(*i);
    *copy->get_attr_table() = *source.get_attr_table();
    return copy;
}

// The message without its trailing line ends and never empty (Error::print
// quotes and escapes it), with a code that says something.
Error sendable(const Error& e) {
    const ErrorCode code = e.get_error_code() == undefined_error ? unknown_error : e.get_error_code();
    std::string msg = e.get_error_message();
    if (code == internal_error) {
        // "An internal error was encountered in F at line N:\nTEXT\nPlease
        // report this to ...": only TEXT is for the client.
        const size_t first = msg.find('\n');
        const size_t report = msg.rfind("\nPlease report this to ");
        if (first != std::string::npos && report != std::string::npos && report >= first)
            msg = "Internal error: " + msg.substr(first + 1, report - first - 1);
    }
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
    if (msg.empty()) msg = "Unknown error";
    return Error(code, msg);
}

int http_status(const Error& e) {
    switch (e.get_error_code()) {
    case malformed_expression:
        // The expression names nothing in the dataset: the variable is unknown.
        if (e.get_error_message().find("No such identifier") != std::string::npos) return 404;
        return 400;
    case no_such_file:
    case no_such_variable:
        return 404;
    case no_authorization:
        return 403;
    default:
        return 500;
    }
}

Answer::Answer(Dataset dataset, RequestKind kind, const std::string& ce, const Limits& limits)
    : d_dataset(std::move(dataset)), d_kind(kind), d_constrained(!ce.empty()), d_limits(limits), d_ce(ce) {
    if (!d_dataset.dds) throw InternalErr(__FILE__, __LINE__, "A dataset without declarations.");
    if (ce.size() > limits.max_ce)
        throw Error(malformed_expression, "The constraint expression is longer than the " +
                                              std::to_string(limits.max_ce) + " bytes this server accepts.");
    const Output& output = output_of(kind);
    const bool data = output.needs_values();
    std::string query;
    output.split_options(ce, query, d_options);
    d_ce = query;
    if (output.physical()) internal::split_value_options(query, d_ce, d_stored);
    d_constrained = !d_ce.empty();
    if (data && !d_dataset.has_values)
        throw Error(no_such_file, "The dataset '" + d_dataset.dds->get_dataset_name() +
                                      "' has declarations but no values; it answers no data requests.");
    DDS& dds = *d_dataset.dds;
    d_eval.reset(new ConstraintEvaluator);
    register_server_functions(*d_eval);
    if (d_constrained || data) expression_step([&] {
        try {
            parse_with_dates(*d_eval, d_ce, dds);
        }
        catch (const Error& e) {
            // A member named without its table ("temp" for "stations.temp")
            // or misspelt: the error says which variable was likely meant.
            const std::string msg = e.get_error_message();
            const std::string said = "No such identifier in dataset: ";
            const size_t at = msg.find(said);
            if (e.get_error_code() != malformed_expression || at == std::string::npos) throw;
            const std::string hint = closest_variable(dds, msg.substr(at + said.size()));
            if (hint.empty()) throw;
            throw Error(malformed_expression, msg + hint);
        }
    });
    if (d_constrained) {
        expression_step([&] { check_patterns(d_ce); });
        d_warnings = selection_warnings(dds, d_ce);
    }
    limits.check_deadline();
    // A function call is described by the variable it makes.
    if (d_constrained && !data && d_eval->functional_expression()) make_function_result();
    if (data) {
        prepare_data();
        return;
    }
    d_head = output.describe(d_made ? *d_made : dds, d_constrained);
}

Answer::~Answer() = default;

std::string Answer::file_name() const { return output_of(d_kind).download_name(*this); }

std::string warning_header(const std::string& text) {
    std::string value = "199 zezavu \"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') value += '\\';
        value += c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?';
    }
    return value + "\"";
}

std::string content_disposition(const std::string& file_name) {
    std::string plain;
    bool changed = false;
    for (unsigned char c : file_name) {
        const bool keep = isalnum(c) || c == '.' || c == '_' || c == '-';
        plain += keep ? static_cast<char>(c) : '_';
        changed = changed || !keep;
    }
    if (plain.size() > 180) plain = plain.substr(0, 180);
    std::string value = "attachment; filename=\"" + plain + "\"";
    if (changed) {
        value += "; filename*=UTF-8''";
        for (unsigned char c : file_name) {
            if (isalnum(c) || c == '.' || c == '_' || c == '-') {
                value += static_cast<char>(c);
            }
            else {
                char esc[4];
                snprintf(esc, sizeof esc, "%%%02X", c);
                value += esc;
            }
        }
    }
    return value;
}

void Answer::make_function_result() {
    DDS& dds = *d_dataset.dds;
    const FunctionLimits in_force(d_limits);
    expression_step([&] { d_result.reset(d_eval->eval_function(dds, dds.get_dataset_name())); });
    if (!d_result) throw Error(unknown_error, "The function in the constraint expression returned no value.");
    d_made.reset(new DDS(dds.get_factory(), dds.get_dataset_name()));
    d_made->add_var(d_result.get());
}

void Answer::prepare_data() {
    DDS& dds = *d_dataset.dds;
    const std::string dataset = dds.get_dataset_name();
    dds.tag_nested_sequences();
    std::ostringstream os;

    if (d_eval->functional_expression()) {
        // The response describes and sends the variable the function made.
        make_function_result();
        d_made->print_constrained(os);
        os << "Data:\n";
        d_head = os.str();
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
    if (others_sent && d_eval->clause_begin() != d_eval->clause_end() && !d_eval->eval_selection(dds, dataset)) {
        for (DDS::Vars_iter i = dds.var_begin(); i != dds.var_end(); ++i)
            if ((*i)->type() != vorn_sequence_c) (*i)->set_send_p(false);
    }
    // Values are read while the response is written, a piece at a time
    // where the variable's serialize can, so that a large selection never
    // sits in memory whole; a server that wants read failures as error
    // objects holds the first piece of the response back until it is full.
    for (DDS::Vars_iter i = dds.var_begin(); i != dds.var_end(); ++i)
        if ((*i)->send_p() && !(*i)->read_p()) d_late_reads = true;
    dds.print_constrained(os);
    os << "Data:\n";
    d_head = os.str();
}

void Answer::write(std::ostream& out) {
    output_of(d_kind).write(*this, out);
    out.flush();
    if (!out) throw Error(unknown_error, "Could not write the response.");
}

bool Answer::length(uint64_t& bytes) const { return output_of(d_kind).length(*this, bytes); }

bool answer(Dataset dataset, RequestKind kind, const std::string& ce, std::ostream& out, Error* failure,
            const Limits& limits) {
    try {
        Answer a(std::move(dataset), kind, ce, limits);
        const Output& output = output_of(kind);
        if (!output.needs_values() || output.in_file()) {
            a.write(out);
            return true;
        }
        // A data response of numbers goes straight out: its first piece is
        // held back, so that a failure early on still leaves the error object
        // alone; one later (a read error deep in a large file) leaves a
        // response cut short, which every reader refuses, and returns false.
        uint64_t length = 0;
        if (a.length(length)) {
            HeldBuf held(out, kHeldBytes);
            std::ostream os(&held);
            try {
                a.write(os);
                held.release();
                out.flush();
                if (!out) throw Error(unknown_error, "Could not write the response.");
                return true;
            }
            catch (const Error& e) {
                if (!held.passed()) throw;
                if (failure) *failure = e;
                out.flush();
                return false;
            }
        }
        // Any other: a failure part-way must leave nothing of the response
        // behind, so it is held in a temporary file.
        unique_file body(tmpfile());
        if (!body) throw Error(unknown_error, std::string("Could not make a temporary file: ") + strerror(errno));
        {
            FileOutBuf buf(body.get());
            std::ostream os(&buf);
            a.write(os);
        }
        rewind(body.get());
        char chunk[65536];
        size_t n;
        while ((n = fread(chunk, 1, sizeof chunk, body.get())) > 0) out.write(chunk, static_cast<std::streamsize>(n));
        if (ferror(body.get())) throw Error(unknown_error, "Could not read back the response.");
        out.flush();
        return true;
    }
    catch (const Error& e) {
        if (failure) *failure = e;
        sendable(e).print(out);
    }
    catch (const std::exception& e) {
        const Error err(unknown_error, e.what());
        if (failure) *failure = err;
        sendable(err).print(out);
    }
    out.flush();
    return false;
}

bool answer(const DatasetSource& source, const std::string& name, RequestKind kind, const std::string& ce,
            std::ostream& out, Error* failure, const Limits& limits) {
    Dataset ds;
    try {
        // A DAS shows every variable, whatever the expression.
        ds = source.open_for(name, output_of(kind).opens_whole() ? "" : ce);
    }
    catch (const Error& e) {
        if (failure) *failure = e;
        sendable(e).print(out);
        out.flush();
        return false;
    }
    return answer(std::move(ds), kind, ce, out, failure, limits);
}

bool answer(const DatasetSource& source, const std::string& name, RequestKind kind, const std::string& ce, FILE* out,
            Error* failure, const Limits& limits) {
    FileOutBuf buf(out);
    std::ostream os(&buf);
    return answer(source, name, kind, ce, os, failure, limits);
}

FileOutBuf::int_type FileOutBuf::overflow(int_type c) {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    return putc(c, d_out) == EOF ? traits_type::eof() : c;
}

std::streamsize FileOutBuf::xsputn(const char* s, std::streamsize n) {
    return static_cast<std::streamsize>(fwrite(s, 1, static_cast<size_t>(n), d_out));
}

int FileOutBuf::sync() { return fflush(d_out) == 0 && !ferror(d_out) ? 0 : -1; }

ServerError read_error(const std::string& text) {
    Error received;
    TextFile in(text);
    if (!received.parse(in.get())) throw Error("The input is an error object without a message.");
    return ServerError(received.get_error_code(), received_message(received.get_error_message()));
}

DataResponse read_data(FILE* in, const std::string& version, const std::string& protocol) {
    return read_data(in, [](BaseType&) {}, version, protocol);
}

namespace {

// The declarations of a data response, read by lines so that the stream
// stops right after the "Data:" line, where the values begin.
DataResponse read_declarations(FILE* in, const std::string& version, const std::string& protocol) {
    if (!in) throw InternalErr(__FILE__, __LINE__, "Null input stream");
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
        if (is_data_line(l)) {
            found = true;
            break;
        }
        if (header.size() > kMaxDeclarations) break;
    }
    if (ferror(in)) throw Error(cannot_read_file, std::string("Could not read the response: ") + strerror(errno));
    return declarations(header, found, version, protocol);
}

}  // namespace

DataResponse print_data(FILE* in, FILE* out, const std::string& version, const std::string& protocol) {
    DataResponse r = read_declarations(in, version, protocol);
    std::unique_ptr<zezavu::internal::FileWriteBuf> buf(out ? new zezavu::internal::FileWriteBuf(out) : nullptr);
    std::unique_ptr<std::ostream> os(out ? new std::ostream(buf.get()) : nullptr);
    internal::print_values(in, *r.dds, os.get());
    if (getc(in) != EOF) throw Error("The response goes on after the values of its last variable.");
    return r;
}

DataResponse read_data(FILE* in, const std::function<void(BaseType&)>& each, const std::string& version,
                       const std::string& protocol) {
    DataResponse r = read_declarations(in, version, protocol);
    XDRFileUnMarshaller um(in);
    for (DDS::Vars_iter i = r.dds->var_begin(); i != r.dds->var_end(); ++i) {
        (*i)->deserialize(um, r.dds.get(), false);
        each(**i);
    }
    if (getc(in) != EOF) throw Error("The response goes on after the values of its last variable.");
    return r;
}

DataResponse read_data(std::istream& in, const std::string& version, const std::string& protocol) {
    std::string header;
    bool found = false;
    std::string l;
    while (std::getline(in, l)) {
        header += l;
        if (!in.eof()) header += '\n';
        if (l == "Data:" || l == "Data:\r") {
            found = true;
            break;
        }
        if (header.size() > kMaxDeclarations) break;
    }
    if (in.bad()) throw Error(cannot_read_file, "Could not read the response.");
    DataResponse r = declarations(header, found, version, protocol);
    XDRStreamUnMarshaller um(in);
    for (DDS::Vars_iter i = r.dds->var_begin(); i != r.dds->var_end(); ++i) (*i)->deserialize(um, r.dds.get(), false);
    if (in.peek() != std::char_traits<char>::eof())
        throw Error("The response goes on after the values of its last variable.");
    return r;
}

}  // namespace zezavu_server
