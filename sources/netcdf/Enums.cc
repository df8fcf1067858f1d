// netCDF-4 enumerations as integers with CF flag attributes. The netCDF lock
// is held by the callers, which build a dataset.
#include "netcdf/Enums.h"
#include "DdsEdits.h"

#include "zezavu.h"

#include <cstring>
#include <string>
#include <vector>

namespace zezavu_server {
namespace netcdf {

using namespace zezavu;

namespace {

// The NEV2 attribute type the values of an integer type are served in
// (a 64-bit integer as Float64, as the variables of that type are).
const char* attribute_type(nc_type t) {
    switch (t) {
        case NC_UBYTE: return "Byte";
        case NC_BYTE:
        case NC_SHORT: return "Int16";
        case NC_USHORT: return "UInt16";
        case NC_INT: return "Int32";
        case NC_UINT: return "UInt32";
        case NC_INT64:
        case NC_UINT64: return "Float64";
        default: return nullptr;
    }
}

// The integer a member's value holds, stored as the base type t.
std::string value_text(nc_type t, const unsigned char* raw) {
    auto as = [raw](auto zero) {
        decltype(zero) x;
        memcpy(&x, raw, sizeof x);
        return std::to_string(x);
    };
    switch (t) {
        case NC_UBYTE: return as(static_cast<unsigned char>(0));
        case NC_BYTE: return as(static_cast<signed char>(0));
        case NC_SHORT: return as(static_cast<short>(0));
        case NC_USHORT: return as(static_cast<unsigned short>(0));
        case NC_INT: return as(0);
        case NC_UINT: return as(0u);
        case NC_INT64: return as(0LL);
        default: return as(0ULL);
    }
}

bool is_enumeration(int grp, nc_type t, char* name, nc_type* base, size_t* members) {
    if (t <= NC_MAX_ATOMIC_TYPE) return false;
    int kind = 0;
    if (nc_inq_user_type(grp, t, name, nullptr, nullptr, nullptr, &kind) != NC_NOERR || kind != NC_ENUM) return false;
    return nc_inq_enum(grp, t, name, base, nullptr, members) == NC_NOERR && attribute_type(*base);
}

}  // namespace

nc_type enum_base(int grp, nc_type t) {
    char name[NC_MAX_NAME + 1] = "";
    nc_type base = NC_NAT;
    size_t members = 0;
    return is_enumeration(grp, t, name, &base, &members) ? base : t;
}

bool note_enumeration(int grp, nc_type t, AttrTable& at) {
    char type_name[NC_MAX_NAME + 1] = "";
    nc_type base = NC_NAT;
    size_t members = 0;
    if (!is_enumeration(grp, t, type_name, &base, &members)) return false;
    std::vector<std::string> values;
    std::string meanings;
    for (size_t i = 0; i < members; ++i) {
        char name[NC_MAX_NAME + 1] = "";
        unsigned char raw[8] = {0};
        if (nc_inq_enum_member(grp, t, static_cast<int>(i), name, raw) != NC_NOERR) return false;
        values.push_back(value_text(base, raw));
        std::string meaning = name;
        for (char& c : meaning)
            if (c == ' ' || c == '\t') c = '_';
        meanings += (meanings.empty() ? "" : " ") + meaning;
    }
    if (!values.empty()) at.append_attr("flag_values", attribute_type(base), &values);
    at.append_attr("flag_meanings", "String", quoted(meanings));
    at.append_attr("zezavu_enum_type", "String", quoted(type_name));
    return true;
}

}  // namespace netcdf
}  // namespace zezavu_server
