// One press of a finger on a sensor: where the window lands (shift and
// rotation), how the skin stretches (a rigid contact region with a smooth
// brake towards the free skin around it), ridge thickness, pressure and dry
// skin, and the sensor's rendering and noise.
#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "grid.h"
#include "vuroprints/prints.h"

namespace vuroprints
{

namespace
{

constexpr double kPixelsPerMm = 500.0 / 25.4;
constexpr float kDegToRad = 3.14159265f / 180.0f;

// Window centre in master pixels, with the cosine and sine of the window's rotation.
struct Pose {
    float cx, cy, cosa, sina;
};

// (ccx, ccy) is the middle of the rigid contact region and r0 its radius; the shift (dx, dy) and
// the turn (cosd, sind) are the movement approached far outside it, and k sets how gradually it
// takes hold.
struct Distortion {
    float ccx, ccy, dx, dy, cosd, sind, r0, k;

    // Skin point seen at (x, y) of the pressed finger -> point of the master.
    void apply(float x, float y, float *mx, float *my) const
    {
        float px = x - ccx, py = y - ccy;
        // Dividing by 1.44 makes the region an ellipse 1.2 times as tall as wide: with r0 = 20 it
        // reaches 20 pixels sideways and 24 up or down.
        float r = std::sqrt(px * px + py * py / 1.44f);
        float d = std::max(r - r0, 0.0f);
        // Zero up to r0, so the contact region does not move at all, then rising smoothly towards
        // 1; at d = k it is about 0.39.
        float brake = 1.0f - std::exp(-d * d / (2.0f * k * k));
        // The full turn and shift minus the starting point, that is a displacement, which the
        // brake can then scale.
        float rx = cosd * px - sind * py + dx - px;
        float ry = sind * px + cosd * py + dy - py;
        *mx = x + rx * brake;
        *my = y + ry * brake;
    }
};

// Keeps the window inside the master with a 2-pixel margin: half_extent 96 in size 288 allows 98
// to 190. When the window does not fit, the middle is used, which also keeps std::clamp from
// getting lo above hi.
float clamp_centre(float c, float half_extent, int size)
{
    const float lo = half_extent + 2.0f, hi = size - half_extent - 2.0f;
    return lo < hi ? std::clamp(c, lo, hi) : size / 2.0f;
}

Pose place_window(Rng &rng, const Master &m, const SensorGeometry &g, const Placement &pl)
{
    const float a = static_cast<float>(rng.uniform(-pl.rotation_deg, pl.rotation_deg)) * kDegToRad;
    const double sx = pl.shift_x_mm * kPixelsPerMm, sy = pl.shift_y_mm * kPixelsPerMm;
    // The normal draw is cut at 2.5 standard deviations, so a rare large value cannot throw the
    // window far off.
    const float ox = static_cast<float>(std::clamp(rng.normal(0, sx), -2.5 * sx, 2.5 * sx));
    const float oy = static_cast<float>(std::clamp(rng.normal(0, sy), -2.5 * sy, 2.5 * sy));
    Pose p{m.centre_x + ox, m.centre_y + oy, std::cos(a), std::sin(a)};
    // Half sizes of the upright box around the turned window: a 100 x 200 window turned by 90
    // degrees gives ex = 100 and ey = 50.
    const float ex = std::fabs(p.cosa) * g.width / 2 + std::fabs(p.sina) * g.height / 2;
    const float ey = std::fabs(p.sina) * g.width / 2 + std::fabs(p.cosa) * g.height / 2;
    p.cx = clamp_centre(p.cx, ex, m.width);
    p.cy = clamp_centre(p.cy, ey, m.height);
    return p;
}

Distortion make_distortion(Rng &rng, const Pose &p, const PressSettings &st)
{
    const float da = static_cast<float>(rng.normal(0, st.distortion_deg)) * kDegToRad;
    Distortion d{};
    // Scattered around the window centre after clamping, so place_window has to run first.
    d.ccx = p.cx + static_cast<float>(rng.normal(0, 8));
    d.ccy = p.cy + static_cast<float>(rng.normal(0, 8));
    d.dx = static_cast<float>(rng.normal(0, st.distortion_px));
    d.dy = static_cast<float>(rng.normal(0, st.distortion_px));
    d.cosd = std::cos(da);
    d.sind = std::sin(da);
    d.r0 = static_cast<float>(rng.uniform(15, 35));
    d.k = static_cast<float>(rng.uniform(40, 80));
    return d;
}

// Skin contact per window pixel, 0 (valley, air) .. about 1 (ridge pressed).
Grid contact(Rng &rng, const Master &m, const SensorGeometry &g, const Pose &p,
             const Distortion &dist, const PressSettings &st)
{
    // A ridge threshold for the whole press: a positive t narrows the ridges, a negative one
    // widens them.
    const float t = static_cast<float>(rng.uniform(-st.thickness, st.thickness));
    Grid pressure = smooth_noise(rng, g.width, g.height, 2, 2);
    const float pressure_amp = static_cast<float>(rng.uniform(0.1, 0.3));
    Grid c(g.width, g.height);
    for (int v = 0; v < g.height; v++)
        for (int u = 0; u < g.width; u++) {
            // Offsets are taken from pixel centres, so a width of 4 gives -1.5, -0.5, 0.5 and 1.5,
            // symmetric about the window centre.
            float du = u + 0.5f - g.width / 2.0f, dv = v + 0.5f - g.height / 2.0f;
            float x = p.cx + p.cosa * du - p.sina * dv, y = p.cy + p.sina * du + p.cosa * dv;
            float mx, my;
            dist.apply(x, y, &mx, &my);
            float f = sample_bilinear(m.field.data(), m.width, m.height, mx, my, -1.0f);
            float mk = sample_bilinear(m.mask.data(), m.width, m.height, mx, my, 0.0f);
            // A field value equal to t gives 0.5; the ramp saturates 0.3125 above or below it.
            float ridge = std::clamp(0.5f + (f - t) * 1.6f, 0.0f, 1.0f);
            float press = std::clamp(1.0f + pressure_amp * pressure.at(u, v), 0.3f, 1.2f);
            c.at(u, v) = ridge * mk * press;
        }
    return c;
}

// Dry skin: ridges broken by small gaps.
void dry_breaks(Rng &rng, Grid &c)
{
    // Only spots where the noise exceeds the level are weakened, to a quarter of their contact.
    Grid spots = smooth_noise(rng, c.w, c.h, c.w / 4, c.h / 4);
    const float level = static_cast<float>(rng.uniform(0.7, 1.3));
    for (size_t i = 0; i < c.v.size(); i++)
        if (spots.v[i] > level)
            c.v[i] *= 0.25f;
}

// 0 (dark ridge) .. 1 (bright background) signal with the sensor's noise.
Grid render(Rng &rng, const Grid &c, const PressSettings &st)
{
    Grid s = c;
    gaussian_blur(s, static_cast<float>(rng.uniform(0.5, 0.9)));
    const float bg = static_cast<float>(rng.uniform(0.80, 0.93));
    const float ridge = static_cast<float>(rng.uniform(0.15, 0.35));
    // The noise settings are in 8-bit grey levels, while the signal here runs from 0 to 1.
    const float noise = static_cast<float>(rng.uniform(st.noise_min, st.noise_max)) / 255.0f;
    Grid shade = smooth_noise(rng, c.w, c.h, 2, 2);
    for (size_t i = 0; i < s.v.size(); i++) {
        // Contact can exceed 1 where pressure is high; the cap stops such ridges from going darker
        // than the ridge level. With bg 0.9 and ridge 0.2, contact 0.5 gives 0.55.
        float v = bg - (bg - ridge) * std::min(s.v[i], 1.0f);
        s.v[i] = v + 0.03f * shade.v[i] + noise * rng.quick_normal();
    }
    return s;
}

// Shading and noise can push the signal outside 0..1, hence the clamp; 0.5 becomes 128.
// imp.samples must already have the size of the grid.
void quantise_8bit(const Grid &s, Impression &imp)
{
    for (size_t i = 0; i < s.v.size(); i++)
        imp.samples[i] = static_cast<uint16_t>(std::clamp(std::lround(s.v[i] * 255.0f), 0L, 255L));
}

// The 12-bit sensor: every pixel has its own offset and gain (fixed for the
// sensor), every row a noise of its own and the whole frame a DC offset.
void quantise_12bit(Rng &rng, uint64_t sensor_seed, const Grid &s, Impression &imp)
{
    // The offset and the row noise come from the press generator, so they change with the press
    // seed, unlike the per-pixel pattern below.
    const float dc = static_cast<float>(rng.normal(0, 120));
    std::vector<float> row(static_cast<size_t>(s.h));
    for (float &r : row)
        r = static_cast<float>(rng.normal(0, 16));
    for (int y = 0; y < s.h; y++)
        for (int x = 0; x < s.w; x++) {
            const uint64_t i = static_cast<uint64_t>(y) * s.w + x;
            // Even indices feed the gain and odd ones the offset, so the two are separate draws:
            // pixel 5 uses 10 and 11. They depend on the sensor seed and pixel position alone and
            // repeat in each press of that sensor.
            float gain = 1.0f + 0.04f * hashed_normal(sensor_seed, 2 * i);
            float offset = 40.0f * hashed_normal(sensor_seed, 2 * i + 1);
            // Before gain, offsets and noise, signal 0..1 maps to codes 600..3400, leaving room at
            // both ends of the 12-bit range.
            float code = 600.0f + 2800.0f * s.at(x, y) * gain + offset + row[y] + dc;
            imp.samples[static_cast<size_t>(y) * s.w + x] =
                static_cast<uint16_t>(std::clamp(std::lround(code), 0L, 4095L));
        }
}

} // namespace

Impression press_master(const Master &m, int pid, uint64_t press_seed, uint64_t sensor_seed,
                        const Placement &placement, const PressSettings &settings)
{
    const SensorGeometry *g = sensor_geometry(pid);
    if (g == nullptr)
        throw std::invalid_argument("unknown sensor model");
    // One generator serves the whole press, so the order of the steps below is part of what a seed
    // means.
    Rng rng(press_seed);
    Pose pose = place_window(rng, m, *g, placement);
    Distortion dist = make_distortion(rng, pose, settings);
    Grid c = contact(rng, m, *g, pose, dist, settings);
    // A dry press takes extra draws in dry_breaks, so its later rendering noise also differs from
    // that of a press that skips it.
    if (rng.uniform() < settings.dry_share)
        dry_breaks(rng, c);
    Grid s = render(rng, c, settings);

    Impression imp;
    imp.pid = pid;
    imp.width = g->width;
    imp.height = g->height;
    imp.bits = g->bits;
    imp.centre_x = pose.cx;
    imp.centre_y = pose.cy;
    imp.angle_deg = std::atan2(pose.sina, pose.cosa) / kDegToRad;
    // The quantisers write by index, so the samples are sized before either runs.
    imp.samples.resize(static_cast<size_t>(g->width) * g->height);
    if (g->bits == 12)
        quantise_12bit(rng, sensor_seed, s, imp);
    else
        quantise_8bit(s, imp);
    return imp;
}

} // namespace vuroprints
