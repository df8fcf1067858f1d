// The units of a CF time coordinate, "<unit> since <date>": the unit read by
// UDUNITS-2 (its scale to seconds), the date read in the variable's calendar,
// since UDUNITS' own dates are Gregorian only. Values go to dates and ISO
// text and back, and from one such unit to another of the same calendar.
#ifndef ZEZAVU_SOURCES_CF_TIMEUNITS_H
#define ZEZAVU_SOURCES_CF_TIMEUNITS_H

#include <string>

#include "cf/Calendar.h"

namespace zezavu_server {
namespace cf {

// Whether units read as "<something> since <something>", the mark of a time
// coordinate; says nothing about whether they are valid.
bool is_time_units(const std::string& units);

class TimeUnits {
public:
    // calendar is the variable's calendar attribute (empty when it has none).
    // Throws Error naming the units when they are not a unit of time since a
    // date of that calendar ("days since", "furlongs since 2000-01-01").
    explicit TimeUnits(const std::string& units, const std::string& calendar = "");

    const std::string& text() const { return d_text; }
    Calendar calendar() const { return d_calendar; }
    double seconds_per_unit() const { return d_scale; }

    // A value in these units as seconds from the calendar's origin
    // (Calendar.h), and back.
    double seconds(double value) const { return d_origin + value * d_scale; }
    double value_at(double seconds) const { return (seconds - d_origin) / d_scale; }

    // Throws Error for a value outside the dates this server reads.
    DateTime date_time(double value) const;
    // "YYYY-MM-DDThh:mm:ss[.mmm]Z".
    std::string iso(double value) const;
    // A date and time of this calendar (Calendar.h's forms) as a value.
    double value_of(const std::string& date_time) const;

    // value, in these units, in to's units. Throws Error when the two
    // calendars differ.
    double convert(double value, const TimeUnits& to) const;

private:
    std::string d_text;
    Calendar d_calendar;
    double d_scale = 1;   // seconds in one unit
    double d_origin = 0;  // the reference date's seconds from the origin
};

}  // namespace cf
}  // namespace zezavu_server

#endif
