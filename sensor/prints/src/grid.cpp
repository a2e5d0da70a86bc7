// Image helpers of the print generator.
#include "grid.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace vuroprints
{

// Samples, creates and smooths float images stored row by row. smooth_noise() draws a coarse
// lattice of random values and stretches it to full size, while gaussian_blur() smooths a grid in
// place. Both work one axis at a time through a temporary buffer, which costs far fewer reads per
// pixel than a full two-dimensional kernel.
float sample_bilinear(const float *v, int w, int h, float x, float y, float outside)
{
    // Written as a negated test so that a NaN coordinate also returns the outside value.
    if (!(x >= 0.0f && y >= 0.0f && x <= w - 1.0f && y <= h - 1.0f))
        return outside;
    // Stopping at w - 2 keeps the right neighbour inside on the last column: with w = 5 and x = 4,
    // x0 is 3 and fx is 1, which selects p[1]. Both sides must therefore be at least 2.
    int x0 = std::min(static_cast<int>(x), w - 2), y0 = std::min(static_cast<int>(y), h - 2);
    float fx = x - x0, fy = y - y0;
    const float *p = v + static_cast<size_t>(y0) * w + x0;
    float top = p[0] + fx * (p[1] - p[0]);
    float bottom = p[w] + fx * (p[w + 1] - p[w]);
    return top + fy * (bottom - top);
}

namespace
{

// Catmull-Rom weights for a fraction t.
void cubic_weights(float t, float wt[4])
{
    // The weights sum to 1 for every t, so a constant lattice stays constant. At t = 0.5 they are
    // -0.0625, 0.5625, 0.5625 and -0.0625.
    float t2 = t * t, t3 = t2 * t;
    wt[0] = 0.5f * (-t3 + 2 * t2 - t);
    wt[1] = 0.5f * (3 * t3 - 5 * t2 + 2);
    wt[2] = 0.5f * (-3 * t3 + 4 * t2 + t);
    wt[3] = 0.5f * (t3 - t2);
}

} // namespace

Grid smooth_noise(Rng &rng, int w, int h, int gx, int gy)
{
    // Lattice with one extra node on every side for the cubic support.
    const int lw = gx + 3, lh = gy + 3;
    // Values are drawn row by row from the shared generator, so changing the order or the lattice
    // size changes this field and whatever is drawn after it.
    std::vector<float> lat(static_cast<size_t>(lw) * lh);
    for (float &x : lat)
        x = static_cast<float>(rng.normal());
    // Columns first: every lattice row interpolated across the w pixels.
    std::vector<float> rows(static_cast<size_t>(lh) * w);
    const float sx = static_cast<float>(gx) / w, sy = static_cast<float>(gy) / h;
    for (int x = 0; x < w; x++) {
        // Pixel centres map to 0..gx, so ix ends at gx - 1 and the four nodes read end at gx + 2,
        // the last in the row.
        float lx = (x + 0.5f) * sx, wx[4];
        int ix = static_cast<int>(lx);
        cubic_weights(lx - ix, wx);
        for (int j = 0; j < lh; j++) {
            const float *n = &lat[static_cast<size_t>(j) * lw + ix];
            rows[static_cast<size_t>(j) * w + x] =
                wx[0] * n[0] + wx[1] * n[1] + wx[2] * n[2] + wx[3] * n[3];
        }
    }
    Grid out(w, h);
    for (int y = 0; y < h; y++) {
        float ly = (y + 0.5f) * sy, wy[4];
        int iy = static_cast<int>(ly);
        cubic_weights(ly - iy, wy);
        const float *r0 = &rows[static_cast<size_t>(iy) * w];
        for (int x = 0; x < w; x++)
            out.at(x, y) =
                wy[0] * r0[x] + wy[1] * r0[x + w] + wy[2] * r0[x + 2 * w] + wy[3] * r0[x + 3 * w];
    }
    return out;
}

namespace
{

// One row (or column, with stride) of a separable blur: clamped at the ends,
// plain in the middle.
void blur_line(const float *in, float *out, int n, int stride, const std::vector<float> &k, int r)
{
    for (int i = 0; i < n; i++) {
        float s = 0;
        // Here the whole kernel fits, so no index needs clamping; nearer the ends the edge value
        // is repeated instead.
        if (i >= r && i + r < n) {
            const float *p = in + static_cast<std::ptrdiff_t>(i - r) * stride;
            for (int j = 0; j <= 2 * r; j++)
                s += k[j] * p[static_cast<std::ptrdiff_t>(j) * stride];
        } else {
            for (int j = -r; j <= r; j++)
                s += k[j + r] *
                     in[static_cast<std::ptrdiff_t>(std::clamp(i + j, 0, n - 1)) * stride];
        }
        out[static_cast<std::ptrdiff_t>(i) * stride] = s;
    }
}

} // namespace

void gaussian_blur(Grid &g, float sigma)
{
    if (sigma <= 0.0f || g.w == 0)
        return;
    const int r = std::max(1, static_cast<int>(std::ceil(3.0f * sigma)));
    std::vector<float> k(2 * r + 1);
    float sum = 0;
    for (int i = -r; i <= r; i++)
        sum += k[i + r] = std::exp(-0.5f * i * i / (sigma * sigma));
    // Dividing by the sum keeps flat areas at their level.
    for (float &x : k)
        x /= sum;
    // blur_line() still reads inputs after writing outputs, so each pass needs separate buffers:
    // rows go into tmp, columns back into g.
    std::vector<float> tmp(g.v.size());
    for (int y = 0; y < g.h; y++)
        blur_line(&g.v[static_cast<size_t>(y) * g.w], &tmp[static_cast<size_t>(y) * g.w], g.w, 1, k,
                  r);
    for (int x = 0; x < g.w; x++)
        blur_line(&tmp[static_cast<size_t>(x)], &g.v[static_cast<size_t>(x)], g.h, g.w, k, r);
}

} // namespace vuroprints
