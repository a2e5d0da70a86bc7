// Impression -> raw frame encoder of the simulated sensor -> the driver's
// conversion gives the impression back, for each model (the top 10 bits of
// the 12-bit samples).
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "vrimage.h"
#include "vuroprints/prints.h"

namespace
{

using vuroprints::Impression;

// Every sample value the model can take, spread over the frame.
Impression full_range(int pid, unsigned seed)
{
    const vuroprints::SensorGeometry *g = vuroprints::sensor_geometry(pid);
    Impression imp;
    imp.pid = pid;
    imp.width = g->width;
    imp.height = g->height;
    imp.bits = g->bits;
    imp.samples.resize(static_cast<size_t>(g->width) * g->height);
    const unsigned max = (1u << g->bits) - 1;
    // The first max + 1 samples count through every value (0 to 255, or 0 to 4095 for 12 bits) and
    // random ones fill the rest. This needs a frame of more than max samples, which holds: the
    // 12-bit one has 9216.
    for (size_t i = 0; i < imp.samples.size(); i++) {
        seed = seed * 1103515245u + 12345u;
        imp.samples[i] = static_cast<uint16_t>(i <= max ? i : (seed >> 8) & max);
    }
    return imp;
}

std::vector<uint16_t> convert(const std::vector<uint8_t> &frame, int pid)
{
    int w = 0, h = 0, is16 = 0;
    const void *img = vuro_convert_frame_model(pid, frame.data(), &w, &h, &is16);
    // The driver returns its own work buffer or the frame itself, so the values are copied out
    // before another conversion can overwrite them. If w and h stay 0, the result is empty and img
    // is not read.
    std::vector<uint16_t> out(static_cast<size_t>(w) * h);
    for (size_t i = 0; i < out.size(); i++)
        out[i] = is16 ? static_cast<const unsigned short *>(img)[i]
                      : static_cast<const unsigned char *>(img)[i];
    return out;
}

// The parameter is the model number; each test below runs once for each model listed at the end.
class RoundTrip : public ::testing::TestWithParam<int>
{
};

TEST_P(RoundTrip, EveryValueComesBack)
{
    const int pid = GetParam();
    Impression imp = full_range(pid, 42);
    std::vector<uint8_t> frame = vuroprints::encode_frame(imp);
    ASSERT_EQ(frame.size(), vuroprints::sensor_geometry(pid)->frame_bytes);
    // driver_view gives what the driver can return of the impression: a 12-bit sample 2750 counts
    // as 687.
    EXPECT_EQ(convert(frame, pid), vuroprints::driver_view(imp));
}

TEST_P(RoundTrip, GeneratedPressesComeBack)
{
    const int pid = GetParam();
    vuroprints::FingerBank bank(5);
    for (int finger : {0, 1, vuroprints::kRealFingerBase + 3})
        for (int press = 0; press < 3; press++) {
            Impression imp = bank.press(pid, finger, press, vuroprints::PressKind::Probe);
            std::vector<uint8_t> frame = vuroprints::encode_frame(imp);
            // press followed by encode_frame must equal make_frame, and converting that frame must
            // equal make_image, so the bank's shortcuts may not drift from the single steps.
            EXPECT_EQ(frame, bank.make_frame(pid, finger, press, vuroprints::PressKind::Probe));
            EXPECT_EQ(convert(frame, pid),
                      bank.make_image(pid, finger, press, vuroprints::PressKind::Probe))
                << "finger " << finger << " press " << press;
        }
}

TEST_P(RoundTrip, EncoderRefusesAnImpressionOfTheWrongShape)
{
    const int pid = GetParam();
    Impression imp = full_range(pid, 1);
    // Larger than the largest frame (13824), so the first two refusals come from the shape and not
    // from lack of room.
    std::vector<uint8_t> out(20000, 0x5A);
    Impression narrow = imp;
    narrow.width -= 1;
    EXPECT_EQ(vuroprints::encode_frame(narrow, out.data(), out.size()), 0u);
    Impression other = imp;
    other.pid = pid == 0x2547 ? 0x2549 : 0x2547;
    EXPECT_EQ(vuroprints::encode_frame(other, out.data(), out.size()), 0u);
    const size_t need = vuroprints::sensor_geometry(pid)->frame_bytes;
    EXPECT_EQ(vuroprints::encode_frame(imp, out.data(), need - 1), 0u);
    // The three refusals must leave the buffer untouched, not half written.
    EXPECT_EQ(out, std::vector<uint8_t>(20000, 0x5A));
    EXPECT_EQ(vuroprints::encode_frame(imp, out.data(), need), need);
    EXPECT_EQ(out[need], 0x5A);
}

INSTANTIATE_TEST_SUITE_P(Models, RoundTrip, ::testing::Values(0x2549, 0x2548, 0x2547),
                         [](const ::testing::TestParamInfo<int> &i) {
                             // Written as decimal numbers that look like the hex ones, since
                             // std::to_string(0x2549) would give 9545.
                             return "m" + std::to_string(i.param == 0x2549   ? 2549
                                                         : i.param == 0x2548 ? 2548
                                                                             : 2547);
                         });

} // namespace
