/*
 * Gives a dataset's attribute tree its own type: a DAS is an AttrTable whose accessors forward to
 * the base table's container operations, so it is read and changed like any other table. Text
 * input from a FILE, a descriptor or a named file always ends in parse(FILE*), which runs the
 * grammar with this DAS as its target. Output wraps the base table's own print in an Attributes
 * block.
 */
#include "DAS.h"

#include <unistd.h>

#include <ostream>

#include "Error.h"
#include "InternalErr.h"
#include "NevIndent.h"
#include "parser-util.h"
#include "internal/das_parse.h"
#include "internal/handles.h"
#include "internal/print.h"

namespace zezavu {

DAS::DAS(AttrTable*, unsigned int) {}

DAS::DAS(AttrTable* attr, std::string name) { append_container(attr, name); }

DAS::~DAS() = default;

AttrTable::Attr_iter DAS::var_begin() { return attr_begin(); }

AttrTable::Attr_iter DAS::var_end() { return attr_end(); }

std::string DAS::get_name(Attr_iter& i) { return AttrTable::get_name(i); }

AttrTable* DAS::get_table(Attr_iter& i) { return get_attr_table(i); }

AttrTable* DAS::get_table(const std::string& name) { return get_attr_table(name); }

AttrTable* DAS::add_table(const std::string& name, AttrTable* at) { return append_container(at, name); }

AttrTable* DAS::das_find(std::string name) { return find_container(name); }

void DAS::parse(FILE* in) {
    if (!in) throw InternalErr(__FILE__, __LINE__, "Null input stream.");

    parser_arg arg(this);
    // An error recorded by the grammar belongs to us, also when a later one
    // is thrown.
    internal::scope_exit free_error([&arg] { delete arg.error(); });
    const int result = internal::parse_das(in, &arg);
    // A nonzero return and a zero status both fail; the grammar's Error is thrown as a copy
    // because free_error deletes the original as this frame unwinds.
    if (result != 0 || arg.status() == 0) {
        if (arg.error()) throw Error(*arg.error());
        throw Error(unknown_error, "Error parsing the DAS object.");
    }
}

void DAS::parse(int fd) {
    // dup() so that fclose() leaves the caller's descriptor open.
    const int copy = dup(fd);
    if (copy < 0) throw InternalErr(__FILE__, __LINE__, "Could not access file.");
    internal::unique_file in(fdopen(copy, "r"));
    // When fdopen fails no FILE owns the duplicate, so it must be closed here.
    if (!in) {
        close(copy);
        throw InternalErr(__FILE__, __LINE__, "Could not access file.");
    }
    parse(in.get());
}

void DAS::parse(std::string fname) {
    internal::unique_file in(fopen(fname.c_str(), "r"));
    if (!in) throw Error(cannot_read_file, "Could not open: " + fname);
    parse(in.get());
}

void DAS::print(std::ostream& out, bool dereference) {
    out << "Attributes {\n";
    // Entries get a four-space indent inside the braces.
    AttrTable::print(out, "    ", dereference);
    out << "}\n";
}

void DAS::print(FILE* out, bool dereference) {
    // The FILE form reuses the stream printer, so both forms write the same text.
    internal::print_via_stream(out, [&](std::ostream& os) { print(os, dereference); });
}

void DAS::dump(std::ostream& strm) const {
    strm << NevIndent::LMarg << "DAS::dump - (" << static_cast<const void*>(this) << ")\n";
    NevIndent::Indent();
    AttrTable::dump(strm);
    NevIndent::UnIndent();
}

}  // namespace zezavu
