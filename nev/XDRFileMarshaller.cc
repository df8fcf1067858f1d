/*
 * Encodes each value type in XDR onto a FILE through the owned writer _sink. A fixed-size number
 * goes out as one 32-bit word, except a float64, which goes out as one 64-bit word. Strings and
 * byte vectors go out as a count followed by their bytes. Each put_ throws Error with its own
 * message when the writer reports failure, and InternalErr for a null buffer that has bytes to
 * send. The vector forms first write a count of their own with put_int and then the counted data,
 * so a reader calls get_int before get_vector.
 */
#include "XDRFileMarshaller.h"

#include <cstring>
#include <ostream>

#include "Error.h"
#include "InternalErr.h"
#include "NevIndent.h"
#include "Vector.h"
#include "internal/xdr_codec.h"

namespace zezavu {

namespace {

// The messages differ in the type they name, so an Error shows which put_ failed; kSendVector is
// shared by all the vector forms, and every other message has one put_ of its own.
const char kSendByte[] =
    "Network I/O Error. Could not send byte data.\nThis may be due to a bug in VORN, on the server or a\nproblem with "
    "the network connection.";
const char kSendInt16[] =
    "Network I/O Error. Could not send int 16 data.\nThis may be due to a bug in libnev, on the server or a\nproblem "
    "with the network connection.";
const char kSendInt32[] =
    "Network I/O Error. Could not send int 32 data.\nThis may be due to a bug in libnev, on the server or a\nproblem "
    "with the network connection.";
const char kSendFloat32[] =
    "Network I/O Error. Could not send float 32 data.\nThis may be due to a bug in libnev, on the server or a\n"
    "problem with the network connection.";
const char kSendFloat64[] =
    "Network I/O Error. Could not send float 64 data.\nThis may be due to a bug in libnev, on the server or a\n"
    "problem with the network connection.";
const char kSendUInt16[] =
    "Network I/O Error. Could not send uint 16 data. This may be due to a\nbug in libnev or a problem with the "
    "network connection.";
const char kSendUInt32[] =
    "Network I/O Error. Could not send uint 32 data. This may be due to a\nbug in libnev or a problem with the "
    "network connection.";
const char kSendString[] =
    "Network I/O Error. Could not send string data.\nThis may be due to a bug in libnev, on the server or a\nproblem "
    "with the network connection.";
const char kSendOpaque[] =
    "Network I/O Error. Could not send opaque data.\nThis may be due to a bug in libnev, on the server or a\nproblem "
    "with the network connection.";
const char kSendInt[] =
    "Network I/O Error(1). This may be due to a bug in libnev or a\nproblem with the network connection.";
const char kSendVector[] =
    "Network I/O Error(2). This may be due to a bug in libnev or a\nproblem with the network connection.";

// Copies the bytes of v into a 32-bit word unchanged, so a float32 goes out as its bit pattern
// rather than as a converted integer; memcpy avoids reading a float through an integer type.
template <class T>
uint32_t bits32(T v) {
    uint32_t w;
    std::memcpy(&w, &v, sizeof w);
    return w;
}

}  // namespace

XDRFileMarshaller::XDRFileMarshaller(FILE* out) : _sink(new internal::file_writer(out)) {}

// These three throw once the base is built, so no marshaller can exist without a FILE or share
// another's writer.
XDRFileMarshaller::XDRFileMarshaller() : Marshaller() {
    throw InternalErr(__FILE__, __LINE__, "Default constructor not implemented.");
}

XDRFileMarshaller::XDRFileMarshaller(const XDRFileMarshaller& m) : Marshaller(m) {
    throw InternalErr(__FILE__, __LINE__, "Copy constructor not implemented.");
}

XDRFileMarshaller& XDRFileMarshaller::operator=(const XDRFileMarshaller&) {
    throw InternalErr(__FILE__, __LINE__, "Copy operator not implemented.");
}

XDRFileMarshaller::~XDRFileMarshaller() = default;

void XDRFileMarshaller::dump(std::ostream& strm) const {
    strm << NevIndent::LMarg << "XDRFileMarshaller::dump - (" << static_cast<const void*>(this) << ")\n";
}

// A byte goes out as xdr_char does it: taken as a signed char and widened.
void XDRFileMarshaller::put_byte(vorn_byte val) {
    // For example 0xFF becomes signed char -1, then int32 -1, and goes out as 0xFFFFFFFF; 0x7F
    // goes out as 0x0000007F.
    if (!_sink->put_u32(static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(val)))))
        throw Error(kSendByte);
}

void XDRFileMarshaller::put_int16(vorn_int16 val) {
    // Sign-extended to 32 bits: -2 goes out as 0xFFFFFFFE.
    if (!_sink->put_u32(static_cast<uint32_t>(static_cast<int32_t>(val)))) throw Error(kSendInt16);
}

void XDRFileMarshaller::put_int32(vorn_int32 val) {
    if (!_sink->put_u32(static_cast<uint32_t>(val))) throw Error(kSendInt32);
}

void XDRFileMarshaller::put_float32(vorn_float32 val) {
    if (!_sink->put_u32(bits32(val))) throw Error(kSendFloat32);
}

void XDRFileMarshaller::put_float64(vorn_float64 val) {
    // The 8 bytes of the double go to put_u64 as one word, keeping its bit pattern.
    uint64_t w;
    std::memcpy(&w, &val, sizeof w);
    if (!_sink->put_u64(w)) throw Error(kSendFloat64);
}

void XDRFileMarshaller::put_uint16(vorn_uint16 val) {
    // Zero-extended: 65535 goes out as 0x0000FFFF.
    if (!_sink->put_u32(val)) throw Error(kSendUInt16);
}

void XDRFileMarshaller::put_uint32(vorn_uint32 val) {
    if (!_sink->put_u32(val)) throw Error(kSendUInt32);
}

void XDRFileMarshaller::put_str(const std::string& val) {
    // strlen stops at the first NUL, so a std::string holding "ab\0cd" is sent as "ab" with count
    // 2.
    const std::size_t n = std::strlen(val.c_str());
    // The length test runs first, so an over-long string writes nothing.
    if (n > internal::kXdrMaxString || !_sink->put_counted(val.c_str(), static_cast<uint32_t>(n)))
        throw Error(kSendString);
}

void XDRFileMarshaller::put_url(const std::string& val) { put_str(val); }

void XDRFileMarshaller::put_opaque(char* val, unsigned int len) {
    // A null pointer passes only when len is 0.
    if (!val && len > 0) throw InternalErr(__FILE__, __LINE__, "Buffer pointer is not set.");
    if (!_sink->put_fixed(val, len)) throw Error(kSendOpaque);
}

void XDRFileMarshaller::put_int(int val) {
    // The conversion is modulo 2^32, so -1 goes out as 0xFFFFFFFF.
    if (!_sink->put_u32(static_cast<uint32_t>(val))) throw Error(kSendInt);
}

void XDRFileMarshaller::put_vector(char* val, int num, Vector&) {
    if (!val) throw InternalErr(__FILE__, __LINE__, "Buffer pointer is not set.");
    // Both checks run before put_int, so a refused call leaves no stray count in the output.
    if (num < 0) throw Error(kSendVector);
    put_int(num);
    // The second count goes out with the bytes; a failure here comes after the first count is
    // already written.
    if (!_sink->put_counted(val, static_cast<uint32_t>(num))) throw Error(kSendVector);
}

void XDRFileMarshaller::put_vector(char* val, int num, int width, Vector& vec) {
    if (!val) throw InternalErr(__FILE__, __LINE__, "Buffer pointer is not set.");
    // Built before num is checked, so a template that xdr_elem_for rejects fails before anything
    // is written.
    const internal::xdr_elem e = internal::xdr_elem_for(vec.var(), width);
    std::size_t bytes;
    // num times width must pass checked_mul; for example num 3 and width 8 give 24 bytes.
    if (num < 0 || !internal::checked_mul(num, width, bytes)) throw Error(kSendVector);
    put_int(num);
    // Elements are taken width bytes apart from val and each is encoded as e.
    if (!_sink->put_array(e, val, static_cast<uint32_t>(num), static_cast<std::size_t>(width)))
        throw Error(kSendVector);
}

// Writes the same two counts that put_vector does, so a reader sees the same layout.
void XDRFileMarshaller::put_vector_start(int num) {
    if (num < 0) throw Error(kSendVector);
    put_int(num);
    put_int(num);
}

void XDRFileMarshaller::put_vector_part(char* val, unsigned int len) {
    // Raw bytes with no count of their own; making the parts total num is the caller's task, and a
    // null pointer passes only with len 0.
    if (!val && len > 0) throw InternalErr(__FILE__, __LINE__, "Buffer pointer is not set.");
    if (!_sink->put_fixed(val, len)) throw Error(kSendVector);
}

}  // namespace zezavu
