// Injected faults, each as libusb reports it to the driver.
#include "sim_fixture.h"

#include <cerrno>
#include <ostream>

namespace simtest
{
namespace
{

using vurosim::Counters;

// The sensor hands over ten packets of 64 bytes and then disappears, so the eleventh read finds no
// device. From there every route to it has to fail: a new command, libusb's device list and a
// fresh open by vendor and product id.
TEST_F(SimBus, UnplugInTheMiddleOfAFrameEndsTheReadWithNoDevice)
{
    vurosim::Sensor &s = add(vurosim::kPid2549, 64, {1, 2});
    start_libusb();
    libusb_device_handle *h = open(s);
    ASSERT_NE(h, nullptr);
    // Kept from before the unplug, because gone() searches libusb's list for the address the
    // device had while it was plugged in.
    const int devnum = s.devnum();
    s.press();
    s.unplug_after_packets(10);
    ASSERT_EQ(send(h, s, vurosim::kOpVerifyBegin), 0);
    std::vector<uint8_t> frame;
    EXPECT_EQ(read_frame(h, s, frame, 9856), LIBUSB_ERROR_NO_DEVICE);
    // read_frame appends each packet before asking for the next and returns an error without
    // clearing, so the 10 * 64 = 640 bytes received before the unplug stay in the vector.
    EXPECT_EQ(frame.size(), 640u);
    EXPECT_FALSE(s.plugged());
    EXPECT_EQ(send(h, s, vurosim::kOpCaptureEnd), LIBUSB_ERROR_NO_DEVICE);
    EXPECT_TRUE(gone(s.bus(), devnum));
    EXPECT_EQ(libusb_open_device_with_vid_pid(m_ctx, vurosim::kVendorId, vurosim::kPid2549),
              nullptr);
    const Counters c = s.counters();
    EXPECT_EQ(c.frames_started, 1u);
    EXPECT_EQ(c.frames_delivered, 0u);
    EXPECT_EQ(c.in_packets, 10u);
}

// With a count of zero the unplug waits until the first packet is due, not until the call is made.
// The open and the command therefore still succeed, and the pending read fails only once the
// finger lands.
TEST_F(SimBus, UnplugBeforeTheFirstPacketOnceTheFingerLands)
{
    vurosim::Sensor &s = add(vurosim::kPid2548, 512);
    start_libusb();
    libusb_device_handle *h = open(s);
    ASSERT_NE(h, nullptr);
    s.unplug_after_packets(0);
    s.press(200ms);
    ASSERT_EQ(send(h, s, vurosim::kOpEnrollBegin), 0);
    uint8_t buf[512];
    int got = 0;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(recv(h, s, buf, sizeof buf, &got, 2000), LIBUSB_ERROR_NO_DEVICE);
    // The press comes 200 ms after arming, while t0 is taken after the command has returned. The
    // bound of 190 leaves room for the part of the delay that has already run by then.
    EXPECT_GE(ms_since(t0), 190);
    EXPECT_EQ(s.counters().in_packets, 0u);
}

// One way for an OUT transfer to fail: status is the negative errno injected into the simulator,
// libusb_error the code libusb must return for it.
struct OutFailCase {
    const char *name;
    int status;
    int libusb_error;
};

// GoogleTest finds this overload through the argument's namespace and prints the case name in
// place of the raw bytes of the struct.
void PrintTo(const OutFailCase &fc, std::ostream *os)
{
    *os << fc.name;
}

class OutFailure : public SimBus, public ::testing::WithParamInterface<OutFailCase>
{
};

// A begin frame that fails must leave the sensor disarmed, and the fault must be spent after one
// transfer, so that sending the same frame again arms it.
TEST_P(OutFailure, FailingBeginFrameReportsTheErrorAndDoesNotArm)
{
    const OutFailCase fc = GetParam();
    vurosim::Sensor &s = add(vurosim::kPid2547, 64);
    start_libusb();
    libusb_device_handle *h = open(s);
    ASSERT_NE(h, nullptr);
    s.fail_out(fc.status, vurosim::kOpVerifyBegin);
    // Frames with other opcodes pass.
    EXPECT_EQ(send(h, s, vurosim::kOpCaptureEnd), 0);
    EXPECT_EQ(send(h, s, vurosim::kOpVerifyBegin, 200), fc.libusb_error);
    EXPECT_FALSE(s.armed());
    // Only the next one fails.
    EXPECT_EQ(send(h, s, vurosim::kOpVerifyBegin), 0);
    EXPECT_TRUE(s.armed());
    const std::vector<vurosim::OutTransfer> log = s.out_log();
    // The log holds the capture end, the failed begin and the repeated begin. A failed transfer is
    // logged with its bytes and its injected status, yet it does not act as a command, which is
    // why arms stays at 1.
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].status, 0);
    EXPECT_EQ(log[1].status, fc.status);
    EXPECT_EQ(log[1].data, vurosim::command_frame(vurosim::kOpVerifyBegin));
    EXPECT_EQ(log[2].status, 0);
    EXPECT_EQ(s.counters().arms, 1u);
}

INSTANTIATE_TEST_SUITE_P(Statuses, OutFailure,
                         ::testing::Values(OutFailCase{"Stall", -EPIPE, LIBUSB_ERROR_PIPE},
                                           OutFailCase{"NoDevice", -ENODEV, LIBUSB_ERROR_NO_DEVICE},
                                           OutFailCase{"NoAck", -ETIMEDOUT, LIBUSB_ERROR_TIMEOUT}),
                         [](const auto &info) { return std::string(info.param.name); });

// The opcode -1 matches any frame and the last argument is the number of transfers to fail. The
// first id request and the reboot use up both failures; the third transfer gets through. Only that
// one is counted, so id_requests is 1 and reboots is 0.
TEST_F(SimBus, FailureOfAnyTransferCountsDown)
{
    vurosim::Sensor &s = add(vurosim::kPid2549, 512);
    start_libusb();
    libusb_device_handle *h = open(s);
    ASSERT_NE(h, nullptr);
    s.fail_out(-EPIPE, -1, 2);
    EXPECT_EQ(send(h, s, vurosim::kOpGetId), LIBUSB_ERROR_PIPE);
    EXPECT_EQ(send(h, s, vurosim::kOpReboot), LIBUSB_ERROR_PIPE);
    EXPECT_EQ(send(h, s, vurosim::kOpGetId), 0);
    const Counters c = s.counters();
    EXPECT_EQ(c.id_requests, 1u);
    EXPECT_EQ(c.reboots, 0u);
}

// The request itself succeeds and is counted; only the answer is missing, so the failure shows up
// as a read time-out. Once the sensor speaks again, one new request yields one answer: two
// requests, one answer in the counters.
TEST_F(SimBus, SilentSensorLeavesTheIdentificationUnanswered)
{
    vurosim::Sensor &s = add(vurosim::kPid2549, 64);
    start_libusb();
    libusb_device_handle *h = open(s);
    ASSERT_NE(h, nullptr);
    s.set_silent_id(true);
    ASSERT_EQ(send(h, s, vurosim::kOpGetId), 0);
    uint8_t buf[64];
    int got = 0;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(recv(h, s, buf, sizeof buf, &got, 1000), LIBUSB_ERROR_TIMEOUT);
    EXPECT_GE(ms_since(t0), 995);
    s.set_silent_id(false);
    ASSERT_EQ(send(h, s, vurosim::kOpGetId), 0);
    EXPECT_EQ(recv(h, s, buf, sizeof buf, &got, 1000), 0);
    EXPECT_EQ(got, 8);
    const Counters c = s.counters();
    EXPECT_EQ(c.id_requests, 2u);
    EXPECT_EQ(c.id_answers, 1u);
}

TEST_F(SimBus, FrameCutShortStopsThenComesWholeAtTheNextArming)
{
    vurosim::Sensor &s = add(vurosim::kPid2549, 64);
    start_libusb();
    libusb_device_handle *h = open(s);
    ASSERT_NE(h, nullptr);
    s.press();
    s.cut_next_frame(1000); // 15 packets of 64 and one of 40
    ASSERT_EQ(send(h, s, vurosim::kOpVerifyBegin), 0);
    std::vector<uint8_t> frame;
    // The 300 ms apply to each packet, not to the frame. Sixteen reads succeed, 15 * 64 + 40 =
    // 1000 bytes, and the seventeenth times out.
    EXPECT_EQ(read_frame(h, s, frame, 9856, 300), LIBUSB_ERROR_TIMEOUT);
    EXPECT_EQ(frame.size(), 1000u);
    const std::vector<uint8_t> whole = vurosim::pattern_frame(vurosim::kPid2549, 0);
    EXPECT_TRUE(std::equal(frame.begin(), frame.end(), whole.begin()));
    // A press is used up only by a frame delivered in full, so the cut frame leaves it pending,
    // and the next arming sends the same frame, index 0, from its first byte.
    EXPECT_EQ(s.presses_pending(), 1u);

    ASSERT_EQ(send(h, s, vurosim::kOpCaptureEnd), 0);
    ASSERT_EQ(send(h, s, vurosim::kOpVerifyBegin), 0);
    // read_frame appends and counts what is already there, so the 1000 old bytes would otherwise
    // end up in front of the new frame.
    frame.clear();
    ASSERT_EQ(read_frame(h, s, frame, 9856), 0);
    EXPECT_EQ(compare_bytes(frame, whole), "equal");
}

// The halt persists: each read fails with a pipe error and is counted until libusb_clear_halt is
// called. The armed capture survives it, so the next read gets a full 64-byte packet without a new
// command.
TEST_F(SimBus, StalledEndpointFailsReadsUntilTheHaltIsCleared)
{
    vurosim::Sensor &s = add(vurosim::kPid2548, 64);
    start_libusb();
    libusb_device_handle *h = open(s);
    ASSERT_NE(h, nullptr);
    s.press();
    ASSERT_EQ(send(h, s, vurosim::kOpEnrollBegin), 0);
    s.set_stalled(true);
    uint8_t buf[64];
    int got = 0;
    EXPECT_EQ(recv(h, s, buf, sizeof buf, &got, 1000), LIBUSB_ERROR_PIPE);
    EXPECT_EQ(recv(h, s, buf, sizeof buf, &got, 1000), LIBUSB_ERROR_PIPE);
    EXPECT_EQ(s.counters().in_stalled, 2u);
    ASSERT_EQ(libusb_clear_halt(h, s.ep_in()), 0);
    EXPECT_EQ(recv(h, s, buf, sizeof buf, &got, 1000), 0);
    EXPECT_EQ(got, 64);
}

TEST_F(SimBus, SlowPacketsArriveOneDelayApart)
{
    vurosim::Sensor &s = add(vurosim::kPid2547, 512);
    start_libusb();
    libusb_device_handle *h = open(s);
    ASSERT_NE(h, nullptr);
    s.set_packet_delay(std::chrono::microseconds(20000));
    s.press();
    ASSERT_EQ(send(h, s, vurosim::kOpEnrollBegin), 0);
    std::vector<uint8_t> frame;
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(read_frame(h, s, frame, 13824), 0);
    const double took = ms_since(t0);
    // 13824 bytes make exactly 27 packets of 512, each 20 ms late, so about 540 ms. The lower
    // bound is 535 to allow for timer rounding, and the upper one, 1620, tolerates a busy machine.
    EXPECT_GE(took, 27 * 20 - 5); // 27 packets
    EXPECT_LT(took, 27 * 20 * 3);
    EXPECT_EQ(compare_bytes(frame, vurosim::pattern_frame(vurosim::kPid2547, 0)), "equal");
    // A delay longer than the read's time-out makes the read fail.
    s.set_packet_delay(std::chrono::microseconds(300000));
    // The whole frame above consumed the first press, so this arming needs one of its own.
    s.press();
    ASSERT_EQ(send(h, s, vurosim::kOpEnrollBegin), 0);
    uint8_t buf[512];
    int got = 0;
    EXPECT_EQ(recv(h, s, buf, sizeof buf, &got, 100), LIBUSB_ERROR_TIMEOUT);
    // Dropping the delay leaves the sensor armed and the frame pending, so the next read succeeds
    // within the same 100 ms and without another command.
    s.clear_faults();
    EXPECT_EQ(recv(h, s, buf, sizeof buf, &got, 100), 0);
}

} // namespace
} // namespace simtest
