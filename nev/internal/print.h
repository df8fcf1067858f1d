#ifndef ZEZAVU_INTERNAL_PRINT_H
#define ZEZAVU_INTERNAL_PRINT_H

#include <cstdio>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <string>

namespace zezavu {
namespace internal {

// Every printer is written once, on an ostream; the FILE* overloads render
// through this so that both forms write exactly the same characters.
inline void write_to(FILE* out, const std::string& text) {
    if (!text.empty()) fwrite(text.data(), 1, text.size(), out);
}

// An output buffer that passes what a printer writes on to a FILE in pieces
// of 8 KiB, so that printing a large array never holds its whole text.
class FileWriteBuf : public std::streambuf {
public:
    explicit FileWriteBuf(FILE* out) : d_out(out) { setp(d_buf, d_buf + sizeof d_buf); }
    ~FileWriteBuf() override { FileWriteBuf::sync(); }
    FileWriteBuf(const FileWriteBuf&) = delete;
    FileWriteBuf& operator=(const FileWriteBuf&) = delete;

protected:
    int_type overflow(int_type c) override {
        sync();
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(c);
            pbump(1);
        }
        return traits_type::not_eof(c);
    }
    int sync() override {
        const size_t n = static_cast<size_t>(pptr() - pbase());
        if (n) fwrite(pbase(), 1, n, d_out);
        setp(d_buf, d_buf + sizeof d_buf);
        return 0;
    }

private:
    FILE* d_out;
    char d_buf[8192];
};

template <class PrintToStream>
void print_via_stream(FILE* out, PrintToStream print) {
    FileWriteBuf buf(out);
    std::ostream os(&buf);
    print(os);
    os.flush();
}

}  // namespace internal
}  // namespace zezavu

#endif  // ZEZAVU_INTERNAL_PRINT_H
