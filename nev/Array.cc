/*
 * Array adds a shape to Vector: an ordered list of dimensions, each keeping its full size and the
 * start, stop, stride and selected count (c_size) that the current constraint picks. append_dim,
 * add_constraint and reset_constraint each change the shape and then call update_length, which
 * keeps Vector's length equal to the product of the selected counts. The element template lives in
 * Vector and is reached through var(""). The declaration, the XML element and the values are all
 * printed through that template. Values print either straight from stored numbers or element by
 * element through print_array.
 */
#include "Array.h"

#include <climits>
#include <cstdint>
#include <memory>
#include <ostream>
#include <typeinfo>

#include "Byte.h"
#include "Int16.h"
#include "UInt16.h"
#include "Int32.h"
#include "UInt32.h"
#include "Float32.h"
#include "Float64.h"
#include "Error.h"
#include "InternalErr.h"
#include "NevIndent.h"
#include "escaping.h"
#include "internal/array_text.h"
#include "internal/print.h"

namespace zezavu {

namespace {

// The one message for every constraint add_constraint rejects, so a caller cannot tell which bound
// failed.
const char* const kBadConstraint =
    "Invalid constraint parameters: At least one of the start, stride or stop \n"
    "specified do not match the array variable.";

}  // namespace

// Vector starts with no template; add_var then stores v, so an Array passed here gives both its
// template and its dimensions.
Array::Array(const std::string& n, BaseType* v) : Vector(n, nullptr, vorn_array_c) { add_var(v); }

Array::Array(const Array& rhs) : Vector(rhs) { _duplicate(rhs); }

Array& Array::operator=(const Array& rhs) {
    if (this != &rhs) {
        Vector::operator=(rhs);
        _duplicate(rhs);
    }
    return *this;
}

Array::~Array() = default;

// Only the shape is copied here; the template and length come with the Vector part copied just
// before.
void Array::_duplicate(const Array& a) { _shape = a._shape; }

BaseType* Array::ptr_duplicate() { return new Array(*this); }

void Array::dump(std::ostream& strm) const {
    strm << NevIndent::LMarg << "Array::dump - (" << static_cast<const void*>(this) << ")\n";
    NevIndent::Indent();
    Vector::dump(strm);
    strm << NevIndent::LMarg << "shape:\n";
    NevIndent::Indent();
    for (std::size_t i = 0; i < _shape.size(); ++i) {
        const dimension& d = _shape[i];
        strm << NevIndent::LMarg << "dimension " << i << ":\n";
        NevIndent::Indent();
        strm << NevIndent::LMarg << "name: " << d.name << "\n";
        strm << NevIndent::LMarg << "size: " << d.size << "\n";
        strm << NevIndent::LMarg << "start: " << d.start << "\n";
        strm << NevIndent::LMarg << "stop: " << d.stop << "\n";
        strm << NevIndent::LMarg << "stride: " << d.stride << "\n";
        strm << NevIndent::LMarg << "constrained size: " << d.c_size << "\n";
        NevIndent::UnIndent();
    }
    NevIndent::UnIndent();
    NevIndent::UnIndent();
}

// Nested arrays are flattened: v of shape [3][4] gives its template to this array and appends
// [3][4] after any dimensions already here.
void Array::add_var(BaseType* v, Part p) {
    Array* a = dynamic_cast<Array*>(v);
    if (!a) {
        Vector::add_var(v, p);
        return;
    }
    // A copy of the shape first: v may be this very array.
    const std::vector<dimension> dims = a->_shape;
    Vector::add_var(a->var(""), p);
    for (const dimension& d : dims) append_dim(d.size, d.name);
}

bool Array::check_semantics(std::string& msg, bool all) {
    // The base message is overwritten on either failure, so msg names only the missing dimensions
    // even when the base check is what failed.
    const bool sem = BaseType::check_semantics(msg, all) && !_shape.empty();
    if (!sem) msg = "An array variable must have dimensions";
    return sem;
}

// The new dimension selects its whole range: size 10 gives start 0, stop 9, stride 1 and c_size
// 10.
void Array::append_dim(int size, std::string name) {
    dimension d;
    d.size = size;
    d.name = www2id(name, "%", "");
    d.start = 0;
    d.stop = size - 1;
    d.stride = 1;
    d.c_size = size;
    _shape.push_back(d);
    // Removing the dimension again when the length would overflow keeps the shape matching the
    // length still set, and the Error goes on to the caller.
    try {
        update_length(size);
    }
    catch (...) {
        _shape.pop_back();
        throw;
    }
}

// Sizes below 1 count as 1 so an empty dimension does not zero the product. The 64-bit product is
// checked after each factor: c_sizes 50000 and 50000 reach 2.5e9, above INT_MAX, and throw before
// set_length; checking each step keeps the product inside int64_t.
void Array::update_length(int) {
    int64_t length = 1;
    for (const dimension& d : _shape) {
        length *= d.c_size < 1 ? 1 : d.c_size;
        if (length > INT_MAX)
            throw Error(unknown_error, "The array `" + name() +
                                           "' is too large: the number of its elements does not fit in 32 bits.");
    }
    set_length(static_cast<int>(length));
}

// On a dimension of size 10, start 2, stride 3, stop 9 gives c = (9 - 2) / 3 + 1 = 3, selecting 2,
// 5 and 8; stop stays 9 though 9 itself is not selected.
void Array::add_constraint(Dim_iter i, int start, int stride, int stop) {
    // The end iterator is rejected before it would be dereferenced.
    if (i == _shape.end()) throw Error(malformed_expression, kBadConstraint);
    dimension& d = *i;
    // A negative start or a stop before start would select indices below 0.
    if (!(start >= 0 && start < d.size && stop >= start && stop < d.size && stride <= d.size && stride > 0))
        throw Error(malformed_expression, kBadConstraint);
    const int c = (stop - start) / stride + 1;
    if (c > d.size) throw Error(malformed_expression, kBadConstraint);
    d.start = start;
    d.stop = stop;
    d.stride = stride;
    d.c_size = c;
    // The length follows from every dimension's c_size, not just this one.
    update_length();
}

// The length is recomputed after each dimension, so once the loop ends it is the product of the
// full sizes; with no dimensions the loop never runs and the length stays -1.
void Array::reset_constraint() {
    set_length(-1);
    for (dimension& d : _shape) {
        d.start = 0;
        d.stride = 1;
        d.c_size = d.size;
        d.stop = d.size - 1;
        update_length();
    }
}

void Array::clear_constraint() { reset_constraint(); }

Array::Dim_iter Array::dim_begin() { return _shape.begin(); }

Array::Dim_iter Array::dim_end() { return _shape.end(); }

// The flag is unused: the number of dimensions does not change with a constraint.
unsigned int Array::dimensions(bool) { return static_cast<unsigned int>(_shape.size()); }

// An empty shape or the end iterator gives 0 rather than a dereference.
int Array::dimension_size(Dim_iter i, bool constrained) {
    if (_shape.empty() || i == _shape.end()) return 0;
    return constrained ? i->c_size : i->size;
}

// The flag is unused; start, stop and stride always report the current constraint, which is the
// full range when none was set.
int Array::dimension_start(Dim_iter i, bool) { return _shape.empty() || i == _shape.end() ? 0 : i->start; }

int Array::dimension_stop(Dim_iter i, bool) { return _shape.empty() || i == _shape.end() ? 0 : i->stop; }

int Array::dimension_stride(Dim_iter i, bool) { return _shape.empty() || i == _shape.end() ? 0 : i->stride; }

// Unlike the other accessors, a missing dimension throws instead of giving a default.
std::string Array::dimension_name(Dim_iter i) {
    if (_shape.empty() || i == _shape.end())
        throw InternalErr(__FILE__, __LINE__, "*This* array has no dimensions.");
    return i->name;
}

// Printers go through here so an array without a template fails with its name rather than on a
// null pointer.
BaseType* Array::element_template() {
    BaseType* t = var("");
    if (!t) throw InternalErr(__FILE__, __LINE__, "The array `" + name() + "' has no element type.");
    return t;
}

void Array::print_decl(std::ostream& out, std::string space, bool print_semi, bool constraint_info,
                       bool constrained) {
    if (constrained && !send_p()) return;
    // print_semi is false for the template so the only semicolon comes after the brackets.
    element_template()->print_decl(out, space, false, constraint_info, constrained);
    for (const dimension& d : _shape) {
        out << "[";
        if (!d.name.empty()) out << id2www(d.name) << " = ";
        // Each dimension adds one bracket: lat of full size 180 constrained to 3 prints "[lat =
        // 180]" unconstrained and "[lat = 3]" constrained; an unnamed one prints just "[180]".
        out << (constrained ? d.c_size : d.size) << "]";
    }
    if (print_semi) out << ";\n";
}

// The FILE overloads here and below only wrap the ostream versions through print_via_stream.
void Array::print_decl(FILE* out, std::string space, bool print_semi, bool constraint_info, bool constrained) {
    internal::print_via_stream(
        out, [&](std::ostream& os) { print_decl(os, space, print_semi, constraint_info, constrained); });
}

// Shared by print_xml and print_as_map_xml, which differ only in tag; attributes, template and
// dimensions are nested four spaces deeper.
void Array::print_element(std::ostream& out, const std::string& space, bool constrained, const std::string& tag) {
    if (constrained && !send_p()) return;
    BaseType* t = element_template();
    out << space << "<" << tag;
    if (!name().empty()) out << " name=\"" << name2xml(name()) << "\"";
    out << ">\n";
    get_attr_table().print_xml(out, space + "    ", constrained);
    // The element is written without a name; a copy spares renaming the
    // template and restoring its name afterwards.
    std::unique_ptr<BaseType> unnamed(t->ptr_duplicate());
    unnamed->set_name("");
    unnamed->print_xml(out, space + "    ", constrained);
    for (const dimension& d : _shape) {
        out << space << "    <dimension";
        if (!d.name.empty()) out << " name=\"" << name2xml(d.name) << "\"";
        out << " size=\"" << (constrained ? d.c_size : d.size) << "\"/>\n";
    }
    out << space << "</" << tag << ">\n";
}

void Array::print_xml(std::ostream& out, std::string space, bool constrained) {
    print_element(out, space, constrained, "Array");
}

void Array::print_xml(FILE* out, std::string space, bool constrained) {
    internal::print_via_stream(out, [&](std::ostream& os) { print_xml(os, space, constrained); });
}

void Array::print_as_map_xml(std::ostream& out, std::string space, bool constrained) {
    print_element(out, space, constrained, "Map");
}

void Array::print_as_map_xml(FILE* out, std::string space, bool constrained) {
    internal::print_via_stream(out, [&](std::ostream& os) { print_as_map_xml(os, space, constrained); });
}

// A recursive walk in row-major order: index is the flat position of the next element and the
// return value the position after the last one printed. For shape {2, 3} the outer level runs the
// one-dimension case twice, printing elements 0 to 2 then 3 to 5, as {{a, b, c},{d, e, f}}.
int Array::print_array(std::ostream& out, int index, int dims, const int* shape) {
    out << "{";
    if (dims == 1) {
        for (int k = 0; k < shape[0]; ++k) {
            if (k) out << ", ";
            BaseType* element = var(static_cast<unsigned int>(index + k));
            // A missing element throws, naming its flat index.
            if (!element)
                throw InternalErr(__FILE__, __LINE__,
                                  "Element " + std::to_string(index + k) + " of `" + name() + "' holds no value.");
            element->print_val(out, "", false);
        }
        index += shape[0];
    } else {
        for (int k = 0; k < shape[0]; ++k) {
            if (k) out << ",";
            index = print_array(out, index, dims - 1, shape + 1);
        }
    }
    out << "}";
    return index;
}

namespace {

// Pairs a number class with its stored value type, so one generic lambda gets both from a single
// argument.
template <class Number, class Value>
struct NumberKind {
    using number = Number;  // the library's class
    using value = Value;    // what it holds
};

}  // namespace

bool Array::print_stored_numbers(std::ostream& out, const std::vector<int>& shape) {
    BaseType* t = element_template();
    size_t bytes = 0;
    const char* values = stored_numbers(bytes);
    const int n = length();
    if (!values || n < 1) return false;
    auto list = [&](auto kind) -> bool {
        using K = decltype(kind);
        using T = typename K::value;
        // typeid compares the exact dynamic type, so a class derived from Int32 falls back to
        // print_array; the bytes must cover every value, e.g. six Int32 values need 24.
        if (typeid(*t) != typeid(typename K::number) || bytes < static_cast<size_t>(n) * sizeof(T)) return false;
        internal::ArrayText text(shape);
        text.put(out, reinterpret_cast<const T*>(values), static_cast<size_t>(n));
        text.finish(out);
        return true;
    };
    switch (t->type()) {
        case vorn_byte_c: return list(NumberKind<Byte, vorn_byte>());
        case vorn_int16_c: return list(NumberKind<Int16, vorn_int16>());
        case vorn_uint16_c: return list(NumberKind<UInt16, vorn_uint16>());
        case vorn_int32_c: return list(NumberKind<Int32, vorn_int32>());
        case vorn_uint32_c: return list(NumberKind<UInt32, vorn_uint32>());
        case vorn_float32_c:
            // As the element's own print_val leaves the stream.
            if (!list(NumberKind<Float32, vorn_float32>())) return false;
            // Precision is set only after a successful listing; a false return leaves the stream
            // untouched.
            out.precision(6);
            return true;
        case vorn_float64_c:
            if (!list(NumberKind<Float64, vorn_float64>())) return false;
            out.precision(15);
            return true;
        default: return false;
    }
}

// The constrained sizes are used, so only the values the constraint selected are printed.
void Array::print_val(std::ostream& out, std::string space, bool print_decl_p) {
    if (print_decl_p) {
        print_decl(out, space, false, false, false);
        out << " = ";
    }
    std::vector<int> shape;
    bool empty = _shape.empty();
    for (const dimension& d : _shape) {
        shape.push_back(d.c_size);
        // Any dimension selecting nothing empties the whole array.
        if (d.c_size < 1) empty = true;
    }
    // With no dimension, or one that selects nothing, there is no element to
    // print.
    if (empty) {
        out << "{}";
    } else {
        // Called only for its throw, so an array with no template fails before anything inside the
        // braces is written.
        element_template();
        // Any array the stored-number path declines is printed element by element from flat index
        // 0.
        if (!print_stored_numbers(out, shape)) print_array(out, 0, static_cast<int>(shape.size()), shape.data());
    }
    if (print_decl_p) out << ";\n";
}

void Array::print_val(FILE* out, std::string space, bool print_decl_p) {
    internal::print_via_stream(out, [&](std::ostream& os) { print_val(os, space, print_decl_p); });
}

}  // namespace zezavu
