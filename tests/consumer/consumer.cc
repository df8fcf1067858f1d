/*
 * Prints the library's version and a table holding one String attribute.
 */
#include <zezavu/zezavu.h>

#include <iostream>

int main() {
    zezavu::AttrTable at;
    at.append_attr("units", "String", "\"degC\"");
    std::cout << zezavu::nev_version() << "\n";
    at.print(std::cout);
    return 0;
}
