#ifndef ZEZAVU_XDRSTREAMUNMARSHALLER_H
#define ZEZAVU_XDRSTREAMUNMARSHALLER_H

#include <iosfwd>
#include <memory>

#include "UnMarshaller.h"

namespace zezavu {

namespace internal {
class xdr_reader;
}

// Decodes from an istream what XDRFileMarshaller and XDRStreamMarshaller
// write, with the messages of XDRFileUnMarshaller; for a response already
// held in memory.
// Every get_ reads its value in full or throws Error: a cut-short or corrupt
// input never yields a value, so a reader of sequence rows cannot loop or
// invent rows on it.
class XDRStreamUnMarshaller : public UnMarshaller {
public:
    // in is not owned and must outlive the unmarshaller.
    explicit XDRStreamUnMarshaller(std::istream& in);
    // Not usable: each throws InternalErr.
    XDRStreamUnMarshaller();
    XDRStreamUnMarshaller(const XDRStreamUnMarshaller& um);
    XDRStreamUnMarshaller& operator=(const XDRStreamUnMarshaller& um);
    ~XDRStreamUnMarshaller() override;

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
    // As XDRFileUnMarshaller's: the capacity is vec's declared length, num
    // only receives the count, and a null *val gets a buffer of the count
    // that grows as the values arrive.
    void get_vector(char** val, unsigned int& num, Vector& vec) override;
    // As above for the XDR array of vec's template type, elements stored
    // width bytes apart: the capacity is length() elements of width bytes.
    // The template must be numeric and width at least its size
    // (InternalErr otherwise).
    void get_vector(char** val, unsigned int& num, int width, Vector& vec) override;

private:
    // The decoder over the istream; owned.
    std::unique_ptr<internal::xdr_reader> _source;
};

}  // namespace zezavu

#endif  // ZEZAVU_XDRSTREAMUNMARSHALLER_H
