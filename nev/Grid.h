#ifndef ZEZAVU_GRID_H
#define ZEZAVU_GRID_H

#include <cstdio>
#include <iosfwd>
#include <stack>
#include <string>
#include <vector>

#include "Constructor.h"

namespace zezavu {

class Array;
class ConstraintEvaluator;
class DDS;
class Marshaller;
class UnMarshaller;

typedef std::vector<BaseType*>::iterator Map_iter;
typedef std::vector<BaseType*>::reverse_iterator Map_riter;

// An N-dimensional array and N one-dimensional coordinate arrays (the maps),
// map i giving the coordinates along dimension i of the array. The grid owns
// its array and its maps; the inherited member list stays empty.
class Grid : public Constructor {
public:
    explicit Grid(const std::string& n);
    Grid(const Grid& rhs);
    Grid& operator=(const Grid& rhs);
    ~Grid() override;

    void dump(std::ostream& strm) const override;
    // Returns a new copy; the caller owns it.
    BaseType* ptr_duplicate() override;

    int element_count(bool leaves = false) override;
    void set_read_p(bool state) override;
    void set_send_p(bool state) override;
    void set_in_selection(bool state) override;

    // The array or the map of that name; it belongs to the grid.
    BaseType* var(const std::string& name = "", bool exact_match = true,
                  std::stack<BaseType*>* s = nullptr) override;
    BaseType* var(const std::string& name, std::stack<BaseType*>& s) override;
    // Stores a copy of bt as the array or as the next map; the caller keeps
    // bt. An array part that the copy replaces is destroyed.
    void add_var(BaseType* bt, Part part = nil) override;

    bool check_semantics(std::string& msg, bool all = false) override;

    void print_decl(FILE* out, std::string space = "    ", bool print_semi = true, bool constraint_info = false,
                    bool constrained = false) override;
    void print_decl(std::ostream& out, std::string space = "    ", bool print_semi = true,
                    bool constraint_info = false, bool constrained = false) override;
    void print_xml(FILE* out, std::string space = "    ", bool constrained = false) override;
    void print_xml(std::ostream& out, std::string space = "    ", bool constrained = false) override;

    unsigned int width() override;
    // A grid has no raw value form: both do nothing.
    unsigned int buf2val(void** val) override;
    unsigned int val2buf(void* val, bool reuse = false) override;

    void intern_data(const std::string& dataset, ConstraintEvaluator& eval, DDS& dds) override;
    bool serialize(const std::string& dataset, ConstraintEvaluator& eval, DDS& dds, Marshaller& m,
                   bool ce_eval = true) override;
    bool deserialize(UnMarshaller& um, DDS* dds, bool reuse = false) override;

    void print_val(FILE* out, std::string space = "", bool print_decl_p = true) override;
    void print_val(std::ostream& out, std::string space = "", bool print_decl_p = true) override;

    // The parts: total, or with constrained true those being sent.
    virtual int components(bool constrained = false);
    // Whether the projection and index selections still form a grid.
    virtual bool projection_yields_grid();
    // Removes the index selections of the array and of every map.
    virtual void clear_constraint();

    // The array part; it belongs to the grid.
    BaseType* array_var();
    // The array part as an Array; null if there is none or it is not one.
    Array* get_array();

    // Iteration over the maps in dimension order; the maps belong to the grid.
    Map_iter map_begin();
    Map_iter map_end();
    Map_riter map_rbegin();
    Map_riter map_rend();
    Map_iter get_map_iter(int i);

protected:
    // Replaces the array and the maps with copies of those of g.
    void _duplicate(const Grid& g);

private:
    // Owned; its parent is this grid. Null until an array part is added.
    BaseType* _array_var = nullptr;
    // Each owned, parented to this grid; map i belongs to dimension i.
    std::vector<BaseType*> _map_vars;
};

}  // namespace zezavu

#endif  // ZEZAVU_GRID_H
