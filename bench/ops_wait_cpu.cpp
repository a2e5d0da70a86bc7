/*
 * CPU the whole process uses while a verification waits 10 s for a finger
 * that never comes: the operation thread polls, the verify worker re-arms the
 * sensor about once a second, the simulated sensor answers (it runs in this
 * process, so its share is counted too). Goal: at most 0.5 % of one core.
 */
#include <benchmark/benchmark.h>

#include <chrono>
#include <future>
#include <thread>

#include "ops_common.h"

namespace
{

constexpr auto kWait = std::chrono::seconds(10);

void BM_VerifyWaitsForAFinger(benchmark::State &state)
{
    bio_dev *dev = ops_bench::open_module();
    if (!dev) {
        state.SkipWithError("the simulated sensor cannot be opened");
        return;
    }
    double cpu_ms = 0, wall_ms = 0;
    for (auto _ : state) {
        auto op = std::async(std::launch::async,
                             [dev] { return vuro_ops_verify(dev, ACTION_START, 1000, 1); });
        std::this_thread::sleep_for(std::chrono::milliseconds(300)); /* armed and waiting */
        double cpu0 = sim_bench::process_cpu_ms();
        auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(kWait);
        cpu_ms = sim_bench::process_cpu_ms() - cpu0;
        std::chrono::duration<double> wall = std::chrono::steady_clock::now() - t0;
        wall_ms = wall.count() * 1e3;
        state.SetIterationTime(wall.count());
        vuro_ops_stop_by_user(dev, 0);
        op.get();
    }
    ops_bench::close_module(dev);
    state.counters["process_cpu_ms"] = cpu_ms;
    state.counters["cpu_pct_of_core"] = 100.0 * cpu_ms / wall_ms;
    state.counters["goal_pct"] = 0.5;
}

BENCHMARK(BM_VerifyWaitsForAFinger)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

std::vector<sim_bench::Plug> sim_bench::sensors_to_plug()
{
    return {{{vurosim::kPid2549, 64, 1, {1}, false}}};
}
