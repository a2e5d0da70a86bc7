/*
 * Produces the raw descriptor bytes and the text record from which umockdev builds an emulated USB
 * device. Small writers append to one shared vector, so the order of calls is the byte order a
 * descriptor parser sees. The names of a device (sysfs name, sysfs path, device node) are derived
 * from a Place alone, and device_record() joins them with the hex dump of the descriptors. Nothing
 * here keeps state, so equal arguments give equal output.
 */
#include "descriptors.h"

#include <cstdio>

namespace vurosim::detail
{

namespace
{

constexpr char kHostController[] = "/devices/pci0000:00/0000:00:14.0";
constexpr int kUsbMajor = 189;
constexpr int kDevicesPerBus = 128;

constexpr uint8_t kDtDevice = 0x01;
constexpr uint8_t kDtConfig = 0x02;
constexpr uint8_t kDtInterface = 0x04;
constexpr uint8_t kDtEndpoint = 0x05;
constexpr uint8_t kClassHub = 0x09;
constexpr uint8_t kClassVendor = 0xFF;
constexpr uint8_t kEpBulk = 0x02;
constexpr uint8_t kEpInterrupt = 0x03;
constexpr uint8_t kMaxInterfaces = 32;

constexpr uint16_t kRootHubVid = 0x1D6B; // Linux Foundation root hub
constexpr uint16_t kRootHubPid = 0x0002;
constexpr uint16_t kHubVid = 0x05E3;
constexpr uint16_t kHubPid = 0x0610;

constexpr uint8_t kEpIn64 = 0x81, kEpOut64 = 0x01;
constexpr uint8_t kEpIn512 = 0x84, kEpOut512 = 0x03;

// USB descriptors are little-endian, so the low byte goes first: 0x0200 becomes 00 02.
void put16(std::vector<uint8_t> &d, uint16_t v)
{
    d.push_back(static_cast<uint8_t>(v & 0xFF));
    d.push_back(static_cast<uint8_t>(v >> 8));
}

void device_descriptor(std::vector<uint8_t> &d, uint8_t cls, uint16_t vid, uint16_t pid)
{
    d.insert(d.end(), {18, kDtDevice});
    put16(d, 0x0200); // bcdUSB
    // Class, subclass, protocol and the packet size of endpoint 0. The uint8_t{} spelling matters:
    // with plain 1 and 0 the conditional would be an int, which a braced list of bytes refuses as
    // narrowing.
    d.insert(d.end(), {cls, 0, cls == kClassHub ? uint8_t{1} : uint8_t{0}, 64});
    put16(d, vid);
    put16(d, pid);
    put16(d, 0x0100);                // bcdDevice
    d.insert(d.end(), {0, 0, 0, 1}); // no strings, one configuration
}

// `total` must cover this 9-byte header and all interface and endpoint descriptors appended after
// it, because a host reads that many bytes. The power field counts in units of 2 mA, hence 50.
void config_descriptor(std::vector<uint8_t> &d, uint16_t total, uint8_t interfaces)
{
    d.insert(d.end(), {9, kDtConfig});
    put16(d, total);
    d.insert(d.end(), {interfaces, 1, 0, 0x80, 50}); // value 1, bus powered, 100 mA
}

void interface_descriptor(std::vector<uint8_t> &d, uint8_t number, uint8_t endpoints, uint8_t cls)
{
    d.insert(d.end(), {9, kDtInterface, number, 0, endpoints, cls, 0, 0, 0});
}

void endpoint_descriptor(std::vector<uint8_t> &d, uint8_t address, uint8_t type,
                         uint16_t max_packet, uint8_t interval)
{
    d.insert(d.end(), {7, kDtEndpoint, address, type});
    put16(d, max_packet);
    d.push_back(interval);
}

std::string hex(const std::vector<uint8_t> &bytes)
{
    std::string s;
    char two[3];
    for (uint8_t b : bytes) {
        snprintf(two, sizeof two, "%02X", b);
        s += two;
    }
    return s;
}

// `fmt` may use at most two int conversions; with only one, `b` is ignored. Text beyond 127
// characters would be cut.
std::string format(const char *fmt, int a, int b = 0)
{
    char buf[128];
    snprintf(buf, sizeof buf, fmt, a, b);
    return buf;
}

} // namespace

uint8_t sensor_ep_in(unsigned packet_size)
{
    return packet_size > 64 ? kEpIn512 : kEpIn64;
}

uint8_t sensor_ep_out(unsigned packet_size)
{
    return packet_size > 64 ? kEpOut512 : kEpOut64;
}

// The first port follows a dash and deeper ones a dot, so ports {2, 1, 3} on bus 1 give "1-2.1.3".
std::string sysname_of(const Place &p)
{
    if (p.ports.empty())
        return format("usb%d", p.bus);
    std::string s = format("%d-%d", p.bus, p.ports[0]);
    for (std::size_t i = 1; i < p.ports.size(); i++)
        s += format(".%d", p.ports[i]);
    return s;
}

std::string sysfs_path(const Place &p)
{
    std::string path = std::string("/sys") + kHostController + format("/usb%d", p.bus);
    // Each prefix of the port path is a directory of its own, so `up` grows by one port per round
    // and is named again. Its device number stays 0 because sysname_of() does not read it.
    Place up{p.bus, {}, 0};
    for (uint8_t port : p.ports) {
        up.ports.push_back(port);
        path += "/" + sysname_of(up);
    }
    return path;
}

std::string dev_node(const Place &p)
{
    return format("/dev/bus/usb/%03d/%03d", p.bus, p.devnum);
}

std::vector<uint8_t> sensor_descriptors(uint16_t vid, uint16_t pid, unsigned packet_size,
                                        bool corrupt)
{
    std::vector<uint8_t> d;
    device_descriptor(d, 0, vid, pid);
    // Configuration, two interfaces, two endpoints: 41 bytes. Keep the sum in step with the calls
    // below.
    const uint16_t total = 9 + 9 + 9 + 7 + 7;
    // The corrupt variant claims 33 interfaces although two follow; the total length stays true,
    // so only the count is wrong.
    config_descriptor(d, total, corrupt ? uint8_t{kMaxInterfaces + 1} : uint8_t{2});
    interface_descriptor(d, 0, 0, kClassVendor);
    interface_descriptor(d, 1, 2, kClassVendor);
    const auto mps = static_cast<uint16_t>(packet_size);
    // An endpoint belongs to the interface descriptor before it, so both must come after interface
    // 1.
    endpoint_descriptor(d, sensor_ep_in(packet_size), kEpBulk, mps, 0);
    endpoint_descriptor(d, sensor_ep_out(packet_size), kEpBulk, mps, 0);
    return d;
}

std::vector<uint8_t> hub_descriptors(bool root)
{
    std::vector<uint8_t> d;
    device_descriptor(d, kClassHub, root ? kRootHubVid : kHubVid, root ? kRootHubPid : kHubPid);
    config_descriptor(d, 9 + 9 + 7, 1);
    interface_descriptor(d, 0, 1, kClassHub);
    endpoint_descriptor(d, 0x81, kEpInterrupt, 4, 12);
    return d;
}

std::string device_record(const Place &place, const Identity &id,
                          const std::vector<uint8_t> &descriptors)
{
    const std::string node = dev_node(place);
    char product[32];
    // Unpadded hex of vendor, product and device release; the 100 has to match the 0x0100 written
    // by device_descriptor().
    snprintf(product, sizeof product, "%x/%x/100", id.vid, id.pid);
    char ids[64];
    // The doubled backslash leaves a literal \n in the record, umockdev's escape for the newline
    // inside the attribute value. The real newline after it ends the record line.
    snprintf(ids, sizeof ids, "A: idVendor=%04x\\n\nA: idProduct=%04x\\n\n", id.vid, id.pid);
    std::string r;
    // Record paths start at /devices, so the leading "/sys" is dropped; the next line likewise
    // drops "/dev/".
    r += "P: " + sysfs_path(place).substr(4) + "\n";
    r += "N: " + node.substr(5) + "\n";
    r += "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\n";
    r += "E: DEVNAME=" + node + "\n";
    r += format("E: BUSNUM=%03d\nE: DEVNUM=%03d\n", place.bus, place.devnum);
    r += std::string("E: PRODUCT=") + product + "\n";
    r += format("A: busnum=%d\\n\nA: devnum=%d\\n\n", place.bus, place.devnum);
    r += ids;
    r += format("A: speed=%d\\n\n", static_cast<int>(id.speed_mbps));
    r += "A: bConfigurationValue=1\\n\n";
    // Linux numbers USB device nodes with 128 minors per bus, counting from zero: bus 2, device 5
    // is (2 - 1) * 128 + 5 - 1 = 132, giving 189:132.
    r +=
        format("A: dev=%d:%d\\n\n", kUsbMajor, (place.bus - 1) * kDevicesPerBus + place.devnum - 1);
    r += "H: descriptors=" + hex(descriptors) + "\n";
    return r;
}

} // namespace vurosim::detail
