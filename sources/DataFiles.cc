// Data files as datasets: the kind of a file, its sidecar attributes, its
// validators, and the sources that serve named files and folders.
#include "DataFiles.h"
#include "DdsEdits.h"
#include "DateSubscripts.h"
#include "functions/Functions.h"
#include "Ncml.h"
#include "netcdf_lock.h"
#include "Serve.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <list>
#include <mutex>
#include <set>
#include <system_error>

namespace zezavu_server {

using namespace zezavu;
namespace fs = std::filesystem;

std::mutex& netcdf_mutex() {
    static std::mutex m;
    return m;
}

namespace {

std::string base_name(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

// A top-level variable, or a direct member of a structure, sequence or grid,
// of that name; null when none.
BaseType* member(BaseType* v, const std::string& name) {
    if (Grid* g = dynamic_cast<Grid*>(v)) {
        if (g->array_var() && g->array_var()->name() == name) return g->array_var();
        for (Map_iter m = g->map_begin(); m != g->map_end(); ++m)
            if ((*m)->name() == name) return *m;
    }
    else if (Constructor* c = dynamic_cast<Constructor*>(v)) {
        for (Vars_iter m = c->var_begin(); m != c->var_end(); ++m)
            if ((*m)->name() == name) return *m;
    }
    return nullptr;
}

// Puts the attributes of src into dst, each replacing one of the same name.
void replace_into_table(AttrTable& dst, AttrTable& src) {
    for (AttrTable::Attr_iter a = src.attr_begin(); a != src.attr_end(); ++a) {
        const std::string name = src.get_name(a);
        if (src.is_container(a)) {
            if (AttrTable* nested = src.get_attr_table(a)) replace_into_table(container(dst, name), *nested);
        }
        else if (std::vector<std::string>* values = src.get_attr_vector(a)) {
            dst.del_attr(name);
            dst.append_attr(name, src.get_type(a), values);
        }
    }
}

void replace_into_variable(BaseType* v, AttrTable& src) {
    for (AttrTable::Attr_iter a = src.attr_begin(); a != src.attr_end(); ++a) {
        const std::string name = src.get_name(a);
        if (src.is_container(a)) {
            AttrTable* nested = src.get_attr_table(a);
            if (!nested) continue;
            if (BaseType* m = member(v, name))
                replace_into_variable(m, *nested);
            else
                replace_into_table(container(v->get_attr_table(), name), *nested);
        }
        else if (std::vector<std::string>* values = src.get_attr_vector(a)) {
            v->get_attr_table().del_attr(name);
            v->get_attr_table().append_attr(name, src.get_type(a), values);
        }
    }
}

struct FileStamp {
    long long mtime = 0;  // nanoseconds
    long long size = -1;  // -1: no such file
};

FileStamp stamp(const std::string& path) {
    struct stat st;
    FileStamp s;
    if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        s.mtime = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
        s.size = static_cast<long long>(st.st_size);
    }
    return s;
}

std::string http_date(long long mtime_ns) {
    const time_t t = static_cast<time_t>(mtime_ns / 1000000000LL);
    struct tm tm;
    gmtime_r(&t, &tm);
    char buf[64];
    strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return buf;
}

}  // namespace

FileKind data_file_kind(const std::string& path) {
    const std::string base = base_name(path);
    const std::string::size_type dot = base.find_last_of('.');
    if (dot == std::string::npos || dot == 0) return FileKind::none;
    std::string ext = base.substr(dot + 1);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    if (ext == "nc" || ext == "nc4" || ext == "cdf" || ext == "netcdf") return FileKind::netcdf;
    if (ext == "csv") return FileKind::csv;
    if (ext == "ncml" && base != kFolderDefaults) return FileKind::ncml;
    return FileKind::none;
}

void merge_sidecar_das(DDS& dds, const std::string& das_path) {
    DAS das;
    try {
        das.parse(das_path);
    }
    catch (const Error& e) {
        throw Error(cannot_read_file, base_name(das_path) + ": " + e.get_error_message());
    }
    merge_sidecar_das(dds, das);
}

void merge_sidecar_das(DDS& dds, DAS& das) {
    for (AttrTable::Attr_iter a = das.attr_begin(); a != das.attr_end(); ++a) {
        const std::string name = das.get_name(a);
        if (das.is_container(a)) {
            AttrTable* nested = das.get_attr_table(a);
            if (!nested) continue;
            if (BaseType* v = top_level(dds, name))
                replace_into_variable(v, *nested);
            else
                replace_into_table(container(*dds.get_attr_table(), name), *nested);
        }
        else if (std::vector<std::string>* values = das.get_attr_vector(a)) {
            dds.get_attr_table()->del_attr(name);
            dds.get_attr_table()->append_attr(name, das.get_type(a), values);
        }
    }
}

std::string closest_name(const std::vector<std::string>& names, const std::string& name) {
    std::string best;
    size_t best_distance = std::string::npos;
    for (const std::string& n : names) {
        std::vector<size_t> row(n.size() + 1);
        for (size_t j = 0; j <= n.size(); ++j) row[j] = j;
        for (size_t i = 1; i <= name.size(); ++i) {
            size_t diagonal = row[0];
            row[0] = i;
            for (size_t j = 1; j <= n.size(); ++j) {
                const size_t up = row[j];
                row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (name[i - 1] == n[j - 1] ? 0 : 1)});
                diagonal = up;
            }
        }
        size_t d = row[n.size()];
        // "temp" for "temperature": a prefix is a near miss too.
        if (n.compare(0, name.size(), name) == 0 || name.compare(0, n.size(), n) == 0) d = std::min<size_t>(d, 1);
        if (d < best_distance) {
            best_distance = d;
            best = n;
        }
    }
    return best_distance <= std::max<size_t>(2, name.size() / 2) ? best : std::string();
}

namespace {

// The names of the members of v a sidecar may give attributes to.
std::vector<std::string> member_names(BaseType* v) {
    std::vector<std::string> names;
    if (Grid* g = dynamic_cast<Grid*>(v)) {
        if (g->array_var()) names.push_back(g->array_var()->name());
        for (Map_iter m = g->map_begin(); m != g->map_end(); ++m) names.push_back((*m)->name());
    }
    else if (Constructor* c = dynamic_cast<Constructor*>(v)) {
        for (Vars_iter m = c->var_begin(); m != c->var_end(); ++m) names.push_back((*m)->name());
    }
    return names;
}

// names: what name may have meant, and each one's path.
std::string stray(const std::string& path, const std::vector<std::pair<std::string, std::string>>& names,
                  const std::string& name) {
    std::vector<std::string> plain;
    for (const auto& n : names) plain.push_back(n.first);
    const std::string near = closest_name(plain, name);
    std::string hint;
    for (const auto& n : names)
        if (!near.empty() && n.first == near && hint.empty()) hint = " (did you mean " + n.second + "?)";
    return "attributes for '" + path + "', which names no variable of the dataset" + hint;
}

// The containers in src that name no member of the constructor v.
void member_strays(BaseType* v, AttrTable& src, const std::string& path, std::vector<std::string>& out) {
    std::vector<std::pair<std::string, std::string>> names;
    for (const std::string& n : member_names(v)) names.emplace_back(n, path + "." + n);
    if (names.empty()) return;
    for (AttrTable::Attr_iter a = src.attr_begin(); a != src.attr_end(); ++a) {
        AttrTable* nested = src.is_container(a) ? src.get_attr_table(a) : nullptr;
        if (!nested) continue;
        const std::string name = src.get_name(a);
        if (BaseType* m = member(v, name))
            member_strays(m, *nested, path + "." + name, out);
        else
            out.push_back(stray(path + "." + name, names, name));
    }
}

}  // namespace

std::vector<std::string> sidecar_strays(DDS& dds, DAS& das) {
    std::vector<std::string> out;
    // A top-level container may have meant a variable or a member of one.
    std::vector<std::pair<std::string, std::string>> names;
    for (DDS::Vars_iter v = dds.var_begin(); v != dds.var_end(); ++v) names.emplace_back((*v)->name(), (*v)->name());
    for (DDS::Vars_iter v = dds.var_begin(); v != dds.var_end(); ++v)
        for (const std::string& n : member_names(*v)) names.emplace_back(n, (*v)->name() + "." + n);
    for (AttrTable::Attr_iter a = das.attr_begin(); a != das.attr_end(); ++a) {
        AttrTable* nested = das.is_container(a) ? das.get_attr_table(a) : nullptr;
        if (!nested) continue;
        const std::string name = das.get_name(a);
        if (BaseType* v = top_level(dds, name)) {
            member_strays(v, *nested, name, out);
            continue;
        }
        // The dataset's own containers: NC_GLOBAL and its kin.
        const std::string global = "_GLOBAL";
        if (name.size() >= global.size() && name.compare(name.size() - global.size(), global.size(), global) == 0)
            continue;
        if (name == "DODS_EXTRA") continue;
        out.push_back(stray(name, names, name));
    }
    return out;
}

// A classic, 64-bit offset or 64-bit data netCDF file: "CDF" and a version.
static bool starts_with_cdf(int fd) {
    char magic[3] = {0, 0, 0};
    return pread(fd, magic, 3, 0) == 3 && magic[0] == 'C' && magic[1] == 'D' && magic[2] == 'F';
}

static FileStamp stamp_of_stat(const struct stat& st) {
    FileStamp s;
    if (S_ISREG(st.st_mode)) {
        s.mtime = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
        s.size = static_cast<long long>(st.st_size);
    }
    return s;
}

// A file's validator: its size, its sidecar's, and the later of their
// times in nanoseconds, so that a change within a second shows too.
static std::string etag_of(const FileStamp& data, const FileStamp& das, long long other_mtime = 0) {
    char etag[96];
    snprintf(etag, sizeof etag, "\"%llx-%llx-%llx\"", static_cast<unsigned long long>(data.size),
             static_cast<unsigned long long>(das.size + 1),
             static_cast<unsigned long long>(std::max({data.mtime, das.mtime, other_mtime})));
    return etag;
}

namespace {

// Datasets as read from their files, kept while a file and its sidecar keep
// their sizes and times: a request gets a copy of the declarations and
// attributes, never reading the file's metadata again, and netCDF handles
// stay open with them. The least recently used go first past kKept.
class KeptDatasets {
public:
    static constexpr size_t kKept = 64;

    std::shared_ptr<const Dataset> get(const std::string& path, const std::string& name, const std::string& etag) {
        std::lock_guard<std::mutex> l(d_mutex);
        for (auto i = d_kept.begin(); i != d_kept.end(); ++i)
            if (i->path == path && i->name == name && i->etag == etag) {
                d_kept.splice(d_kept.begin(), d_kept, i);
                return d_kept.front().dataset;
            }
        return nullptr;
    }
    // Forgets what was kept of path, so that a changed file is read afresh
    // (and a netCDF-4 file's shared handle, once no request holds it, closes).
    void forget(const std::string& path) {
        std::vector<std::shared_ptr<const Dataset>> gone;  // destroyed outside the lock
        std::lock_guard<std::mutex> l(d_mutex);
        for (auto i = d_kept.begin(); i != d_kept.end();)
            if (i->path == path) {
                gone.push_back(std::move(i->dataset));
                i = d_kept.erase(i);
            }
            else {
                ++i;
            }
    }
    void put(const std::string& path, const std::string& name, const std::string& etag,
             std::shared_ptr<const Dataset> dataset) {
        std::shared_ptr<const Dataset> gone;
        std::lock_guard<std::mutex> l(d_mutex);
        d_kept.push_front({path, name, etag, std::move(dataset)});
        if (d_kept.size() > kKept) {
            gone = std::move(d_kept.back().dataset);
            d_kept.pop_back();
        }
    }

private:
    struct Entry {
        std::string path, name, etag;
        std::shared_ptr<const Dataset> dataset;
    };
    std::mutex d_mutex;
    std::list<Entry> d_kept;
};

KeptDatasets& kept_datasets() {
    static KeptDatasets* const kept = new KeptDatasets;  // never destroyed: handles close at exit
    return *kept;
}

Dataset copy_of(const Dataset& d, const std::string& ce = "") {
    Dataset c;
    c.factory.reset(new BaseTypeFactory);
    c.dds = has_date_subscripts(ce) || reads_coordinates(ce) ? copy_dds(*d.dds, c.factory.get()) : copy_dds_for(*d.dds, c.factory.get(), ce);
    c.has_values = d.has_values;
    c.last_modified = d.last_modified;
    c.etag = d.etag;
    c.size = d.size;
    return c;
}

}  // namespace

Dataset open_data_file(const std::string& path, const std::string& name, const std::vector<std::string>& roots,
                       const std::string& ce) {
    return open_data_file(path, name, roots, ce, Beneath());
}

Dataset open_data_file(const std::string& path, const std::string& name, const std::vector<std::string>& roots,
                       const std::string& ce, const Beneath& beneath, std::vector<NcmlInput>* inputs) {
    Refused why = Refused::no;
    struct stat st;
    const FileFd file = beneath.open(path, &why, &st);
    // A link to outside is, for a client, no file at all.
    if (!file && why != Refused::unreadable) throw Error(no_such_file, name + ": no such file");
    if (!file) throw Error(cannot_read_file, name + ": cannot open the file: " + strerror(errno));
    const FileStamp data = stamp_of_stat(st);
    // The sidecar is opened on every request too, so that one swapped for a
    // link is refused even while the dataset is kept.
    const std::string sidecar_path = path + ".das";
    struct stat das_st;
    const FileFd sidecar = beneath.open(sidecar_path, &why, &das_st);
    if (!sidecar && (why == Refused::outside || why == Refused::unreadable))
        throw Error(cannot_read_file, base_name(sidecar_path) + ": " + reason(why));
    const FileStamp das = sidecar ? stamp_of_stat(das_st) : FileStamp();
    // An aggregation is not kept here: its members may change without it
    // (it keeps what it reads of them itself). Nor is a netCDF-4 file: HDF5
    // locks the files it holds open, and a data manager's program could not
    // write a new version in place while the server kept it.
    const FileKind kind = data_file_kind(path);
    const bool keep = kind == FileKind::csv || (kind == FileKind::netcdf && starts_with_cdf(file.get()));
    const std::string kept_tag = etag_of(data, das);
    if (keep) {
        if (auto kept = kept_datasets().get(path, name, kept_tag)) return copy_of(*kept, ce);
        kept_datasets().forget(path);
    }
    // A sidecar that does not parse fails the dataset, but only once the
    // data file itself is known to read, whose errors say more.
    std::unique_ptr<DAS> attributes;
    std::string sidecar_error;
    if (sidecar) {
        attributes.reset(new DAS);
        try {
            attributes->parse(sidecar.get());
        }
        catch (const Error& e) {
            sidecar_error = base_name(sidecar_path) + ": " + e.get_error_message();
            attributes.reset();
        }
    }
    Dataset ds;
    long long members_mtime = 0;
    std::string members_tag;
    switch (kind) {
        case FileKind::netcdf: ds = open_netcdf(path, name, file.get()); break;
        case FileKind::csv: ds = open_csv(path, name, file.get(), attributes.get()); break;
        case FileKind::ncml: {
            const std::string dir = fs::path(path).parent_path().string();
            ds = open_ncml(path, name, roots.empty() ? std::vector<std::string>{dir.empty() ? "." : dir} : roots,
                           &members_mtime, &members_tag, file.get(), inputs);
            break;
        }
        default: throw Error(cannot_read_file, name + ": neither a netCDF nor a CSV file (by its extension)");
    }
    if (!sidecar_error.empty()) throw Error(cannot_read_file, sidecar_error);
    if (attributes) merge_sidecar_das(*ds.dds, *attributes);
    const long long mtime = std::max({data.mtime, das.mtime, members_mtime});
    ds.last_modified = http_date(mtime);
    ds.etag = etag_of(data, das);
    if (kind == FileKind::ncml) {
        // An aggregation: its members' times and sizes too.
        ds.etag = etag_of(data, das, members_mtime);
        ds.etag.insert(ds.etag.size() - 1, "-" + members_tag);
    }
    ds.size = data.size;
    ds.has_values = true;
    // Kept only when the file did not change while it was read.
    const auto unchanged = [&] {
        struct stat now, das_now;
        return fstat(file.get(), &now) == 0 &&
               etag_of(stamp_of_stat(now), sidecar && fstat(sidecar.get(), &das_now) == 0 ? stamp_of_stat(das_now)
                                                                                          : FileStamp()) == kept_tag;
    };
    if (keep && ds.etag == kept_tag && unchanged()) {
        auto shared = std::make_shared<const Dataset>(std::move(ds));
        kept_datasets().put(path, name, kept_tag, shared);
        return copy_of(*shared, ce);
    }
    return ds;
}

std::string data_file_etag(const std::string& path) {
    const FileStamp data = stamp(path);
    // An aggregation's tag depends on its members: known once it is read.
    if (data.size < 0 || data_file_kind(path) == FileKind::ncml) return "";
    return etag_of(data, stamp(path + ".das"));
}

bool FileSource::validator(const std::string& name, std::string& tag) const {
    tag.clear();
    for (const auto& f : d_files)
        if (f.first == name) {
            tag = data_file_etag(f.second);
            return true;
        }
    return false;
}

FileSource::FileSource(const std::vector<std::string>& paths) {
    std::set<std::string> seen;
    for (const std::string& p : paths) {
        const std::string name = base_name(p);
        if (data_file_kind(p) == FileKind::none)
            throw Error(cannot_read_file, p + ": neither a netCDF file (.nc, .nc4, .cdf, .netcdf) nor a CSV file (.csv)");
        if (!seen.insert(name).second) throw Error(cannot_read_file, p + ": a second file named " + name);
        d_files.emplace_back(name, p);
    }
}

std::vector<std::string> FileSource::names() const {
    std::vector<std::string> out;
    for (const auto& f : d_files) out.push_back(f.first);
    return out;
}

Dataset FileSource::open(const std::string& name) const { return open_for(name, ""); }

Dataset FileSource::open_for(const std::string& name, const std::string& ce) const {
    for (const auto& f : d_files)
        if (f.first == name) return open_data_file(f.second, name, {}, ce);
    throw Error(no_such_file, "No such dataset: " + name);
}

std::string FileSource::file_of(const std::string& name) const {
    for (const auto& f : d_files)
        if (f.first == name) return f.second;
    return "";
}

int FileSource::open_file(const std::string& name) const {
    const std::string path = file_of(name);
    return path.empty() ? -1 : Beneath().open(path).release();
}

}  // namespace zezavu_server
