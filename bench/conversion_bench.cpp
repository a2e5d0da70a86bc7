// Frame conversion per model (the driver's work on every captured frame), and
// what the simulated sensor costs per master print and per press.
//
// Every allocation of the process goes through the counting malloc below; the
// conversion benchmarks report allocations per frame ("allocs") and fail when
// it is not zero.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "vrimage.h"
#include "vuroprints/prints.h"

extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *__libc_memalign(size_t, size_t);
}

namespace
{
std::atomic<long> g_allocations{0};
}

// Counting allocator: the C library's own functions, one count per call.
extern "C" void *malloc(size_t n)
{
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(n);
}
extern "C" void *calloc(size_t n, size_t size)
{
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(n, size);
}
extern "C" void *realloc(void *p, size_t n)
{
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, n);
}
extern "C" void *memalign(size_t align, size_t n)
{
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_memalign(align, n);
}
extern "C" int posix_memalign(void **p, size_t align, size_t n)
{
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    *p = __libc_memalign(align, n);
    return *p != nullptr ? 0 : ENOMEM;
}
extern "C" void *aligned_alloc(size_t align, size_t n)
{
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_memalign(align, n);
}

namespace
{

// One realistic frame of each model, made before timing.
std::vector<uint8_t> frame_of(int pid)
{
    static vuroprints::FingerBank bank(1);
    return bank.make_frame(pid, 0, 0, vuroprints::PressKind::Probe);
}

// Runs `convert` once per iteration and reports allocations per frame.
template <class Convert>
void run_conversion(benchmark::State &state, const std::vector<uint8_t> &frame, Convert convert)
{
    unsigned char raw[13824] = {};
    std::memcpy(raw, frame.data(), frame.size());
    convert(raw); // warm up
    const long before = g_allocations.load();
    for (auto _ : state) {
        benchmark::DoNotOptimize(convert(raw));
        benchmark::ClobberMemory();
    }
    const long allocations = g_allocations.load() - before;
    state.counters["allocs"] =
        benchmark::Counter(static_cast<double>(allocations) / state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
    if (allocations != 0)
        state.SkipWithError("conversion allocated memory");
}

void BM_Convert(benchmark::State &state, int pid)
{
    run_conversion(state, frame_of(pid), [pid](unsigned char *raw) {
        int w, h, is16;
        return vuro_convert_frame_model(pid, raw, &w, &h, &is16);
    });
}
BENCHMARK_CAPTURE(BM_Convert, 2549, 0x2549);
BENCHMARK_CAPTURE(BM_Convert, 2548, 0x2548);
BENCHMARK_CAPTURE(BM_Convert, 2547, 0x2547);

void BM_Interleave2548(benchmark::State &state)
{
    run_conversion(state, frame_of(0x2548),
                   [](unsigned char *raw) { return changeImagOrg2bmp(raw, m_opImage); });
}
BENCHMARK(BM_Interleave2548);

void BM_Unpack2547(benchmark::State &state)
{
    run_conversion(state, frame_of(0x2547), [](unsigned char *raw) {
        cf_raw_data_process_3511_12bit(raw, m_pDstRowData, 96, 96);
        return m_pDstRowData[0];
    });
}
BENCHMARK(BM_Unpack2547);

void BM_To10Bit2547(benchmark::State &state)
{
    run_conversion(state, frame_of(0x2547), [](unsigned char *raw) {
        cf_raw_data_process_3511_12bit(raw, m_pDstRowData, 96, 96);
        cf_convert_oct_hex_3511_12bit(m_pDstRowData, m_image_buf_16, 96, 96);
        return m_image_buf_16[0];
    });
}
BENCHMARK(BM_To10Bit2547);

// The simulated sensor: a master print of a new synthetic finger.
void BM_MasterPrint(benchmark::State &state)
{
    uint64_t seed = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(vuroprints::make_master(++seed));
    state.SetLabel("synthetic finger");
}
BENCHMARK(BM_MasterPrint)->Unit(benchmark::kMillisecond);

// One press of a cached master, as raw frame. Its allocations are counted
// too: they show that the counter sees what the conversion does not do.
void BM_Press(benchmark::State &state, int pid)
{
    vuroprints::FingerBank bank(3);
    bank.master(0);
    int press = 0;
    const long before = g_allocations.load();
    for (auto _ : state)
        benchmark::DoNotOptimize(bank.make_frame(pid, 0, press++, vuroprints::PressKind::Probe));
    state.counters["allocs"] =
        benchmark::Counter(static_cast<double>(g_allocations.load() - before) / state.iterations());
}
BENCHMARK_CAPTURE(BM_Press, 2549, 0x2549)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Press, 2548, 0x2548)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Press, 2547, 0x2547)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
