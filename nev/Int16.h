#ifndef ZEZAVU_INT16_H
#define ZEZAVU_INT16_H

#include "BaseType.h"

namespace zezavu {

// A variable holding one signed 16-bit integer.
class Int16 : public BaseType {
public:
    explicit Int16(const std::string& n);
    Int16(const Int16& copy_from);
    Int16& operator=(const Int16& rhs);
    ~Int16() override;

    void dump(std::ostream& strm) const override;
    // Returns a new copy; the caller owns it.
    BaseType* ptr_duplicate() override;
    bool ops(BaseType* b, int op, const std::string& dataset) override;

    unsigned int width() override;
    // With *val null, allocates a vorn_int16 with new; the caller owns it.
    unsigned int buf2val(void** val) override;
    unsigned int val2buf(void* val, bool reuse = false) override;

    bool serialize(const std::string& dataset, ConstraintEvaluator& eval, DDS& dds, Marshaller& m,
                   bool ce_eval = true) override;
    bool deserialize(UnMarshaller& um, DDS* dds, bool reuse = false) override;

    void print_val(FILE* out, std::string space = "", bool print_decl_p = true) override;
    void print_val(std::ostream& out, std::string space = "", bool print_decl_p = true) override;

    // Also marks the value as read (unless the variable is synthesized).
    virtual vorn_int16 value() const;
    virtual bool set_value(vorn_int16 i);

private:
    vorn_int16 _buf = 0;
};

}  // namespace zezavu

#endif  // ZEZAVU_INT16_H
