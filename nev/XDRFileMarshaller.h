#ifndef ZEZAVU_XDRFILEMARSHALLER_H
#define ZEZAVU_XDRFILEMARSHALLER_H

#include <cstdio>
#include <memory>

#include "Marshaller.h"

namespace zezavu {

namespace internal {
class xdr_writer;
}

// Encodes values in XDR onto a stdio FILE. The bytes go through the FILE's
// own buffer, so they follow in order whatever the caller wrote to it before
// (the declarations and the "Data:" line) and precede what it writes after.
// Nothing is flushed: the caller flushes or closes the FILE. Arrays of
// numbers are converted in chunks of at most 64 KiB.
class XDRFileMarshaller : public Marshaller {
public:
    // out is not owned and must outlive the marshaller.
    explicit XDRFileMarshaller(FILE* out);
    // Not usable: each throws InternalErr.
    XDRFileMarshaller();
    XDRFileMarshaller(const XDRFileMarshaller& m);
    XDRFileMarshaller& operator=(const XDRFileMarshaller& m);
    ~XDRFileMarshaller() override;

    void dump(std::ostream& strm) const override;

    void put_byte(vorn_byte val) override;
    void put_int16(vorn_int16 val) override;
    void put_int32(vorn_int32 val) override;
    void put_float32(vorn_float32 val) override;
    void put_float64(vorn_float64 val) override;
    void put_uint16(vorn_uint16 val) override;
    void put_uint32(vorn_uint32 val) override;
    // The characters up to the first NUL, at most 65534 of them; a longer
    // string is refused before anything is written.
    void put_str(const std::string& val) override;
    void put_url(const std::string& val) override;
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
    // The encoder over the FILE; owned.
    std::unique_ptr<internal::xdr_writer> _sink;
};

}  // namespace zezavu

#endif  // ZEZAVU_XDRFILEMARSHALLER_H
