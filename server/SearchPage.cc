/*
 * Renders one page of search results as an HTML page or a JSON document. Both take the parsed
 * SearchQuery and the SearchResults page from the index. page_url rebuilds the same query with
 * another offset for the paging and "as JSON" links, copying bbox_text and time_text as the user
 * gave them rather than the parsed numbers. search_form fills its fields from the query, so the
 * page shows again what was asked.
 */
#include "SearchPage.h"

#include <cmath>
#include <cstdio>

#include "Escaping.h"

namespace zezavu_server {

namespace {

// Writes coordinates for both forms, so an unknown extent shows the same way in HTML and JSON.
std::string number_text(double v) {
    // NaN and infinity have no JSON literal, so they become null rather than text a JSON reader
    // would refuse.
    if (!std::isfinite(v)) return "null";
    char buf[32];
    // %.10g keeps up to ten significant digits: 12.5 prints as "12.5", and 1e21 keeps exponent
    // form, which JSON accepts.
    snprintf(buf, sizeof buf, "%.10g", v);
    return buf;
}

// A form field's value in a URL's query.
std::string query_value(const std::string& s) { return path_segment(s); }

// The address of the same search from another offset.
std::string page_url(const SearchQuery& q, const std::string& prefix, const char* path, size_t offset) {
    // q is always written, even when empty, so a following page keeps the same words.
    std::string url = prefix + path + "?q=" + query_value(q.q);
    if (q.has_box) url += "&bbox=" + query_value(q.bbox_text);
    if (q.has_time) url += "&time=" + query_value(q.time_text);
    return url + "&limit=" + std::to_string(q.limit) + "&offset=" + std::to_string(offset);
}

const char kStyle[] =
    "body{font:15px/1.45 system-ui,sans-serif;margin:0;color:#1d2430;background:#f6f7f9}"
    "header{background:#24405e;color:#fff;padding:14px 28px}header h1{margin:0;font-size:21px}"
    "header a{color:#fff}main{padding:8px 28px 28px;max-width:1100px}"
    "form.search{display:flex;flex-wrap:wrap;gap:8px;margin:12px 0}form.search input{padding:5px 8px;"
    "border:1px solid #b8c2cf;border-radius:4px;font:inherit}form.search input[name=q]{flex:1 1 260px}"
    ".ds{background:#fff;border:1px solid #dde2e8;border-radius:6px;padding:10px 14px;margin:8px 0}"
    ".ds h3{margin:0 0 2px;font-size:16px}.ds .name{color:#5a6575;font:13px ui-monospace,monospace}"
    ".ds p{margin:4px 0}.meta{color:#5a6575;font-size:13px}.pages a{margin-right:12px}"
    "footer{color:#777;font-size:12px;padding:0 28px 20px}";

}  // namespace

std::string search_form(const SearchQuery& q, const std::string& prefix) {
    return "<form class=\"search\" role=\"search\" method=\"get\" action=\"" + html_escape(prefix) +
           "/search\">\n<input type=\"search\" name=\"q\" placeholder=\"Words of a title, variable or unit\" "
           "aria-label=\"Search\" value=\"" +
           html_escape(q.q) +
           "\">\n<input name=\"bbox\" size=\"18\" placeholder=\"W,S,E,N\" aria-label=\"Longitude and latitude box\" "
           "value=\"" +
           html_escape(q.bbox_text) +
           "\">\n<input name=\"time\" size=\"22\" placeholder=\"2023-01-01/2023-01-07\" aria-label=\"Time range\" "
           "value=\"" +
           html_escape(q.time_text) + "\">\n<input type=\"submit\" value=\"Search\">\n</form>\n";
}

std::string search_html(const SearchQuery& q, const SearchResults& r, const std::string& prefix,
                        const std::string& server) {
    std::string out =
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
        "<meta name=\"robots\" content=\"noindex\">\n<title>" +
        html_escape(q.q.empty() ? "Search" : q.q + " - Search") + "</title>\n<style>" + kStyle +
        "</style>\n</head>\n<body>\n<header><h1><a href=\"" + html_escape(prefix) +
        "/\">Datasets</a> &middot; Search</h1></header>\n<main>\n" + search_form(q, prefix);
    // Clamped so an offset past the end cannot count beyond total. With total 45, offset 40 and 5
    // hits, it reads "45 datasets, 41 to 45 shown". With offset 60 there are no hits, so no range
    // is shown.
    const size_t first = std::min(q.offset, r.total);
    out += "<p class=\"meta\">" +
           (r.total == 0 ? std::string("No dataset matches.")
                         : std::to_string(r.total) + (r.total == 1 ? " dataset" : " datasets") +
                               (r.hits.empty() ? "" : ", " + std::to_string(first + 1) + " to " +
                                                          std::to_string(first + r.hits.size()) + " shown")) +
           " &middot; <a href=\"" + html_escape(page_url(q, prefix, "/search.json", q.offset)) + "\">as JSON</a></p>\n";
    // Each hit links to its dataset's .html page. The title falls back to the name when it is
    // empty.
    for (const SearchHit& h : r.hits) {
        const DatasetSummary& s = *h.summary;
        const std::string href = html_escape(prefix + "/" + path_segment(s.name, true));
        out += "<div class=\"ds\">\n<h3><a href=\"" + href + ".html\">" + html_escape(s.title.empty() ? s.name : s.title) +
               "</a></h3>\n<div class=\"name\">" + html_escape(s.name) + "</div>\n";
        if (!s.summary.empty()) out += "<p>" + html_escape(s.summary) + "</p>\n";
        std::string meta;
        // Joins the parts with a middot, putting none before the first part.
        auto add = [&](const std::string& m) { meta += (meta.empty() ? "" : " &middot; ") + m; };
        // The time ends are strings and are escaped. The numbers come from number_text, which
        // yields only digits, signs, exponents or null.
        if (s.has_time) add("time " + html_escape(s.time_start) + " to " + html_escape(s.time_end));
        if (s.has_lat) add("lat " + number_text(s.lat_min) + " to " + number_text(s.lat_max));
        if (s.has_lon) add("lon " + number_text(s.lon_min) + " to " + number_text(s.lon_max));
        if (!meta.empty()) out += "<p class=\"meta\">" + meta + "</p>\n";
        out += "</div>\n";
    }
    std::string pages;
    // The previous offset stops at zero instead of wrapping the unsigned value. With limit 20,
    // offset 30 goes back to 10, and offset 10 goes back to 0. A zero limit gives no paging links,
    // since the offset would never move.
    if (q.offset > 0 && q.limit > 0)
        pages += "<a rel=\"prev\" href=\"" +
                 html_escape(page_url(q, prefix, "/search", q.offset > q.limit ? q.offset - q.limit : 0)) +
                 "\">Previous</a>";
    // Next appears only while rows remain. With limit 20 and offset 20, a total of 40 gives no
    // link, and a total of 41 links to offset 40.
    if (q.limit > 0 && q.offset + q.limit < r.total)
        pages += "<a rel=\"next\" href=\"" + html_escape(page_url(q, prefix, "/search", q.offset + q.limit)) +
                 "\">Next</a>";
    if (!pages.empty()) out += "<p class=\"pages\">" + pages + "</p>\n";
    out += "</main>\n<footer>" + html_escape(server) + "</footer>\n</body>\n</html>\n";
    return out;
}

std::string search_json(const SearchQuery& q, const SearchResults& r, const std::string& prefix,
                        const std::string& server) {
    // The query is echoed back: q as typed, bbox as the parsed W,S,E,N numbers, and time as the
    // text given.
    std::string out = "{\"server\": " + json_string(server) + ", \"query\": {\"q\": " + json_string(q.q);
    if (q.has_box)
        out += ", \"bbox\": [" + number_text(q.west) + ", " + number_text(q.south) + ", " + number_text(q.east) + ", " +
               number_text(q.north) + "]";
    if (q.has_time) out += ", \"time\": " + json_string(q.time_text);
    out += ", \"limit\": " + std::to_string(q.limit) + ", \"offset\": " + std::to_string(q.offset) +
           "}, \"total\": " + std::to_string(r.total) + ", \"results\": [";
    // Each result starts on its own indented line, with a comma before every result but the first.
    for (size_t i = 0; i < r.hits.size(); ++i) {
        const DatasetSummary& s = *r.hits[i].summary;
        const std::string base = prefix + "/" + path_segment(s.name, true);
        // The score is rounded to thousandths, so 3.14159 is written as 3.142.
        out += std::string(i ? ",\n  " : "\n  ") + "{\"name\": " + json_string(s.name) +
               ", \"title\": " + json_string(s.title) + ", \"summary\": " + json_string(s.summary) +
               ", \"score\": " + number_text(std::round(r.hits[i].score * 1000) / 1000) +
               ", \"html\": " + json_string(base + ".html");
        if (s.has_time)
            out += ", \"time\": {\"start\": " + json_string(s.time_start) + ", \"end\": " + json_string(s.time_end) + "}";
        if (s.has_lat) out += ", \"lat\": {\"min\": " + number_text(s.lat_min) + ", \"max\": " + number_text(s.lat_max) + "}";
        if (s.has_lon) out += ", \"lon\": {\"min\": " + number_text(s.lon_min) + ", \"max\": " + number_text(s.lon_max) + "}";
        out += "}";
    }
    // Without hits the array closes as "[]". Otherwise the closing bracket goes on its own line.
    out += r.hits.empty() ? "]" : "\n]";
    // Only a "next" address is given, and it follows the same rule as the HTML Next link.
    if (q.limit > 0 && q.offset + q.limit < r.total)
        out += ", \"next\": " + json_string(page_url(q, prefix, "/search.json", q.offset + q.limit));
    return out + "}\n";
}

}  // namespace zezavu_server
