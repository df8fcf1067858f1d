// A file's size and modification time, by which NcML's member files,
// scanned folders and folder defaults are known to be unchanged. Internal
// to the sources library.
#ifndef ZEZAVU_SOURCES_NCML_STAMP_H
#define ZEZAVU_SOURCES_NCML_STAMP_H

#include <sys/stat.h>

#include <string>

namespace zezavu_server {
namespace ncml {

struct Stamp {
    long long mtime = 0;  // nanoseconds
    long long size = -1;  // -1: no such regular file
    bool operator==(const Stamp& o) const { return mtime == o.mtime && size == o.size; }
};

inline Stamp stamp_of(const std::string& path) {
    struct stat st;
    Stamp s;
    if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        s.mtime = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
        s.size = static_cast<long long>(st.st_size);
    }
    return s;
}

// A folder's time, for a scan that must see files added or removed.
inline Stamp folder_stamp(const std::string& path) {
    struct stat st;
    Stamp s;
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        s.mtime = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
        s.size = 0;
    }
    return s;
}

}  // namespace ncml
}  // namespace zezavu_server

#endif  // ZEZAVU_SOURCES_NCML_STAMP_H
