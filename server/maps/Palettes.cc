// The colour scales, each a few anchor colours interpolated into a table of
// 256 once, when first asked for; a pixel then costs one look-up.
#include "maps/Palettes.h"

#include <zezavu.h>

#include <cmath>

namespace zezavu_server {
namespace maps {

namespace {

using Anchors = std::vector<std::array<uint8_t, 3>>;

// Viridis as the page draws it (scales.js), so that the server's images and
// the page's maps agree.
const Anchors kViridis = {{68, 1, 84},    {72, 36, 117},  {65, 68, 135},  {53, 95, 141},
                          {42, 120, 142}, {33, 145, 140}, {34, 168, 132}, {68, 191, 112},
                          {122, 209, 81}, {189, 223, 38}, {253, 231, 37}};
const Anchors kMagma = {{0, 0, 4},      {24, 15, 61},   {68, 15, 118},  {114, 31, 129}, {158, 47, 127},
                        {205, 64, 113}, {241, 96, 93},  {253, 150, 104}, {252, 253, 191}};
const Anchors kCividis = {{0, 34, 78},     {18, 53, 112},   {59, 73, 108},   {87, 93, 109},  {112, 113, 115},
                          {138, 134, 120}, {165, 156, 116}, {195, 179, 105}, {254, 232, 56}};
const Anchors kThermal = {{4, 35, 51},    {31, 47, 124},  {84, 62, 142},  {128, 80, 139}, {173, 96, 123},
                          {215, 115, 92}, {243, 147, 56}, {251, 189, 45}, {232, 250, 91}};
const Anchors kBalance = {{24, 28, 67},    {12, 94, 190},  {117, 170, 190}, {241, 236, 235},
                          {208, 139, 115}, {167, 44, 59},  {60, 9, 18}};
// Two anchors is the fewest the Palette constructor takes: one segment from black to white.
const Anchors kGray = {{0, 0, 0}, {255, 255, 255}};

struct Known {
    const char* name;
    const Anchors* anchors;
};

// palette_names follows this order, so viridis, the default, must stay first.
const Known kKnown[] = {{"viridis", &kViridis}, {"magma", &kMagma},     {"cividis", &kCividis},
                        {"thermal", &kThermal}, {"balance", &kBalance}, {"gray", &kGray}};

}  // namespace

// A function-local static is built once, and its start is thread-safe in C++11.
const std::vector<std::string>& palette_names() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> v;
        for (const Known& k : kKnown) v.push_back(k.name);
        return v;
    }();
    return names;
}

// Table entry k sits at x = k/255*(n-1) along the anchors. The segment index is capped at n-2, so
// k=255 blends the last pair with f=1. With 11 anchors, k=128 gives x≈5.02, i=5, f≈0.02.
Palette::Palette(std::string name, const Anchors& anchors) : d_name(std::move(name)) {
    const size_t n = anchors.size();
    for (int k = 0; k < 256; ++k) {
        const double x = k / 255.0 * static_cast<double>(n - 1);
        const size_t i = std::min(static_cast<size_t>(x), n - 2);
        const double f = x - static_cast<double>(i);
        Rgba& c = d_table[static_cast<size_t>(k)];
        auto mix = [&](int j) {
            // The uint8_t channels promote to int, so a falling channel's difference is negative.
            // lround rounds to the nearest value.
            return static_cast<uint8_t>(std::lround(anchors[i][j] + (anchors[i + 1][j] - anchors[i][j]) * f));
        };
        c = Rgba{mix(0), mix(1), mix(2), 255};
    }
}

Rgba Palette::at(double t) const {
    if (std::isnan(t)) return Rgba{0, 0, 0, 0};
    if (t < 0) t = 0;
    if (t > 1) t = 1;
    // t is rounded onto the 256 entries: t=0.5 gives 127.5, which lround takes to entry 128.
    return d_table[static_cast<size_t>(std::lround(t * 255))];
}

const Palette& palette(const std::string& name) {
    // Built once, on first use, by whichever thread comes first.
    static const std::vector<Palette> all = [] {
        std::vector<Palette> v;
        for (const Known& k : kKnown) v.emplace_back(k.name, *k.anchors);
        return v;
    }();
    // A linear search, over a handful of entries, by exact and case-sensitive name.
    for (const Palette& p : all)
        if (p.name() == name) return p;
    std::string known;
    for (const std::string& n : palette_names()) known += (known.empty() ? "" : ", ") + n;
    throw zezavu::Error(zezavu::malformed_expression,
                        "Unknown palette '" + name + "': give palette= one of " + known + ".");
}

}  // namespace maps
}  // namespace zezavu_server
