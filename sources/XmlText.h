// The text checks made on an XML document before libxml2 parses it look at
// its bytes as ASCII: markup such as "<!DOCTYPE" is found only where the
// document's encoding writes ASCII as ASCII. A document in any other
// encoding (EBCDIC, UTF-16 or UTF-32, UTF-7, Shift_JIS ...) is one those
// checks cannot read, whatever libxml2 would make of it.
#ifndef ZEZAVU_SOURCES_XMLTEXT_H
#define ZEZAVU_SOURCES_XMLTEXT_H

#include <string>

namespace zezavu_server {

// Why the bytes of the XML document text cannot be read as ASCII-compatible
// text ("begins with a UTF-16 byte-order mark", "declares the encoding
// 'IBM037'" ...), or "" when they can: UTF-8 (with or without its
// byte-order mark), US-ASCII and ISO-8859-1 to -16, as declared, or UTF-8
// when nothing is declared.
std::string not_ascii_compatible(const std::string& text);

}  // namespace zezavu_server

#endif  // ZEZAVU_SOURCES_XMLTEXT_H
