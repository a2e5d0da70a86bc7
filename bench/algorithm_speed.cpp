/*
 * Speed of libPVAlgDll on one core: template creation, one comparison against
 * an enrolled (ten-capture) template, and an identification scan over ten
 * enrolled fingers, per sensor model. Images are simulated impressions.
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

/* The same fresh capture scored again and again (its prepared views are reused). */
void BM_CompareTenCaptureTemplate(benchmark::State &state)
{
    int pid = int(state.range(0));
    Tpl stored = enrolled(pid, 0);
    Tpl fresh = probe(pid, 0, 0);
    Plenvo_Init(model_code(pid));
    for (auto _ : state)
        benchmark::DoNotOptimize(Plenvo_MatchScore(stored.data(), fresh.data()));
}

/* A new fresh capture each time: includes preparing its rotated views. */
void BM_CompareTenCaptureTemplateNewProbe(benchmark::State &state)
{
    int pid = int(state.range(0));
    Tpl stored = enrolled(pid, 0);
    Tpl fresh[2] = {probe(pid, 0, 0), probe(pid, 0, 1)};
    Plenvo_Init(model_code(pid));
    int k = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(Plenvo_MatchScore(stored.data(), fresh[k++ & 1].data()));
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
BENCHMARK(BM_CompareTenCaptureTemplateNewProbe)->Apply(models);
BENCHMARK(BM_IdentifyTenFingers)->Apply(models);
BENCHMARK(BM_IdentifyTenFingersFirstSight)->Apply(models);

} // namespace

BENCHMARK_MAIN();
