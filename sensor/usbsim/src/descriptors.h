// USB descriptors and umockdev device records of the emulated bus: root hubs,
// hubs on a port path, and the sensors.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vurosim::detail
{

// Where a device sits: bus, port path from the root hub (empty: the root hub
// itself) and the device number it got when it was plugged.
struct Place {
    int bus = 1;
    std::vector<uint8_t> ports;
    int devnum = 1;
};

std::string sysname_of(const Place &p); // "usb1", "1-2", "1-2.1"
std::string sysfs_path(const Place &p); // "/sys/devices/.../usb1/1-2/1-2.1"
std::string dev_node(const Place &p);   // "/dev/bus/usb/001/005"

// Device descriptor followed by the configuration: interface 0 without
// endpoints, interface 1 with a bulk IN and a bulk OUT endpoint of
// `packet_size` (0x81/0x01 for 64, 0x84/0x03 for 512). `corrupt` declares more
// interfaces than a configuration may have, which descriptor parsers reject.
std::vector<uint8_t> sensor_descriptors(uint16_t vid, uint16_t pid, unsigned packet_size,
                                        bool corrupt);
std::vector<uint8_t> hub_descriptors(bool root);

// The bulk endpoints a sensor of this packet size has.
uint8_t sensor_ep_in(unsigned packet_size);
uint8_t sensor_ep_out(unsigned packet_size);

struct Identity {
    uint16_t vid = 0;
    uint16_t pid = 0;
    unsigned speed_mbps = 480;
};

// The umockdev record (sysfs attributes, uevent properties, device node) of a
// device at `place`.
std::string device_record(const Place &place, const Identity &id,
                          const std::vector<uint8_t> &descriptors);

} // namespace vurosim::detail
