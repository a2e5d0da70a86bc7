/*
 * The back end on libfprint's virtual_image device: libfprint's real image
 * pipeline (minutiae detection, bozorth3 matching) on simulated presses of
 * fingers, through the back end's enroll, verify, identify, search and stop.
 */
#include <string.h>

#include <atomic>
#include <thread>

#include "backend_fixture.h"
#include "finger_images.h"
#include "fprint0/fprint.h"

namespace
{

constexpr int IMAGE_TIMEOUT_MS = 20000;

class COMMUNITY_IMAGE_SUITE : public BackendTest
{
  protected:
    void SetUp() override
    {
        BackendTest::SetUp();
        // Making the images here also fills the cache that finger_press draws on. A fatal failure
        // in SetUp keeps the test body from running, so no test starts without its images.
        for (int n = 0; n < 3; n++)
            ASSERT_FALSE(finger_image(n).px.empty()) << finger_image_source();
        set_timeout_ms(IMAGE_TIMEOUT_MS);
        open_device(VirtualDriver::Image);
    }

    /* One press per stage, each sent once the back end waits for it. */
    int enroll_finger(int uid, int idx, int finger, std::vector<std::string> *texts = nullptr)
    {
        // The presses are queued before the enrollment starts, because bio_ops_enroll comes back
        // only with the final result.
        for (int k = 1; k <= 5; k++)
            script_->image(finger_press(finger, k), [this, k, texts] {
                if (!at_sample(DEVS_ENROLL_DOING, k)())
                    return false;
                // While stage k waits, extra_info still holds the text of stage k - 1. It is read
                // before returning true, since the press then lets the back end go on. Stages 2 to
                // 5 give four texts, with texts[0] from stage 1.
                if (texts != nullptr && k > 1)
                    texts->push_back(priv()->extra_info);
                return true;
            });
        const int rc = bio_ops_enroll(dev_, uid, idx, ("finger " + std::to_string(finger)).c_str());
        EXPECT_TRUE(script_->drain());
        EXPECT_EQ(script_->failures(), 0);
        return rc;
    }

    void press_when(int finger, int k, int doing)
    {
        script_->image(finger_press(finger, k), when_status(doing));
    }
};

TEST_F(COMMUNITY_IMAGE_SUITE, EnrollStoresAPrintOfTheImagePipeline)
{
    std::vector<std::string> texts;
    ASSERT_EQ(enroll_finger(UID, 1, 0, &texts), 0) << priv()->extra_info;
    ASSERT_EQ(texts.size(), 4u);
    // rfind with position 0 can match at the start only, so this is a prefix test.
    EXPECT_EQ(texts[0].rfind("The 1 [1/5] sampling was successful", 0), 0u) << texts[0];
    EXPECT_EQ(texts[1].rfind("The 2 [2/5] sampling was successful", 0), 0u) << texts[1];
    EXPECT_EQ(texts[2].rfind("The 3 [3/5] sampling was successful", 0), 0u) << texts[2];
    EXPECT_EQ(result(), OPS_ENROLL_SUCCESS);

    std::vector<feature_info *> recs = stored(UID);
    ASSERT_EQ(recs.size(), 1u);
    std::vector<unsigned char> plain = decode_record(recs[0]->sample->data, KEY_TEXT);
    /* A minutiae print, several kilobytes, where the storage device's is tens of bytes. */
    ASSERT_GT(plain.size(), 1000u);
    EXPECT_EQ(memcmp(plain.data(), "FP3", 3), 0);
    struct fp_print_data *print = fp_print_data_from_data(plain.data(), plain.size());
    EXPECT_NE(print, nullptr);
    fp_print_data_free(print);
}

TEST_F(COMMUNITY_IMAGE_SUITE, VerifyAndIdentifyTellFingersApart)
{
    ASSERT_EQ(enroll_finger(UID, 1, 0), 0);
    ASSERT_EQ(enroll_finger(2000, 1, 1), 0);

    // Press 11 is shifted by (1, 3) and turned by 2 degrees, a combination that none of the
    // enrolled presses 1 to 5 has, so the match is not on an identical image.
    press_when(0, 11, DEVS_VERIFY_DOING);
    // Verify returns -1 for a match too; the outcome is in result().
    EXPECT_EQ(bio_ops_verify(dev_, UID, 1), -1);
    EXPECT_EQ(result(), OPS_VERIFY_MATCH);

    press_when(2, 12, DEVS_VERIFY_DOING);
    EXPECT_EQ(bio_ops_verify(dev_, UID, 1), -1);
    EXPECT_EQ(result(), OPS_VERIFY_NO_MATCH);

    press_when(1, 13, DEVS_IDENTIFY_DOING);
    // With uid -1 the records of both users are candidates, and the return value is the uid that
    // owns the match.
    EXPECT_EQ(bio_ops_identify(dev_, -1, 0, -1), 2000);
    EXPECT_EQ(result(), OPS_IDENTIFY_MATCH);
    EXPECT_TRUE(script_->drain());
}

TEST_F(COMMUNITY_IMAGE_SUITE, SearchOverThreeFingersFindsTheFirstAndThird)
{
    for (int f = 0; f < 3; f++)
        ASSERT_EQ(enroll_finger(UID, f + 1, f), 0);
    press_when(0, 21, DEVS_SEARCH_DOING);
    // The second press waits for the notice that the search gives after its first match; sent
    // sooner, it could be taken for part of the first press.
    script_->image(finger_press(2, 22), [this] { return notify() == COMMUNITY_ENROLL_EXTRA; });
    feature_info *found = bio_ops_search(dev_, UID, 0, -1);
    lists_.push_back(found);
    EXPECT_TRUE(script_->drain());
    std::vector<int> idx;
    for (feature_info *i = found; i != nullptr; i = i->next)
        idx.push_back(i->index);
    // Finger f is stored under index f + 1, so fingers 0 and 2 appear as 1 and 3.
    EXPECT_EQ(idx, (std::vector<int>{1, 3}));
    EXPECT_EQ(result(), OPS_SEARCH_MATCH);
}

TEST_F(COMMUNITY_IMAGE_SUITE, StopWhileIdentifyWaitsForAFinger)
{
    ASSERT_EQ(enroll_finger(UID, 1, 0), 0);
    // 99 is neither of the stop call's results 0 and -1, so a stop that was not made would show.
    std::atomic<int> stop_rc{99};
    std::thread stopper([&] {
        while (status() != DEVS_IDENTIFY_DOING)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // The status is set when the operation begins; the pause gives it time to reach the wait
        // for a finger.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        stop_rc = bio_ops_stop_by_user(dev_, 3000);
    });
    EXPECT_EQ(bio_ops_identify(dev_, UID, 0, -1), -1);
    stopper.join();
    EXPECT_EQ(stop_rc, 0);
    EXPECT_EQ(result(), OPS_IDENTIFY_STOP_BY_USER);
    EXPECT_EQ(status(), DEVS_COMM_IDLE);
}

TEST_F(COMMUNITY_IMAGE_SUITE, RetryFromTheSensorEndsTheEnrollment)
{
    script_->image(finger_press(0, 1), at_sample(DEVS_ENROLL_DOING, 1));
    script_->image_command(-4, 1, at_sample(DEVS_ENROLL_DOING, 2));
    script_->image_command(-1, 2);
    script_->image_command(-4, 0);
    EXPECT_EQ(bio_ops_enroll(dev_, UID, 1, "retry"), -1);
    EXPECT_TRUE(script_->drain());
    EXPECT_EQ(result(), OPS_ENROLL_FAIL);
    EXPECT_STREQ(priv()->extra_info, "Unknown error, error code: -1");
    // The good first press leaves no partial record behind.
    EXPECT_EQ(stored(UID).size(), 0u);
}

} // namespace
