// Inner records of the testbed and its sensors, shared by the units of the
// simulator. Every field below the lock comment is guarded by Testbed::Impl::mu.
#pragma once

#include "descriptors.h"
#include "device_model.h"
#include "vurosim/usbsim.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

typedef struct _UMockdevTestbed UMockdevTestbed;
typedef struct _UMockdevIoctlBase UMockdevIoctlBase;
typedef struct _UMockdevIoctlClient UMockdevIoctlClient;
typedef struct _UMockdevIoctlData UMockdevIoctlData;

namespace vurosim::detail
{

// One plug of a sensor: its device node (a FIFO whose fill level tells
// poll() whether a URB can be reaped) and the ioctl handler behind it.
struct Node {
    Sensor::Impl *sensor = nullptr;
    std::string devnode;
    std::string syspath;
    UMockdevIoctlBase *handler = nullptr;
    int fifo_fd = -1;
    bool fifo_full = false;
    bool dead = false;    // unplugged: every ioctl but reaping fails with ENODEV
    bool removed = false; // gone from the emulated sysfs (guarded by structure_mu)
    std::set<UMockdevIoctlClient *> clients; // referenced while connected
};

// A submitted URB: the local copies of the client's usbdevfs_urb and buffer.
struct Urb {
    UMockdevIoctlClient *client = nullptr;
    Node *node = nullptr;
    UMockdevIoctlData *urb = nullptr;
    UMockdevIoctlData *buf = nullptr;
    std::size_t filled = 0;
};

struct OutFault {
    int status = 0;
    int op = -1;
    unsigned count = 0;
};

} // namespace vurosim::detail

namespace vurosim
{

struct Sensor::Impl {
    Impl(Testbed::Impl &tb, const SensorSpec &spec);

    // Runs on umockdev's worker thread while the client thread waits inside
    // ioctl(); never blocks, completes every request.
    void handle_ioctl(UMockdevIoctlClient *client, detail::Node *node);
    void client_gone(UMockdevIoctlClient *client, detail::Node *node);

    // With the lock held:
    void feed_locked(detail::Clock::time_point now);
    void unplug_locked();
    void power_on_locked();
    void refresh_locked(detail::Node *node);
    void release_urbs_locked();
    void close_dead_node_locked(detail::Node *node);

    Testbed::Impl &tb;
    const SensorSpec spec;
    const uint8_t ep_in;
    const uint8_t ep_out;
    std::mutex press_mu; // keeps press indexes in queue order

    // --- guarded by tb.mu ---
    detail::DeviceModel model;
    Counters counters;
    std::vector<OutTransfer> out_log;
    unsigned presses_queued = 0; // press index of the next press
    bool plugged = false;
    detail::Place place;
    detail::Node *node = nullptr; // the current (or last) plug
    std::deque<detail::Urb> pending_in;
    std::deque<detail::Urb> pending_out; // OUT URBs never acknowledged (injected)
    std::deque<detail::Urb> reapable;
    std::map<unsigned, UMockdevIoctlClient *> claims;
    bool stalled = false;
    detail::OutFault out_fault;
    detail::Clock::time_point wake = detail::Clock::time_point::max();

  private:
    long submit(UMockdevIoctlClient *client, detail::Node *node, UMockdevIoctlData *arg, int &err);
    void submit_out(detail::Urb u);
    bool out_fault_applies(const std::vector<uint8_t> &data);
    int discard(UMockdevIoctlClient *client, unsigned long addr);
    void reap(UMockdevIoctlClient *client, detail::Node *node, UMockdevIoctlData *arg);
    long claim(UMockdevIoctlClient *client, UMockdevIoctlData *arg, bool take, int &err);
    long clear_halt(UMockdevIoctlData *arg, int &err);
    long answer(UMockdevIoctlClient *client, detail::Node *node, unsigned long req,
                UMockdevIoctlData *arg, int &err);
    void finish(detail::Urb u, int status);
};

struct Testbed::Impl {
    Impl();
    bool close_down();

    void check_place(const SensorSpec &spec);
    void plug(Sensor::Impl &s);
    void unplug(Sensor::Impl &s);
    void clock_main();
    void retire_due();
    void retire(detail::Node *node);
    void add_record(const detail::Place &place, const detail::Identity &id,
                    const std::vector<uint8_t> &descriptors);
    void ensure_hubs(int bus, const std::vector<uint8_t> &ports);
    int next_devnum(int bus);
    detail::Node *make_node(Sensor::Impl &s, const detail::Place &place);

    UMockdevTestbed *tb = nullptr;
    std::string root;

    // Serialises changes of the emulated sysfs and of the ioctl handlers.
    // Taken before mu, never while mu is held.
    std::mutex structure_mu;
    std::set<std::string> hubs;                       // sysnames of root hubs and hubs added
    std::map<int, int> last_devnum;                   // per bus
    std::vector<std::unique_ptr<detail::Node>> nodes; // every plug, until the end

    // The testbed lock: sensor state, counters, URB queues. The umockdev
    // worker thread, the clock thread and test threads all take it.
    std::mutex mu;
    // Signalled on every change of sensor state: wakes wait_for() callers and
    // the clock thread, which then re-reads the deadlines.
    std::condition_variable changed;
    std::vector<std::unique_ptr<Sensor>> sensors;
    std::vector<Sensor::Impl *> impls; // the same sensors, in order
    FrameSource source;
    std::deque<detail::Node *> to_retire; // unplugged by a fault, sysfs removal due
    bool stopping = false;
    std::thread clock;
};

} // namespace vurosim
