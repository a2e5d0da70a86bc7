// vurosim: simulated fingerprint sensors for a person at a terminal.
//
//   vurosim list [SENSOR...]              show the emulated bus as libusb sees it
//   vurosim run [SENSOR...] [OPTIONS] -- COMMAND [ARG...]
//                                         run COMMAND with the sensors plugged in
//   vurosim impressions ...               finger impressions (when built in)
//
// A SENSOR is --sensor MODEL[:PACKET[:PORTS]], e.g. --sensor 2547:512:2.1
// (model 2547, 512-byte packets, port 1 of a hub on root port 2), or
// --model MODEL for one sensor with 64-byte packets on port 1. Without any,
// one 2549 is plugged in.
#include "vurosim/usbsim.h"

#include <libusb.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#ifdef VUROSIM_WITH_IMPRESSIONS
// Parses sensor descriptions from a command line, plugs them into an emulated USB bus, then either
// prints what libusb enumerates there or runs another program against the sensors. main hands over
// to vurosim_main, which parses first and then restarts the process if the preload library is not
// active, so everything up to that point can run twice. For a run, one thread per sensor queues
// presses while the main thread waits for the child; a shared atomic flag stops those threads
// before the counters are printed. Bad options end the process at once in usage_error.
extern "C" int vurosim_impressions_main(int argc, char **argv);
#endif

namespace
{

constexpr int kUsageError = 2;
constexpr int kFatalError = 3; /* an error that ended the program */
constexpr int kDefaultPressDelayMs = 500;

const char kUsage[] =
    "usage: vurosim list [--model MODEL | --sensor MODEL[:PACKET[:PORTS]]]...\n"
    "       vurosim run [--model MODEL | --sensor MODEL[:PACKET[:PORTS]]]...\n"
    "                   [--presses N] [--press-delay MS] [--silent-id] -- COMMAND [ARG...]\n"
    "       vurosim impressions ...\n"
    "  MODEL is 2547, 2548 or 2549; PACKET 64 or 512; PORTS a port path like 1 or 2.1.\n"
    "  run: COMMAND sees the sensors through libusb; each sensor has a finger pressed\n"
    "  --press-delay MS (default 500) after every arming, N times (default: always).\n";

struct Options {
    std::vector<vurosim::SensorSpec> sensors;
    long presses = -1; // -1: a finger for every arming
    int press_delay_ms = kDefaultPressDelayMs;
    bool silent_id = false;
    // Points into argv, which lives as long as the process, so the strings are not copied. Stays
    // empty for list.
    std::vector<char *> command;
};

[[noreturn]] void usage_error(const std::string &why)
{
    fprintf(stderr, "vurosim: %s\n%s", why.c_str(), kUsage);
    exit(kUsageError);
}

// Reads a whole decimal number within lo..hi, both included, or ends the program through
// usage_error, so callers need no error check.
long number(const std::string &text, long lo, long hi, const char *what)
{
    char *end = nullptr;
    // strtol sets errno on overflow but never clears it, so an old value would look like a failure
    // here.
    errno = 0;
    const long v = strtol(text.c_str(), &end, 10);
    // Empty text needs its own test because strtol then stops at the terminator, just as it does
    // after a complete number. Text such as "64x" fails because end stops at the x.
    if (text.empty() || *end != '\0' || errno != 0 || v < lo || v > hi)
        usage_error(std::string("bad ") + what + ": " + text);
    return v;
}

uint16_t model_pid(const std::string &text)
{
    // The text is read as decimal 2547, while the product id is 0x2547 (9543), so the value has to
    // be mapped and cannot be cast. The range check leaves 2549 as the only value for the default
    // branch.
    switch (number(text, 2547, 2549, "model")) {
    case 2547:
        return vurosim::kPid2547;
    case 2548:
        return vurosim::kPid2548;
    default:
        return vurosim::kPid2549;
    }
}

// Splits at the dots: "2.1" gives {2, 1}. An empty piece, as in "2..1", reaches number as empty
// text and is rejected.
std::vector<uint8_t> port_path(const std::string &text)
{
    std::vector<uint8_t> ports;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = text.find('.', start);
        // Without a further dot, dot is npos and the length becomes huge; substr cuts it at the
        // end of the text, which yields the last piece.
        ports.push_back(
            static_cast<uint8_t>(number(text.substr(start, dot - start), 1, 15, "port number")));
        if (dot == std::string::npos)
            return ports;
        start = dot + 1;
    }
}

// MODEL[:PACKET[:PORTS]]
vurosim::SensorSpec sensor_spec(const std::string &text)
{
    vurosim::SensorSpec spec;
    // A SensorSpec starts out with port 1. Clearing it marks the path as not given, so that
    // assign_root_ports picks a free one.
    spec.ports.clear();
    const std::size_t c1 = text.find(':');
    spec.pid = model_pid(text.substr(0, c1));
    if (c1 == std::string::npos)
        return spec;
    const std::size_t c2 = text.find(':', c1 + 1);
    // This lets through values between 64 and 512, such as 100; Testbed::add refuses those and
    // plug_all turns its exception into a usage error. When there is no second colon, the
    // oversized length again means the rest of the text.
    spec.packet_size =
        static_cast<unsigned>(number(text.substr(c1 + 1, c2 - c1 - 1), 64, 512, "packet size"));
    if (c2 != std::string::npos)
        spec.ports = port_path(text.substr(c2 + 1));
    return spec;
}

// Sensors given without a port path (empty) go to the free root ports.
void assign_root_ports(std::vector<vurosim::SensorSpec> &sensors)
{
    // Shared by all sensors and only ever raised, so a port handed out once is not tried again.
    uint8_t next = 1;
    for (vurosim::SensorSpec &spec : sensors) {
        if (!spec.ports.empty())
            continue;
        // A root port counts as taken even if only a hub sits there, since just the first number
        // of each path is compared. With one sensor at 2.1 and two without a path, the first gets
        // 1; the second finds 2 taken and gets 3. The increment also runs after a successful
        // round.
        for (bool taken = true; taken; next++) {
            taken = false;
            for (const vurosim::SensorSpec &other : sensors)
                taken = taken || (!other.ports.empty() && other.ports[0] == next);
            if (!taken)
                spec.ports = {next};
        }
    }
}

Options parse(int argc, char **argv, bool with_command)
{
    Options o;
    // Skips the program name and the subcommand.
    int i = 2;
    for (; i < argc; i++) {
        const std::string arg = argv[i];
        const char *next = i + 1 < argc ? argv[i + 1] : nullptr;
        const bool takes_value =
            arg == "--model" || arg == "--sensor" || arg == "--presses" || arg == "--press-delay";
        // Checked before any branch reads argv[++i], which would otherwise run past the last
        // argument.
        if (takes_value && next == nullptr)
            usage_error(arg + " needs a value");
        if (arg == "--model") {
            vurosim::SensorSpec spec;
            spec.ports.clear();
            spec.pid = model_pid(argv[++i]);
            o.sensors.push_back(spec);
        } else if (arg == "--sensor") {
            o.sensors.push_back(sensor_spec(argv[++i]));
        } else if (with_command && arg == "--presses") {
            o.presses = number(argv[++i], 0, 1000000, "count of presses");
        } else if (with_command && arg == "--press-delay") {
            o.press_delay_ms = static_cast<int>(number(argv[++i], 0, 600000, "delay"));
        } else if (with_command && arg == "--silent-id") {
            o.silent_id = true;
        } else if (with_command && arg == "--") {
            // Steps over the "--" so that the rest, options included, goes to the command
            // untouched.
            i++;
            break;
        } else {
            usage_error("unknown option " + arg);
        }
    }
    for (; i < argc; i++)
        o.command.push_back(argv[i]);
    if (with_command && o.command.empty())
        usage_error("run needs a command after --");
    if (o.sensors.empty())
        o.sensors.emplace_back(); // one 2549 on port 1
    // Has to wait until all options are read: a later --sensor may claim a root port that an
    // earlier --model would otherwise get.
    assign_root_ports(o.sensors);
    return o;
}

// Turns a sensor that the bus refuses, such as one on a port already taken, into a usage error
// with status 2. Other exceptions pass on to main and end with status 3.
void plug_all(vurosim::Testbed &bus, const Options &o)
{
    for (const vurosim::SensorSpec &spec : o.sensors) {
        try {
            bus.add(spec);
        } catch (const std::invalid_argument &e) {
            fprintf(stderr, "%s\n%s", e.what(), kUsage);
            exit(kUsageError);
        }
    }
}

std::string ports_text(libusb_device *dev)
{
    uint8_t ports[8];
    // The count is 0 for a root hub and negative on error; both come out as "-".
    const int n = libusb_get_port_numbers(dev, ports, sizeof ports);
    std::string s;
    for (int i = 0; i < n; i++)
        s += (i ? "." : "") + std::to_string(ports[i]);
    return n > 0 ? s : "-";
}

void print_device(libusb_device *dev)
{
    libusb_device_descriptor dd{};
    libusb_get_device_descriptor(dev, &dd);
    printf("Bus %03u Device %03u: ID %04x:%04x port %-8s", libusb_get_bus_number(dev),
           libusb_get_device_address(dev), dd.idVendor, dd.idProduct, ports_text(dev).c_str());
    if (dd.bDeviceClass == LIBUSB_CLASS_HUB) {
        printf(" hub\n");
        return;
    }
    libusb_config_descriptor *cfg = nullptr;
    // Index 0 is the first configuration. A sensor with a corrupt descriptor still gets its line,
    // and the listing goes on with the next device.
    if (libusb_get_config_descriptor(dev, 0, &cfg) != 0) {
        printf(" configuration unreadable\n");
        return;
    }
    for (int i = 0; i < cfg->bNumInterfaces; i++) {
        const libusb_interface_descriptor &alt = cfg->interface[i].altsetting[0];
        for (int e = 0; e < alt.bNumEndpoints; e++)
            printf(" if%d ep 0x%02x/%u", alt.bInterfaceNumber, alt.endpoint[e].bEndpointAddress,
                   alt.endpoint[e].wMaxPacketSize);
    }
    printf("\n");
    libusb_free_config_descriptor(cfg);
}

int list(const Options &o)
{
    vurosim::Testbed bus;
    // The bus is filled before libusb_init, because the context must be created after the emulated
    // bus exists.
    plug_all(bus, o);
    libusb_context *ctx = nullptr;
    if (libusb_init(&ctx) != 0) {
        fprintf(stderr, "vurosim: cannot initialise libusb\n");
        return 1;
    }
    libusb_device **devs = nullptr;
    const ssize_t n = libusb_get_device_list(ctx, &devs);
    for (ssize_t i = 0; i < n; i++)
        print_device(devs[i]);
    // The 1 also drops the reference held on each device, which must happen before the context
    // goes away.
    libusb_free_device_list(devs, 1);
    libusb_exit(ctx);
    return 0;
}

// Keeps a finger ready for each arming of `s`: one press is queued, and a new
// one each time a frame has been delivered, `limit` presses in all (-1: no end).
void keep_pressing(vurosim::Sensor &s, long limit, int delay_ms, const std::atomic<bool> &stop)
{
    long queued = 0;
    uint64_t delivered = 0;
    while (!stop && (limit < 0 || queued < limit)) {
        // The wait below can time out with the press still unused; without this test each round of
        // 200 ms would add another press.
        if (s.presses_pending() == 0) {
            s.press(std::chrono::milliseconds(delay_ms));
            queued++;
        }
        // Sleeps until the press is used (or a moment passes, to see `stop`).
        s.wait_for([&](const vurosim::Counters &c) { return c.frames_delivered > delivered; },
                   std::chrono::milliseconds(200));
        // Taken afresh each round, so the next wait looks for a frame beyond those already
        // counted.
        delivered = s.counters().frames_delivered;
    }
}

void report(const std::vector<vurosim::Sensor *> &sensors)
{
    for (const vurosim::Sensor *s : sensors) {
        const vurosim::Counters c = s->counters();
        fprintf(stderr,
                "vurosim: %04x at %s: %llu OUT transfers, %llu id requests, %llu armings, "
                "%llu frames delivered\n",
                s->pid(), s->sysname().c_str(), static_cast<unsigned long long>(c.out_transfers),
                static_cast<unsigned long long>(c.id_requests),
                static_cast<unsigned long long>(c.arms),
                static_cast<unsigned long long>(c.frames_delivered));
    }
}

int run(const Options &o)
{
    vurosim::Testbed bus;
    plug_all(bus, o);
    const std::vector<vurosim::Sensor *> sensors = bus.sensors();
    // Set before the fork, so that the child's first identification request already meets the
    // chosen behaviour.
    for (vurosim::Sensor *s : sensors)
        s->set_silent_id(o.silent_id);
    std::atomic<bool> stop{false};
    std::vector<std::thread> fingers;
    for (vurosim::Sensor *s : sensors)
        fingers.emplace_back(keep_pressing, std::ref(*s), o.presses, o.press_delay_ms,
                             std::cref(stop));
    // The child inherits LD_PRELOAD and $UMOCKDEV_DIR, so its libusb finds
    // the emulated bus and talks to the sensors of this process.
    const pid_t child = fork();
    // execvp needs a null-terminated array, hence the copy of the const list. It returns only on
    // failure; _exit then leaves without running the exit handlers or flushing the streams
    // inherited from the parent.
    if (child == 0) {
        std::vector<char *> args = o.command;
        args.push_back(nullptr);
        execvp(args[0], args.data());
        fprintf(stderr, "vurosim: cannot run %s: %s\n", args[0], strerror(errno));
        _exit(127);
    }
    int status = 0;
    // A signal can interrupt the wait while the child still runs, so EINTR tries again. If fork
    // failed, nothing is waited for.
    while (child > 0 && waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // The threads hold references to the sensors and to stop, so they are joined before this
    // function returns and destroys both. Each notices the flag after at most about 200 ms of
    // waiting.
    stop = true;
    for (std::thread &t : fingers)
        t.join();
    report(sensors);
    if (child < 0) {
        perror("vurosim: fork");
        return 1;
    }
    // Passes on the child's result the way shells do: a child killed by SIGTERM (15) gives 143.
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

int vurosim_main(int argc, char **argv)
{
    if (argc < 2 || strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0) {
        fputs(kUsage, argc < 2 ? stderr : stdout);
        return argc < 2 ? kUsageError : 0;
    }
    const std::string cmd = argv[1];
    if (cmd == "impressions") {
#ifdef VUROSIM_WITH_IMPRESSIONS
        // Shifts the arguments by one, so the subcommand's name becomes argv[0] there. This path
        // needs neither the bus nor the preload.
        return vurosim_impressions_main(argc - 1, argv + 1);
#else
        fprintf(stderr, "vurosim: built without finger impressions\n");
        return 1;
#endif
    }
    if (cmd != "list" && cmd != "run")
        usage_error("unknown command " + cmd);
    const Options o = parse(argc, argv, cmd == "run");
    // Parsing comes first so that a bad command line is reported before any restart. The restarted
    // program gets the same argv and parses it again.
    vurosim::reexec_with_preload(argv);
    return cmd == "list" ? list(o) : run(o);
}

} // namespace

/* Whatever a command throws ends the program here: one line, exit 3. */
int main(int argc, char **argv)
{
    try {
        return vurosim_main(argc, argv);
    } catch (const std::exception &e) {
        /* The simulator's own errors already name it. */
        const bool named = strncmp(e.what(), "vurosim:", 8) == 0;
        fprintf(stderr, "%s%s\n", named ? "" : "vurosim: ", e.what());
    } catch (...) {
        fprintf(stderr, "vurosim: unexpected error\n");
    }
    return kFatalError;
}
