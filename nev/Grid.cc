/*
 * Holds one array part and its maps, and fans most operations out to the array first and then to
 * the maps in dimension order. Copying builds every new part before dropping the old ones.
 * Printing a constrained grid chooses between three forms: a lone projected part on its own, a
 * Structure when the projection no longer forms a grid, and the full Grid form otherwise.
 * serialize writes only the projected parts, while deserialize reads every part the grid holds, so
 * both ends must agree on which parts exist.
 */
#include "Grid.h"

#include <memory>
#include <ostream>

#include "Array.h"
#include "InternalErr.h"
#include "NevIndent.h"
#include "escaping.h"
#include "internal/members.h"
#include "internal/print.h"
#include "internal/transfer.h"

namespace zezavu {

namespace {

// The text after a grid name that closes its quote and ends the message; both the array check and
// the map check in check_semantics append it.
const char* const kSimpleElements = "' must be an array of simple type elements (e.g., int32, String)\n";

// The template variable of an array; it belongs to the array.
BaseType* template_of(Array* a) { return a->var("", true, nullptr); }

// A missing template counts as not simple, so the check fails instead of dereferencing null.
bool has_simple_template(Array* a) {
    BaseType* t = template_of(a);
    return t && t->is_simple_type();
}

// Every map as an Array, checked before anything is written or changed.
std::vector<Array*> maps_as_arrays(const std::vector<BaseType*>& maps) {
    // Throws at the first map that is not an Array, before any caller prints or clears anything,
    // so a bad map list never leaves output or constraints half done.
    std::vector<Array*> arrays;
    arrays.reserve(maps.size());
    for (BaseType* m : maps) {
        Array* a = dynamic_cast<Array*>(m);
        if (!a) throw InternalErr(__FILE__, __LINE__, "Expected an Array.");
        arrays.push_back(a);
    }
    return arrays;
}

}  // namespace

Grid::Grid(const std::string& n) : Constructor(n, vorn_grid_c) {}

Grid::Grid(const Grid& rhs) : Constructor(rhs) { _duplicate(rhs); }

Grid& Grid::operator=(const Grid& rhs) {
    // Self-assignment returns at once rather than copying every part only to delete the originals.
    if (this == &rhs) return *this;
    Constructor::operator=(rhs);
    _duplicate(rhs);
    return *this;
}

Grid::~Grid() {
    delete _array_var;
    internal::delete_all(_map_vars);
}

void Grid::_duplicate(const Grid& g) {
    // Copy first: g may be a part of this grid, and a failing copy must leave
    // the current parts in place.
    std::unique_ptr<BaseType> array_copy;
    if (g._array_var) array_copy = internal::duplicate_into(g._array_var, this);
    internal::OwnedVars map_copies = internal::duplicate_all(g._map_vars, this);

    // The old parts are dropped only once both copies above have been made.
    delete _array_var;
    _array_var = array_copy.release();
    internal::delete_all(_map_vars);
    internal::release_into(map_copies, _map_vars);
}

void Grid::dump(std::ostream& strm) const {
    strm << NevIndent::LMarg << "Grid::dump - (" << static_cast<const void*>(this) << ")\n";
    NevIndent::Indent();
    Constructor::dump(strm);
    if (_array_var) {
        strm << NevIndent::LMarg << "array var: \n";
        NevIndent::Indent();
        _array_var->dump(strm);
        NevIndent::UnIndent();
    }
    else {
        strm << NevIndent::LMarg << "array var: null\n";
    }
    strm << NevIndent::LMarg << "map var: \n";
    NevIndent::Indent();
    for (BaseType* m : _map_vars) m->dump(strm);
    NevIndent::UnIndent();
    NevIndent::UnIndent();
}

BaseType* Grid::ptr_duplicate() { return new Grid(*this); }

int Grid::element_count(bool leaves) {
    // Without leaves, this is the map count plus one for the array, even when no array has been
    // added yet. With leaves, a 2-D grid whose parts are simple arrays gives 1 + 1 + 1 = 3, and a
    // missing array adds 0.
    if (!leaves) return static_cast<int>(_map_vars.size()) + 1;
    int count = _array_var ? _array_var->element_count(true) : 0;
    for (BaseType* m : _map_vars) count += m->element_count(true);
    return count;
}

void Grid::set_read_p(bool state) {
    // Parts are set before the grid's own flag, so each part carries the same state as the grid.
    if (_array_var) _array_var->set_read_p(state);
    for (BaseType* m : _map_vars) m->set_read_p(state);
    BaseType::set_read_p(state);
}

void Grid::set_send_p(bool state) {
    if (_array_var) _array_var->set_send_p(state);
    for (BaseType* m : _map_vars) m->set_send_p(state);
    BaseType::set_send_p(state);
}

void Grid::set_in_selection(bool state) {
    if (_array_var) _array_var->set_in_selection(state);
    for (BaseType* m : _map_vars) m->set_in_selection(state);
    BaseType::set_in_selection(state);
}

BaseType* Grid::var(const std::string& name, bool, std::stack<BaseType*>* s) {
    // The name is passed through www2id first, so an escaped form of a part's name still matches.
    // exact_match is ignored.
    const std::string n = www2id(name, "%", "");
    BaseType* found = nullptr;
    // The array is checked first, so a map that shares the array's name is never returned.
    if (_array_var && _array_var->name() == n) {
        found = _array_var;
    }
    else {
        for (BaseType* m : _map_vars) {
            if (m->name() == n) {
                found = m;
                break;
            }
        }
    }
    // This grid is pushed only on a match, which leaves the caller's stack as it was when nothing
    // is found.
    if (found && s) s->push(this);
    return found;
}

BaseType* Grid::var(const std::string& name, std::stack<BaseType*>& s) { return var(name, true, &s); }

void Grid::add_var(BaseType* bt, Part part) {
    if (!bt) throw InternalErr(__FILE__, __LINE__, "Passing NULL pointer as variable to be added.");
    // The copy is made before any existing part is deleted.
    std::unique_ptr<BaseType> copy = internal::duplicate_into(bt, this);
    // The copy becomes the array when the part is array, or when the part is nil and there is no
    // array yet. Otherwise it is appended as the next map. For example, with nil parts, add_var(a)
    // then add_var(m) makes a the array and m map 0.
    if (part == array || (part != maps && !_array_var)) {
        delete _array_var;
        _array_var = copy.release();
    }
    else {
        internal::append_owned(_map_vars, std::move(copy));
    }
}

bool Grid::check_semantics(std::string& msg, bool all) {
    if (!BaseType::check_semantics(msg)) return false;
    // Any message left by the base check is cleared once that check passes.
    msg = "";

    if (!_array_var) {
        msg = "Null grid base array in `" + name() + "'\n";
        return false;
    }
    Array* av = get_array();
    if (_array_var->type() != vorn_array_c || !av) {
        msg = "Grid `" + name() + "'s' member `" + _array_var->name() + "' must be an array\n";
        return false;
    }
    if (!has_simple_template(av)) {
        msg = "The field variable `" + name() + kSimpleElements;
        return false;
    }
    // There must be exactly one map per array dimension, counted without constraints.
    if (_map_vars.size() != av->dimensions(false)) {
        msg = "The number of map variables for grid `" + name() + "' does not match the number of dimensions of `" +
              av->name() + "'\n";
        return false;
    }

    // dim moves in step with the maps, so map i is checked against dimension i. For example, a 3x4
    // array needs a first map of length 3 and a second of length 4.
    auto dim = av->dim_begin();
    for (BaseType* mv : _map_vars) {
        if (mv->name() == av->name()) {
            msg = "Grid map variable `" + mv->name() + "' conflicts with the grid array name in grid `" + name() +
                  "'\n";
            return false;
        }
        Array* map = dynamic_cast<Array*>(mv);
        if (mv->type() != vorn_array_c || !map) {
            msg = "Grid map variable  `" + mv->name() + "' is not an array\n";
            return false;
        }
        if (!has_simple_template(map)) {
            msg = "The field variable `" + name() + kSimpleElements;
            return false;
        }
        if (map->dimensions(false) != 1) {
            msg = "Grid map variable  `" + mv->name() + "' must be only one dimension\n";
            return false;
        }
        if (map->dimension_size(map->dim_begin(), false) != av->dimension_size(dim, false)) {
            msg = "Grid map variable  `" + mv->name() + "'s' size does not match the size of array variable '" +
                  av->name() + "'s' cooresponding dimension\n";
            return false;
        }
        ++dim;
    }

    // Only with all set are the parts' own semantics checked, after every structural check has
    // passed.
    if (all) {
        if (!_array_var->check_semantics(msg, true)) return false;
        for (BaseType* mv : _map_vars)
            if (!mv->check_semantics(msg, true)) return false;
    }
    return true;
}

void Grid::print_decl(std::ostream& out, std::string space, bool print_semi, bool constraint_info,
                      bool constrained) {
    // With constrained output, a grid that is not being sent prints nothing at all.
    if (constrained && !send_p()) return;

    // A single projected part is declared on its own, as a plain array.
    if (constrained && components(true) == 1) {
        if (_array_var) _array_var->print_decl(out, space, print_semi, constraint_info, true);
        for (BaseType* m : _map_vars) m->print_decl(out, space, print_semi, constraint_info, true);
        return;
    }

    // A Structure is printed when the selections on the array and the maps no longer agree. Its
    // parts are then declared as constrained.
    if (constrained && !projection_yields_grid()) {
        out << space << "Structure {\n";
        if (_array_var) _array_var->print_decl(out, space + "    ", true, constraint_info, true);
        for (BaseType* m : _map_vars) m->print_decl(out, space + "    ", true, constraint_info, true);
    }
    else {
        out << space << type_name() << " {\n";
        out << space << "  Array:\n";
        if (_array_var) _array_var->print_decl(out, space + "    ", true, constraint_info, constrained);
        out << space << "  Maps:\n";
        for (BaseType* m : _map_vars) m->print_decl(out, space + "    ", true, constraint_info, constrained);
    }
    // The closing line uses the grid's name in its www-escaped form.
    out << space << "} " << id2www(name());

    if (constraint_info) out << (send_p() ? ": Send True" : ": Send False");
    if (print_semi) out << ";\n";
}

void Grid::print_decl(FILE* out, std::string space, bool print_semi, bool constraint_info, bool constrained) {
    internal::print_via_stream(
        out, [&](std::ostream& os) { print_decl(os, space, print_semi, constraint_info, constrained); });
}

void Grid::print_xml(std::ostream& out, std::string space, bool constrained) {
    if (constrained && !send_p()) return;
    // The map types are checked before anything is written, so a bad map throws with no partial
    // XML on out.
    const std::vector<Array*> map_arrays = maps_as_arrays(_map_vars);

    out << space << "<" << type_name();
    if (!name().empty()) out << " name=\"" << name2xml(name()) << "\"";
    out << ">\n";
    get_attr_table().print_xml(out, space + "    ", constrained);
    if (_array_var) _array_var->print_xml(out, space + "    ", constrained);
    // Maps are written in their map form, not as ordinary arrays.
    for (Array* m : map_arrays) m->print_as_map_xml(out, space + "    ", constrained);
    out << space << "</" << type_name() << ">\n";
}

void Grid::print_xml(FILE* out, std::string space, bool constrained) {
    internal::print_via_stream(out, [&](std::ostream& os) { print_xml(os, space, constrained); });
}

unsigned int Grid::width() {
    // The width is the sum of the parts' widths, and a missing array adds 0.
    unsigned int sz = _array_var ? _array_var->width() : 0;
    for (BaseType* m : _map_vars) sz += m->width();
    return sz;
}

// Only sizeof(Grid) is returned; the buffer is not touched.
unsigned int Grid::buf2val(void**) { return sizeof(Grid); }

unsigned int Grid::val2buf(void*, bool) { return sizeof(Grid); }

void Grid::intern_data(const std::string& dataset, ConstraintEvaluator& eval, DDS& dds) {
    internal::load_with_alarm(*this, dataset, dds);
    // The array is interned whether or not it is projected, while each map is interned only when
    // it is sent.
    if (_array_var) _array_var->intern_data(dataset, eval, dds);
    for (BaseType* m : _map_vars)
        if (m->send_p()) m->intern_data(dataset, eval, dds);
}

// The grid itself puts nothing on the wire: the array, if projected, then the
// projected maps in dimension order.
bool Grid::serialize(const std::string& dataset, ConstraintEvaluator& eval, DDS& dds, Marshaller& m,
                     bool ce_eval) {
    // When load_for_send returns false, nothing is written and the call still reports success.
    if (!internal::load_for_send(*this, dataset, eval, dds, ce_eval)) return true;
    if (_array_var && _array_var->send_p()) _array_var->serialize(dataset, eval, dds, m, false);
    for (BaseType* map : _map_vars)
        if (map->send_p()) map->serialize(dataset, eval, dds, m, false);
    return true;
}

// The reader's declaration holds only the parts that were sent, so every part
// it holds is read.
bool Grid::deserialize(UnMarshaller& um, DDS* dds, bool reuse) {
    if (_array_var) _array_var->deserialize(um, dds, reuse);
    for (BaseType* map : _map_vars) map->deserialize(um, dds, reuse);
    // Always returns false, whatever was read.
    return false;
}

void Grid::print_val(std::ostream& out, std::string space, bool print_decl_p) {
    if (print_decl_p) {
        print_decl(out, space, false, false, false);
        out << " = ";
    }
    // The Array and Maps labels appear when the projection still forms a grid or when the grid is
    // not being sent. Otherwise only braces surround the values, and the maps are separated by
    // commas.
    const bool grid_form = projection_yields_grid() || !send_p();
    out << (grid_form ? "{  Array: " : "{");
    if (_array_var) _array_var->print_val(out, "", false);
    if (grid_form) out << "  Maps: ";
    for (Map_iter i = _map_vars.begin(); i != _map_vars.end(); ++i) {
        if (i != _map_vars.begin()) out << ", ";
        (*i)->print_val(out, "", false);
    }
    out << " }";
    if (print_decl_p) out << ";\n";
}

void Grid::print_val(FILE* out, std::string space, bool print_decl_p) {
    internal::print_via_stream(out, [&](std::ostream& os) { print_val(os, space, print_decl_p); });
}

int Grid::components(bool constrained) {
    // Unconstrained, this gives the map count plus one. Constrained, it counts the sent parts: an
    // array and one of two maps sent gives 2.
    if (!constrained) return static_cast<int>(_map_vars.size()) + 1;
    int count = (_array_var && _array_var->send_p()) ? 1 : 0;
    for (BaseType* m : _map_vars)
        if (m->send_p()) ++count;
    return count;
}

bool Grid::projection_yields_grid() {
    if (!_array_var || !_array_var->send_p()) return false;
    Array* av = get_array();
    if (!av) return false;

    auto dim = av->dim_begin();
    // The loop stops at whichever runs out first, the array's dimensions or the maps.
    for (Map_iter m = _map_vars.begin(); dim != av->dim_end() && m != _map_vars.end(); ++dim, ++m) {
        // A dimension that is still selected needs its map narrowed the same way. For example,
        // [0:2:10] on the array requires start 0, stride 2 and stop 10 on the map. A dimension
        // with constrained size 0 is acceptable only when its map is not sent.
        if (av->dimension_size(dim, true) != 0) {
            Array* map = dynamic_cast<Array*>(*m);
            if (!map || map->dimensions(false) < 1) return false;
            auto mdim = map->dim_begin();
            if (map->dimension_start(mdim, true) != av->dimension_start(dim, true) ||
                map->dimension_stop(mdim, true) != av->dimension_stop(dim, true) ||
                map->dimension_stride(mdim, true) != av->dimension_stride(dim, true))
                return false;
        }
        else if ((*m)->send_p()) {
            return false;
        }
    }
    return true;
}

void Grid::clear_constraint() {
    // Every part is checked to be an Array before any constraint is cleared, so a failure leaves
    // all selections in place.
    Array* av = nullptr;
    if (_array_var) {
        av = dynamic_cast<Array*>(_array_var);
        if (!av) throw InternalErr(__FILE__, __LINE__, "Expected an Array.");
    }
    const std::vector<Array*> map_arrays = maps_as_arrays(_map_vars);
    if (av) av->clear_constraint();
    for (Array* m : map_arrays) m->clear_constraint();
}

BaseType* Grid::array_var() { return _array_var; }

Array* Grid::get_array() { return dynamic_cast<Array*>(_array_var); }

Map_iter Grid::map_begin() { return _map_vars.begin(); }

Map_iter Grid::map_end() { return _map_vars.end(); }

Map_riter Grid::map_rbegin() { return _map_vars.rbegin(); }

Map_riter Grid::map_rend() { return _map_vars.rend(); }

// i is a dimension index, and the map at that position belongs to dimension i.
Map_iter Grid::get_map_iter(int i) { return _map_vars.begin() + i; }

}  // namespace zezavu
