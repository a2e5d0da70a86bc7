// A simulated bus and a libusb context of the test's own, made in the order
// the simulator needs (testbed first), torn down in the reverse order.
#pragma once

#include "vurosim/usbsim.h"

#include <gtest/gtest.h>
#include <libusb.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace simtest
{

using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;

inline double ms_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// "equal", or where and how two byte strings differ (readable in a failure).
std::string compare_bytes(const std::vector<uint8_t> &got, const std::vector<uint8_t> &want);

// CPU time of the whole process (every thread: libusb's, umockdev's, ours).
double process_cpu_ms();

class SimBus : public ::testing::Test
{
  protected:
    void SetUp() override;
    void TearDown() override;

    vurosim::Sensor &add(uint16_t pid, unsigned packet, std::vector<uint8_t> ports = {1},
                         bool plugged = true);
    void start_libusb();
    // The libusb device at the sensor's current bus/device number, waiting up
    // to `wait` for libusb's hotplug monitor to report it; null if absent.
    libusb_device *find(const vurosim::Sensor &s, Ms wait = 2000ms);
    // Whether libusb's device list drops the device within `wait`.
    bool gone(int bus, int devnum, Ms wait = 2000ms);
    // Opens the sensor and claims interface 1.
    libusb_device_handle *open(const vurosim::Sensor &s);
    int send(libusb_device_handle *h, const vurosim::Sensor &s, uint8_t op,
             unsigned timeout_ms = 1000);
    // One bulk IN transfer of `len` bytes; returns the libusb result.
    int recv(libusb_device_handle *h, const vurosim::Sensor &s, uint8_t *buf, int len, int *got,
             unsigned timeout_ms);
    // Reads a whole frame with one transfer per packet, as the driver does.
    int read_frame(libusb_device_handle *h, const vurosim::Sensor &s, std::vector<uint8_t> &out,
                   std::size_t size, unsigned timeout_ms = 1000);

    std::unique_ptr<vurosim::Testbed> m_bus;
    libusb_context *m_ctx = nullptr;
    std::vector<libusb_device_handle *> m_handles;
};

} // namespace simtest
