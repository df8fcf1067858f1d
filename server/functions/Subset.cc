// subset(v, "clause", ...): the index ranges that clauses on coordinate
// values select, applied as subscripts would be, so the answer holds the
// same cells as v[i:j][k:l]: a grid with its maps, or an array.
#include "functions/Functions.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <vector>

#include "cf/TimeCells.h"
#include "functions/Axes.h"

using namespace zezavu;

namespace zezavu_server {
namespace functions {

namespace {

// Returned as an "info" string when subset() is called with no arguments.
const char kHelp[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<function name=\"subset\" version=\"1.0\"/>\n"
    "subset(v, \"clause\", ...) selects by coordinate values the cells of an array or grid v.\n"
    "A clause is dim=value (the cell holding the value, or the nearest one), dim=a:b\n"
    "(a to b inclusive), or a relation such as a<dim<b, dim>=a, a<=dim. dim is a dimension\n"
    "or a grid's map; values are numbers, or ISO dates on a CF time coordinate.\n"
    "Longitudes may be written in -180..180 or 0..360 whichever the axis uses.\n"
    "</function>\n";

// An inclusive span of indices on one dimension; while set is false no clause has touched that
// dimension, and it is left whole.
struct Range {
    size_t first = 0;
    size_t last = 0;
    bool set = false;
};

// True when the whole text parses as a number (strtod stops at the terminator) or looks like a
// date; the empty string is never a value.
bool is_value(const std::string& s) {
    char* end = nullptr;
    std::strtod(s.c_str(), &end);
    return !s.empty() && ((end && *end == '\0') || cf::looks_like_date(s));
}

// Splits "a:b" at the colon that leaves a value on either side (a date's
// own colons, as in 2023-01-05T06:00, stay in it); false when there is none.
bool split_range(const std::string& text, std::string* a, std::string* b) {
    // The " to " form is tried before any colon, so a span written with it is split there and its
    // colons are never scanned.
    const size_t to = text.find(" to ");
    if (to != std::string::npos) {
        *a = text.substr(0, to);
        *b = text.substr(to + 4);
        return true;
    }
    // Each colon is tried from the left, and the first one with a value on both sides wins:
    // "10:20" splits into "10" and "20".
    for (size_t at = text.find(':'); at != std::string::npos; at = text.find(':', at + 1)) {
        const std::string left = text.substr(0, at), right = text.substr(at + 1);
        if (!is_value(left) || !is_value(right)) continue;
        *a = left;
        *b = right;
        return true;
    }
    return false;
}

// The first clause on a dimension sets its range, and each later one intersects with it: 3..10 and
// then 5..20 leave 5..10. An empty intersection throws and quotes the axis's extent.
void narrow(Range& r, size_t first, size_t last, const Axis& axis, const std::string& clause) {
    if (!r.set) {
        r = {first, last, true};
        return;
    }
    r.first = std::max(r.first, first);
    r.last = std::min(r.last, last);
    if (r.first > r.last)
        throw Error(malformed_expression, "The clauses on " + axis.name + " select nothing together (the last was " +
                                              clause + "); its values run " + axis.extent() + ".");
}

// Applies one clause to ranges (one a dimension of v).
void apply_clause(BaseType* v, const std::string& clause, std::vector<Range>& ranges, DDS& dds,
                  const std::string& dataset) {
    std::vector<std::string> operands, ops;
    if (!split_relation(clause, operands, ops))
        throw Error(malformed_expression, "The clause \"" + clause + "\" of subset() is not dim=value, dim=a:b or a "
                                              "relation such as a<dim<b.");
    // at ends as the index of the first operand that names a dimension of v; every other operand
    // is a value compared with that dimension.
    size_t at = operands.size();
    for (size_t i = 0; i < operands.size() && at == operands.size(); ++i)
        if (dimension_index(v, operands[i]) >= 0) at = i;
    if (at == operands.size())
        throw Error(malformed_expression, "The clause \"" + clause + "\" of subset() names no dimension of " + v->name() +
                                              ".");
    const Axis axis = axis_named(v, operands[at], dds, dataset);
    const std::string label = v->name() + "'s " + axis.name;
    Range& r = ranges[axis.index];
    for (size_t i = 0; i < operands.size(); ++i) {
        if (i == at) continue;
        // ops[i] stands between operands[i] and operands[i+1], so a value left of the dimension
        // takes ops[i] and a value right of it takes ops[i-1]; i > at tells relation_of which side
        // the value is on.
        const std::string& op = i < at ? ops[i] : ops[i - 1];
        Relation rel;
        if (!relation_of(op, i > at, &rel))
            throw Error(malformed_expression, "The clause \"" + clause + "\" of subset() uses " + op +
                                                  ", which is none of <, <=, =, >= or >.");
        const std::string& value = operands[i];
        size_t first = 0, last = 0;
        std::string a, b;
        // With "=", the value is first taken as a single number or date, and it is read as a range
        // a:b only when that fails.
        if (rel == Relation::equal && !select_by_relation(axis, rel, value, label, &first, &last)) {
            if (!split_range(value, &a, &b))
                throw Error(malformed_expression, "The value " + value + " of the clause \"" + clause +
                                                      "\" is no number, date or range a:b.");
            size_t f2 = 0, l2 = 0;
            // Two dates are the span "a to b", taken as a subscript takes it.
            if (axis.is_time() && cf::looks_like_date(a + " to " + b) &&
                select_by_relation(axis, Relation::equal, a + " to " + b, label, &first, &last)) {
                narrow(r, first, last, axis, clause);
                continue;
            }
            // A range is the intersection of ">= a" and "<= b": indices 4..99 and 0..7 give 4..7.
            if (!select_by_relation(axis, Relation::greater_equal, a, label, &first, &last) ||
                !select_by_relation(axis, Relation::less_equal, b, label, &f2, &l2))
                throw Error(malformed_expression, "The range " + value + " of the clause \"" + clause +
                                                      "\" is not two numbers or two dates.");
            first = std::max(first, f2);
            last = std::min(last, l2);
            // This happens when no cell of the axis lies between a and b.
            if (first > last)
                throw Error(malformed_expression,
                            "No value of " + label + " lies in " + value + "; its values run " + axis.extent() +
                                (axis.is_longitude() ? " (a range across the seam of the longitudes is not joined: "
                                                       "ask for the part on either side)."
                                                     : "."));
        }
        else if (rel != Relation::equal && !select_by_relation(axis, rel, value, label, &first, &last)) {
            throw Error(malformed_expression, "The value " + value + " of the clause \"" + clause +
                                                  "\" is no number or date.");
        }
        narrow(r, first, last, axis, clause);
    }
}

}  // namespace

BaseType* subset(int argc, BaseType* argv[], DDS& dds, const std::string& dataset) {
    // Called with no arguments, subset() answers with its help text.
    if (argc == 0) {
        std::unique_ptr<Str> s(new Str("info"));
        s->set_value(kHelp);
        return s.release();
    }
    BaseType* v = argv[0];
    Array& source = data_array(v, "subset");
    // Only a variable that has not been read yet is accepted, so its constraints can still be set
    // before the read below.
    if (v->read_p() || source.read_p())
        throw Error(malformed_expression, "subset() takes a variable of the dataset, not the result of another function.");
    // One Range per dimension, each unset until a clause names that dimension.
    std::vector<Range> ranges(source.dimensions());
    for (int i = 1; i < argc; ++i) apply_clause(v, extract_string_argument(argv[i]), ranges, dds, dataset);

    // The constraints are put on a duplicate, and v itself is never constrained here.
    std::unique_ptr<BaseType> copy(v->ptr_duplicate());
    Array& a = data_array(copy.get(), "subset");
    Grid* g = copy->type() == vorn_grid_c ? static_cast<Grid*>(copy.get()) : nullptr;
    size_t k = 0;
    for (Array::Dim_iter d = a.dim_begin(); d != a.dim_end(); ++d, ++k) {
        if (!ranges[k].set) continue;
        const int first = static_cast<int>(ranges[k].first), last = static_cast<int>(ranges[k].last);
        // Stride 1, and last is inclusive, as a subscript [first:last] would be.
        a.add_constraint(d, first, 1, last);
        if (!g) continue;
        // For a grid, the map of dimension k gets the same range, so that its values line up with
        // the array's cells; a dimension without a map is skipped.
        Map_iter m = g->get_map_iter(static_cast<int>(k));
        if (m == g->map_end()) continue;
        Array* map = static_cast<Array*>(*m);
        map->add_constraint(map->dim_begin(), first, 1, last);
    }
    // The copy is marked to be sent before it is read.
    copy->set_send_p(true);
    copy->read(dataset);
    // The caller takes the result as read: every part holds its values.
    if (g) {
        if (!a.read_p()) a.read(dataset);
        for (Map_iter m = g->map_begin(); m != g->map_end(); ++m)
            if (!(*m)->read_p()) (*m)->read(dataset);
    }
    // The caller takes ownership of the copy.
    return copy.release();
}

}  // namespace functions
}  // namespace zezavu_server
