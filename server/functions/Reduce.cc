// mean, min, max, sum and count over named dimensions, and resample() by
// months or years of a time axis's calendar. Values are read a run of rows
// of the outer dimension at a time (ArrayPieces.h), each run added into
// accumulators of the answer's shape, so a year of daily fields never sits
// in memory whole; an aggregation reads one piece of one member at a time.
// What a value means comes from Physical: fill and missing values and
// values outside the valid range are left out, packed values unpacked.
#include "functions/Functions.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <vector>

#include "ArrayPieces.h"
#include "DatasetSource.h"
#include "Serve.h"
#include "cf/Calendar.h"
#include "cf/TimeUnits.h"
#include "functions/Axes.h"
#include "outputs/Physical.h"

using namespace zezavu;

namespace zezavu_server {
namespace functions {

namespace {

// The five reductions. The same Op chooses how each answer cell is computed from the accumulators
// and whether the answer is Int32 (count) or Float64.
enum class Op { mean, min, max, sum, count };

// The function name of each Op, used in help text, error messages and cell_methods. The final
// return only runs for a value outside the five listed.
const char* op_name(Op op) {
    switch (op) {
    case Op::mean: return "mean";
    case Op::min: return "min";
    case Op::max: return "max";
    case Op::sum: return "sum";
    case Op::count: return "count";
    }
    return "mean";
}

// Maps resample()'s fourth argument to an Op by exact, case-sensitive match against op_name. It
// returns false and leaves *op unset for any other text.
bool op_named(const std::string& name, Op* op) {
    for (Op o : {Op::mean, Op::min, Op::max, Op::sum, Op::count})
        if (name == op_name(o)) {
            *op = o;
            return true;
        }
    return false;
}

// The text a function returns when called with no arguments. resample gets its own usage line; the
// five reductions share one, and only count mentions its Int32 answer.
std::string help(const std::string& name) {
    const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<function name=\"" + name +
                             "\" version=\"1.0\"/>\n";
    if (name == "resample")
        return head +
               "resample(v, \"time\", \"month\"|\"year\", \"mean\"|\"min\"|\"max\"|\"sum\"|\"count\") reduces v\n"
               "over each month or year of its CF time axis's calendar; the time map gives each\n"
               "period's start.\n</function>\n";
    return head + name + "(v, \"dim\", ...) reduces the array or grid v over the named dimensions (or\n" +
           "maps), leaving out fill, missing and out-of-range values and unpacking packed ones;\n" +
           "the answer is Float64" + (name == "count" ? " (here Int32)" : "") + " over the dimensions left.\n</function>\n";
}

// Where each element of the input goes in the answer: per dimension, an
// index's offset into the answer's values (0 for a dimension reduced away).
struct Plan {
    // One entry per input dimension, in the array's order, each using its constrained size.
    std::vector<size_t> sizes;                 // the input's dimensions, as selected
    // offsets[d][i] is what index i of dimension d adds to a value's place in the answer. A
    // reduced dimension's entries are all 0. A resampled one's are its index's group times the
    // stride.
    std::vector<std::vector<size_t>> offsets;  // per dimension, per index
    // Number of answer cells, the product of the kept dimensions' answer sizes; 1 when all are
    // reduced.
    size_t out_size = 1;
};

// Four parallel vectors, one slot per answer cell. low starts at +infinity and high at -infinity,
// so the first value kept replaces both.
struct Accumulators {
    explicit Accumulators(size_t n)
        : sum(n, 0.0), count(n, 0), low(n, std::numeric_limits<double>::infinity()),
          high(n, -std::numeric_limits<double>::infinity()) {}
    std::vector<double> sum;
    std::vector<uint32_t> count;
    std::vector<double> low, high;
};

// Adds rows of the outer dimension from row r0 on, whose values are vals.
template <class T>
void accumulate(const T* vals, size_t r0, size_t rows, const Plan& p, const zezavu_server::internal::Physical& ph,
                Accumulators& acc) {
    // vals holds just these rows, from its first element, in row-major order. e walks through it
    // once and also advances past values skipped as missing, so it stays in step with the index.
    const size_t nd = p.sizes.size();
    const size_t inner = p.sizes[nd - 1];
    const size_t* inner_off = p.offsets[nd - 1].data();
    std::vector<size_t> idx(nd, 0);
    size_t e = 0;
    for (size_t r = 0; r < rows; ++r) {
        idx.assign(nd, 0);
        idx[0] = r0 + r;
        // The odometer below steps dimensions 1 to nd-2; the inner dimension is covered by the j
        // loop. With nd of 1 or 2, each row takes exactly one pass.
        const size_t middle = nd > 1 ? nd - 1 : 1;
        for (;;) {
            size_t base = 0;
            // Includes the outer dimension (d = 0), so each row lands in its own cells unless that
            // dimension is reduced.
            for (size_t d = 0; d + 1 < nd; ++d) base += p.offsets[d][idx[d]];
            // A one-dimensional input has no inner run: each row is a single value, placed by the
            // outer dimension's offset.
            const size_t n = nd > 1 ? inner : 1;
            for (size_t j = 0; j < n; ++j) {
                const double x = static_cast<double>(vals[e++]);
                // Fill, missing and out-of-range values count toward no statistic, so a cell where
                // all are missing keeps count 0.
                if (ph.missing(x)) continue;
                const double y = ph.unpack(x);
                // Example: input [time=3, lat=2, lon=2] reduced over time gives lat offsets {0,2}
                // and lon offsets {0,1}. The value at (t,1,1) goes to cell 3 for every t.
                const size_t o = base + (nd > 1 ? inner_off[j] : p.offsets[0][idx[0]]);
                acc.sum[o] += y;
                ++acc.count[o];
                if (y < acc.low[o]) acc.low[o] = y;
                if (y > acc.high[o]) acc.high[o] = y;
            }
            // The next index of the dimensions between the outer and the
            // inner one.
            size_t d = middle;
            while (d > 1 && ++idx[d - 1] == p.sizes[d - 1]) idx[--d] = 0;
            // d reaches 1 only after index nd-2 and each dimension before it have wrapped back to
            // 0, which ends this row. For sizes {2,3,4} a row makes 3 passes of 4 values.
            if (d <= 1) break;
        }
    }
}

// Reads the storage as the array's element type before converting each value to double. Strings,
// URLs and structures fall to the error.
void accumulate_any(Array& a, size_t r0, size_t rows, const Plan& p, const zezavu_server::internal::Physical& ph, Accumulators& acc) {
    const char* buf = a.value_storage();
    switch (a.var()->type()) {
    case vorn_byte_c: accumulate(reinterpret_cast<const vorn_byte*>(buf), r0, rows, p, ph, acc); break;
    case vorn_int16_c: accumulate(reinterpret_cast<const vorn_int16*>(buf), r0, rows, p, ph, acc); break;
    case vorn_uint16_c: accumulate(reinterpret_cast<const vorn_uint16*>(buf), r0, rows, p, ph, acc); break;
    case vorn_int32_c: accumulate(reinterpret_cast<const vorn_int32*>(buf), r0, rows, p, ph, acc); break;
    case vorn_uint32_c: accumulate(reinterpret_cast<const vorn_uint32*>(buf), r0, rows, p, ph, acc); break;
    case vorn_float32_c: accumulate(reinterpret_cast<const vorn_float32*>(buf), r0, rows, p, ph, acc); break;
    case vorn_float64_c: accumulate(reinterpret_cast<const vorn_float64*>(buf), r0, rows, p, ph, acc); break;
    default: throw Error(malformed_expression, "Only numbers can be reduced; " + a.name() + " holds none.");
    }
}

// Reads the values of v (a copy the function owns) and adds them all.
void read_and_accumulate(BaseType* v, Array& a, const std::string& dataset, const Plan& p, const zezavu_server::internal::Physical& ph,
                         Accumulators& acc) {
    // r0 is the input row at which the next piece's values begin. each advances it and checks the
    // request's deadline after every piece.
    size_t r0 = 0;
    auto each = [&](size_t rows) {
        accumulate_any(a, r0, rows, p, ph, acc);
        r0 += rows;
        FunctionLimits::check_deadline();
    };
    if (!a.read_p()) {
        // Pieces are read only when the array stands alone or belongs to a PartwiseGrid. A plain
        // grid is read whole, together with its maps.
        const bool by_itself = v == &a || dynamic_cast<PartwiseGrid*>(v);
        if (by_itself && reads_in_pieces(a)) {
            read_in_pieces(a, dataset, each);
            return;
        }
        a.set_send_p(true);
        if (v != &a) {
            v->set_send_p(true);
            v->read(dataset);
        }
        // Reading a grid may already have filled its array; reading a second time is avoided.
        if (!a.read_p()) a.read(dataset);
    }
    // All values are in memory at this point, so the whole outer dimension goes in as one piece.
    each(p.sizes[0]);
}

// The group of each index of a time axis in periods of the calendar, and
// each group's start in the axis's units.
void periods(const Axis& axis, const std::string& period, std::vector<size_t>& group, std::vector<double>& starts) {
    if (!axis.is_time())
        throw Error(malformed_expression, "resample() needs a CF time axis; " + axis.name +
                                              " has no units \"<unit> since <date>\".");
    if (period != "month" && period != "year")
        throw Error(malformed_expression, "resample() takes \"month\" or \"year\", not \"" + period + "\".");
    const cf::TimeUnits units(axis.units, axis.calendar);
    std::map<int64_t, size_t> seen;
    for (double v : axis.values) {
        const cf::DateTime t = units.date_time(v);
        // Months are keyed by year*12 + month-1 so the same month in different years stays apart.
        // Example: daily steps on Jan 30, Jan 31 and Feb 1 give groups {0,0,1}.
        const int64_t key = period == "year" ? t.year : t.year * 12 + (t.month - 1);
        auto found = seen.find(key);
        if (found == seen.end()) {
            cf::DateTime start;
            start.year = t.year;
            start.month = period == "year" ? 1 : t.month;
            // Groups are numbered in the order their first value appears on the axis, not in date
            // order.
            found = seen.emplace(key, starts.size()).first;
            // The start has only year and month set, and month is 1 for a year. It is converted
            // back to a number in the axis's own units and calendar, so the new map reads like the
            // old.
            starts.push_back(units.value_at(cf::seconds_of(units.calendar(), start)));
        }
        group.push_back(found->second);
    }
}

std::string text_attribute(BaseType* v, const std::string& name) {
    std::string s = v ? v->get_attr_table().get_attr(name) : std::string();
    // Drops one pair of surrounding double quotes, so a value stored quoted is not quoted twice in
    // the answer.
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
    return s;
}

// units (not for a count) and long_name of the input, and how it was made.
void describe(BaseType* result, BaseType* v, Array& a, Op op, const std::string& method) {
    AttrTable& at = result->get_attr_table();
    for (const char* name : {"long_name", "units"}) {
        // A count is a number of values, so the input's units do not carry over to it.
        if (op == Op::count && std::string(name) == "units") continue;
        std::string value = text_attribute(&a, name);
        // The array's own attribute comes first; for a grid the grid's attribute is used when the
        // array has none.
        if (value.empty()) value = text_attribute(v, name);
        if (!value.empty()) at.append_attr(name, "String", value);
    }
    at.append_attr("cell_methods", "String", method);
}

// The answer's value i; NaN where no value was there to reduce (a sum of
// none is 0).
double value_of(Op op, const Accumulators& acc, size_t i) {
    // A sum of nothing is 0 and a count of nothing is 0. Mean, min and max of nothing are NaN.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const bool none = acc.count[i] == 0;
    switch (op) {
    case Op::mean: return none ? nan : acc.sum[i] / acc.count[i];
    case Op::sum: return acc.sum[i];
    case Op::min: return none ? nan : acc.low[i];
    case Op::max: return none ? nan : acc.high[i];
    case Op::count: return acc.count[i];
    }
    return nan;
}

// A new array of the answer's values over dims (name, size).
std::unique_ptr<Array> answer_array(const std::string& name, const std::vector<std::pair<std::string, int>>& dims, Op op,
                                    const Accumulators& acc) {
    std::unique_ptr<Array> out(new Array(name));
    // The element template follows the Op: Int32 for count, Float64 otherwise.
    if (op == Op::count) {
        std::unique_ptr<Int32> templ(new Int32(name));
        out->add_var(templ.get());
    }
    else {
        std::unique_ptr<Float64> templ(new Float64(name));
        out->add_var(templ.get());
    }
    // Kept dimensions keep their input order and names. A resampled one takes the number of
    // periods as its size.
    for (const auto& d : dims) out->append_dim(d.second, d.first);
    const size_t n = acc.sum.size();
    if (op == Op::count) {
        std::vector<vorn_int32> values(n);
        for (size_t i = 0; i < n; ++i) values[i] = static_cast<vorn_int32>(acc.count[i]);
        out->set_value(values, static_cast<int>(n));
    }
    else {
        std::vector<vorn_float64> values(n);
        for (size_t i = 0; i < n; ++i) values[i] = value_of(op, acc, i);
        out->set_value(values, static_cast<int>(n));
    }
    // Marked as read so the answer's values are served as set, not read from the dataset.
    out->set_read_p(true);
    return out;
}

// A scalar holding the one value of the answer.
std::unique_ptr<BaseType> answer_scalar(const std::string& name, Op op, const Accumulators& acc) {
    if (op == Op::count) {
        std::unique_ptr<Int32> s(new Int32(name));
        // All dimensions were reduced, so there is exactly one answer cell, index 0.
        s->set_value(static_cast<vorn_int32>(acc.count[0]));
        return std::unique_ptr<BaseType>(s.release());
    }
    std::unique_ptr<Float64> s(new Float64(name));
    s->set_value(value_of(op, acc, 0));
    return std::unique_ptr<BaseType>(s.release());
}

// A map of the answer holding the values map holds (its selection, when it
// was narrowed by another function), as a whole array of their number: a
// grid whose maps kept their selections would not be declared a grid.
std::unique_ptr<Array> fresh_map(Array& map) {
    std::unique_ptr<Array> made(new Array(map.name()));
    // The size appended is the map's constrained size and the values are copied from its storage.
    // The new map is therefore whole over just the selected values.
    made->add_var(map.var());
    made->append_dim(map.dimension_size(map.dim_begin(), true), map.dimension_name(map.dim_begin()));
    made->get_attr_table() = map.get_attr_table();
    made->val2buf(map.value_storage());
    made->set_read_p(true);
    return made;
}

// Reduces v over the dimensions reduced (by index), and over resampled
// (by index, with its groups and their starts) into groups.
BaseType* reduce(BaseType* v, Op op, const std::vector<bool>& reduced, int resampled, const std::vector<size_t>& group,
                 const std::vector<double>& starts, const std::string& method, const std::string& dataset) {
    // Everything below reads and flags a duplicate. argv[0] keeps its read and send state as the
    // request left it.
    std::unique_ptr<BaseType> copy(v->ptr_duplicate());
    Array& a = data_array(copy.get(), op_name(op));
    Grid* g = copy->type() == vorn_grid_c ? static_cast<Grid*>(copy.get()) : nullptr;
    // Rejected before any values are read.
    if (!a.var() || !a.var()->is_simple_type() || a.var()->type() == vorn_str_c || a.var()->type() == vorn_url_c)
        throw Error(malformed_expression, "Only numbers can be reduced; " + v->name() + " holds none.");

    Plan p;
    std::vector<std::pair<std::string, int>> dims;
    std::vector<size_t> kept;
    size_t k = 0;
    for (Array::Dim_iter d = a.dim_begin(); d != a.dim_end(); ++d, ++k) {
        p.sizes.push_back(static_cast<size_t>(std::max(0, a.dimension_size(d, true))));
        if (reduced[k]) continue;
        kept.push_back(k);
        // A resampled dimension shrinks to one index per period.
        const size_t n = static_cast<int>(k) == resampled ? starts.size() : p.sizes.back();
        dims.emplace_back(a.dimension_name(d), static_cast<int>(n));
    }
    // Offsets: the last kept dimension varies fastest.
    p.offsets.resize(p.sizes.size());
    size_t stride = 1;
    // Walks from the last dimension to the first, so the last kept dimension gets stride 1.
    // Example: time=4 in groups {0,0,1,1} over x=3 gives x offsets {0,1,2} and time offsets
    // {0,0,3,3}, with out_size 6.
    for (size_t d = p.sizes.size(); d-- > 0;) {
        std::vector<size_t>& off = p.offsets[d];
        off.assign(p.sizes[d], 0);
        if (reduced[d]) continue;
        for (size_t i = 0; i < p.sizes[d]; ++i)
            off[i] = (static_cast<int>(d) == resampled ? group[i] : i) * stride;
        stride *= static_cast<int>(d) == resampled ? starts.size() : p.sizes[d];
    }
    p.out_size = stride;
    // Any empty dimension leaves nothing to reduce. This is checked before any read.
    for (size_t s : p.sizes)
        if (s == 0) throw Error(malformed_expression, "The variable " + v->name() + " has no values to reduce.");

    // Packing, fill and valid-range attributes are looked up on the array and the duplicated
    // variable.
    const zezavu_server::internal::Physical ph(a.var(), {&a, copy.get()}, false);
    Accumulators acc(p.out_size);
    read_and_accumulate(copy.get(), a, dataset, p, ph, acc);

    // With every dimension reduced, the answer is a scalar named after the input.
    if (kept.empty()) {
        std::unique_ptr<BaseType> s = answer_scalar(v->name(), op, acc);
        describe(s.get(), copy.get(), a, op, method);
        return s.release();
    }
    std::unique_ptr<Array> values = answer_array(a.name(), dims, op, acc);
    describe(values.get(), copy.get(), a, op, method);
    // An array input, or any input with no maps, gets a bare array answer.
    if (!g) return values.release();

    std::unique_ptr<Grid> out(new Grid(g->name()));
    out->add_var(values.get(), zezavu::array);
    for (size_t d : kept) {
        Map_iter m = g->get_map_iter(static_cast<int>(d));
        // A kept dimension with no map gets none in the answer.
        if (m == g->map_end()) continue;
        Array* map = static_cast<Array*>(*m);
        if (static_cast<int>(d) == resampled) {
            std::unique_ptr<Array> made(new Array(map->name()));
            std::unique_ptr<Float64> templ(new Float64(map->name()));
            made->add_var(templ.get());
            made->append_dim(static_cast<int>(starts.size()), map->dimension_name(map->dim_begin()));
            made->get_attr_table() = map->get_attr_table();
            // The resampled map is rebuilt from the period starts. The old bounds attribute is
            // dropped because it describes the original steps, not the periods.
            made->get_attr_table().del_attr("bounds");
            std::vector<vorn_float64> s(starts.begin(), starts.end());
            made->set_value(s, static_cast<int>(s.size()));
            made->set_read_p(true);
            out->add_var(made.get(), zezavu::maps);
            continue;
        }
        // Maps of a grid read in pieces may still be unread; their values are needed to copy them.
        if (!map->read_p()) {
            map->set_send_p(true);
            map->read(dataset);
        }
        std::unique_ptr<Array> made = fresh_map(*map);
        out->add_var(made.get(), zezavu::maps);
    }
    out->set_read_p(true);
    out->set_send_p(true);
    return out.release();
}

// The dimensions argv[from, to) name, as flags by index.
std::vector<bool> named_dimensions(BaseType* v, int argc, BaseType* argv[], const char* function) {
    Array& a = data_array(v, function);
    // One flag per dimension of the data array. Naming a dimension twice just sets its flag again.
    std::vector<bool> reduced(a.dimensions(), false);
    if (argc < 2)
        throw Error(malformed_expression, std::string(function) + "() needs the dimensions to reduce over, as in " +
                                              function + "(" + v->name() + ", \"time\").");
    for (int i = 1; i < argc; ++i) {
        const std::string name = extract_string_argument(argv[i]);
        // A name may be a dimension's or its map's. An unknown one fails with a list of the
        // variable's dimensions.
        const int k = dimension_index(v, name);
        if (k < 0) {
            std::string names;
            for (Array::Dim_iter d = a.dim_begin(); d != a.dim_end(); ++d)
                names += (names.empty() ? "" : ", ") + a.dimension_name(d);
            throw Error(malformed_expression, std::string(function) + "(): " + v->name() + " has no dimension " + name +
                                                  " (its dimensions are " + names + ").");
        }
        reduced[static_cast<size_t>(k)] = true;
    }
    return reduced;
}

BaseType* reduction(Op op, int argc, BaseType* argv[], const std::string& dataset) {
    // With no arguments, the function describes itself in a string named info.
    if (argc == 0) {
        std::unique_ptr<Str> s(new Str("info"));
        s->set_value(help(op_name(op)));
        return s.release();
    }
    const std::vector<bool> reduced = named_dimensions(argv[0], argc, argv, op_name(op));
    Array& a = data_array(argv[0], op_name(op));
    std::string method;
    size_t k = 0;
    for (Array::Dim_iter d = a.dim_begin(); d != a.dim_end(); ++d, ++k)
        if (reduced[k]) method += a.dimension_name(d) + ": ";
    method += op_name(op);
    // resampled is -1, so no dimension is regrouped and group and starts stay empty.
    return reduce(argv[0], op, reduced, -1, {}, {}, method, dataset);
}

}  // namespace

// The five entry points differ only in Op. None of them uses the DDS.
BaseType* mean(int argc, BaseType* argv[], DDS&, const std::string& dataset) {
    return reduction(Op::mean, argc, argv, dataset);
}
BaseType* min(int argc, BaseType* argv[], DDS&, const std::string& dataset) {
    return reduction(Op::min, argc, argv, dataset);
}
BaseType* max(int argc, BaseType* argv[], DDS&, const std::string& dataset) {
    return reduction(Op::max, argc, argv, dataset);
}
BaseType* sum(int argc, BaseType* argv[], DDS&, const std::string& dataset) {
    return reduction(Op::sum, argc, argv, dataset);
}
BaseType* count(int argc, BaseType* argv[], DDS&, const std::string& dataset) {
    return reduction(Op::count, argc, argv, dataset);
}

BaseType* resample(int argc, BaseType* argv[], DDS& dds, const std::string& dataset) {
    if (argc == 0) {
        std::unique_ptr<Str> s(new Str("info"));
        s->set_value(help("resample"));
        return s.release();
    }
    if (argc != 4)
        throw Error(malformed_expression, "resample() takes a variable, its time dimension, \"month\" or \"year\", and "
                                          "one of \"mean\", \"min\", \"max\", \"sum\" or \"count\".");
    BaseType* v = argv[0];
    // The time axis is read now, from a copy, before any of v's values.
    const Axis axis = axis_named(v, extract_string_argument(argv[1]), dds, dataset);
    const std::string period = extract_string_argument(argv[2]);
    Op op;
    if (!op_named(extract_string_argument(argv[3]), &op))
        throw Error(malformed_expression, "resample() reduces by mean, min, max, sum or count, not \"" +
                                              extract_string_argument(argv[3]) + "\".");
    std::vector<size_t> group;
    std::vector<double> starts;
    // Checks that the axis is CF time and the period is month or year before the data array is
    // looked up.
    periods(axis, period, group, starts);
    Array& a = data_array(v, "resample");
    // No dimension is removed. The time dimension is only regrouped, so every other dimension
    // keeps its size.
    const std::vector<bool> reduced(a.dimensions(), false);
    Array::Dim_iter d = a.dim_begin() + static_cast<long>(axis.index);
    // The axis must have exactly one value per step of v's time dimension as constrained.
    // Otherwise group would not cover every index.
    if (group.size() != static_cast<size_t>(a.dimension_size(d, true)))
        throw Error(malformed_expression, "resample(): the time axis " + axis.name + " has " +
                                              std::to_string(group.size()) + " values for " +
                                              std::to_string(a.dimension_size(d, true)) + " steps.");
    // The method reads, for example, "time: mean within months".
    return reduce(v, op, reduced, static_cast<int>(axis.index), group, starts,
                  axis.dimension + ": " + op_name(op) + " within " + period + "s", dataset);
}

}  // namespace functions
}  // namespace zezavu_server
