#ifndef ZEZAVU_MARSHALLER_H
#define ZEZAVU_MARSHALLER_H

#include <iosfwd>
#include <string>

#include "BaseType.h"
#include "NevObj.h"

namespace zezavu {

class Vector;

// The encoder every serialize() writes through. Implementations fix the
// bytes; variables only choose which primitive to call.
class Marshaller : public NevObj {
public:
    ~Marshaller() override;

    void dump(std::ostream& strm) const override = 0;

    virtual void put_byte(vorn_byte val) = 0;
    virtual void put_int16(vorn_int16 val) = 0;
    virtual void put_int32(vorn_int32 val) = 0;
    virtual void put_float32(vorn_float32 val) = 0;
    virtual void put_float64(vorn_float64 val) = 0;
    virtual void put_uint16(vorn_uint16 val) = 0;
    virtual void put_uint32(vorn_uint32 val) = 0;
    virtual void put_str(const std::string& val) = 0;
    virtual void put_url(const std::string& val) = 0;
    // len bytes of val, without a length word; the caller keeps val.
    virtual void put_opaque(char* val, unsigned int len) = 0;
    virtual void put_int(int val) = 0;
    // A packed array of num bytes; the caller keeps val.
    virtual void put_vector(char* val, int num, Vector& vec) = 0;
    // num numbers of vec's template type, width bytes apart in val; the
    // caller keeps val.
    virtual void put_vector(char* val, int num, int width, Vector& vec) = 0;

    // A packed array of num bytes put in pieces, so that a large one never
    // sits in memory whole: put_vector_start(num) writes what
    // put_vector(val, num, vec) writes before the bytes, then
    // put_vector_part takes the num bytes in order, every piece but the last
    // a multiple of 4 bytes long, the last one padded as put_vector pads the
    // whole. The bytes are put_vector's, piece by piece. These defaults go
    // through put_int and put_opaque, 256 bytes at a time (the least any
    // marshaller takes); the XDR marshallers take a piece of any length.
    virtual void put_vector_start(int num);
    // len bytes of val; the caller keeps val.
    virtual void put_vector_part(char* val, unsigned int len);
};

}  // namespace zezavu

#endif  // ZEZAVU_MARSHALLER_H
