/*
 * The module as the host sees it: vurosfm03.so loaded with dlopen through the
 * host library, its descriptor, the operation table, the private record, the
 * module's tables and globals, the lifecycle operations and the message
 * callbacks. Only the host library is linked; everything of the module is
 * reached through the loaded file.
 */
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <string.h>

#include "biometric_host.h"
#include "community_ops.h"
#include "foundation_support.h"
#include "vr2549.h"

using foundation::ReadFile;
using foundation::TempDir;
using foundation::WriteFile;

namespace
{

// Loads a driver module through the host and checks what comes back. The fixture writes a key
// file, sets a configuration and asks for the device; its tests then compare the resulting bio_dev
// with symbols looked up by name in the same loaded library. Module globals are read and written
// through those looked-up pointers, so a test can preset one, call an operation through its slot
// and see what the call left behind. The configuration has to be in place before the load, and
// pointers into the module are good only until the unload. The last test loads the module itself,
// because it needs a disabled entry without a key.
const char kDevice[] = "vuro2549";
// The newline belongs to the key: PrivateRecord expects all 27 characters back, so a module that
// trimmed the line end would fail there.
const std::string kKeyText = "module-test-key-0123456789\n";

// The fixture owns dev_ and releases it in TearDown. handle_ is only borrowed from
// dev_->plugin_handle and must not be closed separately.
class LoadedModule : public testing::Test
{
  protected:
    // A failed ASSERT here makes gtest skip the test body but still run TearDown, which is why
    // dev_ starts as null and is tested there.
    void SetUp() override
    {
        // Written before the load, since the private record already holds the key text when the
        // load returns.
        WriteFile(tmp_ / "vuro2549.key", kKeyText);
        GKeyFile *conf = g_key_file_new();
        g_key_file_set_boolean(conf, kDevice, "Enable", TRUE);
        // bio_host_load_device gets only the device name, so the path of the library has to come
        // from this entry.
        g_key_file_set_string(conf, kDevice, "Driver", VURO_MODULE_PATH);
        g_key_file_set_string(conf, kDevice, "AESKey", (tmp_ / "vuro2549.key").c_str());
        bio_host_set_config(conf);
        g_key_file_unref(conf);

        // Zeroed so that the failure message below prints as a valid, possibly empty, string.
        char err[512] = {0};
        dev_ = bio_host_load_device(kDevice, err, sizeof(err));
        ASSERT_NE(dev_, nullptr) << err;
        handle_ = dev_->plugin_handle;
        ASSERT_NE(handle_, nullptr);
    }
    void TearDown() override
    {
        if (dev_ != nullptr)
            bio_host_unload_device(dev_);
    }

    // dlsym gives the address of the variable, so T is the variable's own type: "m_fileName" is a
    // const char * and comes back as const char **. The cast is unchecked and an unknown name
    // gives null, so T must match the module's declaration.
    template <typename T> T *Symbol(const char *name)
    {
        return reinterpret_cast<T *>(dlsym(handle_, name));
    }
    // Null for a name the library does not export; OperationTable relies on this for the optional
    // slots.
    void *Function(const char *name) { return dlsym(handle_, name); }
    // Turns a typed function pointer into void * so that slots of different signatures can be
    // compared with dlsym results.
    template <typename T> void *Slot(T slot) { return reinterpret_cast<void *>(slot); }

    TempDir tmp_;
    bio_dev *dev_ = nullptr;
    void *handle_ = nullptr;
};

TEST_F(LoadedModule, Descriptor)
{
    EXPECT_GT(dev_->driver_id, 0);
    EXPECT_STREQ(dev_->device_name, "vuro2549");
    EXPECT_STREQ(dev_->full_name, "vuro2549");
    EXPECT_EQ(dev_->drv_api_version.major, 0);
    EXPECT_EQ(dev_->drv_api_version.minor, 10);
    EXPECT_EQ(dev_->drv_api_version.function, 2);
    EXPECT_EQ(dev_->bioinfo.biotype, BioT_FingerPrint);
    EXPECT_EQ(dev_->bioinfo.stotype, StoT_OS);
    EXPECT_EQ(dev_->bioinfo.eigtype, EigT_Eigenvalue);
    EXPECT_EQ(dev_->bioinfo.vertype, VerT_Software);
    EXPECT_EQ(dev_->bioinfo.idtype, IdT_Software);
    EXPECT_EQ(dev_->bioinfo.bustype, BusT_USB);
    EXPECT_EQ(dev_->usb_info.driver_data, 0u);
    EXPECT_EQ(dev_->enable, 1);
    EXPECT_EQ(bio_get_dev_status(dev_), 0);
    EXPECT_EQ(bio_get_ops_result(dev_), 0);
    EXPECT_EQ(bio_get_notify_mid(dev_), 0);

    const usb_id *ids = dev_->usb_info.id_table;
    ASSERT_NE(ids, nullptr);
    // Compares addresses, not contents: the descriptor has to point at the module's exported table
    // itself.
    EXPECT_EQ(ids, Symbol<const usb_id>("vuro_usb_device_id_table"));
    const unsigned short products[] = {0x2547, 0x2548, 0x2549};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(ids[i].idVendor, 0x2541) << i;
        EXPECT_EQ(ids[i].idProduct, products[i]) << i;
        EXPECT_STREQ(ids[i].description, "vuro2549") << i;
    }
    // The fourth row is the terminator that ends the table after its three products.
    EXPECT_EQ(ids[3].idVendor, 0);
    EXPECT_EQ(ids[3].idProduct, 0);
    EXPECT_EQ(ids[3].description, nullptr);
}

TEST_F(LoadedModule, OperationTable)
{
    EXPECT_EQ(Slot(dev_->ops_configure), Function("ops_configure"));
    // Needed beside the comparison above, which would also pass if slot and symbol were both null.
    ASSERT_NE(Function("ops_configure"), nullptr);

    /* Slots of this unit and of the message callbacks: always installed. */
    const std::pair<void *, const char *> own[] = {
        {Slot(dev_->ops_driver_init), "vuro_ops_driver_init"},
        {Slot(dev_->ops_free), "vuro_ops_free"},
        {Slot(dev_->ops_discover), "vuro_ops_discover"},
        {Slot(dev_->ops_attach), "vuro_ops_attach"},
        {Slot(dev_->ops_detach), "vuro_ops_detach"},
        {Slot(dev_->ops_get_dev_status_mesg), "community_ops_get_dev_status_mesg"},
        {Slot(dev_->ops_get_ops_result_mesg), "community_ops_get_ops_result_mesg"},
        {Slot(dev_->ops_get_notify_mid_mesg), "community_ops_get_notify_mid_mesg"},
    };
    for (const auto &slot : own) {
        ASSERT_NE(Function(slot.second), nullptr) << slot.second;
        EXPECT_EQ(slot.first, Function(slot.second)) << slot.second;
    }

    /* Slots of the other units: the module's function when the module has one, else empty. */
    const std::pair<void *, const char *> others[] = {
        {Slot(dev_->ops_open), "vuro_ops_open"},
        {Slot(dev_->ops_close), "vuro_ops_close"},
        {Slot(dev_->ops_enroll), "vuro_ops_enroll"},
        {Slot(dev_->ops_verify), "vuro_ops_verify"},
        {Slot(dev_->ops_identify), "vuro_ops_identify"},
        {Slot(dev_->ops_search), "vuro_ops_search"},
        {Slot(dev_->ops_clean), "vuro_ops_clean"},
        {Slot(dev_->ops_stop_by_user), "vuro_ops_stop_by_user"},
    };
    // No null check here, unlike the loop above: a missing function and an empty slot compare
    // equal as null.
    for (const auto &slot : others)
        EXPECT_EQ(slot.first, Function(slot.second)) << slot.second;

    EXPECT_EQ(dev_->ops_capture, nullptr);
    EXPECT_EQ(dev_->ops_get_feature_list, nullptr);
    EXPECT_EQ(dev_->ops_feature_rename, nullptr);
    EXPECT_EQ(dev_->ops_status_changed_callback, nullptr); /* as the host left it */
}

TEST_F(LoadedModule, PrivateRecord)
{
    auto *priv = static_cast<community_fpdev *>(dev_->dev_priv);
    ASSERT_NE(priv, nullptr);
    EXPECT_EQ(priv->dev, nullptr);
    EXPECT_EQ(priv->community_driver_id, 22);
    EXPECT_EQ(priv->ops_timeout_ms, 30000);
    EXPECT_EQ(priv->ops_result, 0);
    EXPECT_FALSE(priv->ops_done);
    EXPECT_FALSE(priv->ops_stopped);
    EXPECT_EQ(priv->enroll_times, 0);
    EXPECT_EQ(priv->sample_times, 0);
    EXPECT_EQ(priv->enrolled_print, nullptr);
    // Must stop the test on null, because building a std::string from a null pointer is undefined.
    ASSERT_NE(priv->aes_key, nullptr);
    EXPECT_EQ(std::string(priv->aes_key), kKeyText);
    // Covers the whole buffer, not just its first byte; ASSERT ends at the first non-zero byte
    // instead of reporting each one.
    for (char c : priv->extra_info)
        ASSERT_EQ(c, '\0');
}

TEST_F(LoadedModule, ModelTableAndInitialGlobals)
{
    const T_VP *vp = Symbol<const T_VP>("m_vp");
    ASSERT_NE(vp, nullptr);
    // Row order matters, since the rows are compared index by index.
    const T_VP expected[] = {
        {1, 0x2549, 9856, 28000, "vuro2549"},
        {1, 0x2547, 13824, 28000, "vuro2549"},
        {1, 0x2548, 8024, 28000, "vuro2549"},
    };
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(vp[i].vendor, expected[i].vendor) << i;
        EXPECT_EQ(vp[i].pid, expected[i].pid) << i;
        EXPECT_EQ(vp[i].imgSize, expected[i].imgSize) << i;
        EXPECT_EQ(vp[i].tempSize, expected[i].tempSize) << i;
        EXPECT_STREQ(vp[i].file, expected[i].file) << i;
    }
    // Before any operation runs, the globals hold the values of row 0: 0x2549, 9856, 28000 and its
    // file name.
    EXPECT_EQ(*Symbol<int>("m_dev_type"), 0x2549);
    EXPECT_EQ(*Symbol<int>("m_imgSize"), 9856);
    EXPECT_EQ(*Symbol<int>("m_fileLen"), 28000);
    EXPECT_STREQ(*Symbol<const char *>("m_fileName"), "vuro2549");
    EXPECT_EQ(*Symbol<volatile sig_atomic_t>("g_usb_dev_plug_out"), 0);
    EXPECT_EQ(*Symbol<int>("m_usr_state"), 0);
}

TEST_F(LoadedModule, LifecycleRecordsTheEntryPoint)
{
    int *usr_state = Symbol<int>("m_usr_state");
    ASSERT_NE(usr_state, nullptr);
    volatile sig_atomic_t *plug_out = Symbol<volatile sig_atomic_t>("g_usb_dev_plug_out");

    *usr_state = 4;
    // The state was preset to 4, so reading 0 afterwards proves that the call wrote it.
    EXPECT_EQ(dev_->ops_driver_init(dev_), 0);
    EXPECT_EQ(*usr_state, 0);

    /* attach and detach only log: the sensor-absent flag stays as it is. */
    for (sig_atomic_t flag : {0, 1}) {
        *plug_out = flag;
        *usr_state = 3;
        // The state is set to 3 before both calls, because a 0 left by the previous one would hide
        // a call that records nothing. Running with the flag at 0 and at 1 catches a call that
        // forces it to either value.
        dev_->ops_attach(dev_);
        EXPECT_EQ(*usr_state, 0);
        *usr_state = 3;
        dev_->ops_detach(dev_);
        EXPECT_EQ(*usr_state, 0);
        EXPECT_EQ(*plug_out, flag);
    }
    *plug_out = 0;

    /* No configuration file in the private /var/log: level 4, so warnings reach the module log. */
    std::string log = ReadFile("/var/log/vuro_fprint.log");
    EXPECT_NE(log.find("  [ WARN] vuro_ops_driver_init version: 1.3.0.10, "), std::string::npos)
        << log;
    EXPECT_NE(log.find("  [ WARN] usb device plug in \n"), std::string::npos) << log;
    EXPECT_NE(log.find("  [ WARN] usb device plug out \n"), std::string::npos) << log;
}

TEST_F(LoadedModule, FreeReleasesThePrivateRecordOnce)
{
    int *usr_state = Symbol<int>("m_usr_state");
    // TearDown still unloads this device afterwards, so the unload has to cope with a null
    // dev_priv.
    dev_->ops_free(dev_);
    EXPECT_EQ(dev_->dev_priv, nullptr);
    EXPECT_EQ(*usr_state, 11);

    /* A second free finds no private record and does nothing. */
    *usr_state = 2;
    // The state stays 2 rather than becoming 11, so the null check comes before the state is
    // recorded.
    dev_->ops_free(dev_);
    EXPECT_EQ(dev_->dev_priv, nullptr);
    EXPECT_EQ(*usr_state, 2);

    /* With the record gone, the text of 1106 is none instead of a dangling read. */
    bio_set_notify_abs_mid(dev_, COMMUNITY_ENROLL_EXTRA);
    EXPECT_EQ(dev_->ops_get_notify_mid_mesg(dev_), nullptr);
}

struct PromptCase {
    int mid;
    const char *text; /* null: no text */
};

// Includes ids just outside the range with texts (999, 1107) and the gaps within it. 1106 is left
// out because its text comes from the private record and has its own tests.
const PromptCase kPrompts[] = {
    {999, nullptr},
    {1000, nullptr},
    {1001, "Sample complete"},
    {1002, "Enrollment failed due to incomprehensible data. (Please use the same finger at "
           "different sampling stages of the same enroll)"},
    {1003, nullptr},
    {1004, nullptr},
    {1100, "Please place your finger again because of poor quality of the sample or other "
           "scanning problems"},
    {1101, "Your swipe was too short, please place your finger again."},
    {1102, "Didn't catch that, please center your finger on the sensor and try again."},
    {1103, "Because of the scanning image quality or finger pressure problem, the sampling "
           "failed, please remove the finger and retry"},
    {1104, "Unable to generate feature data, enroll failure"},
    {1105, "Sample start, please press and lift your finger (Some devices need to swipe your "
           "finger)"},
    {1107, nullptr},
    {300, nullptr},
};

TEST_F(LoadedModule, NotificationTexts)
{
    for (const PromptCase &c : kPrompts) {
        bio_set_notify_abs_mid(dev_, c.mid);
        // Called through the slot, so the answer is the module's own, without the host's getter in
        // between.
        const char *text = dev_->ops_get_notify_mid_mesg(dev_);
        if (c.text == nullptr) {
            EXPECT_EQ(text, nullptr) << c.mid;
        } else {
            EXPECT_STREQ(text, c.text) << c.mid;
        }
    }
}

/* 1106 shows the record's extra_info itself, untranslated, also when empty. */
TEST_F(LoadedModule, ExtraInfoNotification)
{
    auto *priv = static_cast<community_fpdev *>(dev_->dev_priv);
    bio_set_notify_abs_mid(dev_, COMMUNITY_ENROLL_EXTRA);
    // Pointer equality: the callback must return the buffer itself, not a copy.
    EXPECT_EQ(dev_->ops_get_notify_mid_mesg(dev_), priv->extra_info);
    EXPECT_STREQ(dev_->ops_get_notify_mid_mesg(dev_), "");
    // This is also the text of 1001, a message that can be translated; getting the same buffer
    // back shows that no lookup took place.
    strcpy(priv->extra_info, "Sample complete");
    EXPECT_EQ(dev_->ops_get_notify_mid_mesg(dev_), priv->extra_info);
    // The host's getter has to pass the module's text on.
    EXPECT_STREQ(bio_get_notify_mid_mesg(dev_), "Sample complete");
}

TEST_F(LoadedModule, StatusAndResultTextsAreNone)
{
    // 1105 has a text as a notification but none as a status or result, so the three callbacks
    // must not share one lookup.
    for (int code : {0, 1, 3, 101, 201, 202, 300, 301, 401, 404, 701, 1105}) {
        bio_set_dev_status(dev_, code);
        bio_set_ops_abs_result(dev_, code);
        EXPECT_EQ(dev_->ops_get_dev_status_mesg(dev_), nullptr) << code;
        EXPECT_EQ(dev_->ops_get_ops_result_mesg(dev_), nullptr) << code;
    }
}

/* A disabled device is still described; only its enable flag differs. */
TEST(DisabledModule, EnableFollowsTheHostConfiguration)
{
    GKeyFile *conf = g_key_file_new();
    g_key_file_set_boolean(conf, kDevice, "Enable", FALSE);
    bio_host_set_config(conf);
    g_key_file_unref(conf);
    char err[512] = {0};
    // Takes the library path directly, so the configuration needs no Driver entry.
    bio_dev *dev = bio_host_load_module(VURO_MODULE_PATH, kDevice, err, sizeof(err));
    ASSERT_NE(dev, nullptr) << err;
    EXPECT_EQ(dev->enable, 0);
    EXPECT_STREQ(dev->device_name, "vuro2549");
    auto *priv = static_cast<community_fpdev *>(dev->dev_priv);
    ASSERT_NE(priv, nullptr);
    EXPECT_STREQ(priv->aes_key, VURO_DEFAULT_AES_KEY); /* no AESKey entry */
    // No fixture here, so the test unloads the device itself.
    bio_host_unload_device(dev);
}

} // namespace
