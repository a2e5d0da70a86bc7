/*
 * End-to-end harness: libbiohost loads the built vurosfm03.so, which drives a
 * simulated sensor over real libusb (umockdev), with the real algorithm
 * library. Every test runs in its own process in the private mount namespace.
 *
 * The program puts a recording layer in front of the host's setters (it
 * exports its own bio_set_*; the module binds to them first): each call is
 * recorded in order with the prompt text behind notification 1106, taken on
 * the calling thread at the moment the prompt is set.
 */
#ifndef E2E_SESSION_H
#define E2E_SESSION_H

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <vurosim/usbsim.h>

#include "biometric_host.h"

namespace e2e
{

struct SetterCall {
    std::string setter;
    int value;
    std::string text; /* extra_info, for bio_set_notify_abs_mid(1106) */
    bool operator==(const SetterCall &o) const { return setter == o.setter && value == o.value; }
};
std::ostream &operator<<(std::ostream &os, const SetterCall &c);

/* Calls recorded since the last clear_calls(). */
std::vector<SetterCall> calls();
void clear_calls();
/* While held, every setter call waits (before it takes effect) until released:
 * lets a test finish something before the operation thread reports. */
void hold_setters(bool hold);
/* Texts of the 1106 prompts among the recorded calls. */
std::vector<std::string> prompts();
/* The recorded calls from the last one with `setter`/`value` on. */
std::vector<SetterCall> calls_after(const std::string &setter, int value);

/* Fingers of the default impression bank. */
constexpr int kFingerA = 3;
constexpr int kFingerB = 8;
constexpr int kUid = 1000;
constexpr int kOtherUid = 2000;
/* Presses queued for an enrollment: enough for ten to merge, with the
 * presses refused for adding too little of the finger (six at most) and some
 * refused for overlapping the template too little. */
constexpr int kEnrollPresses = 40;
/* Presses a person may need for the same finger to match. */
constexpr int kAttempts = 5;

using ms = std::chrono::milliseconds;

class Session : public ::testing::Test
{
  protected:
    void TearDown() override;
    /* Plugs a sensor of `pid`, loads the module through the host and runs
     * driver init, discovery and open. */
    void start(uint16_t pid);

    /* Queues `count` presses of `finger` (enrollment or probe kind), each landing
     * `delay` after the sensor is armed. */
    void press(int finger, int count, bool enroll, ms delay = ms(150));

    /* Operations on a thread of their own (the host's calling thread). */
    std::future<int> enroll(int uid, int idx, const std::string &name);
    std::future<int> verify(int uid, int idx);
    std::future<int> identify(int uid);
    /* Starts a verify of a finger whose frame trickles in, a packet every
     * `packet_delay`, and returns once the worker is inside its read of the
     * rest of the frame (a few packets in). */
    std::future<int> verify_inside_a_read(std::chrono::microseconds packet_delay);
    /* Waits until the sensor has been armed `count` more times than now. */
    bool wait_armed(uint64_t more = 1, ms timeout = ms(5000));
    /* Waits until the device status is `status`. */
    bool wait_status(int status, ms timeout = ms(5000));

    /* Enrolls `finger` as (kUid, idx) with ten accepted presses; true on success. */
    bool enroll_finger(int finger, int idx, const std::string &name);

    std::string template_path(int uid, int idx, const std::string &name) const;
    int records(int uid);
    /* Module functions reached through the loaded module. */
    void *module_symbol(const char *name);
    int device_open();

    std::unique_ptr<vurosim::Testbed> bed;
    vurosim::Sensor *sensor = nullptr;
    bio_dev *dev = nullptr;
    uint16_t pid = 0;

  private:
    int presses_made_ = 0;
};

template <typename T> bool ready(std::future<T> &f, ms timeout)
{
    return f.wait_for(timeout) == std::future_status::ready;
}

} // namespace e2e

#endif
