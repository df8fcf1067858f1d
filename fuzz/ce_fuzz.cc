// Feeds arbitrary bytes as the constraint expression of a data request on
// the demo dataset, answered by the serving library; a response that is not
// an error object must read back on the client side.
#include <sstream>
#include <string>

#include "DemoSource.h"
#include "Serve.h"
#include "fuzz_util.h"

using namespace zezavu_fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const zezavu_server::DemoSource source;
    const std::string ce(reinterpret_cast<const char*>(data), size);
    std::ostringstream out;
    zezavu::Error failure;
    if (!zezavu_server::answer(source, zezavu_server::kDemoName, zezavu_server::RequestKind::data, ce, out, &failure))
        return 0;
    std::istringstream in(out.str());
    try {
        zezavu_server::read_data(in);
    }
    catch (const zezavu::Error& e) {
        diverged("the server's response does not read back", ce, e.get_error_message());
    }
    return 0;
}
