// Text made safe inside XML elements and attributes.
#ifndef ZEZAVU_SERVER_WMS_XML_H
#define ZEZAVU_SERVER_WMS_XML_H

#include <string>

namespace zezavu_server {
namespace wms {

// &, <, >, " and ' escaped; control characters other than tab and line
// ends, which XML 1.0 cannot carry, dropped.
inline std::string xml_text(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default:
            if (c >= 0x20 || c == '\t' || c == '\n' || c == '\r') out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace wms
}  // namespace zezavu_server

#endif  // ZEZAVU_SERVER_WMS_XML_H
