#ifndef ZEZAVU_FLOAT64_H
#define ZEZAVU_FLOAT64_H

#include "BaseType.h"

namespace zezavu {

// A variable holding one 64-bit IEEE floating-point number.
class Float64 : public BaseType {
public:
    explicit Float64(const std::string& n);
    Float64(const Float64& copy_from);
    Float64& operator=(const Float64& rhs);
    ~Float64() override;

    void dump(std::ostream& strm) const override;
    // Returns a new copy; the caller owns it.
    BaseType* ptr_duplicate() override;
    bool ops(BaseType* b, int op, const std::string& dataset) override;

    unsigned int width() override;
    // With *val null, allocates a vorn_float64 with new; the caller owns it.
    unsigned int buf2val(void** val) override;
    unsigned int val2buf(void* val, bool reuse = false) override;

    bool serialize(const std::string& dataset, ConstraintEvaluator& eval, DDS& dds, Marshaller& m,
                   bool ce_eval = true) override;
    bool deserialize(UnMarshaller& um, DDS* dds, bool reuse = false) override;

    void print_val(FILE* out, std::string space = "", bool print_decl_p = true) override;
    void print_val(std::ostream& out, std::string space = "", bool print_decl_p = true) override;

    // Also marks the value as read (unless the variable is synthesized).
    virtual vorn_float64 value() const;
    virtual bool set_value(vorn_float64 f);

private:
    vorn_float64 _buf = 0;
};

}  // namespace zezavu

#endif  // ZEZAVU_FLOAT64_H
