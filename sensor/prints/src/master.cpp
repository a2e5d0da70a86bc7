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
    Grid field = grow_ridges(rng, orientation, period);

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
    Grid img = read_pgm(pgm_path);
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
            m.field[i] = std::clamp((mean.v[i] - img.v[i]) / (1.3f * sd + 0.02f), -1.5f, 1.5f);
            mask.v[i] = std::clamp((sd - 0.04f) / 0.04f, 0.0f, 1.0f);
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
