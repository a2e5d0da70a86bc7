// The biohost command line, run as a program: exit codes and the messages a
// user sees for the main paths and for each kind of broken set-up.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "biometric_host.h"
#include "cli_runner.h"
#include "host_test_util.h"

namespace
{

class BiohostCli : public TempDirTest
{
  protected:
    void SetUp() override
    {
        TempDirTest::SetUp();
        conf_ = write_file("host.conf", "[biohost]\nDatabase=" + path("features.db") +
                                            "\n[vuro2549]\nEnable=true\nDriver=" FAKE_DRIVER
                                            "\n[off]\nEnable=false\nDriver=" FAKE_DRIVER "\n");
        bad_conf_ = write_file("bad.conf", "[vuro2549\nEnable=true\n");
    }
    /* Two fingers of user 1000 and one of user 1001 in the configured database. */
    void enroll_some()
    {
        char err[256];
        sqlite3 *db = bio_sto_open_db(path("features.db").c_str(), err, sizeof(err));
        ASSERT_NE(db, nullptr) << err;
        feature_info *list = bio_sto_new_feature_info(1000, 0, "vuro2549", 1, "left index");
        list->sample = bio_sto_new_feature_sample(1, "QUJD");
        list->next = bio_sto_new_feature_info(1000, 0, "vuro2549", 2, "right thumb");
        list->next->sample = bio_sto_new_feature_sample(1, "REVG");
        list->next->next = bio_sto_new_feature_info(1001, 0, "vuro2549", 1, "x");
        list->next->next->sample = bio_sto_new_feature_sample(1, "R0hJ");
        ASSERT_EQ(bio_sto_set_feature_info(db, list), 0);
        bio_sto_free_feature_info_list(list);
        bio_sto_disconnect_db(db);
    }

    std::string conf_;
    std::string bad_conf_;
};

struct CliCase {
    const char *name;
    std::vector<std::string> args;
    std::string fake_sensor;
    int exit_code;
    std::string in_out; /* expected in standard output ("" none) */
    std::string in_err; /* expected in standard error ("" none) */
};

TEST_F(BiohostCli, ExitCodesAndMessages)
{
    std::string junk = write_file("junk.db", std::string(2048, 'j'));
    std::string text_module = write_file("text.so", "not a library\n");
    const CliCase cases[] = {
        {"help", {"--help"}, "0", 0, "Commands:", ""},
        {"no command", {}, "0", 2, "", "Usage:"},
        {"unknown command", {"bogus"}, "0", 2, "", "unknown command bogus"},
        {"unknown option", {"--bogus", "list"}, "0", 2, "", "unknown option --bogus"},
        {"option without value", {"discover", "--config"}, "0", 2, "", "needs a value"},
        {"stray argument", {"--config", conf_, "discover", "now"}, "0", 2, "", "no arguments"},
        {"missing configuration",
         {"--config", path("none.conf"), "discover"},
         "0",
         3,
         "",
         "The configuration file " + path("none.conf") + " does not exist"},
        {"bad configuration", {"--config", bad_conf_, "status"}, "0", 3, "", "is not valid"},
        {"missing module",
         {"--config", conf_, "--module", path("none.so"), "discover"},
         "0",
         3,
         "",
         "The driver module " + path("none.so") + " does not exist"},
        {"unloadable module",
         {"--config", conf_, "--module", text_module, "discover"},
         "0",
         3,
         "",
         "Cannot load the driver module " + text_module},
        {"no entry point",
         {"--config", conf_, "--module", NO_ENTRY_MODULE, "discover"},
         "0",
         3,
         "",
         "has no ops_configure function"},
        {"no driver configured",
         {"--config", conf_, "--device", "nothing", "discover"},
         "0",
         3,
         "",
         "No driver module is configured for device nothing"},
        {"no sensor", {"--config", conf_, "discover"}, "0", 1, "No vuro2549 sensor found.", ""},
        {"sensor", {"--config", conf_, "discover"}, "1", 0, "sensor was found", ""},
        {"options after the command", {"discover", "--config=" + conf_}, "1", 0, "found", ""},
        {"disabled device",
         {"--config", conf_, "--device", "off", "discover"},
         "1",
         0,
         "device off is disabled",
         ""},
        {"driver without open", {"--config", conf_, "open"}, "1", 1, "Open: ", ""},
        {"status", {"--config", conf_, "status"}, "0", 0, "Status:       Idle (0)", ""},
        {"empty database", {"--config", conf_, "list"}, "0", 0, "nothing has been enrolled", ""},
        {"database that is no database",
         {"--db", junk, "list"},
         "0",
         3,
         "",
         "Cannot open the feature database " + junk},
        {"bad list argument", {"--db", junk, "list", "--uid", "me"}, "0", 2, "", "usage: list"},
    };
    for (const CliCase &c : cases) {
        SCOPED_TRACE(c.name);
        CliRun run = run_biohost(c.args, {{"FAKE_SENSOR", c.fake_sensor}});
        EXPECT_EQ(run.exit_code, c.exit_code) << run.out << run.err;
        EXPECT_NE(run.out.find(c.in_out), std::string::npos) << run.out;
        EXPECT_NE(run.err.find(c.in_err), std::string::npos) << run.err;
    }
}

TEST_F(BiohostCli, StatusSaysWhatTheHostKnows)
{
    enroll_some();
    CliRun run = run_biohost({"--config", conf_, "status"}, {{"FAKE_SENSOR", "0"}});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    for (const std::string &expected : {
             "Configuration:    " + conf_,
             std::string("Driver module:    ") + FAKE_DRIVER,
             std::string("Driver:           Fake sensor (API version 0.10.2"),
             std::string("Device:           vuro2549, enabled"),
             "Feature database: " + path("features.db") + " (3 enrolled fingers of 2 users)",
             std::string("Time-out:         30000 ms"),
             std::string("No vuro2549 sensor found."),
             std::string("Result:       Success (0)"),
             std::string("Notification: Ready (0)"),
         })
        EXPECT_NE(run.out.find(expected), std::string::npos) << expected << "\n" << run.out;
}

TEST_F(BiohostCli, ListShowsTheEnrolledFingers)
{
    enroll_some();
    CliRun all = run_biohost({"--config", conf_, "list"});
    ASSERT_EQ(all.exit_code, 0) << all.err;
    EXPECT_NE(all.out.find("user 1000, finger 1 \"left index\""), std::string::npos) << all.out;
    EXPECT_NE(all.out.find("user 1000, finger 2 \"right thumb\""), std::string::npos) << all.out;
    EXPECT_NE(all.out.find("3 enrolled finger(s)."), std::string::npos) << all.out;

    CliRun one = run_biohost({"--config", conf_, "list", "--uid", "1001"});
    ASSERT_EQ(one.exit_code, 0) << one.err;
    EXPECT_EQ(one.out.find("user 1000"), std::string::npos) << one.out;
    EXPECT_NE(one.out.find("1 enrolled finger(s)."), std::string::npos) << one.out;

    // --db wins over the configured database.
    CliRun other = run_biohost({"--config", conf_, "--db", path("other.db"), "list"});
    EXPECT_EQ(other.exit_code, 0);
    EXPECT_NE(other.out.find("nothing has been enrolled"), std::string::npos) << other.out;
}

} // namespace
