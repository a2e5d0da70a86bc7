/* Stop from another thread, clean and search, through the host on model 0x2549. */
#include <sqlite3.h>
#include <unistd.h>

#include "community_ops.h"

#include "e2e_session.h"

namespace e2e
{
namespace
{

using clock = std::chrono::steady_clock;

bool contains_in_order(const std::vector<SetterCall> &all, const std::vector<SetterCall> &seq)
{
    size_t k = 0;
    for (const SetterCall &c : all)
        if (k < seq.size() && c == seq[k])
            k++;
    return k == seq.size();
}

class StopClean : public Session
{
  protected:
    void SetUp() override { start(vurosim::kPid2549); }

    /* Stops the running operation once the sensor is armed; returns the stop's
     * result and the time from the stop to the operation's end. */
    template <typename T> int stop_when_armed(std::future<T> &op, double *seconds)
    {
        EXPECT_TRUE(wait_armed());
        auto t0 = clock::now();
        int r = bio_ops_stop_by_user(dev, 0);
        EXPECT_TRUE(ready(op, ms(3000))) << "the operation ends after the worker's read";
        *seconds = std::chrono::duration<double>(clock::now() - t0).count();
        return r;
    }
};

TEST_F(StopClean, StopDuringVerifyWhileWaitingForAFinger)
{
    auto op = verify(kUid, 1);
    ASSERT_TRUE(wait_status(DEVS_VERIFY_DOING));
    double s = 0;
    EXPECT_EQ(-1, stop_when_armed(op, &s));
    EXPECT_EQ(0, op.get());
    EXPECT_LT(s, 1.6) << "one read of at most 1 s, plus the poll";
    EXPECT_TRUE(
        contains_in_order(calls(), {{"bio_set_dev_status", DEVS_VERIFY_STOP_BY_USER, ""},
                                    {"bio_set_dev_status", DEVS_VERIFY_DOING, ""},
                                    {"bio_set_ops_abs_result", OPS_VERIFY_STOP_BY_USER, ""},
                                    {"bio_set_notify_abs_mid", NOTIFY_VERIFY_STOP_BY_USER, ""},
                                    {"bio_set_dev_status", DEVS_COMM_IDLE, ""}}));
    EXPECT_EQ(OPS_VERIFY_STOP_BY_USER, bio_get_ops_result(dev));
    EXPECT_EQ(DEVS_COMM_IDLE, bio_get_dev_status(dev));
    /* The waiting stop found the worker still registered: get-id frame last. */
    std::vector<vurosim::OutTransfer> out = sensor->out_log();
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(vurosim::command_frame(vurosim::kOpGetId), out.back().data);
    /* The sensor stays usable. */
    press(kFingerA, 1, false);
    EXPECT_EQ(0, verify(kUid, 1).get());
    EXPECT_EQ(OPS_VERIFY_NO_MATCH, bio_get_ops_result(dev)) << "nothing enrolled";
}

TEST_F(StopClean, StopDuringEnrollAndIdentify)
{
    auto en = enroll(kUid, 1, "f");
    ASSERT_TRUE(wait_status(DEVS_ENROLL_DOING));
    double s = 0;
    EXPECT_EQ(-1, stop_when_armed(en, &s));
    EXPECT_EQ(0, en.get());
    EXPECT_LT(s, 1.6);
    EXPECT_EQ(calls_after("bio_set_ops_result", OPS_COMM_STOP_BY_USER),
              (std::vector<SetterCall>{{"bio_set_ops_result", 3, ""},
                                       {"bio_set_notify_mid", 3, ""},
                                       {"bio_set_dev_status", 0, ""}}));
    EXPECT_EQ(OPS_ENROLL_STOP_BY_USER, bio_get_ops_result(dev));
    EXPECT_NE(0, access(template_path(kUid, 1, "f").c_str(), F_OK));
    EXPECT_EQ(0, records(kUid));

    clear_calls();
    auto id = identify(kUid);
    ASSERT_TRUE(wait_status(DEVS_IDENTIFY_DOING));
    EXPECT_EQ(-1, stop_when_armed(id, &s));
    EXPECT_EQ(-1, id.get());
    EXPECT_EQ(OPS_IDENTIFY_STOP_BY_USER, bio_get_ops_result(dev));
    EXPECT_EQ(NOTIFY_IDENTIFY_STOP_BY_USER, bio_get_notify_mid(dev));
    EXPECT_EQ(DEVS_COMM_IDLE, bio_get_dev_status(dev));
}

TEST_F(StopClean, StopWithoutARunningOperation)
{
    EXPECT_EQ(0, bio_ops_stop_by_user(dev, 0));
    EXPECT_TRUE(calls().empty());
    /* After search the status is 3 (disabled): 3 -> 2 -> 3 and -1. */
    EXPECT_EQ(nullptr, bio_ops_search(dev, kUid, 0, -1));
    EXPECT_EQ(DEVS_COMM_DISABLE, bio_get_dev_status(dev));
    EXPECT_EQ(OPS_SEARCH_STOP_BY_USER, bio_get_ops_result(dev));
    EXPECT_EQ(NOTIFY_SEARCH_STOP_BY_USER, bio_get_notify_mid(dev));
    clear_calls();
    EXPECT_EQ(-1, bio_ops_stop_by_user(dev, 0));
    EXPECT_EQ(calls(), (std::vector<SetterCall>{{"bio_set_dev_status", 2, ""},
                                                {"bio_set_dev_status", 3, ""}}));
}

TEST_F(StopClean, CleanRangesAndCodes)
{
    ASSERT_TRUE(enroll_finger(kFingerA, 1, "one"));
    ASSERT_TRUE(enroll_finger(kFingerA, 2, "two"));
    ASSERT_EQ(2, records(kUid));

    /* A clean that is not started: 703, nothing removed. */
    clear_calls();
    EXPECT_EQ(0, dev->ops_clean(dev, ACTION_STOP, kUid, 0, -1));
    EXPECT_EQ(OPS_CLEAN_STOP_BY_USER, bio_get_ops_result(dev));
    EXPECT_EQ(NOTIFY_CLEAN_STOP_BY_USER, bio_get_notify_mid(dev));
    EXPECT_EQ(2, records(kUid));

    /* The database refuses: relative 701, files kept. */
    bio_host_set_db_path("/var/lib/biometric-auth");
    clear_calls();
    EXPECT_NE(0, bio_ops_clean(dev, kUid, 0, -1));
    EXPECT_EQ(calls(), (std::vector<SetterCall>{{"bio_set_dev_status", DEVS_CLEAN_DOING, ""},
                                                {"bio_set_ops_result", OPS_CLEAN_FAIL, ""},
                                                {"bio_set_notify_abs_mid", NOTIFY_CLEAN_FAIL, ""},
                                                {"bio_set_dev_status", DEVS_COMM_IDLE, ""}}));
    EXPECT_EQ(0, access(template_path(kUid, 1, "one").c_str(), F_OK));
    bio_host_set_db_path("/var/lib/biometric-auth/e2e.db");

    /* One index: its record and file go, the other stays. */
    EXPECT_EQ(0, bio_ops_clean(dev, kUid, 2, 2));
    EXPECT_EQ(OPS_CLEAN_SUCCESS, bio_get_ops_result(dev));
    EXPECT_EQ(1, records(kUid));
    EXPECT_NE(0, access(template_path(kUid, 2, "two").c_str(), F_OK));
    EXPECT_EQ(0, access(template_path(kUid, 1, "one").c_str(), F_OK));
}

TEST_F(StopClean, ARecordThatCannotBeStoredFailsTheEnrollmentAndRemovesItsFile)
{
    /* The database refuses every new feature record. */
    sqlite3 *db = bio_sto_connect_db();
    ASSERT_NE(nullptr, db);
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(db,
                                      "CREATE TRIGGER refuse BEFORE INSERT ON features "
                                      "BEGIN SELECT RAISE(ABORT, 'refused'); END;",
                                      nullptr, nullptr, nullptr));
    bio_sto_disconnect_db(db);

    press(kFingerA, kEnrollPresses, true);
    EXPECT_EQ(0, enroll(kUid, 1, "f").get());
    sensor->clear_presses();
    std::vector<std::string> texts = prompts();
    ASSERT_EQ(11u, texts.size()) << "ten steps, then the failure";
    EXPECT_NE(std::string::npos, texts[9].find("[10/10]"));
    EXPECT_EQ("Unknown error, error code:-1", texts.back());
    EXPECT_EQ(calls_after("bio_set_ops_result", OPS_COMM_FAIL),
              (std::vector<SetterCall>{{"bio_set_ops_result", OPS_COMM_FAIL, ""},
                                       {"bio_set_notify_abs_mid", COMMUNITY_ENROLL_EXTRA, ""},
                                       {"bio_set_dev_status", DEVS_COMM_IDLE, ""}}));
    EXPECT_EQ(OPS_ENROLL_FAIL, bio_get_ops_result(dev));
    EXPECT_NE(0, access(template_path(kUid, 1, "f").c_str(), F_OK)) << "file and database agree";
    EXPECT_EQ(0, records(kUid));
}

/* One press of finger A, then only presses of finger B: the library drops
 * the lone capture of A once presses of B link with each other, and the
 * enrollment goes on with B; the stored template knows B and not A. */
TEST_F(StopClean, OnePressOfAThenOnlyBEnrollsB)
{
    press(kFingerA, 1, true);
    press(kFingerB, kEnrollPresses, true);
    EXPECT_EQ(0, enroll(kUid, 1, "f").get());
    sensor->clear_presses();
    ASSERT_EQ(OPS_ENROLL_SUCCESS, bio_get_ops_result(dev));
    EXPECT_NE(std::string::npos, prompts().back().find("[10/10]"));
    ASSERT_EQ(1, records(kUid));
    auto verify_with = [this](int finger) {
        int result = -1;
        for (int attempt = 0; attempt < kAttempts && result != OPS_VERIFY_MATCH; attempt++) {
            press(finger, 1, false);
            EXPECT_EQ(0, verify(kUid, 1).get());
            result = bio_get_ops_result(dev);
        }
        return result;
    };
    EXPECT_EQ(OPS_VERIFY_MATCH, verify_with(kFingerB));
    EXPECT_NE(OPS_VERIFY_MATCH, verify_with(kFingerA));
}

TEST_F(StopClean, TenMergeFailuresFailTheEnrollment)
{
    /* One press of finger A is accepted; ten presses of ten other fingers
     * cannot be merged with it. (Ten presses of one other finger would link
     * with each other, and the library restarts the enrollment on them.) */
    press(kFingerA, 1, true);
    for (int other = 20; other < 30; other++)
        press(other, 1, true);
    EXPECT_EQ(0, enroll(kUid, 1, "f").get());
    std::vector<std::string> texts = prompts();
    ASSERT_EQ(2u, texts.size()) << "one step announced, then the failure";
    EXPECT_EQ(0u, texts[0].find("The 1 [1/10]"));
    EXPECT_EQ("Unknown error, error code:-1", texts[1]);
    EXPECT_EQ(OPS_ENROLL_FAIL, bio_get_ops_result(dev));
    EXPECT_EQ(DEVS_COMM_IDLE, bio_get_dev_status(dev));
    EXPECT_NE(0, access(template_path(kUid, 1, "f").c_str(), F_OK));
    EXPECT_EQ(0, records(kUid));
}

/* Waits until the wall clock has just turned to a new second; returns it. */
time_t fresh_second()
{
    time_t t = time(nullptr);
    while (time(nullptr) == t)
        usleep(1000);
    return time(nullptr);
}

TEST_F(StopClean, ResetRuleAfterATimeOut)
{
    auto set_tm_sv = reinterpret_cast<void (*)(time_t)>(module_symbol("set_tm_sv"));
    auto get_tm_sv = reinterpret_cast<time_t (*)()>(module_symbol("get_tm_sv"));
    ASSERT_TRUE(set_tm_sv && get_tm_sv);
    /* Stops a verify that waits for a finger, the saved time-out set `age` seconds
     * before the stop (none when !saved); true when the sensor was reset. The
     * operation reads the clock within about 100 ms of the stop: the difference
     * it sees is `age`, or one more when a second ends meanwhile. */
    auto stopped_verify_resets = [&](bool saved, long long age) {
        uint64_t reboots = sensor->counters().reboots;
        auto op = verify(kUid, 1);
        EXPECT_TRUE(wait_armed());
        set_tm_sv(saved ? fresh_second() - age : 0);
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(-1, bio_ops_stop_by_user(dev, 0));
        EXPECT_EQ(0, op.get());
        EXPECT_EQ(OPS_VERIFY_STOP_BY_USER, bio_get_ops_result(dev));
        bool reset = sensor->counters().reboots == reboots + 1;
        if (reset) {
            EXPECT_EQ(0, get_tm_sv()) << "the saved time-out is used up";
            EXPECT_GE(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(),
                      0.4)
                << "400 ms pause after the reset";
        }
        return reset;
    };
    /* 39 s: a reset proves the boundary (the difference is never below 39); a
     * second may end before the operation reads the clock, so a few tries. */
    bool reset_at_39 = false;
    for (int attempt = 0; attempt < 3 && !reset_at_39; attempt++)
        reset_at_39 = stopped_verify_resets(true, 39);
    EXPECT_TRUE(reset_at_39);
    EXPECT_FALSE(stopped_verify_resets(true, 40));
    EXPECT_TRUE(stopped_verify_resets(true, -20)) << "clock set back";
    EXPECT_FALSE(stopped_verify_resets(false, 0)) << "no time-out saved";

    /* Two stops after one time-out: only the first resets. */
    set_tm_sv(time(nullptr) - 5);
    auto first = verify(kUid, 1);
    ASSERT_TRUE(wait_armed());
    uint64_t reboots = sensor->counters().reboots;
    bio_ops_stop_by_user(dev, 0);
    first.get();
    EXPECT_EQ(reboots + 1, sensor->counters().reboots);
    auto second = verify(kUid, 1);
    ASSERT_TRUE(wait_armed());
    bio_ops_stop_by_user(dev, 0);
    second.get();
    EXPECT_EQ(reboots + 1, sensor->counters().reboots);
}

/* Index of the last out transfer that is the command frame `op`; -1 if none. */
long last_frame(const std::vector<vurosim::OutTransfer> &out, uint8_t op)
{
    for (size_t i = out.size(); i-- > 0;)
        if (out[i].data == vurosim::command_frame(op))
            return static_cast<long>(i);
    return -1;
}

TEST_F(StopClean, ResetFrameWaitsUntilTheWorkerHasLeftItsRead)
{
    auto set_tm_sv = reinterpret_cast<void (*)(time_t)>(module_symbol("set_tm_sv"));
    ASSERT_TRUE(set_tm_sv);
    /* A frame that trickles in for about 2 s: the worker is inside its read
     * when a stop comes 5 s after a time-out. */
    auto op = verify_inside_a_read(std::chrono::microseconds(12000));
    set_tm_sv(time(nullptr) - 5);
    EXPECT_EQ(-1, bio_ops_stop_by_user(dev, 0));
    ASSERT_TRUE(ready(op, ms(9000)));
    EXPECT_EQ(0, op.get());
    EXPECT_EQ(OPS_VERIFY_STOP_BY_USER, bio_get_ops_result(dev));
    EXPECT_EQ(1u, sensor->counters().reboots);
    EXPECT_EQ(1u, sensor->counters().frames_delivered) << "the worker's read was not cut off";
    std::vector<vurosim::OutTransfer> out = sensor->out_log();
    long reboot = last_frame(out, vurosim::kOpReboot);
    EXPECT_GT(reboot, last_frame(out, vurosim::kOpCaptureEnd))
        << "the worker's capture-end (after its frame) comes before the reset";
    EXPECT_EQ(static_cast<long>(out.size()) - 1, last_frame(out, vurosim::kOpGetId))
        << "then the get-id frame";
}

} // namespace
} // namespace e2e
