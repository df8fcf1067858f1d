// Validators of files in served folders, kept between requests. A file's
// tag is made from the sizes and times of the file, its sidecar and the
// folder defaults of each folder up to its root: a stat each, and a path
// built for each, on every request for a description. Kept here, a tag is
// made again only once something in one of those folders has changed (as
// the kernel tells through inotify) or kRecheck has passed (for what a
// folder's events do not show: a file a link leads to elsewhere, a network
// file system written by another machine). Used by FolderSource; not
// installed.
#ifndef ZEZAVU_SOURCES_KEPT_TAGS_H
#define ZEZAVU_SOURCES_KEPT_TAGS_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zezavu_server {

class KeptTags {
public:
    // How long a kept tag is trusted without an event.
    static constexpr std::chrono::milliseconds kRecheck{1000};
    // At most this many tags are kept; past it all are dropped.
    static constexpr size_t kMaxTags = 1u << 16;

    KeptTags();
    ~KeptTags();
    KeptTags(const KeptTags&) = delete;
    KeptTags& operator=(const KeptTags&) = delete;

    // The tag of the data file at path, found in root: the one kept while
    // nothing it depends on changed, else make()'s, kept for the next call.
    // Keyed on the path; invalidated by any change in the folders
    // from the file's own up to root, and after kRecheck.
    std::string tag(const std::string& path, const std::string& root, const std::function<std::string()>& make);

private:
    struct Kept {
        std::string tag, root;
        uint64_t overflows = 0;  // d_overflows when made
        std::chrono::steady_clock::time_point made;
        std::vector<std::pair<int, uint64_t>> watches;  // each folder's watch and its changes when made
    };
    // Reads the events queued so far (d_mutex held).
    void read_events();
    // Watches each folder from path's own up to root; false when one cannot
    // be watched (d_mutex held).
    bool watch(const std::string& path, const std::string& root, std::vector<std::pair<int, uint64_t>>& out);
    bool current(const Kept& k, std::chrono::steady_clock::time_point now) const;

    static constexpr int kNotYet = -2;
    std::mutex d_mutex;  // guards what follows
    int d_fd = kNotYet;  // the inotify descriptor, or -1 when there is none
    uint64_t d_overflows = 0;  // events lost by the kernel: nothing kept is trusted
    std::unordered_map<int, uint64_t> d_changes;  // by watch: events seen
    std::unordered_map<std::string, Kept> d_kept;  // by path
};

}  // namespace zezavu_server

#endif  // ZEZAVU_SOURCES_KEPT_TAGS_H
