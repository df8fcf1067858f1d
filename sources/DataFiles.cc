// Data files as datasets: the kind of a file, its sidecar attributes, its
// validators, and the sources that serve named files and folders.
#include "DataFiles.h"
#include "Ncml.h"
#include "netcdf_lock.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <filesystem>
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

Dataset open_data_file(const std::string& path, const std::string& name, const std::vector<std::string>& roots) {
    const FileStamp data = stamp(path);
    if (data.size < 0) throw Error(no_such_file, name + ": no such file");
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
    char etag[96];
    snprintf(etag, sizeof etag, "\"%llx-%llx-%llx%s%s\"", static_cast<unsigned long long>(data.size),
             static_cast<unsigned long long>(das.size + 1), static_cast<unsigned long long>(mtime),
             members_tag.empty() ? "" : "-", members_tag.c_str());
    ds.etag = etag;
    ds.has_values = true;
    return ds;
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

Dataset FileSource::open(const std::string& name) const {
    for (const auto& f : d_files)
        if (f.first == name) return open_data_file(f.second, name);
    throw Error(no_such_file, "No such dataset: " + name);
}

FolderSource::FolderSource(const std::vector<std::string>& folders, Log log)
    : d_folders(folders), d_log(log ? std::move(log) : Log(default_log)) {}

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

// The dataset of a file found below root, with its folder defaults.
Dataset open_in_folder(const std::string& path, const std::string& name, const std::string& root,
                       const std::vector<std::string>& roots) {
    Dataset ds = open_data_file(path, name, roots);
    const std::string tag = apply_folder_defaults(*ds.dds, path, root);
    if (!tag.empty() && ds.etag.size() >= 2) ds.etag.insert(ds.etag.size() - 1, "-" + tag);
    return ds;
}

}  // namespace

std::vector<std::string> FolderSource::rescan() const {
    recheck_ncml();
    std::map<std::string, Entry> found;
    for (const std::string& folder : d_folders) {
        std::error_code ec;
        fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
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
                open_in_folder(f.second.path, f.first, f.second.root, d_folders);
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

Dataset FolderSource::open(const std::string& name) const {
    std::string path, root;
    {
        std::lock_guard<std::mutex> lock(d_mutex);
        auto e = d_entries.find(name);
        if (e == d_entries.end()) {
            rescan();
            e = d_entries.find(name);
        }
        if (e == d_entries.end()) throw Error(no_such_file, "No such dataset: " + name);
        path = e->second.path;
        root = e->second.root;
    }
    return open_in_folder(path, name, root, d_folders);
}

}  // namespace zezavu_server
