// Deterministic random numbers for the print generator: the same seed gives
// the same numbers on every platform (no standard-library distributions).
#ifndef VUROPRINTS_RANDOM_H
#define VUROPRINTS_RANDOM_H

#include <cmath>
#include <cstdint>
#include <initializer_list>

namespace vuroprints
{

// Mixes one 64-bit value (splitmix64 finaliser).
inline uint64_t mix64(uint64_t z)
{
    z += 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// A seed derived from several values, e.g. (bank seed, finger, press).
inline uint64_t derive_seed(std::initializer_list<uint64_t> parts)
{
    uint64_t h = 0x2541254725482549ull;
    for (uint64_t p : parts)
        h = mix64(h ^ mix64(p));
    return h;
}

// Approximately normal (sum of four uniforms, unit variance) from a hash of
// (seed, index): for fixed per-pixel patterns without a generator state.
inline float hashed_normal(uint64_t seed, uint64_t index)
{
    uint64_t z = mix64(seed ^ mix64(index));
    float s = 0;
    for (int i = 0; i < 4; i++, z >>= 16)
        s += static_cast<float>(z & 0xFFFF) * (1.0f / 65536.0f);
    return (s - 2.0f) * 1.7320508f; // the sum's variance is 4/12
}

class Rng
{
  public:
    explicit Rng(uint64_t seed) : state_(seed) {}

    uint64_t next()
    {
        state_ += 0x9E3779B97F4A7C15ull;
        return mix64(state_);
    }
    // Uniform in [0, 1).
    double uniform() { return static_cast<double>(next() >> 11) * (1.0 / 9007199254740992.0); }
    double uniform(double lo, double hi) { return lo + (hi - lo) * uniform(); }
    int below(int n) { return static_cast<int>(uniform() * n); }
    // Standard normal (Box-Muller: two values per pair of uniforms).
    double normal()
    {
        if (have_spare_) {
            have_spare_ = false;
            return spare_;
        }
        double u1 = uniform(), u2 = uniform();
        if (u1 < 1e-300)
            u1 = 1e-300;
        const double r = std::sqrt(-2.0 * std::log(u1)), a = 6.283185307179586 * u2;
        spare_ = r * std::sin(a);
        have_spare_ = true;
        return r * std::cos(a);
    }
    double normal(double mean, double sd) { return mean + sd * normal(); }
    // Approximately normal, unit variance (sum of four 16-bit uniforms): for
    // per-pixel noise, where the tails do not matter and speed does.
    float quick_normal()
    {
        uint64_t z = next();
        float s = 0;
        for (int i = 0; i < 4; i++, z >>= 16)
            s += static_cast<float>(z & 0xFFFF) * (1.0f / 65536.0f);
        return (s - 2.0f) * 1.7320508f;
    }

  private:
    uint64_t state_;
    double spare_ = 0;
    bool have_spare_ = false;
};

} // namespace vuroprints

#endif
