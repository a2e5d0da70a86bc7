/*
 * Canvas of a template's placed captures (see pv_canvas.h).
 */
#include "pv_canvas.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <opencv2/imgproc.hpp>

#include "pv_pose.h"
#include "pv_warp.h"

namespace pv
{
namespace
{

/* Canvas side as a multiple of the half-resolution window. The centres of
 * the ten presses of a simulated enrollment spread over 0.5 to 1.4 windows
 * (at most 1.05 on most fingers): twice the window holds a spread of one
 * window whole. */
constexpr double kCanvasScale = 2.0;

cv::Size canvas_size(const Geometry &geo)
{
    return cv::Size(int(std::lround(kCanvasScale * geo.hw())),
                    int(std::lround(kCanvasScale * geo.hh())));
}

/* The canvas rectangle a capture's window lands on. */
cv::Rect footprint(const Geometry &geo, const cv::Matx23d &m, const cv::Size &canvas)
{
    double x0 = 1e9, y0 = 1e9, x1 = -1e9, y1 = -1e9;
    for (double y : {0.0, double(geo.hh() - 1)})
        for (double x : {0.0, double(geo.hw() - 1)}) {
            cv::Point2d p = apply(m, cv::Point2d(x, y));
            x0 = std::min(x0, p.x);
            y0 = std::min(y0, p.y);
            x1 = std::max(x1, p.x);
            y1 = std::max(y1, p.y);
        }
    cv::Rect r(int(std::floor(x0)), int(std::floor(y0)), 0, 0);
    r.width = int(std::ceil(x1)) - r.x + 1;
    r.height = int(std::ceil(y1)) - r.y + 1;
    return r & cv::Rect(0, 0, canvas.width, canvas.height);
}

/* The captures that lay the canvas out: the enrollment's (all of them in a
 * template that has none). A capture that renewal added later neither turns
 * nor moves the canvas, and it shows only where no enrollment capture does.
 * Otherwise a renewal could lose a finger that matched well: one that turned
 * the canvas of seed 7's finger 71 (0x2549) by 1.5 degrees took a probe from
 * a score of 98 to 10, and so did four more of the six presses that renewal
 * took in turn. */
std::vector<bool> layout_captures(const Template &t)
{
    std::vector<bool> out;
    for (const Sub &s : t.subs)
        out.push_back((s.flags & kSubOriginal) != 0);
    if (std::none_of(out.begin(), out.end(), [](bool b) { return b; }))
        out.assign(out.size(), true);
    return out;
}

/* Frame -> canvas: turned so that the median angle of the captures that lay
 * it out is upright (the search's angles then centre on how the finger was
 * mostly pressed, not on the first capture), then shifted so that the middle
 * of their centres lands on the canvas's centre. */
cv::Matx23d frame_to_canvas(const Template &t, const std::vector<bool> &layout,
                            const cv::Size &size)
{
    const Geometry &geo = t.geo;
    std::vector<float> angles;
    for (std::size_t i = 0; i < t.subs.size(); i++)
        if (layout[i])
            angles.push_back(t.subs[i].pose.angle);
    std::nth_element(angles.begin(), angles.begin() + angles.size() / 2, angles.end());
    cv::Matx23d turn = pose_matrix(geo, Pose{-angles[angles.size() / 2], 0, 0});
    cv::Point2d c = window_centre(geo), lo(1e9, 1e9), hi(-1e9, -1e9);
    for (std::size_t i = 0; i < t.subs.size(); i++) {
        if (!layout[i])
            continue;
        cv::Point2d p = apply(compose(turn, pose_matrix(geo, t.subs[i].pose)), c);
        lo = cv::Point2d(std::min(lo.x, p.x), std::min(lo.y, p.y));
        hi = cv::Point2d(std::max(hi.x, p.x), std::max(hi.y, p.y));
    }
    cv::Point2d shift =
        cv::Point2d((size.width - 1) * 0.5, (size.height - 1) * 0.5) - (lo + hi) * 0.5;
    turn(0, 2) += shift.x;
    turn(1, 2) += shift.y;
    return turn;
}

/* Paints capture s, laid on the canvas by m, where its centre is nearer than
 * that of any capture painted before; returns how many of its pixels lie on
 * the canvas. */
int paint(const Geometry &geo, const Sub &s, const cv::Matx23d &m, Canvas &out, cv::Mat &nearest)
{
    cv::Rect r = footprint(geo, m, out.f.size());
    if (r.empty())
        return 0;
    cv::Matx23d local = m; /* into the footprint only */
    local(0, 2) -= r.x;
    local(1, 2) -= r.y;
    cv::Mat ch[2];
    warp_pair(s.half, s.half_mask, local, r.size(), ch[0], ch[1]);
    cv::Point2d centre = apply(m, window_centre(geo));
    int on = 0;
    for (int y = 0; y < r.height; y++) {
        const float *v = ch[0].ptr<float>(y), *k = ch[1].ptr<float>(y);
        float *f = out.f.ptr<float>(y + r.y) + r.x, *mk = out.m.ptr<float>(y + r.y) + r.x,
              *near = nearest.ptr<float>(y + r.y) + r.x;
        float ey = float(y + r.y - centre.y);
        for (int x = 0; x < r.width; x++) {
            if (k[x] < 0.99f)
                continue;
            on++;
            float ex = float(x + r.x - centre.x), d2 = ex * ex + ey * ey;
            if (d2 >= near[x])
                continue;
            near[x] = d2;
            f[x] = v[x];
            mk[x] = 1;
        }
    }
    return on;
}

} // namespace

bool has_canvas(const Template &t)
{
    if (t.subs.size() < 2)
        return false;
    return std::all_of(t.subs.begin(), t.subs.end(),
                       [](const Sub &s) { return (s.flags & kSubPlaced) != 0; });
}

Canvas canvas_of(const Template &t)
{
    cv::Size size = canvas_size(t.geo);
    Canvas out;
    std::vector<bool> layout = layout_captures(t);
    out.to_canvas = frame_to_canvas(t, layout, size);
    out.f = cv::Mat::zeros(size, CV_32F);
    out.m = cv::Mat::zeros(size, CV_32F);
    cv::Mat nearest(size, CV_32F, cv::Scalar(std::numeric_limits<float>::max()));
    out.inside.assign(t.subs.size(), 0.f);
    for (bool first : {true, false}) {
        if (!first) /* the later captures only where no capture of the layout lies */
            nearest.setTo(-1.f, out.m > 0.5f);
        for (std::size_t i = 0; i < t.subs.size(); i++) {
            const Sub &s = t.subs[i];
            if (layout[i] != first)
                continue;
            cv::Matx23d m = compose(out.to_canvas, pose_matrix(t.geo, s.pose));
            int on = paint(t.geo, s, m, out, nearest);
            out.inside[i] = float(on) / float(std::max(1, cv::countNonZero(s.half_mask)));
        }
    }
    return out;
}

Pose pose_on_capture(const Geometry &geo, const Canvas &c, const Sub &sub, float angle,
                     cv::Point2d d)
{
    cv::Matx23d probe_on_canvas = pose_matrix(geo, Pose{angle, float(d.x), float(d.y)});
    cv::Matx23d capture_on_canvas = compose(c.to_canvas, pose_matrix(geo, sub.pose));
    return pose_of(geo, compose(inverse(capture_on_canvas), probe_on_canvas));
}

} // namespace pv
