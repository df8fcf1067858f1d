#ifndef ZEZAVU_NEVINDENT_H
#define ZEZAVU_NEVINDENT_H

#include <iosfwd>
#include <string>

namespace zezavu {

// The left margin shared by nested dump() calls, so that the description of
// a tree comes out indented by depth. One margin for the whole process.
class NevIndent {
public:
    static void SetIndent(const std::string& indent);
    static const std::string& GetIndent();
    static void Reset();
    static void Indent();
    static void UnIndent();
    // Writes the margin; used as a manipulator: strm << NevIndent::LMarg << ...
    static std::ostream& LMarg(std::ostream& strm);

private:
    static std::string _indent;
};

}  // namespace zezavu

#endif  // ZEZAVU_NEVINDENT_H
