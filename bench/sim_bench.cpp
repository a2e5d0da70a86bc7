/*
 * The main of every benchmark program on the simulated sensor (sim_bench.h).
 */
#include "sim_bench.h"

#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#ifndef SIM_BENCH_ISOLATE
#define SIM_BENCH_ISOLATE "tests/support/isolate"
#endif

namespace sim_bench
{

namespace
{

std::vector<vurosim::Sensor *> g_sensors;

/* Restarts this program in the private mount namespace under umockdev; returns
 * only when it already runs there. */
void isolate(char **argv)
{
    const char *iso = getenv("VURO_ISOLATED");
    if (iso && strcmp(iso, "1") == 0)
        return;
    std::vector<char *> args = {const_cast<char *>(SIM_BENCH_ISOLATE),
                                const_cast<char *>("--umockdev")};
    for (char **a = argv; *a; a++)
        args.push_back(*a);
    args.push_back(nullptr);
    execv(SIM_BENCH_ISOLATE, args.data());
    perror("isolate");
    exit(127);
}

} // namespace

vurosim::Sensor &sensor(size_t i)
{
    return *g_sensors.at(i);
}

double process_cpu_ms()
{
    rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 +
           (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

} // namespace sim_bench

int main(int argc, char **argv)
{
    sim_bench::isolate(argv);
    try {
        vurosim::Testbed bed; /* before the module's first libusb_init */
        for (const sim_bench::Plug &p : sim_bench::sensors_to_plug())
            sim_bench::g_sensors.push_back(&bed.add(p.spec, p.plugged));
        benchmark::Initialize(&argc, argv);
        if (benchmark::ReportUnrecognizedArguments(argc, argv))
            return 1;
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        sim_bench::g_sensors.clear();
    } catch (const std::exception &e) {
        fprintf(stderr, "%s: %s\n", argv[0], e.what());
        return 3;
    }
    return 0;
}
