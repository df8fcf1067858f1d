/*
 * Holds one unsigned 32-bit value in _buf and moves it between the raw form, the marshaller and
 * printed text. ops reads both operands on demand before it compares them. serialize writes the
 * value only when load_for_send agrees, and deserialize overwrites it whatever it held.
 */
#include "UInt32.h"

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

// Both print_val forms format the number through internal::text_of, so the declaration form and
// the bare form show the same text.
internal::NumberText value_text(vorn_uint32 v) { return internal::text_of(v); }

}  // namespace

UInt32::UInt32(const std::string& n) : BaseType(n, vorn_uint32_c) {}

UInt32::UInt32(const UInt32& copy_from) : BaseType(copy_from), _buf(copy_from._buf) {}

UInt32& UInt32::operator=(const UInt32& rhs) {
    if (this != &rhs) {
        BaseType::operator=(rhs);
        _buf = rhs._buf;
    }
    return *this;
}

UInt32::~UInt32() = default;

void UInt32::dump(std::ostream& strm) const {
    strm << NevIndent::LMarg << "UInt32::dump - (" << static_cast<const void*>(this) << ")\n";
    NevIndent::Indent();
    BaseType::dump(strm);
    strm << NevIndent::LMarg << "value: " << _buf << "\n";
    NevIndent::UnIndent();
}

BaseType* UInt32::ptr_duplicate() { return new UInt32(*this); }

bool UInt32::ops(BaseType* b, int op, const std::string& dataset) {
    // Any operand not yet read is read here, and a read that returns false throws before any
    // comparison. A null b is passed on to compare_numbers without being read.
    if (!read_p() && !read(dataset)) throw InternalErr(__FILE__, __LINE__, "This value was not read!");
    if (b && !b->read_p() && !b->read(dataset)) throw InternalErr(__FILE__, __LINE__, "This value was not read!");
    return internal::compare_numbers(_buf, b, op);
}

unsigned int UInt32::width() { return sizeof(_buf); }

unsigned int UInt32::buf2val(void** val) {
    if (!val) throw InternalErr(__FILE__, __LINE__, "NULL pointer.");
    // A null *val receives a new vorn_uint32 that the caller deletes; a non-null *val must have
    // room for width() bytes.
    if (!*val)
        *val = new vorn_uint32(_buf);
    else
        memcpy(*val, &_buf, sizeof(_buf));
    return width();
}

unsigned int UInt32::val2buf(void* val, bool) {
    if (!val) throw InternalErr(__FILE__, __LINE__, "The incoming pointer does not contain any data.");
    // Exactly sizeof(_buf) bytes are copied; the reuse flag plays no part for a single value.
    memcpy(&_buf, val, sizeof(_buf));
    return width();
}

bool UInt32::serialize(const std::string& dataset, ConstraintEvaluator& eval, DDS& dds, Marshaller& m,
                       bool ce_eval) {
    // When load_for_send returns false nothing is written, yet the call still reports success.
    if (!internal::load_for_send(*this, dataset, eval, dds, ce_eval)) return true;
    m.put_uint32(_buf);
    return true;
}

bool UInt32::deserialize(UnMarshaller& um, DDS*, bool) {
    // The read flag is not set here, and the call returns false.
    um.get_uint32(_buf);
    return false;
}

void UInt32::print_val(std::ostream& out, std::string space, bool print_decl_p) {
    if (print_decl_p) {
        print_decl(out, space, false, false, false);
        out << " = " << value_text(_buf) << ";\n";
    } else {
        out << value_text(_buf);
    }
}

void UInt32::print_val(FILE* out, std::string space, bool print_decl_p) {
    internal::print_via_stream(out, [&](std::ostream& os) { print_val(os, space, print_decl_p); });
}

vorn_uint32 UInt32::value() const { return _buf; }

bool UInt32::set_value(vorn_uint32 i) {
    _buf = i;
    set_read_p(true);
    return true;
}

}  // namespace zezavu
