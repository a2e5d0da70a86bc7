/*
 * Device id strings and the listing / find walk over the emulated bus.
 */
#include <libusb.h>
#include <string.h>

#include <algorithm>
#include <set>

#include "sim_fixture.h"

namespace transport
{
namespace
{

/* ---- the id string ---- */

struct NameCase {
    int pid;
    // Port numbers from the root outwards, one byte for each hop; empty for a root hub.
    std::vector<uint8_t> ports;
    const char *expected;
};

class UsbName : public ::testing::TestWithParam<NameCase>
{
};

TEST_P(UsbName, Format)
{
    const NameCase &c = GetParam();
    char name[VURO_USB_NAME_BYTES];
    // The filler leaves no zero byte behind, so the comparison below passes only if _makeUsbName
    // writes the terminator itself.
    memset(name, 'x', sizeof name);
    _makeUsbName(name, c.pid, c.ports.data(), static_cast<int>(c.ports.size()));
    EXPECT_STREQ(name, c.expected);
}

// Each port adds a dot and two upper-case hex digits after "sys.", so {10, 15} ends in
// "sys..0A.0F" and an empty path ends in "sys.". The product is padded to four digits, 0x2
// becoming 0x0002. The vendor part is not an argument and is the same in all cases.
INSTANTIATE_TEST_SUITE_P(
    Paths, UsbName,
    ::testing::Values(NameCase{0x2549, {1, 4}, "VuroID.Usb.0x2541.0x2549.sys..01.04"},
                      NameCase{0x2547, {2, 1}, "VuroID.Usb.0x2541.0x2547.sys..02.01"},
                      NameCase{0x2547, {}, "VuroID.Usb.0x2541.0x2547.sys."},
                      NameCase{0x2548, {10, 15}, "VuroID.Usb.0x2541.0x2548.sys..0A.0F"},
                      NameCase{0x2, {1}, "VuroID.Usb.0x2541.0x0002.sys..01"},
                      NameCase{0x2549,
                               {1, 2, 3, 4, 5, 6, 7, 255},
                               "VuroID.Usb.0x2541.0x2549.sys..01.02.03.04.05.06.07.FF"}),
    [](const ::testing::TestParamInfo<NameCase> &info) {
        // Test names must be unique within the suite. Product and port count are enough for these
        // cases, as in pid2549_ports2 and pid2549_ports8; a new case that repeats both would
        // clash.
        char name[32];
        snprintf(name, sizeof name, "pid%04x_ports%zu", static_cast<unsigned>(info.param.pid),
                 info.param.ports.size());
        return std::string(name);
    });

TEST(UsbNameLength, EightPortsMakeFiftyThreeCharacters)
{
    const uint8_t ports[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    char name[VURO_USB_NAME_BYTES];
    _makeUsbName(name, 0xFFFF, ports, 8);
    // The part up to "sys." has 29 characters and each port adds 3, so 29 + 8 * 3 = 53, plus one
    // byte for the terminator.
    EXPECT_EQ(strlen(name), 53u);
}

/* ---- the walk ---- */

std::string Hex4(unsigned v)
{
    // Pads to four digits like the id string, so 2 becomes "0002".
    char text[8];
    snprintf(text, sizeof text, "%04x", v);
    return text;
}

/* The id strings of a list buffer, up to the empty one that ends it. */
std::vector<std::string> ParseList(const char *lst, size_t size)
{
    std::vector<std::string> names;
    size_t at = 0;
    // The bound is tested before the byte is read. With "ab", "cd" and an empty string in the
    // buffer, the position goes 0, 3, 6 and stops there.
    while (at < size && lst[at] != '\0') {
        names.emplace_back(lst + at);
        at += names.back().size() + 1;
    }
    return names;
}

class Listing : public SimTest
{
  protected:
    // ssUsblst is given no size, so this must hold whatever a test plugs in: 36 bytes for an id
    // with two ports, terminator included, and one last byte for the empty string.
    char lst[512];
};

TEST_F(Listing, TwoSensorsIntoABuffer)
{
    Plug(vurosim::kPid2547, 64, {2, 1});
    Plug(vurosim::kPid2547, 512, {3});
    Plug(vurosim::kPid2549, 64, {4}); /* other product: not listed */
    memset(lst, 'x', sizeof lst);
    // Zero ids select the transport's current ones, whose product is 0x2547 at the start.
    EXPECT_EQ(ssUsblst(lst, 0, 0), 2);
    std::vector<std::string> names = ParseList(lst, sizeof lst);
    // Compared as a set because the order of the walk is not part of the contract. A set would
    // hide a duplicate, hence the separate size check.
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
              (std::set<std::string>{"VuroID.Usb.0x2541.0x2547.sys..02.01",
                                     "VuroID.Usb.0x2541.0x2547.sys..03"}));
    ASSERT_EQ(names.size(), 2u);
    // The ids have 35 and 32 characters, so 36 + 33 = 69 bytes are used: byte 68 is the last
    // terminator, byte 69 the empty string, and byte 70 must still be filler.
    size_t used = names[0].size() + 1 + names[1].size() + 1;
    EXPECT_EQ(lst[used - 1], '\0');
    EXPECT_EQ(lst[used], '\0') << "an empty string ends the list";
    EXPECT_EQ(lst[used + 1], 'x') << "nothing is written after it";
}

TEST_F(Listing, WithoutBufferOnlyCounts)
{
    Plug(vurosim::kPid2547, 64, {1});
    Plug(vurosim::kPid2547, 64, {2});
    EXPECT_EQ(ssUsblst(nullptr, 0, 0), 2);
}

TEST_F(Listing, NoSensorOfTheIdsGivesAnEmptyList)
{
    Plug(vurosim::kPid2549, 64, {1});
    memset(lst, 'x', sizeof lst);
    EXPECT_EQ(ssUsblst(lst, 0, 0), 0);
    EXPECT_EQ(lst[0], '\0');
    EXPECT_EQ(lst[1], 'x');
}

TEST_F(Listing, ExplicitIdsRetargetTheTransport)
{
    Plug(vurosim::kPid2548, 64, {1});
    // The starting product differs from the attached one, so the change made by the next call is
    // visible.
    ASSERT_EQ(ss_Pid, 0x2547u);
    // Explicit ids take effect even when no buffer is passed, provided at least one sensor
    // matches.
    EXPECT_EQ(ssUsblst(nullptr, vurosim::kVendorId, vurosim::kPid2548), 1);
    EXPECT_EQ(ss_Vid, 0x2541u);
    EXPECT_EQ(ss_Pid, 0x2548u);
    /* Now the default ids of the listing and the find are 0x2548's. */
    EXPECT_EQ(ssUsblst(lst, 0, 0), 1);
    EXPECT_STREQ(lst, "VuroID.Usb.0x2541.0x2548.sys..01");
    EXPECT_EQ(ssUsbFind(lst), 0);
    /* Nothing listed: nothing re-targeted. */
    EXPECT_EQ(ssUsblst(nullptr, vurosim::kVendorId, vurosim::kPid2549), 0);
    EXPECT_EQ(ss_Pid, 0x2548u);
}

TEST_F(Listing, FindByIdString)
{
    Plug(vurosim::kPid2547, 64, {2, 1});
    Plug(vurosim::kPid2547, 64, {3});
    char attached[] = "VuroID.Usb.0x2541.0x2547.sys..03";
    char other[] = "VuroID.Usb.0x2541.0x2547.sys..05";
    EXPECT_EQ(ssUsbFind(attached), 0);
    // Both attached sensors share the product and differ only in their port, so the whole string
    // decides the match.
    EXPECT_EQ(ssUsbFind(other), 2) << "not found: the number of sensors of the ids";
}

TEST_F(Listing, FindOnABusWithoutTheIds)
{
    Plug(vurosim::kPid2549, 64, {1});
    char name[] = "VuroID.Usb.0x2541.0x2547.sys..01";
    // The not-found result is the number of sensors with the ids, which is 0 here, the same value
    // that a match returns.
    EXPECT_EQ(ssUsbFind(name), 0);
}

/* Root hubs answer an empty port path; the walk goes on past them and lists
 * every one (the ids of the two buses' root hubs are whatever libusb reads). */
TEST_F(Listing, RootHubsDoNotEndTheWalk)
{
    // One sensor on each of two buses, so that there are two root hubs to walk past.
    Plug(vurosim::kPid2549, 64, {1}, 1);
    Plug(vurosim::kPid2549, 64, {1}, 2);
    // A separate context reads the hubs' ids, so the test depends neither on fixed numbers nor on
    // the module's own state.
    libusb_context *ctx = nullptr;
    ASSERT_EQ(libusb_init(&ctx), 0);
    libusb_device **devs = nullptr;
    ssize_t n = libusb_get_device_list(ctx, &devs);
    std::vector<std::pair<unsigned, unsigned>> hubs;
    for (ssize_t i = 0; i < n; i++) {
        libusb_device_descriptor d;
        uint8_t ports[8];
        if (libusb_get_device_descriptor(devs[i], &d) == 0 &&
            libusb_get_port_numbers(devs[i], ports, 8) == 0)
            hubs.emplace_back(d.idVendor, d.idProduct);
    }
    // The ids were copied out above, so the devices can be released with the list, and this must
    // happen before the context is closed.
    libusb_free_device_list(devs, 1);
    libusb_exit(ctx);
    ASSERT_FALSE(hubs.empty());
    unsigned hub_vid = hubs[0].first, hub_pid = hubs[0].second;
    long same = std::count(hubs.begin(), hubs.end(), hubs[0]);
    ASSERT_GE(same, 2) << "both buses' root hubs have the same ids";
    memset(lst, 'x', sizeof lst);
    EXPECT_EQ(ssUsblst(lst, hub_vid, hub_pid), same);
    // With no ports each string ends at "sys.", so the hubs give identical entries. The product
    // part follows the requested id, but the vendor part stays 0x2541 whatever hub_vid is.
    EXPECT_EQ(ParseList(lst, sizeof lst),
              std::vector<std::string>(static_cast<size_t>(same),
                                       "VuroID.Usb.0x2541.0x" + Hex4(hub_pid) + ".sys."));
    // Hubs count as a match like any other device, so the transport is now re-targeted to their
    // ids.
    EXPECT_EQ(ss_Vid, hub_vid);
    EXPECT_EQ(ss_Pid, hub_pid);
}

} // namespace
} // namespace transport
