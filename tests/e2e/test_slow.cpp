/* The two waits of the capture operations that take real time: the enroll
 * worker's 30 s window without a finger, and a waiting stop that gives up on a
 * worker after 7 s. */
#include <unistd.h>

#include "e2e_session.h"

namespace e2e
{
namespace
{

using clock = std::chrono::steady_clock;

double since(clock::time_point t0)
{
    return std::chrono::duration<double>(clock::now() - t0).count();
}

class Slow : public Session
{
  protected:
    void SetUp() override { start(vurosim::kPid2549); }
};

TEST_F(Slow, EnrollWithoutAFingerTimesOutAfterThirtyOneSeconds)
{
    auto t0 = clock::now();
    auto op = enroll(kUid, 1, "f");
    ASSERT_TRUE(ready(op, ms(40000)));
    EXPECT_EQ(0, op.get());
    double s = since(t0);
    EXPECT_GE(s, 30.0); /* more than 30 whole seconds */
    EXPECT_LT(s, 34.0);
    EXPECT_EQ(calls_after("bio_set_ops_result", OPS_COMM_TIMEOUT),
              (std::vector<SetterCall>{{"bio_set_ops_result", OPS_COMM_TIMEOUT, ""},
                                       {"bio_set_notify_mid", NOTIFY_COMM_TIMEOUT, ""},
                                       {"bio_set_dev_status", DEVS_COMM_IDLE, ""}}));
    EXPECT_EQ(OPS_ENROLL_TIMEOUT, bio_get_ops_result(dev));
    EXPECT_GE(sensor->counters().arms, 25u) << "re-armed about once a second";
    EXPECT_EQ(1, device_open());
    EXPECT_NE(0, access(template_path(kUid, 1, "f").c_str(), F_OK));
}

TEST_F(Slow, WaitingStopGivesUpAfterSevenSecondsAndTheWorkerIsJoinedBeforeTheNext)
{
    /* A frame that trickles in for about 12 s: stop once the worker is inside
     * its second read. */
    auto first = verify_inside_a_read(std::chrono::microseconds(80000));
    auto t0 = clock::now();
    EXPECT_EQ(-1, bio_ops_stop_by_user(dev, 0));
    ASSERT_TRUE(ready(first, ms(9000)));
    EXPECT_EQ(0, first.get());
    double s = since(t0);
    EXPECT_GE(s, 7.0);
    EXPECT_LT(s, 8.0);
    EXPECT_EQ(OPS_VERIFY_STOP_BY_USER, bio_get_ops_result(dev));
    EXPECT_EQ(vurosim::command_frame(vurosim::kOpGetId), sensor->out_log().back().data)
        << "the get-id frame is sent after giving up";
    EXPECT_EQ(0u, sensor->counters().frames_delivered) << "the worker is still reading";

    /* The next verify starts its worker only once the old one has ended; the
     * old worker's late frame is not taken for the new capture. */
    uint64_t arms = sensor->counters().arms;
    auto second = verify(kUid, 1);
    ASSERT_TRUE(wait_armed(1, ms(9000)));
    EXPECT_EQ(1u, sensor->counters().frames_delivered);
    EXPECT_EQ(arms + 1, sensor->counters().arms);
    EXPECT_EQ(DEVS_VERIFY_DOING, bio_get_dev_status(dev)) << "still waiting for a finger";
    EXPECT_EQ(-1, bio_ops_stop_by_user(dev, 0));
    ASSERT_TRUE(ready(second, ms(3000)));
    EXPECT_EQ(OPS_VERIFY_STOP_BY_USER, bio_get_ops_result(dev));
}

TEST_F(Slow, HostOpenWaitsForAWorkerTheStopGaveUpOn)
{
    /* A frame that trickles in for about 9 s; the stop gives up after 7 s. */
    auto op = verify_inside_a_read(std::chrono::microseconds(60000));
    EXPECT_EQ(-1, bio_ops_stop_by_user(dev, 0));
    ASSERT_TRUE(ready(op, ms(9000)));
    EXPECT_EQ(0u, sensor->counters().frames_delivered) << "the worker is still reading";

    /* The host opens the sensor again: the held handle is closed only once
     * that worker has ended, so its read is not cut off. */
    EXPECT_EQ(0, bio_ops_open(dev));
    EXPECT_EQ(1u, sensor->counters().frames_delivered);
    EXPECT_EQ(1, device_open());
    press(kFingerB, 1, false);
    EXPECT_EQ(0, verify(kUid, 1).get());
    EXPECT_EQ(OPS_VERIFY_NO_MATCH, bio_get_ops_result(dev)) << "nothing enrolled";
}

} // namespace
} // namespace e2e
