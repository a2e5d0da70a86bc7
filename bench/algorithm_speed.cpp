/*
 * Speed of libPVAlgDll on one core: template creation, one comparison against
 * an enrolled (ten-capture) template (a clear match, and a near miss), and an
 * identification scan over ten enrolled fingers, per sensor model. Images are
 * simulated impressions.
 */
#include <benchmark/benchmark.h>

#include <map>
#include <vector>

#include "PVAlgDll.h"
#include "vuroprints/prints.h"

namespace
{

using Tpl = std::vector<unsigned char>;

constexpr int kEnrolledCaptures = 10;

int model_code(int pid)
{
    return pid == 0x2547 ? 5 : pid == 0x2548 ? 3 : 1;
}

vuroprints::FingerBank &bank()
{
    static vuroprints::FingerBank b(1);
    return b;
}

short create(int pid, const std::vector<uint16_t> &img, Tpl &out)
{
    const vuroprints::SensorGeometry *g = vuroprints::sensor_geometry(pid);
    static std::vector<unsigned char> img8, scratch;
    int count[PV_COUNT_ENTRIES];
    out.assign(PV_TEMPLATE_SIZE, 0);
    if (g->image_bits > 8) {
        scratch.resize(img.size());
        return Plenvo_CreateTemplate16(const_cast<uint16_t *>(img.data()), scratch.data(), g->width,
                                       g->height, out.data(), count);
    }
    img8.assign(img.begin(), img.end());
    return Plenvo_CreateTemplate(img8.data(), g->width, g->height, out.data(), count);
}

/* An enrolled template of a finger: captures merged until ten are in. */
const Tpl &enrolled(int pid, int finger)
{
    static std::map<std::pair<int, int>, Tpl> cache;
    auto key = std::make_pair(pid, finger);
    auto it = cache.find(key);
    if (it != cache.end())
        return it->second;
    Plenvo_Init(model_code(pid));
    Tpl acc, fresh, out(PV_TEMPLATE_SIZE);
    int captures = 0;
    for (int press = 0; press < 200 && captures < kEnrolledCaptures; press++) {
        if (create(pid, bank().make_image(pid, finger, press, vuroprints::PressKind::Enroll),
                   fresh) != 1)
            continue;
        unsigned short n, w, h;
        if (captures == 0) {
            acc = fresh;
        } else if (Plenvo_MergeFeature(acc.data(), fresh.data(), out.data(), &n, &w, &h) == 0) {
            acc = out;
        } else {
            continue;
        }
        captures++;
    }
    return cache.emplace(key, acc).first->second;
}

Tpl probe(int pid, int finger, int press)
{
    Tpl t;
    create(pid, bank().make_image(pid, finger, press, vuroprints::PressKind::Probe), t);
    return t;
}

void BM_Create(benchmark::State &state)
{
    int pid = int(state.range(0));
    Plenvo_Init(model_code(pid));
    std::vector<uint16_t> img = bank().make_image(pid, 0, 0, vuroprints::PressKind::Probe);
    Tpl t;
    for (auto _ : state)
        benchmark::DoNotOptimize(create(pid, img, t));
}

/* The driver matches at 46. A comparison that scores from 20 up to that, a
 * near miss, gets a second look capture by capture and costs about two and a
 * half times as much; one that scores below 20 or from 46 on does not. (The
 * library keeps these two numbers to itself; they are repeated here.) The comparisons
 * below take their probes by score, so that a change of the score scale
 * cannot move one of them into the other band unseen. */
constexpr int kNearMiss = 20, kMatchScore = 46;

/* Probes of one enrolled finger whose scores lie in [lo, hi): the first
 * `count` of fingers 0 to kSearchFingers - 1, presses 0-7 (all of one finger
 * when it has enough). Empty when there are not that many. A finger's own
 * near misses are rare (a few in a hundred probes): once the enrollment's
 * placements were refined, none of the 80 probes of fingers 0-9 of 0x2547
 * scored 20-45. */
constexpr int kSearchFingers = 40;
struct Genuine {
    Tpl stored;
    std::vector<Tpl> probes;
};

Genuine genuine_in(int pid, int lo, int hi, int count)
{
    for (int f = 0; f < kSearchFingers; f++) {
        Genuine g{enrolled(pid, f), {}};
        for (int press = 0; press < 8 && int(g.probes.size()) < count; press++) {
            Tpl p = probe(pid, f, press);
            Plenvo_Init(model_code(pid));
            int s = Plenvo_MatchScore(g.stored.data(), p.data());
            if (s >= lo && s < hi)
                g.probes.push_back(p);
        }
        if (int(g.probes.size()) == count)
            return g;
    }
    return {};
}

/* One fresh capture scored again and again (its prepared views are reused):
 * a clear match, or a near miss. */
void compare_repeated(benchmark::State &state, int lo, int hi)
{
    int pid = int(state.range(0));
    Genuine g = genuine_in(pid, lo, hi, 1);
    if (g.probes.empty()) {
        state.SkipWithError("no probe scores in the band");
        return;
    }
    Plenvo_Init(model_code(pid));
    for (auto _ : state)
        benchmark::DoNotOptimize(Plenvo_MatchScore(g.stored.data(), g.probes[0].data()));
}

void BM_CompareTenCaptureTemplate(benchmark::State &state)
{
    compare_repeated(state, kMatchScore, 101);
}

void BM_CompareNearMiss(benchmark::State &state)
{
    compare_repeated(state, kNearMiss, kMatchScore);
}

/* A new fresh capture each time (two clear matches in turn): includes
 * preparing its rotated views. */
void BM_CompareTenCaptureTemplateNewProbe(benchmark::State &state)
{
    int pid = int(state.range(0));
    Genuine g = genuine_in(pid, kMatchScore, 101, 2);
    if (g.probes.empty()) {
        state.SkipWithError("no finger has two probes that score in the band");
        return;
    }
    Plenvo_Init(model_code(pid));
    int k = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(Plenvo_MatchScore(g.stored.data(), g.probes[k++ & 1].data()));
}

/* Identification: one fresh capture against ten enrolled fingers, as the
 * driver scans a user's template files. The library keeps the ten templates
 * prepared from one scan to the next. */
void BM_IdentifyTenFingers(benchmark::State &state)
{
    int pid = int(state.range(0));
    std::vector<Tpl> stored;
    for (int f = 0; f < 10; f++)
        stored.push_back(enrolled(pid, f));
    Tpl fresh[2] = {probe(pid, 9, 0), probe(pid, 9, 1)};
    Plenvo_Init(model_code(pid));
    int k = 0;
    for (auto _ : state) {
        Tpl &f = fresh[k++ & 1];
        for (Tpl &s : stored)
            benchmark::DoNotOptimize(Plenvo_MatchScore(s.data(), f.data()));
    }
}

/* The same scan over templates the library has not kept: two sets of ten
 * fingers in turn, so that each scan pushes out the other set's templates
 * and prepares every template again. */
void BM_IdentifyTenFingersFirstSight(benchmark::State &state)
{
    int pid = int(state.range(0));
    std::vector<Tpl> stored[2];
    for (int f = 0; f < 20; f++)
        stored[f / 10].push_back(enrolled(pid, f));
    Tpl fresh[2] = {probe(pid, 9, 0), probe(pid, 19, 0)};
    Plenvo_Init(model_code(pid));
    int k = 0;
    for (auto _ : state) {
        int set = k++ & 1;
        for (Tpl &s : stored[set])
            benchmark::DoNotOptimize(Plenvo_MatchScore(s.data(), fresh[set].data()));
    }
}

void models(benchmark::internal::Benchmark *b)
{
    b->Arg(0x2549)->Arg(0x2548)->Arg(0x2547)->Unit(benchmark::kMillisecond);
    b->MeasureProcessCPUTime();
}

BENCHMARK(BM_Create)->Apply(models);
BENCHMARK(BM_CompareTenCaptureTemplate)->Apply(models);
BENCHMARK(BM_CompareNearMiss)->Apply(models);
BENCHMARK(BM_CompareTenCaptureTemplateNewProbe)->Apply(models);
BENCHMARK(BM_IdentifyTenFingers)->Apply(models);
BENCHMARK(BM_IdentifyTenFingersFirstSight)->Apply(models);

} // namespace

BENCHMARK_MAIN();
