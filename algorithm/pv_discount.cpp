/*
 * Stages 4 and 5 of the matcher (pv_match.h, pv_search.h): discounts for a
 * match that any window of near-parallel ridges would give, and for a match
 * whose correlation is a ridge rather than a peak.
 */
#include "pv_search.h"

#include "pv_features.h"

namespace pv
{
namespace search
{

namespace
{

/* Distinctiveness: windows of near-parallel ridges agree with any other
 * parallel window; when the orientation fields agree above kParallel at the
 * found pose, the correlation is discounted by kParallelWeight per unit of
 * agreement. Chosen on the score lists of seed 7 (0x2549) and seed 3 (0x2548)
 * for the lowest FNMR at the extrapolated score-46 similarity.
 *
 * The agreement is weighted by the share of the window the two captures
 * cover, as the correlation it is taken from is (weighted(), pv_search.h).
 * It used to be weighted by the share of the field's cells that both
 * cover, which is smaller (cells at the mask's edge and cells of no clear
 * orientation drop out), and below 30 % of them the agreement was 0: a
 * match a little above the overlap minimum (then also 30 %) lost no
 * discount at all, however parallel its ridges. That let strangers through: on the tuning
 * seeds 3 and 5 (200 fingers x 4 probes), 4-7 % of the impostor
 * comparisons that reached a pose, and 7-16 of the 50 highest of each seed
 * and model, had no agreement, against 0.25-0.38 % of the genuine ones. A
 * stranger of seed 11 (0x2549) matched at 0.83 over 32 % of the window with
 * none. Weighted by the window's share, the tuning seeds missed 23 / 68 / 22
 * probes of 1 600 instead of 27 / 73 / 27 (0x2549 / 0x2548 / 0x2547), each at
 * its own score-46 similarity, which fell by 0.007-0.017; with the cells'
 * share and no floor, 24 / 72 / 27 (offline). */
constexpr float kParallel = 0.60f;
constexpr float kParallelWeight = 0.5f;
/* Peak sharpness: the correlation is discounted by kSideWeight per unit of
 * sidelobe ratio (best correlation one ridge period or so off the pose, over
 * the correlation at the pose) above kSide. Genuine pairs have a median ratio
 * of about 0.6, the highest impostors 0.9-1.05 (seed 1, 60 fingers x 4
 * probes, all three models); the weight was chosen there for the lowest
 * FNMR at the highest impostor. */
constexpr float kSideInner = 2.5f, kSideOuter = 6.0f; /* half-resolution pixels */
constexpr float kSide = 0.60f;
constexpr float kSideWeight = 0.2f;

/* Stage 4: orientation-field agreement of the stored capture and the probe
 * at a half-resolution pose (cells of 4x4 half-resolution pixels): the mean
 * over the cells both cover, 0 when there are none. */
float field_agreement(const Sub &stored, const ProbeView &pv, const Fine &f)
{
    cv::Mat sf, sc;
    orientation_field(stored.half, stored.half_mask, sf, sc);
    if (!pv.has_field[f.angle]) {
        const Plane &p = pv.rotated[f.angle];
        orientation_field(p.f, p.m, pv.field[f.angle], pv.cells[f.angle]);
        pv.has_field[f.angle] = 1;
    }
    const cv::Mat &pf = pv.field[f.angle], &pc = pv.cells[f.angle];
    int cx = int(std::lround(f.dx / 4.0)), cy = int(std::lround(f.dy / 4.0));
    float sum = 0, n = 0;
    for (int y = std::max(0, -cy); y < std::min(pf.rows, sf.rows - cy); y++)
        for (int x = std::max(0, -cx); x < std::min(pf.cols, sf.cols - cx); x++) {
            if (pc.at<float>(y, x) == 0 || sc.at<float>(y + cy, x + cx) == 0)
                continue;
            cv::Vec2f a = sf.at<cv::Vec2f>(y + cy, x + cx), b = pf.at<cv::Vec2f>(y, x);
            sum += a[0] * b[0] + a[1] * b[1];
            n += 1;
        }
    if (n == 0)
        return 0;
    return sum / n;
}

/* Stage 5: sharpness of the correlation peak. A distinctive window matches
 * at one pose only; two windows of smooth, evenly spaced ridges (arches,
 * the flanks of loops) also line up a ridge period across, or anywhere
 * along the ridges, so their correlation is a ridge rather than a peak.
 * Returns the best correlation at the shifts between kSideInner and
 * kSideOuter half-resolution pixels from the pose, as a share of the
 * correlation at the pose. */
float sidelobe(const Plane &s, const ProbeView &pv, const Fine &f)
{
    const Plane &p = pv.rotated[f.angle];
    float ncc, n;
    masked_ncc(s, p, f.dx, f.dy, ncc, n);
    if (ncc <= 0)
        return 0;
    float min_overlap = kMinOverlap * float(s.f.total()), side = 0;
    int r = int(kSideOuter);
    for (int ey = -r; ey <= r; ey++)
        for (int ex = -r; ex <= r; ex++) {
            float d2 = float(ex * ex + ey * ey);
            if (d2 < kSideInner * kSideInner || d2 > kSideOuter * kSideOuter)
                continue;
            float c, m;
            masked_ncc(s, p, f.dx + ex, f.dy + ey, c, m);
            if (m >= min_overlap)
                side = std::max(side, c);
        }
    return side / ncc;
}

} // namespace

void discount(MatchResult &r, const Sub &sub, const Plane &half, const ProbeView &pv, const Fine &f)
{
    r.agreement = weighted(field_agreement(sub, pv, f), r.overlap);
    r.raw -= kParallelWeight * std::max(0.f, r.agreement - kParallel);
    r.sidelobe = sidelobe(half, pv, f);
    r.raw -= kSideWeight * std::max(0.f, r.sidelobe - kSide);
}

} // namespace search
} // namespace pv
