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

constexpr float kAngleStep = 3.0f;    /* half-resolution angle grid, degrees */
constexpr int kAngleSteps = 11;       /* -33 .. +33 */
constexpr float kMinOverlap = 0.30f;  /* share of the window both must cover */
constexpr float kFullOverlap = 0.60f; /* overlap from which no penalty applies */
constexpr int kCoarseCandidates = 3;  /* further (sub, angle) pairs beyond each capture's best */
constexpr float kCoarseKeep = 0.6f; /* captures far below the best orientation match are skipped */
constexpr int kFineRadius = 2;      /* half-resolution search radius, pixels */
constexpr int kFullCandidates = 2;  /* poses refined at full resolution ... */
constexpr float kRunnerUp = 0.9f;   /* ... the second only when nearly as good */
constexpr float kFullAngleStep = 1.5f; /* degrees */
/* Distinctiveness: windows of near-parallel ridges agree with any other
 * parallel window; when the orientation fields agree above kParallel the
 * correlation is discounted by kParallelWeight per unit of agreement. */
constexpr float kParallel = 0.80f;
constexpr float kParallelWeight = 0.5f;

int angle_count()
{
    return 2 * kAngleSteps + 1;
}
float angle_of(int j)
{
    return (j - kAngleSteps) * kAngleStep;
}
bool coarse_angle(int j)
{
    return (j - kAngleSteps) % 2 == 0;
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
    float area = float(w * h);
    if (nn < kMinOverlap * area || sff <= 0 || sgg <= 0)
        return 0;
    ncc = sfg / std::sqrt(sff * sgg);
    return ncc * std::sqrt(std::min(1.f, nn / (kFullOverlap * area)));
}

cv::Size fft_size(const cv::Size &grid)
{
    return cv::Size(cv::getOptimalDFTSize(grid.width + int(grid.width * (1 - kMinOverlap)) + 1),
                    cv::getOptimalDFTSize(grid.height + int(grid.height * (1 - kMinOverlap)) + 1));
}

struct FieldSpectra {
    cv::Mat z, m;   /* complex spectrum of the field, CCS spectrum of the cell mask */
    cv::Vec2f mean; /* sum of the field vectors (dominant orientation) */
};

FieldSpectra field_spectra(const cv::Mat &half, const cv::Mat &mask)
{
    cv::Mat field, cells;
    orientation_field(half, mask, field, cells);
    cv::Size fs = fft_size(field.size());
    cv::Mat zf = cv::Mat::zeros(fs, CV_32FC2), mf = cv::Mat::zeros(fs, CV_32F);
    field.copyTo(zf(cv::Rect(0, 0, field.cols, field.rows)));
    cells.copyTo(mf(cv::Rect(0, 0, cells.cols, cells.rows)));
    FieldSpectra s;
    cv::dft(zf, s.z, cv::DFT_COMPLEX_OUTPUT);
    cv::dft(mf, s.m);
    cv::Scalar sum = cv::sum(field);
    s.mean = cv::Vec2f(float(sum[0]), float(sum[1]));
    return s;
}

struct Coarse {
    float score = 0;
    int sub = -1, angle = -1;
    int dx = 0, dy = 0; /* cells */
};

struct Fine {
    float coarse = 0;
    float score = 0, ncc = 0, n = 0;
    int sub = -1, angle = -1;
    int dx = 0, dy = 0; /* half-resolution pixels */
};

} // namespace

struct ProbeView {
    cv::Mat half, half_mask, full, full_mask; /* the capture as created */
    std::vector<FieldSpectra> fields;         /* per angle; only the coarse angles are filled */
    /* Rotated half-resolution planes, made on first use and kept for the scan. */
    mutable std::vector<Plane> rotated;
    mutable std::vector<bool> made;
    const Plane &at(int j) const
    {
        if (!made[j]) {
            rotated[j] = rotated_plane(half, half_mask, angle_of(j));
            made[j] = true;
        }
        return rotated[j];
    }
};

Probe::Probe(const Sub &capture, const Geometry &geo) : geo_(geo), view_(new ProbeView)
{
    Sub sub = capture;
    full_view(geo, sub);
    view_->half = sub.half;
    view_->half_mask = sub.half_mask;
    view_->full = sub.full;
    view_->full_mask = sub.full_mask;
    view_->rotated.resize(angle_count());
    view_->made.assign(angle_count(), false);
    view_->fields.resize(angle_count());
    for (int j = 0; j < angle_count(); j++)
        if (coarse_angle(j)) {
            const Plane &p = view_->at(j);
            view_->fields[j] = field_spectra(p.f, p.m);
        }
}

Probe::~Probe()
{
    delete view_;
}

namespace
{

/* All (sub, coarse angle) pairs, best first. */
std::vector<Coarse> coarse_search(const std::vector<FieldSpectra> &stored, const ProbeView &pv,
                                  const cv::Size &grid)
{
    std::vector<Coarse> out;
    cv::Mat x, r, y, n;
    const FieldSpectra &any = pv.fields[kAngleSteps];
    cv::Size fs = any.m.size();
    int mx = int(grid.width * (1 - kMinOverlap)), my = int(grid.height * (1 - kMinOverlap));
    float cells = float(grid.area());
    for (int i = 0; i < int(stored.size()); i++) {
        for (int j = 0; j < angle_count(); j++) {
            if (!coarse_angle(j))
                continue;
            cv::mulSpectrums(stored[i].z, pv.fields[j].z, x, 0, true);
            cv::idft(x, r, cv::DFT_SCALE | cv::DFT_COMPLEX_OUTPUT);
            cv::mulSpectrums(stored[i].m, pv.fields[j].m, y, 0, true);
            cv::idft(y, n, cv::DFT_SCALE | cv::DFT_REAL_OUTPUT);
            Coarse best;
            for (int dy = -my; dy <= my; dy++) {
                int ry = (dy + fs.height) % fs.height;
                const cv::Vec2f *rr = r.ptr<cv::Vec2f>(ry);
                const float *nr = n.ptr<float>(ry);
                for (int dx = -mx; dx <= mx; dx++) {
                    int rx = (dx + fs.width) % fs.width;
                    float nn = nr[rx];
                    if (nn < kMinOverlap * cells)
                        continue;
                    float v =
                        rr[rx][0] / nn * std::sqrt(std::min(1.f, nn / (kFullOverlap * cells)));
                    if (v > best.score)
                        best = Coarse{v, i, j, dx, dy};
                }
            }
            if (best.sub >= 0)
                out.push_back(best);
        }
    }
    std::sort(out.begin(), out.end(),
              [](const Coarse &a, const Coarse &b) { return a.score > b.score; });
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
                best = Fine{best.coarse, v, ncc, n, sub, j, dx, dy};
        }
}

/* Half resolution: all shifts near the coarse one at the coarse angle, then
 * the neighbouring angles around the best shift. */
Fine fine_search(const Plane &s, const ProbeView &pv, const Coarse &c, float sx, float sy)
{
    Fine best;
    best.coarse = c.score;
    int cx = int(std::lround(c.dx * sx)), cy = int(std::lround(c.dy * sy));
    search_shifts(s, pv.at(c.angle), c.angle, c.sub, cx, cy, kFineRadius, best);
    Fine centre = best;
    for (int j = c.angle - 1; j <= c.angle + 1; j += 2)
        if (j >= 0 && j < angle_count())
            search_shifts(s, pv.at(j), j, c.sub, centre.dx, centre.dy, 1, best);
    return best;
}

/* Full resolution: hill climb over shifts at the half-resolution angle, then
 * the angles kFullAngleStep either side at the best shift. */
MatchResult refine(const Geometry &geo, const Sub &stored, const ProbeView &pv, const Fine &f)
{
    Sub sub = stored; /* shares the pixel buffers; the full view is decoded here */
    full_view(geo, sub);
    Plane s = make_plane(sub.full, sub.full_mask);
    MatchResult best;
    Plane bestPlane;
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
    bestPlane = centre;
    for (int k = -1; k <= 1; k += 2) {
        float angle = angle_of(f.angle) + k * kFullAngleStep;
        Plane p = rotated_plane(pv.full, pv.full_mask, angle);
        bool better = false;
        int cx = int(best.dx), cy = int(best.dy);
        for (int ey = -1; ey <= 1; ey++)
            for (int ex = -1; ex <= 1; ex++)
                better |= consider(p, angle, cx + ex, cy + ey);
        if (better)
            bestPlane = p;
    }
    return best;
}

} // namespace

MatchResult match(const Template &stored, const Probe &probe)
{
    MatchResult none;
    const ProbeView &pv = probe.view();
    if (stored.geo.w != probe.geometry().w || stored.geo.h != probe.geometry().h)
        return none;
    std::vector<FieldSpectra> fields;
    std::vector<Plane> halves;
    for (const Sub &s : stored.subs) {
        fields.push_back(field_spectra(s.half, s.half_mask));
        halves.push_back(make_plane(s.half, s.half_mask));
    }
    cv::Size grid((stored.geo.hw() + 3) / 4, (stored.geo.hh() + 3) / 4);
    std::vector<Coarse> coarse = coarse_search(fields, pv, grid);
    if (coarse.empty())
        return none;
    float sx = float(stored.geo.hw()) / grid.width, sy = float(stored.geo.hh()) / grid.height;
    /* The best angle of every capture, and the next best overall ones. */
    std::vector<Fine> fine;
    std::vector<bool> taken(stored.subs.size(), false);
    int extra = 0;
    for (const Coarse &c : coarse) {
        if (c.score < kCoarseKeep * coarse.front().score)
            break;
        if (taken[c.sub] && extra >= kCoarseCandidates)
            continue;
        extra += taken[c.sub] ? 1 : 0;
        taken[c.sub] = true;
        fine.push_back(fine_search(halves[c.sub], pv, c, sx, sy));
    }
    std::sort(fine.begin(), fine.end(),
              [](const Fine &a, const Fine &b) { return a.score > b.score; });
    MatchResult best;
    for (int k = 0; k < int(fine.size()) && k < kFullCandidates; k++) {
        if (fine[k].sub < 0 || fine[k].score < kRunnerUp * fine[0].score)
            continue;
        MatchResult r = refine(stored.geo, stored.subs[fine[k].sub], pv, fine[k]);
        r.sub = fine[k].sub;
        r.coarse = fine[k].coarse;
        r.correlation = r.raw;
        r.raw -= kParallelWeight * std::max(0.f, r.coarse - kParallel);
        if (r.raw > best.raw)
            best = r;
    }
    return best;
}

} // namespace pv
