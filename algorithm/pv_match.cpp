/*
 * Coarse-to-fine masked correlation matcher (see pv_match.h).
 */
#include "pv_match.h"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "pv_canvas.h"
#include "pv_features.h"
#include "pv_warp.h"

namespace pv
{
namespace
{

constexpr float kAngleStep = 3.0f; /* angle grid of the half-resolution stages, degrees */
constexpr int kAngleSteps = 11;    /* -33 .. +33 */
constexpr int kSearchStride = 3;   /* the all-shifts search takes every third angle (9 deg) */
/* ... but every second one (6 deg) on a canvas: a match there spans several
 * captures, whose correlation falls off faster with the angle than a single
 * capture's, and it no longer has the spread of the captures' own angles to
 * land near one of the searched ones. */
constexpr int kCanvasStride = 2;
constexpr float kMinOverlap = 0.30f;  /* share of the window both must cover */
constexpr float kFullOverlap = 0.60f; /* overlap from which no penalty applies */
constexpr int kLocalCandidates = 6;   /* (capture, angle, shift) peaks searched between angles */
constexpr int kCanvasPeaks = 3;       /* best angles of a canvas search taken to the captures */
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
constexpr int kFullCandidates = 2;     /* poses refined at full resolution ... */
constexpr float kRunnerUp = 0.9f;      /* ... the second only when nearly as good */
constexpr float kFullAngleStep = 1.5f; /* degrees */
/* Distinctiveness: windows of near-parallel ridges agree with any other
 * parallel window; when the orientation fields agree above kParallel at the
 * found pose, the correlation is discounted by kParallelWeight per unit of
 * agreement. Chosen on the score lists of seed 7 (0x2549) and seed 3 (0x2548)
 * for the lowest FNMR at the extrapolated score-46 similarity. */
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

int angle_count()
{
    return 2 * kAngleSteps + 1;
}
float angle_of(int j)
{
    return (j - kAngleSteps) * kAngleStep;
}
bool searched_angle(int j, int stride)
{
    return (j - kAngleSteps) % stride == 0;
}

struct Plane {
    cv::Mat f, f2, m; /* values (0 outside), squared values, mask */
};

/* For values that are 0 outside the mask already (a decoded capture, a
 * canvas): they are shared, not copied. */
Plane masked_plane(const cv::Mat &f, const cv::Mat &m)
{
    Plane p;
    p.m = m;
    p.f = f;
    p.f2 = f.mul(f);
    return p;
}

/* Values and mask turned about the window centre into out, in its own
 * buffers when it has them (outside pixels become 0); a pixel counts as
 * inside only where all its source taps were. */
void rotated_plane(const cv::Mat &f, const cv::Mat &m, float angle, Plane &out)
{
    cv::Point2f c((f.cols - 1) * 0.5f, (f.rows - 1) * 0.5f);
    warp_pair(f, m, cv::getRotationMatrix2D(c, angle, 1.0), f.size(), out.f, out.m);
    cv::threshold(out.m, out.m, 0.99, 1, cv::THRESH_BINARY);
    cv::multiply(out.f, out.m, out.f);
    cv::multiply(out.f, out.f, out.f2);
}

/* Correlation weighted by how much of the window it covers (0 below the
 * minimal overlap). */
float weighted(float ncc, float covered)
{
    if (covered < kMinOverlap)
        return 0;
    return ncc * std::sqrt(std::min(1.f, covered / kFullOverlap));
}

/* Most of a comparison is spent in masked_ncc. On x86-64 it is also built
 * for AVX2 and the loader picks the build the processor runs (the same sums
 * in the same order: the results are identical, only wider). Not in the
 * sanitizer builds: the loader runs that choice while it relocates the
 * library, before the sanitizer's runtime is up (ThreadSanitizer crashed). */
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__SANITIZE_THREAD__) &&                   \
    !defined(__SANITIZE_ADDRESS__)
#define PV_HOT_LOOP __attribute__((target_clones("avx2", "default")))
#else
#define PV_HOT_LOOP
#endif

/* Masked NCC of stored plane s (a capture, or a larger canvas) and probe
 * plane p, probe x on stored x + d. Returns the correlation weighted by the
 * share of the probe window covered; n receives the overlap in pixels. */
PV_HOT_LOOP float masked_ncc(const Plane &s, const Plane &p, int dx, int dy, float &ncc, float &n)
{
    int w = p.f.cols, h = p.f.rows;
    int x0 = std::max(0, -dx), x1 = std::min(w, s.f.cols - dx);
    int y0 = std::max(0, -dy), y1 = std::min(h, s.f.rows - dy);
    ncc = 0;
    n = 0;
    /* The overlap of the masks is at most that of the two boxes: below the
     * minimal overlap the weighted correlation is 0 whatever the pixels. */
    if (x1 - x0 <= 0 || y1 - y0 <= 0 || float((x1 - x0) * (y1 - y0)) < kMinOverlap * float(w * h))
        return 0;
    /* Eight independent lanes per sum, so that the loop vectorises. */
    constexpr int L = 8;
    float afg[L] = {}, aff[L] = {}, agg[L] = {}, ann[L] = {};
    float sfg = 0, sff = 0, sgg = 0, nn = 0;
    for (int y = y0; y < y1; y++) {
        const float *sf = s.f.ptr<float>(y + dy) + dx, *sf2 = s.f2.ptr<float>(y + dy) + dx,
                    *sm = s.m.ptr<float>(y + dy) + dx;
        const float *pf = p.f.ptr<float>(y), *pf2 = p.f2.ptr<float>(y), *pm = p.m.ptr<float>(y);
        int x = x0;
        for (; x + L <= x1; x += L)
            for (int k = 0; k < L; k++) {
                afg[k] += sf[x + k] * pf[x + k];
                aff[k] += sf2[x + k] * pm[x + k];
                agg[k] += pf2[x + k] * sm[x + k];
                ann[k] += sm[x + k] * pm[x + k];
            }
        for (; x < x1; x++) {
            sfg += sf[x] * pf[x];
            sff += sf2[x] * pm[x];
            sgg += pf2[x] * sm[x];
            nn += sm[x] * pm[x];
        }
    }
    for (int k = 0; k < L; k++) {
        sfg += afg[k];
        sff += aff[k];
        sgg += agg[k];
        nn += ann[k];
    }
    n = nn;
    if (sff <= 0 || sgg <= 0)
        return 0;
    ncc = sfg / std::sqrt(sff * sgg);
    return weighted(ncc, nn / float(w * h));
}

/* Largest half-resolution shift past a border that keeps kMinOverlap of the
 * probe window. */
cv::Size max_shift(const cv::Size &probe)
{
    return cv::Size(int(probe.width * (1 - kMinOverlap)), int(probe.height * (1 - kMinOverlap)));
}

/* Transform size for every shift from -max_shift to stored - probe +
 * max_shift without wrap-around; a multiple of `step` whose step-th part is a
 * fast size. */
cv::Size fft_size(const cv::Size &stored, const cv::Size &max_shift, int step = 1)
{
    auto side = [step](int n) { return step * cv::getOptimalDFTSize((n + step - 1) / step); };
    return cv::Size(side(stored.width + max_shift.width + 1),
                    side(stored.height + max_shift.height + 1));
}

/* The overlap of two masks changes smoothly with the shift, so the all-shifts
 * search takes it on a coarse grid: kMaskStep x kMaskStep means of the
 * half-resolution mask (a side padded with 0 to a multiple of kMaskStep).
 * A step of 4 instead of 2 makes the overlap transforms a quarter the size;
 * the seed-1 evaluation (200 fingers x 4 probes of each model) kept its
 * FNMR at 46, EER and highest impostors to within a probe or two. */
constexpr int kMaskStep = 4;

int coarse(int half)
{
    return (half + kMaskStep - 1) / kMaskStep;
}

cv::Mat coarse_mask(const cv::Mat &half_mask)
{
    cv::Mat pad, q;
    cv::Size size(coarse(half_mask.cols), coarse(half_mask.rows));
    cv::copyMakeBorder(half_mask, pad, 0, size.height * kMaskStep - half_mask.rows, 0,
                       size.width * kMaskStep - half_mask.cols, cv::BORDER_CONSTANT, 0);
    cv::resize(pad, q, size, 0, 0, cv::INTER_AREA);
    return q;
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
/* How far from an envelope peak the best exact shift may lie. Where the
 * window holds ridges of several orientations, the envelope is about as
 * narrow as the correlation peak, and read a pixel off it may peak a ridge
 * away: on seed 1 (60 fingers x 4 probes) a reach of 2 lost genuine poses
 * that 3 finds (one 0x2548 probe scored 0.36 instead of 0.77); with 3 the
 * scores are those of the search at every shift but for a probe or two. */
constexpr int kEnvelopeReach = 3;
constexpr float kBorderWedge = 0.27f; /* tan 15 deg: frequencies "near" a border */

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

Layout layout_of(Layout::Kind kind, const cv::Size &stored, const cv::Size &probe)
{
    cv::Size m = max_shift(probe), qm(coarse(m.width) + 1, coarse(m.height) + 1);
    Layout l;
    l.kind = kind;
    l.stride = kind == Layout::kCanvas ? kCanvasStride : kSearchStride;
    l.value_fft = fft_size(stored, m, kShiftStep);
    l.envelope_fft = l.value_fft / kShiftStep;
    l.mask_fft = fft_size(cv::Size(coarse(stored.width), coarse(stored.height)), qm);
    l.lo = cv::Point(-m.width, -m.height);
    l.hi = cv::Point(stored.width - probe.width + m.width, stored.height - probe.height + m.height);
    return l;
}

void spectrum(const cv::Mat &src, const cv::Size &fs, cv::Mat &out)
{
    cv::Mat pad = cv::Mat::zeros(fs, CV_32F);
    src.copyTo(pad(cv::Rect(0, 0, src.cols, src.rows)));
    cv::dft(pad, out, cv::DFT_COMPLEX_OUTPUT, src.rows); /* the rows below are 0 */
}

/* Spectra for the all-shifts search: half-resolution values, coarse mask. */
struct Spectra {
    cv::Mat f, m;
};

void spectra_of(const cv::Mat &f, const cv::Mat &m, const Layout &l, Spectra &out)
{
    spectrum(f, l.value_fft, out.f);
    spectrum(coarse_mask(m), l.mask_fft, out.m);
}

Spectra spectra_of(const cv::Mat &f, const cv::Mat &m, const Layout &l)
{
    Spectra out;
    spectra_of(f, m, l, out);
    return out;
}

/* A probe view's conjugate value spectrum on one half-plane of frequencies
 * (weighted: 1 inside, 1/2 on its border lines, which hold both senses of
 * their frequencies, 0 outside). */
struct HalfSpectrum {
    enum Half { kRight, kUpper } half = kRight; /* frequency x >= 0, or y >= 0 */
    cv::Mat f;
};

/* Signed frequency of index k of an n-point transform, cycles per n. */
int signed_frequency(int k, int n)
{
    return k <= n / 2 ? k : k - n;
}

/* The half-plane whose border line (frequency x = 0, or y = 0) has the less
 * of the spectrum's energy near it. */
HalfSpectrum::Half quiet_half(const cv::Mat &spectrum)
{
    std::vector<float> fx(spectrum.cols);
    for (int u = 0; u < spectrum.cols; u++)
        fx[u] = std::abs(float(signed_frequency(u, spectrum.cols)) / float(spectrum.cols));
    double near_x0 = 0, near_y0 = 0;
    for (int v = 0; v < spectrum.rows; v++) {
        const cv::Vec2f *row = spectrum.ptr<cv::Vec2f>(v);
        float fy = std::abs(float(signed_frequency(v, spectrum.rows)) / float(spectrum.rows));
        for (int u = 0; u < spectrum.cols; u++) {
            float e = row[u][0] * row[u][0] + row[u][1] * row[u][1];
            if (fx[u] <= kBorderWedge * fy)
                near_x0 += e;
            if (fy <= kBorderWedge * fx[u])
                near_y0 += e;
        }
    }
    return near_x0 <= near_y0 ? HalfSpectrum::kRight : HalfSpectrum::kUpper;
}

/* Weight of index k of an n-point axis on the half-plane k >= 0. */
float half_weight(int k, int n)
{
    return k == 0 || 2 * k == n ? 0.5f : 2 * k < n ? 1.f : 0.f;
}

void half_conjugate(const cv::Mat &spectrum, HalfSpectrum &out)
{
    out.half = quiet_half(spectrum);
    int w = spectrum.cols, h = spectrum.rows;
    out.f.create(h, w, CV_32FC2);
    std::vector<float> across(w, 1.f); /* per column; per row for the upper half */
    if (out.half == HalfSpectrum::kRight)
        for (int u = 0; u < w; u++)
            across[u] = half_weight(u, w);
    for (int v = 0; v < h; v++) {
        const cv::Vec2f *in = spectrum.ptr<cv::Vec2f>(v);
        cv::Vec2f *row = out.f.ptr<cv::Vec2f>(v);
        float down = out.half == HalfSpectrum::kUpper ? half_weight(v, h) : 1.f;
        for (int u = 0; u < w; u++) {
            float weight = down * across[u];
            row[u] = cv::Vec2f(weight * in[u][0], -weight * in[u][1]);
        }
    }
}

/* The product of the stored spectrum s and a probe's half-plane conjugate
 * spectrum p, folded onto the envelope grid: its inverse transform (scaled)
 * is 4 C(kShiftStep m), where C is the correlation over the half-plane,
 * whose real part is half the value correlation. Of the four aliases of a
 * grid frequency, the two outside the half-plane are 0 but on its far border
 * line. */
void folded_product(const cv::Mat &s, const HalfSpectrum &p, const cv::Size &envelope, cv::Mat &out)
{
    static_assert(kShiftStep == 2, "the fold below takes two aliases per axis");
    out.create(envelope, CV_32FC2);
    int w = envelope.width, h = envelope.height;
    auto mul = [](const cv::Vec2f &a, const cv::Vec2f &b) {
        return cv::Vec2f(a[0] * b[0] - a[1] * b[1], a[0] * b[1] + a[1] * b[0]);
    };
    auto at = [](const cv::Mat &m, int u, int v) { return m.ptr<cv::Vec2f>(v)[u]; };
    auto term = [&](int u, int v) { return mul(at(s, u, v), at(p.f, u, v)); };
    for (int v = 0; v < h; v++) {
        cv::Vec2f *o = out.ptr<cv::Vec2f>(v);
        if (p.half == HalfSpectrum::kRight) {
            const cv::Vec2f *s0 = s.ptr<cv::Vec2f>(v), *s1 = s.ptr<cv::Vec2f>(v + h);
            const cv::Vec2f *p0 = p.f.ptr<cv::Vec2f>(v), *p1 = p.f.ptr<cv::Vec2f>(v + h);
            for (int u = 0; u < w; u++)
                o[u] = mul(s0[u], p0[u]) + mul(s1[u], p1[u]);
            o[0] += term(w, v) + term(w, v + h);
        } else {
            const cv::Vec2f *s0 = s.ptr<cv::Vec2f>(v), *p0 = p.f.ptr<cv::Vec2f>(v);
            for (int u = 0; u < w; u++)
                o[u] = mul(s0[u], p0[u]) + mul(s0[u + w], p0[u + w]);
            if (v == 0)
                for (int u = 0; u < w; u++)
                    o[u] += term(u, h) + term(u + w, h);
        }
    }
}

/* conj(a) + i conj(b): multiplied by a stored spectrum S, its inverse
 * transform holds the correlation of S with a in the real part and with b in
 * the imaginary part (both correlations are real), so one transform serves
 * two angles. */
void paired_conjugates(const cv::Mat &a, const cv::Mat *b, cv::Mat &out)
{
    out.create(a.size(), CV_32FC2);
    for (int y = 0; y < a.rows; y++) {
        const cv::Vec2f *pa = a.ptr<cv::Vec2f>(y), *pb = b ? b->ptr<cv::Vec2f>(y) : nullptr;
        cv::Vec2f *o = out.ptr<cv::Vec2f>(y);
        for (int x = 0; x < a.cols; x++)
            o[x] = pb ? cv::Vec2f(pa[x][0] + pb[x][1], pb[x][0] - pa[x][1])
                      : cv::Vec2f(pa[x][0], -pa[x][1]);
    }
}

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

bool better(const Fine &a, const Fine &b)
{
    return a.score > b.score;
}

} // namespace

struct ProbeView {
    cv::Mat half, half_mask, full, full_mask; /* the capture as created */
    std::vector<Plane> rotated;               /* half resolution, per angle */
    /* The rest is made on first use and kept for the scan: match() fills it
     * through a const probe, which one thread at a time uses (the library's
     * calls hold its lock). A flag says what is made for this capture; the
     * buffers stay for the next capture loaded (Probe::load). The searched
     * angles two by two, per layout, and the spectra they are made from: */
    mutable std::vector<AnglePair> pairs[2];
    mutable bool paired[2] = {};
    mutable Spectra unpaired[2];
    mutable std::vector<cv::Mat> field, cells; /* orientation fields per angle */
    mutable std::vector<char> has_field;
    /* Full resolution, per half grid step (kFullAngleStep) from one step
     * below the first grid angle to one above the last. */
    mutable std::vector<Plane> full_rotated;
    mutable std::vector<char> has_full;
};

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
}

Probe::~Probe()
{
    delete view_;
}

/* The stored side of the search. Made once per template, read only after. */
struct StoredView {
    std::vector<Plane> halves; /* per capture */
    Layout capture;            /* search layout of a single capture */
    bool placed = false;       /* the rest is for placed templates only: */
    Canvas canvas;
    Plane canvas_plane;
    Layout layout; /* search layout of the canvas */
    Spectra spectra;
    /* Per capture: its own transforms when it lies partly off the canvas
     * (searched on its own as well), empty otherwise. */
    std::vector<Spectra> off;
};

namespace
{

/* The probe's searched angles, two by two, transformed for a layout. */
const std::vector<AnglePair> &angle_pairs(const ProbeView &v, const Layout &l)
{
    std::vector<AnglePair> &pairs = v.pairs[l.kind];
    if (v.paired[l.kind])
        return pairs;
    std::vector<int> searched;
    for (int j = 0; j < angle_count(); j++)
        if (searched_angle(j, l.stride))
            searched.push_back(j);
    pairs.resize((searched.size() + 1) / 2);
    Spectra &a = v.unpaired[0], &b = v.unpaired[1];
    for (size_t k = 0; k < searched.size(); k += 2) {
        AnglePair &pair = pairs[k / 2];
        const Plane &pa = v.rotated[searched[k]];
        spectra_of(pa.f, pa.m, l, a);
        pair.angle[0] = searched[k];
        pair.angle[1] = -1;
        if (k + 1 < searched.size()) {
            pair.angle[1] = searched[k + 1];
            const Plane &pb = v.rotated[searched[k + 1]];
            spectra_of(pb.f, pb.m, l, b);
        }
        bool two = pair.angle[1] >= 0;
        half_conjugate(a.f, pair.f[0]);
        if (two)
            half_conjugate(b.f, pair.f[1]);
        paired_conjugates(a.m, two ? &b.m : nullptr, pair.m);
    }
    v.paired[l.kind] = true;
    return pairs;
}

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

/* Stage 2: exact correlation near a stage-1 peak, at its angle and at up to
 * `span` grid angles either side (kSearchStride - 1: all angles between it
 * and the next searched ones). */
Fine local_search(const Plane &s, const ProbeView &pv, const Fine &peak,
                  int span = kSearchStride - 1)
{
    Fine best = peak_shift(s, pv, peak);
    Fine centre = best;
    for (int j = peak.angle - span; j <= peak.angle + span; j++)
        if (j != peak.angle && j >= 0 && j < angle_count())
            search_shifts(s, pv.rotated[j], j, peak.sub, centre.dx, centre.dy, 1, best);
    return best;
}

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
         * the pose taken to a capture is close enough to rank it. */
        p = local_search(sv.canvas_plane, pv, p, 1);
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

/* Stage 4: orientation-field agreement of the stored capture and the probe
 * at a half-resolution pose (cells of 4x4 half-resolution pixels). */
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
    return weighted(sum / n, n / float(pf.total()));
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

/* Stages 2 to 5 from the stage-1 peaks. */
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
        r.agreement = field_agreement(sub, pv, fine[k]);
        r.raw -= kParallelWeight * std::max(0.f, r.agreement - kParallel);
        r.sidelobe = sidelobe(halves[fine[k].sub], pv, fine[k]);
        r.raw -= kSideWeight * std::max(0.f, r.sidelobe - kSide);
        if (r.raw > best.raw)
            best = r;
    }
    return best;
}

} // namespace

Stored::Stored(Template t) : t_(std::move(t)), view_(new StoredView)
{
    StoredView &v = *view_;
    cv::Size half(t_.geo.hw(), t_.geo.hh());
    for (const Sub &s : t_.subs)
        v.halves.push_back(masked_plane(s.half, s.half_mask));
    v.capture = layout_of(Layout::kCapture, half, half);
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
    if (!stored.view().placed)
        return best_pose(stored, pv, capture_search(stored.view(), pv));
    std::vector<Fine> peaks = canvas_search(stored, pv);
    if (peaks.empty() || peaks[0].score < kHopeless)
        return MatchResult{};
    MatchResult best = best_pose(stored, pv, std::move(peaks));
    /* A near miss on the canvas gets a second look, capture by capture: a
     * probe that straddles two captures can score better on one of them at a
     * pose that the canvas does not rank first. */
    int score = calibrated_score(t.geo, best.raw);
    if (score >= kNearMiss && score < kMatchScore) {
        MatchResult again = best_pose(stored, pv, capture_search(stored.view(), pv));
        if (again.raw > best.raw)
            best = again;
    }
    return best;
}

MatchResult match(const Template &stored, const Probe &probe)
{
    return match(Stored(stored), probe);
}

} // namespace pv
