// The host configuration: loading and its errors, the device enable flag, the
// operation time-out, the database path in force, the log level filter and
// the text domain binding.
#include <libintl.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include <gtest/gtest.h>

#include "biometric_host.h"
#include "host_test_util.h"

namespace
{

// The configuration, the database path override and the print level belong to the process, not to
// a test. TearDown puts them back so that one test's settings do not leak into the next, and runs
// the base class last.
class HostConfig : public TempDirTest
{
  protected:
    void TearDown() override
    {
        bio_host_set_config(nullptr);
        bio_host_set_db_path(nullptr);
        bio_set_print_level(BIO_PRINT_LEVEL_NOTICE);
        TempDirTest::TearDown();
    }
    // Writes text to host.conf in the test's directory and loads it, returning the loader's code.
    // The buffer starts empty, so err receives an empty string if the loader writes no message.
    int load(const std::string &text, std::string *err = nullptr)
    {
        std::string p = write_file("host.conf", text);
        char buf[512] = "";
        int rc = bio_host_load_config(p.c_str(), buf, sizeof(buf));
        if (err)
            *err = buf;
        return rc;
    }
};

TEST_F(HostConfig, ErrorsNameTheFileAndTheProblem)
{
    char err[512] = "";
    std::string missing = path("missing.conf");
    EXPECT_EQ(bio_host_load_config(missing.c_str(), err, sizeof(err)), -1);
    EXPECT_EQ(std::string(err), "The configuration file " + missing + " does not exist");

    std::string why;
    // The group header lacks its closing bracket, so the file exists but cannot be parsed; the
    // message must give both the reason and the path.
    EXPECT_EQ(load("[vuro2549\nEnable=true\n", &why), -1);
    EXPECT_NE(why.find("is not valid"), std::string::npos) << why;
    EXPECT_NE(why.find(path("host.conf")), std::string::npos) << why;

    // A directory exists but cannot be read as a file, which is a different failure from a missing
    // path.
    EXPECT_EQ(bio_host_load_config(dir_.c_str(), err, sizeof(err)), -1);
    EXPECT_NE(std::string(err).find(dir_), std::string::npos) << err;

    // A tiny error buffer is cut, not overrun.
    char tiny[8];
    EXPECT_EQ(bio_host_load_config(missing.c_str(), tiny, sizeof(tiny)), -1);
    // The 8-byte buffer must hold 7 characters and the terminator.
    EXPECT_EQ(strlen(tiny), sizeof(tiny) - 1);
}

TEST_F(HostConfig, AFailedLoadKeepsThePreviousConfiguration)
{
    ASSERT_EQ(load("[biohost]\nTimeoutMs=1234\n"), 0);
    char err[256];
    EXPECT_EQ(bio_host_load_config(path("missing.conf").c_str(), err, sizeof(err)), -1);
    EXPECT_EQ(bio_get_ops_timeout_ms(), 1234);
}

TEST_F(HostConfig, EnableFlagOfTheDeviceGroup)
{
    // Only a readable true enables a device: the unparsable "maybe" and a group that is absent
    // both count as disabled.
    ASSERT_EQ(load("[vuro2549]\nEnable=true\n[other]\nEnable=false\n[broken]\nEnable=maybe\n"), 0);
    const struct {
        const char *device;
        int enabled;
    } cases[] = {{"vuro2549", 1}, {"other", 0}, {"broken", 0}, {"absent", 0}};
    for (const auto &c : cases) {
        bio_dev dev{};
        dev.device_name = const_cast<char *>(c.device);
        // A null key file stands for the loaded host configuration, so this and the next check
        // must agree.
        EXPECT_EQ(bio_dev_is_enable(&dev, nullptr), c.enabled) << c.device;
        EXPECT_EQ(bio_dev_is_enable(&dev, bio_host_get_config()), c.enabled) << c.device;
    }
    // A key file given by the caller wins over the host's.
    GKeyFile *own = g_key_file_new();
    // Contradicts the host's false for the same device, so a result of 1 can only come from this
    // key file.
    g_key_file_set_boolean(own, "other", "Enable", TRUE);
    bio_dev dev{};
    dev.device_name = const_cast<char *>("other");
    EXPECT_EQ(bio_dev_is_enable(&dev, own), 1);
    g_key_file_unref(own);
}

TEST_F(HostConfig, TimeoutFromTheConfigurationOrTheDefault)
{
    // A missing, non-numeric or negative time-out falls back to the default instead of failing the
    // load.
    const struct {
        const char *text;
        int ms;
    } cases[] = {
        {"[biohost]\nTimeoutMs=5000\n", 5000},
        {"[biohost]\n", BIO_HOST_DEFAULT_TIMEOUT_MS},
        {"[biohost]\nTimeoutMs=soon\n", BIO_HOST_DEFAULT_TIMEOUT_MS},
        {"[biohost]\nTimeoutMs=-5\n", BIO_HOST_DEFAULT_TIMEOUT_MS},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(load(c.text), 0);
        EXPECT_EQ(bio_get_ops_timeout_ms(), c.ms) << c.text;
    }
}

TEST_F(HostConfig, DatabasePathOverrideThenConfigurationThenDefault)
{
    ASSERT_EQ(load("[biohost]\n"), 0);
    EXPECT_STREQ(bio_host_get_db_path(), BIO_HOST_DEFAULT_DB);
    ASSERT_EQ(load("[biohost]\nDatabase=/srv/features.db\n"), 0);
    EXPECT_STREQ(bio_host_get_db_path(), "/srv/features.db");
    bio_host_set_db_path("/tmp/other.db");
    EXPECT_STREQ(bio_host_get_db_path(), "/tmp/other.db");
    // Null removes the override, and the configured path shows again without a reload.
    bio_host_set_db_path(nullptr);
    EXPECT_STREQ(bio_host_get_db_path(), "/srv/features.db");
}

// Returns what the level filter lets through, or an empty string if the message is dropped.
std::string print_at(int level, const char *text)
{
    char *buf = nullptr;
    size_t size = 0;
    FILE *stream = open_memstream(&buf, &size);
    bio_print_by_level(level, stream, "%s", text);
    // Closing flushes the stream and makes buf and size valid, so it must precede the copy; the
    // buffer then belongs to the caller, who frees it.
    fclose(stream);
    std::string out(buf, size);
    free(buf);
    return out;
}

TEST_F(HostConfig, PrintLevelFiltersAndComesFromTheConfiguration)
{
    bio_set_print_level(BIO_PRINT_LEVEL_WARNING);
    EXPECT_EQ(print_at(BIO_PRINT_LEVEL_ERROR, "e"), "e");
    EXPECT_EQ(print_at(BIO_PRINT_LEVEL_WARNING, "w"), "w");
    EXPECT_EQ(print_at(BIO_PRINT_LEVEL_NOTICE, "n"), "");
    EXPECT_EQ(print_at(BIO_PRINT_LEVEL_DEBUG, "d"), "");

    // Loading replaces the WARNING level set above, so the debug text that was dropped before now
    // appears.
    ASSERT_EQ(load("[biohost]\nPrintLevel=7\n"), 0);
    EXPECT_EQ(bio_get_print_level(), BIO_PRINT_LEVEL_DEBUG);
    EXPECT_EQ(print_at(BIO_PRINT_LEVEL_DEBUG, "d"), "d");
}

TEST_F(HostConfig, TextDomainFollowsBioLocaledir)
{
    setenv("BIO_LOCALEDIR", dir_.c_str(), 1);
    bio_host_init_i18n();
    // With a null directory bindtextdomain only reports the current binding.
    EXPECT_STREQ(bindtextdomain("biometric-authentication", nullptr), dir_.c_str());
    unsetenv("BIO_LOCALEDIR");
    // Initialising again without the variable must move the binding away from the temporary
    // directory.
    bio_host_init_i18n();
    EXPECT_STRNE(bindtextdomain("biometric-authentication", nullptr), dir_.c_str());
}

} // namespace
