// The built-in demo dataset: a server-side dataset whose variables compute
// their values in read() instead of reading them from a file.
#ifndef ZEZAVU_SERVER_DEMOSOURCE_H
#define ZEZAVU_SERVER_DEMOSOURCE_H

#include <string>
#include <vector>

#include <zezavu.h>

#include "DatasetSource.h"

namespace zezavu_server {

// The dataset name of the demo.
extern const char kDemoName[];

// Makes the demo's own variable classes, each of which knows how to read its
// values. The parsers and the DDS create every variable of the demo through
// it.
class DemoFactory : public zezavu::BaseTypeFactory {
public:
    zezavu::Byte* NewByte(const std::string& n = "") const override;
    zezavu::Int16* NewInt16(const std::string& n = "") const override;
    zezavu::UInt16* NewUInt16(const std::string& n = "") const override;
    zezavu::Int32* NewInt32(const std::string& n = "") const override;
    zezavu::UInt32* NewUInt32(const std::string& n = "") const override;
    zezavu::Float32* NewFloat32(const std::string& n = "") const override;
    zezavu::Float64* NewFloat64(const std::string& n = "") const override;
    zezavu::Str* NewStr(const std::string& n = "") const override;
    zezavu::Url* NewUrl(const std::string& n = "") const override;
    zezavu::Array* NewArray(const std::string& n = "", zezavu::BaseType* v = nullptr) const override;
    zezavu::Structure* NewStructure(const std::string& n = "") const override;
    zezavu::Sequence* NewSequence(const std::string& n = "") const override;
    zezavu::Grid* NewGrid(const std::string& n = "") const override;
};

// Fills dds, which must be empty and made with a DemoFactory, with the demo's
// variables and attributes.
void load_demo(zezavu::DDS& dds);

// The source that serves the demo dataset under its name, "demo".
class DemoSource : public DatasetSource {
public:
    std::vector<std::string> names() const override;
    Dataset open(const std::string& name) const override;
    bool validator(const std::string& name, std::string& tag) const override;
};

}  // namespace zezavu_server

#endif  // ZEZAVU_SERVER_DEMOSOURCE_H
