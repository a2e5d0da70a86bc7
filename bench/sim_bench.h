/*
 * The set-up every benchmark program on the simulated sensor shares. The
 * program names the sensors it wants (sim_bench::sensors_to_plug, defined
 * once per program) and defines no main: the shared main (sim_bench.cpp)
 * restarts the program in the private mount namespace under umockdev
 * (tests/support/isolate --umockdev), creates the emulated bus with those
 * sensors before the module's first libusb_init, and runs the benchmarks.
 */
#ifndef SIM_BENCH_H
#define SIM_BENCH_H

#include <stddef.h>

#include <vector>

#include <vurosim/usbsim.h>

namespace sim_bench
{

struct Plug {
    vurosim::SensorSpec spec;
    bool plugged = true;
};

/* Defined by each program: its sensors, in order. */
std::vector<Plug> sensors_to_plug();

/* The i-th sensor of sensors_to_plug, on the emulated bus. */
vurosim::Sensor &sensor(size_t i);

/* CPU time of the whole process so far (all threads, user + system), in ms. */
double process_cpu_ms();

} // namespace sim_bench

#endif
