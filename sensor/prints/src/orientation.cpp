// Orientation field of a synthetic finger: the zero-pole model (each core
// turns the ridge direction by half the angle around it, each delta by minus
// half) with a per-singularity correction of that angle (a random piecewise
// linear map, so that no two fingers of a class flow alike), a smooth bump for
// arches, and a low-frequency perturbation everywhere.
#include <cmath>

#include "master_parts.h"

namespace vuroprints
{

namespace
{

constexpr float kPi = 3.14159265f;
constexpr int kKnots = 8;

// Corrected angle around one singular point: arg(z - p) measured in a frame
// stretched by `stretch`, then moved through a random monotone map.
struct Singular {
    float x, y, sign, stretch, rot, cosr, sinr;
    float knot[kKnots + 1]; // corrected angles at -pi + 2 pi i / kKnots

    float angle(float px, float py) const
    {
        float dx = px - x, dy = py - y;
        float u = (dx * cosr + dy * sinr) * stretch, v = -dx * sinr + dy * cosr;
        float a = std::atan2(v, u) + kPi; // 0 .. 2 pi in the turned frame
        float t = a / (2 * kPi) * kKnots;
        int i = static_cast<int>(t);
        if (i >= kKnots)
            i = kKnots - 1;
        float f = t - i;
        return knot[i] + f * (knot[i + 1] - knot[i]) + rot;
    }
};

Singular make_singular(Rng &rng, const Point &p, float sign, float irregularity)
{
    Singular s{};
    s.x = p.first;
    s.y = p.second;
    s.sign = sign;
    s.stretch = static_cast<float>(std::exp(rng.normal(0, 0.12 * irregularity)));
    float rot = static_cast<float>(rng.normal(0, 0.25));
    s.rot = rot;
    s.cosr = std::cos(rot);
    s.sinr = std::sin(rot);
    const float step = 2 * kPi / kKnots;
    for (int i = 0; i < kKnots; i++)
        s.knot[i] = -kPi + i * step + static_cast<float>(rng.normal(0, 0.16 * irregularity));
    s.knot[kKnots] = s.knot[0] + 2 * kPi; // periodic: one full turn
    return s;
}

// Arches: ridges cross the finger with a bump in the middle.
float arch_angle(float amp, float cx, float cy, float w, float x, float y)
{
    float dy = (y - cy) / 110.0f;
    return std::atan(amp * std::sin(2 * kPi * (x - cx) / w) * std::exp(-dy * dy));
}

} // namespace

Grid make_orientation(Rng &rng, const FingerShape &shape, int w, int h)
{
    const float irregularity = shape.cls == FingerClass::Whorl ? 1.6f : 1.0f;
    std::vector<Singular> sing;
    for (const Point &c : shape.cores)
        sing.push_back(make_singular(rng, c, 1.0f, irregularity));
    for (const Point &d : shape.deltas)
        sing.push_back(make_singular(rng, d, -1.0f, 1.0f));
    const float amp = static_cast<float>(rng.uniform(0.45, 0.9));
    const float acx = shape.centre.first, acy = shape.centre.second + 20.0f;
    Grid noise = smooth_noise(rng, w, h, 5, 6);
    const float noise_amp = static_cast<float>(rng.uniform(0.06, 0.12));

    Grid th(w, h);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            float t = 0;
            if (sing.empty())
                t = arch_angle(amp, acx, acy, static_cast<float>(w), x + 0.0f, y + 0.0f);
            for (const Singular &s : sing)
                t += 0.5f * s.sign * s.angle(x + 0.0f, y + 0.0f);
            th.at(x, y) = t + noise_amp * noise.at(x, y);
        }
    return th;
}

} // namespace vuroprints
