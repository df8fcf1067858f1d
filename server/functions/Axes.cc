// Coordinates are compared as stored: a time axis in its units' numbers, a
// date typed against it turned into seconds of the axis's calendar first.
// The relations of a date follow the cells a date selects as a subscript:
// with bounds a cell is taken whole or not at all, without them a step is
// taken by its own time, each with a millisecond's leeway.
#include "functions/Axes.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "cf/Calendar.h"
#include "cf/TimeUnits.h"

using namespace zezavu;

namespace zezavu_server {
namespace functions {

namespace {

// In seconds, since `by_date` compares axis values and dates after turning both into seconds.
const double kLeeway = 0.001;

// A value with double quotes around it comes back without them; a lone quote is kept.
std::string unquoted(std::string s) {
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
    return s;
}

// A null variable gives an empty string.
std::string attribute(BaseType* v, const std::string& name) {
    return v ? unquoted(v->get_attr_table().get_attr(name)) : std::string();
}

// The whole string must parse: "12" and "1e3" pass, "12abc" and "" fail, so a text like
// "2000-01-01" stops at the dash and falls to the date path.
bool is_number(const std::string& s, double* x) {
    if (s.empty()) return false;
    char* end = nullptr;
    const double d = std::strtod(s.c_str(), &end);
    if (!end || *end != '\0') return false;
    *x = d;
    return true;
}

// Blanks and tabs only, at both ends; an all-blank string becomes empty.
std::string trimmed(const std::string& s) {
    const size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return std::string();
    return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// Comma-separated dimension names for error messages.
std::string dimension_list(Array& a) {
    std::string names;
    for (Array::Dim_iter d = a.dim_begin(); d != a.dim_end(); ++d)
        names += (names.empty() ? "" : ", ") + a.dimension_name(d);
    return names;
}

const char* relation_text(Relation op) {
    switch (op) {
    case Relation::less: return "<";
    case Relation::less_equal: return "<=";
    case Relation::equal: return "=";
    case Relation::greater_equal: return ">=";
    case Relation::greater: return ">";
    }
    // Reached by no listed relation; keeps the function returning a value.
    return "=";
}

// Always throws, naming the relation tried and the axis's extent so the valid range is shown.
[[noreturn]] void nothing_meets(const Axis& axis, Relation op, const std::string& value, const std::string& label) {
    throw Error(malformed_expression, "No value of " + label + " meets " + axis.name + relation_text(op) + value +
                                          "; its values run " + axis.extent() + ".");
}

// The indices of axis meeting a relation with a date.
std::vector<size_t> by_date(const Axis& axis, Relation op, const std::string& text, const std::string& label) {
    std::vector<size_t> out;
    // Equality uses `cf::select_time_cells`, the selection a date subscript makes; its inclusive
    // first..last range becomes the index list.
    if (op == Relation::equal) {
        const cf::IndexRange r = cf::select_time_cells(axis.time_axis(label), text);
        for (size_t i = r.first; i <= r.last; ++i) out.push_back(i);
        return out;
    }
    const cf::TimeUnits units(axis.units, axis.calendar);
    cf::Precision p;
    cf::DateTime t;
    try {
        // A parse error is rethrown with the axis's date range added, after the message's final
        // period is dropped.
        t = cf::parse_date_time(units.calendar(), text, &p);
    }
    catch (const Error& e) {
        std::string msg = e.get_error_message();
        if (!msg.empty() && msg.back() == '.') msg.pop_back();
        throw Error(malformed_expression, msg + " (" + label + "'s dates run " + axis.extent() + ").");
    }
    // qs is the date's start in seconds and qe what `end_of_span` gives for precision p; ">" and
    // "<=" measure from qe, ">=" and "<" from qs, so a coarsely written date acts as a span.
    const double qs = cf::seconds_of(units.calendar(), t), qe = cf::end_of_span(units.calendar(), t, p);
    const size_t n = axis.values.size();
    // Bounds are used only when there are exactly two per value.
    if (axis.bounds.size() == 2 * n && n > 0) {
        // Min and max of each pair, so bounds stored high then low still give the right edges.
        auto lo = [&](size_t i) { return units.seconds(std::min(axis.bounds[2 * i], axis.bounds[2 * i + 1])); };
        auto hi = [&](size_t i) { return units.seconds(std::max(axis.bounds[2 * i], axis.bounds[2 * i + 1])); };
        const double from = op == Relation::greater ? qe : qs;
        for (size_t i = 0; i < n; ++i) {
            bool take = false;
            switch (op) {
            case Relation::greater_equal:
            // A cell is taken only whole: its lower edge must lie at or after qs for ">=", at or
            // after qe for ">".
            case Relation::greater: take = lo(i) >= from - kLeeway; break;
            // "<" needs the cell to end by qs, "<=" by qe.
            case Relation::less: take = hi(i) <= qs + kLeeway; break;
            case Relation::less_equal: take = hi(i) <= qe + kLeeway; break;
            case Relation::equal: break;
            }
            if (take) out.push_back(i);
        }
        // A start inside a cell takes that cell, as a date does.
        if (out.empty() && (op == Relation::greater_equal || op == Relation::greater))
            for (size_t i = 0; i < n; ++i)
                if (lo(i) <= from + kLeeway && from < hi(i) - kLeeway) out.push_back(i);
        return out;
    }
    // Without bounds each value is a point: with qs at 86400, ">=" takes values from 86399.999 on
    // and "<" those before that.
    for (size_t i = 0; i < n; ++i) {
        const double s = units.seconds(axis.values[i]);
        bool take = false;
        switch (op) {
        case Relation::greater_equal: take = s >= qs - kLeeway; break;
        // A value equal to qe counts as after the date for ">".
        case Relation::greater: take = s >= qe - kLeeway; break;
        case Relation::less: take = s < qs - kLeeway; break;
        // A value at qe itself is left out of "<=".
        case Relation::less_equal: take = s < qe - kLeeway; break;
        case Relation::equal: break;
        }
        if (take) out.push_back(i);
    }
    return out;
}

// A longitude in the notation of an axis that runs lo..hi: -80 on an axis
// of 0..360 is 280, 200 on one of -180..180 is -160. An axis within 0..180
// may be of either: a turn that brings x onto it is taken.
double wrapped(double x, double lo, double hi) {
    // An axis reaching above 180 is in 0..360 notation, so a negative x gains a turn.
    if (hi > 180 && x < 0) return x + 360;
    // An axis with negatives is in -180..180 notation, so x above 180 loses a turn.
    if (lo < 0 && x > 180) return x - 360;
    // Otherwise a turn applies only when x lies off the axis and the turned value lands on it:
    // axis 10..170 and x = -190 give 170.
    for (double turn : {360.0, -360.0})
        if ((x < lo || x > hi) && x + turn >= lo && x + turn <= hi) return x + turn;
    return x;
}

std::vector<size_t> by_number(const Axis& axis, Relation op, double x, const std::string& value,
                              const std::string& label) {
    std::vector<size_t> out;
    const size_t n = axis.values.size();
    // An empty axis picks nothing, which `select_by_relation` reports as no value meeting the
    // relation.
    if (n == 0) return out;
    const auto [lo, hi] = std::minmax_element(axis.values.begin(), axis.values.end());
    if (axis.is_longitude()) x = wrapped(x, *lo, *hi);
    if (op == Relation::equal) {
        // The cell holding x, or the nearest value within half a step of
        // the axis's ends.
        if (axis.bounds.size() == 2 * n) {
            // The first cell whose bounds hold x wins, so x on a shared edge picks the lower
            // index.
            for (size_t i = 0; i < n && out.empty(); ++i)
                if (std::min(axis.bounds[2 * i], axis.bounds[2 * i + 1]) <= x &&
                    x <= std::max(axis.bounds[2 * i], axis.bounds[2 * i + 1]))
                    out.push_back(i);
            if (!out.empty()) return out;
        }
        // Half the mean spacing: values 0, 10, 20, 30 give 5, so 34 selects 30 and 36 is refused.
        // A single value gives 0, so x must equal it.
        const double half = n > 1 ? std::fabs(*hi - *lo) / static_cast<double>(n - 1) / 2 : 0;
        if (x < *lo - half || x > *hi + half) nothing_meets(axis, op, value, label);
        size_t best = 0;
        // Nearest value; ties keep the lower index.
        for (size_t i = 1; i < n; ++i)
            if (std::fabs(axis.values[i] - x) < std::fabs(axis.values[best] - x)) best = i;
        out.push_back(best);
        return out;
    }
    // Order relations compare stored values directly, with no leeway.
    for (size_t i = 0; i < n; ++i) {
        const double v = axis.values[i];
        const bool take = op == Relation::less ? v < x : op == Relation::less_equal ? v <= x
                        : op == Relation::greater ? v > x : v >= x;
        if (take) out.push_back(i);
    }
    return out;
}

// Numbers win: "2000" is a number, not a year.
bool is_typed_date(const std::string& s) {
    double x;
    return !is_number(s, &x) && cf::looks_like_date(s);
}

}  // namespace

std::vector<double> read_numbers(BaseType* v, const std::string& dataset) {
    std::vector<double> out;
    // Returns empty unless v is an array whose element type lies in the byte..float64 range of
    // Type.
    if (!v || v->type() != vorn_array_c) return out;
    std::unique_ptr<BaseType> copy(v->ptr_duplicate());
    if (!copy->read_p()) copy->read(dataset);
    Array& a = static_cast<Array&>(*copy);
    const Type t = a.var() ? a.var()->type() : vorn_null_c;
    if (t < vorn_byte_c || t > vorn_float64_c) return out;
    // The elements as doubles in an array owned and freed by the unique_ptr.
    const std::unique_ptr<double[]> values(extract_double_array(&a));
    out.assign(values.get(), values.get() + a.length());
    return out;
}

// Splits a relation "a op b [op c]" at its operators.
bool split_relation(const std::string& text, std::vector<std::string>& operands, std::vector<std::string>& ops) {
    // Each character of "<>=!" starts an operator that takes one following '=': "A<=time<B" gives
    // operands A, time, B and operators "<=" and "<".
    operands.assign(1, std::string());
    ops.clear();
    for (size_t i = 0; i < text.size(); ++i) {
        if (std::string("<>=!").find(text[i]) == std::string::npos) {
            operands.back() += text[i];
            continue;
        }
        std::string op(1, text[i]);
        if (i + 1 < text.size() && text[i + 1] == '=') op += text[++i];
        ops.push_back(op);
        operands.emplace_back();
    }
    for (std::string& o : operands) o = trimmed(o);
    // Accepts one or two operators only; an operand may still be empty.
    return ops.size() == operands.size() - 1 && (ops.size() == 1 || ops.size() == 2);
}

// op as seen from the axis: "v < time" is "time > v".
bool relation_of(const std::string& op, bool axis_left, Relation* r) {
    // "!=" and any other operator return false.
    if (op == "=" || op == "==") *r = Relation::equal;
    else if (op == "<") *r = axis_left ? Relation::less : Relation::greater;
    else if (op == "<=") *r = axis_left ? Relation::less_equal : Relation::greater_equal;
    else if (op == ">") *r = axis_left ? Relation::greater : Relation::less;
    else if (op == ">=") *r = axis_left ? Relation::greater_equal : Relation::less_equal;
    else return false;
    return true;
}

bool Axis::is_time() const { return cf::is_time_units(units); }

// Units or name alone is enough.
bool Axis::is_longitude() const {
    const std::string u = units;
    return u == "degrees_east" || u == "degree_east" || u == "degrees_E" || u == "degreesE" || name == "lon" ||
           name == "longitude";
}

// The axis in cf's form, named by the label used in messages.
cf::TimeAxis Axis::time_axis(const std::string& label) const {
    cf::TimeAxis t;
    t.name = label;
    t.values = values;
    t.bounds = bounds;
    t.units = units;
    t.calendar = calendar;
    return t;
}

// Time axes show min and max as dates; others show the first and last values as stored, so a
// descending axis reads "from 90 to -90".
std::string Axis::extent() const {
    if (values.empty()) return "nowhere (the axis is empty)";
    const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
    if (is_time()) {
        const cf::TimeUnits u(units, calendar);
        return "from " + cf::date_text(u.date_time(*lo)) + " to " + cf::date_text(u.date_time(*hi));
    }
    return "from " + number_text(values.front()) + " to " + number_text(values.back());
}

std::string number_text(double x) {
    char text[40];
    // Keeps the fewest digits from 6 up to 17 that read back as exactly x, so 0.1 prints as "0.1"
    // and rewritten clauses still hit the stored value; 17 digits always read back.
    for (int digits = 6; digits <= 17; ++digits) {
        snprintf(text, sizeof text, "%.*g", digits, x);
        if (std::strtod(text, nullptr) == x) break;
    }
    return text;
}

// An array is used as is, a grid by its data array; anything else, or an array with no element
// variable, throws naming function.
Array& data_array(BaseType* v, const char* function) {
    Array* a = !v ? nullptr
               : v->type() == vorn_array_c ? dynamic_cast<Array*>(v)
               : v->type() == vorn_grid_c  ? static_cast<Grid*>(v)->get_array()
                                           : nullptr;
    if (!a || !a->var())
        throw Error(malformed_expression, std::string("The first argument to ") + function +
                                              "() must be an array or a grid.");
    return *a;
}

// Array dimension names are tried first, then the grid's map names by position; -1 when neither
// matches.
int dimension_index(BaseType* v, const std::string& name) {
    Array& a = data_array(v, "the function");
    int k = 0;
    for (Array::Dim_iter d = a.dim_begin(); d != a.dim_end(); ++d, ++k)
        if (a.dimension_name(d) == name) return k;
    if (v->type() == vorn_grid_c) {
        Grid* g = static_cast<Grid*>(v);
        k = 0;
        for (Map_iter m = g->map_begin(); m != g->map_end(); ++m, ++k)
            if ((*m)->name() == name) return k;
    }
    return -1;
}

// The coordinate of dimension k is the grid's k-th map, else a one-dimensional array named as its
// own dimension, else a one-dimensional array in dds with the dimension's name; without one it
// throws.
Axis axis_of(BaseType* v, size_t k, DDS& dds, const std::string& dataset) {
    Array& a = data_array(v, "the function");
    if (k >= a.dimensions()) throw InternalErr(__FILE__, __LINE__, "A dimension past the array's.");
    Array::Dim_iter d = a.dim_begin() + static_cast<long>(k);
    Axis axis;
    axis.dimension = a.dimension_name(d);
    axis.index = k;
    BaseType* coord = nullptr;
    if (v->type() == vorn_grid_c) {
        Grid* g = static_cast<Grid*>(v);
        Map_iter m = g->get_map_iter(static_cast<int>(k));
        if (m != g->map_end()) coord = *m;
    }
    else if (a.dimensions() == 1 && a.name() == axis.dimension) {
        coord = v;
    }
    else if (!axis.dimension.empty()) {
        BaseType* c = dds.var(axis.dimension);
        if (c && c->type() == vorn_array_c && static_cast<Array*>(c)->dimensions() == 1) coord = c;
    }
    if (!coord)
        throw Error(malformed_expression, "The dimension " + (axis.dimension.empty() ? std::to_string(k) : axis.dimension) +
                                              " of " + v->name() + " has no coordinate variable to select by.");
    axis.name = coord->name();
    axis.units = attribute(coord, "units");
    axis.calendar = attribute(coord, "calendar");
    axis.values = read_numbers(coord, dataset);
    // A coordinate whose values were narrowed before (a grid() result)
    // has as many values as the dimension's selection.
    const std::string bounds = attribute(coord, "bounds");
    // Bounds come from the variable named by the coordinate's bounds attribute and are kept only
    // with exactly two per value.
    if (!bounds.empty() && axis.values.size() == static_cast<size_t>(a.dimension_size(d, false))) {
        std::vector<double> b = read_numbers(dds.var(bounds), dataset);
        if (b.size() == 2 * axis.values.size()) axis.bounds = std::move(b);
    }
    return axis;
}

Axis axis_named(BaseType* v, const std::string& name, DDS& dds, const std::string& dataset) {
    const int k = dimension_index(v, name);
    // The message lists the dimensions the variable does have.
    if (k < 0)
        throw Error(malformed_expression, "The variable " + v->name() + " has no dimension " + name +
                                              " (its dimensions are " + dimension_list(data_array(v, "the function")) +
                                              ").");
    return axis_of(v, static_cast<size_t>(k), dds, dataset);
}

bool select_by_relation(const Axis& axis, Relation op, const std::string& value, const std::string& label,
                        size_t* first, size_t* last) {
    std::vector<size_t> picked;
    double x;
    // Numbers are tried first, so a bare year is a number.
    if (is_number(value, &x)) {
        picked = by_number(axis, op, x, value, label);
    }
    else if (cf::looks_like_date(value)) {
        if (!axis.is_time())
            throw Error(malformed_expression, value + " is a date, but " + label +
                                                  " is not a time coordinate (it has no units \"<unit> since <date>\").");
        picked = by_date(axis, op, value, label);
    }
    else {
        // Neither number nor date: the caller leaves the clause as written.
        return false;
    }
    // first and last are the smallest and largest picked indices, spanning any gap between them.
    if (picked.empty()) nothing_meets(axis, op, value, label);
    *first = *std::min_element(picked.begin(), picked.end());
    *last = *std::max_element(picked.begin(), picked.end());
    return true;
}

// Rewrites a grid() clause holding a typed date as clauses on the map's stored numbers; one that
// does not split, has no date or names no map comes back unchanged.
std::vector<std::string> clauses_without_dates(Grid& grid, const std::string& clause, DDS& dds,
                                               const std::string& dataset) {
    std::vector<std::string> operands, ops;
    if (!split_relation(clause, operands, ops)) return {clause};
    bool dated = false;
    for (const std::string& o : operands) dated = dated || is_typed_date(o);
    if (!dated) return {clause};
    // The map: the operand naming one of the grid's maps.
    size_t at = operands.size();
    // The first operand naming a map is taken.
    for (size_t i = 0; i < operands.size() && at == operands.size(); ++i)
        for (Map_iter m = grid.map_begin(); m != grid.map_end(); ++m)
            if ((*m)->name() == operands[i]) at = i;
    if (at == operands.size()) return {clause};
    const Axis axis = axis_named(&grid, operands[at], dds, dataset);
    const std::string label = grid.name() + "'s map " + axis.name;
    std::vector<std::string> out;
    // "A<=time<=B" is the span "A to B", and takes its cells as a subscript
    // does: with none lying within it, the one holding its start.
    if (operands.size() == 3 && at == 1 && ops[0] == "<=" && ops[1] == "<=" && is_typed_date(operands[0]) &&
        is_typed_date(operands[2])) {
        size_t first = 0, last = 0;
        select_by_relation(axis, Relation::equal, operands[0] + " to " + operands[2], label, &first, &last);
        // lo and hi are the least and greatest map values in the selected range, so ascending and
        // descending maps both work.
        double lo = axis.values[first], hi = lo;
        for (size_t k = first; k <= last; ++k) lo = std::min(lo, axis.values[k]), hi = std::max(hi, axis.values[k]);
        return {axis.name + ">=" + number_text(lo), axis.name + "<=" + number_text(hi)};
    }
    for (size_t i = 0; i < operands.size(); ++i) {
        if (i == at) continue;
        // The operator between this operand and the map.
        const std::string& op = i < at ? ops[i] : ops[i - 1];
        Relation r;
        // i > at means the axis stands left of this operator.
        if (!relation_of(op, i > at, &r))
            throw Error(malformed_expression, "The relation " + clause + " compares a date with " + op +
                                                  ", which grid() takes only as <, <=, =, >= or >.");
        if (!is_typed_date(operands[i])) {
            // A non-date operand keeps its operator and side, as "time<=5".
            out.push_back(i < at ? operands[i] + op + axis.name : axis.name + op + operands[i]);
            continue;
        }
        size_t first = 0, last = 0;
        select_by_relation(axis, r, operands[i], label, &first, &last);
        double lo = axis.values[first], hi = lo;
        for (size_t k = first; k <= last; ++k) lo = std::min(lo, axis.values[k]), hi = std::max(hi, axis.values[k]);
        // ">" and ">=" give a lower limit, "<" and "<=" an upper one, and "=" both, each at a
        // selected map value.
        if (r != Relation::less && r != Relation::less_equal) out.push_back(axis.name + ">=" + number_text(lo));
        if (r != Relation::greater && r != Relation::greater_equal) out.push_back(axis.name + "<=" + number_text(hi));
    }
    return out;
}

}  // namespace functions
}  // namespace zezavu_server
