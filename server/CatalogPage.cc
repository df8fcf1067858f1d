/*
 * Builds the catalogue's dataset summaries and writes them as an HTML page or a JSON document.
 * summarize works on a dataset already opened: it takes the global attributes, declares every
 * variable, and reads only the first and last values of one time, one latitude and one longitude
 * coordinate. CatalogPage::one wraps summarize with a cache keyed on the dataset name and checked
 * against the source's validator tag, which summary and summaries share under d_mutex. html and
 * json are static and only format summaries already made, with the failing list the caller passes
 * in.
 */
#include "CatalogPage.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <map>
#include <set>

#include "Attributes.h"
#include "Escaping.h"
#include "Harvest.h"
#include "SearchPage.h"

namespace zezavu_server {

using namespace zezavu;

namespace {

// JSON has no NaN or infinity, so such extents are written as null; other values get ten
// significant digits.
std::string json_number(double v) {
    if (!std::isfinite(v)) return "null";
    char buf[32];
    snprintf(buf, sizeof buf, "%.10g", v);
    return buf;
}

// A dataset name as a URL path: each segment escaped, the slashes kept.
std::string url_path(const std::string& s) { return path_segment(s, true); }

// The cast keeps tolower defined for bytes above 127, which a plain char may hold as negative.
std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

enum class Axis { none, time, lat, lon };

// Latitude is tested before longitude and both before time, so a variable matching several takes
// the first. Time needs units containing " since " and also a time standard name, name or axis T;
// everything is lowercased first, so "Lat" or "degrees_North" match.
Axis axis_of(BaseType* v) {
    AttrTable& a = v->get_attr_table();
    const std::string name = lower(v->name()), standard = lower(attribute(&a, "standard_name")),
                      units = lower(attribute(&a, "units")), axis = lower(attribute(&a, "axis"));
    if (standard == "latitude" || name == "lat" || name == "latitude" || units == "degrees_north" ||
        units == "degree_north" || units == "degrees_n")
        return Axis::lat;
    if (standard == "longitude" || name == "lon" || name == "longitude" || units == "degrees_east" ||
        units == "degree_east" || units == "degrees_e")
        return Axis::lon;
    if (units.find(" since ") != std::string::npos && (standard == "time" || name == "time" || axis == "t"))
        return Axis::time;
    return Axis::none;
}

// The values at the first and last index of a 1-d numeric array, read now.
bool ends_of(Array& a, const std::string& dataset, double& first, double& last) {
    // Only one-dimensional arrays of numbers can give an extent.
    if (a.dimensions() != 1 || !a.var() || !a.var()->is_simple_type()) return false;
    const Type t = a.var()->type();
    if (t == vorn_str_c || t == vorn_url_c) return false;
    const Dim_iter d = a.dim_begin();
    const int n = a.dimension_size(d);
    if (n < 1) return false;
    // A stride of n-1 fetches indices 0 and n-1 in one read: n = 5 gives start 0, stride 4, stop 4
    // and two values; n = 1 gives stride 1 through the max and one value, so first and last are
    // equal.
    a.add_constraint(d, 0, std::max(1, n - 1), n - 1);
    a.set_send_p(true);
    // Cleared so that the read below goes to the dataset under the new constraint instead of
    // keeping values read before.
    a.set_read_p(false);
    a.read(dataset);
    std::vector<double> v(static_cast<size_t>(a.length()));
    // Copies the values out as their own element type, the type of zero, then widens each to
    // double.
    auto take = [&](auto zero) {
        std::vector<decltype(zero)> raw(v.size());
        a.value(raw.data());
        std::copy(raw.begin(), raw.end(), v.begin());
    };
    switch (t) {
    case vorn_byte_c: take(vorn_byte()); break;
    case vorn_int16_c: take(vorn_int16()); break;
    case vorn_uint16_c: take(vorn_uint16()); break;
    case vorn_int32_c: take(vorn_int32()); break;
    case vorn_uint32_c: take(vorn_uint32()); break;
    case vorn_float32_c: take(vorn_float32()); break;
    case vorn_float64_c: take(vorn_float64()); break;
    // Element types not listed here give no extent.
    default: return false;
    }
    if (v.empty()) return false;
    first = v.front();
    last = v.back();
    return true;
}

// "UNIT since DATE" applied to a value, as ISO 8601; the number itself when
// the units say otherwise.
std::string time_text(double value, const std::string& units) {
    // Lowercasing also turns the date's T separator into t, which the scan's %*[ t] skips as it
    // skips a space.
    const std::string u = lower(units);
    const size_t since = u.find(" since ");
    char fallback[64];
    snprintf(fallback, sizeof fallback, "%.10g", value);
    if (since == std::string::npos || !std::isfinite(value)) return fallback;
    const std::string unit = u.substr(0, since);
    double scale;
    if (unit == "seconds" || unit == "second" || unit == "s" || unit == "secs" || unit == "sec")
        scale = 1;
    else if (unit == "minutes" || unit == "minute" || unit == "min" || unit == "mins")
        scale = 60;
    else if (unit == "hours" || unit == "hour" || unit == "h" || unit == "hr" || unit == "hrs")
        scale = 3600;
    else if (unit == "days" || unit == "day" || unit == "d")
        scale = 86400;
    else
        return fallback;
    int y = 0, mo = 0, d = 0, h = 0, mi = 0;
    double s = 0;
    // 7 is the length of " since ".
    const std::string date = u.substr(since + 7);
    // got counts the fields read; fewer than three leaves the number as it is. "days since
    // 1970-01-01" with value 2 gives 0 + 2 × 86400 seconds, written 1970-01-03T00:00:00Z.
    const int got = sscanf(date.c_str(), "%d-%d-%d%*[ t]%d:%d:%lf", &y, &mo, &d, &h, &mi, &s);
    if (got < 3) return fallback;
    struct tm tm = {};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = got >= 4 ? h : 0;
    tm.tm_min = got >= 5 ? mi : 0;
    // Fractions of a second in the base date are dropped.
    tm.tm_sec = got >= 6 ? static_cast<int>(s) : 0;
    const double at = static_cast<double>(timegm(&tm)) + value * scale;
    // Beyond 1e14 seconds either side of the epoch the number is written as it is, which keeps the
    // cast to time_t and gmtime_r in range.
    if (std::fabs(at) > 1e14) return fallback;
    // floor rounds toward the earlier second: -0.5 gives -1, written 1969-12-31T23:59:59Z.
    const time_t when = static_cast<time_t>(std::floor(at));
    struct tm out;
    if (!gmtime_r(&when, &out)) return fallback;
    char buf[64];
    strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &out);
    return buf;
}

// A dimension without a name is written as its size alone, as "[12]".
std::string declaration(BaseType* v) {
    Array* a = dynamic_cast<Array*>(v);
    if (Grid* g = dynamic_cast<Grid*>(v)) a = dynamic_cast<Array*>(g->array_var());
    // An array by the type of its elements; a grid as a grid.
    const std::string type = dynamic_cast<Grid*>(v) || !a || !a->var() ? v->type_name() : a->var()->type_name();
    std::string out = type + " " + v->name();
    if (a)
        for (Dim_iter d = a->dim_begin(); d != a->dim_end(); ++d)
            out += "[" + (a->dimension_name(d).empty() ? "" : a->dimension_name(d) + "=") +
                   std::to_string(a->dimension_size(d)) + "]";
    return out;
}

// Divides by 1024 until below 1024 or at TiB: 1536 gives "1.5 KiB", while 500 gives "500 B" with
// no decimal, bytes being whole.
std::string size_text(long long n) {
    const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    double v = static_cast<double>(n);
    int u = 0;
    while (v >= 1024 && u < 4) {
        v /= 1024;
        ++u;
    }
    char buf[32];
    snprintf(buf, sizeof buf, u ? "%.1f %s" : "%.0f %s", v, units[u]);
    return buf;
}

// "a, b; c" as {"a", "b", "c"}.
std::vector<std::string> keyword_list(const std::string& text) {
    // The loop runs once more when start equals the size, to take the piece after the last
    // separator; pieces blank after trimming are dropped, so "a,,b;" gives a and b, and "" gives
    // nothing.
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= text.size()) {
        const size_t end = std::min(text.find_first_of(",;", start), text.size());
        size_t a = start, b = end;
        while (a < b && isspace(static_cast<unsigned char>(text[a]))) ++a;
        while (b > a && isspace(static_cast<unsigned char>(text[b - 1]))) --b;
        if (b > a) out.push_back(text.substr(a, b - a));
        start = end + 1;
    }
    return out;
}

// A variable, and the members of a structure or sequence (a CSV file's
// columns), as their attributes name them. A grid is one variable: its
// array bears its name, and its maps are variables of their own.
void measure(BaseType* v, std::vector<VariableInfo>& out) {
    AttrTable& a = v->get_attr_table();
    out.push_back(VariableInfo{v->name(), attribute(&a, "long_name"), attribute(&a, "standard_name"),
                               attribute(&a, "units")});
    // Recursion reaches members nested at any depth, each listed right after its parent.
    Constructor* c = dynamic_cast<Constructor*>(v);
    if (c && !dynamic_cast<Grid*>(v))
        for (Vars_iter i = c->var_begin(); i != c->var_end(); ++i) measure(*i, out);
}

// Everything before the last slash: "a/b/c.nc" is in folder "a/b"; a name with no slash is in the
// root folder "".
std::string folder_of(const std::string& name) {
    const size_t slash = name.rfind('/');
    return slash == std::string::npos ? "" : name.substr(0, slash);
}

}  // namespace

DatasetSummary summarize(const std::string& name, Dataset& ds) {
    DatasetSummary s;
    s.name = name;
    s.size = ds.size;
    s.modified = ds.last_modified;
    DDS& dds = *ds.dds;
    // When there is no NC_GLOBAL container, attribute is given null and the title, summary and
    // keywords stay empty.
    AttrTable* global = dds.get_attr_table()->find_container("NC_GLOBAL");
    s.title = attribute(global, "title");
    s.summary = attribute(global, "summary");
    if (s.summary.empty()) s.summary = attribute(global, "description");
    s.keywords = keyword_list(attribute(global, "keywords"));
    // Candidates are grid maps and top-level arrays, each name taken once, since grids may share
    // maps of one name.
    std::vector<Array*> coordinates;
    std::set<std::string> seen;
    for (DDS::Vars_iter i = dds.var_begin(); i != dds.var_end(); ++i) {
        s.variables.push_back(declaration(*i));
        measure(*i, s.measured);
        if (Grid* g = dynamic_cast<Grid*>(*i)) {
            for (Map_iter m = g->map_begin(); m != g->map_end(); ++m)
                if (Array* a = dynamic_cast<Array*>(*m))
                    if (seen.insert(a->name()).second) coordinates.push_back(a);
        }
        else if (Array* a = dynamic_cast<Array*>(*i)) {
            if (seen.insert(a->name()).second) coordinates.push_back(a);
        }
    }
    // Each axis takes the first candidate that reads; one that throws or gives no ends leaves the
    // axis to the next candidate of its kind.
    for (Array* a : coordinates) {
        const Axis axis = axis_of(a);
        if (axis == Axis::none || (axis == Axis::time && s.has_time) || (axis == Axis::lat && s.has_lat) ||
            (axis == Axis::lon && s.has_lon))
            continue;
        double first = 0, last = 0;
        try {
            if (!ends_of(*a, dds.get_dataset_name(), first, last)) continue;
        }
        catch (const Error&) {
            continue;
        }
        // min and max give descending coordinates the same range: a latitude stored from 90 to -90
        // gives lat_min -90 and lat_max 90.
        const double lo = std::min(first, last), hi = std::max(first, last);
        if (axis == Axis::time) {
            const std::string units = attribute(&a->get_attr_table(), "units");
            s.time_start = time_text(lo, units);
            s.time_end = time_text(hi, units);
            s.has_time = true;
        }
        else if (axis == Axis::lat) {
            s.lat_min = lo;
            s.lat_max = hi;
            s.has_lat = true;
        }
        else {
            s.lon_min = lo;
            s.lon_max = hi;
            s.has_lon = true;
        }
    }
    return s;
}

std::shared_ptr<const DatasetSummary> CatalogPage::one(const DatasetSource& source, const std::string& name,
                                                       bool rethrow) {
    std::string tag;
    // A validator that throws counts as giving no tag: the dataset is then summarized afresh at
    // every call and never kept.
    try {
        source.validator(name, tag);
    }
    catch (const Error&) {
        tag.clear();
    }
    // The kept summary is used only while the source still gives the tag it was kept under.
    if (!tag.empty()) {
        std::lock_guard<std::mutex> l(d_mutex);
        auto k = d_kept.find(name);
        if (k != d_kept.end() && k->second.tag == tag) return k->second.summary;
    }
    auto s = std::make_shared<DatasetSummary>();
    std::string opened_tag;
    // The dataset is opened outside the lock, so two callers may summarize one name at once; the
    // later store replaces the earlier.
    try {
        Dataset ds = source.open(name);
        *s = summarize(name, ds);
        opened_tag = ds.etag;
    }
    catch (const Error& e) {
        if (rethrow) throw;
        s->name = name;
        s->error = e.get_error_message();
    }
    catch (const std::exception& e) {
        if (rethrow) throw;
        s->name = name;
        s->error = e.what();
    }
    // Asked even after a failure, so a dataset that does not open may still be offered as its
    // stored file.
    s->file = !source.file_of(name).empty();
    // Kept only when what was read is what the tag names.
    if (!tag.empty() && opened_tag == tag) {
        // A failed open leaves opened_tag empty, so failures are never kept and are tried again at
        // the next call.
        std::lock_guard<std::mutex> l(d_mutex);
        d_kept[name] = Kept{tag, s};
    }
    return s;
}

std::shared_ptr<const DatasetSummary> CatalogPage::summary(const DatasetSource& source, const std::string& name) {
    return one(source, name, true);
}

std::vector<std::shared_ptr<const DatasetSummary>> CatalogPage::summaries(const DatasetSource& source) {
    const std::vector<std::string> names = source.names();
    std::vector<std::shared_ptr<const DatasetSummary>> out;
    out.reserve(names.size());
    for (const std::string& name : names) out.push_back(one(source, name, false));
    std::lock_guard<std::mutex> l(d_mutex);
    // Pruning runs only when more names are kept than listed, and only then is the set of current
    // names built; entries whose names are gone are erased.
    if (d_kept.size() > names.size()) {
        const std::set<std::string> now(names.begin(), names.end());
        for (auto k = d_kept.begin(); k != d_kept.end();)
            k = now.count(k->first) ? std::next(k) : d_kept.erase(k);
    }
    return out;
}

namespace {

// Written into the head of every page, so the HTML catalogue carries its own styles.
const char kStyle[] =
    "body{font:15px/1.45 system-ui,sans-serif;margin:0;color:#1d2430;background:#f6f7f9}"
    "header{background:#24405e;color:#fff;padding:14px 28px}header h1{margin:0;font-size:21px}"
    "main{padding:8px 28px 28px;max-width:1100px}h2{font-size:16px;margin:24px 0 8px;color:#24405e;"
    "border-bottom:1px solid #d5dbe3;padding-bottom:4px}"
    ".ds{background:#fff;border:1px solid #dde2e8;border-radius:6px;padding:10px 14px;margin:8px 0}"
    ".ds h3{margin:0 0 2px;font-size:16px}.ds .name{color:#5a6575;font:13px ui-monospace,monospace}"
    ".ds p{margin:4px 0}.meta{color:#5a6575;font-size:13px}.vars{font:12px ui-monospace,monospace;color:#334}"
    ".links a{margin-right:10px;font-size:13px}.err{color:#a03020}footer{color:#777;font-size:12px;padding:0 28px 20px}"
    "form.search{display:flex;flex-wrap:wrap;gap:8px;margin:12px 0}form.search input{padding:5px 8px;"
    "border:1px solid #b8c2cf;border-radius:4px;font:inherit}form.search input[name=q]{flex:1 1 260px}";

}  // namespace

std::string CatalogPage::html(const std::vector<std::shared_ptr<const DatasetSummary>>& all, const std::string& prefix,
                              const std::string& server,
                              const std::vector<std::pair<std::string, std::string>>& failing) {
    // std::map orders folders by name, the root folder "" first and shown as "/"; within a folder
    // datasets keep catalogue order.
    std::map<std::string, std::vector<const DatasetSummary*>> groups;
    for (const auto& s : all) groups[folder_of(s->name)].push_back(s.get());
    // The head embeds the whole catalogue as JSON-LD, and the body opens with an empty search
    // form.
    std::string out =
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
        "<title>Datasets</title>\n<style>" +
        std::string(kStyle) + "</style>\n<script type=\"application/ld+json\">" +
        script_json(catalog_jsonld(all, prefix, server)) +
        "</script>\n</head>\n<body>\n<header><h1>Datasets</h1></header>\n<main>\n" +
        search_form(SearchQuery(), prefix);
    out += "<p class=\"meta\">" + std::to_string(all.size()) + (all.size() == 1 ? " dataset" : " datasets") +
           " &middot; <a href=\"" + html_escape(prefix) + "/catalog.json\">as JSON</a> &middot; <a href=\"" +
           html_escape(prefix) + "/stac/catalog.json\">as a STAC catalog</a></p>\n";
    for (const auto& g : groups) {
        out += "<section>\n<h2>" + html_escape(g.first.empty() ? "/" : g.first + "/") + "</h2>\n";
        for (const DatasetSummary* s : g.second) {
            // Each segment of the name is URL-escaped and the whole then HTML-escaped, for use in
            // a quoted attribute; every format's link appends its extension to it.
            const std::string href = html_escape(prefix + "/" + url_path(s->name));
            out += "<div class=\"ds\">\n<h3><a href=\"" + href + ".html\">" +
                   html_escape(s->title.empty() ? s->name : s->title) + "</a></h3>\n";
            out += "<div class=\"name\">" + html_escape(s->name) + "</div>\n";
            if (!s->summary.empty()) out += "<p>" + html_escape(s->summary) + "</p>\n";
            if (!s->error.empty()) out += "<p class=\"err\">" + html_escape(s->error) + "</p>\n";
            std::string meta;
            // Joins the facts known with middots, so an unknown size, modification time or absent
            // extent leaves no gap.
            auto add = [&](const std::string& m) { meta += (meta.empty() ? "" : " &middot; ") + m; };
            char buf[160];
            if (s->has_time) add("time " + html_escape(s->time_start) + " to " + html_escape(s->time_end));
            if (s->has_lat) {
                snprintf(buf, sizeof buf, "lat %g to %g", s->lat_min, s->lat_max);
                add(buf);
            }
            if (s->has_lon) {
                snprintf(buf, sizeof buf, "lon %g to %g", s->lon_min, s->lon_max);
                add(buf);
            }
            if (s->size >= 0) add(size_text(s->size));
            if (!s->modified.empty()) add("modified " + html_escape(s->modified));
            if (!meta.empty()) out += "<p class=\"meta\">" + meta + "</p>\n";
            if (!s->variables.empty()) {
                out += "<p class=\"vars\">";
                for (size_t i = 0; i < s->variables.size(); ++i)
                    out += (i ? "<br>" : "") + html_escape(s->variables[i]);
                out += "</p>\n";
            }
            out += "<p class=\"links\">";
            for (const char* k : {"html", "dds", "das", "ddx", "dat", "csv", "nc", "json"})
                out += "<a href=\"" + href + "." + k + "\">" + k + "</a>";
            // The bare href, with no extension, is the dataset's stored file.
            if (s->file) out += "<a href=\"" + href + "\">file</a>";
            out += "</p>\n</div>\n";
        }
        out += "</section>\n";
    }
    // Datasets that fail to open get their own section, by name and reason, only when there are
    // any.
    if (!failing.empty()) {
        out += "<section>\n<h2>Failing</h2>\n<ul>\n";
        for (const auto& f : failing) out += "<li>" + html_escape(f.first) + ": " + html_escape(f.second) + "</li>\n";
        out += "</ul>\n</section>\n";
    }
    out += "</main>\n<footer>" + html_escape(server) + "</footer>\n</body>\n</html>\n";
    return out;
}

std::string CatalogPage::json(const std::vector<std::shared_ptr<const DatasetSummary>>& all, const std::string& prefix,
                              const std::string& server,
                              const std::vector<std::pair<std::string, std::string>>& failing) {
    // Strings go through json_string and extents through json_number, so every value is written as
    // valid JSON.
    std::string out = "{\"server\": " + json_string(server) + ", \"datasets\": [";
    for (size_t i = 0; i < all.size(); ++i) {
        const DatasetSummary& s = *all[i];
        const std::string base = prefix + "/" + url_path(s.name);
        out += std::string(i ? ",\n  " : "\n  ") + "{\"name\": " + json_string(s.name) +
               ", \"folder\": " + json_string(folder_of(s.name)) + ", \"title\": " + json_string(s.title) +
               ", \"summary\": " + json_string(s.summary) + ", \"variables\": [";
        for (size_t v = 0; v < s.variables.size(); ++v) out += (v ? ", " : "") + json_string(s.variables[v]);
        out += "]";
        // time, lat, lon, size, modified and error appear only when known, so a reader must treat
        // them as optional keys.
        if (s.has_time)
            out += ", \"time\": {\"start\": " + json_string(s.time_start) + ", \"end\": " + json_string(s.time_end) + "}";
        if (s.has_lat)
            out += ", \"lat\": {\"min\": " + json_number(s.lat_min) + ", \"max\": " + json_number(s.lat_max) + "}";
        if (s.has_lon)
            out += ", \"lon\": {\"min\": " + json_number(s.lon_min) + ", \"max\": " + json_number(s.lon_max) + "}";
        if (s.size >= 0) out += ", \"size\": " + std::to_string(s.size);
        if (!s.modified.empty()) out += ", \"modified\": " + json_string(s.modified);
        if (!s.error.empty()) out += ", \"error\": " + json_string(s.error);
        // Each format's URL is a key of its own, named by its extension.
        for (const char* k : {"html", "dds", "das", "ddx", "dat", "csv", "nc", "json"})
            out += std::string(", \"") + k + "\": " + json_string(base + "." + k);
        if (s.file) out += ", \"file\": " + json_string(base);
        out += "}";
    }
    // An empty list closes as [] with no line break.
    out += all.empty() ? "]" : "\n]";
    out += ", \"failing\": [";
    for (size_t i = 0; i < failing.size(); ++i)
        out += std::string(i ? ", " : "") + "{\"name\": " + json_string(failing[i].first) +
               ", \"error\": " + json_string(failing[i].second) + "}";
    out += "]}\n";
    return out;
}

}  // namespace zezavu_server
