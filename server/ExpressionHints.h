// What a request's expression likely meant, for its errors and warnings.
#ifndef ZEZAVU_SERVER_EXPRESSIONHINTS_H
#define ZEZAVU_SERVER_EXPRESSIONHINTS_H

#include <string>
#include <vector>

namespace zezavu {
class DDS;
}

namespace zezavu_server {

// The variable of dds closest to word (a path with or without its
// containers), as " (did you mean PATH?)", or "": a member is found by its
// own name as well as by its whole path, so "temp" finds "stations.temp".
std::string closest_variable(zezavu::DDS& dds, const std::string& word);

// Warnings on the selection of a request: a word that names no variable is
// compared as a string, which a person rarely means when it looks like a
// field path; a String column compared with a number matches no row.
std::vector<std::string> selection_warnings(zezavu::DDS& dds, const std::string& ce);

// Compiles the pattern of each `=~` clause that is a quoted string, so that
// a pattern that does not compile fails the request before its first byte
// (a sequence tests its selection only while its rows are written). Throws
// zezavu::Error for one that does not compile.
void check_patterns(const std::string& ce);

}  // namespace zezavu_server

#endif  // ZEZAVU_SERVER_EXPRESSIONHINTS_H
