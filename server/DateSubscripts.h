// Dates as array subscripts: `sst[2023-07][0][0]`, `sst[2023-01-03 to
// 2023-01-06]`, `time[2023-01-02:2:2023-01-09]`. The expression language
// knows only index numbers, so before the expression is parsed each
// subscript written as a date, on a dimension that is a CF time coordinate,
// becomes the index range the date selects (cf/TimeCells.h says which). A
// bare number stays an index: "2023" is a year only as "2023 to 2023".
// Also, an index past a dimension gets a message saying which one.
#ifndef ZEZAVU_SERVER_DATESUBSCRIPTS_H
#define ZEZAVU_SERVER_DATESUBSCRIPTS_H

#include <string>

#include <zezavu.h>

namespace zezavu_server {

// ce with its date subscripts written as index ranges; the rest as it was.
// Reads the time axes (and their bounds variables) from dds. Throws
// Error(malformed_expression) naming the variable for a date on a dimension
// that is no time coordinate, and, with the axis's first and last dates, for
// a date that selects nothing.
std::string index_subscripts(const std::string& ce, zezavu::DDS& dds);

// Whether ce writes any subscript as a date. A source that copies only the
// variables a request names copies them all for such a request: the time
// axis and its bounds variable are read to place the dates.
bool has_date_subscripts(const std::string& ce);

// eval.parse_constraint of index_subscripts(ce, dds). When the library finds
// an index that does not fit its array, its message is kept and followed by
// the variable, the dimension, its size and the index asked.
void parse_with_dates(zezavu::ConstraintEvaluator& eval, const std::string& ce, zezavu::DDS& dds);

}  // namespace zezavu_server

#endif
