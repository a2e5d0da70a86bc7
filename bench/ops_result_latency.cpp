/*
 * Time from the last packet of a frame to the final result code of a
 * verification: the worker's capture-end and frame processing (conversion,
 * template), the operation thread's poll, the score against the user's
 * template file and the result setters. The last packet is timed by the
 * simulated sensor (a waiter on its frame counter), the result by the host's
 * notification observer on the operation thread. Median of 41 verifications
 * per model.
 */
#include <benchmark/benchmark.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>

#include <vuroprints/prints.h>

#include "ops_common.h"
#include "vrcapture.h"
#include "vrfeature.h"
#include "vrstore.h"

namespace
{

using clock_type = std::chrono::steady_clock;
constexpr int kVerifications = 41;
constexpr int kUid = 1000;
constexpr int kFinger = 3;

const uint16_t kModels[] = {vurosim::kPid2549, vurosim::kPid2547, vurosim::kPid2548};
std::atomic<long long> g_result_ns{0};

void on_notify(bio_dev *, int mid, void *)
{
    if (mid == NOTIFY_VERIFY_MATCH || mid == NOTIFY_VERIFY_NO_MATCH)
        g_result_ns = clock_type::now().time_since_epoch().count();
}

/* Stores one capture of the finger as the user's finger 1 (template file and
 * host record), made by the module. */
void enroll_one_capture(bio_dev *dev, uint16_t pid)
{
    std::vector<uint8_t> frame =
        vuroprints::make_frame(pid, kFinger, 100, vuroprints::PressKind::Enroll);
    memcpy(g_imgbuf, frame.data(), frame.size());
    running_stage = MODE_VERIFY;
    dealImg();
    lower_success_capture_image_flag();
    running_stage = MODE_INIT;
    vr_store_mark mark;
    vr_store_mark_of(kUid, 1, &mark);
    vr_store_save_finger(dev, kUid, 1, "bench", opFeature, &mark);
}

void BM_LastPacketToResult(benchmark::State &state)
{
    const int model = static_cast<int>(state.range(0));
    for (int i = 0; i < 3; i++)
        if (i == model)
            sim_bench::sensor(i).plug();
        else if (sim_bench::sensor(i).plugged())
            sim_bench::sensor(i).unplug();
    bio_dev *dev = ops_bench::open_module();
    if (!dev) {
        state.SkipWithError("the simulated sensor cannot be opened");
        return;
    }
    vurosim::Sensor *sensor = &sim_bench::sensor(model);
    enroll_one_capture(dev, kModels[model]);
    bio_host_set_notify_observer(on_notify, nullptr);
    std::vector<double> ms;
    for (auto _ : state) {
        for (int i = 0; i < kVerifications; i++) {
            uint64_t frames = sensor->counters().frames_delivered;
            vurosim::Press p;
            p.frame =
                vuroprints::make_frame(kModels[model], kFinger, i, vuroprints::PressKind::Probe);
            sensor->press(p);
            g_result_ns = 0;
            auto op = std::async(std::launch::async,
                                 [dev] { return vuro_ops_verify(dev, ACTION_START, kUid, 1); });
            sensor->wait_for(
                [frames](const vurosim::Counters &c) { return c.frames_delivered > frames; },
                std::chrono::seconds(10));
            long long last_packet = clock_type::now().time_since_epoch().count();
            op.get();
            ms.push_back((g_result_ns - last_packet) / 1e6);
        }
    }
    bio_host_set_notify_observer(nullptr, nullptr);
    ops_bench::close_module(dev);
    std::sort(ms.begin(), ms.end());
    state.counters["median_ms"] = ms[ms.size() / 2];
    state.counters["min_ms"] = ms.front();
    state.counters["max_ms"] = ms.back();
}

BENCHMARK(BM_LastPacketToResult)
    ->ArgName("model")
    ->DenseRange(0, 2)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

} // namespace

/* The three models, unplugged until a benchmark plugs one in. */
std::vector<sim_bench::Plug> sim_bench::sensors_to_plug()
{
    std::vector<sim_bench::Plug> plugs;
    for (int i = 0; i < 3; i++) {
        sim_bench::Plug p;
        p.spec.pid = kModels[i];
        p.spec.packet_size = vurosim::model_packet_size(kModels[i]);
        p.spec.ports = {static_cast<uint8_t>(i + 1)};
        p.plugged = false;
        plugs.push_back(p);
    }
    return plugs;
}
