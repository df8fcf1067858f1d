// Files of the served folders opened where they are now, never where an
// earlier look found them: a file may be swapped for a symbolic link at any
// moment after a folder was walked, so every open is resolved beneath its
// folder by the kernel (openat2 with RESOLVE_BENEATH), or, where that
// refuses a path that may still lie within (an absolute link, a kernel
// without openat2), checks the file it actually opened (by the real path of
// its descriptor) against the real paths of the served folders; the
// descriptor goes on to whoever reads the file, who never looks the path up
// again.
#ifndef ZEZAVU_SOURCES_OPENBENEATH_H
#define ZEZAVU_SOURCES_OPENBENEATH_H

#include <memory>
#include <string>
#include <vector>

#include "FileFd.h"

struct stat;

namespace zezavu_server {

// Why Beneath::open gave no descriptor.
enum class Refused { no, missing, outside, not_a_file, unreadable };

// A short reason, for messages: "no such file", "a link to outside the
// served folders" ...
const char* reason(Refused why);

// Where served files may lie.
class Beneath {
public:
    // Anywhere: files named one by one by whoever runs the server.
    Beneath() = default;
    // Beneath folders (by their real paths); a symbolic link that leads
    // outside them is followed only with follow_links. Links within them
    // always are.
    Beneath(const std::vector<std::string>& folders, bool follow_links);

    // The regular file at path, opened read-only, checked to lie beneath
    // the folders, with its status in *st (when given); an empty FileFd,
    // and in *why the reason, when there is no such file, it is not a
    // regular file, cannot be opened, or what path leads to lies outside.
    FileFd open(const std::string& path, Refused* why = nullptr, struct stat* st = nullptr) const;

    // Whether real (an absolute path without links, as the kernel gives
    // for a descriptor) lies beneath one of the folders; always with no
    // folders or with follow_links.
    bool holds(const std::string& real) const;

private:
    // The file at path opened by the kernel beneath the folder it names:
    // true when the kernel has judged, f then open or errno telling why
    // not; false when it cannot (no such folder, no openat2) or refuses a
    // step that may lie within after all (an absolute link).
    bool open_below(const std::string& path, FileFd& f) const;

    std::vector<std::string> d_folders;  // as given
    std::vector<std::string> d_real;     // their real paths, "" while one cannot be resolved
    bool d_anywhere = true;
    // The folders open (O_PATH) where their real paths were found, shared
    // by copies; an empty one for a folder that was not there.
    std::shared_ptr<const std::vector<FileFd>> d_roots;
};

// The real path of what the descriptor fd has open, as /proc/self/fd
// tells it ("" when the kernel cannot say: without /proc every file of
// confined folders is refused, never let through unchecked).
std::string real_path_of(int fd);

}  // namespace zezavu_server

#endif  // ZEZAVU_SOURCES_OPENBENEATH_H
