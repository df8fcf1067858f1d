#ifndef ZEZAVU_BASETYPE_H
#define ZEZAVU_BASETYPE_H

#include <cstdint>
#include <cstdio>
#include <iosfwd>
#include <stack>
#include <string>

#include "AttrTable.h"
#include "NevObj.h"

namespace zezavu {

class ConstraintEvaluator;
class DDS;
class Marshaller;
class UnMarshaller;
namespace internal {
class NameIndex;
}

// The type code of a variable. Simple types are exactly 0 to 9, constructor
// types exactly 11 to 13: the classification operations rely on the order.
enum Type {
    vorn_null_c,
    vorn_byte_c,
    vorn_int16_c,
    vorn_uint16_c,
    vorn_int32_c,
    vorn_uint32_c,
    vorn_float32_c,
    vorn_float64_c,
    vorn_str_c,
    vorn_url_c,
    vorn_array_c,
    vorn_structure_c,
    vorn_sequence_c,
    vorn_grid_c
};

// The machine types that hold the scalar values.
typedef uint8_t vorn_byte;
typedef int16_t vorn_int16;
typedef uint16_t vorn_uint16;
typedef int32_t vorn_int32;
typedef uint32_t vorn_uint32;
typedef float vorn_float32;
typedef double vorn_float64;

// Where Grid::add_var puts a new member; other classes ignore it.
enum Part { nil, array, maps };

// The root of every variable: name, type, the flags the constraint machinery
// drives, a non-owning pointer to the enclosing variable and the variable's
// own attribute table.
class BaseType : public NevObj {
public:
    BaseType(const std::string& n, const Type& t);
    BaseType(const BaseType& copy_from);
    BaseType& operator=(const BaseType& rhs);
    ~BaseType() override;

    void dump(std::ostream& strm) const override;
    virtual std::string toString();

    // Returns a new copy; the caller owns it.
    virtual BaseType* ptr_duplicate() = 0;

    const std::string& name() const;
    // Stores n with its %XX escapes decoded.
    virtual void set_name(const std::string& n);
    Type type() const;
    void set_type(const Type& t);
    std::string type_name() const;

    virtual bool is_simple_type();
    virtual bool is_vector_type();
    virtual bool is_constructor_type();

    virtual bool synthesized_p();
    virtual void set_synthesized_p(bool state);
    virtual int element_count(bool leaves = false);
    virtual bool read_p();
    // Ignored while synthesized_p() is true.
    virtual void set_read_p(bool state);
    virtual bool send_p();
    virtual void set_send_p(bool state);
    virtual AttrTable& get_attr_table();
    virtual void set_attr_table(const AttrTable& at);
    virtual bool is_in_selection();
    virtual void set_in_selection(bool state);
    // parent must be a Constructor or a Vector; it is not owned.
    virtual void set_parent(BaseType* parent);
    virtual BaseType* get_parent();

    // Member lookup; the returned variable belongs to this one.
    virtual BaseType* var(const std::string& name = "", bool exact_match = true,
                          std::stack<BaseType*>* s = nullptr);
    virtual BaseType* var(const std::string& name, std::stack<BaseType*>& s);
    // Stores a copy of bt; the caller keeps bt.
    virtual void add_var(BaseType* bt, Part part = nil);

    virtual bool read(const std::string& dataset);
    virtual bool check_semantics(std::string& msg, bool all = false);
    virtual bool ops(BaseType* b, int op, const std::string& dataset);

    virtual void print_decl(FILE* out, std::string space = "    ", bool print_semi = true,
                            bool constraint_info = false, bool constrained = false);
    virtual void print_decl(std::ostream& out, std::string space = "    ", bool print_semi = true,
                            bool constraint_info = false, bool constrained = false);
    virtual void print_xml(FILE* out, std::string space = "    ", bool constrained = false);
    virtual void print_xml(std::ostream& out, std::string space = "    ", bool constrained = false);

    // The bytes the value occupies in memory.
    virtual unsigned int width() = 0;
    // Copies the value out; with *val null, allocates it with new and the
    // caller owns it.
    virtual unsigned int buf2val(void** val) = 0;
    virtual unsigned int val2buf(void* val, bool reuse = false) = 0;

    virtual void intern_data(const std::string& dataset, ConstraintEvaluator& eval, DDS& dds);
    virtual bool serialize(const std::string& dataset, ConstraintEvaluator& eval, DDS& dds, Marshaller& m,
                           bool ce_eval = true) = 0;
    virtual bool deserialize(UnMarshaller& um, DDS* dds, bool reuse = false) = 0;

    virtual void print_val(FILE* out, std::string space = "", bool print_decl_p = true) = 0;
    virtual void print_val(std::ostream& out, std::string space = "", bool print_decl_p = true) = 0;

protected:
    void _duplicate(const BaseType& bt);

private:
    std::string _name;
    Type _type;
    bool _read_p = false;
    bool _send_p = false;
    bool d_in_selection = false;
    bool _synthesized_p = false;
    BaseType* d_parent = nullptr;
    AttrTable d_attr;
    // The name index of the list that holds this variable, told when the
    // name or the type changes; never copied.
    friend class internal::NameIndex;
    internal::NameIndex* d_name_index = nullptr;
    void names_changed();
};

// The text name of a type code ("Byte" ... "Grid", "String" for vorn_str_c).
std::string type_name(Type t);

}  // namespace zezavu

#endif  // ZEZAVU_BASETYPE_H
