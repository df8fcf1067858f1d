#ifndef ZEZAVU_UNMARSHALLER_H
#define ZEZAVU_UNMARSHALLER_H

#include <iosfwd>
#include <string>

#include "BaseType.h"
#include "NevObj.h"

namespace zezavu {

class Vector;

// The decoder every deserialize() reads through; it mirrors Marshaller
// operation for operation.
class UnMarshaller : public NevObj {
public:
    ~UnMarshaller() override;

    void dump(std::ostream& strm) const override = 0;

    virtual void get_byte(vorn_byte& val) = 0;
    virtual void get_int16(vorn_int16& val) = 0;
    virtual void get_int32(vorn_int32& val) = 0;
    virtual void get_float32(vorn_float32& val) = 0;
    virtual void get_float64(vorn_float64& val) = 0;
    virtual void get_uint16(vorn_uint16& val) = 0;
    virtual void get_uint32(vorn_uint32& val) = 0;
    virtual void get_str(std::string& val) = 0;
    virtual void get_url(std::string& val) = 0;
    // Fills len bytes of val; the caller owns val.
    virtual void get_opaque(char* val, unsigned int len) = 0;
    virtual void get_int(int& val) = 0;
    // A packed array of bytes into *val, which holds vec's declared length
    // (length()) or is null. num only receives the count that was read;
    // its value on entry is not used. See the XDR implementations for what
    // happens when *val is null.
    virtual void get_vector(char** val, unsigned int& num, Vector& vec) = 0;
    // Numbers of vec's template type into *val, width bytes apart; *val and
    // num as above.
    virtual void get_vector(char** val, unsigned int& num, int width, Vector& vec) = 0;
};

}  // namespace zezavu

#endif  // ZEZAVU_UNMARSHALLER_H
