/*
 * Bilinear warp of a value plane and its mask by one affine map, the same
 * pixel for pixel as cv::warpAffine with INTER_LINEAR and a constant border
 * of 0 (its fixed-point coordinates, 1/32 pixel, and its weight tables), but
 * one map for both planes and no two-channel image between: OpenCV's float
 * remap took about 75 us for a full-resolution 0x2549 window, and the matcher
 * turns the probe dozens of times per identification.
 */
#ifndef PV_WARP_H
#define PV_WARP_H

#include <opencv2/core.hpp>

namespace pv
{

/* Warps single-channel float planes f and m by `forward` (source pixel
 * coordinates -> destination ones) into size; pixels whose source lies
 * outside become 0. */
void warp_pair(const cv::Mat &f, const cv::Mat &m, const cv::Matx23d &forward, cv::Size size,
               cv::Mat &f_out, cv::Mat &m_out);

} // namespace pv

#endif
