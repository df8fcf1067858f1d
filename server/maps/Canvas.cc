// Drawing with cairo into an image in memory. Pixels of an ARGB32 image are
// native-endian 32-bit words with the colour premultiplied by alpha.
#include "maps/Canvas.h"

#include "maps/Coastlines.h"
#include "maps/PngEncoder.h"

#include <cairo.h>
#include <zezavu.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace zezavu_server {
namespace maps {

using namespace zezavu;

namespace {

// Turns a straight-alpha colour into the premultiplied word cairo keeps, with alpha in the top
// byte and blue in the low one. Each channel is scaled by alpha/255 and rounded to nearest; for
// example r=200 with a=128 gives (25600+127)/255 = 100.
uint32_t pixel(Rgba c) {
    const uint32_t a = c.a;
    auto pre = [a](uint8_t v) { return static_cast<uint32_t>((v * a + 127) / 255); };
    return (a << 24) | (pre(c.r) << 16) | (pre(c.g) << 8) | pre(c.b);
}

// cairo takes channels from 0 to 1 and premultiplies them itself, so here they are only divided by
// 255.
void set_colour(cairo_t* cr, Rgba c) { cairo_set_source_rgba(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0); }

}  // namespace

// The sides are tested before the product, so the product is only formed for sides from 1 to
// kMaxSide. For example 4096x4096 passes the side test, but its 16777216 pixels exceed kMaxPixels
// (4194304), so it throws.
void check_picture_size(int width, int height) {
    if (width < 1 || height < 1 || width > kMaxSide || height > kMaxSide ||
        static_cast<long>(width) * height > kMaxPixels)
        throw Error(malformed_expression, "An image of " + std::to_string(width) + "x" + std::to_string(height) +
                                              " pixels is not drawn: each side must be 1 to " +
                                              std::to_string(kMaxSide) + " pixels and the whole at most " +
                                              std::to_string(kMaxPixels) + " pixels; ask for a smaller size=.");
}

// The size is checked before any cairo call, so a refused size throws without allocating. A new
// ARGB32 surface starts cleared to transparent.
Canvas::Canvas(int width, int height) : d_width(width), d_height(height) {
    check_picture_size(width, height);
    d_surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    // On failure cairo hands back an object in an error state rather than null, and that object
    // still has to be destroyed.
    if (cairo_surface_status(d_surface) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(d_surface);
        throw Error(unknown_error, "Could not make an image of " + std::to_string(width) + "x" +
                                       std::to_string(height) + " pixels.");
    }
    d_cr = cairo_create(d_surface);
    // Both objects are released here, because the destructor does not run when a constructor
    // throws.
    if (cairo_status(d_cr) != CAIRO_STATUS_SUCCESS) {
        cairo_destroy(d_cr);
        cairo_surface_destroy(d_surface);
        throw Error(unknown_error, "Could not draw on an image.");
    }
}

// The context holds its own reference to the surface, so the image memory goes when the second
// call drops the last reference.
Canvas::~Canvas() {
    cairo_destroy(d_cr);
    cairo_surface_destroy(d_surface);
}

std::string Canvas::png() const {
    // Flushing makes cairo finish pending drawing into memory before the bytes are read directly.
    // The stride is passed along because a row may be longer than width*4 bytes.
    cairo_surface_flush(d_surface);
    return encode_png(cairo_image_surface_get_data(d_surface), d_width, d_height,
                      cairo_image_surface_get_stride(d_surface));
}

void paint_raster(Canvas& canvas, const std::vector<float>& values, int cols, int rows, const Palette& palette,
                  double lo, double hi, bool transparent_missing, Rgba missing_colour) {
    // The values may cover less than the canvas; only the top-left cols x rows pixels are written,
    // and the rest stays as it was.
    if (cols < 0 || rows < 0 || cols > canvas.width() || rows > canvas.height() ||
        values.size() < static_cast<size_t>(cols) * static_cast<size_t>(rows))
        throw InternalErr(__FILE__, __LINE__, "Values that do not fit the image.");
    cairo_surface_t* s = canvas.surface();
    // The surface is flushed before its memory is written directly, and marked dirty afterwards so
    // that cairo drawing done on top, such as coastlines, sees the new pixels.
    cairo_surface_flush(s);
    unsigned char* data = cairo_image_surface_get_data(s);
    const int stride = cairo_image_surface_get_stride(s);
    // A word of 0 is zero alpha with zero colour, which is what a transparent pixel must be in
    // premultiplied form.
    const uint32_t missing = transparent_missing ? 0u : pixel(missing_colour);
    // When hi is not above lo, span is 0 and every value gets t=0.5, which is table entry 128
    // (0.5*255+0.5).
    const double span = hi > lo ? hi - lo : 0;
    // The palette's 256 colours as pixels, each looked up by its place
    // rounded to the nearest of 256 (palette.at's rounding, without a call
    // for every pixel).
    uint32_t table[256];
    for (int k = 0; k < 256; ++k) table[k] = pixel(palette.at(k / 255.0));
    for (int r = 0; r < rows; ++r) {
        // Rows are stepped by the surface's stride, which may include padding, while the values
        // are packed cols to a row.
        uint32_t* row = reinterpret_cast<uint32_t*>(data + static_cast<size_t>(r) * static_cast<size_t>(stride));
        const float* v = values.data() + static_cast<size_t>(r) * static_cast<size_t>(cols);
        for (int c = 0; c < cols; ++c) {
            const double x = v[c];
            if (std::isnan(x)) {
                row[c] = missing;
                continue;
            }
            // Out-of-range values are clamped to the palette's ends, and infinities fall there
            // too. For example, with lo=0 and hi=10, x=2.5 gives t=0.25 and index 0.25*255+0.5 =
            // 64.
            const double t = span > 0 ? (x - lo) / span : 0.5;
            row[c] = table[t <= 0 ? 0 : t >= 1 ? 255 : static_cast<int>(t * 255 + 0.5)];
        }
    }
    cairo_surface_mark_dirty(s);
}

void draw_coastlines(Canvas& canvas, const std::function<bool(double lon, double lat, double& x, double& y)>& project,
                     Rgba colour, double width) {
    // The state is saved and restored so that this colour, width and join do not carry over into
    // later drawing on the same canvas.
    cairo_t* cr = canvas.cr();
    cairo_save(cr);
    set_colour(cr, colour);
    cairo_set_line_width(cr, width);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    // A margin of 2*width+1 pixels (3 for a 1-pixel line) keeps lines whose ends lie just off the
    // canvas, so their stroke still reaches the edge.
    const double jump = canvas.width() / 2.0, margin = 2 * width + 1;
    const double right = canvas.width() + margin, bottom = canvas.height() + margin;
    auto inside = [&](double x, double y) { return x >= -margin && x <= right && y >= -margin && y <= bottom; };
    // Points closer than half a pixel to the last one drawn add nothing but
    // time; segments wholly off the canvas are left out, and the path is
    // stroked every few thousand segments, since cairo's stroker slows down
    // on one path of very many.
    size_t pending = 0;
    for (const auto& line : coastlines().lines) {
        // have tells whether the previous point was projected; drawn tells whether the path is
        // open at that point. A new run needs a move_to.
        bool have = false, drawn = false;
        double px = 0, py = 0;
        for (const auto& p : line) {
            double x, y;
            // A point that cannot be placed ends the run, so the next placed point starts afresh
            // instead of being joined across the gap.
            if (!project(p.first, p.second, x, y)) {
                have = false;
                continue;
            }
            // px and py are not moved for a skipped point, so a series of small steps still adds
            // up until one passes half a pixel.
            if (have && std::fabs(x - px) < 0.5 && std::fabs(y - py) < 0.5) continue;
            // A step is drawn only when it is shorter than half the canvas width and at least one
            // of its ends lies within the margin box.
            const bool join = have && std::fabs(x - px) < jump && (inside(x, y) || inside(px, py));
            if (join) {
                if (!drawn) cairo_move_to(cr, px, py);
                cairo_line_to(cr, x, y);
                ++pending;
            }
            // After a step is left out, the next step drawn starts with its own move_to.
            drawn = join;
            have = true;
            px = x;
            py = y;
        }
        // The count is tested only after a whole line, so one batch can pass 4096 by that line's
        // segments. Stroking between lines loses no current point, because each line starts with
        // drawn false.
        if (pending > 4096) {
            cairo_stroke(cr);
            pending = 0;
        }
    }
    // This strokes whatever is left; with nothing pending, cairo strokes an empty path.
    cairo_stroke(cr);
    cairo_restore(cr);
}

// For a reversed, empty or non-finite range, or n below 1, the result is {lo} alone. For example
// lo=0, hi=7, n=5 gives raw=1.4 and mag=1, then step 2 (1 is below 1.4), then ticks 0, 2, 4 and 6.
std::vector<double> nice_ticks(double lo, double hi, int n) {
    if (!(hi > lo) || !std::isfinite(lo) || !std::isfinite(hi) || n < 1) return {lo};
    const double raw = (hi - lo) / n, mag = std::pow(10, std::floor(std::log10(raw)));
    double step = 10 * mag;
    for (double s : {1.0, 2.0, 2.5, 5.0, 10.0})
        if (s * mag >= raw) {
            step = s * mag;
            break;
        }
    std::vector<double> out;
    // The 1e-9 slack keeps a tick equal to hi despite rounding; the list stops at 100 entries. A
    // near-zero product is snapped to exact 0 so that no tiny residue is printed.
    for (double k = std::ceil(lo / step); k * step <= hi + step * 1e-9 && out.size() < 100; k += 1) {
        const double t = k * step;
        out.push_back(std::fabs(t) < step * 1e-9 ? 0 : t);
    }
    return out;
}

std::string tick_text(double value, double step) {
    int digits = 0;
    if (step > 0 && std::isfinite(step)) {
        // digits is the count of decimals the step needs. For 0.25, floor(log10) is -1, giving 1
        // digit, and 0.25*10 is 2.5, which adds one more for "0.25". The +1e-9 keeps 0.1, whose
        // log10 may come out just below -1, at one digit.
        const double d = -std::floor(std::log10(step) + 1e-9);
        digits = d > 0 ? static_cast<int>(d) + (std::fabs(step * std::pow(10, d) - 2.5) < 1e-6 ? 1 : 0) : 0;
    }
    char buf[48];
    // Values of 1e7 and up, or nonzero values below 1e-4, get three significant digits in %g form;
    // any other value gets fixed decimals, at most 8.
    if (std::fabs(value) >= 1e7 || (value != 0 && std::fabs(value) < 1e-4))
        snprintf(buf, sizeof buf, "%.3g", value);
    else
        snprintf(buf, sizeof buf, "%.*f", std::min(digits, 8), value);
    return buf;
}

void draw_colour_bar(Canvas& canvas, double x, double y, double w, double h, const Palette& palette, double lo,
                     double hi, const std::string& units) {
    cairo_t* cr = canvas.cr();
    cairo_save(cr);
    const bool vertical = h > w;
    const double length = vertical ? h : w;
    // There is one strip per pixel of length, at least one, each filled with the palette at the
    // strip's middle. For a length of 100, t runs from 0.005 to 0.995.
    const int strips = std::max(1, static_cast<int>(std::ceil(length)));
    for (int k = 0; k < strips; ++k) {
        // Low values at the bottom of a vertical bar, at the left of a flat one.
        const double t = (k + 0.5) / strips;
        set_colour(cr, palette.at(t));
        // Each strip is half a pixel longer than its share, so antialiased neighbours overlap and
        // no seam shows between them.
        if (vertical)
            cairo_rectangle(cr, x, y + h - (k + 1) * h / strips, w, h / strips + 0.5);
        else
            cairo_rectangle(cr, x + k * w / strips, y, w / strips + 0.5, h);
        cairo_fill(cr);
    }
    cairo_set_source_rgb(cr, 0.2, 0.2, 0.2);
    cairo_set_line_width(cr, 1);
    // The half-pixel offsets put the 1-pixel outline on pixel centres, so it stays sharp.
    cairo_rectangle(cr, x + 0.5, y + 0.5, w - 1, h - 1);
    cairo_stroke(cr);
    cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, 11);
    // A vertical bar asks for one tick per 40 pixels, at least 2 (h=200 gives 5); a flat bar
    // always asks for 5.
    const std::vector<double> ticks = nice_ticks(lo, hi, vertical ? std::max(2, static_cast<int>(h / 40)) : 5);
    // With a single tick the step is 0, so tick_text prints it with no decimals.
    const double step = ticks.size() > 1 ? ticks[1] - ticks[0] : 0;
    for (double t : ticks) {
        // The degenerate {lo} from nice_ticks and any tick outside lo..hi are skipped, so a bar
        // with hi not above lo has no ticks.
        if (!(hi > lo) || t < lo || t > hi) continue;
        const double f = (t - lo) / (hi - lo);
        const std::string text = tick_text(t, step);
        cairo_text_extents_t e;
        cairo_text_extents(cr, text.c_str(), &e);
        if (vertical) {
            // f=0 lies at the bottom edge; rounding and then adding 0.5 puts the tick line on a
            // pixel centre.
            const double ty = std::round(y + h - f * h) + 0.5;
            cairo_move_to(cr, x + w, ty);
            cairo_line_to(cr, x + w + 4, ty);
            cairo_stroke(cr);
            cairo_move_to(cr, x + w + 6, ty + e.height / 2);
        }
        else {
            const double tx = std::round(x + f * w) + 0.5;
            cairo_move_to(cr, tx, y + h);
            cairo_line_to(cr, tx, y + h + 4);
            cairo_stroke(cr);
            // The number is centred under its tick, with the text's x bearing taken into account.
            cairo_move_to(cr, tx - e.width / 2 - e.x_bearing, y + h + 6 + e.height);
        }
        cairo_show_text(cr, text.c_str());
    }
    if (!units.empty()) {
        cairo_text_extents_t e;
        cairo_text_extents(cr, units.c_str(), &e);
        if (vertical)
            cairo_move_to(cr, x + w / 2 - e.width / 2 - e.x_bearing, y - 6);
        else
            cairo_move_to(cr, x + w / 2 - e.width / 2 - e.x_bearing, y + h + 34);
        cairo_show_text(cr, units.c_str());
    }
    cairo_restore(cr);
}

// The background is painted opaque white over the whole canvas. A taller picture gets a vertical
// bar 6 to 24 pixels wide, leaving about 60 pixels for the numbers. For example 100x300 gives a
// 24x270 bar, and 300x80 gives a flat 280x20 bar.
std::string legend_png(const Palette& palette, double lo, double hi, const std::string& units, int width, int height) {
    Canvas canvas(width, height);
    cairo_t* cr = canvas.cr();
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    if (height > width)
        draw_colour_bar(canvas, 8, 20, std::max(6.0, std::min(24.0, width - 60.0)), std::max(4.0, height - 30.0),
                        palette, lo, hi, units);
    else
        draw_colour_bar(canvas, 10, 6, std::max(4.0, width - 20.0), std::max(4.0, std::min(20.0, height - 50.0)),
                        palette, lo, hi, units);
    return canvas.png();
}

}  // namespace maps
}  // namespace zezavu_server
