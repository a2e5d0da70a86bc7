/*
 * Discovery on a machine without any sensor. Runs under umockdev with an
 * empty test bed, so libusb sees no USB device at all, whatever is plugged
 * into the machine.
 */
#include <gtest/gtest.h>

#include <umockdev.h>

#include <vector>

#include "foundation_support.h"
#include "vrfile.h"

using foundation::ReadFile;

namespace
{

// Runs discovery against an empty umockdev test bed and checks the return value, the module's
// globals, the host output and the log file. The test bed is shared by the suite, and the
// configuration is read once with it, since logging stays silent until then. SetUp deletes the log
// before each test, so ExpectThreeWarnings sees the lines of one discovery only.
class NoSensor : public testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        testbed_ = umockdev_testbed_new();
        get_vuro_driver_config(); /* no configuration file: level 4 */
    }
    static void TearDownTestSuite() { g_object_unref(testbed_); }
    void SetUp() override
    {
        ASSERT_TRUE(umockdev_in_mock_environment()) << "run under umockdev-wrapper";
        remove(VURO_LOG_FILE);
        dev_.device_name = const_cast<char *>("vuro2549");
        bio_set_print_level(BIO_PRINT_LEVEL_DEBUG);
    }

    static UMockdevTestbed *testbed_;
    bio_dev dev_ = {};
};
UMockdevTestbed *NoSensor::testbed_ = nullptr;

void ExpectThreeWarnings()
{
    const std::string log = ReadFile(VURO_LOG_FILE);
    const std::string warning = "  [ WARN] Error finding USB device ";
    std::vector<std::string> pids;
    // Collects the text after each warning up to the line's end. Comparing the whole vector checks
    // the number and order of the models tried as well as their names.
    for (size_t at = log.find(warning); at != std::string::npos; at = log.find(warning, at + 1)) {
        size_t start = at + warning.size();
        pids.push_back(log.substr(start, log.find('\n', start) - start));
    }
    EXPECT_EQ(pids, (std::vector<std::string>{"2549", "2547", "2548"})) << log;
}

TEST_F(NoSensor, FreshModuleKeepsTheFirstRow)
{
    // Starts from a value other than 0, so the check below proves that discovery resets it. The
    // model values are the module's initial ones, which the next test overwrites, so this test has
    // to run first when both share a process.
    m_usr_state = 4;
    testing::internal::CaptureStdout();
    int found = vuro_ops_discover(&dev_);
    std::string host = testing::internal::GetCapturedStdout();

    EXPECT_EQ(found, 0);
    EXPECT_EQ(g_usb_dev_plug_out, 1);
    EXPECT_EQ(m_usr_state, 0);
    EXPECT_EQ(m_dev_type, 0x2549);
    EXPECT_EQ(m_imgSize, 9856);
    EXPECT_EQ(m_fileLen, 28000);
    EXPECT_STREQ(m_fileName, "vuro2549");
    ExpectThreeWarnings();
    EXPECT_NE(host.find("Detect vuro2549 device 1.3.0.10\n"), std::string::npos) << host;
    EXPECT_NE(host.find("No vuro2549 fingerprint device detected\n"), std::string::npos) << host;
}

/* A sensor found earlier stays the active model when it is gone. */
TEST_F(NoSensor, PreviousModelStaysInForce)
{
    static const char kOther[] = "other-dir";
    m_dev_type = 0x2548;
    m_imgSize = 8024;
    m_fileLen = 12345;
    m_fileName = kOther;
    g_usb_dev_plug_out = 0;

    testing::internal::CaptureStdout();
    EXPECT_EQ(vuro_ops_discover(&dev_), 0);
    testing::internal::GetCapturedStdout();

    EXPECT_EQ(g_usb_dev_plug_out, 1);
    EXPECT_EQ(m_dev_type, 0x2548);
    EXPECT_EQ(m_imgSize, 8024);
    EXPECT_EQ(m_fileLen, 12345);
    // Compares addresses, not text: the pointer itself has to be left alone.
    EXPECT_EQ(m_fileName, kOther);
    ExpectThreeWarnings();
}

} // namespace
