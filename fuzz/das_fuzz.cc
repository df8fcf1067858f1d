// Feeds arbitrary bytes to the DAS reader.
#include <cstdint>
#include <cstdio>

#include "zezavu.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FILE* in = fmemopen(const_cast<uint8_t*>(data), size, "r");
    if (!in) return 0;
    try {
        zezavu::DAS das;
        das.parse(in);
    }
    catch (const zezavu::Error&) {
    }
    fclose(in);
    return 0;
}
