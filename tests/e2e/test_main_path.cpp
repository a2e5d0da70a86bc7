/* The main job on all three models: enroll a finger, verify it by index and
 * over all fingers, verify another finger, identify, clean. */
#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "e2e_session.h"

namespace e2e
{
namespace
{

std::vector<unsigned char> read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

unsigned count_in(const std::vector<unsigned char> &bytes)
{
    unsigned c = ~0u;
    if (bytes.size() >= 4)
        memcpy(&c, bytes.data() + bytes.size() - 4, 4);
    return c;
}

class MainPath : public Session, public ::testing::WithParamInterface<uint16_t>
{
};

TEST_P(MainPath, EnrollVerifyIdentifyClean)
{
    start(GetParam());

    /* Enrollment: ten prompts 1/10 .. 10/10, then the file, the record, 0/0/idle.
     * The user presses until the enrollment is complete; presses that fail to
     * merge announce nothing. */
    press(kFingerA, kEnrollPresses, true);
    ASSERT_EQ(0, enroll(kUid, 1, "right index").get());
    sensor->clear_presses();
    std::vector<std::string> texts = prompts();
    ASSERT_EQ(10u, texts.size());
    for (int i = 0; i < 10; i++) {
        std::string step = "The " + std::to_string(i + 1) + " [" + std::to_string(i + 1) + "/10]";
        EXPECT_EQ(0u, texts[i].find(step)) << texts[i];
    }
    EXPECT_EQ(calls_after("bio_set_notify_mid", NOTIFY_COMM_SUCCESS),
              (std::vector<SetterCall>{{"bio_set_notify_mid", 0, ""},
                                       {"bio_set_ops_result", 0, ""},
                                       {"bio_set_dev_status", 0, ""}}));
    EXPECT_EQ(OPS_ENROLL_SUCCESS, bio_get_ops_result(dev));
    std::string path = template_path(kUid, 1, "right index");
    std::vector<unsigned char> file = read_file(path);
    ASSERT_EQ(28004u, file.size());
    EXPECT_EQ(0u, count_in(file));
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
    EXPECT_EQ(1, records(kUid));
    EXPECT_GE(sensor->counters().frames_delivered, 10u);

    /* Verify the same finger by index and over all fingers; another finger fails.
     * Like a person, the same finger may need another press to match. */
    struct Case {
        int finger, idx, result;
    } cases[] = {{kFingerA, 1, OPS_VERIFY_MATCH},
                 {kFingerA, 0, OPS_VERIFY_MATCH},
                 {kFingerB, 1, OPS_VERIFY_NO_MATCH},
                 {kFingerA, 2, OPS_VERIFY_NO_MATCH}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "finger " << c.finger << " idx " << c.idx);
        unsigned count_before = count_in(read_file(path));
        int result = -1;
        for (int attempt = 0; attempt < kAttempts && result != c.result; attempt++) {
            press(c.finger, 1, false);
            clear_calls();
            EXPECT_EQ(0, verify(kUid, c.idx).get());
            result = bio_get_ops_result(dev);
            EXPECT_EQ(result, bio_get_notify_mid(dev));
            EXPECT_EQ(DEVS_COMM_IDLE, bio_get_dev_status(dev));
            ASSERT_FALSE(calls().empty());
            EXPECT_EQ((SetterCall{"bio_set_dev_status", DEVS_VERIFY_DOING, ""}), calls().front());
        }
        EXPECT_EQ(c.result, result);
        /* Only a match over all fingers may renew the matched file (when the
         * library renews the template); the file keeps its layout. */
        bool may_renew = c.idx <= 0 && c.result == OPS_VERIFY_MATCH;
        unsigned count_after = count_in(read_file(path));
        EXPECT_TRUE(count_after == count_before || (may_renew && count_after == count_before + 1))
            << count_before << " -> " << count_after;
        EXPECT_EQ(28004u, read_file(path).size());
    }

    /* Identify returns the uid and renews the file. */
    unsigned count_before = count_in(read_file(path));
    int uid = -1;
    for (int attempt = 0; attempt < kAttempts && uid != kUid; attempt++) {
        press(kFingerA, 1, false);
        uid = identify(kUid).get();
    }
    EXPECT_EQ(kUid, uid);
    EXPECT_EQ(OPS_IDENTIFY_MATCH, bio_get_ops_result(dev));
    unsigned count_after = count_in(read_file(path));
    EXPECT_TRUE(count_after == count_before || count_after == count_before + 1);
    press(kFingerB, 1, false);
    EXPECT_EQ(-1, identify(kUid).get());
    EXPECT_EQ(OPS_IDENTIFY_NO_MATCH, bio_get_ops_result(dev));
    /* A user without templates. */
    press(kFingerA, 1, false);
    EXPECT_EQ(-1, identify(kOtherUid).get());
    EXPECT_EQ(OPS_IDENTIFY_NO_MATCH, bio_get_ops_result(dev));

    /* Clean removes the record and the file. */
    clear_calls();
    EXPECT_EQ(0, bio_ops_clean(dev, kUid, 0, -1));
    EXPECT_EQ(OPS_CLEAN_SUCCESS, bio_get_ops_result(dev));
    EXPECT_EQ(NOTIFY_CLEAN_SUCCESS, bio_get_notify_mid(dev));
    EXPECT_EQ(0, records(kUid));
    EXPECT_NE(0, access(path.c_str(), F_OK));
    EXPECT_EQ(1, device_open()) << "a normal end leaves the sensor open";
}

INSTANTIATE_TEST_SUITE_P(Models, MainPath,
                         ::testing::Values(vurosim::kPid2549, vurosim::kPid2547, vurosim::kPid2548),
                         [](const testing::TestParamInfo<uint16_t> &info) {
                             char name[16];
                             snprintf(name, sizeof name, "pid%04x", info.param);
                             return std::string(name);
                         });

} // namespace
} // namespace e2e
