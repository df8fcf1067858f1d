#ifndef ZEZAVU_ESCAPING_H
#define ZEZAVU_ESCAPING_H

#include <string>

namespace zezavu {

std::string hexstring(unsigned char val);
std::string unhexstring(std::string s);
std::string octstring(unsigned char val);
std::string unoctstring(std::string s);

// The characters a name may carry unescaped in the text forms and in URLs.
extern const char* const web_safe_chars;

std::string id2www(std::string in, const std::string& allowable = web_safe_chars);
std::string id2www_ce(std::string in, const std::string& allowable = web_safe_chars);
std::string www2id(const std::string& in, const std::string& escape = "%",
                   const std::string& except = "");
std::string esc2underscore(std::string s);

std::string escattr(std::string s);
std::string unescattr(std::string s);

std::string id2xml(std::string in, const std::string& not_allowed = "><&'\"");
std::string xml2id(std::string in);

// A name as the DDX writes it: '%' and every byte that an XML document
// cannot carry as it is (control characters, bytes that are not part of a
// UTF-8 character) as %XX, then id2xml. The DDX reader decodes names with
// www2id, so every name reads back as it was.
std::string name2xml(const std::string& name);

std::string munge_error_message(std::string msg);

}  // namespace zezavu

#endif  // ZEZAVU_ESCAPING_H
