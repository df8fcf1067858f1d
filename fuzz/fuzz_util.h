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

// Whether text holds `escape' followed by two hexadecimal digits. A name
// that holds a percent sign and two hexadecimal digits cannot travel in the
// text forms or the DDX: the text printers write the sign as %25, the XML
// printer leaves it, and the readers decode that escape and then the one it
// makes ("%2541" reads as "A"). Texts printed from such names read back
// different by design and are not compared.
inline bool holds_escape(const std::string& text, const std::string& escape) {
    auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
    for (size_t i = text.find(escape); i != std::string::npos; i = text.find(escape, i + 1))
        if (i + escape.size() + 1 < text.size() && hex(text[i + escape.size()]) && hex(text[i + escape.size() + 1]))
            return true;
    return false;
}

}  // namespace zezavu_fuzz

#endif  // ZEZAVU_FUZZ_UTIL_H
