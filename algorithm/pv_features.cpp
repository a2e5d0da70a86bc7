/*
 * Feature creation. The capture is band-passed (difference of Gaussians around
 * the ridge frequency), normalised by its local RMS so that pressure, dryness
 * and gain drop out, and masked where it does not show ridges. A block shows
 * ridges when its band energy is above a floor and not far below the strong
 * blocks of the same capture.
 */
#include "pv_features.h"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

namespace pv
{
namespace
{

constexpr double kSigmaFine = 0.7;     /* removes pixel noise */
constexpr double kSigmaCoarse = 4.0;   /* removes illumination and pressure */
constexpr double kSigmaRms = 5.0;      /* local normalisation window */
constexpr int kBlock = 8;              /* foreground decision blocks, pixels */
constexpr float kBandFloor = 10.0f;    /* minimal band RMS of a ridge block, 8-bit units */
constexpr float kBandRelative = 0.35f; /* ... and relative to the strong blocks (80th pct) */
constexpr float kMinRange = 24.0f;     /* minimal robust grey range, 8-bit units */

float percentile(const cv::Mat &m, float q)
{
    std::vector<float> v(m.begin<float>(), m.end<float>());
    auto k = v.begin() + std::ptrdiff_t(q * (v.size() - 1));
    std::nth_element(v.begin(), k, v.end());
    return *k;
}

/* Block-wise foreground mask at full resolution (CV_32F 0/1). */
cv::Mat foreground(const cv::Mat &band, float unit)
{
    cv::Size grid((band.cols + kBlock - 1) / kBlock, (band.rows + kBlock - 1) / kBlock);
    cv::Mat eb;
    cv::resize(band.mul(band), eb, grid, 0, 0, cv::INTER_AREA);
    float strong = percentile(eb, 0.8f);
    float bar =
        std::max(kBandFloor * unit * kBandFloor * unit, kBandRelative * kBandRelative * strong);
    cv::Mat blocks(grid, CV_8U);
    for (int i = 0; i < grid.area(); i++)
        blocks.ptr<uchar>()[i] = eb.ptr<float>()[i] > bar ? 255 : 0;
    cv::Mat k = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(3, 3));
    cv::morphologyEx(blocks, blocks, cv::MORPH_CLOSE, k);
    cv::morphologyEx(blocks, blocks, cv::MORPH_OPEN, k);
    cv::Mat up, mask;
    cv::resize(blocks, up, band.size(), 0, 0, cv::INTER_LINEAR);
    cv::threshold(up, up, 127, 1, cv::THRESH_BINARY);
    up.convertTo(mask, CV_32F);
    return mask;
}

int period_x10(const cv::Mat &norm, const cv::Mat &mask)
{
    cv::Mat gx, gy;
    cv::Sobel(norm, gx, CV_32F, 1, 0, 3, 0.125);
    cv::Sobel(norm, gy, CV_32F, 0, 1, 3, 0.125);
    cv::Mat mag;
    cv::magnitude(gx, gy, mag);
    double a = cv::sum(cv::abs(norm).mul(mask))[0], g = cv::sum(mag.mul(mask))[0];
    return g > 0 ? int(std::lround(10 * 2 * M_PI * a / g * (2 / M_PI))) : 0;
}

} // namespace

void orientation_field(const cv::Mat &half, const cv::Mat &mask, cv::Mat &field, cv::Mat &cells)
{
    cv::Mat gx, gy;
    cv::Sobel(half, gx, CV_32F, 1, 0, 3);
    cv::Sobel(half, gy, CV_32F, 0, 1, 3);
    cv::Mat gxx = gx.mul(gx), gyy = gy.mul(gy), gxy = gx.mul(gy);
    cv::Mat c = (gxx - gyy).mul(mask), s = (2 * gxy).mul(mask), e = (gxx + gyy).mul(mask);
    cv::Size grid((half.cols + 3) / 4, (half.rows + 3) / 4);
    cv::Mat cc, ss, ee, mm;
    cv::resize(c, cc, grid, 0, 0, cv::INTER_AREA);
    cv::resize(s, ss, grid, 0, 0, cv::INTER_AREA);
    cv::resize(e, ee, grid, 0, 0, cv::INTER_AREA);
    cv::resize(mask, mm, grid, 0, 0, cv::INTER_AREA);
    field.create(grid, CV_32FC2);
    cells.create(grid, CV_32F);
    for (int i = 0; i < grid.area(); i++) {
        bool in = mm.ptr<float>()[i] > 0.5f && ee.ptr<float>()[i] > 1e-6f;
        float d = in ? ee.ptr<float>()[i] : 1.f;
        field.ptr<cv::Vec2f>()[i] =
            in ? cv::Vec2f(cc.ptr<float>()[i] / d, ss.ptr<float>()[i] / d) : cv::Vec2f(0, 0);
        cells.ptr<float>()[i] = in ? 1.f : 0.f;
    }
}

bool create_sub(const cv::Mat &image, float unit, Sub &sub, CaptureInfo &info)
{
    float lo = percentile(image, 0.02f), hi = percentile(image, 0.98f);
    info.contrast = int(hi - lo);
    if (hi - lo < kMinRange * unit)
        return false;
    cv::Mat fine, coarse;
    cv::GaussianBlur(image, fine, cv::Size(), kSigmaFine);
    cv::GaussianBlur(image, coarse, cv::Size(), kSigmaCoarse);
    cv::Mat band = fine - coarse, noise = image - fine;
    cv::Mat mask = foreground(band, unit);
    double area = cv::mean(mask)[0];
    info.area_pct = int(std::lround(100 * area));
    if (area < kMinUsableArea)
        return false;
    /* Local RMS normalisation; ridges (dark) become positive. */
    cv::Mat energy;
    cv::GaussianBlur(band.mul(band), energy, cv::Size(), kSigmaRms);
    cv::sqrt(energy + 1e-3f * unit * unit, energy);
    cv::Mat norm = -band / energy;
    cv::min(cv::max(norm, -kClip), kClip, norm);
    info.period_x10 = period_x10(norm, mask);

    Geometry g{image.cols, image.rows};
    cv::resize(norm, sub.half, cv::Size(g.hw(), g.hh()), 0, 0, cv::INTER_AREA);
    cv::resize(mask, sub.half_mask, sub.half.size(), 0, 0, cv::INTER_AREA);
    cv::threshold(sub.half_mask, sub.half_mask, 0.5, 1, cv::THRESH_BINARY);
    /* Re-spread the half-resolution image to unit variance inside the mask. */
    cv::Scalar mu, sd;
    cv::meanStdDev(sub.half, mu, sd, sub.half_mask > 0.5f);
    sub.half = (sub.half - mu[0]) / std::max(sd[0], 1e-3);
    sub.half = sub.half.mul(sub.half_mask);
    cv::resize(sub.half_mask, sub.full_mask, image.size(), 0, 0, cv::INTER_NEAREST);
    sub.full.create(image.size(), CV_32F);
    for (int i = 0; i < int(image.total()); i++)
        sub.full.ptr<float>()[i] =
            sub.full_mask.ptr<float>()[i] > 0.5f ? (norm.ptr<float>()[i] > 0 ? 1.f : -1.f) : 0.f;
    sub.flags = kSubOriginal | kSubPlaced; /* the frame of its own template */
    sub.area = std::uint16_t(cv::countNonZero(sub.half_mask));
    /* Quality: usable area and band dominance (how far above noise the ridges are). */
    cv::Scalar bm = cv::mean(band.mul(band), mask > 0.5f),
               nm = cv::mean(noise.mul(noise), mask > 0.5f);
    double snr = std::min(1.0, std::log10(1 + bm[0] / std::max(nm[0], 1e-6)) / 1.5);
    info.quality = int(std::lround(100 * area * snr));
    sub.quality = std::uint8_t(std::clamp(info.quality, 0, 100));
    return true;
}

} // namespace pv
