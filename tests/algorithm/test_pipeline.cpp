/*
 * The feature pipeline's bookkeeping (dealImg and the enrollment merge) with a
 * scripted algorithm library: accepted captures, merge failures and the error
 * flag, creation failures, frames outside an operation, and the library's
 * initialisation per sensor model.
 */
#include <gtest/gtest.h>

#include <thread>

#include "scripted_algorithm.h"
#include "vrcapture.h"
#include "vrfeature.h"
#include "vrimage.h"

namespace
{

constexpr short kNoMerge = -99; /* the step must not merge */

/* One frame: what the library answers and what the counters must be after it. */
struct Step {
    // The two results use opposite conventions: create is 1 when a template was made and 0 when
    // not, while merge is 0 on success and 1 on failure. The last three fields are the values
    // expected once the frame has been processed.
    short create, merge;
    int cnt, errors, error_flag;
};

struct Script {
    const char *name;
    std::vector<Step> steps;
};

// An accepted frame must also bring the error count and the error flag back to 0, whatever
// failures came before it.
Step ok(int cnt)
{
    return {1, 0, cnt, 0, 0};
}
// The template is created but not merged, so cnt stays at the slot being retried. The errors
// argument already includes this failure.
Step merge_fails(int cnt, int errors, int flag = 0)
{
    return {1, 1, cnt, errors, flag};
}
// A failed creation never reaches the merge and does not count as a merge error, so callers pass
// the count left by the previous step.
Step create_fails(int cnt, int errors, int flag = 0)
{
    return {0, kNoMerge, cnt, errors, flag};
}

// The first step carries kNoMerge because slot 0 has no earlier template to merge with.
// accepted(3) gives counts 1, 2 and 3, the last two by a merge.
std::vector<Step> accepted(int n)
{
    std::vector<Step> s{{1, kNoMerge, 1, 0, 0}};
    for (int k = 2; k <= n; k++)
        s.push_back(ok(k));
    return s;
}

// The failures run 1 to 9 with the flag down, and only the tenth expects it raised. The creation
// failures after the 4th and 8th repeat the current count, showing that they neither add to it nor
// reset it.
Script ten_failures_at_slot_5()
{
    Script s{"ten merge failures at slot 5, creation failures between", accepted(5)};
    for (int e = 1; e <= 9; e++) {
        s.steps.push_back(merge_fails(5, e));
        if (e == 4 || e == 8)
            s.steps.push_back(create_fails(5, e));
    }
    s.steps.push_back(merge_fails(5, 10, 1));
    return s;
}

Script failures_then_accept()
{
    Script s{"three failures at slot 1, then accepted", accepted(1)};
    s.steps.push_back(merge_fails(1, 1));
    s.steps.push_back(merge_fails(1, 2));
    s.steps.push_back(merge_fails(1, 3));
    s.steps.push_back(ok(2));
    // The accepted frame before this one cleared the three failures, so a creation failure here
    // must leave the count at 0.
    s.steps.push_back(create_fails(2, 0));
    s.steps.push_back(ok(3));
    return s;
}

Script full_enrollment()
{
    Script s{"ten accepted, then a frame with nothing left to fill", accepted(10)};
    // The create result of 1 is there to be ignored: with the slots full the frame must still
    // raise the flag, but without a call to the library.
    s.steps.push_back({1, kNoMerge, 10, 0, 0});
    return s;
}

class Pipeline : public ::testing::Test
{
  protected:
    // Starts each test in enrollment on one fixed model; tests that need another stage call
    // vr_capture_begin again. The script loop below also calls this directly to start each script
    // from fresh counters.
    void SetUp() override
    {
        scripted::reset();
        m_dev_type = VURO_PID_2549;
        m_fileLen = VR_FEATURE_SIZE;
        vr_capture_begin(MODE_ENROLL);
    }
    // The stage is a global that outlives the fixture, so it goes back to the state in which
    // dealImg ignores frames.
    void TearDown() override { running_stage = MODE_INIT; }

    /* One processed frame; the flag must be raised and is consumed. */
    void frame()
    {
        dealImg();
        // A fatal assertion leaves only this helper, not the test that called it. Consuming the
        // flag lowers it, so the next frame has to raise it anew.
        ASSERT_TRUE(consume_success_capture_image_flag());
    }
};

TEST_F(Pipeline, EnrollmentCountersFollowTheScript)
{
    for (const Script &s : {failures_then_accept(), ten_failures_at_slot_5(), full_enrollment()}) {
        SetUp();
        std::size_t creates = 0, merges = 0;
        for (std::size_t i = 0; i < s.steps.size(); i++) {
            const Step &st = s.steps[i];
            // Both predictions are taken before the frame, because dealImg changes opFeatureCnt.
            // At count 5, a create result of 1 predicts a creation and a merge, and 0 predicts a
            // creation only; at count 0 no merge is expected.
            bool will_create = opFeatureCnt < VR_ENROLL_CAPTURES;
            bool will_merge = will_create && st.create == 1 && opFeatureCnt > 0;
            scripted::create_results.push_back(st.create);
            // Queue a merge result only when a merge is due, since an unused one would be handed
            // to a later frame.
            if (will_merge)
                scripted::merge_results.push_back(st.merge);
            frame();
            creates += will_create;
            merges += will_merge;
            SCOPED_TRACE(std::string(s.name) + ", frame " + std::to_string(i + 1));
            EXPECT_EQ(opFeatureCnt, st.cnt);
            EXPECT_EQ(enroll_merge_error_cnt, st.errors);
            EXPECT_EQ(enroll_capture_error_flag, st.error_flag);
            // The totals are cumulative over the script, so a surplus library call shows up just
            // as a missing one does.
            EXPECT_EQ(scripted::creates.size(), creates);
            EXPECT_EQ(scripted::merges.size(), merges);
        }
        EXPECT_TRUE(scripted::counts_zeroed) << s.name;
        // A frame with every slot full takes no create result, so the one queued for it would
        // otherwise remain.
        scripted::create_results.clear();
    }
}

// The markers trace where each template came from: creation k is marked k and the output of merge
// m is marked 1000 + m.
TEST_F(Pipeline, EachAttemptAtSlotOneMergesAFreshCopyOfSlotZero)
{
    for (const Step &st : failures_then_accept().steps) {
        scripted::create_results.push_back(st.create);
        if (st.merge != kNoMerge && st.create == 1)
            scripted::merge_results.push_back(st.merge);
        frame();
    }
    /* Creation 1 filled slot 0; merges 1..4 were the attempts at slot 1 with
     * creations 2..5; merge 5 (slot 2) takes merge 4's output as its base. */
    ASSERT_EQ(scripted::merges.size(), 5u);
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(scripted::merges[i].a, 1);
        EXPECT_EQ(scripted::merges[i].b, i + 2);
    }
    // Merge 4 was the first to succeed, so its output 1004 is the base for slot 2, and merge 5
    // leaves 1005 in the output.
    EXPECT_EQ(scripted::merges[4].a, 1004);
    EXPECT_EQ(scripted::marker(opFeatureOut), 1005);
}

TEST_F(Pipeline, RetryAfterAFailedMergeKeepsTheBaseOfTheFailedAttempt)
{
    // Only create results are queued; the test relies on merges succeeding when no result is
    // scripted. Slots 1 and 2 therefore use merges 1 and 2, and the base for slot 3 is marked
    // 1002.
    for (const Step &st : accepted(3)) {
        scripted::create_results.push_back(st.create);
        frame();
    }
    /* Slot 3: fail twice, then succeed; every attempt merges onto merge 2's output. */
    scripted::merge_results = {1, 1, 0};
    for (int i = 0; i < 3; i++)
        frame();
    // Two merges from the accepted frames plus the three attempts at slot 3.
    ASSERT_EQ(scripted::merges.size(), 5u);
    EXPECT_EQ(scripted::merges[2].a, 1002);
    EXPECT_EQ(scripted::merges[3].a, 1002);
    EXPECT_EQ(scripted::merges[4].a, 1002);
    EXPECT_EQ(opFeatureCnt, 4);
    EXPECT_EQ(enroll_merge_error_cnt, 0);
}

TEST_F(Pipeline, FirstCaptureIsAcceptedWithoutMergeAndLeavesTheOutputAlone)
{
    // The fill pattern makes a write to the output visible, as zeroed memory might not.
    memset(opFeatureOut, 0x5a, sizeof opFeatureOut);
    frame();
    EXPECT_EQ(opFeatureCnt, 1);
    EXPECT_TRUE(scripted::merges.empty());
    EXPECT_EQ(opFeatureOut[0], 0x5a);
    EXPECT_EQ(scripted::marker(opFeatureArr[0]), 1);
}

TEST_F(Pipeline, FramesOutsideAnOperationAreIgnored)
{
    running_stage = MODE_INIT;
    dealImg();
    EXPECT_FALSE(success_capture_image_flag_raised());
    // The flag is tried in both positions: a lowered flag must not be raised, and a raised one
    // must not be lowered.
    raise_success_capture_image_flag();
    dealImg();
    EXPECT_TRUE(consume_success_capture_image_flag()) << "the flag keeps its value";
    EXPECT_TRUE(scripted::creates.empty());
    EXPECT_TRUE(scripted::init_codes.empty());
}

TEST_F(Pipeline, VerifyAndIdentifyRaiseTheFlagWhateverTheCreationGave)
{
    for (int stage : {MODE_VERIFY, MODE_IDENTIFY}) {
        vr_capture_begin(stage);
        // With a non-zero fill, the marker can read 0 after a failed creation only if the buffer
        // was cleared.
        memset(opFeature, 0x77, sizeof opFeature);
        scripted::create_results = {0};
        frame();
        EXPECT_EQ(scripted::marker(opFeature), 0) << "cleared before the call";
        scripted::create_results = {1};
        frame();
        // Failed creations are counted too, so the marker is compared with the number of calls so
        // far instead of a fixed value.
        EXPECT_EQ(scripted::marker(opFeature), int(scripted::creates.size()));
        EXPECT_EQ(opnCharNum[0], int(scripted::creates.size()));
        EXPECT_EQ(opFeatureCnt, 0);
    }
}

/* The worker's writes are visible to the polling thread once it has seen the
 * flag: run under ThreadSanitizer this fails if the flag does not publish. */
TEST_F(Pipeline, TheFlagPublishesTheFreshTemplateToThePollingThread)
{
    vr_capture_begin(MODE_VERIFY);
    for (int round = 0; round < 20; round++) {
        std::thread worker([] { dealImg(); });
        // Consuming lowers the flag again, so each round waits for its own worker and not for a
        // leftover signal.
        while (!consume_success_capture_image_flag())
            std::this_thread::yield();
        int seen = scripted::marker(opFeature); /* read before the worker is joined */
        worker.join();
        EXPECT_EQ(seen, int(scripted::creates.size()));
    }
}

struct ModelCase {
    int pid, code, width, height;
    bool sixteen;
};

TEST_F(Pipeline, InitialisesTheLibraryOncePerModelChange)
{
    // The first model returns at the end: the library must be initialised again for it, because
    // only the latest model is remembered. The expected codes end up as 1, 5, 3, 1.
    const ModelCase kModels[] = {{VURO_PID_2549, 1, 112, 88, false},
                                 {VURO_PID_2547, 5, 96, 96, true},
                                 {VURO_PID_2548, 3, 68, 118, false},
                                 {VURO_PID_2549, 1, 112, 88, false}};
    // The flag holds the product id of the model last initialised; 0 matches none of them, so the
    // first frame must initialise.
    handle_once_flag = 0;
    vr_capture_begin(MODE_VERIFY);
    std::vector<int> expected;
    for (const ModelCase &m : kModels) {
        m_dev_type = m.pid;
        expected.push_back(m.code);
        for (int i = 0; i < 3; i++) {
            frame();
            // Checked after each of the three frames, so a second initialisation for an unchanged
            // model fails here.
            EXPECT_EQ(scripted::init_codes, expected) << std::hex << m.pid;
            ASSERT_FALSE(scripted::creates.empty());
            EXPECT_EQ(scripted::creates.back().width, m.width);
            EXPECT_EQ(scripted::creates.back().height, m.height);
            EXPECT_EQ(scripted::creates.back().sixteen_bit, m.sixteen);
        }
        EXPECT_EQ(handle_once_flag, m.pid);
    }
}

} // namespace
