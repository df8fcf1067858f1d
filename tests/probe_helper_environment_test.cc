// Every test process starts the netCDF probe helper as the program does,
// before any test starts a thread. Without it a first open of a netCDF-4
// file forks the test process, threads and all; under AddressSanitizer such
// a child may wait for good on a lock of the sanitizer's own that another
// thread held at the fork.
#include <gtest/gtest.h>

#include "DataFiles.h"

namespace {

class ProbeHelperEnvironment : public testing::Environment {
public:
    void SetUp() override { zezavu_server::start_netcdf_probe_helper(); }
};

testing::Environment* const g_environment = testing::AddGlobalTestEnvironment(new ProbeHelperEnvironment);

}  // namespace
