/*
 * Where a capture lies in its template's frame. Every capture of a template
 * that merging built is placed in the frame of the template's first capture:
 * a rotation about the window centre, the same rotation the matcher applies
 * to a probe, then a shift, in half-resolution pixels. The matcher lays the
 * placed captures out on one canvas and searches all shifts on it at once.
 * pv_pose.cpp composes and places; pv_placement.cpp refines a placement.
 */
#ifndef PV_POSE_H
#define PV_POSE_H

#include <opencv2/core.hpp>

#include "pv_template.h"

namespace pv
{

struct MatchResult;

/* Centre of the half-resolution window, about which poses turn. */
cv::Point2d window_centre(const Geometry &geo);

/* Half-resolution pixel coordinates of a capture -> frame coordinates. */
cv::Matx23d pose_matrix(const Geometry &geo, const Pose &p);
Pose pose_of(const Geometry &geo, const cv::Matx23d &m);
cv::Matx23d compose(const cv::Matx23d &outer, const cv::Matx23d &inner);
cv::Matx23d inverse(const cv::Matx23d &m);
/* Where m takes the point p (inline: the merge and the matcher call it for
 * every pixel they map). */
inline cv::Point2d apply(const cv::Matx23d &m, const cv::Point2d &p)
{
    return cv::Point2d(m(0, 0) * p.x + m(0, 1) * p.y + m(0, 2),
                       m(1, 0) * p.x + m(1, 1) * p.y + m(1, 2));
}

/* Pose of the probe capture in the matched stored capture's coordinates. */
cv::Matx23d probe_in_stored(const Geometry &geo, const MatchResult &r);

/* Places `joining` (a capture of a template whose best capture `probe`
 * matched `stored` with r) in the frame of `stored`'s template; clears its
 * placement when either side's pose is unknown. */
void place(const Geometry &geo, const Sub &stored, const Sub &probe, const MatchResult &r,
           Sub &joining);

/* Share (0..1) of capture s's finger area that the placed captures of t
 * already cover, with s at its own placed pose; 0 when s or none of t's
 * captures is placed. */
float covered_share(const Template &t, const Sub &s);

/* Moves s's placement (a rotation within a few degrees, a shift within a
 * couple of pixels) to where it correlates best with t's placed captures. */
void refine_placement(const Template &t, Sub &s);

} // namespace pv

#endif
