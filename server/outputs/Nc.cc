// The netCDF file of a selection (.nc). A FileFormat makes it
// (NetcdfFormat, in the sources library where netCDF is linked): streamed
// as its values are read, made in memory, or written whole into a file
// before it is sent, so write() has nothing to do.
#include "outputs/Output.h"

#include <zezavu.h>

namespace zezavu_server {

using namespace zezavu;

namespace {

class NcOutput : public Output {
public:
    const char* suffix() const override { return "nc"; }
    const char* content_type() const override { return "application/x-netcdf"; }
    bool in_file() const override { return true; }

    // A subset is named as the other outputs name theirs (the dataset, the
    // variables, a digest of the expression); the whole dataset by its
    // name alone, without folders or extensions, printable ASCII.
    std::string download_name(const Answer& answer) const override {
        if (!answer.expression().empty()) return Output::download_name(answer);
        std::string file = answer.dataset().dds->get_dataset_name();
        file = file.substr(file.find_last_of('/') + 1);
        file = file.substr(0, file.find('.'));
        for (char& c : file)
            if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f)
                c = '_';
        if (file.empty()) file = "data";
        return file + ".nc";
    }

    void write(Answer&, std::ostream&) const override {
        throw InternalErr(__FILE__, __LINE__, "A netCDF answer is written into a file by its FileFormat.");
    }
};

}  // namespace

const Output& nc_output() {
    static const NcOutput output;
    return output;
}

}  // namespace zezavu_server
