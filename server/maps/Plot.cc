// Drawing a slab: the frame (title, axes with ticks, the plot area) is
// shared by the map and the line; the map fills its area a pixel at a time
// from the nearest cell, so that axes of any spacing and either direction
// come out right.
#include "maps/Plot.h"

#include "maps/Canvas.h"
#include "maps/Coastlines.h"
#include "maps/Palettes.h"
#include "cf/TimeUnits.h"

#include <cairo.h>
#include <zezavu.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace zezavu_server {
namespace maps {

using namespace zezavu;

namespace {

// The whole string must parse and be finite: "2x" and "1e400", which overflows to infinity, are
// both refused.
bool parse_number(const std::string& s, double& d) {
    if (s.empty()) return false;
    char* end = nullptr;
    d = strtod(s.c_str(), &end);
    return end == s.c_str() + s.size() && std::isfinite(d);
}

bool parse_int(const std::string& s, int& n) {
    // Digits only, at most six, so atoi cannot overflow. Signs and empty strings are refused.
    if (s.empty() || s.size() > 6 || s.find_first_not_of("0123456789") != std::string::npos) return false;
    n = atoi(s.c_str());
    return true;
}

// A query's clause with %XX escapes undone ("range=-2%2C30").
std::string unescaped(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // Only a % followed by two hex digits is decoded; a lone % or "%2" is kept as it stands,
        // and + is left as +.
        if (s[i] == '%' && i + 2 < s.size() && isxdigit(static_cast<unsigned char>(s[i + 1])) &&
            isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            out += static_cast<char>(strtol(s.substr(i + 1, 2).c_str(), nullptr, 16));
            i += 2;
        }
        else {
            out += s[i];
        }
    }
    return out;
}

// The index of the value in vals (monotonic, either way) nearest x.
size_t nearest(const std::vector<double>& vals, double x) {
    const size_t n = vals.size();
    if (n < 2) return 0;
    const bool up = vals[n - 1] >= vals[0];
    size_t lo = 0, hi = n - 1;
    while (hi - lo > 1) {
        const size_t mid = (lo + hi) / 2;
        if ((vals[mid] <= x) == up)
            lo = mid;
        else
            hi = mid;
    }
    return std::fabs(vals[lo] - x) <= std::fabs(vals[hi] - x) ? lo : hi;
}

// Strictly: a repeated value or a NaN, which fails both comparisons, makes the axis non-monotonic.
// Fewer than two values count as monotonic.
bool monotonic(const std::vector<double>& v) {
    bool up = true, down = true;
    for (size_t k = 1; k < v.size(); ++k) {
        if (!(v[k] > v[k - 1])) up = false;
        if (!(v[k] < v[k - 1])) down = false;
    }
    return up || down;
}

// The extent of an axis, half a cell past its first and last values.
void extent(const std::vector<double>& v, double& lo, double& hi) {
    lo = std::min(v.front(), v.back());
    hi = std::max(v.front(), v.back());
    const double half = v.size() > 1 ? (hi - lo) / (v.size() - 1) / 2 : 0.5;
    lo -= half;
    hi += half;
}

// Labels the absolute value and adds the hemisphere letter, so -30 gives 30°S. Anything within a
// millionth of a step of zero gets no letter.
std::string degrees(double v, const char* positive, const char* negative, double step) {
    const double a = std::fabs(v);
    std::string t = tick_text(a, step);
    if (a < step * 1e-6) return "0°";
    return t + "°" + (v > 0 ? positive : negative);
}

void font(cairo_t* cr, double size, bool bold = false) {
    cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL,
                           bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, size);
}

// Text centred on x with its baseline at y (or its top at y, rotated, for a
// vertical caption).
void centred(cairo_t* cr, const std::string& text, double x, double y) {
    cairo_text_extents_t e;
    cairo_text_extents(cr, text.c_str(), &e);
    cairo_move_to(cr, x - e.width / 2 - e.x_bearing, y);
    cairo_show_text(cr, text.c_str());
}

struct Frame {
    double x, y, w, h;  // the plot area
    double xlo, xhi, ylo, yhi;
    bool down = false;  // ylo at the top (indices: row 0 on top, as the page has them)
    // px maps xlo to the area's left edge and xhi to its right. py puts ylo at the bottom unless
    // down is set: with ylo 0, yhi 10, y 40 and h 100, the value 2.5 gives 115.
    double px(double v) const { return x + (v - xlo) / (xhi - xlo) * w; }
    double py(double v) const {
        const double f = (v - ylo) / (yhi - ylo);
        return down ? y + f * h : y + h - f * h;
    }
};

// Round steps of degrees: whole fractions of 90.
std::vector<double> degree_ticks(double lo, double hi, int n) {
    // The step is the first in the list that is at least the range over n, capped at 90. For
    // -180..180 with n=4 that is 90, giving -180, -90, 0, 90, 180. The 1e-9 slack absorbs
    // rounding, the count is capped at 100, and a product of 0 is written as plain 0 so -0 is
    // never labelled.
    if (!(hi > lo) || n < 1) return {lo};
    const double raw = (hi - lo) / n;
    double step = 90;
    for (double s : {0.1, 0.2, 0.5, 1.0, 2.0, 5.0, 10.0, 15.0, 30.0, 45.0, 60.0, 90.0})
        if (s >= raw) {
            step = s;
            break;
        }
    std::vector<double> out;
    for (double k = std::ceil(lo / step - 1e-9); k * step <= hi + step * 1e-9 && out.size() < 100; k += 1)
        out.push_back(k * step == 0 ? 0 : k * step);
    return out;
}

std::string title_of(const Slab& slab) {
    std::string t = slab.long_name.empty() ? slab.name : slab.long_name;
    if (!slab.time_iso.empty()) t += ", " + slab.time_iso;
    return t;
}

std::string caption_of(const Axis& a) {
    // A time axis is captioned by name alone, since its ticks are dates.
    if (a.is_time()) return a.name;
    if (a.indices) return a.name + " (index)";
    return a.units.empty() ? a.name : a.name + " (" + a.units + ")";
}

void draw_frame(Canvas& canvas, const Frame& f, const Slab& slab, const Axis& xa, const Axis* ya,
                const std::string& y_caption) {
    cairo_t* cr = canvas.cr();
    cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
    font(cr, 14, true);
    centred(cr, title_of(slab), f.x + f.w / 2, std::max(20.0, f.y - 14));
    cairo_set_line_width(cr, 1);
    // Rounding and the half-pixel offset put the one-pixel border on pixel centres, so it draws
    // sharp.
    cairo_rectangle(cr, std::round(f.x) - 0.5, std::round(f.y) - 0.5, std::round(f.w) + 1, std::round(f.h) + 1);
    cairo_stroke(cr);
    font(cr, 11);
    // About one x tick per 110 pixels and one y tick per 45, two at least. Ticks more than a pixel
    // outside the area are skipped.
    const int nx = std::max(2, static_cast<int>(f.w / 110));
    for (const Tick& t : axis_ticks(xa, f.xlo, f.xhi, nx)) {
        const double x = std::round(f.px(t.value)) + 0.5;
        if (x < f.x - 1 || x > f.x + f.w + 1) continue;
        cairo_move_to(cr, x, f.y + f.h);
        cairo_line_to(cr, x, f.y + f.h + 5);
        cairo_stroke(cr);
        centred(cr, t.label, x, f.y + f.h + 18);
    }
    centred(cr, caption_of(xa), f.x + f.w / 2, f.y + f.h + 34);
    const int ny = std::max(2, static_cast<int>(f.h / 45));
    std::vector<Tick> yt;
    if (ya) {
        yt = axis_ticks(*ya, f.ylo, f.yhi, ny);
    }
    else {
        // Without a y axis, as for a line's values, the ticks are plain numbers labelled to their
        // spacing.
        const std::vector<double> v = nice_ticks(f.ylo, f.yhi, ny);
        for (double t : v) yt.push_back({t, tick_text(t, v.size() > 1 ? v[1] - v[0] : 0)});
    }
    for (const Tick& t : yt) {
        const double y = std::round(f.py(t.value)) + 0.5;
        if (y < f.y - 1 || y > f.y + f.h + 1) continue;
        cairo_move_to(cr, f.x - 5, y);
        cairo_line_to(cr, f.x, y);
        cairo_stroke(cr);
        cairo_text_extents_t e;
        cairo_text_extents(cr, t.label.c_str(), &e);
        cairo_move_to(cr, f.x - 8 - e.width - e.x_bearing, y + e.height / 2);
        cairo_show_text(cr, t.label.c_str());
    }
    cairo_save(cr);
    // The y caption is turned a quarter turn counter-clockwise and centred on the area's height,
    // 14 pixels from the left edge.
    cairo_translate(cr, 14, f.y + f.h / 2);
    cairo_rotate(cr, -M_PI / 2);
    centred(cr, y_caption, 0, 0);
    cairo_restore(cr);
}

void background(Canvas& canvas) {
    cairo_t* cr = canvas.cr();
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
}

// The lowest and highest value that is not missing; false when all are.
bool value_range(const std::vector<float>& v, double& lo, double& hi) {
    bool any = false;
    for (float x : v) {
        if (std::isnan(x)) continue;
        if (!any) lo = hi = x, any = true;
        lo = std::min<double>(lo, x);
        hi = std::max<double>(hi, x);
    }
    return any;
}

}  // namespace

// Peels clauses off the end of the query, rightmost first, while their keys are known, and stops
// at the first clause without = or with an unknown key. For
// "sst[0][0:10]&palette=magma&size=800x500", rest ends as "sst[0][0:10]" and taken as
// "palette=magma&size=800x500". One values clause is held aside and put back at the end of rest; a
// second one stops the peeling.
void split_picture_options(const std::string& query, std::string& rest, PictureOptions& options,
                           std::string* taken) {
    rest = query;
    if (taken) taken->clear();
    std::string values;
    for (;;) {
        const size_t amp = rest.rfind('&');
        const std::string clause = amp == std::string::npos ? rest : rest.substr(amp + 1);
        const size_t eq = clause.find('=');
        if (eq == std::string::npos) break;
        const std::string key = clause.substr(0, eq), value = unescaped(clause.substr(eq + 1));
        if (key == "values") {
            if (!values.empty()) break;
            values = clause;
        }
        else if (key == "palette") {
            // Called only to throw for a name it does not know, before the option is set.
            palette(value);  // throws for an unknown name
            options.palette = value;
        }
        else if (key == "range") {
            const size_t comma = value.find(',');
            double lo = 0, hi = 0;
            // Needs a low end strictly below the high, so "2,2" and "5,1" are refused.
            if (comma == std::string::npos || !parse_number(value.substr(0, comma), lo) ||
                !parse_number(value.substr(comma + 1), hi) || !(lo < hi))
                throw Error(malformed_expression, "The range '" + value +
                                                      "' is not two numbers, the low end then the high: give "
                                                      "range=LO,HI, as in range=-2,30.");
            options.has_range = true;
            options.lo = lo;
            options.hi = hi;
        }
        else if (key == "size") {
            const size_t x = value.find('x');
            int w = 0, h = 0;
            if (x == std::string::npos || !parse_int(value.substr(0, x), w) || !parse_int(value.substr(x + 1), h))
                throw Error(malformed_expression, "The size '" + value +
                                                      "' is not WIDTHxHEIGHT in pixels: give size=WxH, as in "
                                                      "size=800x500.");
            check_picture_size(w, h);
            options.width = w;
            options.height = h;
        }
        else {
            break;
        }
        // Prepending keeps taken in the query's left-to-right order.
        if (taken && key != "values") *taken = clause + (taken->empty() ? "" : "&") + *taken;
        // When no & is left, the clause was the whole of rest, which becomes empty.
        rest.erase(amp == std::string::npos ? 0 : amp);
    }
    if (!values.empty()) rest += (rest.empty() ? "" : "&") + values;
}

// Converts lo and hi into seconds of the axis's calendar and aims for ticks about span/n apart.
// The first tier with a step that large wins and returns: whole seconds up to two weeks, then
// months, then years. Each tick keeps its place in the axis's own units. For ten days with n=5 the
// target is two days, so ticks fall every 2*day and are labelled as dates.
std::vector<Tick> time_ticks(double lo, double hi, int n, const std::string& units, const std::string& calendar) {
    const cf::TimeUnits tu(units, calendar);
    const cf::Calendar cal = tu.calendar();
    const double s0 = tu.seconds(std::min(lo, hi)), s1 = tu.seconds(std::max(lo, hi));
    const double target = (s1 - s0) / std::max(1, n);
    const double day = 86400;
    // Steps of whole seconds, then of months and years of the calendar.
    const double seconds[] = {1,     2,        5,        10,       15,       30,       60,      120,
                              300,   600,      900,      1800,     3600,     7200,     10800,   21600,
                              43200, day,      2 * day,  7 * day,  14 * day};
    const int months[] = {1, 2, 3, 6};
    const int years[] = {1, 2, 5, 10, 20, 50, 100, 200, 500, 1000, 2000, 5000, 10000};
    std::vector<Tick> out;
    auto label = [&](double s, int precision) {
        const cf::DateTime d = cf::date_time_at(cal, s);
        char buf[64];
        if (precision == 0)
            snprintf(buf, sizeof buf, "%04lld", static_cast<long long>(d.year));
        else if (precision == 1)
            snprintf(buf, sizeof buf, "%04lld-%02d", static_cast<long long>(d.year), d.month);
        else if (precision == 2)
            snprintf(buf, sizeof buf, "%04lld-%02d-%02d", static_cast<long long>(d.year), d.month, d.day);
        else if (precision == 3)
            snprintf(buf, sizeof buf, "%04lld-%02d-%02d %02d:%02d", static_cast<long long>(d.year), d.month, d.day,
                     d.hour, d.minute);
        else
            snprintf(buf, sizeof buf, "%02d:%02d:%02d", d.hour, d.minute, static_cast<int>(std::floor(d.second)));
        return std::string(buf);
    };
    auto add = [&](double s, int precision) { out.push_back({tu.value_at(s), label(s, precision)}); };
    for (double step : seconds) {
        if (step < target) continue;
        // Steps of a day or more show the date, steps of a minute or more the date and minutes,
        // and shorter ones the time of day with seconds.
        const int precision = step >= day ? 2 : step >= 60 ? 3 : 4;
        for (double s = std::ceil(s0 / step) * step; s <= s1 && out.size() < 200; s += step) add(s, precision);
        return out;
    }
    const cf::DateTime first = cf::date_time_at(cal, s0);
    for (int k : months) {
        if (k * 30.4 * day < target) continue;
        int64_t year = first.year;
        int month = first.month;
        // Starts at the first month boundary at or after s0, then advances to a month with
        // (month-1)%k zero, so k=3 gives January, April, July and October. A month past 12 is
        // wrapped in the loop below.
        if (cf::seconds_of(cal, cf::DateTime{year, month, 1, 0, 0, 0}) < s0) ++month;
        while ((month - 1) % k) ++month;
        for (;;) {
            if (month > 12) month -= 12, ++year;
            const double s = cf::seconds_of(cal, cf::DateTime{year, month, 1, 0, 0, 0});
            if (s > s1 || out.size() >= 200) break;
            add(s, 1);
            month += k;
        }
        return out;
    }
    for (int k : years) {
        // The last year step is taken whatever the target, so a tier is always chosen.
        if (k * 365.2 * day < target && k != years[sizeof years / sizeof *years - 1]) continue;
        int64_t year = first.year;
        if (cf::seconds_of(cal, cf::DateTime{year, 1, 1, 0, 0, 0}) < s0) ++year;
        while (((year % k) + k) % k) ++year;
        for (; out.size() < 200; year += k) {
            const double s = cf::seconds_of(cal, cf::DateTime{year, 1, 1, 0, 0, 0});
            if (s > s1) break;
            add(s, 0);
        }
        return out;
    }
    return out;
}

std::vector<Tick> axis_ticks(const Axis& axis, double lo, double hi, int n) {
    std::vector<Tick> out;
    // Units that look like a time's but fail to convert fall back to numeric ticks below.
    if (axis.is_time()) {
        try {
            return time_ticks(lo, hi, n, axis.units, axis.calendar);
        }
        catch (const Error&) {
            // Units that only look like a time's: plain numbers below.
        }
    }
    const std::vector<double> v = axis.is_lat() || axis.is_lon() ? degree_ticks(lo, hi, n) : nice_ticks(lo, hi, n);
    const double step = v.size() > 1 ? v[1] - v[0] : 0;
    for (double t : v) {
        if (axis.is_lat()) {
            out.push_back({t, degrees(t, "N", "S", step)});
        }
        else if (axis.is_lon()) {
            // Labels wrap into (-180, 180] while the tick keeps its place: 270 is labelled 90°W,
            // and ±180 is written 180° with no E or W.
            double l = std::fmod(t, 360.0);
            if (l > 180) l -= 360;
            if (l <= -180) l += 360;
            out.push_back({t, std::fabs(std::fabs(l) - 180) < 1e-9 ? "180°" : degrees(l, "E", "W", step)});
        }
        else {
            out.push_back({t, tick_text(t, step)});
        }
    }
    return out;
}

std::string map_png(const Slab& slab, const PictureOptions& o) {
    if (slab.axes.size() != 2) throw InternalErr(__FILE__, __LINE__, "A map of a slab without two axes.");
    const Palette& pal = palette(o.palette);
    Canvas canvas(o.width, o.height);
    background(canvas);
    // x runs along longitude when there is one, else along the inner axis.
    const bool swapped = slab.axes[0].is_lon() && slab.axes[1].is_lat();
    const Axis& xa = swapped ? slab.axes[0] : slab.axes[1];
    const Axis& ya = swapped ? slab.axes[1] : slab.axes[0];
    const bool geo = xa.is_lon() && ya.is_lat();
    std::vector<double> xv = xa.values, yv = ya.values;
    Axis xi = xa, yi = ya;
    // Coordinates out of order are drawn by index.
    if (!monotonic(xv)) {
        for (size_t k = 0; k < xv.size(); ++k) xv[k] = static_cast<double>(k);
        xi.indices = true;
    }
    if (!monotonic(yv)) {
        for (size_t k = 0; k < yv.size(); ++k) yv[k] = static_cast<double>(k);
        yi.indices = true;
    }
    Frame f;
    extent(xv, f.xlo, f.xhi);
    extent(yv, f.ylo, f.yhi);
    // An axis drawn by index puts row 0 on top.
    f.down = yi.indices;
    const double left = 70, right = 110, top = 40, bottom = 48;
    f.w = std::max(10.0, o.width - left - right);
    f.h = std::max(10.0, o.height - top - bottom);
    // Scales degrees equally only when neither coordinate was replaced by indices. An 800×500
    // picture leaves 620×412. A 360-by-180-degree field scales by min(620/360, 412/180)=1.72,
    // giving 620×309, centred in the space left.
    if (geo && xi.values == xv && yi.values == yv) {
        // Degrees of longitude and latitude drawn the same size.
        const double scale = std::min(f.w / (f.xhi - f.xlo), f.h / (f.yhi - f.ylo));
        f.w = std::max(1.0, std::floor(scale * (f.xhi - f.xlo)));
        f.h = std::max(1.0, std::floor(scale * (f.yhi - f.ylo)));
    }
    f.x = std::floor(left + (o.width - left - right - f.w) / 2);
    f.y = std::floor(top + (o.height - top - bottom - f.h) / 2);

    double lo = o.lo, hi = o.hi;
    // An explicit range wins; with none, the data's own range is used, and 0..1 when every value
    // is missing.
    if (!o.has_range && !value_range(slab.values, lo, hi)) lo = 0, hi = 1;

    const int pw = static_cast<int>(f.w), ph = static_cast<int>(f.h);
    std::vector<size_t> col(static_cast<size_t>(pw)), row(static_cast<size_t>(ph));
    // The nearest cell of each pixel column and row is found once, at the pixel's centre; rows are
    // counted from yhi downward unless down is set.
    for (int c = 0; c < pw; ++c) col[static_cast<size_t>(c)] = nearest(xv, f.xlo + (c + 0.5) / pw * (f.xhi - f.xlo));
    for (int r = 0; r < ph; ++r) {
        const double down = (r + 0.5) / ph * (f.yhi - f.ylo);
        row[static_cast<size_t>(r)] = nearest(yv, f.down ? f.ylo + down : f.yhi - down);
    }
    const size_t nx = xv.size(), ny = yv.size();
    std::vector<float> pixels(static_cast<size_t>(pw) * static_cast<size_t>(ph));
    for (int r = 0; r < ph; ++r)
        for (int c = 0; c < pw; ++c) {
            const size_t i = row[static_cast<size_t>(r)], j = col[static_cast<size_t>(c)];
            // Longitude-first data are indexed lon-major, so cell (i, j) is at j*ny+i; otherwise
            // it is at i*nx+j.
            pixels[static_cast<size_t>(r) * static_cast<size_t>(pw) + static_cast<size_t>(c)] =
                swapped ? slab.values[j * ny + i] : slab.values[i * nx + j];
        }
    {
        // The colours are painted on a canvas the size of the plot area, then copied into the
        // clipped plot area of the picture.
        Canvas area(pw, ph);
        paint_raster(area, pixels, pw, ph, pal, lo, hi, true, Rgba{0, 0, 0, 0});
        cairo_t* cr = canvas.cr();
        cairo_save(cr);
        cairo_rectangle(cr, f.x, f.y, pw, ph);
        cairo_clip(cr);
        // The area's own transparent pixels stay transparent in the picture.
        cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
        cairo_set_source_surface(cr, area.surface(), f.x, f.y);
        cairo_paint(cr);
        cairo_restore(cr);
    }
    // Coastlines are drawn only over real degrees, never over axes replaced by indices.
    if (geo && !xi.indices && !yi.indices) {
        cairo_t* cr = canvas.cr();
        cairo_save(cr);
        cairo_rectangle(cr, f.x, f.y, pw, ph);
        cairo_clip(cr);
        const double xlo = f.xlo, xhi = f.xhi;
        draw_coastlines(
            canvas,
            [&f, xlo, xhi](double lon, double lat, double& x, double& y) {
                while (lon < xlo) lon += 360;
                while (lon > xhi && lon - 360 >= xlo - 1e-9) lon -= 360;
                // Before this, a longitude is shifted by 360 into the frame: in a 0..360 frame, a
                // coast at -90 is drawn at 270. It is moved down only while it stays within the
                // frame's low end.
                x = f.px(lon);
                y = f.py(lat);
                return true;
            },
            Rgba{30, 30, 30, 255}, 0.8);
        cairo_restore(cr);
    }
    // The frame is drawn after the raster and coastlines, so the border and ticks lie over them.
    draw_frame(canvas, f, slab, xi, &yi, caption_of(yi));
    draw_colour_bar(canvas, f.x + f.w + 20, f.y + 16, 16, std::max(10.0, f.h - 16), pal, lo, hi, slab.units);
    return canvas.png();
}

std::string line_png(const Slab& slab, const PictureOptions& o) {
    if (slab.axes.size() != 1) throw InternalErr(__FILE__, __LINE__, "A line of a slab without one axis.");
    Canvas canvas(o.width, o.height);
    background(canvas);
    const Axis& xa = slab.axes[0];
    Frame f;
    extent(xa.values, f.xlo, f.xhi);
    // Unlike the map, the x range ends exactly at the first and last values. A single value keeps
    // extent's half-unit margin on each side.
    if (xa.values.size() > 1) {
        f.xlo = std::min(xa.values.front(), xa.values.back());
        f.xhi = std::max(xa.values.front(), xa.values.back());
    }
    double lo = o.lo, hi = o.hi;
    if (!o.has_range) {
        if (!value_range(slab.values, lo, hi)) lo = 0, hi = 1;
        // Only a range taken from the data is padded, 5% at each end, or by 0.5 when it is flat;
        // an explicit range is kept exactly.
        const double pad = hi > lo ? (hi - lo) * 0.05 : 0.5;
        lo -= pad;
        hi += pad;
    }
    f.ylo = lo;
    f.yhi = hi;
    f.x = 80;
    f.y = 40;
    f.w = std::max(10.0, o.width - f.x - 30);
    f.h = std::max(10.0, o.height - f.y - 50);
    cairo_t* cr = canvas.cr();
    cairo_save(cr);
    cairo_rectangle(cr, f.x, f.y, f.w, f.h);
    cairo_clip(cr);
    cairo_new_path(cr);
    bool pen = false;
    // Stops at the shorter of values and coordinates. A NaN lifts the pen, so a missing value
    // breaks the line.
    for (size_t k = 0; k < slab.values.size() && k < xa.values.size(); ++k) {
        const double v = slab.values[k];
        if (std::isnan(v)) {
            pen = false;
            continue;
        }
        const double x = f.px(xa.values[k]), y = f.py(v);
        if (pen)
            cairo_line_to(cr, x, y);
        else
            cairo_move_to(cr, x, y);
        // A value alone between missing ones shows as a dot.
        const bool alone = !pen && (k + 1 >= slab.values.size() || std::isnan(slab.values[k + 1]));
        if (alone) cairo_arc(cr, x, y, 1.5, 0, 2 * M_PI);
        pen = true;
    }
    // The line takes one colour, viridis at 0.3, whatever palette the options name.
    const Rgba c = palette("viridis").at(0.3);
    cairo_set_source_rgb(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0);
    cairo_set_line_width(cr, 1.5);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    cairo_stroke(cr);
    cairo_restore(cr);
    const std::string y_caption = slab.name + (slab.units.empty() ? "" : " (" + slab.units + ")");
    draw_frame(canvas, f, slab, xa, nullptr, y_caption);
    return canvas.png();
}

}  // namespace maps
}  // namespace zezavu_server
