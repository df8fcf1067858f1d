// An array's selection read a run of rows of its outer dimension at a time:
// the array's own read() fetches each run under a narrowed constraint, so
// that a writer that goes through the values in order (CSV, JSON) holds one
// run of them, never the whole selection.
#ifndef ZEZAVU_SERVER_ARRAYPIECES_H
#define ZEZAVU_SERVER_ARRAYPIECES_H

#include <algorithm>
#include <cstddef>
#include <string>

#include <zezavu.h>

#include "DatasetSource.h"

namespace zezavu_server {

// The most elements of a run: numbers, or strings, which may each be long.
constexpr size_t kPieceNumbers = size_t(1) << 20;
constexpr size_t kPieceStrings = size_t(1) << 14;

// The most elements of a run of a's values.
inline size_t piece_limit(zezavu::Array& a) {
    const zezavu::Type t = a.var()->type();
    return t == zezavu::vorn_str_c || t == zezavu::vorn_url_c ? kPieceStrings : kPieceNumbers;
}

// Whether read_in_pieces reads a: simple values not yet read, more than
// one run holds, at least one dimension, and an element selected in each.
// Any other is read whole.
inline bool reads_in_pieces(zezavu::Array& a) {
    if (a.read_p() || !a.var() || !a.var()->is_simple_type() || a.dimensions() < 1) return false;
    for (zezavu::Array::Dim_iter d = a.dim_begin(); d != a.dim_end(); ++d)
        if (a.dimension_size(d, true) < 1) return false;
    return a.length() > 0 && static_cast<size_t>(a.length()) > piece_limit(a);
}

// Reads the selection of a (one reads_in_pieces takes) in runs of whole
// rows of its outer dimension, as many as hold at most kPieceNumbers
// numbers or kPieceStrings strings (one row at least), and calls
// each(rows) after each run, while a holds just that run's values, in
// order. a is left with its own constraint again, and unread.
template <class Each>
void read_in_pieces(zezavu::Array& a, const std::string& dataset, Each each) {
    const size_t limit = piece_limit(a);
    const zezavu::Array::Dim_iter outer = a.dim_begin();
    const int first = a.dimension_start(outer, true), stride = std::max(1, a.dimension_stride(outer, true)),
              last = a.dimension_stop(outer, true);
    const size_t rows = static_cast<size_t>(a.dimension_size(outer, true));
    const size_t inner = static_cast<size_t>(a.length()) / rows;
    const size_t run = std::max<size_t>(1, limit / std::max<size_t>(1, inner));
    struct Restore {
        zezavu::Array& a;
        zezavu::Array::Dim_iter outer;
        int first, stride, last;
        ~Restore() {
            a.add_constraint(outer, first, stride, last);
            a.update_length();
            a.set_read_p(false);
        }
    } restore{a, outer, first, stride, last};
    for (size_t r = 0; r < rows; r += run) {
        const size_t k = std::min(run, rows - r);
        const int s0 = first + static_cast<int>(r) * stride;
        a.add_constraint(outer, s0, stride, s0 + static_cast<int>(k - 1) * stride);
        a.update_length();
        a.set_read_p(false);
        a.read(dataset);
        each(k);
    }
}

// Reads v as a writer that takes arrays through read_in_pieces needs it:
// an array of simple values is left unread, and so is the array of a grid
// whose parts read themselves, whose maps are read here; anything else is
// read whole.
inline void read_but_arrays(zezavu::BaseType* v, const std::string& dataset) {
    if (v->read_p()) return;
    if (zezavu::Array* a = dynamic_cast<zezavu::Array*>(v)) {
        if (reads_in_pieces(*a)) return;
    }
    else if (PartwiseGrid* g = dynamic_cast<PartwiseGrid*>(v)) {
        zezavu::Array* a = dynamic_cast<zezavu::Array*>(g->array_var());
        if (a && reads_in_pieces(*a)) {
            for (zezavu::Map_iter m = g->map_begin(); m != g->map_end(); ++m)
                if ((!g->send_p() || (*m)->send_p()) && !(*m)->read_p()) (*m)->read(dataset);
            return;
        }
    }
    v->read(dataset);
}

}  // namespace zezavu_server

#endif  // ZEZAVU_SERVER_ARRAYPIECES_H
