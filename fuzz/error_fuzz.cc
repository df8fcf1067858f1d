// Feeds arbitrary bytes to the error-object reader; an object it reads must
// print as text that reads back to the same object.
#include "fuzz_util.h"
#include "zezavu.h"

using namespace zezavu_fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    unique_file in = open_bytes(data, size);
    if (!in) return 0;
    zezavu::Error e;
    try {
        if (!e.parse(in.get())) return 0;
    }
    catch (const zezavu::Error&) {
        return 0;
    }
    const std::string text = printed([&](std::ostream& o) { e.print(o); });
    zezavu::Error back;
    try {
        unique_file again = open_text(text);
        if (!back.parse(again.get())) diverged("the printed error object does not parse", text, "");
    }
    catch (const zezavu::Error& x) {
        diverged("the printed error object does not parse", text, x.get_error_message());
    }
    expect_same("error object", text, printed([&](std::ostream& o) { back.print(o); }));
    return 0;
}
