#ifndef ZEZAVU_BYTE_H
#define ZEZAVU_BYTE_H

#include "BaseType.h"

namespace zezavu {

// A variable holding one 8-bit unsigned integer.
class Byte : public BaseType {
public:
    explicit Byte(const std::string& n);
    Byte(const Byte& copy_from);
    Byte& operator=(const Byte& rhs);
    ~Byte() override;

    void dump(std::ostream& strm) const override;
    // Returns a new copy; the caller owns it.
    BaseType* ptr_duplicate() override;
    bool ops(BaseType* b, int op, const std::string& dataset) override;

    unsigned int width() override;
    // With *val null, allocates a vorn_byte with new; the caller owns it.
    unsigned int buf2val(void** val) override;
    unsigned int val2buf(void* val, bool reuse = false) override;

    bool serialize(const std::string& dataset, ConstraintEvaluator& eval, DDS& dds, Marshaller& m,
                   bool ce_eval = true) override;
    bool deserialize(UnMarshaller& um, DDS* dds, bool reuse = false) override;

    void print_val(FILE* out, std::string space = "", bool print_decl_p = true) override;
    void print_val(std::ostream& out, std::string space = "", bool print_decl_p = true) override;

    // Also marks the value as read (unless the variable is synthesized).
    virtual bool set_value(vorn_byte b);
    virtual vorn_byte value() const;

private:
    vorn_byte _buf = 0;
};

}  // namespace zezavu

#endif  // ZEZAVU_BYTE_H
