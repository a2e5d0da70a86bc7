/*
 * The Fourier side of stage 1 (pv_search.h): transform sizes and layouts of
 * the all-shifts search, the spectra of stored images and of the probe's
 * views on one half-plane of frequencies, folded onto the envelope grid.
 */
#include "pv_search.h"

#include <opencv2/imgproc.hpp>

namespace pv
{
namespace search
{

namespace
{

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

cv::Mat coarse_mask(const cv::Mat &half_mask)
{
    cv::Mat pad, q;
    cv::Size size(coarse(half_mask.cols), coarse(half_mask.rows));
    cv::copyMakeBorder(half_mask, pad, 0, size.height * kMaskStep - half_mask.rows, 0,
                       size.width * kMaskStep - half_mask.cols, cv::BORDER_CONSTANT, 0);
    cv::resize(pad, q, size, 0, 0, cv::INTER_AREA);
    return q;
}

constexpr float kBorderWedge = 0.27f; /* tan 15 deg: frequencies "near" a border */

} // namespace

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

namespace
{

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

} // namespace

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

namespace
{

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

} // namespace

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

} // namespace search
} // namespace pv
