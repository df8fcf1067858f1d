// Feeds arbitrary bytes to a client reading a data response (declarations,
// "Data:", values) through both decoders, the FILE one and the stream one:
// they must agree on whether the values decode and on the values.
#include <sstream>
#include <string>

#include "fuzz_util.h"
#include "zezavu.h"

using namespace zezavu_fuzz;

namespace {

struct Outcome {
    bool decoded = false;
    std::string values;
};

// Decodes every variable of dds from um and prints what it read.
Outcome decode(zezavu::DataDDS& dds, zezavu::UnMarshaller& um) {
    Outcome o;
    try {
        for (zezavu::DDS::Vars_iter i = dds.var_begin(); i != dds.var_end(); ++i) (*i)->deserialize(um, &dds, false);
        o.values = printed([&](std::ostream& out) {
            for (zezavu::DDS::Vars_iter i = dds.var_begin(); i != dds.var_end(); ++i) (*i)->print_val(out, "", true);
        });
        o.decoded = true;
    }
    catch (const zezavu::Error& e) {
        o.values = e.get_error_message();
    }
    return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    unique_file in = open_bytes(data, size);
    if (!in) return 0;
    zezavu::BaseTypeFactory factory;
    zezavu::DataDDS from_file(&factory);
    try {
        from_file.parse(in.get());
    }
    catch (const zezavu::Error&) {
        return 0;
    }
    const long offset = ftell(in.get());
    if (offset < 0 || static_cast<size_t>(offset) > size) return 0;
    zezavu::XDRFileUnMarshaller file_um(in.get());
    const Outcome by_file = decode(from_file, file_um);

    zezavu::DataDDS from_stream(&factory);
    unique_file head = open_bytes(data, static_cast<size_t>(offset));
    if (!head) return 0;
    try {
        from_stream.parse(head.get());
    }
    catch (const zezavu::Error& e) {
        diverged("the declarations parsed once only", "", e.get_error_message());
    }
    std::istringstream values(std::string(reinterpret_cast<const char*>(data) + offset, size - offset));
    zezavu::XDRStreamUnMarshaller stream_um(values);
    const Outcome by_stream = decode(from_stream, stream_um);
    if (by_file.decoded != by_stream.decoded)
        diverged("one decoder failed", by_file.values, by_stream.values);
    if (by_file.decoded) expect_same("decoded values", by_file.values, by_stream.values);
    return 0;
}
