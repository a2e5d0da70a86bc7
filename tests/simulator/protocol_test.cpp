// The sensor's command frames and what it streams back, read with plain
// libusb the way the driver reads: one transfer per packet.
#include "sim_fixture.h"

#include <cstdio>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <thread>

namespace simtest
{
namespace
{

using vurosim::Counters;

// The buffer has room for a full 512-byte packet, but a packet shorter than the maximum ends a
// bulk transfer, so the read returns at once with the 8 bytes.
TEST_F(SimBus, IdentificationRequestIsAnsweredWithEightBytes)
{
    vurosim::Sensor &s = add(vurosim::kPid2548, 512);
    start_libusb();
    libusb_device_handle *h = open(s);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(send(h, s, vurosim::kOpGetId), 0);
    uint8_t buf[512];
    int got = 0;
    ASSERT_EQ(recv(h, s, buf, sizeof buf, &got, 1000), 0);
    ASSERT_EQ(got, 8);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 8), vurosim::id_answer(vurosim::kPid2548));
    // One answer per request: nothing follows.
    EXPECT_EQ(recv(h, s, buf, sizeof buf, &got, 100), LIBUSB_ERROR_TIMEOUT);
    const Counters c = s.counters();
    EXPECT_EQ(c.id_requests, 1u);
    EXPECT_EQ(c.id_answers, 1u);
}

// One model and packet size. The frame size is written out as a number so that the test can check
// vurosim::frame_size against it instead of against itself.
struct FrameCase {
    uint16_t pid;
    unsigned packet;
    std::size_t size;
};

// Joins the id in hex and the packet size, such as 2549_64, with no character that GoogleTest
// forbids in a test name. The buffer fits the longest result: 4 hex digits, an underscore, 10
// digits and the terminating zero make 16.
std::string name_of(const FrameCase &fc)
{
    char name[16];
    snprintf(name, sizeof name, "%04x_%u", fc.pid, fc.packet);
    return name;
}

void PrintTo(const FrameCase &fc, std::ostream *os)
{
    *os << name_of(fc);
}

class FrameRead : public SimBus, public ::testing::WithParamInterface<FrameCase>
{
};

// Reads a frame one packet at a time and records the size of each, so that a wrong split is caught
// even where the joined bytes are right. Afterwards the sensor must have disarmed itself without a
// capture end and must have no press left.
TEST_P(FrameRead, WholeFrameArrivesPacketByPacketAndConsumesThePress)
{
    const FrameCase fc = GetParam();
    vurosim::Sensor &s = add(fc.pid, fc.packet);
    start_libusb();
    libusb_device_handle *h = open(s);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(vurosim::frame_size(fc.pid), fc.size);
    s.press();
    ASSERT_EQ(send(h, s, vurosim::kOpEnrollBegin), 0);
    EXPECT_TRUE(s.armed());

    std::vector<uint8_t> packet(fc.packet);
    std::vector<uint8_t> frame;
    std::vector<int> sizes;
    const auto t0 = std::chrono::steady_clock::now();
    while (frame.size() < fc.size) {
        int got = 0;
        // The size grows only by what was received, so the loop depends on this assertion to leave
        // the test when a read fails.
        ASSERT_EQ(recv(h, s, packet.data(), static_cast<int>(fc.packet), &got, 1000), 0)
            << "after " << frame.size() << " bytes";
        sizes.push_back(got);
        frame.insert(frame.end(), packet.begin(), packet.begin() + got);
    }
    const double took = ms_since(t0);
    RecordProperty("frame_read_ms", std::to_string(took));
    EXPECT_EQ(compare_bytes(frame, vurosim::pattern_frame(fc.pid, 0)), "equal");
    const std::size_t full = fc.size / fc.packet;
    // A short packet is expected only when the size does not divide evenly. For example, 8024
    // bytes in packets of 512 give 15 full ones and a last one of 344, 16 in all, while 13824 in
    // packets of 64 give exactly 216.
    ASSERT_EQ(sizes.size(), full + (fc.size % fc.packet != 0 ? 1 : 0));
    for (std::size_t i = 0; i < full; i++) {
        ASSERT_EQ(sizes[i], static_cast<int>(fc.packet)) << "packet " << i;
    }
    if (sizes.size() > full) {
        EXPECT_EQ(sizes.back(), static_cast<int>(fc.size % fc.packet));
    }

    const Counters c = s.counters();
    EXPECT_EQ(c.frames_started, 1u);
    EXPECT_EQ(c.frames_delivered, 1u);
    // Equal to the number of reads, so no empty packet was sent after a frame that ends on a
    // packet boundary.
    EXPECT_EQ(c.in_packets, sizes.size());
    EXPECT_EQ(c.in_bytes, fc.size);
    EXPECT_EQ(s.presses_pending(), 0u);
    EXPECT_FALSE(s.armed());
    // The press is used up: arming again finds no finger.
    ASSERT_EQ(send(h, s, vurosim::kOpVerifyBegin), 0);
    int got = 0;
    EXPECT_EQ(recv(h, s, packet.data(), static_cast<int>(fc.packet), &got, 100),
              LIBUSB_ERROR_TIMEOUT);
}

INSTANTIATE_TEST_SUITE_P(Models, FrameRead,
                         ::testing::Values(FrameCase{vurosim::kPid2549, 64, 9856},
                                           FrameCase{vurosim::kPid2549, 512, 9856},
                                           FrameCase{vurosim::kPid2547, 64, 13824},
                                           FrameCase{vurosim::kPid2547, 512, 13824},
                                           FrameCase{vurosim::kPid2548, 64, 8024},
                                           FrameCase{vurosim::kPid2548, 512, 8024}),
                         [](const auto &info) { return name_of(info.param); });

// An armed sensor without a finger must keep the read waiting for its full second, and the wait
// must cost hardly any processor time. Both clocks are sampled right around the read, so that
// opening the device is not included.
TEST_F(SimBus, NoFingerReadTimesOutAfterItsTimeoutWithoutSpinning)
{
    vurosim::Sensor &s = add(vurosim::kPid2549, 64);
    start_libusb();
    libusb_device_handle *h = open(s);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(send(h, s, vurosim::kOpVerifyBegin), 0);
    uint8_t buf[64];
    // Starts at -1 so that the later check for 0 proves that the transfer set it.
    int got = -1;
    const double cpu0 = process_cpu_ms();
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(recv(h, s, buf, sizeof buf, &got, 1000), LIBUSB_ERROR_TIMEOUT);
    const double took = ms_since(t0);
    const double cpu = process_cpu_ms() - cpu0;
    RecordProperty("timeout_ms", std::to_string(took));
    RecordProperty("cpu_ms", std::to_string(cpu));
    EXPECT_EQ(got, 0);
    EXPECT_GE(took, 995);
    EXPECT_LT(took, 1500);
    // A libusb event loop that polls a always-ready node burns most of a core.
    EXPECT_LT(cpu, 150) << "the process spins while waiting";
    const Counters c = s.counters();
    // The one read is queued once and then withdrawn when its time runs out, which is how libusb
    // ends a timed-out transfer. Hence one discarded request and no packet.
    EXPECT_EQ(c.in_urbs, 1u);
    EXPECT_EQ(c.in_discarded, 1u);
    EXPECT_EQ(c.in_packets, 0u);
}

// The delay of a press runs from arming, not from the call to press. The first read waits 400 ms,
// longer than the 300 ms delay, and still gets nothing because no begin command has been sent.
TEST_F(SimBus, FingerLandsTheGivenDelayAfterArming)
{
    vurosim::Sensor &s = add(vurosim::kPid2549, 64);
    start_libusb();
    libusb_device_handle *h = open(s);
    ASSERT_NE(h, nullptr);
    s.press(300ms);
    // Before arming the finger lies there unnoticed: nothing is sent.
    uint8_t buf[64];
    int got = 0;
    EXPECT_EQ(recv(h, s, buf, sizeof buf, &got, 400), LIBUSB_ERROR_TIMEOUT);
    ASSERT_EQ(send(h, s, vurosim::kOpVerifyBegin), 0);
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(recv(h, s, buf, sizeof buf, &got, 1000), 0);
    const double took = ms_since(t0);
    // The clock starts after the begin command has returned, a little later than the sensor's own
    // count, hence 5 ms of slack.
    EXPECT_GE(took, 295);
    EXPECT_LT(took, 900); // well before the read's own time-out
    EXPECT_EQ(got, 64);
}

TEST_F(SimBus, PressFromAnotherThreadWakesAPendingRead)
{
    vurosim::Sensor &s = add(vurosim::kPid2547, 512);
    start_libusb();
    libusb_device_handle *h = open(s);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(send(h, s, vurosim::kOpEnrollBegin), 0);
    // Waits until the read has reached the sensor, then a little longer, so that the press arrives
    // while the read is blocked and not before it.
    std::thread person([&] {
        s.wait_for([](const Counters &c) { return c.in_urbs >= 1; }, 2000ms);
        std::this_thread::sleep_for(100ms);
        s.press();
    });
    std::vector<uint8_t> frame;
    // This check must not leave the test on failure: destroying a thread that has not been joined
    // terminates the whole process.
    EXPECT_EQ(read_frame(h, s, frame, 13824, 3000), 0);
    person.join();
    EXPECT_EQ(compare_bytes(frame, vurosim::pattern_frame(vurosim::kPid2547, 0)), "equal");
}

// The index passed to the frame source counts presses, including those that bring their own bytes.
// The second press carries 0xEE and does not call the source, yet it uses up index 1, so the third
// frame is filled with 0x10 + 2 = 0x12.
TEST_F(SimBus, FramesComeFromTheFrameSourceOrThePress)
{
    vurosim::Sensor &s = add(vurosim::kPid2548, 64);
    std::vector<std::pair<uint16_t, unsigned>> calls;
    // The callback refers to the local list of calls, which is declared first and read only after
    // all three frames have arrived.
    m_bus->set_frame_source([&](uint16_t pid, unsigned index) {
        calls.emplace_back(pid, index);
        return std::vector<uint8_t>(8024, static_cast<uint8_t>(0x10 + index));
    });
    start_libusb();
    libusb_device_handle *h = open(s);
    ASSERT_NE(h, nullptr);
    s.press();
    s.press(vurosim::Press{0ms, std::vector<uint8_t>(8024, 0xEE)});
    s.press();
    const std::vector<uint8_t> expect[] = {std::vector<uint8_t>(8024, 0x10),
                                           std::vector<uint8_t>(8024, 0xEE),
                                           std::vector<uint8_t>(8024, 0x12)};
    for (const auto &want : expect) {
        ASSERT_EQ(send(h, s, vurosim::kOpVerifyBegin), 0);
        std::vector<uint8_t> frame;
        ASSERT_EQ(read_frame(h, s, frame, 8024), 0);
        EXPECT_EQ(compare_bytes(frame, want), "equal");
        ASSERT_EQ(send(h, s, vurosim::kOpCaptureEnd), 0);
    }
    const std::vector<std::pair<uint16_t, unsigned>> want_calls = {{vurosim::kPid2548, 0},
                                                                   {vurosim::kPid2548, 2}};
    EXPECT_EQ(calls, want_calls);
}

// One press serves both armings, since neither frame is read to its end. The capture end stops the
// first after a single packet, the reboot stops the second, and the press is still pending at the
// end.
TEST_F(SimBus, CaptureEndAndRebootDisarm)
{
    vurosim::Sensor &s = add(vurosim::kPid2549, 64);
    start_libusb();
    libusb_device_handle *h = open(s);
    ASSERT_NE(h, nullptr);
    s.press();
    uint8_t buf[64];
    int got = 0;
    ASSERT_EQ(send(h, s, vurosim::kOpEnrollBegin), 0);
    ASSERT_EQ(recv(h, s, buf, sizeof buf, &got, 1000), 0);
    ASSERT_EQ(send(h, s, vurosim::kOpCaptureEnd), 0);
    EXPECT_FALSE(s.armed());
    EXPECT_EQ(recv(h, s, buf, sizeof buf, &got, 100), LIBUSB_ERROR_TIMEOUT);
    // An interrupted frame starts over, with the same press, at the next arming.
    ASSERT_EQ(send(h, s, vurosim::kOpVerifyBegin), 0);
    ASSERT_EQ(recv(h, s, buf, sizeof buf, &got, 1000), 0);
    const std::vector<uint8_t> frame = vurosim::pattern_frame(vurosim::kPid2549, 0);
    // The first 64 bytes of frame 0 once more: the second arming starts again from the beginning
    // instead of going on with the second packet.
    EXPECT_EQ(0, memcmp(buf, frame.data(), 64));
    ASSERT_EQ(send(h, s, vurosim::kOpReboot), 0);
    EXPECT_FALSE(s.armed());
    EXPECT_EQ(recv(h, s, buf, sizeof buf, &got, 100), LIBUSB_ERROR_TIMEOUT);
    const Counters c = s.counters();
    EXPECT_EQ(c.arms, 2u);
    EXPECT_EQ(c.capture_ends, 1u);
    EXPECT_EQ(c.reboots, 1u);
    // Each arming started a frame and none was finished, so two are started, none delivered and
    // the press remains.
    EXPECT_EQ(c.frames_started, 2u);
    EXPECT_EQ(c.frames_delivered, 0u);
    EXPECT_EQ(s.presses_pending(), 1u);
}

// The log must keep the order, bytes and status of each transfer, whether or not the sensor
// understands it. Five commands and two meaningless transfers, of 130 and 3 bytes, give seven
// entries.
TEST_F(SimBus, OutLogHoldsEveryTransferAsWritten)
{
    vurosim::Sensor &s = add(vurosim::kPid2547, 512);
    start_libusb();
    libusb_device_handle *h = open(s);
    ASSERT_NE(h, nullptr);
    const uint8_t ops[] = {vurosim::kOpGetId, vurosim::kOpEnrollBegin, vurosim::kOpCaptureEnd,
                           vurosim::kOpVerifyBegin, vurosim::kOpReboot};
    for (uint8_t op : ops)
        ASSERT_EQ(send(h, s, op), 0);
    // The bytes count up from 0 to 129, so a lost, repeated or swapped piece would show in the
    // comparison.
    std::vector<uint8_t> odd(130);
    for (std::size_t i = 0; i < odd.size(); i++)
        odd[i] = static_cast<uint8_t>(i);
    int done = 0;
    ASSERT_EQ(libusb_bulk_transfer(h, s.ep_out(), odd.data(), 130, &done, 1000), 0);
    ASSERT_EQ(libusb_bulk_transfer(h, s.ep_out(), odd.data(), 3, &done, 1000), 0);

    const std::vector<vurosim::OutTransfer> log = s.out_log();
    ASSERT_EQ(log.size(), 7u);
    // Spelled out by hand so that the frame layout is checked against fixed bytes and not only
    // against command_frame, which also built what was sent.
    const std::vector<uint8_t> reboot = {0xEA, 0xA2, 0, 0, 0, 0, 0xA2, 0xEA};
    for (std::size_t i = 0; i < 5; i++) {
        // The endpoint depends on the model, which is why the helpers ask the sensor for it
        // instead of using a constant.
        EXPECT_EQ(log[i].endpoint, 0x03);
        EXPECT_EQ(log[i].data, vurosim::command_frame(ops[i]));
        EXPECT_EQ(log[i].status, 0);
    }
    EXPECT_EQ(log[4].data, reboot);
    EXPECT_EQ(log[5].data, odd);
    EXPECT_EQ(log[6].data, std::vector<uint8_t>(odd.begin(), odd.begin() + 3));
    const Counters c = s.counters();
    EXPECT_EQ(c.out_transfers, 7u);
    // The two odd transfers succeed on the bus but are no commands. Both begin opcodes arm the
    // sensor, hence two arms.
    EXPECT_EQ(c.unknown_commands, 2u);
    EXPECT_EQ(c.arms, 2u);
    s.clear_out_log();
    EXPECT_TRUE(s.out_log().empty());
}

// Transfer length and packet size are varied separately here. The first press pays for the
// complete frame, the second for the arming that ends in an overflow.
TEST_F(SimBus, TransferSizesFollowUsbPacketRules)
{
    vurosim::Sensor &s = add(vurosim::kPid2549, 512);
    start_libusb();
    libusb_device_handle *h = open(s);
    ASSERT_NE(h, nullptr);
    s.press();
    s.press();
    ASSERT_EQ(send(h, s, vurosim::kOpVerifyBegin), 0);
    // A transfer larger than a packet takes whole packets until it is full...
    std::vector<uint8_t> big(4096);
    int got = 0;
    ASSERT_EQ(recv(h, s, big.data(), 1024, &got, 1000), 0);
    EXPECT_EQ(got, 1024);
    ASSERT_EQ(recv(h, s, big.data(), 4096, &got, 1000), 0);
    EXPECT_EQ(got, 4096);
    ASSERT_EQ(recv(h, s, big.data(), 4096, &got, 1000), 0);
    EXPECT_EQ(got, 4096);
    // ...or until the frame ends (9856 = 19 packets of 512 and one of 128).
    ASSERT_EQ(recv(h, s, big.data(), 4096, &got, 1000), 0);
    // 640 bytes are left, one packet of 512 and one of 128. The short packet ends the transfer
    // although the buffer has room for 4096.
    EXPECT_EQ(got, 9856 - 1024 - 2 * 4096);
    EXPECT_EQ(s.counters().frames_delivered, 1u);
    // A transfer smaller than the packet overflows.
    ASSERT_EQ(send(h, s, vurosim::kOpVerifyBegin), 0);
    // The device sends a full 512-byte packet where only 8 bytes were asked for. USB does not
    // split a packet between transfers, so the read fails instead of returning the first 8.
    EXPECT_EQ(recv(h, s, big.data(), 8, &got, 1000), LIBUSB_ERROR_OVERFLOW);
}

// The transfer has a time-out of 0, which means none, and there is no press, so cancelling is the
// only thing that can end it.
TEST_F(SimBus, CancelledAsyncReadIsDiscarded)
{
    vurosim::Sensor &s = add(vurosim::kPid2549, 64);
    start_libusb();
    libusb_device_handle *h = open(s);
    ASSERT_NE(h, nullptr);
    libusb_transfer *t = libusb_alloc_transfer(0);
    uint8_t buf[64];
    // No libusb transfer status is negative, so -1 means that the callback has not run yet.
    int status = -1;
    libusb_fill_bulk_transfer(
        t, h, s.ep_in(), buf, sizeof buf,
        [](libusb_transfer *x) { *static_cast<int *>(x->user_data) = x->status; }, &status, 0);
    ASSERT_EQ(libusb_submit_transfer(t), 0);
    // The cancel has to hit a read that the sensor already holds; otherwise the counter of
    // discarded reads would prove nothing.
    ASSERT_TRUE(s.wait_for([](const Counters &c) { return c.in_urbs == 1; }, 1000ms));
    ASSERT_EQ(libusb_cancel_transfer(t), 0);
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    // Cancelling only asks for the end of the transfer. The callback runs from the event loop, so
    // events are handled in steps of 100 ms until it has stored a status or two seconds are over.
    while (status == -1 && std::chrono::steady_clock::now() < deadline) {
        timeval tv{0, 100000};
        libusb_handle_events_timeout(m_ctx, &tv);
    }
    EXPECT_EQ(status, LIBUSB_TRANSFER_CANCELLED);
    EXPECT_EQ(s.counters().in_discarded, 1u);
    libusb_free_transfer(t);
}

} // namespace
} // namespace simtest

namespace simtest
{
namespace
{

// Both sensors are the same model and both are armed, but only the second has a finger. A press,
// counter or log shared between them would let the first read succeed or change its counts.
TEST_F(SimBus, SensorsOnOneBusKeepTheirOwnState)
{
    vurosim::Sensor &a = add(vurosim::kPid2549, 64, {1});
    vurosim::Sensor &b = add(vurosim::kPid2549, 512, {2, 1});
    start_libusb();
    libusb_device_handle *ha = open(a);
    libusb_device_handle *hb = open(b);
    ASSERT_NE(ha, nullptr);
    ASSERT_NE(hb, nullptr);
    b.press();
    ASSERT_EQ(send(ha, a, vurosim::kOpVerifyBegin), 0);
    ASSERT_EQ(send(hb, b, vurosim::kOpVerifyBegin), 0);
    std::vector<uint8_t> frame;
    EXPECT_EQ(read_frame(hb, b, frame, 9856), 0);
    uint8_t buf[64];
    int got = 0;
    EXPECT_EQ(recv(ha, a, buf, sizeof buf, &got, 100), LIBUSB_ERROR_TIMEOUT);
    EXPECT_EQ(a.counters().frames_delivered, 0u);
    EXPECT_EQ(b.counters().frames_delivered, 1u);
    EXPECT_EQ(a.out_log().size(), 1u);
    EXPECT_EQ(b.out_log().size(), 1u);
}

} // namespace
} // namespace simtest
