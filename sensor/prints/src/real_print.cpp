// The four sample prints as real fingers: rolled ink prints in binary PGM
// files, turned into master prints at the sensors' scale.
#include <algorithm>
#include <cmath>
#include <fstream>
#include <stdexcept>

#include "master_parts.h"

namespace vuroprints
{

namespace
{

// The sample prints are scanned at about 360 dpi (their ridges lie 6.4 pixels
// apart where 500 dpi skin has about 9): enlarge them to the sensors' scale.
constexpr float kRealScale = 1.4f;
// Ink and scanner grain of the sample prints, smoothed away before the
// sensor's own noise is added.
constexpr float kRealSmoothing = 0.9f;

// Binary PGM (P5, maxval < 256), comments allowed in the header.
Grid read_pgm(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot open " + path);
    std::string magic;
    in >> magic;
    int vals[3] = {0, 0, 0}, n = 0;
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

} // namespace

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
