/*
 * Prompts arrive in the user's language: the module loaded through the host,
 * the host's text domain bound to the catalogs of this build, a zh_CN locale.
 */
#include <gtest/gtest.h>

#include <locale.h>
#include <string.h>

#include "biometric_host.h"
#include "community_ops.h"
#include "foundation_support.h"

using foundation::ReadFile;

namespace
{

class Chinese : public testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        setenv("LANGUAGE", "zh_CN", 1);
        setenv("LC_ALL", "zh_CN.UTF-8", 1);
        setenv("BIO_LOCALEDIR", VURO_BUILD_LOCALEDIR, 1);
        locale_ok_ = setlocale(LC_ALL, "") != nullptr;
        bio_host_init_i18n();
    }
    void SetUp() override
    {
        ASSERT_TRUE(locale_ok_) << "the zh_CN.UTF-8 locale is missing (scripts/setup.sh makes it)";
        GKeyFile *conf = g_key_file_new();
        g_key_file_set_boolean(conf, "vuro2549", "Enable", TRUE);
        bio_host_set_config(conf);
        g_key_file_unref(conf);
        char err[512] = {0};
        testing::internal::CaptureStdout();
        dev_ = bio_host_load_module(VURO_MODULE_PATH, "vuro2549", err, sizeof(err));
        configure_out_ = testing::internal::GetCapturedStdout();
        ASSERT_NE(dev_, nullptr) << err;
    }
    void TearDown() override
    {
        if (dev_ != nullptr)
            bio_host_unload_device(dev_);
    }

    static bool locale_ok_;
    bio_dev *dev_ = nullptr;
    std::string configure_out_;
};
bool Chinese::locale_ok_ = false;

TEST_F(Chinese, SampleStartPrompt)
{
    bio_set_notify_abs_mid(dev_, COMMUNITY_SAMPLE_START);
    EXPECT_STREQ(bio_get_notify_mid_mesg(dev_),
                 "开始采样，请按下并抬起手指（部分设备需要滑动手指）");
    bio_set_notify_abs_mid(dev_, COMMUNITY_ENROLL_COMPLETE);
    EXPECT_STREQ(dev_->ops_get_notify_mid_mesg(dev_), "采样完成");
}

/* extra_info is shown as the operation wrote it. */
TEST_F(Chinese, ExtraInfoIsNotTranslatedAgain)
{
    auto *priv = static_cast<community_fpdev *>(dev_->dev_priv);
    strcpy(priv->extra_info, "Sample complete");
    bio_set_notify_abs_mid(dev_, COMMUNITY_ENROLL_EXTRA);
    EXPECT_STREQ(dev_->ops_get_notify_mid_mesg(dev_), "Sample complete");
}

/* The key setting's warning goes to the host log translated too. */
TEST_F(Chinese, KeyWarning)
{
    EXPECT_NE(configure_out_.find("，使用默认密钥。\n"), std::string::npos) << configure_out_;
    EXPECT_EQ(configure_out_.find(VURO_DEFAULT_AES_KEY), std::string::npos);
}

} // namespace
