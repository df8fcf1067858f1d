#ifndef ZEZAVU_VECTOR_H
#define ZEZAVU_VECTOR_H

#include <cstddef>
#include <memory>
#include <stack>
#include <string>
#include <vector>

#include "BaseType.h"

namespace zezavu {

// The storage half of every array: a template variable that describes one
// element, a length, and the element values. The values live in one of three
// stores, chosen by the element type: a packed byte buffer for numbers, a
// list of strings for strings and URLs, a list of variables for constructor
// and array elements. Array adds the shape.
class Vector : public BaseType {
public:
    // Stores a copy of v as the template (none when v is null); the caller
    // keeps v.
    Vector(const std::string& n, BaseType* v, const Type& t);
    Vector(const Vector& rhs);
    Vector& operator=(const Vector& rhs);
    ~Vector() override;

    void dump(std::ostream& strm) const override;
    // With leaves, the leaf count of one element, not multiplied by the length.
    int element_count(bool leaves = false) override;
    // Passed to the template; the elements already stored are not touched.
    void set_read_p(bool state) override;
    void set_send_p(bool state) override;
    // The template, or a member of a constructor template; it belongs to this
    // vector.
    BaseType* var(const std::string& name = "", bool exact_match = true,
                  std::stack<BaseType*>* s = nullptr) override;
    BaseType* var(const std::string& name, std::stack<BaseType*>& s) override;
    // Stores a copy of v as the new template and destroys the old one; the
    // caller keeps v.
    void add_var(BaseType* v, Part p = nil) override;
    bool check_semantics(std::string& msg, bool all = false) override;

    // length() times the width of one element.
    unsigned int width() override;
    // With *val null, allocates with new[] a char array of width() bytes
    // (numbers) or a std::string array of length() entries (strings); the
    // caller owns it and frees it with delete[].
    unsigned int buf2val(void** val) override;
    // val points to length() packed numbers or to an array of length()
    // strings.
    unsigned int val2buf(void* val, bool reuse = false) override;
    // The vector's own storage of numbers, width() bytes for its current
    // length, for a reader to fill in place instead of handing over a copy
    // with val2buf (kept when it already has that size). What is written
    // there is the vector's values; marking them read stays the caller's.
    // The vector owns the storage. Throws InternalErr for a vector of
    // strings or of constructed values.
    char* value_storage();

    void intern_data(const std::string& dataset, ConstraintEvaluator& eval, DDS& dds) override;
    bool serialize(const std::string& dataset, ConstraintEvaluator& eval, DDS& dds, Marshaller& m,
                   bool ce_eval = true) override;
    bool deserialize(UnMarshaller& um, DDS* dds, bool reuse = false) override;

    virtual int length() const;
    // Stores l only: the value stores keep their size.
    virtual void set_length(int l);

    // Each set_value copies the first sz values when the template's type is
    // the type of the values, marks the vector read and returns true;
    // otherwise it changes nothing and returns false. The numeric forms leave
    // the length as it is; the string forms set it to sz.
    virtual bool set_value(vorn_byte* val, int sz);
    virtual bool set_value(std::vector<vorn_byte>& val, int sz);
    virtual bool set_value(vorn_int16* val, int sz);
    virtual bool set_value(std::vector<vorn_int16>& val, int sz);
    virtual bool set_value(vorn_uint16* val, int sz);
    virtual bool set_value(std::vector<vorn_uint16>& val, int sz);
    virtual bool set_value(vorn_int32* val, int sz);
    virtual bool set_value(std::vector<vorn_int32>& val, int sz);
    virtual bool set_value(vorn_uint32* val, int sz);
    virtual bool set_value(std::vector<vorn_uint32>& val, int sz);
    virtual bool set_value(vorn_float32* val, int sz);
    virtual bool set_value(std::vector<vorn_float32>& val, int sz);
    virtual bool set_value(vorn_float64* val, int sz);
    virtual bool set_value(std::vector<vorn_float64>& val, int sz);
    virtual bool set_value(std::string* val, int sz);
    virtual bool set_value(std::vector<std::string>& val, int sz);

    // Copy length() values into b when the template's type matches; b must
    // have room for them.
    virtual void value(vorn_byte* b) const;
    virtual void value(vorn_int16* b) const;
    virtual void value(vorn_uint16* b) const;
    virtual void value(vorn_int32* b) const;
    virtual void value(vorn_uint32* b) const;
    virtual void value(vorn_float32* b) const;
    virtual void value(vorn_float64* b) const;
    virtual void value(std::vector<std::string>& b) const;
    // Returns a new char array (delete[]) holding a copy of the width()
    // bytes of numeric values; the caller owns it. Null for other elements.
    virtual void* value();

    // Element i as a variable; it belongs to this vector. Numbers and strings
    // come back as the template itself loaded with value i.
    virtual BaseType* var(unsigned int i);

    void vec_resize(int l);
    // Stores a copy of val as element i, destroying the element it replaces;
    // the caller keeps val.
    void set_vec(unsigned int i, BaseType* val);

protected:
    void _duplicate(const Vector& v);
    // The numbers stored, and in bytes how many bytes of them; null when
    // none are.
    const char* stored_numbers(std::size_t& bytes) const {
        bytes = d_buf_size;
        return _buf.get();
    }

private:
    bool set_numbers(const void* val, int sz, std::size_t elem_width, Type t);
    void copy_numbers(void* b, std::size_t elem_width, Type t) const;
    bool set_strings(const std::string* val, int sz);

    int _length = -1;
    // The template; its parent is this vector.
    std::unique_ptr<BaseType> _var;
    std::unique_ptr<char[]> _buf;
    std::vector<std::string> d_str;
    std::vector<std::unique_ptr<BaseType>> _vec;
    // The bytes _buf holds. It differs from width() when the length changes
    // after the values were stored, so every read of _buf is bounded by it.
    std::size_t d_buf_size = 0;
};

}  // namespace zezavu

#endif  // ZEZAVU_VECTOR_H
