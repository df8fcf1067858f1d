// Writing a selection as a netCDF file.
#include "NetcdfWriter.h"

#include "Serve.h"
#include "netcdf/ClassicWriter.h"
#include "netcdf/Needs.h"
#include "netcdf/Write.h"
#include "outputs/Parts.h"

#include <netcdf.h>
#include <netcdf_mem.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace zezavu_server {

using namespace zezavu;
using netcdf::Column;
using netcdf::Job;
using netcdf::Needs;
using netcdf::bytes_of;
using netcdf::original_type;
using netcdf::scan;
using netcdf::selected;
using netcdf::nc;
using netcdf::number_of;

namespace {

// The most bytes a variable of a file in the default format may take
// and stay classic: what a 64-bit offset file lays out among others.
constexpr uint64_t kClassicLargest = (uint64_t(1) << 32) - 4;

std::string unquoted(const std::string& text) {
    if (text.size() < 2 || text.front() != '"' || text.back() != '"') return text;
    std::string out;
    for (size_t i = 1; i + 1 < text.size(); ++i) {
        if (text[i] == '\\' && i + 2 < text.size() && (text[i + 1] == '"' || text[i + 1] == '\\')) ++i;
        out += text[i];
    }
    return out;
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

// A netCDF file being written, aborted unless it is closed in full.
class NcOut {
public:
    // Classic files are written through a buffer of the size hinted here
    // (the library's default, 8 KiB, costs a read, a seek and a write per
    // 8 KiB); netCDF-4 files ignore it.
    NcOut(const std::string& path, int mode) {
        size_t chunk = size_t(4) << 20;
        nc("creating " + path, [&] { return nc__create(path.c_str(), mode, 0, &chunk, &d_id); });
    }
    ~NcOut() {
        if (d_id >= 0) {
            NetcdfLock lock;
            nc_abort(d_id);
        }
    }
    NcOut(const NcOut&) = delete;
    NcOut& operator=(const NcOut&) = delete;
    int id() const { return d_id; }
    void close() {
        const int id = d_id;
        d_id = -1;
        nc("closing the file", [&] { return nc_close(id); });
    }

private:
    int d_id = -1;
};

class Writer {
public:
    Writer(Answer& answer, const FileOptions& options) : d_answer(answer), d_options(options) {
        d_all = answer.function_result();
        DDS& dds = answer.selection();
        Needs n;
        for (DDS::Vars_iter i = dds.var_begin(); i != dds.var_end(); ++i) scan(*i, d_all, n);
        FileOptions::Format format = options.format;
        if (format == FileOptions::Format::automatic) {
            // A classic file when its model holds the selection: every reader
            // of netCDF reads one, and it is streamed as it is read. Strings
            // in arrays would be padded to the longest and read whole before
            // the header; a variable past 4 GiB needs CDF-5, which fewer
            // readers know than netCDF-4.
            uint64_t largest = 0, total = 0;
            for (DDS::Vars_iter i = dds.var_begin(); i != dds.var_end(); ++i) {
                largest = std::max(largest, bytes_of(*i, d_all));
                total += bytes_of(*i, d_all);
            }
            d_offsets64 = total >= uint64_t(INT32_MAX);
            const bool classic = !n.unsigned_types && !n.wide && !n.string_arrays && !n.structures &&
                                 options.deflate == 0 && largest <= kClassicLargest;
            format = classic ? FileOptions::Format::nc3 : FileOptions::Format::nc4;
        }
        else if (format == FileOptions::Format::nc3) {
            d_version = 2;
        }
        else if (format == FileOptions::Format::cdf5) {
            d_version = 5;
        }
        d_classic = format == FileOptions::Format::nc3 || format == FileOptions::Format::cdf5;
        d_cdf5 = format == FileOptions::Format::cdf5;
        d_enhanced = !d_classic && (n.unsigned_types || n.wide || n.strings || n.structures);
        if (d_classic && !d_cdf5 && (n.unsigned_types || n.wide)) {
            std::string which;
            for (DDS::Vars_iter i = dds.var_begin(); i != dds.var_end() && which.empty(); ++i)
                which = unfit(*i);
            throw Error(malformed_expression, "A netCDF-3 file cannot hold " + which +
                                                  "; ask for format=cdf5 (netCDF-3 with 64-bit data) or format=nc4, "
                                                  "or leave the format out.");
        }
    }

    uint64_t size() {
        DDS& dds = d_answer.selection();
        uint64_t n = 4096;  // the header, about
        for (DDS::Vars_iter i = dds.var_begin(); i != dds.var_end(); ++i) n += bytes_of(*i, d_all);
        return n;
    }

    bool classic() const { return d_classic; }

    // The file through the netCDF library, at path.
    void write(const std::string& path) {
        NcOut out(path, NC_CLOBBER | mode());
        define_into(out.id());
        nc("ending the definitions", [&] { return nc_enddef(d_root); });
        put_all_values();
        out.close();
    }

    // A netCDF-4 file through the library, in memory: its bytes, which the
    // caller frees, and their count.
    std::unique_ptr<char, decltype(&free)> write_in_memory(size_t& bytes) {
        // Room for the whole file from the start: the memory grows by this
        // much each time it is full, and each growth copies all of it.
        const size_t initial = static_cast<size_t>(size() + size() / 64 + (uint64_t(1) << 20));
        int id = -1;
        nc("creating a file in memory", [&] { return nc_create_mem("zezavu.nc", mode(), initial, &id); });
        struct Abort {
            int id;
            ~Abort() {
                if (id < 0) return;
                NetcdfLock lock;
                nc_abort(id);
            }
        } guard{id};
        define_into(id);
        nc("ending the definitions", [&] { return nc_enddef(d_root); });
        put_all_values();
        NC_memio memio{};
        guard.id = -1;
        nc("closing the file", [&] { return nc_close_memio(id, &memio); });
        bytes = memio.size;
        return std::unique_ptr<char, decltype(&free)>(static_cast<char*>(memio.memory), &free);
    }

    // The classic file laid out by our own writer, from the definitions
    // made into a 64-bit data file in memory that is never ended (nor
    // padded to its size, as closing it would).
    std::unique_ptr<netcdf::ClassicFile> plan_classic() {
        int id = -1;
        nc("planning the file", [&] { return nc_create_mem("zezavu-plan.nc", NC_CLOBBER | NC_64BIT_DATA, 4096, &id); });
        struct Abort {
            int id;
            ~Abort() {
                NetcdfLock lock;
                nc_abort(id);
            }
        } guard{id};
        define_into(id);
        return std::unique_ptr<netcdf::ClassicFile>(new netcdf::ClassicFile(id, d_jobs, d_version));
    }

private:
    int mode() const {
        if (d_classic) return d_cdf5 ? NC_64BIT_DATA : d_version == 0 && !d_offsets64 ? 0 : NC_64BIT_OFFSET;
        return d_enhanced ? NC_NETCDF4 : NC_NETCDF4 | NC_CLASSIC_MODEL;
    }

    // Defines the file's dimensions, variables and attributes into root,
    // and what to write into each.
    void define_into(int root) {
        DDS& dds = d_answer.selection();
        const std::string dataset = dds.get_dataset_name();
        // Sequences first: their row counts size their dimensions.
        for (DDS::Vars_iter i = dds.var_begin(); i != dds.var_end(); ++i) {
            BaseType* v = *i;
            if (!d_all && v->send_p() && internal::holds_sequence(v)) v->intern_data(dataset, d_answer.evaluator(), dds);
        }
        // The one flat sequence of a classic file lies along its record
        // dimension, as point data in netCDF-3 files usually does: its rows
        // are the records, each holding one row's members side by side.
        Sequence* only = nullptr;
        int sequences = 0;
        for (DDS::Vars_iter i = dds.var_begin(); i != dds.var_end(); ++i)
            if (Sequence* q = dynamic_cast<Sequence*>(*i); q && selected(q, d_all)) {
                ++sequences;
                only = q;
            }
        bool flat = only != nullptr;
        if (only)
            for (Vars_iter i = only->var_begin(); i != only->var_end(); ++i)
                if ((*i)->type() == vorn_sequence_c && selected(*i, d_all)) flat = false;
        if (d_classic && sequences == 1 && flat && !only->value().empty()) d_record_dim = only->name();
        d_root = root;
        nc("fill mode", [&] {
            int old;
            return nc_set_fill(d_root, NC_NOFILL, &old);
        });
        global_attributes(*d_answer.dataset().dds->get_attr_table());
        if (!d_options.request.empty()) put_text_attribute(d_root, NC_GLOBAL, "history", history());
        for (DDS::Vars_iter i = dds.var_begin(); i != dds.var_end(); ++i)
            if (selected(*i, d_all)) define(*i, d_root, "");
        if (!d_feature.empty()) {
            put_text_attribute(d_root, NC_GLOBAL, "featureType", d_feature);
            if (!d_has_conventions) put_text_attribute(d_root, NC_GLOBAL, "Conventions", "CF-1.8");
        }
    }

    void put_all_values() {
        const std::string dataset = d_answer.selection().get_dataset_name();
        for (Job& j : d_jobs) {
            put_values(j, dataset, d_answer.limits());
            d_answer.limits().check_deadline();
        }
    }

    std::string unfit(BaseType* v) {
        if (!selected(v, d_all)) return "";
        if (Constructor* c = dynamic_cast<Constructor*>(v)) {
            for (Vars_iter i = c->var_begin(); i != c->var_end(); ++i) {
                const std::string w = unfit(*i);
                if (!w.empty()) return w;
            }
            return "";
        }
        if (Grid* g = dynamic_cast<Grid*>(v)) return g->array_var() ? unfit(g->array_var()) : "";
        const Type t = v->is_vector_type() ? static_cast<Array*>(v)->var()->type() : v->type();
        if (t == vorn_byte_c || t == vorn_uint16_c || t == vorn_uint32_c)
            return "'" + v->name() + "', of the unsigned type " + type_name(t);
        const std::string orig = original_type(v);
        if (orig == "Int64" || orig == "UInt64") return "'" + v->name() + "', a 64-bit integer";
        return "";
    }

    nc_type type_of(Type t, BaseType* v) {
        const std::string orig = original_type(v);
        switch (t) {
        case vorn_byte_c: return NC_UBYTE;
        case vorn_int16_c: return orig == "Int8" ? NC_BYTE : NC_SHORT;
        case vorn_uint16_c: return NC_USHORT;
        case vorn_int32_c: return NC_INT;
        case vorn_uint32_c: return NC_UINT;
        case vorn_float32_c: return NC_FLOAT;
        case vorn_float64_c:
            if ((d_enhanced || d_cdf5) && orig == "Int64") return NC_INT64;
            if ((d_enhanced || d_cdf5) && orig == "UInt64") return NC_UINT64;
            return NC_DOUBLE;
        case vorn_str_c:
        case vorn_url_c: return d_enhanced ? NC_STRING : NC_CHAR;
        default: throw Error(unknown_error, "'" + v->name() + "' is of a type a netCDF file does not hold here.");
        }
    }

    // A dimension of this name and size, made when there is none.
    int dimension(const std::string& wanted, int size, std::string* made_name = nullptr) {
        std::string name = wanted;
        for (int k = 2;; ++k) {
            auto d = d_dims.find(name);
            if (d == d_dims.end()) break;
            if (d->second.first == size) {
                if (made_name) *made_name = name;
                return d->second.second;
            }
            name = wanted + "_" + std::to_string(k);
        }
        // Sizes are known when dimensions are defined (sequences are read
        // first), so every dimension is fixed but one of no elements, which
        // netCDF can only declare unlimited. Enhanced netCDF-4 files take
        // several of those; the classic model one, which then stands for
        // each empty dimension: with no records, it has every shape they need.
        if (size == 0 && !d_enhanced && d_empty_dim >= 0) {
            if (made_name) *made_name = d_empty_dim_name;
            return d_empty_dim;
        }
        int id = -1;
        const size_t length = size > 0 && name == d_record_dim ? NC_UNLIMITED : static_cast<size_t>(size);
        nc("defining the dimension " + name, [&] { return nc_def_dim(d_root, name.c_str(), length, &id); });
        d_dims[name] = {size, id};
        if (size == 0 && d_empty_dim < 0) {
            d_empty_dim = id;
            d_empty_dim_name = name;
        }
        if (made_name) *made_name = name;
        return id;
    }

    // A name not yet used by a variable of the group.
    std::string fresh_name(int grp, const std::string& wanted) {
        std::set<std::string>& used = d_names[grp];
        std::string name = wanted;
        for (int k = 2; used.count(name); ++k) name = wanted + "_" + std::to_string(k);
        used.insert(name);
        return name;
    }

    void put_text_attribute(int grp, int varid, const std::string& name, const std::string& text) {
        nc("the attribute " + name,
           [&] { return nc_put_att_text(grp, varid, name.c_str(), text.size(), text.data()); });
    }

    // One attribute of a table, converted to its netCDF type (a variable's
    // _FillValue to the variable's type).
    void put_attribute(int grp, int varid, const std::string& name, const std::string& type,
                       const std::vector<std::string>& values, nc_type var_type) {
        if (name == "zezavu_original_type") return;
        if (type == "String" || type == "Url" || type == "OtherXML") {
            std::vector<std::string> texts;
            for (const std::string& v : values) texts.push_back(unquoted(v));
            if (texts.size() == 1 || !d_enhanced) {
                std::string joined;
                for (size_t i = 0; i < texts.size(); ++i) joined += (i ? "\n" : "") + texts[i];
                put_text_attribute(grp, varid, name, joined);
            }
            else {
                std::vector<const char*> p;
                for (const std::string& t : texts) p.push_back(t.c_str());
                nc("the attribute " + name,
                   [&] { return nc_put_att_string(grp, varid, name.c_str(), p.size(), p.data()); });
            }
            return;
        }
        std::vector<double> numbers;
        for (const std::string& v : values) numbers.push_back(strtod(v.c_str(), nullptr));
        nc_type t = type == "Byte" ? NC_UBYTE : type == "Int16" ? NC_SHORT : type == "UInt16" ? NC_USHORT
                  : type == "Int32" ? NC_INT : type == "UInt32" ? NC_UINT : type == "Float32" ? NC_FLOAT : NC_DOUBLE;
        if (name == "_FillValue" && var_type != NC_NAT) {
            if (var_type == NC_CHAR || var_type == NC_STRING) return;
            t = var_type;
            numbers.resize(1);
        }
        // A variable served wider than stored (signed bytes, 64-bit
        // integers): its attributes of the served type go back to the stored one.
        if ((var_type == NC_BYTE && t == NC_SHORT) ||
            ((var_type == NC_INT64 || var_type == NC_UINT64) && t == NC_DOUBLE))
            t = var_type;
        // The classic model has no unsigned attributes: the next wider signed type holds them.
        if (!d_enhanced && !d_cdf5) t = t == NC_UBYTE ? NC_SHORT : t == NC_USHORT ? NC_INT : t == NC_UINT ? NC_DOUBLE : t;
        nc("the attribute " + name, [&] {
            return nc_put_att_double(grp, varid, name.c_str(), t, numbers.size(), numbers.data());
        });
    }

    void attributes(int grp, int varid, AttrTable& table, const std::string& prefix, nc_type var_type,
                    std::set<std::string>* done = nullptr) {
        for (AttrTable::Attr_iter a = table.attr_begin(); a != table.attr_end(); ++a) {
            const std::string name = prefix + table.get_name(a);
            if (table.is_container(a)) {
                attributes(grp, varid, *table.get_attr_table(a), name + ".", var_type, done);
                continue;
            }
            if (done && !done->insert(name).second) continue;
            std::vector<std::string>* values = table.get_attr_vector(a);
            if (values) put_attribute(grp, varid, name, table.get_type(a), *values, var_type);
        }
    }

    // The file's history: a line saying when, by what and for which
    // request it was written, before the source's own history, newest
    // first as CF keeps it.
    std::string history() const {
        char when[32];
        const time_t now = time(nullptr);
        struct tm utc;
        gmtime_r(&now, &utc);
        strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &utc);
        std::string version = server_version();
        const size_t slash = version.find('/');
        if (slash != std::string::npos) version[slash] = ' ';
        std::string text = std::string(when) + " " + version + ": " + d_options.request;
        AttrTable& globals = *d_answer.dataset().dds->get_attr_table();
        for (AttrTable* t : {&globals, globals.find_container("NC_GLOBAL")}) {
            const std::vector<std::string>* old = t ? t->get_attr_vector("history") : nullptr;
            if (!old) continue;
            for (const std::string& line : *old) text += "\n" + unquoted(line);
            break;
        }
        return text;
    }

    void global_attributes(AttrTable& table) {
        for (AttrTable::Attr_iter a = table.attr_begin(); a != table.attr_end(); ++a) {
            const std::string name = table.get_name(a);
            if (name == "Conventions") d_has_conventions = true;
            // history() writes it after the line of this file.
            if (name == "history" && !d_options.request.empty()) continue;
            if (table.is_container(a)) {
                AttrTable& t = *table.get_attr_table(a);
                if (t.get_attr_vector("Conventions")) d_has_conventions = true;
                std::set<std::string> written;
                if (!d_options.request.empty()) written.insert("history");
                attributes(d_root, NC_GLOBAL, t, name == "NC_GLOBAL" ? "" : name + ".", NC_NAT, &written);
            }
            else if (std::vector<std::string>* values = table.get_attr_vector(a)) {
                put_attribute(d_root, NC_GLOBAL, name, table.get_type(a), *values, NC_NAT);
            }
        }
    }

    // Strings are of variable length, which HDF5 does not compress.
    void deflate(int grp, int varid, bool has_dims, nc_type type) {
        if (!has_dims || d_classic || d_options.deflate <= 0 || type == NC_STRING) return;
        nc("compression", [&] { return nc_def_var_deflate(grp, varid, 1, 1, d_options.deflate); });
    }

    void define(BaseType* v, int grp, const std::string& prefix) {
        if (Grid* g = dynamic_cast<Grid*>(v)) {
            Array* a = dynamic_cast<Array*>(g->array_var());
            // Maps first, so that their dimensions carry their names.
            std::vector<std::string> dim_names;
            for (Map_iter m = g->map_begin(); m != g->map_end(); ++m) {
                Array& map = static_cast<Array&>(**m);
                std::string dname;
                dimension(map.name(), map.dimension_size(map.dim_begin(), true), &dname);
                dim_names.push_back(dname);
                if (selected(&map, d_all) && !d_names[grp].count(prefix + dname))
                    define_array(map, grp, prefix, nullptr, &dim_names.back(), prefix + dname);
            }
            if (a && selected(a, d_all)) define_array(*a, grp, prefix, &g->get_attr_table(), nullptr, "", &dim_names);
            return;
        }
        if (Array* a = dynamic_cast<Array*>(v)) {
            if (!a->var() || !a->var()->is_simple_type())
                throw Error(unknown_error, "'" + a->name() + "' is an array of constructed values, which this server does not write as netCDF.");
            if (a->dimensions() == 1 && a->dimension_name(a->dim_begin()) == a->name()) {
                // A coordinate variable, perhaps written already as a grid's map.
                std::string dname;
                dimension(a->name(), a->dimension_size(a->dim_begin(), true), &dname);
                if (!d_names[grp].count(prefix + dname)) define_array(*a, grp, prefix, nullptr, &dname, prefix + dname);
                return;
            }
            define_array(*a, grp, prefix, nullptr, nullptr, "");
            return;
        }
        if (Sequence* s = dynamic_cast<Sequence*>(v)) {
            define_sequence(*s, grp, prefix);
            return;
        }
        if (Structure* st = dynamic_cast<Structure*>(v)) {
            int inner = grp;
            std::string inner_prefix = prefix + st->name() + ".";
            if (d_enhanced) {
                const std::string name = fresh_name(grp, st->name());
                nc("the group " + name, [&] { return nc_def_grp(grp, name.c_str(), &inner); });
                inner_prefix = "";
                attributes(inner, NC_GLOBAL, st->get_attr_table(), "", NC_NAT);
            }
            else {
                attributes(d_root, NC_GLOBAL, st->get_attr_table(), prefix + st->name() + ".", NC_NAT);
            }
            for (Vars_iter i = st->var_begin(); i != st->var_end(); ++i)
                if (selected(*i, d_all)) define(*i, inner, inner_prefix);
            return;
        }
        define_scalar(v, grp, prefix);
    }

    // Strings of a classic file are chars along a dimension of the longest one's length.
    int strlen_dimension(const std::string& var, size_t longest) {
        return dimension(var + "_strlen", static_cast<int>(std::max<size_t>(1, longest)));
    }

    void define_array(Array& a, int grp, const std::string& prefix, AttrTable* grid_attrs, const std::string* only_dim,
                      const std::string& forced_name, const std::vector<std::string>* map_dims = nullptr) {
        std::vector<int> dims;
        int k = 0;
        for (Dim_iter d = a.dim_begin(); d != a.dim_end(); ++d, ++k) {
            std::string name = a.dimension_name(d);
            if (map_dims && k < static_cast<int>(map_dims->size())) {
                // The grid's map made this dimension already, perhaps renamed.
                name = (*map_dims)[k];
            }
            else if (only_dim) {
                name = *only_dim;
            }
            if (name.empty()) name = a.name() + "_dim" + std::to_string(k);
            dims.push_back(dimension(name, a.dimension_size(d, true)));
        }
        Job j;
        j.grp = grp;
        j.array = &a;
        j.type = type_of(a.var()->type(), &a);
        if (j.type == NC_CHAR) {
            if (!a.read_p()) a.read(d_answer.selection().get_dataset_name());
            std::vector<std::string> s;
            a.value(s);
            size_t longest = 0;
            for (const std::string& x : s) longest = std::max(longest, x.size());
            j.strlen = std::max<size_t>(1, longest);
            dims.push_back(strlen_dimension(prefix + a.name(), longest));
        }
        const std::string name = forced_name.empty() ? fresh_name(grp, prefix + a.name()) : fresh_name(grp, forced_name);
        nc("the variable " + name,
           [&] { return nc_def_var(grp, name.c_str(), j.type, static_cast<int>(dims.size()), dims.data(), &j.varid); });
        std::set<std::string> done;
        attributes(grp, j.varid, a.get_attr_table(), "", j.type, &done);
        if (grid_attrs) attributes(grp, j.varid, *grid_attrs, "", j.type, &done);
        deflate(grp, j.varid, !dims.empty(), j.type);
        d_jobs.push_back(std::move(j));
    }

    void define_scalar(BaseType* v, int grp, const std::string& prefix) {
        if (!v->is_simple_type()) throw Error(unknown_error, "'" + v->name() + "' has no netCDF form.");
        Job j;
        j.grp = grp;
        j.scalar = v;
        j.type = type_of(v->type(), v);
        std::vector<int> dims;
        if (j.type == NC_CHAR) {
            if (!v->read_p()) v->read(d_answer.selection().get_dataset_name());
            j.strlen = std::max<size_t>(1, static_cast<Str*>(v)->value().size());
            dims.push_back(strlen_dimension(prefix + v->name(), j.strlen));
        }
        const std::string name = fresh_name(grp, prefix + v->name());
        nc("the variable " + name,
           [&] { return nc_def_var(grp, name.c_str(), j.type, static_cast<int>(dims.size()), dims.data(), &j.varid); });
        attributes(grp, j.varid, v->get_attr_table(), "", j.type);
        d_jobs.push_back(std::move(j));
    }

    // The simple members of a sequence selected, and the one sequence it
    // holds (or null); deeper nesting and other members are refused.
    std::vector<BaseType*> sequence_members(Sequence& s, Sequence** child, bool inner) {
        std::vector<BaseType*> members;
        for (Vars_iter i = s.var_begin(); i != s.var_end(); ++i) {
            if (!selected(*i, d_all)) continue;
            if ((*i)->type() == vorn_sequence_c && !inner && !*child) {
                *child = static_cast<Sequence*>(*i);
                continue;
            }
            if (!(*i)->is_simple_type())
                throw Error(malformed_expression,
                            "The sequence '" + s.name() + "' holds '" + (*i)->name() +
                                "', which this server does not write as netCDF (one sequence inside another is "
                                "the most it writes); ask for the .csv form (a row per innermost row) or leave '" +
                                (*i)->name() + "' out.");
            members.push_back(*i);
        }
        return members;
    }

    static void gather(const BaseTypeRow& row, const std::vector<BaseType*>& members,
                       std::vector<std::shared_ptr<Column>>& columns) {
        for (size_t k = 0; k < members.size(); ++k) {
            BaseType* value = nullptr;
            for (BaseType* x : row)
                if (x && x->name() == members[k]->name()) value = x;
            Column& c = *columns[k];
            if (c.type == vorn_str_c || c.type == vorn_url_c)
                c.strings.push_back(value ? static_cast<Str*>(value)->value() : std::string());
            else
                c.numbers.push_back(value ? number_of(value) : std::nan(""));
        }
    }

    static std::vector<std::shared_ptr<Column>> columns_for(const std::vector<BaseType*>& members) {
        std::vector<std::shared_ptr<Column>> columns;
        for (BaseType* m : members) {
            auto c = std::make_shared<Column>();
            c->type = m->type();
            columns.push_back(c);
        }
        return columns;
    }

    // A flat sequence is CF point data: a dimension of its rows, a variable
    // per member along it. A sequence holding one sequence is a CF
    // contiguous ragged array: the outer members along the outer rows (the
    // instances), the inner members along all inner rows (the samples) in
    // order, and a count of each instance's samples.
    void define_sequence(Sequence& s, int grp, const std::string& prefix) {
        Sequence* child = nullptr;
        const std::vector<BaseType*> members = sequence_members(s, &child, false);
        std::vector<BaseType*> inner_members;
        if (child) inner_members = sequence_members(*child, &child, true);
        std::vector<std::shared_ptr<Column>> columns = columns_for(members), inner_columns = columns_for(inner_members);
        auto counts = std::make_shared<Column>();
        counts->type = vorn_int32_c;
        const SequenceValues rows = s.value();
        for (BaseTypeRow* row : rows) {
            gather(*row, members, columns);
            if (!child) continue;
            Sequence* inner = nullptr;
            for (BaseType* x : *row)
                if (x && x->type() == vorn_sequence_c) inner = static_cast<Sequence*>(x);
            const SequenceValues inner_rows = inner ? inner->value() : SequenceValues();
            for (BaseTypeRow* r : inner_rows) gather(*r, inner_members, inner_columns);
            counts->numbers.push_back(static_cast<double>(inner_rows.size()));
        }
        // An empty sequence has a dimension with no records (see dimension()).
        const int dim = dimension(prefix + s.name(), static_cast<int>(rows.size()));
        int inner_dim = -1;
        std::string inner_dim_name;
        if (child) {
            double samples = 0;
            for (double n : counts->numbers) samples += n;
            inner_dim = dimension(prefix + child->name(), static_cast<int>(samples), &inner_dim_name);
        }

        // The netCDF names first, as the coordinates attributes give them.
        std::vector<BaseType*> all = members;
        all.insert(all.end(), inner_members.begin(), inner_members.end());
        std::vector<std::string> names;
        std::map<BaseType*, std::string> nc_name;
        for (size_t k = 0; k < all.size(); ++k) {
            const std::string& owner = k < members.size() ? s.name() : child->name();
            std::string wanted = prefix + all[k]->name();
            if (d_names[grp].count(wanted)) wanted = prefix + owner + "." + all[k]->name();
            names.push_back(fresh_name(grp, wanted));
            nc_name[all[k]] = names.back();
        }
        // The CF coordinates among the members, inner ones first.
        BaseType *lat = nullptr, *lon = nullptr, *time = nullptr, *z = nullptr;
        std::vector<BaseType*> search = inner_members;
        search.insert(search.end(), members.begin(), members.end());
        for (BaseType* m : search) {
            const std::string n = lower(m->name());
            std::string units;
            if (std::vector<std::string>* u = m->get_attr_table().get_attr_vector("units"))
                if (!u->empty()) units = lower(unquoted(u->front()));
            BaseType** slot = nullptr;
            if (n == "lat" || n == "latitude" || units == "degrees_north") slot = &lat;
            else if (n == "lon" || n == "longitude" || units == "degrees_east") slot = &lon;
            else if (n == "time" || n == "hour" || units.find(" since ") != std::string::npos) slot = &time;
            else if (n == "depth" || n == "altitude" || n == "z") slot = &z;
            if (slot && !*slot) *slot = m;
        }
        std::string coordinates;
        for (BaseType* c : {time, lat, lon, z})
            if (c) coordinates += (coordinates.empty() ? "" : " ") + nc_name[c];
        if (!child) {
            d_feature = d_feature.empty() ? "point" : d_feature;
        }
        else {
            const bool profile = z && std::find(inner_members.begin(), inner_members.end(), z) != inner_members.end();
            d_feature = profile ? "profile" : "timeSeries";
        }
        for (size_t k = 0; k < all.size(); ++k) {
            const bool outer = k < members.size();
            BaseType* m = all[k];
            Job j;
            j.grp = grp;
            j.column = outer ? columns[k] : inner_columns[k - members.size()];
            j.type = type_of(m->type(), m);
            std::vector<int> dims{outer ? dim : inner_dim};
            if (j.type == NC_CHAR) {
                size_t longest = 0;
                for (const std::string& x : j.column->strings) longest = std::max(longest, x.size());
                j.strlen = std::max<size_t>(1, longest);
                dims.push_back(strlen_dimension(names[k], longest));
            }
            const std::string& name = names[k];
            nc("the variable " + name,
               [&] { return nc_def_var(grp, name.c_str(), j.type, static_cast<int>(dims.size()), dims.data(), &j.varid); });
            AttrTable& at = m->get_attr_table();
            attributes(grp, j.varid, at, "", j.type);
            if (m == lat || m == lon) {
                const bool north = m == lat;
                if (!at.get_attr_vector("units")) put_text_attribute(grp, j.varid, "units", north ? "degrees_north" : "degrees_east");
                if (!at.get_attr_vector("standard_name"))
                    put_text_attribute(grp, j.varid, "standard_name", north ? "latitude" : "longitude");
            }
            else if (m != time && m != z && !coordinates.empty() && !at.get_attr_vector("coordinates") &&
                     (!child || !outer)) {
                put_text_attribute(grp, j.varid, "coordinates", coordinates);
            }
            // The instances' names identify them.
            if (child && outer && k == 0 && j.type == NC_STRING && !at.get_attr_vector("cf_role"))
                put_text_attribute(grp, j.varid, "cf_role", d_feature == "profile" ? "profile_id" : "timeseries_id");
            // A missing number is NaN in a float column; say so to CF readers.
            if ((j.type == NC_DOUBLE || j.type == NC_FLOAT) && !at.get_attr_vector("_FillValue")) {
                const double nan = std::nan("");
                nc("the attribute _FillValue", [&] { return nc_put_att_double(grp, j.varid, "_FillValue", j.type, 1, &nan); });
            }
            deflate(grp, j.varid, true, j.type);
            d_jobs.push_back(std::move(j));
        }
        if (child) {
            Job j;
            j.grp = grp;
            j.column = counts;
            j.type = NC_INT;
            const std::string name = fresh_name(grp, prefix + child->name() + "_row_size");
            nc("the variable " + name, [&] { return nc_def_var(grp, name.c_str(), NC_INT, 1, &dim, &j.varid); });
            put_text_attribute(grp, j.varid, "long_name", "number of " + child->name() + " rows of each " + s.name() + " row");
            put_text_attribute(grp, j.varid, "sample_dimension", inner_dim_name);
            d_jobs.push_back(std::move(j));
        }
    }

    Answer& d_answer;
    FileOptions d_options;
    bool d_all = false, d_classic = false, d_cdf5 = false, d_enhanced = false, d_has_conventions = false;
    int d_version = 0;  // of a classic file: 2 or 5 when asked for, 0 for the least that holds it
    bool d_offsets64 = false;  // the library writes a 64-bit offset file where the version is free
    std::string d_feature;  // the CF featureType of the sequences written
    int d_root = -1;
    std::map<std::string, std::pair<int, int>> d_dims;  // name: size, id
    int d_empty_dim = -1;            // the first dimension of size 0 (unlimited)
    std::string d_record_dim;        // the dimension of a classic file's records, or ""
    std::string d_empty_dim_name;
    std::map<int, std::set<std::string>> d_names;       // group: variable names used
    std::vector<Job> d_jobs;
};

// Our own classic writer's file, streamed.
class ClassicStream : public FileStream {
public:
    ClassicStream(Answer& answer, std::unique_ptr<netcdf::ClassicFile> file) : d_answer(answer), d_file(std::move(file)) {}
    uint64_t length() const override { return d_file->size(); }
    void write_header(std::ostream& out) override { d_file->write_header(out); }
    void write_values(std::ostream& out) override {
        d_file->write_values(out, d_answer.selection().get_dataset_name(), d_answer.limits());
    }

private:
    Answer& d_answer;
    std::unique_ptr<netcdf::ClassicFile> d_file;
};

// A file made whole in memory, sent from there.
class MemoryStream : public FileStream {
public:
    MemoryStream(std::unique_ptr<char, decltype(&free)> bytes, size_t size) : d_bytes(std::move(bytes)), d_size(size) {}
    uint64_t length() const override { return d_size; }
    void write_values(std::ostream& out) override { out.write(d_bytes.get(), static_cast<std::streamsize>(d_size)); }

private:
    std::unique_ptr<char, decltype(&free)> d_bytes;
    size_t d_size;
};

}  // namespace

uint64_t NetcdfFormat::size_of(Answer& answer, const FileOptions& options) const {
    return Writer(answer, options).size();
}

void NetcdfFormat::write(Answer& answer, const FileOptions& options, const std::string& path) const {
    Writer(answer, options).write(path);
}

std::unique_ptr<FileStream> NetcdfFormat::stream(Answer& answer, const FileOptions& options) const {
    Writer w(answer, options);
    if (w.classic()) return std::unique_ptr<FileStream>(new ClassicStream(answer, w.plan_classic()));
    if (w.size() > d_in_memory) return nullptr;
    size_t bytes = 0;
    std::unique_ptr<char, decltype(&free)> memory = w.write_in_memory(bytes);
    return std::unique_ptr<FileStream>(new MemoryStream(std::move(memory), bytes));
}

bool NetcdfFormat::streamed_length(Answer& answer, const FileOptions& options, uint64_t& length) const {
    Writer w(answer, options);
    if (!w.classic()) return false;
    length = w.plan_classic()->size();
    return true;
}

int NetcdfFormat::classic_version(Answer& answer, const FileOptions& options) const {
    Writer w(answer, options);
    return w.classic() ? w.plan_classic()->version() : 0;
}

}  // namespace zezavu_server
