/*
 * Holds the XDR encoding core shared by the file and stream marshallers: scalar reads with their
 * network error messages, counted strings and opaques with their padding, and numeric arrays
 * converted between host memory and big-endian wire words. Array conversion goes through
 * xdr_encode and xdr_decode. These run an AVX2 path, chosen by a CPU check made once per process,
 * over a packed prefix, and a portable scalar loop finishes the tail or any strided layout.
 * xdr_writer and xdr_reader keep a scratch buffer made on first use and leave the byte transport
 * to read and write in their file_ and stream_ subclasses. The C library's XDR handles for FILE
 * streams are wrapped here too.
 */
#include "XDRUtils.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <istream>
#include <memory>
#include <new>
#include <ostream>

#include "Error.h"
#include "InternalErr.h"
#include "Vector.h"
#include "internal/xdr_codec.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
// Only x86-64 builds under GCC or Clang compile the AVX2 code; the running CPU is still checked
// before that code is used.
#define ZEZAVU_XDR_AVX2 1
#endif

namespace zezavu {

namespace {

// Each reader method throws Error with one of these messages when the input ends before its value
// is complete.
const char kReadByte[] =
    "Network I/O Error. Could not read byte data. This may be due to a\nbug in VORN or a problem with the network "
    "connection.";
const char kReadInt16[] =
    "Network I/O Error. Could not read int 16 data. This may be due to a\nbug in libnev or a problem with the network "
    "connection.";
const char kReadInt32[] =
    "Network I/O Error. Could not read int 32 data. This may be due to a\nbug in libnev or a problem with the network "
    "connection.";
const char kReadFloat32[] =
    "Network I/O Error. Could not read float 32 data. This may be due to a\nbug in libnev or a problem with the "
    "network connection.";
const char kReadFloat64[] =
    "Network I/O Error. Could not read float 64 data. This may be due to a\nbug in libnev or a problem with the "
    "network connection.";
const char kReadUInt16[] =
    "Network I/O Error. Could not read uint 16 data. This may be due to a\nbug in libnev or a problem with the "
    "network connection.";
const char kReadUInt32[] =
    "Network I/O Error. Could not read uint 32 data. This may be due to a\nbug in libnev or a problem with the "
    "network connection.";
const char kReadString[] =
    "Network I/O Error. Could not read string data.\nThis may be due to a bug in libnev, on the server or a\nproblem "
    "with the network connection.";
const char kReadOpaque[] =
    "Network I/O Error. Could not read opaque data. This may be due to a\nbug in libnev or a problem with the "
    "network connection.";
const char kReadInt[] =
    "Network I/O Error(1). This may be due to a bug in libnev or a\nproblem with the network connection.";
const char kReadVector[] =
    "Network I/O error. Could not read packed array data.\nThis may be due to a bug in libnev or a problem with\nthe "
    "network connection.";

using internal::get_be32;
using internal::get_be64;
using internal::put_be32;
using internal::put_be64;
using internal::xdr_elem;

// Small arrays are converted on the stack; the scratch buffer is only made
// for larger ones.
constexpr std::size_t kLocalSize = 256;

// load and store go through memcpy because element addresses are src + i * stride, which need not
// be aligned for T.
template <class T>
T load(const char* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <class T>
void store(char* p, T v) {
    std::memcpy(p, &v, sizeof v);
}

// Turns host values read stride bytes apart into packed wire words, one element at a time; dst
// advances by the wire size, not by stride.
void encode_scalar(xdr_elem e, const char* src, std::size_t stride, std::size_t n, char* dst) {
    switch (e) {
    case xdr_elem::int16:
        for (std::size_t i = 0; i < n; ++i)
            put_be32(dst + 4 * i, static_cast<uint32_t>(static_cast<int32_t>(load<int16_t>(src + i * stride))));
        break;
    case xdr_elem::uint16:
        for (std::size_t i = 0; i < n; ++i) put_be32(dst + 4 * i, load<uint16_t>(src + i * stride));
        break;
    case xdr_elem::word32:
        for (std::size_t i = 0; i < n; ++i) put_be32(dst + 4 * i, load<uint32_t>(src + i * stride));
        break;
    case xdr_elem::word64:
        for (std::size_t i = 0; i < n; ++i) put_be64(dst + 8 * i, load<uint64_t>(src + i * stride));
        break;
    case xdr_elem::none:
        break;
    }
}

// Does the reverse of encode_scalar: the source is packed wire words and the host values land
// stride bytes apart in dst.
void decode_scalar(xdr_elem e, const char* src, std::size_t n, char* dst, std::size_t stride) {
    switch (e) {
    case xdr_elem::int16:
    case xdr_elem::uint16:
        // The low-order half of the word, as xdr_short and xdr_u_short keep it.
        for (std::size_t i = 0; i < n; ++i) store(dst + i * stride, static_cast<uint16_t>(get_be32(src + 4 * i)));
        break;
    case xdr_elem::word32:
        for (std::size_t i = 0; i < n; ++i) store(dst + i * stride, get_be32(src + 4 * i));
        break;
    case xdr_elem::word64:
        for (std::size_t i = 0; i < n; ++i) store(dst + i * stride, get_be64(src + 8 * i));
        break;
    case xdr_elem::none:
        break;
    }
}

#ifdef ZEZAVU_XDR_AVX2

// The CPU query runs on the first call only; the static keeps the answer for the life of the
// process.
bool have_avx2() {
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}

// Byte orders within each 128-bit lane: reverse every 4-byte word, every
// 8-byte word, or gather the low-order halves of big-endian words.
__attribute__((target("avx2"))) __m256i swap32_mask() {
    return _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12, 3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8,
                            15, 14, 13, 12);
}

__attribute__((target("avx2"))) __m256i swap64_mask() {
    return _mm256_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13,
                            12, 11, 10, 9, 8);
}

__attribute__((target("avx2"))) __m256i low16_mask() {
    return _mm256_setr_epi8(3, 2, 7, 6, 11, 10, 15, 14, -1, -1, -1, -1, -1, -1, -1, -1, 3, 2, 7, 6, 11, 10, 15, 14, -1,
                            -1, -1, -1, -1, -1, -1, -1);
}

// Reverses the bytes of each W-byte element of a contiguous array of the
// given bytes; src may equal dst. Returns the bytes done; the caller
// finishes the tail.
template <int W>
__attribute__((target("avx2"))) std::size_t swap_avx2(const char* src, char* dst, std::size_t bytes) {
    // W is only 4 or 8 at its call sites; any W other than 4 takes the 64-bit mask.
    const __m256i mask = W == 4 ? swap32_mask() : swap64_mask();
    std::size_t i = 0;
    // Takes four 32-byte blocks per step, then single blocks; anything under 32 bytes is left. For
    // example, 148 bytes of words gives one 128-byte pass and no single block, because 160 > 148.
    // It returns 128, leaving 20 bytes (5 words) to the scalar loop.
    for (; i + 128 <= bytes; i += 128) {
        __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
        __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i + 32));
        __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i + 64));
        __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i + 96));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), _mm256_shuffle_epi8(a, mask));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i + 32), _mm256_shuffle_epi8(b, mask));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i + 64), _mm256_shuffle_epi8(c, mask));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i + 96), _mm256_shuffle_epi8(d, mask));
    }
    for (; i + 32 <= bytes; i += 32) {
        __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), _mm256_shuffle_epi8(a, mask));
    }
    return i;
}

// 16-bit values widened to big-endian words; returns the elements done.
__attribute__((target("avx2"))) std::size_t widen16_avx2(const char* src, char* dst, std::size_t n, bool sign) {
    const __m256i mask = swap32_mask();
    std::size_t i = 0;
    // Eight 16-bit values (16 bytes) widen to eight 32-bit lanes, then each lane's bytes are
    // reversed to big-endian; with n = 13 this does 8 and returns 8.
    for (; i + 8 <= n; i += 8) {
        __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 2 * i));
        __m256i w = sign ? _mm256_cvtepi16_epi32(s) : _mm256_cvtepu16_epi32(s);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 4 * i), _mm256_shuffle_epi8(w, mask));
    }
    return i;
}

// Big-endian words narrowed to their low-order 16 bits; returns the
// elements done.
__attribute__((target("avx2"))) std::size_t narrow16_avx2(const char* src, char* dst, std::size_t n) {
    const __m256i mask = low16_mask();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 4 * i));
        __m256i h = _mm256_permute4x64_epi64(_mm256_shuffle_epi8(w, mask), 0xD8);
        // Only the low 128 bits are stored: 16 bytes holding the eight narrowed values.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 2 * i), _mm256_castsi256_si128(h));
    }
    return i;
}

// The contiguous cases; returns the elements done.
std::size_t encode_fast(xdr_elem e, const char* src, std::size_t n, char* dst) {
    // Returns 0 on CPUs without AVX2, so the scalar loop does the whole array.
    if (!have_avx2()) return 0;
    switch (e) {
    case xdr_elem::int16:
        return widen16_avx2(src, dst, n, true);
    case xdr_elem::uint16:
        return widen16_avx2(src, dst, n, false);
    case xdr_elem::word32:
        // swap_avx2 completes only whole 32-byte blocks, so dividing its byte count by the element
        // size is exact.
        return swap_avx2<4>(src, dst, 4 * n) / 4;
    case xdr_elem::word64:
        return swap_avx2<8>(src, dst, 8 * n) / 8;
    case xdr_elem::none:
        break;
    }
    return 0;
}

// Both 16-bit kinds keep just the low half of each word, so signedness needs no separate case when
// decoding.
std::size_t decode_fast(xdr_elem e, const char* src, std::size_t n, char* dst) {
    if (!have_avx2()) return 0;
    switch (e) {
    case xdr_elem::int16:
    case xdr_elem::uint16:
        return narrow16_avx2(src, dst, n);
    case xdr_elem::word32:
        return swap_avx2<4>(src, dst, 4 * n) / 4;
    case xdr_elem::word64:
        return swap_avx2<8>(src, dst, 8 * n) / 8;
    case xdr_elem::none:
        break;
    }
    return 0;
}

#else

// Without the AVX2 code compiled in, no elements are done here and the scalar loops convert every
// array in full.
std::size_t encode_fast(xdr_elem, const char*, std::size_t, char*) { return 0; }
std::size_t decode_fast(xdr_elem, const char*, std::size_t, char*) { return 0; }

#endif

// Releases with free the buffer that xdr_string allocates itself when decoding into a null
// pointer.
struct free_deleter {
    void operator()(char* p) const noexcept { std::free(p); }
};

}  // namespace

XDR* new_xdrstdio(FILE* stream, enum xdr_op xop) {
    // The handle stays in the unique_ptr until xdrstdio_create has run, so it is only handed out
    // once set up.
    std::unique_ptr<XDR> xdr(new XDR);
    xdrstdio_create(xdr.get(), stream, xop);
    return xdr.release();
}

XDR* set_xdrstdio(XDR* xdr, FILE* stream, enum xdr_op xop) {
    // A null handle is refused with InternalErr rather than passed on to the C library.
    if (!xdr) throw InternalErr(__FILE__, __LINE__, "The XDR handle is not set.");
    xdrstdio_create(xdr, stream, xop);
    return xdr;
}

void delete_xdrstdio(XDR* xdr) {
    if (!xdr) return;
    // Ownership is taken before the destroy call, so the handle is freed on return whether or not
    // it has a destroy operation.
    std::unique_ptr<XDR> owned(xdr);
    if (xdr->x_ops && xdr->x_ops->x_destroy) xdr->x_ops->x_destroy(xdr);
}

bool_t xdr_str(XDR* xdrs, std::string& buf) {
    switch (xdrs->x_op) {
    case XDR_ENCODE: {
        // xdr_string takes a char**, but when encoding it only reads the characters, so the
        // const_cast leads to no write.
        char* chars = const_cast<char*>(buf.c_str());
        return xdr_string(xdrs, &chars, internal::kXdrMaxString);
    }
    case XDR_DECODE: {
        // A null pointer makes xdr_string allocate the buffer. The guard frees it on every path,
        // including a failed decode, after buf has copied its characters.
        char* in = nullptr;
        const bool_t ok = xdr_string(xdrs, &in, internal::kXdrMaxString);
        std::unique_ptr<char, free_deleter> guard(in);
        // On a failed decode buf keeps its previous contents.
        if (ok) buf = in;
        return ok;
    }
    default:
        return FALSE;
    }
}

// xdr_long and xdr_u_long work on a long, which is wider than the 32-bit
// elements on LP64 hosts; xdr_int and xdr_u_int write the same 4 bytes from
// exactly 4 bytes of memory.
xdrproc_t XDRUtils::xdr_coder(const Type& t) {
    switch (t) {
    case vorn_int16_c:
        return reinterpret_cast<xdrproc_t>(xdr_short);
    case vorn_uint16_c:
        return reinterpret_cast<xdrproc_t>(xdr_u_short);
    case vorn_int32_c:
        return reinterpret_cast<xdrproc_t>(xdr_int);
    case vorn_uint32_c:
        return reinterpret_cast<xdrproc_t>(xdr_u_int);
    case vorn_float32_c:
        return reinterpret_cast<xdrproc_t>(xdr_float);
    case vorn_float64_c:
        return reinterpret_cast<xdrproc_t>(xdr_double);
    default:
        return nullptr;
    }
}

namespace internal {

// int32, uint32 and float32 share one kind because each goes on the wire as its 4-byte pattern in
// big-endian order; Byte and every non-numeric type give none.
xdr_elem xdr_elem_of(Type t) {
    switch (t) {
    case vorn_int16_c:
        return xdr_elem::int16;
    case vorn_uint16_c:
        return xdr_elem::uint16;
    case vorn_int32_c:
    case vorn_uint32_c:
    case vorn_float32_c:
        return xdr_elem::word32;
    case vorn_float64_c:
        return xdr_elem::word64;
    default:
        return xdr_elem::none;
    }
}

// Bytes one element takes in host memory, 0 for none; a stride equal to this means the elements
// are packed.
std::size_t xdr_mem_size(xdr_elem e) {
    switch (e) {
    case xdr_elem::int16:
    case xdr_elem::uint16:
        return 2;
    case xdr_elem::word32:
        return 4;
    case xdr_elem::word64:
        return 8;
    case xdr_elem::none:
        break;
    }
    return 0;
}

// Bytes on the wire: 16-bit kinds still take a whole 4-byte XDR word, so int16 is 2 in memory but
// 4 here.
std::size_t xdr_wire_size(xdr_elem e) { return e == xdr_elem::word64 ? 8 : e == xdr_elem::none ? 0 : 4; }

// A zero or negative declared length gives a capacity of 0, so any nonzero count from the input is
// refused.
unsigned int vector_capacity(Vector& vec) {
    const int n = vec.length();
    return n > 0 ? static_cast<unsigned int>(n) : 0u;
}

// Checks run in order: template present, numeric kind, then width. Width is tested for negative
// before the cast, so -1 cannot become a huge size_t. For Int16, width 2 or 8 passes and width 1
// throws.
xdr_elem xdr_elem_for(BaseType* templ, int width) {
    if (!templ) throw InternalErr(__FILE__, __LINE__, "The vector has no template variable.");
    const xdr_elem e = xdr_elem_of(templ->type());
    if (e == xdr_elem::none)
        throw InternalErr(__FILE__, __LINE__, "Vectors of " + templ->type_name() + " are not sent as numbers.");
    if (width < 0 || static_cast<std::size_t>(width) < xdr_mem_size(e))
        throw InternalErr(__FILE__, __LINE__, "The element width is too small for the vector's type.");
    return e;
}

// The fast path needs packed elements and handles a prefix; encode_scalar resumes at element done.
// Its source has moved on by stride and its destination by the wire size, which differ for the
// 16-bit kinds.
void xdr_encode(xdr_elem e, const char* src, std::size_t stride, std::size_t n, char* dst) {
    std::size_t done = 0;
    if (stride == xdr_mem_size(e)) done = encode_fast(e, src, n, dst);
    encode_scalar(e, src + done * stride, stride, n - done, dst + done * xdr_wire_size(e));
}

// Mirrors xdr_encode: the elements already done are skipped at the wire size in src and at stride
// in dst.
void xdr_decode(xdr_elem e, const char* src, std::size_t n, char* dst, std::size_t stride) {
    std::size_t done = 0;
    if (stride == xdr_mem_size(e)) done = decode_fast(e, src, n, dst);
    decode_scalar(e, src + done * xdr_wire_size(e), n - done, dst + done * stride, stride);
}

// The chunk is capped at kXdrScratchSize, which bounds the scratch buffer whatever size the caller
// asks for.
xdr_writer::xdr_writer(std::size_t chunk) : d_chunk(std::min(chunk, kXdrScratchSize)) {}

xdr_writer::~xdr_writer() = default;

// Made on first use and kept for the writer's life, so small arrays never allocate and later large
// ones reuse the same buffer.
char* xdr_writer::scratch() {
    if (!d_scratch) d_scratch.reset(new char[d_chunk]);
    return d_scratch.get();
}

bool xdr_writer::put_u32(uint32_t v) {
    char b[4];
    put_be32(b, v);
    return write(b, sizeof b);
}

bool xdr_writer::put_u64(uint64_t v) {
    char b[8];
    put_be64(b, v);
    return write(b, sizeof b);
}

bool xdr_writer::put_fixed(const char* p, std::size_t n) {
    static const char zeros[4] = {0, 0, 0, 0};
    // An empty n skips the data write; the zero padding then brings the output to the XDR 4-byte
    // boundary.
    if (n > 0 && !write(p, n)) return false;
    const std::size_t pad = xdr_pad(n);
    return pad == 0 || write(zeros, pad);
}

// The length word comes first, then the bytes; && stops at the first failed write.
bool xdr_writer::put_counted(const char* p, uint32_t n) { return put_u32(n) && put_fixed(p, n); }

// Writes the count word, then encodes the elements a chunk at a time into a buffer and writes each
// chunk. Arrays that fit in kLocalSize wire bytes use the stack buffer: 50 int32 values are 200
// bytes and go in one chunk. 100 values are 400 bytes, so they use the scratch buffer at d_chunk /
// 4 elements per chunk.
bool xdr_writer::put_array(xdr_elem e, const char* p, uint32_t n, std::size_t stride) {
    if (!put_u32(n)) return false;
    const std::size_t wire = xdr_wire_size(e);
    char local[kLocalSize];
    // n is widened before the multiplication so a large count cannot wrap in 32 bits.
    char* buf = std::size_t(n) * wire <= kLocalSize ? local : scratch();
    const std::size_t per_chunk = (buf == local ? kLocalSize : d_chunk) / wire;
    for (std::size_t done = 0; done < n;) {
        const std::size_t k = std::min<std::size_t>(per_chunk, n - done);
        xdr_encode(e, p + done * stride, stride, k, buf);
        done += k;
        // Start fetching the next chunk of the source while write() copies
        // this one out, so that the two memory streams overlap.
        if (stride == xdr_mem_size(e)) {
            const std::size_t next = std::min<std::size_t>(per_chunk, n - done) * stride;
            // Issues one prefetch per 64 bytes of the next chunk, only for packed sources, where
            // that chunk is one contiguous range.
            for (std::size_t off = 0; off < next; off += 64) __builtin_prefetch(p + done * stride + off);
        }
        if (!write(buf, k * wire)) return false;
    }
    return true;
}

// Succeeds only if fwrite took all n bytes.
bool file_writer::write(const char* p, std::size_t n) { return fwrite(p, 1, n, d_out) == n; }

bool stream_writer::write(const char* p, std::size_t n) {
    d_out.write(p, static_cast<std::streamsize>(n));
    // Always reports success; whether the ostream failed is left for the caller to check on the
    // stream.
    return true;
}

xdr_reader::xdr_reader(std::size_t chunk) : d_chunk(std::min(chunk, kXdrScratchSize)) {}

xdr_reader::~xdr_reader() = default;

char* xdr_reader::scratch() {
    if (!d_scratch) d_scratch.reset(new char[d_chunk]);
    return d_scratch.get();
}

// v is changed only when all four bytes arrived.
bool xdr_reader::read_u32(uint32_t& v) {
    char b[4];
    if (!read(b, sizeof b)) return false;
    v = get_be32(b);
    return true;
}

// The pad bytes are read and dropped; their values are not checked.
bool xdr_reader::read_pad(std::size_t n) {
    char pad[4];
    const std::size_t k = xdr_pad(n);
    return k == 0 || read(pad, k);
}

// With n = 0 the data read is skipped, so a null p is allowed for an empty opaque.
bool xdr_reader::read_padded(char* p, std::size_t n) { return (n == 0 || read(p, n)) && read_pad(n); }

void xdr_reader::get_byte(vorn_byte& val) {
    uint32_t w;
    if (!read_u32(w)) throw Error(kReadByte);
    val = static_cast<vorn_byte>(w);
}

void xdr_reader::get_int16(vorn_int16& val) {
    uint32_t w;
    if (!read_u32(w)) throw Error(kReadInt16);
    // Only the low 16 bits of the 32-bit word are kept, as decode_scalar does for arrays.
    val = static_cast<vorn_int16>(static_cast<uint16_t>(w));
}

void xdr_reader::get_int32(vorn_int32& val) {
    uint32_t w;
    if (!read_u32(w)) throw Error(kReadInt32);
    val = static_cast<vorn_int32>(w);
}

void xdr_reader::get_float32(vorn_float32& val) {
    uint32_t w;
    if (!read_u32(w)) throw Error(kReadFloat32);
    std::memcpy(&val, &w, sizeof val);
}

void xdr_reader::get_float64(vorn_float64& val) {
    char b[8];
    if (!read(b, sizeof b)) throw Error(kReadFloat64);
    const uint64_t w = get_be64(b);
    std::memcpy(&val, &w, sizeof val);
}

void xdr_reader::get_uint16(vorn_uint16& val) {
    uint32_t w;
    if (!read_u32(w)) throw Error(kReadUInt16);
    val = static_cast<vorn_uint16>(w);
}

void xdr_reader::get_uint32(vorn_uint32& val) {
    if (!read_u32(val)) throw Error(kReadUInt32);
}

// The length word is checked before anything is allocated, so a corrupt
// length costs at most one string of the largest allowed size.
void xdr_reader::get_str(std::string& val) {
    uint32_t n;
    if (!read_u32(n) || n > kXdrMaxString) throw Error(kReadString);
    // The string is sized to the full n and filled in place. val is replaced by swap only after
    // the read and trim succeed, so a failed read leaves val unchanged.
    std::string s(n, '\0');
    if (!read_padded(&s[0], n)) throw Error(kReadString);
    // Everything from the first NUL on is dropped, so a wire string of a, b, NUL, c arrives as
    // "ab".
    const std::size_t nul = s.find('\0');
    if (nul != std::string::npos) s.resize(nul);
    val.swap(s);
}

void xdr_reader::get_opaque(char* val, unsigned int len) {
    // A null buffer is accepted only with len 0.
    if (!val && len > 0) throw InternalErr(__FILE__, __LINE__, "Buffer pointer is not set.");
    if (!read_padded(val, len)) throw Error(kReadOpaque);
}

void xdr_reader::get_int(int& val) {
    uint32_t w;
    if (!read_u32(w)) throw Error(kReadInt);
    val = static_cast<int>(w);
}

// The count must fit both the caller's capacity and kXdrMaxCount before any data is read. A
// supplied buffer receives the bytes directly. With *val null, a buffer grows as bytes arrive and
// goes to *val only after the data and padding are read. num is set last, so a throw leaves it and
// *val as they were.
void xdr_reader::get_bytes(char** val, unsigned int& num, unsigned int capacity) {
    if (!val) throw InternalErr(__FILE__, __LINE__, "Buffer pointer is not set.");
    uint32_t count;
    if (!read_u32(count) || count > capacity || count > kXdrMaxCount) throw Error(kReadVector);
    if (*val) {
        if (!read_padded(*val, count)) throw Error(kReadVector);
    }
    else {
        std::unique_ptr<char[]> owned;
        if (!read_growing(xdr_elem::none, count, 1, owned) || !read_pad(count)) throw Error(kReadVector);
        *val = owned.release();
    }
    num = count;
}

void xdr_reader::get_array(char** val, unsigned int& num, unsigned int capacity, std::size_t width, xdr_elem e) {
    if (!val) throw InternalErr(__FILE__, __LINE__, "Buffer pointer is not set.");
    uint32_t count;
    std::size_t bytes;
    // checked_mul fails the read when count * width would overflow size_t, before anything is
    // allocated.
    if (!read_u32(count) || count > capacity || count > kXdrMaxCount || !checked_mul(count, width, bytes))
        throw Error(kReadVector);
    if (*val) {
        // A supplied buffer is filled directly, count elements placed width bytes apart.
        if (!read_elements(e, *val, count, width)) throw Error(kReadVector);
    }
    else {
        std::unique_ptr<char[]> owned;
        // No padding read follows, because every XDR array element is a whole number of 4-byte
        // words.
        if (!read_growing(e, count, width, owned)) throw Error(kReadVector);
        *val = owned.release();
    }
    num = count;
}

// The buffer is grown as the values arrive: first to kXdrFirstStep bytes,
// then to twice its size, up to the count. Memory follows the bytes the
// source actually delivers, so a large count followed by few values costs
// little; the buffer of a complete read holds exactly n elements.
bool xdr_reader::read_growing(xdr_elem e, std::size_t n, std::size_t stride, std::unique_ptr<char[]>& out) {
    // first is at least one element, so a stride wider than kXdrFirstStep still makes progress.
    const std::size_t first = std::max<std::size_t>(1, kXdrFirstStep / stride);
    std::unique_ptr<char[]> buf;
    std::size_t done = 0;
    while (done < n) {
        // Each step doubles what is done, capped at n: with first = 1000 and n = 3000 the buffer
        // sizes are 1000, 2000 and 3000 elements.
        const std::size_t next = std::min(n, std::max(first, 2 * done));
        // nothrow new turns an allocation failure into a false return, which callers report as a
        // read Error rather than bad_alloc.
        std::unique_ptr<char[]> bigger(new (std::nothrow) char[next * stride]);
        if (!bigger) return false;
        // Only the elements already done are copied into the larger buffer; the new part is then
        // read in place after them.
        if (done > 0) std::memcpy(bigger.get(), buf.get(), done * stride);
        buf = std::move(bigger);
        char* p = buf.get() + done * stride;
        // none means raw bytes read as they are; other kinds are decoded into place stride bytes
        // apart.
        if (e == xdr_elem::none ? !read(p, next - done) : !read_elements(e, p, next - done, stride)) return false;
        done = next;
    }
    out = std::move(buf);
    return true;
}

bool xdr_reader::read_elements(xdr_elem e, char* dst, std::size_t n, std::size_t stride) {
    const std::size_t wire = xdr_wire_size(e);
    // Only the 32- and 64-bit kinds with packed output qualify: wire and host sizes match, so
    // words can be read into dst and swapped in place.
    if (stride == wire && wire == xdr_mem_size(e)) {
        // Read straight into place and convert each chunk while it is still
        // in the cache.
        const std::size_t per_chunk = d_chunk / wire;
        for (std::size_t done = 0; done < n;) {
            const std::size_t k = std::min(per_chunk, n - done);
            char* p = dst + done * wire;
            if (!read(p, k * wire)) return false;
            // The same pointer is source and destination; each word converts within its own bytes.
            xdr_decode(e, p, k, p, stride);
            done += k;
        }
        return true;
    }
    // Otherwise, for 16-bit kinds or a wider stride, wire words land in a separate buffer and are
    // decoded out to dst. The buffer is the stack or the scratch one, by the same rule as
    // put_array.
    char local[kLocalSize];
    char* buf = n * wire <= kLocalSize ? local : scratch();
    const std::size_t per_chunk = (buf == local ? kLocalSize : d_chunk) / wire;
    for (std::size_t done = 0; done < n;) {
        const std::size_t k = std::min(per_chunk, n - done);
        if (!read(buf, k * wire)) return false;
        xdr_decode(e, buf, k, dst + done * stride, stride);
        done += k;
    }
    return true;
}

bool file_reader::read(char* p, std::size_t n) { return fread(p, 1, n, d_in) == n; }

bool stream_reader::read(char* p, std::size_t n) {
    d_in.read(p, static_cast<std::streamsize>(n));
    // gcount gives the bytes the last read actually took, so a read cut short by end of input
    // returns false.
    return static_cast<std::size_t>(d_in.gcount()) == n;
}

}  // namespace internal

}  // namespace zezavu
