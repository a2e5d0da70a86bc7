/*
 * The fprint0 layer on real libfprint 2, with its virtual_device_storage
 * driver (prints match by id): discovery and driver ids, staged enrollment,
 * identification offsets, the stop paths and print data.
 */
#include <gtest/gtest.h>

#include <errno.h>
#include <glib.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fprint0/fprint.h"
#include "temp_dir.h"
#include "virtual_devices.h"

namespace
{

// Filled by on_enroll: results keeps the stage codes in the order they arrive, and print stays
// null until a callback delivers one. The log does not free the print; whoever reads it from here
// has to.
struct EnrollLog {
    std::vector<int> results;
    struct fp_print_data *print = nullptr;
};

// The starting values lie outside what the tests expect, so a callback that never ran cannot pass
// for a match at offset 0.
struct IdentifyLog {
    int calls = 0;
    int result = -1000;
    size_t offset = 999;
};

// Counts stop callbacks. The stop calls pass no user data, so the count is global and has to be
// set back to 0 before each stop that is waited for.
int g_stopped = 0;

void on_enroll(struct fp_dev *, int result, struct fp_print_data *print, struct fp_img *img,
               void *data)
{
    auto *log = static_cast<EnrollLog *>(data);
    log->results.push_back(result);
    EXPECT_EQ(img, nullptr);
    // A callback without a print leaves an earlier one in place.
    if (print != nullptr)
        log->print = print;
}

// Keeps the last result and offset only; calls tells whether there was more than one.
void on_identify(struct fp_dev *, int result, size_t offset, struct fp_img *, void *data)
{
    auto *log = static_cast<IdentifyLog *>(data);
    log->calls++;
    log->result = result;
    log->offset = offset;
}

void on_stopped(struct fp_dev *, void *)
{
    g_stopped++;
}

/* Handles events until cond() or the time is up. */
template <typename F> bool pump_until(F cond, int ms = 5000)
{
    // Waiting goes in slices of 100 ms, so the condition is checked again at least that often, and
    // the wait may run over its limit by about one slice.
    struct timeval tv = {0, 100000};
    const gint64 end = g_get_monotonic_time() + static_cast<gint64>(ms) * 1000;
    while (!cond() && g_get_monotonic_time() < end)
        EXPECT_EQ(fp_handle_events_timeout(&tv), 0);
    // Asked once more after the loop, so that an event handled in the last slice still counts.
    return cond();
}

void pump_for(int ms)
{
    // The condition never holds, so events are handled for the whole time.
    pump_until([] { return false; }, ms);
}

class Fprint0Storage : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_FALSE(dir_.empty());
        socket_ = dir_ + "/storage.socket";
        // The environment is in place before fp_init and the discovery, which leaves the virtual
        // storage driver as the one to be found, presented under id 22.
        setenv("FP_VIRTUAL_DEVICE_STORAGE", socket_.c_str(), 1);
        setenv("FP_DRIVERS_WHITELIST", "virtual_device_storage", 1);
        setenv(FP0_DRIVER_ID_OVERRIDE_ENV, "virtual_device_storage:22", 1);
        ASSERT_EQ(fp_init(), 0);
        struct fp_dscv_dev **list = fp_discover_devs();
        ASSERT_NE(list, nullptr);
        ASSERT_NE(list[0], nullptr);
        dev_ = fp_dev_open(list[0]);
        // The list goes while the opened device stays in use, so dev_ must not depend on it.
        fp_dscv_devs_free(list);
        ASSERT_NE(dev_, nullptr);
        // Made after the device is open; TearDown deletes it before closing the device.
        script_ = new SocketScript(socket_);
    }
    void TearDown() override
    {
        delete script_;
        fp_dev_close(dev_);
        fp_exit();
        unsetenv(FP0_DRIVER_ID_OVERRIDE_ENV);
    }

    /* Enrolls the virtual finger `id` through all stages; its print. */
    struct fp_print_data *enroll(const std::string &id)
    {
        EnrollLog log;
        EXPECT_EQ(fp_async_enroll_start(dev_, on_enroll, &log), 0);
        for (int i = 0; i < fp_dev_get_nr_enroll_stages(dev_); i++)
            script_->command("SCAN " + id);
        // The print comes with the last stage, so waiting for it covers the earlier stages too,
        // and the full list of results can then be compared.
        EXPECT_TRUE(pump_until([&] { return log.print != nullptr; }));
        EXPECT_EQ(log.results, (std::vector<int>{FP_ENROLL_PASS, FP_ENROLL_PASS, FP_ENROLL_PASS,
                                                 FP_ENROLL_PASS, FP_ENROLL_COMPLETE}));
        g_stopped = 0;
        // A completed enrollment still needs its stop, with its own callback, before the device is
        // used for something else.
        EXPECT_EQ(fp_async_enroll_stop(dev_, on_stopped, nullptr), 0);
        EXPECT_TRUE(pump_until([] { return g_stopped == 1; }));
        // The caller owns the print and frees it with fp_print_data_free.
        return log.print;
    }

    // One whole identification from start to stop with a single scan command. The gallery ends
    // with a null pointer and must stay alive until the stop callback has come.
    IdentifyLog identify(struct fp_print_data **gallery, const std::string &scan)
    {
        IdentifyLog log;
        EXPECT_EQ(fp_async_identify_start(dev_, gallery, on_identify, &log), 0);
        script_->command(scan);
        EXPECT_TRUE(pump_until([&] { return log.calls > 0; }));
        g_stopped = 0;
        EXPECT_EQ(fp_async_identify_stop(dev_, on_stopped, nullptr), 0);
        EXPECT_TRUE(pump_until([] { return g_stopped == 1; }));
        // Checked after the stop, so a second result arriving while stopping would be noticed.
        EXPECT_EQ(log.calls, 1);
        return log;
    }

    TempDir tmp_{"fprint0-test"};
    const std::string dir_ = tmp_.path();
    std::string socket_;
    struct fp_dev *dev_ = nullptr;
    SocketScript *script_ = nullptr;
};

TEST_F(Fprint0Storage, EnrollsInFiveStagesAndTheLastOneCompletes)
{
    EXPECT_EQ(fp_dev_get_nr_enroll_stages(dev_), 5);
    struct fp_print_data *print = enroll("finger-a");
    ASSERT_NE(print, nullptr);
    fp_print_data_free(print);
}

TEST_F(Fprint0Storage, IdentifyGivesTheOffsetOfTheMatchedGalleryPrint)
{
    struct fp_print_data *a = enroll("finger-a");
    struct fp_print_data *b = enroll("finger-b");
    struct fp_print_data *c = enroll("finger-c");
    struct fp_print_data *gallery[] = {a, b, c, nullptr};
    const struct {
        const char *scan;
        int result;
        // Compared for matches only; the 0 in the other rows is a filler.
        size_t offset;
    } cases[] = {
        {"SCAN finger-a", FP_VERIFY_MATCH, 0},         {"SCAN finger-c", FP_VERIFY_MATCH, 2},
        {"SCAN finger-b", FP_VERIFY_MATCH, 1},         {"SCAN stranger", FP_VERIFY_NO_MATCH, 0},
        {"RETRY 2", FP_VERIFY_RETRY_CENTER_FINGER, 0},
    };
    // Inside this loop c is a table row and hides the print of the same name.
    for (const auto &c : cases) {
        IdentifyLog log = identify(gallery, c.scan);
        EXPECT_EQ(log.result, c.result) << c.scan;
        if (c.result == FP_VERIFY_MATCH) {
            EXPECT_EQ(log.offset, c.offset) << c.scan;
        }
    }
    /* A gallery that starts later shifts the offsets. */
    IdentifyLog log = identify(gallery + 1, "SCAN finger-c");
    EXPECT_EQ(log.result, FP_VERIFY_MATCH);
    // finger-c has index 2 in the full gallery; counted from gallery + 1 it is 2 - 1 = 1.
    EXPECT_EQ(log.offset, 1u);
    // The galleries hold plain pointers to these prints, so they are freed after the last
    // identification.
    for (struct fp_print_data *p : {a, b, c})
        fp_print_data_free(p);
}

TEST_F(Fprint0Storage, StopWhileRunningCallsOnlyTheStopCallback)
{
    struct fp_print_data *a = enroll("finger-a");
    struct fp_print_data *gallery[] = {a, nullptr};
    IdentifyLog log;
    ASSERT_EQ(fp_async_identify_start(dev_, gallery, on_identify, &log), 0);
    // No scan is sent; the time lets the identification get under way before the second start and
    // the stop.
    pump_for(300);
    // The refused start is given the same log, so a callback from it would show in log.calls
    // below.
    EXPECT_EQ(fp_async_identify_start(dev_, gallery, on_identify, &log), -EBUSY);
    g_stopped = 0;
    ASSERT_EQ(fp_async_identify_stop(dev_, on_stopped, nullptr), 0);
    EXPECT_TRUE(pump_until([] { return g_stopped == 1; }));
    EXPECT_EQ(log.calls, 0);
    /* The device takes the next operation. */
    EXPECT_EQ(identify(gallery, "SCAN finger-a").result, FP_VERIFY_MATCH);
    fp_print_data_free(a);
}

TEST_F(Fprint0Storage, EnrollStoppedHalfWayGivesNoPrint)
{
    EnrollLog log;
    ASSERT_EQ(fp_async_enroll_start(dev_, on_enroll, &log), 0);
    script_->command("SCAN finger-a");
    script_->command("SCAN finger-a");
    // Both results are awaited before the stop, so the list checked afterwards does not depend on
    // timing. Two of five stages leave the enrollment incomplete.
    EXPECT_TRUE(pump_until([&] { return log.results.size() == 2; }));
    g_stopped = 0;
    ASSERT_EQ(fp_async_enroll_stop(dev_, on_stopped, nullptr), 0);
    EXPECT_TRUE(pump_until([] { return g_stopped == 1; }));
    EXPECT_EQ(log.results, (std::vector<int>{FP_ENROLL_PASS, FP_ENROLL_PASS}));
    EXPECT_EQ(log.print, nullptr);
}

TEST_F(Fprint0Storage, RetryDuringEnrollmentIsReportedAndTheEnrollmentGoesOn)
{
    EnrollLog log;
    ASSERT_EQ(fp_async_enroll_start(dev_, on_enroll, &log), 0);
    script_->command("SCAN finger-a");
    // The number picks the retry reason: 1 arrives as too short here, while 2 arrives as centre
    // finger in the identification table.
    script_->command("RETRY 1");
    EXPECT_TRUE(pump_until([&] { return log.results.size() == 2; }));
    EXPECT_EQ(log.results, (std::vector<int>{FP_ENROLL_PASS, FP_ENROLL_RETRY_TOO_SHORT}));
    g_stopped = 0;
    ASSERT_EQ(fp_async_enroll_stop(dev_, on_stopped, nullptr), 0);
    EXPECT_TRUE(pump_until([] { return g_stopped == 1; }));
}

TEST_F(Fprint0Storage, StopWithNothingRunningIsRefused)
{
    EXPECT_EQ(fp_async_enroll_stop(dev_, on_stopped, nullptr), -EINVAL);
    EXPECT_EQ(fp_async_identify_stop(dev_, on_stopped, nullptr), -EINVAL);
}

TEST_F(Fprint0Storage, PrintDataRoundTripsAndForeignDataIsRejected)
{
    struct fp_print_data *a = enroll("finger-a");
    unsigned char *bytes = nullptr;
    // The call allocates the buffer and returns its length; the test releases it with free().
    const size_t len = fp_print_data_get_data(a, &bytes);
    ASSERT_GT(len, 3u);
    EXPECT_EQ(memcmp(bytes, "FP3", 3), 0);
    struct fp_print_data *back = fp_print_data_from_data(bytes, len);
    ASSERT_NE(back, nullptr);
    unsigned char *again = nullptr;
    ASSERT_EQ(fp_print_data_get_data(back, &again), len);
    EXPECT_EQ(memcmp(bytes, again, len), 0);
    /* The rebuilt print identifies like the original. */
    struct fp_print_data *gallery[] = {back, nullptr};
    EXPECT_EQ(identify(gallery, "SCAN finger-a").result, FP_VERIFY_MATCH);

    /* Cut or altered records are refused (or rebuilt), never a crash of the process. */
    for (size_t cut = 0; cut < len; cut++)
        EXPECT_EQ(fp_print_data_from_data(bytes, cut), nullptr) << "cut at " << cut;
    for (size_t i = 0; i < len; i++) {
        // A fresh copy each round, so exactly one byte differs from the good record. The outcome
        // is not compared, since a changed byte may still give a readable print; a refusal hands
        // null to fp_print_data_free.
        std::vector<unsigned char> altered(bytes, bytes + len);
        altered[i] ^= 0xff;
        fp_print_data_free(fp_print_data_from_data(altered.data(), len));
    }

    // Long enough to be read, but it starts with FP1 where the records start with FP3.
    unsigned char junk[] = "FP1 a print of libfprint 0.x";
    EXPECT_EQ(fp_print_data_from_data(junk, sizeof junk), nullptr);
    EXPECT_EQ(fp_print_data_from_data(nullptr, 10), nullptr);
    free(bytes);
    free(again);
    fp_print_data_free(back);
    fp_print_data_free(a);
}

/* ---- discovery and driver ids, without a device open ---- */

class Fprint0Discovery : public ::testing::Test
{
  protected:
    // Does not call fp_init, so each test can set the override, or try calls, before the library
    // is up.
    void SetUp() override
    {
        ASSERT_FALSE(dir_.empty());
        setenv("FP_VIRTUAL_DEVICE_STORAGE", (dir_ + "/s.socket").c_str(), 1);
        setenv("FP_VIRTUAL_IMAGE", (dir_ + "/i.socket").c_str(), 1);
        setenv("FP_DRIVERS_WHITELIST", "virtual_device_storage:virtual_image", 1);
    }
    void TearDown() override
    {
        // Also runs after discover() has already called fp_exit, so an extra exit has to be
        // harmless.
        fp_exit();
        unsetenv(FP0_DRIVER_ID_OVERRIDE_ENV);
    }
    /* driver name -> id of every discovered device */
    std::vector<std::pair<std::string, int>> discover()
    {
        std::vector<std::pair<std::string, int>> found;
        // The library is started and ended within each call, so every row of the override table
        // begins afresh.
        EXPECT_EQ(fp_init(), 0);
        struct fp_dscv_dev **list = fp_discover_devs();
        for (int i = 0; list != nullptr && list[i] != nullptr; i++) {
            struct fp_driver *drv = fp_dscv_dev_get_driver(list[i]);
            EXPECT_NE(fp_driver_get_full_name(drv), nullptr);
            // The name is copied into a std::string, as the list is freed before the result is
            // used.
            found.emplace_back(fp_driver_get_name(drv), fp_driver_get_driver_id(drv));
        }
        fp_dscv_devs_free(list);
        fp_exit();
        // Makes the result independent of discovery order; expected lists must therefore be in
        // name order, virtual_device_storage first.
        std::sort(found.begin(), found.end());
        return found;
    }
    TempDir tmp_{"fprint0-test"};
    const std::string dir_ = tmp_.path();
};

using Ids = std::vector<std::pair<std::string, int>>;

TEST_F(Fprint0Discovery, DriversWithoutAnIdGiveZero)
{
    EXPECT_EQ(discover(), (Ids{{"virtual_device_storage", 0}, {"virtual_image", 0}}));
}

TEST_F(Fprint0Discovery, OverridePresentsDriversUnderChosenIds)
{
    // In the third row virtual_image has the id 0, a letter and no id at all, so it stays at 0;
    // the entry without a name is dropped, 70000 is out of range, and 21 is what
    // virtual_device_storage keeps. The second row shows that a space after the comma is accepted.
    const struct {
        const char *setting;
        Ids ids;
    } cases[] = {
        {"virtual_image:22", {{"virtual_device_storage", 0}, {"virtual_image", 22}}},
        {"virtual_image:22, virtual_device_storage:7",
         {{"virtual_device_storage", 7}, {"virtual_image", 22}}},
        /* malformed entries are ignored, the good ones kept */
        {"virtual_image:0,virtual_image:x,:5,virtual_image,virtual_device_storage:70000,"
         "virtual_device_storage:21",
         {{"virtual_device_storage", 21}, {"virtual_image", 0}}},
        /* a later entry for the same driver wins */
        {"virtual_image:3,virtual_image:22",
         {{"virtual_device_storage", 0}, {"virtual_image", 22}}},
        {"", {{"virtual_device_storage", 0}, {"virtual_image", 0}}},
    };
    for (const auto &c : cases) {
        setenv(FP0_DRIVER_ID_OVERRIDE_ENV, c.setting, 1);
        EXPECT_EQ(discover(), c.ids) << c.setting;
    }
}

TEST_F(Fprint0Discovery, CallsBeforeInitFailCleanly)
{
    struct timeval tv = {0, 1000};
    EXPECT_EQ(fp_handle_events_timeout(&tv), -EINVAL);
    EXPECT_EQ(fp_discover_devs(), nullptr);
    EXPECT_EQ(fp_dev_open(nullptr), nullptr);
    EXPECT_EQ(fp_driver_get_driver_id(nullptr), 0);
    EXPECT_EQ(fp_dev_get_nr_enroll_stages(nullptr), 0);
    // From here the library is up, so the remaining refusals come from the bad timeouts: a null
    // pointer and negative microseconds.
    ASSERT_EQ(fp_init(), 0);
    EXPECT_EQ(fp_handle_events_timeout(nullptr), -EINVAL);
    struct timeval bad = {0, -1};
    EXPECT_EQ(fp_handle_events_timeout(&bad), -EINVAL);
}

TEST_F(Fprint0Discovery, EventHandlingIsBoundedByTheTimeout)
{
    ASSERT_EQ(fp_init(), 0);
    struct timeval tv = {0, 150000};
    const gint64 t0 = g_get_monotonic_time();
    EXPECT_EQ(fp_handle_events_timeout(&tv), 0);
    const gint64 elapsed_ms = (g_get_monotonic_time() - t0) / 1000;
    // The timeout is 150 ms and no device is open to end the wait early. The lower bound leaves 10
    // ms for rounding, the upper one is wide enough for a busy machine.
    EXPECT_GE(elapsed_ms, 140);
    EXPECT_LT(elapsed_ms, 5000);
}

} // namespace
