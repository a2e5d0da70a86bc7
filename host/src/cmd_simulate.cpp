/*
 * --simulate[=2549|2547|2548] and --finger NAME: run the commands against a
 * simulated sensor in this process instead of a real one.
 */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "cli_simulate.h"

#ifdef BIOHOST_WITH_SIMULATOR
#include <vuroprints/prints.h>
#include <vurosim/usbsim.h>
#endif

namespace
{

/* A finger lands this long after the sensor is armed. */
constexpr int kPressDelayMs = 400;
// Used without passing through cli_sim_set_finger, so it has to be a name that finger_id_by_name
// knows.
constexpr const char *kDefaultFinger = "whorl";
/* Runs of a command start at one of this many different presses. */
constexpr int kPressVariety = 997;

// The one simulator of this process. A pid of 0 means no model has been asked for, and a null
// sensor means none is running; the functions below decide by these two. The press counter carries
// on from one operation to the next.
struct SimState {
    uint16_t pid = 0;
    std::string finger = kDefaultFinger;
    int presses = 0;
#ifdef BIOHOST_WITH_SIMULATOR
    std::unique_ptr<vurosim::Testbed> bed;
    // Points into the test bed, which owns the sensor, so it is valid only while bed is set.
    vurosim::Sensor *sensor = nullptr;
#endif
};

// Built on the first call, so it is ready whatever order the files' static objects are initialised
// in.
SimState &sim()
{
    static SimState state;
    return state;
}

#ifdef BIOHOST_WITH_SIMULATOR
/* This program's arguments, for starting it again with the umockdev preload. */
std::vector<std::string> own_arguments()
{
    std::vector<std::string> args;
    int fd = open("/proc/self/cmdline", O_RDONLY);
    if (fd < 0)
        return args;
    std::string all;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        all.append(buf, static_cast<size_t>(n));
    close(fd);
    // The kernel ends each argument with a NUL byte. "biohost\0list\0" is 13 bytes: the first pass
    // takes 0 to 7, the second 8 to 12, and start 13 ends the loop. Empty arguments are kept as
    // empty strings.
    for (size_t start = 0; start < all.size();) {
        size_t end = all.find('\0', start);
        if (end == std::string::npos)
            end = all.size();
        args.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    return args;
}

// Run as a prepare step after --simulate, or directly by cli_sim_start. Without the preload it
// starts the whole program again, so work done before this point is repeated in the new process.
int start_simulator(HostContext &)
{
    if (!vurosim::preload_active()) {
        std::vector<std::string> args = own_arguments();
        std::vector<char *> argv;
        // The pointers lead into the strings of args, which must stay unchanged until the restart;
        // hence the loop by reference.
        for (std::string &a : args)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        // Text still in the stdio buffer would be lost when the program is replaced.
        fflush(stdout);
        vurosim::reexec_with_preload(argv.data());
    }
    // Exceptions are turned into an exit code here. If adding the sensor throws, the sensor
    // pointer stays null, so cli_sim_active remains false.
    try {
        SimState &s = sim();
        s.bed = std::make_unique<vurosim::Testbed>();
        vurosim::SensorSpec spec;
        spec.pid = s.pid;
        spec.packet_size = vurosim::model_packet_size(s.pid);
        s.sensor = &s.bed->add(spec);
    } catch (const std::exception &e) {
        cli_error(_("cannot start the simulated sensor: %s"), e.what());
        return kExitSetup;
    }
    /* Each run of a command is another set of presses, as a person's would be;
     * within one run they follow each other deterministically. */
    sim().presses = static_cast<int>(time(nullptr) % kPressVariety);
    printf(_("Simulated sensor 0x%04x plugged in; %s presses it.\n"), sim().pid,
           sim().finger.c_str());
    return kExitOk;
}

// Clears the pointer before the test bed it leads into goes away. A second call changes nothing,
// which matters because it can be registered twice.
void stop_simulator(HostContext &)
{
    sim().sensor = nullptr;
    sim().bed.reset();
}
#endif

int apply_simulate(HostContext &ctx, const char *value)
{
    // Read as hexadecimal, so "2549" gives 0x2549, the same model as no value at all.
    unsigned long pid = value ? strtoul(value, nullptr, 16) : 0x2549;
    return cli_sim_request(ctx, static_cast<uint16_t>(pid)) ? 0 : 1;
}

int apply_finger(HostContext &, const char *value)
{
    // A std::string cannot be made from a null pointer, hence the replacement.
    return cli_sim_set_finger(value ? value : "") ? 0 : 1;
}

// --finger only chooses who presses; it does not start a simulator by itself.
const HostOption kSimulateOptions[] = {
    {"--simulate", OptionArg::Optional, "MODEL",
     N_("use a simulated sensor (2549, 2547 or 2548; default 2549)"), apply_simulate},
    {"--finger", OptionArg::Required, "NAME",
     N_("finger pressing the simulated sensor: arch, loop-right, tented_arch, whorl or a number"),
     apply_finger},
};
BIOHOST_OPTIONS(20, kSimulateOptions);

} // namespace

// True from a successful start until the clean-up; having asked for --simulate is not enough.
bool cli_sim_active()
{
#ifdef BIOHOST_WITH_SIMULATOR
    return sim().sensor != nullptr;
#else
    return false;
#endif
}

bool cli_sim_request(HostContext &ctx, uint16_t pid)
{
#ifdef BIOHOST_WITH_SIMULATOR
    if (pid != vurosim::kPid2549 && pid != vurosim::kPid2547 && pid != vurosim::kPid2548)
        return false;
    // The steps are registered once. A repeated --simulate only changes the model, and the last
    // one counts because start_simulator reads it later.
    bool first = sim().pid == 0;
    sim().pid = pid;
    if (first) {
        ctx.prepare.push_back(start_simulator);
        ctx.cleanup.push_back(stop_simulator);
    }
    return true;
#else
    (void)ctx;
    (void)pid;
    cli_error("%s", _("this biohost was built without the simulated sensor"));
    return false;
#endif
}

// Starts the simulator at once instead of in the prepare steps. One already running is kept as it
// is, with its model and press counter.
int cli_sim_start(HostContext &ctx)
{
#ifdef BIOHOST_WITH_SIMULATOR
    if (sim().sensor)
        return kExitOk;
    if (sim().pid == 0)
        sim().pid = vurosim::kPid2549;
    // Registered before the start, so a test bed left by a failed start is also released.
    ctx.cleanup.push_back(stop_simulator);
    int rc = start_simulator(ctx);
    // Has to follow start_simulator, which sets the counter from the clock.
    sim().presses = 0; /* a scripted session: the same presses every time */
    return rc;
#else
    (void)ctx;
    cli_error("%s", _("this biohost was built without the simulated sensor"));
    return kExitSetup;
#endif
}

// A refused name leaves the earlier finger in place. Without the simulator built in, names are
// stored unchecked.
bool cli_sim_set_finger(const std::string &name)
{
#ifdef BIOHOST_WITH_SIMULATOR
    if (vuroprints::finger_id_by_name(name) < 0)
        return false;
#endif
    sim().finger = name;
    return true;
}

std::string cli_sim_finger()
{
    return sim().finger;
}

uint16_t cli_sim_model()
{
    return sim().pid;
}

// Queues presses for the operation about to run. Enrollment and probe presses are rendered with
// different settings, so the flag has to match the operation.
void cli_sim_press(int count, bool enroll)
{
#ifdef BIOHOST_WITH_SIMULATOR
    SimState &s = sim();
    if (!s.sensor)
        return;
    int finger = vuroprints::finger_id_by_name(s.finger);
    for (int i = 0; i < count; i++) {
        vurosim::Press p;
        p.delay = std::chrono::milliseconds(kPressDelayMs);
        // The counter moves on with every frame because the same index would give identical bytes.
        // Starting from 0, an enrollment queues presses 0 to 29 and the verification after it uses
        // 30.
        p.frame = vuroprints::make_frame(s.pid, finger, s.presses++,
                                         enroll ? vuroprints::PressKind::Enroll
                                                : vuroprints::PressKind::Probe);
        s.sensor->press(p);
    }
#else
    (void)count;
    (void)enroll;
#endif
}

void cli_sim_clear_presses()
{
#ifdef BIOHOST_WITH_SIMULATOR
    if (sim().sensor)
        sim().sensor->clear_presses();
#endif
}
