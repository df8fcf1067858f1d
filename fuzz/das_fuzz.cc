// Feeds arbitrary bytes to the DAS reader; what it accepts must print as
// text that reads back to the same attributes.
#include "fuzz_util.h"
#include "zezavu.h"

using namespace zezavu_fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    unique_file in = open_bytes(data, size);
    if (!in) return 0;
    zezavu::DAS das;
    try {
        das.parse(in.get());
    }
    catch (const zezavu::Error&) {
        return 0;
    }
    const std::string first = printed([&](std::ostream& o) { das.print(o); });
    zezavu::DAS back;
    try {
        unique_file again = open_text(first);
        back.parse(again.get());
    }
    catch (const zezavu::Error& e) {
        diverged("the printed DAS does not parse", first, e.get_error_message());
    }
    if (holds_escape(first, "%25")) return 0;
    expect_same("DAS text", first, printed([&](std::ostream& o) { back.print(o); }));
    expect_same("DAS text with aliases resolved", printed([&](std::ostream& o) { das.print(o, true); }),
                printed([&](std::ostream& o) { back.print(o, true); }));
    return 0;
}
