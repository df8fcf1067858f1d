#ifndef ZEZAVU_CONSTRUCTOR_H
#define ZEZAVU_CONSTRUCTOR_H

#include <cstdio>
#include <iosfwd>
#include <memory>
#include <stack>
#include <string>
#include <vector>

#include "BaseType.h"

namespace zezavu {

namespace internal {
class NameIndex;
struct MemberAccess;
}

typedef std::vector<BaseType*>::iterator Vars_iter;
typedef std::vector<BaseType*>::reverse_iterator Vars_riter;

// The base of every variable that holds named members (Structure, Sequence,
// Grid): the ordered member list, iteration over it and the multi-line
// declaration. Which class destroys the members is the subclass's business.
class Constructor : public BaseType {
public:
    ~Constructor() override;

    // Iteration in declaration order; positions are not range checked.
    Vars_iter var_begin();
    Vars_iter var_end();
    Vars_riter var_rbegin();
    Vars_riter var_rend();
    Vars_iter get_vars_iter(int i);
    // The member at position i; it belongs to this variable.
    BaseType* get_var_index(int i);

    void dump(std::ostream& strm) const override;

    // Structure and Sequence pass these on to every member, then apply them
    // to themselves; Grid has its own.
    int element_count(bool leaves = false) override;
    void set_read_p(bool state) override;
    void set_send_p(bool state) override;
    void set_in_selection(bool state) override;

    // The variable found belongs to this constructor; s receives the
    // containers that enclose it, innermost first for a leaf match.
    BaseType* var(const std::string& name = "", bool exact_match = true,
                  std::stack<BaseType*>* s = nullptr) override;
    BaseType* var(const std::string& name, std::stack<BaseType*>& s) override;

    void print_decl(FILE* out, std::string space = "    ", bool print_semi = true, bool constraint_info = false,
                    bool constrained = false) override;
    void print_decl(std::ostream& out, std::string space = "    ", bool print_semi = true,
                    bool constraint_info = false, bool constrained = false) override;
    void print_xml(FILE* out, std::string space = "    ", bool constrained = false) override;
    void print_xml(std::ostream& out, std::string space = "    ", bool constrained = false) override;

    // Attribute hooks used when a DAS is merged into a DDS. *dest_variable
    // receives a member of this variable; it is not handed over.
    virtual AttrTable* find_matching_container(AttrTable::entry* source, BaseType** dest_variable);
    virtual void transfer_attributes(AttrTable::entry* entry);

    virtual bool is_linear();

protected:
    Constructor(const std::string& n, const Type& t);
    // Copies the BaseType part only; subclasses copy their members.
    Constructor(const Constructor& copy_from);
    Constructor& operator=(const Constructor& rhs);

    // Member lookups shared by Structure and Sequence. A failed lookup leaves
    // s as it found it.
    BaseType* m_exact_match(const std::string& name, std::stack<BaseType*>* s);
    BaseType* m_leaf_match(const std::string& name, std::stack<BaseType*>* s);

    // The members in declaration order; Structure and Sequence own them,
    // Grid leaves the list empty.
    std::vector<BaseType*> _vars;

private:
    friend struct internal::MemberAccess;
    // Made at the first lookup; a copy makes its own.
    std::unique_ptr<internal::NameIndex> d_member_index;
    internal::NameIndex& member_index();
};

// True if no two variables of l share a name; otherwise false, with msg
// naming the first duplicate in sorted order.
bool unique_names(std::vector<BaseType*> l, const std::string& var_name, const std::string& type_name,
                  std::string& msg);

}  // namespace zezavu

#endif  // ZEZAVU_CONSTRUCTOR_H
