// biohost discover and status with the real driver module against simulated
// sensors: the program runs as a child process of the test, which owns the
// emulated USB bus (umockdev) and decides what is plugged in.
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <vurosim/usbsim.h>

#include "cli_runner.h"
#include "host_test_util.h"

namespace
{

class DiscoverSimulated : public TempDirTest
{
  protected:
    void SetUp() override
    {
        TempDirTest::SetUp();
        ASSERT_TRUE(vurosim::preload_active()) << "run under umockdev-wrapper";
        testbed_ = std::make_unique<vurosim::Testbed>();
        conf_ =
            write_file("host.conf", "[biohost]\nDatabase=" + path("features.db") +
                                        "\n[vuro2549]\nEnable=true\nDriver=" DRIVER_MODULE "\n");
    }
    void TearDown() override
    {
        testbed_.reset();
        TempDirTest::TearDown();
    }
    vurosim::Sensor &plug(uint16_t pid, uint8_t port)
    {
        vurosim::SensorSpec spec;
        spec.pid = pid;
        spec.ports = {port};
        return testbed_->add(spec);
    }

    std::unique_ptr<vurosim::Testbed> testbed_;
    std::string conf_;
};

TEST_F(DiscoverSimulated, NamesTheModelThatIsPluggedIn)
{
    const uint16_t models[] = {vurosim::kPid2549, vurosim::kPid2547, vurosim::kPid2548};
    uint8_t port = 1;
    for (uint16_t pid : models) {
        vurosim::Sensor &sensor = plug(pid, port++);
        char expected[64];
        snprintf(expected, sizeof(expected), "Sensor model 0x%04x found.", pid);
        CliRun run = run_biohost({"--config", conf_, "discover"});
        EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
        EXPECT_NE(run.out.find(expected), std::string::npos) << run.out;
        sensor.unplug();
    }
}

TEST_F(DiscoverSimulated, NoSensorIsAFailureWithAHint)
{
    CliRun run = run_biohost({"--config", conf_, "discover"});
    EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
    EXPECT_NE(run.out.find("No vuro2549 sensor found."), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("plugged in"), std::string::npos) << run.out;
}

TEST_F(DiscoverSimulated, StatusShowsTheSensorAndTheIdleRecord)
{
    plug(vurosim::kPid2548, 1);
    CliRun run = run_biohost({"--config", conf_, "status"});
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    for (const char *expected :
         {"Driver:           vuro2549 (API version 0.10.2", "Device:           vuro2549, enabled",
          "Sensor:           Sensor model 0x2548 found.", "Status:       Idle (0)",
          "Notification: Ready (0)"})
        EXPECT_NE(run.out.find(expected), std::string::npos) << expected << "\n" << run.out;
}

} // namespace
