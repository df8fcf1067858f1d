// What the netCDF writer's two halves share: the one that plans the file
// (its dimensions, variables and attributes, in NetcdfWriter.cc) and the
// one that writes the values into it once defined (Write.cc). Internal to
// the sources library.
#ifndef ZEZAVU_SOURCES_NETCDF_WRITE_H
#define ZEZAVU_SOURCES_NETCDF_WRITE_H

#include <netcdf.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <zezavu.h>

#include "netcdf_lock.h"

namespace zezavu_server {

struct Limits;

namespace netcdf {

// Calls the netCDF library under its lock; a failure is an Error naming
// what was being done.
template <class F>
void nc(const std::string& what, F call) {
    int status;
    {
        NetcdfLock lock;
        status = call();
    }
    if (status != NC_NOERR)
        throw zezavu::Error(zezavu::unknown_error, "Could not write the netCDF file (" + what + "): " + nc_strerror(status));
}

// A column of a sequence, gathered from its rows.
struct Column {
    zezavu::Type type = zezavu::vorn_null_c;
    std::vector<double> numbers;  // every numeric type fits a double exactly
    std::vector<std::string> strings;
};

// The value of a simple number variable as a double (0 for others).
double number_of(zezavu::BaseType* v);

// A variable to write once everything is defined.
struct Job {
    int grp = -1, varid = -1;
    nc_type type = NC_NAT;
    zezavu::Array* array = nullptr;      // an array's values, read in pieces
    zezavu::BaseType* scalar = nullptr;  // a scalar's value
    std::shared_ptr<Column> column;      // a sequence member's values
    size_t strlen = 0;                   // the char dimension of strings in a classic file
};

// Values of a variable as read, in the order of the file: numbers of
// the source's type (a Float64 for a scalar or a column), or strings, at
// start with count values along each dimension (without a classic file's
// char dimension).
struct Piece {
    zezavu::Type type = zezavu::vorn_null_c;
    const void* numbers = nullptr;
    const std::vector<std::string>* strings = nullptr;
    size_t n = 0;
    std::vector<size_t> start, count;
};

// Reads the values of a defined variable and hands them to put in order:
// an array a piece along its outer dimension at a time (read from dataset
// as written), a scalar or a sequence's column whole. Throws
// zezavu::Error, also when limits' deadline passes between pieces.
void read_pieces(const Job& j, const std::string& dataset, const Limits& limits,
                 const std::function<void(const Piece&)>& put);

// Writes the values of a defined variable into its netCDF file, as
// read_pieces reads them.
void put_values(const Job& j, const std::string& dataset, const Limits& limits);

}  // namespace netcdf
}  // namespace zezavu_server

#endif  // ZEZAVU_SOURCES_NETCDF_WRITE_H
