// netCDF files as datasets: the declarations and attributes are built from
// the file's metadata when the dataset is opened, and each variable's read()
// fetches the hyperslab its constraint selects.
#include "DataFiles.h"
#include "DdsEdits.h"
#include "FileFd.h"
#include "netcdf/ClassicHeader.h"
#include "netcdf/Enums.h"
#include "netcdf/NcValues.h"
#include "netcdf/Probe.h"
#include "netcdf_lock.h"

#include <hdf5.h>
#include <netcdf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdint>
#include <cmath>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace zezavu_server {

using namespace zezavu;
using namespace netcdf;

namespace {
bool g_lock_off = false;  // set only in a forked child, which has one thread
}  // namespace

void netcdf_lock_off_in_child() { g_lock_off = true; }

NetcdfLock::NetcdfLock() : d_lock(netcdf_mutex(), std::defer_lock) {
    if (!g_lock_off) d_lock.lock();
    thread_local bool quiet = false;
    if (!quiet) {
        H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
        quiet = true;
    }
}

namespace {


// A netCDF-4 file is an HDF5 file. HDF5 shares its state of a file between
// all the handles open on it, and this HDF5 crashes reading the string
// variables of such a file through one handle once another, opened before
// it, has been closed. So an HDF5 file has one handle at a time: every
// dataset made from it while one is open shares that handle. Classic files
// ("CDF" and a version byte) are read by netCDF itself and get a handle per
// dataset, so that records appended to a file show in the next request; a
// netCDF-4 file changed in place shows its changes once no dataset holds it
// (a file replaced by a new one is a new file). Held under the netCDF lock.
std::map<std::pair<dev_t, ino_t>, std::weak_ptr<NcHandle>>& shared_handles() {
    static std::map<std::pair<dev_t, ino_t>, std::weak_ptr<NcHandle>> handles;
    return handles;
}

// The files of the shared handles not closed yet. A handle's last dataset
// can go (its weak pointer expired) while its close still waits for the
// lock; opening a second handle then and reading strings through it after
// the first closes is the crash above, so an open waits for that close.
std::set<std::pair<dev_t, ino_t>>& shared_open() {
    static std::set<std::pair<dev_t, ino_t>> open;
    return open;
}

}  // namespace

netcdf::NcHandle::~NcHandle() {
    if (ncid >= 0) {
        NetcdfLock lock;
        nc_close(ncid);
        if (shared) shared_open().erase(key);
    }
}

namespace {

// The parts being sent read themselves as they are sent.
class NcGrid : public SelfSendingGrid {
public:
    explicit NcGrid(const std::string& n) : SelfSendingGrid(n) {}
    BaseType* ptr_duplicate() override { return new NcGrid(*this); }
};

// A netCDF-4 group.
class NcGroup : public Structure {
public:
    explicit NcGroup(const std::string& n) : Structure(n) {}
    BaseType* ptr_duplicate() override { return new NcGroup(*this); }

    bool read(const std::string& dataset) override {
        for (Vars_iter i = var_begin(); i != var_end(); ++i)
            if ((!send_p() || (*i)->send_p()) && !(*i)->read_p()) (*i)->read(dataset);
        set_read_p(true);
        return true;
    }

    // The members being sent read themselves as they are sent.
    bool serialize(const std::string& dataset, ConstraintEvaluator& eval, DDS& dds, Marshaller& m,
                   bool ce_eval) override {
        if (read_p()) return Structure::serialize(dataset, eval, dds, m, ce_eval);
        if (ce_eval && !eval.eval_selection(dds, dataset)) return true;
        for (Vars_iter i = var_begin(); i != var_end(); ++i)
            if ((*i)->send_p()) (*i)->serialize(dataset, eval, dds, m, false);
        return true;
    }
};

// Building the dataset. The lock is held throughout.
class Builder {
public:
    Builder(std::shared_ptr<NcFile> file) : d_file(std::move(file)) {}

    void check(int status, const std::string& what) const {
        if (status != NC_NOERR)
            throw Error(cannot_read_file, d_file->name + ": cannot read " + what + ": " + nc_strerror(status));
    }

    // Adds the variables and subgroups of group grp to into (the DDS or a
    // group's structure); notes collects what is left out.
    template <class Into>
    void add_group(int grp, const std::string& prefix, Into& into, AttrTable& notes) {
        int nvars = 0;
        check(nc_inq_varids(grp, &nvars, nullptr), "the variables of " + where(prefix));
        std::vector<int> varids(static_cast<size_t>(nvars));
        if (nvars) check(nc_inq_varids(grp, &nvars, varids.data()), "the variables of " + where(prefix));
        for (int id : varids) {
            std::string why;
            std::unique_ptr<BaseType> v = make_variable(grp, id, prefix, why);
            if (v)
                into.add_var(v.get());
            else
                notes.append_attr("zezavu_unserved", "String", quoted(why));
        }
        int ngrps = 0;
        check(nc_inq_grps(grp, &ngrps, nullptr), "the groups of " + where(prefix));
        std::vector<int> grps(static_cast<size_t>(ngrps));
        if (ngrps) check(nc_inq_grps(grp, &ngrps, grps.data()), "the groups of " + where(prefix));
        for (int g : grps) {
            char name[NC_MAX_NAME + 1] = "";
            check(nc_inq_grpname(g, name), "a group name");
            const std::string served = names_of(grp).groups.at(g);
            NcGroup s(served);
            add_attributes(g, NC_GLOBAL, s.get_attr_table(), prefix + name);
            note_original_name(name, served, s.get_attr_table());
            add_group(g, prefix + name + "/", s, s.get_attr_table());
            into.add_var(&s);
        }
    }

    void add_attributes(int grp, int varid, AttrTable& at, const std::string& owner) {
        int natts = 0;
        if (varid == NC_GLOBAL)
            check(nc_inq_natts(grp, &natts), "the attributes of " + where(owner));
        else
            check(nc_inq_varnatts(grp, varid, &natts), "the attributes of '" + owner + "'");
        // Names served as they are come first; one that had to change
        // (a percent sign and two hex digits) gives way to a name the file
        // already has, taking a _2, _3 ... of its own.
        std::vector<std::string> names(static_cast<size_t>(natts));
        std::set<std::string> used;
        for (AttrTable::Attr_iter a = at.attr_begin(); a != at.attr_end(); ++a) used.insert(at.get_name(a));
        for (int i = 0; i < natts; ++i) {
            char name[NC_MAX_NAME + 1] = "";
            check(nc_inq_attname(grp, varid, i, name), "an attribute name of '" + owner + "'");
            names[static_cast<size_t>(i)] = name;
            if (served_name(name) == name) used.insert(name);
        }
        for (const std::string& name : names) {
            // netCDF finds an attribute by its name, and cannot find one whose
            // name is empty or not UTF-8: that one is left out, and said so.
            if (name.empty() || !is_utf8(name)) {
                at.append_attr("zezavu_unserved", "String",
                               quoted("an attribute of " + (owner.empty() ? std::string("the file") : "'" + owner + "'") +
                                      (name.empty() ? " has an empty name" : " has a name that is not UTF-8 (" + shown(name) + ")")));
                continue;
            }
            std::string served = served_name(name);
            if (served != name) served = unique(served, used);
            add_attribute(grp, varid, name, served, at, owner);
        }
    }

private:
    static std::string where(const std::string& prefix) {
        return prefix.empty() ? std::string("the root group") : "the group '" + prefix + "'";
    }

    // The shortest text that reads back as the same value.
    template <class T>
    static std::string real(T x) {
        if (std::isnan(x)) return "NaN";
        if (std::isinf(x)) return x > 0 ? "Inf" : "-Inf";
        char buf[64];
        const std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, x);
        return std::string(buf, r.ptr);
    }

    void add_attribute(int grp, int varid, const std::string& file_name, const std::string& served, AttrTable& at,
                       const std::string& owner) {
        const char* name = file_name.c_str();
        nc_type t = NC_NAT;
        size_t len = 0;
        const std::string what = "the attribute '" + file_name + "' of '" + owner + "'";
        const int status = nc_inq_att(grp, varid, name, &t, &len);
        if (status == NC_ENOTATT) {
            // netCDF finds an attribute by its name in Unicode's normal form
            // C, and misses one stored otherwise.
            at.append_attr("zezavu_unserved", "String",
                           quoted("an attribute of " + (owner.empty() ? std::string("the file") : "'" + owner + "'") +
                                  " cannot be found by its name (" + shown(file_name) + ")"));
            return;
        }
        check(status, what);
        // An enumeration's value (its fill value) is stored as its base type's.
        t = enum_base(grp, t);
        std::vector<std::string> values;
        std::string type;
        auto fetch = [&](auto* buf) { check(nc_get_att(grp, varid, name, buf), what); };
        // The len values of a numeric attribute, read as the type of zero and
        // written as an attribute of type as.
        auto numbers = [&](auto zero, const char* as) {
            using T = decltype(zero);
            std::vector<T> buf(len);
            if (len) fetch(buf.data());
            type = as;
            for (T x : buf) {
                if constexpr (std::is_floating_point<T>::value)
                    values.push_back(real(x));
                else
                    values.push_back(std::to_string(x));
            }
        };
        switch (t) {
            case NC_CHAR: {
                std::vector<char> buf(len + 1, '\0');
                if (len) fetch(buf.data());
                type = "String";
                values.push_back(quoted(std::string(buf.data(), strnlen(buf.data(), len))));
                break;
            }
            case NC_STRING: {
                std::vector<char*> buf(len, nullptr);
                if (len) fetch(buf.data());
                type = "String";
                for (char* s : buf) values.push_back(quoted(s ? s : ""));
                if (len) nc_free_string(len, buf.data());
                break;
            }
            case NC_BYTE:
                numbers(static_cast<signed char>(0), "Int16");
                break;
            case NC_UBYTE:
                numbers(static_cast<unsigned char>(0), "Byte");
                break;
            case NC_SHORT:
                numbers(static_cast<short>(0), "Int16");
                break;
            case NC_USHORT:
                numbers(static_cast<unsigned short>(0), "UInt16");
                break;
            case NC_INT:
                numbers(0, "Int32");
                break;
            case NC_UINT:
                numbers(0u, "UInt32");
                break;
            case NC_FLOAT:
                numbers(0.0f, "Float32");
                break;
            case NC_DOUBLE:
                numbers(0.0, "Float64");
                break;
            case NC_INT64:
            case NC_UINT64: {
                // Float64 when every value is exact there, else the decimal
                // text as a String.
                std::vector<long long> s(len);
                std::vector<unsigned long long> u(len);
                if (len) {
                    if (t == NC_INT64)
                        fetch(s.data());
                    else
                        fetch(u.data());
                }
                bool exact = true;
                for (size_t i = 0; i < len; ++i) {
                    const double x = t == NC_INT64 ? static_cast<double>(s[i]) : static_cast<double>(u[i]);
                    if (t == NC_INT64)
                        exact = exact && x < 9223372036854775808.0 && static_cast<long long>(x) == s[i];
                    else
                        exact = exact && x < 18446744073709551616.0 && static_cast<unsigned long long>(x) == u[i];
                    values.push_back(t == NC_INT64 ? std::to_string(s[i]) : std::to_string(u[i]));
                }
                type = exact ? "Float64" : "String";
                if (!exact)
                    for (std::string& x : values) x = quoted(x);
                break;
            }
            default:
                at.append_attr("zezavu_unserved", "String",
                               quoted("attribute " + std::string(name) + ": " + type_description(grp, t) +
                                      " has no NEV2 form"));
                return;
        }
        if (values.empty()) values.push_back(type == "String" ? "\"\"" : "");
        if (values.size() == 1 && values[0].empty()) return;  // a numeric attribute without values
        // Stored decoded, as every attribute name is: the escaped form of
        // the name served keeps it as it is.
        at.append_attr(id2www(served), type, &values);
    }

    struct VarInfo {
        std::string name;
        std::string served;  // the name a client asks for
        nc_type type = NC_NAT;  // an enumeration's base type
        nc_type enumeration = NC_NAT;  // the enumeration type, if any
        std::vector<int> dimids;
        std::vector<std::string> dimnames;
        std::vector<size_t> dimlens;
        bool direct = false;  // see read_directly
    };

    VarInfo inquire(int grp, int varid, const std::string& prefix) {
        VarInfo info;
        char name[NC_MAX_NAME + 1] = "";
        int ndims = 0;
        int dimids[NC_MAX_VAR_DIMS];
        check(nc_inq_var(grp, varid, name, &info.type, &ndims, dimids, nullptr),
              "a variable of " + where(prefix));
        info.name = name;
        info.served = names_of(grp).vars.at(static_cast<size_t>(varid));
        const nc_type base = enum_base(grp, info.type);
        if (base != info.type) {
            info.enumeration = info.type;
            info.type = base;
        }
        for (int i = 0; i < ndims; ++i) {
            char dname[NC_MAX_NAME + 1] = "";
            size_t len = 0;
            check(nc_inq_dim(grp, dimids[i], dname, &len), "a dimension of '" + prefix + info.name + "'");
            info.dimids.push_back(dimids[i]);
            info.dimnames.push_back(dname);
            info.dimlens.push_back(len);
        }
        info.direct = !d_file->classic && ndims > 0 && netcdf::read_directly(grp, varid);
        return info;
    }

    static Type nev_type(nc_type t) {
        switch (t) {
            case NC_BYTE: return vorn_int16_c;
            case NC_UBYTE: return vorn_byte_c;
            case NC_SHORT: return vorn_int16_c;
            case NC_USHORT: return vorn_uint16_c;
            case NC_INT: return vorn_int32_c;
            case NC_UINT: return vorn_uint32_c;
            case NC_FLOAT: return vorn_float32_c;
            case NC_DOUBLE: return vorn_float64_c;
            case NC_INT64:
            case NC_UINT64: return vorn_float64_c;
            case NC_CHAR:
            case NC_STRING: return vorn_str_c;
            default: return vorn_null_c;
        }
    }

    // "the compound type NAME", "the enumeration type NAME" ...
    static std::string type_description(int grp, nc_type t) {
        char name[NC_MAX_NAME + 1] = "";
        int kind = 0;
        if (nc_inq_user_type(grp, t, name, nullptr, nullptr, nullptr, &kind) != NC_NOERR)
            return "the netCDF type " + std::to_string(t);
        const char* what = kind == NC_COMPOUND ? "compound" : kind == NC_ENUM ? "enumeration" : kind == NC_OPAQUE ? "opaque" : "variable-length";
        return std::string("the ") + what + " type " + name;
    }

    static BaseType* new_template(Type t, const std::string& n) {
        BaseTypeFactory f;
        switch (t) {
            case vorn_byte_c: return f.NewByte(n);
            case vorn_int16_c: return f.NewInt16(n);
            case vorn_uint16_c: return f.NewUInt16(n);
            case vorn_int32_c: return f.NewInt32(n);
            case vorn_uint32_c: return f.NewUInt32(n);
            case vorn_float32_c: return f.NewFloat32(n);
            case vorn_float64_c: return f.NewFloat64(n);
            case vorn_str_c: return f.NewStr(n);
            default: throw InternalErr(__FILE__, __LINE__, "No template for the type " + type_name(t) + ".");
        }
    }

    // The coordinate variable of dimension dimid (named dimname) as seen from
    // group grp: a 1-d numeric variable of that name over that dimension, in
    // grp or the nearest enclosing group that has one. -1 when none.
    bool find_coordinate(int grp, int dimid, const std::string& dimname, int& cgrp, int& cvar) {
        for (int g = grp;;) {
            int id = -1;
            if (nc_inq_varid(g, dimname.c_str(), &id) == NC_NOERR) {
                nc_type t = NC_NAT;
                int ndims = 0;
                int dims[NC_MAX_VAR_DIMS];
                if (nc_inq_var(g, id, nullptr, &t, &ndims, dims, nullptr) == NC_NOERR && ndims == 1 &&
                    dims[0] == dimid && nev_type(t) != vorn_null_c && nev_type(t) != vorn_str_c) {
                    cgrp = g;
                    cvar = id;
                    return true;
                }
                return false;
            }
            int parent = -1;
            if (nc_inq_grp_parent(g, &parent) != NC_NOERR) return false;
            g = parent;
        }
    }

    std::string group_path(int grp) {
        size_t len = 0;
        if (nc_inq_grpname_full(grp, &len, nullptr) != NC_NOERR) return "";
        std::string path(len, '\0');
        if (nc_inq_grpname_full(grp, &len, &path[0]) != NC_NOERR) return "";
        if (path == "/") return "";
        return path.substr(1) + "/";
    }

    // An Array over info's dimensions (all of them, or all but the last for
    // a char variable), made with the attributes of the variable.
    std::unique_ptr<Array> make_array(int grp, int varid, const VarInfo& info, const std::string& prefix) {
        const Type t = nev_type(info.type);
        NcVar ref{d_file, grp, varid, info.type, prefix + info.name, info.enumeration != NC_NAT};
        ref.direct = info.direct;
        std::unique_ptr<BaseType> proto(new_template(t, info.served));
        std::unique_ptr<Array> a(new_array(info.served, proto.get(), ref));
        const size_t ndims = info.dimlens.size() - (info.type == NC_CHAR ? 1 : 0);
        for (size_t i = 0; i < ndims; ++i) {
            // A dimension goes by the name of its coordinate variable, as
            // a grid's map does, even where that name had to change.
            int cgrp = -1, cvar = -1;
            const std::string dim = find_coordinate(grp, info.dimids[i], info.dimnames[i], cgrp, cvar)
                                        ? names_of(cgrp).vars.at(static_cast<size_t>(cvar))
                                        : served_name(info.dimnames[i]);
            a->append_dim(static_cast<int>(info.dimlens[i]), id2www(dim));
        }
        add_attributes(grp, varid, a->get_attr_table(), prefix + info.name);
        if (info.enumeration != NC_NAT) note_enumeration(grp, info.enumeration, a->get_attr_table());
        note_original_type(info.type, a->get_attr_table());
        note_original_name(info.name, info.served, a->get_attr_table());
        return a;
    }

    // The name a netCDF name is served under. A client decodes the names
    // of the declarations once more than the server encodes them, so a
    // name holding a percent sign and two hex digits ("a%41") would reach
    // it as another ("aA"), which it could not ask for, and "%00" as none:
    // each such percent sign is served as an underscore ("a_41"), and the
    // variable's attribute zezavu_original_name keeps the file's name.
    // Attribute names, which are stored decoded, go the same way.
    static std::string served_name(std::string n) {
        auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
        for (size_t i = 0; i + 2 < n.size(); ++i)
            if (n[i] == '%' && hex(n[i + 1]) && hex(n[i + 2])) n[i] = '_';
        return n;
    }

    static void note_original_name(const std::string& n, const std::string& served, AttrTable& at) {
        if (served != n) at.append_attr("zezavu_original_name", "String", quoted(n));
    }

    // served, or served_2, served_3 ... whichever is not used yet; the one
    // returned is then used.
    static std::string unique(const std::string& served, std::set<std::string>& used) {
        std::string name = served;
        for (int k = 2; !used.insert(name).second; ++k) name = served + "_" + std::to_string(k);
        return name;
    }

    // The names the variables and subgroups of one group are served under.
    struct GroupNames {
        std::vector<std::string> vars;  // by variable id
        std::map<int, std::string> groups;  // by group id
    };

    // Every variable and group can be asked for by a name of its own: a
    // name served as it is in the file keeps it; one that had to change
    // (served_name) or is empty (served as variable_N or group_N, N
    // counting from 1 in the file's order) takes _2, _3 ... where the name
    // is taken already, so that no two members of a group share one.
    const GroupNames& names_of(int grp) {
        auto known = d_names.find(grp);
        if (known != d_names.end()) return known->second;
        int nvars = 0, ngrps = 0;
        check(nc_inq_varids(grp, &nvars, nullptr), "the variables of a group");
        check(nc_inq_grps(grp, &ngrps, nullptr), "the groups of a group");
        std::vector<int> varids(static_cast<size_t>(nvars)), grps(static_cast<size_t>(ngrps));
        if (nvars) check(nc_inq_varids(grp, &nvars, varids.data()), "the variables of a group");
        if (ngrps) check(nc_inq_grps(grp, &ngrps, grps.data()), "the groups of a group");
        struct Item {
            std::string name;
            bool group;
            int id;
            size_t number;
            std::string served;
        };
        std::vector<Item> items;
        int max_varid = -1;
        for (size_t i = 0; i < varids.size(); ++i) {
            char name[NC_MAX_NAME + 1] = "";
            check(nc_inq_varname(grp, varids[i], name), "a variable name");
            items.push_back({name, false, varids[i], i + 1, ""});
            max_varid = std::max(max_varid, varids[i]);
        }
        for (size_t i = 0; i < grps.size(); ++i) {
            char name[NC_MAX_NAME + 1] = "";
            check(nc_inq_grpname(grps[i], name), "a group name");
            items.push_back({name, true, grps[i], i + 1, ""});
        }
        std::set<std::string> used;
        for (Item& it : items)
            if (!it.name.empty() && served_name(it.name) == it.name && used.insert(it.name).second) it.served = it.name;
        for (Item& it : items)
            if (it.served.empty()) {
                const std::string base = it.name.empty()
                                             ? (it.group ? "group_" : "variable_") + std::to_string(it.number)
                                             : served_name(it.name);
                it.served = unique(base, used);
            }
        GroupNames& names = d_names[grp];
        names.vars.resize(static_cast<size_t>(max_varid + 1));
        for (const Item& it : items) {
            if (it.group)
                names.groups[it.id] = it.served;
            else
                names.vars[static_cast<size_t>(it.id)] = it.served;
        }
        return names;
    }

    // A name for a message: bytes outside printable ASCII as \xHH.
    static std::string shown(const std::string& s) {
        std::string out;
        for (unsigned char c : s) {
            if (c >= 0x20 && c < 0x7f) {
                out += static_cast<char>(c);
            }
            else {
                char hex[8];
                snprintf(hex, sizeof hex, "\\x%02x", c);
                out += hex;
            }
        }
        return out;
    }

    static void note_original_type(nc_type t, AttrTable& at) {
        if (t == NC_BYTE) at.append_attr("zezavu_original_type", "String", "\"Int8\"");
        if (t == NC_INT64) at.append_attr("zezavu_original_type", "String", "\"Int64\"");
        if (t == NC_UINT64) at.append_attr("zezavu_original_type", "String", "\"UInt64\"");
    }

    std::unique_ptr<BaseType> make_variable(int grp, int varid, const std::string& prefix, std::string& why) {
        const VarInfo info = inquire(grp, varid, prefix);
        const std::string full = prefix + info.name;
        const Type t = nev_type(info.type);
        if (t == vorn_null_c) {
            why = full + ": " + type_description(grp, info.type) + " has no NEV2 form";
            return nullptr;
        }
        // The number of elements must fit one array's int length.
        unsigned long long elements = 1;
        const size_t ndims = info.dimlens.size() - (info.type == NC_CHAR && !info.dimlens.empty() ? 1 : 0);
        for (size_t i = 0; i < ndims; ++i) {
            elements *= info.dimlens[i];
            if (info.dimlens[i] > static_cast<size_t>(INT_MAX) || elements > static_cast<unsigned long long>(INT_MAX)) {
                why = full + ": more elements than one NEV2 array can hold";
                return nullptr;
            }
        }
        NcVar ref{d_file, grp, varid, info.type, full, info.enumeration != NC_NAT};
        ref.direct = info.direct;
        if (ndims == 0) {
            std::unique_ptr<BaseType> s(new_scalar(t, info.served, ref));
            add_attributes(grp, varid, s->get_attr_table(), full);
            if (info.enumeration != NC_NAT) note_enumeration(grp, info.enumeration, s->get_attr_table());
            note_original_type(info.type, s->get_attr_table());
            note_original_name(info.name, info.served, s->get_attr_table());
            return s;
        }
        std::unique_ptr<Array> a = make_array(grp, varid, info, prefix);
        if (t == vorn_str_c) return a;

        // A grid when every dimension has a coordinate variable, unless this
        // is one.
        if (info.dimlens.size() == 1 && info.dimnames[0] == info.name) return a;
        std::vector<std::unique_ptr<Array>> maps;
        for (size_t i = 0; i < info.dimids.size(); ++i) {
            int cgrp = -1, cvar = -1;
            if (!find_coordinate(grp, info.dimids[i], info.dimnames[i], cgrp, cvar)) return a;
            maps.push_back(make_array(cgrp, cvar, inquire(cgrp, cvar, group_path(cgrp)), group_path(cgrp)));
        }
        std::unique_ptr<NcGrid> g(new NcGrid(info.served));
        g->get_attr_table() = a->get_attr_table();
        a->get_attr_table().erase();
        g->add_var(a.get(), array);
        for (auto& m : maps) g->add_var(m.get(), zezavu::maps);
        return g;
    }

    std::shared_ptr<NcFile> d_file;
    std::map<int, GroupNames> d_names;  // by group id
};

}  // namespace

namespace {

// What a probe's child does with a netCDF-4 file: opens it and builds its
// dataset. A file netCDF refuses soundly is refused by the server's own
// open as well, under the name it is asked by; running out of memory is the
// one refusal that must keep the file out of the server.
void probe_netcdf(int fd) {
    try {
        open_netcdf("", "", fd);
    }
    catch (const Error& e) {
        if (e.get_error_message().find(nc_strerror(NC_ENOMEM)) != std::string::npos) throw;
    }
}

}  // namespace

void start_netcdf_probe_helper() { start_probe_helper(probe_netcdf); }

Dataset open_netcdf(const std::string& path, const std::string& name, int fd) {
    Dataset ds;
    ds.factory.reset(new BaseTypeFactory);
    ds.dds.reset(new DDS(ds.factory.get(), name));
    auto file = std::make_shared<NcFile>();
    file->name = name;
    // Everything is read through one descriptor of the file, so that the
    // file checked is the file read, whatever its path names meanwhile.
    FileFd own(fd >= 0 ? fcntl(fd, F_DUPFD_CLOEXEC, 0) : ::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st;
    if (!own || fstat(own.get(), &st) != 0)
        throw Error(cannot_read_file, name + ": not a readable netCDF file: " + strerror(errno));
    if (!S_ISREG(st.st_mode)) throw Error(cannot_read_file, name + ": not a readable netCDF file: not a file");
    unsigned char magic[3] = {0, 0, 0};
    const bool classic = pread(own.get(), magic, 3, 0) == 3 && magic[0] == 'C' && magic[1] == 'D' && magic[2] == 'F';
    // A classic file's header is read and checked by our own reader
    // before netCDF sees the file: netCDF trusts the counts a header
    // claims, allocating for them, and reads past the file's end as zeros.
    ClassicHeader header;
    if (classic) {
        std::string why;
        if (!read_classic_header(own.get(), static_cast<uint64_t>(st.st_size), header, why))
            throw Error(cannot_read_file, name + ": not a readable netCDF file: " + why);
        if (header.need > static_cast<uint64_t>(st.st_size))
            throw Error(cannot_read_file, name + ": the file is shorter than its header says (" +
                                              std::to_string(st.st_size) + " bytes of " + std::to_string(header.need) +
                                              "): it may still be being written, or was cut short.");
    }
    else {
        // Any other file (netCDF-4, which is HDF5) only the netCDF and HDF5
        // libraries can read, and they trust it: its first open, for each
        // version of the file, is made in a child process, and only a file
        // the child opened and described is opened here.
        const std::string why = probe_first_open(own.get(), st, probe_netcdf);
        if (!why.empty()) throw Error(cannot_read_file, name + ": " + why);
    }
    const std::string nc_path = "/proc/self/fd/" + std::to_string(own.get());
    std::unique_ptr<NetcdfLock> lock(new NetcdfLock);
    const std::pair<dev_t, ino_t> key{st.st_dev, st.st_ino};
    if (!classic && !in_probe_child()) {
        auto& handles = shared_handles();
        for (auto i = handles.begin(); i != handles.end();) i = i->second.expired() ? handles.erase(i) : std::next(i);
        while (!(file->handle = handles[key].lock()) && shared_open().count(key)) {
            lock.reset();
            std::this_thread::yield();
            lock.reset(new NetcdfLock);
        }
    }
    if (!file->handle) {
        auto handle = std::make_shared<NcHandle>();
        const int status = nc_open(nc_path.c_str(), NC_NOWRITE, &handle->ncid);
        if (status != NC_NOERR) {
            handle->ncid = -1;
            throw Error(cannot_read_file, name + ": not a readable netCDF file: " + nc_strerror(status));
        }
        if (!classic && !in_probe_child()) {
            shared_handles()[key] = handle;
            handle->shared = true;
            handle->key = key;
            shared_open().insert(key);
        }
        file->handle = std::move(handle);
    }
    file->ncid = file->handle->ncid;
    int format = 0;
    file->classic = nc_inq_format(file->ncid, &format) == NC_NOERR &&
                    (format == NC_FORMAT_CLASSIC || format == NC_FORMAT_64BIT_OFFSET || format == NC_FORMAT_CDF5);
    if (classic && file->classic) {
        for (const ClassicHeader::Var& v : header.vars) {
            ClassicVar cv;
            cv.begin = v.begin;
            cv.bytes = v.bytes;
            cv.record = v.record;
            cv.type = static_cast<nc_type>(v.type);
            file->layout.push_back(cv);
        }
        file->recsize = header.record_size;
        file->fd = own.release();
    }
    Builder b(file);
    AttrTable* global = ds.dds->get_attr_table()->append_container("NC_GLOBAL");
    b.add_attributes(file->ncid, NC_GLOBAL, *global, "");
    b.add_group(file->ncid, "", *ds.dds, *global);
    return ds;
}

}  // namespace zezavu_server
