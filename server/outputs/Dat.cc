// The data response (.dat): the declarations of the selection, "Data:",
// then the values in XDR, each variable serialized as it is read.
#include "outputs/Output.h"
#include "outputs/Parts.h"
#include "StreamOut.h"

#include <zezavu.h>

#include <ostream>

namespace zezavu_server {

using namespace zezavu;

namespace {

// The bytes serialize() writes for v when they are known before its values
// are read: numbers take 4 bytes (8 for Float64), an array of them its
// count twice and the values (bytes padded to a multiple of 4), a grid or a
// structure the parts it sends. Strings and sequences are known only once
// read.
bool wire_length(BaseType* v, uint64_t& n) {
    switch (v->type()) {
    case vorn_byte_c:
    case vorn_int16_c:
    case vorn_uint16_c:
    case vorn_int32_c:
    case vorn_uint32_c:
    case vorn_float32_c:
        n += 4;
        return true;
    case vorn_float64_c:
        n += 8;
        return true;
    case vorn_array_c: {
        Array* a = static_cast<Array*>(v);
        if (!a->var() || a->length() < 0) return false;
        const uint64_t count = static_cast<uint64_t>(a->length());
        switch (a->var()->type()) {
        case vorn_byte_c:
            n += 8 + (count + 3) / 4 * 4;
            return true;
        case vorn_int16_c:
        case vorn_uint16_c:
        case vorn_int32_c:
        case vorn_uint32_c:
        case vorn_float32_c:
            n += 8 + 4 * count;
            return true;
        case vorn_float64_c:
            n += 8 + 8 * count;
            return true;
        default:
            return false;
        }
    }
    case vorn_grid_c:
    case vorn_structure_c:
        for (BaseType* p : internal::parts_of(v))
            if (p->send_p() && !wire_length(p, n)) return false;
        return true;
    default:
        return false;
    }
}

class DatOutput : public Output {
public:
    const char* suffix() const override { return "dat"; }
    bool named(const std::string& word) const override { return word == "dat" || word == "data"; }
    const char* content_type() const override { return "application/octet-stream"; }

    void write(Answer& answer, std::ostream& out) const override {
        out << answer.head();
        StreamOut m(out);
        DDS& dds = answer.selection();
        if (answer.function_result()) {
            (*dds.var_begin())->serialize(dds.get_dataset_name(), answer.evaluator(), dds, m, false);
            return;
        }
        for (DDS::Vars_iter i = dds.var_begin(); i != dds.var_end(); ++i) {
            BaseType* v = *i;
            if (v->send_p())
                v->serialize(dds.get_dataset_name(), answer.evaluator(), dds, m, v->type() == vorn_sequence_c);
        }
    }

    bool length(const Answer& answer, uint64_t& bytes) const override {
        uint64_t n = answer.head().size();
        DDS& dds = answer.selection();
        if (answer.function_result()) {
            if (!wire_length(*dds.var_begin(), n)) return false;
        }
        else {
            for (DDS::Vars_iter i = dds.var_begin(); i != dds.var_end(); ++i)
                if ((*i)->send_p() && !wire_length(*i, n)) return false;
        }
        bytes = n;
        return true;
    }
};

}  // namespace

const Output& dat_output() {
    static const DatOutput output;
    return output;
}

}  // namespace zezavu_server
