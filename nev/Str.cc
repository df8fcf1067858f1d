/*
 * Holds a string variable's value in _buf and moves it between memory, the wire and text output.
 * serialize loads the value through internal::load_for_send and sends it with put_str, and
 * deserialize reads it back with get_str. ops compares with another string after both sides are
 * read. print_val writes the value quoted through escattr.
 */
#include "Str.h"

#include <ostream>

#include "InternalErr.h"
#include "Marshaller.h"
#include "NevIndent.h"
#include "Operators.h"
#include "UnMarshaller.h"
#include "escaping.h"
#include "internal/print.h"
#include "internal/transfer.h"

namespace zezavu {

Str::Str(const std::string& n) : BaseType(n, vorn_str_c) {}

Str::Str(const Str& copy_from) : BaseType(copy_from), _buf(copy_from._buf) {}

Str& Str::operator=(const Str& rhs) {
    if (this != &rhs) {
        BaseType::operator=(rhs);
        _buf = rhs._buf;
    }
    return *this;
}

Str::~Str() = default;

void Str::dump(std::ostream& strm) const {
    strm << NevIndent::LMarg << "Str::dump - (" << static_cast<const void*>(this) << ")\n";
    NevIndent::Indent();
    BaseType::dump(strm);
    strm << NevIndent::LMarg << "value: " << _buf << "\n";
    NevIndent::UnIndent();
}

BaseType* Str::ptr_duplicate() { return new Str(*this); }

// Reads this value and b on demand, throwing if either read fails. It returns false for a null b,
// for any type but a string or a Url, and for anything that is not a Str. Otherwise rops applies
// op with StrCmp.
bool Str::ops(BaseType* b, int op, const std::string& dataset) {
    if (!read_p() && !read(dataset)) throw InternalErr(__FILE__, __LINE__, "This value was not read!");
    if (b && !b->read_p() && !b->read(dataset))
        throw InternalErr(__FILE__, __LINE__, "Argument value was not read!");
    if (!b || (b->type() != vorn_str_c && b->type() != vorn_url_c)) return false;
    Str* right = dynamic_cast<Str*>(b);
    if (!right) return false;
    return rops<std::string, std::string, StrCmp<std::string, std::string>>(_buf, right->value(), op);
}

// The size of a std::string object, not of the text; length() gives the character count.
unsigned int Str::width() { return sizeof(std::string); }

unsigned int Str::length() { return static_cast<unsigned int>(_buf.length()); }

// If *val is null, a new std::string is allocated that the caller then owns. Otherwise the text is
// assigned into the string *val already points to.
unsigned int Str::buf2val(void** val) {
    if (!val) throw InternalErr(__FILE__, __LINE__, "No place to store a reference to the data.");
    if (!*val)
        *val = new std::string(_buf);
    else
        *static_cast<std::string*>(*val) = _buf;
    return width();
}

unsigned int Str::val2buf(void* val, bool) {
    if (!val) throw InternalErr(__FILE__, __LINE__, "NULL pointer.");
    _buf = *static_cast<std::string*>(val);
    return width();
}

// A Url goes out as a plain string: the two encode identically.
bool Str::serialize(const std::string& dataset, ConstraintEvaluator& eval, DDS& dds, Marshaller& m, bool ce_eval) {
    // If load_for_send returns false, nothing is written, yet serialize still reports success.
    if (!internal::load_for_send(*this, dataset, eval, dds, ce_eval)) return true;
    m.put_str(_buf);
    return true;
}

bool Str::deserialize(UnMarshaller& um, DDS*, bool) {
    um.get_str(_buf);
    return false;
}

void Str::print_val(std::ostream& out, std::string space, bool print_decl_p) {
    if (print_decl_p) {
        print_decl(out, space, false, false, false);
        out << " = \"" << escattr(_buf) << "\";\n";
    } else {
        out << "\"" << escattr(_buf) << "\"";
    }
}

void Str::print_val(FILE* out, std::string space, bool print_decl_p) {
    internal::print_via_stream(out, [&](std::ostream& os) { print_val(os, space, print_decl_p); });
}

// Marks the value read, so ops and serialize do not call read() over it; always returns true.
bool Str::set_value(const std::string& value) {
    _buf = value;
    set_read_p(true);
    return true;
}

std::string Str::value() const { return _buf; }

}  // namespace zezavu
