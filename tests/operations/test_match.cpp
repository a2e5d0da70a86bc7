/* Matching and renewal against template files, with the fake algorithm library
 * (the score of a stored template is written into its first bytes). */
#include <gtest/gtest.h>

#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fake_algorithm.h"
#include "template_files.h"
#include "vrcapture.h"
#include "vrmatch.h"

namespace
{

class Matching : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        tf::wipe();
        fake_alg::reset();
        memset(opFeature, 0x22, sizeof opFeature);
    }
    void TearDown() override { tf::wipe(); }
};

TEST_F(Matching, ThresholdIsAboveFortyFive)
{
    struct Case {
        int score, by_index, scan;
    } cases[] = {{45, -100, -1}, {46, 46, 46}, {0, -100, -1}, {100, 100, 100}, {-5, -100, -1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.score);
        tf::wipe();
        tf::write_raw(tf::template_path(1, 2, "f"), fake_alg::template_scoring(c.score), 0);
        EXPECT_EQ(c.by_index, FingerPrintVerifyMatchScore(1, 2));
        EXPECT_EQ(c.scan, FingerPrintMatchScore(1));
    }
}

TEST_F(Matching, NoDirectoryAndEmptyDirectory)
{
    EXPECT_EQ(-100, FingerPrintVerifyMatchScore(3, 1));
    EXPECT_EQ(-100, FingerPrintMatchScore(3));
    mkdir("/var/lib/biometric-auth/3", 0755);
    mkdir(tf::user_dir(3).c_str(), 0755);
    EXPECT_EQ(-1, FingerPrintVerifyMatchScore(3, 1));
    EXPECT_EQ(-1, FingerPrintMatchScore(3));
    EXPECT_EQ(0, fake_alg::score_calls);
}

TEST_F(Matching, VerifyByIndexScoresOnlyThatFingerAndChangesNothing)
{
    tf::write_raw(tf::template_path(4, 10, "ten"), fake_alg::template_scoring(90), 0);
    tf::write_raw(tf::template_path(4, 11, "eleven"), fake_alg::template_scoring(90), 0);
    EXPECT_EQ(-1, FingerPrintVerifyMatchScore(4, 1)); /* 1 never stands in for 10 or 11 */
    std::vector<unsigned char> stored = fake_alg::template_scoring(70, 0x33);
    tf::write_raw(tf::template_path(4, 1, "one"), stored, 5);
    EXPECT_EQ(70, FingerPrintVerifyMatchScore(4, 1));
    EXPECT_EQ(0, memcmp(stored.data(), opFeatureOut, stored.size()));
    EXPECT_EQ(0, fake_alg::renew_calls);
    EXPECT_EQ(5u, tf::count_of(tf::template_path(4, 1, "one")));
}

TEST_F(Matching, SymbolicLinksAndDotFilesAreIgnored)
{
    std::string real = "/var/lib/biometric-auth/elsewhere.Data";
    tf::write_raw(real, fake_alg::template_scoring(99), 0);
    tf::write_raw(tf::user_dir(5) + ".FingerPrintMinutiae_5_1_hidden.Data",
                  fake_alg::template_scoring(99), 0);
    ASSERT_EQ(0, symlink(real.c_str(), tf::template_path(5, 1, "link").c_str()));
    EXPECT_EQ(-1, FingerPrintVerifyMatchScore(5, 1));
    EXPECT_EQ(-1, FingerPrintMatchScore(5));
    EXPECT_EQ(0, fake_alg::score_calls);
    unlink(real.c_str());
}

TEST_F(Matching, ScanTakesEveryTemplateFileOfTheDirectoryAndStopsAtTheFirstMatch)
{
    /* A file of another user id in user 6's directory takes part. */
    tf::write_raw(tf::user_dir(6) + "FingerPrintMinutiae_77_1_x.Data",
                  fake_alg::template_scoring(80, 0x44), 0);
    tf::write_raw(tf::template_path(6, 1, "a"), fake_alg::template_scoring(10), 0);
    EXPECT_EQ(80, FingerPrintMatchScore(6));
    EXPECT_EQ(1, fake_alg::renew_calls);
    EXPECT_EQ(fake_alg::kRenewMark, opFeatureOut[4]);
}

TEST_F(Matching, RenewalRewritesTheMatchedFileUpToCountOneHundred)
{
    struct Case {
        unsigned int before, after;
        bool renewed;
    } cases[] = {{0, 1, true},
                 {98, 99, true},
                 {99, 100, true},
                 {100, 100, false},
                 {4000000000u, 4000000000u, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.before);
        tf::wipe();
        fake_alg::reset();
        std::string path = tf::template_path(8, 1, "f");
        tf::write_raw(path, fake_alg::template_scoring(60, 0x55), c.before);
        EXPECT_EQ(60, FingerPrintMatchScore(8));
        std::vector<unsigned char> bytes = tf::read_all(path);
        ASSERT_EQ(28004u, bytes.size());
        EXPECT_EQ(c.after, tf::count_of(path));
        EXPECT_EQ(c.renewed ? fake_alg::kRenewMark : 0x55, bytes[4]);
        EXPECT_EQ(c.renewed ? 1 : 0, fake_alg::renew_calls);
        EXPECT_EQ(1u, tf::names_in(tf::user_dir(8)).size()); /* no temporary file left */
    }
}

TEST_F(Matching, RepeatedIdentificationsStopRenewingAtOneHundred)
{
    std::string path = tf::template_path(9, 2, "f");
    tf::write_raw(path, fake_alg::template_scoring(50), 95);
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(50, FingerPrintMatchScore(9));
    EXPECT_EQ(100u, tf::count_of(path));
    EXPECT_EQ(5, fake_alg::renew_calls);
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
}

TEST_F(Matching, AFailedRenewalLeavesTheFileAndStillReturnsTheScore)
{
    fake_alg::renew_result = -3;
    std::string path = tf::template_path(10, 1, "f");
    tf::write_raw(path, fake_alg::template_scoring(70, 0x66), 7);
    EXPECT_EQ(70, FingerPrintMatchScore(10));
    EXPECT_EQ(7u, tf::count_of(path));
    EXPECT_EQ(0x66, tf::read_all(path)[4]);
}

TEST_F(Matching, RewriteCreatesNoFileWhenTheTargetIsGone)
{
    std::string path = tf::template_path(11, 1, "f");
    tf::write_raw(tf::template_path(11, 2, "g"), fake_alg::template_scoring(1), 0);
    std::vector<unsigned char> t = fake_alg::template_scoring(1);
    SaveToMinutiaeFileForIdentify(t.data(), path.c_str(), 3);
    EXPECT_FALSE(tf::exists(path));
    EXPECT_EQ(1u, tf::names_in(tf::user_dir(11)).size());
}

TEST_F(Matching, ShortFileIsScoredAsRead)
{
    std::vector<unsigned char> head = fake_alg::template_scoring(47);
    head.resize(100);
    tf::write_raw(tf::template_path(12, 1, "short"), head, 0, false);
    EXPECT_EQ(47, FingerPrintVerifyMatchScore(12, 1));
    EXPECT_EQ(47, FingerPrintMatchScore(12));
}

} // namespace
