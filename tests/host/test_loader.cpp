// The module loader: a module that loads and configures its record, and the
// ways loading fails (missing file, a file that is no library, a library
// without ops_configure, no Driver configured, a refusing ops_configure).
#include <dlfcn.h>
#include <stdlib.h>

#include <string>

#include <gtest/gtest.h>

#include "biometric_host.h"
#include "host_test_util.h"

namespace
{

// Loads driver modules into the test process and checks either the returned record or the error
// text. SetUp writes and loads a configuration first, because bio_host_load_device looks up the
// module path there, while load passes a path directly. The environment variable FAKE_CONFIGURE_RC
// makes the fake driver refuse its configuration. It belongs to the whole process, so TearDown
// removes it before later tests load the module again.
class Loader : public TempDirTest
{
  protected:
    void SetUp() override
    {
        TempDirTest::SetUp();
        // The nodriver group exists but has no Driver key, so a missing key can be tested apart
        // from a missing group.
        std::string conf = write_file("host.conf", std::string("[vuro2549]\nEnable=true\nDriver=") +
                                                       FAKE_DRIVER + "\n[nodriver]\nEnable=true\n");
        char err[256];
        ASSERT_EQ(bio_host_load_config(conf.c_str(), err, sizeof(err)), 0) << err;
    }
    void TearDown() override
    {
        unsetenv("FAKE_CONFIGURE_RC");
        bio_host_set_config(nullptr);
        TempDirTest::TearDown();
    }
    /* Loads `module`; returns the record or null with the message in err_. */
    bio_dev *load(const std::string &module)
    {
        // Cleared first, so that a message from an earlier failure is not taken for one from this
        // load.
        err_[0] = '\0';
        return bio_host_load_module(module.c_str(), "vuro2549", err_, sizeof(err_));
    }

    char err_[512];
};

TEST_F(Loader, LoadsAModuleAndLetsItConfigureTheRecord)
{
    bio_dev *dev = load(FAKE_DRIVER);
    ASSERT_NE(dev, nullptr) << err_;
    EXPECT_STREQ(dev->device_name, "vuro2549");
    EXPECT_STREQ(dev->full_name, "Fake sensor");
    EXPECT_EQ(dev->enable, 1);
    EXPECT_NE(dev->plugin_handle, nullptr);
    EXPECT_NE(dev->bio_priv, nullptr);
    EXPECT_EQ(bio_ops_discover(dev), 0);
    bio_set_notify_abs_mid(dev, 1105);
    EXPECT_STREQ(bio_get_notify_mid_mesg(dev), "fake prompt");

    // The second record comes from the same module by way of the configured path. Both are loaded
    // at once, so their driver ids must differ.
    bio_dev *second = bio_host_load_device("vuro2549", err_, sizeof(err_));
    ASSERT_NE(second, nullptr) << err_;
    EXPECT_NE(second->driver_id, dev->driver_id);

    // Keep the module mapped to read how often its free ran.
    void *self = dlopen(FAKE_DRIVER, RTLD_NOW | RTLD_NOLOAD);
    // RTLD_NOLOAD gives a handle only for a library that is already loaded, and this extra
    // reference keeps the counter readable after both records are unloaded.
    ASSERT_NE(self, nullptr);
    int *free_calls = static_cast<int *>(dlsym(self, "fake_free_calls"));
    ASSERT_NE(free_calls, nullptr);
    // Earlier tests in the same process may have raised the counter, so only the increase of two
    // is checked.
    int before = *free_calls;
    bio_host_unload_device(dev);
    bio_host_unload_device(second);
    EXPECT_EQ(*free_calls, before + 2);
    dlclose(self);
}

TEST_F(Loader, FailuresSayWhatIsWrong)
{
    std::string text = write_file("text.so", "this is not a shared library\n");
    const struct {
        std::string module;
        std::string message;
    } cases[] = {
        {path("missing.so"), "The driver module " + path("missing.so") + " does not exist"},
        {text, "Cannot load the driver module " + text + ": "},
        {dir_, "Cannot load the driver module " + dir_ + ": "},
        {NO_ENTRY_MODULE, std::string(NO_ENTRY_MODULE) +
                              " is not a driver module: it has no ops_configure function"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(load(c.module), nullptr) << c.module;
        // Only the start is compared, because the system's own reason follows the colon in some of
        // these messages.
        EXPECT_EQ(std::string(err_).substr(0, c.message.size()), c.message);
    }
}

TEST_F(Loader, DeviceWithoutDriverOrWithARefusingModule)
{
    EXPECT_EQ(bio_host_load_device("nodriver", err_, sizeof(err_)), nullptr);
    EXPECT_STREQ(err_, "No driver module is configured for device nodriver (key Driver in group "
                       "[nodriver])");
    EXPECT_EQ(bio_host_load_device("absent", err_, sizeof(err_)), nullptr);

    // The module runs in this process and sees the variable. The code -4 must reappear in the
    // message.
    setenv("FAKE_CONFIGURE_RC", "-4", 1);
    EXPECT_EQ(load(FAKE_DRIVER), nullptr);
    EXPECT_NE(std::string(err_).find("could not configure device vuro2549 (code -4)"),
              std::string::npos)
        << err_;
}

} // namespace
