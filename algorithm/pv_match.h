/*
 * The matcher: masked normalised cross-correlation of ridge images over
 * rotations and shifts, coarse to fine:
 *   1. half-resolution ridge images, all shifts by FFT (masked correlation
 *      in the Fourier domain; the envelope of the correlation read every
 *      2 px, the overlap of the masks on a grid of 4 px):
 *      once on a canvas of the template's captures laid out where merging
 *      placed them, every 6 deg, the best poses then taken to each capture
 *      (pv_canvas.h), where a comparison whose best pose correlates too
 *      weakly to score ends; for a template whose captures are not placed,
 *      on each capture, every 9 deg;
 *   2. half resolution around the best few (capture, angle, shift) peaks,
 *      every 3 deg and 1 px (3 px around an envelope peak);
 *   3. full-resolution ridge maps around the best two, every 1.5 deg and 1 px;
 *   4. a distinctiveness term: a match of two windows whose orientation
 *      fields agree strongly at the found pose (near-parallel ridges, which
 *      agree with any parallel window of any finger) counts for less;
 *   5. so does a match whose correlation stays nearly as high a ridge
 *      period or so off the pose (a ridge of correlation, not a peak: two
 *      smooth windows of evenly spaced ridges, such as two arches);
 *   6. for a template whose captures are placed, the part of the probe that
 *      the matched capture does not cover is correlated on the captures that
 *      do, at the pose their placement implies; a correlation there that
 *      unrelated patches of that size seldom reach adds to the similarity;
 *   7. the ridge endings and forks of the probe and of the matched capture
 *      are paired at the pose; more pairs than a chance pose gives add to
 *      the similarity.
 */
#ifndef PV_MATCH_H
#define PV_MATCH_H

#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

#include "pv_template.h"

namespace pv
{

struct MatchResult {
    float raw = 0;           /* combined similarity, the input of the score scale */
    int sub = -1;            /* stored sub-template that matched best */
    float angle = 0;         /* probe rotation, degrees */
    float dx = 0, dy = 0;    /* probe pixel x (after rotation) sits on stored pixel x + d */
    float ncc = 0;           /* full-resolution correlation at the pose */
    float overlap = 0;       /* share of the window covered by both */
    float agreement = 0;     /* orientation-field agreement at the pose (distinctiveness) */
    float sidelobe = 0;      /* best correlation off the pose, as a share of the peak */
    float rest_ncc = 0;      /* correlation of the rest of the probe on the other captures */
    float rest_overlap = 0;  /* share of the window that rest covers */
    int probe_minutiae = 0;  /* probe minutiae where the capture could show one */
    int stored_minutiae = 0; /* the capture's where the probe could show one */
    int paired_minutiae = 0; /* pairs of the two at the pose */
    float chance_pairs = 0;  /* pairs a chance pose would give */
};

/* One probe capture with its rotated views, prepared once and reused over a
 * whole identification scan. */
struct ProbeView;
class Probe
{
  public:
    Probe(const Sub &sub, const Geometry &geo);
    ~Probe();
    /* Makes this the probe of another capture in the buffers of the last
     * one: a verification takes a new probe each time, and its views are a
     * few MB that the heap would otherwise hand back to the system and take
     * again, page by page. */
    void load(const Sub &sub, const Geometry &geo);
    Probe(const Probe &) = delete;
    Probe &operator=(const Probe &) = delete;
    const ProbeView &view() const { return *view_; }
    const Geometry &geometry() const { return geo_; }

  private:
    Geometry geo_;
    ProbeView *view_;
};

/* A stored template prepared for matching: its captures' half-resolution
 * planes and, when merging placed them, their canvas and its transforms. An
 * identification goes over the same enrolled templates call after call, so
 * the library keeps the templates it prepared (pv_api.cpp). */
struct StoredView;
class Stored
{
  public:
    explicit Stored(Template t);
    ~Stored();
    Stored(const Stored &) = delete;
    Stored &operator=(const Stored &) = delete;
    const Template &tpl() const { return t_; }
    const StoredView &view() const { return *view_; }

  private:
    Template t_;
    StoredView *view_;
};

/* Best alignment of the probe on any of the stored sub-templates. */
MatchResult match(const Stored &stored, const Probe &probe);
/* The same for a template prepared for this comparison only. */
MatchResult match(const Template &stored, const Probe &probe);

/* Maps the raw similarity to the 0..100 score: 10 x -log10 of the false
 * match rate, from the impostor tail fitted for the sensor geometry. */
int calibrated_score(const Geometry &geo, float raw);
/* The lowest raw similarity that scores `score` (INFINITY for an unknown
 * geometry). */
float score_raw(const Geometry &geo, int score);
/* The raw similarity a press must reach on a template to join it (the
 * merge of an enrollment). */
float merge_bar(const Geometry &geo);

} // namespace pv

#endif
