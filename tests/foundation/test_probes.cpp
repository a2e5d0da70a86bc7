/*
 * The time-out clock and the process-list probes. The probes look at every
 * process of the machine, so these tests hold a resource lock: no other probe
 * test runs while one of them has its fake process running.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <spawn.h>

#include <set>
#include <string>

#include "foundation_support.h"
#include "vrfile.h"

extern char **environ;

using foundation::ReadFile;
using foundation::RunInChild;
using foundation::TempDir;
using foundation::WriteFile;

namespace
{

/* Entries of /var/log, the private tmpfs of the test. */
std::set<std::string> LogDirEntries()
{
    std::set<std::string> names;
    if (DIR *d = opendir("/var/log")) {
        while (struct dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                names.insert(e->d_name);
        closedir(d);
    }
    return names;
}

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
        WriteFile(VURO_CONF_FILE, "7\n"); /* debug lines reach the module log */
    }
    void TearDown() override
    {
        remove(VURO_CONF_FILE);
        remove(VURO_LOG_FILE);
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
    }
    EXPECT_EQ(RunProbe(), 0);
    EXPECT_EQ(LogDirEntries(), (std::set<std::string>{"vuro-driver.conf", "vuro_fprint.log"}))
        << "the probe writes no file of its own";
}

INSTANTIATE_TEST_SUITE_P(Probes, Probe, testing::ValuesIn(kProbes),
                         [](const testing::TestParamInfo<ProbeCase> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
