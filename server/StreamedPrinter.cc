// Printing a data response's values while they are read.
#include "StreamedPrinter.h"

#include "internal/array_text.h"
#include "internal/xdr_codec.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace zezavu_server {
namespace internal {

using namespace zezavu;

namespace {

const char kMismatch[] = "The server sent declarations and data with mismatched sizes.";
const char kReadVector[] =
    "Network I/O error. Could not read packed array data.\nThis may be due to a bug in libnev or a problem with\nthe "
    "network connection.";

// Reads values from a data response's XDR and prints them as print_val
// would, arrays of numbers a piece at a time and those of strings one
// string at a time.
class StreamedPrinter {
public:
    // Both the unmarshaller and the direct freads in word() and array() take bytes from the same
    // FILE, in the order the values stand on the wire. With out null, values are read and checked
    // but nothing is printed.
    StreamedPrinter(FILE* in, DDS& dds, std::ostream* out) : d_in(in), d_um(in), d_dds(dds), d_out(out) {}

    // Arrays of bytes or of numbers with an XDR element kind go to array(), and arrays of Str or
    // Url go to strings(). Grids and structures print their own braces and recurse into their
    // members. Anything else is read whole into v and printed by its own print_val. decl is true
    // only for top-level variables, so members get no declaration and no ";\n".
    void value(BaseType& v, bool decl) {
        Array* a = v.type() == vorn_array_c ? static_cast<Array*>(&v) : nullptr;
        if (a && a->var() &&
            (a->var()->type() == vorn_byte_c || zezavu::internal::xdr_elem_of(a->var()->type()) != zezavu::internal::xdr_elem::none))
            return array(*a, decl);
        if (a && a->var() && (a->var()->type() == vorn_str_c || a->var()->type() == vorn_url_c))
            return strings(*a, decl);
        if (v.type() == vorn_grid_c) {
            Grid& g = static_cast<Grid&>(v);
            // The labelled "Array:" and "Maps:" form is used when the projection still yields a
            // grid or the grid is not marked to send; otherwise the members stand bare inside
            // braces.
            const bool grid_form = g.projection_yields_grid() || !g.send_p();
            begin(v, decl);
            put(grid_form ? "{  Array: " : "{");
            // The array is read first, then each map in map order; a grid without an array var
            // prints only its maps.
            if (g.array_var()) value(*g.array_var(), false);
            if (grid_form) put("  Maps: ");
            for (auto i = g.map_begin(); i != g.map_end(); ++i) {
                if (i != g.map_begin()) put(", ");
                value(**i, false);
            }
            put(" }");
            end(decl);
            return;
        }
        if (v.type() == vorn_structure_c) {
            Structure& s = static_cast<Structure&>(v);
            begin(v, decl);
            put("{ ");
            for (auto i = s.var_begin(); i != s.var_end(); ++i) {
                if (i != s.var_begin()) put(", ");
                value(**i, false);
            }
            put(" }");
            end(decl);
            return;
        }
        v.deserialize(d_um, &d_dds, false);
        if (d_out) v.print_val(*d_out, "", decl);
    }

private:
    void put(const char* s) {
        if (d_out) *d_out << s;
    }
    void begin(BaseType& v, bool decl) {
        if (d_out && decl) {
            v.print_decl(*d_out, "", false, false, false);
            *d_out << " = ";
        }
    }
    void end(bool decl) {
        if (d_out && decl) *d_out << ";\n";
    }
    // Reads one big-endian 32-bit word straight from the FILE: bytes 00 00 01 00 give 256.
    uint32_t word() {
        unsigned char b[4];
        if (fread(b, 1, 4, d_in) != 4) throw Error(kReadVector);
        return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
    }

    // The count, the XDR array (or opaque, for bytes) and its values, as
    // the array's own deserialize reads them, printed as its print_val
    // prints them: braces for each dimension, ", " between values and ","
    // between the rows of outer dimensions.
    void array(Array& a, bool decl) {
        // An array carries two counts: first an int through the unmarshaller, then the XDR array's
        // own count word.
        begin(a, decl);
        int num = 0;
        d_um.get_int(num);
        // An array of unknown length (-1) takes the sent count; a negative count, or one unequal
        // to the declared length, is a mismatch.
        if (num >= 0 && a.length() == -1) a.set_length(num);
        if (num < 0 || num != a.length()) throw InternalErr(__FILE__, __LINE__, kMismatch);
        const uint32_t count = word();
        // A second count above the first is treated as a read error, and one below it as a
        // mismatch.
        if (count > static_cast<uint32_t>(num)) throw Error(kReadVector);
        if (count != static_cast<uint32_t>(num)) throw InternalErr(__FILE__, __LINE__, kMismatch);

        BaseType& element = *a.var();
        const Type t = element.type();
        const zezavu::internal::xdr_elem e = zezavu::internal::xdr_elem_of(t);
        // Bytes travel as opaque, one byte each; float64 takes 8 bytes; every other number takes a
        // 4-byte XDR word, 16-bit ones included. mem is the decoded size of one value in memory.
        const size_t wire = t == vorn_byte_c ? 1 : t == vorn_float64_c ? 8 : 4;
        const size_t mem = t == vorn_byte_c ? 1 : zezavu::internal::xdr_mem_size(e);
        std::vector<int> shape;
        bool empty = false;
        // The shape uses constrained sizes. Any dimension under 1, or no dimension at all, makes
        // the array empty: its values are still read, to keep the position in the input, but only
        // "{}" is printed.
        for (Array::Dim_iter d = a.dim_begin(); d != a.dim_end(); ++d) {
            shape.push_back(a.dimension_size(d, true));
            if (shape.back() < 1) empty = true;
        }
        empty = empty || shape.empty();
        zezavu::internal::ArrayText text(empty ? std::vector<int>() : shape);

        // Values are read and decoded at most 65536 at a time, so the buffers stay bounded. For
        // example, 1,000,000 float64 values take 16 pieces through a 524288-byte raw buffer, the
        // last piece holding 16960 values.
        constexpr size_t kPieceValues = size_t(1) << 16;
        std::vector<char> raw(std::min<size_t>(count, kPieceValues) * wire), values(std::min<size_t>(count, kPieceValues) * mem);
        for (size_t done = 0; done < count;) {
            const size_t k = std::min<size_t>(count - done, kPieceValues);
            if (fread(raw.data(), wire, k, d_in) != k) throw Error(kReadVector);
            if (t == vorn_byte_c)
                std::memcpy(values.data(), raw.data(), k);
            else
                zezavu::internal::xdr_decode(e, raw.data(), k, values.data(), mem);
            if (d_out && !empty) put_piece(text, *d_out, t, values.data(), k);
            done += k;
        }
        // Opaque data is padded to a multiple of 4 bytes: a count of 5 leaves 3 pad bytes, which
        // are read and dropped.
        if (t == vorn_byte_c && count % 4) {
            char pad[3];
            const size_t n = 4 - count % 4;
            if (fread(pad, 1, n, d_in) != n) throw Error(kReadVector);
        }
        if (d_out) {
            // finish closes whatever braces the pieces left open.
            if (empty)
                *d_out << "{}";
            else
                text.finish(*d_out);
        }
        end(decl);
    }

    // The count and the strings, as the array's own deserialize reads them,
    // printed as its print_val prints them, each as it is read.
    void strings(Array& a, bool decl) {
        // Strings carry only the first count; there is no second word. Each string is read with
        // get_str and printed before the next one is read.
        begin(a, decl);
        int num = 0;
        d_um.get_int(num);
        if (num >= 0 && a.length() == -1) a.set_length(num);
        if (num < 0 || num != a.length()) throw InternalErr(__FILE__, __LINE__, kMismatch);
        std::vector<int> shape;
        // An array with no dimensions, or with any dimension under 1, is read through but printed
        // as "{}".
        bool empty = a.dimensions() == 0;
        for (Array::Dim_iter d = a.dim_begin(); d != a.dim_end(); ++d) {
            shape.push_back(a.dimension_size(d, true));
            if (shape.back() < 1) empty = true;
        }
        const size_t dims = shape.size();
        std::vector<int> index(dims, 0);  // the position of the next string in each dimension
        std::string s;
        for (int i = 0; i < num; ++i) {
            d_um.get_str(s);
            if (!d_out || empty) continue;
            if (i == 0) {
                *d_out << std::string(dims, '{');
            }
            else {
                // The dimensions that began again at this string close and
                // open; within the innermost one strings are apart by ", ".
                size_t restarted = 0;
                // restarted counts the trailing dimensions whose index wrapped back to 0. With
                // shape {2,3}, the fourth string has index {1,0}, so restarted is 1 and "},{" goes
                // before it, giving {{"a", "b", "c"},{"d", "e", "f"}}.
                for (size_t d = dims; d-- > 0 && index[d] == 0;) ++restarted;
                if (restarted == 0)
                    *d_out << ", ";
                else
                    *d_out << std::string(restarted, '}') << ',' << std::string(restarted, '{');
            }
            *d_out << '"' << escattr(s) << '"';
            // Advances the index like an odometer, innermost dimension first; an index that
            // reaches its size wraps to 0 and carries into the next outer dimension.
            for (size_t d = dims; d-- > 0;) {
                if (++index[d] < shape[d]) break;
                index[d] = 0;
            }
        }
        // The closing braces match the dims opening ones printed before the first string.
        if (d_out) *d_out << (empty ? std::string("{}") : num > 0 ? std::string(dims, '}') : std::string());
        end(decl);
    }

    // Reinterprets the decoded buffer as the element type so that ArrayText formats it. Any
    // non-number type reaching here throws InternalErr.
    static void put_piece(zezavu::internal::ArrayText& text, std::ostream& out, Type t, const char* values,
                          size_t n) {
        switch (t) {
            case vorn_byte_c: return text.put(out, reinterpret_cast<const vorn_byte*>(values), n);
            case vorn_int16_c: return text.put(out, reinterpret_cast<const vorn_int16*>(values), n);
            case vorn_uint16_c: return text.put(out, reinterpret_cast<const vorn_uint16*>(values), n);
            case vorn_int32_c: return text.put(out, reinterpret_cast<const vorn_int32*>(values), n);
            case vorn_uint32_c: return text.put(out, reinterpret_cast<const vorn_uint32*>(values), n);
            case vorn_float32_c: return text.put(out, reinterpret_cast<const vorn_float32*>(values), n);
            case vorn_float64_c: return text.put(out, reinterpret_cast<const vorn_float64*>(values), n);
            default: throw InternalErr(__FILE__, __LINE__, "Not a number type: " + type_name(t) + ".");
        }
    }

    FILE* d_in;
    XDRFileUnMarshaller d_um;
    DDS& d_dds;
    std::ostream* d_out;
};


}  // namespace

// Prints each top-level variable in DDS order with its declaration. The stream is flushed after
// each one, so a reader sees it while later values are still arriving.
void print_values(FILE* in, DDS& dds, std::ostream* out) {
    StreamedPrinter printer(in, dds, out);
    for (DDS::Vars_iter i = dds.var_begin(); i != dds.var_end(); ++i) {
        printer.value(**i, true);
        if (out) out->flush();
    }
}

}  // namespace internal
}  // namespace zezavu_server
