// A picture of the selection, drawn on the server: a map of a selection of
// two dimensions of more than one value, a line of one (maps/Plot.h). Last
// clauses choose the palette, the range of values and the size:
//
//   /sst.png?sst[0][0:89][0:179]&palette=thermal&range=-2,30&size=1000x600
//
// Values are physical, as the other outputs people read have them
// (values=stored draws the stored numbers). The picture is made whole in
// memory (bounded by the limits of maps/Canvas.h and maps/Field.h) and kept
// as a description is, under a validator that tells its query apart.
#include "outputs/Output.h"

#include "maps/Field.h"
#include "maps/Plot.h"

#include <zezavu.h>

#include <cstdio>
#include <ostream>

namespace zezavu_server {
namespace {

using namespace zezavu;

class PngOutput : public Output {
public:
    const char* suffix() const override { return "png"; }
    const char* content_type() const override { return "image/png"; }
    bool physical() const override { return true; }
    bool kept() const override { return true; }

    void split_options(const std::string& query, std::string& ce, std::string& options) const override {
        maps::PictureOptions o;
        maps::split_picture_options(query, ce, o, &options);
    }

    std::string etag(const std::string& dataset_etag, const std::string& query) const override {
        if (dataset_etag.size() < 2 || dataset_etag.back() != '"') return dataset_etag;
        uint32_t h = 2166136261u;  // FNV-1a
        for (unsigned char c : query) h = (h ^ c) * 16777619u;
        char digest[16];
        snprintf(digest, sizeof digest, "-p%08x", static_cast<unsigned>(h));
        return dataset_etag.substr(0, dataset_etag.size() - 1) + digest + "\"";
    }

    void write(Answer& answer, std::ostream& out) const override {
        maps::PictureOptions o;
        std::string rest;
        maps::split_picture_options(answer.output_options(), rest, o);
        const maps::Slab slab = maps::read_slab(answer);
        answer.limits().check_deadline();
        std::string png;
        if (slab.axes.size() == 2)
            png = maps::map_png(slab, o);
        else if (slab.axes.size() == 1)
            png = maps::line_png(slab, o);
        else
            throw Error(malformed_expression,
                        "An image shows a line (one dimension of more than one value) or a map (two); '" + slab.name +
                            "' as selected is a single value. Select a range along one or two of its dimensions.");
        out.write(png.data(), static_cast<std::streamsize>(png.size()));
    }
};

}  // namespace

const Output& png_output() {
    static const PngOutput output;
    return output;
}

}  // namespace zezavu_server
