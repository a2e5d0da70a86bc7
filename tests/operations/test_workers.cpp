/* Capture workers against a simulated sensor (real libusb), the module linked
 * in: exit flags, waiting stops, re-arming without a finger, closedev. */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <vurosim/usbsim.h>

#include "vrUsb.h"
#include "vrcapture.h"
#include "vrfile.h"
#include "vrworker.h"

namespace
{

using ms = std::chrono::milliseconds;
using clock_type = std::chrono::steady_clock;

// Starts the module's capture workers against a simulated USB sensor and checks how they arm,
// re-arm, stop and end. The fixture plugs the sensor in before opening the device and begins a
// verify capture; tests then start a worker and follow it through the sensor's counters, its log
// of received frames, and the module's global exit flags and thread handles. A handle of 0 means
// that no worker is registered. Workers run on their own threads, so tests wait for a state with a
// time limit.
double seconds_since(clock_type::time_point t0)
{
    return std::chrono::duration<double>(clock_type::now() - t0).count();
}

class Workers : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        /* As every entry point of the module does before anything runs beside it. */
        get_vuro_driver_config();
        sensor = &bed.add(vurosim::SensorSpec{});
        ASSERT_EQ(0, opendev());
        // Drops the frames sent while opening, so that the log holds only what follows.
        sensor->clear_out_log();
        vr_capture_begin(MODE_VERIFY);
    }
    void TearDown() override
    {
        closedev();
        running_stage = MODE_INIT;
    }
    bool armed(uint64_t count, ms timeout = ms(3000))
    {
        // The count is a running total: armed(2) after armed(1) waits for one more arming, not
        // two.
        return sensor->wait_for([count](const vurosim::Counters &c) { return c.arms >= count; },
                                timeout);
    }
    // A waiting stop sends this frame only while a worker is registered, so the number shows which
    // path the stop took.
    size_t get_id_frames()
    {
        size_t n = 0;
        for (const vurosim::OutTransfer &t : sensor->out_log())
            n += t.data == vurosim::command_frame(vurosim::kOpGetId);
        return n;
    }

    vurosim::Testbed bed; /* before the module's first libusb_init */
    vurosim::Sensor *sensor = nullptr;
};

TEST_F(Workers, StopWithoutAWorkerLeavesTheExitFlagUntilTheNextStart)
{
    // With no worker to end, a stop just raises its flag. The start below clears the verify flag
    // alone, so the enroll flag stays 1.
    vrStopVerify(0);
    vrStopEnroll(0);
    EXPECT_EQ(1, m_verifyExit.load());
    EXPECT_EQ(1, m_enrollExit.load());
    ASSERT_EQ(0, vrVerifyFp());
    EXPECT_EQ(0, m_verifyExit.load());
    EXPECT_EQ(1, m_enrollExit.load());
    EXPECT_NE(0u, m_thrdHdlVerify.load());
    vrStopVerify(1);
    EXPECT_EQ(0u, m_thrdHdlVerify.load());
}

TEST_F(Workers, VerifyWorkerReArmsWithoutAFingerAndNeverTimesOut)
{
    ASSERT_EQ(0, vrVerifyFp());
    ASSERT_TRUE(armed(3, ms(4000))) << "about once a second";
    EXPECT_EQ(0, m_bopTimeout.load());
    EXPECT_NE(0u, m_thrdHdlVerify.load());
    EXPECT_GE(sensor->counters().capture_ends, 2u) << "capture-end before each re-arm";
    auto t0 = clock_type::now();
    vrStopVerify(1);
    EXPECT_LT(seconds_since(t0), 1.3) << "the stop takes effect after one read";
    EXPECT_EQ(1u, get_id_frames()) << "the worker was still registered";
}

TEST_F(Workers, WaitingStopAfterTheWorkerEndedSendsNothing)
{
    sensor->press(ms(50));
    ASSERT_EQ(0, vrVerifyFp());
    auto t0 = clock_type::now();
    while (!success_capture_image_flag_raised() && seconds_since(t0) < 5)
        std::this_thread::sleep_for(ms(5));
    ASSERT_TRUE(success_capture_image_flag_raised()) << "one processed frame";
    // The frame is reported before the worker has cleared its handle, so the end is awaited
    // separately. Both loops share one 5-second limit.
    while (m_thrdHdlVerify.load() != 0 && seconds_since(t0) < 5)
        std::this_thread::sleep_for(ms(1));
    EXPECT_EQ(0u, m_thrdHdlVerify.load()) << "the worker cleared its own handle";
    t0 = clock_type::now();
    vrStopVerify(1);
    EXPECT_LT(seconds_since(t0), 0.05);
    EXPECT_EQ(0u, get_id_frames());
    EXPECT_EQ(1u, sensor->counters().frames_delivered);
}

TEST_F(Workers, FailedArmingFrameEndsTheWorker)
{
    // The verify-begin frame fails, so the worker cannot arm the sensor and has to end on its own.
    sensor->fail_out(-EPIPE, vurosim::kOpVerifyBegin, 1);
    // This flag is global: it is cleared before the start so that the 1 below comes from this
    // worker, and again at the end for later tests.
    m_bThreadFailExit = 0;
    ASSERT_EQ(0, vrVerifyFp());
    auto t0 = clock_type::now();
    while (m_thrdHdlVerify.load() != 0 && seconds_since(t0) < 3)
        std::this_thread::sleep_for(ms(1));
    EXPECT_EQ(0u, m_thrdHdlVerify.load());
    EXPECT_EQ(1, m_bThreadFailExit.load());
    m_bThreadFailExit = 0;
}

TEST_F(Workers, CloseDevJoinsTheWorkerBeforeClosing)
{
    ASSERT_EQ(0, vrEnrollFp());
    // Waits until the worker has armed, so that closedev meets a running one. TearDown then calls
    // closedev again on the closed device.
    ASSERT_TRUE(armed(1));
    auto t0 = clock_type::now();
    closedev();
    EXPECT_LT(seconds_since(t0), 1.3) << "one read";
    EXPECT_EQ(0, isdevOpened());
    EXPECT_EQ(0u, m_thrdHdlEnroll.load());
    EXPECT_EQ(0u, get_id_frames()) << "vrStopThread sends nothing";
}

TEST_F(Workers, AStartJoinsTheEarlierWorkerFirst)
{
    ASSERT_EQ(0, vrEnrollFp());
    ASSERT_TRUE(armed(1));
    vrStopEnroll(0); /* flag only: the enroll worker is still in its read */
    ASSERT_EQ(0, vrVerifyFp());
    EXPECT_EQ(0u, m_thrdHdlEnroll.load()) << "joined before the verify worker started";
    // The enroll worker's arming was the first, so a total of two means that the verify worker has
    // armed.
    ASSERT_TRUE(armed(2));
    std::vector<vurosim::OutTransfer> out = sensor->out_log();
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(vurosim::command_frame(vurosim::kOpVerifyBegin), out.back().data);
    vrStopVerify(1);
}

} // namespace
