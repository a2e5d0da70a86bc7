/*
 * CPU the whole process uses while the transport waits 10 s for a frame
 * packet that never comes (the sensor is armed, no finger is placed). The
 * wait is one ssUsbRxd with a per-packet wait of 100 x 100 ms, the way a
 * capture worker waits; the simulated sensor runs in the same process, so its
 * share is counted too. Goal: under 0.5 % of one core.
 *
 * Run it directly: it restarts itself in the private mount namespace under
 * umockdev (sim_bench.h).
 */
#include <benchmark/benchmark.h>

#include <chrono>

#include "sim_bench.h"
#include "vrUsb.h"

namespace
{

constexpr int kWait100ms = 100; /* 10 s */

uint16_t PidFor(unsigned packet)
{
    return packet == 64 ? vurosim::kPid2549 : vurosim::kPid2548;
}

void BM_UsbWaitNoFinger(benchmark::State &state)
{
    const unsigned packet = static_cast<unsigned>(state.range(0));
    m_dev_type = PidFor(packet);
    if (ssUsbOpen(nullptr) != 0 || m_S_LEN != packet) {
        state.SkipWithError("the simulated sensor cannot be opened");
        return;
    }
    ssUsbTxd(nullptr, m_verify_beg_cmd, VURO_CMD_BYTES);
    unsigned char packet_buf[VURO_USB_STAGE_BYTES];
    double cpu_ms = 0, wall_ms = 0;
    int rc = 0;
    for (auto _ : state) {
        int len = static_cast<int>(m_S_LEN);
        double cpu0 = sim_bench::process_cpu_ms();
        auto t0 = std::chrono::steady_clock::now();
        rc = ssUsbRxd(nullptr, packet_buf, &len, kWait100ms);
        std::chrono::duration<double> wall = std::chrono::steady_clock::now() - t0;
        cpu_ms = sim_bench::process_cpu_ms() - cpu0;
        wall_ms = wall.count() * 1e3;
        state.SetIterationTime(wall.count());
    }
    stopfp(0);
    ssUsbClose(1);
    if (rc != -2)
        state.SkipWithError("the read did not time out");
    state.counters["process_cpu_ms"] = cpu_ms;
    state.counters["cpu_pct_of_core"] = 100.0 * cpu_ms / wall_ms;
    state.counters["goal_pct"] = 0.5;
}

BENCHMARK(BM_UsbWaitNoFinger)
    ->ArgName("packet")
    ->Arg(64)
    ->Arg(512)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

std::vector<sim_bench::Plug> sim_bench::sensors_to_plug()
{
    return {{{vurosim::kPid2549, 64, 1, {1}, false}}, {{vurosim::kPid2548, 512, 1, {2}, false}}};
}
