/*
 * Capture poses in a template's frame (see pv_pose.h).
 */
#include "pv_pose.h"

#include <cmath>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "pv_match.h"

namespace pv
{
namespace
{

// Appends the row 0 0 1, so that two affine maps can be multiplied as matrices; the product keeps
// that row, which is why compose can drop it again.
cv::Matx33d square(const cv::Matx23d &m)
{
    return cv::Matx33d(m(0, 0), m(0, 1), m(0, 2), m(1, 0), m(1, 1), m(1, 2), 0, 0, 1);
}

} // namespace

cv::Point2d window_centre(const Geometry &geo)
{
    // Pixel centres lie on whole coordinates, hence the - 1: a window 4 pixels wide has its centre
    // at 1.5, not 2.
    return cv::Point2d((geo.hw() - 1) * 0.5, (geo.hh() - 1) * 0.5);
}

cv::Matx23d pose_matrix(const Geometry &geo, const Pose &p)
{
    // The shift is added after the turn, so the window centre lands exactly at centre + (tx, ty);
    // pose_of reads the shift back from that.
    cv::Matx23d m = cv::getRotationMatrix2D(window_centre(geo), p.angle, 1.0);
    m(0, 2) += p.tx;
    m(1, 2) += p.ty;
    return m;
}

// Undoes pose_matrix for a pure rotation and shift; any scale or shear in m would be lost.
// OpenCV's rotation matrix holds the cosine at (0, 0) and the sine at (0, 1), so atan2 gives the
// angle in degrees from -180 to 180.
Pose pose_of(const Geometry &geo, const cv::Matx23d &m)
{
    cv::Point2d c = window_centre(geo);
    Pose p;
    p.angle = float(std::atan2(m(0, 1), m(0, 0)) * 180.0 / CV_PI);
    cv::Point2d at = apply(m, c);
    p.tx = float(at.x - c.x);
    p.ty = float(at.y - c.y);
    return p;
}

// The inner map is applied to a point first, then the outer one; swapping them gives a different
// pose.
cv::Matx23d compose(const cv::Matx23d &outer, const cv::Matx23d &inner)
{
    cv::Matx33d r = square(outer) * square(inner);
    return cv::Matx23d(r(0, 0), r(0, 1), r(0, 2), r(1, 0), r(1, 1), r(1, 2));
}

cv::Matx23d inverse(const cv::Matx23d &m)
{
    cv::Matx23d out;
    cv::invertAffineTransform(m, out);
    return out;
}

/* The matcher's pose is in full-resolution pixels: rotation about the full
 * window's centre, then d. Half-resolution pixel k covers full pixels 2k and
 * 2k + 1, so the same pose at half resolution is the rotation about the half
 * window's centre, then d / 2. */
cv::Matx23d probe_in_stored(const Geometry &geo, const MatchResult &r)
{
    return pose_matrix(geo, Pose{r.angle, r.dx * 0.5f, r.dy * 0.5f});
}

void place(const Geometry &geo, const Sub &stored, const Sub &probe, const MatchResult &r,
           Sub &joining)
{
    bool known =
        (stored.flags & kSubPlaced) && (probe.flags & kSubPlaced) && (joining.flags & kSubPlaced);
    // The chain below needs all three poses, so one unknown pose leaves the joining capture
    // unplaced, with its pose reset.
    if (!known) {
        joining.flags &= std::uint8_t(~kSubPlaced);
        joining.pose = Pose{};
        return;
    }
    cv::Matx23d probe_in_frame = compose(pose_matrix(geo, stored.pose), probe_in_stored(geo, r));
    // Both poses here must still be in the probe's own template frame. If joining is the probe
    // itself this is the identity, but its pose is then overwritten, so captures placed after it
    // need a probe that keeps the old one.
    cv::Matx23d joining_in_probe =
        compose(inverse(pose_matrix(geo, probe.pose)), pose_matrix(geo, joining.pose));
    joining.pose = pose_of(geo, compose(probe_in_frame, joining_in_probe));
}

float covered_share(const Template &t, const Sub &s)
{
    if (!(s.flags & kSubPlaced))
        return 0;
    const Geometry &geo = t.geo;
    std::vector<cv::Matx23d> to_other; /* s's pixels -> each placed capture's */
    std::vector<const Sub *> other;
    cv::Matx23d s_in_frame = pose_matrix(geo, s.pose);
    for (const Sub &o : t.subs)
        if (o.flags & kSubPlaced) {
            // Composed once per capture, so that each pixel below costs a single apply. If s is
            // itself in t.subs, it counts as covering itself.
            to_other.push_back(compose(inverse(pose_matrix(geo, o.pose)), s_in_frame));
            other.push_back(&o);
        }
    long area = 0, covered = 0;
    for (int y = 0; y < s.half_mask.rows; y++) {
        const float *m = s.half_mask.ptr<float>(y);
        for (int x = 0; x < s.half_mask.cols; x++) {
            if (m[x] < 0.5f)
                continue;
            area++;
            for (std::size_t k = 0; k < other.size(); k++) {
                cv::Point2d q = apply(to_other[k], cv::Point2d(x, y));
                // Rounds to the nearest pixel: -0.4 still falls on pixel 0, -0.6 falls outside.
                int u = int(std::lround(q.x)), v = int(std::lround(q.y));
                const cv::Mat &om = other[k]->half_mask;
                if (u >= 0 && v >= 0 && u < om.cols && v < om.rows && om.at<float>(v, u) > 0.5f) {
                    covered++;
                    // A pixel counts once however many captures cover it, which keeps the share at
                    // or below 1.
                    break;
                }
            }
        }
    }
    // An empty mask gives 0 instead of a division by zero.
    return area ? float(covered) / float(area) : 0.f;
}

} // namespace pv
