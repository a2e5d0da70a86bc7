/*
 * Asynchronous write and read with their event thread: completion, time-out,
 * cancel, unplug, and the write of nothing.
 */
#include <dlfcn.h>
#include <errno.h>
#include <libusb.h>
#include <string.h>

#include <atomic>
#include <thread>

#include "sim_fixture.h"

/* Fault injection for the event thread: this program's definition of the
 * libusb call takes the place of the library's for the module's code linked
 * into it. While the flag is set, the next pass fails as libusb does when its
 * poll fails; otherwise the call goes on to libusb. */
static std::atomic<bool> g_fail_next_event_pass{false};

extern "C" int LIBUSB_CALL libusb_handle_events_timeout(libusb_context *ctx, struct timeval *tv)
{
    using Fn = int(LIBUSB_CALL *)(libusb_context *, struct timeval *);
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "libusb_handle_events_timeout"));
    if (g_fail_next_event_pass.exchange(false))
        return LIBUSB_ERROR_IO;
    return real(ctx, tv);
}

namespace transport
{
namespace
{

using std::chrono::milliseconds;

class Async : public SimTest
{
  protected:
    void SetUp() override
    {
        sensor = &Plug(vurosim::kPid2549, 64);
        Open(vurosim::kPid2549);
        memset(buf, 0xCC, sizeof buf);
    }

    /* Blocks until the sensor holds a submitted IN transfer. */
    bool WaitForPendingRead()
    {
        return sensor->wait_for([](const vurosim::Counters &c) { return c.in_urbs >= 1; },
                                milliseconds(3000));
    }

    vurosim::Sensor *sensor = nullptr;
    unsigned char buf[128];
};

TEST_F(Async, ReadCompletesAndKeepsTheWantedLength)
{
    ASSERT_EQ(ssUsbTxd(nullptr, m_get_id_cmd, 8), 0);
    int len = 64;
    EXPECT_EQ(ssUsbRxdAsyn(nullptr, buf, &len, 10), 0);
    EXPECT_EQ(len, 64) << "the received count (8) is not written back";
    EXPECT_EQ(Bytes(buf, buf + 8), vurosim::id_answer(vurosim::kPid2549));
    EXPECT_EQ(m_do_exit.load(), 100);
    EXPECT_EQ(m_rx_transfer.load(), nullptr);
}

TEST_F(Async, ReadTimesOutWith7AfterItsWait)
{
    int len = 64;
    Clock::time_point t0 = Clock::now();
    EXPECT_EQ(ssUsbRxdAsyn(nullptr, buf, &len, 10), 7);
    long ms = MsSince(t0);
    EXPECT_GE(ms, 950);
    EXPECT_LT(ms, 2500);
    EXPECT_EQ(len, 64);
    EXPECT_EQ(buf[0], 0xCC);
    EXPECT_EQ(m_do_exit.load(), 7);
    EXPECT_EQ(m_rx_transfer.load(), nullptr);
}

TEST_F(Async, CancelledReadGives8)
{
    std::thread canceller([this] {
        if (!WaitForPendingRead())
            return;
        libusb_transfer *rx = m_rx_transfer.load();
        if (rx != nullptr)
            libusb_cancel_transfer(rx);
    });
    int len = 64;
    /* Wait 0: no time-out of its own, only the cancel ends it. */
    EXPECT_EQ(ssUsbRxdAsyn(nullptr, buf, &len, 0), 8);
    canceller.join();
    EXPECT_EQ(m_rx_transfer.load(), nullptr);
}

TEST_F(Async, WaitZeroWaitsForTheData)
{
    std::thread finger([this] {
        if (!WaitForPendingRead())
            return;
        std::this_thread::sleep_for(milliseconds(300));
        ssUsbTxd(nullptr, m_get_id_cmd, 8); /* the answer completes the pending read */
    });
    int len = 8;
    EXPECT_EQ(ssUsbRxdAsyn(nullptr, buf, &len, 0), 0);
    finger.join();
    EXPECT_EQ(Bytes(buf, buf + 8), vurosim::id_answer(vurosim::kPid2549));
}

TEST_F(Async, UnplugEndsTheReadWithMinus20)
{
    std::thread unplug([this] {
        if (WaitForPendingRead())
            sensor->unplug();
    });
    int len = 64;
    EXPECT_EQ(ssUsbRxdAsyn(nullptr, buf, &len, 50), -20);
    unplug.join();
    EXPECT_EQ(m_do_exit.load(), 4);
}

TEST_F(Async, EventHandlingFailureLeavesNoTransferBehind)
{
    std::thread fault([this] {
        if (WaitForPendingRead())
            g_fail_next_event_pass.store(true);
    });
    int len = 64;
    EXPECT_EQ(ssUsbRxdAsyn(nullptr, buf, &len, 50), -20);
    fault.join();
    EXPECT_FALSE(g_fail_next_event_pass.load()) << "the event thread's pass failed";
    EXPECT_EQ(m_rx_transfer.load(), nullptr) << "the pending read is cancelled before returning";
    EXPECT_EQ(sensor->counters().in_discarded, 1u);
    /* Data that comes later goes to the next read, never into the old buffer. */
    unsigned char answer[8];
    len = 8;
    ASSERT_EQ(ssUsbTxRx(nullptr, m_get_id_cmd, 8, answer, &len), 0);
    EXPECT_EQ(Bytes(answer, answer + 8), vurosim::id_answer(vurosim::kPid2549));
    EXPECT_EQ(buf[0], 0xCC);
}

TEST_F(Async, WriteSendsTheBytes)
{
    EXPECT_EQ(ssUsbTxAsyn(nullptr, m_capture_end_cmd, 8), 0);
    ASSERT_EQ(sensor->out_log().size(), 1u);
    EXPECT_EQ(sensor->out_log()[0].data, vurosim::command_frame(vurosim::kOpCaptureEnd));
    EXPECT_EQ(m_do_exit.load(), 100);
    /* One transfer, unpieced. */
    Bytes data(130, 0x42);
    EXPECT_EQ(ssUsbTxAsyn(nullptr, data.data(), 130), 0);
    EXPECT_EQ(OutLengths(*sensor), (std::vector<size_t>{8, 130}));
}

TEST_F(Async, FailedWriteGivesMinus20)
{
    sensor->fail_out(-EPIPE);
    EXPECT_EQ(ssUsbTxAsyn(nullptr, m_capture_end_cmd, 8), -20);
    EXPECT_EQ(m_do_exit.load(), 2);
}

TEST_F(Async, WriteOfNothingReturnsAtOnce)
{
    Clock::time_point t0 = Clock::now();
    EXPECT_EQ(ssUsbTxAsyn(nullptr, m_capture_end_cmd, 0), 0);
    EXPECT_EQ(ssUsbTxAsyn(nullptr, m_capture_end_cmd, -3), 0);
    EXPECT_LT(MsSince(t0), 500);
    EXPECT_TRUE(sensor->out_log().empty());
}

TEST_F(Async, SynchronousTransfersStillWorkAfterwards)
{
    int len = 8;
    ASSERT_EQ(ssUsbRxdAsyn(nullptr, buf, &len, 1), 7);
    ASSERT_EQ(ssUsbTxAsyn(nullptr, m_get_id_cmd, 8), 0);
    len = 8;
    ASSERT_EQ(ssUsbRxd(nullptr, buf, &len, 10), 0);
    EXPECT_EQ(Bytes(buf, buf + 8), vurosim::id_answer(vurosim::kPid2549));
}

} // namespace
} // namespace transport
