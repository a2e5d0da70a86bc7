// Master prints: synthetic fingers from a seed, and the sample prints loaded
// from binary PGM files.
#include <algorithm>
#include <cmath>
#include <fstream>
#include <stdexcept>

#include "master_parts.h"

namespace vuroprints
{

namespace
{

const char *const kClassNames[] = {"arch",       "tented_arch", "left_loop",
                                   "right_loop", "whorl",       "real"};

// Binary PGM (P5, maxval < 256), comments allowed in the header.
Grid read_pgm(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot open " + path);
    std::string magic;
    in >> magic;
    int vals[3], n = 0;
    while (n < 3 && in) {
        in >> std::ws;
        if (in.peek() == '#') {
            std::string line;
            std::getline(in, line);
            continue;
        }
        in >> vals[n++];
    }
    if (magic != "P5" || n < 3 || vals[0] <= 0 || vals[1] <= 0 || vals[0] > 4096 ||
        vals[1] > 4096 || vals[2] <= 0 || vals[2] > 255)
        throw std::runtime_error("not an 8-bit binary PGM: " + path);
    in.get(); // the single white-space byte before the samples
    Grid g(vals[0], vals[1]);
    std::vector<unsigned char> bytes(g.v.size());
    if (!in.read(reinterpret_cast<char *>(bytes.data()),
                 static_cast<std::streamsize>(bytes.size())))
        throw std::runtime_error("short PGM: " + path);
    for (size_t i = 0; i < bytes.size(); i++)
        g.v[i] = bytes[i] / static_cast<float>(vals[2]);
    return g;
}

// Skin texture of synthetic fingers.
constexpr float kEdgeWiggle = 0.15f;
constexpr int kPoreArea = 220; // pixels of skin per pore tried
constexpr float kPoreCrest = 0.8f;
constexpr float kPoreDepth = 1.1f;
constexpr float kPoreSigma = 0.9f;
constexpr double kCreaseShare = 0.4; // of fingers with creases
constexpr int kMaxCreases = 3;

// The sample prints are scanned at about 360 dpi (their ridges lie 6.4 pixels
// apart where 500 dpi skin has about 9): enlarge them to the sensors' scale.
constexpr float kRealScale = 1.4f;
// Ink and scanner grain of the sample prints, smoothed away before the
// sensor's own noise is added.
constexpr float kRealSmoothing = 0.9f;

Grid enlarge(const Grid &g, float f)
{
    Grid out(static_cast<int>(g.w * f), static_cast<int>(g.h * f));
    for (int y = 0; y < out.h; y++)
        for (int x = 0; x < out.w; x++)
            out.at(x, y) = sample_bilinear(g.v.data(), g.w, g.h, std::min(x / f, g.w - 1.0f),
                                           std::min(y / f, g.h - 1.0f), 1.0f);
    return out;
}

// Box mean of radius r (edges clamped), by running sums per row and column.
Grid box_mean(const Grid &g, int r)
{
    Grid tmp(g.w, g.h), out(g.w, g.h);
    for (int y = 0; y < g.h; y++)
        for (int x = 0; x < g.w; x++) {
            float s = 0;
            for (int i = -r; i <= r; i++)
                s += g.at(std::clamp(x + i, 0, g.w - 1), y);
            tmp.at(x, y) = s / (2 * r + 1);
        }
    for (int y = 0; y < g.h; y++)
        for (int x = 0; x < g.w; x++) {
            float s = 0;
            for (int i = -r; i <= r; i++)
                s += tmp.at(x, std::clamp(y + i, 0, g.h - 1));
            out.at(x, y) = s / (2 * r + 1);
        }
    return out;
}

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

// Distance of (x, y) from the segment a-b.
float segment_distance(float x, float y, float ax, float ay, float bx, float by)
{
    const float dx = bx - ax, dy = by - ay;
    float t = ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy);
    t = std::clamp(t, 0.0f, 1.0f);
    const float ex = x - (ax + t * dx), ey = y - (ay + t * dy);
    return std::sqrt(ex * ex + ey * ey);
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

} // namespace

const char *finger_class_name(FingerClass c)
{
    return kClassNames[static_cast<int>(c)];
}

Master make_master(uint64_t seed)
{
    Rng rng(derive_seed({seed, 0x6d6173746572ull}));
    const int w = kMasterWidth, h = kMasterHeight;
    FingerShape shape = make_finger_shape(rng, w, h);
    Grid orientation = make_orientation(rng, shape, w, h);
    Grid period = make_period_map(rng, shape, w, h);
    Grid field = grow_ridges(rng, orientation, period, shape.mask);
    add_skin_texture(rng, field);
    add_creases(rng, field);

    Master m;
    m.width = w;
    m.height = h;
    m.cls = shape.cls;
    m.centre_x = shape.centre.first;
    m.centre_y = shape.centre.second;
    m.field = std::move(field.v);
    m.mask = std::move(shape.mask.v);
    m.cores = shape.cores;
    m.deltas = shape.deltas;
    return m;
}

// A rolled ink print: dark ridges on light paper. The field is the local
// contrast (ridges positive) and the mask is where that contrast is high.
Master load_real_master(const std::string &pgm_path)
{
    Grid img = enlarge(read_pgm(pgm_path), kRealScale);
    gaussian_blur(img, kRealSmoothing);
    Grid mean = box_mean(img, 6);
    Grid sq(img.w, img.h);
    for (size_t i = 0; i < img.v.size(); i++)
        sq.v[i] = (img.v[i] - mean.v[i]) * (img.v[i] - mean.v[i]);
    Grid var = box_mean(sq, 8);

    Master m;
    m.width = img.w;
    m.height = img.h;
    m.cls = FingerClass::Real;
    m.field.resize(img.v.size());
    Grid mask(img.w, img.h);
    double sx = 0, sy = 0, sw = 0;
    for (int y = 0; y < img.h; y++)
        for (int x = 0; x < img.w; x++) {
            size_t i = static_cast<size_t>(y) * img.w + x;
            float sd = std::sqrt(var.v[i]);
            m.field[i] = std::clamp((mean.v[i] - img.v[i]) / (1.3f * sd + 0.01f), -1.5f, 1.5f);
            mask.v[i] = std::clamp((sd - 0.015f) / 0.03f, 0.0f, 1.0f);
            sx += x * mask.v[i];
            sy += y * mask.v[i];
            sw += mask.v[i];
        }
    gaussian_blur(mask, 3.0f);
    m.mask = std::move(mask.v);
    m.centre_x = sw > 0 ? static_cast<float>(sx / sw) : img.w / 2.0f;
    m.centre_y = sw > 0 ? static_cast<float>(sy / sw) : img.h / 2.0f;
    return m;
}

} // namespace vuroprints
