// The CSV listing of a selection (.csv): a table per variable, a row per
// value with its coordinates, sequences a row per row. Values are physical
// (outputs/Physical.h): unpacked, times as ISO text, the line after each
// header giving the columns' units, and missing values empty fields; with
// values=stored, the numbers as stored and no line of units. Arrays and
// flat sequences are written as they are read.
#include "outputs/Output.h"
#include "outputs/Parts.h"
#include "outputs/Physical.h"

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

using internal::Physical;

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

// The header of a table, then, for physical values, the line of its
// columns' units.
void put_header(std::ostream& out, const std::vector<std::string>& names, const std::vector<std::string>& units,
                bool stored) {
    put_row(out, names);
    if (!stored) put_row(out, units);
}

// The selected elements of an array, one row each: a column per dimension
// (the value of a grid's map where the request read it, else the index),
// then the value. An array of many values not read yet is read a run of
// rows at a time as they are written (read_but_arrays left it so); any
// other was read whole before.
void write_array_csv(std::ostream& out, Array& a, Grid* grid, const std::string& prefix, const std::string& dataset,
                     const Limits& limits, bool stored) {
    std::vector<std::string> header, units;
    std::vector<Array*> maps;
    std::vector<Physical> meanings;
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
        meanings.push_back(map ? Physical(map->var(), {map}, stored) : Physical());
        units.push_back(meanings.back().units());
        std::string name = map ? map->name() : a.dimension_name(d);
        if (name.empty()) name = "dim" + std::to_string(k);
        header.push_back(prefix + name);
        const int start = a.dimension_start(d, true), stop = a.dimension_stop(d, true);
        const int stride = std::max(1, a.dimension_stride(d, true));
        const size_t count = stop < start ? 0 : static_cast<size_t>((int64_t(stop) - start) / stride + 1);
        indices.push_back({start, stride, count});
    }
    const Physical meaning(a.var(), {&a, grid}, stored);
    header.push_back(prefix + a.name());
    units.push_back(meaning.units());
    put_header(out, header, units, stored);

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
                    row[d] = meanings[d].text(maps[d]->var(static_cast<unsigned>(pos[d])));
                else
                    row[d] = std::to_string(int64_t(indices[d].start) + int64_t(pos[d]) * indices[d].stride);
            }
            row.back() = meaning.text(a.var(static_cast<unsigned>(e)));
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

// The columns of a sequence's rows and their units: its simple members,
// then those of a child sequence.
void sequence_header(Sequence& s, const std::string& prefix, std::vector<std::string>& header,
                     std::vector<std::string>& units, bool stored) {
    for (Vars_iter i = s.var_begin(); i != s.var_end(); ++i) {
        BaseType* m = *i;
        if (!m->send_p()) continue;
        if (m->type() == vorn_sequence_c) {
            sequence_header(static_cast<Sequence&>(*m), prefix + m->name() + ".", header, units, stored);
        }
        else if (m->is_simple_type()) {
            header.push_back(prefix + m->name());
            units.push_back(Physical(m, {m}, stored).units());
        }
    }
}

size_t column_count(Sequence& s) {
    std::vector<std::string> h, u;
    sequence_header(s, "", h, u, true);
    return h.size();
}

// One CSV row per row of s (a child's rows each repeat their parent's
// columns; a row without child rows leaves the child's columns empty).
void sequence_rows(std::ostream& out, Sequence& s, std::vector<std::string>& parent, bool stored) {
    const SequenceValues rows = s.value();
    // A row holds a copy of each member sent, in their order: the members'
    // attributes say what its values mean.
    std::vector<Physical> meanings;
    for (Vars_iter i = s.var_begin(); i != s.var_end(); ++i)
        if ((*i)->send_p()) meanings.emplace_back(*i, std::initializer_list<BaseType*>{*i}, stored);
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
                fields.push_back(row.size() == meanings.size() ? meanings[j].text(m) : Physical(m, {m}, stored).text(m));
        }
        if (child && !child->value().empty()) {
            sequence_rows(out, *child, fields, stored);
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
                         DDS& dds, const Limits& limits, bool stored) {
    std::vector<std::string> header, units;
    sequence_header(s, s.name() + ".", header, units, stored);
    put_header(out, header, units, stored);
    std::vector<BaseType*> members;
    std::vector<Physical> meanings;
    for (Vars_iter i = s.var_begin(); i != s.var_end(); ++i)
        if ((*i)->send_p() && (*i)->is_simple_type()) {
            members.push_back(*i);
            meanings.emplace_back(*i, std::initializer_list<BaseType*>{*i}, stored);
        }
    std::vector<std::string> fields(members.size());
    const int stride = std::max(1, s.get_row_stride());
    const int stop = s.get_ending_row_number();
    int i = std::max(0, s.get_starting_row_number());
    for (long n = 1; (stop == -1 || i <= stop) && s.read_row(i, dataset, dds, eval, true); ++n) {
        for (size_t k = 0; k < members.size(); ++k) fields[k] = meanings[k].text(members[k]);
        put_row(out, fields);
        s.set_read_p(false);
        if ((n & 0xfff) == 0) limits.check_deadline();
        if (i > INT_MAX - stride) break;
        i += stride;
    }
}

// The columns of a scalar or a structure's simple members, with their
// units and values; constructed members go to others.
struct Columns {
    std::vector<std::string> header, units, values;
};

void simple_members(BaseType* v, const std::string& prefix, Columns& columns, std::vector<BaseType*>& others,
                    bool stored) {
    if (v->is_simple_type()) {
        const Physical meaning(v, {v}, stored);
        columns.header.push_back(prefix + v->name());
        columns.units.push_back(meaning.units());
        columns.values.push_back(meaning.text(v));
        return;
    }
    if (Structure* s = dynamic_cast<Structure*>(v)) {
        for (Vars_iter i = s->var_begin(); i != s->var_end(); ++i)
            if ((*i)->send_p()) simple_members(*i, prefix + v->name() + ".", columns, others, stored);
        return;
    }
    others.push_back(v);
}

void write_variable_csv(std::ostream& out, BaseType* v, const std::string& prefix, const std::string& dataset,
                        const Limits& limits, bool stored) {
    if (Grid* g = dynamic_cast<Grid*>(v)) {
        Array* a = dynamic_cast<Array*>(g->array_var());
        if (a && a->send_p())
            write_array_csv(out, *a, g, prefix, dataset, limits, stored);
        else {
            bool first = true;
            for (Map_iter m = g->map_begin(); m != g->map_end(); ++m)
                if ((*m)->send_p()) {
                    if (!first) out << "\r\n";
                    first = false;
                    write_array_csv(out, static_cast<Array&>(**m), nullptr, prefix, dataset, limits, stored);
                }
        }
        return;
    }
    if (Array* a = dynamic_cast<Array*>(v)) {
        if (a->var() && a->var()->is_simple_type()) {
            write_array_csv(out, *a, nullptr, prefix, dataset, limits, stored);
            return;
        }
        throw Error(unknown_error, "'" + v->name() + "' is an array of constructed values, which CSV cannot show.");
    }
    if (Sequence* s = dynamic_cast<Sequence*>(v)) {
        std::vector<std::string> header, units;
        sequence_header(*s, prefix + s->name() + ".", header, units, stored);
        put_header(out, header, units, stored);
        std::vector<std::string> none;
        sequence_rows(out, *s, none, stored);
        return;
    }
    Columns columns;
    std::vector<BaseType*> others;
    simple_members(v, prefix, columns, others, stored);
    if (!columns.header.empty()) {
        put_header(out, columns.header, columns.units, stored);
        put_row(out, columns.values);
    }
    for (BaseType* o : others) {
        if (!columns.header.empty()) out << "\r\n";
        write_variable_csv(out, o, prefix + v->name() + ".", dataset, limits, stored);
    }
}

class CsvOutput : public Output {
public:
    const char* suffix() const override { return "csv"; }
    const char* content_type() const override { return "text/csv; charset=utf-8"; }
    bool compressible() const override { return true; }
    bool physical() const override { return true; }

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
                stream_sequence_csv(out, *flat, dataset, answer.evaluator(), dds, limits, answer.stored_values());
                continue;
            }
            if (!made && internal::holds_sequence(v))
                v->intern_data(dataset, answer.evaluator(), dds);
            else if (!made)
                read_but_arrays(v, dataset);
            write_variable_csv(out, v, "", dataset, limits, answer.stored_values());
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
