// The values of a data response printed as they arrive, for the client
// side's print_data: memory stays bounded by a piece whatever the size of
// an array.
#ifndef ZEZAVU_SERVER_STREAMEDPRINTER_H
#define ZEZAVU_SERVER_STREAMEDPRINTER_H

#include <cstdio>
#include <iosfwd>

#include <zezavu.h>

namespace zezavu_server {
namespace internal {

// Reads the values of every variable of dds from in (positioned after the
// "Data:" line) and prints each as its print_val(out, "", true) would;
// with out null the values are only read and checked. Arrays of numbers
// are printed a piece at a time and arrays of strings a string at a time,
// and not kept; other variables are read whole into dds. Throws
// zezavu::Error when the values are cut short or do not fit the
// declarations.
void print_values(FILE* in, zezavu::DDS& dds, std::ostream* out);

}  // namespace internal
}  // namespace zezavu_server

#endif  // ZEZAVU_SERVER_STREAMEDPRINTER_H
