/*
 * Byte keeps one vorn_byte in _buf and uses BaseType's read flag to decide when that value must be
 * loaded from the dataset. ops() loads both operands lazily before comparing them. serialize()
 * loads the value before it writes the single byte, and deserialize() reads that byte back.
 * buf2val() and val2buf() copy the raw byte to and from untyped memory. Printing goes through a
 * number-text conversion, so values appear as numbers, while dump() writes the raw character.
 */
#include "Byte.h"

#include <cstring>
#include <ostream>

#include "InternalErr.h"
#include "Marshaller.h"
#include "NevIndent.h"
#include "UnMarshaller.h"
#include "internal/number_text.h"
#include "internal/ops.h"
#include "internal/print.h"
#include "internal/transfer.h"

namespace zezavu {

namespace {

// Converts through NumberText, so a value of 65 prints as 65 rather than as the character it
// encodes.
internal::NumberText value_text(vorn_byte v) { return internal::text_of(v); }

}  // namespace

Byte::Byte(const std::string& n) : BaseType(n, vorn_byte_c) {}

Byte::Byte(const Byte& copy_from) : BaseType(copy_from), _buf(copy_from._buf) {}

Byte& Byte::operator=(const Byte& rhs) {
    if (this != &rhs) {
        BaseType::operator=(rhs);
        _buf = rhs._buf;
    }
    return *this;
}

Byte::~Byte() = default;

void Byte::dump(std::ostream& strm) const {
    strm << NevIndent::LMarg << "Byte::dump - (" << static_cast<const void*>(this) << ")\n";
    NevIndent::Indent();
    BaseType::dump(strm);
    strm << NevIndent::LMarg << "value: " << _buf << "\n";  // written as the raw character
    NevIndent::UnIndent();
}

BaseType* Byte::ptr_duplicate() { return new Byte(*this); }

// The left operand is read first, then b, and each only if it is not already marked read. A read
// that fails makes the call throw before any comparison. A null b skips its read and is passed as
// is to compare_numbers.
bool Byte::ops(BaseType* b, int op, const std::string& dataset) {
    if (!read_p() && !read(dataset)) {
        fputs("This value not read!\n", stderr);
        throw InternalErr("This value not read!");
    }
    if (b && !b->read_p() && !b->read(dataset)) {
        fputs("This value not read!\n", stderr);
        throw InternalErr("This value not read!");
    }
    return internal::compare_numbers(_buf, b, op);
}

unsigned int Byte::width() { return sizeof(_buf); }

// *val must be null or point to at least sizeof(_buf) bytes. The return value is always 1, the
// width of one byte.
unsigned int Byte::buf2val(void** val) {
    if (!val) throw InternalErr("NULL pointer");
    if (!*val)
        *val = new vorn_byte(_buf);
    else
        memcpy(*val, &_buf, sizeof(_buf));
    return width();
}

// The reuse flag is ignored. Exactly one byte is copied from val.
unsigned int Byte::val2buf(void* val, bool) {
    if (!val) throw InternalErr("the incoming pointer does not contain any data.");
    memcpy(&_buf, val, sizeof(_buf));
    return width();
}

bool Byte::serialize(const std::string& dataset, ConstraintEvaluator& eval, DDS& dds, Marshaller& m,
                       bool ce_eval) {
    // When load_for_send reports false, nothing is marshalled, yet the call still returns true.
    if (!internal::load_for_send(*this, dataset, eval, dds, ce_eval)) return true;
    m.put_byte(_buf);
    return true;
}

bool Byte::deserialize(UnMarshaller& um, DDS*, bool) {
    um.get_byte(_buf);
    // The return value is false on every call.
    return false;
}

void Byte::print_val(std::ostream& out, std::string space, bool print_decl_p) {
    if (print_decl_p) {
        print_decl(out, space, false, false, false);
        out << " = " << value_text(_buf) << ";\n";
    } else {
        out << value_text(_buf);
    }
}

void Byte::print_val(FILE* out, std::string space, bool print_decl_p) {
    // The FILE* overload writes the stream overload's output through a temporary stream, so both
    // produce the same text.
    internal::print_via_stream(out, [&](std::ostream& os) { print_val(os, space, print_decl_p); });
}

bool Byte::set_value(vorn_byte b) {
    _buf = b;
    set_read_p(true);
    return true;
}

vorn_byte Byte::value() const { return _buf; }

}  // namespace zezavu
