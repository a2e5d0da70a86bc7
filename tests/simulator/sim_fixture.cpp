/*
 * Gives each test its own simulated bus and libusb context, together with the transfers the tests
 * are built from. A test adds sensors to the testbed, starts libusb and then opens a sensor, which
 * is looked up by bus and device number because several may share a product id. The handle goes
 * into m_handles for TearDown to close. The transfer helpers take the sensor along with the
 * handle, since it supplies the endpoints and the packet size.
 */
#include "sim_fixture.h"

#include <sys/resource.h>
#include <thread>

namespace simtest
{

// Adds user and system time, each given as seconds and microseconds: 1 s and 250000 us become 1250
// ms. Only differences between two calls are of use to a test.
double process_cpu_ms()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 +
           (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

// Compares the common length first, so a difference in length is reported only when all shared
// bytes agree. {1, 2} against {1, 3} gives "byte 1 is 2, not 3".
std::string compare_bytes(const std::vector<uint8_t> &got, const std::vector<uint8_t> &want)
{
    const std::size_t n = std::min(got.size(), want.size());
    for (std::size_t i = 0; i < n; i++) {
        if (got[i] != want[i])
            return "byte " + std::to_string(i) + " is " + std::to_string(got[i]) + ", not " +
                   std::to_string(want[i]);
    }
    if (got.size() != want.size())
        return std::to_string(got.size()) + " bytes, not " + std::to_string(want.size());
    return "equal";
}

// A failed assertion here makes GoogleTest skip the test body but still call TearDown, which
// therefore copes with an empty m_bus and a null m_ctx.
void SimBus::SetUp()
{
    ASSERT_TRUE(vurosim::preload_active()) << "run under umockdev-wrapper";
    m_bus = std::make_unique<vurosim::Testbed>();
}

void SimBus::TearDown()
{
    // Handles belong to the context and the context watches the simulated bus, so they go in that
    // order: handles, context, testbed.
    for (libusb_device_handle *h : m_handles) {
        libusb_release_interface(h, 1);
        libusb_close(h);
    }
    m_handles.clear();
    // libusb_exit takes null to mean the default context, which is not the fixture's to close.
    if (m_ctx != nullptr)
        libusb_exit(m_ctx);
    m_ctx = nullptr;
    m_bus.reset();
}

vurosim::Sensor &SimBus::add(uint16_t pid, unsigned packet, std::vector<uint8_t> ports,
                             bool plugged)
{
    vurosim::SensorSpec spec;
    spec.pid = pid;
    spec.packet_size = packet;
    spec.ports = std::move(ports);
    return m_bus->add(spec, plugged);
}

void SimBus::start_libusb()
{
    ASSERT_EQ(libusb_init(&m_ctx), 0);
}

// The caller gets a reference of its own and must give it back with libusb_unref_device. The list
// is fetched anew every 10 ms, and the deadline is checked after a look, so even a wait of zero
// looks once.
libusb_device *SimBus::find(const vurosim::Sensor &s, Ms wait)
{
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        libusb_device **list = nullptr;
        const ssize_t n = libusb_get_device_list(m_ctx, &list);
        libusb_device *found = nullptr;
        for (ssize_t i = 0; i < n; i++) {
            // The extra reference keeps the device alive when the list is freed below, which drops
            // the list's own references.
            if (libusb_get_bus_number(list[i]) == s.bus() &&
                libusb_get_device_address(list[i]) == s.devnum())
                found = libusb_ref_device(list[i]);
        }
        libusb_free_device_list(list, 1);
        if (found != nullptr || std::chrono::steady_clock::now() > deadline)
            return found;
        std::this_thread::sleep_for(10ms);
    }
}

// Takes plain numbers instead of a sensor, so that a caller can ask about an address noted before
// an unplug.
bool SimBus::gone(int bus, int devnum, Ms wait)
{
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        libusb_device **list = nullptr;
        const ssize_t n = libusb_get_device_list(m_ctx, &list);
        bool present = false;
        for (ssize_t i = 0; i < n; i++) {
            present = present || (libusb_get_bus_number(list[i]) == bus &&
                                  libusb_get_device_address(list[i]) == devnum);
        }
        libusb_free_device_list(list, 1);
        if (!present)
            return true;
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(10ms);
    }
}

libusb_device_handle *SimBus::open(const vurosim::Sensor &s)
{
    libusb_device *dev = find(s);
    if (dev == nullptr) {
        ADD_FAILURE() << "libusb does not list " << s.sysname();
        return nullptr;
    }
    libusb_device_handle *h = nullptr;
    const int rc = libusb_open(dev, &h);
    // An open handle holds its own reference to the device, so the one from find() can go whether
    // or not the open succeeded.
    libusb_unref_device(dev);
    if (rc != 0) {
        ADD_FAILURE() << "libusb_open: " << libusb_error_name(rc);
        return nullptr;
    }
    EXPECT_EQ(libusb_claim_interface(h, 1), 0);
    m_handles.push_back(h);
    return h;
}

int SimBus::send(libusb_device_handle *h, const vurosim::Sensor &s, uint8_t op, unsigned timeout_ms)
{
    std::vector<uint8_t> frame = vurosim::command_frame(op);
    int done = -1;
    const int rc = libusb_bulk_transfer(h, s.ep_out(), frame.data(), 8, &done, timeout_ms);
    // A transfer can succeed with fewer bytes than asked for; part of a command frame counts as an
    // error here.
    if (rc == 0 && done != 8)
        return LIBUSB_ERROR_OTHER;
    return rc;
}

int SimBus::recv(libusb_device_handle *h, const vurosim::Sensor &s, uint8_t *buf, int len, int *got,
                 unsigned timeout_ms)
{
    return libusb_bulk_transfer(h, s.ep_in(), buf, len, got, timeout_ms);
}

// Appends to out and counts what it already holds, so callers pass an empty vector for a new
// frame. On an error the packets received so far stay in it. The time-out applies to each packet.
int SimBus::read_frame(libusb_device_handle *h, const vurosim::Sensor &s, std::vector<uint8_t> &out,
                       std::size_t size, unsigned timeout_ms)
{
    std::vector<uint8_t> packet(s.packet_size());
    while (out.size() < size) {
        int got = 0;
        const int rc = recv(h, s, packet.data(), static_cast<int>(packet.size()), &got, timeout_ms);
        if (rc != 0)
            return rc;
        out.insert(out.end(), packet.begin(), packet.begin() + got);
    }
    return 0;
}

} // namespace simtest
