// A FILE that reads a copy of a text, for the readers that take a FILE.
// Used inside the serving library only; not installed.
#ifndef ZEZAVU_SERVER_TEXTFILE_H
#define ZEZAVU_SERVER_TEXTFILE_H

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include <zezavu.h>

#include "internal/handles.h"

namespace zezavu_server {
namespace internal {

using zezavu::internal::unique_file;

class TextFile {
public:
    explicit TextFile(const std::string& text) : d_text(text) {
        // fmemopen refuses an empty buffer; an empty temporary file reads the same.
        d_fp.reset(d_text.empty() ? tmpfile() : fmemopen(&d_text[0], d_text.size(), "r"));
        if (!d_fp)
            throw zezavu::Error(zezavu::unknown_error, std::string("Could not open a text stream: ") + strerror(errno));
    }
    TextFile(const TextFile&) = delete;
    TextFile& operator=(const TextFile&) = delete;
    FILE* get() const { return d_fp.get(); }

private:
    std::string d_text;
    unique_file d_fp;
};

}  // namespace internal
}  // namespace zezavu_server

#endif  // ZEZAVU_SERVER_TEXTFILE_H
