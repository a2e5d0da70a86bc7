/*
 * Walks a grid of samples over the probe window, rotates each one onto the master, drops those off
 * the finger and counts how many of the rest fall inside an enrolled window. Each window is first
 * turned into a frame, so its sine and cosine are computed once, not per sample. The resulting
 * share can then be sorted into a report band.
 */
#include "coverage.h"

#include <algorithm>
#include <cmath>

namespace
{

constexpr float kDegToRad = 3.14159265f / 180.0f;
constexpr int kStep = 2;            /* every second window pixel is enough for a share */
constexpr float kFingerMask = 0.5f; /* silhouette value counted as finger */

struct Frame {
    float cx, cy, c, s, half_w, half_h;
};

Frame frame_of(const Window &w, int width, int height)
{
    float a = w.angle_deg * kDegToRad;
    return {w.cx, w.cy, std::cos(a), std::sin(a), width / 2.0f, height / 2.0f};
}

/* Window pixel (u, v) -> master point, as the simulator places a press. */
void to_master(const Frame &f, int u, int v, float &x, float &y)
{
    // The half pixel takes the pixel's centre: with width 4, u = 0..3 gives -1.5..1.5, symmetric
    // about the window centre.
    float du = u + 0.5f - f.half_w, dv = v + 0.5f - f.half_h;
    x = f.cx + f.c * du - f.s * dv;
    y = f.cy + f.s * du + f.c * dv;
}

bool inside(const Frame &f, float x, float y)
{
    float px = x - f.cx, py = y - f.cy;
    // Applies the inverse of the rotation in to_master, so the test becomes a plain box check in
    // window axes.
    float du = f.c * px + f.s * py, dv = -f.s * px + f.c * py;
    return std::fabs(du) < f.half_w && std::fabs(dv) < f.half_h;
}

bool on_finger(const vuroprints::Master &m, float x, float y)
{
    // Floor before the cast, since int(-0.5) is 0 and would pass as column 0.
    int ix = int(std::floor(x)), iy = int(std::floor(y));
    if (ix < 0 || iy < 0 || ix >= m.width || iy >= m.height)
        return false;
    return m.mask[std::size_t(iy) * m.width + ix] >= kFingerMask;
}

} // namespace

Window window_of(const vuroprints::Impression &imp)
{
    return {imp.centre_x, imp.centre_y, imp.angle_deg};
}

double coverage(const vuroprints::Master &m, int width, int height, const Window &probe,
                const std::vector<Window> &enrolled, double *best_single)
{
    Frame p = frame_of(probe, width, height);
    std::vector<Frame> e;
    for (const Window &w : enrolled)
        e.push_back(frame_of(w, width, height));
    long finger = 0, covered = 0;
    std::vector<long> each(e.size(), 0);
    for (int v = 0; v < height; v += kStep)
        for (int u = 0; u < width; u += kStep) {
            float x, y;
            to_master(p, u, v, x, y);
            if (!on_finger(m, x, y))
                continue;
            finger++;
            bool any = false;
            // No early exit on a hit: each[i] needs every window's own tally.
            for (std::size_t i = 0; i < e.size(); i++)
                if (inside(e[i], x, y)) {
                    each[i]++;
                    any = true;
                }
            covered += any ? 1 : 0;
        }
    if (best_single) {
        long most = each.empty() ? 0 : *std::max_element(each.begin(), each.end());
        *best_single = finger ? double(most) / double(finger) : 0.0;
    }
    return finger ? double(covered) / double(finger) : 0.0;
}

int coverage_band(double c)
{
    // Lower bounds are inclusive, so 0.7 gives band 2.
    return c < 0.5 ? 0 : c < 0.7 ? 1 : c < 0.9 ? 2 : 3;
}

const char *coverage_band_name(int band)
{
    static const char *const names[kCoverageBands] = {"< 0.5", "0.5-0.7", "0.7-0.9", ">= 0.9"};
    return band >= 0 && band < kCoverageBands ? names[band] : "?";
}
