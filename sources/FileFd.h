// A descriptor owned by RAII, shared by the sources' readers of files.
#ifndef ZEZAVU_SOURCES_FILEFD_H
#define ZEZAVU_SOURCES_FILEFD_H

#include <unistd.h>

namespace zezavu_server {

// A descriptor owned, closed when it goes (close errors dropped: only
// files opened for reading live here).
class FileFd {
public:
    FileFd() = default;
    explicit FileFd(int fd) : d_fd(fd) {}
    FileFd(FileFd&& other) noexcept : d_fd(other.release()) {}
    FileFd& operator=(FileFd&& other) noexcept {
        reset(other.release());
        return *this;
    }
    FileFd(const FileFd&) = delete;
    FileFd& operator=(const FileFd&) = delete;
    ~FileFd() { reset(); }

    int get() const { return d_fd; }
    explicit operator bool() const { return d_fd >= 0; }
    // Hands the descriptor over; the caller closes it.
    int release() {
        const int fd = d_fd;
        d_fd = -1;
        return fd;
    }
    void reset(int fd = -1) {
        if (d_fd >= 0) ::close(d_fd);
        d_fd = fd;
    }

private:
    int d_fd = -1;
};

}  // namespace zezavu_server

#endif  // ZEZAVU_SOURCES_FILEFD_H
