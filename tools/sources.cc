// The dataset sources the program knows.
#include "DemoSource.h"
#include "cli.h"

namespace zezavu_tool {

zezavu_server::Catalog catalog_of(const std::vector<std::string>& operands) {
    zezavu_server::Catalog catalog;
    catalog.add(std::make_shared<zezavu_server::DemoSource>());
    for (const std::string& operand : operands)
        throw zezavu::Error(zezavu::cannot_read_file, operand + ": not a dataset this program can serve.");
    return catalog;
}

}  // namespace zezavu_tool
