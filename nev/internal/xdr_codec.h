#ifndef ZEZAVU_INTERNAL_XDR_CODEC_H
#define ZEZAVU_INTERNAL_XDR_CODEC_H

// The XDR encoding shared by the FILE and stream marshallers and
// unmarshallers. Arrays of numbers are converted in bulk through a scratch
// buffer of at most kXdrScratchSize bytes rather than one call per element;
// the bytes are those of the RPC library's filters.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <iosfwd>
#include <memory>
#include <string>

#include "BaseType.h"

namespace zezavu {

class Vector;

namespace internal {

constexpr std::size_t kXdrScratchSize = 64 * 1024;
// Chunks for memory streams stay small enough to be copied on from the
// first-level cache; a FILE takes large chunks, each one write(2) or read(2).
constexpr std::size_t kXdrFileChunk = kXdrScratchSize;
constexpr std::size_t kXdrStreamChunk = 16 * 1024;
// The longest string a FILE encoder sends and any decoder accepts.
constexpr std::size_t kXdrMaxString = 65534;
// The largest count of an XDR array or opaque.
constexpr std::size_t kXdrMaxCount = 0x7FFFFFFF;
// The first size of a buffer that a decoder allocates for an array; it
// grows from there as values arrive.
constexpr std::size_t kXdrFirstStep = 1 << 20;

// How one element of a numeric array travels: 16-bit values widen to a
// 4-byte word (signed or unsigned), 32-bit values and floats take one word,
// 64-bit floats two.
enum class xdr_elem { none, int16, uint16, word32, word64 };

// The element kind of a template type; none for Byte and non-numeric types.
xdr_elem xdr_elem_of(Type t);
std::size_t xdr_mem_size(xdr_elem e);
std::size_t xdr_wire_size(xdr_elem e);

// The element kind for a numeric vector whose template is templ and whose
// elements lie width bytes apart. Throws InternalErr for a missing or
// non-numeric template and for a width too small to hold one element.
xdr_elem xdr_elem_for(BaseType* templ, int width);

// The number of elements vec declares: what a decoder may write into the
// buffer of vec's values.
unsigned int vector_capacity(Vector& vec);

inline std::size_t xdr_pad(std::size_t n) { return (4 - (n & 3)) & 3; }

inline void put_be32(char* p, uint32_t v) {
    p[0] = static_cast<char>(v >> 24);
    p[1] = static_cast<char>(v >> 16);
    p[2] = static_cast<char>(v >> 8);
    p[3] = static_cast<char>(v);
}

inline uint32_t get_be32(const char* p) {
    const unsigned char* u = reinterpret_cast<const unsigned char*>(p);
    return (uint32_t(u[0]) << 24) | (uint32_t(u[1]) << 16) | (uint32_t(u[2]) << 8) | uint32_t(u[3]);
}

inline void put_be64(char* p, uint64_t v) {
    put_be32(p, static_cast<uint32_t>(v >> 32));
    put_be32(p + 4, static_cast<uint32_t>(v));
}

inline uint64_t get_be64(const char* p) { return (uint64_t(get_be32(p)) << 32) | get_be32(p + 4); }

// False when a * b does not fit in a size_t.
inline bool checked_mul(std::size_t a, std::size_t b, std::size_t& out) { return !__builtin_mul_overflow(a, b, &out); }

// n elements read from src, stride bytes apart, written big-endian and
// back to back into dst.
void xdr_encode(xdr_elem e, const char* src, std::size_t stride, std::size_t n, char* dst);
// n big-endian elements from src written into dst, stride bytes apart. src
// may equal dst when stride is the element's wire size.
void xdr_decode(xdr_elem e, const char* src, std::size_t n, char* dst, std::size_t stride);

// The bytes of every primitive; the FILE and ostream encoders differ only in
// write(). Each put_ returns false when the destination refused bytes.
class xdr_writer {
public:
    // Arrays are converted chunk bytes at a time, at most kXdrScratchSize.
    explicit xdr_writer(std::size_t chunk);
    virtual ~xdr_writer();
    xdr_writer(const xdr_writer&) = delete;
    xdr_writer& operator=(const xdr_writer&) = delete;

    bool put_u32(uint32_t v);
    bool put_u64(uint64_t v);
    // n bytes and their pad (an XDR fixed-length opaque).
    bool put_fixed(const char* p, std::size_t n);
    // A length word, n bytes and their pad (XDR string or variable opaque).
    bool put_counted(const char* p, uint32_t n);
    // A count word, then n elements read from p, stride bytes apart.
    bool put_array(xdr_elem e, const char* p, uint32_t n, std::size_t stride);

protected:
    virtual bool write(const char* p, std::size_t n) = 0;

private:
    char* scratch();

    std::size_t d_chunk;
    // Allocated on the first array; owned.
    std::unique_ptr<char[]> d_scratch;
};

class file_writer final : public xdr_writer {
public:
    explicit file_writer(FILE* out) : xdr_writer(kXdrFileChunk), d_out(out) {}

private:
    bool write(const char* p, std::size_t n) override;

    FILE* d_out;  // not owned
};

// The stream's own error state is left to the caller.
class stream_writer final : public xdr_writer {
public:
    explicit stream_writer(std::ostream& out) : xdr_writer(kXdrStreamChunk), d_out(out) {}

private:
    bool write(const char* p, std::size_t n) override;

    std::ostream& d_out;
};

// Reads what xdr_writer writes. Every get_ reads its value in full or throws
// the Error of its kind, so a cut-short or corrupt input never yields a
// value.
class xdr_reader {
public:
    // Arrays are read chunk bytes at a time, at most kXdrScratchSize.
    explicit xdr_reader(std::size_t chunk);
    virtual ~xdr_reader();
    xdr_reader(const xdr_reader&) = delete;
    xdr_reader& operator=(const xdr_reader&) = delete;

    void get_byte(vorn_byte& val);
    void get_int16(vorn_int16& val);
    void get_int32(vorn_int32& val);
    void get_float32(vorn_float32& val);
    void get_float64(vorn_float64& val);
    void get_uint16(vorn_uint16& val);
    void get_uint32(vorn_uint32& val);
    void get_str(std::string& val);
    void get_opaque(char* val, unsigned int len);
    void get_int(int& val);
    // A count above capacity (in elements) is refused before anything is
    // written; num receives the count. With *val null a buffer of the count
    // is allocated with new[], growing as the values arrive, and the caller
    // owns it (null for a count of 0).
    void get_bytes(char** val, unsigned int& num, unsigned int capacity);
    void get_array(char** val, unsigned int& num, unsigned int capacity, std::size_t width, xdr_elem e);

protected:
    // All n bytes, or false.
    virtual bool read(char* p, std::size_t n) = 0;

private:
    bool read_u32(uint32_t& v);
    bool read_pad(std::size_t n);
    bool read_padded(char* p, std::size_t n);
    // n values into a new buffer grown as they arrive; false when the
    // source runs dry or memory runs out.
    bool read_growing(xdr_elem e, std::size_t n, std::size_t stride, std::unique_ptr<char[]>& out);
    bool read_elements(xdr_elem e, char* dst, std::size_t n, std::size_t stride);
    char* scratch();

    std::size_t d_chunk;
    // Allocated on the first array that needs converting; owned.
    std::unique_ptr<char[]> d_scratch;
};

class file_reader final : public xdr_reader {
public:
    explicit file_reader(FILE* in) : xdr_reader(kXdrFileChunk), d_in(in) {}

private:
    bool read(char* p, std::size_t n) override;

    FILE* d_in;  // not owned
};

class stream_reader final : public xdr_reader {
public:
    explicit stream_reader(std::istream& in) : xdr_reader(kXdrStreamChunk), d_in(in) {}

private:
    bool read(char* p, std::size_t n) override;

    std::istream& d_in;
};

}  // namespace internal
}  // namespace zezavu

#endif  // ZEZAVU_INTERNAL_XDR_CODEC_H
