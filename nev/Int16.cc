/*
 * Holds a single 16-bit integer in _buf, along with the read state inherited from BaseType. Values
 * enter through set_value, val2buf or deserialize, and leave through value, buf2val, serialize or
 * print_val. Comparisons require both operands to be read before the numbers are compared.
 */
#include "Int16.h"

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

internal::NumberText value_text(vorn_int16 v) { return internal::text_of(v); }

}  // namespace

Int16::Int16(const std::string& n) : BaseType(n, vorn_int16_c) {}

Int16::Int16(const Int16& copy_from) : BaseType(copy_from), _buf(copy_from._buf) {}

Int16& Int16::operator=(const Int16& rhs) {
    if (this != &rhs) {
        BaseType::operator=(rhs);
        _buf = rhs._buf;
    }
    return *this;
}

Int16::~Int16() = default;

void Int16::dump(std::ostream& strm) const {
    strm << NevIndent::LMarg << "Int16::dump - (" << static_cast<const void*>(this) << ")\n";
    NevIndent::Indent();
    BaseType::dump(strm);
    strm << NevIndent::LMarg << "value: " << _buf << "\n";
    NevIndent::UnIndent();
}

BaseType* Int16::ptr_duplicate() { return new Int16(*this); }

bool Int16::ops(BaseType* b, int op, const std::string& dataset) {
    // Both operands are read if they are not yet. b may be null, in which case only this value is
    // read.
    if (!read_p() && !read(dataset)) throw InternalErr(__FILE__, __LINE__, "This value not read!");
    if (b && !b->read_p() && !b->read(dataset)) throw InternalErr(__FILE__, __LINE__, "This value not read!");
    return internal::compare_numbers(_buf, b, op);
}

unsigned int Int16::width() { return sizeof(_buf); }

unsigned int Int16::buf2val(void** val) {
    if (!val) throw InternalErr(__FILE__, __LINE__, "NULL pointer.");
    // With *val null, a new vorn_int16 is allocated, which the caller then owns. Otherwise two
    // bytes are copied into the caller's storage.
    if (!*val)
        *val = new vorn_int16(_buf);
    else
        memcpy(*val, &_buf, sizeof(_buf));
    return width();
}

unsigned int Int16::val2buf(void* val, bool) {
    if (!val) throw InternalErr(__FILE__, __LINE__, "The incoming pointer does not contain any data.");
    // Copies sizeof(_buf) bytes from val, which must point to at least that much storage. The read
    // flag is left unchanged.
    memcpy(&_buf, val, sizeof(_buf));
    return width();
}

bool Int16::serialize(const std::string& dataset, ConstraintEvaluator& eval, DDS& dds, Marshaller& m,
                       bool ce_eval) {
    // When load_for_send returns false, nothing is written and success is still reported.
    if (!internal::load_for_send(*this, dataset, eval, dds, ce_eval)) return true;
    m.put_int16(_buf);
    return true;
}

bool Int16::deserialize(UnMarshaller& um, DDS*, bool) {
    um.get_int16(_buf);
    // Always returns false.
    return false;
}

void Int16::print_val(std::ostream& out, std::string space, bool print_decl_p) {
    if (print_decl_p) {
        print_decl(out, space, false, false, false);
        // Without a declaration, only the value text is printed, with no trailing semicolon or
        // newline.
        out << " = " << value_text(_buf) << ";\n";
    } else {
        out << value_text(_buf);
    }
}

void Int16::print_val(FILE* out, std::string space, bool print_decl_p) {
    internal::print_via_stream(out, [&](std::ostream& os) { print_val(os, space, print_decl_p); });
}

vorn_int16 Int16::value() const { return _buf; }

bool Int16::set_value(vorn_int16 i) {
    _buf = i;
    // Marking the value as read stops ops from reading over it from the dataset.
    set_read_p(true);
    return true;
}

}  // namespace zezavu
