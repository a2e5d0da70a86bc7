/*
 * Runs the driver module against a simulated sensor and logs what it reports. The setters at the
 * end stand in front of the host's: each one passes through record(), which may hold it back and
 * then logs it, and goes on to the host's own function. Session builds the simulated bus, loads
 * and opens the device, and runs operations on threads of their own while the test steers the
 * sensor and reads the log. Since setters can be called from those threads, the log and the hold
 * flag each have a mutex.
 */
#include "e2e_session.h"

#include <dlfcn.h>
#include <glib.h>
#include <stdlib.h>
#include <string.h>

#include <libusb.h>

#include <condition_variable>
#include <thread>

#include <vuroprints/prints.h>

#include "community_ops.h"

namespace e2e
{
namespace
{

// Guards both the log and the recording flag.
std::mutex g_mutex;
std::vector<SetterCall> g_calls;
bool g_recording = false;

// RTLD_NEXT skips the program's own definition and finds the following one, the function the
// wrapper must forward to. Without it no call could be passed on, so the process aborts.
template <typename Fn> Fn host_setter(const char *name)
{
    void *fn = dlsym(RTLD_NEXT, name);
    if (!fn)
        abort();
    return reinterpret_cast<Fn>(fn);
}

// Separate from the log's mutex, so that a test can still read the log while a setter is held.
std::mutex g_hold_mutex;
std::condition_variable g_hold_cv;
bool g_hold = false;

// Waits first, then reads the prompt and logs, so a held call shows up in the log after its
// release. The text is copied because it lives in a device field that can change later.
void record(const char *setter, bio_dev *dev, int value)
{
    {
        std::unique_lock<std::mutex> lock(g_hold_mutex);
        g_hold_cv.wait(lock, [] { return !g_hold; });
    }
    std::string text;
    if (value == COMMUNITY_ENROLL_EXTRA && dev && dev->dev_priv)
        text = static_cast<community_fpdev *>(dev->dev_priv)->extra_info;
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_recording)
        g_calls.push_back({setter, value, text});
}

} // namespace

std::ostream &operator<<(std::ostream &os, const SetterCall &c)
{
    return os << c.setter << "(" << c.value << ")";
}

// Returns a copy, which the caller can walk while an operation thread adds more.
std::vector<SetterCall> calls()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_calls;
}

// Also switches recording on; until the first call of this, setters pass through unlogged.
void clear_calls()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_calls.clear();
    g_recording = true;
}

void hold_setters(bool hold)
{
    {
        std::lock_guard<std::mutex> lock(g_hold_mutex);
        g_hold = hold;
    }
    g_hold_cv.notify_all();
}

std::vector<std::string> prompts()
{
    std::vector<std::string> texts;
    for (const SetterCall &c : calls())
        if (c.setter == "bio_set_notify_abs_mid" && c.value == COMMUNITY_ENROLL_EXTRA)
            texts.push_back(c.text);
    return texts;
}

std::vector<SetterCall> calls_after(const std::string &setter, int value)
{
    std::vector<SetterCall> all = calls();
    // Searches backwards for the latest match. For the values 1, 2, 1, 3 of one setter, asking for
    // 1 returns the last two calls. The test before the decrement stops the unsigned index at 0,
    // also for an empty log.
    for (size_t i = all.size(); i-- > 0;)
        if (all[i].setter == setter && all[i].value == value)
            return std::vector<SetterCall>(all.begin() + i, all.end());
    return {};
}

void Session::start(uint16_t model)
{
    pid = model;
    /* The module's libusb must outlive the module: its event thread keeps running. */
    (void)libusb_get_version();
    if (getenv("E2E_VERBOSE")) {
        /* Driver debug level 7 (the module reads the file once, at load). */
        FILE *f = fopen("/var/log/vuro-driver.conf", "w");
        if (f) {
            fputs("7 0\n", f);
            fclose(f);
        }
        bio_set_print_level(BIO_PRINT_LEVEL_DEBUG);
    }
    // The simulated sensor has to be on the bus before discovery below, which expects to find
    // exactly one device.
    bed = std::make_unique<vurosim::Testbed>();
    vurosim::SensorSpec spec;
    spec.pid = model;
    spec.packet_size = vurosim::model_packet_size(model);
    sensor = &bed->add(spec);

    GKeyFile *conf = g_key_file_new();
    g_key_file_set_boolean(conf, "vuro2549", "Enable", TRUE);
    g_key_file_set_string(conf, "vuro2549", "Driver", VURO_MODULE_PATH);
    bio_host_set_config(conf);
    g_key_file_unref(conf);
    bio_host_set_db_path("/var/lib/biometric-auth/e2e.db");
    char err[512] = "";
    dev = bio_host_load_device("vuro2549", err, sizeof err);
    // On failure this leaves start() with dev null, which TearDown() allows for.
    ASSERT_NE(dev, nullptr) << err;
    ASSERT_EQ(0, bio_ops_driver_init(dev));
    ASSERT_EQ(1, bio_ops_discover(dev));
    ASSERT_EQ(0, bio_ops_open(dev));
    // Drops nothing a test needs: it starts the log after the setup, so that it holds the test's
    // own operations.
    clear_calls();
}

// The device is closed and its module unloaded while the simulated bus still exists. The sensor
// pointer refers into the bed and must not be used after the reset.
void Session::TearDown()
{
    if (dev) {
        bio_ops_close(dev);
        bio_host_unload_device(dev);
        dev = nullptr;
    }
    bed.reset();
}

void Session::press(int finger, int count, bool enroll_kind, ms delay)
{
    for (int i = 0; i < count; i++) {
        vurosim::Press p;
        p.delay = delay;
        // The running number goes on across calls, so each press of a test asks for a frame with a
        // number of its own.
        p.frame = vuroprints::make_frame(pid, finger, presses_made_++,
                                         enroll_kind ? vuroprints::PressKind::Enroll
                                                     : vuroprints::PressKind::Probe);
        sensor->press(p);
    }
}

std::future<int> Session::enroll(int uid, int idx, const std::string &name)
{
    // The name is captured by value and outlives the caller's string. A future from std::async
    // waits in its destructor, so dropping it blocks until the operation ends.
    return std::async(std::launch::async, [this, uid, idx, name] {
        return bio_ops_enroll(dev, uid, idx, name.c_str());
    });
}

std::future<int> Session::verify(int uid, int idx)
{
    return std::async(std::launch::async,
                      [this, uid, idx] { return bio_ops_verify(dev, uid, idx); });
}

std::future<int> Session::identify(int uid)
{
    return std::async(std::launch::async,
                      [this, uid] { return bio_ops_identify(dev, uid, 0, -1); });
}

std::future<int> Session::verify_inside_a_read(std::chrono::microseconds packet_delay)
{
    sensor->set_packet_delay(packet_delay);
    press(kFingerA, 1, false, ms(0));
    // Read before the verify starts, so none of its packets is missed. With 120 packets so far,
    // the wait ends at 124.
    uint64_t packets = sensor->counters().in_packets;
    std::future<int> op = verify(kUid, 1);
    EXPECT_TRUE(sensor->wait_for(
        [packets](const vurosim::Counters &c) { return c.in_packets >= packets + 4; }, ms(5000)));
    return op;
}

bool Session::wait_armed(uint64_t more, ms timeout)
{
    // Counts from the moment of this call: with 2 arms so far and 3 more wanted, it waits for 5.
    // Arming that happened before the call does not count.
    uint64_t target = sensor->counters().arms + more;
    return sensor->wait_for([target](const vurosim::Counters &c) { return c.arms >= target; },
                            timeout);
}

// Polls every 2 ms, so a status that lasts for less may go unseen.
bool Session::wait_status(int status, ms timeout)
{
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (bio_get_dev_status(dev) == status)
            return true;
        std::this_thread::sleep_for(ms(2));
    }
    return false;
}

bool Session::enroll_finger(int finger, int idx, const std::string &name)
{
    press(finger, kEnrollPresses, true);
    // get() blocks until the operation has ended, so the result read after it is final. Both the
    // return value and the result code must report success.
    bool ok = enroll(kUid, idx, name).get() == 0 && bio_get_ops_result(dev) == OPS_ENROLL_SUCCESS;
    // Presses are queued in surplus; those left over would otherwise feed the next operation.
    sensor->clear_presses();
    return ok;
}

// For user 1000, index 2 and name "next" the file is FingerPrintMinutiae_1000_2_next.Data. The
// directory carries the driver's name and is the same for every sensor model.
std::string Session::template_path(int uid, int idx, const std::string &name) const
{
    return "/var/lib/biometric-auth/" + std::to_string(uid) + "/vuro2549/FingerPrintMinutiae_" +
           std::to_string(uid) + "_" + std::to_string(idx) + "_" + name + ".Data";
}

int Session::records(int uid)
{
    sqlite3 *db = bio_sto_connect_db();
    feature_info *list = bio_sto_get_feature_info(db, uid, 0, "vuro2549", 0, -1);
    int n = 0;
    for (feature_info *f = list; f; f = f->next)
        n++;
    bio_sto_free_feature_info_list(list);
    bio_sto_disconnect_db(db);
    return n;
}

void *Session::module_symbol(const char *name)
{
    return dlsym(dev->plugin_handle, name);
}

int Session::device_open()
{
    // Gives -1 when the loaded module has no such symbol.
    auto fn = reinterpret_cast<int (*)()>(module_symbol("isdevOpened"));
    return fn ? fn() : -1;
}

} // namespace e2e

using SetterFn = void (*)(bio_dev *, int);

extern "C" {

// Logging comes before forwarding, so a held setter has no effect on the device until released.
// The host's function is looked up at the first call and kept; the C linkage around this makes the
// exported name equal the looked-up one.
#define E2E_RECORDING_SETTER(name)                                                                 \
    void name(bio_dev *dev, int value)                                                             \
    {                                                                                              \
        static SetterFn host = e2e::host_setter<SetterFn>(#name);                                  \
        e2e::record(#name, dev, value);                                                            \
        host(dev, value);                                                                          \
    }

E2E_RECORDING_SETTER(bio_set_dev_status)
E2E_RECORDING_SETTER(bio_set_ops_result)
E2E_RECORDING_SETTER(bio_set_ops_abs_result)
E2E_RECORDING_SETTER(bio_set_notify_mid)
E2E_RECORDING_SETTER(bio_set_notify_abs_mid)

} // extern "C"
