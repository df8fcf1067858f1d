#ifndef ZEZAVU_DATADDS_H
#define ZEZAVU_DATADDS_H

#include <string>

#include "DDS.h"

namespace zezavu {

// A DDS that also carries the version of the server that sent the data.
class DataDDS : public DDS {
public:
    DataDDS(BaseTypeFactory* factory, const std::string& name = "", const std::string& version = "",
            const std::string& protocol = "");
    ~DataDDS() override = default;

    std::string get_version() const { return d_server_version; }
    int get_version_major() const { return d_server_version_major; }
    int get_version_minor() const { return d_server_version_minor; }
    std::string get_protocol() const { return d_protocol_version; }
    int get_protocol_major() const { return d_server_protocol_major; }
    int get_protocol_minor() const { return d_server_protocol_minor; }

    // Both derive the numbers again, as the constructor does.
    void set_version(const std::string& v);
    void set_protocol(const std::string& p);

    void dump(std::ostream& strm) const override;

private:
    void m_version_string_to_numbers();
    void m_protocol_string_to_numbers();

    std::string d_server_version;
    int32_t d_server_version_major = 0;
    int32_t d_server_version_minor = 0;
    std::string d_protocol_version;
    int32_t d_server_protocol_major = 2;
    int32_t d_server_protocol_minor = 0;
};

}  // namespace zezavu

#endif  // ZEZAVU_DATADDS_H
