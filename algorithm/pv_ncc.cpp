/*
 * Planes and the exact masked correlation that every stage of the matcher
 * scores with (pv_search.h).
 */
#include "pv_search.h"

#include <opencv2/imgproc.hpp>

#include "pv_warp.h"

namespace pv
{
namespace search
{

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

} // namespace search
} // namespace pv
