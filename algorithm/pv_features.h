/*
 * Feature creation: one sensor image -> one sub-template (normalised ridge
 * image at half resolution, full-resolution ridge map, foreground mask).
 */
#ifndef PV_FEATURES_H
#define PV_FEATURES_H

#include <opencv2/core.hpp>

#include "pv_template.h"

namespace pv
{

/* Share of the window that must show ridges for a capture to be usable. */
constexpr float kMinUsableArea = 0.60f;

struct CaptureInfo {
    int quality = 0;    /* 0..100 */
    int area_pct = 0;   /* usable share of the window */
    int period_x10 = 0; /* ridge period estimate, tenths of a pixel */
    int contrast = 0;   /* robust grey-level range in input units */
};

/* image: CV_32F in sensor units; unit: 1 for 8-bit, 4 for 10-bit input.
 * Fills sub (flags kSubOriginal) and info; false when the capture is unusable. */
bool create_sub(const cv::Mat &image, float unit, Sub &sub, CaptureInfo &info);

/* Doubled-angle orientation field of a half-resolution ridge image on a grid
 * of cells of 4x4 half-resolution pixels: CV_32FC2 (coherence-weighted unit
 * vectors) and its cell mask (CV_32F 0/1). */
void orientation_field(const cv::Mat &half, const cv::Mat &mask, cv::Mat &field, cv::Mat &cells);

} // namespace pv

#endif
