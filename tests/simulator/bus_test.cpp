// What libusb sees of the emulated bus: the three products with their
// descriptors and port paths, claiming, plugging and unplugging.
#include "sim_fixture.h"

#include <dirent.h>
#include <unistd.h>

#include <thread>

namespace simtest
{
namespace
{

// The tests plug emulated sensors into a testbed, let libusb enumerate them, and compare libusb's
// answers with the Sensor object's own state and counters. Most use the SimBus fixture, where the
// testbed exists before start_libusb() and later plugging reaches libusb through hotplug, so
// find() and gone() wait instead of looking once. find() returns a referenced device that the
// caller must unreference, while open() also claims interface 1 and records the handle in
// m_handles. The last test builds its own testbed in order to destroy it while libusb's default
// context still has a handle open.
struct Placement {
    uint16_t pid;
    unsigned packet;
    std::vector<uint8_t> ports;
    uint8_t ep_in;
    uint8_t ep_out;
};

// The endpoints follow the packet size, not the product: 64 goes with 0x81/0x01 and 512 with
// 0x84/0x03, and kPid2548 appears with both. No port path is a prefix of another, because a sensor
// cannot sit below another sensor; {2, 1} and {2, 3, 4} share only the hub on port 2.
const Placement kPlacements[] = {
    {vurosim::kPid2549, 64, {1}, 0x81, 0x01},
    {vurosim::kPid2547, 512, {2, 1}, 0x84, 0x03},
    {vurosim::kPid2548, 64, {2, 3, 4}, 0x81, 0x01},
    {vurosim::kPid2548, 512, {4}, 0x84, 0x03},
};

// A libusb error becomes an empty path, which matches no placement and so fails the comparison.
std::vector<uint8_t> port_numbers(libusb_device *dev)
{
    uint8_t ports[8];
    const int n = libusb_get_port_numbers(dev, ports, sizeof ports);
    return n < 0 ? std::vector<uint8_t>{} : std::vector<uint8_t>(ports, ports + n);
}

TEST_F(SimBus, ListsEveryProductWithItsDescriptorsAndPortPath)
{
    // Entry i belongs to kPlacements[i]. The pointers are used after further add() calls, so the
    // testbed must keep its sensors at fixed addresses.
    std::vector<vurosim::Sensor *> sensors;
    for (const Placement &p : kPlacements)
        sensors.push_back(&add(p.pid, p.packet, p.ports));
    start_libusb();
    for (std::size_t i = 0; i < std::size(kPlacements); i++) {
        const Placement &p = kPlacements[i];
        SCOPED_TRACE(sensors[i]->sysname());
        libusb_device *dev = find(*sensors[i]);
        ASSERT_NE(dev, nullptr);
        libusb_device_descriptor dd{};
        ASSERT_EQ(libusb_get_device_descriptor(dev, &dd), 0);
        EXPECT_EQ(dd.idVendor, vurosim::kVendorId);
        EXPECT_EQ(dd.idProduct, p.pid);
        EXPECT_EQ(port_numbers(dev), p.ports);

        libusb_config_descriptor *cfg = nullptr;
        ASSERT_EQ(libusb_get_config_descriptor(dev, 0, &cfg), 0);
        ASSERT_EQ(cfg->bNumInterfaces, 2);
        // The first alternate setting with endpoints is interface 1's.
        EXPECT_EQ(cfg->interface[0].altsetting[0].bNumEndpoints, 0);
        const libusb_interface_descriptor &alt = cfg->interface[1].altsetting[0];
        EXPECT_EQ(alt.bInterfaceNumber, 1);
        // Fatal on mismatch, because the checks below index both endpoints.
        ASSERT_EQ(alt.bNumEndpoints, 2);
        EXPECT_EQ(alt.endpoint[0].wMaxPacketSize, p.packet);
        EXPECT_EQ(alt.endpoint[0].bEndpointAddress, p.ep_in);
        EXPECT_EQ(alt.endpoint[1].bEndpointAddress, p.ep_out);
        // The low two bits of bmAttributes hold the transfer type.
        EXPECT_EQ(alt.endpoint[0].bmAttributes & 3, LIBUSB_TRANSFER_TYPE_BULK);
        libusb_free_config_descriptor(cfg);
        libusb_unref_device(dev);
    }
}

TEST_F(SimBus, OpenByIdsClaimsInterfaceOneButNoOtherAndDetectsNoKernelDriver)
{
    add(vurosim::kPid2547, 64);
    start_libusb();
    // This handle does not come from the fixture's open(), so the test closes it itself.
    libusb_device_handle *h =
        libusb_open_device_with_vid_pid(m_ctx, vurosim::kVendorId, vurosim::kPid2547);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(libusb_open_device_with_vid_pid(m_ctx, vurosim::kVendorId, vurosim::kPid2549),
              nullptr);
    // Index 2 is one past the sensor's two interfaces: the driver query still answers 0 for it,
    // whereas claiming it gives NOT_FOUND.
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(libusb_kernel_driver_active(h, i), 0) << "interface " << i;
    EXPECT_EQ(libusb_claim_interface(h, 2), LIBUSB_ERROR_NOT_FOUND);
    EXPECT_EQ(libusb_claim_interface(h, 1), 0);
    EXPECT_EQ(libusb_release_interface(h, 1), 0);
    EXPECT_EQ(libusb_release_interface(h, 1), LIBUSB_ERROR_NOT_FOUND);
    libusb_close(h);
}

TEST_F(SimBus, SecondHandleCannotClaimTheClaimedInterface)
{
    vurosim::Sensor &s = add(vurosim::kPid2549, 64);
    start_libusb();
    libusb_device_handle *first = open(s);
    ASSERT_NE(first, nullptr);
    libusb_device *dev = find(s);
    libusb_device_handle *second = nullptr;
    ASSERT_EQ(libusb_open(dev, &second), 0);
    // An open handle keeps its own reference to the device, so the one from find() can go now.
    libusb_unref_device(dev);
    EXPECT_EQ(libusb_claim_interface(second, 1), LIBUSB_ERROR_BUSY);
    libusb_close(second);
}

TEST_F(SimBus, UnreadableConfigurationFailsOnlyTheDescriptorRead)
{
    // The spec is built by hand because the fixture's add() has no parameter for an unreadable
    // configuration.
    vurosim::SensorSpec spec;
    spec.pid = vurosim::kPid2548;
    spec.packet_size = 512;
    spec.config_unreadable = true;
    vurosim::Sensor &s = m_bus->add(spec);
    start_libusb();
    libusb_device *dev = find(s);
    ASSERT_NE(dev, nullptr);
    libusb_config_descriptor *cfg = nullptr;
    EXPECT_EQ(libusb_get_config_descriptor(dev, 0, &cfg), LIBUSB_ERROR_IO);
    libusb_unref_device(dev);
    libusb_device_handle *h = open(s);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(send(h, s, vurosim::kOpGetId), 0);
}

TEST_F(SimBus, RejectsImpossibleSensors)
{
    // Occupies port 2, so that two paths in the list below fail: {2} is taken and {2, 1} would run
    // through a sensor.
    add(vurosim::kPid2549, 64, {2});
    vurosim::SensorSpec spec;
    spec.pid = 0x2550;
    EXPECT_THROW(m_bus->add(spec), std::invalid_argument);
    // The valid product is restored before the packet size is spoiled, and the size before the
    // ports, so each throw has a single cause.
    spec.pid = vurosim::kPid2549;
    spec.packet_size = 128;
    EXPECT_THROW(m_bus->add(spec), std::invalid_argument);
    spec.packet_size = 64;
    for (std::vector<uint8_t> ports :
         {std::vector<uint8_t>{}, {0}, {16}, {1, 2, 3, 4, 5, 6, 7, 1}, {2}, {2, 1}}) {
        spec.ports = ports;
        EXPECT_THROW(m_bus->add(spec), std::invalid_argument) << ports.size();
    }
    EXPECT_THROW(vurosim::Testbed second, std::runtime_error);
}

TEST_F(SimBus, PlugAfterInitUnplugAndPlugAgainAsLibusbSeesIt)
{
    vurosim::Sensor &s = add(vurosim::kPid2549, 512, {3}, false);
    start_libusb();
    EXPECT_FALSE(s.plugged());
    s.plug();
    // Kept because plugging in again assigns a new number; gone() must look for the old one.
    const int first = s.devnum();
    libusb_device_handle *h = open(s);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(send(h, s, vurosim::kOpGetId), 0);

    s.unplug();
    EXPECT_EQ(send(h, s, vurosim::kOpGetId), LIBUSB_ERROR_NO_DEVICE);
    EXPECT_TRUE(gone(s.bus(), first));

    s.plug();
    EXPECT_NE(s.devnum(), first);
    libusb_device_handle *again = open(s);
    ASSERT_NE(again, nullptr);
    ASSERT_EQ(send(again, s, vurosim::kOpGetId), 0);
    uint8_t buf[64];
    int got = 0;
    ASSERT_EQ(recv(again, s, buf, sizeof buf, &got, 1000), 0);
    EXPECT_EQ(got, 8);
    // One request before the unplug and one after the second plug: the counter survives
    // replugging, and the send that failed is not counted.
    EXPECT_EQ(s.counters().id_requests, 2u);
}

TEST_F(SimBus, UnplugEndsAReadPendingInAnotherThread)
{
    vurosim::Sensor &s = add(vurosim::kPid2547, 64);
    start_libusb();
    libusb_device_handle *h = open(s);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(send(h, s, vurosim::kOpVerifyBegin), 0);
    // The reader thread writes rc and took without a lock, so they may be read only after join().
    int rc = 0;
    double took = 0;
    std::thread reader([&] {
        uint8_t buf[64];
        int got = 0;
        const auto t0 = std::chrono::steady_clock::now();
        rc = recv(h, s, buf, sizeof buf, &got, 5000);
        took = ms_since(t0);
    });
    // Unplugging before the read is submitted would also give NO_DEVICE, without showing that a
    // pending transfer is ended.
    ASSERT_TRUE(s.wait_for([](const vurosim::Counters &c) { return c.in_urbs == 1; }, 2000ms));
    s.unplug();
    reader.join();
    EXPECT_EQ(rc, LIBUSB_ERROR_NO_DEVICE);
    // Well below the read's own 5000 ms time-out, so the unplug must have ended it.
    EXPECT_LT(took, 2000);
}

// Descriptors of this process open on the emulated device nodes.
int device_node_descriptors(const std::string &root)
{
    int n = 0;
    // The trailing slash keeps the prefix test from matching a sibling whose name merely starts
    // with "dev".
    const std::string nodes = root + "/dev/";
    if (DIR *d = opendir("/proc/self/fd")) {
        while (dirent *e = readdir(d)) {
            char target[512];
            std::string link = std::string("/proc/self/fd/") + e->d_name;
            ssize_t len = readlink(link.c_str(), target, sizeof target - 1);
            // readlink() adds no terminator, so the length bounds the string. It fails for "." and
            // "..", which are skipped; rfind at position 0 tests the prefix only.
            if (len > 0 && std::string(target, static_cast<size_t>(len)).rfind(nodes, 0) == 0)
                n++;
        }
        closedir(d);
    }
    return n;
}

// A long test must not look like a leak: a plug cycle returns what it opened,
// whether a client opened the sensor in between or not.
TEST_F(SimBus, PlugCyclesReturnEveryDescriptor)
{
    vurosim::Sensor &s = add(vurosim::kPid2549, 64);
    start_libusb();
    for (bool with_client : {false, true}) {
        SCOPED_TRACE(with_client ? "opened by a client" : "never opened");
        auto cycle = [&] {
            if (with_client) {
                libusb_device_handle *h = open(s);
                ASSERT_NE(h, nullptr);
                ASSERT_EQ(send(h, s, vurosim::kOpGetId), 0);
                libusb_release_interface(h, 1);
                libusb_close(h);
                // Drops the entry open() just added, since its handle is already closed.
                m_handles.pop_back();
            }
            const int devnum = s.devnum();
            s.unplug();
            ASSERT_TRUE(gone(s.bus(), devnum));
            s.plug();
            libusb_device *back = find(s); /* referenced for us: ours to let go */
            ASSERT_NE(back, nullptr);
            libusb_unref_device(back);
        };
        const std::string root = m_bus->root_dir();
        const int before = device_node_descriptors(root);
        // Ten rounds magnify a leak: one descriptor lost per cycle would end at before + 10.
        for (int i = 0; i < 10; i++)
            cycle();
        EXPECT_EQ(device_node_descriptors(root), before);
    }
}

} // namespace
} // namespace simtest

namespace simtest
{
namespace
{

// The driver keeps libusb's default context for the life of the process and
// may still hold a handle when a test ends: the testbed goes first.
TEST(SimTeardown, TestbedEndsBeforeTheDefaultContextAndAnOpenHandle)
{
    // Held by pointer so that it can be destroyed in the middle of the test.
    auto bus = std::make_unique<vurosim::Testbed>();
    vurosim::SensorSpec spec;
    spec.pid = vurosim::kPid2548;
    vurosim::Sensor &s = bus->add(spec);
    ASSERT_EQ(libusb_init(nullptr), 0);
    libusb_device_handle *h =
        libusb_open_device_with_vid_pid(nullptr, vurosim::kVendorId, vurosim::kPid2548);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(libusb_claim_interface(h, 1), 0);
    s.press();
    std::vector<uint8_t> begin = vurosim::command_frame(vurosim::kOpEnrollBegin);
    int done = 0;
    ASSERT_EQ(libusb_bulk_transfer(h, 0x01, begin.data(), 8, &done, 1000), 0);
    // The handle is still open with its interface claimed; it must stay usable enough to report
    // NO_DEVICE and then be released and closed.
    bus.reset();
    uint8_t buf[64];
    EXPECT_EQ(libusb_bulk_transfer(h, 0x81, buf, sizeof buf, &done, 1000), LIBUSB_ERROR_NO_DEVICE);
    libusb_release_interface(h, 1);
    libusb_close(h);
    // A new testbed after the first is allowed (one at a time).
    vurosim::Testbed again;
    EXPECT_TRUE(again.sensors().empty());
}

} // namespace
} // namespace simtest
