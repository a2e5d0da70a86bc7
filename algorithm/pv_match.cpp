/*
 * Coarse-to-fine masked correlation matcher (see pv_match.h).
 */
#include "pv_match.h"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "pv_features.h"

namespace pv
{
namespace
{

constexpr float kAngleStep = 3.0f;     /* angle grid of the half-resolution stages, degrees */
constexpr int kAngleSteps = 11;        /* -33 .. +33 */
constexpr int kSearchStride = 3;       /* the all-shifts search takes every third angle (9 deg) */
constexpr float kMinOverlap = 0.30f;   /* share of the window both must cover */
constexpr float kFullOverlap = 0.60f;  /* overlap from which no penalty applies */
constexpr int kLocalCandidates = 6;    /* (capture, angle, shift) peaks searched between angles */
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

int angle_count()
{
    return 2 * kAngleSteps + 1;
}
float angle_of(int j)
{
    return (j - kAngleSteps) * kAngleStep;
}
bool searched_angle(int j)
{
    return (j - kAngleSteps) % kSearchStride == 0;
}

/* Rotates an image about its centre; outside pixels become 0. */
cv::Mat rotated(const cv::Mat &src, float angle, int interp)
{
    cv::Point2f c((src.cols - 1) * 0.5f, (src.rows - 1) * 0.5f);
    cv::Mat r = cv::getRotationMatrix2D(c, angle, 1.0), dst;
    cv::warpAffine(src, dst, r, src.size(), interp, cv::BORDER_CONSTANT, 0);
    return dst;
}

struct Plane {
    cv::Mat f, f2, m; /* values (0 outside), squared values, mask */
};

Plane make_plane(const cv::Mat &f, const cv::Mat &m)
{
    Plane p;
    p.m = m;
    p.f = f.mul(m);
    p.f2 = p.f.mul(p.f);
    return p;
}

/* Rotates values and mask together (one warp of a two-channel image). */
Plane rotated_plane(const cv::Mat &f, const cv::Mat &m, float angle)
{
    cv::Mat both, r, ch[2];
    cv::merge(std::vector<cv::Mat>{f, m}, both);
    r = rotated(both, angle, cv::INTER_LINEAR);
    cv::split(r, ch);
    cv::threshold(ch[1], ch[1], 0.99, 1, cv::THRESH_BINARY);
    return make_plane(ch[0], ch[1]);
}

/* Correlation weighted by how much of the window it covers (0 below the
 * minimal overlap). */
float weighted(float ncc, float covered)
{
    if (covered < kMinOverlap)
        return 0;
    return ncc * std::sqrt(std::min(1.f, covered / kFullOverlap));
}

/* Masked NCC of stored plane s and probe plane p, probe x on stored x + d.
 * Returns the overlap-weighted correlation; n receives the overlap in pixels. */
float masked_ncc(const Plane &s, const Plane &p, int dx, int dy, float &ncc, float &n)
{
    int w = s.f.cols, h = s.f.rows;
    int x0 = std::max(0, -dx), x1 = std::min(w, w - dx);
    int y0 = std::max(0, -dy), y1 = std::min(h, h - dy);
    ncc = 0;
    n = 0;
    if (x1 - x0 <= 0 || y1 - y0 <= 0)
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

/* Transform size for all shifts that keep kMinOverlap, without wrap-around. */
cv::Size fft_size(const cv::Size &image)
{
    return cv::Size(
        cv::getOptimalDFTSize(image.width + int(image.width * (1 - kMinOverlap)) + 1),
        cv::getOptimalDFTSize(image.height + int(image.height * (1 - kMinOverlap)) + 1));
}

/* Spectra of a half-resolution plane for the all-shifts correlation. */
struct Spectra {
    cv::Mat f, m; /* complex spectra of the values and of the mask */
};

cv::Mat spectrum(const cv::Mat &src, const cv::Size &fs)
{
    cv::Mat pad = cv::Mat::zeros(fs, CV_32F), out;
    src.copyTo(pad(cv::Rect(0, 0, src.cols, src.rows)));
    cv::dft(pad, out, cv::DFT_COMPLEX_OUTPUT);
    return out;
}

Spectra spectra_of(const Plane &p)
{
    cv::Size fs = fft_size(p.f.size());
    return Spectra{spectrum(p.f, fs), spectrum(p.m, fs)};
}

/* One candidate pose at half resolution. */
struct Fine {
    float score = 0; /* overlap-weighted correlation */
    int sub = -1, angle = -1;
    int dx = 0, dy = 0; /* half-resolution pixels */
};

bool better(const Fine &a, const Fine &b)
{
    return a.score > b.score;
}

} // namespace

struct ProbeView {
    cv::Mat half, half_mask, full, full_mask; /* the capture as created */
    std::vector<Plane> rotated;               /* half resolution, per angle */
    std::vector<Spectra> spectra;             /* per searched angle */
    /* Orientation fields per angle, made on first use and kept for the scan.
     * match() fills them through a const probe: a probe is used by one thread
     * at a time (the library's calls hold its lock). */
    mutable std::vector<cv::Mat> field, cells;
};

Probe::Probe(const Sub &capture, const Geometry &geo) : geo_(geo), view_(new ProbeView)
{
    Sub sub = capture;
    full_view(geo, sub);
    ProbeView &v = *view_;
    v.half = sub.half;
    v.half_mask = sub.half_mask;
    v.full = sub.full;
    v.full_mask = sub.full_mask;
    v.rotated.resize(angle_count());
    v.spectra.resize(angle_count());
    v.field.resize(angle_count());
    v.cells.resize(angle_count());
    for (int j = 0; j < angle_count(); j++) {
        v.rotated[j] = rotated_plane(v.half, v.half_mask, angle_of(j));
        if (searched_angle(j))
            v.spectra[j] = spectra_of(v.rotated[j]);
    }
}

Probe::~Probe()
{
    delete view_;
}

namespace
{

/* Spectrum of the value correlation plus i times that of the mask
 * correlation: both correlations are real, so one inverse transform gives
 * the value correlation as its real part and the overlap as its imaginary
 * part. */
void correlation_spectrum(const Spectra &s, const Spectra &p, cv::Mat &out)
{
    out.create(s.f.size(), CV_32FC2);
    for (int y = 0; y < out.rows; y++) {
        const cv::Vec2f *sf = s.f.ptr<cv::Vec2f>(y), *sm = s.m.ptr<cv::Vec2f>(y);
        const cv::Vec2f *pf = p.f.ptr<cv::Vec2f>(y), *pm = p.m.ptr<cv::Vec2f>(y);
        cv::Vec2f *o = out.ptr<cv::Vec2f>(y);
        for (int x = 0; x < out.cols; x++) {
            /* a conj(b) for values (re0, im0) and masks (re1, im1) */
            float re0 = sf[x][0] * pf[x][0] + sf[x][1] * pf[x][1];
            float im0 = sf[x][1] * pf[x][0] - sf[x][0] * pf[x][1];
            float re1 = sm[x][0] * pm[x][0] + sm[x][1] * pm[x][1];
            float im1 = sm[x][1] * pm[x][0] - sm[x][0] * pm[x][1];
            o[x] = cv::Vec2f(re0 - im1, im0 + re1);
        }
    }
}

/* Stage 1: half resolution, every shift with enough overlap (masked
 * correlation in the Fourier domain), every searched angle: the best shift of
 * each (capture, angle). Both planes have unit variance where they show
 * ridges, so the overlap stands in for the energies here; the later stages
 * compute the exact correlation. */
std::vector<Fine> shift_search(const std::vector<Spectra> &stored, const ProbeView &pv,
                               const cv::Size &half)
{
    std::vector<Fine> out;
    int mx = int(half.width * (1 - kMinOverlap)), my = int(half.height * (1 - kMinOverlap));
    float area = float(half.area());
    cv::Mat x, r;
    for (int i = 0; i < int(stored.size()); i++) {
        for (int j = 0; j < angle_count(); j++) {
            if (!searched_angle(j))
                continue;
            correlation_spectrum(stored[i], pv.spectra[j], x);
            cv::idft(x, r, cv::DFT_SCALE | cv::DFT_COMPLEX_OUTPUT);
            Fine best;
            for (int dy = -my; dy <= my; dy++) {
                const cv::Vec2f *row = r.ptr<cv::Vec2f>((dy + r.rows) % r.rows);
                for (int dx = -mx; dx <= mx; dx++) {
                    const cv::Vec2f &c = row[(dx + r.cols) % r.cols];
                    if (c[1] < kMinOverlap * area)
                        continue;
                    float v = weighted(c[0] / c[1], c[1] / area);
                    if (v > best.score)
                        best = Fine{v, i, j, dx, dy};
                }
            }
            if (best.sub >= 0)
                out.push_back(best);
        }
    }
    std::sort(out.begin(), out.end(), better);
    return out;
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

/* Stage 2: exact correlation near a stage-1 peak, at its angle and at the
 * angles between it and the next searched ones. */
Fine local_search(const Plane &s, const ProbeView &pv, const Fine &peak)
{
    Fine best;
    search_shifts(s, pv.rotated[peak.angle], peak.angle, peak.sub, peak.dx, peak.dy, 1, best);
    Fine centre = best;
    for (int j = peak.angle - kSearchStride + 1; j < peak.angle + kSearchStride; j++)
        if (j != peak.angle && j >= 0 && j < angle_count())
            search_shifts(s, pv.rotated[j], j, peak.sub, centre.dx, centre.dy, 1, best);
    return best;
}

/* Stage 3, full resolution: hill climb over shifts at the half-resolution
 * angle, then the angles kFullAngleStep either side at the best shift. */
MatchResult refine(const Geometry &geo, const Sub &stored, const ProbeView &pv, const Fine &f)
{
    Sub sub = stored; /* shares the pixel buffers; the full view is decoded here */
    full_view(geo, sub);
    Plane s = make_plane(sub.full, sub.full_mask);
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
    Plane centre = rotated_plane(pv.full, pv.full_mask, angle_of(f.angle));
    int dx = 2 * f.dx, dy = 2 * f.dy;
    for (int step = 0; step < 4; step++) {
        int bx = dx, by = dy;
        for (int ey = -1; ey <= 1; ey++)
            for (int ex = -1; ex <= 1; ex++)
                if (consider(centre, angle_of(f.angle), dx + ex, dy + ey)) {
                    bx = dx + ex;
                    by = dy + ey;
                }
        if (bx == dx && by == dy)
            break;
        dx = bx;
        dy = by;
    }
    for (int k = -1; k <= 1; k += 2) {
        float angle = angle_of(f.angle) + k * kFullAngleStep;
        Plane p = rotated_plane(pv.full, pv.full_mask, angle);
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
    if (pv.field[f.angle].empty()) {
        const Plane &p = pv.rotated[f.angle];
        orientation_field(p.f, p.m, pv.field[f.angle], pv.cells[f.angle]);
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

} // namespace

MatchResult match(const Template &stored, const Probe &probe)
{
    const ProbeView &pv = probe.view();
    if (stored.geo.w != probe.geometry().w || stored.geo.h != probe.geometry().h)
        return MatchResult{};
    std::vector<Spectra> spectra;
    std::vector<Plane> halves;
    for (const Sub &s : stored.subs) {
        halves.push_back(make_plane(s.half, s.half_mask));
        spectra.push_back(spectra_of(halves.back()));
    }
    std::vector<Fine> peaks = shift_search(spectra, pv, cv::Size(stored.geo.hw(), stored.geo.hh()));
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
        const Sub &sub = stored.subs[fine[k].sub];
        MatchResult r = refine(stored.geo, sub, pv, fine[k]);
        r.sub = fine[k].sub;
        r.coarse = field_agreement(sub, pv, fine[k]);
        r.correlation = r.raw;
        r.raw -= kParallelWeight * std::max(0.f, r.coarse - kParallel);
        if (r.raw > best.raw)
            best = r;
    }
    return best;
}

} // namespace pv
