/*
 * Implements Float64, a variable whose value is the one vorn_float64 in _buf, with its name and
 * read state kept by BaseType. A value comes in through set_value, val2buf or deserialize from an
 * UnMarshaller, and goes out through value, buf2val, serialize to a Marshaller or print_val. The
 * FILE form of print_val runs the stream form, so both write the same text.
 */
#include "Float64.h"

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

internal::NumberText value_text(vorn_float64 v) { return internal::text_of(v); }

}  // namespace

Float64::Float64(const std::string& n) : BaseType(n, vorn_float64_c) {}

Float64::Float64(const Float64& copy_from) : BaseType(copy_from), _buf(copy_from._buf) {}

Float64& Float64::operator=(const Float64& rhs) {
    if (this != &rhs) {
        BaseType::operator=(rhs);
        _buf = rhs._buf;
    }
    return *this;
}

Float64::~Float64() = default;

void Float64::dump(std::ostream& strm) const {
    strm << NevIndent::LMarg << "Float64::dump - (" << static_cast<const void*>(this) << ")\n";
    NevIndent::Indent();
    BaseType::dump(strm);
    strm << NevIndent::LMarg << "value: " << _buf << "\n";
    NevIndent::UnIndent();
}

BaseType* Float64::ptr_duplicate() { return new Float64(*this); }

bool Float64::ops(BaseType* b, int op, const std::string& dataset) {
    // An operand is read from dataset only when it has not been read yet, and a failed read
    // throws, so the comparison never runs on an unloaded value; a null b skips the second read.
    if (!read_p() && !read(dataset)) throw InternalErr(__FILE__, __LINE__, "This value not read!");
    if (b && !b->read_p() && !b->read(dataset)) throw InternalErr(__FILE__, __LINE__, "This value not read!");
    return internal::compare_numbers(_buf, b, op);
}

unsigned int Float64::width() { return sizeof(_buf); }

unsigned int Float64::buf2val(void** val) {
    if (!val) throw InternalErr(__FILE__, __LINE__, "NULL pointer.");
    // A non-null *val must have room for width() bytes; the value is copied there as raw bytes.
    if (!*val)
        *val = new vorn_float64(_buf);
    else
        memcpy(*val, &_buf, sizeof(_buf));
    return width();
}

unsigned int Float64::val2buf(void* val, bool) {
    if (!val) throw InternalErr(__FILE__, __LINE__, "The incoming pointer does not contain any data.");
    // Copies width() raw bytes and ignores reuse; unlike set_value it leaves the read flag
    // unchanged.
    memcpy(&_buf, val, sizeof(_buf));
    return width();
}

bool Float64::serialize(const std::string& dataset, ConstraintEvaluator& eval, DDS& dds, Marshaller& m,
                       bool ce_eval) {
    if (!internal::load_for_send(*this, dataset, eval, dds, ce_eval)) return true;
    m.put_float64(_buf);
    return true;
}

bool Float64::deserialize(UnMarshaller& um, DDS*, bool) {
    // Exactly one float64 is taken from um; dds and reuse are unused and the result is always
    // false.
    um.get_float64(_buf);
    return false;
}

void Float64::print_val(std::ostream& out, std::string space, bool print_decl_p) {
    // The stream keeps the precision; the digits come from the same format as the FILE form.
    out.precision(15);
    if (print_decl_p) {
        print_decl(out, space, false, false, false);
        out << " = " << value_text(_buf) << ";\n";
    } else {
        out << value_text(_buf);
    }
}

void Float64::print_val(FILE* out, std::string space, bool print_decl_p) {
    internal::print_via_stream(out, [&](std::ostream& os) { print_val(os, space, print_decl_p); });
}

vorn_float64 Float64::value() const { return _buf; }

bool Float64::set_value(vorn_float64 f) {
    // Setting the read flag lets ops use this value as it is instead of reading it from the
    // dataset; the result is always true.
    _buf = f;
    set_read_p(true);
    return true;
}

}  // namespace zezavu
