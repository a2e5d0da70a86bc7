// Small image helpers of the print generator: float grids, smooth random
// fields, bilinear sampling and separable Gaussian blur.
#ifndef VUROPRINTS_GRID_H
#define VUROPRINTS_GRID_H

#include <vector>

#include "random.h"

namespace vuroprints
{

struct Grid {
    int w = 0, h = 0;
    std::vector<float> v;

    Grid() = default;
    Grid(int width, int height, float fill = 0.0f)
        : w(width), h(height), v(static_cast<size_t>(width) * height, fill)
    {
    }
    float &at(int x, int y) { return v[static_cast<size_t>(y) * w + x]; }
    float at(int x, int y) const { return v[static_cast<size_t>(y) * w + x]; }
};

// Bilinear sample of a w x h array; `outside` beyond the border.
float sample_bilinear(const float *v, int w, int h, float x, float y, float outside);

// A smooth random field of unit standard deviation: normal values on a
// (gx x gy) lattice spread over w x h pixels, interpolated bicubically.
Grid smooth_noise(Rng &rng, int w, int h, int gx, int gy);

// In-place separable Gaussian blur (edges clamped).
void gaussian_blur(Grid &g, float sigma);

} // namespace vuroprints

#endif
