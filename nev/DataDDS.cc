/*
 * Keeps the server and protocol version strings and, whenever either is set (by the constructor or
 * a setter), derives its integer major and minor from it. Text that cannot be read falls back to
 * fixed numbers: 0.0 for the server version, 2.0 for the protocol. dump writes both strings and
 * all four numbers after the base DDS dump.
 */
#include "DataDDS.h"

#include <ostream>
#include <sstream>

#include "NevIndent.h"

namespace zezavu {

namespace {

// "major.minor" read as integer, character, integer; false unless the
// character is a dot.
bool read_pair(const std::string& text, int& major, int& minor) {
    std::istringstream iss(text);
    char c = 0;
    major = 0;
    minor = 0;
    // Reading "3.4" gives 3, then the '.', then 4; characters after the minor number are ignored,
    // so "3.4beta" still succeeds.
    iss >> major >> c >> minor;
    return !iss.fail() && c == '.';
}

}  // namespace

DataDDS::DataDDS(BaseTypeFactory* factory, const std::string& name, const std::string& version,
                 const std::string& protocol)
    : DDS(factory, name), d_server_version(version), d_protocol_version(protocol) {
    m_version_string_to_numbers();
    m_protocol_string_to_numbers();
}

void DataDDS::set_version(const std::string& v) {
    d_server_version = v;
    m_version_string_to_numbers();
}

void DataDDS::set_protocol(const std::string& p) {
    d_protocol_version = p;
    m_protocol_string_to_numbers();
}

void DataDDS::m_version_string_to_numbers() {
    // Only text after the first slash is read, so "server/3.4" gives 3 and 4.
    const std::string::size_type slash = d_server_version.find('/');
    const std::string num = slash == std::string::npos ? d_server_version : d_server_version.substr(slash + 1);
    int major = 0;
    int minor = 0;
    // Both parts must be positive: "3.0" fails on the zero minor and leaves 0.0.
    if (!num.empty() && num.find('.') != std::string::npos && read_pair(num, major, minor) && major > 0 &&
        minor > 0) {
        d_server_version_major = major;
        d_server_version_minor = minor;
    }
    else {
        d_server_version_major = 0;
        d_server_version_minor = 0;
    }
}

void DataDDS::m_protocol_string_to_numbers() {
    int major = 0;
    int minor = 0;
    if (!d_protocol_version.empty() && d_protocol_version.find('.') != std::string::npos &&
        read_pair(d_protocol_version, major, minor) && major > 0) {
        d_server_protocol_major = major;
        d_server_protocol_minor = minor;
    }
    else {
        d_server_protocol_major = 2;
        d_server_protocol_minor = 0;
    }
}

void DataDDS::dump(std::ostream& strm) const {
    strm << NevIndent::LMarg << "DataDDS::dump - (" << static_cast<const void*>(this) << ")\n";
    // The indent spans the base dump too, so its lines are nested under this header.
    NevIndent::Indent();
    DDS::dump(strm);
    strm << NevIndent::LMarg << "server version: " << d_server_version << "\n";
    strm << NevIndent::LMarg << "version major: " << d_server_version_major << "\n";
    strm << NevIndent::LMarg << "version minor: " << d_server_version_minor << "\n";
    strm << NevIndent::LMarg << "protocol version: " << d_protocol_version << "\n";
    strm << NevIndent::LMarg << "protocol major: " << d_server_protocol_major << "\n";
    strm << NevIndent::LMarg << "protocol minor: " << d_server_protocol_minor << "\n";
    NevIndent::UnIndent();
}

}  // namespace zezavu
