/*
 * Forwards each get_ of the UnMarshaller interface to an internal stream_reader over the istream,
 * which decodes the XDR and throws Error on a short read. get_url reads the same wire form as
 * get_str. The two get_vector forms tell the reader different things. The byte form passes only a
 * capacity taken from vec's declared length. The typed form first turns vec's template into an
 * element kind and checks width, so a bad template fails with InternalErr before any input is
 * consumed.
 */
#include "XDRStreamUnMarshaller.h"

#include <ostream>

#include "InternalErr.h"
#include "NevIndent.h"
#include "Vector.h"
#include "internal/xdr_codec.h"

namespace zezavu {

XDRStreamUnMarshaller::XDRStreamUnMarshaller(std::istream& in) : _source(new internal::stream_reader(in)) {}

XDRStreamUnMarshaller::XDRStreamUnMarshaller() : UnMarshaller() {
    throw InternalErr(__FILE__, __LINE__, "Default constructor not implemented.");
}

XDRStreamUnMarshaller::XDRStreamUnMarshaller(const XDRStreamUnMarshaller& um) : UnMarshaller(um) {
    throw InternalErr(__FILE__, __LINE__, "Copy constructor not implemented.");
}

XDRStreamUnMarshaller& XDRStreamUnMarshaller::operator=(const XDRStreamUnMarshaller&) {
    throw InternalErr(__FILE__, __LINE__, "Copy operator not implemented.");
}

XDRStreamUnMarshaller::~XDRStreamUnMarshaller() = default;

void XDRStreamUnMarshaller::dump(std::ostream& strm) const {
    // Only the object's address is printed; the reader's position and state are not shown.
    strm << NevIndent::LMarg << "XDRStreamUnMarshaller::dump - (" << static_cast<const void*>(this) << ")\n";
}

void XDRStreamUnMarshaller::get_byte(vorn_byte& val) { _source->get_byte(val); }

void XDRStreamUnMarshaller::get_int16(vorn_int16& val) { _source->get_int16(val); }

void XDRStreamUnMarshaller::get_int32(vorn_int32& val) { _source->get_int32(val); }

void XDRStreamUnMarshaller::get_float32(vorn_float32& val) { _source->get_float32(val); }

void XDRStreamUnMarshaller::get_float64(vorn_float64& val) { _source->get_float64(val); }

void XDRStreamUnMarshaller::get_uint16(vorn_uint16& val) { _source->get_uint16(val); }

void XDRStreamUnMarshaller::get_uint32(vorn_uint32& val) { _source->get_uint32(val); }

void XDRStreamUnMarshaller::get_str(std::string& val) { _source->get_str(val); }

// A URL has the same wire form as a string, so the same length limit and NUL trimming apply.
void XDRStreamUnMarshaller::get_url(std::string& val) { get_str(val); }

void XDRStreamUnMarshaller::get_opaque(char* val, unsigned int len) { _source->get_opaque(val, len); }

void XDRStreamUnMarshaller::get_int(int& val) { _source->get_int(val); }

void XDRStreamUnMarshaller::get_vector(char** val, unsigned int& num, Vector& vec) {
    // The count word, the bytes and their padding all come from one call, so the stream is left at
    // the next value.
    _source->get_bytes(val, num, internal::vector_capacity(vec));
}

void XDRStreamUnMarshaller::get_vector(char** val, unsigned int& num, int width, Vector& vec) {
    // Resolved before reading, so a template or width error leaves the input untouched.
    const internal::xdr_elem e = internal::xdr_elem_for(vec.var(), width);
    _source->get_array(val, num, internal::vector_capacity(vec), static_cast<std::size_t>(width), e);
}

}  // namespace zezavu
