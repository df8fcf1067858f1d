#ifndef ZEZAVU_UINT32_H
#define ZEZAVU_UINT32_H

#include "BaseType.h"

namespace zezavu {

// A variable holding one unsigned 32-bit integer.
class UInt32 : public BaseType {
public:
    explicit UInt32(const std::string& n);
    UInt32(const UInt32& copy_from);
    UInt32& operator=(const UInt32& rhs);
    ~UInt32() override;

    void dump(std::ostream& strm) const override;
    // Returns a new copy; the caller owns it.
    BaseType* ptr_duplicate() override;
    bool ops(BaseType* b, int op, const std::string& dataset) override;

    unsigned int width() override;
    // With *val null, allocates a vorn_uint32 with new; the caller owns it.
    unsigned int buf2val(void** val) override;
    unsigned int val2buf(void* val, bool reuse = false) override;

    bool serialize(const std::string& dataset, ConstraintEvaluator& eval, DDS& dds, Marshaller& m,
                   bool ce_eval = true) override;
    bool deserialize(UnMarshaller& um, DDS* dds, bool reuse = false) override;

    void print_val(FILE* out, std::string space = "", bool print_decl_p = true) override;
    void print_val(std::ostream& out, std::string space = "", bool print_decl_p = true) override;

    // Also marks the value as read (unless the variable is synthesized).
    virtual vorn_uint32 value() const;
    virtual bool set_value(vorn_uint32 i);

private:
    vorn_uint32 _buf = 0;
};

}  // namespace zezavu

#endif  // ZEZAVU_UINT32_H
