/*
 * Each New method allocates the library's own class for its type, named n, and returns it to the
 * caller, who owns it. Because every method is virtual, a server's subclass can return its own
 * subclasses, and the parsers and DDS that call through this base then build variables of the
 * server's types without knowing them.
 */
#include "BaseTypeFactory.h"

#include "Array.h"
#include "Byte.h"
#include "Float32.h"
#include "Float64.h"
#include "Grid.h"
#include "Int16.h"
#include "Int32.h"
#include "Sequence.h"
#include "Str.h"
#include "Structure.h"
#include "UInt16.h"
#include "UInt32.h"
#include "Url.h"

namespace zezavu {

// The virtual destructor lets a derived factory be deleted through a BaseTypeFactory pointer.
BaseTypeFactory::~BaseTypeFactory() = default;

Byte* BaseTypeFactory::NewByte(const std::string& n) const { return new Byte(n); }

Int16* BaseTypeFactory::NewInt16(const std::string& n) const { return new Int16(n); }

UInt16* BaseTypeFactory::NewUInt16(const std::string& n) const { return new UInt16(n); }

Int32* BaseTypeFactory::NewInt32(const std::string& n) const { return new Int32(n); }

UInt32* BaseTypeFactory::NewUInt32(const std::string& n) const { return new UInt32(n); }

Float32* BaseTypeFactory::NewFloat32(const std::string& n) const { return new Float32(n); }

Float64* BaseTypeFactory::NewFloat64(const std::string& n) const { return new Float64(n); }

Str* BaseTypeFactory::NewStr(const std::string& n) const { return new Str(n); }

Url* BaseTypeFactory::NewUrl(const std::string& n) const { return new Url(n); }

// v is handed to the Array constructor unchanged; the default null leaves the array without an
// element template.
Array* BaseTypeFactory::NewArray(const std::string& n, BaseType* v) const { return new Array(n, v); }

Structure* BaseTypeFactory::NewStructure(const std::string& n) const { return new Structure(n); }

Sequence* BaseTypeFactory::NewSequence(const std::string& n) const { return new Sequence(n); }

Grid* BaseTypeFactory::NewGrid(const std::string& n) const { return new Grid(n); }

}  // namespace zezavu
