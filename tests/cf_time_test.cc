// Dates of CF time coordinates: every conversion and selection of the cases
// shared with the page's and Python's tests, and the units, calendars and
// texts that must be refused with a message saying why.
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/istreamwrapper.h>

#include <fstream>
#include <string>
#include <vector>

#include "cf/Calendar.h"
#include "cf/TimeCells.h"
#include "cf/TimeUnits.h"
#include "test_util.h"

using namespace zezavu_server::cf;

namespace {

// Checks date conversion and time-cell selection against a JSON file of cases that is loaded once
// and shared by every test, and then against hand-written cases. Each shared conversion runs both
// ways through TimeUnits. Each shared selection runs through select_time_cells and expects either
// an index range or an error naming the axis's first and last dates. The remaining tests pin
// calendar-specific conversions, reference-date parsing, the wording of refusals for bad units and
// queries, and which texts looks_like_date takes for dates.
const rapidjson::Document& Cases() {
    // The lambda runs once, on first use. A missing or unreadable file leaves a document with a
    // parse error, which the conversion test asserts is absent before it reads any case.
    static rapidjson::Document doc = [] {
        rapidjson::Document d;
        // The cases live in a cases directory beside the one ZEZAVU_TEST_DATA names.
        std::ifstream in(std::string(ZEZAVU_TEST_DATA) + "/../cases/cf_time.json");
        rapidjson::IStreamWrapper wrapped(in);
        d.ParseStream(wrapped);
        return d;
    }();
    return doc;
}

// Flattens one level of nesting, so bounds given as pairs [[0,1],[1,2]] become 0,1,1,2 in order;
// anything that is not an array gives an empty vector.
std::vector<double> Numbers(const rapidjson::Value& v) {
    std::vector<double> out;
    if (!v.IsArray()) return out;
    for (const auto& x : v.GetArray()) {
        if (x.IsArray())
            for (const auto& y : x.GetArray()) out.push_back(y.GetDouble());
        else
            out.push_back(x.GetDouble());
    }
    return out;
}

}  // namespace

TEST(TimeUnitsIso, SharedConversionsBothWays) {
    ASSERT_FALSE(Cases().HasParseError());
    const auto& cases = Cases()["conversions"];
    // A floor on the count makes a cut-down or misnamed case list fail, rather than pass with no
    // iterations.
    ASSERT_GT(cases.Size(), 100u);
    for (const auto& c : cases.GetArray()) {
        std::string units = c["units"].GetString(), calendar = c["calendar"].GetString();
        std::string iso = c["iso"].GetString();
        double value = c["value"].GetDouble();
        SCOPED_TRACE(calendar + ": " + std::to_string(value) + " " + units);
        TimeUnits u(units, calendar);
        // Each case must round-trip: the value prints as exactly the given ISO text, and parsing
        // that text gives back the value to within 1e-6.
        EXPECT_EQ(iso, u.iso(value));
        EXPECT_NEAR(value, u.value_of(iso), 1e-6);
    }
}

TEST(SelectTimeCells, SharedSelections) {
    const auto& cases = Cases()["selections"];
    ASSERT_GT(cases.Size(), 90u);
    for (const auto& c : cases.GetArray()) {
        TimeAxis axis;
        axis.name = "time";
        axis.units = c["units"].GetString();
        axis.calendar = c["calendar"].GetString();
        axis.values = Numbers(c["values"]);
        if (c.HasMember("bounds")) axis.bounds = Numbers(c["bounds"]);
        std::string query = c["query"].GetString();
        SCOPED_TRACE(axis.calendar + ": " + c["name"].GetString() + ": " + query);
        // Error cases expect the message to quote the axis's first and last values as dates cut to
        // their first 10 characters; 19358.5 days since 1970-01-01 prints as 2023-01-01T12:00:00Z,
        // so the message says 2023-01-01.
        if (c.HasMember("error") && c["error"].GetBool()) {
            TimeUnits u(axis.units, axis.calendar);
            std::string first = iso_text(u.date_time(axis.values.front())).substr(0, 10);
            std::string last = iso_text(u.date_time(axis.values.back())).substr(0, 10);
            EXPECT_ERROR(select_time_cells(axis, query), zezavu::malformed_expression,
                         "dates run from " + first + " to " + last);
            continue;
        }
        // Other cases compare both ends of the returned index range with the case's first and
        // last.
        IndexRange r = select_time_cells(axis, query);
        EXPECT_EQ(c["first"].GetUint(), r.first);
        EXPECT_EQ(c["last"].GetUint(), r.last);
    }
}

TEST(TimeUnitsConvert, BetweenUnitsOfOneCalendar) {
    TimeUnits hours("hours since 2023-01-01", "standard"), days("days since 1970-01-01", "standard");
    // 8352 hours is 348 days, and 2023-01-01 is day 19358 since 1970-01-01, so 19358 + 348 =
    // 19706.
    EXPECT_DOUBLE_EQ(19706.0, hours.convert(8352, days));
    EXPECT_DOUBLE_EQ(8352.0, days.convert(19706.0, hours));
    // Within the 360_day calendar, half a day converts to 12 hours.
    EXPECT_DOUBLE_EQ(12.0, TimeUnits("days since 2000-01-01", "360_day")
                               .convert(0.5, TimeUnits("hours since 2000-01-01", "360_day")));
    // 1582-10-15 follows 1582-10-04 in the standard calendar, not in the proleptic one.
    EXPECT_DOUBLE_EQ(1.0, TimeUnits("days since 1582-10-04", "standard")
                              .convert(0, TimeUnits("days since 1582-10-03", "gregorian")));
    EXPECT_EQ("1582-10-15T00:00:00Z", TimeUnits("days since 1582-10-04", "standard").iso(1));
    EXPECT_EQ("1582-10-05T00:00:00Z", TimeUnits("days since 1582-10-04", "proleptic_gregorian").iso(1));
    // Units in different calendars cannot be converted into each other, and the error names the
    // other calendar.
    EXPECT_ERROR(days.convert(0, TimeUnits("days since 1970-01-01", "noleap")), zezavu::unknown_error,
                 "noleap calendar");
}

TEST(TimeUnitsParse, ReferenceDatesInTheirCalendarAndZone) {
    // 02-30 exists only with 30-day months; UDUNITS alone would refuse it.
    EXPECT_EQ("2000-03-01T00:00:00Z", TimeUnits("days since 2000-02-30", "360_day").iso(1));
    // A single-digit month and day and a trailing UTC are accepted, and 24 hours lands on the next
    // midnight.
    EXPECT_EQ("1970-01-02T00:00:00Z", TimeUnits("hours since 1970-1-1 00:00:00 UTC").iso(24));
    // A +05:00 zone puts the reference instant five hours before midnight UTC, so value 0 prints
    // as 19:00 of the previous day.
    EXPECT_EQ("1969-12-31T19:00:00Z", TimeUnits("hours since 1970-01-01T00:00:00+05:00").iso(0));
    // ms is read as milliseconds, so 60000 of them make one minute.
    EXPECT_EQ("1970-01-01T00:01:00Z", TimeUnits("ms since 1970-01-01").iso(60000));
    // Unit words and calendar names match without regard to case.
    EXPECT_EQ("2023-07-01T00:00:00Z", TimeUnits("DAYS SINCE 2023-06-30", "GREGORIAN").iso(1));
}

TEST(TimeUnitsParse, BadUnitsAreClearErrors) {
    struct Case { const char* units; const char* calendar; const char* says; };
    const Case kBad[] = {
        {"days since", "", "no date follows `since'"},
        {"days", "", "do not say `since'"},
        {"furlongs since 2000-01-01", "", "`furlongs' is not a unit of time"},
        {"metres since 2000-01-01", "", "is not a unit of time"},
        {"@#%! since 2000-01-01", "", "is not a unit of time"},
        {"since 2000-01-01", "", "do not say `since'"},
        {"days since yesterday", "", "does not start with a year"},
        {"days since 2001-02-29", "noleap", "not in the noleap calendar"},
        {"days since 2000-02-30", "standard", "not in the standard calendar"},
        {"days since 1582-10-10", "standard", "not in the standard calendar"},
        {"days since 2000-01-01 25:00", "", "time of day is out of range"},
        {"days since 2000-01-01 junk", "", "`junk' follows the date"},
        {"days since 2000-01-01", "martian", "The calendar `martian'"},
    };
    for (const Case& c : kBad) {
        SCOPED_TRACE(c.units);
        // Every bad case throws unknown_error, whose message must carry that case's reason.
        EXPECT_ERROR(TimeUnits(c.units, c.calendar), zezavu::unknown_error, c.says);
    }
}

TEST(SelectTimeCells, ErrorsNameTheAxisAndItsDates) {
    // An empty calendar is read as standard, as the second message below shows.
    TimeAxis axis{"time", {19358.5, 19359.5, 19360.5}, {}, "days since 1970-01-01", ""};
    // The message names the axis and gives its date range, from the first value's date to the last
    // value's date.
    EXPECT_ERROR(select_time_cells(axis, "2024-05"), zezavu::malformed_expression,
                 "No time of time falls in `2024-05'; its dates run from 2023-01-01 to 2023-01-03.");
    EXPECT_ERROR(select_time_cells(axis, "2023-13"), zezavu::malformed_expression, "not in the standard calendar");
    EXPECT_ERROR(select_time_cells(axis, "2023-01-03 to 2023-01-01"), zezavu::malformed_expression,
                 "run backwards");
    EXPECT_ERROR(select_time_cells(axis, "soon"), zezavu::malformed_expression, "is not a date");
    // Broken units on the axis surface as unknown_error rather than malformed_expression, which
    // keeps the axis's fault apart from the query's.
    axis.units = "days since";
    EXPECT_ERROR(select_time_cells(axis, "2023-01-01"), zezavu::unknown_error, "no date follows");
}

TEST(SelectTimeCells, LooksLikeDate) {
    struct Case { const char* text; bool date; };
    const Case kTexts[] = {{"2023", true},        {"2023-07", true},          {"2023-07-05T03:00", true},
                           {"2023-02-30", true},  {"2023-01 to 2023-03", true}, {"12", false},
                           {"0:10", false},       {"lat", false},             {"2023-07-05x", false},
                           {"2023 to x", false}};
    // A text counts as a date when it is a year with an optional month, day and time, or two such
    // joined by " to ". Impossible dates such as 2023-02-30 still count, while bare numbers, times
    // of day, names and trailing junk do not.
    for (const Case& c : kTexts) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.date, looks_like_date(c.text));
    }
}
