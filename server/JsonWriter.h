// The selection of a request as one JSON document, for web pages and
// scripts. The document (every key always present unless said otherwise):
//
//   {"name": DATASET, "attributes": ATTRS, "variables": [VAR, ...]}
//
//   VAR, by "kind":
//     "scalar"     {"name", "kind", "type", "attributes", "value"}
//     "array"      {"name", "kind", "type", "dimensions": [{"name", "size"}],
//                   "attributes", "values": nested arrays, outermost dimension first}
//     "grid"       {"name", "kind", "attributes", "array": VAR (absent when only
//                   maps are selected), "maps": [VAR, ...]}
//     "structure"  {"name", "kind", "attributes", "members": [VAR, ...]}
//     "sequence"   {"name", "kind", "attributes", "members": [declaration, ...],
//                   "rows": [{MEMBER: value, ...}, ...]}; a declaration is a VAR
//                   without its value(s), a nested sequence's value its own rows
//   ATTRS: {NAME: {"type": T, "value": V}} where V is a number or string,
//   or an array of them when the attribute has several values; a container
//   is {"type": "Container", "attributes": ATTRS}.
//
// Types are the protocol's names (Byte ... Float64, String, Url); numbers
// are in their shortest form that reads back the same (a Float32's as a
// float). A
// floating-point NaN or infinity, and any value equal to the variable's
// _FillValue or missing_value, is null. Strings are UTF-8 as stored (bytes that are not
// UTF-8 are replaced by U+FFFD). The document is written with RapidJSON's
// streaming Writer as the values are reached, so a response holds one
// variable's values at once and no document tree.
#ifndef ZEZAVU_SERVER_JSONWRITER_H
#define ZEZAVU_SERVER_JSONWRITER_H

#include <iosfwd>

namespace zezavu_server {

class Answer;

// Reads the values of a prepared data-like answer and writes the document
// onto out. Throws zezavu::Error when a value cannot be read.
void write_json(Answer& answer, std::ostream& out);

}  // namespace zezavu_server

#endif  // ZEZAVU_SERVER_JSONWRITER_H
