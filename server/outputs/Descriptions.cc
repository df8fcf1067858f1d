// The descriptions of a dataset: its declarations (.dds), its attributes
// (.das) and both in XML (.ddx). Their text is made while the request is
// prepared, from the declarations alone; no value is read.
#include "outputs/Output.h"
#include "outputs/Parts.h"

#include <zezavu.h>

#include <ostream>
#include <sstream>

namespace zezavu_server {

using namespace zezavu;

namespace {

// True when v's own table, or that of any part at any depth, holds at least one attribute.
bool carries_attributes(BaseType* v) {
    if (v->get_attr_table().get_size() > 0) return true;
    for (BaseType* p : internal::parts_of(v))
        if (carries_attributes(p)) return true;
    return false;
}

// Appends a copy of table under name to into.
void append_copy(AttrTable& into, const AttrTable& table, const std::string& name) {
    // The unique_ptr frees the copy if append_container throws; it lets go of it only once the
    // append has returned.
    std::unique_ptr<AttrTable> copy(new AttrTable(table));
    into.append_container(copy.get(), name);
    copy.release();
}

// Copies v's own attribute table, then nests in it one container per part that has attributes
// anywhere below it, each under the part's name. When constrained, parts not marked to send are
// skipped. For example, a structure s with member t holding "units" and member u holding none
// gives s a container holding only t.
void append_variable(AttrTable& into, BaseType* v, bool constrained) {
    std::unique_ptr<AttrTable> table(new AttrTable(v->get_attr_table()));
    for (BaseType* p : internal::parts_of(v)) {
        if ((constrained && !p->send_p()) || !carries_attributes(p)) continue;
        append_variable(*table, p, constrained);
    }
    into.append_container(table.get(), v->name());
    table.release();
}

// What the three share: text, made before the response is written.
class Description : public Output {
public:
    // All three outputs are made from declarations, so no value is read for them.
    bool needs_values() const override { return false; }
    // The head already holds the text that describe() built while the request was prepared.
    void write(Answer& answer, std::ostream& out) const override { out << answer.head(); }
};

class DdsOutput : public Description {
public:
    const char* suffix() const override { return "dds"; }
    const char* content_type() const override { return "text/plain; charset=utf-8"; }
    // When constrained, only the selected variables are printed.
    std::string describe(DDS& described, bool constrained) const override {
        std::ostringstream os;
        if (constrained)
            described.print_constrained(os);
        else
            described.print(os);
        return os.str();
    }
};

class DasOutput : public Description {
public:
    const char* suffix() const override { return "das"; }
    const char* content_type() const override { return "text/plain; charset=utf-8"; }
    bool opens_whole() const override { return true; }
    std::string describe(DDS& described, bool constrained) const override {
        std::ostringstream os;
        DAS das;
        // A new DAS is built on each call from the declarations.
        das_of(described, constrained, das);
        das.print(os);
        return os.str();
    }
};

class DdxOutput : public Description {
public:
    const char* suffix() const override { return "ddx"; }
    const char* content_type() const override { return "text/xml; charset=utf-8"; }
    bool opens_whole() const override { return true; }
    std::string describe(DDS& described, bool constrained) const override {
        std::ostringstream os;
        described.print_xml(os, constrained, "");
        return os.str();
    }
};

}  // namespace

// Variables come first, in declaration order; when constrained, the unsent ones are skipped. The
// dataset's global attributes always follow, whatever the constraint. Global containers are copied
// as nested tables, and all other attributes keep their type and values.
void das_of(DDS& dds, bool constrained, DAS& das) {
    for (DDS::Vars_iter i = dds.var_begin(); i != dds.var_end(); ++i) {
        if (constrained && !(*i)->send_p()) continue;
        append_variable(das, *i, constrained);
    }
    AttrTable* global = dds.get_attr_table();
    for (AttrTable::Attr_iter i = global->attr_begin(); i != global->attr_end(); ++i) {
        if (global->is_container(i))
            append_copy(das, *global->get_attr_table(i), global->get_name(i));
        else
            das.append_attr(global->get_name(i), global->get_type(i), global->get_attr_vector(i));
    }
}

// The function-local static is built on the first call, and every later call returns that same
// instance.
const Output& dds_output() {
    static const DdsOutput output;
    return output;
}

const Output& das_output() {
    static const DasOutput output;
    return output;
}

const Output& ddx_output() {
    static const DdxOutput output;
    return output;
}

}  // namespace zezavu_server
