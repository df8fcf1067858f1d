#ifndef ZEZAVU_STR_H
#define ZEZAVU_STR_H

#include <string>

#include "BaseType.h"

namespace zezavu {

// A variable holding one text string.
class Str : public BaseType {
public:
    explicit Str(const std::string& n);
    Str(const Str& copy_from);
    Str& operator=(const Str& rhs);
    ~Str() override;

    void dump(std::ostream& strm) const override;
    // Returns a new copy; the caller owns it.
    BaseType* ptr_duplicate() override;
    bool ops(BaseType* b, int op, const std::string& dataset) override;

    // The size of a string object, not of the text: vectors of strings
    // size their raw transfers with it.
    unsigned int width() override;
    // With *val null, allocates a std::string with new; the caller owns it.
    unsigned int buf2val(void** val) override;
    // val points to a std::string.
    unsigned int val2buf(void* val, bool reuse = false) override;

    bool serialize(const std::string& dataset, ConstraintEvaluator& eval, DDS& dds, Marshaller& m,
                   bool ce_eval = true) override;
    bool deserialize(UnMarshaller& um, DDS* dds, bool reuse = false) override;

    void print_val(FILE* out, std::string space = "", bool print_decl_p = true) override;
    void print_val(std::ostream& out, std::string space = "", bool print_decl_p = true) override;

    // Also marks the value as read (unless the variable is synthesized).
    virtual bool set_value(const std::string& value);
    virtual std::string value() const;

    // The number of characters of the text.
    unsigned int length();

private:
    std::string _buf;
};

}  // namespace zezavu

#endif  // ZEZAVU_STR_H
