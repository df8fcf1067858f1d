// Data files as datasets: the kind of a file, its sidecar attributes, its
// validators, and the sources that serve named files and folders.
#include "DataFiles.h"
#include "Ncml.h"
#include "netcdf_lock.h"
#include "Serve.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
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

BaseType* top_level(DDS& dds, const std::string& name) {
    for (DDS::Vars_iter v = dds.var_begin(); v != dds.var_end(); ++v)
        if ((*v)->name() == name) return *v;
    return nullptr;
}

// The container name of table into, made when missing.
AttrTable& container(AttrTable& into, const std::string& name) {
    AttrTable* at = into.simple_find_container(name);
    return at ? *at : *into.append_container(name);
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

void default_log(const std::string& line) { fprintf(stderr, "zezavu: %s\n", line.c_str()); }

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

// A file's validator: its size, its sidecar's, and the later of their
// times in nanoseconds, so that a change within a second shows too.
// A classic, 64-bit offset or 64-bit data netCDF file: "CDF" and a version.
static bool starts_with_cdf(const std::string& path) {
    char magic[3] = {0, 0, 0};
    std::ifstream in(path, std::ios::binary);
    return in.read(magic, 3) && magic[0] == 'C' && magic[1] == 'D' && magic[2] == 'F';
}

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
    c.dds = copy_dds_for(*d.dds, c.factory.get(), ce);
    c.has_values = d.has_values;
    c.last_modified = d.last_modified;
    c.etag = d.etag;
    c.size = d.size;
    return c;
}

}  // namespace

Dataset open_data_file(const std::string& path, const std::string& name, const std::vector<std::string>& roots,
                       const std::string& ce) {
    const FileStamp data = stamp(path);
    if (data.size < 0) throw Error(no_such_file, name + ": no such file");
    // An aggregation is not kept here: its members may change without it
    // (it keeps what it reads of them itself). Nor is a netCDF-4 file: HDF5
    // locks the files it holds open, and a data manager's program could not
    // write a new version in place while the server kept it.
    const bool keep = data_file_kind(path) == FileKind::csv ||
                      (data_file_kind(path) == FileKind::netcdf && starts_with_cdf(path));
    const std::string kept_tag = etag_of(data, stamp(path + ".das"));
    if (keep) {
        if (auto kept = kept_datasets().get(path, name, kept_tag)) return copy_of(*kept, ce);
        kept_datasets().forget(path);
    }
    Dataset ds;
    long long members_mtime = 0;
    std::string members_tag;
    switch (data_file_kind(path)) {
        case FileKind::netcdf: ds = open_netcdf(path, name); break;
        case FileKind::csv: ds = open_csv(path, name); break;
        case FileKind::ncml: {
            const std::string dir = fs::path(path).parent_path().string();
            ds = open_ncml(path, name, roots.empty() ? std::vector<std::string>{dir.empty() ? "." : dir} : roots,
                           &members_mtime, &members_tag);
            break;
        }
        default: throw Error(cannot_read_file, name + ": neither a netCDF nor a CSV file (by its extension)");
    }
    const std::string sidecar = path + ".das";
    const FileStamp das = stamp(sidecar);
    if (das.size >= 0) merge_sidecar_das(*ds.dds, sidecar);
    const long long mtime = std::max({data.mtime, das.mtime, members_mtime});
    ds.last_modified = http_date(mtime);
    ds.etag = etag_of(data, das);
    if (data_file_kind(path) == FileKind::ncml) {
        // An aggregation: its members' times and sizes too.
        ds.etag = etag_of(data, das, members_mtime);
        ds.etag.insert(ds.etag.size() - 1, "-" + members_tag);
    }
    ds.size = data.size;
    ds.has_values = true;
    // Kept only when the file did not change while it was read.
    if (keep && ds.etag == kept_tag && data_file_etag(path) == kept_tag) {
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

FolderSource::FolderSource(const std::vector<std::string>& folders, Log log, const FolderOptions& options)
    : d_folders(folders), d_log(log ? std::move(log) : Log(default_log)), d_options(options) {}

namespace {

// The sizes and times of the folder defaults that apply to path, summed.
FileStamp defaults_stamp(const std::string& path, const std::string& root) {
    FileStamp sum;
    sum.size = 0;
    const fs::path rootp = fs::path(root).lexically_normal();
    for (fs::path dir = fs::path(path).parent_path().lexically_normal();; dir = dir.parent_path()) {
        const FileStamp s = stamp((dir / kFolderDefaults).string());
        if (s.size >= 0) {
            sum.size += s.size + 1;
            sum.mtime = std::max(sum.mtime, s.mtime);
        }
        if (dir == rootp || !dir.has_relative_path() || dir.lexically_relative(rootp).empty() ||
            *dir.lexically_relative(rootp).begin() == "..")
            break;
    }
    return sum;
}

// The dataset of a file found below root, with its folder defaults. Where
// defaults apply the whole dataset is copied: they may name any variable.
Dataset open_in_folder(const std::string& path, const std::string& name, const std::string& root,
                       const std::vector<std::string>& roots, const std::string& ce) {
    Dataset ds = open_data_file(path, name, roots, ce.empty() || defaults_stamp(path, root).size > 0 ? "" : ce);
    const std::string tag = apply_folder_defaults(*ds.dds, path, root);
    if (!tag.empty() && ds.etag.size() >= 2) ds.etag.insert(ds.etag.size() - 1, "-" + tag);
    return ds;
}

}  // namespace

std::vector<std::string> FolderSource::rescan() const {
    ++d_rescans;
    recheck_ncml();
    std::map<std::string, Entry> found;
    // Where links may lead, and the folders walked so far (by their real
    // paths), so that a link to a parent folder makes no loop.
    std::vector<fs::path> roots;
    for (const std::string& folder : d_folders) {
        std::error_code ec;
        const fs::path real = fs::canonical(folder, ec);
        if (!ec) roots.push_back(real);
    }
    auto within = [&roots](const fs::path& real) {
        for (const fs::path& r : roots) {
            const fs::path rel = real.lexically_relative(r);
            if (!rel.empty() && *rel.begin() != "..") return true;
        }
        return false;
    };
    std::set<fs::path> walked;
    for (const std::string& folder : d_folders) {
        std::error_code ec;
        walked.insert(fs::canonical(folder, ec));
        fs::recursive_directory_iterator it(
            folder, fs::directory_options::skip_permission_denied | fs::directory_options::follow_directory_symlink,
            ec),
            end;
        if (ec) {
            d_log(folder + ": cannot read the folder: " + ec.message());
            continue;
        }
        for (; it != end; it.increment(ec)) {
            if (ec) {
                d_log(folder + ": " + ec.message());
                break;
            }
            const fs::path& p = it->path();
            if (p.filename().string().compare(0, 1, ".") == 0) {
                if (it->is_directory(ec)) it.disable_recursion_pending();
                continue;
            }
            if (it->is_symlink(ec)) {
                const fs::path real = fs::canonical(p, ec);
                if (ec || (!d_options.follow_links && !within(real))) {
                    if (it->is_directory(ec)) it.disable_recursion_pending();
                    if (d_links_reported.insert(p.string()).second)
                        d_log(p.string() + ": left out: a link to outside the served folders");
                    continue;
                }
            }
            if (it->is_directory(ec)) {
                if (!walked.insert(fs::canonical(p, ec)).second) it.disable_recursion_pending();
                continue;
            }
            if (!it->is_regular_file(ec) || data_file_kind(p.string()) == FileKind::none) continue;
            const std::string name = p.lexically_relative(folder).generic_string();
            if (found.count(name)) continue;  // an earlier folder has it
            const FileStamp data = stamp(p.string()), das = stamp(p.string() + ".das");
            const FileStamp defaults = defaults_stamp(p.string(), folder);
            Entry e;
            e.path = p.string();
            e.root = folder;
            e.mtime = std::max({data.mtime, das.mtime, defaults.mtime});
            e.size = (data.size * 3 + das.size) * 7 + defaults.size;
            found[name] = e;
        }
    }
    std::vector<std::string> names;
    for (auto& f : found) {
        auto old = d_entries.find(f.first);
        const bool same = old != d_entries.end() && old->second.path == f.second.path &&
                          old->second.mtime == f.second.mtime && old->second.size == f.second.size;
        // An NcML dataset depends on its member files too: it is opened
        // again every time (its members' shapes are kept, so this is cheap).
        if (same && data_file_kind(f.second.path) != FileKind::ncml) {
            f.second.ok = old->second.ok;
            f.second.error = old->second.error;
        }
        else {
            try {
                open_in_folder(f.second.path, f.first, f.second.root, d_folders, "");
                f.second.ok = true;
            }
            catch (const Error& e) {
                f.second.error = e.get_error_message();
                if (!same || old->second.error != f.second.error)
                    d_log(f.second.path + ": left out: " + f.second.error);
            }
        }
        if (f.second.ok) names.push_back(f.first);
    }
    d_entries.swap(found);
    return names;
}

std::vector<std::string> FolderSource::names() const {
    std::lock_guard<std::mutex> lock(d_mutex);
    return rescan();
}

std::vector<std::pair<std::string, std::string>> FolderSource::failing() const {
    std::lock_guard<std::mutex> lock(d_mutex);
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& e : d_entries)
        if (!e.second.ok) out.emplace_back(e.first, e.second.error);
    return out;
}

Dataset FolderSource::open(const std::string& name) const { return open_for(name, ""); }

Dataset FolderSource::open_for(const std::string& name, const std::string& ce) const {
    std::string path, root;
    {
        std::lock_guard<std::mutex> lock(d_mutex);
        auto e = d_entries.find(name);
        const auto now = std::chrono::steady_clock::now();
        if (e == d_entries.end() &&
            now - d_last_unknown >= std::chrono::duration<double>(d_options.rescan_seconds)) {
            d_last_unknown = now;
            rescan();
            e = d_entries.find(name);
        }
        if (e == d_entries.end()) throw Error(no_such_file, "No such dataset: " + name);
        path = e->second.path;
        root = e->second.root;
    }
    return open_in_folder(path, name, root, d_folders, ce);
}

std::string FolderSource::file_of(const std::string& name) const {
    std::lock_guard<std::mutex> lock(d_mutex);
    auto e = d_entries.find(name);
    return e != d_entries.end() && e->second.ok ? e->second.path : "";
}

bool FolderSource::validator(const std::string& name, std::string& tag) const {
    tag.clear();
    std::string path, root;
    {
        std::lock_guard<std::mutex> lock(d_mutex);
        auto e = d_entries.find(name);
        if (e == d_entries.end() || !e->second.ok) return false;
        path = e->second.path;
        root = e->second.root;
    }
    tag = data_file_etag(path);
    // Folder defaults change what the dataset says: their sizes and times
    // make the tag differ from any the file alone had (such a dataset's
    // descriptions are then rendered afresh each time).
    const FileStamp defaults = defaults_stamp(path, root);
    if (!tag.empty() && defaults.size > 0) {
        char more[64];
        snprintf(more, sizeof more, "-d%llx-%llx", static_cast<unsigned long long>(defaults.size),
                 static_cast<unsigned long long>(defaults.mtime));
        tag.insert(tag.size() - 1, more);
    }
    return true;
}

}  // namespace zezavu_server
