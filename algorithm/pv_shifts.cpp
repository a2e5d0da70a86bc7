/*
 * Stage 1 of the matcher (pv_match.h, pv_search.h): every shift with enough
 * overlap at half resolution, by transforms, at every searched angle; on the
 * canvas of a template's placed captures, whose best poses are then taken to
 * each capture, or capture by capture.
 */
#include "pv_search.h"

namespace pv
{
namespace search
{

constexpr int kCanvasPeaks = 3; /* best angles of a canvas search taken to the captures */
namespace
{

/* How far from an envelope peak the best exact shift may lie. Where the
 * window holds ridges of several orientations, the envelope is about as
 * narrow as the correlation peak, and read a pixel off it may peak a ridge
 * away: on seed 1 (60 fingers x 4 probes) a reach of 2 lost genuine poses
 * that 3 finds (one 0x2548 probe scored 0.36 instead of 0.77); with 3 the
 * scores are those of the search at every shift but for a probe or two. */
constexpr int kEnvelopeReach = 3;

/* Overlap in half-resolution pixels at half-resolution shift (dx, dy), from
 * one part (0 real, 1 imaginary) of the coarse mask correlation: bilinear
 * between the coarse shifts. */
float overlap_at(const cv::Mat &q, int part, int dx, int dy)
{
    int x0 = dx >= 0 ? dx / kMaskStep : -coarse(-dx); /* floor(d / kMaskStep) */
    int y0 = dy >= 0 ? dy / kMaskStep : -coarse(-dy);
    float fx = float(dx - x0 * kMaskStep) / kMaskStep, fy = float(dy - y0 * kMaskStep) / kMaskStep;
    auto at = [&](int x, int y) {
        return q.ptr<cv::Vec2f>((y + q.rows) % q.rows)[(x + q.cols) % q.cols][part];
    };
    float top = at(x0, y0) * (1 - fx) + at(x0 + 1, y0) * fx;
    float bottom = at(x0, y0 + 1) * (1 - fx) + at(x0 + 1, y0 + 1) * fx;
    return kMaskStep * kMaskStep * (top * (1 - fy) + bottom * fy);
}

/* Best shift of one (capture, angle) from the correlation over one
 * half-plane e (the transform of folded_product) and the coarse overlap q, in
 * the given part: shifts every kShiftStep pixels, scored by the envelope
 * 2 |C|. */
Fine best_shift(const cv::Mat &e, const cv::Mat &q, int part, int sub, int angle, const Layout &l,
                const cv::Size &half)
{
    float area = float(half.area());
    /* The weighted correlation of value c at overlap n is at most
     * c / sqrt(kMinOverlap kFullOverlap) / area: most shifts are ruled out
     * before their overlap is looked up. */
    float bound = std::sqrt(kMinOverlap * kFullOverlap) * area;
    Fine best;
    /* Grid shifts from..to of one row; a negative shift sits `wrap` further
     * on, at the far end of the circular correlation. e holds 4 C. */
    auto scan = [&](const cv::Vec2f *row, int dy, int from, int to, int wrap) {
        for (int mx = from; mx <= to; mx++) {
            const cv::Vec2f &z = row[mx + wrap];
            float limit = 2 * best.score * bound; /* 2 |C| = |z| / 2 <= best bound */
            float z2 = z[0] * z[0] + z[1] * z[1];
            if (z2 <= limit * limit)
                continue;
            int dx = mx * kShiftStep;
            float n = overlap_at(q, part, dx, dy);
            if (n < kMinOverlap * area)
                continue;
            float v = weighted(0.5f * std::sqrt(z2) / n, n / area);
            if (v > best.score)
                best = Fine{v, sub, angle, dx, dy, kEnvelopeReach};
        }
    };
    auto grid_lo = [](int d) { return -((-d) / kShiftStep); }; /* ceil(d / step), d <= 0 */
    int x0 = grid_lo(l.lo.x), x1 = l.hi.x / kShiftStep;
    for (int my = grid_lo(l.lo.y); my <= l.hi.y / kShiftStep; my++) {
        const cv::Vec2f *row = e.ptr<cv::Vec2f>(my < 0 ? my + e.rows : my);
        int dy = my * kShiftStep;
        scan(row, dy, x0, std::min(-1, x1), e.cols);
        scan(row, dy, std::max(0, x0), x1, 0);
    }
    return best;
}

/* Stage 1: half resolution, every shift with enough overlap (masked
 * correlation in the Fourier domain, its envelope read every kShiftStep
 * pixels), every searched angle: the best shift of each angle on one stored
 * image (sub: the capture's index, -1 for a canvas). Both planes have unit
 * variance where they show ridges, so the overlap stands in for the energies
 * here; the later stages compute the exact correlation. */
void all_shifts(const Spectra &stored, int sub, const ProbeView &pv, const Layout &l,
                std::vector<Fine> &out)
{
    cv::Mat x, e, y, q;
    cv::Size half = pv.half.size();
    for (const AnglePair &pair : angle_pairs(pv, l)) {
        cv::mulSpectrums(stored.m, pair.m, y, 0, false);
        cv::idft(y, q, cv::DFT_SCALE | cv::DFT_COMPLEX_OUTPUT);
        for (int part = 0; part < 2 && pair.angle[part] >= 0; part++) {
            folded_product(stored.f, pair.f[part], l.envelope_fft, x);
            cv::idft(x, e, cv::DFT_SCALE | cv::DFT_COMPLEX_OUTPUT);
            Fine best = best_shift(e, q, part, sub, pair.angle[part], l, half);
            if (best.angle >= 0)
                out.push_back(best);
        }
    }
}

bool same_pose(const Fine &a, const Fine &b)
{
    return a.sub == b.sub && a.angle == b.angle && a.dx == b.dx && a.dy == b.dy;
}

/* Poses whose searches on a capture would overlap: on_capture tries a grid
 * angle either side and a pixel around. */
bool near_pose(const Fine &a, const Fine &b)
{
    return std::abs(a.angle - b.angle) <= 1 && std::abs(a.dx - b.dx) <= 2 &&
           std::abs(a.dy - b.dy) <= 2;
}

/* A pose on the canvas taken to capture i. The angle on the capture is the
 * canvas's grid angle less the capture's own, which is known to a degree or
 * so: the nearest grid angle and the ones either side of it are tried. Its
 * place is known to a pixel or so, and a pixel off a ridge image correlates
 * much less (0.63 against 0.99 for a capture pressed again): the shifts
 * around it are tried at the best of those angles, so that the capture
 * still ranks among the best few. */
Fine on_capture(const Template &t, const Canvas &c, const std::vector<Plane> &halves, int i,
                const ProbeView &pv, const Fine &p)
{
    Pose on = pose_on_capture(t.geo, c, t.subs[i], angle_of(p.angle), cv::Point2d(p.dx, p.dy));
    int nearest = int(std::lround(on.angle / kAngleStep)) + kAngleSteps;
    Fine best;
    int cx = int(std::lround(on.tx)), cy = int(std::lround(on.ty));
    for (int j = std::max(0, nearest - 1); j <= std::min(nearest + 1, angle_count() - 1); j++) {
        float ncc, n;
        Fine f{0, i, j, cx, cy};
        f.score = masked_ncc(halves[i], pv.rotated[j], f.dx, f.dy, ncc, n);
        if (f.score > best.score)
            best = f;
    }
    if (best.angle >= 0) {
        Fine at = best;
        search_shifts(halves[i], pv.rotated[at.angle], at.angle, i, at.dx, at.dy, 1, best);
    }
    return best;
}

} // namespace

/* Transforms of capture i for the search on it alone. */
Spectra capture_spectra(const StoredView &sv, int i)
{
    return spectra_of(sv.halves[i].f, sv.halves[i].m, sv.capture);
}

/* Stage 1 on each capture on its own (a template whose poses are unknown,
 * or a second look). */
std::vector<Fine> capture_search(const StoredView &sv, const ProbeView &pv)
{
    std::vector<Fine> out;
    for (int i = 0; i < int(sv.halves.size()); i++)
        all_shifts(capture_spectra(sv, i), i, pv, sv.capture, out);
    std::sort(out.begin(), out.end(), better);
    return out;
}

/* Stage 1 on the canvas of a template's placed captures; the best angles
 * are then taken to every capture, at the pose the canvas gives on it. A
 * capture that lies partly off the canvas is also searched on its own. */
std::vector<Fine> canvas_search(const Stored &stored, const ProbeView &pv)
{
    const Template &t = stored.tpl();
    const StoredView &sv = stored.view();
    const Canvas &c = sv.canvas;
    std::vector<Fine> peaks, out;
    all_shifts(sv.spectra, -1, pv, sv.layout, peaks);
    std::sort(peaks.begin(), peaks.end(), better);
    if (int(peaks.size()) > kCanvasPeaks)
        peaks.resize(kCanvasPeaks);
    std::vector<Fine> taken;
    for (Fine &p : peaks) {
        /* The angle on the canvas first, to the nearest grid angle, so that
         * the pose taken to a capture is close enough to rank it. The canvas
         * is searched every second grid angle: a probe turned midway between
         * two of them peaks at either at a shift a ridge or so off its own,
         * too far for the shifts around it that the angle between would try.
         * So each of the three angles is searched about the peak's shift on
         * its own (a press at the place and angle of a capture of a two-capture
         * template, turned 3 deg from the canvas, scored 4 before). */
        p = angle_by_angle(sv.canvas_plane, pv, p, 1);
        /* Two angles' peaks often end at nearly one pose: taken to the
         * captures again, it would only crowd the candidates with copies. */
        if (std::any_of(taken.begin(), taken.end(), [&](const Fine &o) { return near_pose(o, p); }))
            continue;
        taken.push_back(p);
        for (int i = 0; i < int(t.subs.size()); i++) {
            Fine f = on_capture(t, c, sv.halves, i, pv, p);
            auto same = [&](const Fine &o) { return same_pose(o, f); };
            if (f.sub >= 0 && std::none_of(out.begin(), out.end(), same))
                out.push_back(f);
        }
    }
    for (int i = 0; i < int(t.subs.size()); i++)
        if (!sv.off[i].f.empty())
            all_shifts(sv.off[i], i, pv, sv.capture, out);
    std::sort(out.begin(), out.end(), better);
    return out;
}

} // namespace search
} // namespace pv
