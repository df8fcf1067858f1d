// UDUNITS-2 reads the unit before "since". Its unit system is loaded once,
// on first use, and freed at exit; the library is not thread safe, so every
// call into it holds one lock. Its own messages to stderr are silenced: a
// bad unit reaches the caller as an Error instead.
#include "cf/TimeUnits.h"

#include <strings.h>
#include <udunits2.h>

#include <cctype>
#include <cmath>
#include <memory>
#include <mutex>

#include <zezavu.h>

using zezavu::Error;

namespace zezavu_server {
namespace cf {

namespace {

// Deleters that let unique_ptr release UDUNITS-2 units and converters through the library's own
// free functions.
struct UnitFree {
    void operator()(ut_unit* u) const { ut_free(u); }
};
struct ConverterFree {
    void operator()(cv_converter* c) const { cv_free(c); }
};
using unique_unit = std::unique_ptr<ut_unit, UnitFree>;
using unique_converter = std::unique_ptr<cv_converter, ConverterFree>;

// The single process-wide unit system; get() returns it, and seconds_per is its only query.
class UnitSystem {
public:
    static UnitSystem& get() {
        // A function-local static is built once, on first use, even across threads, and is
        // destroyed at exit.
        static UnitSystem system;
        return system;
    }

    // Seconds in one unit; 0 when unit is no unit of time.
    double seconds_per(const std::string& unit) {
        std::lock_guard<std::mutex> lock(d_mutex);
        // A failed load at construction is reported on each use rather than once.
        if (!d_system || !d_second)
            throw Error(zezavu::internal_error, "The units database of UDUNITS-2 could not be read.");
        // A unit the database cannot parse gives a null pointer, which the next line turns into 0.
        unique_unit u(ut_parse(d_system, unit.c_str(), UT_UTF8));
        if (!u || !ut_are_convertible(u.get(), d_second.get())) return 0;
        unique_converter to_seconds(ut_get_converter(u.get(), d_second.get()));
        if (!to_seconds) return 0;
        // Converting 1 and 0 and taking the difference gives the slope alone, leaving out any
        // offset. Example: "hours" gives 3600 - 0 = 3600.
        return cv_convert_double(to_seconds.get(), 1.0) - cv_convert_double(to_seconds.get(), 0.0);
    }

    ~UnitSystem() {
        // The unit belongs to the system, so it is freed before the system itself.
        d_second.reset();
        if (d_system) ut_free_system(d_system);
    }

    UnitSystem(const UnitSystem&) = delete;
    UnitSystem& operator=(const UnitSystem&) = delete;

private:
    UnitSystem() {
        // The handler is set before reading the database, so parse failures from then on print
        // nothing.
        ut_set_error_message_handler(ut_ignore);
        d_system = ut_read_xml(nullptr);
        if (d_system) d_second.reset(ut_get_unit_by_name(d_system, "second"));
    }

    std::mutex d_mutex;
    ut_system* d_system = nullptr;
    unique_unit d_second;
};

std::string trimmed(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n"), e = s.find_last_not_of(" \t\r\n");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// Where the word "since" starts, in any case, between spaces; npos if nowhere.
size_t since_at(const std::string& units) {
    // Example: in "days since 2000" the word is found at 5; "dayssince" and a leading "since" are
    // refused for lack of white space before them.
    for (size_t i = 0; i + 5 <= units.size(); ++i) {
        if (strncasecmp(units.c_str() + i, "since", 5) != 0) continue;
        bool before = i > 0 && std::isspace(static_cast<unsigned char>(units[i - 1]));
        bool after = i + 5 == units.size() || std::isspace(static_cast<unsigned char>(units[i + 5]));
        if (before && after) return i;
    }
    return std::string::npos;
}

[[noreturn]] void bad_units(const std::string& units, const std::string& why) {
    throw Error(zezavu::unknown_error, "The time units `" + units + "' cannot be read: " + why + ".");
}

}  // namespace

// Checks only the shape of the text, never consulting UDUNITS-2, so a text with an unknown unit
// still passes.
bool is_time_units(const std::string& units) {
    size_t at = since_at(units);
    return at != std::string::npos && !trimmed(units.substr(0, at)).empty() && !trimmed(units.substr(at + 5)).empty();
}

TimeUnits::TimeUnits(const std::string& units, const std::string& calendar)
    : d_text(units), d_calendar(calendar_named(trimmed(calendar))) {
    size_t at = since_at(units);
    if (at == std::string::npos) bad_units(units, "they do not say `since' which date");
    std::string unit = trimmed(units.substr(0, at)), date = trimmed(units.substr(at + 5));
    if (unit.empty()) bad_units(units, "no unit comes before `since'");
    if (date.empty()) bad_units(units, "no date follows `since'");
    // The scale is found before the origin, so a bad unit is reported before the date is read.
    d_scale = UnitSystem::get().seconds_per(unit);
    // Refuses 0 (no unit of time), negative slopes and NaN; the negated test lets NaN fail too.
    if (!(d_scale > 0) || !std::isfinite(d_scale)) bad_units(units, "`" + unit + "' is not a unit of time");
    try {
        d_origin = seconds_of(d_calendar, parse_date_time(d_calendar, date));
    }
    catch (const Error& e) {
        // The date error is rewrapped so that its message names the whole units text, with the
        // inner full stop dropped.
        std::string why = e.get_error_message();
        if (!why.empty() && why.back() == '.') why.pop_back();
        bad_units(units, why);
    }
}

DateTime TimeUnits::date_time(double value) const { return date_time_at(d_calendar, seconds(value)); }

std::string TimeUnits::iso(double value) const { return iso_text(date_time(value)); }

double TimeUnits::value_of(const std::string& date_time) const {
    return value_at(seconds_of(d_calendar, parse_date_time(d_calendar, trimmed(date_time))));
}

double TimeUnits::convert(double value, const TimeUnits& to) const {
    if (to.d_calendar != d_calendar)
        throw Error(zezavu::unknown_error, std::string("A time of the ") + calendar_name(d_calendar) +
                                               " calendar cannot be written in the " +
                                               calendar_name(to.d_calendar) + " calendar.");
    // The origins' difference first, so that whole values stay whole.
    return ((d_origin - to.d_origin) + value * d_scale) / to.d_scale;
}

}  // namespace cf
}  // namespace zezavu_server
