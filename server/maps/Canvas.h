// A picture drawn on the server: a cairo ARGB32 image in memory, made into
// PNG bytes, and the parts every map has (values as colours, coastlines, a
// colour bar).
#ifndef ZEZAVU_SERVER_MAPS_CANVAS_H
#define ZEZAVU_SERVER_MAPS_CANVAS_H

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "maps/Palettes.h"

typedef struct _cairo cairo_t;
typedef struct _cairo_surface cairo_surface_t;

namespace zezavu_server {
namespace maps {

// The largest picture drawn: a side of at most kMaxSide pixels and at most
// kMaxPixels in all (16 MiB of image).
constexpr int kMaxSide = 4096;
constexpr long kMaxPixels = 4L * 1024 * 1024;

// Throws zezavu::Error (malformed_expression), a sentence naming the limits,
// for a picture of a side below 1 or past kMaxSide, or more than kMaxPixels.
void check_picture_size(int width, int height);

class Canvas {
public:
    // A transparent image. Throws as check_picture_size does.
    Canvas(int width, int height);
    ~Canvas();
    Canvas(const Canvas&) = delete;
    Canvas& operator=(const Canvas&) = delete;

    // The drawing context and the image; the canvas owns both.
    cairo_t* cr() { return d_cr; }
    cairo_surface_t* surface() { return d_surface; }
    int width() const { return d_width; }
    int height() const { return d_height; }
    // The image as PNG bytes. Throws zezavu::Error when cairo cannot encode it.
    std::string png() const;

private:
    int d_width, d_height;
    cairo_surface_t* d_surface = nullptr;
    cairo_t* d_cr = nullptr;
};

// Paints values (cols x rows, row 0 at the top) one value per pixel into the
// canvas's top-left corner: each the palette's colour at its place between lo
// and hi; a missing value (NaN) transparent, or missing_colour when
// transparent_missing is false. Throws zezavu::Error when the values do not
// fit the canvas or there are fewer than cols x rows.
void paint_raster(Canvas& canvas, const std::vector<float>& values, int cols, int rows, const Palette& palette,
                  double lo, double hi, bool transparent_missing, Rgba missing_colour);

// Strokes the coastlines() in colour, width pixels wide. project gives a
// point's place on the canvas, or false for one not drawn; a line is broken
// there, and where two points in a row lie more than half the canvas apart
// (a line that crosses the seam of the map's longitudes).
void draw_coastlines(Canvas& canvas, const std::function<bool(double lon, double lat, double& x, double& y)>& project,
                     Rgba colour, double width);

// A colour bar of palette from lo to hi at x, y, w by h pixels of the
// canvas, with round ticks and their numbers beside it and units as its
// caption; vertical when h > w (the numbers to the right), else horizontal
// (the numbers below).
void draw_colour_bar(Canvas& canvas, double x, double y, double w, double h, const Palette& palette, double lo,
                     double hi, const std::string& units);

// A picture of a colour bar alone, width by height pixels, as PNG bytes.
std::string legend_png(const Palette& palette, double lo, double hi, const std::string& units, int width, int height);

// About n round numbers between lo and hi (steps of 1, 2, 2.5 or 5 times a
// power of ten), as the page's ticks are.
std::vector<double> nice_ticks(double lo, double hi, int n);
// A tick's number as text, to the digits the step between ticks needs.
std::string tick_text(double value, double step);

}  // namespace maps
}  // namespace zezavu_server

#endif  // ZEZAVU_SERVER_MAPS_CANVAS_H
