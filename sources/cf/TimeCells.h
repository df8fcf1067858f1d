// Which steps of a time axis a typed date selects. A text stands for a span:
// "2023" a year, "2023-07" a month, "2023-07-05" a day, "2023-07-05T03" an
// hour, and so on to the second; "A to B" runs from the start of A to the end
// of B. With bounds, the cells lying wholly within the span are selected, or
// else the one cell holding its start; without bounds, the steps falling in
// the span.
#ifndef ZEZAVU_SOURCES_CF_TIMECELLS_H
#define ZEZAVU_SOURCES_CF_TIMECELLS_H

#include <cstddef>
#include <string>
#include <vector>

namespace zezavu_server {
namespace cf {

struct TimeAxis {
    std::string name;            // named in errors
    std::vector<double> values;  // in units
    std::vector<double> bounds;  // two a value (lower, upper), or empty
    std::string units;           // "<unit> since <date>"
    std::string calendar;        // empty for the standard calendar
};

struct IndexRange {
    size_t first = 0;
    size_t last = 0;
};

// The first and last index text selects on axis. Throws
// Error(malformed_expression) for text that is no date or range of dates,
// and when it selects nothing, naming the axis's first and last dates; and
// Error for units the axis cannot be read with.
IndexRange select_time_cells(const TimeAxis& axis, const std::string& text);

// Whether text reads as a date or "A to B" of dates; it need not be within
// any axis.
bool looks_like_date(const std::string& text);

}  // namespace cf
}  // namespace zezavu_server

#endif
