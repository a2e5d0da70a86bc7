/*
 * Heap allocations per processed frame, counted on the thread that does the
 * work (a malloc wrapper in this program counts the calls made while counting
 * is on for the thread):
 *  - BM_ProcessFrame: the module's processing of one frame on the worker thread
 *    (dealImg: conversion, template creation, and the enrollment merge), the
 *    algorithm library included. Goal: 0.
 *  - BM_ReadFrame: the capture exchange on the wire (arming frame, the frame's
 *    two reads, capture-end), as the worker makes it: what libusb allocates for
 *    its transfers, reported for comparison.
 */
#include <benchmark/benchmark.h>
#include <string.h>

#include <errno.h>
#include <malloc.h>

#include <functional>

#include <vuroprints/prints.h>

#include "ops_common.h"
#include "PVAlgDll.h"
#include "vrcapture.h"
#include "vrfeature.h"

extern "C" void *__libc_malloc(size_t);
extern "C" void *__libc_calloc(size_t, size_t);
extern "C" void *__libc_realloc(void *, size_t);
extern "C" void *__libc_memalign(size_t, size_t);

namespace
{
thread_local bool t_counting = false;
thread_local long t_allocations = 0;

inline void count()
{
    if (t_counting)
        t_allocations++;
}

long counted(const std::function<void()> &work)
{
    t_allocations = 0;
    t_counting = true;
    work();
    t_counting = false;
    return t_allocations;
}
} // namespace

extern "C" {
void *malloc(size_t n)
{
    count();
    return __libc_malloc(n);
}
void *calloc(size_t a, size_t b)
{
    count();
    return __libc_calloc(a, b);
}
void *realloc(void *p, size_t n)
{
    count();
    return __libc_realloc(p, n);
}
int posix_memalign(void **p, size_t align, size_t n)
{
    count();
    *p = __libc_memalign(align, n);
    return *p ? 0 : ENOMEM;
}
void *aligned_alloc(size_t align, size_t n)
{
    count();
    return __libc_memalign(align, n);
}
}

namespace
{

const int kModels[] = {vurosim::kPid2549, vurosim::kPid2547, vurosim::kPid2548};

void use_model(int pid)
{
    for (const T_VP &row : m_vp)
        if (row.pid == pid) {
            m_dev_type = row.pid;
            m_imgSize = row.imgSize;
        }
}

void BM_ProcessFrame(benchmark::State &state)
{
    const int pid = kModels[state.range(0)];
    const bool enroll = state.range(1) != 0;
    use_model(pid);
    std::vector<uint8_t> frame = vuroprints::make_frame(pid, 3, 0, vuroprints::PressKind::Probe);
    memcpy(g_imgbuf, frame.data(), frame.size());
    /* First frame: the library's one-time initialisation, and enrollment slot 0. */
    opFeatureCnt = 0;
    enroll_merge_error_cnt = 0;
    running_stage = enroll ? MODE_ENROLL : MODE_VERIFY;
    dealImg();
    long allocations = 0, frames = 0;
    for (auto _ : state) {
        opFeatureCnt = 1; /* merge with slot 0 */
        enroll_merge_error_cnt = 0;
        allocations += counted([] { dealImg(); });
        lower_success_capture_image_flag();
        frames++;
    }
    running_stage = MODE_INIT;
    state.counters["allocations_per_frame"] = static_cast<double>(allocations) / frames;
    state.SetLabel(enroll ? "enroll (create + merge)" : "verify (create)");
}

BENCHMARK(BM_ProcessFrame)
    ->ArgNames({"model", "enroll"})
    ->ArgsProduct({{0, 1, 2}, {0, 1}})
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond);

/* The same frame's template made by calling the algorithm library directly: its
 * own allocations, which BM_ProcessFrame includes. */
void BM_LibraryCreate(benchmark::State &state)
{
    const int pid = kModels[state.range(0)];
    const vuroprints::SensorGeometry *g = vuroprints::sensor_geometry(pid);
    std::vector<uint16_t> image = vuroprints::make_image(pid, 3, 0, vuroprints::PressKind::Probe);
    std::vector<unsigned char> image8(image.begin(), image.end());
    std::vector<unsigned char> work(image.size());
    std::vector<unsigned char> tmpl(PV_TEMPLATE_SIZE);
    int counts[PV_COUNT_ENTRIES];
    /* The library is initialised for one model at a time, as the module does it. */
    Plenvo_Init(pid == vurosim::kPid2547 ? 5 : pid == vurosim::kPid2548 ? 3 : 1);
    long allocations = 0, frames = 0;
    for (auto _ : state) {
        allocations += counted([&] {
            if (pid == vurosim::kPid2547)
                Plenvo_CreateTemplate16(image.data(), work.data(), g->width, g->height, tmpl.data(),
                                        counts);
            else
                Plenvo_CreateTemplate(image8.data(), g->width, g->height, tmpl.data(), counts);
        });
        frames++;
    }
    state.counters["allocations_per_frame"] = static_cast<double>(allocations) / frames;
}

BENCHMARK(BM_LibraryCreate)
    ->ArgName("model")
    ->DenseRange(0, 2)
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond);

void BM_ReadFrame(benchmark::State &state)
{
    bio_dev *dev = ops_bench::open_module();
    vurosim::Sensor *sensor = &sim_bench::sensor(0);
    if (!dev || !sensor) {
        state.SkipWithError("the simulated sensor cannot be opened");
        return;
    }
    long allocations = 0, frames = 0;
    for (auto _ : state) {
        sensor->press(vurosim::Press{});
        allocations += counted([] {
            ssUsbTxd(nullptr, m_verify_beg_cmd, VURO_CMD_BYTES);
            int len = static_cast<int>(m_S_LEN);
            ssUsbRxd(nullptr, g_imgbuf, &len, 10);
            len = m_imgSize - static_cast<int>(m_S_LEN);
            ssUsbRxd(nullptr, g_imgbuf + m_S_LEN, &len, 20);
            stopfp(0);
        });
        frames++;
    }
    ops_bench::close_module(dev);
    state.counters["allocations_per_frame"] = static_cast<double>(allocations) / frames;
    state.counters["packets_per_frame"] = static_cast<double>(m_imgSize) / m_S_LEN;
}

BENCHMARK(BM_ReadFrame)->Iterations(10)->Unit(benchmark::kMillisecond);

} // namespace

std::vector<sim_bench::Plug> sim_bench::sensors_to_plug()
{
    return {{{vurosim::kPid2549, 64, 1, {1}, false}}};
}
