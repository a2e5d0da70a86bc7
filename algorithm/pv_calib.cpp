/*
 * Score scale. For each sensor geometry the upper tail of the impostor
 * similarities (an enrolled 10-capture template against a capture of another
 * finger) is fitted as log10 FMR(raw) = a - b * raw, and the line is raised
 * until it claims no lower FMR than the 95 % upper confidence limits of the
 * fitted points; the score is 10 x -log10 FMR, so 46 means FMR ~2.5e-5 (at
 * most) and 47 means 1/50 000.
 * The constants come from `pv_accuracy --calibrate` on the simulated
 * impressions (see bench/) with this library, on seeds 7, 9 and 11, each
 * fitted on its own and the strictest taken (when last fitted, seed 7 for
 * 0x2549, 11 for 0x2548 and 11 for 0x2547): one seed's impostors can lie a
 * point or more lower than another's, and that must not loosen the scale.
 * Any change to the matcher or to the merge moves the impostor tail, so fit
 * them again then: a scale fitted to an earlier library had drifted 1.3-2
 * points generous.
 * The matcher reads the scale too (a near miss gets a second look), and so
 * does the merge (its bar is a score), so a fit made by a build that still
 * holds the scale before can be a point off: fit again with the new scale in
 * the build, and check with `--check-scale`. Fitted again when the merge
 * came to refine its placements (pv_placement.cpp), which had left the scale
 * 0.51 points generous on 0x2549, and again when the rest came to count
 * against a match however small it is (pv_mosaic.cpp), which had left it
 * 1.20 / 0.52 / 0.82 points strict (0x2549 / 0x2548 / 0x2547), and again
 * when the orientation agreement came to be weighted by the window's share
 * (pv_discount.cpp), which had left it 1.71 / 0.83 / 2.09 points strict,
 * and again when a match came to need 15 % of the window instead of 30 %
 * (pv_search.h), which had left it 0.34 / 1.45 / 1.82 points strict.
 * Checked so: the scale lies within 0.00 / 0.02 / 0.15 points of each
 * model's strictest fit on seeds 7, 9 and 11 (0x2548's on the generous
 * side, well inside the half point the check allows).
 */
#include <algorithm>
#include <cmath>

#include "pv_match.h"

namespace pv
{
namespace
{

struct TailFit {
    int w, h;
    float a, b; /* log10 FMR = a - b * raw */
};

constexpr TailFit kFits[] = {
    {112, 88, 4.5352f, 16.0167f},
    {68, 118, 4.5438f, 15.2770f},
    {96, 96, 4.3808f, 15.5986f},
};

/* The merge bar: a press joins an enrollment when it scores kMergeScore on
 * the template so far, on the scale above, whatever the template's size.
 * The chance that another finger's press reaches a given similarity hardly
 * depends on how many captures the template holds: a single capture offers
 * fewer poses than ten, but nothing beside it can count against a chance
 * match (`pv_accuracy --merge-tail`, seed 5, 200 fingers: the similarity
 * that another finger's press reaches with a chance of 1e-4 lies within
 * 0.03 from 1 to 9 captures on every model). So a score on the full
 * template's scale gives about the chance per press at any size. The bar is
 * the match threshold itself: a press joins exactly when a verification on
 * the template so far would accept it, so ten presses of another finger get
 * into an enrollment no more easily than ten verification attempts with it
 * get a match (2.5e-5 per press at most, where the bar of 43 before let in
 * 4e-5 to 1e-4). Bars from 30 to 35 before that let in 3e-4 to 2e-3 per
 * press: 1-3 in 200 simulated enrollments took in another finger pressed
 * ten times (seed 106). The cost is in the finger's own presses: about a
 * fifth more are refused than at 43 (seed 108), and an enrollment whose
 * first one or two captures nothing joins restarts on presses that link
 * (pv_api.cpp). */
constexpr int kMergeScore = 46;

} // namespace

int calibrated_score(const Geometry &geo, float raw)
{
    for (const TailFit &f : kFits) {
        if (f.w != geo.w || f.h != geo.h)
            continue;
        float s = 10.f * (f.b * raw - f.a);
        return std::clamp(int(std::lround(s)), 0, 100);
    }
    return 0;
}

float score_raw(const Geometry &geo, int score)
{
    for (const TailFit &f : kFits)
        if (f.w == geo.w && f.h == geo.h) /* the unrounded score - 0.5 rounds up to it */
            return (0.1f * (float(score) - 0.5f) + f.a) / f.b;
    return INFINITY;
}

float merge_bar(const Geometry &geo)
{
    return score_raw(geo, kMergeScore);
}

} // namespace pv
