// Colour scales for maps drawn on the server: a small documented set of
// perceptual scales, each looked up by name, sampled from a value's place
// between the ends of a range.
//
//   viridis   blue-purple to yellow; the default (the page draws with it too)
//   magma     black through purple and orange to pale yellow
//   cividis   blue to yellow, read alike by people with colour-vision deficiency
//   thermal   dark blue through purple and orange to yellow, for temperatures
//   balance   blue through white to red: diverging, for anomalies around a middle
//   gray      black to white
#ifndef ZEZAVU_SERVER_MAPS_PALETTES_H
#define ZEZAVU_SERVER_MAPS_PALETTES_H

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace zezavu_server {
namespace maps {

struct Rgba {
    uint8_t r, g, b, a;
};

inline bool operator==(const Rgba& x, const Rgba& y) { return x.r == y.r && x.g == y.g && x.b == y.b && x.a == y.a; }

// The names palette() knows, the default (viridis) first.
const std::vector<std::string>& palette_names();

class Palette {
public:
    // anchors: colours at evenly spaced places from 0 to 1 (two at least).
    Palette(std::string name, const std::vector<std::array<uint8_t, 3>>& anchors);

    // The colour at t, a place in [0, 1] (clamped); transparent for NaN.
    Rgba at(double t) const;
    const std::string& name() const { return d_name; }

private:
    std::string d_name;
    std::array<Rgba, 256> d_table;
};

// The palette of that name. Throws zezavu::Error (malformed_expression)
// naming the known names for an unknown one.
const Palette& palette(const std::string& name);

}  // namespace maps
}  // namespace zezavu_server

#endif  // ZEZAVU_SERVER_MAPS_PALETTES_H
