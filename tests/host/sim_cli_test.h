// A test that runs biohost as a child process against simulated sensors the
// test owns: the emulated USB bus (umockdev) lives in the test process, and the
// configuration names the real driver module.
#ifndef SIM_CLI_TEST_H
#define SIM_CLI_TEST_H

#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <vurosim/usbsim.h>

#include "host_test_util.h"

class SimulatedCliTest : public TempDirTest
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
    /* Plugs a sensor of model `pid` into the next free port. */
    vurosim::Sensor &plug(uint16_t pid)
    {
        vurosim::SensorSpec spec;
        spec.pid = pid;
        spec.packet_size = vurosim::model_packet_size(pid);
        spec.ports = {next_port_++};
        return testbed_->add(spec);
    }

    std::unique_ptr<vurosim::Testbed> testbed_;
    std::string conf_;
    uint8_t next_port_ = 1;
};

#endif
