/*
 * The host's open operation, run the way a host runs it: libbiohost loads
 * vurosfm03.so and calls the open slot through bio_ops_open.
 *
 * The order of the module's status, result and notification calls matters,
 * so this program puts a recording layer in front of the host's setters: it
 * exports its own bio_set_* (the module's references bind to the program's
 * definitions first), records each call and hands it on to libbiohost.
 */
#include <dlfcn.h>
#include <glib.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <vurosim/usbsim.h>

#include "biometric_host.h"

namespace
{

// One recorded setter call. Equality and printing let a test compare whole sequences at once, so a
// missing, extra or reordered call fails and the message shows both lists.
struct SetterCall {
    std::string setter;
    int value;
    bool operator==(const SetterCall &o) const { return setter == o.setter && value == o.value; }
};

// It has to stay in the namespace of SetterCall, where the test framework finds it by
// argument-dependent lookup.
std::ostream &operator<<(std::ostream &os, const SetterCall &c)
{
    return os << c.setter << "(" << c.value << ")";
}

std::vector<SetterCall> g_calls;
bool g_recording = false;

// RTLD_NEXT starts the search after this program, so it finds the host's definition. A lookup from
// the start would return the recording wrapper itself, which would then call itself without end. A
// missing setter aborts here instead of being called through a null pointer.
template <typename Fn> Fn HostSetter(const char *name)
{
    void *fn = dlsym(RTLD_NEXT, name);
    if (fn == nullptr)
        abort();
    return reinterpret_cast<Fn>(fn);
}

// Calls made while the flag is off, such as during loading or discovery, still reach the host but
// leave no entry.
void Record(const char *setter, int value)
{
    if (g_recording)
        g_calls.push_back({setter, value});
}

} // namespace

using SetterFn = void (*)(bio_dev *, int);

extern "C" {

// C linkage keeps each name unmangled, so it matches both the module's reference and the string
// given to dlsym. The host's function is looked up once, on the first call. Recording comes before
// forwarding, so the list keeps the order in which the calls were made.
#define VURO_RECORDING_SETTER(name)                                                                \
    void name(bio_dev *dev, int value)                                                             \
    {                                                                                              \
        static SetterFn host = HostSetter<SetterFn>(#name);                                        \
        Record(#name, value);                                                                      \
        host(dev, value);                                                                          \
    }

// Only the setters listed here are seen; a call to another one goes straight to the host and is
// absent from g_calls.
VURO_RECORDING_SETTER(bio_set_dev_status)
VURO_RECORDING_SETTER(bio_set_ops_result)
VURO_RECORDING_SETTER(bio_set_ops_abs_result)
VURO_RECORDING_SETTER(bio_set_notify_mid)
VURO_RECORDING_SETTER(bio_set_notify_abs_mid)

} // extern "C"

namespace
{

// The calls that each compared sequence starts with, whether the open succeeds or fails.
const std::vector<SetterCall> kResets = {
    {"bio_set_dev_status", DEVS_COMM_IDLE},
    {"bio_set_ops_result", OPS_COMM_SUCCESS},
    {"bio_set_notify_mid", NOTIFY_COMM_IDLE},
};

// Appends to a copy, so kResets stays unchanged. For the disabled record the result has four
// entries: the three resets and one status call.
std::vector<SetterCall> AfterResets(std::vector<SetterCall> rest)
{
    std::vector<SetterCall> all = kResets;
    all.insert(all.end(), rest.begin(), rest.end());
    return all;
}

// A test calls Load first, since Open and the two module functions depend on the device it sets.
// TearDown undoes it.
class HostOpen : public ::testing::Test
{
  protected:
    void Load(bool enabled)
    {
        GKeyFile *conf = g_key_file_new();
        g_key_file_set_boolean(conf, "vuro2549", "Enable", enabled);
        g_key_file_set_string(conf, "vuro2549", "Driver", VURO_MODULE_PATH);
        // The configuration has to be in place before the device is loaded, because the load takes
        // only the name "vuro2549", which is also the group that holds the settings.
        bio_host_set_config(conf);
        g_key_file_unref(conf);
        char err[512] = "";
        dev = bio_host_load_device("vuro2549", err, sizeof err);
        ASSERT_NE(dev, nullptr) << err;
        ASSERT_NE(dev->ops_open, nullptr) << "the module installs its open operation";
        // Looked up through the host's own plugin handle, so these functions report on the very
        // module instance that the host opens.
        isdevOpened = reinterpret_cast<int (*)()>(dlsym(dev->plugin_handle, "isdevOpened"));
        ssUsbClose = reinterpret_cast<int (*)(unsigned)>(dlsym(dev->plugin_handle, "ssUsbClose"));
        ASSERT_NE(isdevOpened, nullptr);
        ASSERT_NE(ssUsbClose, nullptr);
    }

    int Open()
    {
        // Cleared for each open, and the flag is set only around the host call, so g_calls holds
        // the calls of the latest open alone.
        g_calls.clear();
        g_recording = true;
        int rc = bio_ops_open(dev);
        g_recording = false;
        return rc;
    }

    void TearDown() override
    {
        // The device is still null when loading failed, and then there is nothing to close or
        // unload.
        if (dev == nullptr)
            return;
        // Closing comes before unloading because this pointer leads into the module's code, which
        // may be unmapped afterwards.
        ssUsbClose(1);
        bio_host_unload_device(dev);
    }

    vurosim::Testbed bed; /* before the module's first libusb_init */
    bio_dev *dev = nullptr;
    int (*isdevOpened)() = nullptr;
    int (*ssUsbClose)(unsigned) = nullptr;
};

TEST_F(HostOpen, DisabledRecordSetsDisableAndLeavesTheBusAlone)
{
    vurosim::SensorSpec want;
    // A sensor is attached on purpose: the failure must come from the disabled record and not from
    // an empty bus.
    vurosim::Sensor &s = bed.add(want);
    Load(false);
    ASSERT_EQ(dev->enable, 0);
    EXPECT_EQ(Open(), -1);
    EXPECT_EQ(g_calls, AfterResets({{"bio_set_dev_status", DEVS_COMM_DISABLE}}));
    EXPECT_EQ(bio_get_dev_status(dev), DEVS_COMM_DISABLE);
    // The last recorded result call is the reset to OPS_COMM_SUCCESS, so the getter reads as open
    // success although Open returned -1. The refusal shows in the return value and the device
    // status.
    EXPECT_EQ(bio_get_ops_result(dev), OPS_OPEN_SUCCESS) << "relative 0 inside the open is 100";
    EXPECT_EQ(isdevOpened(), 0);
    EXPECT_TRUE(s.out_log().empty());
    EXPECT_EQ(s.counters().in_urbs, 0u);
}

TEST_F(HostOpen, NoSensorSetsTheFourFailureCodesInOrder)
{
    Load(true);
    EXPECT_EQ(Open(), -1);
    // The result is set twice, first relative and then absolute. The absolute call comes last, so
    // OPS_OPEN_FAIL is what the getter returns below.
    EXPECT_EQ(g_calls, AfterResets({
                           {"bio_set_dev_status", DEVS_COMM_DISABLE},
                           {"bio_set_ops_result", OPS_COMM_ERROR},
                           {"bio_set_notify_abs_mid", NOTIFY_COMM_DISABLE},
                           {"bio_set_ops_abs_result", OPS_OPEN_FAIL},
                       }));
    EXPECT_EQ(bio_get_dev_status(dev), DEVS_COMM_DISABLE);
    EXPECT_EQ(bio_get_ops_result(dev), OPS_OPEN_FAIL);
    EXPECT_EQ(bio_get_notify_mid(dev), NOTIFY_COMM_DISABLE);
    EXPECT_EQ(isdevOpened(), 0) << "no handle is left open";
}

TEST_F(HostOpen, SuccessEndsIdleWithOpenSuccess)
{
    vurosim::SensorSpec want; /* 0x2549, the model in force without discovery */
    vurosim::Sensor &s = bed.add(want);
    Load(true);
    EXPECT_EQ(Open(), 0);
    // The status passes through DEVS_OPEN_DOING and is idle again before the result is set, so the
    // final status alone would not reveal the middle step.
    EXPECT_EQ(g_calls, AfterResets({
                           {"bio_set_dev_status", DEVS_OPEN_DOING},
                           {"bio_set_dev_status", DEVS_COMM_IDLE},
                           {"bio_set_ops_abs_result", OPS_OPEN_SUCCESS},
                       }));
    EXPECT_EQ(bio_get_dev_status(dev), DEVS_COMM_IDLE);
    EXPECT_EQ(bio_get_ops_result(dev), OPS_OPEN_SUCCESS);
    EXPECT_EQ(isdevOpened(), 1);
    // The get-id command is the only frame an open sends.
    ASSERT_EQ(s.out_log().size(), 1u);
    EXPECT_EQ(s.out_log()[0].data, vurosim::command_frame(vurosim::kOpGetId));
    EXPECT_EQ(s.counters().id_answers, 1u);
}

TEST_F(HostOpen, DiscoveredModelIsOpened)
{
    vurosim::SensorSpec want;
    want.pid = vurosim::kPid2547;
    want.packet_size = 512;
    vurosim::Sensor &s = bed.add(want);
    Load(true);
    // Discovery has to precede the open: the starting model is 0x2549, which would not match this
    // 0x2547 sensor. Its setter calls are not recorded.
    ASSERT_EQ(bio_ops_discover(dev), 1);
    EXPECT_EQ(Open(), 0);
    EXPECT_EQ(isdevOpened(), 1);
    EXPECT_EQ(s.counters().id_answers, 1u);
}

} // namespace
