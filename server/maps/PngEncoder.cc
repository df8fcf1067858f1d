#include "maps/PngEncoder.h"

#include <png.h>
#include <zezavu.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace zezavu_server {
namespace maps {

namespace {

// A premultiplied ARGB word as straight R, G, B, A bytes.
inline void unpremultiply(uint32_t p, unsigned char* out) {
    const uint32_t a = p >> 24;
    if (a == 0) {
        out[0] = out[1] = out[2] = out[3] = 0;
        return;
    }
    uint32_t r = (p >> 16) & 255, g = (p >> 8) & 255, b = p & 255;
    if (a != 255) {
        r = (r * 255 + a / 2) / a;
        g = (g * 255 + a / 2) / a;
        b = (b * 255 + a / 2) / a;
    }
    out[0] = static_cast<unsigned char>(r > 255 ? 255 : r);
    out[1] = static_cast<unsigned char>(g > 255 ? 255 : g);
    out[2] = static_cast<unsigned char>(b > 255 ? 255 : b);
    out[3] = static_cast<unsigned char>(a);
}

// The distinct words of a picture, up to 256 of them, each with its index:
// an open-addressed table four times the largest palette.
class Colours {
public:
    // The index of p, a new one for a word not seen before; -1 when p
    // would be the 257th.
    int index(uint32_t p) {
        uint32_t h = (p * 2654435761u) >> (32 - kBits);
        for (;;) {
            if (!d_used[h]) {
                if (d_count == 256) return -1;
                d_used[h] = true;
                d_key[h] = p;
                d_index[h] = static_cast<uint8_t>(d_count);
                d_words[d_count] = p;
                return d_count++;
            }
            if (d_key[h] == p) return d_index[h];
            h = (h + 1) & (kSlots - 1);
        }
    }
    int count() const { return d_count; }
    uint32_t word(int i) const { return d_words[i]; }

private:
    static constexpr int kBits = 10;
    static constexpr uint32_t kSlots = 1u << kBits;
    bool d_used[kSlots] = {};
    uint32_t d_key[kSlots] = {};
    uint8_t d_index[kSlots] = {};
    uint32_t d_words[256] = {};
    int d_count = 0;
};

// What libpng is told to write.
struct Layout {
    int width = 0, height = 0;
    int colour_type = PNG_COLOR_TYPE_RGBA;
    png_color palette[256];
    png_byte alpha[256];
    int colours = 0, alphas = 0;  // entries of PLTE and of tRNS
    // Fills row r, in the bytes libpng expects for colour_type.
    void (*fill)(const void* from, int r, unsigned char* row) = nullptr;
    const void* from = nullptr;
};

struct Failure {
    char text[200] = "";
};

void on_error(png_structp png, png_const_charp message) {
    auto* f = static_cast<Failure*>(png_get_error_ptr(png));
    std::snprintf(f->text, sizeof f->text, "%s", message ? message : "");
    png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

void append(png_structp png, png_bytep data, png_size_t n) {
    auto* out = static_cast<std::string*>(png_get_io_ptr(png));
    try {
        out->append(reinterpret_cast<const char*>(data), n);
    }
    catch (...) {
        png_error(png, "out of memory");
    }
}

void flush_nothing(png_structp) {}

// Writes the picture into out through libpng, which leaves by longjmp on
// failure: nothing here needs a destructor to run. False, with the reason
// in failure, when it fails.
bool write(const Layout& l, std::string* out, unsigned char* row, Failure* failure) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, failure, on_error, on_warning);
    if (!png) return false;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        return false;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, out, append, flush_nothing);
    png_set_IHDR(png, info, static_cast<png_uint_32>(l.width), static_cast<png_uint_32>(l.height), 8, l.colour_type,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (l.colour_type == PNG_COLOR_TYPE_PALETTE) {
        png_set_PLTE(png, info, l.palette, l.colours);
        if (l.alphas > 0) png_set_tRNS(png, info, l.alpha, l.alphas, nullptr);
        // Indices gain nothing from filters; zlib's lazy matching at a low
        // level finds the runs of a field.
        png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
        png_set_compression_level(png, 4);
    }
    else {
        png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_PAETH);
        png_set_compression_strategy(png, Z_RLE);
        png_set_compression_level(png, 1);
    }
    png_write_info(png, info);
    for (int r = 0; r < l.height; ++r) {
        l.fill(l.from, r, row);
        png_write_row(png, row);
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

struct Source {
    const unsigned char* pixels;
    int width, stride;
    const std::vector<uint8_t>* indices;  // the palette's, width a row
};

const uint32_t* row_of(const Source& s, int r) {
    return reinterpret_cast<const uint32_t*>(s.pixels + static_cast<size_t>(r) * static_cast<size_t>(s.stride));
}

void fill_indices(const void* from, int r, unsigned char* row) {
    const Source& s = *static_cast<const Source*>(from);
    std::memcpy(row, s.indices->data() + static_cast<size_t>(r) * static_cast<size_t>(s.width),
                static_cast<size_t>(s.width));
}

void fill_rgba(const void* from, int r, unsigned char* row) {
    const Source& s = *static_cast<const Source*>(from);
    const uint32_t* p = row_of(s, r);
    for (int c = 0; c < s.width; ++c) unpremultiply(p[c], row + 4 * c);
}

void fill_rgb(const void* from, int r, unsigned char* row) {
    const Source& s = *static_cast<const Source*>(from);
    const uint32_t* p = row_of(s, r);
    for (int c = 0; c < s.width; ++c) {
        row[3 * c] = static_cast<unsigned char>(p[c] >> 16);
        row[3 * c + 1] = static_cast<unsigned char>(p[c] >> 8);
        row[3 * c + 2] = static_cast<unsigned char>(p[c]);
    }
}

}  // namespace

std::string encode_png(const unsigned char* pixels, int width, int height, int stride) {
    if (width < 1 || height < 1 || stride < 4 * width)
        throw zezavu::InternalErr(__FILE__, __LINE__, "A picture of no pixels to encode.");
    const size_t w = static_cast<size_t>(width);
    Source source{pixels, width, stride, nullptr};
    Layout l;
    l.width = width;
    l.height = height;
    l.from = &source;

    // Indexed while the colours last; a long run of one colour (the sea,
    // the missing) looks its word up once.
    std::vector<uint8_t> indices(w * static_cast<size_t>(height));
    Colours colours;
    bool indexed = true, opaque = true;
    for (int r = 0; r < height && indexed; ++r) {
        const uint32_t* p = row_of(source, r);
        uint8_t* out = indices.data() + static_cast<size_t>(r) * w;
        uint32_t last = ~p[0];
        int at = 0;
        for (size_t c = 0; c < w; ++c) {
            if (p[c] != last) {
                last = p[c];
                at = colours.index(last);
                if (at < 0) {
                    indexed = false;
                    break;
                }
            }
            out[c] = static_cast<uint8_t>(at);
        }
    }
    if (indexed) {
        l.colour_type = PNG_COLOR_TYPE_PALETTE;
        l.colours = colours.count();
        for (int i = 0; i < l.colours; ++i) {
            unsigned char c[4];
            unpremultiply(colours.word(i), c);
            l.palette[i] = png_color{c[0], c[1], c[2]};
            l.alpha[i] = c[3];
            if (c[3] != 255) l.alphas = i + 1;  // tRNS may stop at the last translucent entry
        }
        source.indices = &indices;
        l.fill = fill_indices;
    }
    else {
        indices.clear();
        indices.shrink_to_fit();
        for (int r = 0; r < height && opaque; ++r) {
            const uint32_t* p = row_of(source, r);
            for (size_t c = 0; c < w && opaque; ++c) opaque = (p[c] >> 24) == 255;
        }
        l.colour_type = opaque ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_RGBA;
        l.fill = opaque ? fill_rgb : fill_rgba;
    }
    std::vector<unsigned char> row(4 * w);
    std::string out;
    out.reserve(w * static_cast<size_t>(height) / 4 + 1024);
    Failure failure;
    if (!write(l, &out, row.data(), &failure))
        throw zezavu::Error(zezavu::unknown_error, std::string("Could not encode the image as PNG") +
                                                       (failure.text[0] ? std::string(": ") + failure.text : "") +
                                                       ".");
    return out;
}

}  // namespace maps
}  // namespace zezavu_server
