// Answering requests onto streams, and reading data responses back.
#include "Serve.h"

#include "ArrayPieces.h"
#include "DateSubscripts.h"
#include "JsonWriter.h"
#include "StreamOut.h"
#include "TextFile.h"
#include "internal/array_text.h"
#include "internal/print.h"
#include "internal/xdr_codec.h"

#include <csv.h>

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

// The values a variable names as absent (_FillValue, missing_value; on a
// grid's array or on the grid), compared in the variable's own type so that
// a Float32 fill of 1e+34 matches the float stored.
class MissingMarks {
public:
    MissingMarks() = default;
    // typed: a value of the variable's type; holders: where the attributes are.
    MissingMarks(BaseType* typed, std::initializer_list<BaseType*> holders) {
        if (!typed || !typed->is_simple_type() || typed->type() == vorn_str_c || typed->type() == vorn_url_c) return;
        d_float = typed->type() == vorn_float32_c;
        for (BaseType* h : holders) {
            if (!h) continue;
            AttrTable& at = h->get_attr_table();
            for (const char* name : {"_FillValue", "missing_value"}) {
                AttrTable::Attr_iter a = at.simple_find(name);
                if (a == at.attr_end() || at.is_container(a)) continue;
                const std::vector<std::string>* values = at.get_attr_vector(a);
                if (!values) continue;
                for (const std::string& text : *values) {
                    char* end = nullptr;
                    const double d = strtod(text.c_str(), &end);
                    if (end != text.c_str()) d_values.push_back(d_float ? static_cast<float>(d) : d);
                }
            }
        }
    }
    // True when v holds an absent value (NaN counts as one).
    bool absent(BaseType* v) const {
        if (!v || !v->is_simple_type() || v->type() == vorn_str_c || v->type() == vorn_url_c) return false;
        const bool floating = v->type() == vorn_float32_c || v->type() == vorn_float64_c;
        if (d_values.empty() && !floating) return false;
        double x = extract_double_value(v);
        if (std::isnan(x)) return true;
        if (d_float) x = static_cast<float>(x);
        for (double m : d_values)
            if (x == m) return true;
        return false;
    }

private:
    bool d_float = false;
    std::vector<double> d_values;
};

// A value's CSV field: empty for an absent value.
std::string field_text(BaseType* v, const MissingMarks& marks) { return marks.absent(v) ? std::string() : value_text(v); }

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
// (the value of a grid's map where the request read it, else the index),
// then the value. An array of many values not read yet is read a run of
// rows at a time as they are written (read_but_arrays left it so); any
// other was read whole before.
void write_array_csv(std::ostream& out, Array& a, Grid* grid, const std::string& prefix, const std::string& dataset,
                     const Limits& limits) {
    std::vector<std::string> header;
    std::vector<Array*> maps;
    // The selected indices of each dimension, made as they are written: a
    // list of them would take as much memory as the values.
    struct Axis {
        int start, stride;
        size_t count;
    };
    std::vector<Axis> indices;
    // A coordinate variable (one dimension named as itself, as a map is) is
    // its own index column: one column, not "time,time".
    const bool coordinate = a.dimensions() == 1 && a.dimension_name(a.dim_begin()) == a.name();
    int k = 0;
    for (Dim_iter d = a.dim_begin(); d != a.dim_end() && !coordinate; ++d, ++k) {
        Array* map = nullptr;
        if (grid && grid->map_begin() + k < grid->map_end()) map = dynamic_cast<Array*>(*(grid->map_begin() + k));
        // A projection of the array alone (g.a) leaves the maps unread and
        // their values empty: the column is the index, as for a plain array.
        if (map && !(map->send_p() && map->read_p())) map = nullptr;
        maps.push_back(map);
        std::string name = map ? map->name() : a.dimension_name(d);
        if (name.empty()) name = "dim" + std::to_string(k);
        header.push_back(prefix + name);
        const int start = a.dimension_start(d, true), stop = a.dimension_stop(d, true);
        const int stride = std::max(1, a.dimension_stride(d, true));
        const size_t count = stop < start ? 0 : static_cast<size_t>((int64_t(stop) - start) / stride + 1);
        indices.push_back({start, stride, count});
    }
    header.push_back(prefix + a.name());
    put_row(out, header);

    const MissingMarks marks(a.var(), {&a, grid});
    // A dimension of size 0 (no records yet) leaves no element, though the
    // array's length counts it as 1.
    bool none = false;
    for (Dim_iter d = a.dim_begin(); d != a.dim_end(); ++d) none = none || a.dimension_size(d, true) < 1;
    std::vector<size_t> pos(indices.size(), 0);
    std::vector<std::string> row(header.size());
    size_t written = 0;
    // The first n elements a holds, those after the ones written.
    auto put_rows = [&](int n) {
        for (int e = 0; e < n; ++e) {
            for (size_t d = 0; d < indices.size(); ++d) {
                if (indices[d].count == 0) continue;
                if (maps[d] && static_cast<int>(pos[d]) < maps[d]->length())
                    row[d] = value_text(maps[d]->var(static_cast<unsigned>(pos[d])));
                else
                    row[d] = std::to_string(int64_t(indices[d].start) + int64_t(pos[d]) * indices[d].stride);
            }
            row.back() = field_text(a.var(static_cast<unsigned>(e)), marks);
            put_row(out, row);
            size_t d = indices.size();
            while (d > 0 && ++pos[d - 1] >= indices[d - 1].count) pos[--d] = 0;
            if ((++written & 0xffff) == 0) limits.check_deadline();
        }
    };
    if (reads_in_pieces(a)) {
        read_in_pieces(a, dataset, [&](size_t) { put_rows(a.length()); });
        return;
    }
    put_rows(none ? 0 : a.length());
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
    // A row holds a copy of each member sent, in their order: the members'
    // attributes say which values are absent.
    std::vector<MissingMarks> marks;
    for (Vars_iter i = s.var_begin(); i != s.var_end(); ++i)
        if ((*i)->send_p()) marks.emplace_back(*i, std::initializer_list<BaseType*>{*i});
    for (size_t r = 0; r < rows.size(); ++r) {
        const BaseTypeRow& row = *rows[r];
        std::vector<std::string> fields = parent;
        Sequence* child = nullptr;
        for (size_t j = 0; j < row.size(); ++j) {
            BaseType* m = row[j];
            if (!m) continue;
            if (m->type() == vorn_sequence_c)
                child = static_cast<Sequence*>(m);
            else if (m->is_simple_type())
                fields.push_back(row.size() == marks.size() ? field_text(m, marks[j]) : value_text(m));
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

// The rows of a top-level sequence without child sequences, written as
// they are read: a listing of any length holds one row at a time.
void stream_sequence_csv(std::ostream& out, Sequence& s, const std::string& dataset, ConstraintEvaluator& eval,
                         DDS& dds, const Limits& limits) {
    std::vector<std::string> header;
    sequence_header(s, s.name() + ".", header);
    put_row(out, header);
    std::vector<BaseType*> members;
    std::vector<MissingMarks> marks;
    for (Vars_iter i = s.var_begin(); i != s.var_end(); ++i)
        if ((*i)->send_p() && (*i)->is_simple_type()) {
            members.push_back(*i);
            marks.emplace_back(*i, std::initializer_list<BaseType*>{*i});
        }
    std::vector<std::string> fields(members.size());
    const int stride = std::max(1, s.get_row_stride());
    const int stop = s.get_ending_row_number();
    int i = std::max(0, s.get_starting_row_number());
    for (long n = 1; (stop == -1 || i <= stop) && s.read_row(i, dataset, dds, eval, true); ++n) {
        for (size_t k = 0; k < members.size(); ++k) fields[k] = field_text(members[k], marks[k]);
        put_row(out, fields);
        s.set_read_p(false);
        if ((n & 0xfff) == 0) limits.check_deadline();
        if (i > INT_MAX - stride) break;
        i += stride;
    }
}

void simple_members(BaseType* v, const std::string& prefix, std::vector<std::string>& header,
                    std::vector<std::string>& values, std::vector<BaseType*>& others) {
    if (v->is_simple_type()) {
        header.push_back(prefix + v->name());
        values.push_back(field_text(v, MissingMarks(v, {v})));
        return;
    }
    if (Structure* s = dynamic_cast<Structure*>(v)) {
        for (Vars_iter i = s->var_begin(); i != s->var_end(); ++i)
            if ((*i)->send_p()) simple_members(*i, prefix + v->name() + ".", header, values, others);
        return;
    }
    others.push_back(v);
}

void write_variable_csv(std::ostream& out, BaseType* v, const std::string& prefix, const std::string& dataset,
                        const Limits& limits) {
    if (Grid* g = dynamic_cast<Grid*>(v)) {
        Array* a = dynamic_cast<Array*>(g->array_var());
        if (a && a->send_p())
            write_array_csv(out, *a, g, prefix, dataset, limits);
        else {
            bool first = true;
            for (Map_iter m = g->map_begin(); m != g->map_end(); ++m)
                if ((*m)->send_p()) {
                    if (!first) out << "\r\n";
                    first = false;
                    write_array_csv(out, static_cast<Array&>(**m), nullptr, prefix, dataset, limits);
                }
        }
        return;
    }
    if (Array* a = dynamic_cast<Array*>(v)) {
        if (a->var() && a->var()->is_simple_type()) {
            write_array_csv(out, *a, nullptr, prefix, dataset, limits);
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
        write_variable_csv(out, o, prefix + v->name() + ".", dataset, limits);
    }
}

// The bytes serialize() writes for v when they are known before its values
// are read: numbers take 4 bytes (8 for Float64), an array of them its
// count twice and the values (bytes padded to a multiple of 4), a grid or a
// structure the parts it sends. Strings and sequences are known only once
// read.
bool wire_length(BaseType* v, uint64_t& n) {
    switch (v->type()) {
    case vorn_byte_c:
    case vorn_int16_c:
    case vorn_uint16_c:
    case vorn_int32_c:
    case vorn_uint32_c:
    case vorn_float32_c:
        n += 4;
        return true;
    case vorn_float64_c:
        n += 8;
        return true;
    case vorn_array_c: {
        Array* a = static_cast<Array*>(v);
        if (!a->var() || a->length() < 0) return false;
        const uint64_t count = static_cast<uint64_t>(a->length());
        switch (a->var()->type()) {
        case vorn_byte_c:
            n += 8 + (count + 3) / 4 * 4;
            return true;
        case vorn_int16_c:
        case vorn_uint16_c:
        case vorn_int32_c:
        case vorn_uint32_c:
        case vorn_float32_c:
            n += 8 + 4 * count;
            return true;
        case vorn_float64_c:
            n += 8 + 8 * count;
            return true;
        default:
            return false;
        }
    }
    case vorn_grid_c:
    case vorn_structure_c:
        for (BaseType* p : parts_of(v))
            if (p->send_p() && !wire_length(p, n)) return false;
        return true;
    default:
        return false;
    }
}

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
// Splits text at the top-level occurrences of sep: outside quotes,
// brackets, braces and parentheses.
std::vector<std::string> split_top(const std::string& text, char sep) {
    std::vector<std::string> parts(1);
    int depth = 0;
    bool quoted = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (quoted) {
            // An escaped character is the string's, kept with its backslash.
            if (c == '\\' && i + 1 < text.size()) {
                parts.back() += c;
                c = text[++i];
            }
            else if (c == '"') {
                quoted = false;
            }
        }
        else if (c == '"') {
            quoted = true;
        }
        else if (c == '[' || c == '(' || c == '{') {
            ++depth;
        }
        else if (c == ']' || c == ')' || c == '}') {
            --depth;
        }
        else if (c == sep && depth == 0) {
            parts.emplace_back();
            continue;
        }
        parts.back() += c;
    }
    return parts;
}

std::string trimmed(const std::string& s) {
    const size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return std::string();
    return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

bool is_number(const std::string& s) {
    if (s.empty()) return false;
    char* end = nullptr;
    strtod(s.c_str(), &end);
    return end && *end == '\0';
}

size_t edit_distance(const std::string& a, const std::string& b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = up;
        }
    }
    return row[b.size()];
}

// The member of container closest to name, as " (did you mean PATH?)", or "".
std::string closest_member(BaseType* container, const std::string& path, const std::string& name) {
    Constructor* c = dynamic_cast<Constructor*>(container);
    if (!c) return std::string();
    std::string best;
    size_t best_distance = std::string::npos;
    for (Vars_iter i = c->var_begin(); i != c->var_end(); ++i) {
        const std::string& n = (*i)->name();
        size_t d = edit_distance(name, n);
        // "temp" for "temperature": a prefix is a near miss too.
        if (n.compare(0, name.size(), name) == 0 || name.compare(0, n.size(), n) == 0) d = std::min<size_t>(d, 1);
        if (d < best_distance) {
            best_distance = d;
            best = n;
        }
    }
    if (best.empty() || best_distance > std::max<size_t>(2, name.size() / 2)) return std::string();
    return " (did you mean " + path + "." + id2www_ce(best) + "?)";
}

// Warnings on the selection of a request: a word that names no variable is
// compared as a string, which a person rarely means when it looks like a
// field path; a String column compared with a number matches no row.
std::vector<std::string> selection_warnings(DDS& dds, const std::string& ce) {
    std::vector<std::string> out;
    std::vector<std::string> clauses = split_top(ce, '&');
    if (clauses.size() < 2) return out;
    static const char* const kOperators[] = {"<=", ">=", "!=", "=~", "<", ">", "="};
    for (size_t k = 1; k < clauses.size(); ++k) {
        const std::string clause = trimmed(clauses[k]);
        if (clause.empty() || clause.find_first_of("({") != std::string::npos) continue;
        // The first operator outside quotes.
        size_t at = std::string::npos, width = 0;
        bool quoted = false;
        for (size_t i = 0; i < clause.size() && at == std::string::npos; ++i) {
            if (clause[i] == '\\' && quoted) {
                ++i;
                continue;
            }
            if (clause[i] == '"') quoted = !quoted;
            if (quoted) continue;
            for (const char* op : kOperators)
                if (clause.compare(i, strlen(op), op) == 0) {
                    at = i;
                    width = strlen(op);
                    break;
                }
        }
        if (at == std::string::npos) continue;
        const std::string sides[2] = {trimmed(clause.substr(0, at)), trimmed(clause.substr(at + width))};
        BaseType* vars[2] = {nullptr, nullptr};
        for (int side = 0; side < 2; ++side) {
            const std::string& word = sides[side];
            if (word.empty() || word[0] == '"' || is_number(word)) continue;
            vars[side] = dds.var(www2id(word));
            if (vars[side]) continue;
            const size_t dot = word.rfind('.');
            if (dot == std::string::npos || dot == 0) continue;
            BaseType* container = dds.var(www2id(word.substr(0, dot)));
            if (!container) continue;
            out.push_back(word + " names no variable of this dataset" +
                          closest_member(container, word.substr(0, dot), www2id(word.substr(dot + 1))) +
                          ": the selection compares it as the text \"" + word + "\", so the clause " + clause +
                          " matches nothing it was meant to.");
        }
        for (int side = 0; side < 2; ++side) {
            BaseType* v = vars[side];
            const std::string& other = sides[1 - side];
            if (v && (v->type() == vorn_str_c || v->type() == vorn_url_c) && is_number(other))
                out.push_back(sides[side] + " holds text and is compared with the number " + other +
                              ", which no text equals: no row matches " + clause + " (quote the number, \"" + other +
                              "\", to compare it as text).");
        }
    }
    return out;
}

// Compiles the pattern of each `=~` clause that is a quoted string, so that
// a pattern that does not compile fails the request before its first byte
// (a sequence tests its selection only while its rows are written).
void check_patterns(const std::string& ce) {
    std::vector<std::string> clauses = split_top(ce, '&');
    for (size_t k = 1; k < clauses.size(); ++k) {
        const std::string clause = trimmed(clauses[k]);
        bool quoted = false;
        size_t at = std::string::npos;
        for (size_t i = 0; i + 1 < clause.size(); ++i) {
            if (quoted && clause[i] == '\\') {
                ++i;
                continue;
            }
            if (clause[i] == '"') quoted = !quoted;
            if (!quoted && clause[i] == '=' && clause[i + 1] == '~') {
                at = i;
                break;
            }
        }
        if (at == std::string::npos) continue;
        const std::string right = trimmed(clause.substr(at + 2));
        if (right.size() < 2 || right.front() != '"' || right.back() != '"') continue;
        // As the expression's scanner keeps a quoted string: backslashes
        // and all, %XX escapes decoded.
        Regex compiled(www2id(right.substr(1, right.size() - 2), "%", ""));
    }
}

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
    : d_dataset(std::move(dataset)), d_kind(kind), d_constrained(!ce.empty()), d_limits(limits), d_ce(ce) {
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
    if (d_constrained || data) expression_step([&] { parse_with_dates(*d_eval, ce, dds); });
    if (d_constrained) {
        expression_step([&] { check_patterns(ce); });
        d_warnings = selection_warnings(dds, ce);
    }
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

std::string Answer::file_name() const {
    DDS& dds = d_made ? *d_made : *d_dataset.dds;
    std::string base = dds.get_dataset_name();
    // "sst.nc" is the dataset sst of a netCDF file: the extension says
    // nothing of the download, whose suffix is the kind's.
    const size_t dot = base.rfind('.');
    if (dot != std::string::npos && dot > 0 && base.size() - dot <= 5) base.erase(dot);
    std::string name = base;
    if (d_constrained) {
        int listed = 0, more = 0;
        for (DDS::Vars_iter i = dds.var_begin(); i != dds.var_end(); ++i) {
            if (!d_made && !(*i)->send_p()) continue;
            if (listed < 4) {
                name += "_" + (*i)->name();
                ++listed;
            }
            else {
                ++more;
            }
        }
        if (more) name += "_and_" + std::to_string(more) + "_more";
        uint32_t h = 2166136261u;  // FNV-1a
        for (unsigned char c : d_ce) h = (h ^ c) * 16777619u;
        char digest[16];
        snprintf(digest, sizeof digest, "_%08x", static_cast<unsigned>(h));
        name += digest;
    }
    return name + "." + suffix_of(d_kind);
}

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
            StreamOut m(out);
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

bool Answer::length(uint64_t& bytes) const {
    if (d_kind != RequestKind::data) return false;
    uint64_t n = d_head.size();
    if (d_made) {
        if (!wire_length(*d_made->var_begin(), n)) return false;
    }
    else {
        DDS& dds = *d_dataset.dds;
        for (DDS::Vars_iter i = dds.var_begin(); i != dds.var_end(); ++i)
            if ((*i)->send_p() && !wire_length(*i, n)) return false;
    }
    bytes = n;
    return true;
}

void Answer::write_csv(std::ostream& out) {
    DDS& dds = d_made ? *d_made : *d_dataset.dds;
    const std::string dataset = dds.get_dataset_name();
    bool first = true;
    for (DDS::Vars_iter i = dds.var_begin(); i != dds.var_end(); ++i) {
        BaseType* v = *i;
        if (!d_made && !v->send_p()) continue;
        if (!first) out << "\r\n";
        first = false;
        Sequence* flat = v->type() == vorn_sequence_c ? static_cast<Sequence*>(v) : nullptr;
        if (!d_made && flat && flat->is_leaf_sequence()) {
            stream_sequence_csv(out, *flat, dataset, *d_eval, dds, d_limits);
            continue;
        }
        if (!d_made && holds_sequence(v))
            v->intern_data(dataset, *d_eval, dds);
        else if (!d_made)
            read_but_arrays(v, dataset);
        write_variable_csv(out, v, "", dataset, d_limits);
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
        ds = source.open_for(name, kind == RequestKind::das || kind == RequestKind::ddx ? "" : ce);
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

const char kMismatch[] = "The server sent declarations and data with mismatched sizes.";
const char kReadVector[] =
    "Network I/O error. Could not read packed array data.\nThis may be due to a bug in libnev or a problem with\nthe "
    "network connection.";

// Reads values from a data response's XDR and prints them as print_val
// would, arrays of numbers a piece at a time and those of strings one
// string at a time.
class StreamedPrinter {
public:
    StreamedPrinter(FILE* in, DDS& dds, std::ostream* out) : d_in(in), d_um(in), d_dds(dds), d_out(out) {}

    void value(BaseType& v, bool decl) {
        Array* a = v.type() == vorn_array_c ? static_cast<Array*>(&v) : nullptr;
        if (a && a->var() &&
            (a->var()->type() == vorn_byte_c || zezavu::internal::xdr_elem_of(a->var()->type()) != zezavu::internal::xdr_elem::none))
            return array(*a, decl);
        if (a && a->var() && (a->var()->type() == vorn_str_c || a->var()->type() == vorn_url_c))
            return strings(*a, decl);
        if (v.type() == vorn_grid_c) {
            Grid& g = static_cast<Grid&>(v);
            const bool grid_form = g.projection_yields_grid() || !g.send_p();
            begin(v, decl);
            put(grid_form ? "{  Array: " : "{");
            if (g.array_var()) value(*g.array_var(), false);
            if (grid_form) put("  Maps: ");
            for (auto i = g.map_begin(); i != g.map_end(); ++i) {
                if (i != g.map_begin()) put(", ");
                value(**i, false);
            }
            put(" }");
            end(decl);
            return;
        }
        if (v.type() == vorn_structure_c) {
            Structure& s = static_cast<Structure&>(v);
            begin(v, decl);
            put("{ ");
            for (auto i = s.var_begin(); i != s.var_end(); ++i) {
                if (i != s.var_begin()) put(", ");
                value(**i, false);
            }
            put(" }");
            end(decl);
            return;
        }
        v.deserialize(d_um, &d_dds, false);
        if (d_out) v.print_val(*d_out, "", decl);
    }

private:
    void put(const char* s) {
        if (d_out) *d_out << s;
    }
    void begin(BaseType& v, bool decl) {
        if (d_out && decl) {
            v.print_decl(*d_out, "", false, false, false);
            *d_out << " = ";
        }
    }
    void end(bool decl) {
        if (d_out && decl) *d_out << ";\n";
    }
    uint32_t word() {
        unsigned char b[4];
        if (fread(b, 1, 4, d_in) != 4) throw Error(kReadVector);
        return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
    }

    // The count, the XDR array (or opaque, for bytes) and its values, as
    // the array's own deserialize reads them, printed as its print_val
    // prints them: braces for each dimension, ", " between values and ","
    // between the rows of outer dimensions.
    void array(Array& a, bool decl) {
        begin(a, decl);
        int num = 0;
        d_um.get_int(num);
        if (num >= 0 && a.length() == -1) a.set_length(num);
        if (num < 0 || num != a.length()) throw InternalErr(__FILE__, __LINE__, kMismatch);
        const uint32_t count = word();
        if (count > static_cast<uint32_t>(num)) throw Error(kReadVector);
        if (count != static_cast<uint32_t>(num)) throw InternalErr(__FILE__, __LINE__, kMismatch);

        BaseType& element = *a.var();
        const Type t = element.type();
        const zezavu::internal::xdr_elem e = zezavu::internal::xdr_elem_of(t);
        const size_t wire = t == vorn_byte_c ? 1 : t == vorn_float64_c ? 8 : 4;
        const size_t mem = t == vorn_byte_c ? 1 : zezavu::internal::xdr_mem_size(e);
        std::vector<int> shape;
        bool empty = false;
        for (Array::Dim_iter d = a.dim_begin(); d != a.dim_end(); ++d) {
            shape.push_back(a.dimension_size(d, true));
            if (shape.back() < 1) empty = true;
        }
        empty = empty || shape.empty();
        zezavu::internal::ArrayText text(empty ? std::vector<int>() : shape);

        constexpr size_t kPieceValues = size_t(1) << 16;
        std::vector<char> raw(std::min<size_t>(count, kPieceValues) * wire), values(std::min<size_t>(count, kPieceValues) * mem);
        for (size_t done = 0; done < count;) {
            const size_t k = std::min<size_t>(count - done, kPieceValues);
            if (fread(raw.data(), wire, k, d_in) != k) throw Error(kReadVector);
            if (t == vorn_byte_c)
                std::memcpy(values.data(), raw.data(), k);
            else
                zezavu::internal::xdr_decode(e, raw.data(), k, values.data(), mem);
            if (d_out && !empty) put_piece(text, *d_out, t, values.data(), k);
            done += k;
        }
        if (t == vorn_byte_c && count % 4) {
            char pad[3];
            const size_t n = 4 - count % 4;
            if (fread(pad, 1, n, d_in) != n) throw Error(kReadVector);
        }
        if (d_out) {
            if (empty)
                *d_out << "{}";
            else
                text.finish(*d_out);
        }
        end(decl);
    }

    // The count and the strings, as the array's own deserialize reads them,
    // printed as its print_val prints them, each as it is read.
    void strings(Array& a, bool decl) {
        begin(a, decl);
        int num = 0;
        d_um.get_int(num);
        if (num >= 0 && a.length() == -1) a.set_length(num);
        if (num < 0 || num != a.length()) throw InternalErr(__FILE__, __LINE__, kMismatch);
        std::vector<int> shape;
        bool empty = a.dimensions() == 0;
        for (Array::Dim_iter d = a.dim_begin(); d != a.dim_end(); ++d) {
            shape.push_back(a.dimension_size(d, true));
            if (shape.back() < 1) empty = true;
        }
        const size_t dims = shape.size();
        std::vector<int> index(dims, 0);  // the position of the next string in each dimension
        std::string s;
        for (int i = 0; i < num; ++i) {
            d_um.get_str(s);
            if (!d_out || empty) continue;
            if (i == 0) {
                *d_out << std::string(dims, '{');
            }
            else {
                // The dimensions that began again at this string close and
                // open; within the innermost one strings are apart by ", ".
                size_t restarted = 0;
                for (size_t d = dims; d-- > 0 && index[d] == 0;) ++restarted;
                if (restarted == 0)
                    *d_out << ", ";
                else
                    *d_out << std::string(restarted, '}') << ',' << std::string(restarted, '{');
            }
            *d_out << '"' << escattr(s) << '"';
            for (size_t d = dims; d-- > 0;) {
                if (++index[d] < shape[d]) break;
                index[d] = 0;
            }
        }
        if (d_out) *d_out << (empty ? std::string("{}") : num > 0 ? std::string(dims, '}') : std::string());
        end(decl);
    }

    static void put_piece(zezavu::internal::ArrayText& text, std::ostream& out, Type t, const char* values,
                          size_t n) {
        switch (t) {
            case vorn_byte_c: return text.put(out, reinterpret_cast<const vorn_byte*>(values), n);
            case vorn_int16_c: return text.put(out, reinterpret_cast<const vorn_int16*>(values), n);
            case vorn_uint16_c: return text.put(out, reinterpret_cast<const vorn_uint16*>(values), n);
            case vorn_int32_c: return text.put(out, reinterpret_cast<const vorn_int32*>(values), n);
            case vorn_uint32_c: return text.put(out, reinterpret_cast<const vorn_uint32*>(values), n);
            case vorn_float32_c: return text.put(out, reinterpret_cast<const vorn_float32*>(values), n);
            case vorn_float64_c: return text.put(out, reinterpret_cast<const vorn_float64*>(values), n);
            default: throw InternalErr(__FILE__, __LINE__, "Not a number type: " + type_name(t) + ".");
        }
    }

    FILE* d_in;
    XDRFileUnMarshaller d_um;
    DDS& d_dds;
    std::ostream* d_out;
};

}  // namespace

DataResponse print_data(FILE* in, FILE* out, const std::string& version, const std::string& protocol) {
    DataResponse r = read_declarations(in, version, protocol);
    std::unique_ptr<zezavu::internal::FileWriteBuf> buf(out ? new zezavu::internal::FileWriteBuf(out) : nullptr);
    std::unique_ptr<std::ostream> os(out ? new std::ostream(buf.get()) : nullptr);
    StreamedPrinter printer(in, *r.dds, os.get());
    for (DDS::Vars_iter i = r.dds->var_begin(); i != r.dds->var_end(); ++i) {
        printer.value(**i, true);
        if (os) os->flush();
    }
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
