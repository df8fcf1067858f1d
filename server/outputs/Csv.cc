// The CSV listing of a selection (.csv): a table per variable, a row per
// value with its coordinates, sequences a row per row; absent values are
// empty fields. Arrays and flat sequences are written as they are read.
#include "outputs/Output.h"
#include "outputs/Parts.h"

#include "ArrayPieces.h"

#include <zezavu.h>

#include <csv.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <initializer_list>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace zezavu_server {

using namespace zezavu;

namespace {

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

class CsvOutput : public Output {
public:
    const char* suffix() const override { return "csv"; }
    const char* content_type() const override { return "text/csv; charset=utf-8"; }
    bool compressible() const override { return true; }

    void write(Answer& answer, std::ostream& out) const override {
        DDS& dds = answer.selection();
        const bool made = answer.function_result();
        const Limits& limits = answer.limits();
        const std::string dataset = dds.get_dataset_name();
        bool first = true;
        for (DDS::Vars_iter i = dds.var_begin(); i != dds.var_end(); ++i) {
            BaseType* v = *i;
            if (!made && !v->send_p()) continue;
            if (!first) out << "\r\n";
            first = false;
            Sequence* flat = v->type() == vorn_sequence_c ? static_cast<Sequence*>(v) : nullptr;
            if (!made && flat && flat->is_leaf_sequence()) {
                stream_sequence_csv(out, *flat, dataset, answer.evaluator(), dds, limits);
                continue;
            }
            if (!made && internal::holds_sequence(v))
                v->intern_data(dataset, answer.evaluator(), dds);
            else if (!made)
                read_but_arrays(v, dataset);
            write_variable_csv(out, v, "", dataset, limits);
            limits.check_deadline();
        }
    }
};

}  // namespace

const Output& csv_output() {
    static const CsvOutput output;
    return output;
}

}  // namespace zezavu_server
