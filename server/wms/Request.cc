/*
 * Reads a WMS query string into a case-blind parameter map, and turns failures into
 * ServiceExceptionReport XML. Params splits the query at '&' before decoding each key and value,
 * so decoded text never splits again. Its accessors then get, require or range-check values, each
 * failure a WmsError with a WMS code. split, upper and number are the small parsers the service
 * uses on values.
 */
#include "wms/Request.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "Escaping.h"
#include "wms/Xml.h"

namespace zezavu_server {
namespace wms {

namespace {

// Form encoding: '+' is a space, %XX a byte.
std::string decoded(const std::string& s) {
    // "a%2Cb+c" gives "a,b c". A '%' that two hex digits do not follow is kept as it stands.
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        }
        else if (s[i] == '%' && i + 2 < s.size() && hex_digit(s[i + 1]) >= 0 && hex_digit(s[i + 2]) >= 0) {
            out += static_cast<char>(hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2]));
            i += 2;
        }
        else {
            out += s[i];
        }
    }
    return out;
}

}  // namespace

const char* code_name(Code c) {
    switch (c) {
    case Code::InvalidFormat: return "InvalidFormat";
    case Code::InvalidCRS: return "InvalidCRS";
    case Code::LayerNotDefined: return "LayerNotDefined";
    case Code::StyleNotDefined: return "StyleNotDefined";
    case Code::LayerNotQueryable: return "LayerNotQueryable";
    case Code::InvalidPoint: return "InvalidPoint";
    case Code::CurrentUpdateSequence: return "CurrentUpdateSequence";
    case Code::InvalidUpdateSequence: return "InvalidUpdateSequence";
    case Code::MissingDimensionValue: return "MissingDimensionValue";
    case Code::InvalidDimensionValue: return "InvalidDimensionValue";
    case Code::OperationNotSupported: return "OperationNotSupported";
    case Code::MissingParameterValue: return "MissingParameterValue";
    case Code::InvalidParameterValue: return "InvalidParameterValue";
    case Code::NoApplicableCode: return "NoApplicableCode";
    }
    // Reached only for a value outside the listed codes, such as a cast integer.
    return "NoApplicableCode";
}

std::string exception_report(const WmsError& e) {
    std::string out =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<ServiceExceptionReport version=\"1.3.0\" xmlns=\"http://www.opengis.net/ogc\" "
        "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
        "xsi:schemaLocation=\"http://www.opengis.net/ogc "
        "http://schemas.opengis.net/wms/1.3.0/exceptions_1_3_0.xsd\">\n";
    out += "  <ServiceException code=\"";
    out += code_name(e.code());
    // The message is escaped by xml_text so it cannot break the XML; the code names need no
    // escaping.
    out += "\">" + xml_text(e.what()) + "</ServiceException>\n</ServiceExceptionReport>\n";
    return out;
}

Params::Params(const std::string& query) {
    // An empty pair, as from "&&" or a trailing '&', is skipped. A repeated key keeps its last
    // value, case aside: "layers=a&LAYERS=b" leaves LAYERS=b. A key without '=' is present with an
    // empty value.
    for (const std::string& pair : split(query, '&')) {
        if (pair.empty()) continue;
        const size_t eq = pair.find('=');
        const std::string key = upper(decoded(pair.substr(0, eq)));
        d_values[key] = eq == std::string::npos ? "" : decoded(pair.substr(eq + 1));
    }
}

bool Params::has(const std::string& key) const { return d_values.count(key) != 0; }

std::string Params::get(const std::string& key) const {
    auto i = d_values.find(key);
    return i == d_values.end() ? "" : i->second;
}

std::string Params::required(const std::string& key) const {
    // An empty value counts as absent, so "WIDTH=" fails here just as a missing WIDTH does.
    const std::string v = get(key);
    if (v.empty()) throw WmsError(Code::MissingParameterValue, "The request has no " + key + " parameter.");
    return v;
}

long Params::integer(const std::string& key, long lo, long hi) const {
    const std::string v = required(key);
    char* end = nullptr;
    errno = 0;
    const long n = strtol(v.c_str(), &end, 10);
    // Rejects overflow (errno), text with no digits, anything after the digits ("12px") and values
    // out of [lo, hi].
    if (errno || end == v.c_str() || *end || n < lo || n > hi)
        throw WmsError(Code::InvalidParameterValue, key + "=" + v + " is not a whole number from " +
                                                        std::to_string(lo) + " to " + std::to_string(hi) + ".");
    return n;
}

// "a,,b" gives "a", "", "b", and an empty text gives one empty piece, never none.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        const size_t at = text.find(separator, start);
        out.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) break;
        start = at + 1;
    }
    return out;
}

std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return s;
}

bool number(const std::string& text, double& value) {
    // strtod would skip leading space, so it is refused here to make " 5" fail; "inf" and "nan"
    // parse but fail isfinite.
    if (text.empty() || isspace(static_cast<unsigned char>(text[0]))) return false;
    char* end = nullptr;
    value = strtod(text.c_str(), &end);
    return end && !*end && std::isfinite(value);
}

}  // namespace wms
}  // namespace zezavu_server
