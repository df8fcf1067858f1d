// The dataset sources the program knows: the built-in demo, data files and
// folders of data files.
#include <sys/stat.h>

#include "DataFiles.h"
#include "DemoSource.h"
#include "cli.h"

namespace zezavu_tool {

zezavu_server::Catalog catalog_of(const std::vector<std::string>& operands) {
    zezavu_server::Catalog catalog;
    catalog.add(std::make_shared<zezavu_server::DemoSource>());
    std::vector<std::string> files;
    for (const std::string& operand : operands) {
        struct stat st;
        if (stat(operand.c_str(), &st) != 0)
            throw zezavu::Error(zezavu::cannot_read_file, operand + ": no such file or folder.");
        if (S_ISDIR(st.st_mode))
            catalog.add(std::make_shared<zezavu_server::FolderSource>(std::vector<std::string>{operand}));
        else
            files.push_back(operand);
    }
    if (!files.empty()) catalog.add(std::make_shared<zezavu_server::FileSource>(files));
    return catalog;
}

zezavu_server::Dataset file_dataset(const std::string& path) {
    const std::string name = path.substr(path.find_last_of('/') + 1);
    return zezavu_server::FileSource({path}).open(name);
}

}  // namespace zezavu_tool
