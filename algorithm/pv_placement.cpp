/*
 * Refining a joining capture's placement (see pv_pose.h).
 *
 * The merge places a press from one match on one capture of the template:
 * a pose on the matcher's grid (3 degrees at half resolution, 1.5 degrees
 * and a pixel at full resolution), found on the part of the press that
 * capture covers, composed with that capture's own placement, whose error
 * it carries on. Two captures of an enrollment often end up several
 * degrees and a pixel or two apart where they overlap: half a ridge at the
 * window's far side. A probe's rest, laid on the other captures at the pose
 * their placement implies, then correlates poorly with them. So the joining
 * capture is moved, within a few degrees and a couple of pixels, to where it
 * correlates best with every placed capture it overlaps, pooled: first on
 * a coarse grid over every other pixel, then finer around the best.
 * Measured on the simulated presses (seed 3, 30 fingers per model, pairs of
 * captures that overlap by 15 % and more): a tenth of the pairs had sat 2.4
 * to 2.8 degrees or more off each other, and their overlaps correlated at a
 * 10th percentile of 0.75-0.77; refined, 1.1-1.3 degrees and 0.86-0.87,
 * above the presses' true placement (0.80-0.85), which the skin's stretch
 * leaves a little off where two captures meet.
 */
#include <cmath>
#include <vector>

#include "pv_pose.h"

namespace pv
{
namespace
{

/* One step of the search: the grid spacing in angle and shift, and how many
 * steps it reaches either side; every `stride`-th pixel row and column. */
struct Step {
    float angle_step, shift_step;
    int angle_reach, shift_reach, stride;
};
constexpr Step kSteps[] = {{0.75f, 0.5f, 4, 3, 2}, {0.25f, 0.125f, 2, 2, 1}};
/* Pixels of the search (on the coarse grid every other row and column, so
 * a quarter of the overlap) that one overlap needs before it counts, and
 * that all of them together need before the capture is moved at all. */
constexpr long kMinPairs = 40;
constexpr long kMinTotal = 200;

struct Pixel {
    float x, y, v;
};

struct Partner {
    const Sub *sub;
    cv::Matx23d from_frame; /* frame coordinates -> the partner's pixels */
};

/* Bilinear value of a partner's plane at (u, v); false where any of the four
 * pixels around it lies outside the partner's mask. */
bool sample(const Sub &s, double u, double v, double &out)
{
    int x0 = int(std::floor(u)), y0 = int(std::floor(v));
    if (x0 < 0 || y0 < 0 || x0 + 1 >= s.half.cols || y0 + 1 >= s.half.rows)
        return false;
    const float *m0 = s.half_mask.ptr<float>(y0), *m1 = s.half_mask.ptr<float>(y0 + 1);
    if (m0[x0] < 0.5f || m0[x0 + 1] < 0.5f || m1[x0] < 0.5f || m1[x0 + 1] < 0.5f)
        return false;
    const float *f0 = s.half.ptr<float>(y0), *f1 = s.half.ptr<float>(y0 + 1);
    double fx = u - x0, fy = v - y0;
    out = (f0[x0] * (1 - fx) + f0[x0 + 1] * fx) * (1 - fy) +
          (f1[x0] * (1 - fx) + f1[x0 + 1] * fx) * fy;
    return true;
}

std::vector<Pixel> pixels_of(const Sub &s, int stride)
{
    std::vector<Pixel> px;
    for (int y = 0; y < s.half_mask.rows; y += stride)
        for (int x = 0; x < s.half_mask.cols; x += stride)
            if (s.half_mask.at<float>(y, x) > 0.5f)
                px.push_back({float(x), float(y), s.half.at<float>(y, x)});
    return px;
}

/* Correlation of the capture's pixels with its partners at pose p, pooled
 * over the overlaps (each about its own means), in r; false when they
 * overlap by less than kMinTotal pixels. */
bool pooled(const Geometry &geo, const std::vector<Pixel> &px, const std::vector<Partner> &ps,
            const Pose &p, double &r)
{
    cv::Matx23d in_frame = pose_matrix(geo, p);
    double cov = 0, va = 0, vb = 0;
    long total = 0;
    for (const Partner &q : ps) {
        cv::Matx23d m = compose(q.from_frame, in_frame);
        long n = 0;
        double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
        for (const Pixel &e : px) {
            double b;
            cv::Point2d at = apply(m, cv::Point2d(e.x, e.y));
            if (!sample(*q.sub, at.x, at.y, b))
                continue;
            n++;
            sa += e.v;
            sb += b;
            saa += double(e.v) * e.v;
            sbb += b * b;
            sab += e.v * b;
        }
        if (n < kMinPairs)
            continue;
        total += n;
        cov += sab - sa * sb / double(n);
        va += saa - sa * sa / double(n);
        vb += sbb - sb * sb / double(n);
    }
    if (total < kMinTotal || va <= 0 || vb <= 0)
        return false;
    r = cov / std::sqrt(va * vb);
    return true;
}

/* The best pose on one step's grid around `centre`, where the correlation is
 * `top` (so the centre is not evaluated again); centre itself when none is
 * better. */
Pose best_on_grid(const Geometry &geo, const std::vector<Pixel> &px, const std::vector<Partner> &ps,
                  const Pose &centre, double top, const Step &st)
{
    Pose best = centre;
    for (int ia = -st.angle_reach; ia <= st.angle_reach; ia++)
        for (int iy = -st.shift_reach; iy <= st.shift_reach; iy++)
            for (int ix = -st.shift_reach; ix <= st.shift_reach; ix++) {
                if (ia == 0 && iy == 0 && ix == 0)
                    continue;
                Pose p{centre.angle + ia * st.angle_step, centre.tx + ix * st.shift_step,
                       centre.ty + iy * st.shift_step};
                double v;
                if (pooled(geo, px, ps, p, v) && v > top) {
                    top = v;
                    best = p;
                }
            }
    return best;
}

} // namespace

void refine_placement(const Template &t, Sub &s)
{
    if (!(s.flags & kSubPlaced))
        return;
    const Geometry &geo = t.geo;
    std::vector<Partner> ps;
    for (const Sub &o : t.subs)
        if (o.flags & kSubPlaced)
            ps.push_back({&o, inverse(pose_matrix(geo, o.pose))});
    Pose pose = s.pose;
    for (const Step &st : kSteps) {
        std::vector<Pixel> px = pixels_of(s, st.stride);
        double here;
        if (!pooled(geo, px, ps, pose, here))
            return; /* too little overlap to place it by */
        pose = best_on_grid(geo, px, ps, pose, here, st);
    }
    s.pose = pose;
}

} // namespace pv
