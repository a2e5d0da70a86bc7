/*
 * pv_accuracy: recognition accuracy of libPVAlgDll on simulated impressions,
 * by the FVC protocol.
 *
 *   P1 (classic FVC): N1 fingers x 8 captures; genuine = every pair of captures
 *      of a finger, impostor = first capture of each finger against the first
 *      of every other.
 *   P2 (the driver's use): N fingers, each enrolled with the library's own
 *      merge exactly as the driver does it (ten accepted captures, ten merge
 *      failures in a row fail the enrollment), then P probe captures per finger;
 *      genuine = N x P, impostor = every probe against every other finger's
 *      template, N(N-1)P. A failed enrollment is a template that matches nothing.
 *
 * Usage: pv_accuracy [--model 2549|2548|2547|all] [--fingers N] [--probes P]
 *                    [--p1-fingers N1] [--seed S] [--out DIR]
 *                    [--calibrate [--features] [--check-scale]] [--intrusion]
 *                    [--merge-tail] [--enroll-only] [--enroll-spread X,Y,DEG]
 *                    [--refit FILE [--refit FILE ...]] [--plot DIR]
 * Each evaluation writes DIR/p1_<model>.svg and p2_<model>.svg (score
 * histograms), det_<model>.svg (DET curves of both protocols) and the counts
 * per score behind them (p1_<model>.txt, p2_<model>.txt); --plot DIR draws
 * the plots again from those counts. P2 also reports FNMR at 46 by how much
 * of each probe the enrollment covered, and writes probes_p2_<model>.txt
 * (coverage and score per genuine probe). --enroll-only enrolls the P2
 * fingers only and lists the failed enrollments.
 * --calibrate fits the impostor tail of the raw similarity instead, prints
 * the constants of the score scale and writes the raw similarities to
 * DIR/raw_<model>.txt (and the probes' coverage with their raw similarity to
 * DIR/probes_p2_<model>.txt); --refit FILE fits them again from such a file, for
 * the model given; given several files (runs on other seeds), it fits each
 * and takes the strictest. Both say how far the library's own scale lies
 * from the fit; with --check-scale the exit code is 1 when that is more than
 * half a score point for any model (a change of the matcher or of the merge
 * moves the impostor tail: the scale is then fitted again, on seeds 7, 9 and
 * 11, and the strictest fit taken). One seed's --calibrate fails the check
 * only where the scale is more generous than its fit: the scale holds the
 * strictest of three seeds, so another seed's fit may well be looser. With
 * --features it also writes DIR/features_<model>.txt,
 * the matcher's measures at the pose of every P2 comparison that reached one
 * (for choosing the matcher's weights). --intrusion checks the merge instead: for
 * each finger, after 1, 3, 6 and 9 accepted captures, presses of the next
 * finger are offered to the enrollment; it counts the templates that hold
 * both fingers or a stray press, and apart those that restarted on the other
 * finger. --enroll-spread places the enrollment presses wider than the
 * probes (window centre standard deviation X by Y mm, rotation within +-DEG),
 * as when users move the finger between enrollment captures.
 */
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "PVAlgDll.h"
#include "coverage.h"
#include "score_plots.h"
#include "pv_match.h"
#include "pv_metrics.h"
#include "pv_template.h"
#include "vuroprints/prints.h"

namespace
{

constexpr int kThreshold = 46;
constexpr double kTailShare = 0.05;     /* of the impostor similarities, fitted in --calibrate */
constexpr double kScaleTolerance = 0.5; /* score points, --check-scale */
constexpr int kEnrollCaptures = 10;
constexpr int kMergeErrorLimit = 10;
constexpr int kMaxEnrollPresses = 200; /* the driver has no limit but the failure run */
constexpr int kP1Captures = 8;
constexpr int kP1PressBase = 1000;      /* P1 presses do not reuse P2 probe presses */
constexpr int kIntruderPressBase = 300; /* presses of the other finger in --intrusion */

using Tpl = std::vector<unsigned char>;

struct Options {
    std::vector<int> models{0x2549, 0x2548, 0x2547};
    int fingers = 40, probes = 4, p1_fingers = 40;
    unsigned long seed = 1;
    std::string out = ".";
    std::vector<std::string> refit; /* raw similarities of earlier --calibrate runs */
    std::string plot;               /* --plot: the directory of an earlier run's score counts */
    bool calibrate = false;
    bool intrusion = false;
    bool enroll_only = false;
    bool merge_tail = false;
    bool features = false;    /* --calibrate: each P2 comparison's measures too */
    bool check_scale = false; /* --calibrate, --refit: exit 1 when the scale is off */
    vuroprints::PressSettings presses;
};

struct Counters {
    int creations = 0, creation_failures = 0, enrollments = 0, enroll_failures = 0;
    int merges = 0, merge_failures = 0;
    int enroll_presses = 0, most_enroll_presses = 0; /* presses the enrollments took */
    double create_ms = 0, compare_ms = 0;
    long compares = 0;
};

double now_ms()
{
    using namespace std::chrono;
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

int model_code(int pid)
{
    return pid == 0x2547 ? 5 : pid == 0x2548 ? 3 : 1;
}

/* One press -> template (cleared when the library makes none); `where`
 * receives where the press put the window on the finger. */
bool make_template(vuroprints::FingerBank &bank, int pid, int finger, int press,
                   vuroprints::PressKind kind, Tpl &tpl, Counters &c, Window *where = nullptr)
{
    const vuroprints::SensorGeometry *g = vuroprints::sensor_geometry(pid);
    vuroprints::Impression imp = bank.press(pid, finger, press, kind);
    if (where)
        *where = window_of(imp);
    std::vector<uint16_t> img = vuroprints::driver_view(imp);
    tpl.assign(PV_TEMPLATE_SIZE, 0);
    int count[PV_COUNT_ENTRIES] = {};
    double t0 = now_ms();
    short r;
    if (g->image_bits > 8) {
        std::vector<unsigned char> scratch(img.size());
        r = Plenvo_CreateTemplate16(img.data(), scratch.data(), g->width, g->height, tpl.data(),
                                    count);
    } else {
        std::vector<unsigned char> img8(img.begin(), img.end());
        r = Plenvo_CreateTemplate(img8.data(), g->width, g->height, tpl.data(), count);
    }
    c.create_ms += now_ms() - t0;
    c.creations++;
    if (r != 1) {
        c.creation_failures++;
        std::fill(tpl.begin(), tpl.end(), 0);
    }
    return r == 1;
}

/* The presses an enrollment made, to tell afterwards which of them the
 * template holds (the library stores no near-duplicate, and a full template
 * gives a capture up for a better one). */
struct PressLog {
    std::vector<std::vector<std::uint8_t>> bits; /* each press's ridge map */
    std::vector<Window> windows;

    void add(const Tpl &tpl, const Window &w)
    {
        pv::Template t;
        if (!pv::decode(tpl.data(), t) || t.subs.empty())
            return;
        bits.push_back(t.subs.front().bits);
        windows.push_back(w);
    }
    /* Whether the template holds the capture of press i. */
    bool holds(std::size_t i, const Tpl &tpl) const
    {
        pv::Template t;
        if (tpl.empty() || i >= bits.size() || !pv::decode(tpl.data(), t))
            return false;
        for (const pv::Sub &s : t.subs)
            if (s.bits == bits[i])
                return true;
        return false;
    }
    /* Windows of the presses whose captures the template holds. */
    std::vector<Window> held_by(const Tpl &tpl) const
    {
        std::vector<Window> held;
        pv::Template t;
        if (tpl.empty() || !pv::decode(tpl.data(), t))
            return held;
        for (const pv::Sub &s : t.subs)
            for (std::size_t i = 0; i < bits.size(); i++)
                if (bits[i] == s.bits) {
                    held.push_back(windows[i]);
                    break;
                }
        return held;
    }
};

/* The driver's enrollment: slot 0 accepted as it is, every later capture
 * merged into what is there; after a failure the next capture is merged into
 * the same base, as the driver does; ten merge failures in a row end it. */
struct DriverEnrollment {
    Tpl merged, base;
    int accepted = 0, errors = 0;

    bool ended() const { return errors >= kMergeErrorLimit; }
    /* One capture offered; true when it was accepted. */
    bool offer(const Tpl &fresh, Counters &c)
    {
        if (accepted == 0) {
            merged = fresh;
            accepted = 1;
            return true;
        }
        if (errors == 0)
            base = merged;
        Tpl next(PV_TEMPLATE_SIZE, 0), capture = fresh;
        unsigned short n, w, h;
        c.merges++;
        if (Plenvo_MergeFeature(base.data(), capture.data(), next.data(), &n, &w, &h) == 0) {
            merged = next;
            accepted++;
            errors = 0;
            return true;
        }
        c.merge_failures++;
        errors++;
        return false;
    }
    /* The finger's own presses from `press` on until `want` are accepted or
     * the enrollment ends; returns the next press index. */
    int run(vuroprints::FingerBank &bank, int pid, int finger, int press, int want, Counters &c,
            PressLog *log = nullptr)
    {
        Tpl fresh;
        for (; press < kMaxEnrollPresses && accepted < want && !ended(); press++) {
            Window w;
            if (!make_template(bank, pid, finger, press, vuroprints::PressKind::Enroll, fresh, c,
                               &w))
                continue;
            if (log)
                log->add(fresh, w);
            offer(fresh, c);
        }
        return press;
    }
};

/* An enrolled finger: its template (empty when the enrollment failed) and the
 * windows of the captures the template holds (those accepted before a
 * failure, for a failed one). */
struct Enrolled {
    Tpl tpl;
    std::vector<Window> windows;
    bool restarted = false; /* the template no longer holds the first capture */
};

void enroll(vuroprints::FingerBank &bank, int pid, int finger, Enrolled &out, Counters &c)
{
    DriverEnrollment e;
    PressLog log;
    int presses = e.run(bank, pid, finger, 0, kEnrollCaptures, c, &log);
    c.enrollments++;
    c.enroll_presses += presses;
    c.most_enroll_presses = std::max(c.most_enroll_presses, presses);
    out.windows = log.held_by(e.merged);
    out.restarted = !log.bits.empty() && !log.holds(0, e.merged);
    if (e.accepted < kEnrollCaptures) {
        c.enroll_failures++;
        out.tpl.clear();
        return;
    }
    out.tpl = e.merged;
}

/* Similarity of a fresh template against a stored one: the library's score, or
 * in calibration mode the raw similarity the score is made from; then `found`
 * receives the matcher's measures at the pose. */
double similarity(const Tpl &stored, const Tpl &fresh, bool raw, Counters &c,
                  pv::MatchResult *found = nullptr)
{
    if (found)
        *found = pv::MatchResult{};
    if (stored.empty())
        return 0;
    double t0 = now_ms();
    double v;
    if (!raw) {
        v = Plenvo_MatchScore(const_cast<unsigned char *>(stored.data()),
                              const_cast<unsigned char *>(fresh.data()));
    } else {
        pv::Template ts, tf;
        v = 0;
        if (pv::decode(stored.data(), ts) && pv::decode(fresh.data(), tf)) {
            pv::Probe p(tf.subs.front(), tf.geo);
            pv::MatchResult r = pv::match(ts, p);
            v = r.raw;
            if (found)
                *found = r;
        }
    }
    c.compare_ms += now_ms() - t0;
    c.compares++;
    return v;
}

/* A genuine P2 comparison: the probe's coverage by the enrollment and its score. */
struct GenuineProbe {
    int finger, press;
    double coverage, score;
    bool enrolled;      /* false: the finger's enrollment failed */
    double best_single; /* the largest share of the probe one held capture covers */
};

struct Lists {
    std::vector<double> gen, imp;
    std::vector<GenuineProbe> probes; /* P2 only, in the order of gen */
    /* The highest impostor comparison of P2: probe finger and press, and the
     * finger whose template it was scored against. */
    double top = -1;
    int top_probe_finger = -1, top_press = -1, top_template_finger = -1;
};

Lists protocol1(vuroprints::FingerBank &bank, int pid, const Options &o, Counters &c)
{
    std::vector<std::vector<Tpl>> t(o.p1_fingers, std::vector<Tpl>(kP1Captures));
    for (int f = 0; f < o.p1_fingers; f++)
        for (int i = 0; i < kP1Captures; i++)
            make_template(bank, pid, f, kP1PressBase + i, vuroprints::PressKind::Probe, t[f][i], c);
    Lists l;
    for (int f = 0; f < o.p1_fingers; f++)
        for (int i = 0; i < kP1Captures; i++)
            for (int j = i + 1; j < kP1Captures; j++)
                l.gen.push_back(similarity(t[f][i], t[f][j], o.calibrate, c));
    for (int f = 0; f < o.p1_fingers; f++)
        for (int g = f + 1; g < o.p1_fingers; g++)
            l.imp.push_back(similarity(t[f][0], t[g][0], o.calibrate, c));
    return l;
}

Lists protocol2(vuroprints::FingerBank &bank, int pid, const Options &o, Counters &c,
                FILE *features = nullptr)
{
    const vuroprints::SensorGeometry *geo = vuroprints::sensor_geometry(pid);
    std::vector<Enrolled> enrolled(o.fingers);
    for (int f = 0; f < o.fingers; f++)
        enroll(bank, pid, f, enrolled[f], c);
    Lists l;
    Tpl probe;
    for (int g = 0; g < o.fingers; g++)
        for (int p = 0; p < o.probes; p++) {
            Window where;
            make_template(bank, pid, g, p, vuroprints::PressKind::Probe, probe, c, &where);
            double single = 0;
            double cov = coverage(*bank.master(g), geo->width, geo->height, where,
                                  enrolled[g].windows, &single);
            /* One identification-like scan per probe: the fresh template stays. */
            for (int f = 0; f < o.fingers; f++) {
                pv::MatchResult r;
                double s = similarity(enrolled[f].tpl, probe, o.calibrate, c, &r);
                if (features && r.sub >= 0)
                    std::fprintf(
                        features,
                        "%d %d %d %d %.4f %.4f %.4f %.4f %.4f %.4f %.4f %.4f %d %d %d %.3f\n",
                        f == g, g, p, f, f == g ? cov : -1.0, r.raw, r.ncc, r.overlap, r.agreement,
                        r.sidelobe, r.rest_ncc, r.rest_overlap, r.probe_minutiae, r.stored_minutiae,
                        r.paired_minutiae, r.chance_pairs);
                if (f != g && s > l.top) {
                    l.top = s;
                    l.top_probe_finger = g;
                    l.top_press = p;
                    l.top_template_finger = f;
                }
                (f == g ? l.gen : l.imp).push_back(s);
                if (f == g)
                    l.probes.push_back({g, p, cov, s, !enrolled[g].tpl.empty(), single});
            }
        }
    return l;
}

void enroll_only(vuroprints::FingerBank &bank, int pid, const Options &o, Counters &c)
{
    std::printf("0x%04x: failed enrollments:", pid);
    int restarted = 0;
    for (int f = 0; f < o.fingers; f++) {
        Enrolled e;
        int before = c.enroll_failures;
        enroll(bank, pid, f, e, c);
        restarted += e.restarted ? 1 : 0;
        if (c.enroll_failures > before)
            std::printf(" %d (%zu held)", f, e.windows.size());
    }
    std::printf("\n  restarted (first capture dropped): %d of %d enrollments\n", restarted,
                o.fingers);
}

/* Would an enrollment take in another finger? For each finger, after 1, 3, 6
 * and 9 accepted captures: ten presses of the next finger in a row, and three
 * presses of it followed by the finger's own presses until the enrollment
 * ends. Intrusions: a template that ends up holding captures of both fingers,
 * or one of the three stray presses. A template that holds only the other
 * finger is a restart (the library drops a lone first capture for presses
 * that link with each other), counted apart. */
void intrusion(vuroprints::FingerBank &bank, int pid, const Options &o, Counters &c)
{
    constexpr int kStrayPresses = 3;
    for (int k : {1, 3, 6, 9}) {
        int mixed = 0, restarted = 0, held = 0, tried = 0;
        std::size_t restarted_from = 0; /* the most own captures a restarted template held */
        std::string which;              /* the fingers whose templates took the other in */
        for (int f = 0; f < o.fingers; f++) {
            /* Each case is an enrollment of its own from the first press on:
             * the library remembers the presses refused while an enrollment
             * holds one capture, and two cases from the same first capture
             * must not share them. */
            DriverEnrollment ten, stray;
            PressLog own;
            Plenvo_Init(model_code(pid));
            int next_press = ten.run(bank, pid, f, 0, k, c, &own);
            if (ten.accepted < k)
                continue;
            tried++;
            /* Fewer than k when a press the merge accepted was not stored (a
             * near-duplicate) or a restart on the finger's own presses dropped
             * some: only such a template can still restart. */
            std::size_t own_held = own.held_by(ten.merged).size();
            int other = (f + 1) % o.fingers;
            PressLog others, strays;
            std::vector<Tpl> intruder;
            Tpl fresh;
            for (int i = 0; i < kMergeErrorLimit; i++) {
                Window w;
                if (!make_template(bank, pid, other, kIntruderPressBase + i,
                                   vuroprints::PressKind::Enroll, fresh, c, &w))
                    continue;
                others.add(fresh, w);
                if (intruder.size() < std::size_t(kStrayPresses))
                    strays.add(fresh, w);
                intruder.push_back(fresh);
                ten.offer(fresh, c);
            }
            bool holds_own = !own.held_by(ten.merged).empty(),
                 holds_other = !others.held_by(ten.merged).empty();
            mixed += holds_own && holds_other ? 1 : 0;
            if (holds_own && holds_other)
                which += " " + std::to_string(f) + " (ten)";
            if (!holds_own && holds_other) {
                restarted++;
                restarted_from = std::max(restarted_from, own_held);
            }
            Plenvo_Init(model_code(pid));
            stray.run(bank, pid, f, 0, k, c);
            for (std::size_t i = 0; i < intruder.size() && i < std::size_t(kStrayPresses); i++)
                stray.offer(intruder[i], c);
            stray.run(bank, pid, f, next_press, kEnrollCaptures, c);
            bool took_stray = !strays.held_by(stray.merged).empty();
            held += took_stray ? 1 : 0;
            if (took_stray)
                which += " " + std::to_string(f) + " (stray)";
        }
        std::printf("0x%04x: after %d accepted captures: intrusions: %d of %d templates hold "
                    "both fingers after %d presses of another, %d of %d hold one of %d stray "
                    "presses of it\n",
                    pid, k, mixed, tried, kMergeErrorLimit, held, tried, kStrayPresses);
        if (!which.empty())
            std::printf("0x%04x: after %d accepted captures: taken in by finger%s\n", pid, k,
                        which.c_str());
        std::printf("0x%04x: after %d accepted captures: %d of %d restarted on the other finger "
                    "(the template holds only that finger)",
                    pid, k, restarted, tried);
        if (restarted > 0)
            std::printf("; each had held at most %zu of its own captures", restarted_from);
        std::printf("\n");
    }
}

/* Each genuine P2 probe: where the enrollment left it and what it scored
 * (the raw similarity with --calibrate). */
bool write_probe_table(const std::string &path, int pid, unsigned long seed, const Lists &l)
{
    FILE *f = std::fopen(path.c_str(), "w");
    if (!f)
        return false;
    std::fprintf(f, "# pv_accuracy P2 0x%04x seed %lu: genuine probes\n", pid, seed);
    std::fprintf(f, "# finger press coverage score enrolled best_single\n");
    for (const GenuineProbe &g : l.probes)
        std::fprintf(f, "%d %d %.4f %g %d %.4f\n", g.finger, g.press, g.coverage, g.score,
                     g.enrolled ? 1 : 0, g.best_single);
    return std::fclose(f) == 0;
}

/* FNMR at the threshold by how much of the probe the enrollment covered: how
 * far the matcher is from what the enrollment allows. Probes of failed
 * enrollments (no template) are counted apart. */
void print_coverage(const Lists &l)
{
    int probes[kCoverageBands] = {}, missed[kCoverageBands] = {}, failed = 0, enrolled = 0;
    for (const GenuineProbe &g : l.probes) {
        if (!g.enrolled) {
            failed++;
            continue;
        }
        enrolled++;
        int b = coverage_band(g.coverage);
        probes[b]++;
        missed[b] += g.score < kThreshold ? 1 : 0;
    }
    auto pct = [](int n, int of) { return of ? 100.0 * n / of : 0.0; };
    std::printf("  FNMR at %d by coverage (share of the probe's finger area in the enrolled "
                "captures):\n",
                kThreshold);
    for (int b = 0; b < kCoverageBands; b++)
        std::printf("    %-8s %4d of %4d probes missed (%.1f %%)\n", coverage_band_name(b),
                    missed[b], probes[b], pct(missed[b], probes[b]));
    std::printf("    failed enrollment: %d probes\n", failed);
    int high = probes[2] + probes[3], high_missed = missed[2] + missed[3];
    std::printf("  coverage below 0.5: %.2f %% of the probes of enrolled fingers; FNMR at %d "
                "with coverage >= 0.7: %.3f %% (%d of %d)\n",
                pct(probes[0], enrolled), kThreshold, pct(high_missed, high), high_missed, high);
}

/* Prints the rates of one protocol, writes its score counts and histogram
 * ("<base>.txt", "<base>.svg") and returns the counts for the DET plot. */
pv::ScoreCounts print_rates(const char *name, int pid, const Lists &l, const std::string &base,
                            const std::string &probes_path = "", unsigned long seed = 0)
{
    pv::Rates r = pv::compute_rates(l.gen, l.imp, kThreshold);
    double imp_max = 0;
    for (double s : l.imp)
        imp_max = std::max(imp_max, s);
    std::printf("%s 0x%04x: %zu genuine, %zu impostor\n", name, pid, l.gen.size(), l.imp.size());
    std::printf("  EER %.3f %% [%.3f, %.3f]  FMR100 %.3f %%  FMR1000 %.3f %%  FMR10000 %.3f %%  "
                "ZeroFMR %.3f %%\n",
                100 * r.eer, 100 * r.eer_low, 100 * r.eer_high, 100 * r.fmr100, 100 * r.fmr1000,
                100 * r.fmr10000, 100 * r.zero_fmr);
    std::printf("  at %d: FMR %.6f %% (%ld impostor scores >= %d, highest %.0f)  FNMR %.3f %%\n",
                kThreshold, 100 * r.fmr_at, long(std::lround(r.fmr_at * l.imp.size())), kThreshold,
                imp_max, 100 * r.fnmr_at);
    if (l.top_probe_finger >= 0)
        std::printf("  highest impostor: probe press %d of finger %d against the template of "
                    "finger %d\n",
                    l.top_press, l.top_probe_finger, l.top_template_finger);
    if (!l.probes.empty()) {
        print_coverage(l);
        if (!write_probe_table(probes_path, pid, seed, l))
            std::printf("  (could not write %s)\n", probes_path.c_str());
        else
            std::printf("  probes: %s\n", probes_path.c_str());
    }
    pv::ScoreCounts counts = pv::count_scores(l.gen, l.imp);
    char title[32];
    std::snprintf(title, sizeof title, "%s 0x%04x", name, pid);
    if (!pv::write_score_counts(base + ".txt", counts) ||
        !pv::write_histogram_svg(base + ".svg", title, counts, kThreshold))
        std::printf("  (could not write %s.svg / .txt)\n", base.c_str());
    else
        std::printf("  histogram: %s.svg (counts per score: %s.txt)\n", base.c_str(), base.c_str());
    return counts;
}

const char kP1Label[] = "P1 (8 captures, pairs)";
const char kP2Label[] = "P2 (enroll 10, then verify)";

/* The DET plot of one model from the counts of both protocols. */
void write_det(int pid, const std::string &dir, const pv::ScoreCounts &p1,
               const pv::ScoreCounts &p2)
{
    char name[64], title[64];
    std::snprintf(name, sizeof name, "/det_%04x.svg", pid);
    std::snprintf(title, sizeof title, "DET 0x%04x: FNMR against FMR", pid);
    if (pv::write_det_svg(dir + name, title, {{kP1Label, p1}, {kP2Label, p2}}, kThreshold))
        std::printf("  DET curves: %s%s\n", dir.c_str(), name);
    else
        std::printf("  (could not write %s%s)\n", dir.c_str(), name);
}

/* Whether the scale lies within the tolerance of the fit; `both_ways`
 * false: whether it is at most that much more generous than the fit. */
bool scale_holds(double drift, bool both_ways)
{
    return std::isfinite(drift) && (both_ways ? std::fabs(drift) : drift) <= kScaleTolerance;
}

/* --check-scale's exit code. */
int scale_verdict(bool off)
{
    if (!off)
        return 0;
    std::printf("the library's score scale is more than %.1f points off the fit: fit it again "
                "(--calibrate on seeds 7, 9 and 11, --refit of the three, the constants "
                "into algorithm/pv_calib.cpp)\n",
                kScaleTolerance);
    return 1;
}

/* --plot DIR: draws the plots again from the counts files of an earlier run. */
int replot(const Options &o)
{
    for (int pid : o.models) {
        pv::ScoreCounts counts[2];
        for (int p = 0; p < 2; p++) {
            char base[64], title[32];
            std::snprintf(base, sizeof base, "/p%d_%04x", p + 1, pid);
            std::snprintf(title, sizeof title, "P%d 0x%04x", p + 1, pid);
            if (!pv::read_score_counts(o.plot + base + ".txt", &counts[p])) {
                std::fprintf(stderr, "cannot read %s%s.txt\n", o.plot.c_str(), base);
                return 1;
            }
            pv::write_histogram_svg(o.plot + base + ".svg", title, counts[p], kThreshold);
        }
        write_det(pid, o.plot, counts[0], counts[1]);
    }
    return 0;
}

/* The raw similarities of a calibration run, one per line: "g value" for a
 * genuine comparison, "i value" for an impostor one. */
bool read_raw(const std::string &path, Lists &l)
{
    FILE *f = std::fopen(path.c_str(), "r");
    if (!f)
        return false;
    char kind;
    double v;
    while (std::fscanf(f, " %c %lf", &kind, &v) == 2)
        (kind == 'g' ? l.gen : l.imp).push_back(v);
    std::fclose(f);
    return !l.imp.empty();
}

bool write_raw(const std::string &path, const Lists &l)
{
    FILE *f = std::fopen(path.c_str(), "w");
    if (!f)
        return false;
    for (double v : l.gen)
        std::fprintf(f, "g %.6f\n", v);
    for (double v : l.imp)
        std::fprintf(f, "i %.6f\n", v);
    return std::fclose(f) == 0;
}

/* The lowest raw similarity that the library's own scale scores 46 or more
 * (the score is rounded: its unrounded value there is 45.5). */
double library_raw_46(int pid)
{
    const vuroprints::SensorGeometry *g = vuroprints::sensor_geometry(pid);
    return pv::score_raw(pv::Geometry{g->width, g->height}, kThreshold);
}

/* The scale's fit of these impostors: log10 FMR = a - b raw by least squares
 * on the tail (intercept in *least_squares), then raised to its upper
 * confidence limits. False when there are too few to fit. */
bool fit_scale(const std::vector<double> &impostor, double &a, double &b,
               double *least_squares = nullptr)
{
    if (!pv::fit_impostor_tail(impostor, kTailShare, a, b))
        return false;
    if (least_squares)
        *least_squares = a;
    a = pv::bounded_intercept(impostor, kTailShare, a, b);
    return true;
}

/* Prints the fit of the impostor tail and returns how many score points the
 * library's scale lies above it at 46 (more generous: positive), or NAN when
 * there was too little to fit. */
double print_calibration(int pid, const Lists &l, const std::string &raw_path)
{
    if (!raw_path.empty() && !write_raw(raw_path, l))
        std::printf("  (could not write %s)\n", raw_path.c_str());
    const vuroprints::SensorGeometry *g = vuroprints::sensor_geometry(pid);
    double a = 0, b = 0, fitted = 0;
    if (!fit_scale(l.imp, a, b, &fitted)) {
        std::printf("0x%04x: too few impostor comparisons to fit\n", pid);
        return NAN;
    }
    std::printf("0x%04x: {%d, %d, %.4ff, %.4ff}, /* log10 FMR = a - b raw; raw at score 46: "
                "%.4f */\n",
                pid, g->width, g->height, a, b, (4.6 + a) / b);
    std::printf("  least-squares intercept %.4f, raised %.4f to the upper limits of the tail\n",
                fitted, a - fitted);
    pv::Rates r = pv::compute_rates(l.gen, l.imp, (4.6 + a) / b);
    std::printf("  raw genuine/impostor: FNMR at the score-46 raw %.3f %%, EER %.3f %%\n",
                100 * r.fnmr_at, 100 * r.eer);
    /* Both at the rounding edge of 46: this fit's unrounded 45.5. */
    double lib = library_raw_46(pid);
    double drift = 10 * (0.1 * (kThreshold - 0.5) + a - b * lib);
    std::printf("  the library's scale scores 46 from raw %.4f: %.2f points %s than this fit\n",
                lib, std::fabs(drift), drift >= 0 ? "more generous" : "stricter");
    return drift;
}

/* The raw similarity that a fit of these impostors alone scores 46 (NAN:
 * too few to fit). */
double fit_raw_46(const std::vector<double> &impostor)
{
    double a = 0, b = 0;
    return fit_scale(impostor, a, b) ? (4.6 + a) / b : NAN;
}

/* --merge-tail: what the merge bars let in. Each finger's enrollment is cut
 * after 1, 3, 6 and 9 accepted captures; presses of the next kTailFingers
 * fingers (kTailPresses each) and of the finger itself are scored on the cut
 * template by raw similarity, as the merge scores them. The impostor tail of
 * each size is fitted as the score scale is; printed per size: the raw
 * similarity another finger's press reaches with a chance of 1e-3, 1e-4
 * and 1e-5, the library's merge bar and its chance, and the share of the
 * finger's own presses each would refuse. The similarities are written to
 * DIR/merge_<model>.txt ("size g|i value"). */
constexpr int kTailSizes[] = {1, 3, 6, 9};
constexpr int kTailFingers = 100;
constexpr int kTailPresses = 2;
constexpr int kTailOwnPresses = 4;

struct SizeTail {
    std::vector<double> gen, imp;
};

double refused_share(const std::vector<double> &gen, double bar)
{
    std::size_t n = 0;
    for (double v : gen)
        n += v < bar ? 1 : 0;
    return gen.empty() ? 0 : 100.0 * double(n) / double(gen.size());
}

void print_merge_tail(int pid, int size, const SizeTail &t)
{
    const vuroprints::SensorGeometry *g = vuroprints::sensor_geometry(pid);
    double a = 0, b = 0, top = 0;
    for (double v : t.imp)
        top = std::max(top, v);
    if (!fit_scale(t.imp, a, b)) {
        std::printf("0x%04x: %d captures: too few impostor comparisons to fit\n", pid, size);
        return;
    }
    std::printf("0x%04x: %d captures: %zu own / %zu other presses, highest other %.4f, "
                "log10 chance = %.4f - %.4f raw\n",
                pid, size, t.gen.size(), t.imp.size(), top, a, b);
    for (int e = 3; e <= 5; e++) {
        double bar = (a + e) / b;
        std::printf("    chance 1e-%d per press: raw %.4f, refuses %.1f %% of own presses\n", e,
                    bar, refused_share(t.gen, bar));
    }
    double lib = pv::merge_bar(pv::Geometry{g->width, g->height});
    std::printf("    the library's bar: raw %.4f, chance %.1e, refuses %.1f %% of own presses\n",
                lib, std::pow(10.0, a - b * lib), refused_share(t.gen, lib));
}

/* The similarities of --merge-tail, one per line: "size g value" for a press
 * of the finger itself, "size i value" for one of another finger. */
bool write_merge_tail(const std::string &path, const std::vector<SizeTail> &tails)
{
    FILE *f = std::fopen(path.c_str(), "w");
    if (!f)
        return false;
    for (std::size_t k = 0; k < tails.size(); k++) {
        for (double v : tails[k].gen)
            std::fprintf(f, "%d g %.6f\n", kTailSizes[k], v);
        for (double v : tails[k].imp)
            std::fprintf(f, "%d i %.6f\n", kTailSizes[k], v);
    }
    return std::fclose(f) == 0;
}

int merge_tail(vuroprints::FingerBank &bank, int pid, const Options &o, Counters &c)
{
    std::vector<std::vector<Tpl>> presses(o.fingers);
    Tpl fresh;
    for (int f = 0; f < o.fingers; f++)
        for (int i = 0; i < std::max(kTailPresses, kTailOwnPresses); i++)
            if (make_template(bank, pid, f, kIntruderPressBase + i, vuroprints::PressKind::Enroll,
                              fresh, c))
                presses[f].push_back(fresh);
    const int sizes = int(std::size(kTailSizes));
    std::vector<SizeTail> tails(sizes);
    for (int f = 0; f < o.fingers; f++) {
        Plenvo_Init(model_code(pid));
        DriverEnrollment e;
        int press = 0;
        for (int k = 0; k < sizes; k++) {
            press = e.run(bank, pid, f, press, kTailSizes[k], c);
            if (e.accepted < kTailSizes[k])
                break;
            for (int i = 0; i < int(presses[f].size()) && i < kTailOwnPresses; i++)
                tails[k].gen.push_back(similarity(e.merged, presses[f][i], true, c));
            for (int d = 1; d <= kTailFingers && d < o.fingers; d++) {
                const std::vector<Tpl> &other = presses[(f + d) % o.fingers];
                for (int i = 0; i < int(other.size()) && i < kTailPresses; i++)
                    tails[k].imp.push_back(similarity(e.merged, other[i], true, c));
            }
        }
    }
    for (int k = 0; k < sizes; k++)
        print_merge_tail(pid, kTailSizes[k], tails[k]);
    char name[64];
    std::snprintf(name, sizeof name, "/merge_%04x.txt", pid);
    if (!write_merge_tail(o.out + name, tails)) {
        std::fprintf(stderr, "cannot write %s%s\n", o.out.c_str(), name);
        return 1;
    }
    return 0;
}

/* --refit: fits the raw similarities of earlier calibration runs of one
 * model again. Given runs on several seeds, it fits each seed on its own and
 * takes the strictest fit (the highest raw at 46): seeds differ, one seed's
 * fit of 0x2549 came out 2.5 points stricter than another's, and a stranger
 * that one seed's impostors did not show must not get a looser scale. The
 * fit of all of them pooled is printed beside it: with more comparisons the
 * raise to the confidence limits shrinks, so it comes out looser. */
int refit(const Options &o)
{
    std::vector<Lists> runs(o.refit.size());
    std::vector<double> pooled;
    std::size_t strictest = 0;
    std::vector<double> raw46(runs.size());
    for (std::size_t i = 0; i < runs.size(); i++) {
        if (!read_raw(o.refit[i], runs[i])) {
            std::fprintf(stderr, "cannot read %s\n", o.refit[i].c_str());
            return 1;
        }
        raw46[i] = fit_raw_46(runs[i].imp);
        if (std::isnan(raw46[strictest]) || raw46[i] > raw46[strictest])
            strictest = i; /* a fit beats too few to fit */
        pooled.insert(pooled.end(), runs[i].imp.begin(), runs[i].imp.end());
    }
    if (runs.size() > 1) {
        for (std::size_t i = 0; i < runs.size(); i++)
            std::printf("  %s: raw at score 46 %.4f%s\n", o.refit[i].c_str(), raw46[i],
                        i == strictest ? " (strictest: fitted below)" : "");
        std::printf("  all %zu pooled: raw at score 46 %.4f\n", runs.size(), fit_raw_46(pooled));
    }
    bool off = !scale_holds(print_calibration(o.models.front(), runs[strictest], ""), true);
    return o.check_scale ? scale_verdict(off) : 0;
}

bool parse(int argc, char **argv, Options &o)
{
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        const char *v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (a == "--calibrate" || a == "--intrusion" || a == "--enroll-only" || a == "--features" ||
            a == "--check-scale" || a == "--merge-tail") {
            (a == "--calibrate"     ? o.calibrate
             : a == "--intrusion"   ? o.intrusion
             : a == "--features"    ? o.features
             : a == "--check-scale" ? o.check_scale
             : a == "--merge-tail"  ? o.merge_tail
                                    : o.enroll_only) = true;
            continue;
        }
        if (!v)
            return false;
        i++;
        if (a == "--model")
            o.models = std::string(v) == "all" ? std::vector<int>{0x2549, 0x2548, 0x2547}
                                               : std::vector<int>{int(std::strtol(v, nullptr, 16))};
        else if (a == "--fingers")
            o.fingers = std::atoi(v);
        else if (a == "--probes")
            o.probes = std::atoi(v);
        else if (a == "--p1-fingers")
            o.p1_fingers = std::atoi(v);
        else if (a == "--seed")
            o.seed = std::strtoul(v, nullptr, 10);
        else if (a == "--out")
            o.out = v;
        else if (a == "--refit")
            o.refit.push_back(v);
        else if (a == "--plot")
            o.plot = v;
        else if (a == "--enroll-spread") {
            vuroprints::Placement &e = o.presses.enroll;
            if (std::sscanf(v, "%lf,%lf,%lf", &e.shift_x_mm, &e.shift_y_mm, &e.rotation_deg) != 3)
                return false;
        } else
            return false;
    }
    for (int pid : o.models)
        if (!vuroprints::sensor_geometry(pid))
            return false;
    if (!o.refit.empty() && o.models.size() != 1)
        return false; /* a raw file belongs to one model */
    if (o.features && !o.calibrate)
        return false; /* the measures come with the raw similarities */
    if (o.check_scale && !o.calibrate && o.refit.empty())
        return false; /* the check is against a fit */
    return o.fingers >= 2 && o.probes >= 1 && o.p1_fingers >= 2;
}

} // namespace

int main(int argc, char **argv)
{
    Options o;
    if (!parse(argc, argv, o)) {
        std::fprintf(stderr, "usage: pv_accuracy [--model 2549|2548|2547|all] [--fingers N] "
                             "[--probes P] [--p1-fingers N1] [--seed S] [--out DIR] "
                             "[--calibrate [--features] [--check-scale]] [--intrusion] "
                             "[--merge-tail] [--enroll-only] "
                             "[--enroll-spread X,Y,DEG] [--refit FILE [--refit FILE ...]] "
                             "[--plot DIR]\n");
        return 2;
    }
    if (!o.plot.empty())
        return replot(o);
    if (!o.refit.empty())
        return refit(o);
    bool scale_off = false;
    for (int pid : o.models) {
        vuroprints::FingerBank bank(o.seed, o.presses);
        Plenvo_Init(model_code(pid));
        Counters c;
        if (o.intrusion) {
            intrusion(bank, pid, o, c);
            continue;
        }
        if (o.merge_tail) {
            if (merge_tail(bank, pid, o, c))
                return 1;
            continue;
        }
        if (o.enroll_only) {
            enroll_only(bank, pid, o, c);
        } else if (o.calibrate) {
            FILE *features = nullptr;
            if (o.features) {
                char name[64];
                std::snprintf(name, sizeof name, "/features_%04x.txt", pid);
                features = std::fopen((o.out + name).c_str(), "w");
                if (!features) {
                    std::fprintf(stderr, "cannot write %s%s\n", o.out.c_str(), name);
                    return 1;
                }
                std::fprintf(features,
                             "# pv_accuracy P2 0x%04x seed %lu: comparisons that reached "
                             "a pose\n# genuine probe_finger press template_finger "
                             "coverage raw ncc overlap agreement sidelobe rest_ncc "
                             "rest_overlap probe_minutiae stored_minutiae paired_minutiae "
                             "chance_pairs\n",
                             pid, o.seed);
            }
            Lists p2 = protocol2(bank, pid, o, c, features);
            if (features && std::fclose(features) != 0) {
                std::fprintf(stderr, "cannot write the features of 0x%04x\n", pid);
                return 1;
            }
            char name[64];
            std::snprintf(name, sizeof name, "/raw_%04x.txt", pid);
            if (!scale_holds(print_calibration(pid, p2, o.out + name), false))
                scale_off = true;
            std::snprintf(name, sizeof name, "/probes_p2_%04x.txt", pid);
            if (!write_probe_table(o.out + name, pid, o.seed, p2))
                std::printf("  (could not write %s%s)\n", o.out.c_str(), name);
        } else {
            Lists p2 = protocol2(bank, pid, o, c);
            Lists p1 = protocol1(bank, pid, o, c);
            char name[64], probes[64];
            std::snprintf(name, sizeof name, "/p1_%04x", pid);
            pv::ScoreCounts c1 = print_rates("P1", pid, p1, o.out + name);
            std::snprintf(name, sizeof name, "/p2_%04x", pid);
            std::snprintf(probes, sizeof probes, "/probes_p2_%04x.txt", pid);
            pv::ScoreCounts c2 = print_rates("P2", pid, p2, o.out + name, o.out + probes, o.seed);
            write_det(pid, o.out, c1, c2);
        }
        std::printf("  failure to enroll %.2f %% (%d of %d); merges %d, failed %d; "
                    "creation failures %d of %d\n",
                    100.0 * c.enroll_failures / std::max(1, c.enrollments), c.enroll_failures,
                    c.enrollments, c.merges, c.merge_failures, c.creation_failures, c.creations);
        if (c.enrollments > 0)
            std::printf("  presses per enrollment: mean %.1f, most %d\n",
                        double(c.enroll_presses) / c.enrollments, c.most_enroll_presses);
        std::printf("  mean create %.2f ms, mean comparison %.2f ms\n",
                    c.create_ms / std::max(1, c.creations),
                    c.compare_ms / std::max(1L, c.compares));
        std::fflush(stdout);
    }
    return o.check_scale ? scale_verdict(scale_off) : 0;
}
