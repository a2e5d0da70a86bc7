// Raw frame encoders: the layout each sensor model sends over USB, the exact
// inverse of the driver's conversion.
#include "vuroprints/prints.h"

namespace vuroprints
{

namespace
{

const SensorGeometry kModels[] = {
    {0x2549, 112, 88, 8, 8, 9856},
    {0x2548, 68, 118, 8, 8, 8024},
    {0x2547, 96, 96, 12, 10, 13824},
};

// 0x2547: four sub-blocks per row; sub-block s holds columns s, s+4, ...
constexpr int kSubBlocks = 4;
constexpr int kGroupBytes = 3;

void encode_rows(const Impression &imp, uint8_t *out)
{
    for (size_t i = 0; i < imp.samples.size(); i++)
        out[i] = static_cast<uint8_t>(imp.samples[i]);
}

// 0x2548: each row carries its even columns first, then its odd columns.
void encode_halves(const Impression &imp, uint8_t *out)
{
    const int w = imp.width, half = w / 2;
    for (int r = 0; r < imp.height; r++) {
        const uint16_t *row = &imp.samples[static_cast<size_t>(r) * w];
        uint8_t *line = out + static_cast<size_t>(r) * w;
        for (int k = 0; k < half; k++) {
            line[k] = static_cast<uint8_t>(row[2 * k]);
            line[half + k] = static_cast<uint8_t>(row[2 * k + 1]);
        }
    }
}

// 0x2547: in sub-block s, the 3-byte group g holds the samples of columns
// s + 4*(2g) (a) and s + 4*(2g+1) (b) as a>>4, b>>4, (a&15)<<4 | (b&15).
void encode_packed12(const Impression &imp, uint8_t *out)
{
    const int w = imp.width;
    const int line = w * kGroupBytes / 2, sub = line / kSubBlocks, groups = w / kSubBlocks / 2;
    for (int r = 0; r < imp.height; r++) {
        const uint16_t *row = &imp.samples[static_cast<size_t>(r) * w];
        for (int s = 0; s < kSubBlocks; s++) {
            uint8_t *t = out + static_cast<size_t>(r) * line + sub * s;
            for (int g = 0; g < groups; g++, t += kGroupBytes) {
                unsigned a = row[s + kSubBlocks * (2 * g)] & 0xFFF;
                unsigned b = row[s + kSubBlocks * (2 * g + 1)] & 0xFFF;
                t[0] = static_cast<uint8_t>(a >> 4);
                t[1] = static_cast<uint8_t>(b >> 4);
                t[2] = static_cast<uint8_t>(((a & 0xF) << 4) | (b & 0xF));
            }
        }
    }
}

bool fits(const Impression &imp, const SensorGeometry *g)
{
    return g != nullptr && imp.width == g->width && imp.height == g->height &&
           imp.bits == g->bits && imp.samples.size() == static_cast<size_t>(g->width) * g->height;
}

} // namespace

const SensorGeometry *sensor_geometry(int pid)
{
    for (const SensorGeometry &g : kModels)
        if (g.pid == pid)
            return &g;
    return nullptr;
}

const std::vector<int> &sensor_models()
{
    static const std::vector<int> models = {0x2549, 0x2548, 0x2547};
    return models;
}

size_t encode_frame(const Impression &imp, uint8_t *out, size_t out_size)
{
    const SensorGeometry *g = sensor_geometry(imp.pid);
    if (!fits(imp, g) || out == nullptr || out_size < g->frame_bytes)
        return 0;
    if (g->pid == 0x2547)
        encode_packed12(imp, out);
    else if (g->pid == 0x2548)
        encode_halves(imp, out);
    else
        encode_rows(imp, out);
    return g->frame_bytes;
}

std::vector<uint8_t> encode_frame(const Impression &imp)
{
    const SensorGeometry *g = sensor_geometry(imp.pid);
    std::vector<uint8_t> out(g != nullptr ? g->frame_bytes : 0);
    if (encode_frame(imp, out.data(), out.size()) == 0)
        out.clear();
    return out;
}

std::vector<uint16_t> driver_view(const Impression &imp)
{
    std::vector<uint16_t> v(imp.samples);
    const int drop = imp.bits > 10 ? imp.bits - 10 : 0;
    for (uint16_t &s : v)
        s = static_cast<uint16_t>(s >> drop);
    return v;
}

} // namespace vuroprints
