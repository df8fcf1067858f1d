// Writing a selection's values into a netCDF file whose variables are
// defined: pieces read from the dataset go straight into the file.
#include "netcdf/Write.h"

#include "Serve.h"
#include "SlabSource.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace zezavu_server {
namespace netcdf {

using namespace zezavu;

namespace {

// Values are read and written in pieces of at most this many elements.
constexpr size_t kPieceElements = size_t(1) << 20;
// Or of this many strings, each of which may be long.
constexpr size_t kPieceStrings = size_t(1) << 14;

// Writes n values of type t from memory at start/count.
void put_numbers(const Job& j, Type t, const void* values, const size_t* start, const size_t* count) {
    // Hands the values to the nc_put_vara_* call that matches the in-memory type t, and netCDF
    // converts them to the variable's own type on the way. A type outside these seven gives
    // NC_EBADTYPE to nc in place of a library call.
    nc("writing values", [&]() -> int {
        switch (t) {
        case vorn_float64_c: return nc_put_vara_double(j.grp, j.varid, start, count, static_cast<const double*>(values));
        case vorn_float32_c: return nc_put_vara_float(j.grp, j.varid, start, count, static_cast<const float*>(values));
        case vorn_int32_c: return nc_put_vara_int(j.grp, j.varid, start, count, static_cast<const int*>(values));
        case vorn_uint32_c: return nc_put_vara_uint(j.grp, j.varid, start, count, static_cast<const unsigned*>(values));
        case vorn_int16_c: return nc_put_vara_short(j.grp, j.varid, start, count, static_cast<const short*>(values));
        case vorn_uint16_c:
            return nc_put_vara_ushort(j.grp, j.varid, start, count, static_cast<const unsigned short*>(values));
        case vorn_byte_c: return nc_put_vara_uchar(j.grp, j.varid, start, count, static_cast<const unsigned char*>(values));
        default: return NC_EBADTYPE;
        }
    });
}

// start and count are taken by value because the character branch appends one more dimension to
// them. The pointers passed to the library point into s, which the caller owns for the length of
// the call.
void put_strings(const Job& j, const std::vector<std::string>& s, std::vector<size_t> start, std::vector<size_t> count) {
    // An empty piece makes no library call.
    if (s.empty()) return;
    if (j.type == NC_STRING) {
        std::vector<const char*> p;
        for (const std::string& x : s) p.push_back(x.c_str());
        nc("writing strings", [&] { return nc_put_vara_string(j.grp, j.varid, start.data(), count.data(), p.data()); });
        return;
    }
    // A char variable stores each string as exactly j.strlen bytes: shorter ones are padded with
    // zeros and longer ones are cut. For example, with strlen 4, "ab" and "hello" become
    // "ab\0\0hell".
    std::vector<char> chars(s.size() * j.strlen, '\0');
    for (size_t i = 0; i < s.size(); ++i) memcpy(&chars[i * j.strlen], s[i].data(), std::min(s[i].size(), j.strlen));
    // The character dimension comes last and is written whole, from 0 to strlen.
    start.push_back(0);
    count.push_back(j.strlen);
    nc("writing strings", [&] { return nc_put_vara_text(j.grp, j.varid, start.data(), count.data(), chars.data()); });
}

// Copies the array's current values into a buffer of T sized a.length(). The buffer lives only
// until put returns, so put must not keep p.numbers.
template <class T>
void hand_array_values(Array& a, Piece& p, const std::function<void(const Piece&)>& put) {
    std::vector<T> buf(static_cast<size_t>(a.length()));
    // Skipping value() on an empty buffer avoids handing it the null data() of an empty vector.
    if (!buf.empty()) a.value(buf.data());
    p.numbers = buf.data();
    p.n = buf.size();
    put(p);
}

// The values the array holds now, as the piece at start/count.
void hand_array_piece(Array& a, const std::vector<size_t>& start, const std::vector<size_t>& count,
                      const std::function<void(const Piece&)>& put) {
    Piece p;
    p.type = a.var()->type();
    p.start = start;
    p.count = count;
    switch (p.type) {
    case vorn_byte_c: hand_array_values<vorn_byte>(a, p, put); break;
    case vorn_int16_c: hand_array_values<vorn_int16>(a, p, put); break;
    case vorn_uint16_c: hand_array_values<vorn_uint16>(a, p, put); break;
    case vorn_int32_c: hand_array_values<vorn_int32>(a, p, put); break;
    case vorn_uint32_c: hand_array_values<vorn_uint32>(a, p, put); break;
    case vorn_float32_c: hand_array_values<vorn_float32>(a, p, put); break;
    case vorn_float64_c: hand_array_values<vorn_float64>(a, p, put); break;
    // Every type other than the seven numeric ones is fetched as strings.
    default: {
        std::vector<std::string> s;
        a.value(s);
        p.strings = &s;
        p.n = s.size();
        put(p);
    }
    }
}

}  // namespace

// Feeds put with the values of one of three sources, checked in this order: a column (one 1-D
// piece), a scalar (one piece with empty start and count) or an array (one or more pieces along
// its outer dimension). Every pointer in a Piece is valid only during that put call.
void read_pieces(const Job& j, const std::string& dataset, const Limits& limits,
                 const std::function<void(const Piece&)>& put) {
    if (j.column) {
        const bool text = j.column->type == vorn_str_c || j.column->type == vorn_url_c;
        Piece p;
        p.n = text ? j.column->strings.size() : j.column->numbers.size();
        // An empty column calls put not at all.
        if (p.n == 0) return;
        p.start = {0};
        p.count = {p.n};
        if (text) {
            p.type = vorn_str_c;
            p.strings = &j.column->strings;
        }
        else {
            p.type = vorn_float64_c;
            p.numbers = j.column->numbers.data();
        }
        put(p);
        return;
    }
    if (j.scalar) {
        BaseType* v = j.scalar;
        if (!v->read_p()) v->read(dataset);
        Piece p;
        p.n = 1;
        if (v->type() == vorn_str_c || v->type() == vorn_url_c) {
            // s, and x below, are locals, so the piece points at them only while put runs.
            const std::vector<std::string> s{static_cast<Str*>(v)->value()};
            p.type = vorn_str_c;
            p.strings = &s;
            put(p);
            return;
        }
        const double x = number_of(v);
        p.type = vorn_float64_c;
        p.numbers = &x;
        put(p);
        return;
    }
    Array& a = *j.array;
    std::vector<size_t> count;
    // Negative sizes are clamped to 0, and any zero-length dimension ends the call with no put.
    for (Dim_iter d = a.dim_begin(); d != a.dim_end(); ++d) count.push_back(static_cast<size_t>(std::max(0, a.dimension_size(d, true))));
    size_t total = 1;
    for (size_t c : count) total *= c;
    if (total == 0) return;
    std::vector<size_t> start(count.size(), 0);
    SlabSource* slabs = dynamic_cast<SlabSource*>(&a);
    // inner is the number of elements in one outer row, and rows is how many such rows fit in
    // kPieceElements, at least one. For count {100, 500, 40}: inner 20000, rows 52, giving pieces
    // at r=0 (52 rows) and r=52 (48 rows). The buffer holds min(rows, count[0]) rows of width-byte
    // elements and is reused for every piece.
    if (!a.read_p() && slabs && slabs->reads_outer()) {
        // Straight from the source into one reused buffer, a run of rows at a time.
        const size_t inner = total / count[0];
        const size_t rows = std::max<size_t>(1, kPieceElements / inner);
        std::unique_ptr<char[]> buf(new char[std::min(rows, count[0]) * inner * a.var()->width()]);
        Piece p;
        p.type = a.var()->type();
        p.numbers = buf.get();
        for (size_t r = 0; r < count[0]; r += rows) {
            const size_t k = std::min(rows, count[0] - r);
            slabs->read_outer(r, k, buf.get());
            p.start = start;
            p.count = count;
            p.start[0] = r;
            p.count[0] = k;
            p.n = k * inner;
            put(p);
            // The deadline is checked after each piece, so an overrun stops the write between
            // pieces.
            limits.check_deadline();
        }
        return;
    }
    const bool text = a.var()->type() == vorn_str_c || a.var()->type() == vorn_url_c;
    const size_t piece = text ? kPieceStrings : kPieceElements;
    // Data already read, a dimensionless array or a selection no larger than one piece goes to put
    // whole.
    if (a.read_p() || count.empty() || total <= piece) {
        if (!a.read_p()) a.read(dataset);
        hand_array_piece(a, start, count, put);
        return;
    }
    // Piece by piece along the outer dimension: the array's own read()
    // fetches each piece under a narrowed constraint.
    const Dim_iter outer = a.dim_begin();
    // The outer dimension's constraint is saved in dataset coordinates. Row r of the selection is
    // index first + r*stride, so with first 10, stride 3 and rows 2, the piece at r=2 covers
    // indices 16 to 19.
    const int first = a.dimension_start(outer, true), stride = std::max(1, a.dimension_stride(outer, true)),
              last = a.dimension_stop(outer, true);
    const size_t inner = total / count[0];
    const size_t rows = std::max<size_t>(1, piece / inner);
    // The destructor puts the saved constraint back even if read or put throws partway.
    struct Restore {
        Array& a;
        Dim_iter outer;
        int first, stride, last;
        ~Restore() {
            a.add_constraint(outer, first, stride, last);
            a.update_length();
        }
    } restore{a, outer, first, stride, last};
    for (size_t r = 0; r < count[0]; r += rows) {
        const size_t k = std::min(rows, count[0] - r);
        const int s0 = first + static_cast<int>(r) * stride;
        a.add_constraint(outer, s0, stride, s0 + static_cast<int>(k - 1) * stride);
        a.update_length();
        // Clearing read_p makes read() fetch the narrowed piece instead of keeping the previous
        // one.
        a.set_read_p(false);
        a.read(dataset);
        std::vector<size_t> st = start, ct = count;
        st[0] = r;
        ct[0] = k;
        hand_array_piece(a, st, ct, put);
        limits.check_deadline();
    }
    // After the loop the array holds only the last piece's values, so it is marked unread for
    // whoever reads the full selection next.
    a.set_read_p(false);
}

// netCDF writes a NaN, or a number past the range, into a 64-bit integer
// variable of a classic file without a word, as whatever the conversion
// makes of it: such a value (a Float64 said to hold 64-bit integers) ends
// the file here, as every conversion the library refuses does.
void check_wide_integers(const Job& j, const double* x, size_t n) {
    // lo is inclusive and hi exclusive: 2^63 and 2^64 are exact doubles. A NaN fails both
    // comparisons and so is refused too.
    const bool is_unsigned = j.type == NC_UINT64;
    const double lo = is_unsigned ? 0.0 : -9223372036854775808.0;
    const double hi = is_unsigned ? 18446744073709551616.0 : 9223372036854775808.0;
    for (size_t i = 0; i < n; ++i)
        if (!(x[i] >= lo && x[i] < hi)) nc("writing values", [] { return NC_ERANGE; });
}

// Writes each piece as soon as read_pieces produces it. Strings go to put_strings, and numbers go
// to put_numbers after the 64-bit range check.
void put_values(const Job& j, const std::string& dataset, const Limits& limits) {
    read_pieces(j, dataset, limits, [&](const Piece& p) {
        if (p.strings) {
            put_strings(j, *p.strings, p.start, p.count);
            return;
        }
        if (p.type == vorn_float64_c && (j.type == NC_INT64 || j.type == NC_UINT64)) {
            // An empty count (a scalar) leaves n at 1.
            size_t n = 1;
            for (size_t c : p.count) n *= c;
            check_wide_integers(j, static_cast<const double*>(p.numbers), n);
        }
        // A scalar's start and count: the library reads none, but wants them.
        const size_t zero = 0;
        put_numbers(j, p.type, p.numbers, p.start.empty() ? &zero : p.start.data(),
                    p.count.empty() ? &zero : p.count.data());
    });
}

// Widens a numeric scalar's value to double; any other type gives 0. All seven listed types
// convert exactly.
double number_of(BaseType* v) {
    switch (v->type()) {
    case vorn_byte_c: return static_cast<Byte*>(v)->value();
    case vorn_int16_c: return static_cast<Int16*>(v)->value();
    case vorn_uint16_c: return static_cast<UInt16*>(v)->value();
    case vorn_int32_c: return static_cast<Int32*>(v)->value();
    case vorn_uint32_c: return static_cast<UInt32*>(v)->value();
    case vorn_float32_c: return static_cast<Float32*>(v)->value();
    case vorn_float64_c: return static_cast<Float64*>(v)->value();
    default: return 0;
    }
}

}  // namespace netcdf
}  // namespace zezavu_server
