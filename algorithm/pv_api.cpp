/*
 * The six calls of libPVAlgDll.so. Calls are serialised by one lock; the
 * library remembers the prepared probe of the last fresh template (an
 * identification scan scores one fresh template against many stored ones),
 * the (stored, fresh) pair of the last score, which renewal works on, the
 * presses refused while an enrollment holds one or two captures (see Restart)
 * and how many presses it refused for adding too little (see Spread).
 */
#include "PVAlgDll.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>

#include "pv_features.h"
#include "pv_match.h"
#include "pv_pose.h"
#include "pv_template.h"

namespace
{

constexpr int kRenewScore = 60;            /* renewal only far above the match threshold (46) */
constexpr float kDuplicateOverlap = 0.80f; /* a capture this covered adds nothing */
constexpr int kDuplicateScore = 60;

constexpr short kOk = 0, kNoTemplate = 0, kMade = 1, kBadArgument = -1, kDamaged = -2,
                kOtherFinger = 1, kAddsTooLittle = 2, kRefused = 1;

std::mutex g_lock;
int g_model = 0;

/* Lock for one library call. The images are small: OpenCV's worker threads
 * would cost more than they save, so every call runs on the caller's thread. */
struct Call {
    std::lock_guard<std::mutex> hold{g_lock};
    Call()
    {
        static bool single = (cv::setNumThreads(0), true);
        (void)single;
    }
};

/* The probe prepared from the last fresh template. */
unsigned char g_probe_key[pv::kTemplateSize];
std::vector<std::unique_ptr<pv::Probe>> g_probes;
pv::Geometry g_probe_geo;

/* Stored templates prepared for matching, most recently used first, with
 * the buffers they were read from: an identification scans the same
 * enrolled templates on every call. 0.55-0.7 MB each (by model). */
constexpr std::size_t kPreparedTemplates = 10;
struct Prepared {
    std::vector<unsigned char> buffer;
    std::unique_ptr<pv::Stored> stored;
};
std::list<Prepared> g_prepared;

/* The pair of the last MatchScore call, for RenewFeature. */
struct LastMatch {
    bool valid = false;
    int score = 0;
    pv::MatchResult result;
    int probe = -1; /* the fresh capture that matched */
    unsigned char stored[pv::kTemplateSize];
    unsigned char fresh[pv::kTemplateSize];
};
LastMatch g_last;

bool geometry_of_model(int model, pv::Geometry &g)
{
    switch (model) {
    case 1:
        g = {112, 88};
        return true;
    case 3:
        g = {68, 118};
        return true;
    case 5:
        g = {96, 96};
        return true;
    default:
        return false;
    }
}

bool creation_allowed(int w, int h)
{
    pv::Geometry g;
    if (!pv::geometry_supported(w, h))
        return false;
    return !geometry_of_model(g_model, g) || (g.w == w && g.h == h);
}

void fill_count(int *count, const pv::CaptureInfo &info)
{
    if (!count)
        return;
    std::fill(count, count + PV_COUNT_ENTRIES, 0);
    count[0] = info.quality;
    count[1] = info.area_pct;
    count[2] = info.period_x10;
    count[3] = info.contrast;
}

short create(const cv::Mat &image, float unit, unsigned char *feature, int *count)
{
    pv::Sub sub;
    pv::CaptureInfo info;
    bool ok = pv::create_sub(image, unit, sub, info);
    fill_count(count, info);
    if (!ok)
        return kNoTemplate;
    pv::Template t;
    t.geo = {image.cols, image.rows};
    t.subs.push_back(std::move(sub));
    return pv::encode(t, feature) ? kMade : kNoTemplate;
}

/* Prepared probes of a fresh template, reused while the same buffer comes back. */
const std::vector<std::unique_ptr<pv::Probe>> *probes_for(const unsigned char *fresh)
{
    if (!g_probes.empty() && std::memcmp(g_probe_key, fresh, pv::kTemplateSize) == 0)
        return &g_probes;
    pv::Template t;
    if (!pv::decode(fresh, t)) {
        g_probes.clear();
        return nullptr;
    }
    /* The probes of the last fresh template take the new captures. */
    g_probes.resize(std::min(g_probes.size(), t.subs.size()));
    for (std::size_t i = 0; i < t.subs.size(); i++) {
        if (i < g_probes.size())
            g_probes[i]->load(t.subs[i], t.geo);
        else
            g_probes.push_back(std::make_unique<pv::Probe>(t.subs[i], t.geo));
    }
    g_probe_geo = t.geo;
    std::memcpy(g_probe_key, fresh, pv::kTemplateSize);
    return &g_probes;
}

/* The prepared template of a stored buffer; nullptr when it is damaged. A
 * buffer is known by its whole content: callers reuse one buffer for
 * several templates. */
const pv::Stored *prepared(const unsigned char *buffer)
{
    for (auto it = g_prepared.begin(); it != g_prepared.end(); ++it)
        if (std::memcmp(it->buffer.data(), buffer, pv::kTemplateSize) == 0) {
            g_prepared.splice(g_prepared.begin(), g_prepared, it);
            return g_prepared.front().stored.get();
        }
    pv::Template t;
    if (!pv::decode(buffer, t))
        return nullptr;
    g_prepared.push_front(Prepared{std::vector<unsigned char>(buffer, buffer + pv::kTemplateSize),
                                   std::make_unique<pv::Stored>(std::move(t))});
    if (g_prepared.size() > kPreparedTemplates)
        g_prepared.pop_back();
    return g_prepared.front().stored.get();
}

/* Best match of any capture of `fresh` on `stored`; score 0 when either is
 * unusable. `probe` receives the index of the fresh capture that matched. */
int score_pair(const pv::Stored &stored, const unsigned char *fresh, pv::MatchResult &best,
               int &probe)
{
    const auto *probes = probes_for(fresh);
    const pv::Geometry &geo = stored.tpl().geo;
    best = pv::MatchResult{};
    probe = -1;
    if (!probes || g_probe_geo.w != geo.w || g_probe_geo.h != geo.h)
        return 0;
    for (int i = 0; i < int(probes->size()); i++) {
        pv::MatchResult r = pv::match(stored, *(*probes)[i]);
        if (r.raw > best.raw) {
            best = r;
            probe = i;
        }
    }
    return pv::calibrated_score(geo, best.raw);
}

/* Places a capture of `fresh` that joins `stored` in stored's frame, from
 * the match of fresh's capture `probe` on it. */
void place_joining(const pv::Template &stored, const pv::Template &fresh, const pv::MatchResult &r,
                   int probe, pv::Sub &joining)
{
    bool matched = r.sub >= 0 && r.sub < int(stored.subs.size()) && probe >= 0 &&
                   probe < int(fresh.subs.size());
    pv::Sub unknown; /* no placement: clears joining's */
    const pv::Sub &s = matched ? stored.subs[r.sub] : unknown,
                  &p = matched ? fresh.subs[probe] : unknown;
    pv::place(stored.geo, s, p, r, joining);
}

void write_shape(const pv::Template &t, unsigned short *nPnt, unsigned short *w, unsigned short *h)
{
    if (nPnt)
        *nPnt = (unsigned short)t.subs.size();
    if (w)
        *w = (unsigned short)t.geo.w;
    if (h)
        *h = (unsigned short)t.geo.h;
}

/* Index of the capture to give up for a new one: the least recently matched
 * capture that is not an original enrollment capture; -1 when there is none. */
int evictable(const pv::Template &t)
{
    int pick = -1;
    for (int i = 0; i < int(t.subs.size()); i++) {
        if (t.subs[i].flags & pv::kSubOriginal)
            continue;
        if (pick < 0 || t.subs[i].last_match < t.subs[pick].last_match)
            pick = i;
    }
    return pick;
}

/* Merges template b into ta when it reaches the merge bar on it: each capture
 * of b placed in ta's frame from the match; a single capture that adds
 * nothing (a near-duplicate) is not stored. False, ta unchanged, when b does
 * not reach the bar or cannot be read, or when it is a single capture that
 * adds less than min_new of its finger area to what ta covers (then
 * *adds_too_little is set; see Spread). */
bool merge_into(pv::Template &ta, const unsigned char *b, float min_new = 0,
                bool *adds_too_little = nullptr)
{
    pv::Template tb;
    if (!pv::decode(b, tb) || ta.geo.w != tb.geo.w || ta.geo.h != tb.geo.h)
        return false;
    pv::MatchResult r;
    int probe;
    int score = score_pair(pv::Stored(ta), b, r, probe);
    if (probe < 0 || r.raw < pv::merge_bar(ta.geo))
        return false;
    int capacity = pv::pv_capacity(ta.geo);
    const pv::Template as_fresh = tb; /* the poses in b's own frame */
    for (pv::Sub &s : tb.subs) {
        place_joining(ta, as_fresh, r, probe, s);
        pv::refine_placement(ta, s);
    }
    if (min_new > 0 && tb.subs.size() == 1 && 1.f - pv::covered_share(ta, tb.subs[0]) < min_new) {
        if (adds_too_little)
            *adds_too_little = true;
        return false;
    }
    for (pv::Sub &s : tb.subs) {
        if (r.overlap > kDuplicateOverlap && score >= kDuplicateScore && tb.subs.size() == 1)
            break; /* a near-duplicate of what is there */
        if (int(ta.subs.size()) >= capacity) {
            int i = evictable(ta);
            if (i < 0) /* full of enrollment captures: keep the best ones */
                i = int(std::min_element(ta.subs.begin(), ta.subs.end(),
                                         [](const pv::Sub &x, const pv::Sub &y) {
                                             return x.quality < y.quality;
                                         }) -
                        ta.subs.begin());
            if (ta.subs[i].quality >= s.quality)
                continue;
            ta.subs.erase(ta.subs.begin() + i);
        }
        ta.subs.push_back(std::move(s));
    }
    return true;
}

/* Restart. The driver accepts an enrollment's first capture as it is and
 * merges every later press into the template so far; after a refusal, the
 * next press into the same base. A first press far from where the finger
 * usually lands overlaps the next presses too little: all of them are
 * refused, and the enrollment fails on it; so can a first press and the one
 * press that joined it. So while the template holds at most
 * kRestartCaptures captures, the library keeps the presses it refused into
 * that base; when the newest press and at least three of those link with
 * each other (each reaches the merge bar on the presses linked before it),
 * the enrollment restarts on them: the captures so far are dropped and the
 * template holds the linked presses only. A restart drops every capture
 * before it, so no template holds captures of two fingers: presses of
 * another finger that link with each other can only replace the first one
 * or two captures, with a template of that finger alone. With the merge bar
 * at 43, 3 of 200 enrollments of 0x2548 (seed 7) failed with two captures
 * held; restarting from two captures as well enrolls all of them.
 *
 * A kept press is tried again on every cluster the later presses make, so a
 * stray press of another finger among them gets many chances to join: at a
 * bar of 25 one in 60 simulated enrollments of 0x2549 took one of three
 * stray presses in that way (`pv_accuracy --intrusion`, seed 3). */
constexpr int kRestartPresses = 4;
constexpr std::size_t kRestartCaptures = 2; /* larger templates never restart */
constexpr std::size_t kRefusedKept = 10;    /* the driver fails an enrollment at ten refusals */

struct Restart {
    std::vector<unsigned char> base; /* the base the presses were refused by */
    std::vector<std::vector<unsigned char>> refused;
};
Restart g_restart;

/* Forgets the refused presses when the merge starts from another base (the
 * next step of the enrollment, or another enrollment); keeps none for a
 * template that cannot restart. */
void follow_base(const unsigned char *a, const pv::Template &ta)
{
    if (ta.subs.size() > kRestartCaptures) {
        g_restart.base.clear();
        g_restart.refused.clear();
        return;
    }
    if (g_restart.base.size() == pv::kTemplateSize &&
        std::memcmp(g_restart.base.data(), a, pv::kTemplateSize) == 0)
        return;
    g_restart.base.assign(a, a + pv::kTemplateSize);
    g_restart.refused.clear();
}

bool same_press(const std::vector<unsigned char> &kept, const unsigned char *b)
{
    return std::memcmp(kept.data(), b, pv::kTemplateSize) == 0;
}

/* Keeps a refused press; the same press offered again counts once. */
void note_refused(const unsigned char *b)
{
    auto &refused = g_restart.refused;
    if (g_restart.base.empty() || std::any_of(refused.begin(), refused.end(),
                                              [b](const auto &k) { return same_press(k, b); }))
        return;
    if (refused.size() == kRefusedKept)
        refused.erase(refused.begin());
    refused.emplace_back(b, b + pv::kTemplateSize);
}

/* Replaces ta (one or two captures) by b and the refused presses linked with it
 * when they are at least kRestartPresses; false, ta unchanged, otherwise. */
bool restart_on_refused(pv::Template &ta, const unsigned char *b)
{
    auto &refused = g_restart.refused;
    if (ta.subs.size() > kRestartCaptures || refused.size() + 1 < std::size_t(kRestartPresses))
        return false;
    pv::Template linked;
    if (!pv::decode(b, linked))
        return false;
    std::vector<bool> in(refused.size(), false); /* b itself, when offered before, is in */
    for (std::size_t i = 0; i < refused.size(); i++)
        in[i] = same_press(refused[i], b);
    int presses = 1;
    for (bool grew = true; grew;) {
        grew = false;
        for (std::size_t i = 0; i < refused.size(); i++)
            if (!in[i] && merge_into(linked, refused[i].data())) {
                in[i] = grew = true;
                presses++;
            }
    }
    if (presses < kRestartPresses)
        return false;
    ta = std::move(linked);
    refused.clear();
    return true;
}

/* Spread. The captures an enrollment keeps are all of the finger that the
 * template knows, and a later press is recognised where it overlaps them
 * (renewal adds more only after good matches). The presses of one enrollment
 * mostly land about the same place, so after the first few, most of them
 * cover what the template holds already. So once the template holds more
 * than kRestartCaptures captures (it can no longer restart), a press that
 * joins but adds less than kSpreadNew of its finger area to what the
 * captures cover is refused with kAddsTooLittle: the driver counts no step
 * and merges the next press into the same base, and the user presses again.
 * At most kSpreadInARow presses are refused so into one base and
 * kSpreadPerEnrollment into one enrollment, and none into a base that has
 * refused a press for not reaching the merge bar: then a press joins as
 * before (a near-duplicate is accepted and not stored). So a user who keeps
 * pressing the same place still enrolls, in that many presses more at most,
 * and the driver's ten refusals in a row are left to presses that do not
 * reach the bar: refusals of both kinds in one run once failed enrollments
 * that a press adding little would have saved. Chosen on the tuning seeds 3
 * and 5 and, for the failed enrollments, 20-34 (bench/accuracy/README.md). */
constexpr float kSpreadNew = 0.10f;
constexpr int kSpreadInARow = 3;
constexpr int kSpreadPerEnrollment = 6;

struct Spread {
    std::vector<unsigned char> base; /* the base of the last merge */
    int in_a_row = 0;                /* presses refused for adding too little into it */
    bool below_bar = false;          /* it refused a press for not reaching the bar */
    int in_enrollment = 0;           /* refused for adding too little since the template
                                        held few captures */
};
Spread g_spread;

/* Follows the enrollment: a new base starts a new run of refusals (so does a
 * press that joins, note_joined), and a base that could still restart (the
 * first steps of an enrollment) a new count. */
void follow_spread(const unsigned char *a, const pv::Template &ta)
{
    if (ta.subs.size() <= kRestartCaptures)
        g_spread.in_enrollment = 0;
    if (g_spread.base.size() == pv::kTemplateSize &&
        std::memcmp(g_spread.base.data(), a, pv::kTemplateSize) == 0)
        return;
    g_spread.base.assign(a, a + pv::kTemplateSize);
    g_spread.in_a_row = 0;
    g_spread.below_bar = false;
}

/* The share of new finger area a press must add to join ta (0: any). */
float spread_bar(const pv::Template &ta)
{
    bool may_refuse = ta.subs.size() > kRestartCaptures && !g_spread.below_bar &&
                      g_spread.in_a_row < kSpreadInARow &&
                      g_spread.in_enrollment < kSpreadPerEnrollment;
    return may_refuse ? kSpreadNew : 0.f;
}

void note_little()
{
    g_spread.in_a_row++;
    g_spread.in_enrollment++;
}

void note_below_bar()
{
    g_spread.below_bar = true;
}

void note_joined()
{
    g_spread.in_a_row = 0;
    g_spread.below_bar = false;
}

} // namespace

extern "C" {

PV_API short Plenvo_Init(int model)
{
    Call call;
    pv::Geometry g;
    if (!geometry_of_model(model, g))
        return kBadArgument;
    g_model = model;
    g_restart = Restart{}; /* no enrollment in progress */
    g_spread = Spread{};
    return kOk;
}

PV_API short Plenvo_CreateTemplate(unsigned char *image, int width, int height,
                                   unsigned char *feature, int *count)
{
    Call call;
    if (!image || !feature || !creation_allowed(width, height))
        return kBadArgument;
    cv::Mat img;
    cv::Mat(height, width, CV_8U, image).convertTo(img, CV_32F);
    return create(img, 1.f, feature, count);
}

PV_API short Plenvo_CreateTemplate16(unsigned short *image16, unsigned char *image8, int width,
                                     int height, unsigned char *feature, int *count)
{
    Call call;
    if (!image16 || !feature || !creation_allowed(width, height))
        return kBadArgument;
    cv::Mat raw(height, width, CV_16U, image16), img; /* the caller's image: read only */
    raw.convertTo(img, CV_32F);
    cv::min(img, 1023.f, img);
    if (image8) /* the 8-bit rendition, for callers that look at the capture */
        img.convertTo(cv::Mat(height, width, CV_8U, image8), CV_8U, 0.25);
    return create(img, 4.f, feature, count);
}

PV_API short Plenvo_MergeFeature(unsigned char *a, unsigned char *b, unsigned char *out,
                                 unsigned short *nPnt, unsigned short *nNewWidth,
                                 unsigned short *nNewHeight)
{
    Call call;
    if (!a || !b || !out)
        return kBadArgument;
    pv::Template ta, tb;
    if (!pv::decode(a, ta) || !pv::decode(b, tb) || ta.geo.w != tb.geo.w || ta.geo.h != tb.geo.h)
        return kDamaged;
    follow_base(a, ta);
    follow_spread(a, ta);
    bool little = false;
    if (!merge_into(ta, b, spread_bar(ta), &little)) {
        if (little) {
            note_little();
            return kAddsTooLittle;
        }
        if (!restart_on_refused(ta, b)) {
            note_below_bar();
            note_refused(b);
            return kOtherFinger;
        }
    }
    note_joined();
    if (!pv::encode(ta, out))
        return kDamaged;
    write_shape(ta, nPnt, nNewWidth, nNewHeight);
    return kOk;
}

PV_API short Plenvo_MatchScore(unsigned char *stored, unsigned char *fresh)
{
    Call call;
    g_last.valid = false;
    const pv::Stored *ts = stored ? prepared(stored) : nullptr;
    if (!ts || !fresh)
        return 0;
    pv::MatchResult r;
    int probe;
    int score = score_pair(*ts, fresh, r, probe);
    g_last.valid = score > 0;
    g_last.score = score;
    g_last.result = r;
    g_last.probe = probe;
    std::memcpy(g_last.stored, stored, pv::kTemplateSize);
    std::memcpy(g_last.fresh, fresh, pv::kTemplateSize);
    return short(score);
}

PV_API short Plenvo_RenewFeature(unsigned char *out, unsigned short *nPnt,
                                 unsigned short *nNewWidth, unsigned short *nNewHeight)
{
    Call call;
    if (!out)
        return kBadArgument;
    if (!g_last.valid || g_last.score < kRenewScore)
        return kRefused;
    g_last.valid = false; /* one renewal per match */
    pv::Template ts, tf;
    if (!pv::decode(g_last.stored, ts) || !pv::decode(g_last.fresh, tf))
        return kDamaged;
    const pv::MatchResult &r = g_last.result;
    ts.stamp++;
    if (r.sub >= 0 && r.sub < int(ts.subs.size()))
        ts.subs[r.sub].last_match = ts.stamp;
    if (r.overlap < kDuplicateOverlap && !tf.subs.empty()) {
        int k = g_last.probe >= 0 && g_last.probe < int(tf.subs.size()) ? g_last.probe : 0;
        pv::Sub fresh = tf.subs[k];
        place_joining(ts, tf, r, k, fresh);
        fresh.flags &= std::uint8_t(~pv::kSubOriginal);
        fresh.last_match = ts.stamp;
        if (int(ts.subs.size()) < pv::pv_capacity(ts.geo)) {
            ts.subs.push_back(std::move(fresh));
        } else {
            int i = evictable(ts);
            if (i >= 0)
                ts.subs[i] = std::move(fresh);
        }
    }
    if (!pv::encode(ts, out))
        return kDamaged;
    write_shape(ts, nPnt, nNewWidth, nNewHeight);
    return kOk;
}

} /* extern "C" */
