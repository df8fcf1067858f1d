// Feeds arbitrary bytes to the DDX reader.
#include <cstdint>
#include <cstdio>
#include <string>

#include "zezavu.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FILE* in = fmemopen(const_cast<uint8_t*>(data), size, "r");
    if (!in) return 0;
    zezavu::BaseTypeFactory factory;
    try {
        zezavu::DDS dds(&factory, "");
        std::string blob;
        zezavu::DDXParser parser(&factory);
        parser.intern_stream(in, &dds, &blob);
    }
    catch (const zezavu::Error&) {
    }
    fclose(in);
    return 0;
}
