// The one lock that every call into the netCDF library holds: the library
// keeps process-wide state and is not safe to enter from two threads.
#ifndef ZEZAVU_SOURCES_NETCDF_LOCK_H
#define ZEZAVU_SOURCES_NETCDF_LOCK_H

#include <mutex>

namespace zezavu_server {

std::mutex& netcdf_mutex();

}  // namespace zezavu_server

#endif  // ZEZAVU_SOURCES_NETCDF_LOCK_H
