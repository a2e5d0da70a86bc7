/*
 * The placed captures of a template laid out on one half-resolution canvas,
 * so that the matcher's all-shifts search runs once per angle for the whole
 * template instead of once per capture.
 */
#ifndef PV_CANVAS_H
#define PV_CANVAS_H

#include <vector>

#include <opencv2/core.hpp>

#include "pv_template.h"

namespace pv
{

struct Canvas {
    cv::Mat f, m;              /* values (0 outside), mask: CV_32F */
    cv::Matx23d to_canvas;     /* frame coordinates -> canvas pixels */
    std::vector<float> inside; /* share of each capture's mask that lies on the canvas */
};

/* True when every capture of t has a known pose and there are at least two. */
bool has_canvas(const Template &t);

/* Lays the captures out on a canvas of a fixed size, centred on the middle
 * of the enrollment captures' centres and turned to their median angle.
 * Where several of them cover a pixel, the one whose centre is nearest gives
 * its value (no blending, so that a small error of placement does not blur
 * the ridges); captures that renewal added show only where none of them
 * does. A capture pressed far off the others may lie partly off the canvas. */
Canvas canvas_of(const Template &t);

/* The pose (rotation about the window centre, then shift, half-resolution
 * pixels) on capture `sub` of a probe that sits on the canvas at `angle`
 * and shift d (probe pixel x, rotated, on canvas pixel x + d). */
Pose pose_on_capture(const Geometry &geo, const Canvas &c, const Sub &sub, float angle,
                     cv::Point2d d);

} // namespace pv

#endif
