// What the fuzz targets share: the input as a FILE, and the check that a
// text the library wrote reads back to the same text.
#ifndef ZEZAVU_FUZZ_UTIL_H
#define ZEZAVU_FUZZ_UTIL_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>

namespace zezavu_fuzz {

struct FileCloser {
    void operator()(FILE* fp) const noexcept {
        if (fp) fclose(fp);
    }
};
using unique_file = std::unique_ptr<FILE, FileCloser>;

// A FILE that reads the given bytes (fmemopen may refuse an empty buffer;
// the empty input is read from /dev/null).
inline unique_file open_bytes(const void* data, size_t size) {
    if (size == 0) return unique_file(fopen("/dev/null", "r"));
    return unique_file(fmemopen(const_cast<void*>(data), size, "r"));
}

inline unique_file open_text(const std::string& text) { return open_bytes(text.data(), text.size()); }

// What a printing operation writes to an output stream.
template <class F>
std::string printed(F print) {
    std::ostringstream out;
    print(out);
    return out.str();
}

// A divergence is a finding: it is reported with both texts and ends the
// run as a crash would.
[[noreturn]] inline void diverged(const char* what, const std::string& first, const std::string& second) {
    fprintf(stderr, "round trip diverged: %s\n--- first\n%s\n--- second\n%s\n---\n", what, first.c_str(),
            second.c_str());
    abort();
}

inline void expect_same(const char* what, const std::string& first, const std::string& second) {
    if (first != second) diverged(what, first, second);
}

}  // namespace zezavu_fuzz

#endif  // ZEZAVU_FUZZ_UTIL_H
