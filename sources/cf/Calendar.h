// The calendars of CF time coordinates: which day a date is in each of them,
// which date a day is, and the text of dates and times both ways. Pure
// arithmetic; no units here (TimeUnits.h adds them).
#ifndef ZEZAVU_SOURCES_CF_CALENDAR_H
#define ZEZAVU_SOURCES_CF_CALENDAR_H

#include <cstdint>
#include <string>

namespace zezavu_server {
namespace cf {

enum class Calendar {
    standard,             // Julian before 1582-10-15, Gregorian from then on
    proleptic_gregorian,  // Gregorian all the way back
    noleap,               // every year 365 days
    all_leap,             // every year 366 days
    day360,               // twelve months of 30 days
    julian,               // a leap year every fourth year
};

// "standard", "gregorian", "noleap", "365_day", ... (any case); an empty name
// is the standard calendar, as a variable without a calendar attribute has.
// Throws Error for a name no calendar has.
Calendar calendar_named(const std::string& name);
const char* calendar_name(Calendar c);

struct DateTime {
    int64_t year = 1;
    int month = 1;
    int day = 1;
    int hour = 0;
    int minute = 0;
    double second = 0;
};

// How much of a date a text wrote, which sets the span it stands for.
enum class Precision { year, month, day, hour, minute, second };

// A date's day number in c: consecutive days count consecutively, whatever
// the calendar; the origin is this file's own. Throws Error for a date that
// is not in c (2023-02-30; 2023-02-29 but in all_leap; 1582-10-10 in the
// standard calendar).
int64_t day_number(Calendar c, int64_t year, int month, int day);
// The inverse of day_number.
void civil_date(Calendar c, int64_t day, int64_t* year, int* month, int* day_of_month);

// Days from 1970-01-01 to y-m-d of the proleptic Gregorian calendar, the
// date taken as given (its fields are not checked): Unix time, which no
// calendar attribute changes.
long long days_from_civil(long long y, unsigned m, unsigned d);

// Seconds from this file's origin in c; the date's fields must be valid.
double seconds_of(Calendar c, const DateTime& t);
// The date-time at seconds from the origin, to the millisecond.
DateTime date_time_at(Calendar c, double seconds);

// Reads "YYYY[-MM[-DD[(T| )hh[:mm[:ss[.fff]]]]]]" with an optional "Z",
// " UTC" or "+hh[:mm]"/"-hh[:mm]" zone, which is folded into the time.
// Months and days may have one digit, as "since 1970-1-1" often has.
// Throws Error naming what for text that is not such a date.
DateTime parse_date_time(Calendar c, const std::string& text, Precision* precision = nullptr);

// The start of the span after the one t starts at precision p (the next
// year, month, day, ...), in seconds from the origin.
double end_of_span(Calendar c, const DateTime& t, Precision p);

// "YYYY-MM-DDThh:mm:ssZ", with ".mmm" before the Z when the seconds are not
// whole.
std::string iso_text(const DateTime& t);
// "YYYY-MM-DD".
std::string date_text(const DateTime& t);

}  // namespace cf
}  // namespace zezavu_server

#endif
