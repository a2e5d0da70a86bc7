/*
 * The time-out clock and the process-list probes. The probes look at every
 * process of the machine, so these tests hold a resource lock: no other probe
 * test runs while one of them has its fake process running.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>

#include "foundation_support.h"
#include "vrfile.h"

extern char **environ;

using foundation::ReadFile;
using foundation::RunInChild;
using foundation::TempDir;
using foundation::WriteFile;

namespace
{

TEST(TimeoutClock, SavesOneMoment)
{
    EXPECT_EQ(get_tm_sv(), 0); /* nothing saved at load */
    set_tm_sv(1781000000);
    EXPECT_EQ(get_tm_sv(), 1781000000);
    set_tm_sv(1781000042);
    EXPECT_EQ(get_tm_sv(), 1781000042);
    set_tm_sv(0);
    EXPECT_EQ(get_tm_sv(), 0);
}

/* A copy of sleep whose process name is `name`, running until the end of the test. */
class FakeProcess
{
  public:
    FakeProcess(const TempDir &dir, const std::string &name)
    {
        const std::string path = dir / name;
        WriteFile(path, ReadFile("/bin/sleep"));
        chmod(path.c_str(), 0755);
        char *argv[] = {const_cast<char *>(path.c_str()), const_cast<char *>("60"), nullptr};
        if (posix_spawn(&pid_, path.c_str(), nullptr, nullptr, argv, environ) != 0)
            pid_ = -1;
    }
    ~FakeProcess()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool running() const { return pid_ > 0; }

  private:
    pid_t pid_ = -1;
};

struct ProbeCase {
    const char *name;
    int (*probe)(void);
    const char *needle;
    const char *process_name;
};

void PrintTo(const ProbeCase &c, std::ostream *os)
{
    *os << c.name;
}

const ProbeCase kProbes[] = {
    {"Suspend", isSuspend, "suspend", "fakesuspend"},
    {"ScreenSaver", isScreenLocked, "xscreensaver", "xscreensaver"},
};

class Probe : public testing::TestWithParam<ProbeCase>
{
  protected:
    void SetUp() override
    {
        remove(VURO_LOG_FILE);
        remove(VURO_PROBE_FILE);
        WriteFile(VURO_CONF_FILE, "7\n"); /* debug lines reach the module log */
    }
    void TearDown() override
    {
        remove(VURO_CONF_FILE);
        remove(VURO_LOG_FILE);
        remove(VURO_PROBE_FILE);
    }
    /* The probe's result, run in a child that reads the configuration afresh. */
    int RunProbe()
    {
        return RunInChild([this] {
                   get_vuro_driver_config();
                   return GetParam().probe() + 1;
               }) -
               1;
    }
    TempDir tmp_;
};

TEST_P(Probe, SeesAMatchingProcessOnlyWhileItRuns)
{
    const ProbeCase &c = GetParam();
    EXPECT_EQ(RunProbe(), 0) << "a process named with " << c.needle << " already runs";
    EXPECT_EQ(ReadFile(VURO_LOG_FILE).find(std::string("] ") + c.needle), std::string::npos);
    {
        FakeProcess fake(tmp_, c.process_name);
        ASSERT_TRUE(fake.running());
        EXPECT_EQ(RunProbe(), 1);
        std::string log = ReadFile(VURO_LOG_FILE);
        EXPECT_NE(log.find(std::string("  [DEBUG] ") + c.needle + "\n"), std::string::npos) << log;
        EXPECT_NE(ReadFile(VURO_PROBE_FILE).find(c.process_name), std::string::npos);
    }
    EXPECT_EQ(RunProbe(), 0);
}

/* The probe file cannot be opened (its path leads nowhere): -1 and the GBK debug line. */
TEST_P(Probe, UnopenableProbeFile)
{
    ASSERT_EQ(symlink("/nonexistent-dir/vr_sc_temp.txt", VURO_PROBE_FILE), 0);
    EXPECT_EQ(RunProbe(), -1);
    const std::string gbk = "\xCE\xDE\xB7\xA8\xB4\xF2\xBF\xAA\xC1\xD9\xCA\xB1\xCE\xC4\xBC\xFE\n";
    std::string log = ReadFile(VURO_LOG_FILE);
    EXPECT_NE(log.find("  [DEBUG] " + gbk), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Probes, Probe, testing::ValuesIn(kProbes),
                         [](const testing::TestParamInfo<ProbeCase> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
