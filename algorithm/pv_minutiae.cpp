/*
 * Stage 7 of the matcher (pv_match.h, pv_search.h): minutiae at the found
 * pose, a second kind of evidence beside the correlation. Two windows of
 * smooth ridges of different fingers can correlate nearly as well as two
 * presses of one finger, but the ridge endings and forks of a true match lie
 * on each other as well, and a chance pose pairs no more of them than their
 * density allows. Minutiae come from the stored full-resolution ridge maps
 * (no field of the template of their own): the ridges are thinned to lines
 * one pixel wide, and a line pixel with one neighbouring line (an ending) or
 * three (a fork) is a minutia. The sensors' windows are small (a few to
 * twenty minutiae of each side in the overlap of a match), too few to match
 * on minutiae alone, so the count of pairs at the pose the correlation found
 * is judged against the count a chance pose gives, and the similarity gains
 * a little per pair above it.
 */
#include "pv_search.h"

#include <opencv2/imgproc.hpp>

#include "pv_pose.h"

namespace pv
{
namespace search
{

namespace
{

/* Minutiae closer than kBorder full-resolution pixels to the edge of the
 * finger area are line ends the edge cut, not the finger's. */
constexpr int kBorder = 7;
/* Two minutiae within kCluster pixels of each other are a break in a ridge
 * or a spur of the thinning, not two of the finger's: both are dropped. */
constexpr float kCluster = 6.f;
/* A probe minutia lying within kPairRadius pixels of a stored one, at ridge
 * orientations within kPairAngle radians (modulo pi), pairs with it. At a
 * chance pose a given pair of minutiae falls within both with a probability
 * of pi r^2 / area x 2 kPairAngle / pi = r^2 / area (r = kPairRadius). */
constexpr float kPairRadius = 7.f;
constexpr float kPairAngle = 0.5f;
/* Ridge orientation: the structure tensor of the ridge map, smoothed over
 * kTensorSigma pixels (about a ridge period and a half). */
constexpr double kTensorSigma = 4.0;
constexpr int kTensorTaps = 33; /* cv::GaussianBlur's for that sigma on float images */
/* The similarity gains kPairGain per pair above the chance count plus
 * kPairMargin, kMaxGain at most. Chosen offline on the tuning seeds 3 and 5
 * (0x2549 and 0x2547 100 fingers x 4 probes, 0x2548 60 x 4): of the genuine
 * comparisons at similarities 0.50-0.66, 45-83 % have more pairs than that,
 * and 7-13 % of the impostors from 0.50 up; the gain cut the misses at the
 * score-46 similarity from 14 to 10 (0x2549), 22 to 19 (0x2548) and 19 to
 * 12 (0x2547), and left each model's highest impostor where it was. */
constexpr float kPairMargin = 1.f;
constexpr float kPairGain = 0.01f;
constexpr float kMaxGain = 0.06f;

using Bytes = cv::Mat_<std::uint8_t>;

/* The 8 neighbours of a pixel as bits, clockwise from the one above (bit 0). */
int neighbours(const Bytes &img, int y, int x)
{
    const std::uint8_t *up = img[y - 1], *row = img[y], *down = img[y + 1];
    return up[x] | up[x + 1] << 1 | row[x + 1] << 2 | down[x + 1] << 3 | down[x] << 4 |
           down[x - 1] << 5 | row[x - 1] << 6 | up[x - 1] << 7;
}

bool bit(int n, int i)
{
    return (n >> (i & 7)) & 1;
}

/* Zhang-Suen: whether a line pixel with neighbours n is taken off in the
 * first (pass 0) or the second sub-iteration. */
bool removable(int n, int pass)
{
    int on = 0, rises = 0;
    for (int i = 0; i < 8; i++) {
        on += bit(n, i);
        rises += !bit(n, i) && bit(n, i + 1);
    }
    /* bits 0, 2, 4, 6: above, right, below, left */
    bool keep =
        pass == 0 ? (bit(n, 0) && bit(n, 2) && bit(n, 4)) || (bit(n, 2) && bit(n, 4) && bit(n, 6))
                  : (bit(n, 0) && bit(n, 2) && bit(n, 6)) || (bit(n, 0) && bit(n, 4) && bit(n, 6));
    return rises == 1 && on >= 2 && on <= 6 && !keep;
}

struct Removable {
    bool pass[2][256];
    Removable()
    {
        for (int p = 0; p < 2; p++)
            for (int n = 0; n < 256; n++)
                pass[p][n] = removable(n, p);
    }
};

/* Zhang-Suen thinning of a 0/1 image, in place (but its outer rows and
 * columns): each sub-iteration judges every line pixel on the image as it
 * was before it, then takes off those it judged removable. Only line pixels
 * are visited, from a list that loses the ones taken off. */
void thin(Bytes &img)
{
    static const Removable table;
    std::vector<cv::Point> line, taken;
    for (int y = 1; y < img.rows - 1; y++)
        for (int x = 1; x < img.cols - 1; x++)
            if (img(y, x))
                line.push_back({x, y});
    for (bool changed = true; changed;) {
        changed = false;
        for (int pass = 0; pass < 2; pass++) {
            taken.clear();
            for (const cv::Point &p : line)
                if (table.pass[pass][neighbours(img, p.y, p.x)])
                    taken.push_back(p);
            if (taken.empty())
                continue;
            changed = true;
            for (const cv::Point &p : taken)
                img(p) = 0;
            line.erase(std::remove_if(line.begin(), line.end(),
                                      [&](const cv::Point &p) { return !img(p); }),
                       line.end());
        }
    }
}

/* Ridge orientation at (x, y), radians modulo pi: the direction of the
 * gradient, from the structure tensor of the ridge map (gradients gx, gy)
 * smoothed by a Gaussian of kTensorSigma, as cv::GaussianBlur smooths it
 * (33 taps, the border reflected), taken at this pixel only. */
float ridge_angle(const cv::Mat &gx, const cv::Mat &gy, int x, int y)
{
    static const cv::Mat kernel = cv::getGaussianKernel(kTensorTaps, kTensorSigma, CV_64F);
    const int r = kernel.rows / 2;
    int cols[kTensorTaps];
    for (int j = -r; j <= r; j++)
        cols[j + r] = cv::borderInterpolate(x + j, gx.cols, cv::BORDER_REFLECT_101);
    double xx = 0, yy = 0, xy = 0;
    for (int i = -r; i <= r; i++) {
        int row = cv::borderInterpolate(y + i, gx.rows, cv::BORDER_REFLECT_101);
        const float *ax = gx.ptr<float>(row), *ay = gy.ptr<float>(row);
        double wy = kernel.at<double>(i + r);
        for (int j = 0; j <= 2 * r; j++) {
            double w = wy * kernel.at<double>(j), a = ax[cols[j]], b = ay[cols[j]];
            xx += w * a * a;
            yy += w * b * b;
            xy += w * a * b;
        }
    }
    return 0.5f * float(std::atan2(2 * xy, xx - yy));
}

/* The probe's full-resolution pixel -> the stored capture's, at pose r. */
cv::Matx23d probe_to_stored(const Geometry &geo, const MatchResult &r)
{
    cv::Point2f centre((geo.w - 1) * 0.5f, (geo.h - 1) * 0.5f);
    cv::Matx23d m = cv::getRotationMatrix2D(centre, r.angle, 1.0);
    m(0, 2) += r.dx;
    m(1, 2) += r.dy;
    return m;
}

cv::Point2f apply(const cv::Matx23d &m, float x, float y)
{
    cv::Point2d p = pv::apply(m, cv::Point2d(x, y));
    return cv::Point2f(float(p.x), float(p.y));
}

bool inside(const cv::Mat &valid, cv::Point2f p)
{
    int x = int(std::lround(p.x)), y = int(std::lround(p.y));
    return x >= 0 && y >= 0 && x < valid.cols && y < valid.rows && valid.at<std::uint8_t>(y, x);
}

/* Pixels of the stored capture's valid region whose probe pixel (by
 * to_probe) lies in the probe's. */
int shared_area(const cv::Mat &stored, const cv::Mat &probe, const cv::Matx23d &to_probe)
{
    int area = 0;
    for (int y = 0; y < stored.rows; y++)
        for (int x = 0; x < stored.cols; x++)
            area +=
                stored.at<std::uint8_t>(y, x) && inside(probe, apply(to_probe, float(x), float(y)));
    return area;
}

/* Pairs of probe minutiae (in the stored frame) with stored ones, each
 * probe minutia taking the nearest stored one still free within reach. */
int pairs_of(const std::vector<Minutia> &probe, const std::vector<Minutia> &stored)
{
    std::vector<bool> used(stored.size(), false);
    int pairs = 0;
    for (const Minutia &p : probe) {
        int best = -1;
        float nearest = kPairRadius;
        for (std::size_t j = 0; j < stored.size(); j++) {
            float d = std::hypot(p.x - stored[j].x, p.y - stored[j].y);
            float turn = std::fabs(std::remainder(p.theta - stored[j].theta, float(CV_PI)));
            if (!used[j] && d < nearest && turn < kPairAngle) {
                nearest = d;
                best = int(j);
            }
        }
        if (best >= 0) {
            used[best] = true;
            pairs++;
        }
    }
    return pairs;
}

const Minutiae &probe_minutiae(const ProbeView &pv)
{
    if (!pv.minutiae.made)
        pv.minutiae = minutiae_of(pv.full, pv.full_mask);
    return pv.minutiae;
}

const Minutiae &stored_minutiae(const Template &t, const StoredView &sv, int i)
{
    if (!sv.minutiae[i].made) {
        Sub sub = t.subs[i]; /* shares the pixel buffers; the full view is decoded here */
        full_view(t.geo, sub);
        sv.minutiae[i] = minutiae_of(sub.full, sub.full_mask);
    }
    return sv.minutiae[i];
}

} // namespace

Minutiae minutiae_of(const cv::Mat &full, const cv::Mat &full_mask)
{
    Minutiae out;
    /* The window's outer rows and columns are never thinned (nor taken as
     * minutiae): a ridge the edge cuts runs into them instead of ending. */
    Bytes lines = (full > 0) / 255;
    /* Specks and one-pixel bridges would thin into spurs. */
    cv::morphologyEx(lines, lines, cv::MORPH_OPEN, cv::Mat::ones(2, 2, CV_8U));
    thin(lines);
    cv::Mat mask;
    full_mask.convertTo(mask, CV_8U);
    cv::erode(
        mask, out.valid,
        cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(2 * kBorder + 1, 2 * kBorder + 1)));
    std::vector<Minutia> found;
    for (int y = 1; y < full.rows - 1; y++)
        for (int x = 1; x < full.cols - 1; x++) {
            if (!lines(y, x) || !out.valid.at<std::uint8_t>(y, x))
                continue;
            int n = neighbours(lines, y, x), crossings = 0;
            for (int i = 0; i < 8; i++)
                crossings += bit(n, i) != bit(n, i + 1);
            if (crossings == 2 || crossings == 6) /* an ending, a fork */
                found.push_back({float(x), float(y), 0.f});
        }
    for (std::size_t i = 0; i < found.size(); i++) {
        bool crowded = false;
        for (std::size_t j = 0; j < found.size() && !crowded; j++) {
            float dx = found[i].x - found[j].x, dy = found[i].y - found[j].y;
            crowded = i != j && dx * dx + dy * dy < kCluster * kCluster;
        }
        if (!crowded)
            out.points.push_back(found[i]);
    }
    cv::Mat gx, gy;
    cv::Sobel(full, gx, CV_32F, 1, 0);
    cv::Sobel(full, gy, CV_32F, 0, 1);
    for (Minutia &m : out.points)
        m.theta = ridge_angle(gx, gy, int(m.x), int(m.y));
    out.made = true;
    return out;
}

void minutiae_agreement(const Template &t, const StoredView &sv, const ProbeView &pv,
                        MatchResult &r)
{
    if (r.sub < 0 || r.raw <= 0)
        return;
    const Minutiae &probe = probe_minutiae(pv), &stored = stored_minutiae(t, sv, r.sub);
    cv::Matx23d to_stored = probe_to_stored(t.geo, r), to_probe = inverse(to_stored);
    /* Only the minutiae where both sides could have shown one count, and
     * only that area sets the chance. */
    std::vector<Minutia> mapped;
    for (const Minutia &m : probe.points) {
        cv::Point2f p = apply(to_stored, m.x, m.y);
        if (inside(stored.valid, p))
            mapped.push_back({p.x, p.y, m.theta - float(r.angle * CV_PI / 180)});
    }
    std::vector<Minutia> shared;
    for (const Minutia &m : stored.points)
        if (inside(probe.valid, apply(to_probe, m.x, m.y)))
            shared.push_back(m);
    int area = shared_area(stored.valid, probe.valid, to_probe);
    r.probe_minutiae = int(mapped.size());
    r.stored_minutiae = int(shared.size());
    r.paired_minutiae = pairs_of(mapped, shared);
    r.chance_pairs =
        area > 0 ? float(mapped.size() * shared.size()) * kPairRadius * kPairRadius / area : 0;
    float above = float(r.paired_minutiae) - r.chance_pairs - kPairMargin;
    if (above > 0)
        r.raw += std::min(kMaxGain, kPairGain * above);
}

} // namespace search
} // namespace pv
