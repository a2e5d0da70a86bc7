/*
 * libPVAlgDll through its six calls: scores of the same finger under known
 * shifts and rotations, other fingers, creation refusals, merge, renewal and
 * damaged templates; and the matcher's warp against OpenCV's.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include <opencv2/imgproc.hpp>

#include "PVAlgDll.h"
#include "finger_windows.h"
#include "pv_match.h"
#include "pv_pose.h"
#include "pv_search.h"
#include "pv_template.h"
#include "pv_warp.h"

namespace
{

constexpr int kMatch = 46;
constexpr short kAddsTooLittle = 2; /* the merge's refusal of a press that adds too little */

using Tpl = std::vector<unsigned char>;

const vuroprints::Master &finger(int seed)
{
    static std::map<int, vuroprints::Master> cache;
    auto it = cache.find(seed);
    if (it == cache.end())
        it = cache.emplace(seed, vuroprints::make_master(uint64_t(seed))).first;
    return it->second;
}

int model_code(const SensorShape &s)
{
    return s.ten_bit ? 5 : s.width == 68 ? 3 : 1;
}

short score(Tpl &stored, Tpl &fresh)
{
    return Plenvo_MatchScore(stored.data(), fresh.data());
}

struct ShiftCase {
    SensorShape shape;
    WindowPose probe; /* the enrolled window sits at the finger's centre, upright */
};

class SameFinger : public ::testing::TestWithParam<ShiftCase>
{
};

TEST_P(SameFinger, ScoresAtLeast46WhileOverlapIsAtLeast40Percent)
{
    const ShiftCase &c = GetParam();
    ASSERT_EQ(Plenvo_Init(model_code(c.shape)), 0);
    WindowPose base{0, 0, 0};
    ASSERT_GE(window_overlap(c.shape, base, c.probe), 0.40) << "case outside the claim";
    /* Two loops, a whorl and a plain arch (87): smooth, evenly spaced ridges
     * must still match themselves. */
    for (int seed : {11, 12, 13, 87}) {
        Tpl a = make_template(finger(seed), c.shape, base, 1);
        Tpl b = make_template(finger(seed), c.shape, c.probe, 2);
        ASSERT_FALSE(a.empty());
        ASSERT_FALSE(b.empty());
        EXPECT_GE(score(a, b), kMatch) << "finger " << seed << " shift " << c.probe.dx << ","
                                       << c.probe.dy << " angle " << c.probe.angle;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Poses, SameFinger,
    ::testing::Values(ShiftCase{kShape2549, {0, 0, 0}}, ShiftCase{kShape2549, {24, 10, 0}},
                      ShiftCase{kShape2549, {-30, -12, 12}}, ShiftCase{kShape2549, {10, 20, -25}},
                      ShiftCase{kShape2549, {40, 0, 8}}, ShiftCase{kShape2548, {12, -30, 15}},
                      ShiftCase{kShape2548, {-14, 20, -10}}, ShiftCase{kShape2547, {-25, 20, -15}},
                      ShiftCase{kShape2547, {30, 0, 20}}, ShiftCase{kShape2549, {-8, 6, 31}},
                      ShiftCase{kShape2547, {10, -6, -31}}));

class OtherFingers : public ::testing::TestWithParam<SensorShape>
{
};

TEST_P(OtherFingers, StayBelow46)
{
    const SensorShape s = GetParam();
    ASSERT_EQ(Plenvo_Init(model_code(s)), 0);
    const WindowPose poses[] = {{0, 0, 0}, {20, -15, 10}};
    std::vector<Tpl> t;
    for (int seed = 21; seed < 29; seed++)
        for (const WindowPose &p : poses) {
            t.push_back(make_template(finger(seed), s, p, 3));
            ASSERT_FALSE(t.back().empty());
        }
    for (std::size_t i = 0; i < t.size(); i++)
        for (std::size_t j = 0; j < t.size(); j++)
            if (i / 2 != j / 2) {
                EXPECT_LT(score(t[i], t[j]), kMatch) << i << " vs " << j;
            }
}

INSTANTIATE_TEST_SUITE_P(Models, OtherFingers,
                         ::testing::Values(kShape2549, kShape2548, kShape2547));

/* A press of the simulated sensor as the library sees it; empty when the
 * library makes no template of it. */
Tpl press_template(vuroprints::FingerBank &bank, int pid, int f, int press,
                   vuroprints::PressKind kind)
{
    const vuroprints::SensorGeometry *g = vuroprints::sensor_geometry(pid);
    SensorShape shape{g->width, g->height, g->image_bits > 8};
    return template_of_image(bank.make_image(pid, f, press, kind), shape);
}

/* Enrollment from the finger's enrollment presses in order, as the driver
 * takes them: every usable capture merged into the template so far, until
 * `captures` are accepted; ten refusals in a row fail it. */
Tpl enroll_presses(vuroprints::FingerBank &bank, int pid, int f, int captures = 10)
{
    Tpl merged;
    int accepted = 0, refused = 0;
    for (int press = 0; press < 60 && accepted < captures && refused < 10; press++) {
        Tpl fresh = press_template(bank, pid, f, press, vuroprints::PressKind::Enroll);
        if (fresh.empty())
            continue;
        if (accepted++ == 0) {
            merged = fresh;
            continue;
        }
        Tpl next(PV_TEMPLATE_SIZE);
        unsigned short n, w, h;
        if (Plenvo_MergeFeature(merged.data(), fresh.data(), next.data(), &n, &w, &h) == 0) {
            merged = next;
            refused = 0;
        } else {
            accepted--;
            refused++;
        }
    }
    return accepted == captures ? merged : Tpl();
}

/* Two plain arches line up over most of a small window at some pose, a ridge
 * period either way as well as at the right one. Fingers 46 and 148 of the
 * simulator's seed 1 are such arches (53 is a whorl whose flank looks like
 * one); on 0x2547 a probe of 46 once scored 47 on 148's template. */
TEST(Distinctiveness, ArchesOfOtherFingersStayBelow46)
{
    const int pid = 0x2547;
    ASSERT_EQ(Plenvo_Init(5), 0);
    vuroprints::FingerBank bank(1);
    const int fingers[] = {46, 148, 53};
    std::vector<Tpl> enrolled;
    for (int f : fingers) {
        enrolled.push_back(enroll_presses(bank, pid, f));
        ASSERT_FALSE(enrolled.back().empty()) << "finger " << f;
    }
    for (int i = 0; i < 3; i++)
        for (int press = 0; press < 4; press++) {
            Tpl probe = press_template(bank, pid, fingers[i], press, vuroprints::PressKind::Probe);
            if (probe.empty())
                continue;
            for (int j = 0; j < 3; j++)
                if (j != i) {
                    EXPECT_LT(score(enrolled[j], probe), kMatch)
                        << "probe " << press << " of finger " << fingers[i] << " on finger "
                        << fingers[j];
                }
        }
}

TEST(Create, RefusesUnusableCapturesAndWrongGeometry)
{
    ASSERT_EQ(Plenvo_Init(1), 0);
    Tpl t(PV_TEMPLATE_SIZE);
    int count[PV_COUNT_ENTRIES];
    std::vector<unsigned char> blank(112 * 88, 230);
    EXPECT_NE(Plenvo_CreateTemplate(blank.data(), 112, 88, t.data(), count), 1);
    /* An empty sensor: only noise. */
    cv::RNG rng(5);
    std::vector<unsigned char> noise(112 * 88);
    for (auto &v : noise)
        v = (unsigned char)cv::saturate_cast<uchar>(rng.gaussian(4) + 228);
    EXPECT_NE(Plenvo_CreateTemplate(noise.data(), 112, 88, t.data(), count), 1);
    /* A finger on only the left third of the window. */
    std::vector<uint16_t> img = render_window(finger(11), kShape2549, {0, 0, 0}, 1);
    std::vector<unsigned char> part(img.begin(), img.end());
    for (int y = 0; y < 88; y++)
        for (int x = 38; x < 112; x++)
            part[y * 112 + x] = noise[y * 112 + x];
    EXPECT_NE(Plenvo_CreateTemplate(part.data(), 112, 88, t.data(), count), 1);
    std::vector<unsigned char> good(img.begin(), img.end());
    EXPECT_EQ(Plenvo_CreateTemplate(good.data(), 112, 88, t.data(), count), 1);
    EXPECT_GT(count[1], 60) << "usable area in the count array";
    /* The library was initialised for 112 x 88. */
    EXPECT_NE(Plenvo_CreateTemplate(good.data(), 88, 112, t.data(), count), 1);
    EXPECT_NE(Plenvo_CreateTemplate(nullptr, 112, 88, t.data(), count), 1);
}

TEST(Create, LeavesTheSixteenBitImageAsItWas)
{
    ASSERT_EQ(Plenvo_Init(5), 0);
    std::vector<uint16_t> img = render_window(finger(11), kShape2547, {0, 0, 0}, 1);
    img[0] = 4000; /* out of the 10-bit range: the library clamps its own copy */
    std::vector<uint16_t> before = img;
    std::vector<unsigned char> img8(img.size());
    Tpl t(PV_TEMPLATE_SIZE);
    int count[PV_COUNT_ENTRIES];
    EXPECT_EQ(Plenvo_CreateTemplate16(img.data(), img8.data(), 96, 96, t.data(), count), 1);
    EXPECT_EQ(img, before);
}

/* Ten captures of one finger spread over it, as an enrollment takes them; no
 * two overlap by more than about 80 % (closer ones would be near-duplicates).
 * Window poses for the 112 x 88 window; other windows scale them. */
const WindowPose kEnrollmentPoses[] = {{0, 0, 0},     {-36, -15, 3}, {-12, -15, -3}, {12, -15, 4},
                                       {36, -15, -4}, {-36, 15, 2},  {-12, 15, -2},  {12, 15, 5},
                                       {36, 15, -5},  {0, -40, 0}};

WindowPose scaled(const WindowPose &p, const SensorShape &s)
{
    return {p.dx * s.width / 112.f, p.dy * s.height / 88.f, p.angle};
}

std::vector<Tpl> enrollment_captures(int seed, const SensorShape &s)
{
    std::vector<Tpl> out;
    unsigned n = 1;
    for (const WindowPose &p : kEnrollmentPoses)
        out.push_back(make_template(finger(seed), s, scaled(p, s), n++));
    return out;
}

/* One press offered to a base; the merge's result, and the merged template in
 * *out when it joined. */
short offer(const Tpl &base, const Tpl &press, Tpl *out = nullptr)
{
    Tpl a = base, b = press, merged(PV_TEMPLATE_SIZE);
    unsigned short n, w, h;
    short r = Plenvo_MergeFeature(a.data(), b.data(), merged.data(), &n, &w, &h);
    if (r == 0 && out)
        *out = merged;
    return r;
}

/* Merges captures into one template like the driver: each into the result so
 * far. A capture refused for adding too little of the finger is pressed again
 * at the same place (offered again) until it joins. */
Tpl merge_all(const std::vector<Tpl> &caps, int *failures)
{
    Tpl acc = caps[0];
    *failures = 0;
    for (std::size_t i = 1; i < caps.size(); i++) {
        std::vector<unsigned char> out(PV_TEMPLATE_SIZE + 64, 0xA5);
        Tpl b = caps[i];
        unsigned short n = 0, w = 0, h = 0;
        short r;
        while ((r = Plenvo_MergeFeature(acc.data(), b.data(), out.data(), &n, &w, &h)) ==
               kAddsTooLittle)
            ; /* the same press again */
        for (std::size_t k = PV_TEMPLATE_SIZE; k < out.size(); k++)
            EXPECT_EQ(out[k], 0xA5) << "merge wrote past 28000 bytes";
        if (r != 0) {
            ++*failures;
            continue;
        }
        out.resize(PV_TEMPLATE_SIZE);
        acc = out;
    }
    return acc;
}

int original_captures(const Tpl &t)
{
    pv::Template d;
    if (!pv::decode(t.data(), d))
        return -1;
    int n = 0;
    for (const pv::Sub &s : d.subs)
        n += (s.flags & pv::kSubOriginal) ? 1 : 0;
    return n;
}

TEST(Merge, TenCapturesFitAndAnotherFingerIsRejected)
{
    for (const SensorShape &s : {kShape2549, kShape2548, kShape2547}) {
        ASSERT_EQ(Plenvo_Init(model_code(s)), 0);
        std::vector<Tpl> caps = enrollment_captures(31, s);
        int failures = 0;
        Tpl merged = merge_all(caps, &failures);
        EXPECT_EQ(failures, 0) << s.width << "x" << s.height;
        EXPECT_EQ(original_captures(merged), 10);
        Tpl out(PV_TEMPLATE_SIZE);
        unsigned short n, w, h;
        /* Several other fingers, against one capture and against the ten. */
        for (int f = 32; f < 40; f++) {
            Tpl other = make_template(finger(f), s, {0, 0, 0}, 9);
            EXPECT_NE(Plenvo_MergeFeature(merged.data(), other.data(), out.data(), &n, &w, &h), 0)
                << "finger " << f;
            EXPECT_NE(Plenvo_MergeFeature(caps[0].data(), other.data(), out.data(), &n, &w, &h), 0)
                << "finger " << f;
        }
        /* The same place again is the same finger, but adds nothing: refused
         * as such, not as another finger. */
        Tpl again =
            make_template(finger(31), s, {12 * s.width / 112.f, 15 * s.height / 88.f, 5}, 99);
        EXPECT_EQ(offer(merged, again), kAddsTooLittle) << s.width << "x" << s.height;
    }
}

/* The results of offering the same press `times` times into one base. */
std::vector<short> offer_again(const Tpl &base, const Tpl &press, int times)
{
    std::vector<short> r;
    for (int i = 0; i < times; i++)
        r.push_back(offer(base, press));
    return r;
}

/* A press where the template already holds the finger is refused (the user
 * presses again) three times in a row at most, and then joins; a press that
 * adds to the template joins at once, and the run of refusals starts anew
 * after it. Never while the template could still restart (two captures), and
 * never after a press that did not reach the merge bar. */
TEST(Spread, APressThatAddsTooLittleIsRefusedThreeTimesInARowAtMost)
{
    for (const SensorShape &s : {kShape2549, kShape2548, kShape2547}) {
        ASSERT_EQ(Plenvo_Init(model_code(s)), 0);
        std::vector<Tpl> caps = enrollment_captures(33, s);
        int failures = 0;
        Tpl two = merge_all({caps[0], caps[1]}, &failures), three;
        ASSERT_EQ(failures, 0);
        Tpl again = make_template(finger(33), s, scaled(kEnrollmentPoses[1], s), 77);
        const std::vector<short> three_then_join{kAddsTooLittle, kAddsTooLittle, kAddsTooLittle, 0};
        EXPECT_EQ(offer_again(two, again, 2), std::vector<short>(2, 0))
            << s.width << "x" << s.height;
        ASSERT_EQ(offer(two, caps[2], &three), 0) << s.width << "x" << s.height;
        EXPECT_EQ(offer_again(three, again, 4), three_then_join) << s.width << "x" << s.height;
        Tpl four;
        ASSERT_EQ(offer(three, caps[3], &four), 0) << s.width << "x" << s.height;
        EXPECT_EQ(offer(four, again), kAddsTooLittle) << s.width << "x" << s.height;
        /* A base that refused a press for not reaching the merge bar refuses
         * none for adding too little: the driver's ten refusals in a row are
         * for those. */
        Tpl stranger = make_template(finger(40), s, {0, 0, 0}, 5);
        EXPECT_EQ(offer(four, stranger), 1) << s.width << "x" << s.height;
        EXPECT_EQ(offer(four, again), 0) << s.width << "x" << s.height;
    }
}

/* Six refusals in one enrollment at most: then a press that adds too little
 * joins on its first offer, until the next enrollment. */
TEST(Spread, SixRefusalsInOneEnrollmentAtMost)
{
    for (const SensorShape &s : {kShape2549, kShape2548, kShape2547}) {
        ASSERT_EQ(Plenvo_Init(model_code(s)), 0);
        std::vector<Tpl> caps = enrollment_captures(34, s);
        int failures = 0;
        Tpl t = merge_all({caps[0], caps[1], caps[2]}, &failures);
        ASSERT_EQ(failures, 0);
        Tpl again = make_template(finger(34), s, scaled(kEnrollmentPoses[1], s), 78);
        int refused = 0;
        for (int next = 3; next < 6; next++) {
            for (short r; (r = offer(t, again)) != 0;) {
                ASSERT_EQ(r, kAddsTooLittle) << s.width << "x" << s.height;
                refused++;
            }
            ASSERT_EQ(offer(t, caps[next], &t), 0) << s.width << "x" << s.height;
        }
        EXPECT_EQ(refused, 6) << s.width << "x" << s.height;
        Tpl first = merge_all({caps[0], caps[1], caps[2]}, &failures); /* the next enrollment */
        ASSERT_EQ(failures, 0);
        EXPECT_EQ(offer(first, again), kAddsTooLittle) << s.width << "x" << s.height;
    }
}

/* The driver's enrollment after its first capture: each press merged into
 * the template so far, after a refusal into the same base; a press refused
 * for adding too little is pressed again at the same place. Returns the
 * template and, per press, whether it was accepted. */
Tpl enroll_after(const Tpl &first, const std::vector<Tpl> &presses, std::vector<bool> *accepted)
{
    Tpl merged = first;
    for (const Tpl &p : presses) {
        short r;
        while ((r = offer(merged, p, &merged)) == kAddsTooLittle)
            ;
        accepted->push_back(r == 0);
    }
    return merged;
}

/* Offers every press to an enrollment from `base`: none may be taken, and
 * the template stays as it was. */
void expect_all_refused(const Tpl &base, const std::vector<Tpl> &presses, const SensorShape &s)
{
    std::vector<bool> accepted;
    Tpl t = enroll_after(base, presses, &accepted);
    EXPECT_EQ(accepted, std::vector<bool>(accepted.size(), false)) << s.width << "x" << s.height;
    EXPECT_EQ(t, base);
}

/* The ridge maps of a template's captures. */
std::vector<std::vector<std::uint8_t>> ridge_maps(const Tpl &t)
{
    std::vector<std::vector<std::uint8_t>> maps;
    pv::Template d;
    if (pv::decode(t.data(), d))
        for (const pv::Sub &s : d.subs)
            maps.push_back(s.bits);
    return maps;
}

/* How many of the template's captures are one of the presses'. */
int held(const Tpl &t, const std::vector<Tpl> &presses)
{
    int n = 0;
    for (const auto &m : ridge_maps(t))
        for (const Tpl &p : presses)
            n += ridge_maps(p).front() == m ? 1 : 0;
    return n;
}

/* Presses of one finger at the enrollment poses from `first` on: each
 * overlaps the one before by three quarters, so they link with each other. */
std::vector<Tpl> linked_presses(int seed, const SensorShape &s, unsigned noise, int first = 1)
{
    std::vector<Tpl> out;
    for (std::size_t i = std::size_t(first); i < std::size(kEnrollmentPoses); i++)
        out.push_back(make_template(finger(seed), s, scaled(kEnrollmentPoses[i], s), noise++));
    return out;
}

/* An enrollment whose single first capture nothing links to restarts on the
 * presses that link with each other: the fourth of them is accepted, and the
 * template then holds them and nothing of the dropped capture. */
TEST(Restart, ALoneFirstCaptureGivesWayToPressesThatLink)
{
    for (const SensorShape &s : {kShape2549, kShape2548, kShape2547}) {
        ASSERT_EQ(Plenvo_Init(model_code(s)), 0);
        Tpl first = make_template(finger(51), s, {0, 0, 0}, 1);
        std::vector<Tpl> presses = linked_presses(52, s, 10);
        std::vector<bool> accepted;
        Tpl t = enroll_after(first, presses, &accepted);
        ASSERT_EQ(accepted.size(), presses.size());
        EXPECT_FALSE(accepted[0] || accepted[1] || accepted[2]) << s.width << "x" << s.height;
        EXPECT_TRUE(accepted[3]) << s.width << "x" << s.height;
        EXPECT_EQ(held(t, {first}), 0) << s.width << "x" << s.height;
        EXPECT_EQ(held(t, presses), int(ridge_maps(t).size())) << s.width << "x" << s.height;
        EXPECT_GE(ridge_maps(t).size(), 8u) << s.width << "x" << s.height;
        Tpl dropped = make_template(finger(51), s, {0, 0, 0}, 90),
            kept = make_template(finger(52), s, {0, 0, 0}, 91);
        EXPECT_LT(score(t, dropped), kMatch) << s.width << "x" << s.height;
        EXPECT_GE(score(t, kept), kMatch) << s.width << "x" << s.height;
    }
}

/* Once the template holds three captures, presses of another finger that
 * link with each other are refused, all of them. */
TEST(Restart, NoneOnceTheTemplateHoldsThreeCaptures)
{
    for (const SensorShape &s : {kShape2549, kShape2548, kShape2547}) {
        ASSERT_EQ(Plenvo_Init(model_code(s)), 0);
        std::vector<Tpl> own = enrollment_captures(53, s);
        int failures = 0;
        Tpl three = merge_all({own[0], own[1], own[2]}, &failures);
        ASSERT_EQ(failures, 0);
        ASSERT_EQ(ridge_maps(three).size(), 3u);
        expect_all_refused(three, linked_presses(54, s, 20), s);
    }
}

/* The simulator's seed 7 on 0x2548: the enrollments of fingers 74, 122 and
 * 179 hold two captures that none of the next ten presses joins. They
 * restart on those presses and complete. */
TEST(Restart, TwoCapturesGiveWayToPressesThatLink)
{
    const int pid = 0x2548;
    vuroprints::FingerBank bank(7);
    for (int f : {74, 122, 179}) {
        ASSERT_EQ(Plenvo_Init(3), 0);
        EXPECT_FALSE(enroll_presses(bank, pid, f).empty()) << "finger " << f;
    }
}

/* Presses of other fingers that do not link with each other (one press each
 * of nine fingers), or one press of another finger offered again and again,
 * never replace the first capture. */
TEST(Restart, NoneForPressesThatDoNotLink)
{
    for (const SensorShape &s : {kShape2549, kShape2548, kShape2547}) {
        ASSERT_EQ(Plenvo_Init(model_code(s)), 0);
        Tpl first = make_template(finger(55), s, {0, 0, 0}, 1);
        std::vector<Tpl> strangers, again;
        for (int f = 60; f < 69; f++)
            strangers.push_back(make_template(finger(f), s, {0, 0, 0}, unsigned(f)));
        again.assign(9, make_template(finger(69), s, {0, 0, 0}, 2));
        for (const auto &presses : {strangers, again})
            expect_all_refused(first, presses, s);
    }
}

/* Three presses of another finger (linked with each other), then the
 * finger's own presses, none of which links to the first capture: the
 * enrollment restarts on the own presses alone, and the template ends up
 * holding captures of that finger only. */
TEST(Restart, StrayPressesBeforeTheOwnStayOut)
{
    for (const SensorShape &s : {kShape2549, kShape2548, kShape2547}) {
        ASSERT_EQ(Plenvo_Init(model_code(s)), 0);
        Tpl first = make_template(finger(56), s, {0, 0, 0}, 1);
        std::vector<Tpl> strays = linked_presses(57, s, 30, 6), own = linked_presses(58, s, 40);
        strays.resize(3);
        std::vector<Tpl> presses = strays;
        presses.insert(presses.end(), own.begin(), own.end());
        std::vector<bool> accepted;
        Tpl t = enroll_after(first, presses, &accepted);
        ASSERT_EQ(accepted.size(), 12u);
        EXPECT_EQ(std::count(accepted.begin(), accepted.begin() + 6, true), 0)
            << s.width << "x" << s.height;
        EXPECT_TRUE(accepted[6]) << s.width << "x" << s.height; /* the fourth own press */
        EXPECT_EQ(held(t, {first}), 0) << s.width << "x" << s.height;
        EXPECT_EQ(held(t, strays), 0) << s.width << "x" << s.height;
        EXPECT_EQ(held(t, own), int(ridge_maps(t).size())) << s.width << "x" << s.height;
    }
}

/* The simulator's seed 3 on 0x2549: finger 13's first press lies where its
 * next presses barely reach, and three presses of finger 14 come before
 * them. The kept presses are tried again on every cluster the later presses
 * make; when they linked at the bar of a small template, one of finger 14's
 * got in this way. */
TEST(Restart, StrayPressesOfASimulatedEnrollmentStayOut)
{
    const int pid = 0x2549, own = 13, other = 14;
    ASSERT_EQ(Plenvo_Init(1), 0);
    vuroprints::FingerBank bank(3);
    Tpl first = press_template(bank, pid, own, 0, vuroprints::PressKind::Enroll);
    ASSERT_FALSE(first.empty());
    std::vector<Tpl> strays;
    for (int press = 300; strays.size() < 3 && press < 310; press++) {
        Tpl t = press_template(bank, pid, other, press, vuroprints::PressKind::Enroll);
        if (!t.empty())
            strays.push_back(t);
    }
    ASSERT_EQ(strays.size(), 3u);
    std::vector<bool> accepted;
    Tpl t = enroll_after(first, strays, &accepted);
    int captures = 1, refused_in_a_row = 3;
    for (int press = 1; press < 60 && captures < 10 && refused_in_a_row < 10; press++) {
        Tpl fresh = press_template(bank, pid, own, press, vuroprints::PressKind::Enroll);
        if (fresh.empty())
            continue;
        accepted.clear();
        t = enroll_after(t, {fresh}, &accepted);
        captures += accepted[0] ? 1 : 0;
        refused_in_a_row = accepted[0] ? 0 : refused_in_a_row + 1;
    }
    EXPECT_EQ(held(t, strays), 0);
}

/* Enrollments of the simulator's seed 106 on 0x2549 that took in the next
 * finger, pressed ten times, while a press joined at a score of 30-35:
 * finger 93 after 3 captures, 49 and 73 after 6. None of those presses may
 * join now. */
TEST(Merge, AnotherFingerPressedTenTimesStaysOut)
{
    const int pid = 0x2549;
    vuroprints::FingerBank bank(106);
    for (auto [own, captures] : {std::pair{93, 3}, {49, 6}, {73, 6}}) {
        ASSERT_EQ(Plenvo_Init(1), 0);
        Tpl t = enroll_presses(bank, pid, own, captures);
        ASSERT_FALSE(t.empty()) << "finger " << own;
        std::vector<Tpl> other;
        for (int press = 300; press < 310; press++) {
            Tpl p = press_template(bank, pid, own + 1, press, vuroprints::PressKind::Enroll);
            if (!p.empty())
                other.push_back(p);
        }
        std::vector<bool> accepted;
        Tpl after = enroll_after(t, other, &accepted);
        EXPECT_EQ(held(after, other), 0) << "finger " << own;
        EXPECT_EQ(int(ridge_maps(after).size()), captures) << "finger " << own;
    }
}

/* A press joins an enrollment exactly when it would be accepted as the
 * finger: a lower bar would let another finger's press in by chance more
 * often than a verification lets it in. Presses of the finger slid off the
 * first capture step by step score from well above the threshold down to
 * nothing, through the scores just below it. The steps are small, so that
 * some press lands just below the threshold: when a match needed 30 % of
 * the window, a slide of 0.6 % took one from 48 to 34 as its true pose fell
 * under that minimum. */
TEST(Merge, APressJoinsExactlyWhenItWouldBeAcceptedAsTheFinger)
{
    for (const SensorShape &s : {kShape2549, kShape2548, kShape2547}) {
        ASSERT_EQ(Plenvo_Init(model_code(s)), 0);
        Tpl base = make_template(finger(61), s, {0, 0, 0}, 1);
        ASSERT_FALSE(base.empty());
        int below = 0, joined = 0;
        unsigned noise = 2;
        for (float slide = 0.54f; slide < 0.72f; slide += 0.003f) {
            ASSERT_EQ(Plenvo_Init(model_code(s)), 0); /* no refused presses kept */
            WindowPose p{slide * s.width, 0.12f * s.height, 6};
            Tpl fresh = make_template(finger(61), s, p, noise++);
            ASSERT_FALSE(fresh.empty());
            short sc = score(base, fresh);
            std::vector<bool> accepted;
            enroll_after(base, {fresh}, &accepted);
            bool merged = accepted.front();
            EXPECT_EQ(merged, sc >= kMatch)
                << s.width << "x" << s.height << " slide " << slide << " score " << sc;
            joined += merged ? 1 : 0;
            below += sc >= kMatch - 3 && sc < kMatch ? 1 : 0;
        }
        EXPECT_GT(joined, 0) << s.width << "x" << s.height;
        EXPECT_GT(below, 0) << s.width << "x" << s.height << ": no press scored 43-45";
    }
}

/* The template that merging the ten captures at kEnrollmentPoses makes. */
void enrolled_at_known_poses(const SensorShape &s, pv::Template &t)
{
    ASSERT_EQ(Plenvo_Init(model_code(s)), 0);
    int failures = 0;
    Tpl merged = merge_all(enrollment_captures(31, s), &failures);
    ASSERT_TRUE(pv::decode(merged.data(), t));
    ASSERT_EQ(t.subs.size(), std::size(kEnrollmentPoses));
}

/* Merging places each capture in the frame of the first one (pressed upright
 * at the finger's centre): a window pressed at (dx, dy) and turned by a sits
 * at half that shift (half resolution), turned back by a. */
TEST(Placement, MergedCapturesSitWhereTheyWerePressed)
{
    for (const SensorShape &s : {kShape2549, kShape2548, kShape2547}) {
        pv::Template t;
        ASSERT_NO_FATAL_FAILURE(enrolled_at_known_poses(s, t));
        for (std::size_t i = 0; i < t.subs.size(); i++) {
            const pv::Sub &sub = t.subs[i];
            WindowPose p = scaled(kEnrollmentPoses[i], s);
            ASSERT_TRUE(sub.flags & pv::kSubPlaced) << "capture " << i;
            EXPECT_NEAR(sub.pose.angle, -p.angle, 2.0) << s.width << "x" << s.height << " #" << i;
            EXPECT_NEAR(sub.pose.tx, p.dx / 2, 1.5) << s.width << "x" << s.height << " #" << i;
            EXPECT_NEAR(sub.pose.ty, p.dy / 2, 1.5) << s.width << "x" << s.height << " #" << i;
        }
    }
}

/* Merging refines each joining capture's placement against the captures
 * already placed; from a pose a few degrees and a pixel or two off, a
 * capture moves back to where it was pressed. One with nothing to overlap
 * stays where it is. */
TEST(Placement, AJoiningCaptureMovesBackToWhereItWasPressed)
{
    const pv::Pose offsets[] = {{2.5f, 1.25f, -1.0f}, {-2.5f, -1.0f, 1.25f}, {1.5f, -1.5f, -0.5f}};
    for (const SensorShape &s : {kShape2549, kShape2548, kShape2547}) {
        SCOPED_TRACE(std::to_string(s.width) + "x" + std::to_string(s.height));
        pv::Template t;
        ASSERT_NO_FATAL_FAILURE(enrolled_at_known_poses(s, t));
        for (std::size_t k : {std::size_t(2), std::size_t(5), std::size_t(8)}) {
            pv::Template others = t;
            others.subs.erase(others.subs.begin() + long(k));
            WindowPose p = scaled(kEnrollmentPoses[k], s);
            for (const pv::Pose &off : offsets) {
                pv::Sub joining = t.subs[k];
                joining.pose = {-p.angle + off.angle, p.dx / 2 + off.tx, p.dy / 2 + off.ty};
                pv::refine_placement(others, joining);
                EXPECT_NEAR(joining.pose.angle, -p.angle, 0.6) << "#" << k;
                EXPECT_NEAR(joining.pose.tx, p.dx / 2, 0.5) << "#" << k;
                EXPECT_NEAR(joining.pose.ty, p.dy / 2, 0.5) << "#" << k;
            }
            pv::Sub alone = t.subs[k];
            alone.pose = {-p.angle + 2.5f, p.dx / 2 + 300, p.dy / 2};
            pv::refine_placement(others, alone);
            EXPECT_FLOAT_EQ(alone.pose.angle, -p.angle + 2.5f);
            EXPECT_FLOAT_EQ(alone.pose.tx, p.dx / 2 + 300);
        }
    }
}

/* A press where a capture of the template lies, at that capture's angle,
 * matches it, whatever the capture's angle against the canvas the matcher
 * lays the captures on: the canvas is searched every 6 deg, and a capture
 * turned 3 deg from it (midway between two searched angles) once scored 4
 * on a press at its own place and angle. */
TEST(Placement, APressWhereACaptureLiesMatchesItAtAnyAngleToTheCanvas)
{
    for (const SensorShape &s : {kShape2549, kShape2548, kShape2547})
        for (float angle : {-4.5f, -3.f, -1.5f, 1.5f, 3.f, 4.5f}) {
            ASSERT_EQ(Plenvo_Init(model_code(s)), 0);
            WindowPose second = scaled({-36, -15, 0}, s);
            second.angle = angle;
            int failures = 0;
            Tpl two = merge_all({make_template(finger(33), s, {0, 0, 0}, 1),
                                 make_template(finger(33), s, second, 2)},
                                &failures);
            ASSERT_EQ(failures, 0);
            ASSERT_EQ(original_captures(two), 2);
            Tpl again = make_template(finger(33), s, second, 3);
            EXPECT_GE(score(two, again), 80) << s.width << "x" << s.height << " at " << angle;
        }
}

/* Templates enrolled before captures were placed are matched capture by
 * capture; both ways must know the finger and refuse another. Probes sit
 * between enrollment captures, turned, so that no stored capture covers them
 * the way they were pressed. */
TEST(Placement, TemplatesWithoutPlacementMatchAsPlacedOnes)
{
    const WindowPose probes[] = {{24, 0, 7}, {-22, -28, -9}, {0, 30, 13}, {28, -22, -16}};
    for (const SensorShape &s : {kShape2549, kShape2548, kShape2547}) {
        ASSERT_EQ(Plenvo_Init(model_code(s)), 0);
        int failures = 0;
        Tpl placed = merge_all(enrollment_captures(33, s), &failures), plain(PV_TEMPLATE_SIZE);
        pv::Template t;
        ASSERT_TRUE(pv::decode(placed.data(), t));
        for (pv::Sub &sub : t.subs) {
            sub.flags &= std::uint8_t(~pv::kSubPlaced);
            sub.pose = pv::Pose{};
        }
        ASSERT_TRUE(pv::encode(t, plain.data()));
        unsigned seed = 40;
        for (const WindowPose &p : probes) {
            Tpl fresh = make_template(finger(33), s, scaled(p, s), seed++);
            int a = score(placed, fresh), b = score(plain, fresh);
            EXPECT_GE(a, kMatch) << s.width << "x" << s.height << " placed, probe " << p.dx;
            EXPECT_GE(b, kMatch) << s.width << "x" << s.height << " plain, probe " << p.dx;
        }
        for (int f = 34; f < 38; f++) {
            Tpl other = make_template(finger(f), s, {0, 0, 0}, seed++);
            EXPECT_LT(score(placed, other), kMatch) << "finger " << f;
            EXPECT_LT(score(plain, other), kMatch) << "finger " << f;
        }
    }
}

/* A template whose poses make no sense (but whose checksum is right, as a
 * faulty writer would leave it) is matched without harm. */
TEST(Placement, PosesFarOutsideTheFrameDoNoHarm)
{
    ASSERT_EQ(Plenvo_Init(1), 0);
    int failures = 0;
    Tpl merged = merge_all(enrollment_captures(35, kShape2549), &failures), odd(PV_TEMPLATE_SIZE);
    pv::Template t;
    ASSERT_TRUE(pv::decode(merged.data(), t));
    float sign = 1;
    for (pv::Sub &sub : t.subs) {
        sub.pose = pv::Pose{sign * 300, sign * 2000, -sign * 2000};
        sign = -sign;
    }
    ASSERT_TRUE(pv::encode(t, odd.data()));
    Tpl fresh = make_template(finger(35), kShape2549, {10, 5, 4}, 50), out(PV_TEMPLATE_SIZE);
    int sc = score(odd, fresh);
    EXPECT_GE(sc, 0);
    EXPECT_LE(sc, 100);
    unsigned short n, w, h;
    Plenvo_MergeFeature(odd.data(), fresh.data(), out.data(), &n, &w, &h);
}

/* The rest of a probe (the part its matched capture does not cover) is
 * scored on the template's other captures where their placement puts them.
 * Templates of two captures of one finger side by side, placed by merging. */
const WindowPose kRestPair[] = {{-20, 0, 3}, {20, 0, -3}};

pv::Template two_capture_template(const SensorShape &s, int seed)
{
    Plenvo_Init(model_code(s));
    std::vector<Tpl> caps;
    unsigned n = 1;
    for (const WindowPose &p : kRestPair)
        caps.push_back(make_template(finger(seed), s, scaled(p, s), n++));
    int failures = 0;
    Tpl merged = merge_all(caps, &failures);
    pv::Template t;
    EXPECT_EQ(failures, 0);
    EXPECT_TRUE(pv::decode(merged.data(), t));
    return t;
}

/* A probe of finger f pressed at pose p. */
pv::Probe window_probe(int f, const SensorShape &s, const WindowPose &p, unsigned noise)
{
    Tpl fresh = make_template(finger(f), s, scaled(p, s), noise);
    pv::Template tf;
    EXPECT_TRUE(pv::decode(fresh.data(), tf));
    return pv::Probe(tf.subs.front(), tf.geo);
}

pv::MatchResult match_window(const pv::Template &t, int f, const SensorShape &s,
                             const WindowPose &p, unsigned noise)
{
    return pv::match(t, window_probe(f, s, p, noise));
}

/* What a stage of the matcher adds to the similarity of r, a finished
 * match: the stage run once more on r adds the same again. */
template <class Stage> float stage_gain(const pv::MatchResult &r, Stage run)
{
    pv::MatchResult again = r;
    run(again);
    return again.raw - r.raw;
}

/* What the rest adds to the similarity of r, the finished match of probe on t. */
float rest_gain(const pv::Template &t, const pv::Probe &probe, const pv::MatchResult &r)
{
    return stage_gain(r,
                      [&](pv::MatchResult &a) { pv::search::rest_of_probe(t, probe.view(), a); });
}

pv::Template unplaced(pv::Template t)
{
    for (pv::Sub &sub : t.subs) {
        sub.flags &= std::uint8_t(~pv::kSubPlaced);
        sub.pose = pv::Pose{};
    }
    return t;
}

/* A probe across both captures: the part the matched capture leaves is
 * scored on the other one and raises the similarity; the rest never counts
 * pixels of the matched capture again. Without placement (templates of the
 * earlier release) there is no rest. Other fingers' rests correlate at
 * chance level and add nothing. */
TEST(Rest, AProbeAcrossTwoCapturesIsScoredOnBoth)
{
    const WindowPose probes[] = {{12, 4, 0}, {-13, 3, 4}};
    for (const SensorShape &s : {kShape2549, kShape2548, kShape2547}) {
        SCOPED_TRACE(std::to_string(s.width) + "x" + std::to_string(s.height));
        pv::Template t = two_capture_template(s, 61);
        ASSERT_EQ(t.subs.size(), 2u);
        unsigned noise = 10;
        for (const WindowPose &p : probes) {
            pv::MatchResult placed = match_window(t, 61, s, p, noise);
            pv::MatchResult plain = match_window(unplaced(t), 61, s, p, noise++);
            EXPECT_GE(placed.rest_overlap, 0.2f) << "probe " << p.dx;
            EXPECT_LE(placed.rest_overlap + placed.overlap, 1.05f) << "probe " << p.dx;
            EXPECT_GE(placed.rest_ncc, 0.75f) << "probe " << p.dx;
            EXPECT_GT(placed.raw, plain.raw + 0.05f) << "probe " << p.dx;
            EXPECT_EQ(plain.rest_overlap, 0.f) << "probe " << p.dx;
        }
        for (int f = 62; f < 78; f++) {
            pv::MatchResult other = match_window(t, f, s, probes[0], noise++);
            /* The rest's evidence, which counts from 0.05 on. */
            float z = other.rest_ncc > 0.6f ? (std::atanh(other.rest_ncc) - std::atanh(0.6f)) *
                                                  std::sqrt(other.rest_overlap)
                                            : 0.f;
            EXPECT_LT(z, 0.05f) << "finger " << f;
        }
    }
}

/* A probe pressed where one capture lies: whichever capture it matched on,
 * the matched part and the rest together cover its window once. */
TEST(Rest, CountsEachPixelOfTheProbeOnce)
{
    for (const SensorShape &s : {kShape2549, kShape2548, kShape2547}) {
        pv::Template t = two_capture_template(s, 63);
        ASSERT_EQ(t.subs.size(), 2u);
        for (const WindowPose &p : kRestPair) {
            pv::MatchResult r = match_window(t, 63, s, {p.dx + 1, p.dy - 1, p.angle + 1}, 20);
            EXPECT_GE(r.overlap + r.rest_overlap, 0.85f) << s.width << "x" << s.height;
            EXPECT_LE(r.overlap + r.rest_overlap, 1.05f) << s.width << "x" << s.height;
        }
    }
}

/* What the rest adds to the similarity at the pose found: running its stage
 * once more on the finished result adds the same again. A rest smaller than
 * a tenth of the window adds nothing, however well it correlates (stray
 * impostor rests of a few per cent correlate at 0.9 or so often enough to
 * matter); one of a tenth to a fifth adds a little when it correlates well,
 * never more than its cap; a larger well-correlated one adds more. Probes of
 * the template's finger, at poses that leave rests of each size on every
 * model (they all correlate at 0.8 and more). */
TEST(Rest, CountsByTheShareOfTheWindowItCovers)
{
    const WindowPose probes[] = {{0, 6, 6},  {-2, 0, 0}, {12, 4, 0}, {-13, 3, 4}, {-14, 0, 0},
                                 {-6, 0, 0}, {16, 0, 0}, {22, 0, 0}, {-26, 0, 0}};
    const float kSmallRestCap = 0.04f;
    for (const SensorShape &s : {kShape2549, kShape2548, kShape2547}) {
        SCOPED_TRACE(std::to_string(s.width) + "x" + std::to_string(s.height));
        pv::Template t = two_capture_template(s, 61);
        ASSERT_EQ(t.subs.size(), 2u);
        int tiny = 0, small = 0, large = 0;
        unsigned noise = 30;
        for (const WindowPose &p : probes) {
            pv::Probe probe = window_probe(61, s, p, noise++);
            pv::MatchResult r = pv::match(t, probe);
            ASSERT_GE(r.sub, 0);
            float gain = rest_gain(t, probe, r);
            std::string what = "probe " + std::to_string(p.dx) + ", rest " +
                               std::to_string(r.rest_overlap) + " at " + std::to_string(r.rest_ncc);
            if (r.rest_overlap < 0.1f) {
                tiny += r.rest_overlap > 0.004f && r.rest_ncc > 0.8f;
                EXPECT_EQ(gain, 0.f) << what;
            } else if (r.rest_overlap < 0.2f) {
                small += r.rest_ncc > 0.8f;
                EXPECT_GT(gain, 0.f) << what;
                EXPECT_LE(gain, kSmallRestCap + 1e-6f) << what;
            } else {
                large += 1;
                EXPECT_GT(gain, kSmallRestCap) << what;
            }
        }
        EXPECT_GE(tiny, 1);
        EXPECT_GE(small, 2);
        EXPECT_GE(large, 2);
    }
}

/* The rest's rules hand over from one size of rest to the next without a
 * step: a rest a pixel larger gains, or loses, at most a little more. Where
 * the small rests' rule ended and the larger rests' began, a rest at 0.756
 * once went from 0.002 to 0.03 between 19.9 and 20 % of the window; a rest
 * at -0.4 lost nothing at 9.9 % and 0.07 at 10 %, when the rule against a
 * match began there. */
TEST(Rest, GainsNoStepWhereOneRuleTakesOverFromAnother)
{
    /* Rests that gain, across the hand-over at a fifth of the window; rests
     * that lose, from a hundredth on (below that the loss, which grows with
     * the square root of the share, rises steeply from nothing). */
    const struct {
        float ncc, from;
    } rests[] = {{0.65f, 0.15f}, {0.756f, 0.15f}, {0.85f, 0.15f}, {0.95f, 0.15f},
                 {-0.4f, 0.01f}, {0.1f, 0.01f},   {0.5f, 0.01f}};
    for (const auto &rest : rests)
        for (float share = rest.from; share < 0.4f; share += 0.001f) {
            float here = pv::search::rest_gain(rest.ncc, share, 0.5f);
            float next = pv::search::rest_gain(rest.ncc, share + 0.001f, 0.5f);
            EXPECT_NEAR(here, next, 0.004f) << rest.ncc << " over " << share;
        }
}

/* The rest counts against the match too. The same two-capture template,
 * once as enrolled and once with its second capture swapped for another
 * finger's at the same place (as a stray press merged in would lie): a probe
 * matched on the first capture leaves its rest on the second, where it lines
 * up for the enrolled finger and correlates at chance for the swapped one.
 * Run again on the finished result, the stage never takes from the enrolled
 * template's match and takes from the swapped one's, the more the larger its
 * rest: a rest of a few per cent of the window already counts, a little. */
TEST(Rest, CountsAgainstAMatchWhoseRestDoesNotLineUp)
{
    const WindowPose probes[] = {{-14, 0, 0}, {-10, 2, 2}, {-6, 0, 0},
                                 {-2, 0, 0},  {0, 6, 6},   {4, -3, 0}};
    for (const SensorShape &s : {kShape2549, kShape2548, kShape2547}) {
        SCOPED_TRACE(std::to_string(s.width) + "x" + std::to_string(s.height));
        pv::Template t = two_capture_template(s, 61);
        pv::Template other = two_capture_template(s, 97);
        ASSERT_EQ(t.subs.size(), 2u);
        ASSERT_EQ(other.subs.size(), 2u);
        pv::Template swapped = t;
        pv::Pose place = t.subs[1].pose;
        swapped.subs[1] = other.subs[1];
        swapped.subs[1].pose = place;
        int small = 0, large = 0;
        unsigned noise = 40;
        for (const WindowPose &p : probes) {
            pv::Probe probe = window_probe(61, s, p, noise++);
            for (const pv::Template *tpl : {&t, &swapped}) {
                pv::MatchResult r = pv::match(*tpl, probe);
                ASSERT_GE(r.sub, 0);
                float gain = rest_gain(*tpl, probe, r);
                std::string what = std::string(tpl == &t ? "enrolled" : "swapped") + ", probe " +
                                   std::to_string(p.dx) + ", rest " +
                                   std::to_string(r.rest_overlap) + " at " +
                                   std::to_string(r.rest_ncc);
                if (tpl == &t) {
                    EXPECT_GE(gain, 0.f) << what;
                } else if (r.sub != 0) {
                    continue; /* matched on the swapped capture: its rest is the finger's */
                } else if (r.rest_overlap < 0.1f) {
                    if (r.rest_overlap < 0.02f)
                        continue; /* a few pixels: their correlation means little */
                    small += 1;
                    EXPECT_LT(r.rest_ncc, 0.6f) << what;
                    EXPECT_LT(gain, 0.f) << what;
                    EXPECT_GT(gain, -0.05f) << what;
                } else {
                    large += 1;
                    EXPECT_LT(r.rest_ncc, 0.6f) << what;
                    EXPECT_LT(gain, -0.01f) << what;
                }
            }
        }
        EXPECT_GE(small, 1);
        EXPECT_GE(large, 2);
    }
}

/* One capture of finger 61, pressed upright at the finger's centre. */
void one_capture(const SensorShape &s, pv::Template &t)
{
    ASSERT_EQ(Plenvo_Init(model_code(s)), 0);
    ASSERT_TRUE(pv::decode(make_template(finger(61), s, {0, 0, 0}, 1).data(), t));
}

/* A window shifted along the sensor's longer side: by `wide` across a window
 * wider than tall, else by `tall` down it. */
WindowPose along_longer_side(const SensorShape &s, float wide, float tall)
{
    return s.width >= s.height ? WindowPose{wide, 0, 0} : WindowPose{0, tall, 0};
}

/* The discount for parallel ridges holds down to the overlap minimum. A probe
 * of the capture's own finger, shifted further and further off it: as long
 * as the match stands, its orientation fields agree as well as the finger's
 * do (weighted by the share of the window they share, as the correlation
 * is). The agreement used to be weighted by the share of the field's cells
 * both cover, and taken as 0 below 30 % of those, where the pixels could
 * still overlap by more than the 30 % a match then needed: a stranger's match
 * there lost no discount. */
TEST(Distinctiveness, AMatchNearTheOverlapMinimumKeepsItsAgreement)
{
    for (const SensorShape &s : {kShape2549, kShape2548, kShape2547}) {
        SCOPED_TRACE(std::to_string(s.width) + "x" + std::to_string(s.height));
        pv::Template t;
        ASSERT_NO_FATAL_FAILURE(one_capture(s, t));
        float least = 1;
        unsigned noise = 2;
        for (float share = 0.35f; share <= 0.95f; share += 0.04f) {
            WindowPose p = along_longer_side(s, share * s.width, share * s.height);
            pv::MatchResult r = match_window(t, 61, s, p, noise++);
            if (r.sub < 0 || r.overlap < pv::search::kMinOverlap || r.ncc < 0.6f)
                continue; /* no match left to discount */
            least = std::min(least, r.overlap);
            float weight = std::sqrt(std::min(1.f, r.overlap / 0.6f));
            EXPECT_GT(r.agreement, 0.5f * weight)
                << "shifted " << share << " of the window, overlap " << r.overlap;
        }
        EXPECT_LT(least, pv::search::kMinOverlap + 0.1f); /* the shifts reached the minimum */
    }
}

/* A probe that shares only a fifth to a quarter of its window with the one
 * enrolled capture, pressed further off it along the longer side: the match
 * is found at the probe's own pose, below the 30 % of the window a match
 * used to need, where the search could only offer a chance pose with more
 * overlap. */
TEST(Search, AProbeSharingAFifthOfTheWindowIsMatchedAtItsOwnPose)
{
    for (const SensorShape &s : {kShape2549, kShape2548, kShape2547}) {
        SCOPED_TRACE(std::to_string(s.width) + "x" + std::to_string(s.height));
        pv::Template t;
        ASSERT_NO_FATAL_FAILURE(one_capture(s, t));
        unsigned noise = 7;
        for (float off : {0.72f, 0.76f, 0.80f}) { /* of the window, in 112 x 88 units */
            WindowPose p = along_longer_side(s, off * 112, off * 88);
            WindowPose at = scaled(p, s);
            pv::MatchResult r = match_window(t, 61, s, p, noise++);
            EXPECT_LT(r.overlap, 0.3f) << "off " << off;
            EXPECT_NEAR(r.dx, at.dx, 1.5) << "off " << off;
            EXPECT_NEAR(r.dy, at.dy, 1.5) << "off " << off;
            EXPECT_NEAR(r.angle, 0, 1.5) << "off " << off;
        }
    }
}

/* A synthetic full-resolution ridge map: horizontal ridges 5 px wide every
 * 10 px over the whole window; the ridge through row `cut_row` ends, round
 * as a finger's do, at column `cut_at` (none when negative); the finger area
 * from column `mask_from` on. */
struct RidgeMap {
    cv::Mat full, mask;
};

RidgeMap stripes(int cut_row, int cut_at, int mask_from)
{
    RidgeMap m{cv::Mat(88, 112, CV_32F), cv::Mat::zeros(88, 112, CV_32F)};
    m.mask.colRange(mask_from, 112).setTo(1.f);
    for (int y = 0; y < 88; y++)
        for (int x = 0; x < 112; x++) {
            int centre = (y + 2) / 10 * 10; /* the middle row of the ridge nearest y */
            bool ridge = std::abs(y - centre) <= 2;
            if (cut_at >= 0 && centre == cut_row && x > cut_at)
                ridge = std::hypot(x - cut_at, y - centre) <= 2.5;
            m.full.at<float>(y, x) = m.mask.at<float>(y, x) > 0 ? (ridge ? 1.f : -1.f) : 0.f;
        }
    return m;
}

/* A minutia is a ridge that ends or forks inside the finger: ridges that run
 * out of the window or off the finger area are cut by the sensor, not ended
 * by the finger, and must not count (a chance pose would pair them with the
 * other capture's cut ridges along its own edge). */
TEST(Minutiae, FoundWhereARidgeEndsAndNotWhereTheWindowCutsIt)
{
    struct Case {
        const char *what;
        RidgeMap map;
        int count;
    } cases[] = {
        {"ridges across the whole window", stripes(0, -1, 0), 0},
        {"ridges cut by the finger's edge", stripes(0, -1, 40), 0},
        {"one ridge ending mid-window", stripes(40, 56, 0), 1},
        {"one ridge ending, finger from column 20", stripes(40, 56, 20), 1},
    };
    for (const Case &c : cases) {
        pv::search::Minutiae m = pv::search::minutiae_of(c.map.full, c.map.mask);
        ASSERT_EQ(int(m.points.size()), c.count) << c.what;
        for (const pv::search::Minutia &p : m.points) {
            EXPECT_NEAR(p.x, 56, 3) << c.what;
            EXPECT_NEAR(p.y, 40, 3) << c.what;
            /* Horizontal ridges: the gradient, and so the orientation, is vertical. */
            EXPECT_NEAR(std::fabs(p.theta), CV_PI / 2, 0.2) << c.what;
        }
    }
}

/* What the minutiae add to the similarity of r, the finished match of probe
 * on stored. */
float minutiae_gain(const pv::Stored &stored, const pv::Probe &probe, const pv::MatchResult &r)
{
    return stage_gain(r, [&](pv::MatchResult &a) {
        pv::search::minutiae_agreement(stored.tpl(), stored.view(), probe.view(), a);
    });
}

/* Presses of the enrolled finger, turned either way and shifted, pair their
 * minutiae with the capture's at the pose found, well beyond what chance
 * gives, and the similarity gains (never more than its cap); other fingers'
 * probes pair at about chance and mostly gain nothing. A wrong sense of the
 * rotation or of the ridge orientation's turn pairs the turned presses at
 * chance only. */
TEST(Minutiae, PairAtTheTruePoseOfTheFingerAndAtChanceOnOthers)
{
    const WindowPose probes[] = {{6, -4, -20}, {-5, 3, 0}, {3, 5, 20}};
    for (const SensorShape &s : {kShape2549, kShape2548, kShape2547}) {
        SCOPED_TRACE(std::to_string(s.width) + "x" + std::to_string(s.height));
        ASSERT_EQ(Plenvo_Init(model_code(s)), 0);
        Tpl enrolled = make_template(finger(71), s, {0, 0, 0}, 1);
        pv::Template t;
        ASSERT_TRUE(pv::decode(enrolled.data(), t));
        pv::Stored stored(t);
        unsigned noise = 50;
        for (const WindowPose &p : probes) {
            pv::Probe probe = window_probe(71, s, scaled(p, s), noise++);
            pv::MatchResult r = pv::match(stored, probe);
            ASSERT_GE(r.sub, 0);
            std::string what = "probe at " + std::to_string(p.angle) +
                               " deg: " + std::to_string(r.paired_minutiae) + " pairs of " +
                               std::to_string(r.probe_minutiae) + " and " +
                               std::to_string(r.stored_minutiae) + ", chance " +
                               std::to_string(r.chance_pairs);
            EXPECT_GE(r.paired_minutiae, r.chance_pairs + 3) << what;
            float gain = minutiae_gain(stored, probe, r);
            EXPECT_GT(gain, 0.f) << what;
            EXPECT_LE(gain, 0.06f + 1e-6f) << what;
        }
        int gained = 0;
        for (int f = 72; f < 88; f++) {
            pv::Probe probe = window_probe(f, s, scaled(probes[1], s), noise++);
            pv::MatchResult r = pv::match(stored, probe);
            if (r.sub >= 0)
                gained += minutiae_gain(stored, probe, r) > 0;
        }
        EXPECT_LE(gained, 4) << "of 16 other fingers";
    }
}

/* A verification loads each new capture into the buffers of the last one
 * (pv::Probe::load): the minutiae paired must be the new capture's, never
 * those found for the capture before it. */
TEST(Minutiae, AreTheProbeLoadedLast)
{
    ASSERT_EQ(Plenvo_Init(model_code(kShape2549)), 0);
    pv::Template t, a, b;
    Tpl enrolled = make_template(finger(71), kShape2549, {0, 0, 0}, 1);
    Tpl other = make_template(finger(72), kShape2549, {0, 0, 0}, 2);
    Tpl own = make_template(finger(71), kShape2549, {3, 5, 20}, 3);
    ASSERT_TRUE(pv::decode(enrolled.data(), t));
    ASSERT_TRUE(pv::decode(other.data(), a));
    ASSERT_TRUE(pv::decode(own.data(), b));
    pv::Stored stored(t);
    pv::Probe probe(a.subs.front(), a.geo);
    pv::MatchResult before = pv::match(stored, probe);
    probe.load(b.subs.front(), b.geo);
    pv::MatchResult loaded = pv::match(stored, probe);
    pv::MatchResult fresh = pv::match(stored, pv::Probe(b.subs.front(), b.geo));
    EXPECT_GT(fresh.paired_minutiae, fresh.chance_pairs + 3);
    EXPECT_EQ(loaded.probe_minutiae, fresh.probe_minutiae);
    EXPECT_EQ(loaded.paired_minutiae, fresh.paired_minutiae);
    EXPECT_EQ(loaded.raw, fresh.raw);
    EXPECT_NE(before.probe_minutiae, fresh.probe_minutiae);
}

TEST(Renew, KeepsOriginalCapturesAndRefusesBelowItsBar)
{
    ASSERT_EQ(Plenvo_Init(1), 0);
    int failures = 0;
    Tpl stored = merge_all(enrollment_captures(41, kShape2549), &failures);
    ASSERT_EQ(original_captures(stored), 10);
    Tpl out(PV_TEMPLATE_SIZE);
    unsigned short n, w, h;
    Tpl fresh;
    /* Several renewals in a row, each from a strong match of a new capture. */
    const WindowPose probes[] = {{15, -10, 2}, {-18, 8, -4}, {8, 22, 6}, {-22, -20, -6}};
    unsigned seed = 60;
    int renewed = 0;
    for (const WindowPose &p : probes) {
        fresh = make_template(finger(41), kShape2549, p, seed++);
        short s = score(stored, fresh);
        if (s < 60)
            continue;
        ASSERT_EQ(Plenvo_RenewFeature(out.data(), &n, &w, &h), 0);
        renewed++;
        EXPECT_EQ(original_captures(out), 10);
        EXPECT_LE(n, pv::pv_capacity(pv::Geometry{112, 88}));
        stored = out;
        /* One renewal per match; the renewed template still knows the finger. */
        Tpl again(PV_TEMPLATE_SIZE);
        EXPECT_NE(Plenvo_RenewFeature(again.data(), &n, &w, &h), 0);
        EXPECT_GE(score(stored, fresh), kMatch);
    }
    EXPECT_GE(renewed, 2) << "too few strong matches to exercise renewal";
    EXPECT_EQ(original_captures(stored), 10);
    /* Another finger scores far below the bar: no renewal. */
    Tpl other = make_template(finger(42), kShape2549, {0, 0, 0}, 70);
    ASSERT_LT(score(stored, other), 60);
    EXPECT_NE(Plenvo_RenewFeature(out.data(), &n, &w, &h), 0);
}

TEST(Renew, GrowsTheTemplateWithAFreshCaptureThatAddsCoverage)
{
    ASSERT_EQ(Plenvo_Init(1), 0);
    Tpl stored = make_template(finger(43), kShape2549, {0, 0, 0}, 1);
    Tpl fresh = make_template(finger(43), kShape2549, {30, 0, 0}, 2);
    ASSERT_GE(score(stored, fresh), 60);
    Tpl out(PV_TEMPLATE_SIZE);
    unsigned short n = 0, w = 0, h = 0;
    ASSERT_EQ(Plenvo_RenewFeature(out.data(), &n, &w, &h), 0);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(w, 112);
    EXPECT_EQ(h, 88);
    EXPECT_EQ(original_captures(out), 1);
    /* The fresh capture is placed where it was pressed: 30 pixels right,
     * 15 at half resolution. */
    pv::Template t;
    ASSERT_TRUE(pv::decode(out.data(), t));
    ASSERT_TRUE(t.subs[1].flags & pv::kSubPlaced);
    EXPECT_NEAR(t.subs[1].pose.tx, 15, 1.5);
    EXPECT_NEAR(t.subs[1].pose.ty, 0, 1.5);
    EXPECT_NEAR(t.subs[1].pose.angle, 0, 2.0);
}

/* The simulator's seed 7 on 0x2549: finger 71's probe 2 scores 98 on its
 * enrolled template. Each of six later presses of the finger scores 60 or
 * more and is taken in by renewal, one after the other; five of them turned
 * the template's canvas so that the probe scored 10. A renewal must not lose
 * a probe the template matched. */
TEST(Renew, KeepsTheProbesTheTemplateMatched)
{
    const int pid = 0x2549, f = 71;
    ASSERT_EQ(Plenvo_Init(1), 0);
    vuroprints::FingerBank bank(7);
    Tpl t = enroll_presses(bank, pid, f);
    ASSERT_FALSE(t.empty());
    Tpl probe = press_template(bank, pid, f, 2, vuroprints::PressKind::Probe);
    ASSERT_GE(score(t, probe), kMatch);
    int renewed = 0;
    for (int press = 20; press < 26; press++) {
        Tpl fresh = press_template(bank, pid, f, press, vuroprints::PressKind::Probe);
        if (fresh.empty() || score(t, fresh) < 60)
            continue;
        Tpl out(PV_TEMPLATE_SIZE);
        unsigned short n, w, h;
        ASSERT_EQ(Plenvo_RenewFeature(out.data(), &n, &w, &h), 0) << "press " << press;
        t = out;
        renewed++;
        EXPECT_GE(score(t, probe), kMatch) << "after press " << press;
    }
    EXPECT_GE(renewed, 5);
}

/* The library keeps the templates it prepared for matching between calls:
 * an identification scans the same ones every time. A kept template must
 * score as it did when it was prepared, also after others pushed it out, and
 * a buffer is known by its content: a caller loads one template after
 * another into the same buffer. */
TEST(Identification, KeptTemplatesScoreAsFreshOnes)
{
    ASSERT_EQ(Plenvo_Init(1), 0);
    constexpr int kFingers = 12; /* more than the library keeps */
    std::vector<Tpl> stored, probes;
    for (int f = 0; f < kFingers; f++) {
        std::vector<Tpl> caps = enrollment_captures(60 + f, kShape2549);
        caps.resize(4);
        int failures;
        stored.push_back(merge_all(caps, &failures));
        ASSERT_EQ(failures, 0) << "finger " << f;
        probes.push_back(make_template(finger(60 + f), kShape2549, {-20, 8, 6}, 50));
    }
    /* Every probe on every template, then again the other way round: some
     * templates are still kept then, others were dropped and come back, and
     * each probe is made in the buffers of another one before it. */
    std::vector<std::vector<short>> first(kFingers, std::vector<short>(kFingers)), again = first;
    for (int p = 0; p < kFingers; p++)
        for (int t = 0; t < kFingers; t++) {
            first[p][t] = score(stored[t], probes[p]);
            EXPECT_EQ(score(stored[t], probes[p]), first[p][t]) << "at once, " << p << " on " << t;
        }
    for (int p = kFingers - 1; p >= 0; p--)
        for (int t = kFingers - 1; t >= 0; t--)
            again[p][t] = score(stored[t], probes[p]);
    EXPECT_EQ(again, first);
    for (int p = 0; p < kFingers; p++)
        for (int t = 0; t < kFingers; t++)
            if (t == p)
                EXPECT_GE(first[p][t], kMatch) << "finger " << p;
            else
                EXPECT_LT(first[p][t], kMatch) << "probe " << p << " on " << t;
    Tpl buffer(PV_TEMPLATE_SIZE);
    for (int t = 0; t < kFingers; t++) {
        std::copy(stored[t].begin(), stored[t].end(), buffer.begin());
        EXPECT_EQ(score(buffer, probes[0]), first[0][t]) << "template " << t << " in one buffer";
    }
    /* A kept template changed by one bit no longer passes its checksum. */
    buffer = stored[0];
    buffer[pv::kHeaderSize + 40] ^= 0x10; /* in the first capture's ridge image */
    EXPECT_EQ(score(buffer, probes[0]), 0);
}

/* Damage done to a good template. */
struct Damage {
    const char *name;
    void (*apply)(Tpl &);
};

const Damage kDamages[] = {
    {"one payload byte", [](Tpl &t) { t[pv::kHeaderSize + 100] ^= 0x10; }},
    {"checksum", [](Tpl &t) { t[24] ^= 1; }},
    {"magic", [](Tpl &t) { t[0] = 'X'; }},
    {"version", [](Tpl &t) { t[4] = 99; }},
    {"capture count", [](Tpl &t) { t[12] = 200; }},
    {"payload length", [](Tpl &t) { t[18] = 0x7f; }},
    {"geometry", [](Tpl &t) { t[8] = 200; }},
    {"all zero", [](Tpl &t) { std::fill(t.begin(), t.end(), 0); }},
    {"all ones", [](Tpl &t) { std::fill(t.begin(), t.end(), 0xff); }},
};

TEST(Damaged, ScoresZeroMergesNothingAndNeverCrashes)
{
    ASSERT_EQ(Plenvo_Init(1), 0);
    Tpl good = make_template(finger(51), kShape2549, {0, 0, 0}, 1);
    Tpl probe = make_template(finger(51), kShape2549, {5, 5, 3}, 2);
    ASSERT_GE(score(good, probe), kMatch);
    for (const Damage &d : kDamages) {
        Tpl bad = good;
        d.apply(bad);
        EXPECT_EQ(score(bad, probe), 0) << d.name << " as stored";
        EXPECT_EQ(score(probe, bad), 0) << d.name << " as fresh";
        Tpl out(PV_TEMPLATE_SIZE);
        unsigned short n, w, h;
        EXPECT_NE(Plenvo_MergeFeature(bad.data(), probe.data(), out.data(), &n, &w, &h), 0)
            << d.name;
        EXPECT_NE(Plenvo_MergeFeature(probe.data(), bad.data(), out.data(), &n, &w, &h), 0)
            << d.name;
        EXPECT_NE(Plenvo_RenewFeature(out.data(), &n, &w, &h), 0) << d.name;
    }
    /* A buffer of random bytes. */
    cv::RNG rng(7);
    Tpl noise(PV_TEMPLATE_SIZE);
    for (auto &v : noise)
        v = (unsigned char)rng.uniform(0, 256);
    EXPECT_EQ(score(noise, probe), 0);
    EXPECT_EQ(Plenvo_MatchScore(nullptr, probe.data()), 0);
}

/* The matcher's own warp gives what OpenCV's warpAffine gives, bit for bit:
 * enrollments and scores must not depend on which of the two turned a window. */
struct WarpCase {
    const char *name;
    cv::Size src, dst;
    double angle, tx, ty;
};

const WarpCase kWarps[] = {
    {"0x2549 full, turned", {112, 88}, {112, 88}, 31.5, 0, 0},
    {"0x2548 full, turned back", {68, 118}, {68, 118}, -34.5, 0, 0},
    {"0x2547 half, turned", {48, 48}, {48, 48}, 4.5, 0, 0},
    {"0x2549 half, a canvas footprint", {56, 44}, {71, 39}, -12.3, -7.6, 5.25},
    {"mostly outside", {56, 44}, {56, 44}, 20, 40.5, -30.3},
    {"not turned", {34, 59}, {34, 59}, 0, 0, 0},
};

TEST(Warp, GivesWhatWarpAffineGives)
{
    cv::RNG rng(11);
    for (const WarpCase &c : kWarps) {
        cv::Mat f(c.src, CV_32F), m(c.src, CV_32F);
        rng.fill(f, cv::RNG::UNIFORM, -1, 1);
        rng.fill(m, cv::RNG::UNIFORM, 0, 1.2);
        cv::Point2f centre((c.src.width - 1) * 0.5f, (c.src.height - 1) * 0.5f);
        cv::Matx23d map = cv::getRotationMatrix2D(centre, c.angle, 1.0);
        map(0, 2) += c.tx;
        map(1, 2) += c.ty;
        cv::Mat wf, wm, want_f, want_m;
        pv::warp_pair(f, m, map, c.dst, wf, wm);
        cv::warpAffine(f, want_f, map, c.dst, cv::INTER_LINEAR, cv::BORDER_CONSTANT, 0);
        cv::warpAffine(m, want_m, map, c.dst, cv::INTER_LINEAR, cv::BORDER_CONSTANT, 0);
        ASSERT_EQ(wf.size(), c.dst) << c.name;
        EXPECT_EQ(std::memcmp(wf.data, want_f.data, want_f.total() * sizeof(float)), 0) << c.name;
        EXPECT_EQ(std::memcmp(wm.data, want_m.data, want_m.total() * sizeof(float)), 0) << c.name;
    }
}

} // namespace
