/*
 * Installing the generic back end in the module as the host loads it: the
 * host configuration key "Backend=community" in the device's group makes
 * ops_configure install the back end's operations; without it the driver's
 * own stay. Runs the built vurosfm03.so in the private mount namespace (the
 * module reads its fixed configuration paths and writes its log).
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>

#include "backend_fixture.h"
#include "fprint0/fprint.h"
#include "temp_dir.h"

namespace
{

class CommunityInstall : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_FALSE(dir_.empty());
        key_path_ = dir_ + "/vuro2549.key";
        ASSERT_TRUE(g_file_set_contents(key_path_.c_str(), KEY_TEXT, -1, nullptr));
        socket_ = dir_ + "/storage.socket";
        setenv("FP_VIRTUAL_DEVICE_STORAGE", socket_.c_str(), 1);
        setenv("FP_DRIVERS_WHITELIST", "virtual_device_storage", 1);
        setenv(FP0_DRIVER_ID_OVERRIDE_ENV, "virtual_device_storage:22", 1);
        bio_host_set_db_path((dir_ + "/features.db").c_str());
    }
    void TearDown() override
    {
        if (dev_ != nullptr)
            bio_host_unload_device(dev_);
        bio_host_set_config(nullptr);
        bio_host_set_db_path(nullptr);
    }
    void load(const char *backend)
    {
        GKeyFile *conf = g_key_file_new();
        g_key_file_set_boolean(conf, "vuro2549", "Enable", TRUE);
        g_key_file_set_string(conf, "vuro2549", "AESKey", key_path_.c_str());
        if (backend != nullptr)
            g_key_file_set_string(conf, "vuro2549", "Backend", backend);
        bio_host_set_config(conf);
        g_key_file_unref(conf);
        char err[512] = "";
        dev_ = bio_host_load_module(VURO_MODULE, "vuro2549", err, sizeof err);
        ASSERT_NE(dev_, nullptr) << err;
    }

    static constexpr const char *KEY_TEXT = "a key text read from its file";
    TempDir tmp_{"community-install"};
    const std::string dir_ = tmp_.path();
    std::string key_path_;
    std::string socket_;
    bio_dev *dev_ = nullptr;
};

TEST_F(CommunityInstall, DriversOwnOperationsByDefault)
{
    for (const char *backend : {static_cast<const char *>(nullptr), "driver", "Community"}) {
        load(backend);
        /* Only the back end offers the feature list. */
        EXPECT_EQ(dev_->ops_get_feature_list, nullptr) << (backend ? backend : "(none)");
        EXPECT_NE(dev_->ops_enroll, nullptr);
        bio_host_unload_device(dev_);
        dev_ = nullptr;
    }
}

TEST_F(CommunityInstall, BackendKeyRunsTheBackEndWithTheConfiguredKey)
{
    load("community");
    ASSERT_NE(dev_->ops_get_feature_list, nullptr);
    EXPECT_EQ(bio_ops_discover(dev_), 1);
    ASSERT_EQ(bio_ops_open(dev_), 0);
    EXPECT_EQ(bio_get_ops_result(dev_), OPS_OPEN_SUCCESS);
    {
        SocketScript script(socket_);
        for (int k = 0; k < 5; k++)
            script.command("SCAN finger-a");
        EXPECT_EQ(bio_ops_enroll(dev_, 1000, 1, "right index"), 0);
        EXPECT_EQ(bio_get_ops_result(dev_), OPS_ENROLL_SUCCESS);
        script.command("SCAN finger-a",
                       [this] { return bio_get_dev_status(dev_) == DEVS_VERIFY_DOING; });
        EXPECT_EQ(bio_ops_verify(dev_, 1000, 1), -1);
        EXPECT_EQ(bio_get_ops_result(dev_), OPS_VERIFY_MATCH);
        EXPECT_TRUE(script.drain());
    }
    feature_info *list = bio_ops_get_feature_list(dev_, 1000, 0, -1);
    ASSERT_NE(list, nullptr);
    /* The record was encrypted with the key text of the AESKey file. */
    std::vector<unsigned char> plain = decode_record(list->sample->data, KEY_TEXT);
    ASSERT_GT(plain.size(), 3u);
    EXPECT_EQ(memcmp(plain.data(), "FP3", 3), 0);
    bio_sto_free_feature_info_list(list);
    bio_ops_close(dev_);
}

} // namespace
