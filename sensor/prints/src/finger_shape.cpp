// Finger silhouette, pattern class with its singular points, and the
// ridge-period map of a synthetic finger.
#include <algorithm>
#include <cmath>

#include "master_parts.h"

namespace vuroprints
{

namespace
{

// Natural frequencies of the classes (arch, tented arch, left loop, right loop, whorl).
const double kClassShare[] = {0.037, 0.029, 0.338, 0.317, 0.279};
const FingerClass kClasses[] = {FingerClass::Arch, FingerClass::TentedArch, FingerClass::LeftLoop,
                                FingerClass::RightLoop, FingerClass::Whorl};

FingerClass pick_class(Rng &rng)
{
    double r = rng.uniform();
    for (int i = 0; i < 4; i++) {
        if (r < kClassShare[i])
            return kClasses[i];
        r -= kClassShare[i];
    }
    return FingerClass::Whorl;
}

// Fingertip: a half ellipse on top of a rectangle, with a soft border.
Grid silhouette(Rng &rng, int w, int h)
{
    const float cx = w / 2.0f + static_cast<float>(rng.normal(0, 4));
    const float a = static_cast<float>(rng.uniform(0.40, 0.47) * w);
    const float b = static_cast<float>(rng.uniform(0.30, 0.38) * h);
    const float cy = 10.0f + b;
    Grid m(w, h);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            float dx = (x - cx) / a, dy = y < cy ? (y - cy) / b : 0.0f;
            float r = std::sqrt(dx * dx + dy * dy); // 1 on the border
            m.at(x, y) = std::clamp((1.0f - r) * a / 6.0f, 0.0f, 1.0f);
        }
    return m;
}

void place_singularities(Rng &rng, FingerShape &s, float cx, float cy)
{
    auto side = [&](double lo, double hi) { return static_cast<float>(rng.uniform(lo, hi)); };
    switch (s.cls) {
    case FingerClass::Arch:
    case FingerClass::Real:
        break;
    case FingerClass::TentedArch:
        s.cores.push_back({cx, cy});
        s.deltas.push_back({cx + static_cast<float>(rng.normal(0, 6)), cy + side(45, 80)});
        break;
    case FingerClass::LeftLoop:
        s.cores.push_back({cx, cy});
        s.deltas.push_back({cx + side(65, 110), cy + side(80, 140)});
        break;
    case FingerClass::RightLoop:
        s.cores.push_back({cx, cy});
        s.deltas.push_back({cx - side(65, 110), cy + side(80, 140)});
        break;
    case FingerClass::Whorl: {
        // Two cores at a random distance and slant: from a round centre to an
        // elongated, spiralling one.
        float sep = side(8, 46), ang = static_cast<float>(rng.normal(1.5708, 0.6));
        float ox = 0.5f * sep * std::cos(ang), oy = 0.5f * sep * std::sin(ang);
        s.cores.push_back({cx - ox, cy - oy});
        s.cores.push_back({cx + ox, cy + oy});
        s.deltas.push_back({cx - side(75, 120), cy + side(85, 150)});
        s.deltas.push_back({cx + side(75, 120), cy + side(85, 150)});
        break;
    }
    }
}

} // namespace

FingerShape make_finger_shape(Rng &rng, int w, int h)
{
    FingerShape s;
    s.mask = silhouette(rng, w, h);
    s.cls = pick_class(rng);
    const float cx = w / 2.0f + static_cast<float>(rng.normal(0, 10));
    const float cy = 0.42f * h + static_cast<float>(rng.normal(0, 14));
    place_singularities(rng, s, cx, cy);
    s.centre = {cx, cy + 12.0f};
    return s;
}

Grid make_period_map(Rng &rng, const FingerShape &shape, int w, int h)
{
    const float base = static_cast<float>(rng.uniform(7.8, 9.4));
    Grid noise = smooth_noise(rng, w, h, 4, 5), fine = smooth_noise(rng, w, h, 9, 11);
    float ytop = 0.45f * h, ybot = 0.75f * h;
    for (const Point &c : shape.cores)
        ytop = std::min(ytop, c.second);
    for (const Point &d : shape.deltas)
        ybot = std::max(ybot, d.second);
    Grid p(w, h);
    for (int y = 0; y < h; y++) {
        // Wider ridges above the highest core and below the lowest delta.
        float above = 1.1f / (1.0f + std::exp((y - (ytop - 30.0f)) / 15.0f));
        float below = 0.9f / (1.0f + std::exp(-(y - (ybot + 20.0f)) / 15.0f));
        for (int x = 0; x < w; x++)
            p.at(x, y) = std::clamp(
                base + above + below + 0.35f * noise.at(x, y) + 0.6f * fine.at(x, y), 6.0f, 14.0f);
    }
    return p;
}

} // namespace vuroprints
