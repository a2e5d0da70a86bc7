/* Matching and renewal against template files, with the fake algorithm library
 * (the score of a stored template is written into its first bytes). A file is
 * scored only while a host record names it: tf::enrolled writes both. */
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

// Runs the matching calls against template files on disk, with a fake algorithm library supplying
// the scores. Tests write files and host records through tf, then ask for one finger
// (FingerPrintVerifyMatchScore) or scan a user's directory (FingerPrintMatchScore), and check the
// score, the fake's call counters and what is left in the file or in opFeatureOut. The disk tree,
// the records, the counters and the global feature buffers are shared state, so the fixture clears
// them before a test, and tests that loop over cases repeat the clearing they depend on.
class Matching : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        tf::wipe();
        fake_alg::reset();
        // A fixed fill, so that no result depends on what an earlier test left in this global
        // buffer.
        memset(opFeature, 0x22, sizeof opFeature);
    }
    void TearDown() override { tf::wipe(); }
};

TEST_F(Matching, ThresholdIsAboveFortyFive)
{
    struct Case {
        // A score that is too low reads differently by call: -100 from the lookup by index, -1
        // from the scan. 45 is still refused and 46 is the first score handed back; a score of -5
        // is not passed through either.
        int score, by_index, scan;
    } cases[] = {{45, -100, -1}, {46, 46, 46}, {0, -100, -1}, {100, 100, 100}, {-5, -100, -1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.score);
        tf::wipe();
        tf::enrolled(1, 2, "f", fake_alg::template_scoring(c.score), 0);
        EXPECT_EQ(c.by_index, FingerPrintVerifyMatchScore(1, 2));
        EXPECT_EQ(c.scan, FingerPrintMatchScore(1));
    }
}

TEST_F(Matching, NoDirectoryAndEmptyDirectory)
{
    // Without the user's directory both calls give -100. Once it exists but holds nothing to
    // score, both give -1.
    EXPECT_EQ(-100, FingerPrintVerifyMatchScore(3, 1));
    EXPECT_EQ(-100, FingerPrintMatchScore(3));
    // mkdir makes one level at a time, so the uid directory has to come before the one that
    // user_dir names below it.
    mkdir("/var/lib/biometric-auth/3", 0755);
    mkdir(tf::user_dir(3).c_str(), 0755);
    EXPECT_EQ(-1, FingerPrintVerifyMatchScore(3, 1));
    EXPECT_EQ(-1, FingerPrintMatchScore(3));
    EXPECT_EQ(0, fake_alg::score_calls);
}

TEST_F(Matching, VerifyByIndexScoresOnlyThatFingerAndChangesNothing)
{
    // 10 and 11 both begin with the digit 1, so comparing only the start of the index would return
    // 90 for index 1.
    tf::enrolled(4, 10, "ten", fake_alg::template_scoring(90), 0);
    tf::enrolled(4, 11, "eleven", fake_alg::template_scoring(90), 0);
    EXPECT_EQ(-1, FingerPrintVerifyMatchScore(4, 1)); /* 1 never stands in for 10 or 11 */
    // The fill 0x33 and the count 5 are markers: a renewal would change the template bytes and
    // raise the count to 6.
    std::vector<unsigned char> stored = fake_alg::template_scoring(70, 0x33);
    tf::enrolled(4, 1, "one", stored, 5);
    EXPECT_EQ(70, FingerPrintVerifyMatchScore(4, 1));
    EXPECT_EQ(0, memcmp(stored.data(), opFeatureOut, stored.size()));
    EXPECT_EQ(0, fake_alg::renew_calls);
    EXPECT_EQ(5u, tf::count_of(tf::template_path(4, 1, "one")));
}

TEST_F(Matching, SymbolicLinksAndDotFilesAreIgnored)
{
    // The target lies outside the user's directory and would score 99, so following the link would
    // show at once as 99 instead of -1.
    std::string real = "/var/lib/biometric-auth/elsewhere.Data";
    tf::write_raw(real, fake_alg::template_scoring(99), 0);
    // Both names get a host record, so a missing record cannot be what keeps them out; only the
    // link type and the leading dot can.
    tf::record(5, 1, "link");
    tf::record(5, 1, "hidden");
    tf::write_raw(tf::user_dir(5) + ".FingerPrintMinutiae_5_1_hidden.Data",
                  fake_alg::template_scoring(99), 0);
    ASSERT_EQ(0, symlink(real.c_str(), tf::template_path(5, 1, "link").c_str()));
    EXPECT_EQ(-1, FingerPrintVerifyMatchScore(5, 1));
    EXPECT_EQ(-1, FingerPrintMatchScore(5));
    EXPECT_EQ(0, fake_alg::score_calls);
    // tf::wipe removes user directories, and this file lies directly in the root, so it is removed
    // here.
    unlink(real.c_str());
}

TEST_F(Matching, ScanTakesEveryRecordedFileOfTheDirectoryAndStopsAtTheFirstMatch)
{
    tf::enrolled(6, 2, "b", fake_alg::template_scoring(80, 0x44), 0);
    tf::enrolled(6, 1, "a", fake_alg::template_scoring(10), 0);
    EXPECT_EQ(80, FingerPrintMatchScore(6));
    // Two calls mean that index 1, scoring 10, was tried before index 2, although index 2 was
    // written first. Had the 80 been met first, the count would be 1.
    EXPECT_EQ(2, fake_alg::score_calls);
    EXPECT_EQ(1, fake_alg::renew_calls);
    // Byte 4 lies behind the score and holds the fill, here 0x44, until a renewal puts kRenewMark
    // there. The buffer therefore holds the renewed template, not the one read from disk.
    EXPECT_EQ(fake_alg::kRenewMark, opFeatureOut[4]);
}

/* Files that no host record names (left by a crash, by an older version, by
 * another user's id, or planted) never score, whatever they hold. */
TEST_F(Matching, FilesWithoutARecordNeverScore)
{
    struct Case {
        const char *what;
        std::string file;
        // Used only when record_name is set; a null name means that the case writes no record.
        int record_idx;
        const char *record_name;
    } cases[] = {
        {"no record at all", tf::template_path(7, 1, "f"), -1, nullptr},
        {"the record names another file", tf::template_path(7, 1, "old"), 1, "new"},
        {"another user's id", tf::user_dir(7) + "FingerPrintMinutiae_77_1_f.Data", -1, nullptr},
        {"a record of another index", tf::template_path(7, 1, "f"), 2, "f"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        tf::wipe();
        fake_alg::reset();
        // write_raw and not enrolled, which would add the very record whose absence or mismatch is
        // under test.
        tf::write_raw(c.file, fake_alg::template_scoring(99), 0);
        if (c.record_name)
            tf::record(7, c.record_idx, c.record_name);
        EXPECT_EQ(-1, FingerPrintVerifyMatchScore(7, 1));
        EXPECT_EQ(-1, FingerPrintMatchScore(7));
        EXPECT_EQ(0, fake_alg::score_calls);
        EXPECT_EQ(99, tf::read_all(c.file)[0]) << "the file is left as it is";
    }
}

TEST_F(Matching, RenewalRewritesTheMatchedFileUpToCountOneHundred)
{
    struct Case {
        // 99 is the last count that is renewed, giving 100; from 100 on the file stays as it is.
        // 4000000000 does not fit a signed 32-bit int, so a signed comparison would take it for a
        // negative count and renew.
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
        tf::enrolled(8, 1, "f", fake_alg::template_scoring(60, 0x55), c.before);
        EXPECT_EQ(60, FingerPrintMatchScore(8));
        std::vector<unsigned char> bytes = tf::read_all(path);
        // 28000 template bytes followed by the 4-byte count.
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
    tf::enrolled(9, 2, "f", fake_alg::template_scoring(50), 95);
    // Starting from 95, the first five rounds renew and bring the count to 100; the other three
    // only score.
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(50, FingerPrintMatchScore(9));
    EXPECT_EQ(100u, tf::count_of(path));
    EXPECT_EQ(5, fake_alg::renew_calls);
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    // The mask keeps the permission and special bits and drops the file type. The mode has to be
    // exactly 0600 after the five rewrites.
    EXPECT_EQ(0600u, st.st_mode & 07777);
}

TEST_F(Matching, AFailedRenewalLeavesTheFileAndStillReturnsTheScore)
{
    // The fake's renewal now reports -3. The match still counts, but count 7 and fill 0x66 must
    // stay as written.
    fake_alg::renew_result = -3;
    std::string path = tf::template_path(10, 1, "f");
    tf::enrolled(10, 1, "f", fake_alg::template_scoring(70, 0x66), 7);
    EXPECT_EQ(70, FingerPrintMatchScore(10));
    EXPECT_EQ(7u, tf::count_of(path));
    EXPECT_EQ(0x66, tf::read_all(path)[4]);
}

TEST_F(Matching, RewriteCreatesNoFileWhenTheTargetIsGone)
{
    std::string path = tf::template_path(11, 1, "f");
    // The neighbour's file makes the user directory exist, so only the target itself is missing.
    // The single name found at the end shows that neither the target nor a temporary file was
    // created.
    tf::write_raw(tf::template_path(11, 2, "g"), fake_alg::template_scoring(1), 0);
    std::vector<unsigned char> t = fake_alg::template_scoring(1);
    SaveToMinutiaeFileForIdentify(t.data(), path.c_str(), 3);
    EXPECT_FALSE(tf::exists(path));
    EXPECT_EQ(1u, tf::names_in(tf::user_dir(11)).size());
}

/* A damaged or emptied file never scores, and leaves nothing of the template
 * read before it in the buffer: in a long-running host, user 20's verify
 * leaves a template that would match in opFeatureOut, then user 21's file is
 * emptied. */
TEST_F(Matching, AFileShorterThanATemplateNeverScores)
{
    // Empty, cut early, and one byte short of a whole template.
    for (size_t len : {size_t(0), size_t(100), size_t(VR_FEATURE_SIZE - 1)}) {
        SCOPED_TRACE(len);
        tf::wipe();
        fake_alg::reset();
        tf::enrolled(20, 1, "a", fake_alg::template_scoring(90), 0);
        ASSERT_EQ(90, FingerPrintVerifyMatchScore(20, 1));
        std::vector<unsigned char> head = fake_alg::template_scoring(0);
        head.resize(len);
        // Written without a count so that the file is exactly len bytes long. With the 4 count
        // bytes, the 27999-byte case would become 28003 bytes and pass for a whole template.
        tf::write_raw(tf::template_path(21, 1, "b"), head, 0, false);
        tf::record(21, 1, "b");
        EXPECT_EQ(-1, FingerPrintVerifyMatchScore(21, 1));
        EXPECT_EQ(-1, FingerPrintMatchScore(21));
        EXPECT_EQ(1, fake_alg::score_calls) << "only user 20's finger was ever scored";
        EXPECT_EQ(std::vector<unsigned char>(VR_FEATURE_SIZE, 0),
                  std::vector<unsigned char>(opFeatureOut, opFeatureOut + VR_FEATURE_SIZE));
    }
}

/* A whole template without its count still scores (written by hand or cut
 * exactly after the template). */
TEST_F(Matching, AWholeTemplateWithoutItsCountScores)
{
    // 47 is just above the threshold, and the file ends right after its VR_FEATURE_SIZE bytes.
    tf::write_raw(tf::template_path(12, 1, "f"), fake_alg::template_scoring(47), 0, false);
    tf::record(12, 1, "f");
    EXPECT_EQ(47, FingerPrintVerifyMatchScore(12, 1));
    EXPECT_EQ(47, FingerPrintMatchScore(12));
}

} // namespace
