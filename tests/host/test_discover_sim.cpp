// biohost discover, open and status with the real driver module against simulated
// sensors: the program runs as a child process of the test, which owns the
// emulated USB bus (umockdev) and decides what is plugged in.
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <vurosim/usbsim.h>

#include "cli_runner.h"
#include "sim_cli_test.h"

namespace
{

using DiscoverSimulated = SimulatedCliTest;

// The models take turns on the bus: each is plugged in, searched for and unplugged before the
// next, so the model named in the output can only be the current one.
TEST_F(DiscoverSimulated, NamesTheModelThatIsPluggedIn)
{
    const uint16_t models[] = {vurosim::kPid2549, vurosim::kPid2547, vurosim::kPid2548};
    for (uint16_t pid : models) {
        vurosim::Sensor &sensor = plug(pid);
        char expected[64];
        // The id is printed as at least four lowercase hex digits, so kPid2548 gives "Sensor model
        // 0x2548 found.", well within the 64 bytes.
        snprintf(expected, sizeof(expected), "Sensor model 0x%04x found.", pid);
        CliRun run = run_biohost({"--config", conf_, "discover"});
        EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
        EXPECT_NE(run.out.find(expected), std::string::npos) << run.out;
        sensor.unplug();
    }
}

// Nothing is plugged in here. The output must both name the missing sensor and suggest checking
// the plug, and the exit code lets scripts see the failure.
TEST_F(DiscoverSimulated, NoSensorIsAFailureWithAHint)
{
    CliRun run = run_biohost({"--config", conf_, "discover"});
    EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
    EXPECT_NE(run.out.find("No vuro2549 sensor found."), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("plugged in"), std::string::npos) << run.out;
}

TEST_F(DiscoverSimulated, StatusShowsTheSensorAndTheIdleRecord)
{
    plug(vurosim::kPid2548);
    CliRun run = run_biohost({"--config", conf_, "status"});
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    // Each text is searched for on its own, so their order is not checked. The driver text stops
    // before its closing parenthesis, which leaves room for whatever follows the version.
    for (const char *expected :
         {"Driver:           vuro2549 (API version 0.10.2", "Device:           vuro2549, enabled",
          "Sensor:           Sensor model 0x2548 found.", "Status:       Idle (0)",
          "Notification: Ready (0)"})
        EXPECT_NE(run.out.find(expected), std::string::npos) << expected << "\n" << run.out;
}

TEST_F(DiscoverSimulated, OpenAsksTheSensorForItsIdAndReportsInWords)
{
    vurosim::Sensor &sensor = plug(vurosim::kPid2547);
    CliRun run = run_biohost({"--config", conf_, "open"});
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    for (const char *expected : {"Sensor model 0x2547 found.", "Open: The device is open.",
                                 "Result:       The device is open (100)", "Status:       Idle (0)",
                                 "opened and closed again"})
        EXPECT_NE(run.out.find(expected), std::string::npos) << expected << "\n" << run.out;
    // The counter is kept by the simulated sensor, so it shows that open really talked to the
    // device. At least one request is required, which allows for repeats.
    EXPECT_GE(sensor.counters().id_requests, 1u);
}

// The counterpart of the successful open: result 101 instead of 100, and status 3 instead of 0.
TEST_F(DiscoverSimulated, OpenWithoutASensorFails)
{
    CliRun run = run_biohost({"--config", conf_, "open"});
    EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
    for (const char *expected :
         {"No vuro2549 sensor found.", "Result:       The device could not be opened (101)",
          "Status:       Disabled (3)", "Notification: The device is disabled (5)"})
        EXPECT_NE(run.out.find(expected), std::string::npos) << expected << "\n" << run.out;
}

} // namespace
