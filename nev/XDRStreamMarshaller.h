#ifndef ZEZAVU_XDRSTREAMMARSHALLER_H
#define ZEZAVU_XDRSTREAMMARSHALLER_H

#include <iosfwd>
#include <memory>

#include "Marshaller.h"

namespace zezavu {

namespace internal {
class xdr_writer;
}

// Encodes values in XDR onto an ostream, byte for byte as XDRFileMarshaller
// does onto a FILE (except that strings may be longer than 65534
// characters). Each instance keeps its own state, so marshallers on
// different streams may work at the same time. Arrays of numbers are
// converted in chunks of at most 64 KiB. The stream's own error state is
// left to the caller.
class XDRStreamMarshaller : public Marshaller {
public:
    // out is not owned and must outlive the marshaller.
    explicit XDRStreamMarshaller(std::ostream& out);
    // Not usable: each throws InternalErr.
    XDRStreamMarshaller();
    XDRStreamMarshaller(const XDRStreamMarshaller& m);
    XDRStreamMarshaller& operator=(const XDRStreamMarshaller& m);
    ~XDRStreamMarshaller() override;

    void dump(std::ostream& strm) const override;

    void put_byte(vorn_byte val) override;
    void put_int16(vorn_int16 val) override;
    void put_int32(vorn_int32 val) override;
    void put_float32(vorn_float32 val) override;
    void put_float64(vorn_float64 val) override;
    void put_uint16(vorn_uint16 val) override;
    void put_uint32(vorn_uint32 val) override;
    // The characters up to the first NUL.
    void put_str(const std::string& val) override;
    void put_url(const std::string& val) override;
    // At most 256 bytes; a longer len is refused before anything is written.
    void put_opaque(char* val, unsigned int len) override;
    void put_int(int val) override;
    // num goes out twice: once for the reader's get_int, once as the length
    // of the XDR opaque. A null val or a negative num is refused before
    // anything is written.
    void put_vector(char* val, int num, Vector& vec) override;
    // As above, the second count heading an XDR array of vec's template
    // type. The template must be numeric and width at least its size.
    void put_vector(char* val, int num, int width, Vector& vec) override;
    // Pieces of any length, straight to the output.
    void put_vector_start(int num) override;
    void put_vector_part(char* val, unsigned int len) override;

private:
    // The encoder over the ostream; owned.
    std::unique_ptr<internal::xdr_writer> _sink;
};

}  // namespace zezavu

#endif  // ZEZAVU_XDRSTREAMMARSHALLER_H
