// The emulated bus: umockdev testbed, hubs, plugging and unplugging sensors,
// and the clock thread that delivers what is due later (a finger landing a
// moment after arming, slow packets) and finishes fault-driven unplugs.
#include "testbed_impl.h"

#include <umockdev.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace vurosim
{

using detail::Clock;
using detail::Node;
using detail::Place;

namespace
{

constexpr int kMaxDevnum = 127;
constexpr std::size_t kMaxPortDepth = 7;
constexpr uint8_t kMaxPort = 15;
constexpr int kMaxBus = 64;

std::atomic<bool> g_testbed_exists{false};

[[noreturn]] void fail(const std::string &what, GError *error)
{
    std::string msg = "vurosim: " + what;
    if (error != nullptr) {
        msg += ": ";
        msg += error->message;
        g_error_free(error);
    }
    throw std::runtime_error(msg);
}

gboolean on_handle_ioctl(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer data)
{
    auto *node = static_cast<Node *>(data);
    node->sensor->handle_ioctl(client, node);
    return TRUE;
}

void on_client_connected_changed(UMockdevIoctlClient *client, GParamSpec *, gpointer data)
{
    if (umockdev_ioctl_client_get_connected(client))
        return;
    auto *node = static_cast<Node *>(data);
    node->sensor->client_gone(client, node);
}

// umockdev 0.17 never emits client-vanished: watch "connected" instead, so
// that the URBs of a closed file descriptor are forgotten.
void on_client_connected(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer data)
{
    auto *node = static_cast<Node *>(data);
    {
        std::lock_guard<std::mutex> lock(node->sensor->tb.mu);
        if (node->clients.insert(client).second)
            g_object_ref(client);
    }
    g_signal_connect(client, "notify::connected", G_CALLBACK(on_client_connected_changed), data);
}

bool prefix_of(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b)
{
    return a.size() <= b.size() && std::equal(a.begin(), a.end(), b.begin());
}

} // namespace

Testbed::Impl::Impl()
{
    if (!preload_active())
        throw std::runtime_error("vurosim: the umockdev preload library is not loaded");
    if (g_testbed_exists.exchange(true))
        throw std::runtime_error("vurosim: only one Testbed per process");
    tb = umockdev_testbed_new(); // also points $UMOCKDEV_DIR at it
    gchar *dir = umockdev_testbed_get_root_dir(tb);
    root = dir;
    g_free(dir);
    clock = std::thread(&Impl::clock_main, this);
}

// Stops the clock and unplugs every sensor. When no client holds a device
// node open any more, frees the umockdev testbed and returns true. Otherwise
// everything stays alive, so that the ioctls of a handle the program under
// test still holds (libusb's default context is never exited by the driver)
// keep getting ENODEV answers instead of waiting forever for a handler.
bool Testbed::Impl::close_down()
{
    {
        std::lock_guard<std::mutex> lock(mu);
        stopping = true;
    }
    changed.notify_all();
    clock.join();
    for (Sensor::Impl *s : impls)
        unplug(*s);
    retire_due();
    g_testbed_exists = false;
    std::lock_guard<std::mutex> structure(structure_mu);
    {
        std::lock_guard<std::mutex> lock(mu);
        for (auto &node : nodes) {
            if (!node->clients.empty())
                return false;
        }
    }
    for (auto &node : nodes) {
        g_signal_handlers_disconnect_by_data(node->handler, node.get());
        g_object_unref(node->handler);
        if (node->fifo_fd >= 0)
            close(node->fifo_fd);
    }
    {
        std::lock_guard<std::mutex> lock(mu);
        for (Sensor::Impl *s : impls)
            s->release_urbs_locked();
    }
    g_object_unref(tb); // removes the folder and unsets $UMOCKDEV_DIR
    return true;
}

void Testbed::Impl::check_place(const SensorSpec &spec)
{
    if (frame_size(spec.pid) == 0)
        throw std::invalid_argument("vurosim: unknown product id");
    if (spec.packet_size != 64 && spec.packet_size != 512)
        throw std::invalid_argument("vurosim: packet size must be 64 or 512");
    if (spec.bus < 1 || spec.bus > kMaxBus)
        throw std::invalid_argument("vurosim: bad bus number");
    if (spec.ports.empty() || spec.ports.size() > kMaxPortDepth)
        throw std::invalid_argument("vurosim: a port path has 1 to 7 ports");
    for (uint8_t p : spec.ports) {
        if (p < 1 || p > kMaxPort)
            throw std::invalid_argument("vurosim: ports are numbered 1 to 15");
    }
    for (const Sensor::Impl *s : impls) {
        if (s->spec.bus == spec.bus &&
            (prefix_of(s->spec.ports, spec.ports) || prefix_of(spec.ports, s->spec.ports)))
            throw std::invalid_argument("vurosim: port path already taken");
    }
}

int Testbed::Impl::next_devnum(int bus)
{
    int &last = last_devnum[bus];
    last = last >= kMaxDevnum ? 2 : last + 1;
    return last;
}

void Testbed::Impl::add_record(const Place &place, const detail::Identity &id,
                               const std::vector<uint8_t> &descriptors)
{
    GError *error = nullptr;
    const std::string record = detail::device_record(place, id, descriptors);
    if (!umockdev_testbed_add_from_string(tb, record.c_str(), &error))
        fail("cannot add " + detail::sysname_of(place), error);
}

// The root hub of the bus and every hub between it and the sensor's port.
void Testbed::Impl::ensure_hubs(int bus, const std::vector<uint8_t> &ports)
{
    Place hub{bus, {}, 1};
    if (hubs.insert(detail::sysname_of(hub)).second) {
        last_devnum[bus] = std::max(last_devnum[bus], 1);
        add_record(hub, {0x1D6B, 0x0002, 480}, detail::hub_descriptors(true));
    }
    for (std::size_t depth = 1; depth < ports.size(); depth++) {
        hub.ports.assign(ports.begin(), ports.begin() + static_cast<long>(depth));
        if (!hubs.insert(detail::sysname_of(hub)).second)
            continue;
        hub.devnum = next_devnum(bus);
        add_record(hub, {0x05E3, 0x0610, 480}, detail::hub_descriptors(false));
    }
}

Node *Testbed::Impl::make_node(Sensor::Impl &s, const Place &place)
{
    auto node = std::make_unique<Node>();
    node->sensor = &s;
    node->devnode = detail::dev_node(place);
    node->syspath = detail::sysfs_path(place);
    // Swap the regular file umockdev made for a FIFO whose fill level we
    // control (see Sensor::Impl::refresh_locked).
    const std::string path = root + node->devnode;
    if (unlink(path.c_str()) != 0 || mkfifo(path.c_str(), 0666) != 0)
        fail("cannot make the device node " + path + ": " + strerror(errno), nullptr);
    node->fifo_fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (node->fifo_fd < 0)
        fail("cannot open the device node " + path + ": " + strerror(errno), nullptr);
    node->handler = umockdev_ioctl_base_new();
    g_signal_connect(node->handler, "handle-ioctl", G_CALLBACK(on_handle_ioctl), node.get());
    g_signal_connect(node->handler, "client-connected", G_CALLBACK(on_client_connected),
                     node.get());
    nodes.push_back(std::move(node));
    return nodes.back().get();
}

void Testbed::Impl::plug(Sensor::Impl &s)
{
    std::lock_guard<std::mutex> structure(structure_mu);
    {
        std::lock_guard<std::mutex> lock(mu);
        if (s.plugged)
            return;
    }
    if (s.node != nullptr)
        retire(s.node); // a fault unplugged it and the clock has not removed it yet
    ensure_hubs(s.spec.bus, s.spec.ports);
    const Place place{s.spec.bus, s.spec.ports, next_devnum(s.spec.bus)};
    const detail::Identity id{kVendorId, s.spec.pid, s.spec.packet_size > 64 ? 480u : 12u};
    add_record(place, id,
               detail::sensor_descriptors(kVendorId, s.spec.pid, s.spec.packet_size,
                                          s.spec.config_unreadable));
    Node *node = make_node(s, place);
    GError *error = nullptr;
    if (!umockdev_testbed_attach_ioctl(tb, node->devnode.c_str(), node->handler, &error))
        fail("cannot attach to " + node->devnode, error);
    std::lock_guard<std::mutex> lock(mu);
    s.place = place;
    s.node = node;
    s.plugged = true;
    s.claims.clear();
    s.power_on_locked();
    s.refresh_locked(node);
    changed.notify_all();
}

void Testbed::Impl::unplug(Sensor::Impl &s)
{
    std::lock_guard<std::mutex> structure(structure_mu);
    Node *node = nullptr;
    {
        std::lock_guard<std::mutex> lock(mu);
        s.unplug_locked();
        node = s.node;
    }
    if (node != nullptr)
        retire(node);
}

// Removes an unplugged node from the emulated sysfs and /dev. The "remove"
// event is sent by hand: umockdev 0.17 sends none when a device is removed.
// Called with structure_mu held.
void Testbed::Impl::retire(Node *node)
{
    {
        std::lock_guard<std::mutex> lock(mu);
        if (!node->dead || node->removed)
            return;
        node->removed = true;
    }
    umockdev_testbed_uevent(tb, node->syspath.c_str(), "remove");
    umockdev_testbed_remove_device(tb, node->syspath.c_str());
    // Open file descriptors keep talking to the handler (and get ENODEV);
    // detaching only refuses new opens.
    GError *error = nullptr;
    umockdev_testbed_detach_ioctl(tb, node->devnode.c_str(), &error);
    if (error != nullptr)
        g_error_free(error);
    unlink((root + node->devnode).c_str());
    std::lock_guard<std::mutex> lock(mu);
    node->sensor->close_dead_node_locked(node);
}

void Testbed::Impl::retire_due()
{
    std::lock_guard<std::mutex> structure(structure_mu);
    for (;;) {
        Node *node = nullptr;
        {
            std::lock_guard<std::mutex> lock(mu);
            if (to_retire.empty())
                return;
            node = to_retire.front();
            to_retire.pop_front();
        }
        retire(node);
    }
}

// The clock thread: sleeps until the earliest moment a sensor has something
// to send, or until a state change (signalled on `changed`) may have moved
// that moment.
void Testbed::Impl::clock_main()
{
    std::unique_lock<std::mutex> lock(mu);
    while (!stopping) {
        if (!to_retire.empty()) {
            lock.unlock();
            retire_due();
            lock.lock();
            continue;
        }
        const Clock::time_point now = Clock::now();
        Clock::time_point next = Clock::time_point::max();
        bool fed = false;
        for (Sensor::Impl *s : impls) {
            if (s->plugged && s->wake <= now) {
                s->feed_locked(now);
                s->refresh_locked(s->node);
                fed = true;
            }
            next = std::min(next, s->plugged ? s->wake : Clock::time_point::max());
        }
        if (fed) {
            changed.notify_all();
            continue; // the feed may have queued a retirement or a new deadline
        }
        if (next == Clock::time_point::max())
            changed.wait(lock);
        else
            changed.wait_until(lock, next);
    }
}

} // namespace vurosim

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer does not see the futex-based locks inside GLib, umockdev and
// libudev (they are not instrumented), so it reports their internal handovers
// as races. Ignore what those libraries do through intercepted calls; every
// simulator state shared between threads is under Testbed::Impl::mu, which it
// does see.
extern "C" const char *__tsan_default_suppressions()
{
    return "called_from_lib:libumockdev.so.0\n"
           "called_from_lib:libglib-2.0.so.0\n"
           "called_from_lib:libgobject-2.0.so.0\n"
           "called_from_lib:libgio-2.0.so.0\n"
           "called_from_lib:libudev.so.1\n";
}
#endif
