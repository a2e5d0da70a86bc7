/*
 * Cuts sensor-sized windows out of a synthetic master print and turns them into templates through
 * the library. One affine transform, from window pixel to master pixel, serves both rendering and
 * overlap measurement, so the two agree on where a pose lies. Rendering depends on the noise seed
 * as well as the pose.
 */
#include "finger_windows.h"

#include <cmath>

#include <opencv2/imgproc.hpp>

#include "PVAlgDll.h"

namespace
{

cv::Mat window_transform(const vuroprints::Master &m, const SensorShape &s, const WindowPose &p)
{
    /* Window pixel -> master pixel. */
    float cx = m.centre_x + p.dx, cy = m.centre_y + p.dy;
    double a = p.angle * M_PI / 180;
    cv::Mat t =
        (cv::Mat_<double>(2, 3) << std::cos(a), -std::sin(a), 0, std::sin(a), std::cos(a), 0);
    // Rotation is about the middle of the pixel grid: a width of 112 gives wx = 55.5, and the
    // translation sends that point to the shifted centre.
    double wx = (s.width - 1) / 2.0, wy = (s.height - 1) / 2.0;
    t.at<double>(0, 2) = cx - (t.at<double>(0, 0) * wx + t.at<double>(0, 1) * wy);
    t.at<double>(1, 2) = cy - (t.at<double>(1, 0) * wx + t.at<double>(1, 1) * wy);
    return t;
}

} // namespace

std::vector<uint16_t> render_window(const vuroprints::Master &m, const SensorShape &s,
                                    const WindowPose &p, unsigned noise_seed)
{
    cv::Mat field(m.height, m.width, CV_32F, const_cast<float *>(m.field.data()));
    cv::Mat grey = 150.f - 80.f * field, out;
    // WARP_INVERSE_MAP is needed because the matrix already maps output to source. Samples outside
    // the master get 230, the grey of a field value of -1.
    cv::warpAffine(grey, out, window_transform(m, s, p), cv::Size(s.width, s.height),
                   cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_CONSTANT, 230);
    cv::Mat noise(out.size(), CV_32F);
    cv::RNG rng(noise_seed);
    rng.fill(noise, cv::RNG::NORMAL, 0, 5);
    out += noise;
    // Scaling after the noise is added stretches its deviation from 5 to 20 as well.
    if (s.ten_bit)
        out = out * 4;
    // Clamping must precede the conversion to uint16_t, where a negative sample would not survive.
    cv::min(cv::max(out, 0), s.ten_bit ? 1023 : 255, out);
    std::vector<uint16_t> v(out.total());
    for (std::size_t i = 0; i < v.size(); i++)
        v[i] = uint16_t(std::lround(out.ptr<float>()[i]));
    return v;
}

double window_overlap(const SensorShape &s, const WindowPose &a, const WindowPose &b)
{
    // A default master suffices, since both transforms add the same centre and it cancels out.
    vuroprints::Master m;
    cv::Mat ta, tb, ia;
    ta = window_transform(m, s, a);
    tb = window_transform(m, s, b);
    cv::invertAffineTransform(ta, ia);
    int inside = 0;
    for (int y = 0; y < s.height; y++)
        for (int x = 0; x < s.width; x++) {
            double mx = tb.at<double>(0, 0) * x + tb.at<double>(0, 1) * y + tb.at<double>(0, 2);
            double my = tb.at<double>(1, 0) * x + tb.at<double>(1, 1) * y + tb.at<double>(1, 2);
            double ax = ia.at<double>(0, 0) * mx + ia.at<double>(0, 1) * my + ia.at<double>(0, 2);
            double ay = ia.at<double>(1, 0) * mx + ia.at<double>(1, 1) * my + ia.at<double>(1, 2);
            // With equal angles and b shifted by dx = 56 on a 112-pixel width, columns 0 to 55
            // pass, giving 0.5.
            inside += ax >= 0 && ay >= 0 && ax <= s.width - 1 && ay <= s.height - 1;
        }
    return double(inside) / (s.width * s.height);
}

std::vector<unsigned char> template_of_image(std::vector<uint16_t> img, const SensorShape &s)
{
    std::vector<unsigned char> t(PV_TEMPLATE_SIZE, 0), img8(img.size());
    int count[PV_COUNT_ENTRIES];
    short r;
    if (s.ten_bit) {
        r = Plenvo_CreateTemplate16(img.data(), img8.data(), s.width, s.height, t.data(), count);
    } else {
        for (std::size_t i = 0; i < img.size(); i++)
            img8[i] = (unsigned char)img[i];
        r = Plenvo_CreateTemplate(img8.data(), s.width, s.height, t.data(), count);
    }
    // Only a return of 1 counts as success; otherwise the zero-filled buffer is emptied to signal
    // failure.
    if (r != 1)
        t.clear();
    return t;
}

std::vector<unsigned char> make_template(const vuroprints::Master &m, const SensorShape &s,
                                         const WindowPose &p, unsigned noise_seed)
{
    return template_of_image(render_window(m, s, p, noise_seed), s);
}
