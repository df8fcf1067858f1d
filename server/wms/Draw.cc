#include "wms/Draw.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "Escaping.h"
#include "maps/Canvas.h"
#include "maps/Coastlines.h"
#include "maps/Field.h"
#include "maps/Palettes.h"

namespace zezavu_server {
namespace wms {

namespace {

const double kMercatorPeriod = 2 * 20037508.342789244;
// The most cells of a map's box read whole (4 MiB of floats).
constexpr size_t kWholeBox = size_t(1) << 20;

// The cells read along one axis: first, first + stride, ... up to count of them.
struct Slab {
    long first = 0, stride = 1, count = 0;
    // The read cell nearest to the axis's index i.
    long at(long i) const { return std::min(count - 1, std::max(0L, (i - first + stride / 2) / stride)); }
};

// The cells of one axis a map needs: from the least to the greatest index
// its pixels fall in, every stride-th, so that about as many are read as
// there are pixels along it (at least one per pixel); every cell for
// pixels 0.
Slab slab_of(const std::vector<long>& wanted, size_t pixels) {
    Slab s;
    long lo = std::numeric_limits<long>::max(), hi = -1;
    for (long i : wanted)
        if (i >= 0) lo = std::min(lo, i), hi = std::max(hi, i);
    if (hi < 0) return s;
    const long span = hi - lo + 1;
    s.first = lo;
    s.stride = pixels == 0 ? 1 : std::max(1L, span / static_cast<long>(pixels));
    s.count = (hi - lo) / s.stride + 1;
    return s;
}

// Coarser strides until the two slabs together stay within what a picture
// may read: a large map of a fine grid reads about one cell a pixel.
void fit(Slab& lat, Slab& lon) {
    while (lat.count > 0 && lon.count > 0 &&
           static_cast<size_t>(lat.count) * static_cast<size_t>(lon.count) > maps::kMaxFieldValues) {
        Slab& s = lat.count > lon.count ? lat : lon;
        const long last = s.first + (s.count - 1) * s.stride;
        ++s.stride;
        s.count = (last - s.first) / s.stride + 1;
    }
}

// A name in an expression: characters other than letters, digits and _ as %XX.
std::string ce_name(const std::string& name) { return percent_encoded(name, "_"); }

// The cells of a slice of the layer at lat x lon slabs, lat-major; with a
// pick (indices into the slabs' cells), only the cells it picks.
std::vector<float> read_cells(const DatasetSource& source, const Layer& l, size_t time, size_t elevation,
                              const Slab& lat, const Slab& lon, const Limits& limits,
                              const maps::Pick* pick = nullptr) {
    std::string ce = ce_name(l.variable);
    for (size_t d = 0; d < l.dims.size(); ++d) {
        const Slab* s = d == l.lat_dim ? &lat : d == l.lon_dim ? &lon : nullptr;
        if (s) {
            ce += "[" + std::to_string(s->first) + ":" + std::to_string(s->stride) + ":" +
                  std::to_string(s->first + (s->count - 1) * s->stride) + "]";
        }
        else {
            const size_t i = d == l.time_dim ? time : d == l.elevation_dim ? elevation : 0;
            ce += "[" + std::to_string(i) + "]";
        }
    }
    limits.check_deadline();
    Dataset ds = source.open_for(l.dataset, ce);
    Answer answer(std::move(ds), RequestKind::data, ce, limits);
    // A row or a column of cells (or one) has fewer than two axes: its
    // values, in index order, are lat-major all the same.
    const bool map = lat.count > 1 && lon.count > 1;
    if (pick && !map) throw zezavu::InternalErr(__FILE__, __LINE__, "Cells picked from a line.");
    std::vector<float> values = map ? maps::read_field(answer, pick).values : maps::read_slab(answer).values;
    const size_t expected = pick ? pick->along[0].size() * pick->along[1].size()
                                 : static_cast<size_t>(lat.count * lon.count);
    if (values.size() != expected)
        throw zezavu::Error(zezavu::unknown_error, "The slice of " + l.name + " read has " +
                                                       std::to_string(values.size()) + " values, not " +
                                                       std::to_string(expected) + ".");
    return values;
}

maps::Rgba rgba_of(unsigned rgb, uint8_t alpha) {
    return maps::Rgba{static_cast<uint8_t>(rgb >> 16), static_cast<uint8_t>(rgb >> 8), static_cast<uint8_t>(rgb),
                      alpha};
}

void draw_raster(maps::Canvas& canvas, const DatasetSource& source, const View& view, const Drawn& d,
                 const std::vector<double>& lon_of_column, const std::vector<double>& lat_of_row, bool transparent,
                 unsigned background, const Limits& limits) {
    const Layer& l = *d.layer;
    std::vector<long> column(lon_of_column.size()), row(lat_of_row.size());
    for (size_t c = 0; c < column.size(); ++c) column[c] = nearest_lon(l.lon, lon_of_column[c], l.global());
    for (size_t r = 0; r < row.size(); ++r) row[r] = nearest(l.lat, lat_of_row[r]);
    Slab lat = slab_of(row, 0), lon = slab_of(column, 0);
    // Every cell of the box when they are few enough: a strided read of a
    // file costs far more than its contiguous rows (netCDF reads a stride
    // one value at a time); else about one cell a pixel.
    if (static_cast<size_t>(lat.count) * static_cast<size_t>(lon.count) > kWholeBox) {
        lat = slab_of(row, row.size());
        lon = slab_of(column, column.size());
        fit(lat, lon);
    }
    const size_t w = column.size(), h = row.size();
    std::vector<float> values(w * h, std::numeric_limits<float>::quiet_NaN());
    if (lat.count > 0 && lon.count > 0) {
        // The cell each pixel shows, as an index into the cells read.
        maps::Pick pick;
        pick.along[0].resize(h);
        pick.along[1].resize(w);
        for (size_t r = 0; r < h; ++r) pick.along[0][r] = row[r] < 0 ? -1 : lat.at(row[r]);
        for (size_t c = 0; c < w; ++c) pick.along[1][c] = column[c] < 0 ? -1 : lon.at(column[c]);
        if (lat.count > 1 && lon.count > 1) {
            // Only the cells shown are unpacked.
            values = read_cells(source, l, d.time, d.elevation, lat, lon, limits, &pick);
        }
        else {
            const std::vector<float> cells = read_cells(source, l, d.time, d.elevation, lat, lon, limits);
            const size_t cols = static_cast<size_t>(lon.count);
            for (size_t r = 0; r < h; ++r) {
                if (pick.along[0][r] < 0) continue;
                const float* src = &cells[static_cast<size_t>(pick.along[0][r]) * cols];
                float* out = &values[r * w];
                for (size_t c = 0; c < w; ++c)
                    if (pick.along[1][c] >= 0) out[c] = src[pick.along[1][c]];
            }
        }
    }
    double lo = d.lo, hi = d.hi;
    if (d.auto_range) {
        lo = std::numeric_limits<double>::infinity();
        hi = -lo;
        for (float v : values)
            if (std::isfinite(v)) lo = std::min(lo, static_cast<double>(v)), hi = std::max(hi, static_cast<double>(v));
        if (!(lo <= hi)) lo = 0, hi = 1;
        if (!(lo < hi)) hi = lo + 1;
    }
    limits.check_deadline();
    (void)view;
    maps::paint_raster(canvas, values, static_cast<int>(w), static_cast<int>(h), maps::palette(d.palette), lo, hi,
                       transparent, rgba_of(background, 255));
}

void draw_coast(maps::Canvas& canvas, const View& view) {
    // A map wider than the world shows it again east and west: the lines
    // are drawn once for each turn the frame reaches.
    const bool mercator = view.crs == Crs::epsg3857;
    const double period = mercator ? kMercatorPeriod : 360;
    const double half = period / 2;
    const long first = static_cast<long>(std::ceil((view.minx - half) / period));
    const long last = static_cast<long>(std::floor((view.maxx + half) / period));
    for (long k = std::max(first, -2L); k <= std::min(last, 2L); ++k) {
        const double shift = static_cast<double>(k) * period / (view.maxx - view.minx) * view.width;
        maps::draw_coastlines(
            canvas,
            [&view, shift](double lon, double lat, double& x, double& y) {
                if (!to_pixel(view, lon, lat, x, y)) return false;
                x += shift;
                return true;
            },
            maps::Rgba{40, 40, 40, 255}, 1.0);
    }
}

}  // namespace

std::string draw_map(const DatasetSource& source, const View& view, const std::vector<Drawn>& layers,
                     bool transparent, unsigned background, const Limits& limits) {
    maps::Canvas canvas(view.width, view.height);
    std::vector<double> lon_of_column, lat_of_row;
    pixel_centres(view, lon_of_column, lat_of_row);
    bool painted = false;
    for (const Drawn& d : layers) {
        if (d.layer) {
            draw_raster(canvas, source, view, d, lon_of_column, lat_of_row, transparent, background, limits);
            painted = true;
        }
        else {
            if (!painted && !transparent) {
                cairo_t* cr = canvas.cr();
                cairo_set_source_rgb(cr, (background >> 16 & 255) / 255.0, (background >> 8 & 255) / 255.0,
                                     (background & 255) / 255.0);
                cairo_paint(cr);
                painted = true;
            }
            draw_coast(canvas, view);
        }
    }
    limits.check_deadline();
    return canvas.png();
}

bool slice_range(const DatasetSource& source, const Layer& l, size_t time, size_t elevation, const Limits& limits,
                 double& lo, double& hi) {
    Slab lat, lon;
    const long nlat = static_cast<long>(l.lat.size()), nlon = static_cast<long>(l.lon.size());
    lat.stride = std::max(1L, nlat / 64);
    lat.count = (nlat - 1) / lat.stride + 1;
    lon.stride = std::max(1L, nlon / 64);
    lon.count = (nlon - 1) / lon.stride + 1;
    const std::vector<float> cells = read_cells(source, l, time, elevation, lat, lon, limits);
    lo = std::numeric_limits<double>::infinity();
    hi = -lo;
    for (float v : cells)
        if (std::isfinite(v)) lo = std::min(lo, static_cast<double>(v)), hi = std::max(hi, static_cast<double>(v));
    return lo <= hi;
}

bool value_at(const DatasetSource& source, const Layer& l, size_t time, size_t elevation, double lon, double lat,
              const Limits& limits, double& value, double& cell_lon, double& cell_lat) {
    const long i = nearest(l.lat, lat), j = nearest_lon(l.lon, lon, l.global());
    if (i < 0 || j < 0) return false;
    Slab si, sj;
    si.first = i;
    si.count = 1;
    sj.first = j;
    sj.count = 1;
    const std::vector<float> cells = read_cells(source, l, time, elevation, si, sj, limits);
    value = cells.empty() ? std::numeric_limits<double>::quiet_NaN() : cells[0];
    cell_lat = l.lat[static_cast<size_t>(i)];
    cell_lon = l.lon[static_cast<size_t>(j)];
    return true;
}

std::string exception_image(const std::string& message, bool blank, int width, int height, bool transparent,
                            unsigned background) {
    maps::Canvas canvas(width, height);
    cairo_t* cr = canvas.cr();
    if (!transparent) {
        cairo_set_source_rgb(cr, (background >> 16 & 255) / 255.0, (background >> 8 & 255) / 255.0,
                             (background & 255) / 255.0);
        cairo_paint(cr);
    }
    if (blank) return canvas.png();
    // The words in lines as wide as the picture allows, from the top left,
    // as many lines as fit.
    const double size = 12, margin = 4, line = size * 1.3;
    cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, size);
    cairo_set_source_rgb(cr, 0.6, 0, 0);
    std::vector<std::string> words;
    for (size_t at = 0; at < message.size();) {
        const size_t end = std::min(message.find(' ', at), message.size());
        if (end > at) words.push_back(message.substr(at, end - at));
        at = end + 1;
    }
    double y = margin + size;
    std::string current;
    auto put = [&](const std::string& text) {
        cairo_move_to(cr, margin, y);
        cairo_show_text(cr, text.c_str());
        y += line;
    };
    for (const std::string& w : words) {
        if (y > height) break;
        const std::string longer = current.empty() ? w : current + " " + w;
        cairo_text_extents_t e;
        cairo_text_extents(cr, longer.c_str(), &e);
        if (!current.empty() && e.x_advance > width - 2 * margin) {
            put(current);
            current = w;
        }
        else {
            current = longer;
        }
    }
    if (!current.empty() && y <= height) put(current);
    return canvas.png();
}

std::string legend(const std::string& palette, double lo, double hi, const std::string& units, int width, int height) {
    return maps::legend_png(maps::palette(palette), lo, hi, units, width, height);
}

}  // namespace wms
}  // namespace zezavu_server
