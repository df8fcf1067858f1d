// The first open of a file that the netCDF and HDF5 libraries read and that
// this library cannot check itself (every netCDF-4 file), made in a
// short-lived child process with limits on its memory and its time. A
// hostile or damaged file may crash those libraries, make them allocate
// without end or loop; in a child, that costs the child alone. Only a file
// whose first open returned normally in the child is opened in this process.
//
// A verdict is kept for each version of a file (device, inode, size and
// modification time), so a file is probed once, not on every request; the
// oldest verdicts go once a few thousand are kept.
#ifndef ZEZAVU_SOURCES_NETCDF_PROBE_H
#define ZEZAVU_SOURCES_NETCDF_PROBE_H

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>

namespace zezavu_server {

struct ProbeLimits {
    // Bytes of address space the child may add to what it starts with (its
    // parent's whole address space).
    uint64_t memory = uint64_t(1) << 30;
    // Wall-clock seconds the child may take, from its start to its verdict.
    double seconds = 10;
};

// The limits every later probe uses; a program sets them once at its start.
// A verdict already kept stays as it was found.
void set_probe_limits(const ProbeLimits& limits);
ProbeLimits probe_limits();

// Whether the file open on fd (st is its fstat) may be opened in this
// process: "" when open_here(fd), run in a child process, returned within
// the limits; otherwise why not, as a sentence that names no path:
//   - the message of the Error open_here threw ("NAME: not a readable netCDF
//     file: ...");
//   - "the netCDF library crashed reading it (signal SIGSEGV)";
//   - "needed more than 1 GiB to open";
//   - "took more than 10 s to open".
// The verdict is kept per (device, inode, size, modification time): later
// calls for the same version of the file return it without a child. Callers
// that ask for the same file at once share one child and its verdict; other
// files are probed side by side.
// A probe that could not be made (no process could be started) returns its
// reason and keeps nothing, so that the next call tries again.
//
// The caller must not hold the netCDF lock (NetcdfLock): the probe takes it
// itself, only around fork(), so that no other thread is inside netCDF or
// HDF5 when the child is made, and waits for the child without it.
//
// open_here runs in the child, which has one thread and a copy of this
// process's memory, with the netCDF lock turned off; it reads the file
// through the descriptor it is given (an open of its own on the same file,
// with an offset of its own), must not write to the standard output (it goes
// nowhere) and should throw zezavu::Error when the file is not readable. What
// it builds is dropped with the child. In the child, probe_first_open
// returns "" at once: open_here may call what probes the file itself
// (open_netcdf).
std::string probe_first_open(int fd, const struct stat& st, const std::function<void(int fd)>& open_here);

// Starts the helper process that forks the children of later probes whose
// open_here is this very function, in place of this process: a child
// forked from a small helper costs little, one forked from a server holding
// hundreds of MiB copies its page tables and pays a copy-on-write fault for
// every page it writes, as the server then does. Call it at the start of a
// program, while it holds little and runs one thread; once is enough (later
// calls do nothing). Without it, or once it is gone, probes fork this
// process. The helper ends with the thread that started it.
void start_probe_helper(void (*open_here)(int fd));

// Stops the helper, if one runs; later probes fork this process until a
// helper is started again. A probe that was waiting on it forks this
// process in its place.
void stop_probe_helper();

// Whether this process is a probe's child. There probe_first_open answers
// "" at once: the child is where a file may do harm.
bool in_probe_child();

// "1 GiB", "512 MiB", "100 KiB", "1000 bytes": a size as the verdicts and
// the options' help give it.
std::string size_text(uint64_t bytes);

}  // namespace zezavu_server

#endif  // ZEZAVU_SOURCES_NETCDF_PROBE_H
