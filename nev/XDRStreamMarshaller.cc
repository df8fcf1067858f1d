/*
 * Writes the same XDR layout as the FILE marshaller onto a std::ostream through the owned writer
 * _sink. Fixed-size values are passed on unchecked. Errors arise only from argument checks: an
 * opaque longer than kMaxOpaque, a negative vector count, a null buffer with bytes, a string
 * beyond a 32-bit count, or a vector size that checked_mul rejects. Every check runs before the
 * first write of its call.
 */
#include "XDRStreamMarshaller.h"

#include <cstring>
#include <limits>
#include <ostream>

#include "Error.h"
#include "InternalErr.h"
#include "NevIndent.h"
#include "Vector.h"
#include "internal/xdr_codec.h"

namespace zezavu {

namespace {

// The largest opaque value put_opaque takes.
constexpr unsigned int kMaxOpaque = 256;

// Each message belongs to the put_ of matching kind; kSendByteVector also covers put_vector_start,
// and kVectorTooLarge is used only by the width form.
const char kOpaqueTooLong[] =
    "Network I/O Error. Could not send opaque data - length of opaque data larger than allowed";
const char kSendString[] =
    "Network I/O Error. Could not send string data.\nThis may be due to a bug in libnev, on the server or a\nproblem "
    "with the network connection.";
const char kSendByteVector[] =
    "Network I/O Error(2). Could not send byte vector data.\nThis may be due to a bug in libnev or a\nproblem with the "
    "network connection.";
const char kSendVector[] =
    "Network I/O Error(2). Could not send vector data.\nThis may be due to a bug in libnev or a\nproblem with the "
    "network connection.";
const char kVectorTooLarge[] = "Failed to allocate memory for vector data serialization.";

}  // namespace

XDRStreamMarshaller::XDRStreamMarshaller(std::ostream& out) : _sink(new internal::stream_writer(out)) {}

// Each of these throws once the base is built, so a marshaller exists only over a stream.
XDRStreamMarshaller::XDRStreamMarshaller() : Marshaller() {
    throw InternalErr(__FILE__, __LINE__, "Default constructor not implemented.");
}

XDRStreamMarshaller::XDRStreamMarshaller(const XDRStreamMarshaller& m) : Marshaller(m) {
    throw InternalErr(__FILE__, __LINE__, "Copy constructor not implemented.");
}

XDRStreamMarshaller& XDRStreamMarshaller::operator=(const XDRStreamMarshaller&) {
    throw InternalErr(__FILE__, __LINE__, "Copy operator not implemented.");
}

XDRStreamMarshaller::~XDRStreamMarshaller() = default;

void XDRStreamMarshaller::dump(std::ostream& strm) const {
    strm << NevIndent::LMarg << "XDRStreamMarshaller::dump - (" << static_cast<const void*>(this) << ")\n";
}

// Writing to an ostream cannot be refused here (its state is the caller's),
// so the fixed-size values have no failure of their own.
void XDRStreamMarshaller::put_byte(vorn_byte val) {
    // The same widening as the FILE form: 0x80 goes out as 0xFFFFFF80.
    _sink->put_u32(static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(val))));
}

void XDRStreamMarshaller::put_int16(vorn_int16 val) {
    _sink->put_u32(static_cast<uint32_t>(static_cast<int32_t>(val)));
}

void XDRStreamMarshaller::put_int32(vorn_int32 val) { _sink->put_u32(static_cast<uint32_t>(val)); }

void XDRStreamMarshaller::put_float32(vorn_float32 val) {
    // memcpy keeps the float's bit pattern and avoids reading it through an integer type.
    uint32_t w;
    std::memcpy(&w, &val, sizeof w);
    _sink->put_u32(w);
}

void XDRStreamMarshaller::put_float64(vorn_float64 val) {
    uint64_t w;
    std::memcpy(&w, &val, sizeof w);
    _sink->put_u64(w);
}

void XDRStreamMarshaller::put_uint16(vorn_uint16 val) { _sink->put_u32(val); }

void XDRStreamMarshaller::put_uint32(vorn_uint32 val) { _sink->put_u32(val); }

void XDRStreamMarshaller::put_str(const std::string& val) {
    const std::size_t n = std::strlen(val.c_str());
    // The only string limit here is the 32-bit count, looser than the FILE form's kXdrMaxString; a
    // NUL inside val ends the string early because strlen stops there.
    if (n > std::numeric_limits<uint32_t>::max()) throw Error(kSendString);
    _sink->put_counted(val.c_str(), static_cast<uint32_t>(n));
}

void XDRStreamMarshaller::put_url(const std::string& val) { put_str(val); }

void XDRStreamMarshaller::put_opaque(char* val, unsigned int len) {
    // The length is tested before the pointer, so a null buffer with len 300 reports the length
    // error.
    if (len > kMaxOpaque) throw Error(kOpaqueTooLong);
    if (!val && len > 0) throw InternalErr(__FILE__, __LINE__, "Buffer pointer is not set.");
    _sink->put_fixed(val, len);
}

// -1 becomes 0xFFFFFFFF by the modulo 2^32 conversion.
void XDRStreamMarshaller::put_int(int val) { _sink->put_u32(static_cast<uint32_t>(val)); }

void XDRStreamMarshaller::put_vector(char* val, int num, Vector&) {
    if (!val) throw InternalErr(__FILE__, __LINE__, "Could not send byte vector data. Buffer pointer is not set.");
    // Refused before put_int, so no count is written for a negative num.
    if (num < 0) throw Error(kSendByteVector);
    put_int(num);
    _sink->put_counted(val, static_cast<uint32_t>(num));
}

void XDRStreamMarshaller::put_vector(char* val, int num, int width, Vector& vec) {
    if (!val) throw InternalErr(__FILE__, __LINE__, "Buffer pointer is not set.");
    // Built before num is checked, so a template that xdr_elem_for rejects fails ahead of the
    // count errors.
    const internal::xdr_elem e = internal::xdr_elem_for(vec.var(), width);
    if (num < 0) throw Error(kSendVector);
    std::size_t bytes;
    // A num times width that checked_mul rejects throws kVectorTooLarge, still before any output;
    // for example num 1000 and width 4 pass as 4000 bytes.
    if (!internal::checked_mul(num, width, bytes)) throw Error(kVectorTooLarge);
    put_int(num);
    // Each of the num elements is taken width bytes apart from val and encoded as e after the
    // second count.
    _sink->put_array(e, val, static_cast<uint32_t>(num), static_cast<std::size_t>(width));
}

void XDRStreamMarshaller::put_vector_start(int num) {
    // The pair of counts mirrors put_vector, so the reader uses the same calls for both.
    if (num < 0) throw Error(kSendByteVector);
    put_int(num);
    put_int(num);
}

void XDRStreamMarshaller::put_vector_part(char* val, unsigned int len) {
    // Parts are written as given, without counts; making their total match num is the caller's
    // task.
    if (!val && len > 0) throw InternalErr(__FILE__, __LINE__, "Buffer pointer is not set.");
    _sink->put_fixed(val, len);
}

}  // namespace zezavu
