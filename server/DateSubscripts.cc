// The rewriting walks the expression once, outside quoted strings: each run
// of subscripts after a name is matched to that variable's dimensions in
// order, a Grid's through its array, and a dimension's time axis is its map,
// the variable itself when it is that coordinate, or the dataset's variable
// of the dimension's name.
#include "DateSubscripts.h"

#include <cctype>
#include <cstdlib>
#include <memory>
#include <vector>

#include "cf/TimeCells.h"
#include "cf/TimeUnits.h"
#include "functions/Axes.h"

using namespace zezavu;

namespace zezavu_server {

namespace {

// The fragment of the library's refusal that parse_with_dates looks for before adding a Misfit's
// explanation; any other refusal passes on unchanged.
const char kNoMatch[] = "do not match the array variable";

// A subscript of numbers past its dimension, kept to explain the library's
// refusal of it.
struct Misfit {
    std::string variable;
    std::string dimension;
    int size = 0;
    std::string asked;
};

// Strips one pair of enclosing double quotes, since attribute values may come back quoted: "\"days
// since 2000-01-01\"" gives days since 2000-01-01. A lone quote stays as it is.
std::string unquoted(std::string s) {
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
    return s;
}

std::string attribute(BaseType* v, const std::string& name) {
    return v ? unquoted(v->get_attr_table().get_attr(name)) : std::string();
}

// One to ten digits and nothing else, so "2023" is an index and "-1" or "+3" is not; the ten-digit
// cap keeps std::atoll in range.
bool is_index(const std::string& s) {
    if (s.empty() || s.size() > 10) return false;
    for (char c : s)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

// The parts of start:stride:stop, where a date's own colons (03:00) stay in
// the date.
std::vector<std::string> colon_parts(const std::string& text) {
    // Splits at every colon, then glues a piece opening with two digits back onto the part before
    // it when that part is longer than ten characters and cf::looks_like_date accepts it. For
    // example, "2023-01-02T03:00:2:2023-01-09" gives 2023-01-02T03:00, 2 and 2023-01-09. A
    // ten-character date never takes the next piece, so "2023-01-02:10:2023-01-09" keeps 10 as the
    // stride.
    std::vector<std::string> raw;
    size_t from = 0;
    for (size_t at = text.find(':'); at != std::string::npos; at = text.find(':', from)) {
        raw.push_back(text.substr(from, at - from));
        from = at + 1;
    }
    raw.push_back(text.substr(from));
    std::vector<std::string> parts;
    for (const std::string& r : raw) {
        bool minutes = r.size() >= 2 && std::isdigit(static_cast<unsigned char>(r[0])) &&
                       std::isdigit(static_cast<unsigned char>(r[1])) && !parts.empty() &&
                       parts.back().size() > 10 && cf::looks_like_date(parts.back());
        if (minutes)
            parts.back() += ":" + r;
        else
            parts.push_back(r);
    }
    return parts;
}

// A date, not a bare number, which stays an index even where it could be a
// year.
bool is_date(const std::string& p) { return !is_index(p) && cf::looks_like_date(p); }

// The whole text is tried first, so a subscript with no colon is judged as one date. Then each
// colon part is tried, so "0:2023-01-09" counts too.
bool has_date(const std::string& decoded) {
    if (is_date(decoded)) return true;
    for (const std::string& p : colon_parts(decoded))
        if (is_date(p)) return true;
    return false;
}

// Holds ce and dds by reference, so both must outlive it. Misfits gather in the order their
// subscripts appear. The axes are owned here, so the references axis_of returns stay valid while
// the rewriter lives.
class Rewriter {
public:
    Rewriter(const std::string& ce, DDS& dds) : d_ce(ce), d_dds(dds) {}

    std::string run();
    const std::vector<Misfit>& misfits() const { return d_misfits; }

private:
    std::string subscript(const std::string& name, BaseType* v, size_t k, const std::string& text);
    BaseType* coordinate(BaseType* v, Array& a, size_t k, const std::string& dim);
    cf::TimeAxis& axis_of(BaseType* coord, const std::string& label);

    const std::string& d_ce;
    DDS& d_dds;
    std::vector<Misfit> d_misfits;
    std::vector<std::unique_ptr<cf::TimeAxis>> d_axes;
};

std::string Rewriter::run() {
    std::string out;
    bool quoted = false;
    std::string name;
    BaseType* v = nullptr;
    size_t k = 0;
    for (size_t i = 0; i < d_ce.size(); ++i) {
        const char c = d_ce[i];
        // Nothing inside quotes is rewritten. A backslash copies the following character along
        // with it, so an escaped quote does not end the string.
        if (quoted || c == '"') {
            if (c == '\\' && i + 1 < d_ce.size()) out += d_ce[i++];
            else if (c == '"') quoted = !quoted;
            out += d_ce[i];
            continue;
        }
        const size_t close = c == '[' ? d_ce.find(']', i) : std::string::npos;
        if (close == std::string::npos) {
            out += c;
            continue;
        }
        // Only a '[' right after ']' moves on to the same variable's next dimension:
        // sst[2023-07][0][0] gives sst with k 0, 1 and 2. Any other '[' takes a new name from the
        // letters, digits, _, . and % just before it. With no such name, or no such variable in
        // dds, v is null and the subscripts pass unchanged.
        if (i == 0 || d_ce[i - 1] != ']') {
            size_t start = i;
            while (start > 0 && (std::isalnum(static_cast<unsigned char>(d_ce[start - 1])) ||
                                 d_ce[start - 1] == '_' || d_ce[start - 1] == '.' || d_ce[start - 1] == '%'))
                --start;
            name = www2id(d_ce.substr(start, i - start), "%", "");
            v = name.empty() ? nullptr : d_dds.var(name);
            k = 0;
        }
        out += '[' + subscript(name, v, k++, d_ce.substr(i + 1, close - i - 1)) + ']';
        i = close;
    }
    return out;
}

std::string Rewriter::subscript(const std::string& name, BaseType* v, size_t k, const std::string& text) {
    Array* a = !v ? nullptr
               : v->type() == vorn_array_c ? static_cast<Array*>(v)
               : v->type() == vorn_grid_c  ? static_cast<Grid*>(v)->get_array()
                                           : nullptr;
    // A subscript on anything but an Array or a Grid's array, or past the last dimension, comes
    // back untouched and still encoded.
    if (!a || k >= a->dimensions()) return text;
    Dim_iter d = a->dim_begin() + static_cast<long>(k);
    const std::string dim = a->dimension_name(d);
    const int size = a->dimension_size(d);
    const std::string decoded = www2id(text, "%", "");
    std::vector<std::string> parts = colon_parts(decoded);
    const bool whole = is_date(decoded);
    // Without a date the subscript is only checked. Up to three index parts are read as start,
    // stride and stop, and "5" alone means 5 to 5. A range past the dimension, running backwards
    // or with stride 0 is recorded: elevation[90] on lat of size 90 records elevation, lat, 90,
    // "90". The text is returned as written, leaving the refusal to the library.
    if (!has_date(decoded)) {
        if (parts.size() > 3) return text;
        long long start = 0, stop = 0, stride = 1;
        for (const std::string& p : parts)
            if (!is_index(p)) return text;
        start = std::atoll(parts.front().c_str());
        stop = std::atoll(parts.back().c_str());
        if (parts.size() == 3) stride = std::atoll(parts[1].c_str());
        if (stop >= size || start > stop || stride < 1)
            d_misfits.push_back({name, dim.empty() ? std::to_string(k) : dim, size, decoded});
        return text;
    }
    const std::string label = name + "'s dimension " + dim;
    BaseType* coord = coordinate(v, *a, k, dim);
    if (!coord)
        throw Error(malformed_expression, "The subscript [" + decoded + "] of " + name + " is a date, but " + label +
                                              " is not a time coordinate (it has no units \"<unit> since <date>\").");
    cf::TimeAxis& axis = axis_of(coord, label);
    if (whole) {
        cf::IndexRange r = cf::select_time_cells(axis, decoded);
        return std::to_string(r.first) + ":" + std::to_string(r.last);
    }
    if (parts.size() > 3)
        throw Error(malformed_expression, "The subscript [" + decoded + "] of " + name +
                                              " has more than start, stride and stop.");
    // In start:stop or start:stride:stop, a date start takes the first index of the cells it
    // selects and a date stop the last, so each end covers its whole period. An index end and the
    // stride pass as written.
    std::string first = parts.front(), last = parts.back();
    if (is_date(first)) first = std::to_string(cf::select_time_cells(axis, first).first);
    if (is_date(last)) last = std::to_string(cf::select_time_cells(axis, last).last);
    return parts.size() == 3 ? first + ":" + parts[1] + ":" + last : first + ":" + last;
}

// Candidates, in order: the Grid's k-th map, the variable itself when it has one dimension (as in
// time[...]), then the dataset's variable named like the dimension. The first that is a
// one-dimensional Array whose units pass cf::is_time_units wins. For the demo's sst, dimension 0
// tries the time map first.
BaseType* Rewriter::coordinate(BaseType* v, Array& a, size_t k, const std::string& dim) {
    std::vector<BaseType*> candidates;
    if (v->type() == vorn_grid_c) {
        Grid* g = static_cast<Grid*>(v);
        Map_iter m = g->get_map_iter(static_cast<int>(k));
        if (m != g->map_end()) candidates.push_back(*m);
    }
    if (a.dimensions() == 1) candidates.push_back(v);
    if (!dim.empty()) candidates.push_back(d_dds.var(dim));
    for (BaseType* c : candidates)
        if (c && c->type() == vorn_array_c && static_cast<Array*>(c)->dimensions() == 1 &&
            cf::is_time_units(attribute(c, "units")))
            return c;
    return nullptr;
}

// Builds a new axis for every date subscript, read through functions::read_numbers with dds's file
// name. Bounds are kept only when there are exactly two numbers per value, such as 24 for 12
// times; otherwise, or without a bounds variable, the axis has none.
cf::TimeAxis& Rewriter::axis_of(BaseType* coord, const std::string& label) {
    std::unique_ptr<cf::TimeAxis> axis(new cf::TimeAxis);
    axis->name = label;
    axis->units = attribute(coord, "units");
    axis->calendar = attribute(coord, "calendar");
    axis->values = functions::read_numbers(coord, d_dds.filename());
    const std::string bounds = attribute(coord, "bounds");
    if (!bounds.empty()) {
        std::vector<double> b = functions::read_numbers(d_dds.var(bounds), d_dds.filename());
        if (b.size() == 2 * axis->values.size()) axis->bounds = std::move(b);
    }
    d_axes.push_back(std::move(axis));
    return *d_axes.back();
}

}  // namespace

std::string index_subscripts(const std::string& ce, DDS& dds) { return Rewriter(ce, dds).run(); }

// Needs no dataset and looks only inside brackets outside quotes, so a date counts whatever
// variable it follows. A '[' with no later ']' ends the search with false.
bool has_date_subscripts(const std::string& ce) {
    bool quoted = false;
    for (size_t i = 0; i < ce.size(); ++i) {
        if (quoted && ce[i] == '\\') {
            ++i;
            continue;
        }
        if (ce[i] == '"') quoted = !quoted;
        if (quoted || ce[i] != '[') continue;
        const size_t close = ce.find(']', i);
        if (close == std::string::npos) return false;
        if (has_date(www2id(ce.substr(i + 1, close - i - 1), "%", ""))) return true;
        i = close;
    }
    return false;
}

void parse_with_dates(ConstraintEvaluator& eval, const std::string& ce, DDS& dds) {
    Rewriter rewriter(ce, dds);
    const std::string indexed = rewriter.run();
    try {
        eval.parse_constraint(indexed, dds);
    }
    catch (const Error& e) {
        std::string msg = e.get_error_message();
        // Rethrows unchanged unless the message holds kNoMatch and some subscript was recorded;
        // then the first recorded misfit is appended. For example, "... do not match the array
        // variable." becomes "... do not match the array variable: elevation's dimension lat has
        // 90 elements (0 to 89); 90 was asked.", keeping the error code.
        if (msg.find(kNoMatch) == std::string::npos || rewriter.misfits().empty()) throw;
        const Misfit& m = rewriter.misfits().front();
        if (!msg.empty() && msg.back() == '.') msg.pop_back();
        msg += ": " + m.variable + "'s dimension " + m.dimension + " has " + std::to_string(m.size) +
               " elements (0 to " + std::to_string(m.size - 1) + "); " + m.asked + " was asked.";
        throw Error(e.get_error_code(), msg);
    }
}

}  // namespace zezavu_server
