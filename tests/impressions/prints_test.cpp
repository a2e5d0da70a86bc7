// The print generator: same seed, same bytes; masters and presses that look
// like fingers; the sample prints; files.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <thread>
#include <unistd.h>

#include "vuroprints/prints.h"

namespace
{

using vuroprints::FingerBank;
using vuroprints::PressKind;

const std::string kPrintsDir = VUROPRINTS_TEST_DATA;

TEST(Determinism, SameSeedSameMaster)
{
    // The fields are compared exactly, with no tolerance, because the frames derived from them are
    // pinned byte for byte further down.
    vuroprints::Master a = vuroprints::make_master(123), b = vuroprints::make_master(123);
    EXPECT_EQ(a.field, b.field);
    EXPECT_EQ(a.mask, b.mask);
    EXPECT_EQ(a.cls, b.cls);
    vuroprints::Master c = vuroprints::make_master(124);
    EXPECT_NE(a.field, c.field);
}

TEST(Determinism, SameSeedSameFrames)
{
    FingerBank one(9, vuroprints::PressSettings(), kPrintsDir);
    FingerBank two(9, vuroprints::PressSettings(), kPrintsDir);
    // A press must depend only on seed, model, finger, index and kind. A bank that drew from one
    // running random stream would fail here, since bank two has made more presses than bank one by
    // the time they are compared.
    for (int pid : vuroprints::sensor_models())
        for (int finger : {0, 3, vuroprints::kRealFingerBase})
            for (PressKind kind : {PressKind::Enroll, PressKind::Probe}) {
                // Bank two makes its presses in another order, and twice.
                std::vector<uint8_t> b = two.make_frame(pid, finger, 2, kind);
                EXPECT_EQ(two.make_frame(pid, finger, 2, kind), b);
                EXPECT_EQ(one.make_frame(pid, finger, 2, kind), b)
                    << std::hex << pid << std::dec << " finger " << finger;
            }
}

TEST(Determinism, PressesDifferByIndexKindFingerAndSeed)
{
    FingerBank bank(9, vuroprints::PressSettings(), kPrintsDir);
    FingerBank other(10, vuroprints::PressSettings(), kPrintsDir);
    const auto base = bank.make_frame(0x2549, 1, 0, PressKind::Probe);
    EXPECT_NE(bank.make_frame(0x2549, 1, 1, PressKind::Probe), base);
    EXPECT_NE(bank.make_frame(0x2549, 1, 0, PressKind::Enroll), base);
    EXPECT_NE(bank.make_frame(0x2549, 2, 0, PressKind::Probe), base);
    EXPECT_NE(other.make_frame(0x2549, 1, 0, PressKind::Probe), base);
}

TEST(Determinism, ThreadsMakeTheSamePressesAsOneThread)
{
    FingerBank serial(4, vuroprints::PressSettings(), kPrintsDir);
    std::vector<std::vector<uint8_t>> want;
    for (int f = 0; f < 6; f++)
        want.push_back(serial.make_frame(0x2548, f, f, PressKind::Probe));
    // A fresh bank, so the threads cannot profit from anything the serial run left behind in the
    // first one.
    FingerBank shared(4, vuroprints::PressSettings(), kPrintsDir);
    // Sized before the threads start: thread 0 writes elements 0, 2, 4 and thread 1 writes 1, 3,
    // 5, so no element is shared and the vector does not reallocate under them.
    std::vector<std::vector<uint8_t>> got(6);
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; t++)
        threads.emplace_back([&, t] {
            for (int f = t; f < 6; f += 2)
                got[f] = shared.make_frame(0x2548, f, f, PressKind::Probe);
        });
    for (std::thread &th : threads)
        th.join();
    EXPECT_EQ(got, want);
}

// Share of window pixels darker than the middle grey, and the mean absolute
// difference of neighbouring columns: a ridge pattern has both well away from
// 0 (blank) and 1 (black).
void expect_ridges(const std::vector<uint16_t> &img, int w, int h, int max)
{
    int dark = 0;
    double edge = 0;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            int v = img[static_cast<size_t>(y) * w + x];
            dark += v < max / 2;
            if (x > 0)
                edge += std::abs(v - img[static_cast<size_t>(y) * w + x - 1]);
        }
    const double share = static_cast<double>(dark) / (w * h);
    EXPECT_GT(share, 0.15);
    EXPECT_LT(share, 0.85);
    // For 8-bit images the bound means an average step of about 10 grey levels (0.04 x 255). The
    // first column has no left neighbour, so the sum holds w - 1 steps per row though it is
    // divided by w.
    EXPECT_GT(edge / (w * h) / max, 0.04);
}

TEST(Presses, EveryModelShowsRidges)
{
    FingerBank bank(2, vuroprints::PressSettings(), kPrintsDir);
    for (int pid : vuroprints::sensor_models()) {
        const vuroprints::SensorGeometry *g = vuroprints::sensor_geometry(pid);
        for (int finger : {0, 1, 2, vuroprints::kRealFingerBase + 1}) {
            // expect_ridges reports failures at its own lines, so the trace is what tells the
            // finger.
            SCOPED_TRACE(finger);
            std::vector<uint16_t> img = bank.make_image(pid, finger, 0, PressKind::Probe);
            ASSERT_EQ(img.size(), static_cast<size_t>(g->width) * g->height);
            // The scale follows the delivered image, not the raw sample: 10 image bits give a
            // maximum of 1023.
            expect_ridges(img, g->width, g->height, (1 << g->image_bits) - 1);
        }
    }
}

// Population standard deviation: the squares are divided by n, so {1, 3} gives mean 2 and result
// 1. An empty vector gives 0, as neither loop runs.
double spread(const std::vector<double> &v)
{
    double m = 0, q = 0;
    for (double x : v)
        m += x / v.size();
    for (double x : v)
        q += (x - m) * (x - m) / v.size();
    return std::sqrt(q);
}

// Enrollment presses spread wider over the finger than probes, as set.
TEST(Presses, EnrollmentPlacementSpreadsWider)
{
    vuroprints::PressSettings st;
    // The first two numbers are spreads in millimetres along x and y, the third a limit in
    // degrees. The ratios of enroll to probe are 4, 5 and 6, which leaves room above the factor 3
    // asked for below.
    st.enroll = {2.0, 2.5, 30.0};
    st.probe = {0.5, 0.5, 5.0};
    FingerBank bank(6, st, kPrintsDir);
    std::vector<double> ex, ey, ea, px, py, pa;
    for (int p = 0; p < 150; p++) {
        vuroprints::Impression e = bank.press(0x2549, 0, p, PressKind::Enroll);
        vuroprints::Impression q = bank.press(0x2549, 0, p, PressKind::Probe);
        ex.push_back(e.centre_x), ey.push_back(e.centre_y), ea.push_back(e.angle_deg);
        px.push_back(q.centre_x), py.push_back(q.centre_y), pa.push_back(q.angle_deg);
        EXPECT_LE(std::fabs(e.angle_deg), 30.0);
        EXPECT_LE(std::fabs(q.angle_deg), 5.0);
    }
    // Pixels per millimetre at 500 dpi, about 19.7. A probe spread of 0.5 mm is thus about 9.8
    // pixels, accepted within 20 percent because 150 presses only estimate it.
    const double mm = 500.0 / 25.4;
    EXPECT_NEAR(spread(px), 0.5 * mm, 0.2 * 0.5 * mm);
    EXPECT_NEAR(spread(py), 0.5 * mm, 0.2 * 0.5 * mm);
    EXPECT_GT(spread(ex), 3 * spread(px));
    EXPECT_GT(spread(ey), 3 * spread(py));
    EXPECT_GT(spread(ea), 3 * spread(pa));
}

// The 12-bit sensor's fixed pattern: the same pixel keeps its offset and gain
// from press to press, so the per-pixel mean over many presses is not flat.
TEST(Presses, TwelveBitSensorHasAFixedPixelPattern)
{
    FingerBank bank(2, vuroprints::PressSettings(), kPrintsDir);
    std::vector<double> mean(96 * 96, 0.0);
    const int n = 40;
    for (int p = 0; p < n; p++) {
        // Four fingers and a new press index each time move the ridges about under the sensor, so
        // they average out while whatever belongs to a pixel stays.
        vuroprints::Impression imp = bank.press(0x2547, p % 4, p, PressKind::Probe);
        ASSERT_EQ(imp.bits, 12);
        for (size_t i = 0; i < mean.size(); i++)
            mean[i] += imp.samples[i] / static_cast<double>(n);
    }
    // Neighbouring pixels differ by their offsets (sd 40 codes each) beyond
    // what 40 presses at other places leave of the ridge pattern.
    double diff = 0;
    for (int y = 0; y < 96; y++)
        for (int x = 1; x < 96; x++)
            diff += std::fabs(mean[96 * y + x] - mean[96 * y + x - 1]);
    // Two independent normal offsets of sd 40 differ by about 45 on average (40 x 2 / sqrt(pi)),
    // so 30 leaves a margin. Each row has 95 neighbour pairs.
    EXPECT_GT(diff / (96 * 95), 30.0);
}

TEST(Masters, SyntheticFingersCoverTheClasses)
{
    int seen[6] = {};
    for (uint64_t s = 0; s < 60; s++) {
        vuroprints::Master m = vuroprints::make_master(s);
        seen[static_cast<int>(m.cls)]++;
        const size_t n = m.cores.size(), d = m.deltas.size();
        // Cores and deltas balance in each class: none for an arch, two and two for a whorl, one
        // and one for the classes left to the default branch.
        switch (m.cls) {
        case vuroprints::FingerClass::Arch:
            EXPECT_EQ(n + d, 0u);
            break;
        case vuroprints::FingerClass::Whorl:
            EXPECT_EQ(n, 2u);
            EXPECT_EQ(d, 2u);
            break;
        default:
            EXPECT_EQ(n, 1u);
            EXPECT_EQ(d, 1u);
        }
    }
    EXPECT_GT(seen[static_cast<int>(vuroprints::FingerClass::LeftLoop)], 5);
    EXPECT_GT(seen[static_cast<int>(vuroprints::FingerClass::RightLoop)], 5);
    EXPECT_GT(seen[static_cast<int>(vuroprints::FingerClass::Whorl)], 5);
}

// Ridge endings and bifurcations at the density of real fingers: a 5.6 x 4.4 mm
// sensor window holds about 5 to 10 of them.
TEST(Masters, MinutiaeAtANaturalDensity)
{
    double sum = 0;
    const int n = 12;
    for (uint64_t s = 0; s < n; s++) {
        vuroprints::MinutiaeCount c = vuroprints::count_minutiae(vuroprints::make_master(s));
        // Asserted before the division below, so a print with almost no area fails here instead of
        // giving a meaningless density.
        ASSERT_GT(c.area_mm2, 100.0);
        const double density = (c.endings + c.bifurcations) / c.area_mm2;
        // Single fingers get a wider range than the mean: 0.12 to 0.6 per mm2 is about 3 to 15 in
        // a window of 24.64 mm2, while the mean over twelve has to lie between 5 and 10.
        EXPECT_GT(density, 0.12) << "seed " << s;
        EXPECT_LT(density, 0.6) << "seed " << s;
        EXPECT_GT(c.endings, 5);
        EXPECT_GT(c.bifurcations, 5);
        sum += density;
    }
    const double per_window = sum / n * 5.6 * 4.4;
    EXPECT_GT(per_window, 5.0);
    EXPECT_LT(per_window, 10.0);
}

TEST(Masters, SamplePrintsLoadAsRealFingers)
{
    for (int i = 0; i < vuroprints::kRealFingerCount; i++) {
        vuroprints::Master m = vuroprints::load_real_master(
            kPrintsDir + "/" + vuroprints::real_finger_name(i) + ".pgm");
        EXPECT_EQ(m.cls, vuroprints::FingerClass::Real);
        EXPECT_GE(m.width, 250);
        EXPECT_GE(m.height, 234);
        EXPECT_EQ(vuroprints::finger_id_by_name(vuroprints::real_finger_name(i)),
                  vuroprints::kRealFingerBase + i);
    }
}

TEST(Masters, MissingOrBrokenSamplePrintIsAnError)
{
    // Building the bank with a missing directory does not throw; the file is wanted only when the
    // master is asked for.
    FingerBank bank(1, vuroprints::PressSettings(), "/nonexistent");
    EXPECT_THROW(bank.master(vuroprints::kRealFingerBase), std::runtime_error);
    // Ids outside the known fingers are told apart from unreadable files: invalid_argument comes
    // even though this bank has no prints directory.
    EXPECT_THROW(bank.master(-1), std::invalid_argument);
    EXPECT_THROW(bank.master(vuroprints::kRealFingerBase + 4), std::invalid_argument);

    char path[] = "/tmp/vuroprints-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // The header announces 256 x 240 = 61440 bytes and five follow.
    const char broken[] = "P5\n256 240\n255\nshort";
    ASSERT_EQ(write(fd, broken, sizeof(broken) - 1), static_cast<ssize_t>(sizeof(broken) - 1));
    close(fd);
    EXPECT_THROW(vuroprints::load_real_master(path), std::runtime_error);
    // The temporary stream is closed at the end of the statement, so the new content is written
    // out before the load. It is a complete text (P2) picture, and it is refused as well.
    std::ofstream(path) << "P2\n2 2\n255\n1 2 3 4\n";
    EXPECT_THROW(vuroprints::load_real_master(path), std::runtime_error);
    std::remove(path);
}

TEST(Files, DataSetHoldsTheFramesOfTheBank)
{
    char dir[] = "/tmp/vuroprints-set-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    FingerBank bank(3, vuroprints::PressSettings(), kPrintsDir);
    vuroprints::DataSetSpec spec;
    spec.pid = 0x2547;
    spec.finger_ids = {0, vuroprints::kRealFingerBase + 2};
    // Three presses with two for enrollment: indices 0 and 1 are Enroll and index 2 is Probe, so
    // the numbering runs on across the kinds.
    spec.presses = 3;
    spec.enroll_presses = 2;
    std::string error;
    ASSERT_TRUE(vuroprints::write_data_set(bank, spec, dir, &error)) << error;

    std::ifstream raw(std::string(dir) + "/ftented_arch_2.raw", std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(raw)),
                               std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes, bank.make_frame(0x2547, vuroprints::kRealFingerBase + 2, 2, PressKind::Probe));
    std::ifstream enrolled(std::string(dir) + "/f0_1.raw", std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(enrolled), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes, bank.make_frame(0x2547, 0, 1, PressKind::Enroll));

    std::ifstream png(std::string(dir) + "/f0_0.png", std::ios::binary);
    char sig[8] = {};
    png.read(sig, 8);
    EXPECT_EQ(std::string(sig, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    std::ifstream index(std::string(dir) + "/index.txt");
    std::string header, line;
    std::getline(index, header);
    std::getline(index, line);
    // Name, finger id, press index, kind, model in hex, width, height and bits. The bits are the
    // 10 of the converted image, not the 12 of the sensor.
    EXPECT_EQ(line, "f0_0 0 0 enroll 2547 96 96 10");
    EXPECT_EQ(std::system(("rm -rf " + std::string(dir)).c_str()), 0);
}

TEST(Files, DataSetInAnUnwritablePlaceFails)
{
    FingerBank bank(3, vuroprints::PressSettings(), kPrintsDir);
    vuroprints::DataSetSpec spec;
    spec.finger_ids = {0};
    std::string error;
    EXPECT_FALSE(vuroprints::write_data_set(bank, spec, "/nonexistent/dir", &error));
    EXPECT_NE(error.find("/nonexistent/dir"), std::string::npos);

    // A sample print that cannot be read is an error, not an exception.
    FingerBank without(3, vuroprints::PressSettings(), "/nonexistent");
    spec.finger_ids = {vuroprints::kRealFingerBase};
    EXPECT_FALSE(vuroprints::write_sheet(without, 0x2549, spec.finger_ids, 2, PressKind::Probe,
                                         "/tmp/never.png", &error));
    EXPECT_NE(error.find("arch.pgm"), std::string::npos);
}

} // namespace

// Main function of the command-line tool, linked in under its own name so that the tests can call
// it in this process.
extern "C" int vurosim_impressions_main(int argc, char **argv);

namespace
{

// The arguments are taken by value: the tool gets pointers to writable characters, and they stay
// valid because args lives until the call returns.
int run_tool(std::vector<std::string> args)
{
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(&a[0]);
    return vurosim_impressions_main(static_cast<int>(argv.size()), argv.data());
}

TEST(Tool, WritesASheetAndRefusesBadCommandLines)
{
    char dir[] = "/tmp/vuroprints-tool-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string sheet = std::string(dir) + "/sheet.png";
    EXPECT_EQ(run_tool({"impressions", "--sheet", sheet, "--model", "2548", "--fingers", "2",
                        "--finger", "whorl", "--presses", "3", "--prints-dir", kPrintsDir}),
              0);
    std::ifstream png(sheet, std::ios::binary);
    EXPECT_TRUE(png.good());
    // Exit code 2 stands for a bad command line: unknown model, unknown finger, option without its
    // value, nothing to do. Code 1 means that the command was understood but the work failed, here
    // for want of the prints.
    EXPECT_EQ(run_tool({"impressions", "--sheet", sheet, "--model", "1234"}), 2);
    EXPECT_EQ(run_tool({"impressions", "--sheet", sheet, "--finger", "thumb"}), 2);
    EXPECT_EQ(run_tool({"impressions", "--presses"}), 2);
    EXPECT_EQ(run_tool({"impressions"}), 2);
    EXPECT_EQ(run_tool({"impressions", "--finger", "arch", "--prints-dir", "/nonexistent",
                        std::string(dir) + "/set"}),
              1);
    EXPECT_EQ(std::system(("rm -rf " + std::string(dir)).c_str()), 0);
}

} // namespace

namespace
{

// 64-bit FNV-1a: the byte is xored in first, then comes the multiplication, modulo 2^64 through
// unsigned wrap. Swapping the two steps gives FNV-1 and other pinned values.
uint64_t fnv1a(const void *data, size_t n)
{
    uint64_t h = 0xcbf29ce484222325ull;
    for (size_t i = 0; i < n; i++) {
        h ^= static_cast<const unsigned char *>(data)[i];
        h *= 0x100000001b3ull;
    }
    return h;
}

// Pinned bytes: seed 1 makes these very frames on every build. A change of
// the generator that moves them changes every data set made before it (and
// the accuracy figures measured on them): update the numbers knowingly.
TEST(Determinism, PinnedFramesOfSeedOne)
{
    FingerBank bank(1, vuroprints::PressSettings(), kPrintsDir);
    struct Case {
        int pid, finger, press;
        PressKind kind;
        uint64_t hash;
    };
    const Case cases[] = {
        {0x2549, 0, 0, PressKind::Probe, 13821289921853646876ull},
        {0x2548, 1, 3, PressKind::Enroll, 1849968731546305733ull},
        {0x2547, 2, 7, PressKind::Probe, 7904810144613310914ull},
        {0x2549, vuroprints::kRealFingerBase + 1, 2, PressKind::Enroll, 17076656108969975414ull},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> f = bank.make_frame(c.pid, c.finger, c.press, c.kind);
        EXPECT_EQ(fnv1a(f.data(), f.size()), c.hash)
            << std::hex << c.pid << std::dec << " finger " << c.finger << " press " << c.press;
    }
    vuroprints::Master m = vuroprints::make_master(1);
    // This hashes the bytes of the floats, so a last-bit difference in one value, or another byte
    // order, changes the result.
    EXPECT_EQ(fnv1a(m.field.data(), m.field.size() * sizeof(float)), 2265485227138080256ull);
}

} // namespace
