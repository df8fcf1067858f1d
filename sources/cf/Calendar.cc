// Day numbers of the CF calendars. The Gregorian and Julian ones count Julian
// Day Numbers, so that the standard calendar can switch from one to the other
// at 1582-10-15 without a gap; the calendars with years of a fixed length
// count from their year 0.
#include "cf/Calendar.h"

#include <strings.h>

#include <cctype>
#include <cmath>
#include <cstdio>

#include <zezavu.h>

using zezavu::Error;

namespace zezavu_server {
namespace cf {

namespace {

// Indexed by month minus one; February's 29th day in leap years is added by days_in_month, not
// stored here.
const int kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
// The first Julian Day Number of the Gregorian calendar in the standard one.
const int64_t kGregorianStart = 2299161;
// Years beyond which the day arithmetic below is not meant to go.
const int64_t kMinYear = -4000;
const int64_t kMaxYear = 1000000;

// Rounds towards minus infinity where C++ division truncates towards zero: floor_div(-7, 2) is -3
// from the division, but the remainder is non-zero and the signs differ, so the result is -4.
int64_t floor_div(int64_t a, int64_t b) {
    int64_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

bool gregorian_leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
// floor_div keeps negative years right: -4 gives -1 * 4 == -4, a leap year, and -1 gives -4 != -1,
// not one.
bool julian_leap(int64_t y) { return floor_div(y, 4) * 4 == y; }

bool is_leap(Calendar c, int64_t y) {
    switch (c) {
    // 1582 itself is not a leap year under either rule, so switching the rule by year agrees with
    // the day-level switch in October of that year.
    case Calendar::standard: return y < 1582 ? julian_leap(y) : gregorian_leap(y);
    case Calendar::proleptic_gregorian: return gregorian_leap(y);
    case Calendar::julian: return julian_leap(y);
    case Calendar::all_leap: return true;
    // noleap and day360 have no leap years; day360 never reaches February's length here, because
    // days_in_month answers 30 for it first.
    default: return false;
    }
}

int days_in_month(Calendar c, int64_t y, int m) {
    if (c == Calendar::day360) return 30;
    return m == 2 && is_leap(c, y) ? 29 : kMonthDays[m - 1];
}

// Counts years from March so that the leap day ends the year. Example: 2000-01-01 gives a=1,
// yy=6799, mm=10, then 1+306+2481635+1699-67+16-32045 = 2451545. kMinYear keeps yy positive, so
// truncating division here acts as floor.
int64_t gregorian_jdn(int64_t y, int m, int d) {
    int64_t a = (14 - m) / 12, yy = y + 4800 - a, mm = m + 12 * a - 3;
    return d + (153 * mm + 2) / 5 + 365 * yy + yy / 4 - yy / 100 + yy / 400 - 32045;
}

int64_t julian_jdn(int64_t y, int m, int d) {
    int64_t a = (14 - m) / 12, yy = y + 4800 - a, mm = m + 12 * a - 3;
    return d + (153 * mm + 2) / 5 + 365 * yy + yy / 4 - 32083;
}

// The inverse of the two functions above; for the Julian calendar, b stays 0 and the century terms
// drop out. mm is a March-based month from 0 to 11, and mm/10 is 1 for January and February, which
// move into the next civil year. Example: 2451545 as Gregorian gives b=67, c=36465, dd=99, e=306,
// mm=10, so the result is day 1, month 1, year 6700+99-4800+1 = 2000.
void from_jdn(int64_t j, bool gregorian, int64_t* y, int* m, int* d) {
    int64_t b = 0, c;
    if (gregorian) {
        int64_t a = j + 32044;
        b = (4 * a + 3) / 146097;
        c = a - 146097 * b / 4;
    }
    else {
        c = j + 32082;
    }
    int64_t dd = (4 * c + 3) / 1461, e = c - 1461 * dd / 4, mm = (5 * e + 2) / 153;
    *d = static_cast<int>(e - (153 * mm + 2) / 5 + 1);
    *m = static_cast<int>(mm + 3 - 12 * (mm / 10));
    *y = 100 * b + dd - 4800 + mm / 10;
}

// Days before month m in a year of fixed length.
int days_before(Calendar c, int m) {
    int n = 0;
    // Only the fixed-length calendars come here, where every year has the same months, so any year
    // serves. noleap gives 59 days before March, all_leap 60 and day360 60.
    for (int i = 1; i < m; ++i) n += days_in_month(c, 2001, i);
    return n;
}

// Used only for the fixed-length calendars; the others count Julian Day Numbers.
int year_length(Calendar c) { return c == Calendar::day360 ? 360 : c == Calendar::all_leap ? 366 : 365; }

// A forward-only cursor over a date text; d_s is a reference, so the string must outlive the Scan.
class Scan {
public:
    explicit Scan(const std::string& s) : d_s(s) {}
    bool done() const { return d_i >= d_s.size(); }
    char peek() const { return done() ? '\0' : d_s[d_i]; }
    bool take(char ch) {
        if (peek() != ch) return false;
        ++d_i;
        return true;
    }
    // Between min and max digits as a number; false when fewer.
    bool number(size_t min, size_t max, int64_t* out) {
        size_t start = d_i;
        int64_t v = 0;
        // At most max digits are read, so "2023-0712" stops the month at "07" and leaves "12" for
        // the caller to reject.
        while (!done() && d_i - start < max && std::isdigit(static_cast<unsigned char>(d_s[d_i])))
            v = v * 10 + (d_s[d_i++] - '0');
        if (d_i - start < min) return false;
        *out = v;
        return true;
    }
    std::string rest() const { return d_s.substr(d_i); }
    void skip_spaces() {
        while (peek() == ' ') ++d_i;
    }

private:
    const std::string& d_s;
    size_t d_i = 0;
};

[[noreturn]] void not_a_date(const std::string& text, const char* why) {
    throw Error(zezavu::malformed_expression, "`" + text + "' is not a date and time: " + why + ".");
}

}  // namespace

// Aliases map to the same calendar, so "gregorian" comes back as standard and calendar_name never
// returns it. Surrounding spaces are not stripped here; TimeUnits trims the attribute before
// calling.
Calendar calendar_named(const std::string& name) {
    struct Name { const char* text; Calendar c; };
    static const Name kNames[] = {
        {"standard", Calendar::standard}, {"gregorian", Calendar::standard},
        {"proleptic_gregorian", Calendar::proleptic_gregorian},
        {"noleap", Calendar::noleap}, {"365_day", Calendar::noleap},
        {"all_leap", Calendar::all_leap}, {"366_day", Calendar::all_leap},
        {"360_day", Calendar::day360}, {"julian", Calendar::julian}};
    if (name.empty()) return Calendar::standard;
    for (const Name& n : kNames)
        if (strcasecmp(n.text, name.c_str()) == 0) return n.c;
    throw Error(zezavu::unknown_error, "The calendar `" + name + "' is not one this server knows.");
}

const char* calendar_name(Calendar c) {
    switch (c) {
    case Calendar::standard: return "standard";
    case Calendar::proleptic_gregorian: return "proleptic_gregorian";
    case Calendar::noleap: return "noleap";
    case Calendar::all_leap: return "all_leap";
    case Calendar::day360: return "360_day";
    case Calendar::julian: return "julian";
    }
    // Reached only by a value outside the enumerators.
    return "standard";
}

// Shifts the year to start in March and counts 400-year eras of 146097 days, so negative years
// work. Example: 1970-01-01 gives y=1969, era=4, yoe=369, doy=306, doe=135080, then
// 584388+135080-719468 = 0.
long long days_from_civil(long long y, unsigned m, unsigned d) {
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

int64_t day_number(Calendar c, int64_t y, int m, int d) {
    char date[64];
    // Formatted before any check so that both error messages can quote the date as given.
    snprintf(date, sizeof date, "%04lld-%02d-%02d", static_cast<long long>(y), m, d);
    if (y < kMinYear || y > kMaxYear) throw Error(zezavu::malformed_expression, std::string("The year of ") + date + " is out of range.");
    // Rejects out-of-range months and days for c, and in the standard calendar the ten days
    // 1582-10-05 to 1582-10-14 that the switch skips.
    if (m < 1 || m > 12 || d < 1 || d > days_in_month(c, y, m) ||
        (c == Calendar::standard && y == 1582 && m == 10 && d > 4 && d < 15))
        throw Error(zezavu::malformed_expression,
                    std::string("The date ") + date + " is not in the " + calendar_name(c) + " calendar.");
    switch (c) {
    case Calendar::standard:
        // The switch leaves no gap: julian_jdn(1582, 10, 4) is 2299160 and gregorian_jdn(1582, 10,
        // 15) is 2299161, which is kGregorianStart.
        return (y > 1582 || (y == 1582 && (m > 10 || (m == 10 && d >= 15)))) ? gregorian_jdn(y, m, d)
                                                                             : julian_jdn(y, m, d);
    case Calendar::proleptic_gregorian: return gregorian_jdn(y, m, d);
    case Calendar::julian: return julian_jdn(y, m, d);
    // Day 0 is year 0, January 1, and earlier years count negative. Example: noleap 2001-03-01 is
    // 2001*365 + 59 + 0 = 730424.
    default: return y * year_length(c) + days_before(c, m) + d - 1;
    }
}

void civil_date(Calendar c, int64_t day, int64_t* y, int* m, int* d) {
    switch (c) {
    // The rule changes on the day number, not the year, mirroring day_number's choice.
    case Calendar::standard: from_jdn(day, day >= kGregorianStart, y, m, d); return;
    case Calendar::proleptic_gregorian: from_jdn(day, true, y, m, d); return;
    case Calendar::julian: from_jdn(day, false, y, m, d); return;
    default: break;
    }
    int len = year_length(c);
    *y = floor_div(day, len);
    // Example: day360 day 730 gives year 2 with rest 10, so January 11; day -1 gives year -1 with
    // rest 359, so December 30.
    int rest = static_cast<int>(day - *y * len);
    int month = 1;
    while (month < 12 && rest >= days_in_month(c, *y, month)) rest -= days_in_month(c, *y, month++);
    *m = month;
    *d = rest + 1;
}

// Throws through day_number for an invalid date, so the date is checked before any seconds are
// computed.
double seconds_of(Calendar c, const DateTime& t) {
    return static_cast<double>(day_number(c, t.year, t.month, t.day)) * 86400.0 + t.hour * 3600.0 +
           t.minute * 60.0 + t.second;
}

DateTime date_time_at(Calendar c, double seconds) {
    // A million years in milliseconds still fits a double's integers.
    if (!std::isfinite(seconds) || std::fabs(seconds) > 4e13)
        throw Error(zezavu::malformed_expression, "A time lies outside the range of dates this server reads.");
    // Rounding to whole milliseconds before splitting keeps rest within one day. Example: -1
    // second is -1000 ms, which gives day -1 and rest 86399000, that is 23:59:59 of the day
    // before.
    int64_t ms = std::llround(seconds * 1000.0);
    int64_t day = floor_div(ms, 86400000);
    int64_t rest = ms - day * 86400000;
    DateTime t;
    civil_date(c, day, &t.year, &t.month, &t.day);
    t.hour = static_cast<int>(rest / 3600000);
    t.minute = static_cast<int>(rest / 60000 % 60);
    t.second = static_cast<double>(rest % 60000) / 1000.0;
    return t;
}

DateTime parse_date_time(Calendar c, const std::string& text, Precision* precision) {
    Scan in(text);
    DateTime t;
    // Each field read raises the precision; month and day left unread keep DateTime's default of
    // 1.
    Precision p = Precision::year;
    int64_t v = 0;
    bool negative = in.take('-');
    if (!in.number(1, 7, &v)) not_a_date(text, "it does not start with a year");
    t.year = negative ? -v : v;
    if (in.take('-')) {
        if (!in.number(1, 2, &v)) not_a_date(text, "the month is not a number");
        t.month = static_cast<int>(v);
        p = Precision::month;
        if (in.take('-')) {
            if (!in.number(1, 2, &v)) not_a_date(text, "the day is not a number");
            t.day = static_cast<int>(v);
            p = Precision::day;
        }
    }
    // A time is read only after a full date, and after T the hour itself is optional, so
    // "2023-01-01T" stays at day precision.
    if (p == Precision::day && (in.take('T') || in.take('t') || in.take(' '))) {
        in.skip_spaces();
        if (in.number(1, 2, &v)) {
            t.hour = static_cast<int>(v);
            p = Precision::hour;
            if (in.take(':')) {
                if (!in.number(1, 2, &v)) not_a_date(text, "the minutes are not a number");
                t.minute = static_cast<int>(v);
                p = Precision::minute;
                if (in.take(':')) {
                    if (!in.number(1, 2, &v)) not_a_date(text, "the seconds are not a number");
                    t.second = static_cast<double>(v);
                    p = Precision::second;
                    if (in.take('.')) {
                        double scale = 0.1;
                        int64_t digit = 0;
                        // Fraction digits are taken one at a time, each worth a tenth of the one
                        // before: ".25" adds 0.2 and then 0.05.
                        while (in.number(1, 1, &digit)) {
                            t.second += scale * static_cast<double>(digit);
                            scale /= 10;
                        }
                    }
                }
            }
        }
    }
    // The zone: Z, UTC or GMT, or a signed offset, which shifts the time to UTC.
    in.skip_spaces();
    double offset = 0;
    std::string zone = in.rest();
    if (zone == "Z" || zone == "z" || strcasecmp(zone.c_str(), "UTC") == 0 || strcasecmp(zone.c_str(), "GMT") == 0) {
        zone.clear();
    }
    else if (!zone.empty() && (zone[0] == '+' || zone[0] == '-') && p >= Precision::hour) {
        const std::string digits = zone.substr(1);
        Scan z(digits);
        int sign = zone[0] == '-' ? -1 : 1;
        int64_t hh = 0, mm = 0;
        if (!z.number(1, 2, &hh)) not_a_date(text, "the time zone is not a number of hours");
        // Minutes need two digits, with or without a colon: "+0530" and "+5:30" both give 5 hours
        // 30 minutes, while "+5:3" fails.
        if ((z.take(':') || !z.done()) && !z.number(2, 2, &mm))
            not_a_date(text, "the time zone's minutes are not a number");
        if (!z.done()) not_a_date(text, "text follows the time zone");
        // Example: "2023-01-01T05:00+05:00" gives an offset of 18000, and the time becomes 00:00
        // of the same day in UTC.
        offset = sign * (hh * 3600.0 + mm * 60.0);
        zone.clear();
    }
    if (!zone.empty()) not_a_date(text, ("`" + zone + "' follows the date").c_str());
    if (t.hour > 23 || t.minute > 59 || t.second >= 60) not_a_date(text, "the time of day is out of range");
    // Called only for its checks, so an impossible date throws before any conversion.
    day_number(c, t.year, t.month, t.day);
    // Going through seconds lets an offset roll the day, month or year over.
    if (offset != 0) t = date_time_at(c, seconds_of(c, t) - offset);
    if (precision) *precision = p;
    return t;
}

double end_of_span(Calendar c, const DateTime& t, Precision p) {
    switch (p) {
    // Spans at year, month or day precision have zero time fields, so the start of the next unit
    // is their end. Example: "2023-07" ends at the day number of 2023-08-01 times 86400.
    case Precision::year: return static_cast<double>(day_number(c, t.year + 1, 1, 1)) * 86400.0;
    case Precision::month:
        return static_cast<double>(t.month == 12 ? day_number(c, t.year + 1, 1, 1)
                                                 : day_number(c, t.year, t.month + 1, 1)) * 86400.0;
    case Precision::day: return static_cast<double>(day_number(c, t.year, t.month, t.day) + 1) * 86400.0;
    case Precision::hour: return seconds_of(c, t) + 3600.0;
    case Precision::minute: return seconds_of(c, t) + 60.0;
    case Precision::second: break;
    }
    // A second with a fraction ends at the next whole second: "…:05.5" ends at :06.
    return std::floor(seconds_of(c, t)) + 1.0;
}

std::string iso_text(const DateTime& t) {
    // The seconds are rounded to milliseconds; the fraction is printed only when those
    // milliseconds are not whole seconds.
    int64_t ms = std::llround(t.second * 1000.0);
    char buf[96];
    int n = snprintf(buf, sizeof buf, "%04lld-%02d-%02dT%02d:%02d:%02d", static_cast<long long>(t.year), t.month,
                     t.day, t.hour, t.minute, static_cast<int>(ms / 1000));
    if (ms % 1000 != 0) snprintf(buf + n, sizeof buf - n, ".%03d", static_cast<int>(ms % 1000));
    return std::string(buf) + "Z";
}

std::string date_text(const DateTime& t) {
    char buf[64];
    snprintf(buf, sizeof buf, "%04lld-%02d-%02d", static_cast<long long>(t.year), t.month, t.day);
    return buf;
}

}  // namespace cf
}  // namespace zezavu_server
