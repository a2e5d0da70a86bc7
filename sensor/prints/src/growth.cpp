// Ridge growth by iterative space-variant Gabor filtering. Every pixel is
// filtered with a Gabor filter tuned to its own ridge direction and period;
// repeated from a few random seeds, the ridge pattern grows outwards until it
// fills the finger, and where two growing fronts meet out of phase ridge
// endings and bifurcations appear.
//
// The oriented Gabor filter is separable in its own frame: a Gaussian along
// the ridge, then a Gaussian-windowed cosine across it. Each pass is a line of
// taps on the pixel grid (one tap per pixel step of the line's major axis),
// weighted by the tap's exact distance along or across the ridge.
#include <algorithm>
#include <cmath>

#include "master_parts.h"

namespace vuroprints
{

namespace
{

constexpr float kPi = 3.14159265f;
constexpr int kOrientBins = 32;
constexpr float kPeriodMin = 6.0f, kPeriodStep = 0.25f;
constexpr int kPeriodBins = 33; // 6 .. 14 pixels
constexpr int kPad = 16;        // zero border around the working image
constexpr int kIterations = 10;
constexpr int kSeedArea = 1400;          // pixels of finger per growth seed
constexpr float kGain = 3.0f;            // contrast push per iteration
constexpr float kAmplitudeSigma = 4.0f;  // pixels over which the final amplitude is measured
constexpr float kAmplitudeFloor = 0.15f; // of the peak: weaker is no ridge

struct Tap {
    int offset;
    float weight;
};
struct Kernel {
    std::vector<Tap> along;  // Gaussian along the ridge
    std::vector<Tap> across; // zero-mean Gabor across the ridge
};

// Taps on the line through the origin in direction (dx, dy), reaching `reach`
// pixels; `weight(d, p)` gets the tap's distance d along the line and its
// displacement p across it.
template <class Weight> std::vector<Tap> line_taps(float dx, float dy, float reach, Weight weight)
{
    std::vector<Tap> taps;
    const bool xmajor = std::fabs(dx) >= std::fabs(dy);
    const float major = xmajor ? dx : dy, minor = xmajor ? dy : dx;
    const int n = static_cast<int>(std::ceil(reach * std::fabs(major)));
    for (int m = -n; m <= n; m++) {
        int a = m, b = static_cast<int>(std::lround(m * minor / major));
        int x = xmajor ? a : b, y = xmajor ? b : a;
        float d = x * dx + y * dy;
        taps.push_back({y * (kMasterWidth + 2 * kPad) + x, weight(d)});
    }
    return taps;
}

Kernel make_kernel(float theta, float period)
{
    const float c = std::cos(theta), s = std::sin(theta);
    const float su = 0.5f * period, sv = 0.6f * period;
    Kernel k;
    k.along =
        line_taps(c, s, 2.5f * sv, [&](float d) { return std::exp(-0.5f * d * d / (sv * sv)); });
    float sum = 0;
    for (const Tap &t : k.along)
        sum += t.weight;
    for (Tap &t : k.along)
        t.weight /= sum;

    // Across: the normal (-s, c); remove the mean, then unit gain at the period.
    std::vector<float> env;
    std::vector<float> dist;
    k.across = line_taps(-s, c, 2.5f * su, [&](float d) {
        dist.push_back(d);
        env.push_back(std::exp(-0.5f * d * d / (su * su)));
        return env.back() * std::cos(2 * kPi * d / period);
    });
    float wsum = 0, esum = 0;
    for (size_t i = 0; i < k.across.size(); i++) {
        wsum += k.across[i].weight;
        esum += env[i];
    }
    float gain = 0;
    for (size_t i = 0; i < k.across.size(); i++) {
        k.across[i].weight -= wsum / esum * env[i];
        gain += k.across[i].weight * std::cos(2 * kPi * dist[i] / period);
    }
    for (Tap &t : k.across)
        t.weight /= gain;
    return k;
}

const std::vector<Kernel> &kernels()
{
    static const std::vector<Kernel> bank = [] {
        std::vector<Kernel> b;
        for (int p = 0; p < kPeriodBins; p++)
            for (int o = 0; o < kOrientBins; o++)
                b.push_back(make_kernel(o * kPi / kOrientBins, kPeriodMin + p * kPeriodStep));
        return b;
    }();
    return bank;
}

int kernel_index(float theta, float period)
{
    float t = theta / kPi;
    t -= std::floor(t);
    int o = static_cast<int>(std::lround(t * kOrientBins)) % kOrientBins;
    int p = std::clamp(static_cast<int>(std::lround((period - kPeriodMin) / kPeriodStep)), 0,
                       kPeriodBins - 1);
    return p * kOrientBins + o;
}

// One pass of every pixel's filter (along or across) from `in` to `out`;
// pixels off the finger (kernel index -1) stay zero.
void filter_pass(const std::vector<float> &in, std::vector<float> &out,
                 const std::vector<int> &index, bool across)
{
    const std::vector<Kernel> &bank = kernels();
    const int pw = kMasterWidth + 2 * kPad;
    for (int y = 0; y < kMasterHeight; y++)
        for (int x = 0; x < kMasterWidth; x++) {
            const int at = (y + kPad) * pw + x + kPad;
            const int ki = index[static_cast<size_t>(y) * kMasterWidth + x];
            if (ki < 0)
                continue;
            const Kernel &k = bank[static_cast<size_t>(ki)];
            const std::vector<Tap> &taps = across ? k.across : k.along;
            const float *p = &in[at];
            float s = 0;
            for (const Tap &t : taps)
                s += t.weight * p[t.offset];
            out[at] = s;
        }
}

void push_contrast(std::vector<float> &img)
{
    float peak = 1e-6f;
    for (float v : img)
        peak = std::max(peak, std::fabs(v));
    const float g = kGain / peak;
    for (float &v : img)
        v = std::clamp(v * g, -1.0f, 1.0f);
}

void plant_seeds(Rng &rng, std::vector<float> &img)
{
    const int pw = kMasterWidth + 2 * kPad;
    const int seeds = kMasterWidth * kMasterHeight / kSeedArea;
    for (int i = 0; i < seeds; i++) {
        int x = kPad + 2 + rng.below(kMasterWidth - 4), y = kPad + 2 + rng.below(kMasterHeight - 4);
        float v = rng.uniform() < 0.5 ? -1.0f : 1.0f;
        for (int dy = -1; dy <= 1; dy++)
            for (int dx = -1; dx <= 1; dx++)
                img[static_cast<size_t>(y + dy) * pw + x + dx] = v;
    }
}

} // namespace

Grid grow_ridges(Rng &rng, const Grid &orientation, const Grid &period, const Grid &mask)
{
    const int pw = kMasterWidth + 2 * kPad, ph = kMasterHeight + 2 * kPad;
    std::vector<int> index(orientation.v.size());
    for (size_t i = 0; i < index.size(); i++)
        index[i] = mask.v[i] > 0.0f ? kernel_index(orientation.v[i], period.v[i]) : -1;

    std::vector<float> img(static_cast<size_t>(pw) * ph, 0.0f), tmp(img.size(), 0.0f);
    plant_seeds(rng, img);
    for (int it = 0; it < kIterations; it++) {
        filter_pass(img, tmp, index, false);
        filter_pass(tmp, img, index, true);
        if (it + 1 < kIterations)
            push_contrast(img);
    }

    // The last response, unclipped, is close to a sinusoid across the ridges.
    // Scale it by its local amplitude so that ridge crests sit near 1 also
    // where the growth left weak ridges (around cores and deltas).
    Grid field(kMasterWidth, kMasterHeight);
    for (int y = 0; y < kMasterHeight; y++)
        for (int x = 0; x < kMasterWidth; x++)
            field.at(x, y) = img[static_cast<size_t>(y + kPad) * pw + x + kPad];
    Grid power(kMasterWidth, kMasterHeight);
    float peak = 0;
    for (size_t i = 0; i < field.v.size(); i++) {
        power.v[i] = field.v[i] * field.v[i];
        peak = std::max(peak, std::fabs(field.v[i]));
    }
    gaussian_blur(power, kAmplitudeSigma);
    const float floor = std::max(1e-6f, kAmplitudeFloor * peak);
    for (size_t i = 0; i < field.v.size(); i++) {
        const float amplitude = std::sqrt(2.0f * power.v[i]);
        field.v[i] = std::clamp(field.v[i] / std::max(amplitude, floor), -1.5f, 1.5f);
    }
    return field;
}

} // namespace vuroprints
