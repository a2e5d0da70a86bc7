/*
 * What is stored agrees with what the user was told, through the host and the
 * simulated sensor (model 0x2549): a replaced or deleted finger never matches
 * again, a failed change leaves the old finger enrolled, files that no record
 * names or that are not whole templates never match, and the state tree is
 * root's alone. One case a process, each in its own private namespace.
 */
#include <dirent.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "e2e_session.h"

namespace e2e
{
namespace
{

// Runs enrollment, verification, identification and cleaning through the host calls and compares
// what they report with three other views: the template files on disk, the rows of the features
// table, and whether a press still matches. Each entry of kCases is a lambda that receives the
// StoredState fixture; StoredStateCase runs it once SetUp has started the simulated sensor. Files
// and rows are read directly, not through the module, so the module's own report is never its only
// proof. OtherConnection also acts as a second process that locks the database, makes an insert
// fail or takes an index first.
const std::string kState = "/var/lib/biometric-auth";
const std::string kDb = kState + "/e2e.db";

// User 1000 gives /var/lib/biometric-auth/1000/vuro2549, which has to follow the module's own
// layout.
std::string user_dir(int uid)
{
    return kState + "/" + std::to_string(uid) + "/vuro2549";
}

// A directory that cannot be opened gives an empty set, just like one without files, so the
// empty() checks hold in both cases. Skipping names with a leading dot drops "." and "..", but
// hides any other dot file as well.
std::set<std::string> templates_of(int uid)
{
    std::set<std::string> names;
    if (DIR *d = opendir(user_dir(uid).c_str())) {
        while (struct dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                names.insert(e->d_name);
        closedir(d);
    }
    return names;
}

// User 1000, index 1 and name "a" give FingerPrintMinutiae_1000_1_a.Data. The cases compare whole
// sets of such names, so one extra file fails them as surely as a missing one.
std::string file_name(int uid, int idx, const std::string &name)
{
    return "FingerPrintMinutiae_" + std::to_string(uid) + "_" + std::to_string(idx) + "_" + name +
           ".Data";
}

// The mask keeps the setuid, setgid and sticky bits, so a stray one also breaks a comparison with
// 0700. A path that cannot be read gives 0, which equals neither expected mode.
mode_t mode_of(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

/* A second connection to the feature database, as another process has it;
 * opened at first use (the module creates the database). */
struct OtherConnection {
    sqlite3 *db_ = nullptr;
    // Closing a null handle does nothing, so a case that never touches the database needs no
    // special treatment.
    ~OtherConnection() { sqlite3_close(db_); }
    sqlite3 *db()
    {
        // Without SQLITE_OPEN_CREATE an absent database is an error instead of a new empty file.
        // SQLite normally hands back a handle even when opening fails, and that handle is then
        // kept and not reopened, so the first use has to come after the module has created the
        // database.
        if (!db_)
            sqlite3_open_v2(kDb.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr);
        return db_;
    }
    // This connection sets no busy timeout, so a statement that meets the module's lock returns
    // false and does not wait.
    bool exec(const std::string &sql)
    {
        return sqlite3_exec(db(), sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    /* (index, name, samples) of each record of the user. */
    std::vector<std::tuple<int, std::string, int>> rows(int uid)
    {
        std::vector<std::tuple<int, std::string, int>> out;
        sqlite3_stmt *st = nullptr;
        // Grouping folds the sample rows of one finger into a count: {1, "a", 1} is index 1, name
        // "a", one sample. Two names under one index would come out as two entries and fail the
        // comparison. The fixed order lets the vectors be compared directly.
        sqlite3_prepare_v2(db(),
                           "SELECT idx, idx_name, count(*) FROM features WHERE uid = ?1"
                           " GROUP BY idx, idx_name ORDER BY idx, idx_name",
                           -1, &st, nullptr);
        sqlite3_bind_int(st, 1, uid);
        while (sqlite3_step(st) == SQLITE_ROW)
            out.emplace_back(sqlite3_column_int(st, 0),
                             reinterpret_cast<const char *>(sqlite3_column_text(st, 1)),
                             sqlite3_column_int(st, 2));
        sqlite3_finalize(st);
        return out;
    }
};

using Rows = std::vector<std::tuple<int, std::string, int>>;

// The using-declarations make these members public here, because reenroll() and the lambdas in
// kCases are not members of the fixture and could not call protected ones.
class StoredState : public Session
{
  public:
    using Session::dev;
    using Session::enroll;
    using Session::press;
    using Session::sensor;
    using Session::wait_armed;
    using Session::wait_status;

    void SetUp() override { start(vurosim::kPid2549); }

    bool enroll_as(int finger, int uid, int idx, const std::string &name)
    {
        press(finger, kEnrollPresses, true);
        // Both conditions are needed: the call can return 0 while the operation result says
        // OPS_ENROLL_FAIL, as the case with two enrollments at once shows. get() blocks until the
        // enrollment has ended, so the result read after it is final.
        bool ok =
            enroll(uid, idx, name).get() == 0 && bio_get_ops_result(dev) == OPS_ENROLL_SUCCESS;
        // An enrollment that fails early can leave presses queued, and the next operation would
        // take them as its own.
        sensor->clear_presses();
        return ok;
    }

    /* Whether `finger` is taken as the user's finger `idx` (idx 0: any of the
     * user's fingers, by identification) within the attempts a person makes. */
    bool matches(int finger, int uid, int idx)
    {
        // The first match ends the loop, so false means that all kAttempts presses were refused.
        for (int i = 0; i < kAttempts; i++) {
            press(finger, 1, false);
            /* verify returns 0, identify the uid of the finger it found */
            bool match =
                idx > 0
                    ? verify(uid, idx).get() == 0 && bio_get_ops_result(dev) == OPS_VERIFY_MATCH
                    : identify(uid).get() == uid && bio_get_ops_result(dev) == OPS_IDENTIFY_MATCH;
            // Cleared before the return as well as before the next try, so that an unused press
            // cannot reach a later operation.
            sensor->clear_presses();
            if (match)
                return true;
        }
        return false;
    }

    /* A deleted or replaced finger: no verification of its index and no
     * identification takes it. */
    void expect_gone(int finger, int uid, int idx)
    {
        // The index has to be above 0, since matches() takes 0 as identification. The finger must
        // not be enrolled under another index of the same user either, or the identification below
        // would rightly find it.
        EXPECT_FALSE(matches(finger, uid, idx)) << "verify " << uid << "/" << idx;
        EXPECT_FALSE(matches(finger, uid, 0)) << "identify " << uid;
    }

    // Checks each level from the state directory down to the template files. A user without
    // templates passes the loop untested, so call it while a finger is enrolled.
    void expect_private(int uid)
    {
        EXPECT_EQ(0700u, mode_of(kState));
        EXPECT_EQ(0700u, mode_of(kState + "/" + std::to_string(uid)));
        EXPECT_EQ(0700u, mode_of(user_dir(uid)));
        EXPECT_EQ(0600u, mode_of(kDb));
        for (const std::string &f : templates_of(uid))
            EXPECT_EQ(0600u, mode_of(user_dir(uid) + "/" + f)) << f;
    }

    OtherConnection other;
};

// The name becomes part of the test's name, so it has to be unique and made of letters, digits and
// underscores. The lambda takes the base fixture because StoredStateCase is declared only after
// the table.
struct Case {
    const char *name;
    std::function<void(StoredState &)> run;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Case;
// without it a failure would print the raw bytes of the struct.
void PrintTo(const Case &c, std::ostream *os)
{
    *os << c.name;
}

/* Finger A enrolled as index 1 "a", then finger B as index 1 `second`. */
void reenroll(StoredState &t, const std::string &second)
{
    // A failed ASSERT returns from this function only; the lambda that called it goes on with its
    // next line.
    ASSERT_TRUE(t.enroll_as(kFingerA, kUid, 1, "a"));
    ASSERT_TRUE(t.enroll_as(kFingerB, kUid, 1, second));
    // With "b" the file of "a" has to be gone; with "a" both enrollments share one path, and only
    // the matches below tell whose template it holds.
    EXPECT_EQ(templates_of(kUid), std::set<std::string>{file_name(kUid, 1, second)});
    EXPECT_EQ(t.other.rows(kUid), (Rows{{1, second, 1}}));
    t.expect_gone(kFingerA, kUid, 1);
    EXPECT_TRUE(t.matches(kFingerB, kUid, 1));
}

// The lambdas return void, as the ASSERT macros and GTEST_SKIP require; either one ends just the
// lambda it stands in.
const Case kCases[] = {
    {"ReEnrollReplacesTheFinger",
     [](StoredState &t) {
         chmod(kState.c_str(), 0755); /* as an older version left it */
         reenroll(t, "b");
         t.expect_private(kUid);
     }},
    {"ReEnrollUnderTheSameNameReplacesTheTemplate", [](StoredState &t) { reenroll(t, "a"); }},
    {"ReEnrollWhileAnotherConnectionHoldsTheLockKeepsTheOldFinger",
     [](StoredState &t) {
         ASSERT_TRUE(t.enroll_as(kFingerA, kUid, 1, "a"));
         // IMMEDIATE takes the write lock at once, whereas a plain BEGIN would take none until its
         // first write and leave the module free to save.
         ASSERT_TRUE(t.other.exec("BEGIN IMMEDIATE"));
         EXPECT_FALSE(t.enroll_as(kFingerB, kUid, 1, "b"));
         EXPECT_EQ(OPS_ENROLL_FAIL, bio_get_ops_result(t.dev));
         // The lock is released before the checks, so the finger is matched under normal
         // conditions again.
         ASSERT_TRUE(t.other.exec("ROLLBACK"));
         EXPECT_EQ(templates_of(kUid), std::set<std::string>{file_name(kUid, 1, "a")});
         EXPECT_EQ(t.other.rows(kUid), (Rows{{1, "a", 1}}));
         EXPECT_TRUE(t.matches(kFingerA, kUid, 1));
     }},
    {"AFailureInTheMiddleOfAReplacementKeepsTheOldFinger",
     [](StoredState &t) {
         ASSERT_TRUE(t.enroll_as(kFingerA, kUid, 1, "a"));
         /* The record insert fails after the new file took its place. */
         ASSERT_TRUE(t.other.exec("CREATE TRIGGER refuse BEFORE INSERT ON features "
                                  "BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
         // The two names fail differently: "a" has overwritten the old finger's own file, whose
         // content must come back, while "b" leaves a second file that must go. The trigger is not
         // a TEMP one, so it belongs to the shared schema and stops the module's connection too.
         EXPECT_FALSE(t.enroll_as(kFingerB, kUid, 1, "a"));
         EXPECT_FALSE(t.enroll_as(kFingerB, kUid, 1, "b"));
         ASSERT_TRUE(t.other.exec("DROP TRIGGER refuse"));
         EXPECT_EQ(templates_of(kUid), std::set<std::string>{file_name(kUid, 1, "a")});
         EXPECT_EQ(t.other.rows(kUid), (Rows{{1, "a", 1}}));
         EXPECT_TRUE(t.matches(kFingerA, kUid, 1));
         // The file is named "a" whichever finger wrote it, so only refusing B and accepting A
         // shows that the old content is back.
         EXPECT_FALSE(t.matches(kFingerB, kUid, 1));
     }},
    {"TwoEnrollmentsOfOneIndexAtOnceGiveOneSuccess",
     [](StoredState &t) {
         /* Another process saves index 1 while this enrollment captures. */
         t.press(kFingerA, kEnrollPresses, true);
         auto en = t.enroll(kUid, 1, "mine");
         // The two waits hold the insert back until the enrollment is under way; an earlier row
         // would test an index that was taken from the start.
         ASSERT_TRUE(t.wait_status(DEVS_ENROLL_DOING));
         ASSERT_TRUE(t.wait_armed(2));
         ASSERT_TRUE(t.other.exec("INSERT INTO features (uid, biotype, driver, idx, idx_name,"
                                  " sample_no, data) VALUES (1000, 0, 'vuro2549', 1,"
                                  " 'theirs', 1, 'x')"));
         // The call itself still returns 0; the lost race shows only in the operation result
         // below.
         EXPECT_EQ(0, en.get());
         t.sensor->clear_presses();
         EXPECT_EQ(OPS_ENROLL_FAIL, bio_get_ops_result(t.dev));
         EXPECT_EQ(t.other.rows(kUid), (Rows{{1, "theirs", 1}}));
         // The other process added a row but no file, so any file found here would be left over
         // from the failed enrollment.
         EXPECT_TRUE(templates_of(kUid).empty());
     }},
    {"AnEmptiedFileAfterAnotherUsersVerifyNeverMatches",
     [](StoredState &t) {
         ASSERT_TRUE(t.enroll_as(kFingerA, kOtherUid, 1, "a"));
         ASSERT_TRUE(t.enroll_as(kFingerB, kUid, 1, "b"));
         // The order matters: the other user's template has to be the last one read before the
         // file is emptied. A reader that kept its old buffer on an empty file would then accept
         // finger A for the wrong user.
         ASSERT_TRUE(t.matches(kFingerA, kOtherUid, 1));
         // The temporary stream truncates the file and closes it within this statement. The record
         // stays, so the module still has a reason to open the file.
         std::ofstream(user_dir(kUid) + "/" + file_name(kUid, 1, "b"), std::ios::trunc);
         t.expect_gone(kFingerA, kUid, 1);
     }},
    {"CleanOfOneFinger",
     [](StoredState &t) {
         ASSERT_TRUE(t.enroll_as(kFingerA, kUid, 1, "a"));
         ASSERT_TRUE(t.enroll_as(kFingerB, kUid, 2, "b"));
         /* a second file of index 1 under another name (an older version's) */
         link((user_dir(kUid) + "/" + file_name(kUid, 1, "a")).c_str(),
              (user_dir(kUid) + "/" + file_name(kUid, 1, "old")).c_str());
         // The last two arguments are the first and last index, here 1 to 1. Both names of index 1
         // have to go, although the record mentions only "a".
         EXPECT_EQ(0, bio_ops_clean(t.dev, kUid, 1, 1));
         EXPECT_EQ(OPS_CLEAN_SUCCESS, bio_get_ops_result(t.dev));
         EXPECT_EQ(templates_of(kUid), std::set<std::string>{file_name(kUid, 2, "b")});
         EXPECT_EQ(t.other.rows(kUid), (Rows{{2, "b", 1}}));
         t.expect_gone(kFingerA, kUid, 1);
         EXPECT_TRUE(t.matches(kFingerB, kUid, 2));
         EXPECT_TRUE(t.matches(kFingerB, kUid, 0)) << "identified, and its file renewed";
         // Comes after the identification, so the mode of the renewed file is checked too.
         t.expect_private(kUid);
     }},
    {"CleanOfOneUserFromAnIndexToTheLast",
     [](StoredState &t) {
         ASSERT_TRUE(t.enroll_as(kFingerA, kUid, 3, "a"));
         ASSERT_TRUE(t.enroll_as(kFingerA, kOtherUid, 3, "a"));
         // A last index of -1 leaves the range open, so index 3 is included. The same finger is
         // enrolled for both users, which shows that the user and not the template decides what is
         // deleted.
         EXPECT_EQ(0, bio_ops_clean(t.dev, kUid, 3, -1));
         EXPECT_TRUE(templates_of(kUid).empty());
         EXPECT_TRUE(t.other.rows(kUid).empty());
         t.expect_gone(kFingerA, kUid, 3);
         EXPECT_EQ(templates_of(kOtherUid), std::set<std::string>{file_name(kOtherUid, 3, "a")});
         EXPECT_TRUE(t.matches(kFingerA, kOtherUid, 3));
     }},
    {"CleanOfEveryUser",
     [](StoredState &t) {
         ASSERT_TRUE(t.enroll_as(kFingerA, kUid, 1, "a"));
         ASSERT_TRUE(t.enroll_as(kFingerB, kOtherUid, 1, "b"));
         // User -1 with the range 0 to -1 selects all users and all their fingers.
         EXPECT_EQ(0, bio_ops_clean(t.dev, -1, 0, -1));
         EXPECT_EQ(OPS_CLEAN_SUCCESS, bio_get_ops_result(t.dev));
         EXPECT_TRUE(templates_of(kUid).empty());
         EXPECT_TRUE(templates_of(kOtherUid).empty());
         EXPECT_TRUE(t.other.rows(kUid).empty());
         EXPECT_TRUE(t.other.rows(kOtherUid).empty());
         t.expect_gone(kFingerA, kUid, 1);
         t.expect_gone(kFingerB, kOtherUid, 1);
     }},
    {"AnOrphanFileNeverMatches",
     [](StoredState &t) {
         ASSERT_TRUE(t.enroll_as(kFingerA, kUid, 1, "a"));
         /* copies of the enrolled template that no record names */
         std::string enrolled = user_dir(kUid) + "/" + file_name(kUid, 1, "a");
         // The hard link is made before the clean because it keeps the template's data alive once
         // the enrolled name is deleted. Index 2 lies outside the cleaned range.
         link(enrolled.c_str(), (user_dir(kUid) + "/" + file_name(kUid, 2, "planted")).c_str());
         ASSERT_EQ(0, bio_ops_clean(t.dev, kUid, 1, 1));
         // Puts a complete template back at the very path the module once wrote; now just the
         // missing record can make the module refuse it.
         link((user_dir(kUid) + "/" + file_name(kUid, 2, "planted")).c_str(), enrolled.c_str());
         EXPECT_FALSE(t.matches(kFingerA, kUid, 1));
         EXPECT_FALSE(t.matches(kFingerA, kUid, 2));
         EXPECT_FALSE(t.matches(kFingerA, kUid, 0));
     }},
    {"AFileThatCannotBeDeletedFailsTheCleanAndKeepsTheRecord",
     [](StoredState &t) {
         ASSERT_TRUE(t.enroll_as(kFingerA, kUid, 1, "a"));
         ASSERT_TRUE(t.enroll_as(kFingerB, kOtherUid, 1, "b"));
         const std::string dir = user_dir(kUid);
         // A read-only mount stops even root, whom permission bits would not. It takes two calls
         // because Linux ignores MS_RDONLY on the call that creates a bind mount.
         if (mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
             mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
             GTEST_SKIP() << "cannot make a read-only directory here";
         // Drops the calls recorded by the two enrollments, so the exact list below holds those of
         // the clean alone.
         clear_calls();
         EXPECT_NE(0, bio_ops_clean(t.dev, -1, 0, -1));
         EXPECT_EQ(calls(),
                   (std::vector<SetterCall>{{"bio_set_dev_status", DEVS_CLEAN_DOING, ""},
                                            {"bio_set_ops_result", OPS_CLEAN_FAIL, ""},
                                            {"bio_set_notify_abs_mid", NOTIFY_CLEAN_FAIL, ""},
                                            {"bio_set_dev_status", DEVS_COMM_IDLE, ""}}));
         EXPECT_EQ(t.other.rows(kUid), (Rows{{1, "a", 1}}));
         EXPECT_EQ(templates_of(kUid), std::set<std::string>{file_name(kUid, 1, "a")});
         // Runs while the directory is still read-only, so a match must not depend on being able
         // to rewrite the template.
         EXPECT_TRUE(t.matches(kFingerA, kUid, 1)) << "still enrolled, as the failure says";
         umount(dir.c_str());
         /* The other user's finger, whose file could go, is deleted. */
         EXPECT_TRUE(t.other.rows(kOtherUid).empty());
         EXPECT_TRUE(templates_of(kOtherUid).empty());
     }},
};

// StoredState already derives from testing::Test, so the parameter comes from WithParamInterface;
// TestWithParam would add a second Test base.
class StoredStateCase : public StoredState, public testing::WithParamInterface<Case>
{
};

TEST_P(StoredStateCase, Run)
{
    GetParam().run(*this);
}

INSTANTIATE_TEST_SUITE_P(Cases, StoredStateCase, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
} // namespace e2e
