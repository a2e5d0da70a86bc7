/*
 * Affine warp of two planes by one map (see pv_warp.h).
 */
#include "pv_warp.h"

#include <cmath>
#include <vector>

namespace pv
{
namespace
{

/* OpenCV's fixed point: source coordinates to 1/kTab of a pixel, from an
 * affine map scaled by kAbScale and rounded to the nearest (half to even). */
constexpr int kInterBits = 5, kTab = 1 << kInterBits;
constexpr int kAbBits = 10, kAbScale = 1 << kAbBits;
constexpr int kRoundDelta = kAbScale / kTab / 2;

int round_even(double v)
{
    return int(std::nearbyint(v));
}

/* Destination -> source: the inverse of `forward`, as warpAffine takes it. */
void inverse_map(const cv::Matx23d &forward, double m[6])
{
    for (int k = 0; k < 6; k++)
        m[k] = forward.val[k];
    double d = m[0] * m[4] - m[1] * m[3];
    d = d != 0 ? 1. / d : 0;
    double a11 = m[4] * d, a22 = m[0] * d;
    m[0] = a11;
    m[1] *= -d;
    m[3] *= -d;
    m[4] = a22;
    double b1 = -m[0] * m[2] - m[1] * m[5];
    double b2 = -m[3] * m[2] - m[4] * m[5];
    m[2] = b1;
    m[5] = b2;
}

/* Bilinear weights of a sub-pixel position: rows for y, then x. */
struct Weights {
    float w[kTab * kTab][4];
    Weights()
    {
        for (int i = 0; i < kTab; i++)
            for (int j = 0; j < kTab; j++) {
                float fy = float(i) * (1.f / kTab), fx = float(j) * (1.f / kTab);
                float ty[2] = {1.f - fy, fy}, tx[2] = {1.f - fx, fx};
                for (int a = 0; a < 2; a++)
                    for (int b = 0; b < 2; b++)
                        w[i * kTab + j][a * 2 + b] = ty[a] * tx[b];
            }
    }
};

} // namespace

void warp_pair(const cv::Mat &f, const cv::Mat &m, const cv::Matx23d &forward, cv::Size size,
               cv::Mat &f_out, cv::Mat &m_out)
{
    CV_Assert(f.type() == CV_32F && m.type() == CV_32F && f.size() == m.size());
    static const Weights table;
    double a[6];
    inverse_map(forward, a);
    f_out.create(size, CV_32F);
    m_out.create(size, CV_32F);
    std::vector<int> adelta(size.width), bdelta(size.width);
    for (int x = 0; x < size.width; x++) {
        adelta[x] = round_even(a[0] * x * kAbScale);
        bdelta[x] = round_even(a[3] * x * kAbScale);
    }
    const int w = f.cols, h = f.rows;
    const float *fs = f.ptr<float>(), *ms = m.ptr<float>();
    const std::size_t fstep = f.step1(), mstep = m.step1();
    /* A tap outside the source reads 0. */
    auto tap = [w, h](const float *src, std::size_t step, int x, int y) {
        return x >= 0 && x < w && y >= 0 && y < h ? src[std::size_t(y) * step + x] : 0.f;
    };
    for (int y = 0; y < size.height; y++) {
        const int x0 = round_even((a[1] * y + a[2]) * kAbScale) + kRoundDelta;
        const int y0 = round_even((a[4] * y + a[5]) * kAbScale) + kRoundDelta;
        float *fo = f_out.ptr<float>(y), *mo = m_out.ptr<float>(y);
        for (int x = 0; x < size.width; x++) {
            const int X = (x0 + adelta[x]) >> (kAbBits - kInterBits);
            const int Y = (y0 + bdelta[x]) >> (kAbBits - kInterBits);
            const int sx = X >> kInterBits, sy = Y >> kInterBits;
            const float *wt = table.w[(Y & (kTab - 1)) * kTab + (X & (kTab - 1))];
            /* The sums are written out for both planes: shared helpers
             * made the warp about a third slower. */
            float vf, vm;
            if (unsigned(sx) < unsigned(w - 1) && unsigned(sy) < unsigned(h - 1)) {
                const float *f0 = fs + std::size_t(sy) * fstep + sx, *f1 = f0 + fstep;
                const float *m0 = ms + std::size_t(sy) * mstep + sx, *m1 = m0 + mstep;
                vf = f0[0] * wt[0] + f0[1] * wt[1] + f1[0] * wt[2] + f1[1] * wt[3];
                vm = m0[0] * wt[0] + m0[1] * wt[1] + m1[0] * wt[2] + m1[1] * wt[3];
            } else if (sx >= w || sx + 1 < 0 || sy >= h || sy + 1 < 0) {
                vf = 0;
                vm = 0;
            } else {
                vf = tap(fs, fstep, sx, sy) * wt[0] + tap(fs, fstep, sx + 1, sy) * wt[1] +
                     tap(fs, fstep, sx, sy + 1) * wt[2] + tap(fs, fstep, sx + 1, sy + 1) * wt[3];
                vm = tap(ms, mstep, sx, sy) * wt[0] + tap(ms, mstep, sx + 1, sy) * wt[1] +
                     tap(ms, mstep, sx, sy + 1) * wt[2] + tap(ms, mstep, sx + 1, sy + 1) * wt[3];
            }
            fo[x] = vf;
            mo[x] = vm;
        }
    }
}

} // namespace pv
