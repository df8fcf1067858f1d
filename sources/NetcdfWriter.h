// The selection of a request as a netCDF file, through the netCDF C library.
//
// What the file holds:
// - Arrays and grids keep their dimension names with their constrained
//   sizes; a grid's maps are coordinate variables (named as their
//   dimension). Two selections giving one dimension name different sizes
//   get NAME, NAME_2 ...; a variable name used twice in a group NAME_2 ...
//   Dimensions live in the root group.
// - Every attribute keeps its type; the dataset's NC_GLOBAL attributes (and
//   those of other global containers, as CONTAINER.NAME) are the file's
//   global attributes, a variable's nested containers CONTAINER.NAME.
//   _FillValue takes the type of its variable; variables that came from
//   64-bit integers (zezavu_original_type) are 64-bit integers again.
// - Structures (and so the groups of a netCDF-4 source) are groups in a
//   netCDF-4 file, and dotted names (g.sub.depth) in a classic-model file.
// - A sequence of simple members becomes CF point data: a dimension named
//   after the sequence (in a classic file whose only sequence it is, the
//   record dimension), one variable per member along it, global
//   featureType "point", lat/lon members given CF units when they have
//   none and the others a coordinates attribute naming them. A sequence
//   holding another sequence is refused (the .csv output flattens it).
// - Format: by default a classic file when the classic model holds the
//   selection (no unsigned types, 64-bit integers, strings in arrays,
//   structures or deflate, and no variable past 4 GiB), written by our own
//   classic writer (netcdf/ClassicWriter.h): CDF-1, or CDF-2 (64-bit
//   offset) when its offsets need it; else netCDF-4, in the classic model
//   when everything fits it, else the full netCDF-4 model. format=nc4
//   always writes netCDF-4; format=nc3 a 64-bit offset file (strings as
//   char arrays, structures as dotted names), refusing unsigned and 64-bit
//   types, which format=cdf5 (64-bit data) holds. deflate=1..9 compresses
//   netCDF-4 variables (shuffle on); classic files ignore it.
// Values are read a piece of at most 1 Mi elements at a time (along the
// outer dimension) and written as read, so a variable of any size costs a
// few MiB; a sequence is held whole (its row count fixes its dimension).
// Every netCDF call holds the netCDF lock, taken per call.
#ifndef ZEZAVU_SOURCES_NETCDFWRITER_H
#define ZEZAVU_SOURCES_NETCDFWRITER_H

#include "FileOutput.h"

namespace zezavu_server {

class NetcdfFormat : public FileFormat {
public:
    // netCDF-4 files up to this many bytes are made in memory and sent
    // from there (no temporary file, no reading back); larger ones go
    // through a temporary file. None by default: the library's in-memory
    // files come out slower than a file in the page cache, and HDF5 lists
    // the variables of one made in memory by name, not in the order they
    // were defined (dataset order), so readers see them shuffled.
    static constexpr uint64_t kMemoryFileBytes = 0;

    explicit NetcdfFormat(uint64_t in_memory = kMemoryFileBytes) : d_in_memory(in_memory) {}

    uint64_t size_of(Answer& answer, const FileOptions& options) const override;
    void write(Answer& answer, const FileOptions& options, const std::string& path) const override;
    // A classic file streamed by our own writer, or a netCDF-4 file of at
    // most in_memory bytes (as size_of reckons them) written in memory by
    // the library; null for a larger netCDF-4 file.
    std::unique_ptr<FileStream> stream(Answer& answer, const FileOptions& options) const override;
    // Known for a classic file, from its header; a netCDF-4 file's only
    // once it is made.
    bool streamed_length(Answer& answer, const FileOptions& options, uint64_t& length) const override;
    // The version (1, 2 or 5) of the classic file streamed for the answer,
    // 0 when it is netCDF-4. Reads no value but strings.
    int classic_version(Answer& answer, const FileOptions& options) const;

private:
    uint64_t d_in_memory;
};

}  // namespace zezavu_server

#endif  // ZEZAVU_SOURCES_NETCDFWRITER_H
