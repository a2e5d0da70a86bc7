// The steps that make a synthetic master print, one unit each: finger shape
// (silhouette, class and singular points, ridge-period map), orientation
// field, and ridge growth.
#ifndef VUROPRINTS_MASTER_PARTS_H
#define VUROPRINTS_MASTER_PARTS_H

#include <utility>
#include <vector>

#include "grid.h"
#include "vuroprints/prints.h"

namespace vuroprints
{

// Size of a synthetic master print, pixels at 500 dpi (14.6 x 18.7 mm).
constexpr int kMasterWidth = 288;
constexpr int kMasterHeight = 368;

using Point = std::pair<float, float>;

struct FingerShape {
    FingerClass cls = FingerClass::Arch;
    std::vector<Point> cores;
    std::vector<Point> deltas;
    Point centre; // usual centre of a press
    Grid mask;    // silhouette, 0..1 with a soft border
};

FingerShape make_finger_shape(Rng &rng, int w, int h);

// Ridge direction in radians (image axes: x right, y down), any multiple of pi.
Grid make_orientation(Rng &rng, const FingerShape &shape, int w, int h);

// Ridge period in pixels (about 9 at 500 dpi).
Grid make_period_map(Rng &rng, const FingerShape &shape, int w, int h);

// Ridges grown from a few random seeds by iterative space-variant Gabor
// filtering over the finger (mask above 0); returns a field in about -1..1,
// ridges positive, 0 off the finger.
Grid grow_ridges(Rng &rng, const Grid &orientation, const Grid &period, const Grid &mask);

// Skin texture (rough ridge edges, pores) and creases, added to a grown field.
void add_skin_texture(Rng &rng, Grid &field);
void add_creases(Rng &rng, Grid &field);

} // namespace vuroprints

#endif
