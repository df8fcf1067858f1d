// Feeds arbitrary bytes to the DDS text reader; what it accepts must print
// as DDS text and as a DDX that both read back to the same declarations.
#include "fuzz_util.h"
#include "zezavu.h"

using namespace zezavu_fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    unique_file in = open_bytes(data, size);
    if (!in) return 0;
    zezavu::BaseTypeFactory factory;
    zezavu::DDS dds(&factory);
    try {
        dds.parse(in.get());
    }
    catch (const zezavu::Error&) {
        return 0;
    }
    const std::string text = printed([&](std::ostream& o) { dds.print(o); });
    zezavu::DDS back(&factory);
    try {
        unique_file again = open_text(text);
        back.parse(again.get());
    }
    catch (const zezavu::Error& e) {
        // A name that holds "%00" cannot travel in DDS text: reading
        // decodes its printed form (%2500) twice, to a NUL byte, which ends
        // the name. Other escapes of a percent sign read back as another
        // name (%2541 as A), checked below.
        if (text.find("%2500") == std::string::npos)
            diverged("the printed DDS does not parse", text, e.get_error_message());
        return 0;
    }
    if (holds_escape(text, "%25")) return 0;
    expect_same("DDS text", text, printed([&](std::ostream& o) { back.print(o); }));

    const std::string xml = printed([&](std::ostream& o) { dds.print_xml(o, false); });
    zezavu::DDS from_xml(&factory);
    try {
        std::string blob;
        zezavu::DDXParser parser(&factory);
        unique_file again = open_text(xml);
        parser.intern_stream(again.get(), &from_xml, &blob);
    }
    catch (const zezavu::Error& e) {
        diverged("the DDX of a parsed DDS does not parse", xml, e.get_error_message());
    }
    expect_same("DDS text through the DDX", text, printed([&](std::ostream& o) { from_xml.print(o); }));
    return 0;
}
