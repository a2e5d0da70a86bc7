/*
 * The packetwise read: packet count and bytes of whole frames, the 16-bit
 * wanted length, bytes beyond it dropped, the zero-length read, time-outs.
 */
#include <string.h>

#include "sim_fixture.h"

namespace transport
{
namespace
{

// Fills destination buffers before a read. A byte just past the expected end that still holds this
// value shows that the read stopped there.
constexpr uint8_t kSentinel = 0xCC;

/* Arms a capture with a finger already on the sensor: the next reads get the
 * press's frame (vurosim::pattern_frame(pid, 0)). */
Bytes ArmWithFinger(vurosim::Sensor &s)
{
    // The press comes before the command, so the frame is ready when the first read runs. The
    // check below is an EXPECT because gtest's ASSERT macros need a function returning void.
    s.press();
    EXPECT_EQ(ssUsbTxd(nullptr, m_verify_beg_cmd, VURO_CMD_BYTES), 0);
    return vurosim::pattern_frame(s.pid(), 0);
}

/* ---- whole frames ---- */

struct FrameReadCase {
    uint16_t pid;
    unsigned packet;
    bool null_length; /* prLen null: 13824 bytes wanted */
    // IN transfers the read must take, the frame length divided by the packet size and rounded up:
    // 13824 / 64 = 216, and 8024 / 512 gives 15 full packets plus 344 bytes, so 16.
    uint64_t transfers;
};

class FrameRead : public SimTest, public ::testing::WithParamInterface<FrameReadCase>
{
};

TEST_P(FrameRead, TransfersAndBytes)
{
    const FrameReadCase &c = GetParam();
    vurosim::Sensor &s = Plug(c.pid, c.packet);
    Open(c.pid);
    Bytes frame = ArmWithFinger(s);
    // The extra 64 bytes keep got[frame.size()] inside the vector even for a frame that fills
    // VURO_USB_MAX_FRAME.
    Bytes got(VURO_USB_MAX_FRAME + 64, kSentinel);
    int len = static_cast<int>(frame.size());
    ASSERT_EQ(ssUsbRxd(nullptr, got.data(), c.null_length ? nullptr : &len, 20), 0);
    EXPECT_EQ(len, static_cast<int>(frame.size()));
    EXPECT_EQ(Bytes(got.begin(), got.begin() + static_cast<long>(frame.size())), frame);
    EXPECT_EQ(got[frame.size()], kSentinel);
    EXPECT_EQ(s.counters().in_urbs, c.transfers);
}

INSTANTIATE_TEST_SUITE_P(Models, FrameRead,
                         ::testing::Values(FrameReadCase{vurosim::kPid2547, 64, true, 216},
                                           FrameReadCase{vurosim::kPid2547, 512, true, 27},
                                           /* 8024 = 125 x 64 + 24: a short last packet */
                                           FrameReadCase{vurosim::kPid2548, 64, false, 126},
                                           FrameReadCase{vurosim::kPid2548, 512, false, 16},
                                           FrameReadCase{vurosim::kPid2549, 64, false, 154}),
                         [](const ::testing::TestParamInfo<FrameReadCase> &info) {
                             // The longest result, four hex digits and a ten-digit packet size,
                             // takes 25 bytes with its terminator. Pid and packet together keep
                             // the names unique, as gtest requires.
                             char name[32];
                             snprintf(name, sizeof name, "pid%04x_packet%u", info.param.pid,
                                      info.param.packet);
                             return std::string(name);
                         });

/* ---- the read rules, with both packet sizes ---- */

class ReadRules : public SimTest, public ::testing::WithParamInterface<unsigned>
{
  protected:
    // Each test starts with an armed capture and an unread frame, so its first read begins at
    // frame byte 0. The sensor has to be plugged before Open, and opened before the arming command
    // can be sent.
    void SetUp() override
    {
        sensor = &Plug(vurosim::kPid2549, GetParam());
        Open(vurosim::kPid2549);
        frame = ArmWithFinger(*sensor);
        memset(buf, kSentinel, sizeof buf);
    }

    size_t Packet() const { return GetParam(); }
    // Expected bytes [from, from + n) of the frame. The range is not checked, so from + n must
    // stay within frame.size().
    Bytes FrameAt(size_t from, size_t n) const
    {
        return Bytes(frame.begin() + static_cast<long>(from),
                     frame.begin() + static_cast<long>(from + n));
    }

    vurosim::Sensor *sensor = nullptr;
    Bytes frame;
    // Must hold the longest read made into it, 512 + 100 bytes in the time-out test.
    unsigned char buf[1024];
};

TEST_P(ReadRules, OnlyTheLow16BitsOfTheWantedLengthCount)
{
    // 65544 is 0x10008, whose low 16 bits are 8. Taken whole, it would ask for far more than buf
    // holds; as 8 it needs one packet, and the call writes 8 back to len.
    int len = 65536 + 8;
    ASSERT_EQ(ssUsbRxd(nullptr, buf, &len, 10), 0);
    EXPECT_EQ(len, 8);
    EXPECT_EQ(Bytes(buf, buf + 8), FrameAt(0, 8));
    EXPECT_EQ(buf[8], kSentinel);
    EXPECT_EQ(sensor->counters().in_urbs, 1u);
}

TEST_P(ReadRules, BytesBeyondTheWantedLengthAreDropped)
{
    int len = 8;
    ASSERT_EQ(ssUsbRxd(nullptr, buf, &len, 10), 0);
    EXPECT_EQ(Bytes(buf, buf + 8), FrameAt(0, 8));
    EXPECT_EQ(buf[8], kSentinel);
    /* The rest of that packet is gone: the next read starts at the next packet. */
    len = 16;
    ASSERT_EQ(ssUsbRxd(nullptr, buf, &len, 10), 0);
    EXPECT_EQ(Bytes(buf, buf + 16), FrameAt(Packet(), 16));
    EXPECT_EQ(sensor->counters().in_urbs, 2u);
}

TEST_P(ReadRules, AZeroLengthReadStillTransfers)
{
    // The one packet is fetched and discarded, so the read of 8 that follows starts at frame byte
    // 64 or 512, not at 0.
    int len = 0;
    ASSERT_EQ(ssUsbRxd(nullptr, buf, &len, 10), 0);
    EXPECT_EQ(len, 0);
    EXPECT_EQ(buf[0], kSentinel);
    EXPECT_EQ(sensor->counters().in_urbs, 1u);
    len = 8;
    ASSERT_EQ(ssUsbRxd(nullptr, buf, &len, 10), 0);
    EXPECT_EQ(Bytes(buf, buf + 8), FrameAt(Packet(), 8));
}

TEST_P(ReadRules, PacketsAreConcatenatedAcrossTheWantedLength)
{
    // With 64-byte packets this wants 74 bytes: all of the first packet and 10 bytes of the
    // second, joined without a gap.
    int len = static_cast<int>(Packet()) + 10;
    ASSERT_EQ(ssUsbRxd(nullptr, buf, &len, 10), 0);
    EXPECT_EQ(len, static_cast<int>(Packet()) + 10);
    EXPECT_EQ(Bytes(buf, buf + Packet() + 10), FrameAt(0, Packet() + 10));
    EXPECT_EQ(buf[Packet() + 10], kSentinel);
}

TEST_P(ReadRules, ANullDestinationDropsTheData)
{
    // Two packets are consumed and len still reports their full size, so the next read starts at
    // frame byte 128 or 1024.
    int len = static_cast<int>(Packet()) * 2;
    ASSERT_EQ(ssUsbRxd(nullptr, nullptr, &len, 10), 0);
    EXPECT_EQ(len, static_cast<int>(Packet()) * 2);
    len = 8;
    ASSERT_EQ(ssUsbRxd(nullptr, buf, &len, 10), 0);
    EXPECT_EQ(Bytes(buf, buf + 8), FrameAt(2 * Packet(), 8));
}

TEST_P(ReadRules, ATimeOutLeavesTheLengthAndTheBytesSoFar)
{
    /* The frame breaks off after one packet; the second packet never comes. */
    sensor->cut_next_frame(Packet());
    // With 64-byte packets 164 bytes are wanted but only 64 arrive. The call returns -2 and len
    // stays 164, so after a time-out len does not tell how much of buf was filled.
    int len = static_cast<int>(Packet()) + 100;
    Clock::time_point t0 = Clock::now();
    EXPECT_EQ(ssUsbRxd(nullptr, buf, &len, 1), -2);
    EXPECT_LT(MsSince(t0), 1500) << "wait 1 is 100 ms per packet";
    EXPECT_EQ(len, static_cast<int>(Packet()) + 100);
    EXPECT_EQ(Bytes(buf, buf + Packet()), FrameAt(0, Packet()));
    EXPECT_EQ(buf[Packet()], kSentinel);
}

INSTANTIATE_TEST_SUITE_P(Packets, ReadRules, ::testing::Values(64u, 512u));

TEST_F(SimTest, AReadWithoutFingerTimesOutAfterItsWait)
{
    Plug(vurosim::kPid2549, 64);
    Open(vurosim::kPid2549);
    ASSERT_EQ(ssUsbTxd(nullptr, m_verify_beg_cmd, VURO_CMD_BYTES), 0);
    unsigned char buf[64];
    int len = 64;
    Clock::time_point t0 = Clock::now();
    // The capture is armed but no finger is pressed, so no packet comes. A wait of 3 means about
    // 300 ms; the lower bound leaves 20 ms for timer slack, the upper one allows for a loaded
    // machine.
    EXPECT_EQ(ssUsbRxd(nullptr, buf, &len, 3), -2);
    long ms = MsSince(t0);
    EXPECT_GE(ms, 280);
    EXPECT_LT(ms, 2000);
    EXPECT_EQ(len, 64);
}

TEST_F(SimTest, WaitZeroUsesTheTransportTimeOut)
{
    Plug(vurosim::kPid2549, 64);
    Open(vurosim::kPid2549);
    // Zero selects the default of 3000 ms; other values are taken as milliseconds, unlike the
    // read's wait argument, which counts in steps of 100 ms.
    ssUsbTimeout(0);
    EXPECT_EQ(m_msWait, 3000);
    ssUsbTimeout(200);
    EXPECT_EQ(m_msWait, 200);
    unsigned char buf[8];
    int len = 8;
    Clock::time_point t0 = Clock::now();
    EXPECT_EQ(ssUsbRxd(nullptr, buf, &len, 0), -2);
    long ms = MsSince(t0);
    // An upper bound under 3000 ms shows that the read waited for the 200 ms just set and not for
    // the default.
    EXPECT_GE(ms, 180);
    EXPECT_LT(ms, 2000);
    ssUsbTimeout(0);
    EXPECT_EQ(m_msWait, 3000);
}

} // namespace
} // namespace transport
