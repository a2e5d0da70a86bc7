/* Template files: save, directory creation, read, delete. */
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "template_files.h"
#include "vrcapture.h"
#include "vrtemplate.h"

namespace
{

// Checks how template files are saved, read back and deleted in a real directory tree. Contents
// come from a byte pattern, seed + 7 * i modulo 256, so that templates with different seeds can be
// told apart. The fixture gives a test an empty tree and a known umask; the tests then call the
// save, read or delete function and judge it by its return value and by the files, modes and
// counts found on disk. The delete tests share one prepared directory and a helper that sums up
// which templates survive.
std::vector<unsigned char> pattern(unsigned char seed)
{
    std::vector<unsigned char> t(VR_FEATURE_SIZE);
    for (size_t i = 0; i < t.size(); i++)
        t[i] = static_cast<unsigned char>(seed + i * 7);
    return t;
}

// Permission and special bits of the path itself: lstat does not follow a final symbolic link, and
// the mask drops the file type.
mode_t mode_of(const std::string &path)
{
    struct stat st;
    EXPECT_EQ(0, lstat(path.c_str(), &st)) << path;
    return st.st_mode & 07777;
}

class TemplateFiles : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        tf::wipe();
        // The umask belongs to the whole process, so the old value is kept for TearDown; otherwise
        // later tests would create files under this one.
        old_umask_ = umask(022);
    }
    void TearDown() override
    {
        umask(old_umask_);
        tf::wipe();
    }
    mode_t old_umask_ = 0;
};

TEST_F(TemplateFiles, SaveCreatesDirectoriesAndACompleteFileReadableBack)
{
    std::vector<unsigned char> t = pattern(3);
    ASSERT_EQ(0, SaveToMinutiaeFile(t.data(), 1000, 2, "right thumb", 0));

    std::string path = tf::template_path(1000, 2, "right thumb");
    std::vector<unsigned char> bytes = tf::read_all(path);
    // 28000 template bytes plus the 4-byte count.
    ASSERT_EQ(28004u, bytes.size());
    EXPECT_TRUE(std::equal(t.begin(), t.end(), bytes.begin()));
    EXPECT_EQ(0u, tf::count_of(path));
    // A umask of 022 only takes write access from group and others, so the missing read access
    // here and on the directories below has to come from the save itself.
    EXPECT_EQ(0600u, mode_of(path));
    EXPECT_EQ(0700u, mode_of("/var/lib/biometric-auth/1000"));
    EXPECT_EQ(0700u, mode_of("/var/lib/biometric-auth/1000/vuro2549"));
    /* Nothing but the template itself is left in the directory. */
    EXPECT_EQ(std::set<std::string>{"FingerPrintMinutiae_1000_2_right thumb.Data"},
              tf::names_in(tf::user_dir(1000)));

    // The zero fill and the 77 differ from what the file holds, so both outputs must really be
    // written by the read.
    std::vector<unsigned char> back(VR_FEATURE_SIZE, 0);
    unsigned int count = 77;
    ASSERT_EQ(0, ReadFromMinutiaeFile(path.c_str(), back.data(), &count));
    EXPECT_EQ(t, back);
    EXPECT_EQ(0u, count);
}

TEST_F(TemplateFiles, FileModeIs0600WhateverTheUmask)
{
    // Nothing is masked off now, so a mode wider than 0600 or 0700 in the save would show
    // unchanged.
    umask(0);
    std::vector<unsigned char> t = pattern(1);
    ASSERT_EQ(0, SaveToMinutiaeFile(t.data(), 5, 1, "a", 0));
    EXPECT_EQ(0600u, mode_of(tf::template_path(5, 1, "a")));
    EXPECT_EQ(0700u, mode_of(tf::user_dir(5)));
}

/* Directories made open to others (by hand, or by an older version that made
 * them 0755) are closed again at the next save. */
TEST_F(TemplateFiles, ASaveClosesTheStateTreeToOtherUsers)
{
    const std::string root = "/var/lib/biometric-auth";
    // The root directory is shared with other tests, so its mode is noted here and put back at the
    // end.
    mode_t root_before = mode_of(root);
    mkdir((root + "/6").c_str(), 0755);
    mkdir(tf::user_dir(6).c_str(), 0777);
    // mkdir's mode is reduced by the umask, from 0777 to 0755, so the open mode has to be set
    // again by chmod.
    chmod(tf::user_dir(6).c_str(), 0777);
    chmod(root.c_str(), 0755);
    std::vector<unsigned char> t = pattern(1);
    ASSERT_EQ(0, SaveToMinutiaeFile(t.data(), 6, 1, "a", 0));
    EXPECT_EQ(0700u, mode_of(root));
    EXPECT_EQ(0700u, mode_of(root + "/6"));
    EXPECT_EQ(0700u, mode_of(tf::user_dir(6)));
    chmod(root.c_str(), root_before);
}

TEST_F(TemplateFiles, SaveReplacesTheEarlierFileAndRestartsItsCount)
{
    std::string path = tf::template_path(7, 1, "f");
    // Another seed and a count of 42, so that leftovers of the old content or count would be
    // noticed.
    tf::write_raw(path, pattern(9), 42);
    std::vector<unsigned char> t = pattern(4);
    ASSERT_EQ(0, SaveToMinutiaeFile(t.data(), 7, 1, "f", 0));
    std::vector<unsigned char> bytes = tf::read_all(path);
    ASSERT_EQ(28004u, bytes.size());
    EXPECT_TRUE(std::equal(t.begin(), t.end(), bytes.begin()));
    EXPECT_EQ(0u, tf::count_of(path));
    // One name means that the old file was replaced, not joined by a second one, and that no
    // temporary file stayed.
    EXPECT_EQ(1u, tf::names_in(tf::user_dir(7)).size());
}

TEST_F(TemplateFiles, IndexNamesAreUsedUnchangedUnlessTheyWouldNotNameTheFile)
{
    // Spaces and UTF-8 bytes go into the file name unchanged. Refused with -1 are the empty name,
    // names with a slash, and names with a control character, 0x7f included.
    struct Case {
        const char *name;
        int result;
    } cases[] = {
        {"left index", 0}, {"pouce droit \xc3\xa9t\xc3\xa9", 0},
        {"a/b", -1},       {"../../../../etc/x", -1},
        {"/", -1},         {"", -1},
        {"tab\there", -1}, {"new\nline", -1},
        {"del\x7f", -1},
    };
    std::vector<unsigned char> t = pattern(2);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Starting empty each time, the listing below shows only what the current name produced.
        tf::wipe();
        EXPECT_EQ(c.result, SaveToMinutiaeFile(t.data(), 11, 3, c.name, 0));
        std::set<std::string> names = tf::names_in(tf::user_dir(11));
        if (c.result == 0)
            EXPECT_EQ(
                std::set<std::string>{std::string("FingerPrintMinutiae_11_3_") + c.name + ".Data"},
                names);
        else
            EXPECT_TRUE(names.empty());
    }
    EXPECT_FALSE(tf::exists("/etc/x.Data"));
}

/* A name that would push the path past 255 characters is refused: a cut path
 * would no longer be the file its record names. */
TEST_F(TemplateFiles, AnIndexNameTooLongForThePathIsRefused)
{
    std::vector<unsigned char> t = pattern(5);
    // The path with an empty name holds all the fixed parts, the ending included. For user 12 and
    // index 1 these take 66 characters, which leaves 189 for the name; 190 would make a path of
    // 256.
    const size_t fits = 255 - tf::template_path(12, 1, "").size();
    EXPECT_EQ(-1, SaveToMinutiaeFile(t.data(), 12, 1, std::string(fits + 1, 'n').c_str(), 0));
    EXPECT_TRUE(tf::names_in(tf::user_dir(12)).empty());
    ASSERT_EQ(0, SaveToMinutiaeFile(t.data(), 12, 1, std::string(fits, 'n').c_str(), 0));
    EXPECT_EQ(28004u, tf::read_all(tf::template_path(12, 1, std::string(fits, 'n'))).size());
}

TEST_F(TemplateFiles, AFullDiskFailsTheSaveAndLeavesNoFile)
{
    std::string dir = tf::user_dir(13);
    std::string path = tf::template_path(13, 1, "f");
    // Also creates the directory, which has to exist before something can be mounted on it.
    tf::write_raw(path, pattern(8), 3);
    // 16k is less than the 28004 bytes of a template file, so the save runs out of space, while
    // the 104-byte file written next still fits.
    if (mount("vuro-full", dir.c_str(), "tmpfs", 0, "size=16k") != 0)
        GTEST_SKIP() << "cannot mount a small tmpfs here";
    /* The small file system hides the earlier file; put one back that fits. */
    tf::write_raw(path, std::vector<unsigned char>(100, 0x5A), 9);

    std::vector<unsigned char> t = pattern(6);
    EXPECT_EQ(-1, SaveToMinutiaeFile(t.data(), 13, 1, "f", 0));
    /* The old file is untouched and no temporary file is left. */
    EXPECT_EQ(104u, tf::read_all(path).size());
    // Content and count of the old file survive, so the save must not touch the target before the
    // new data is completely written.
    EXPECT_EQ(9u, tf::count_of(path));
    EXPECT_EQ(1u, tf::names_in(dir).size());
    // A directory that is still a mount point cannot be removed by the wipe in TearDown. The
    // checks since the mount are EXPECTs, so a failed one still reaches this line.
    umount(dir.c_str());
}

TEST_F(TemplateFiles, ADirectoryThatCannotBeCreatedFailsTheSave)
{
    // A plain file stands where the user's directory belongs, so no directory can be made there or
    // below it.
    tf::write_raw("/var/lib/biometric-auth/14", {1, 2, 3}, 0, false);
    std::vector<unsigned char> t = pattern(6);
    EXPECT_EQ(-1, SaveToMinutiaeFile(t.data(), 14, 1, "f", 0));
    // Removed by hand because it is a file and not a user directory.
    unlink("/var/lib/biometric-auth/14");
}

TEST_F(TemplateFiles, CreateDirMakesEveryMissingComponent)
{
    vuro_internal_create_dir("/var/lib/biometric-auth/20/a/b");
    EXPECT_EQ(0700u, mode_of("/var/lib/biometric-auth/20"));
    EXPECT_EQ(0700u, mode_of("/var/lib/biometric-auth/20/a/b"));
    // Neither path has a component to create; the calls only have to return.
    vuro_internal_create_dir("/");
    vuro_internal_create_dir("");
}

TEST_F(TemplateFiles, ReadOfAShortFileFailsAndClearsTheBuffer)
{
    std::string path = tf::template_path(15, 1, "short");
    tf::write_raw(path, std::vector<unsigned char>(100, 0xEE), 0, false);
    // The buffer starts as 0x01 and the file holds 0xEE, so the zeros expected below can be
    // neither the old content nor a partly read template.
    std::vector<unsigned char> buf(VR_FEATURE_SIZE, 0x01);
    unsigned int count = 55;
    EXPECT_EQ(-1, ReadFromMinutiaeFile(path.c_str(), buf.data(), &count));
    EXPECT_EQ(std::vector<unsigned char>(VR_FEATURE_SIZE, 0), buf);
    // A failed read leaves the caller's count alone.
    EXPECT_EQ(55u, count);
    EXPECT_EQ(-1, ReadFromMinutiaeFile("/var/lib/biometric-auth/none", buf.data(), &count));
}

TEST_F(TemplateFiles, ReadOfAWholeTemplateWithoutCountKeepsTheCount)
{
    // The missing count is not an error: the read succeeds, the template is delivered and the
    // caller's 55 stays.
    std::string path = tf::template_path(15, 2, "nocount");
    tf::write_raw(path, pattern(4), 0, false);
    std::vector<unsigned char> buf(VR_FEATURE_SIZE, 0x01);
    unsigned int count = 55;
    EXPECT_EQ(0, ReadFromMinutiaeFile(path.c_str(), buf.data(), &count));
    EXPECT_EQ(pattern(4), buf);
    EXPECT_EQ(55u, count);
    // A caller that does not want the count may pass a null pointer.
    EXPECT_EQ(0, ReadFromMinutiaeFile(path.c_str(), buf.data(), nullptr));
}

/* User 10's directory with templates of several indexes, one index twice, a
 * template of user 100 and of user 1, and entries that are never templates. */
void populate_user_10()
{
    std::vector<unsigned char> t = pattern(1);
    for (int idx = 1; idx <= 6; idx++)
        tf::write_raw(tf::template_path(10, idx, "n" + std::to_string(idx)), t, 0);
    tf::write_raw(tf::template_path(10, 3, "other"), t, 0);
    std::string dir = tf::user_dir(10);
    // Ids 100 and 1 share leading digits with 10, so the delete has to compare the whole uid.
    tf::write_raw(dir + "FingerPrintMinutiae_100_3_x.Data", t, 0);
    tf::write_raw(dir + "FingerPrintMinutiae_1_3_x.Data", t, 0);
    tf::write_raw(dir + ".FingerPrintMinutiae_10_3_hidden.Data", t, 0);
    // The directory and the link carry the uid and index of a real template, so their type has to
    // be looked at as well.
    mkdir((dir + "FingerPrintMinutiae_10_3_dir").c_str(), 0755);
    symlink((dir + "FingerPrintMinutiae_10_1_n1.Data").c_str(),
            (dir + "FingerPrintMinutiae_10_3_link.Data").c_str());
}

// Sums up the user's remaining templates as numbers: index * 10, plus 1 for the name "other".
// Index 3 with both files thus gives 30 and 31.
std::set<int> indexes_left(int uid)
{
    std::set<int> left;
    for (const std::string &n : tf::names_in(tf::user_dir(uid))) {
        int u, i;
        char name[256];
        // A name counts only if all three fields are read and the uid is the one asked for; hidden
        // entries and the prepared directory and link are skipped.
        if (n[0] != '.' &&
            sscanf(n.c_str(), "FingerPrintMinutiae_%d_%d_%255[^.]", &u, &i, name) == 3 &&
            u == uid && tf::exists(tf::user_dir(uid) + n) && std::string(name) != "dir" &&
            std::string(name) != "link")
            left.insert(i * 10 + (std::string(name) == "other"));
    }
    return left;
}

TEST_F(TemplateFiles, DeleteRemovesTheRangeAndNothingElse)
{
    struct Case {
        // 0 to -1 means every index. The range 2 to 5 removes its files and still returns -1, so
        // -1 does not mean that nothing was deleted; 3 to -1 and 7 to 7 return it with every file
        // in place.
        int start, end, result;
        std::set<int> left; /* index*10, +1 for the second file of index 3 */
    } cases[] = {
        {0, -1, 0, {}},
        {2, 5, -1, {10, 60}},
        {3, -1, -1, {10, 20, 30, 31, 40, 50, 60}},
        {7, 7, -1, {10, 20, 30, 31, 40, 50, 60}},
        {6, 6, 0, {10, 20, 30, 31, 40, 50}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.start << ".." << c.end);
        tf::wipe();
        // Each case deletes from the directory, so it is filled afresh.
        populate_user_10();
        EXPECT_EQ(c.result, DeleteMinutiaeFile(10, c.start, c.end));
        EXPECT_EQ(c.left, indexes_left(10));
        std::set<std::string> names = tf::names_in(tf::user_dir(10));
        // These entries have to survive every case, the deletion of all indexes included.
        for (const char *kept :
             {"FingerPrintMinutiae_100_3_x.Data", "FingerPrintMinutiae_1_3_x.Data",
              ".FingerPrintMinutiae_10_3_hidden.Data", "FingerPrintMinutiae_10_3_dir",
              "FingerPrintMinutiae_10_3_link.Data"})
            EXPECT_EQ(1u, names.count(kept)) << kept;
    }
}

TEST_F(TemplateFiles, DeleteOfOneIndexRemovesOnlyTheFirstFileFound)
{
    populate_user_10();
    EXPECT_EQ(0, DeleteMinutiaeFile(10, 3, 3));
    std::set<int> left = indexes_left(10);
    // Index 3 has two files and either may be found first, so the test only asks that exactly one
    // of them remains.
    EXPECT_EQ(1u, left.count(30) + left.count(31));
    // Six indexes with one extra file for index 3 make seven templates, less the one deleted.
    EXPECT_EQ(7u - 1u, left.size());
}

TEST_F(TemplateFiles, DeleteWithoutUserDirectory)
{
    // A missing directory gives -100, while an existing one without templates counts as success.
    // The file "x" is there only to create the directory for the second case.
    EXPECT_EQ(-100, DeleteMinutiaeFile(99, 0, -1));
    tf::write_raw(tf::user_dir(98) + "x", {1}, 0, false);
    EXPECT_EQ(0, DeleteMinutiaeFile(98, 0, -1)); /* none there: still done */
}

} // namespace
