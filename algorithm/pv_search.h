/*
 * What the matcher's stages share (pv_match.h lists the stages): the angle
 * grid, the planes they correlate, the layout of the all-shifts search and
 * its spectra, candidate poses, and the prepared probe and stored template.
 * One file per stage:
 *   pv_ncc.cpp       planes and the exact masked correlation (every stage);
 *   pv_fourier.cpp   the Fourier side of stage 1 (layouts, half-plane spectra);
 *   pv_shifts.cpp    stage 1: every shift, on the canvas or capture by capture;
 *   pv_refine.cpp    stages 2 and 3: between the angles, then full resolution;
 *   pv_discount.cpp  stages 4 and 5: the distinctiveness discounts;
 *   pv_mosaic.cpp    stage 6: the rest of the probe on the other captures;
 *   pv_minutiae.cpp  stage 7: minutiae paired at the pose;
 *   pv_match.cpp     the prepared probe and template, and the whole search.
 */
#ifndef PV_SEARCH_H
#define PV_SEARCH_H

#include <algorithm>
#include <cmath>
#include <vector>

#include <opencv2/core.hpp>

#include "pv_canvas.h"
#include "pv_match.h"
#include "pv_template.h"

namespace pv
{
namespace search
{

constexpr float kAngleStep = 3.0f; /* angle grid of the half-resolution stages, degrees */
constexpr int kAngleSteps = 11;    /* -33 .. +33 */
constexpr int kSearchStride = 3;   /* the all-shifts search takes every third angle (9 deg) */
/* ... but every second one (6 deg) on a canvas: a match there spans several
 * captures, whose correlation falls off faster with the angle than a single
 * capture's, and it no longer has the spread of the captures' own angles to
 * land near one of the searched ones. */
constexpr int kCanvasStride = 2;
/* Share of the window both must cover. At 15 % the correlation is weighted
 * down to half, so a match that small cannot reach the threshold on its
 * own; but a probe that shares only a fifth of its window with the enrolled
 * captures is scored at its true pose instead of at the best chance pose
 * with more overlap, and lands above the bulk of the impostors. At 30 %
 * such probes set the equal error rate of the narrow 68 x 118 window
 * (tuning seeds 3 and 5: 1.34 % there, 0.56 % at 15 %; 10 % gained nothing
 * and only made the search slower). */
constexpr float kMinOverlap = 0.15f;
constexpr float kFullOverlap = 0.60f;  /* overlap from which no penalty applies */
constexpr float kFullAngleStep = 1.5f; /* degrees */

inline int angle_count()
{
    return 2 * kAngleSteps + 1;
}
inline float angle_of(int j)
{
    return (j - kAngleSteps) * kAngleStep;
}
inline bool searched_angle(int j, int stride)
{
    return (j - kAngleSteps) % stride == 0;
}

struct Plane {
    cv::Mat f, f2, m; /* values (0 outside), squared values, mask */
};

/* Correlation weighted by how much of the window it covers (0 below the
 * minimal overlap). */
inline float weighted(float ncc, float covered)
{
    if (covered < kMinOverlap)
        return 0;
    return ncc * std::sqrt(std::min(1.f, covered / kFullOverlap));
}

/* The overlap of two masks changes smoothly with the shift, so the all-shifts
 * search takes it on a coarse grid: kMaskStep x kMaskStep means of the
 * half-resolution mask (a side padded with 0 to a multiple of kMaskStep).
 * A step of 4 instead of 2 makes the overlap transforms a quarter the size;
 * the seed-1 evaluation (200 fingers x 4 probes of each model) kept its
 * FNMR at 46, EER and highest impostors to within a probe or two. */
constexpr int kMaskStep = 4;

inline int coarse(int half)
{
    return (half + kMaskStep - 1) / kMaskStep;
}

/* The value correlation of the all-shifts search is read every kShiftStep
 * pixels. A ridge image a pixel off correlates much less (its ridges are 4 to
 * 5 half-resolution pixels apart), so the search reads not the correlation
 * but its envelope: the magnitude of the correlation taken over one
 * half-plane of frequencies, which is the best the correlation reaches
 * within about a ridge period and changes slowly with the shift. Read every
 * second pixel, it takes a transform a quarter the size; the stages after it
 * find the exact shift. Ridges whose frequencies lie near the border of the
 * half-plane beat against their mirror image (the envelope then swings at
 * half the ridge period), so each probe view takes the half-plane whose
 * border crosses the least of its spectrum (the overlap at the true pose is
 * the probe's window, whatever the stored image holds elsewhere). */
constexpr int kShiftStep = 2;

/* The all-shifts search of a half-resolution probe window over a stored
 * image: one capture of the same size, or a canvas of several. */
struct Layout {
    enum Kind { kCapture, kCanvas } kind = kCapture;
    int stride = kSearchStride; /* every stride-th grid angle is searched */
    cv::Size value_fft;         /* a multiple of kShiftStep */
    cv::Size envelope_fft;      /* value_fft / kShiftStep */
    cv::Size mask_fft;
    cv::Point lo, hi; /* shifts searched: probe x on stored x + d, lo <= d <= hi */
};

/* Spectra for the all-shifts search: half-resolution values, coarse mask. */
struct Spectra {
    cv::Mat f, m;
};

/* A probe view's conjugate value spectrum on one half-plane of frequencies
 * (weighted: 1 inside, 1/2 on its border lines, which hold both senses of
 * their frequencies, 0 outside). */
struct HalfSpectrum {
    enum Half { kRight, kUpper } half = kRight; /* frequency x >= 0, or y >= 0 */
    cv::Mat f;
};

/* Probe side of the all-shifts search for two searched angles (angle[1] is
 * -1 for the last one of an odd count). */
struct AnglePair {
    int angle[2] = {-1, -1};
    HalfSpectrum f[2]; /* per angle */
    cv::Mat m;         /* paired conjugate spectra of the coarse masks */
};

/* One candidate pose at half resolution. */
struct Fine {
    float score = 0; /* overlap-weighted correlation */
    int sub = -1, angle = -1;
    int dx = 0, dy = 0; /* half-resolution pixels */
    int reach = 0;      /* the best shift may lie this far from (dx, dy); 0: exact */
};

/* A ridge ending or fork in a capture's full-resolution frame. */
struct Minutia {
    float x = 0, y = 0;
    float theta = 0; /* ridge orientation, radians modulo pi */
};

/* A capture's minutiae and where it could show one (its finger area less a
 * border the edge cuts ridges at); made on first use. */
struct Minutiae {
    bool made = false;
    std::vector<Minutia> points;
    cv::Mat valid; /* CV_8U 0/1, full resolution */
};

inline bool better(const Fine &a, const Fine &b)
{
    return a.score > b.score;
}

/* pv_ncc.cpp */
/* For values that are 0 outside the mask already (a decoded capture, a
 * canvas): they are shared, not copied. */
Plane masked_plane(const cv::Mat &f, const cv::Mat &m);
/* Values and mask turned about the window centre into out, in its own
 * buffers when it has them (outside pixels become 0); a pixel counts as
 * inside only where all its source taps were. */
void rotated_plane(const cv::Mat &f, const cv::Mat &m, float angle, Plane &out);
/* Masked NCC of stored plane s (a capture, or a larger canvas) and probe
 * plane p, probe x on stored x + d. Returns the correlation weighted by the
 * share of the probe window covered; n receives the overlap in pixels. */
float masked_ncc(const Plane &s, const Plane &p, int dx, int dy, float &ncc, float &n);

/* pv_fourier.cpp */
Layout layout_of(Layout::Kind kind, const cv::Size &stored, const cv::Size &probe);
void spectra_of(const cv::Mat &f, const cv::Mat &m, const Layout &l, Spectra &out);
Spectra spectra_of(const cv::Mat &f, const cv::Mat &m, const Layout &l);
/* The product of the stored spectrum s and a probe's half-plane conjugate
 * spectrum p, folded onto the envelope grid: its inverse transform (scaled)
 * is 4 C(kShiftStep m), where C is the correlation over the half-plane,
 * whose real part is half the value correlation. Of the four aliases of a
 * grid frequency, the two outside the half-plane are 0 but on its far border
 * line. */
void folded_product(const cv::Mat &s, const HalfSpectrum &p, const cv::Size &envelope,
                    cv::Mat &out);
/* The probe's searched angles, two by two, transformed for a layout. */
const std::vector<AnglePair> &angle_pairs(const ProbeView &v, const Layout &l);

/* pv_shifts.cpp, stage 1 */
/* Transforms of capture i for the search on it alone. */
Spectra capture_spectra(const StoredView &sv, int i);
/* Stage 1 on each capture on its own (a template whose poses are unknown,
 * or a second look). */
std::vector<Fine> capture_search(const StoredView &sv, const ProbeView &pv);
/* Stage 1 on the canvas of a template's placed captures; the best angles
 * are then taken to every capture, at the pose the canvas gives on it. A
 * capture that lies partly off the canvas is also searched on its own. */
std::vector<Fine> canvas_search(const Stored &stored, const ProbeView &pv);

/* pv_refine.cpp, stages 2 and 3 */
/* Best shift of one rotated probe plane in a square around (cx, cy). */
void search_shifts(const Plane &s, const Plane &p, int j, int sub, int cx, int cy, int radius,
                   Fine &best);
/* Stage 2: exact correlation near a stage-1 peak, at its angle and at up to
 * `span` grid angles either side (kSearchStride - 1: all angles between it
 * and the next searched ones). */
Fine local_search(const Plane &s, const ProbeView &pv, const Fine &peak,
                  int span = kSearchStride - 1);
/* The same with every angle of the span searched as a peak of its own: the
 * square of the peak's reach about its shift, then on while that gains. */
Fine angle_by_angle(const Plane &s, const ProbeView &pv, const Fine &peak, int span);
/* Stage 3, full resolution: hill climb over shifts at the half-resolution
 * angle, then the angles kFullAngleStep either side at the best shift. */
MatchResult refine(const Geometry &geo, const Sub &stored, const ProbeView &pv, const Fine &f);

/* pv_discount.cpp, stages 4 and 5: discounts the similarity of r, found at
 * pose f of the probe on stored capture sub (half-resolution plane half),
 * for near-parallel ridges and for a correlation that stays high off the
 * pose; records both measures in r. */
void discount(MatchResult &r, const Sub &sub, const Plane &half, const ProbeView &pv,
              const Fine &f);

/* pv_mosaic.cpp, stage 6: for a template of placed captures, correlates the
 * part of the probe that r's capture does not cover on the captures that do,
 * at the pose their placement implies; records it in r and adds to r.raw
 * what it says. */
void rest_of_probe(const Template &t, const ProbeView &pv, MatchResult &r);
/* What a rest correlating at ncc over `share` of the window adds to the
 * similarity (negative when it counts against the match), for a match of
 * sidelobe ratio `sidelobe`. */
float rest_gain(float ncc, float share, float sidelobe);

/* pv_minutiae.cpp, stage 7 */
/* Minutiae of one capture (its full-resolution ridge map, +1 ridge, -1
 * valley, 0 outside the mask), in its own frame. */
Minutiae minutiae_of(const cv::Mat &full, const cv::Mat &full_mask);
/* Pairs the minutiae of the probe and of r's capture at r's pose; records
 * the counts in r and adds to r.raw for pairs beyond what a chance pose
 * gives. */
void minutiae_agreement(const Template &t, const StoredView &sv, const ProbeView &pv,
                        MatchResult &r);

} // namespace search

struct ProbeView {
    cv::Mat half, half_mask, full, full_mask; /* the capture as created */
    std::vector<search::Plane> rotated;       /* half resolution, per angle */
    /* The rest is made on first use and kept for the scan: match() fills it
     * through a const probe, which one thread at a time uses (the library's
     * calls hold its lock). A flag says what is made for this capture; the
     * buffers stay for the next capture loaded (Probe::load). The searched
     * angles two by two, per layout, and the spectra they are made from: */
    mutable std::vector<search::AnglePair> pairs[2];
    mutable bool paired[2] = {};
    mutable search::Spectra unpaired[2];
    mutable std::vector<cv::Mat> field, cells; /* orientation fields per angle */
    mutable std::vector<char> has_field;
    /* Full resolution, per half grid step (kFullAngleStep) from one step
     * below the first grid angle to one above the last. */
    mutable std::vector<search::Plane> full_rotated;
    mutable std::vector<char> has_full;
    mutable search::Minutiae minutiae;
};

/* The stored side of the search. Made once per template, read only after. */
struct StoredView {
    std::vector<search::Plane> halves; /* per capture */
    search::Layout capture;            /* search layout of a single capture */
    bool placed = false;               /* the rest is for placed templates only: */
    Canvas canvas;
    search::Plane canvas_plane;
    search::Layout layout; /* search layout of the canvas */
    search::Spectra spectra;
    /* Per capture: its own transforms when it lies partly off the canvas
     * (searched on its own as well), empty otherwise. */
    std::vector<search::Spectra> off;
    /* Per capture, made on first use (under the library's lock, as the
     * probe's buffers above). */
    mutable std::vector<search::Minutiae> minutiae;
};

} // namespace pv

#endif
