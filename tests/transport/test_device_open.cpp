/*
 * Device open with the identification exchange, and discovery of the
 * attached model, against simulated sensors; the module's log file (debug
 * level 7) shows what the module reported.
 */
#include <string.h>

#include "sim_fixture.h"

namespace transport
{
namespace
{

// Every test here counts exact lines in the module's log file, so the log level has to be raised
// before the module does any work.
class DeviceOpen : public SimTest
{
  protected:
    // A failed assertion inside EnableDebugLog is fatal, and the framework then skips the test
    // body.
    void SetUp() override { EnableDebugLog(); }
};

TEST_F(DeviceOpen, AnsweringSensorOpensAndLogsZero)
{
    vurosim::Sensor &s = Plug(vurosim::kPid2549, 64);
    m_dev_type = vurosim::kPid2549;
    EXPECT_EQ(opendev(), 0);
    EXPECT_EQ(isdevOpened(), 1);
    ASSERT_EQ(s.out_log().size(), 1u);
    EXPECT_EQ(s.out_log()[0].data, vurosim::command_frame(vurosim::kOpGetId));
    EXPECT_EQ(s.counters().id_answers, 1u);
    // The needle includes the newline, so only a result of exactly 0 matches, not a longer number
    // that begins with 0.
    EXPECT_EQ(CountLogLines("DEBUG", "opendev 0\n"), 1);
    EXPECT_EQ(CountLogLines("DEBUG", "**claim_interface 1 ok\n"), 1);
}

TEST_F(DeviceOpen, SilentSensorStaysOpenAfterAboutOneSecond)
{
    vurosim::Sensor &s = Plug(vurosim::kPid2547, 512);
    // The request still reaches the sensor but gets no answer. The missing answer shows only in
    // the log, as -2, while opendev returns 0 and keeps the handle.
    s.set_silent_id(true);
    m_dev_type = vurosim::kPid2547;
    Clock::time_point t0 = Clock::now();
    EXPECT_EQ(opendev(), 0);
    long ms = MsSince(t0);
    EXPECT_GE(ms, 950);
    EXPECT_LT(ms, 2500) << "the answer is awaited 1 s, not the 3 s write time-out";
    EXPECT_EQ(isdevOpened(), 1);
    EXPECT_EQ(s.counters().id_requests, 1u);
    EXPECT_EQ(CountLogLines("DEBUG", "opendev -2\n"), 1);
    EXPECT_EQ(CountLogLines("DEBUG", "failed to read \n"), 1);
}

TEST_F(DeviceOpen, NoSensorGivesMinus2)
{
    // A sensor of another product is on the bus, so this tests the product match and not merely an
    // empty bus.
    Plug(vurosim::kPid2548, 64);
    m_dev_type = vurosim::kPid2549;
    EXPECT_EQ(opendev(), -2);
    EXPECT_EQ(isdevOpened(), 0);
    EXPECT_EQ(CountLogLines("DEBUG", "Cannot open device\n"), 1);
    // The needle has no number, so it would match any result line; zero matches means opendev
    // logged no result at all.
    EXPECT_EQ(CountLogLines("DEBUG", "opendev"), 0);
}

/* ---- discovery ---- */

class Discovery : public DeviceOpen
{
  protected:
    void SetUp() override
    {
        // The base set-up comes first so that the log level is already raised when a test calls
        // discovery.
        DeviceOpen::SetUp();
        memset(&dev, 0, sizeof dev);
        // Both names point into the fixture's own array, which lives as long as the record does.
        dev.device_name = name;
        dev.full_name = name;
    }

    int Warnings(unsigned pid)
    {
        char line[64];
        // %x adds neither prefix nor padding, so 0x2549 looks for "Error finding USB device 2549".
        // The level tag is passed with its leading space.
        snprintf(line, sizeof line, "Error finding USB device %x\n", pid);
        return CountLogLines(" WARN", line);
    }

    char name[16] = "vuro2549";
    bio_dev dev;
};

TEST_F(Discovery, OnlyThe2548Attached)
{
    Plug(vurosim::kPid2548, 512);
    EXPECT_EQ(vuro_ops_discover(&dev), 1);
    EXPECT_EQ(Warnings(0x2549), 1);
    EXPECT_EQ(Warnings(0x2547), 1);
    EXPECT_EQ(Warnings(0x2548), 0);
    // Without a product number the needle counts the warnings for all products, so 2 shows that no
    // further one was reported missing.
    EXPECT_EQ(CountLogLines(" WARN", "Error finding USB device"), 2);
    EXPECT_EQ(m_dev_type, 0x2548);
    EXPECT_EQ(m_imgSize, 8024);
    EXPECT_EQ(m_fileLen, 28000);
    EXPECT_STREQ(m_fileName, "vuro2549");
    EXPECT_EQ(g_usb_dev_plug_out, 0);
    /* The transport opens what discovery found. */
    EXPECT_EQ(opendev(), 0);
    EXPECT_EQ(m_S_LEN, 512u);
}

TEST_F(Discovery, NothingAttachedKeepsThePreviousModel)
{
    vurosim::Sensor &s = Plug(vurosim::kPid2548, 64);
    ASSERT_EQ(vuro_ops_discover(&dev), 1);
    s.unplug();
    EXPECT_EQ(vuro_ops_discover(&dev), 0);
    // The log accumulates over both calls: the first misses 2549 and 2547, the second misses all
    // three models.
    EXPECT_EQ(CountLogLines(" WARN", "Error finding USB device"), 2 + 3);
    EXPECT_EQ(Warnings(0x2548), 1);
    EXPECT_EQ(m_dev_type, 0x2548);
    EXPECT_EQ(m_imgSize, 8024);
    EXPECT_EQ(m_fileLen, 28000);
    EXPECT_STREQ(m_fileName, "vuro2549");
    EXPECT_EQ(g_usb_dev_plug_out, 1);
}

TEST_F(Discovery, NothingEverAttachedKeepsThe2549Row)
{
    EXPECT_EQ(vuro_ops_discover(&dev), 0);
    EXPECT_EQ(CountLogLines(" WARN", "Error finding USB device"), 3);
    // No discovery has succeeded in this process, so these are the module's starting values.
    EXPECT_EQ(m_dev_type, 0x2549);
    EXPECT_EQ(m_imgSize, 9856);
    EXPECT_EQ(g_usb_dev_plug_out, 1);
}

} // namespace
} // namespace transport
