// Answering requests onto streams, and reading data responses back.
#include "Serve.h"

#include "JsonWriter.h"
#include "TextFile.h"

#include <csv.h>

#include <cerrno>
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

// The members a DAS gives containers of their own: those of structures and
// sequences, and the array and maps of a grid.
std::vector<BaseType*> parts_of(BaseType* v) {
    std::vector<BaseType*> parts;
    if (Grid* g = dynamic_cast<Grid*>(v)) {
        if (g->array_var()) parts.push_back(g->array_var());
        parts.insert(parts.end(), g->map_begin(), g->map_end());
    }
    else if (Constructor* c = dynamic_cast<Constructor*>(v)) {
        parts.insert(parts.end(), c->var_begin(), c->var_end());
    }
    return parts;
}

bool carries_attributes(BaseType* v) {
    if (v->get_attr_table().get_size() > 0) return true;
    for (BaseType* p : parts_of(v))
        if (carries_attributes(p)) return true;
    return false;
}

bool holds_sequence(BaseType* v) {
    if (v->type() == vorn_sequence_c) return true;
    for (BaseType* p : parts_of(v))
        if (holds_sequence(p)) return true;
    return false;
}

// Appends a copy of table under name to into.
void append_copy(AttrTable& into, const AttrTable& table, const std::string& name) {
    std::unique_ptr<AttrTable> copy(new AttrTable(table));
    into.append_container(copy.get(), name);
    copy.release();
}

void append_variable(AttrTable& into, BaseType* v, bool constrained) {
    std::unique_ptr<AttrTable> table(new AttrTable(v->get_attr_table()));
    for (BaseType* p : parts_of(v)) {
        if ((constrained && !p->send_p()) || !carries_attributes(p)) continue;
        append_variable(*table, p, constrained);
    }
    into.append_container(table.get(), v->name());
    table.release();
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

// The text of a simple value, as the value listings print it; strings
// without their quotes.
std::string value_text(BaseType* v) {
    if (v->type() == vorn_str_c || v->type() == vorn_url_c) return static_cast<Str*>(v)->value();
    std::ostringstream os;
    v->print_val(os, "", false);
    return os.str();
}

// A CSV field, quoted only when it must be.
void put_field(std::ostream& out, const std::string& s) {
    if (s.find_first_of(",\"\r\n") == std::string::npos && (s.empty() || (s.front() != ' ' && s.back() != ' '))) {
        out << s;
        return;
    }
    std::string quoted(2 * s.size() + 2, '\0');
    quoted.resize(csv_write(&quoted[0], quoted.size(), s.data(), s.size()));
    out << quoted;
}

void put_row(std::ostream& out, const std::vector<std::string>& fields) {
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i) out << ',';
        put_field(out, fields[i]);
    }
    out << "\r\n";
}

// The selected elements of an array, one row each: a column per dimension
// (the map value for a grid, else the index), then the value.
void write_array_csv(std::ostream& out, Array& a, Grid* grid, const std::string& prefix, const Limits& limits) {
    std::vector<std::string> header;
    std::vector<Array*> maps;
    std::vector<std::vector<int>> indices;
    int k = 0;
    for (Dim_iter d = a.dim_begin(); d != a.dim_end(); ++d, ++k) {
        Array* map = nullptr;
        if (grid && grid->map_begin() + k < grid->map_end()) map = dynamic_cast<Array*>(*(grid->map_begin() + k));
        maps.push_back(map);
        std::string name = map ? map->name() : a.dimension_name(d);
        if (name.empty()) name = "dim" + std::to_string(k);
        header.push_back(prefix + name);
        std::vector<int> idx;
        const int start = a.dimension_start(d, true), stop = a.dimension_stop(d, true);
        const int stride = std::max(1, a.dimension_stride(d, true));
        for (int i = start; i <= stop; i += stride) idx.push_back(i);
        indices.push_back(idx);
    }
    header.push_back(prefix + a.name());
    put_row(out, header);

    const int n = a.length();
    std::vector<size_t> pos(indices.size(), 0);
    std::vector<std::string> row(header.size());
    for (int e = 0; e < n; ++e) {
        for (size_t d = 0; d < indices.size(); ++d) {
            if (indices[d].empty()) continue;
            if (maps[d] && static_cast<int>(pos[d]) < maps[d]->length())
                row[d] = value_text(maps[d]->var(static_cast<unsigned>(pos[d])));
            else
                row[d] = std::to_string(indices[d][pos[d]]);
        }
        row.back() = value_text(a.var(static_cast<unsigned>(e)));
        put_row(out, row);
        size_t d = indices.size();
        while (d > 0 && ++pos[d - 1] >= indices[d - 1].size()) pos[--d] = 0;
        if ((e & 0xffff) == 0xffff) limits.check_deadline();
    }
}

// The columns of a sequence's rows: its simple members, then those of a
// child sequence.
void sequence_header(Sequence& s, const std::string& prefix, std::vector<std::string>& header) {
    for (Vars_iter i = s.var_begin(); i != s.var_end(); ++i) {
        BaseType* m = *i;
        if (!m->send_p()) continue;
        if (m->type() == vorn_sequence_c)
            sequence_header(static_cast<Sequence&>(*m), prefix + m->name() + ".", header);
        else if (m->is_simple_type())
            header.push_back(prefix + m->name());
    }
}

size_t column_count(Sequence& s) {
    std::vector<std::string> h;
    sequence_header(s, "", h);
    return h.size();
}

// One CSV row per row of s (a child's rows each repeat their parent's
// columns; a row without child rows leaves the child's columns empty).
void sequence_rows(std::ostream& out, Sequence& s, std::vector<std::string>& parent) {
    const SequenceValues rows = s.value();
    for (size_t r = 0; r < rows.size(); ++r) {
        const BaseTypeRow& row = *rows[r];
        std::vector<std::string> fields = parent;
        Sequence* child = nullptr;
        for (BaseType* m : row) {
            if (!m) continue;
            if (m->type() == vorn_sequence_c)
                child = static_cast<Sequence*>(m);
            else if (m->is_simple_type())
                fields.push_back(value_text(m));
        }
        if (child && !child->value().empty()) {
            sequence_rows(out, *child, fields);
        }
        else {
            if (child) fields.resize(fields.size() + column_count(*child));
            put_row(out, fields);
        }
    }
}

void simple_members(BaseType* v, const std::string& prefix, std::vector<std::string>& header,
                    std::vector<std::string>& values, std::vector<BaseType*>& others) {
    if (v->is_simple_type()) {
        header.push_back(prefix + v->name());
        values.push_back(value_text(v));
        return;
    }
    if (Structure* s = dynamic_cast<Structure*>(v)) {
        for (Vars_iter i = s->var_begin(); i != s->var_end(); ++i)
            if ((*i)->send_p()) simple_members(*i, prefix + v->name() + ".", header, values, others);
        return;
    }
    others.push_back(v);
}

void write_variable_csv(std::ostream& out, BaseType* v, const std::string& prefix, const Limits& limits) {
    if (Grid* g = dynamic_cast<Grid*>(v)) {
        Array* a = dynamic_cast<Array*>(g->array_var());
        if (a && a->send_p())
            write_array_csv(out, *a, g, prefix, limits);
        else
            for (Map_iter m = g->map_begin(); m != g->map_end(); ++m)
                if ((*m)->send_p()) {
                    write_array_csv(out, static_cast<Array&>(**m), nullptr, prefix, limits);
                    if (m + 1 != g->map_end()) out << "\r\n";
                }
        return;
    }
    if (Array* a = dynamic_cast<Array*>(v)) {
        if (a->var() && a->var()->is_simple_type()) {
            write_array_csv(out, *a, nullptr, prefix, limits);
            return;
        }
        throw Error(unknown_error, "'" + v->name() + "' is an array of constructed values, which CSV cannot show.");
    }
    if (Sequence* s = dynamic_cast<Sequence*>(v)) {
        std::vector<std::string> header;
        sequence_header(*s, prefix + s->name() + ".", header);
        put_row(out, header);
        std::vector<std::string> none;
        sequence_rows(out, *s, none);
        return;
    }
    std::vector<std::string> header, values;
    std::vector<BaseType*> others;
    simple_members(v, prefix, header, values, others);
    if (!header.empty()) {
        put_row(out, header);
        put_row(out, values);
    }
    for (BaseType* o : others) {
        if (!header.empty()) out << "\r\n";
        write_variable_csv(out, o, prefix + v->name() + ".", limits);
    }
}

}  // namespace

bool kind_from_name(const std::string& word, RequestKind& kind) {
    if (word == "dds")
        kind = RequestKind::dds;
    else if (word == "das")
        kind = RequestKind::das;
    else if (word == "ddx")
        kind = RequestKind::ddx;
    else if (word == "dat" || word == "data")
        kind = RequestKind::data;
    else if (word == "csv")
        kind = RequestKind::csv;
    else if (word == "nc")
        kind = RequestKind::nc;
    else if (word == "json")
        kind = RequestKind::json;
    else
        return false;
    return true;
}

const char* suffix_of(RequestKind kind) {
    switch (kind) {
    case RequestKind::dds:
        return "dds";
    case RequestKind::das:
        return "das";
    case RequestKind::ddx:
        return "ddx";
    case RequestKind::data:
        return "dat";
    case RequestKind::nc:
        return "nc";
    case RequestKind::json:
        return "json";
    case RequestKind::csv:
        break;
    }
    return "csv";
}

const char* content_type(RequestKind kind) {
    switch (kind) {
    case RequestKind::dds:
    case RequestKind::das:
        return "text/plain; charset=utf-8";
    case RequestKind::ddx:
        return "text/xml; charset=utf-8";
    case RequestKind::data:
        return "application/octet-stream";
    case RequestKind::nc:
        return "application/x-netcdf";
    case RequestKind::json:
        return "application/json";
    case RequestKind::csv:
        break;
    }
    return "text/csv; charset=utf-8";
}

std::string server_version() { return std::string("zezavu/") + zezavu_version(); }

std::string protocol_version() { return "2.0"; }

void Limits::check_deadline() const {
    if (std::chrono::steady_clock::now() > deadline)
        throw Error(unknown_error, "The request took longer than this server allows.");
}

std::unique_ptr<DDS> copy_dds(const DDS& pristine, BaseTypeFactory* factory) {
    std::unique_ptr<DDS> copy(new DDS(pristine));
    copy->set_factory(factory);
    *copy->get_attr_table() = *const_cast<DDS&>(pristine).get_attr_table();
    return copy;
}

void das_of(DDS& dds, bool constrained, DAS& das) {
    for (DDS::Vars_iter i = dds.var_begin(); i != dds.var_end(); ++i) {
        if (constrained && !(*i)->send_p()) continue;
        append_variable(das, *i, constrained);
    }
    AttrTable* global = dds.get_attr_table();
    for (AttrTable::Attr_iter i = global->attr_begin(); i != global->attr_end(); ++i) {
        if (global->is_container(i))
            append_copy(das, *global->get_attr_table(i), global->get_name(i));
        else
            das.append_attr(global->get_name(i), global->get_type(i), global->get_attr_vector(i));
    }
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
    : d_dataset(std::move(dataset)), d_kind(kind), d_constrained(!ce.empty()), d_limits(limits) {
    if (!d_dataset.dds) throw InternalErr(__FILE__, __LINE__, "A dataset without declarations.");
    if (ce.size() > limits.max_ce)
        throw Error(malformed_expression, "The constraint expression is longer than the " +
                                              std::to_string(limits.max_ce) + " bytes this server accepts.");
    const bool data = kind == RequestKind::data || kind == RequestKind::csv || kind == RequestKind::nc ||
                      kind == RequestKind::json;
    if (data && !d_dataset.has_values)
        throw Error(no_such_file, "The dataset '" + d_dataset.dds->get_dataset_name() +
                                      "' has declarations but no values; it answers no data requests.");
    DDS& dds = *d_dataset.dds;
    d_eval.reset(new ConstraintEvaluator);
    if (d_constrained || data) d_eval->parse_constraint(ce, dds);
    limits.check_deadline();
    // A function call is described by the variable it makes.
    if (d_constrained && !data && d_eval->functional_expression()) make_function_result();
    DDS& described = d_made ? *d_made : dds;
    std::ostringstream os;
    switch (kind) {
    case RequestKind::dds:
        if (d_constrained)
            described.print_constrained(os);
        else
            described.print(os);
        break;
    case RequestKind::das: {
        DAS das;
        das_of(described, d_constrained, das);
        das.print(os);
        break;
    }
    case RequestKind::ddx:
        described.print_xml(os, d_constrained, "");
        break;
    case RequestKind::data:
    case RequestKind::csv:
    case RequestKind::nc:
    case RequestKind::json:
        prepare_data();
        return;
    }
    d_head = os.str();
}

Answer::~Answer() = default;

void Answer::make_function_result() {
    DDS& dds = *d_dataset.dds;
    d_result.reset(d_eval->eval_function(dds, dds.get_dataset_name()));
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
    if (d_kind == RequestKind::nc)
        throw InternalErr(__FILE__, __LINE__, "A netCDF answer is written into a file by its FileFormat.");
    if (d_kind == RequestKind::csv) {
        write_csv(out);
    }
    else if (d_kind == RequestKind::json) {
        write_json(*this, out);
    }
    else {
        out << d_head;
        if (d_kind == RequestKind::data) {
            XDRStreamMarshaller m(out);
            if (d_made) {
                (*d_made->var_begin())->serialize(d_made->get_dataset_name(), *d_eval, *d_made, m, false);
            }
            else {
                DDS& dds = *d_dataset.dds;
                for (DDS::Vars_iter i = dds.var_begin(); i != dds.var_end(); ++i) {
                    BaseType* v = *i;
                    if (v->send_p()) v->serialize(dds.get_dataset_name(), *d_eval, dds, m, v->type() == vorn_sequence_c);
                }
            }
        }
    }
    out.flush();
    if (!out) throw Error(unknown_error, "Could not write the response.");
}

void Answer::write_csv(std::ostream& out) {
    DDS& dds = d_made ? *d_made : *d_dataset.dds;
    const std::string dataset = dds.get_dataset_name();
    bool first = true;
    for (DDS::Vars_iter i = dds.var_begin(); i != dds.var_end(); ++i) {
        BaseType* v = *i;
        if (!d_made && !v->send_p()) continue;
        if (!d_made && holds_sequence(v))
            v->intern_data(dataset, *d_eval, dds);
        else if (!d_made && !v->read_p())
            v->read(dataset);
        if (!first) out << "\r\n";
        first = false;
        write_variable_csv(out, v, "", d_limits);
        d_limits.check_deadline();
    }
}

bool answer(Dataset dataset, RequestKind kind, const std::string& ce, std::ostream& out, Error* failure,
            const Limits& limits) {
    try {
        Answer a(std::move(dataset), kind, ce, limits);
        if (kind != RequestKind::data && kind != RequestKind::csv && kind != RequestKind::json) {
            a.write(out);
            return true;
        }
        // A failure part-way must leave nothing of the response behind.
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
        ds = source.open(name);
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
    if (!in) throw InternalErr(__FILE__, __LINE__, "Null input stream");
    // The declarations, read by lines so that the stream stops right after
    // the "Data:" line, where the values begin.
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
    DataResponse r = declarations(header, found, version, protocol);
    XDRFileUnMarshaller um(in);
    for (DDS::Vars_iter i = r.dds->var_begin(); i != r.dds->var_end(); ++i) (*i)->deserialize(um, r.dds.get(), false);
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
