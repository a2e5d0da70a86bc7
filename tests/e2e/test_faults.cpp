/* Fault paths with the simulated sensor: a failed arming frame, a removed
 * sensor, a frame cut short, a stalled endpoint, and the identification that
 * starts over while the system is suspending. Each ends with its codes and no
 * hang. */
#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "community_ops.h"
#include "e2e_session.h"

extern char **environ;

namespace e2e
{
namespace
{

class Faults : public Session
{
  protected:
    void SetUp() override { start(vurosim::kPid2549); }
};

TEST_F(Faults, FailedArmingFrameClosesTheDeviceAndTimesOut)
{
    struct Case {
        const char *what;
        uint8_t op;
        int result;
    } cases[] = {{"verify", vurosim::kOpVerifyBegin, OPS_VERIFY_TIMEOUT},
                 {"enroll", vurosim::kOpEnrollBegin, OPS_ENROLL_TIMEOUT}};
    /* Identify: see IdentifyTimeOutEndsOrStartsOverWhileSuspending. */
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(1, device_open());
        sensor->fail_out(-EPIPE, c.op, 1);
        std::future<int> op = std::string(c.what) == "verify"     ? verify(kUid, 1)
                              : std::string(c.what) == "identify" ? identify(kUid)
                                                                  : enroll(kUid, 1, "f");
        ASSERT_TRUE(ready(op, ms(3000)));
        EXPECT_EQ(std::string(c.what) == "verify"     ? 0
                  : std::string(c.what) == "identify" ? -1
                                                      : 0,
                  op.get());
        EXPECT_EQ(c.result, bio_get_ops_result(dev));
        EXPECT_EQ(DEVS_COMM_IDLE, bio_get_dev_status(dev));
        EXPECT_EQ(0, device_open()) << "the operation closed the device";
        /* The next operation opens it again. */
        ASSERT_EQ(0, bio_ops_open(dev));
    }
}

TEST_F(Faults, RemovedSensorDuringEnrollIsAnError)
{
    press(kFingerA, 2, true);
    auto op = enroll(kUid, 1, "f");
    ASSERT_TRUE(sensor->wait_for([](const vurosim::Counters &c) { return c.frames_delivered >= 2; },
                                 ms(5000)));
    ASSERT_TRUE(wait_armed());
    /* The worker's next arming fails at once; the host's hot-plug handling (a
     * discovery, on this thread) is done before the operation reports. */
    hold_setters(true);
    sensor->unplug();
    bio_ops_discover(dev);
    hold_setters(false);
    ASSERT_TRUE(ready(op, ms(3000)));
    EXPECT_EQ(0, op.get());
    EXPECT_EQ(calls_after("bio_set_ops_result", OPS_COMM_ERROR),
              (std::vector<SetterCall>{{"bio_set_ops_result", OPS_COMM_ERROR, ""},
                                       {"bio_set_notify_mid", NOTIFY_COMM_ERROR, ""},
                                       {"bio_set_dev_status", DEVS_COMM_IDLE, ""}}));
    EXPECT_EQ(OPS_ENROLL_ERROR, bio_get_ops_result(dev));
    EXPECT_EQ(NOTIFY_ENROLL_ERROR, bio_get_notify_mid(dev));
    EXPECT_NE(0, access(template_path(kUid, 1, "f").c_str(), F_OK));
    EXPECT_EQ(0, records(kUid));
}

TEST_F(Faults, RemovedSensorDuringVerifyAndIdentify)
{
    auto v = verify(kUid, 1);
    ASSERT_TRUE(wait_armed());
    hold_setters(true);
    sensor->unplug();
    bio_ops_discover(dev);
    hold_setters(false);
    ASSERT_TRUE(ready(v, ms(3000)));
    EXPECT_EQ(0, v.get());
    EXPECT_EQ(calls_after("bio_set_ops_result", OPS_COMM_ERROR),
              (std::vector<SetterCall>{{"bio_set_ops_result", OPS_COMM_ERROR, ""},
                                       {"bio_set_notify_mid", NOTIFY_COMM_ERROR, ""},
                                       {"bio_set_dev_status", DEVS_COMM_IDLE, ""}}));
    EXPECT_EQ(OPS_VERIFY_ERROR, bio_get_ops_result(dev))
        << "an error, not a finger that does not match";
    EXPECT_EQ(NOTIFY_VERIFY_ERROR, bio_get_notify_mid(dev));

    sensor->plug();
    ASSERT_EQ(1, bio_ops_discover(dev));
    ASSERT_EQ(0, bio_ops_open(dev));
    auto id = identify(kUid);
    ASSERT_TRUE(wait_armed());
    hold_setters(true);
    sensor->unplug();
    bio_ops_discover(dev);
    hold_setters(false);
    ASSERT_TRUE(ready(id, ms(3000)));
    EXPECT_EQ(-1, id.get());
    EXPECT_EQ(OPS_IDENTIFY_ERROR, bio_get_ops_result(dev));
    EXPECT_EQ(NOTIFY_IDENTIFY_ERROR, bio_get_notify_mid(dev));
}

TEST_F(Faults, UnplugInTheMiddleOfAFrame)
{
    sensor->unplug_after_packets(20);
    press(kFingerA, 1, false);
    auto v = verify(kUid, 1);
    ASSERT_TRUE(ready(v, ms(4000))) << "the worker's next arming fails: no hang";
    EXPECT_EQ(0, v.get());
    EXPECT_EQ(OPS_VERIFY_TIMEOUT, bio_get_ops_result(dev)) << "failed arming frame";
    EXPECT_EQ(0, device_open());
}

TEST_F(Faults, FrameCutShortIsDroppedAndCapturedAgain)
{
    sensor->cut_next_frame(3000);
    press(kFingerB, 1, false);
    auto v = verify(kUid, 1);
    ASSERT_TRUE(ready(v, ms(8000)));
    EXPECT_EQ(0, v.get());
    EXPECT_EQ(OPS_VERIFY_NO_MATCH, bio_get_ops_result(dev));
    vurosim::Counters c = sensor->counters();
    EXPECT_EQ(1u, c.frames_delivered) << "the whole frame came with the second arming";
    EXPECT_GE(c.arms, 2u);
}

TEST_F(Faults, StalledEndpointDoesNotHangAndStops)
{
    sensor->set_stalled(true);
    auto v = verify(kUid, 1);
    ASSERT_TRUE(wait_armed(3));
    EXPECT_EQ(-1, bio_ops_stop_by_user(dev, 0));
    ASSERT_TRUE(ready(v, ms(2000)));
    EXPECT_EQ(0, v.get());
    EXPECT_EQ(OPS_VERIFY_STOP_BY_USER, bio_get_ops_result(dev));
    sensor->set_stalled(false);
}

/* A process whose name holds "suspend", as the system's suspend would be. */
class SuspendProcess
{
  public:
    SuspendProcess()
    {
        std::string dir = "/var/log/e2e-bin";
        mkdir(dir.c_str(), 0755);
        path_ = dir + "/vr-suspend-e2e";
        std::string cp = "cp /bin/sleep " + path_;
        if (system(cp.c_str()) != 0)
            return;
        char *argv[] = {const_cast<char *>(path_.c_str()), const_cast<char *>("60"), nullptr};
        if (posix_spawn(&pid_, path_.c_str(), nullptr, nullptr, argv, environ) != 0)
            pid_ = -1;
    }
    ~SuspendProcess()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool running() const { return pid_ > 0; }

  private:
    std::string path_;
    pid_t pid_ = -1;
};

/* The suspend probe looks at every process of the machine: this is the only
 * test that lets an identification time out, and the process named with
 * "suspend" lives only while it needs it. */
TEST_F(Faults, IdentifyTimeOutEndsOrStartsOverWhileSuspending)
{
    /* No suspend: the failed arming ends the identification with 404. */
    sensor->fail_out(-EPIPE, vurosim::kOpVerifyBegin, 1);
    auto plain = identify(kUid);
    ASSERT_TRUE(ready(plain, ms(3000)));
    EXPECT_EQ(-1, plain.get());
    EXPECT_EQ(OPS_IDENTIFY_TIMEOUT, bio_get_ops_result(dev));
    EXPECT_EQ(NOTIFY_IDENTIFY_TIMEOUT, bio_get_notify_mid(dev));
    EXPECT_EQ(DEVS_COMM_IDLE, bio_get_dev_status(dev));
    EXPECT_EQ(0, device_open());

    /* While suspending: the sensor is closed, the identification starts over
     * (status 401, notification 1105, the sensor opened again) and waits. */
    SuspendProcess suspend;
    ASSERT_TRUE(suspend.running());
    clear_calls();
    uint64_t ids = sensor->counters().id_requests;
    sensor->fail_out(-EPIPE, vurosim::kOpVerifyBegin, 1);
    auto id = identify(kUid);
    ASSERT_TRUE(wait_armed(1, ms(6000)));
    EXPECT_GT(sensor->counters().id_requests, ids) << "opened again";
    EXPECT_EQ(DEVS_IDENTIFY_DOING, bio_get_dev_status(dev));
    std::vector<SetterCall> all = calls();
    EXPECT_EQ(2, std::count(all.begin(), all.end(),
                            SetterCall{"bio_set_notify_abs_mid", COMMUNITY_SAMPLE_START, ""}));
    EXPECT_EQ(2, std::count(all.begin(), all.end(),
                            SetterCall{"bio_set_dev_status", DEVS_IDENTIFY_DOING, ""}));
    EXPECT_EQ(-1, bio_ops_stop_by_user(dev, 0));
    ASSERT_TRUE(ready(id, ms(3000)));
    EXPECT_EQ(-1, id.get());
    EXPECT_EQ(OPS_IDENTIFY_STOP_BY_USER, bio_get_ops_result(dev));
}

} // namespace
} // namespace e2e
