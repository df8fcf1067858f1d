// The selection of time cells, compared in seconds from the calendar's
// origin with a millisecond's leeway, so that a bound stored as 19358.0 days
// and a span starting at midnight meet whatever rounding the file's values
// carry.
#include "cf/TimeCells.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include <zezavu.h>

#include "cf/Calendar.h"
#include "cf/TimeUnits.h"

using zezavu::Error;

namespace zezavu_server {
namespace cf {

namespace {

const double kLeeway = 0.001;

struct Span {
    double start = 0;
    double end = 0;
};

// Splits "A to B"; b stays empty for a single date.
void split_range(const std::string& text, std::string* a, std::string* b) {
    size_t at = text.find(" to ");
    if (at == std::string::npos) {
        *a = text;
        b->clear();
        return;
    }
    *a = text.substr(0, at);
    *b = text.substr(at + 4);
}

std::string trimmed(const std::string& s) {
    size_t b = s.find_first_not_of(' '), e = s.find_last_not_of(' ');
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

Span span_of(Calendar c, const std::string& text) {
    std::string a, b;
    split_range(trimmed(text), &a, &b);
    Precision pa, pb;
    DateTime from = parse_date_time(c, trimmed(a), &pa);
    Span s{seconds_of(c, from), end_of_span(c, from, pa)};
    if (!b.empty()) {
        DateTime to = parse_date_time(c, trimmed(b), &pb);
        s.end = end_of_span(c, to, pb);
        if (s.end <= s.start)
            throw Error(zezavu::malformed_expression, "The dates of `" + text + "' run backwards.");
    }
    return s;
}

// "from 2023-01-01 to 2023-01-10", or "" for an empty axis.
std::string axis_dates(const TimeAxis& axis, const TimeUnits& units) {
    if (axis.values.empty()) return "";
    auto [lo, hi] = std::minmax_element(axis.values.begin(), axis.values.end());
    return "from " + date_text(units.date_time(*lo)) + " to " + date_text(units.date_time(*hi));
}

[[noreturn]] void nothing_selected(const TimeAxis& axis, const TimeUnits& units, const std::string& text) {
    const std::string dates = axis_dates(axis, units);
    throw Error(zezavu::malformed_expression, "No time of " + axis.name + " falls in `" + text + "'" +
                                                  (dates.empty() ? "" : "; its dates run " + dates) + ".");
}

// A typed date the axis's calendar lacks (2022-12-31 in 360_day) is as far
// off as one outside the axis: its message gets the axis's dates too.
Span span_in_axis(const TimeAxis& axis, const TimeUnits& units, const std::string& text) {
    try {
        return span_of(units.calendar(), text);
    }
    catch (const Error& e) {
        std::string msg = e.get_error_message();
        const std::string dates = axis_dates(axis, units);
        if (dates.empty()) throw;
        if (!msg.empty() && msg.back() == '.') msg.pop_back();
        throw Error(e.get_error_code(), msg + " (" + axis.name + "'s dates run " + dates + ").");
    }
}

}  // namespace

bool looks_like_date(const std::string& text) {
    std::string a, b;
    split_range(trimmed(text), &a, &b);
    for (const std::string* part : {&a, &b}) {
        if (part == &b && b.empty()) continue;
        std::string p = trimmed(*part);
        // A year alone is a number too; a date needs four digits at least.
        size_t digits = 0;
        while (digits < p.size() && std::isdigit(static_cast<unsigned char>(p[digits]))) ++digits;
        if (digits < 4) return false;
        try {
            parse_date_time(Calendar::proleptic_gregorian, p);
        }
        catch (const Error&) {
            // The date may be one of another calendar (2023-02-30 in 360_day).
            try {
                parse_date_time(Calendar::day360, p);
            }
            catch (const Error&) {
                return false;
            }
        }
    }
    return true;
}

IndexRange select_time_cells(const TimeAxis& axis, const std::string& text) {
    TimeUnits units(axis.units, axis.calendar);
    Span q = span_in_axis(axis, units, text);
    size_t n = axis.values.size();
    bool cells = axis.bounds.size() == 2 * n && n > 0;
    bool any = false;
    IndexRange r;
    auto take = [&](size_t i) {
        if (!any) r.first = i;
        r.first = std::min(r.first, i);
        r.last = any ? std::max(r.last, i) : i;
        any = true;
    };
    if (cells) {
        for (size_t i = 0; i < n; ++i) {
            double lo = units.seconds(std::min(axis.bounds[2 * i], axis.bounds[2 * i + 1]));
            double hi = units.seconds(std::max(axis.bounds[2 * i], axis.bounds[2 * i + 1]));
            if (lo >= q.start - kLeeway && hi <= q.end + kLeeway) take(i);
        }
        for (size_t i = 0; i < n && !any; ++i) {
            double lo = units.seconds(std::min(axis.bounds[2 * i], axis.bounds[2 * i + 1]));
            double hi = units.seconds(std::max(axis.bounds[2 * i], axis.bounds[2 * i + 1]));
            if (lo <= q.start + kLeeway && q.start < hi - kLeeway) take(i);
        }
    }
    else {
        for (size_t i = 0; i < n; ++i) {
            double v = units.seconds(axis.values[i]);
            if (v >= q.start - kLeeway && v < q.end - kLeeway) take(i);
        }
    }
    if (!any) nothing_selected(axis, units, text);
    return r;
}

}  // namespace cf
}  // namespace zezavu_server
