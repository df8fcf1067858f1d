#ifndef ZEZAVU_BASETYPEFACTORY_H
#define ZEZAVU_BASETYPEFACTORY_H

#include <string>

namespace zezavu {

class BaseType;
class Byte;
class Int16;
class UInt16;
class Int32;
class UInt32;
class Float32;
class Float64;
class Str;
class Url;
class Array;
class Structure;
class Sequence;
class Grid;

// Where the parsers and the DDS create variables by type. A server derives
// from it so that each operation returns its own subclass, which reads the
// data. Every New... returns a new variable; the caller owns it.
class BaseTypeFactory {
public:
    BaseTypeFactory() = default;
    BaseTypeFactory(const BaseTypeFactory&) = default;
    BaseTypeFactory& operator=(const BaseTypeFactory&) = default;
    virtual ~BaseTypeFactory();

    virtual Byte* NewByte(const std::string& n = "") const;
    virtual Int16* NewInt16(const std::string& n = "") const;
    virtual UInt16* NewUInt16(const std::string& n = "") const;
    virtual Int32* NewInt32(const std::string& n = "") const;
    virtual UInt32* NewUInt32(const std::string& n = "") const;
    virtual Float32* NewFloat32(const std::string& n = "") const;
    virtual Float64* NewFloat64(const std::string& n = "") const;
    virtual Str* NewStr(const std::string& n = "") const;
    virtual Url* NewUrl(const std::string& n = "") const;
    // The array stores a copy of v; the caller keeps v.
    virtual Array* NewArray(const std::string& n = "", BaseType* v = nullptr) const;
    virtual Structure* NewStructure(const std::string& n = "") const;
    virtual Sequence* NewSequence(const std::string& n = "") const;
    virtual Grid* NewGrid(const std::string& n = "") const;
};

}  // namespace zezavu

#endif  // ZEZAVU_BASETYPEFACTORY_H
