/*
 * The module built without the libfprint back end: "Backend=community" in the
 * device's group leaves the driver's own operations installed and says so in
 * one log line. Runs the built vurosfm03.so in the private mount namespace.
 */
#include <gtest/gtest.h>

#include <string>

#include "biometric_host.h"

namespace
{

bio_dev *load(const char *backend)
{
    GKeyFile *conf = g_key_file_new();
    g_key_file_set_boolean(conf, "vuro2549", "Enable", TRUE);
    if (backend != nullptr)
        g_key_file_set_string(conf, "vuro2549", "Backend", backend);
    bio_host_set_config(conf);
    g_key_file_unref(conf);
    char err[512] = "";
    bio_dev *dev = bio_host_load_module(VURO_MODULE, "vuro2549", err, sizeof err);
    EXPECT_NE(dev, nullptr) << err;
    return dev;
}

size_t count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

TEST(CommunityAbsent, BackendKeyKeepsTheDriversOperationsWithOneLogLine)
{
    bio_set_print_level(BIO_PRINT_LEVEL_DEBUG);
    bio_dev *plain = load(nullptr);
    ASSERT_NE(plain, nullptr);

    testing::internal::CaptureStdout();
    bio_dev *asked = load("community");
    const std::string log = testing::internal::GetCapturedStdout();
    ASSERT_NE(asked, nullptr);

    EXPECT_EQ(count(log, "Backend=community"), 1u) << log;
    EXPECT_NE(log.find("built without"), std::string::npos) << log;
    /* The driver's own operation table, slot for slot. */
    EXPECT_EQ(asked->ops_enroll, plain->ops_enroll);
    EXPECT_EQ(asked->ops_verify, plain->ops_verify);
    EXPECT_EQ(asked->ops_identify, plain->ops_identify);
    EXPECT_EQ(asked->ops_open, plain->ops_open);
    EXPECT_EQ(asked->ops_stop_by_user, plain->ops_stop_by_user);
    EXPECT_EQ(asked->ops_get_feature_list, nullptr);

    bio_host_unload_device(asked);
    bio_host_unload_device(plain);
    bio_host_set_config(nullptr);
}

} // namespace
