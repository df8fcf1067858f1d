/*
 * Answers WMS GetCapabilities, GetMap, GetFeatureInfo and GetLegendGraphic requests and computes
 * validators for their replies. respond parses the query and sends the request to Impl by name.
 * Impl's handlers find layers through the shared LayerCatalog, which hides layers of datasets the
 * caller may not see. They resolve TIME and ELEVATION to indices and settle a colour range before
 * drawing or reading. Every failure becomes a WmsError and goes out through map_exception.
 * validator hashes the URL, the query and the tags of the datasets involved into a quoted tag, or
 * gives "" when one cannot be formed.
 */
#include "wms/Service.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "cf/Calendar.h"
#include "maps/Palettes.h"
#include "wms/Capabilities.h"
#include "wms/Draw.h"
#include "wms/Geometry.h"
#include "wms/Request.h"
#include "wms/Xml.h"

namespace zezavu_server {
namespace wms {

namespace {

// 64-bit FNV-1a; passing a previous result as h chains several strings into one hash.
uint64_t fnv1a(const std::string& s, uint64_t h = 1469598103934665603ull) {
    for (unsigned char c : s) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

// An HTTP date as "YYYY-MM-DDThh:mm:ssZ", which orders as text does;
// "" for one that does not read.
std::string iso_of_http_date(const std::string& text) {
    // The time is parsed and printed as broken-down fields and never converted, so no time zone
    // comes into it. Trailing text after the date fails, as does anything strptime cannot read.
    struct tm tm = {};
    const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    if (!end || *end) return "";
    char buf[32];
    strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

Reply exception(const WmsError& e) {
    Reply r;
    r.status = e.status();
    r.type = kExceptionType;
    r.body = exception_report(e);
    return r;
}

// What a map is drawn on: transparency (TRANSPARENT=TRUE) or BGCOLOR (an
// RGB colour 0xRRGGBB, white when not given). Throws WmsError for either
// when it is not one.
void ground_of(const Params& p, bool& transparent, unsigned& background) {
    const std::string t = upper(p.get("TRANSPARENT"));
    if (!t.empty() && t != "TRUE" && t != "FALSE")
        throw WmsError(Code::InvalidParameterValue, "TRANSPARENT=" + p.get("TRANSPARENT") + " is neither TRUE nor FALSE.");
    transparent = t == "TRUE";
    background = 0xFFFFFF;
    const std::string bg = p.get("BGCOLOR");
    if (!bg.empty()) {
        char* end = nullptr;
        // Only "0x" or "0X" and six more characters are tried. For any other length end stays null
        // and the check below throws; "0xFFGGHH" fails on the leftover text.
        const unsigned long v = bg.size() == 8 && (bg[1] == 'x' || bg[1] == 'X') ? strtoul(bg.c_str() + 2, &end, 16) : 0;
        if (!end || *end || v > 0xFFFFFF)
            throw WmsError(Code::InvalidParameterValue, "BGCOLOR=" + bg + " is not a colour 0xRRGGBB.");
        background = static_cast<unsigned>(v);
    }
}

// A GetMap's failure as the client asked for it: EXCEPTIONS=INIMAGE (the
// message written in a picture of the map's size) or BLANK (an empty one),
// or in 1.1.1's names; else, or when the size itself is the mistake, the
// exception report.
Reply map_exception(const std::string& query, const WmsError& e) {
    // Any failure while reading the image's own parameters, WIDTH or HEIGHT out of range among
    // them, ends in the XML report instead. The catch-all makes sure this fallback itself never
    // throws.
    try {
        const Params p(query);
        const std::string how = upper(p.get("EXCEPTIONS"));
        const bool in_image = how == "INIMAGE" || how == "APPLICATION/VND.OGC.SE_INIMAGE";
        const bool blank = how == "BLANK" || how == "APPLICATION/VND.OGC.SE_BLANK";
        if (upper(p.get("REQUEST")) != "GETMAP" || !(in_image || blank)) return exception(e);
        const int width = static_cast<int>(p.integer("WIDTH", 1, kMaxSize));
        const int height = static_cast<int>(p.integer("HEIGHT", 1, kMaxSize));
        bool transparent = false;
        unsigned background = 0xFFFFFF;
        ground_of(p, transparent, background);
        Reply r;
        r.type = "image/png";
        r.body = exception_image(e.what(), blank, width, height, transparent, background);
        return r;
    }
    catch (...) {
        return exception(e);
    }
}

std::string num(double v) {
    char buf[40];
    // Eight significant digits, with no trailing zeros: 12.5 prints as "12.5".
    snprintf(buf, sizeof buf, "%.8g", v);
    return buf;
}

// The palette a style names: "" and "default" are viridis; a style may be
// written as ncWMS writes its own, "default-scalar/NAME".
std::string palette_of(const std::string& style) {
    // Only the text after the last slash is matched, so "default-scalar/plasma" and "plasma" name
    // the same palette. An unknown name throws, listing every palette.
    std::string s = style;
    const size_t slash = s.rfind('/');
    if (slash != std::string::npos) s = s.substr(slash + 1);
    if (s.empty() || s == "default") return "viridis";
    for (const std::string& p : maps::palette_names())
        if (p == s) return p;
    std::string known;
    for (const std::string& p : maps::palette_names()) known += (known.empty() ? "" : ", ") + p;
    throw WmsError(Code::StyleNotDefined, "No style is named " + style + "; the styles are " + known + ".");
}

}  // namespace

struct Service::Impl {
    explicit Impl(const DatasetSource& s) : source(s), catalog(s) {}

    const DatasetSource& source;
    LayerCatalog catalog;
    // Colour ranges found from a layer's values, keyed on the layer's name
    // and its dataset's validator (a new validator, a new entry).
    std::mutex mutex;
    // Keys are the layer name and tag joined by a newline. The map is emptied whole once it holds
    // more than 4096 entries. Guarded by mutex.
    std::unordered_map<std::string, std::pair<double, double>> ranges;

    // A layer of a dataset the reader may not see is not there for them.
    std::shared_ptr<const Layer> layer(const std::string& name, const Visible& visible) {
        std::shared_ptr<const Layer> l = catalog.find(name);
        // A hidden layer gives the same LayerNotDefined as a missing one, so its existence is not
        // revealed.
        if (!l || (visible && !visible(l->dataset)))
            throw WmsError(Code::LayerNotDefined, "No layer is named " + name + ".");
        return l;
    }

    Reply get_capabilities(const Params& p, const std::string& url, const Visible& visible);
    Reply get_map(const Params& p, const Limits& limits, const Visible& visible);
    Reply get_feature_info(const Params& p, const Limits& limits, const Visible& visible);
    Reply get_legend(const Params& p, const Limits& limits, const Visible& visible);

    size_t time_index(const Params& p, const Layer& l);
    size_t elevation_index(const Params& p, const Layer& l);
    void colour_range(const Params& p, const Layer& l, size_t time, size_t elevation, const Limits& limits,
                      Drawn& d);
};

// Without a TIME parameter the index is that of the latest instant, not of the last position,
// since the axis may run backwards. "current" is read in any case.
size_t Service::Impl::time_index(const Params& p, const Layer& l) {
    if (l.time_dim == Layer::kNone || l.time_seconds.empty()) return 0;
    const std::vector<double>& t = l.time_seconds;
    const size_t latest = static_cast<size_t>(std::max_element(t.begin(), t.end()) - t.begin());
    if (!p.has("TIME")) return latest;
    const std::string text = p.get("TIME");
    if (text.empty())
        throw WmsError(Code::MissingDimensionValue, "TIME has no value; leave it out for the latest, " +
                                                        l.time_iso[latest] + ".");
    const std::string span = l.time_iso.front() + " to " + l.time_iso.back();
    if (upper(text) == "CURRENT") return latest;
    double s;
    try {
        // The text is read in the layer's own calendar, so a date that calendar lacks, such as the
        // 31st of a 30-day month, is an InvalidDimensionValue.
        const cf::Calendar c = cf::calendar_named(l.calendar);
        s = cf::seconds_of(c, cf::parse_date_time(c, text));
    }
    catch (const zezavu::Error&) {
        throw WmsError(Code::InvalidDimensionValue,
                       "TIME=" + text + " is not one ISO 8601 date and time of the layer's steps, " + span + ".");
    }
    // A day alone (2023-01-02) is the step stamped within that day, so
    // that daily data stamped at noon gives the day asked for, not the one
    // before, which is as near to its midnight.
    if (text.size() == 10 && text[4] == '-' && text[7] == '-')
        for (size_t k = 0; k < t.size(); ++k)
            if (t[k] >= s && t[k] < s + 86400) return k;
    // The nearest step, as the capabilities' nearestValue says; a date
    // beyond either end by more than a step is none of them.
    const long i = nearest(t, s);
    // A single step has no spacing to judge nearness by, so it matches only a time within a
    // millisecond of it.
    if (i < 0 && t.size() == 1) {
        if (std::fabs(s - t[0]) < 1e-3) return 0;
    }
    if (i < 0)
        throw WmsError(Code::InvalidDimensionValue, "TIME=" + text + " is outside the layer's time steps, " + span + ".");
    return static_cast<size_t>(i);
}

size_t Service::Impl::elevation_index(const Params& p, const Layer& l) {
    // Without an ELEVATION parameter the first level in axis order is used, whatever its value.
    if (l.elevation_dim == Layer::kNone || l.elevation.empty()) return 0;
    if (!p.has("ELEVATION")) return 0;
    const std::string text = p.get("ELEVATION");
    if (text.empty()) throw WmsError(Code::MissingDimensionValue, "ELEVATION has no value; leave it out for the first level.");
    double v;
    if (!number(text, v))
        throw WmsError(Code::InvalidDimensionValue, "ELEVATION=" + text + " is not a number of the layer's levels.");
    long i = nearest(l.elevation, v);
    // As with time, a single level is matched only exactly.
    if (i < 0 && l.elevation.size() == 1 && v == l.elevation[0]) i = 0;
    if (i < 0)
        throw WmsError(Code::InvalidDimensionValue, "ELEVATION=" + text + " is outside the layer's levels, " +
                                                        num(l.elevation.front()) + " to " + num(l.elevation.back()) +
                                                        ".");
    return static_cast<size_t>(i);
}

// The order of precedence is: auto, an explicit COLORSCALERANGE, the range from the attributes,
// then one measured from the data and cached. COLORSCALERANGE=0,40 sets 0..40; "40,0" or "1,2,3"
// throws.
void Service::Impl::colour_range(const Params& p, const Layer& l, size_t time, size_t elevation,
                                 const Limits& limits, Drawn& d) {
    const std::string range = p.get("COLORSCALERANGE");
    if (upper(range) == "AUTO") {
        d.auto_range = true;
        return;
    }
    if (!range.empty()) {
        const std::vector<std::string> parts = split(range, ',');
        if (parts.size() != 2 || !number(parts[0], d.lo) || !number(parts[1], d.hi) || !(d.lo < d.hi))
            throw WmsError(Code::InvalidParameterValue,
                           "COLORSCALERANGE=" + range + " is not two numbers lo,hi with lo less than hi, nor auto.");
        return;
    }
    if (std::isfinite(l.range_lo)) {
        d.lo = l.range_lo;
        d.hi = l.range_hi;
        return;
    }
    // The range of the default slice, so that every step of a layer is
    // drawn with the same colours.
    std::string tag;
    // Errors here pass up to respond, unlike in LayerCatalog::of, where they are caught.
    source.validator(l.dataset, tag);
    const std::string key = l.name + '\n' + tag;
    // An empty tag is neither looked up nor stored, so each request measures again.
    if (!tag.empty()) {
        std::lock_guard<std::mutex> g(mutex);
        auto i = ranges.find(key);
        if (i != ranges.end()) {
            d.lo = i->second.first;
            d.hi = i->second.second;
            return;
        }
    }
    // The slice is fixed at the latest time and the first level whatever the request asked, so the
    // colours do not change from step to step.
    const size_t latest = l.time_seconds.empty()
                              ? 0
                              : static_cast<size_t>(std::max_element(l.time_seconds.begin(), l.time_seconds.end()) -
                                                    l.time_seconds.begin());
    (void)time;
    (void)elevation;
    double lo = 0, hi = 1;
    // A slice that cannot be measured gives 0..1. A flat slice, lo equal to hi, gets a width of
    // one so the scale never divides by zero.
    if (!slice_range(source, l, latest, 0, limits, lo, hi)) lo = 0, hi = 1;
    if (!(lo < hi)) hi = lo + 1;
    d.lo = lo;
    d.hi = hi;
    if (!tag.empty()) {
        std::lock_guard<std::mutex> g(mutex);
        if (ranges.size() > 4096) ranges.clear();
        ranges[key] = {lo, hi};
    }
}

Reply Service::Impl::get_capabilities(const Params& p, const std::string& url, const Visible& visible) {
    std::vector<std::shared_ptr<const std::vector<Layer>>> all;
    std::string newest;
    // A dataset that fails to open is skipped here, so one bad dataset does not fail the whole
    // document.
    for (const std::string& name : source.names()) {
        if (visible && !visible(name)) continue;
        std::string modified;
        try {
            all.push_back(catalog.of(name, &modified));
        }
        catch (const zezavu::Error&) {
            continue;  // the catalogue lists it as failing
        }
        // The ISO form sorts as text, so the string maximum is the latest time. Dates that do not
        // read give "", which never wins.
        newest = std::max(newest, iso_of_http_date(modified));
    }
    // "0" is the update sequence when no dataset gives a date. UPDATESEQUENCE is compared as text:
    // equal means the client is current, and greater means it is ahead of the server.
    if (newest.empty()) newest = "0";
    const std::string asked = p.get("UPDATESEQUENCE");
    if (!asked.empty()) {
        if (asked == newest)
            throw WmsError(Code::CurrentUpdateSequence, "The capabilities are still those of update " + newest + ".");
        if (asked > newest)
            throw WmsError(Code::InvalidUpdateSequence,
                           "UPDATESEQUENCE=" + asked + " is later than this server's, " + newest + ".");
    }
    const std::string format = p.get("FORMAT");
    if (!format.empty() && format != "text/xml" && format != "application/vnd.ogc.wms_xml")
        throw WmsError(Code::InvalidFormat, "The capabilities are written as text/xml, not " + format + ".");
    Reply r;
    r.type = "text/xml; charset=utf-8";
    r.body = capabilities(all, url, newest);
    r.keep = true;
    return r;
}

Reply Service::Impl::get_map(const Params& p, const Limits& limits, const Visible& visible) {
    const std::string layers_text = p.required("LAYERS");
    // STYLES must be present but may be empty, as WMS requires; "STYLES=" means every layer's
    // default.
    if (!p.has("STYLES"))
        throw WmsError(Code::MissingParameterValue, "The request has no STYLES parameter (STYLES= for the defaults).");
    const std::string format = p.required("FORMAT");
    if (format != "image/png" && format != "png")
        throw WmsError(Code::InvalidFormat, "Maps are drawn as image/png, not " + format + ".");
    const View view = view_of(p, kMaxSize);
    const std::vector<std::string> names = split(layers_text, ',');
    std::vector<std::string> styles = split(p.get("STYLES"), ',');
    // An empty STYLES splits into one empty piece, so it is widened to one empty style per layer
    // before the counts are compared.
    if (p.get("STYLES").empty()) styles.assign(names.size(), "");
    if (styles.size() != names.size())
        throw WmsError(Code::StyleNotDefined, "STYLES names " + std::to_string(styles.size()) + " styles for " +
                                                  std::to_string(names.size()) + " layers.");
    // Drawn keeps a raw pointer to its layer, so these shared pointers keep each Layer alive until
    // draw_map is done.
    std::vector<std::shared_ptr<const Layer>> held;
    std::vector<Drawn> drawn;
    for (size_t i = 0; i < names.size(); ++i) {
        Drawn d;
        // The coastlines entry takes only the empty or "default" style and is drawn with no layer,
        // palette or range.
        if (names[i] == kCoastlines) {
            if (!styles[i].empty() && styles[i] != "default")
                throw WmsError(Code::StyleNotDefined, "The coastlines have no style " + styles[i] + ".");
            drawn.push_back(d);
            continue;
        }
        held.push_back(layer(names[i], visible));
        const Layer& l = *held.back();
        d.layer = &l;
        d.palette = palette_of(styles[i]);
        d.time = time_index(p, l);
        d.elevation = elevation_index(p, l);
        colour_range(p, l, d.time, d.elevation, limits, d);
        drawn.push_back(d);
    }
    // Checked after every layer is resolved, so an unknown layer or style is reported before the
    // count is.
    if (drawn.size() > 2)
        throw WmsError(Code::InvalidParameterValue, "A map draws at most two layers (a variable and the coastlines).");
    bool transparent = false;
    unsigned background = 0xFFFFFF;
    ground_of(p, transparent, background);
    Reply r;
    r.type = "image/png";
    r.body = draw_map(source, view, drawn, transparent, background, limits);
    r.keep = true;
    return r;
}

Reply Service::Impl::get_feature_info(const Params& p, const Limits& limits, const Visible& visible) {
    const std::string query_layers = p.required("QUERY_LAYERS");
    const std::string info = p.required("INFO_FORMAT");
    if (info != "text/plain" && info != "application/json" && info != "text/xml")
        throw WmsError(Code::InvalidFormat,
                       "Feature information is written as text/plain, application/json or text/xml, not " + info + ".");
    const View view = view_of(p, kMaxSize);
    const bool v111 = p.get("VERSION") == "1.1.1";
    const long i = p.integer(v111 && !p.has("I") ? "X" : "I", -1000000, 1000000);
    const long j = p.integer(v111 && !p.has("J") ? "Y" : "J", -1000000, 1000000);
    if (i < 0 || j < 0 || i >= view.width || j >= view.height)
        throw WmsError(Code::InvalidPoint, "The point " + std::to_string(i) + "," + std::to_string(j) +
                                               " is not within the map's " + std::to_string(view.width) + " x " +
                                               std::to_string(view.height) + " pixels.");
    const std::vector<std::string> names = split(query_layers, ',');
    if (names.size() != 1)
        throw WmsError(Code::InvalidParameterValue, "GetFeatureInfo answers for one layer at a time.");
    if (names[0] == kCoastlines) throw WmsError(Code::LayerNotQueryable, "The coastlines hold no values to query.");
    std::shared_ptr<const Layer> l = layer(names[0], visible);
    const size_t t = time_index(p, *l), z = elevation_index(p, *l);
    std::vector<double> lon_of_column, lat_of_row;
    pixel_centres(view, lon_of_column, lat_of_row);
    // i and j were checked against the width and height above, so the casts and indices stay in
    // range.
    const double lon = lon_of_column[static_cast<size_t>(i)], lat = lat_of_row[static_cast<size_t>(j)];
    double value = NAN, cell_lon = NAN, cell_lat = NAN;
    // value stays NaN when the point lies outside the layer's grid or the cell holds no value;
    // both give an empty value text below.
    const bool inside = value_at(source, *l, t, z, lon, lat, limits, value, cell_lon, cell_lat);
    const std::string time = l->time_iso.empty() ? "" : l->time_iso[t];
    // The values are read as floats: seven digits say all they hold.
    char digits[32] = "";
    if (inside && std::isfinite(value)) snprintf(digits, sizeof digits, "%.7g", value);
    const std::string v = digits;
    Reply r;
    r.keep = true;
    if (info == "application/json") {
        r.type = "application/json";
        // Quotes and backslashes are escaped, and bytes below 0x20 are dropped rather than
        // escaped.
        auto js = [](const std::string& s) {
            std::string out = "\"";
            for (unsigned char c : s) {
                if (c == '"' || c == '\\') out += '\\';
                if (c < 0x20) continue;
                out += static_cast<char>(c);
            }
            return out + "\"";
        };
        r.body = "{\"layer\": " + js(l->name) + ", \"longitude\": " + (std::isfinite(lon) ? num(lon) : "null") +
                 ", \"latitude\": " + (std::isfinite(lat) ? num(lat) : "null") + ", \"value\": " +
                 (v.empty() ? "null" : v) + ", \"units\": " + js(l->units) +
                 (time.empty() ? "" : ", \"time\": " + js(time)) +
                 (inside ? ", \"cell\": {\"longitude\": " + num(cell_lon) + ", \"latitude\": " + num(cell_lat) + "}"
                         : "") +
                 "}\n";
    }
    else if (info == "text/xml") {
        r.type = "text/xml; charset=utf-8";
        r.body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<FeatureInfoResponse>\n  <FeatureInfo layer=\"" +
                 xml_text(l->name) + "\">\n    <longitude>" + num(lon) + "</longitude>\n    <latitude>" + num(lat) +
                 "</latitude>\n" + (time.empty() ? "" : "    <time>" + time + "</time>\n") + "    <value units=\"" +
                 xml_text(l->units) + "\">" + (v.empty() ? "none" : v) +
                 "</value>\n  </FeatureInfo>\n</FeatureInfoResponse>\n";
    }
    else {
        r.type = "text/plain; charset=utf-8";
        r.body = l->name + " at longitude " + num(lon) + ", latitude " + num(lat) + (time.empty() ? "" : ", " + time) +
                 ": " + (v.empty() ? "no value" : v + (l->units.empty() ? "" : " " + l->units)) + "\n";
    }
    return r;
}

Reply Service::Impl::get_legend(const Params& p, const Limits& limits, const Visible& visible) {
    const std::string name = p.required("LAYER");
    const std::string format = p.get("FORMAT");
    if (!format.empty() && format != "image/png")
        throw WmsError(Code::InvalidFormat, "Legends are drawn as image/png, not " + format + ".");
    if (name == kCoastlines) throw WmsError(Code::LayerNotDefined, "The coastlines have no colour scale.");
    std::shared_ptr<const Layer> l = layer(name, visible);
    Drawn d;
    // STYLE takes precedence; STYLES is read when STYLE is absent, and an empty value gives the
    // default palette.
    d.palette = palette_of(p.has("STYLE") ? p.get("STYLE") : p.get("STYLES"));
    colour_range(p, *l, time_index(p, *l), elevation_index(p, *l), limits, d);
    // A legend cannot show a range found per map, so auto falls back to the range an empty query
    // yields: the attributes' range, or the measured one.
    if (d.auto_range) colour_range(Params(""), *l, 0, 0, limits, d);
    // The legend defaults to 100 x 300 pixels, with its own bounds on each side.
    const int w = p.has("WIDTH") ? static_cast<int>(p.integer("WIDTH", 20, 1000)) : 100;
    const int h = p.has("HEIGHT") ? static_cast<int>(p.integer("HEIGHT", 20, 2000)) : 300;
    Reply r;
    r.type = "image/png";
    r.body = legend(d.palette, d.lo, d.hi, l->units, w, h);
    r.keep = true;
    return r;
}

Service::Service(const DatasetSource& source) : d_impl(new Impl(source)) {}
Service::~Service() = default;

Reply Service::respond(const std::string& query, const std::string& url, const Limits& limits, const Visible& visible) {
    try {
        const Params p(query);
        const std::string service = p.get("SERVICE");
        // REQUEST is matched in any case; SERVICE is checked first, so a wrong SERVICE is reported
        // before an unknown REQUEST.
        const std::string request = upper(p.required("REQUEST"));
        if (!service.empty() && upper(service) != "WMS")
            throw WmsError(Code::InvalidParameterValue, "SERVICE=" + service + ": this endpoint is a WMS.");
        if (request == "GETCAPABILITIES" || request == "CAPABILITIES") {
            // SERVICE may be left out of the other requests but not out of GetCapabilities.
            if (service.empty()) throw WmsError(Code::MissingParameterValue, "The request has no SERVICE parameter (SERVICE=WMS).");
            return d_impl->get_capabilities(p, url, visible);
        }
        if (request == "GETMAP" || request == "GETFEATUREINFO") {
            const std::string version = p.required("VERSION");
            // Both versions are accepted, and 1.1.1 changes only how GetFeatureInfo names its
            // pixel.
            if (version != "1.3.0" && version != "1.1.1")
                throw WmsError(Code::InvalidParameterValue, "VERSION=" + version + ": this server speaks WMS 1.3.0.");
            return request == "GETMAP" ? d_impl->get_map(p, limits, visible) : d_impl->get_feature_info(p, limits, visible);
        }
        if (request == "GETLEGENDGRAPHIC") return d_impl->get_legend(p, limits, visible);
        throw WmsError(Code::OperationNotSupported, "REQUEST=" + p.get("REQUEST") +
                                                        " is none of GetCapabilities, GetMap, GetFeatureInfo and "
                                                        "GetLegendGraphic.");
    }
    catch (const WmsError& e) {
        // Every failure goes through map_exception, so a GetMap that asked for INIMAGE or BLANK
        // gets a picture even for server errors.
        return map_exception(query, e);
    }
    catch (const zezavu::Error& e) {
        return map_exception(query, WmsError(Code::NoApplicableCode, e.get_error_message()));
    }
    catch (const std::exception& e) {
        return map_exception(query, WmsError(Code::NoApplicableCode, e.what()));
    }
}

// Any dataset without a tag, a hidden or nameless layer, or any exception gives "", meaning no
// validator. The hash covers the URL and query, so two different requests on the same datasets get
// different tags.
std::string Service::validator(const std::string& query, const std::string& url, const Visible& visible) {
    try {
        const Params p(query);
        const std::string request = upper(p.get("REQUEST"));
        std::vector<std::string> datasets;
        // Only the exact upper-cased name GETCAPABILITIES covers every visible dataset. Any other
        // request, including CAPABILITIES, hashes the datasets of the layers it names, and names
        // none when it has no layer parameter.
        if (request == "GETCAPABILITIES") {
            for (const std::string& d : d_impl->source.names())
                if (!visible || visible(d)) datasets.push_back(d);
        }
        else {
            const std::string layers = request == "GETMAP"           ? p.get("LAYERS")
                                       : request == "GETFEATUREINFO" ? p.get("QUERY_LAYERS")
                                                                     : p.get("LAYER");
            for (const std::string& name : split(layers, ',')) {
                if (name == kCoastlines) continue;
                const size_t slash = name.rfind('/');
                if (slash == std::string::npos || slash == 0) return "";
                // Nothing kept is handed out for a layer the reader may not see.
                if (visible && !visible(name.substr(0, slash))) return "";
                datasets.push_back(name.substr(0, slash));
            }
        }
        // The newlines keep the joined fields apart, so "ab"+"c" and "a"+"bc" hash differently.
        uint64_t h = fnv1a(url + '\n' + query + '\n');
        for (const std::string& d : datasets) {
            std::string tag;
            d_impl->source.validator(d, tag);
            if (tag.empty()) return "";
            h = fnv1a(d + '\n' + tag + '\n', h);
        }
        char buf[32];
        // A quoted "w" followed by exactly sixteen hex digits, since the hash is widened to
        // unsigned long long.
        snprintf(buf, sizeof buf, "\"w%016llx\"", static_cast<unsigned long long>(h));
        return buf;
    }
    catch (...) {
        return "";
    }
}

}  // namespace wms
}  // namespace zezavu_server
