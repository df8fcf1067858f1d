// The dataset sources the program knows: the built-in demo, data files and
// folders of data files.
#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include "DataFiles.h"
#include "DemoSource.h"
#include "cli.h"

namespace zezavu_tool {

namespace {

// The last component of a folder's path ("/srv/data/" -> "data").
std::string folder_label(std::string path) {
    std::error_code ec;
    const std::string real = std::filesystem::weakly_canonical(path, ec).string();
    if (!ec && !real.empty()) path = real;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const std::string name = path.substr(path.find_last_of('/') + 1);
    return name.empty() || name == "." || name == ".." ? std::string("folder") : name;
}

}  // namespace

zezavu_server::Catalog catalog_of(const std::vector<std::string>& operands, bool demo, bool follow_links) {
    zezavu_server::Catalog catalog;
    if (demo) catalog.add(std::make_shared<zezavu_server::DemoSource>());
    zezavu_server::FolderOptions folder_options;
    folder_options.follow_links = follow_links;
    std::vector<std::string> files;
    for (const std::string& operand : operands) {
        struct stat st;
        if (stat(operand.c_str(), &st) != 0)
            throw zezavu::Error(zezavu::cannot_read_file, operand + ": no such file or folder.");
        if (S_ISDIR(st.st_mode))
            // Labelled by the folder's own name: a file another folder has
            // too is served as FOLDER/NAME.
            catalog.add(std::make_shared<zezavu_server::FolderSource>(std::vector<std::string>{operand},
                                                                      zezavu_server::FolderSource::Log(),
                                                                      folder_options),
                        folder_label(operand));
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
