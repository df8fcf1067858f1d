#ifndef ZEZAVU_ARRAY_H
#define ZEZAVU_ARRAY_H

#include <cstdio>
#include <iosfwd>
#include <string>
#include <vector>

#include "Vector.h"

namespace zezavu {

// A Vector with a shape: an ordered list of named dimensions (the first
// varies slowest), each with its full size and the index range that the
// current constraint selects.
class Array : public Vector {
public:
    struct dimension {
        int size = 0;      // the full length
        std::string name;  // may be empty; stored unescaped
        int start = 0;     // first selected index
        int stop = 0;      // last selected index, inclusive
        int stride = 0;    // step between selected indices
        int c_size = 0;    // number of selected indices
    };

    typedef std::vector<dimension>::iterator Dim_iter;

    // Stores a copy of v as the element template; the caller keeps v.
    explicit Array(const std::string& n, BaseType* v = nullptr);
    Array(const Array& rhs);
    Array& operator=(const Array& rhs);
    ~Array() override;

    void dump(std::ostream& strm) const override;
    // Returns a new copy; the caller owns it.
    BaseType* ptr_duplicate() override;
    // Stores a copy of v; an Array v gives a copy of its template and its
    // dimensions, appended after these. The caller keeps v.
    void add_var(BaseType* v, Part p = nil) override;
    bool check_semantics(std::string& msg, bool all = false) override;

    void print_decl(FILE* out, std::string space = "    ", bool print_semi = true, bool constraint_info = false,
                    bool constrained = false) override;
    void print_decl(std::ostream& out, std::string space = "    ", bool print_semi = true,
                    bool constraint_info = false, bool constrained = false) override;
    void print_xml(FILE* out, std::string space = "    ", bool constrained = false) override;
    void print_xml(std::ostream& out, std::string space = "    ", bool constrained = false) override;
    void print_val(FILE* out, std::string space = "", bool print_decl_p = true) override;
    void print_val(std::ostream& out, std::string space = "", bool print_decl_p = true) override;

    // The DDX element of a grid map: the array's element with the tag Map.
    virtual void print_as_map_xml(FILE* out, std::string space = "    ", bool constrained = false);
    virtual void print_as_map_xml(std::ostream& out, std::string space = "    ", bool constrained = false);

    // A new unconstrained dimension; name is stored with its %XX escapes
    // decoded.
    void append_dim(int size, std::string name = "");
    // The length becomes the product of the constrained sizes (a size below 1
    // counts as 1), or 1 without dimensions. size is not used.
    void update_length(int size = 0);
    // Selects start, start + stride, ... up to stop (inclusive) of dimension i.
    void add_constraint(Dim_iter i, int start, int stride, int stop);
    void reset_constraint();
    void clear_constraint();

    Dim_iter dim_begin();
    Dim_iter dim_end();
    unsigned int dimensions(bool constrained = false);
    int dimension_size(Dim_iter i, bool constrained = false);
    int dimension_start(Dim_iter i, bool constrained = false);
    int dimension_stop(Dim_iter i, bool constrained = false);
    int dimension_stride(Dim_iter i, bool constrained = false);
    std::string dimension_name(Dim_iter i);

protected:
    void _duplicate(const Array& a);

private:
    int print_array(std::ostream& out, int index, int dims, const int* shape);
    // Lists the stored numbers straight from storage, when the template is
    // one of the library's own number types (a derived one may print
    // otherwise) and every value is stored; false, with nothing written,
    // otherwise.
    bool print_stored_numbers(std::ostream& out, const std::vector<int>& shape);
    void print_element(std::ostream& out, const std::string& space, bool constrained, const std::string& tag);
    BaseType* element_template();

    std::vector<dimension> _shape;
};

typedef Array::Dim_iter Dim_iter;

}  // namespace zezavu

#endif  // ZEZAVU_ARRAY_H
