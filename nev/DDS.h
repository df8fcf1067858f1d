#ifndef ZEZAVU_DDS_H
#define ZEZAVU_DDS_H

#include <cstdio>
#include <iosfwd>
#include <memory>
#include <stack>
#include <string>
#include <vector>

#include "AttrTable.h"
#include "NevObj.h"

namespace zezavu {

namespace internal {
class NameIndex;
struct MemberAccess;
}

class BaseType;
class BaseTypeFactory;
class DAS;

// The namespace of DDX documents, and where their schema is found.
extern const std::string vorn_namespace;
extern const std::string default_schema_location;

// The root of one dataset's variable tree: the top-level variables (owned),
// the dataset's name, its global attributes, the factory the readers create
// variables with (borrowed) and the alarm time-out used while data are sent.
//
// Serving a request. A DDS keeps what a constraint marks (send flags, index
// and row ranges, read values), so a server copies its pristine DDS for each
// request and, on the copy, in this order:
//  1. ConstraintEvaluator::parse_constraint(expr, dds), with a new evaluator;
//  2. for a description, print_constrained, print_xml or the attributes;
//  3. for data, print_constrained, the line "Data:", then serialize on each
//     top-level variable whose send_p() holds, in order, with ce_eval true
//     for a Sequence only (the selection picks rows of the sequences, also
//     of those inside structures; any other variable is declared, so it is
//     sent whole). When the evaluator's functional_expression() holds, the
//     response is instead the variable that eval_function returns.
// Tagging the nesting (tag_nested_sequences) is done by each sequence as it
// is sent; calling it as well changes nothing.
class DDS : public NevObj {
public:
    typedef std::vector<BaseType*>::const_iterator Vars_citer;
    typedef std::vector<BaseType*>::iterator Vars_iter;
    typedef std::vector<BaseType*>::reverse_iterator Vars_riter;

    explicit DDS(BaseTypeFactory* factory = nullptr, const std::string& name = "");
    DDS(const DDS& dds);
    DDS& operator=(const DDS& rhs);
    ~DDS() override;

    std::string get_dataset_name() const;
    void set_dataset_name(const std::string& n);
    std::string filename() const;
    void filename(const std::string& fn);

    // The factory is borrowed; set_factory returns the previous one.
    BaseTypeFactory* get_factory() const { return d_factory; }
    BaseTypeFactory* set_factory(BaseTypeFactory* factory);

    virtual AttrTable* get_attr_table();

    // Stores a copy of bt; the caller keeps bt.
    void add_var(BaseType* bt);
    void del_var(const std::string& n);
    void del_var(Vars_iter i);
    void del_var(Vars_iter first, Vars_iter last);

    // The variable belongs to this DDS. s, when given, receives the
    // containers that enclose it, innermost on top.
    BaseType* var(const std::string& n, std::stack<BaseType*>& s);
    BaseType* var(const std::string& n, std::stack<BaseType*>* s = nullptr);

    int num_var();
    Vars_iter var_begin();
    Vars_iter var_end();
    Vars_riter var_rbegin();
    Vars_riter var_rend();
    Vars_iter get_vars_iter(int i);
    BaseType* get_var_index(int i);

    bool mark(const std::string& n, bool state);
    void mark_all(bool state);
    void tag_nested_sequences();

    void set_timeout(int t);
    int get_timeout();
    // Arms the process alarm with what is left of the time-out. With no
    // time-out set the process alarm is left alone: no system call, and an
    // alarm the application set stays armed.
    void timeout_on();
    // Cancels the alarm this DDS armed and keeps the seconds that were left;
    // with none armed the time-out left is 0.
    void timeout_off();

    // Copies each container of das into the attribute table of the variable
    // of that name (or into the dataset's own table when no variable has
    // it); das's values outside every container go to the dataset's table.
    virtual void transfer_attributes(DAS* das);

    void parse(FILE* in);
    void parse(int fd);
    void parse(std::string fname);

    void print(FILE* out);
    void print(std::ostream& out);
    void print_constrained(FILE* out);
    void print_constrained(std::ostream& out);
    void print_xml(FILE* out, bool constrained, const std::string& blob = "");
    void print_xml(std::ostream& out, bool constrained, const std::string& blob = "");

    bool check_semantics(bool all = false);

    void dump(std::ostream& strm) const override;

protected:
    virtual AttrTable* find_matching_container(AttrTable::entry* source, BaseType** dest_variable);
    void duplicate(const DDS& dds);

private:
    friend struct internal::MemberAccess;
    BaseType* find_hdf4_dimension_attribute_home(AttrTable::entry* source);
    BaseType* exact_match(const std::string& name, std::stack<BaseType*>* s);
    BaseType* leaf_match(const std::string& name, std::stack<BaseType*>* s);
    void print_decls(std::ostream& out, bool constrained);

    BaseTypeFactory* d_factory;
    std::string name;
    std::string _filename;
    int32_t d_protocol_major = 0;
    int32_t d_protocol_minor = 0;
    AttrTable d_attr;
    std::vector<BaseType*> vars;  // owned
    // Made at the first lookup; a copy makes its own.
    std::unique_ptr<internal::NameIndex> d_var_index;
    internal::NameIndex& var_index();
    int32_t d_timeout = 0;
    bool d_alarm_armed = false;
};

}  // namespace zezavu

#endif  // ZEZAVU_DDS_H
