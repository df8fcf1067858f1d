#ifndef ZEZAVU_FLOAT32_H
#define ZEZAVU_FLOAT32_H

#include "BaseType.h"

namespace zezavu {

// A variable holding one 32-bit IEEE floating-point number.
class Float32 : public BaseType {
public:
    explicit Float32(const std::string& n);
    Float32(const Float32& copy_from);
    Float32& operator=(const Float32& rhs);
    ~Float32() override;

    void dump(std::ostream& strm) const override;
    // Returns a new copy; the caller owns it.
    BaseType* ptr_duplicate() override;
    bool ops(BaseType* b, int op, const std::string& dataset) override;

    unsigned int width() override;
    // With *val null, allocates a vorn_float32 with new; the caller owns it.
    unsigned int buf2val(void** val) override;
    unsigned int val2buf(void* val, bool reuse = false) override;

    bool serialize(const std::string& dataset, ConstraintEvaluator& eval, DDS& dds, Marshaller& m,
                   bool ce_eval = true) override;
    bool deserialize(UnMarshaller& um, DDS* dds, bool reuse = false) override;

    void print_val(FILE* out, std::string space = "", bool print_decl_p = true) override;
    void print_val(std::ostream& out, std::string space = "", bool print_decl_p = true) override;

    // Also marks the value as read (unless the variable is synthesized).
    virtual vorn_float32 value() const;
    virtual bool set_value(vorn_float32 f);

private:
    vorn_float32 _buf = 0;
};

}  // namespace zezavu

#endif  // ZEZAVU_FLOAT32_H
