#ifndef ZEZAVU_UINT16_H
#define ZEZAVU_UINT16_H

#include "BaseType.h"

namespace zezavu {

// A variable holding one unsigned 16-bit integer.
class UInt16 : public BaseType {
public:
    explicit UInt16(const std::string& n);
    UInt16(const UInt16& copy_from);
    UInt16& operator=(const UInt16& rhs);
    ~UInt16() override;

    void dump(std::ostream& strm) const override;
    // Returns a new copy; the caller owns it.
    BaseType* ptr_duplicate() override;
    bool ops(BaseType* b, int op, const std::string& dataset) override;

    unsigned int width() override;
    // With *val null, allocates a vorn_uint16 with new; the caller owns it.
    unsigned int buf2val(void** val) override;
    unsigned int val2buf(void* val, bool reuse = false) override;

    bool serialize(const std::string& dataset, ConstraintEvaluator& eval, DDS& dds, Marshaller& m,
                   bool ce_eval = true) override;
    bool deserialize(UnMarshaller& um, DDS* dds, bool reuse = false) override;

    void print_val(FILE* out, std::string space = "", bool print_decl_p = true) override;
    void print_val(std::ostream& out, std::string space = "", bool print_decl_p = true) override;

    // Also marks the value as read (unless the variable is synthesized).
    virtual vorn_uint16 value() const;
    virtual bool set_value(vorn_uint16 i);

private:
    vorn_uint16 _buf = 0;
};

}  // namespace zezavu

#endif  // ZEZAVU_UINT16_H
