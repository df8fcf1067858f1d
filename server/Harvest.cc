/*
 * Builds the text that dataset harvesters read from the catalogue's DatasetSummary records:
 * schema.org JSON-LD for one dataset and for the whole catalogue, and the STAC root catalog,
 * per-folder collections and per-dataset items. Every document is assembled by string
 * concatenation, with json_string quoting each value and link() shaping each STAC link. A
 * dataset's folder is the part of its name before the last '/', so stac_document turns a request
 * path into a folder or name that stac_collection or stac_item then serves. Geography goes through
 * box_of, which folds longitudes, and collections merge those boxes with covering_lons. Time comes
 * either from ISO time axes or from the HTTP modification date.
 */
#include "Harvest.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <set>

#include "Escaping.h"
#include "SearchIndex.h"
#include "outputs/Output.h"

namespace zezavu_server {

using namespace zezavu;

namespace {

// Written as stac_version in the catalog, in each collection and in each item.
const char kStacVersion[] = "1.0.0";

// Uses %g with ten significant digits, so 12.5 prints as "12.5" and whole numbers carry no
// trailing zeros or point.
std::string number_text(double v) {
    char buf[32];
    snprintf(buf, sizeof buf, "%.10g", v);
    return buf;
}

// "a/b/c.nc" gives "a/b", and a name with no '/' gives "", the folder of datasets outside any
// folder.
std::string folder_of(const std::string& name) {
    const size_t slash = name.rfind('/');
    return slash == std::string::npos ? "" : name.substr(0, slash);
}

// The dataset's URL with no suffix; ".html" or an output's suffix is appended to it for the
// dataset's page and downloads.
std::string base_of(const DatasetSummary& s, const std::string& prefix) {
    return prefix + "/" + path_segment(s.name, true);
}

// "Sun, 06 Nov 1994 08:49:37 GMT" as "1994-11-06T08:49:37Z"; "" when it is not such a date.
std::string iso_of_http_date(const std::string& http) {
    static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char month[4] = {};
    int d = 0, y = 0, h = 0, mi = 0, s = 0;
    // "%*3s" skips the weekday, and all six fields must be read or the result is "".
    if (sscanf(http.c_str(), "%*3s, %2d %3s %4d %2d:%2d:%2d GMT", &d, month, &y, &h, &mi, &s) != 6) return "";
    for (int m = 0; m < 12; ++m)
        if (strcmp(month, kMonths[m]) == 0) {
            char buf[32];
            // The month's index plus one is its number, so "Nov" at index 10 prints as 11.
            snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", y, m + 1, d, h, mi, s);
            return buf;
        }
    return "";
}

// Whether a summary's time is ISO 8601 (the units said "UNIT since DATE").
bool iso_time(const DatasetSummary& s) {
    double a, b;
    // Both ends must parse as ISO; a and b receive values that are discarded here.
    return s.has_time && iso_interval(s.time_start, a, b) && iso_interval(s.time_end, a, b);
}

// A longitude into [-180, 180) (west) or (-180, 180] (east).
double west_of(double lon) { return lon - 360 * std::floor((lon + 180) / 360); }
// west_of(190) is 190 − 360·floor(370/360) = −170, and east_of(−180) is −180 − 360·ceil(−1) = 180,
// so the two differ only at the seam: west_of sends 180 to −180, east_of sends −180 to 180.
double east_of(double lon) { return lon - 360 * std::ceil((lon - 180) / 360); }

// The summary's box as WGS 84 west, south, east, north; west above east
// when it crosses the antimeridian. False when it has none.
bool box_of(const DatasetSummary& s, double box[4]) {
    if (!s.has_lat || !s.has_lon || !std::isfinite(s.lon_min) || !std::isfinite(s.lon_max) ||
        !std::isfinite(s.lat_min) || !std::isfinite(s.lat_max))
        return false;
    // A span of 360 degrees or more, such as 0..360, is written as the whole world; folding its
    // ends would make west equal east.
    const bool round = s.lon_max - s.lon_min >= 360;
    box[0] = round ? -180 : west_of(s.lon_min);
    // Folding each end to its own side of the seam turns 170..190 into west 170, east −170, the
    // antimeridian-crossing form.
    box[2] = round ? 180 : east_of(s.lon_max);
    box[1] = std::max(-90.0, s.lat_min);
    box[3] = std::min(90.0, s.lat_max);
    // A single longitude stays a point: without this, 180 would fold to west −180 and east 180,
    // which reads as the whole world.
    if (s.lon_min == s.lon_max) box[2] = box[0];
    return true;
}

// The least span of longitudes holding every box's (west and east as
// box_of gives them), as west and east in -180..180, west above east across
// the antimeridian: boxes a file gives in 0..360 and others in -180..180 are
// arcs of one circle, so the span is the circle less its widest gap.
// False when there are no boxes.
bool covering_lons(const std::vector<std::pair<double, double>>& boxes, double& west, double& east) {
    if (boxes.empty()) return false;
    // Each box as an arc from its start (0..360) over its length.
    std::vector<std::pair<double, double>> arcs;
    for (const auto& b : boxes) {
        // A negative length means the box crosses the antimeridian: west 170, east −170 gives −340
        // + 360 = 20 degrees.
        double length = b.second - b.first;
        if (length < 0) length += 360;
        // A box reaching both −180 and 180, or an arc of 360 or more, already covers every
        // longitude, so the answer is the whole world at once.
        if (b.first <= -180 && b.second >= 180) length = 360;
        if (length >= 360) {
            west = -180;
            east = 180;
            return true;
        }
        // Starts shift by 180 onto 0..360 so that sorting orders the arcs around the circle.
        arcs.emplace_back(b.first + 180, length);
    }
    std::sort(arcs.begin(), arcs.end());
    // A span starting at arc i reaches each arc j at (start_j - start_i)
    // mod 360 + length_j: the ends of the arcs after i as they are, those
    // before it a turn later.
    const size_t n = arcs.size();
    // after[j] is the farthest end among arcs j..n−1 and before[j] the farthest among arcs 0..j−1
    // pushed one turn (360) on; the −infinity entries stand for no arcs.
    std::vector<double> after(n + 1, -std::numeric_limits<double>::infinity()), before(n + 1, after[0]);
    for (size_t j = n; j-- > 0;) after[j] = std::max(after[j + 1], arcs[j].first + arcs[j].second);
    for (size_t j = 0; j < n; ++j) before[j + 1] = std::max(before[j], arcs[j].first + arcs[j].second + 360);
    double best = std::numeric_limits<double>::infinity();
    size_t from = 0;
    for (size_t i = 0; i < n; ++i) {
        // For boxes (170, −170) and (−10, 10), the arcs are (170, 20) and (350, 20). From 170, the
        // farthest end is 370, a span of 200; from 350 it is 550, also 200. The first wins the
        // tie, giving west −10 and east east_of(190) = −170.
        const double span = std::max(after[i], before[i]) - arcs[i].first;
        if (span < best) best = span, from = i;
    }
    // A span that only closes by going the full way round is reported as the whole world.
    if (best >= 360) {
        west = -180;
        east = 180;
        return true;
    }
    west = arcs[from].first - 180;
    // east_of folds the far end back into −180..180, so a span passing the seam ends with west
    // above east.
    east = east_of(west + best);
    return true;
}

// What a dataset is, in words: its summary, and its variables when the
// summary is short (harvesters want 50 to 5000 characters).
std::string description_of(const DatasetSummary& s, const std::string& server) {
    std::string out = s.summary;
    // Only summaries under 50 bytes are padded with the dataset's name, server and variables; a
    // longer summary passes unchanged.
    if (out.size() < 50) {
        out += (out.empty() ? "" : " ") + std::string("The dataset ") + s.name + " served by " + server;
        if (!s.measured.empty()) {
            out += ", with the variables ";
            for (size_t i = 0; i < s.measured.size(); ++i) {
                const VariableInfo& v = s.measured[i];
                out += (i ? ", " : "") + v.name;
                // long_name is preferred and standard_name is the fallback; a variable with
                // neither and no units gets no parenthesis, and one with only units gets
                // "(units)".
                const std::string& about = v.long_name.empty() ? v.standard_name : v.long_name;
                if (!about.empty() || !v.units.empty())
                    out += " (" + about + (about.empty() || v.units.empty() ? "" : ", ") + v.units + ")";
            }
        }
        out += ".";
    }
    // Bytes of the form 10xxxxxx continue a UTF-8 character, so stepping back over them lands on a
    // character's start; the kept text plus "..." is at most 5000 bytes.
    if (out.size() > 5000) {
        // Cut at a character's first byte.
        size_t at = 4997;
        while (at > 0 && (static_cast<unsigned char>(out[at]) & 0xC0) == 0x80) --at;
        out = out.substr(0, at) + "...";
    }
    return out;
}

std::string collection_path(const std::string& folder) {
    // The root folder "" has its collection directly under /stac/, and any other folder's sits
    // below path_segment of its name; stac_document splits this form back off.
    return folder.empty() ? "/stac/collection.json" : "/stac/" + path_segment(folder, true) + "/collection.json";
}

std::string item_path(const std::string& name) { return "/stac/" + path_segment(name, true) + ".item.json"; }

// The root folder's collection id is "."; items name their collection with the same id.
std::string collection_id(const std::string& folder) { return folder.empty() ? "." : folder; }

// One STAC link object; the title key is left out when title is empty.
std::string link(const std::string& rel, const std::string& href, const std::string& type,
                 const std::string& title = "") {
    return "{\"rel\": " + json_string(rel) + ", \"href\": " + json_string(href) + ", \"type\": " + json_string(type) +
           (title.empty() ? "" : ", \"title\": " + json_string(title)) + "}";
}

// The datasets STAC can place: each opens, and has a time (its axis, or its modification).
bool placeable(const DatasetSummary& s) {
    // A non-empty error marks a dataset that did not open. The time test accepts either an ISO
    // time axis or a modification date that iso_of_http_date can read.
    return s.error.empty() && (iso_time(s) || !iso_of_http_date(s.modified).empty());
}

// Chosen by the text after the last '.', compared case-sensitively, so "x.NC" falls to
// application/octet-stream.
std::string media_type_of_file(const std::string& name) {
    const size_t dot = name.rfind('.');
    const std::string ext = dot == std::string::npos ? "" : name.substr(dot + 1);
    if (ext == "csv") return "text/csv";
    if (ext == "nc" || ext == "nc4" || ext == "cdf" || ext == "netcdf") return "application/x-netcdf";
    return "application/octet-stream";
}

}  // namespace

// Every byte other than '<', '>' and '&' included, is copied unchanged.
std::string script_json(const std::string& json) {
    // '<' stands only in strings, where \u003c reads the same.
    std::string out;
    out.reserve(json.size());
    for (char c : json) {
        if (c == '<')
            out += "\\u003c";
        else
            out += c;
    }
    return out;
}

std::string with_jsonld(const std::string& page, const std::string& json) {
    const std::string script = "<script type=\"application/ld+json\">" + script_json(json) + "</script>\n";
    // The script goes before the first "</head>"; a page without one gets the script prepended.
    const size_t head = page.find("</head>");
    if (head == std::string::npos) return script + page;
    return page.substr(0, head) + script + page.substr(head);
}

std::string dataset_jsonld(const DatasetSummary& s, const std::string& prefix, const std::string& server) {
    const std::string base = base_of(s, prefix);
    // The name is the title, or the dataset's name when it has no title; url is the HTML page and
    // identifier the bare dataset URL.
    std::string out = "{\"@context\": \"https://schema.org/\", \"@type\": \"Dataset\", \"name\": " +
                      json_string(s.title.empty() ? s.name : s.title) +
                      ", \"description\": " + json_string(description_of(s, server)) +
                      ", \"url\": " + json_string(base + ".html") + ", \"identifier\": " + json_string(base) +
                      ", \"isAccessibleForFree\": true";
    // The summary's own keywords come first, then each variable's standard name; seen drops
    // repeats while keeping first-seen order.
    std::vector<std::string> keywords;
    std::set<std::string> seen;
    for (const std::string& k : s.keywords)
        if (seen.insert(k).second) keywords.push_back(k);
    for (const VariableInfo& v : s.measured)
        if (!v.standard_name.empty() && seen.insert(v.standard_name).second) keywords.push_back(v.standard_name);
    out += ", \"keywords\": [";
    for (size_t i = 0; i < keywords.size(); ++i) out += (i ? ", " : "") + json_string(keywords[i]);
    out += "]";
    double box[4];
    // schema.org's GeoShape box reads "south west north east", so box_of's west, south, east,
    // north order is rearranged; a box across the antimeridian keeps west above east.
    if (box_of(s, box))
        out += ", \"spatialCoverage\": {\"@type\": \"Place\", \"geo\": {\"@type\": \"GeoShape\", \"box\": " +
               json_string(number_text(box[1]) + " " + number_text(box[0]) + " " + number_text(box[3]) + " " +
                           number_text(box[2])) +
               "}}";
    // temporalCoverage is "start/end" as written, and only when both ends parse as ISO.
    if (iso_time(s)) out += ", \"temporalCoverage\": " + json_string(s.time_start + "/" + s.time_end);
    out += ", \"variableMeasured\": [";
    for (size_t i = 0; i < s.measured.size(); ++i) {
        const VariableInfo& v = s.measured[i];
        out += std::string(i ? ", " : "") + "{\"@type\": \"PropertyValue\", \"name\": " + json_string(v.name);
        if (!v.units.empty()) out += ", \"unitText\": " + json_string(v.units);
        const std::string& about = v.long_name.empty() ? v.standard_name : v.long_name;
        if (!about.empty()) out += ", \"description\": " + json_string(about);
        if (!v.standard_name.empty()) out += ", \"propertyID\": " + json_string(v.standard_name);
        out += "}";
    }
    out += "], \"distribution\": [";
    bool first = true;
    // A dataset that is a stored file is offered as itself first, and first tracks whether the
    // next download needs a leading comma.
    if (s.file) {
        out += "{\"@type\": \"DataDownload\", \"name\": \"the file as stored\", \"encodingFormat\": " +
               json_string(media_type_of_file(s.name)) + ", \"contentUrl\": " + json_string(base) + "}";
        first = false;
    }
    // Each output from all_outputs adds a download at the base URL plus "." and its suffix.
    for (const Output* o : all_outputs()) {
        out += std::string(first ? "" : ", ") + "{\"@type\": \"DataDownload\", \"name\": " +
               json_string(std::string(".") + o->suffix()) + ", \"encodingFormat\": " + json_string(o->content_type()) +
               ", \"contentUrl\": " + json_string(base + "." + o->suffix()) + "}";
        first = false;
    }
    out += "]";
    const std::string modified = iso_of_http_date(s.modified);
    if (!modified.empty()) out += ", \"dateModified\": " + json_string(modified);
    // A negative size leaves contentSize out; other sizes are written as text in bytes, such as
    // "2048 B".
    if (s.size >= 0) out += ", \"contentSize\": " + json_string(std::to_string(s.size) + " B");
    out += ", \"includedInDataCatalog\": {\"@type\": \"DataCatalog\", \"name\": " + json_string("Datasets of " + server) +
           ", \"url\": " + json_string(prefix + "/") + "}}";
    return out;
}

std::string catalog_jsonld(const Summaries& all, const std::string& prefix, const std::string& server) {
    std::string out = "{\"@context\": \"https://schema.org/\", \"@type\": \"DataCatalog\", \"name\": " +
                      json_string("Datasets of " + server) +
                      ", \"description\": " + json_string("The datasets " + server + " serves, by folder.") +
                      ", \"url\": " + json_string(prefix + "/") + ", \"dataset\": [";
    bool first = true;
    for (const auto& s : all) {
        // Datasets that failed to open are left out; the rest carry only name, description, url
        // and identifier.
        if (!s->error.empty()) continue;
        const std::string base = base_of(*s, prefix);
        out += std::string(first ? "" : ", ") + "{\"@type\": \"Dataset\", \"name\": " +
               json_string(s->title.empty() ? s->name : s->title) +
               ", \"description\": " + json_string(description_of(*s, server)) +
               ", \"url\": " + json_string(base + ".html") + ", \"identifier\": " + json_string(base) + "}";
        first = false;
    }
    return out + "]}";
}

StacDocument stac_document(const std::string& path, std::string& what) {
    static const std::string kRoot = "/stac/", kCollection = "collection.json", kItem = ".item.json";
    // Paths outside /stac/ name no STAC document; what is set only for collections and items and
    // is left as it was otherwise.
    if (path.compare(0, kRoot.size(), kRoot) != 0) return StacDocument::none;
    const std::string rest = path.substr(kRoot.size());
    if (rest == "catalog.json") return StacDocument::catalog;
    if (rest == kCollection) {
        what.clear();
        return StacDocument::collection;
    }
    // "/stac/a/b/collection.json" gives the folder "a/b". The size test needs at least one byte
    // before "/collection.json", so "/stac//collection.json" names nothing.
    if (rest.size() > kCollection.size() + 1 && rest.compare(rest.size() - kCollection.size() - 1,
                                                             std::string::npos, "/" + kCollection) == 0) {
        what = rest.substr(0, rest.size() - kCollection.size() - 1);
        return StacDocument::collection;
    }
    // "/stac/a/x.nc.item.json" gives the name "a/x.nc", taken from the path text as it stands; a
    // bare ".item.json" names nothing.
    if (rest.size() > kItem.size() && rest.compare(rest.size() - kItem.size(), std::string::npos, kItem) == 0) {
        what = rest.substr(0, rest.size() - kItem.size());
        return StacDocument::item;
    }
    return StacDocument::none;
}

std::string stac_catalog(const Summaries& all, const std::string& prefix, const std::string& server) {
    // A std::set sorts the folders and holds each once, so the root folder "" comes first and
    // every folder with a placeable dataset gets exactly one child link.
    std::set<std::string> folders;
    for (const auto& s : all)
        if (placeable(*s)) folders.insert(folder_of(s->name));
    const std::string self = prefix + "/stac/catalog.json";
    // The catalog is its own root, so self and root share one URL.
    std::string out = std::string("{\"type\": \"Catalog\", \"stac_version\": \"") + kStacVersion +
                      "\", \"id\": \"datasets\", \"title\": " + json_string("Datasets of " + server) +
                      ", \"description\": " +
                      json_string("The datasets " + server + " serves, a collection for each folder.") +
                      ", \"links\": [" + link("self", self, "application/json") + ", " +
                      link("root", self, "application/json") + ", " +
                      link("alternate", prefix + "/", "text/html", "The catalogue page");
    for (const std::string& f : folders)
        out += ", " + link("child", prefix + collection_path(f), "application/json", f.empty() ? "/" : f + "/");
    return out + "]}";
}

std::string stac_collection(const Summaries& all, const std::string& folder, const std::string& prefix) {
    std::vector<const DatasetSummary*> items;
    for (const auto& s : all)
        if (folder_of(s->name) == folder && placeable(*s)) items.push_back(s.get());
    if (items.empty()) throw Error(no_such_file, "No such collection: no dataset is in the folder " + folder + "/.");
    const double inf = std::numeric_limits<double>::infinity();
    double lat_lo = inf, lat_hi = -inf;
    std::vector<std::pair<double, double>> lons;
    std::string start, end;
    double t_lo = inf, t_hi = -inf;
    for (const DatasetSummary* s : items) {
        double box[4];
        // Datasets without a box add nothing to the spatial extent; lat_lo and lat_hi are read
        // only when some box was found.
        if (box_of(*s, box)) {
            lons.emplace_back(box[0], box[2]);
            lat_lo = std::min(lat_lo, box[1]);
            lat_hi = std::max(lat_hi, box[3]);
        }
        double a, b, c, d;
        // a and c, the first values iso_interval gives for each start and end, rank the datasets;
        // the earliest start and latest end are kept as their original text.
        if (iso_time(*s) && iso_interval(s->time_start, a, b) && iso_interval(s->time_end, c, d)) {
            if (a < t_lo) {
                t_lo = a;
                start = s->time_start;
            }
            if (c > t_hi) {
                t_hi = c;
                end = s->time_end;
            }
        }
    }
    // With no boxes at all, the collection claims the whole world.
    std::string bbox = "[-180, -90, 180, 90]";
    double west, east;
    if (covering_lons(lons, west, east))
        bbox = "[" + number_text(west) + ", " + number_text(lat_lo) + ", " + number_text(east) + ", " +
               number_text(lat_hi) + "]";
    const std::string self = prefix + collection_path(folder), root = prefix + "/stac/catalog.json";
    // bbox is already a bracketed array and is wrapped once more, giving STAC's list of boxes; an
    // end with no ISO time is written as null.
    std::string out = std::string("{\"type\": \"Collection\", \"stac_version\": \"") + kStacVersion +
                      "\", \"stac_extensions\": [], \"id\": " + json_string(collection_id(folder)) +
                      ", \"title\": " + json_string(folder.empty() ? "/" : folder + "/") + ", \"description\": " +
                      json_string(folder.empty() ? "The datasets outside any folder."
                                                 : "The datasets of the folder " + folder + "/.") +
                      ", \"license\": \"various\", \"extent\": {\"spatial\": {\"bbox\": [" + bbox +
                      "]}, \"temporal\": {\"interval\": [[" + (start.empty() ? "null" : json_string(start)) + ", " +
                      (end.empty() ? "null" : json_string(end)) + "]]}}, \"links\": [" +
                      link("self", self, "application/json") + ", " + link("root", root, "application/json") + ", " +
                      link("parent", root, "application/json");
    // Each item link is titled with the dataset's title, or its name when it has none.
    for (const DatasetSummary* s : items)
        out += ", " + link("item", prefix + item_path(s->name), "application/geo+json",
                           s->title.empty() ? s->name : s->title);
    return out + "]}";
}

std::string stac_item(const DatasetSummary& s, const std::string& prefix) {
    // This is the same test as placeable, so an item exists only for a dataset that its collection
    // lists.
    if (!placeable(s))
        throw Error(no_such_file, "No such item: " + s.name +
                                      (s.error.empty() ? " has neither a time axis nor a modification time."
                                                       : " does not open."));
    const std::string folder = folder_of(s.name), base = base_of(s, prefix);
    std::string geometry = "null", bbox;
    double b[4];
    if (box_of(s, b)) {
        // A closed ring: the four corners counter-clockwise from south-west, with the first corner
        // repeated.
        auto ring = [](double w, double so, double e, double n) {
            const std::string W = number_text(w), S = number_text(so), E = number_text(e), N = number_text(n);
            return "[[[" + W + ", " + S + "], [" + E + ", " + S + "], [" + E + ", " + N + "], [" + W + ", " + N +
                   "], [" + W + ", " + S + "]]]";
        };
        // Across the antimeridian the shape is two, one on each side.
        if (b[0] > b[2])
            geometry = "{\"type\": \"MultiPolygon\", \"coordinates\": [" + ring(b[0], b[1], 180, b[3]) + ", " +
                       ring(-180, b[1], b[2], b[3]) + "]}";
        else
            geometry = "{\"type\": \"Polygon\", \"coordinates\": " + ring(b[0], b[1], b[2], b[3]) + "}";
        // bbox keeps box_of's order, so unlike the split geometry it holds west above east when
        // the shape crosses the antimeridian.
        bbox = ", \"bbox\": [" + number_text(b[0]) + ", " + number_text(b[1]) + ", " + number_text(b[2]) + ", " +
               number_text(b[3]) + "]";
    }
    const std::string modified = iso_of_http_date(s.modified);
    std::string properties = "{\"title\": " + json_string(s.title.empty() ? s.name : s.title);
    if (!s.summary.empty()) properties += ", \"description\": " + json_string(s.summary);
    // With an ISO time range, datetime is null and start and end are given; otherwise placeable
    // guarantees a readable modification date, which becomes datetime.
    if (iso_time(s))
        properties += ", \"datetime\": null, \"start_datetime\": " + json_string(s.time_start) +
                      ", \"end_datetime\": " + json_string(s.time_end);
    else
        properties += ", \"datetime\": " + json_string(modified);
    // updated appears whenever the modification date is readable, in either case above.
    if (!modified.empty()) properties += ", \"updated\": " + json_string(modified);
    if (!s.keywords.empty()) {
        properties += ", \"keywords\": [";
        for (size_t i = 0; i < s.keywords.size(); ++i) properties += (i ? ", " : "") + json_string(s.keywords[i]);
        properties += "]";
    }
    properties += "}";
    std::string assets;
    // The stored file is the asset keyed "file"; each output's asset is keyed by its suffix.
    if (s.file)
        assets = "\"file\": {\"href\": " + json_string(base) + ", \"type\": " + json_string(media_type_of_file(s.name)) +
                 ", \"title\": \"The file as stored\", \"roles\": [\"data\"]}";
    // Outputs that need values take the data role and the others take metadata; each asset after
    // the first gets a leading comma.
    for (const Output* o : all_outputs())
        assets += std::string(assets.empty() ? "" : ", ") + json_string(o->suffix()) +
                  ": {\"href\": " + json_string(base + "." + o->suffix()) +
                  ", \"type\": " + json_string(o->content_type()) +
                  ", \"title\": " + json_string(std::string(".") + o->suffix()) + ", \"roles\": [" +
                  (o->needs_values() ? "\"data\"" : "\"metadata\"") + "]}";
    const std::string root = prefix + "/stac/catalog.json", collection = prefix + collection_path(folder);
    // The collection id and the parent and collection links all come from the dataset's folder,
    // matching what stac_collection writes.
    return std::string("{\"type\": \"Feature\", \"stac_version\": \"") + kStacVersion +
           "\", \"stac_extensions\": [], \"id\": " + json_string(s.name) +
           ", \"collection\": " + json_string(collection_id(folder)) + ", \"geometry\": " + geometry + bbox +
           ", \"properties\": " + properties + ", \"links\": [" +
           link("self", prefix + item_path(s.name), "application/geo+json") + ", " +
           link("root", root, "application/json") + ", " + link("parent", collection, "application/json") + ", " +
           link("collection", collection, "application/json") + ", " +
           link("alternate", base + ".html", "text/html", "The dataset's page") + "], \"assets\": {" + assets + "}}";
}

}  // namespace zezavu_server
