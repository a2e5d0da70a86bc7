// The host's fixed default paths: the configuration under /etc/biometric-auth
// and the database under /var/lib/biometric-auth. These tests run only in the
// private mount namespace (tests/support/isolate).
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <glib.h>
#include <gtest/gtest.h>

#include "biometric_host.h"
#include "cli_runner.h"

namespace
{

// Checks that the host falls back to its fixed paths when no configuration is set, both through
// the library calls and through biohost run as a child process. The two sides share nothing but
// the files on disk, so a record written by the test must show up in the program's output. SetUp
// fails fatally unless VURO_ISOLATED is "1", and googletest then skips the test body, so the real
// system paths stay untouched. TearDown clears the host configuration again for the next test.
class FixedPaths : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        const char *isolated = getenv("VURO_ISOLATED");
        if (!isolated || std::string(isolated) != "1")
            FAIL() << "refusing to touch " BIO_HOST_DEFAULT_DB " outside the private namespace";
    }
    void TearDown() override { bio_host_set_config(nullptr); }
};

TEST_F(FixedPaths, DefaultDatabaseIsCreatedAndReused)
{
    bio_host_set_config(nullptr);
    sqlite3 *db = bio_sto_connect_db();
    ASSERT_NE(db, nullptr);
    EXPECT_TRUE(g_file_test(BIO_HOST_DEFAULT_DB, G_FILE_TEST_IS_REGULAR));
    feature_info *info = bio_sto_new_feature_info(7, 0, "vuro2549", 1, "index");
    info->sample = bio_sto_new_feature_sample(1, "QUJD");
    ASSERT_EQ(bio_sto_set_feature_info(db, info), 0);
    bio_sto_free_feature_info_list(info);
    bio_sto_disconnect_db(db);

    // A second connection has to find the record on disk, which shows that the first one committed
    // it and that connecting keeps an existing database. The range 0 to -1 has no upper limit.
    db = bio_sto_connect_db();
    ASSERT_NE(db, nullptr);
    feature_info *back = bio_sto_get_feature_info(db, 7, 0, "vuro2549", 0, -1);
    ASSERT_NE(back, nullptr);
    EXPECT_STREQ(back->sample->data, "QUJD");
    bio_sto_free_feature_info_list(back);
    bio_sto_disconnect_db(db);
}

mode_t mode_of(const char *path)
{
    struct stat st;
    // The mask drops the file type and keeps the permission and special bits, so 0100600 becomes
    // 0600. A path that cannot be read gives 0, which matches neither expected mode.
    return stat(path, &st) == 0 ? (st.st_mode & 07777) : 0;
}

/* Every user's enrolled fingers live here: root's alone from the first moment,
 * and closed again (with a warning) when an older version or a hand left them
 * open. */
TEST_F(FixedPaths, TheStateDirectoryAndTheDatabaseArePrivate)
{
    bio_host_set_config(nullptr);
    const char *state = "/var/lib/biometric-auth";
    struct Case {
        const char *what;
        mode_t dir_before; /* 0: the database does not exist yet */
        mode_t db_before;
        bool warns;
    } cases[] = {
        {"new database", 0700, 0, false},
        {"left open by an older version", 0755, 0644, true},
        {"open to everyone", 0777, 0666, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts without the database of the previous one. The directory mode is set
        // again as well, because connecting has tightened it to 0700.
        unlink(BIO_HOST_DEFAULT_DB);
        chmod(state, c.dir_before);
        if (c.db_before) {
            // An empty file is a valid empty database to SQLite, so connecting succeeds and only
            // the modes matter. The chmod sets the exact mode whatever the umask is.
            ASSERT_TRUE(g_file_set_contents(BIO_HOST_DEFAULT_DB, "", 0, nullptr));
            chmod(BIO_HOST_DEFAULT_DB, c.db_before);
        }
        testing::internal::CaptureStdout();
        sqlite3 *db = bio_sto_connect_db();
        std::string out = testing::internal::GetCapturedStdout();
        ASSERT_NE(db, nullptr);
        bio_sto_disconnect_db(db);
        EXPECT_EQ(0700u, mode_of(state));
        EXPECT_EQ(0600u, mode_of(BIO_HOST_DEFAULT_DB));
        // Comparing the two booleans catches a missing warning as well as a needless one for a new
        // database.
        EXPECT_EQ(c.warns, out.find("was open to other users") != std::string::npos) << out;
    }
}

TEST_F(FixedPaths, CliUsesTheDefaultConfigurationAndDatabase)
{
    std::string conf = "[vuro2549]\nEnable=true\nDriver=" FAKE_DRIVER "\n";
    ASSERT_TRUE(g_file_set_contents(BIO_HOST_DEFAULT_CONF, conf.c_str(), -1, nullptr));

    // Needs a default path without a database. Listing then reports that there is none but still
    // exits 0.
    CliRun before = run_biohost({"list"});
    EXPECT_EQ(before.exit_code, 0) << before.err;
    EXPECT_NE(before.out.find("No feature database at " BIO_HOST_DEFAULT_DB), std::string::npos)
        << before.out;

    sqlite3 *db = bio_sto_connect_db();
    ASSERT_NE(db, nullptr);
    feature_info *info = bio_sto_new_feature_info(1000, 0, "vuro2549", 3, "ring");
    info->sample = bio_sto_new_feature_sample(1, "QUJD");
    ASSERT_EQ(bio_sto_set_feature_info(db, info), 0);
    bio_sto_free_feature_info_list(info);
    bio_sto_disconnect_db(db);

    CliRun status = run_biohost({"status"}, {{"FAKE_SENSOR", "1"}});
    EXPECT_EQ(status.exit_code, 0) << status.err;
    EXPECT_NE(status.out.find("Configuration:    " BIO_HOST_DEFAULT_CONF), std::string::npos)
        << status.out;
    EXPECT_NE(status.out.find("Feature database: " BIO_HOST_DEFAULT_DB " (1 enrolled fingers"),
              std::string::npos)
        << status.out;
    // The record belongs to user 1000, so all users are listed to find it whoever runs the test.
    CliRun list = run_biohost({"list", "--all-users"});
    EXPECT_NE(list.out.find("user 1000, finger 3 \"ring\""), std::string::npos) << list.out;
}

} // namespace
