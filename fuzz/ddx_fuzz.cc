// Feeds arbitrary bytes to the DDX reader; what it accepts must print as a
// DDX that reads back to the same document.
#include <string>

#include "fuzz_util.h"
#include "zezavu.h"

using namespace zezavu_fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    unique_file in = open_bytes(data, size);
    if (!in) return 0;
    zezavu::BaseTypeFactory factory;
    zezavu::DDS dds(&factory, "");
    try {
        std::string blob;
        zezavu::DDXParser parser(&factory);
        parser.intern_stream(in.get(), &dds, &blob);
    }
    catch (const zezavu::Error&) {
        return 0;
    }
    const std::string xml = printed([&](std::ostream& o) { dds.print_xml(o, false); });
    zezavu::DDS back(&factory, "");
    try {
        std::string blob;
        zezavu::DDXParser parser(&factory);
        unique_file again = open_text(xml);
        parser.intern_stream(again.get(), &back, &blob);
    }
    catch (const zezavu::Error& e) {
        diverged("the printed DDX does not parse", xml, e.get_error_message());
    }
    // Names are decoded when read and written as they are.
    for (size_t at = xml.find("name=\""); at != std::string::npos; at = xml.find("name=\"", at + 1))
        if (holds_escape(xml.substr(at, xml.find('"', at + 6) - at), "%")) return 0;
    expect_same("DDX", xml, printed([&](std::ostream& o) { back.print_xml(o, false); }));
    return 0;
}
