/*
 * Logging and driver configuration: which levels reach the host and the
 * module's log file under each configuration, the line format, the
 * once-per-process configuration read, and the log rotation.
 * Runs in the private mount namespace: /var/log is a fresh tmpfs and /etc an
 * overlay.
 */
#include <gtest/gtest.h>

#include <ctype.h>
#include <set>
#include <sstream>

#include "foundation_support.h"
#include "vrfile.h"

using foundation::Exists;
using foundation::ReadFile;
using foundation::RunInChild;
using foundation::TempDir;
using foundation::WriteFile;

namespace
{

// Checks which messages reach the host output and which the log file, then how the log is rotated
// and copied. A LogCase is placed on disk by the fixture, run in a forked child that prints one
// "marker <level>" line per level, and judged in the parent from the files left behind. ParseLine,
// TagOf and FileLevels turn the log back into a set of levels. The later tests cover return
// values, an unusable log path and the size limit. Since the log and configuration paths are
// shared, tests remove what they placed there.
const std::set<int> kAllLevels = {3, 4, 5, 6, 7};

struct LogCase {
    const char *name;
    const char *var_conf; /* /var/log/vuro-driver.conf, null: absent */
    const char *etc_conf; /* /etc/biometric-auth/vuro-driver.conf, null: absent */
    const char *env;      /* BIO_PRINT_LEVEL, null: unset */
    int debug_level;      /* g_Vuro_DEBUG_Level after the read */
    int capture_image;    /* g_Capture_Print_Image after the read */
    bool host_lines;      /* the five messages reach the host log */
    std::set<int> file_levels;
};

void PrintTo(const LogCase &c, std::ostream *os)
{
    *os << c.name;
}

// The expected file levels run from 3 up to the larger of two limits: BIO_PRINT_LEVEL, taken as 5
// when unset and 0 when not a number, and the configured level. So 4 with environment 3 gives {3,
// 4}, and 4 with 7 gives all five. A configured 9 is out of range and does not raise the limit,
// which leaves {3} with environment 3. A negative level silences host and file alike. An absent
// second number leaves the image setting at -1.
const LogCase kLogCases[] = {
    {"NoConfiguration", nullptr, nullptr, nullptr, 4, -1, true, {3, 4, 5}},
    {"SevenAndOne", "7 1\n", nullptr, nullptr, 7, 1, true, kAllLevels},
    {"SixAlone", "6\n", nullptr, nullptr, 6, -1, true, {3, 4, 5, 6}},
    {"LevelThenWord", "5 yes\n", nullptr, nullptr, 5, -1, true, {3, 4, 5}},
    {"EmptyFileSilences", "", nullptr, nullptr, -1, -1, false, {}},
    {"WordSilences", "debug 7\n", nullptr, nullptr, -1, -1, false, {}},
    {"MinusTwoSilences", "-2\n", nullptr, nullptr, -2, -1, false, {}},
    {"NineLeavesFileToDefault", "9\n", nullptr, nullptr, 9, -1, true, {3, 4, 5}},
    {"NineLeavesFileToEnvironment", "9\n", nullptr, "3", 9, -1, true, {3}},
    {"EnvironmentSevenOverConfigFour", "4\n", nullptr, "7", 4, -1, true, kAllLevels},
    {"ConfigRaisesEnvironment", "4\n", nullptr, "3", 4, -1, true, {3, 4}},
    {"EnvironmentWordCountsAsZero", nullptr, nullptr, "word", 4, -1, true, {3, 4}},
    {"EtcUsedWhenVarLogMissing", nullptr, "6 0\n", nullptr, 6, 0, true, {3, 4, 5, 6}},
    {"VarLogWinsOverEtc", "7 1\n", "3 0\n", nullptr, 7, 1, true, kAllLevels},
    {"EmptyVarLogWinsOverEtc", "", "7 1\n", nullptr, -1, -1, false, {}},
};

std::string CaseName(const testing::TestParamInfo<LogCase> &info)
{
    return info.param.name;
}

// Null and "" are different cases: null leaves no file, so the next location is tried, while ""
// creates an empty file that still takes precedence.
void PlaceFile(const std::string &path, const char *content)
{
    remove(path.c_str());
    if (content != nullptr)
        WriteFile(path, content);
}

/* Splits a file line "YYYY-MM-DD HH:MM:SS  [TAG] message" into its tag and
 * message; false when the line does not have that form. */
bool ParseLine(const std::string &line, std::string *tag, std::string *message)
{
    // In the form, d stands for any digit and other characters for themselves. It is 22 characters
    // long, so the tag takes positions 22 to 26, "] " positions 27 and 28, and the message starts
    // at 29. A line of exactly 29 characters is valid and has an empty message.
    const std::string form = "dddd-dd-dd dd:dd:dd  [";
    if (line.size() < form.size() + 7)
        return false;
    for (size_t i = 0; i < form.size(); ++i) {
        bool ok =
            form[i] == 'd' ? isdigit(static_cast<unsigned char>(line[i])) != 0 : line[i] == form[i];
        if (!ok)
            return false;
    }
    if (line.compare(form.size() + 5, 2, "] ") != 0)
        return false;
    *tag = line.substr(form.size(), 5);
    *message = line.substr(form.size() + 7);
    return true;
}

// Each tag is five characters wide, padded on the left, which is the fixed width ParseLine cuts
// out.
std::string TagOf(int level)
{
    switch (level) {
    case 3:
        return "ERROR";
    case 4:
        return " WARN";
    case 5:
        return " NOTE";
    case 6:
        return " INFO";
    case 7:
        return "DEBUG";
    default:
        return "UKNOW";
    }
}

/* The "marker <level>" lines of the log file, by level; fails on a malformed line. */
std::set<int> FileLevels(const std::string &log)
{
    std::set<int> levels;
    std::istringstream lines(log);
    std::string line;
    while (std::getline(lines, line)) {
        // Well-formed lines without a marker are checked for their form but add no level. An empty
        // or absent log gives an empty set.
        std::string tag, message;
        EXPECT_TRUE(ParseLine(line, &tag, &message)) << "malformed log line: " << line;
        int level = 0;
        if (sscanf(message.c_str(), "marker %d", &level) == 1) {
            EXPECT_EQ(tag, TagOf(level)) << line;
            levels.insert(level);
        }
    }
    return levels;
}

class LogLevels : public testing::TestWithParam<LogCase>
{
  protected:
    void SetUp() override
    {
        // Runs in the parent before the fork, so the child finds the configuration in place when
        // it first reads it.
        remove(VURO_LOG_FILE);
        PlaceFile(VURO_CONF_FILE, GetParam().var_conf);
        PlaceFile(VURO_CONF_FILE_ETC, GetParam().etc_conf);
    }
    void TearDown() override
    {
        remove(VURO_CONF_FILE);
        remove(VURO_CONF_FILE_ETC);
        remove(VURO_LOG_FILE);
    }
    TempDir tmp_;
};

TEST_P(LogLevels, HostAndFileFollowTheConfiguration)
{
    const LogCase &c = GetParam();
    const std::string host_out = tmp_ / "host.txt";
    const std::string globals = tmp_ / "globals.txt";

    int rc = RunInChild([&] {
        // The variable is set or cleared explicitly, since the child would otherwise inherit
        // whatever the test runner has.
        if (c.env != nullptr)
            setenv("BIO_PRINT_LEVEL", c.env, 1);
        else
            unsetenv("BIO_PRINT_LEVEL");
        if (!foundation::RedirectStdout(host_out))
            return 2;
        // Opens the host's own filter completely, so a line absent from the host output was held
        // back by the module.
        bio_set_print_level(BIO_PRINT_LEVEL_DEBUG);
        get_vuro_driver_config();
        vuro_print_error("marker %d\n", 3);
        vuro_print_warning("marker %d\n", 4);
        vuro_print_notice("marker %d\n", 5);
        vuro_print_info("marker %d\n", 6);
        vuro_print_debug("marker %d\n", 7);
        // The child's globals are a copy the parent cannot see, so their values travel through a
        // file. The return codes 2 and 3 tell the two setup failures apart.
        FILE *fp = fopen(globals.c_str(), "w");
        if (fp == nullptr)
            return 3;
        fprintf(fp, "%d %d\n", g_Vuro_DEBUG_Level, g_Capture_Print_Image);
        fclose(fp);
        return 0;
    });
    ASSERT_EQ(rc, 0);

    int level = 0, image = 0;
    ASSERT_EQ(sscanf(ReadFile(globals).c_str(), "%d %d", &level, &image), 2);
    EXPECT_EQ(level, c.debug_level);
    EXPECT_EQ(image, c.capture_image);

    std::string host = ReadFile(host_out);
    const std::string expected_host =
        c.host_lines ? "marker 3\nmarker 4\nmarker 5\nmarker 6\nmarker 7\n" : "";
    EXPECT_EQ(host, expected_host);

    EXPECT_EQ(FileLevels(ReadFile(VURO_LOG_FILE)), c.file_levels);
    // FileLevels cannot tell an empty log from an absent one, so this is checked separately.
    if (c.file_levels.empty()) {
        EXPECT_FALSE(Exists(VURO_LOG_FILE)) << "a silenced module created its log file";
    }
}

INSTANTIATE_TEST_SUITE_P(Configurations, LogLevels, testing::ValuesIn(kLogCases), CaseName);

/* The configuration stays as first read, whatever happens to the file later. */
TEST(LogConfiguration, ReadOncePerProcess)
{
    TempDir tmp;
    WriteFile(VURO_CONF_FILE, "6 1\n");
    const std::string out = tmp / "levels.txt";
    int rc = RunInChild([&] {
        get_vuro_driver_config();
        // A second read would change both values and silence the module, so "6 1" can only survive
        // if the file is not read again.
        WriteFile(VURO_CONF_FILE, "-1 0\n");
        get_vuro_driver_config();
        FILE *fp = fopen(out.c_str(), "w");
        fprintf(fp, "%d %d\n", g_Vuro_DEBUG_Level, g_Capture_Print_Image);
        fclose(fp);
        return 0;
    });
    remove(VURO_CONF_FILE);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(ReadFile(out), "6 1\n");
}

TEST(LogConfiguration, NothingIsLoggedBeforeTheFirstRead)
{
    remove(VURO_LOG_FILE);
    // Holds only while this process has not read the configuration, which is why the other tests
    // here do that in a child.
    EXPECT_EQ(g_Vuro_DEBUG_Level, -1);
    testing::internal::CaptureStdout();
    int rc = vuro_print_error("before configuration\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(rc, 0);
    EXPECT_FALSE(Exists(VURO_LOG_FILE));
}

// Turns variable arguments into the va_list that vuro_vprint_by_level takes, so that levels
// without a print function of their own, such as 2 and 8, can be tried.
int FileLine(int level, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int n = vuro_vprint_by_level(level, format, args);
    va_end(args);
    return n;
}

/* Levels outside 3..7 get the UKNOW tag; the result counts the message only. */
TEST(LogFile, UnknownLevelTagAndMessageCount)
{
    remove(VURO_LOG_FILE);
    int rc = RunInChild([] {
        setenv("BIO_PRINT_LEVEL", "7", 1);
        int written = FileLine(2, "marker %d\n", 2);
        int dropped = FileLine(8, "marker %d\n", 8);
        // "marker 2" and its line break are 9 characters; the time and tag in front are not
        // counted. Level 8 is above the limit of 7 and gives 0.
        return written == 9 && dropped == 0 ? 0 : 1;
    });
    EXPECT_EQ(rc, 0);
    std::string log = ReadFile(VURO_LOG_FILE);
    std::string tag, message;
    ASSERT_TRUE(!log.empty() && log.back() == '\n') << log;
    EXPECT_TRUE(ParseLine(log.substr(0, log.size() - 1), &tag, &message)) << log;
    EXPECT_EQ(tag, "UKNOW");
    EXPECT_EQ(message, "marker 2");
    // The first line break being also the last character proves that the level 8 message left
    // nothing.
    EXPECT_EQ(log.find('\n'), log.size() - 1) << "one line only";
    remove(VURO_LOG_FILE);
}

/* The print functions return what the host printed, not what the file got. */
TEST(LogFile, PrintReturnsTheHostResult)
{
    TempDir tmp;
    remove(VURO_LOG_FILE);
    WriteFile(VURO_CONF_FILE, "5\n");
    const std::string host_out = tmp / "host.txt";
    int rc = RunInChild([&] {
        if (!foundation::RedirectStdout(host_out))
            return 10;
        get_vuro_driver_config();
        bio_set_print_level(BIO_PRINT_LEVEL_NOTICE);
        int shown = vuro_print_notice("abc%d\n", 5);
        bio_set_print_level(BIO_PRINT_LEVEL_ERROR);
        int hidden = vuro_print_warning("hidden from the host\n");
        // Each failed check sets its own bit, so an exit status of 3 means both; 10 is kept for a
        // failed redirection. "abc5" and its line break make 5, while the hidden warning counts 0
        // although the file gets it.
        return (shown == 5 ? 0 : 1) | (hidden == 0 ? 0 : 2);
    });
    remove(VURO_CONF_FILE);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(ReadFile(host_out), "abc5\n");
    std::string log = ReadFile(VURO_LOG_FILE);
    EXPECT_NE(log.find("  [ NOTE] abc5\n"), std::string::npos) << log;
    EXPECT_NE(log.find("  [ WARN] hidden from the host\n"), std::string::npos) << log;
    remove(VURO_LOG_FILE);
}

/* An unwritable log drops the file line only. */
TEST(LogFile, UnopenableLogStillReachesTheHost)
{
    TempDir tmp;
    remove(VURO_LOG_FILE);
    // A directory in place of the log makes opening it for writing fail even for root, whom file
    // modes would not stop.
    ASSERT_EQ(mkdir(VURO_LOG_FILE, 0755), 0);
    WriteFile(VURO_CONF_FILE, "7\n");
    const std::string host_out = tmp / "host.txt";
    int rc = RunInChild([&] {
        if (!foundation::RedirectStdout(host_out))
            return 10;
        bio_set_print_level(BIO_PRINT_LEVEL_DEBUG);
        get_vuro_driver_config();
        // The message has 12 characters with its line break, the same result as when the log can
        // be written.
        return vuro_print_error("still shown\n") == 12 ? 0 : 1;
    });
    remove(VURO_CONF_FILE);
    rmdir(VURO_LOG_FILE);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(ReadFile(host_out), "still shown\n");
}

/* ---------------------------------------------------------------- rotation */

struct RotationCase {
    const char *name;
    long size;
    bool rotated;
};

void PrintTo(const RotationCase &c, std::ostream *os)
{
    *os << c.name;
}

// 3 * 1024 * 1024 is 3145728. The limit is exclusive: a log of exactly that size stays, and one
// more byte rotates it.
const RotationCase kRotationCases[] = {
    {"ExactlyThreeMiBStays", 3145728L, false},
    {"OneByteMoreRotates", 3145729L, true},
    {"SmallLogStays", 100L, false},
};

class LogRotation : public testing::TestWithParam<RotationCase>
{
  protected:
    void SetUp() override
    {
        remove(VURO_LOG_FILE);
        remove(VURO_LOG_FILE_OLD);
    }
    // The same two removals serve before and after, so neither file reaches the next test.
    void TearDown() override { SetUp(); }
};

std::string Pattern(long size)
{
    std::string bytes(static_cast<size_t>(size), '\0');
    // Steps by 7 letters per byte and shifts by one more every 1000 bytes, so the text does not
    // simply repeat every 26 bytes. Dropping a block of 1024 bytes would change each letter after
    // it by 19 or 20 places.
    for (long i = 0; i < size; ++i)
        bytes[static_cast<size_t>(i)] = static_cast<char>('a' + (i * 7 + i / 1000) % 26);
    return bytes;
}

TEST_P(LogRotation, RotatesOnlyPastThreeMiB)
{
    const RotationCase &c = GetParam();
    const std::string content = Pattern(c.size);
    WriteFile(VURO_LOG_FILE, content);
    // Longer than the new log, so a copy that failed to truncate its destination would leave a
    // tail of x behind.
    WriteFile(VURO_LOG_FILE_OLD, std::string(5000000, 'x')); /* an earlier rotation, larger */

    vuro_log_file_check();

    if (c.rotated) {
        EXPECT_FALSE(Exists(VURO_LOG_FILE));
        // Compares inside EXPECT_TRUE, so a failure does not print megabytes of content.
        EXPECT_TRUE(ReadFile(VURO_LOG_FILE_OLD) == content) << "the copy differs from the log";
    } else {
        EXPECT_TRUE(ReadFile(VURO_LOG_FILE) == content);
        EXPECT_EQ(ReadFile(VURO_LOG_FILE_OLD).size(), 5000000u);
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, LogRotation, testing::ValuesIn(kRotationCases),
                         [](const testing::TestParamInfo<RotationCase> &info) {
                             return std::string(info.param.name);
                         });

TEST(LogRotationMissing, NoLogNoRotation)
{
    remove(VURO_LOG_FILE);
    remove(VURO_LOG_FILE_OLD);
    vuro_log_file_check();
    EXPECT_FALSE(Exists(VURO_LOG_FILE_OLD));
}

/* A failed copy still removes the old log. */
TEST(LogRotationMissing, FailedCopyStillRemovesTheLog)
{
    remove(VURO_LOG_FILE);
    remove(VURO_LOG_FILE_OLD);
    // One byte over the limit, the smallest size that makes the check attempt a rotation.
    WriteFile(VURO_LOG_FILE, Pattern(3145729L));
    ASSERT_EQ(mkdir(VURO_LOG_FILE_OLD, 0755), 0); /* the copy cannot open its destination */
    testing::internal::CaptureStderr();
    vuro_log_file_check();
    std::string err = testing::internal::GetCapturedStderr();
    // Removed before the assertions, because the path is shared with other tests.
    rmdir(VURO_LOG_FILE_OLD);
    EXPECT_EQ(err, "fopen dstFilePath error!: Is a directory\n");
    EXPECT_FALSE(Exists(VURO_LOG_FILE));
}

TEST(Copy, MissingSourceReportsAndCreatesNothing)
{
    TempDir tmp;
    testing::internal::CaptureStderr();
    vuro_copy((tmp / "absent").c_str(), (tmp / "dst").c_str());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "fopen srcFilePath error!: No such file or directory\n");
    // No destination file may appear, so the source has to be opened before the destination is
    // created.
    EXPECT_FALSE(Exists(tmp / "dst"));
}

TEST(Copy, CopiesAcrossChunkBoundaries)
{
    TempDir tmp;
    // The sizes lie around multiples of 1024: nothing, one byte, just below, exactly and just
    // above one block, and four blocks plus one byte (4097).
    for (long size : {0L, 1L, 1023L, 1024L, 1025L, 4097L}) {
        const std::string content = Pattern(size);
        WriteFile(tmp / "src", content);
        // These 55 characters are longer than the copies of 0 and 1 bytes, so those two fail if
        // the old content is not cut off.
        WriteFile(tmp / "dst", "previous content that is longer than some of the copies");
        vuro_copy((tmp / "src").c_str(), (tmp / "dst").c_str());
        EXPECT_TRUE(ReadFile(tmp / "dst") == content) << "size " << size;
    }
}

} // namespace
