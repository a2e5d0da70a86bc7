/*
 * How much of a probe the enrollment covered: the share of the probe's finger
 * area (the master's silhouette under the probe window) that lies in the union
 * of the enrolled captures' windows, by the simulator's own placement of each
 * press (centre and rotation on the master, before skin distortion).
 */
#ifndef PV_COVERAGE_H
#define PV_COVERAGE_H

#include <vector>

#include "vuroprints/prints.h"

/* Where a press put the sensor window on the finger's master. */
struct Window {
    float cx = 0, cy = 0, angle_deg = 0;
};

Window window_of(const vuroprints::Impression &imp);

/* Share (0..1) of the probe window's finger pixels inside any enrolled window;
 * 0 when nothing is enrolled or the probe lies off the finger. `best_single`,
 * when given, receives the largest share inside one enrolled window alone:
 * a probe can be well covered by the union and yet overlap every capture a
 * little only. */
double coverage(const vuroprints::Master &m, int width, int height, const Window &probe,
                const std::vector<Window> &enrolled, double *best_single = nullptr);

/* Coverage bands of the report: below 0.5, 0.5-0.7, 0.7-0.9, 0.9 and above. */
constexpr int kCoverageBands = 4;
int coverage_band(double c);
const char *coverage_band_name(int band);

#endif
