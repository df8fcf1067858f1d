/*
 * Turns one or two conditions on a grid's map vector into a range of map indices. The constructors
 * store the conditions and run m_init, which finds the map Array in the grid, takes its current
 * start and stop, and calls compute_indices; that picks set_start_stop<T> by the map's element
 * type, which reads the map values, keeps the values at the starting endpoints as text, and
 * narrows start and stop to the matching values. Default construction, copying and assignment
 * throw.
 */
#include "GSEClause.h"

#include <sstream>
#include <vector>

#include "Array.h"
#include "Error.h"
#include "Grid.h"
#include "InternalErr.h"

namespace zezavu {

namespace {

// Map values as they appear in messages: numbers in their type's default
// text form (six significant digits for floating values). A Byte is written
// as its number, not as the character with that code.
template <class T>
std::string value_text(T v) {
    std::ostringstream oss;
    oss << v;
    return oss.str();
}

template <>
std::string value_text<vorn_byte>(vorn_byte v) {
    return std::to_string(static_cast<unsigned int>(v));
}

}  // namespace

GSEClause::GSEClause(Grid* grid, const std::string& map, double value, relop op)
    : d_value1(value), d_op1(op) {
    m_init(grid, map);
}

GSEClause::GSEClause(Grid* grid, const std::string& map, double value1, relop op1, double value2, relop op2)
    : d_value1(value1), d_value2(value2), d_op1(op1), d_op2(op2) {
    m_init(grid, map);
}

// Throwing here means every clause comes from a value constructor, with m_init already run.
GSEClause::GSEClause() { throw InternalErr(__FILE__, __LINE__, "default ctor called for GSEClause"); }

GSEClause::GSEClause(const GSEClause&) { throw InternalErr(__FILE__, __LINE__, "copy ctor called for GSEClause"); }

GSEClause& GSEClause::operator=(const GSEClause&) {
    throw InternalErr(__FILE__, __LINE__, "assigment called for GSEClause");
}

void GSEClause::m_init(Grid* grid, const std::string& map) {
    if (!grid) throw InternalErr(__FILE__, __LINE__, "A grid selection was made without a grid.");
    d_map = dynamic_cast<Array*>(grid->var(map, true));
    // Only an Array counts as a map: a missing name and a variable of another kind end in the same
    // Error.
    if (!d_map)
        throw Error(unknown_error,
                    "The map variable '" + map + "' does not exist in the grid '" + grid->name() + "'.");
    Dim_iter d = d_map->dim_begin();
    // A map without dimensions spans its whole length; otherwise the range starts as its first
    // dimension's start and stop.
    if (d == d_map->dim_end()) {
        d_start = 0;
        d_stop = d_map->length() - 1;
    }
    else {
        d_start = d_map->dimension_start(d, true);
        d_stop = d_map->dimension_stop(d, true);
    }
    compute_indices();
}

bool GSEClause::OK() const { return d_map != nullptr; }

Array* GSEClause::get_map() const { return d_map; }

void GSEClause::set_map(Array* map) { d_map = map; }

std::string GSEClause::get_map_name() const { return d_map ? d_map->name() : std::string(); }

int GSEClause::get_start() const { return d_start; }

void GSEClause::set_start(int start) { d_start = start; }

int GSEClause::get_stop() const { return d_stop; }

void GSEClause::set_stop(int stop) { d_stop = stop; }

std::string GSEClause::get_map_min_value() const { return d_map_min_value; }

std::string GSEClause::get_map_max_value() const { return d_map_max_value; }

template <class T>
void GSEClause::set_map_min_max_value(T min, T max) {
    d_map_min_value = value_text(min);
    d_map_max_value = value_text(max);
}

template <class T>
void GSEClause::set_start_stop() {
    const int n = d_map->length();
    // The positions index the map's values; a map whose values do not reach
    // its own constraint (not read, or read under another constraint) has
    // nothing to compare.
    if (n < 1 || d_start < 0 || d_stop < d_start || d_stop >= n)
        throw Error(malformed_expression, "The map vector '" + d_map->name() +
                                              "' holds no values for the selected indices of the grid.");
    std::vector<T> vals(static_cast<size_t>(n));
    // All n values are copied, so d_start and d_stop index vals directly.
    d_map->value(vals.data());

    // Taken before narrowing and from the endpoints, not the extremes: with values 10, 20, 30, 40
    // and range 0 to 3 they are "10" and "40" whatever the conditions keep.
    set_map_min_max_value<T>(vals[d_start], vals[d_stop]);

    // Start moves right past values that fail the condition and stop moves left past them, so the
    // range runs from the first to the last match and values between are not tested. With values
    // 10, 20, 30, 40 and a greater-than-15 condition, start becomes 1 and stop stays 3; if nothing
    // matches, start ends past d_stop.
    auto narrow = [&](relop op, double value) {
        int i = d_start;
        while (i <= d_stop && !compare<T>(vals[i], op, value)) ++i;
        int j = d_stop;
        while (j >= 0 && !compare<T>(vals[j], op, value)) --j;
        d_start = i;
        d_stop = j;
    };
    narrow(d_op1, d_value1);
    // The second condition narrows what the first left, so both hold at each end of the range.
    if (d_op2 != vorn_nop_op) narrow(d_op2, d_value2);
}

void GSEClause::compute_indices() {
    // var("") gives the element template; a map without one takes the default case and throws as a
    // non-numeric map does.
    BaseType* templ = d_map->var("");
    switch (templ ? templ->type() : vorn_null_c) {
    case vorn_byte_c: set_start_stop<vorn_byte>(); break;
    case vorn_int16_c: set_start_stop<vorn_int16>(); break;
    case vorn_uint16_c: set_start_stop<vorn_uint16>(); break;
    case vorn_int32_c: set_start_stop<vorn_int32>(); break;
    case vorn_uint32_c: set_start_stop<vorn_uint32>(); break;
    case vorn_float32_c: set_start_stop<vorn_float32>(); break;
    case vorn_float64_c: set_start_stop<vorn_float64>(); break;
    default: throw Error(malformed_expression, "Grid selection using non-numeric map vectors is not supported");
    }
}

}  // namespace zezavu
