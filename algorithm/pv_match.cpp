/*
 * Coarse-to-fine masked correlation matcher (see pv_match.h): the prepared
 * probe and stored template, and the search from stage 1 to stage 7 (each
 * stage in a file of its own, pv_search.h).
 */
#include "pv_match.h"

#include "pv_search.h"

namespace pv
{
namespace
{

using namespace search;

constexpr int kLocalCandidates = 6; /* (capture, angle, shift) peaks searched between angles */
/* A capture less on the canvas is searched on its own too (a capture wholly
 * on it counts about 0.95: the warp's blurred border does not count). */
constexpr float kOnCanvas = 0.9f;
/* A score on the canvas from kNearMiss (a false match rate of 1 %) up to the
 * threshold the driver matches at is a near miss: it gets a second look. */
constexpr int kNearMiss = 20, kMatchScore = 46;
/* A comparison whose best pose on the captures correlates below kHopeless at
 * half resolution after the canvas search ends there, with similarity 0: the
 * later stages raise a correlation by 0.05 or so, rarely by 0.1, and a
 * similarity scores above 0 from 0.34-0.36 (by model) only. Seed 1, 50
 * fingers x 4 probes of each model: 29-36 % of the comparisons end here
 * (33-42 % before on_capture tried the shifts around each pose); of those,
 * 0.1-0.6 % would have scored above 0 (at most 11), and no genuine
 * comparison would have (measured before that change). */
constexpr float kHopeless = 0.35f;
constexpr int kFullCandidates = 2; /* poses refined at full resolution ... */
constexpr float kRunnerUp = 0.9f;  /* ... the second only when nearly as good */

/* Stages 2 to 6 from the stage-1 peaks. */
MatchResult best_pose(const Stored &stored, const ProbeView &pv, std::vector<Fine> peaks)
{
    const Template &t = stored.tpl();
    const std::vector<Plane> &halves = stored.view().halves;
    if (int(peaks.size()) > kLocalCandidates)
        peaks.resize(kLocalCandidates);
    std::vector<Fine> fine;
    for (const Fine &p : peaks)
        fine.push_back(local_search(halves[p.sub], pv, p));
    std::sort(fine.begin(), fine.end(), better);
    MatchResult best;
    for (int k = 0; k < int(fine.size()) && k < kFullCandidates; k++) {
        if (fine[k].sub < 0 || fine[k].score < kRunnerUp * fine[0].score)
            continue;
        const Sub &sub = t.subs[fine[k].sub];
        MatchResult r = refine(t.geo, sub, pv, fine[k]);
        r.sub = fine[k].sub;
        discount(r, sub, halves[fine[k].sub], pv, fine[k]);
        if (r.raw > best.raw)
            best = r;
    }
    rest_of_probe(t, pv, best);
    return best;
}

} // namespace

Probe::Probe(const Sub &capture, const Geometry &geo) : view_(new ProbeView)
{
    load(capture, geo);
}

void Probe::load(const Sub &capture, const Geometry &geo)
{
    geo_ = geo;
    Sub sub = capture;
    full_view(geo, sub);
    ProbeView &v = *view_;
    v.half = sub.half;
    v.half_mask = sub.half_mask;
    v.full = sub.full;
    v.full_mask = sub.full_mask;
    v.rotated.resize(angle_count());
    for (int j = 0; j < angle_count(); j++)
        rotated_plane(v.half, v.half_mask, angle_of(j), v.rotated[j]);
    v.paired[0] = v.paired[1] = false;
    v.field.resize(angle_count());
    v.cells.resize(angle_count());
    v.has_field.assign(angle_count(), 0);
    v.full_rotated.resize(2 * angle_count() + 1);
    v.has_full.assign(v.full_rotated.size(), 0);
    v.minutiae.made = false;
}

Probe::~Probe()
{
    delete view_;
}

Stored::Stored(Template t) : t_(std::move(t)), view_(new StoredView)
{
    StoredView &v = *view_;
    cv::Size half(t_.geo.hw(), t_.geo.hh());
    for (const Sub &s : t_.subs)
        v.halves.push_back(masked_plane(s.half, s.half_mask));
    v.capture = layout_of(Layout::kCapture, half, half);
    v.minutiae.resize(t_.subs.size());
    v.placed = has_canvas(t_);
    if (!v.placed)
        return;
    v.canvas = canvas_of(t_);
    v.canvas_plane = masked_plane(v.canvas.f, v.canvas.m);
    v.layout = layout_of(Layout::kCanvas, v.canvas.f.size(), half);
    v.spectra = spectra_of(v.canvas.f, v.canvas.m, v.layout);
    v.off.resize(t_.subs.size());
    for (int i = 0; i < int(t_.subs.size()); i++)
        if (v.canvas.inside[i] < kOnCanvas)
            v.off[i] = capture_spectra(v, i);
}

Stored::~Stored()
{
    delete view_;
}

MatchResult match(const Stored &stored, const Probe &probe)
{
    const Template &t = stored.tpl();
    const ProbeView &pv = probe.view();
    if (t.geo.w != probe.geometry().w || t.geo.h != probe.geometry().h)
        return MatchResult{};
    MatchResult best;
    if (!stored.view().placed) {
        best = best_pose(stored, pv, capture_search(stored.view(), pv));
    } else {
        std::vector<Fine> peaks = canvas_search(stored, pv);
        if (peaks.empty() || peaks[0].score < kHopeless)
            return MatchResult{};
        best = best_pose(stored, pv, std::move(peaks));
        /* A near miss on the canvas gets a second look, capture by capture: a
         * probe that straddles two captures can score better on one of them
         * at a pose that the canvas does not rank first. Judged before the
         * minutiae count: the second look is the costly part of a comparison,
         * and a gain from them would send more strangers' probes to it. */
        int score = calibrated_score(t.geo, best.raw);
        if (score >= kNearMiss && score < kMatchScore) {
            MatchResult again = best_pose(stored, pv, capture_search(stored.view(), pv));
            if (again.raw > best.raw)
                best = again;
        }
    }
    minutiae_agreement(t, stored.view(), pv, best);
    return best;
}

MatchResult match(const Template &stored, const Probe &probe)
{
    return match(Stored(stored), probe);
}

} // namespace pv
