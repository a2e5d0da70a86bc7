// The biohost command line, run as a program: exit codes and the messages a
// user sees for the main paths and for each kind of broken set-up.
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <glib/gstdio.h>

#include <gtest/gtest.h>

#include "biometric_host.h"
#include "cli_runner.h"
#include "host_test_util.h"

namespace
{

// Runs biohost as a child process, mostly with a fake driver module, and checks exit code and
// text. SetUp writes one valid and one broken configuration into the temporary directory, and
// enroll_some fills the database that the valid one names, so a test that counts on enrolled
// fingers calls it before its first run. Tables of cases go through run_cases, which sets
// FAKE_SENSOR to choose what discovery finds. The tables expect 0 for success, 1 when the device
// work fails, 2 for a refused command line and 3 for an unusable set-up.
class BiohostCli : public TempDirTest
{
  protected:
    void SetUp() override
    {
        // Comes first because it checks that the directory exists into which the files below are
        // written.
        TempDirTest::SetUp();
        // Both groups name the same module, so a different result for device "off" can only come
        // from its Enable=false.
        conf_ = write_file("host.conf", "[biohost]\nDatabase=" + path("features.db") +
                                            "\n[vuro2549]\nEnable=true\nDriver=" FAKE_DRIVER
                                            "\n[off]\nEnable=false\nDriver=" FAKE_DRIVER "\n");
        // The group header lacks its closing bracket, so the key file parser rejects the whole
        // file; this is the "bad configuration" case.
        bad_conf_ = write_file("bad.conf", "[vuro2549\nEnable=true\n");
    }
    /* Two fingers of user 1000 and one of user 1001 in the configured database. */
    void enroll_some()
    {
        char err[256];
        sqlite3 *db = bio_sto_open_db(path("features.db").c_str(), err, sizeof(err));
        ASSERT_NE(db, nullptr) << err;
        // The three records hang together through next, so one call stores them all and one call
        // on the head frees the list.
        feature_info *list = bio_sto_new_feature_info(1000, 0, "vuro2549", 1, "left index");
        list->sample = bio_sto_new_feature_sample(1, "QUJD");
        list->next = bio_sto_new_feature_info(1000, 0, "vuro2549", 2, "right thumb");
        list->next->sample = bio_sto_new_feature_sample(1, "REVG");
        // User 1001 has finger 1 but no finger 2. Tests use this gap to show that an index is
        // taken per user and not across the database.
        list->next->next = bio_sto_new_feature_info(1001, 0, "vuro2549", 1, "x");
        list->next->next->sample = bio_sto_new_feature_sample(1, "R0hJ");
        ASSERT_EQ(bio_sto_set_feature_info(db, list), 0);
        bio_sto_free_feature_info_list(list);
        bio_sto_disconnect_db(db);
    }

    std::string conf_;
    std::string bad_conf_;
};

// One command line and what it must lead to. Rows are filled by position, so a new field belongs
// at the end with a default, or every table has to change.
struct CliCase {
    const char *name;
    std::vector<std::string> args;
    // Passed on as the text of an environment variable; the fake driver reads it with atoi, so "0"
    // means no sensor and "1" means one is found.
    std::string fake_sensor;
    int exit_code;
    std::string in_out;              /* expected in standard output ("" none) */
    std::string in_err;              /* expected in standard error ("" none) */
    // The default is a byte that no message is expected to hold. An empty string would not do: it
    // is found at position 0 of any text, so each row without a value of its own would fail.
    std::string not_in_out = "\x01"; /* must not be in standard output */
};

// Runs each row as a process of its own. The checks are EXPECT_*, so a failing row is reported
// under its name and the rows after it still run.
void run_cases(const std::vector<CliCase> &cases,
               const std::vector<std::pair<std::string, std::string>> &env = {})
{
    for (const CliCase &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each row keeps one row's sensor setting out of the next. The setting
        // goes in last, so it wins over a FAKE_SENSOR in env.
        auto all_env = env;
        all_env.push_back({"FAKE_SENSOR", c.fake_sensor});
        CliRun run = run_biohost(c.args, all_env);
        EXPECT_EQ(run.exit_code, c.exit_code) << run.out << run.err;
        // An empty expectation is found at position 0 and so passes whatever was printed: "" asks
        // for nothing, it does not demand silence.
        EXPECT_NE(run.out.find(c.in_out), std::string::npos) << run.out;
        EXPECT_NE(run.err.find(c.in_err), std::string::npos) << run.err;
        EXPECT_EQ(run.out.find(c.not_in_out), std::string::npos) << run.out;
        /* A refused command line is one line on standard error. */
        if (c.exit_code == 2 && !c.in_err.empty()) {
            // Counting line ends checks two things: usage text added after the message would give
            // more than 1, and a message without its final newline would give 0.
            EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        }
    }
}

// The rows go from command lines that cannot be parsed, through a broken configuration and a
// broken module, to discovery and the database, so that each stage has a failure of its own with
// its own message.
TEST_F(BiohostCli, ExitCodesAndMessages)
{
    // The file exists and can be read, but 2048 times the letter j is not the header of an SQLite
    // file, so the failure lies in the content and not in access.
    std::string junk = write_file("junk.db", std::string(2048, 'j'));
    // An existing file that is no shared library, so that the failure comes from loading and not
    // from the check for a missing file.
    std::string text_module = write_file("text.so", "not a library\n");
    // conf_ names a working module, so the rows with --module also show that this option wins over
    // the configured driver. The fake driver sets no open and no search function: "open" therefore
    // ends with 1 although a sensor is found, and "search" must name the missing support even with
    // no sensor, and must not claim that the user stopped it. The disabled device ends with 0
    // although its driver would find a sensor.
    run_cases({
        {"help", {"--help"}, "0", 0, "Commands:", ""},
        {"no command", {}, "0", 2, "", "no command given (see biohost --help)"},
        {"unknown command", {"bogus"}, "0", 2, "", "unknown command bogus"},
        {"unknown option", {"--bogus", "list"}, "0", 2, "", "unknown option --bogus"},
        {"option without value", {"discover", "--config"}, "0", 2, "", "--config needs a value"},
        {"stray argument",
         {"--config", conf_, "discover", "now"},
         "0",
         2,
         "",
         "discover: unexpected argument now"},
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
        {"empty database",
         {"--config", conf_, "list", "--all-users"},
         "0",
         0,
         "nothing has been enrolled",
         ""},
        {"database that is no database",
         {"--db", junk, "list"},
         "0",
         3,
         "",
         "Cannot open the feature database " + junk},
        {"search the driver does not offer",
         {"--config", conf_, "search", "--uid", "1000"},
         "0",
         1,
         "search is not supported by this driver",
         "",
         "stopped by the user"},
    });
}

/* Every command takes "--opt value" and "--opt=value"; values of the wrong kind or
 * out of range are refused in one line naming the option. The fake driver finds no
 * sensor, so a command line that was accepted ends with exit 1 at discovery. */
TEST_F(BiohostCli, OneParserForEveryCommand)
{
    // The counts in the list rows (1 for user 1001, 3 in all) and the refusal to enroll finger 1
    // again rest on these records.
    enroll_some();
    // One argument in the "=" form, so every row that starts with it also exercises that form
    // before the command.
    const std::string c = "--config=" + conf_;
    const std::string no_sensor = "No vuro2549 sensor found.";
    // The line end is part of the expected text, so nothing may follow the number on its line.
    const std::string version = std::string("biohost ") + BIOHOST_VERSION + "\n";
    // Accepted enroll rows use index 3, because 1 and 2 of user 1000 are taken. Finger names stand
    // for indexes: left-thumb must reach finger 1, which is enrolled, and right-index-finger must
    // reach finger 7. In "--index -1" as two arguments the second has to be read as a value and
    // then refused for its range, not taken for an option. 99999999999 does not fit in 32 bits,
    // yet it is a whole number, so the message must speak of the range.
    run_cases({
        {"version", {"--version"}, "0", 0, version, ""},
        {"help command", {"help"}, "0", 0, "Commands:", "", "unknown command"},
        {"help of a command", {"help", "enroll"}, "0", 0, "--finger-name NAME", ""},
        {"help of a command after it", {"verify", "--help"}, "0", 0, "--timeout MS", ""},
        {"help shows the defaults", {"help", "enroll"}, "0", 0, "(default: 1)", ""},
        {"help shows the default name", {"help", "enroll"}, "0", 0, "(default: \"finger\")", ""},
        {"help shows the default time-out", {"help", "verify"}, "0", 0, "else 30000)", ""},
        {"help of an unknown command", {"help", "bogus"}, "0", 2, "", "unknown command bogus"},
        {"help takes one command", {"help", "list", "verify"}, "0", 2, "", "unexpected argument"},

        {"list --uid N", {c, "list", "--uid", "1001"}, "0", 0, "1 enrolled finger(s).", ""},
        {"list --uid=N", {c, "list", "--uid=1001"}, "0", 0, "1 enrolled finger(s).", ""},
        {"list every user", {c, "list", "--all-users"}, "0", 0, "3 enrolled finger(s).", ""},
        {"list --uid abc",
         {c, "list", "--uid", "abc"},
         "0",
         2,
         "",
         "--uid: \"abc\" is not a whole number"},
        {"list --uid=-1", {c, "list", "--uid=-1"}, "0", 2, "", "--uid: -1 is out of range"},
        {"list --uid and --all-users",
         {c, "list", "--uid", "1", "--all-users"},
         "0",
         2,
         "",
         "cannot be combined"},
        {"list --uid without value", {c, "list", "--uid"}, "0", 2, "", "--uid needs a value"},
        {"flag with a value",
         {c, "list", "--all-users=yes"},
         "0",
         2,
         "",
         "--all-users does not take a value"},
        {"option of another command",
         {c, "list", "--index", "1"},
         "0",
         2,
         "",
         "list: unknown option --index"},

        {"enroll --opt value",
         {c, "enroll", "--uid", "1000", "--index", "3", "--name", "x"},
         "0",
         1,
         no_sensor,
         ""},
        {"enroll --opt=value",
         {c, "enroll", "--uid=1000", "--index=3", "--name=x"},
         "0",
         1,
         no_sensor,
         ""},
        {"enroll --index abc",
         {c, "enroll", "--index", "abc"},
         "0",
         2,
         "",
         "--index: \"abc\" is not a whole number"},
        {"enroll --index 0",
         {c, "enroll", "--index", "0"},
         "0",
         2,
         "",
         "--index: 0 is out of range"},
        {"enroll --index too big",
         {c, "enroll", "--index", "99999999999"},
         "0",
         2,
         "",
         "--index: 99999999999 is out of range"},
        {"enroll --timeout=0",
         {c, "enroll", "--index", "3", "--timeout=0"},
         "0",
         2,
         "",
         "--timeout: 0 is out of range"},
        {"enroll --timeout 2.5",
         {c, "enroll", "--timeout", "2.5"},
         "0",
         2,
         "",
         "--timeout: \"2.5\" is not a whole number"},
        {"enroll --finger-name",
         {c, "enroll", "--uid", "1000", "--finger-name", "left-thumb"},
         "0",
         2,
         "",
         "finger 1 of user 1000 is already enrolled"},
        {"enroll unknown finger name",
         {c, "enroll", "--finger-name", "left-toe"},
         "0",
         2,
         "",
         "--finger-name: \"left-toe\" is not a finger name"},
        {"enroll finger name and index",
         {c, "enroll", "--finger-name=right-thumb", "--index", "6"},
         "0",
         2,
         "",
         "cannot be combined"},

        {"verify --opt value",
         {c, "verify", "--uid", "1000", "--index", "2", "--timeout", "50"},
         "0",
         1,
         no_sensor,
         ""},
        {"verify --opt=value",
         {c, "verify", "--uid=1000", "--index=2", "--timeout=50"},
         "0",
         1,
         no_sensor,
         ""},
        {"verify --index -1",
         {c, "verify", "--index", "-1"},
         "0",
         2,
         "",
         "--index: -1 is out of range"},
        {"identify --opt value",
         {c, "identify", "--uid", "1000", "--timeout", "50"},
         "0",
         1,
         no_sensor,
         ""},
        {"identify --opt=value",
         {c, "identify", "--uid=1000", "--timeout=50"},
         "0",
         1,
         no_sensor,
         ""},
        {"identify --uid x",
         {c, "identify", "--uid=x"},
         "0",
         2,
         "",
         "--uid: \"x\" is not a whole number"},
        {"search --uid=N", {c, "search", "--uid=7"}, "0", 1, "not supported", ""},
        {"capture without --png", {c, "capture"}, "0", 2, "", "--png FILE"},
        {"capture --png=", {c, "capture", "--png="}, "0", 2, "", "--png: the value must not"},
        {"capture --timeout x",
         {c, "capture", "--png", "a.png", "--timeout", "x"},
         "0",
         2,
         "",
         "--timeout: \"x\" is not a whole number"},

        {"clean --opt value",
         {c, "clean", "--uid", "1000", "--index", "2"},
         "0",
         1,
         "Deleting finger 2 of user 1000.",
         ""},
        {"clean --opt=value",
         {c, "clean", "--uid=1000", "--index=2"},
         "0",
         1,
         "Deleting finger 2 of user 1000.",
         ""},
        {"clean by finger name",
         {c, "clean", "--uid", "1000", "--finger-name", "right-index-finger"},
         "0",
         1,
         "Deleting finger 7 of user 1000.",
         ""},
    });
}

/* biohost deletes and replaces only what it is asked to by name, and refuses a
 * finger name the driver module could not store before the first press. */
TEST_F(BiohostCli, RefusesToDeleteOrReplaceMoreThanAsked)
{
    // The refusals below quote what is stored here: finger 2 of user 1000 must be reported as
    // taken, together with its name "right thumb".
    enroll_some();
    const std::string c = "--config=" + conf_;
    // Used in two ways: accepted rows expect this text, which shows that they got as far as
    // discovery, and refused names must not print it, which shows that they were stopped before.
    const std::string no_sensor = "No vuro2549 sensor found.";
    // The order matters. The accepted clean rows announce what they would delete, then end with 1
    // for want of a sensor, and must leave the database as it was: the enroll rows after them
    // still expect finger 2 of user 1000. Finger 2 of user 1001 is free and so gets through
    // without --replace. For the length of a name the rows fix both sides: 179 characters pass and
    // 200 are refused.
    run_cases({
        {"negative uid",
         {c, "clean", "--uid", "-1", "--all-fingers"},
         "0",
         2,
         "",
         "--uid: -1 is out of range"},
        {"negative index",
         {c, "clean", "--uid", "1000", "--index", "-1"},
         "0",
         2,
         "",
         "--index: -1 is out of range"},
        {"no finger named", {c, "clean", "--uid", "1000"}, "0", 2, "", "--all-fingers"},
        {"finger and every finger",
         {c, "clean", "--index", "1", "--all-fingers"},
         "0",
         2,
         "",
         "--all-fingers cannot be combined"},
        {"uid and every user",
         {c, "clean", "--uid", "1", "--all-users", "--all-fingers"},
         "0",
         2,
         "",
         "--uid and --all-users cannot be combined"},
        {"every finger of a user",
         {c, "clean", "--uid", "1000", "--all-fingers"},
         "0",
         1,
         "Deleting every enrolled finger of user 1000.",
         ""},
        {"one finger of every user",
         {c, "clean", "--all-users", "--index", "1"},
         "0",
         1,
         "Deleting finger 1 of every user.",
         ""},
        {"everything",
         {c, "clean", "--all-users", "--all-fingers"},
         "0",
         1,
         "Deleting every enrolled finger of every user.",
         ""},

        {"enrolled index",
         {c, "enroll", "--uid", "1000", "--index", "2"},
         "0",
         2,
         "",
         "finger 2 of user 1000 is already enrolled (\"right thumb\"); give --replace"},
        {"enrolled index with --replace",
         {c, "enroll", "--uid", "1000", "--index", "2", "--replace"},
         "0",
         1,
         no_sensor,
         ""},
        {"index of another user",
         {c, "enroll", "--uid", "1001", "--index", "2"},
         "0",
         1,
         no_sensor,
         ""},
        {"name with a slash",
         {c, "enroll", "--uid", "1000", "--index", "5", "--name", "a/b"},
         "0",
         2,
         "",
         "--name: \"a/b\" cannot contain \"/\"",
         no_sensor},
        {"empty name",
         {c, "enroll", "--uid", "1000", "--index", "5", "--name="},
         "0",
         2,
         "",
         "--name: the value must not be empty",
         no_sensor},
        {"control character",
         {c, "enroll", "--uid", "1000", "--index", "5", "--name", "a\tb"},
         "0",
         2,
         "",
         "--name: the finger's name cannot contain control characters",
         no_sensor},
        {"name too long for the path",
         {c, "enroll", "--uid", "1000", "--index", "5", "--name", std::string(200, 'n')},
         "0",
         2,
         "",
         "--name: the name is too long",
         no_sensor},
        {"longest name that fits",
         {c, "enroll", "--uid", "1000", "--index", "5", "--name", std::string(179, 'n')},
         "0",
         1,
         no_sensor,
         ""},
    });
}

/* The default user is the caller, or under sudo the user who ran sudo. */
TEST_F(BiohostCli, DefaultUserIsTheCaller)
{
    enroll_some();
    // The child runs under the test's own user, so the expected number has to be taken at run
    // time.
    std::string caller = std::to_string(getuid());
    // Runs without a configuration: the help text has to work out the default user by itself.
    CliRun help = run_biohost({"help", "list"});
    // The closing bracket ends the number; without it a caller with the number 100 would also be
    // satisfied by a text that names user 1000.
    EXPECT_NE(help.out.find("the calling user, " + caller + ")"), std::string::npos) << help.out;
    CliRun own = run_biohost({"--config", conf_, "list"});
    EXPECT_NE(own.out.find("user " + caller + ":"), std::string::npos) << own.out;
    if (getuid() != 0)
        return; /* SUDO_UID only counts for root */
    // Only the variable changes, and the child still runs as root, so a different default user can
    // come from nowhere but SUDO_UID.
    CliRun sudo = run_biohost({"--config", conf_, "list"}, {{"SUDO_UID", "1000"}});
    EXPECT_EQ(sudo.exit_code, 0) << sudo.err;
    EXPECT_NE(sudo.out.find("user 1000, finger 2 \"right thumb\""), std::string::npos) << sudo.out;
    // The check for user 1000 alone would also pass if every user were listed; the absence of user
    // 1001 shows that the list was narrowed.
    EXPECT_EQ(sudo.out.find("user 1001"), std::string::npos) << sudo.out;
}

/* Values the host would quietly replace by a default are reported, naming key and value. */
TEST_F(BiohostCli, WarnsAboutUnusableConfigurationValues)
{
    // line is the setting to write, group the section it goes into, and warning the start of the
    // expected message, which may stop short of the fallback value.
    struct Case {
        std::string line, group, warning;
    } cases[] = {
        {"TimeoutMs=banana", "biohost",
         "[biohost] TimeoutMs=banana is not a positive number of "
         "milliseconds; using 30000"},
        {"TimeoutMs=-5", "biohost", "[biohost] TimeoutMs=-5 is not a positive number"},
        {"PrintLevel=loud", "biohost", "[biohost] PrintLevel=loud is not a number"},
        {"Enable=maybe", "vuro2549",
         "[vuro2549] Enable=maybe is neither true nor false; using "
         "false"},
        {"Backend=comunity", "vuro2549", "[vuro2549] Backend=comunity is not a known back end"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        // A [biohost] line goes into its own section and the device gets Enable=true. A [vuro2549]
        // line takes the place of Enable=true, so that Enable=maybe does not compete with a second
        // Enable key, of which the parser would keep the last. TimeoutMs=-5, for example, gives
        // [biohost], TimeoutMs=-5, [vuro2549], Driver and Enable=true.
        std::string conf = "[biohost]\n" + std::string(c.group == "biohost" ? c.line + "\n" : "") +
                           "[vuro2549]\nDriver=" FAKE_DRIVER "\n" +
                           (c.group == "vuro2549" ? c.line + "\n" : "Enable=true\n");
        // Each round writes the same file anew, so only the current line is in force.
        CliRun run = run_biohost({"--config", write_file("warn.conf", conf), "status"});
        // An unusable value is only warned about: the command goes on with the fallback and still
        // succeeds.
        EXPECT_EQ(run.exit_code, 0) << run.err;
        EXPECT_NE(run.err.find("biohost: warning: " + c.warning), std::string::npos) << run.err;
    }
    // The counter-check: a program that warned on every run would pass the loop above, but not
    // this.
    CliRun good = run_biohost({"--config", conf_, "status"});
    EXPECT_EQ(good.err.find("warning"), std::string::npos) << good.err;
}

/* A database that exists but cannot be read is an error that says why, not "nothing enrolled". */
TEST_F(BiohostCli, UnreadableDatabaseIsAnError)
{
    // Created with full access for the owner, because the database file has to be written into it
    // before it is closed off.
    ASSERT_EQ(g_mkdir(path("locked").c_str(), 0700), 0);
    std::string db = write_file("locked/features.db", "");
    // Stays null for an ordinary user, whose child then runs unchanged and is kept out by mode 0
    // on the directory.
    GSpawnChildSetupFunc as_nobody = nullptr;
    // Mode bits do not hold root back, so under root the child has to become another user, for
    // whom the directory with mode 0700 is closed.
    if (getuid() == 0)
        as_nobody = [](gpointer) {
            // The group goes first, since after setuid the process no longer has the right to
            // change it. If either call fails the child ends with 99, which cannot be mistaken for
            // the expected 3. This runs between fork and exec, hence _exit, which skips the exit
            // handlers copied from the test process.
            if (setgid(65534) != 0 || setuid(65534) != 0)
                _exit(99);
        };
    else
        ASSERT_EQ(chmod(path("locked").c_str(), 0), 0);
    /* The temporary directory itself is private to the test's user. */
    ASSERT_EQ(chmod(dir_.c_str(), 0711), 0);
    // Both commands read the database, each on a path of its own, so both have to report the
    // failure.
    for (const char *command : {"list", "status"}) {
        SCOPED_TRACE(command);
        std::vector<std::string> args = {"--db", db, command};
        // status also loads the driver and therefore gets the configuration; list makes do with
        // --db alone.
        if (std::string(command) == "status")
            args = {"--config", conf_, "--db", db, command};
        CliRun run = run_biohost(args, {}, as_nobody);
        EXPECT_EQ(run.exit_code, 3) << run.out << run.err;
        // The system's reason has to stand in the message, next to the path, so that a user can
        // tell a lack of rights from a damaged file.
        EXPECT_NE(run.err.find("the feature database " + db + ": Permission denied"),
                  std::string::npos)
            << run.err;
        EXPECT_EQ(run.out.find("nothing has been enrolled"), std::string::npos) << run.out;
    }
    // Opened again so that the temporary directory can be removed with its content. The checks in
    // the loop do not return on failure, so this line is reached after a failed one too.
    chmod(path("locked").c_str(), 0700);
}

// Checks the whole report in one run, with both the configured values and those the driver module
// supplied.
TEST_F(BiohostCli, StatusSaysWhatTheHostKnows)
{
    enroll_some();
    // With no sensor the command still has to end with 0: status reports the absence and does not
    // treat it as a failure, unlike discover, which ends with 1.
    CliRun run = run_biohost({"--config", conf_, "status"}, {{"FAKE_SENSOR", "0"}});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // The name "Fake sensor" and version 0.10.2 are what the fake driver's ops_configure fills in,
    // as are the zeros behind Success and Ready. 30000 ms is the default, since conf_ sets no
    // TimeoutMs. The literals are wrapped in std::string because a braced list in a for loop needs
    // one element type.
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

/* Status names the back end and whether the key file is there and private; never the key. */
TEST_F(BiohostCli, StatusShowsBackEndAndKeyFileButNeverTheKey)
{
    const std::string key = "kEy-SeCrEt-0123456789abcdefXY";
    std::string private_key = write_file("private.key", key);
    std::string open_key = write_file("open.key", key);
    // The modes are set outright because those of a new file depend on the umask, while the output
    // is compared with exact numbers.
    ASSERT_EQ(chmod(private_key.c_str(), 0600), 0);
    ASSERT_EQ(chmod(open_key.c_str(), 0644), 0);
    // The settings are added to the device's section. Two rows leave them empty: a run is checked
    // for one line only, and without settings both the key file line and the back end line have a
    // default to show.
    struct Case {
        std::string settings, expected;
    } cases[] = {
        {"", "Key file:         not configured (AESKey)"},
        {"AESKey=" + private_key, "Key file:         " + private_key +
                                      " (present, private: mode "
                                      "0600)"},
        {"AESKey=" + open_key,
         "Key file:         " + open_key + " (present, NOT private: mode 0644"},
        {"AESKey=" + path("none.key"), "Key file:         " + path("none.key") + " (missing"},
        {"", "Back end:         the driver's own"},
        {"Backend=community\nAESKey=" + private_key, "Back end:         community (libfprint"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.settings);
        std::string conf = "[vuro2549]\nEnable=true\nDriver=" FAKE_DRIVER "\n" + c.settings + "\n";
        // This configuration names no database, so --db keeps the run inside the test's directory.
        CliRun run = run_biohost(
            {"--config", write_file("key.conf", conf), "--db", path("features.db"), "status"});
        EXPECT_EQ(run.exit_code, 0) << run.err;
        EXPECT_NE(run.out.find(c.expected), std::string::npos) << run.out;
        // Looks for the first 16 of the key's 29 characters, so that a shortened print of the key
        // is caught as well; the next check does the same for the error output.
        EXPECT_EQ(run.out.find(key.substr(0, 16)), std::string::npos) << run.out;
        EXPECT_EQ(run.err.find(key.substr(0, 16)), std::string::npos) << run.err;
    }
}

/* With a Chinese locale every host line is translated; the build tree's biohost
 * finds the catalogs of the build without BIO_LOCALEDIR. */
TEST_F(BiohostCli, SpeaksChineseFromTheBuildTree)
{
    // Only a probe for whether the system has this locale: newlocale does not change the locale of
    // the test process, and the object is freed again unused.
    locale_t zh_locale = newlocale(LC_ALL_MASK, "zh_CN.UTF-8", (locale_t)0);
    if (!zh_locale)
        GTEST_SKIP() << "the zh_CN.UTF-8 locale is missing (scripts/setup.sh makes it)";
    freelocale(zh_locale);
    enroll_some();
    // gettext prefers LANGUAGE to LC_ALL, so an inherited value could choose another language.
    // run_biohost can set variables but not remove them, hence the empty values.
    const std::vector<std::pair<std::string, std::string>> zh = {
        {"LANGUAGE", ""}, {"LC_ALL", "zh_CN.UTF-8"}, {"BIO_LOCALEDIR", ""}};
    CliRun help = run_biohost({"help"}, zh);
    EXPECT_NE(help.out.find("用法：biohost [选项] 命令 [命令选项]"), std::string::npos) << help.out;
    CliRun bad = run_biohost({"list", "--uid", "x"}, zh);
    EXPECT_EQ(bad.exit_code, 2);
    // Compares the whole error output, so a second line or an untranslated remainder fails too.
    EXPECT_EQ(bad.err, "biohost: --uid：“x”不是整数\n");
    // The 2 are the fingers of user 1000, so the number has to be filled into the translated
    // sentence.
    CliRun list = run_biohost({"--config", conf_, "list", "--uid", "1000"}, zh);
    EXPECT_NE(list.out.find("2 个已录入的手指。"), std::string::npos) << list.out;
    CliRun status = run_biohost({"--config", conf_, "status"}, zh);
    EXPECT_NE(status.out.find("状态：    空闲（0）"), std::string::npos) << status.out;
}

// Goes from every user, to one user, to another database, each time checking that the rest stays
// out of the list.
TEST_F(BiohostCli, ListShowsTheEnrolledFingers)
{
    enroll_some();
    CliRun all = run_biohost({"--config", conf_, "list", "--all-users"});
    ASSERT_EQ(all.exit_code, 0) << all.err;
    EXPECT_NE(all.out.find("user 1000, finger 1 \"left index\""), std::string::npos) << all.out;
    EXPECT_NE(all.out.find("user 1000, finger 2 \"right thumb\""), std::string::npos) << all.out;
    EXPECT_NE(all.out.find("3 enrolled finger(s)."), std::string::npos) << all.out;

    CliRun one = run_biohost({"--config", conf_, "list", "--uid", "1001"});
    ASSERT_EQ(one.exit_code, 0) << one.err;
    // The total alone would not show whose finger was counted, so the other user's lines must be
    // absent as well.
    EXPECT_EQ(one.out.find("user 1000"), std::string::npos) << one.out;
    EXPECT_NE(one.out.find("1 enrolled finger(s)."), std::string::npos) << one.out;

    // --db wins over the configured database.
    CliRun other =
        run_biohost({"--config", conf_, "--db", path("other.db"), "list", "--all-users"});
    // other.db was never created. A missing database counts as one with nothing enrolled and ends
    // with 0, whereas one that cannot be read ends with 3.
    EXPECT_EQ(other.exit_code, 0);
    // The configured database holds three fingers, so an ignored --db would list them instead of
    // this message.
    EXPECT_NE(other.out.find("nothing has been enrolled"), std::string::npos) << other.out;
}

} // namespace
