/*
 * Common ground of the transport tests: one emulated bus per test (each test
 * runs in its own process, and the bus must exist before the module first
 * initialises libusb), sensors plugged on it, and small helpers to read the
 * simulator's OUT log and the module's log file.
 */
#ifndef TRANSPORT_SIM_FIXTURE_H
#define TRANSPORT_SIM_FIXTURE_H

#include <gtest/gtest.h>

#include <stdio.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <vurosim/usbsim.h>

#include "vrUsb.h"
#include "vrfile.h"

namespace transport
{

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

inline long MsSince(Clock::time_point t0)
{
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
}

inline vurosim::SensorSpec SensorWith(uint16_t pid, unsigned packet,
                                      std::vector<uint8_t> ports = {1}, int bus = 1)
{
    vurosim::SensorSpec want;
    want.pid = pid;
    want.packet_size = packet;
    want.ports = std::move(ports);
    want.bus = bus;
    return want;
}

/* The lengths of the OUT transfers the sensor received, in order. */
inline std::vector<size_t> OutLengths(const vurosim::Sensor &s)
{
    std::vector<size_t> lengths;
    for (const vurosim::OutTransfer &t : s.out_log())
        lengths.push_back(t.data.size());
    return lengths;
}

/* The bytes of all OUT transfers, one after another. */
inline Bytes OutBytes(const vurosim::Sensor &s)
{
    Bytes all;
    for (const vurosim::OutTransfer &t : s.out_log())
        all.insert(all.end(), t.data.begin(), t.data.end());
    return all;
}

inline std::string ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

/* Lines of the module's log whose message part (after the level tag) is `message`. */
inline int CountLogLines(const std::string &tag, const std::string &message)
{
    std::string log = ReadFile(VURO_LOG_FILE);
    std::string needle = "[" + tag + "] " + message;
    int count = 0;
    for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1))
        count++;
    return count;
}

/* Turns on every log level in the module (the configuration is read once per process). */
inline void EnableDebugLog()
{
    FILE *f = fopen(VURO_CONF_FILE, "w");
    ASSERT_NE(f, nullptr) << "tests must run in the private mount namespace";
    fputs("7\n", f);
    fclose(f);
    get_vuro_driver_config();
    ASSERT_EQ(g_Vuro_DEBUG_Level, 7);
}

/* One emulated bus; the transport is closed again at the end of each test. */
class SimTest : public ::testing::Test
{
  protected:
    void TearDown() override { ssUsbClose(1); }

    vurosim::Sensor &Plug(uint16_t pid, unsigned packet, std::vector<uint8_t> ports = {1},
                          int bus = 1)
    {
        return bed.add(SensorWith(pid, packet, std::move(ports), bus));
    }

    /* Opens the sensor of product `pid` through the transport. */
    void Open(uint16_t pid)
    {
        m_dev_type = pid;
        ASSERT_EQ(ssUsbOpen(nullptr), 0);
    }

    vurosim::Testbed bed;
};

} // namespace transport

#endif
