#ifndef ZEZAVU_INT32_H
#define ZEZAVU_INT32_H

#include "BaseType.h"

namespace zezavu {

// A variable holding one signed 32-bit integer.
class Int32 : public BaseType {
public:
    explicit Int32(const std::string& n);
    Int32(const Int32& copy_from);
    Int32& operator=(const Int32& rhs);
    ~Int32() override;

    void dump(std::ostream& strm) const override;
    // Returns a new copy; the caller owns it.
    BaseType* ptr_duplicate() override;
    bool ops(BaseType* b, int op, const std::string& dataset) override;

    unsigned int width() override;
    // With *val null, allocates a vorn_int32 with new; the caller owns it.
    unsigned int buf2val(void** val) override;
    unsigned int val2buf(void* val, bool reuse = false) override;

    bool serialize(const std::string& dataset, ConstraintEvaluator& eval, DDS& dds, Marshaller& m,
                   bool ce_eval = true) override;
    bool deserialize(UnMarshaller& um, DDS* dds, bool reuse = false) override;

    void print_val(FILE* out, std::string space = "", bool print_decl_p = true) override;
    void print_val(std::ostream& out, std::string space = "", bool print_decl_p = true) override;

    // Also marks the value as read (unless the variable is synthesized).
    virtual bool set_value(vorn_int32 i);
    virtual vorn_int32 value() const;

private:
    vorn_int32 _buf = 0;
};

}  // namespace zezavu

#endif  // ZEZAVU_INT32_H
