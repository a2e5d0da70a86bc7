// Minutiae of a master print, to check the generator: the ridge field is
// smoothed (pores and rough ridge edges are not minutiae; an extractor's
// enhancement removes them too), binarised and thinned (Zhang-Suen), and every skeleton pixel with
// one neighbour branch is a ridge ending, with three a bifurcation (crossing number). Only the
// finger's inside counts, away from its border.
#include <cmath>
#include <vector>

#include "grid.h"
#include "vuroprints/prints.h"

namespace vuroprints
{

namespace
{

constexpr float kInside = 0.99f; // mask level of full contact
constexpr int kMargin = 12;      // pixels kept away from the border of the finger
constexpr double kPixelsPerMm = 500.0 / 25.4;
constexpr float kSmoothing = 1.5f; // pixels

// Neighbours P2..P9 clockwise from north.
const int kDx[8] = {0, 1, 1, 1, 0, -1, -1, -1};
const int kDy[8] = {-1, -1, 0, 1, 1, 1, 0, -1};

void neighbours(const std::vector<unsigned char> &b, int w, int x, int y, int p[8])
{
    for (int i = 0; i < 8; i++)
        p[i] = b[static_cast<size_t>(y + kDy[i]) * w + x + kDx[i]];
}

int transitions(const int p[8])
{
    int t = 0;
    for (int i = 0; i < 8; i++)
        t += p[i] == 0 && p[(i + 1) % 8] == 1;
    return t;
}

bool thin_step(std::vector<unsigned char> &b, int w, int h, int phase)
{
    std::vector<size_t> clear;
    for (int y = 1; y < h - 1; y++)
        for (int x = 1; x < w - 1; x++) {
            if (b[static_cast<size_t>(y) * w + x] == 0)
                continue;
            int p[8];
            neighbours(b, w, x, y, p);
            int n = 0;
            for (int v : p)
                n += v;
            if (n < 2 || n > 6 || transitions(p) != 1)
                continue;
            bool a = phase == 0 ? p[0] * p[2] * p[4] == 0 : p[0] * p[2] * p[6] == 0;
            bool c = phase == 0 ? p[2] * p[4] * p[6] == 0 : p[0] * p[4] * p[6] == 0;
            if (a && c)
                clear.push_back(static_cast<size_t>(y) * w + x);
        }
    for (size_t i : clear)
        b[i] = 0;
    return !clear.empty();
}

// Pixels at least kMargin away from where the mask drops below full contact.
std::vector<unsigned char> inner_region(const Master &m)
{
    const int w = m.width, h = m.height;
    std::vector<unsigned char> in(m.mask.size(), 0);
    for (int y = kMargin; y < h - kMargin; y++)
        for (int x = kMargin; x < w - kMargin; x++) {
            bool ok = true;
            for (int d = -kMargin; d <= kMargin && ok; d += kMargin / 2)
                ok = m.mask[static_cast<size_t>(y + d) * w + x] > kInside &&
                     m.mask[static_cast<size_t>(y) * w + x + d] > kInside;
            in[static_cast<size_t>(y) * w + x] = ok;
        }
    return in;
}

} // namespace

MinutiaeCount count_minutiae(const Master &m)
{
    const int w = m.width, h = m.height;
    Grid smooth(w, h);
    smooth.v = m.field;
    gaussian_blur(smooth, kSmoothing);
    std::vector<unsigned char> b(m.field.size());
    for (size_t i = 0; i < b.size(); i++)
        b[i] = smooth.v[i] > 0.0f;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            if (x == 0 || y == 0 || x == w - 1 || y == h - 1)
                b[static_cast<size_t>(y) * w + x] = 0;
    while (thin_step(b, w, h, 0) | thin_step(b, w, h, 1)) {
    }
    std::vector<unsigned char> in = inner_region(m);
    MinutiaeCount c;
    long area = 0;
    for (int y = 1; y < h - 1; y++)
        for (int x = 1; x < w - 1; x++) {
            size_t i = static_cast<size_t>(y) * w + x;
            if (!in[i])
                continue;
            area++;
            if (!b[i])
                continue;
            int p[8];
            neighbours(b, w, x, y, p);
            int cn = 0;
            for (int k = 0; k < 8; k++)
                cn += std::abs(p[k] - p[(k + 1) % 8]);
            cn /= 2;
            c.endings += cn == 1;
            c.bifurcations += cn == 3;
        }
    c.area_mm2 = area / (kPixelsPerMm * kPixelsPerMm);
    return c;
}

} // namespace vuroprints
