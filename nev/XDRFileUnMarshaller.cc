/*
 * Decodes XDR values from a FILE by passing each get_ to the owned reader _source, which throws on
 * short or bad input. The vector forms read only the second count and the data; the first count is
 * read separately with get_int. Both bound the count by vector_capacity of vec, and the width form
 * first derives the element encoding from vec's template.
 */
#include "XDRFileUnMarshaller.h"

#include <ostream>

#include "InternalErr.h"
#include "NevIndent.h"
#include "Vector.h"
#include "internal/xdr_codec.h"

namespace zezavu {

XDRFileUnMarshaller::XDRFileUnMarshaller(FILE* in) : _source(new internal::file_reader(in)) {}

// Each of these throws once the base is built, so an unmarshaller exists only over a FILE.
XDRFileUnMarshaller::XDRFileUnMarshaller() : UnMarshaller() {
    throw InternalErr(__FILE__, __LINE__, "Default constructor not implemented.");
}

XDRFileUnMarshaller::XDRFileUnMarshaller(const XDRFileUnMarshaller& um) : UnMarshaller(um) {
    throw InternalErr(__FILE__, __LINE__, "Copy constructor not implemented.");
}

XDRFileUnMarshaller& XDRFileUnMarshaller::operator=(const XDRFileUnMarshaller&) {
    throw InternalErr(__FILE__, __LINE__, "Copy operator not implemented.");
}

XDRFileUnMarshaller::~XDRFileUnMarshaller() = default;

void XDRFileUnMarshaller::dump(std::ostream& strm) const {
    strm << NevIndent::LMarg << "XDRFileUnMarshaller::dump - (" << static_cast<const void*>(this) << ")\n";
}

void XDRFileUnMarshaller::get_byte(vorn_byte& val) { _source->get_byte(val); }

void XDRFileUnMarshaller::get_int16(vorn_int16& val) { _source->get_int16(val); }

void XDRFileUnMarshaller::get_int32(vorn_int32& val) { _source->get_int32(val); }

void XDRFileUnMarshaller::get_float32(vorn_float32& val) { _source->get_float32(val); }

void XDRFileUnMarshaller::get_float64(vorn_float64& val) { _source->get_float64(val); }

void XDRFileUnMarshaller::get_uint16(vorn_uint16& val) { _source->get_uint16(val); }

void XDRFileUnMarshaller::get_uint32(vorn_uint32& val) { _source->get_uint32(val); }

void XDRFileUnMarshaller::get_str(std::string& val) { _source->get_str(val); }

// URLs use the same encoding as strings.
void XDRFileUnMarshaller::get_url(std::string& val) { get_str(val); }

void XDRFileUnMarshaller::get_opaque(char* val, unsigned int len) { _source->get_opaque(val, len); }

void XDRFileUnMarshaller::get_int(int& val) { _source->get_int(val); }

void XDRFileUnMarshaller::get_vector(char** val, unsigned int& num, Vector& vec) {
    _source->get_bytes(val, num, internal::vector_capacity(vec));
}

void XDRFileUnMarshaller::get_vector(char** val, unsigned int& num, int width, Vector& vec) {
    // The element kind comes from the template, so vec must already hold the template the data was
    // written with.
    const internal::xdr_elem e = internal::xdr_elem_for(vec.var(), width);
    _source->get_array(val, num, internal::vector_capacity(vec), static_cast<std::size_t>(width), e);
}

}  // namespace zezavu
