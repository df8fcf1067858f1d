// PNG bytes of a cairo ARGB32 image, made for speed: a map tile is drawn in
// a few milliseconds, and cairo's own writer (every filter tried on every
// row, then zlib's default level) took longer than the drawing.
//
// A picture of at most 256 colours (a field painted from a palette, with or
// without transparent cells) is written as an indexed PNG, a byte a pixel
// with the alpha of each colour in tRNS; any other (antialiased lines and
// text) as 8-bit RGBA, or RGB when every pixel is opaque, with the Paeth
// filter and zlib's run-length strategy.
#ifndef ZEZAVU_SERVER_MAPS_PNGENCODER_H
#define ZEZAVU_SERVER_MAPS_PNGENCODER_H

#include <string>

namespace zezavu_server {
namespace maps {

// pixels: height rows of width native-endian 32-bit words each, stride
// bytes apart, premultiplied ARGB (cairo's CAIRO_FORMAT_ARGB32). Throws
// zezavu::Error when libpng fails.
std::string encode_png(const unsigned char* pixels, int width, int height, int stride);

}  // namespace maps
}  // namespace zezavu_server

#endif  // ZEZAVU_SERVER_MAPS_PNGENCODER_H
