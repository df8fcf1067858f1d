// Member files of NcML datasets: open handles reused, shapes and
// coordinates kept.
#include "ncml/Members.h"

#include "DataFiles.h"
#include "Ncml.h"
#include "ncml/Parse.h"

#include <unistd.h>

#include <algorithm>

namespace zezavu_server {
namespace ncml {

using namespace zezavu;

namespace {

// Returns the attribute's text with one pair of enclosing double quotes removed, since String
// attributes are stored quoted: a stored "\"days since 2000-01-01\"" comes back as days since
// 2000-01-01. A value shorter than two characters, or one not wrapped in quotes on both ends, is
// returned as it is.
std::string text_attribute(BaseType* v, const std::string& name) {
    std::string s = v->get_attr_table().get_attr(name);
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
    return s;
}

// The units, calendar and bounds are read from v itself, before stepping into a grid's array, so a
// grid's own attributes count. A null v, or a grid with no array, yields an empty shape. A
// variable that is neither an array nor simple keeps the null type and has no dimensions.
VarShape shape_of(BaseType* v) {
    VarShape s;
    if (!v) return s;
    s.units = text_attribute(v, "units");
    s.calendar = text_attribute(v, "calendar");
    s.bounds = text_attribute(v, "bounds");
    v = data_part(v);
    if (!v) return s;
    if (Array* a = dynamic_cast<Array*>(v)) {
        // An array without a template variable is given the null type.
        s.type = a->var() ? a->var()->type() : vorn_null_c;
        for (Array::Dim_iter d = a->dim_begin(); d != a->dim_end(); ++d) s.dims.emplace_back(d->name, d->size);
    }
    else if (v->is_simple_type()) {
        s.type = v->type();
    }
    return s;
}

}  // namespace

// Any type not listed here, strings included, is not a number.
bool is_number_type(Type t) {
    switch (t) {
        case vorn_byte_c: case vorn_int16_c: case vorn_uint16_c: case vorn_int32_c: case vorn_uint32_c:
        case vorn_float32_c: case vorn_float64_c: return true;
        default: return false;
    }
}

// For example, type Float32 with dimensions (time, 2) and (x, 3) gives "Float32[time = 2][x = 3]".
std::string describe(const VarShape& s) {
    std::string out = type_name(s.type);
    for (const auto& d : s.dims) out += "[" + d.first + " = " + std::to_string(d.second) + "]";
    return out;
}

// A null v is returned as null, because the dynamic_cast fails and v comes back unchanged.
BaseType* data_part(BaseType* v) {
    if (Grid* g = dynamic_cast<Grid*>(v)) return g->array_var();
    return v;
}

Members& Members::get() {
    // Never destroyed: the handles it holds must not be closed after the
    // netCDF library has shut down at exit.
    static Members* m = new Members;
    return *m;
}

// A limit of 0 is raised to 1. Files over the new limit are closed at once, the least recently
// used first.
void Members::set_limit(size_t n) {
    std::lock_guard<std::mutex> lock(d_mutex);
    d_limit = std::max<size_t>(1, n);
    trim_open();
}

// The stamp is taken before the lock. Opening then happens under d_mutex, so concurrent callers
// wait for one another. A kept entry is reused only while its dataset is still alive and its stamp
// matches the file's current one.
std::shared_ptr<const Dataset> Members::dataset(const std::string& path, const std::string& label,
                                                const Beneath& beneath, bool* is_classic) {
    const Stamp s = stamp_of(path);
    if (s.size < 0) throw Error(cannot_read_file, label + ": no such file");
    std::lock_guard<std::mutex> lock(d_mutex);
    auto it = d_open.find(path);
    if (it != d_open.end()) {
        // Classic entries hold a strong reference. NetCDF-4 entries hold only a weak one, which
        // expires once every caller has released the dataset.
        std::shared_ptr<const Dataset> ds = it->second.ds ? it->second.ds : it->second.weak.lock();
        if (ds && it->second.stamp == s) {
            d_lru.splice(d_lru.begin(), d_lru, it->second.lru);
            if (is_classic) *is_classic = it->second.classic;
            return ds;
        }
        // A stale or expired entry is removed from both the list and the map, which keeps them in
        // step.
        d_lru.erase(it->second.lru);
        d_open.erase(it);
    }
    Refused why = Refused::no;
    const FileFd file = beneath.open(path, &why);
    if (!file) throw Error(cannot_read_file, label + ": " + reason(why));
    char magic[3] = {0, 0, 0};
    // A short read, or a file that does not begin with the bytes CDF, counts as not classic.
    const bool classic = pread(file.get(), magic, 3, 0) == 3 && magic[0] == 'C' && magic[1] == 'D' && magic[2] == 'F';
    auto ds = std::make_shared<const Dataset>(open_netcdf(path, label, file.get()));
    // The stored iterator stays valid while other list nodes are spliced or erased, which
    // std::list guarantees.
    d_lru.push_front(path);
    // HDF5 locks the files it has open against writers, so a netCDF-4
    // file is held only while requests read it, lest a data manager
    // rewriting it in place be refused; classic files stay open.
    if (classic)
        d_open[path] = Open{s, ds, {}, d_lru.begin(), true};
    else
        d_open[path] = Open{s, nullptr, ds, d_lru.begin(), false};
    // The new entry sits at the front and the limit is at least 1, so trimming cannot evict it. An
    // evicted dataset stays open for as long as any caller still holds it.
    trim_open();
    if (is_classic) *is_classic = classic;
    return ds;
}

std::shared_ptr<const Shape> Members::shape(const std::string& path, const std::string& label, const Beneath& beneath) {
    return shape_entry(path, label, beneath);
}

// Only the pool's references are dropped. Datasets that callers still hold stay open until those
// callers release them.
void Members::forget() {
    std::lock_guard<std::mutex> lock(d_mutex);
    d_open.clear();
    d_lru.clear();
    d_shapes.clear();
}

// Results are kept per dimension, null ones included, so a dimension without a usable coordinate
// variable is not looked up again. The read runs outside the lock, so two threads may both read
// it, and the later store wins.
std::shared_ptr<const std::vector<char>> Members::coords(const std::string& path, const std::string& label,
                                                        const Beneath& beneath, const std::string& dim) {
    std::shared_ptr<Shape> s = shape_entry(path, label, beneath);
    {
        std::lock_guard<std::mutex> lock(d_mutex);
        auto c = s->coords.find(dim);
        if (c != s->coords.end()) return c->second;
    }
    std::shared_ptr<const std::vector<char>> values;
    std::unique_ptr<BaseType> v = variable(path, label, beneath, dim);
    Array* a = dynamic_cast<Array*>(v.get());
    if (a && a->dimensions() == 1 && a->var() && is_number_type(a->var()->type())) {
        a->read(label);
        // The buffer is the variable's width in bytes. For a zero-length variable it stays empty
        // and buf2val is not called.
        auto bytes = std::make_shared<std::vector<char>>(static_cast<size_t>(a->width()));
        void* p = bytes->data();
        if (!bytes->empty()) a->buf2val(&p);
        values = bytes;
    }
    std::lock_guard<std::mutex> lock(d_mutex);
    s->coords[dim] = values;
    return values;
}

// The result is a copy, so the caller's reads and constraints leave the pooled dataset's DDS
// untouched.
std::unique_ptr<BaseType> Members::variable(const std::string& path, const std::string& label,
                                            const Beneath& beneath, const std::string& name) {
    std::shared_ptr<const Dataset> ds = dataset(path, label, beneath);
    BaseType* v = data_part(top_level(*ds->dds, name));
    if (!v) throw Error(cannot_read_file, label + ": has no variable '" + name + "' (any more)");
    return std::unique_ptr<BaseType>(v->ptr_duplicate());
}

// The returned Shape is not const so that coords() can fill in its coordinate map, which it does
// under d_mutex. The stamp is taken before the file is opened, and the shape records it.
std::shared_ptr<Shape> Members::shape_entry(const std::string& path, const std::string& label, const Beneath& beneath) {
    const Stamp s = stamp_of(path);
    {
        std::lock_guard<std::mutex> lock(d_mutex);
        auto it = d_shapes.find(path);
        if (it != d_shapes.end() && it->second->stamp == s) return it->second;
    }
    bool classic = false;
    std::shared_ptr<const Dataset> ds = dataset(path, label, beneath, &classic);
    auto shape = std::make_shared<Shape>();
    shape->stamp = s;
    shape->classic = classic;
    for (DDS::Vars_iter v = ds->dds->var_begin(); v != ds->dds->var_end(); ++v)
        shape->vars[(*v)->name()] = shape_of(*v);
    std::lock_guard<std::mutex> lock(d_mutex);
    // Bounded: past this many files (a few KiB each) all are read again.
    if (d_shapes.size() >= kMaxShapes) d_shapes.clear();
    d_shapes[path] = shape;
    return shape;
}

// Both callers hold d_mutex when they call this. It erases from the back of d_lru, where the least
// recently used paths sit.
void Members::trim_open() {
    while (d_open.size() > d_limit) {
        d_open.erase(d_lru.back());
        d_lru.pop_back();
    }
}

}  // namespace ncml

void set_ncml_open_files(size_t n) { ncml::Members::get().set_limit(n); }

// The pool is cleared only after recheck_ncml has run.
void forget_ncml_members() {
    recheck_ncml();
    ncml::Members::get().forget();
}

}  // namespace zezavu_server
