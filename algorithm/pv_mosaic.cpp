/*
 * Stage 6 of the matcher (pv_match.h, pv_search.h): evidence from the rest
 * of the probe. A probe that straddles two or three enrolled captures matches
 * each of them over a part of its window only, and the stages before it
 * score one capture. Once they have found the pose on one capture, merging
 * has already said where the template's other captures lie: the part of the
 * probe that the matched capture does not cover but another capture does is
 * correlated there, at the pose the placement implies, with no search of its
 * own. For another finger the found pose is a chance one, and the rest of
 * its window lands on the other captures at a pose that nothing chose, so its
 * correlation there is that of two unrelated patches; for the same finger it
 * is about as high as on the matched capture (placements hold to a pixel or
 * so). The rest counts by how far above chance it correlates, and by its
 * size: for the match when it correlates well, against it when it does not.
 */
#include "pv_search.h"

#include <opencv2/imgproc.hpp>

#include "pv_pose.h"
#include "pv_warp.h"

namespace pv
{
namespace search
{

namespace
{

/* The rest counts from kRestMinOverlap of the window on, by how far its
 * correlation rises above kRestBase, weighted by its size:
 * z = (atanh(correlation) - atanh(kRestBase)) x sqrt(share of the window).
 * Unrelated patches seldom correlate above kRestBase, the less the larger
 * they are, and same-finger rests mostly do (seed 5, 200 fingers x 4
 * probes: 0.2-0.4 % of the impostor rests of 20-30 % of the window, the
 * highest at 0.79-0.85, against 85-90 % of the same-finger rests). Smaller
 * rests are left out of this rule (a stricter one below counts some of
 * them): of those of 5-20 %, 1-6 % of the impostors pass the
 * base, some at 0.9 and more, and such a rest on top of a fair chance match
 * lifts a stranger's probe over the acceptance threshold (seed 3, 0x2548: a
 * rest of 19 % at 0.89 took an impostor from 0.52 to 0.63). The base also
 * keeps out the rests of two arches of different fingers, whose smooth
 * ridges go on lining up past the matched capture at 0.4-0.6 over up to 40 %
 * of the window. The similarity gains kRestWeight per unit of z above
 * kRestFloor. Chosen on the tuning seeds 5 and 3 at 200 fingers x 4 probes
 * (the lowest FNMR at the score-46 similarity of each run's own calibration,
 * with no impostor higher than without the rest) and on the arches of the
 * distinctiveness test (seed 1). */
constexpr float kRestMinOverlap = 0.20f;
constexpr float kRestBase = 0.6f;
constexpr float kRestFloor = 0.05f;
constexpr float kRestWeight = 0.4f;
/* The gain fades out with the sharpness of the match's peak, from all of it
 * at a sidelobe ratio of kFadeFrom to none at kFadeTo (pv_discount.cpp): a
 * match whose correlation is a ridge is one of two windows of smooth
 * parallel ridges, and beside it the rest lines up by chance as well (seed
 * 106, 0x2548: a stranger at sidelobe 0.97 whose rest of 26 % correlated at
 * 0.73 gained four score points, 42.5 to 46.6). On the tuning seeds 5 and 3
 * the fade cost one genuine probe in 4 800 and raised no impostor. */
constexpr float kFadeFrom = 0.85f, kFadeTo = 1.0f;
/* A rest that correlates below kRestBase counts against the match, however
 * small: the similarity loses kAgainstWeight per unit of -z. At a chance
 * pose the rest falls on the other captures where nothing lines it up;
 * same-finger rests seldom correlate below the base (seed 5, 0x2549, rests
 * of 10 % and more: median 0.80-0.82, 10th percentile 0.50-0.53), and the
 * 300 highest impostors' rests mostly do (median 0.12-0.14). So the match
 * that lifts a stranger's probe near the threshold on one capture is taken
 * down by the rest of the window, on the captures beside it. Chosen on the
 * tuning seeds 5 and 3 at 200 fingers x 4 probes, as the weights above:
 * 0x2549 missed 57 probes of 1 600 instead of 83, 0x2548 141 instead of 153,
 * 0x2547 72 instead of 79, each at its own score-46 similarity, and the
 * highest impostor of one seed on the other seed's scale fell from 47 to 42
 * (0x2549). The loss grows from nothing with the square root of the rest's
 * share, so a rest a pixel larger never loses a step more. It used to begin
 * at a tenth of the window, where a rest at -0.4 went from no loss to 0.07,
 * though most strangers at the top of the tail leave a rest smaller than
 * that, and one that correlates at chance, where the finger's own small
 * rests line up (seeds 3 and 5: of the 300 highest impostors of each,
 * 165-183 have a rest below a tenth, 122-139 of them below the base, median
 * 0.22-0.41; genuine rests of 2-10 % of the window: median 0.83-0.89, 7-14 %
 * below the base). Counted from the first pixel on, the tuning seeds 3 and 5
 * missed 28 / 72 / 24 probes of 1 600 instead of 28 / 76 / 27 (0x2549 /
 * 0x2548 / 0x2547), each at its own score-46 similarity, which fell by
 * 0.001-0.007. */
constexpr float kAgainstWeight = 0.2f;
/* A smaller rest, from kSmallRestMinOverlap of the window on, counts for the
 * match as well when it correlates above kSmallRestBase: z taken from that
 * base, no floor, the same weight and fade, kSmallRestMaxGain at most. Of a
 * narrow window's probes that one capture covers only 30-60 %, many have a
 * rest of a tenth to a fifth of the window beside it that correlates at
 * 0.8-0.9, and the rests of the strangers' windows at the top of the impostor
 * tail seldom do (seeds 3 and 5, 0x2548: 15 of the 26 missed probes' rests of
 * 10-20 % correlate above 0.8; of the rests that size among the 300 highest
 * impostors of each seed, 4 of 97). The base is higher than the larger
 * rests' as unrelated patches correlate the higher the smaller they are; the
 * cap keeps a stranger's smooth rest that lines up at 0.95 from lifting a
 * chance match by several points. Chosen offline on the tuning seeds 3 and 5
 * (200 fingers x 4 probes, each run's own score-46 fit): 0x2548 missed 75
 * probes of 1 600 instead of 85, 0x2547 37 instead of 43, 0x2549 33 instead
 * of 33, and no model's highest impostor rose on seed 3 (seed 5, 0x2548:
 * 0.579 to 0.594). */
constexpr float kSmallRestMinOverlap = 0.10f;
constexpr float kSmallRestBase = 0.75f;
constexpr float kSmallRestMaxGain = 0.04f;
/* From kRestMinOverlap of the window on, the larger rests' rule takes over
 * from the smaller rests' over kRestBlendSpan of the window, the gain
 * blended between the two, so that a rest a pixel larger cannot gain a
 * jump. Where one rule stopped and the other began, a rest at 0.756 gained
 * 0.002 at 19.9 % of the window and 0.03 at 20.0 % (seed 124, 0x2549: a
 * stranger at 44 scored 48 once the enrollment's placements had moved its
 * rest from 19.2 to 20.0 %). On the tuning seeds 3 and 5 the blend misses
 * 0 / 2 / 1 more probes of 1 600 (0x2549 / 0x2548 / 0x2547), and moves
 * neither the score-46 fit nor the highest impostors there. */
constexpr float kRestBlendSpan = 0.10f;

/* Probe half-resolution pixel -> pixel of capture `to` of a placed template,
 * from the probe's pose r on capture `on`. */
cv::Matx23d probe_on(const Template &t, const MatchResult &r, const Sub &on, const Sub &to)
{
    cv::Matx23d in_frame = compose(pose_matrix(t.geo, on.pose), probe_in_stored(t.geo, r));
    return compose(inverse(pose_matrix(t.geo, to.pose)), in_frame);
}

/* Whether a capture laid on the probe's frame by `to_capture` can cover any
 * of it: two windows whose centres lie further apart than the diagonal
 * cannot overlap, however they are turned. */
bool may_overlap(const Geometry &geo, const cv::Matx23d &to_capture)
{
    cv::Point2d c = window_centre(geo);
    cv::Matx23d back = inverse(to_capture);
    cv::Point2d at = apply(back, c);
    double x = at.x - c.x, y = at.y - c.y;
    return x * x + y * y <= double(geo.hw()) * geo.hw() + double(geo.hh()) * geo.hh();
}

/* Pixels of the probe window that a capture covers wholly, once it is laid
 * on the probe's frame by `to_capture` (values and mask in out_f, out_m). */
void capture_on_probe(const Sub &capture, const cv::Matx23d &to_capture, const cv::Size &size,
                      cv::Mat &out_f, cv::Mat &out_m)
{
    warp_pair(capture.half, capture.half_mask, inverse(to_capture), size, out_f, out_m);
    cv::threshold(out_m, out_m, 0.99, 1, cv::THRESH_BINARY);
}

float atanh_of(float ncc)
{
    return std::atanh(std::clamp(ncc, -0.99f, 0.999f));
}

} // namespace

void rest_of_probe(const Template &t, const ProbeView &pv, MatchResult &r)
{
    if (r.sub < 0 || !has_canvas(t))
        return;
    const Sub &matched = t.subs[r.sub];
    cv::Size size = pv.half.size();
    /* Probe pixels already scored: those on the matched capture. Each other
     * pixel is scored on the first capture that covers it. */
    cv::Mat claimed, values;
    capture_on_probe(matched, probe_in_stored(t.geo, r), size, values, claimed);
    double fg = 0, ff = 0, gg = 0, n = 0;
    cv::Mat f, m;
    for (int j = 0; j < int(t.subs.size()); j++) {
        if (j == r.sub)
            continue;
        cv::Matx23d to_capture = probe_on(t, r, matched, t.subs[j]);
        if (!may_overlap(t.geo, to_capture))
            continue;
        capture_on_probe(t.subs[j], to_capture, size, f, m);
        for (int y = 0; y < size.height; y++) {
            const float *sf = f.ptr<float>(y), *sm = m.ptr<float>(y);
            const float *pf = pv.half.ptr<float>(y), *pm = pv.half_mask.ptr<float>(y);
            float *taken = claimed.ptr<float>(y);
            for (int x = 0; x < size.width; x++) {
                if (pm[x] < 0.5f || sm[x] < 0.5f || taken[x] > 0.5f)
                    continue;
                taken[x] = 1;
                fg += double(sf[x]) * pf[x];
                ff += double(sf[x]) * sf[x];
                gg += double(pf[x]) * pf[x];
                n += 1;
            }
        }
    }
    if (n <= 0 || ff <= 0 || gg <= 0)
        return;
    r.rest_ncc = float(fg / std::sqrt(ff * gg));
    r.rest_overlap = float(n / double(size.area()));
    r.raw += rest_gain(r.rest_ncc, r.rest_overlap, r.sidelobe);
}

float rest_gain(float ncc, float share, float sidelobe)
{
    float a = atanh_of(ncc), weight = std::sqrt(share);
    float z = (a - std::atanh(kRestBase)) * weight;
    float small_z = (a - std::atanh(kSmallRestBase)) * weight;
    float sharp = std::clamp((kFadeTo - sidelobe) / (kFadeTo - kFadeFrom), 0.f, 1.f);
    float large = kRestWeight * std::max(0.f, z - kRestFloor) * sharp;
    float small = std::min(kSmallRestMaxGain, kRestWeight * std::max(0.f, small_z)) * sharp;
    float gain = 0;
    if (share >= kRestMinOverlap) {
        float t = std::min(1.f, (share - kRestMinOverlap) / kRestBlendSpan);
        gain = (1 - t) * small + t * large;
    } else if (share >= kSmallRestMinOverlap) {
        gain = small;
    }
    if (gain > 0)
        return gain;
    if (z < 0)
        return kAgainstWeight * z;
    return 0;
}

} // namespace search
} // namespace pv
