// A classic netCDF file (CDF-1, CDF-2 with 64-bit offsets, CDF-5 with
// 64-bit data) written by our own code onto a stream: the header first,
// whose size and the file's are known from the shapes alone, then the
// values as they are read, big-endian, each variable padded to 4 bytes,
// the record variables one record at a time. No temporary file, and no
// more memory than a piece of values (a sequence's columns are held whole
// already).
//
// The file's contents come from the one mapping of a selection to netCDF
// (NetcdfWriter.cc): it defines its dimensions, variables and attributes
// into a netCDF file in memory that is never ended or written, and
// ClassicFile reads those definitions back through the library's inquiry
// calls, so a streamed file and one the library writes hold the same
// names, types, shapes and attributes.
#ifndef ZEZAVU_SOURCES_NETCDF_CLASSICWRITER_H
#define ZEZAVU_SOURCES_NETCDF_CLASSICWRITER_H

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "netcdf/Write.h"

namespace zezavu_server {
namespace netcdf {

// What a classic file's version is chosen from.
struct ClassicSizes {
    // Unsigned or 64-bit integers, which only version 5 holds.
    bool wide_types = false;
    // The header's bytes in version 1; version 2 takes 4 more a variable
    // (its offset in 8 bytes).
    uint64_t header = 0;
    // The bytes of each fixed-size variable, and of one record of each
    // record variable, without padding, in the order of their ids.
    std::vector<uint64_t> fixed, records;
    uint64_t numrecs = 0;
};

// The least version holding such a file: 1 when every offset fits in 31
// bits and every variable in 2^31 - 4 bytes, 2 when they fit in 2^32 - 4
// bytes (in either, one variable may be larger: the last record
// variable, or the last fixed-size one when there are no record
// variables, as nothing lies after it), else 5.
int classic_version(const ClassicSizes& sizes);

class ClassicFile {
public:
    // Lays out the file the definitions in ncid make (a netCDF-3 file in
    // define mode, of one group, whose variables are jobs' by id): as
    // version when it is 1, 2 or 5, or the least that holds it when it is
    // 0. Throws zezavu::Error (malformed_expression) when version asks for
    // less than the file needs.
    ClassicFile(int ncid, std::vector<Job> jobs, int version);

    int version() const { return d_version; }
    // The bytes of the whole file and of its header.
    uint64_t size() const { return d_size; }
    uint64_t header_size() const { return d_header.size(); }

    // Writes the header onto out.
    void write_header(std::ostream& out) const;
    // Writes the values after it, read from dataset piece by piece. Throws
    // zezavu::Error, also when limits' deadline passes between pieces.
    void write_values(std::ostream& out, const std::string& dataset, const Limits& limits) const;

private:
    struct Att {
        std::string name;
        int type = 0;
        size_t count = 0;
        std::string values;  // as the library hands them: native order
    };
    struct Var {
        std::string name;
        std::vector<int> dims;
        std::vector<Att> atts;
        int type = 0;
        bool record = false;
        uint64_t values = 0;  // of one record, for a record variable
        uint64_t bytes = 0;   // likewise, without padding
        uint64_t begin = 0;
        const Job* job = nullptr;
    };
    std::string header(int version) const;
    // Places the variables after a header of header_bytes.
    void lay_out(uint64_t header_bytes);
    void write_variable(std::ostream& out, const Var& v, const std::string& dataset, const Limits& limits) const;
    void write_records(std::ostream& out, const std::string& dataset, const Limits& limits) const;

    std::vector<Job> d_jobs;
    std::vector<std::pair<std::string, uint64_t>> d_dims;  // name, length (0: the unlimited one)
    int d_unlimited = -1;
    uint64_t d_numrecs = 0;
    std::vector<Att> d_global;
    std::vector<Var> d_vars;
    int d_version = 1;
    uint64_t d_record_size = 0;
    uint64_t d_size = 0;
    std::string d_header;
};

}  // namespace netcdf
}  // namespace zezavu_server

#endif  // ZEZAVU_SOURCES_NETCDF_CLASSICWRITER_H
