/*
 * Opening and closing the sensor: endpoint selection from the configuration
 * descriptor, the claim, re-opening while a handle is held, the close modes.
 */
#include <dirent.h>
#include <unistd.h>

#include "sim_fixture.h"

namespace transport
{
namespace
{

/* Open file descriptors of this process (each libusb handle holds one). */
int OpenFds()
{
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr)
        return -1;
    while (readdir(d) != nullptr)
        n++;
    closedir(d);
    return n;
}

/* Descriptors of the emulation close on umockdev's own thread, a moment after
 * the handle. StableFds waits until the count holds still; FdsSettleAt waits
 * up to 2 s for it to come back to `expected` (a leak never does). */
int StableFds()
{
    int n = OpenFds(), same = 0;
    for (int i = 0; i < 100 && same < 3; i++) {
        usleep(20000);
        int m = OpenFds();
        same = m == n ? same + 1 : 0;
        n = m;
    }
    return n;
}

int FdsSettleAt(int expected)
{
    int n = OpenFds();
    for (int i = 0; i < 200 && n != expected; i++) {
        usleep(10000);
        n = OpenFds();
    }
    return n;
}

struct Endpoints {
    unsigned in, out, len;
    bool operator==(const Endpoints &o) const { return in == o.in && out == o.out && len == o.len; }
};

std::ostream &operator<<(std::ostream &os, const Endpoints &e)
{
    return os << std::hex << "0x" << e.in << " / 0x" << e.out << std::dec << " / " << e.len;
}

Endpoints Current()
{
    return {m_EP_IN, m_EP_OUT, m_S_LEN};
}

const Endpoints kSmall = {0x81, 0x01, 64};
const Endpoints kLarge = {0x84, 0x03, 512};

/* ---- endpoints from the first endpoint's wMaxPacketSize ---- */

struct EndpointCase {
    unsigned packet;
    Endpoints expected;
};

class EndpointSelection : public SimTest, public ::testing::WithParamInterface<EndpointCase>
{
};

TEST_P(EndpointSelection, FromConfigurationZero)
{
    const EndpointCase &c = GetParam();
    /* Start from the other setting, so that the open must change it. */
    m_EP_IN = c.expected == kSmall ? kLarge.in : kSmall.in;
    m_EP_OUT = c.expected == kSmall ? kLarge.out : kSmall.out;
    m_S_LEN = c.expected == kSmall ? kLarge.len : kSmall.len;
    vurosim::Sensor &s = Plug(vurosim::kPid2549, c.packet);
    Open(vurosim::kPid2549);
    EXPECT_EQ(Current(), c.expected);
    EXPECT_EQ(m_fprint_usb_bInterfaceNumber, 1);
    EXPECT_EQ(isdevOpened(), 1);
    /* Frames go to the sensor's OUT endpoint and its answer comes from its IN endpoint. */
    unsigned char answer[8];
    int len = 8;
    ASSERT_EQ(ssUsbTxRx(nullptr, m_get_id_cmd, 8, answer, &len), 0);
    ASSERT_EQ(s.out_log().size(), 1u);
    EXPECT_EQ(s.out_log()[0].endpoint, s.ep_out());
    EXPECT_EQ(s.ep_out(), c.expected.out);
    EXPECT_EQ(s.ep_in(), c.expected.in);
}

INSTANTIATE_TEST_SUITE_P(Packets, EndpointSelection,
                         ::testing::Values(EndpointCase{64, kSmall}, EndpointCase{512, kLarge}),
                         [](const ::testing::TestParamInfo<EndpointCase> &info) {
                             return "packet" + std::to_string(info.param.packet);
                         });

/* ---- an unreadable configuration descriptor keeps the previous settings ---- */

vurosim::Sensor &PlugUnreadable(vurosim::Testbed &bed, uint16_t pid, unsigned packet,
                                std::vector<uint8_t> ports)
{
    vurosim::SensorSpec want = SensorWith(pid, packet, std::move(ports));
    want.config_unreadable = true;
    return bed.add(want);
}

TEST_F(SimTest, UnreadableDescriptorKeepsTheInitialSettings)
{
    PlugUnreadable(bed, vurosim::kPid2549, 512, {1});
    Open(vurosim::kPid2549);
    EXPECT_EQ(Current(), kSmall);
    EXPECT_EQ(m_fprint_usb_bInterfaceNumber, 1);
}

TEST_F(SimTest, UnreadableDescriptorKeepsThePreviousOpensSettings)
{
    Plug(vurosim::kPid2548, 512, {1});
    PlugUnreadable(bed, vurosim::kPid2549, 64, {2});
    Open(vurosim::kPid2548);
    ASSERT_EQ(Current(), kLarge);
    ASSERT_EQ(ssUsbClose(1), 0);
    EXPECT_EQ(Current(), kLarge) << "close keeps the settings";
    Open(vurosim::kPid2549);
    EXPECT_EQ(Current(), kLarge);
}

TEST_F(SimTest, ClaimFailureClosesAndGivesMinus6)
{
    /* With the descriptor unreadable the interface number is not re-derived:
     * an interface the sensor does not have cannot be claimed. */
    PlugUnreadable(bed, vurosim::kPid2549, 64, {1});
    /* A first open and close leaves the descriptors that live as long as the
     * library context; what stays open after that is a leaked handle. */
    Open(vurosim::kPid2549);
    ASSERT_EQ(ssUsbClose(1), 0);
    int fds = StableFds();
    m_fprint_usb_bInterfaceNumber = 5;
    EXPECT_EQ(ssUsbOpen(nullptr), -6);
    EXPECT_EQ(isdevOpened(), 0);
    EXPECT_TRUE(m_dev_handle == nullptr);
    EXPECT_EQ(FdsSettleAt(fds), fds) << "the handle is closed";
    m_fprint_usb_bInterfaceNumber = 1;
}

/* ---- which device is opened ---- */

TEST_F(SimTest, OpenTakesTheProductFromTheActiveModel)
{
    Plug(vurosim::kPid2548, 64);
    m_dev_type = vurosim::kPid2549;
    EXPECT_EQ(ssUsbOpen(nullptr), -1);
    EXPECT_EQ(isdevOpened(), 0);
    ss_Pid = vurosim::kPid2548; /* the listing's product id plays no part */
    EXPECT_EQ(ssUsbOpen(nullptr), -1);
    m_dev_type = vurosim::kPid2548;
    ss_Vid = 0x10000 | vurosim::kVendorId; /* only the low 16 bits count */
    EXPECT_EQ(ssUsbOpen(nullptr), 0);
    EXPECT_EQ(isdevOpened(), 1);
}

TEST_F(SimTest, OpenWithoutSensorFails)
{
    m_dev_type = vurosim::kPid2549;
    EXPECT_EQ(ssUsbOpen(nullptr), -1);
    EXPECT_EQ(isdevOpened(), 0);
}

TEST_F(SimTest, OpenWhileOpenReplacesTheHandle)
{
    vurosim::Sensor &s = Plug(vurosim::kPid2549, 64);
    Open(vurosim::kPid2549);
    int fds = StableFds();
    Open(vurosim::kPid2549);
    EXPECT_EQ(FdsSettleAt(fds), fds) << "the first handle must be closed, not leaked";
    EXPECT_EQ(isdevOpened(), 1);
    unsigned char answer[8];
    int len = 8;
    ASSERT_EQ(ssUsbTxRx(nullptr, m_get_id_cmd, 8, answer, &len), 0);
    EXPECT_EQ(Bytes(answer, answer + 8), vurosim::id_answer(vurosim::kPid2549));
    EXPECT_EQ(s.counters().id_answers, 1u);
}

TEST_F(SimTest, CloseModes)
{
    Plug(vurosim::kPid2549, 64);
    Open(vurosim::kPid2549);
    ASSERT_EQ(ssUsbClose(1), 0);
    int closed = StableFds();
    Open(vurosim::kPid2549);
    int open = StableFds();
    ASSERT_GT(open, closed);
    EXPECT_EQ(ssUsbClose(0), 0);
    EXPECT_EQ(isdevOpened(), 1) << "release only keeps the handle";
    EXPECT_EQ(FdsSettleAt(open), open);
    EXPECT_EQ(ssUsbClose(1), 0);
    EXPECT_EQ(isdevOpened(), 0);
    EXPECT_EQ(FdsSettleAt(closed), closed);
    EXPECT_EQ(ssUsbClose(1), -1);
    EXPECT_EQ(ssUsbClose(0), -1);
}

TEST(TransportSmallCalls, AnswerZero)
{
    EXPECT_EQ(ssCancelRx(), 0);
    EXPECT_EQ(ssUsbGetStat(nullptr), 0);
    EXPECT_EQ(isdevOpened(), 0);
}

} // namespace
} // namespace transport
