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

constexpr float kAngleStep = 3.0f;     /* half-resolution angle grid, degrees */
constexpr int kAngleSteps = 11;        /* -33 .. +33 */
constexpr float kMinOverlap = 0.30f;   /* share of the window both must cover */
constexpr float kFullOverlap = 0.60f;  /* overlap from which no penalty applies */
constexpr int kCoarseCandidates = 4;   /* (sub, angle) pairs refined at half resolution */
constexpr int kFineRadius = 3;         /* half-resolution search radius, pixels */
constexpr int kFullCandidates = 2;     /* poses refined at full resolution */
constexpr float kFullAngleStep = 1.5f; /* degrees */
constexpr int kSlide = 6;              /* distinctiveness slide along the ridges, pixels */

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

Plane rotated_plane(const cv::Mat &f, const cv::Mat &m, float angle)
{
    cv::Mat rm = rotated(m, angle, cv::INTER_LINEAR);
    cv::threshold(rm, rm, 0.99, 1, cv::THRESH_BINARY);
    return make_plane(rotated(f, angle, cv::INTER_LINEAR), rm);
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
    float sfg = 0, sff = 0, sgg = 0, nn = 0;
    for (int y = y0; y < y1; y++) {
        const float *sf = s.f.ptr<float>(y + dy) + dx, *sf2 = s.f2.ptr<float>(y + dy) + dx,
                    *sm = s.m.ptr<float>(y + dy) + dx;
        const float *pf = p.f.ptr<float>(y), *pf2 = p.f2.ptr<float>(y), *pm = p.m.ptr<float>(y);
        for (int x = x0; x < x1; x++) {
            sfg += sf[x] * pf[x];
            sff += sf2[x] * pm[x];
            sgg += pf2[x] * sm[x];
            nn += sm[x] * pm[x];
        }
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
    float score = 0, ncc = 0, n = 0;
    int sub = -1, angle = -1;
    int dx = 0, dy = 0; /* half-resolution pixels */
};

} // namespace

struct ProbeView {
    cv::Size grid;
    std::vector<Plane> half;          /* per angle of the half-resolution grid */
    std::vector<FieldSpectra> fields; /* per angle; only the coarse angles are filled */
    cv::Mat full, full_mask;
};

Probe::Probe(const Sub &sub, const Geometry &geo) : geo_(geo), view_(new ProbeView)
{
    view_->full = sub.full;
    view_->full_mask = sub.full_mask;
    view_->half.resize(angle_count());
    view_->fields.resize(angle_count());
    for (int j = 0; j < angle_count(); j++) {
        view_->half[j] = rotated_plane(sub.half, sub.half_mask, angle_of(j));
        if (coarse_angle(j))
            view_->fields[j] = field_spectra(view_->half[j].f, view_->half[j].m);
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

Fine fine_search(const Plane &s, const ProbeView &pv, const Coarse &c, float sx, float sy)
{
    Fine best;
    int cx = int(std::lround(c.dx * sx)), cy = int(std::lround(c.dy * sy));
    for (int j = std::max(0, c.angle - 1); j <= std::min(angle_count() - 1, c.angle + 1); j++)
        for (int dy = cy - kFineRadius; dy <= cy + kFineRadius; dy++)
            for (int dx = cx - kFineRadius; dx <= cx + kFineRadius; dx++) {
                float ncc, n;
                float v = masked_ncc(s, pv.half[j], dx, dy, ncc, n);
                if (v > best.score)
                    best = Fine{v, ncc, n, c.sub, j, dx, dy};
            }
    return best;
}

/* Full-resolution hill climb over angle and shift from a half-resolution pose. */
MatchResult refine(const Sub &sub, const FieldSpectra &sf, const ProbeView &pv, const Fine &f)
{
    Plane s = make_plane(sub.full, sub.full_mask);
    MatchResult best;
    Plane bestPlane;
    for (int k = -1; k <= 1; k++) {
        float angle = angle_of(f.angle) + k * kFullAngleStep;
        Plane p = rotated_plane(pv.full, pv.full_mask, angle);
        int dx = 2 * f.dx, dy = 2 * f.dy;
        float here = 0;
        for (int step = 0; step < 4; step++) {
            int bx = dx, by = dy;
            for (int ey = -1; ey <= 1; ey++)
                for (int ex = -1; ex <= 1; ex++) {
                    float ncc, n;
                    float v = masked_ncc(s, p, dx + ex, dy + ey, ncc, n);
                    if (v > here) {
                        here = v;
                        bx = dx + ex;
                        by = dy + ey;
                        if (v > best.raw) {
                            best.raw = v;
                            best.ncc = ncc;
                            best.overlap = n / float(s.f.total());
                            best.angle = angle;
                            best.dx = float(bx);
                            best.dy = float(by);
                        }
                    }
                }
            if (bx == dx && by == dy)
                break;
            dx = bx;
            dy = by;
        }
        if (best.angle == angle)
            bestPlane = p;
    }
    if (best.raw <= 0)
        return best;
    /* Slide along the dominant ridge direction of the stored capture. */
    float phi = 0.5f * std::atan2(sf.mean[1], sf.mean[0]);
    float ux = -std::sin(phi), uy = std::cos(phi);
    float side = -1;
    for (int sgn = -1; sgn <= 1; sgn += 2) {
        float ncc, n;
        masked_ncc(s, bestPlane, int(best.dx + std::lround(sgn * kSlide * ux)),
                   int(best.dy + std::lround(sgn * kSlide * uy)), ncc, n);
        if (n > 0)
            side = std::max(side, ncc);
    }
    best.distinct = side > -1 ? best.ncc - side : best.ncc;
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
    std::vector<Fine> fine;
    for (int k = 0; k < int(coarse.size()) && int(fine.size()) < kCoarseCandidates; k++)
        fine.push_back(fine_search(halves[coarse[k].sub], pv, coarse[k], sx, sy));
    std::sort(fine.begin(), fine.end(),
              [](const Fine &a, const Fine &b) { return a.score > b.score; });
    MatchResult best;
    for (int k = 0; k < int(fine.size()) && k < kFullCandidates; k++) {
        if (fine[k].sub < 0)
            continue;
        MatchResult r = refine(stored.subs[fine[k].sub], fields[fine[k].sub], pv, fine[k]);
        r.sub = fine[k].sub;
        r.coarse = coarse.front().score;
        if (r.raw > best.raw)
            best = r;
    }
    return best;
}

} // namespace pv
