/*
 * Test impressions with a known pose: sensor windows cut from synthetic master
 * prints at a chosen shift and rotation, so that the true overlap of two
 * windows is known exactly.
 */
#ifndef FINGER_WINDOWS_H
#define FINGER_WINDOWS_H

#include <cstdint>
#include <vector>

#include "vuroprints/prints.h"

struct WindowPose {
    float dx, dy; /* window centre from the finger's usual centre, pixels */
    float angle;  /* degrees */
};

struct SensorShape {
    int width, height;
    bool ten_bit; /* 0..1023 samples instead of 0..255 */
};

constexpr SensorShape kShape2549{112, 88, false};
constexpr SensorShape kShape2548{68, 118, false};
constexpr SensorShape kShape2547{96, 96, true};

/* Renders the window (grey levels, dark ridges, seeded noise). */
std::vector<uint16_t> render_window(const vuroprints::Master &m, const SensorShape &s,
                                    const WindowPose &p, unsigned noise_seed);

/* Share of window b's pixels that also lie inside window a. */
double window_overlap(const SensorShape &s, const WindowPose &a, const WindowPose &b);

/* The library's template of an image of the given shape; empty when the
 * library made none. */
std::vector<unsigned char> template_of_image(std::vector<uint16_t> img, const SensorShape &s);

/* The library's template of a window; empty when the library made none. */
std::vector<unsigned char> make_template(const vuroprints::Master &m, const SensorShape &s,
                                         const WindowPose &p, unsigned noise_seed = 1);

#endif
