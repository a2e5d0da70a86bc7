// Skin of a synthetic finger beyond its ridge flow: rough ridge edges, sweat
// pores and creases. Part of the master, so they stay in place from press to
// press; whether a pore or a thin spot shows depends on the press.
#include <algorithm>
#include <cmath>

#include "master_parts.h"

namespace vuroprints
{

namespace
{

// Skin texture of synthetic fingers.
constexpr float kEdgeWiggle = 0.15f;
constexpr int kPoreArea = 220; // pixels of skin per pore tried
constexpr float kPoreCrest = 0.8f;
constexpr float kPoreDepth = 1.1f;
constexpr float kPoreSigma = 0.9f;
constexpr double kCreaseShare = 0.4; // of fingers with creases
constexpr int kMaxCreases = 3;

// Distance of (x, y) from the segment a-b.
float segment_distance(float x, float y, float ax, float ay, float bx, float by)
{
    const float dx = bx - ax, dy = by - ay;
    float t = ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy);
    t = std::clamp(t, 0.0f, 1.0f);
    const float ex = x - (ax + t * dx), ey = y - (ay + t * dy);
    return std::sqrt(ex * ex + ey * ey);
}

} // namespace

// What makes the skin of one finger its own beyond the ridge flow: ridge edges
// that wiggle, and sweat pores on the ridge crests (both show or vanish with
// the ridge thickness of a press, and stay in place from press to press).
void add_skin_texture(Rng &rng, Grid &field)
{
    Grid wiggle = smooth_noise(rng, field.w, field.h, field.w / 3, field.h / 3);
    for (size_t i = 0; i < field.v.size(); i++)
        if (field.v[i] != 0.0f)
            field.v[i] += kEdgeWiggle * wiggle.v[i];
    const int pores = field.w * field.h / kPoreArea;
    for (int n = 0; n < pores; n++) {
        const int cx = 2 + rng.below(field.w - 4), cy = 2 + rng.below(field.h - 4);
        if (field.at(cx, cy) < kPoreCrest)
            continue;
        for (int dy = -2; dy <= 2; dy++)
            for (int dx = -2; dx <= 2; dx++)
                field.at(cx + dx, cy + dy) -=
                    kPoreDepth * std::exp(-0.5f * (dx * dx + dy * dy) / (kPoreSigma * kPoreSigma));
    }
}

// Creases: thin lines of skin that never touch the sensor, across the ridges.
void add_creases(Rng &rng, Grid &field)
{
    const int n = rng.uniform() < kCreaseShare ? 1 + rng.below(kMaxCreases) : 0;
    for (int i = 0; i < n; i++) {
        const float cx = static_cast<float>(rng.uniform(0.2, 0.8) * field.w);
        const float cy = static_cast<float>(rng.uniform(0.25, 0.85) * field.h);
        const float a = static_cast<float>(rng.uniform(0, 3.14159265));
        const float half = static_cast<float>(rng.uniform(15, 55));
        const float width = static_cast<float>(rng.uniform(0.8, 1.8));
        const float ax = cx - half * std::cos(a), ay = cy - half * std::sin(a);
        const float bx = cx + half * std::cos(a), by = cy + half * std::sin(a);
        const int x0 = std::max(0, static_cast<int>(std::min(ax, bx) - 6));
        const int x1 = std::min(field.w - 1, static_cast<int>(std::max(ax, bx) + 6));
        const int y0 = std::max(0, static_cast<int>(std::min(ay, by) - 6));
        const int y1 = std::min(field.h - 1, static_cast<int>(std::max(ay, by) + 6));
        for (int y = y0; y <= y1; y++)
            for (int x = x0; x <= x1; x++) {
                const float d = segment_distance(x + 0.0f, y + 0.0f, ax, ay, bx, by);
                const float c = std::exp(-0.5f * d * d / (width * width));
                float &v = field.at(x, y);
                if (v != 0.0f)
                    v = v * (1.0f - c) - c;
            }
    }
}

} // namespace vuroprints
