/*
 * Stages 2 and 3 of the matcher (pv_match.h, pv_search.h): the exact
 * correlation around a stage-1 peak at half resolution, between the searched
 * angles, then a hill climb at full resolution.
 */
#include "pv_search.h"

namespace pv
{
namespace search
{

/* Best shift of one rotated probe plane in a square around (cx, cy). */
void search_shifts(const Plane &s, const Plane &p, int j, int sub, int cx, int cy, int radius,
                   Fine &best)
{
    for (int dy = cy - radius; dy <= cy + radius; dy++)
        for (int dx = cx - radius; dx <= cx + radius; dx++) {
            float ncc, n;
            float v = masked_ncc(s, p, dx, dy, ncc, n);
            if (v > best.score)
                best = Fine{v, sub, j, dx, dy};
        }
}

namespace
{

/* Best shift of a peak at its own angle: the square of its reach (at least
 * the shifts a pixel around), then on from the square's border while that
 * gains. */
Fine peak_shift(const Plane &s, const ProbeView &pv, const Fine &peak)
{
    const Plane &p = pv.rotated[peak.angle];
    int r = std::max(1, peak.reach);
    Fine best;
    search_shifts(s, p, peak.angle, peak.sub, peak.dx, peak.dy, r, best);
    for (int step = 0; step < r && best.angle >= 0; step++) {
        if (std::abs(best.dx - peak.dx) < r && std::abs(best.dy - peak.dy) < r)
            break;
        Fine from = best;
        search_shifts(s, p, peak.angle, peak.sub, from.dx, from.dy, 1, best);
        if (best.dx == from.dx && best.dy == from.dy)
            break;
    }
    return best;
}

} // namespace

/* Stage 2: exact correlation near a stage-1 peak, at its angle and at up to
 * `span` grid angles either side (kSearchStride - 1: all angles between it
 * and the next searched ones). */
Fine local_search(const Plane &s, const ProbeView &pv, const Fine &peak, int span)
{
    Fine best = peak_shift(s, pv, peak);
    Fine centre = best;
    for (int j = peak.angle - span; j <= peak.angle + span; j++)
        if (j != peak.angle && j >= 0 && j < angle_count())
            search_shifts(s, pv.rotated[j], j, peak.sub, centre.dx, centre.dy, 1, best);
    return best;
}

Fine angle_by_angle(const Plane &s, const ProbeView &pv, const Fine &peak, int span)
{
    Fine best;
    for (int j = std::max(0, peak.angle - span);
         j <= std::min(angle_count() - 1, peak.angle + span); j++) {
        Fine at = peak;
        at.angle = j;
        at.reach = std::max(peak.reach, 1);
        Fine f = peak_shift(s, pv, at);
        if (f.score > best.score)
            best = f;
    }
    return best;
}

namespace
{

/* The probe at full resolution turned to grid angle j and then k steps of
 * kFullAngleStep (-1, 0 or 1) further; made on first use. The angles found
 * on different templates of a scan often coincide. */
const Plane &full_rotated(const ProbeView &pv, int j, int k)
{
    int i = 2 * j + 1 + k;
    Plane &p = pv.full_rotated[i];
    if (!pv.has_full[i]) {
        rotated_plane(pv.full, pv.full_mask, angle_of(j) + k * kFullAngleStep, p);
        pv.has_full[i] = 1;
    }
    return p;
}

} // namespace

/* Stage 3, full resolution: hill climb over shifts at the half-resolution
 * angle, then the angles kFullAngleStep either side at the best shift. */
MatchResult refine(const Geometry &geo, const Sub &stored, const ProbeView &pv, const Fine &f)
{
    Sub sub = stored; /* shares the pixel buffers; the full view is decoded here */
    full_view(geo, sub);
    Plane s = masked_plane(sub.full, sub.full_mask);
    MatchResult best;
    auto consider = [&](const Plane &p, float angle, int dx, int dy) {
        float ncc, n;
        float v = masked_ncc(s, p, dx, dy, ncc, n);
        if (v <= best.raw)
            return false;
        best.raw = v;
        best.ncc = ncc;
        best.overlap = n / float(s.f.total());
        best.angle = angle;
        best.dx = float(dx);
        best.dy = float(dy);
        return true;
    };
    const Plane &centre = full_rotated(pv, f.angle, 0);
    constexpr int kSteps = 4, kGrid = 2 * kSteps + 3;
    bool seen[kGrid][kGrid] = {}; /* shifts tried, about the start */
    int x0 = 2 * f.dx - kSteps - 1, y0 = 2 * f.dy - kSteps - 1;
    int dx = 2 * f.dx, dy = 2 * f.dy;
    for (int step = 0; step < kSteps; step++) {
        int bx = dx, by = dy;
        for (int ey = -1; ey <= 1; ey++)
            for (int ex = -1; ex <= 1; ex++) {
                bool &tried = seen[dy + ey - y0][dx + ex - x0];
                if (tried)
                    continue; /* scored before: it cannot beat the best */
                tried = true;
                if (consider(centre, angle_of(f.angle), dx + ex, dy + ey)) {
                    bx = dx + ex;
                    by = dy + ey;
                }
            }
        if (bx == dx && by == dy)
            break;
        dx = bx;
        dy = by;
    }
    for (int k = -1; k <= 1; k += 2) {
        float angle = angle_of(f.angle) + k * kFullAngleStep;
        const Plane &p = full_rotated(pv, f.angle, k);
        int cx = int(best.dx), cy = int(best.dy);
        for (int ey = -1; ey <= 1; ey++)
            for (int ex = -1; ex <= 1; ex++)
                consider(p, angle, cx + ex, cy + ey);
    }
    return best;
}

} // namespace search
} // namespace pv
