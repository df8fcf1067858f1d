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
//   after the sequence, one variable per member along it, global
//   featureType "point", lat/lon members given CF units when they have
//   none and the others a coordinates attribute naming them. A sequence
//   holding another sequence is refused (the .csv output flattens it).
// - Format: netCDF-4 (format=nc4, the default), in the classic model when
//   everything fits it (no unsigned types, 64-bit integers, strings or
//   structures), else the full netCDF-4 model; format=nc3 writes a 64-bit
//   offset netCDF-3 file (strings as char arrays, structures as dotted
//   names) and refuses unsigned and 64-bit types. deflate=1..9 compresses
//   netCDF-4 variables (shuffle on); nc3 ignores it.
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
    uint64_t size_of(Answer& answer, const FileOptions& options) const override;
    void write(Answer& answer, const FileOptions& options, const std::string& path) const override;
};

}  // namespace zezavu_server

#endif  // ZEZAVU_SOURCES_NETCDFWRITER_H
