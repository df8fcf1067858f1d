// A folder of data files as a dataset source: names opened where they are
// at each request, and a listing made in the background by walks that read
// again only what changed.
#include "DataFiles.h"
#include "KeptTags.h"
#include "Ncml.h"

#include <dirent.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <system_error>
#include <utility>

namespace zezavu_server {

using namespace zezavu;
namespace fs = std::filesystem;

namespace {

struct Stamp {
    long long mtime = 0;  // nanoseconds
    long long size = -1;  // -1: no such file
    bool operator==(const Stamp& o) const { return mtime == o.mtime && size == o.size; }
    bool operator!=(const Stamp& o) const { return !(*this == o); }
};

Stamp stamp_of(const struct stat& st) {
    Stamp s;
    s.mtime = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    s.size = static_cast<long long>(st.st_size);
    return s;
}

// A regular file's size and time (following links); size -1 when none.
Stamp file_stamp(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return stamp_of(st);
    return Stamp();
}

// The size (0 for a folder) and time of what an NcML dataset was built
// from, as open_ncml records them.
Stamp input_stamp(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return Stamp();
    if (S_ISREG(st.st_mode)) return stamp_of(st);
    if (!S_ISDIR(st.st_mode)) return Stamp();
    Stamp s = stamp_of(st);
    s.size = 0;
    return s;
}

// How long ago a folder's time must lie for its entries to be trusted
// unchanged while it keeps that time.
constexpr long long kSettledNs = 1000000000LL;

void default_log(const std::string& line) { fprintf(stderr, "zezavu: %s\n", line.c_str()); }

// The sizes and times of the folder defaults that apply to path, summed:
// those of path's folder and of each folder above it up to root. Plain
// string work, as it runs for every dataset of every catalogue request.
Stamp defaults_stamp(const std::string& path, const std::string& root) {
    Stamp sum;
    sum.size = 0;
    std::string top = root;
    while (top.size() > 1 && top.back() == '/') top.pop_back();
    const size_t last = path.find_last_of('/');
    std::string dir = last == std::string::npos ? "" : last == 0 ? "/" : path.substr(0, last);
    for (;;) {
        const Stamp s = file_stamp((dir.empty() ? std::string(".") : dir) + "/" + kFolderDefaults);
        if (s.size >= 0) {
            sum.size += s.size + 1;
            sum.mtime = std::max(sum.mtime, s.mtime);
        }
        if (dir.size() <= top.size()) break;
        const size_t slash = dir.find_last_of('/');
        if (slash == std::string::npos) break;
        dir.erase(slash == 0 ? 1 : slash);
    }
    return sum;
}

// The dataset of a file found below root, with its folder defaults. Where
// defaults apply the whole dataset is copied: they may name any variable.
Dataset open_in_folder(const std::string& path, const std::string& name, const std::string& root,
                       const std::vector<std::string>& roots, const std::string& ce, const Beneath& beneath,
                       std::vector<NcmlInput>* inputs = nullptr) {
    Dataset ds = open_data_file(path, name, roots, ce.empty() || defaults_stamp(path, root).size > 0 ? "" : ce,
                                beneath, inputs);
    const std::string tag = apply_folder_defaults(*ds.dds, path, root, beneath);
    if (!tag.empty() && ds.etag.size() >= 2) ds.etag.insert(ds.etag.size() - 1, "-" + tag);
    return ds;
}

// Whether name could be one a walk lists: a relative path of visible
// components naming a data file by its extension.
bool listable(const std::string& name) {
    if (name.empty() || name[0] == '/' || data_file_kind(name) == FileKind::none) return false;
    size_t start = 0;
    while (start <= name.size()) {
        const size_t slash = std::min(name.find('/', start), name.size());
        if (slash == start || name[start] == '.') return false;
        start = slash + 1;
    }
    return true;
}

struct DirCloser {
    void operator()(DIR* d) const { closedir(d); }
};

}  // namespace

struct FolderSource::Listing {
    struct Entry {
        std::string path;
        std::string root;  // the folder it was found in
        bool ok = false;
        std::string error;  // why it does not open
    };
    std::map<std::string, Entry> entries;  // by name
    std::vector<std::string> names;        // those that open, in name order
};

struct FolderSource::Walk {
    struct Item {
        std::string name;
        unsigned char type = DT_UNKNOWN;
    };
    struct Folder {
        long long mtime = -1;
        dev_t dev = 0;
        ino_t ino = 0;
        std::vector<Item> items;
        std::set<std::string> names;  // of the items, to find sidecars without a stat
    };
    struct File {
        std::string path, root;
        Stamp data, das, defaults;
        bool ok = false;
        std::string error;
        std::vector<NcmlInput> inputs;  // an NcML dataset's members and scanned folders
    };
    std::map<std::string, Folder> folders;  // by path, as the walk met them
    std::map<std::string, File> files;      // by name, as of the last walk
    std::set<std::string> links_reported;   // links left out, reported once each
};

FolderSource::FolderSource(const std::vector<std::string>& folders, Log log, const FolderOptions& options)
    : d_folders(folders),
      d_log(log ? std::move(log) : Log(default_log)),
      d_options(options),
      d_beneath(folders, options.follow_links),
      d_walk(new Walk),
      d_tags(new KeptTags) {}

FolderSource::~FolderSource() {
    d_stop = true;
    std::thread t;
    {
        std::lock_guard<std::mutex> lock(d_mutex);
        t = std::move(d_thread);
    }
    if (t.joinable()) t.join();
}

unsigned long long FolderSource::start_walk() const {
    // A walk under way may have read a folder before the caller changed it:
    // another follows it, in the same thread.
    if (d_walking) {
        d_again = true;
        return d_started + 1;
    }
    // The thread of the last walk has finished its work; it only returns.
    if (d_thread.joinable()) d_thread.join();
    try {
        d_thread = std::thread([this] {
            for (;;) {
                walk();
                std::lock_guard<std::mutex> lock(d_mutex);
                ++d_finished;
                if (!d_again || d_stop) {
                    d_walking = false;
                    d_again = false;
                    d_walked.notify_all();
                    return;
                }
                d_again = false;
                ++d_started;
                ++d_rescans;
                d_walked.notify_all();
            }
        });
    }
    catch (const std::system_error& e) {
        throw Error(cannot_read_file, std::string("Cannot start a walk of the folders: ") + e.what());
    }
    d_walking = true;
    ++d_started;
    ++d_rescans;
    return d_started;
}

std::vector<std::string> FolderSource::names() const {
    std::unique_lock<std::mutex> lock(d_mutex);
    const unsigned long long mine = start_walk();
    if (!d_listing)
        d_walked.wait(lock, [&] { return d_finished >= mine; });
    else
        d_walked.wait_for(lock, std::chrono::duration<double>(kWalkWait), [&] { return d_finished >= mine; });
    return d_listing->names;
}

std::vector<std::pair<std::string, std::string>> FolderSource::failing() const {
    std::shared_ptr<const Listing> listing;
    {
        std::lock_guard<std::mutex> lock(d_mutex);
        listing = d_listing;
    }
    std::vector<std::pair<std::string, std::string>> out;
    if (listing)
        for (const auto& e : listing->entries)
            if (!e.second.ok) out.emplace_back(e.first, e.second.error);
    return out;
}

void FolderSource::notice_unlisted(const std::string& name, bool wait) const {
    std::unique_lock<std::mutex> lock(d_mutex);
    if (d_listing && d_listing->entries.count(name)) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - d_last_unknown < std::chrono::duration<double>(d_options.rescan_seconds)) return;
    d_last_unknown = now;
    const bool started = !d_walking;
    unsigned long long mine = 0;
    try {
        mine = start_walk();
    }
    catch (const Error&) {
        return;  // the catalogue catches up at its next request
    }
    if (wait && started)
        d_walked.wait_for(lock, std::chrono::duration<double>(kWalkWait), [&] { return d_finished >= mine; });
}

bool FolderSource::find(const std::string& name, std::string& path, std::string& root) const {
    if (!listable(name)) return false;
    for (const std::string& folder : d_folders) {
        const std::string p = folder + (!folder.empty() && folder.back() == '/' ? "" : "/") + name;
        if (file_stamp(p).size >= 0) {
            path = p;
            root = folder;
            return true;
        }
    }
    return false;
}

Dataset FolderSource::open(const std::string& name) const { return open_for(name, ""); }

Dataset FolderSource::open_for(const std::string& name, const std::string& ce) const {
    if (listable(name)) {
        for (const std::string& folder : d_folders) {
            const std::string path = folder + (!folder.empty() && folder.back() == '/' ? "" : "/") + name;
            try {
                Dataset ds = open_in_folder(path, name, folder, d_folders, ce, d_beneath);
                notice_unlisted(name, false);
                return ds;
            }
            catch (const Error& e) {
                // Not in this folder (or a link leading outside): the next
                // folder may have it, as a walk would find.
                if (e.get_error_code() != no_such_file) throw;
            }
        }
    }
    // Nowhere: the catalogue is brought up to date, as a client may have
    // been told of a name that is gone.
    notice_unlisted(name, true);
    throw Error(no_such_file, "No such dataset: " + name);
}

std::string FolderSource::file_of(const std::string& name) const {
    {
        std::lock_guard<std::mutex> lock(d_mutex);
        if (d_listing) {
            auto e = d_listing->entries.find(name);
            if (e != d_listing->entries.end()) return e->second.ok ? e->second.path : "";
        }
    }
    std::string path, root;
    return find(name, path, root) ? path : "";
}

int FolderSource::open_file(const std::string& name) const {
    const std::string path = file_of(name);
    if (path.empty()) return -1;
    return d_beneath.open(path).release();
}

bool FolderSource::validator(const std::string& name, std::string& tag) const {
    tag.clear();
    std::string path, root;
    bool listed = false;
    {
        std::lock_guard<std::mutex> lock(d_mutex);
        if (d_listing) {
            auto e = d_listing->entries.find(name);
            if (e != d_listing->entries.end()) {
                if (!e->second.ok) return false;
                path = e->second.path;
                root = e->second.root;
                listed = true;
            }
        }
    }
    if (!listed && !find(name, path, root)) return false;
    tag = d_tags->tag(path, root, [&path, &root] {
        std::string made = data_file_etag(path);
        // Folder defaults change what the dataset says: their sizes and
        // times make the tag differ from any the file alone had (such a
        // dataset's descriptions are then rendered afresh each time).
        const Stamp defaults = defaults_stamp(path, root);
        if (!made.empty() && defaults.size > 0) {
            char more[64];
            snprintf(more, sizeof more, "-d%llx-%llx", static_cast<unsigned long long>(defaults.size),
                     static_cast<unsigned long long>(defaults.mtime));
            made.insert(made.size() - 1, more);
        }
        return made;
    });
    return true;
}

void FolderSource::walk() const {
    Walk& w = *d_walk;
    std::map<std::string, Walk::File> found;
    std::set<std::string> folders_met;
    std::set<std::pair<dev_t, ino_t>> walked;  // so that a link to a parent folder makes no loop
    bool stopped = false;
    bool changed = true;  // the listing differs from the last one

    // The items of the folder at path (read again only when its time
    // changed), or null when it cannot be read.
    auto items_of = [&](const std::string& path, const struct stat& st) -> const Walk::Folder* {
        Walk::Folder& f = w.folders[path];
        folders_met.insert(path);
        const long long mtime = stamp_of(st).mtime;
        if (f.mtime == mtime && f.dev == st.st_dev && f.ino == st.st_ino) return &f;
        ++d_folder_reads;
        std::unique_ptr<DIR, DirCloser> dir(opendir(path.c_str()));
        if (!dir) {
            w.folders.erase(path);
            return nullptr;
        }
        Walk::Folder fresh;
        // A folder changed within the last moments may change again within
        // the same tick of the file system's clock, keeping its time: it is
        // read again by the next walk, until its time is settled.
        struct timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        const long long read_at = static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
        fresh.mtime = read_at - mtime > kSettledNs ? mtime : -1;
        fresh.dev = st.st_dev;
        fresh.ino = st.st_ino;
        while (const struct dirent* e = readdir(dir.get())) {
            const std::string n = e->d_name;
            if (n == "." || n == "..") continue;
            fresh.items.push_back(Walk::Item{n, e->d_type});
            fresh.names.insert(n);
        }
        std::sort(fresh.items.begin(), fresh.items.end(),
                  [](const Walk::Item& a, const Walk::Item& b) { return a.name < b.name; });
        f = std::move(fresh);
        return &f;
    };

    // Walks the folder at path, rel its name below root ("" or ending in
    // '/'), defaults the summed stamps of the folder defaults above it.
    std::function<void(const std::string&, const std::string&, const std::string&, Stamp)> visit =
        [&](const std::string& path, const std::string& root, const std::string& rel, Stamp defaults) {
            if (d_stop) {
                stopped = true;
                return;
            }
            struct stat st;
            if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
                if (rel.empty()) d_log(root + ": cannot read the folder: " + strerror(errno));
                return;
            }
            if (!walked.insert({st.st_dev, st.st_ino}).second) return;
            const Walk::Folder* folder = items_of(path, st);
            if (!folder) {
                d_log((rel.empty() ? root : path) + ": cannot read the folder: " + strerror(errno));
                return;
            }
            if (folder->names.count(kFolderDefaults)) {
                const Stamp s = file_stamp(path + "/" + kFolderDefaults);
                if (s.size >= 0) {
                    defaults.size += s.size + 1;
                    defaults.mtime = std::max(defaults.mtime, s.mtime);
                }
            }
            // Stays in place while subfolders are visited: a map's elements
            // do not move, and each folder is visited once.
            const std::vector<Walk::Item>& items = folder->items;
            const std::set<std::string>& names = folder->names;
            for (const Walk::Item& item : items) {
                if (item.name[0] == '.') continue;
                const std::string p = path + "/" + item.name;
                unsigned char type = item.type;
                if (type == DT_LNK || type == DT_UNKNOWN) {
                    struct stat target;
                    if (type == DT_LNK) {
                        std::error_code ec;
                        const fs::path real = fs::canonical(p, ec);
                        if (ec || !d_beneath.holds(real.string())) {
                            if (w.links_reported.insert(p).second)
                                d_log(p + ": left out: a link to outside the served folders");
                            continue;
                        }
                    }
                    if (stat(p.c_str(), &target) != 0) continue;
                    type = S_ISDIR(target.st_mode) ? DT_DIR : S_ISREG(target.st_mode) ? DT_REG : DT_UNKNOWN;
                }
                if (type == DT_DIR) {
                    visit(p, root, rel + item.name + "/", defaults);
                    if (stopped) return;
                    continue;
                }
                if (type != DT_REG || data_file_kind(item.name) == FileKind::none) continue;
                const std::string name = rel + item.name;
                if (found.count(name)) continue;  // an earlier folder has it
                Walk::File f;
                f.path = p;
                f.root = root;
                f.data = file_stamp(p);
                if (f.data.size < 0) continue;
                if (names.count(item.name + ".das")) f.das = file_stamp(p + ".das");
                f.defaults = defaults;
                found[name] = std::move(f);
            }
        };

    try {
        for (const std::string& folder : d_folders) {
            Stamp none;
            none.size = 0;
            std::string path = folder;
            while (path.size() > 1 && path.back() == '/') path.pop_back();
            visit(path, folder, "", none);
            if (stopped) break;
        }
        if (!stopped) {
            for (auto f = w.folders.begin(); f != w.folders.end();)
                f = folders_met.count(f->first) ? std::next(f) : w.folders.erase(f);
            changed = found.size() != w.files.size();
            bool recheck = false;  // an aggregation's inputs changed
            std::vector<std::pair<const std::string*, Walk::File*>> to_open;
            for (auto& f : found) {
                if (d_stop) {
                    stopped = true;
                    break;
                }
                auto old = w.files.find(f.first);
                bool same = old != w.files.end() && old->second.path == f.second.path &&
                            old->second.data == f.second.data && old->second.das == f.second.das &&
                            old->second.defaults == f.second.defaults;
                if (same && data_file_kind(f.second.path) == FileKind::ncml) {
                    for (const NcmlInput& in : old->second.inputs) {
                        const Stamp now = input_stamp(in.path);
                        if (now.size != in.size || now.mtime != in.mtime) {
                            same = false;
                            recheck = true;
                            break;
                        }
                    }
                }
                if (same) {
                    f.second.ok = old->second.ok;
                    f.second.error = old->second.error;
                    f.second.inputs = old->second.inputs;
                }
                else {
                    to_open.emplace_back(&f.first, &f.second);
                    changed = true;
                }
            }
            // An aggregation whose members changed builds afresh.
            if (recheck) recheck_ncml();
            for (auto& o : to_open) {
                if (d_stop) {
                    stopped = true;
                    break;
                }
                const std::string& name = *o.first;
                Walk::File& f = *o.second;
                try {
                    open_in_folder(f.path, name, f.root, d_folders, "", d_beneath, &f.inputs);
                    f.ok = true;
                }
                catch (const Error& e) {
                    f.error = e.get_error_message();
                    auto old = w.files.find(name);
                    // Reported once for each change of the file.
                    if (old == w.files.end() || old->second.error != f.error || old->second.data != f.data ||
                        old->second.das != f.das || old->second.defaults != f.defaults)
                        d_log(f.path + ": left out: " + f.error);
                }
            }
        }
    }
    catch (const std::exception& e) {
        d_log(std::string("the walk of the folders failed: ") + e.what());
    }
    std::shared_ptr<const Listing> listing;
    if (!stopped && !changed) {
        std::lock_guard<std::mutex> lock(d_mutex);
        listing = d_listing;
    }
    if (!stopped && !listing) {
        auto fresh = std::make_shared<Listing>();
        listing = fresh;
        Listing& l = *fresh;
        for (const auto& f : found) {
            l.entries.emplace_hint(l.entries.end(), f.first,
                                   Listing::Entry{f.second.path, f.second.root, f.second.ok, f.second.error});
            if (f.second.ok) l.names.push_back(f.first);
        }
    }
    if (!stopped) w.files.swap(found);
    std::lock_guard<std::mutex> lock(d_mutex);
    if (listing) d_listing = std::move(listing);
    // A source stopped before its first listing answers with none.
    if (!d_listing) d_listing = std::make_shared<Listing>();
}

}  // namespace zezavu_server
