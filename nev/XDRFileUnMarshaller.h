#ifndef ZEZAVU_XDRFILEUNMARSHALLER_H
#define ZEZAVU_XDRFILEUNMARSHALLER_H

#include <cstdio>
#include <memory>

#include "UnMarshaller.h"

namespace zezavu {

namespace internal {
class xdr_reader;
}

// Decodes from a stdio FILE what XDRFileMarshaller and XDRStreamMarshaller
// write.
// Every get_ reads its value in full or throws Error: a cut-short or corrupt
// input never yields a value, so a reader of sequence rows cannot loop or
// invent rows on it.
class XDRFileUnMarshaller : public UnMarshaller {
public:
    // in is not owned and must outlive the unmarshaller. Reading starts at the
    // FILE's current position, so a client reads the declarations and the
    // "Data:" line with stdio first and then hands the FILE over.
    explicit XDRFileUnMarshaller(FILE* in);
    // Not usable: each throws InternalErr.
    XDRFileUnMarshaller();
    XDRFileUnMarshaller(const XDRFileUnMarshaller& um);
    XDRFileUnMarshaller& operator=(const XDRFileUnMarshaller& um);
    ~XDRFileUnMarshaller() override;

    void dump(std::ostream& strm) const override;

    void get_byte(vorn_byte& val) override;
    void get_int16(vorn_int16& val) override;
    void get_int32(vorn_int32& val) override;
    void get_float32(vorn_float32& val) override;
    void get_float64(vorn_float64& val) override;
    void get_uint16(vorn_uint16& val) override;
    void get_uint32(vorn_uint32& val) override;
    // A length above 65534 is refused before anything is allocated. The
    // characters up to the first NUL are kept.
    void get_str(std::string& val) override;
    void get_url(std::string& val) override;
    void get_opaque(char* val, unsigned int len) override;
    void get_int(int& val) override;
    // Reads the count of the XDR opaque (the first count, written by put_int,
    // is the caller's to read with get_int), then the bytes into *val.
    //
    // The capacity is vec's declared length (length()): a buffer in *val
    // must hold that many elements, and a count above it is refused with
    // the packed-array Error before anything is written or allocated, so a
    // corrupt count never overruns the buffer. num is output only: it
    // receives the count. When *val is null and the count is not 0, a buffer
    // is allocated with new[] and stored in *val; the caller owns it and
    // releases it with delete[]. It grows as the values arrive (see
    // internal::kXdrFirstStep), so a count without the values behind it
    // costs little memory.
    void get_vector(char** val, unsigned int& num, Vector& vec) override;
    // As above for the XDR array of vec's template type, elements stored
    // width bytes apart: the capacity is length() elements of width bytes.
    // The template must be numeric and width at least its size
    // (InternalErr otherwise).
    void get_vector(char** val, unsigned int& num, int width, Vector& vec) override;

private:
    // The decoder over the FILE; owned.
    std::unique_ptr<internal::xdr_reader> _source;
};

}  // namespace zezavu

#endif  // ZEZAVU_XDRFILEUNMARSHALLER_H
