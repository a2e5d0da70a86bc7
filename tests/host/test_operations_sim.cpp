// biohost's capture operations with the real driver module against a simulated
// sensor owned by the test: the host's time-out and Ctrl-C end an operation
// through the driver's stop, with the result printed and the sensor closed;
// capture --png writes what each model delivers.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <vurosim/usbsim.h>

#include "cli_runner.h"
#include "sim_cli_test.h"

namespace
{

using Clock = std::chrono::steady_clock;

/* The driver closes the sensor in its close operation; --verbose shows its log line. */
const char kClosed[] = ">>vuro_ops_close";
/* How long the driver may take to end an operation after the stop request, with
 * the close: the operation notices the stop within about 100 ms, the worker ends
 * the read it is in (a frame packet waits up to 2 s), then the sensor is closed.
 * A second on top for sanitizer builds on a loaded machine. */
constexpr auto kStopBound = std::chrono::milliseconds(4000);

using OperationsSimulated = SimulatedCliTest;

/* Starts biohost with its output in files; the pid. */
pid_t spawn_biohost(const std::vector<std::string> &args, const std::string &out_path)
{
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 1);
        dup2(fd, 2);
        std::vector<char *> argv = {const_cast<char *>(BIOHOST_EXE)};
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(BIOHOST_EXE, argv.data());
        _exit(127);
    }
    return pid;
}

/* Waits for the child; its output, and whether it exited (not by a signal) with `status`. */
std::string wait_for_biohost(pid_t pid, const std::string &out_path, int *status)
{
    EXPECT_EQ(waitpid(pid, status, 0), pid);
    gchar *text = nullptr;
    EXPECT_TRUE(g_file_get_contents(out_path.c_str(), &text, nullptr, nullptr));
    std::string out = text ? text : "";
    g_free(text);
    return out;
}

long long ms(Clock::duration d)
{
    return (long long)std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

/* A run of biohost with the moments it started, the sensor was first armed (the
 * operation runs) and it ended. */
struct TimedRun {
    std::string out;
    int status = 0;
    Clock::time_point start, armed, end;
};

TimedRun run_until_end(vurosim::Sensor &sensor, const std::vector<std::string> &args,
                       const std::string &out_path)
{
    TimedRun r;
    r.start = Clock::now();
    pid_t pid = spawn_biohost(args, out_path);
    EXPECT_GT(pid, 0);
    EXPECT_TRUE(sensor.wait_for([](const vurosim::Counters &c) { return c.arms >= 1; },
                                std::chrono::seconds(20)));
    r.armed = Clock::now();
    r.out = wait_for_biohost(pid, out_path, &r.status);
    r.end = Clock::now();
    return r;
}

/* No finger and a 2 s time-out: the host stops the verify, says it timed out and
 * exits 1, and the sensor is closed. The bound counts from the moment the sensor
 * was armed to the end of the program. */
TEST_F(OperationsSimulated, VerifyWithNoFingerEndsAtTheTimeOut)
{
    vurosim::Sensor &sensor = plug(vurosim::kPid2549);
    TimedRun r = run_until_end(
        sensor, {"--config", conf_, "--verbose", "verify", "--uid", "1000", "--timeout", "2000"},
        path("out.txt"));
    printf("verify with a 2000 ms time-out: ended %lld ms after the sensor was armed, %lld ms "
           "after the program started\n",
           ms(r.end - r.armed), ms(r.end - r.start));
    ASSERT_TRUE(WIFEXITED(r.status)) << r.out;
    EXPECT_EQ(WEXITSTATUS(r.status), 1) << r.out;
    EXPECT_NE(r.out.find("Time-out: no result within 2000 ms"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Result: Verification timed out."), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(kClosed), std::string::npos) << r.out;
    EXPECT_GE(r.end - r.start, std::chrono::milliseconds(2000));
    EXPECT_LT(r.end - r.armed, std::chrono::milliseconds(2000) + kStopBound) << ms(r.end - r.armed);
}

/* TimeoutMs of the configuration applies to enroll as well. */
TEST_F(OperationsSimulated, EnrollHonoursTheConfiguredTimeOut)
{
    vurosim::Sensor &sensor = plug(vurosim::kPid2548);
    std::string conf = write_file("short.conf", "[biohost]\nDatabase=" + path("features.db") +
                                                    "\nTimeoutMs=1500\n[vuro2549]\nEnable=true\n"
                                                    "Driver=" DRIVER_MODULE "\n");
    TimedRun r = run_until_end(sensor, {"--config", conf, "--verbose", "enroll", "--uid", "1000"},
                               path("out.txt"));
    ASSERT_TRUE(WIFEXITED(r.status)) << r.out;
    EXPECT_EQ(WEXITSTATUS(r.status), 1) << r.out;
    EXPECT_NE(r.out.find("Result: Enrollment timed out."), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(kClosed), std::string::npos) << r.out;
    EXPECT_LT(r.end - r.armed, std::chrono::milliseconds(1500) + kStopBound) << ms(r.end - r.armed);
}

/* Ctrl-C three times in quick succession during a verify: one stop, a note that it is
 * still stopping, the result line, the sensor closed, exit 1. */
TEST_F(OperationsSimulated, CtrlCThreeTimesStillEndsCleanly)
{
    vurosim::Sensor &sensor = plug(vurosim::kPid2549);
    std::string out_path = path("out.txt");
    pid_t pid =
        spawn_biohost({"--config", conf_, "--verbose", "verify", "--uid", "1000"}, out_path);
    ASSERT_GT(pid, 0);
    /* The verify worker has armed the sensor: the operation is running. */
    ASSERT_TRUE(sensor.wait_for([](const vurosim::Counters &c) { return c.arms >= 1; },
                                std::chrono::seconds(20)));
    for (int i = 0; i < 3; i++) {
        kill(pid, SIGINT);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    int status = 0;
    std::string out = wait_for_biohost(pid, out_path, &status);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status) << "\n" << out;
    EXPECT_EQ(WEXITSTATUS(status), 1) << out;
    EXPECT_NE(out.find("Ctrl-C: asking the driver to stop"), std::string::npos) << out;
    EXPECT_NE(out.find("Ctrl-C: still stopping"), std::string::npos) << out;
    EXPECT_NE(out.find("Result: Verification was stopped by the user."), std::string::npos) << out;
    EXPECT_NE(out.find(kClosed), std::string::npos) << out;
}

/* capture --png takes one image of each model through the module's exported calls. */
TEST_F(OperationsSimulated, CaptureWritesThePrivateImageOfEachModel)
{
    struct Model {
        uint16_t pid;
        unsigned width, height;
    } models[] = {
        {vurosim::kPid2549, 112, 88}, {vurosim::kPid2548, 68, 118}, {vurosim::kPid2547, 96, 96}};
    for (const Model &m : models) {
        SCOPED_TRACE(m.pid);
        vurosim::Sensor &sensor = plug(m.pid);
        sensor.press(vurosim::Press{std::chrono::milliseconds(300), {}});
        std::string png = path("capture_" + std::to_string(m.pid) + ".png");
        CliRun run = run_biohost({"--config", conf_, "capture", "--png", png, "--timeout=10000"});
        EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
        EXPECT_NE(run.out.find("was written to " + png), std::string::npos) << run.out;
        struct stat st;
        ASSERT_EQ(stat(png.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        gchar *data = nullptr;
        gsize size = 0;
        ASSERT_TRUE(g_file_get_contents(png.c_str(), &data, &size, nullptr));
        ASSERT_GT(size, 24u);
        auto be32 = [&](size_t at) {
            auto *b = reinterpret_cast<const unsigned char *>(data) + at;
            return unsigned(b[0]) << 24 | unsigned(b[1]) << 16 | unsigned(b[2]) << 8 | b[3];
        };
        EXPECT_EQ(std::string(data + 1, 3), "PNG");
        EXPECT_EQ(be32(16), m.width);
        EXPECT_EQ(be32(20), m.height);
        g_free(data);
        EXPECT_EQ(sensor.counters().frames_delivered, 1u);
        sensor.unplug();
    }
}

/* No finger: capture gives up at its time-out with exit 1 and writes nothing. */
TEST_F(OperationsSimulated, CaptureWithoutAFingerTimesOut)
{
    plug(vurosim::kPid2549);
    std::string png = path("none.png");
    CliRun run = run_biohost({"--config", conf_, "capture", "--png", png, "--timeout", "1500"});
    EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
    EXPECT_NE(run.out.find("Capturing timed out"), std::string::npos) << run.out;
    EXPECT_FALSE(g_file_test(png.c_str(), G_FILE_TEST_EXISTS));
}

} // namespace
