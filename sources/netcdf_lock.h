// The one lock that every call into the netCDF library holds: the library
// keeps process-wide state and is not safe to enter from two threads.
#ifndef ZEZAVU_SOURCES_NETCDF_LOCK_H
#define ZEZAVU_SOURCES_NETCDF_LOCK_H

#include <mutex>

#include "Task.h"

namespace zezavu_server {

std::mutex& netcdf_mutex();

// Held around every call into the netCDF library. Taking it also turns
// off, for the calling thread, the error printing of the HDF5 library under
// netCDF-4: netCDF turns it off only for the thread that first used it (HDF5
// keeps that setting per thread), and opening a netCDF-4 file looks for
// attributes that are usually missing, each miss printing a stack to stderr.
class NetcdfLock {
public:
    NetcdfLock();
    NetcdfLock(const NetcdfLock&) = delete;
    NetcdfLock& operator=(const NetcdfLock&) = delete;

private:
    // The mutex is the thread's: a response's task that holds it does not
    // suspend (and travel to another thread) until it lets go.
    NoSuspend d_pinned;
    std::unique_lock<std::mutex> d_lock;
};

// Called in a child process forked while its parent held the lock: the
// child has one thread, and its copy of the mutex stays locked for good, so
// from then on a NetcdfLock takes nothing.
void netcdf_lock_off_in_child();

}  // namespace zezavu_server

#endif  // ZEZAVU_SOURCES_NETCDF_LOCK_H
