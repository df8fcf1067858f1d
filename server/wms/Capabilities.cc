/*
 * Builds the WMS 1.3.0 GetCapabilities document as one XML string. It writes a service section
 * with the size limits, then the three operations, each pointing back at the same endpoint URL. A
 * root layer carries the CRS list and world extents and holds a coastline layer, then one group
 * per dataset with a queryable layer for each of its variables. Each variable layer gets its
 * geographic and per-CRS bounding boxes, time and elevation dimensions when it has them, and one
 * style per palette with a legend link. Text taken from layers, the URL and the update sequence
 * goes through xml_text before it lands in the document.
 */
#include "wms/Capabilities.h"

#include <cmath>
#include <cstdio>

#include "maps/Palettes.h"
#include "wms/Geometry.h"
#include "wms/Xml.h"

namespace zezavu_server {
namespace wms {

namespace {

// Up to ten significant digits: 0.1 prints "0.1", 123456789012 prints "1.23456789e+11".
std::string num(double v) {
    char buf[40];
    snprintf(buf, sizeof buf, "%.10g", v);
    return buf;
}

std::string numbers_list(const std::vector<double>& v) {
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + num(v[i]);
    return out;
}

// An attribute-safe link to this endpoint with a query.
std::string link(const std::string& url, const std::string& query) { return xml_text(url + "?" + query); }

// Every operation's OnlineResource is the endpoint with an empty query, that is the url followed
// by "?".
std::string operation(const char* name, const std::vector<const char*>& formats, const std::string& url) {
    std::string out = std::string("      <") + name + ">\n";
    for (const char* f : formats) out += std::string("        <Format>") + f + "</Format>\n";
    out += "        <DCPType><HTTP><Get><OnlineResource xlink:type=\"simple\" xlink:href=\"" + link(url, "") +
           "\"/></Get></HTTP></DCPType>\n";
    out += std::string("      </") + name + ">\n";
    return out;
}

std::string extents(double west, double south, double east, double north, const std::string& indent) {
    std::string out = indent + "<EX_GeographicBoundingBox><westBoundLongitude>" + num(west) +
                      "</westBoundLongitude><eastBoundLongitude>" + num(east) +
                      "</eastBoundLongitude><southBoundLatitude>" + num(south) +
                      "</southBoundLatitude><northBoundLatitude>" + num(north) +
                      "</northBoundLatitude></EX_GeographicBoundingBox>\n";
    // all[i] is paired with crs_names()[i] by position, so the order of this array and that list
    // must match; bounding_box fills minx, miny, maxx, maxy.
    const Crs all[] = {Crs::crs84, Crs::epsg4326, Crs::epsg3857};
    for (size_t i = 0; i < 3; ++i) {
        double b[4];
        bounding_box(all[i], west, south, east, north, b);
        out += indent + "<BoundingBox CRS=\"" + crs_names()[i] + "\" minx=\"" + num(b[0]) + "\" miny=\"" + num(b[1]) +
               "\" maxx=\"" + num(b[2]) + "\" maxy=\"" + num(b[3]) + "\"/>\n";
    }
    return out;
}

// One style per palette name, each with a 100x300 legend request. The layer name and palette are
// joined into the query as they are, and the whole link is then escaped for XML by link().
std::string styles(const Layer& l, const std::string& url, const std::string& indent) {
    std::string out;
    for (const std::string& p : maps::palette_names()) {
        out += indent + "<Style><Name>" + xml_text(p) + "</Name><Title>" + xml_text(p) + "</Title>";
        out += "<LegendURL width=\"100\" height=\"300\"><Format>image/png</Format><OnlineResource "
               "xlink:type=\"simple\" xlink:href=\"" +
               link(url, "SERVICE=WMS&REQUEST=GetLegendGraphic&FORMAT=image/png&LAYER=" + l.name + "&STYLE=" + p) +
               "\"/></LegendURL></Style>\n";
    }
    return out;
}

// Seconds become an ISO 8601 duration in the largest whole unit: 86400 gives P1D, 10800 PT3H, 1800
// PT30M, 90 PT90S. Non-positive steps, or steps more than a millisecond off a whole second, give
// "" so the caller lists every time.
std::string period(double seconds) {
    const long long s = std::llround(seconds);
    if (s <= 0 || std::fabs(seconds - static_cast<double>(s)) > 1e-3) return "";
    if (s % 86400 == 0) return "P" + std::to_string(s / 86400) + "D";
    if (s % 3600 == 0) return "PT" + std::to_string(s / 3600) + "H";
    if (s % 60 == 0) return "PT" + std::to_string(s / 60) + "M";
    return "PT" + std::to_string(s) + "S";
}

}  // namespace

std::string time_extent(const Layer& l) {
    const std::vector<double>& t = l.time_seconds;
    // At least three times are needed; the step comes from the first two and each later gap must
    // be within 1 ms of it. Times 0, 86400 and 172800 give "first/last/P1D", and two or fewer
    // times are always listed.
    if (t.size() >= 3) {
        const double step = t[1] - t[0];
        bool regular = step > 0;
        for (size_t i = 2; i < t.size() && regular; ++i) regular = std::fabs(t[i] - t[i - 1] - step) < 1e-3;
        const std::string p = regular ? period(step) : "";
        // time_iso is read at front and back, so it must run parallel to time_seconds.
        if (!p.empty()) return l.time_iso.front() + "/" + l.time_iso.back() + "/" + p;
    }
    std::string out;
    for (size_t i = 0; i < l.time_iso.size(); ++i) out += (i ? "," : "") + l.time_iso[i];
    return out;
}

std::string capabilities(const std::vector<std::shared_ptr<const std::vector<Layer>>>& datasets,
                         const std::string& url, const std::string& update_sequence) {
    std::string out =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<WMS_Capabilities version=\"1.3.0\" updateSequence=\"" +
        xml_text(update_sequence) +
        "\" xmlns=\"http://www.opengis.net/wms\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" "
        "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
        "xsi:schemaLocation=\"http://www.opengis.net/wms "
        "http://schemas.opengis.net/wms/1.3.0/capabilities_1_3_0.xsd\">\n"
        "  <Service>\n"
        "    <Name>WMS</Name>\n"
        "    <Title>zezavu</Title>\n"
        "    <Abstract>Maps of the gridded variables this server serves.</Abstract>\n"
        "    <OnlineResource xlink:type=\"simple\" xlink:href=\"" +
        xml_text(url) +
        "\"/>\n"
        "    <LayerLimit>2</LayerLimit>\n"
        "    <MaxWidth>" +
        std::to_string(kMaxSize) + "</MaxWidth>\n    <MaxHeight>" + std::to_string(kMaxSize) +
        "</MaxHeight>\n"
        "  </Service>\n"
        "  <Capability>\n"
        "    <Request>\n";
    out += operation("GetCapabilities", {"text/xml"}, url);
    out += operation("GetMap", {"image/png"}, url);
    out += operation("GetFeatureInfo", {"text/plain", "application/json", "text/xml"}, url);
    out += "    </Request>\n"
           "    <Exception><Format>XML</Format><Format>INIMAGE</Format><Format>BLANK</Format></Exception>\n"
           "    <Layer>\n"
           "      <Title>zezavu</Title>\n";
    for (const std::string& c : crs_names()) out += "      <CRS>" + c + "</CRS>\n";
    out += extents(-180, -90, 180, 90, "      ");
    out += "      <Layer queryable=\"0\" opaque=\"0\">\n"
           "        <Name>" +
           std::string(kCoastlines) +
           "</Name>\n"
           "        <Title>Coastlines</Title>\n"
           "        <Abstract>Shorelines of GSHHG, drawn as lines over a transparent background.</Abstract>\n";
    out += extents(-180, -90, 180, 90, "        ");
    out += "      </Layer>\n";
    // Null or empty layer lists are skipped; a group is titled by its first layer's dataset_title.
    for (const auto& layers : datasets) {
        if (!layers || layers->empty()) continue;
        out += "      <Layer>\n        <Title>" + xml_text(layers->front().dataset_title) + "</Title>\n";
        for (const Layer& l : *layers) {
            const std::string in = "          ";
            out += "        <Layer queryable=\"1\" opaque=\"0\">\n";
            out += in + "<Name>" + xml_text(l.name) + "</Name>\n";
            out += in + "<Title>" + xml_text(l.title) + "</Title>\n";
            std::string abstract = l.abstract;
            // Units join the abstract as "Units: K.", after a space when there is already text.
            if (!l.units.empty()) abstract += std::string(abstract.empty() ? "" : " ") + "Units: " + l.units + ".";
            if (!abstract.empty()) out += in + "<Abstract>" + xml_text(abstract) + "</Abstract>\n";
            double west, east;
            l.geographic_lon(west, east);
            out += extents(west, l.south(), east, l.north(), in);
            // The default time is the last one, and nearestValue="1" advertises that requests are
            // matched to the closest listed value.
            if (l.time_dim != Layer::kNone && !l.time_iso.empty())
                out += in + "<Dimension name=\"time\" units=\"ISO8601\" default=\"" + xml_text(l.time_iso.back()) +
                       "\" nearestValue=\"1\">" + xml_text(time_extent(l)) + "</Dimension>\n";
            // An empty units attribute falls back to EPSG:5030 while unitSymbol stays empty; the
            // default is the first elevation.
            if (l.elevation_dim != Layer::kNone && !l.elevation.empty())
                out += in + "<Dimension name=\"elevation\" units=\"" +
                       xml_text(l.elevation_units.empty() ? "EPSG:5030" : l.elevation_units) + "\" unitSymbol=\"" +
                       xml_text(l.elevation_units) + "\" default=\"" + num(l.elevation.front()) +
                       "\" nearestValue=\"1\">" + numbers_list(l.elevation) + "</Dimension>\n";
            out += styles(l, url, in);
            out += "        </Layer>\n";
        }
        out += "      </Layer>\n";
    }
    out += "    </Layer>\n  </Capability>\n</WMS_Capabilities>\n";
    return out;
}

}  // namespace wms
}  // namespace zezavu_server
