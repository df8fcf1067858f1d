// The coordinate axis of one dimension of a variable, as the server's own
// functions select by it: a grid's map, or for an array the dataset's
// one-dimensional variable named after the dimension. Its values are read
// from a copy, so the dataset's own variables stay as the request left them.
// Relations written with ISO dates ("time>=2023-01-05") become relations on
// the axis's numbers, selecting the cells the same dates select as
// subscripts (cf/TimeCells.h).
#ifndef ZEZAVU_SERVER_FUNCTIONS_AXES_H
#define ZEZAVU_SERVER_FUNCTIONS_AXES_H

#include <string>
#include <vector>

#include <zezavu.h>

#include "cf/TimeCells.h"

namespace zezavu_server {
namespace functions {

struct Axis {
    std::string name;            // the map's or coordinate variable's name
    std::string dimension;       // the dimension it lies along
    size_t index = 0;            // that dimension's place in the variable
    std::vector<double> values;  // as stored (packing is not undone for coordinates)
    std::vector<double> bounds;  // two a value, or empty
    std::string units;
    std::string calendar;

    bool is_time() const;
    // A longitude: degrees_east units, or a name that says so.
    bool is_longitude() const;
    // The axis as cf::select_time_cells takes it; label names it in errors.
    cf::TimeAxis time_axis(const std::string& label) const;
    // "from A to B" in the axis's own terms: dates for a time axis.
    std::string extent() const;
};

// The values of a one-dimensional numeric array, read from a copy so that
// the dataset's own variable stays unread for the request; empty for
// anything else (null, another type, strings).
std::vector<double> read_numbers(zezavu::BaseType* v, const std::string& dataset);

// The array holding v's values: v itself, or a grid's array. Throws
// Error(malformed_expression) naming function for anything else.
zezavu::Array& data_array(zezavu::BaseType* v, const char* function);

// The axis of v's dimension k, or of the dimension or map called name (the
// other overload), read now. Throws Error(malformed_expression) naming the
// variable's dimensions when v has no such one, or when the dimension has
// no coordinate variable.
Axis axis_of(zezavu::BaseType* v, size_t k, zezavu::DDS& dds, const std::string& dataset);
Axis axis_named(zezavu::BaseType* v, const std::string& name, zezavu::DDS& dds, const std::string& dataset);

// The dimension of v that name means (a dimension's name or its map's), or
// -1.
int dimension_index(zezavu::BaseType* v, const std::string& name);

// A relation of an axis and a value, the axis on the left.
enum class Relation { less, less_equal, equal, greater_equal, greater };

// Splits a relation "a op b [op c]" at its operators, the operands
// trimmed; false when it is not one or two relations.
bool split_relation(const std::string& text, std::vector<std::string>& operands, std::vector<std::string>& ops);
// op as seen from the axis ("v < time" is "time > v": axis_left false);
// false for an operator that is none of <, <=, =, ==, >=, >.
bool relation_of(const std::string& op, bool axis_left, Relation* r);

// The first and last index of axis whose values meet `axis op value`, with
// value a number or a date (for a time axis). Throws
// Error(malformed_expression) with the axis's extent when none does.
// Returns false (nothing set) for a value that is neither.
bool select_by_relation(const Axis& axis, Relation op, const std::string& value, const std::string& label,
                        size_t* first, size_t* last);

// text with the relations of grid() and geogrid() clauses that compare a
// time map with dates rewritten as relations with the map's numbers; each
// may become two clauses (a date stands for a span). Clauses without dates
// come back as they were.
std::vector<std::string> clauses_without_dates(zezavu::Grid& grid, const std::string& clause, zezavu::DDS& dds,
                                               const std::string& dataset);

// The shortest decimal text that reads back as x.
std::string number_text(double x);

}  // namespace functions
}  // namespace zezavu_server

#endif  // ZEZAVU_SERVER_FUNCTIONS_AXES_H
