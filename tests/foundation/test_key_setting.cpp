/*
 * The "AESKey" setting: where the key text comes from for each kind of key
 * file, which host warning each problem gives, and that the default key text
 * never reaches a log.
 */
#include <gtest/gtest.h>

#include <string.h>
#include <sys/stat.h>

#include <ostream>
#include <string>

#include "community_ops.h"
#include "foundation_support.h"

using foundation::TempDir;
using foundation::WriteFile;

namespace
{

// Runs community_para_config on one key file setup at a time and checks the key text it stores and
// the exact host output. Prepare() builds the file a KeyCase describes and enters its path under
// "AESKey"; KeyTextAndWarning then makes the call and fills the same path into the expected
// warning. The two DefaultKey tests need no file and cover ownership of the buffer and a null
// configuration. The key buffer belongs to the record's owner, so each test frees it.
const std::string kDefaultKey = VURO_DEFAULT_AES_KEY;

// The first two kinds leave the "AESKey" entry out altogether; the others name a path and differ
// in what is found there.
enum class KeyFile { NoGroup, NoEntry, Bytes, Dangling, Directory, Fifo, CharDevice };

// The content is a std::string and not a C string, so it can hold a zero byte.
struct KeyCase {
    const char *name;
    KeyFile kind;
    std::string bytes;   /* content for KeyFile::Bytes */
    std::string key;     /* expected key text; empty: the default key */
    std::string warning; /* expected host output; %s stands for the key file path */
    mode_t mode = 0600;  /* of a KeyFile::Bytes file */
};

void PrintTo(const KeyCase &c, std::ostream *os)
{
    *os << c.name;
}

// Ten digits, 26 small letters and four capitals make 40 characters, eight more than the module
// keeps.
const std::string kKeyOf40 = "0123456789abcdefghijklmnopqrstuvwxyzABCD";

// The GLib messages contain curly quotes, written as UTF-8 bytes. The literal is split before
// AESKey because the A would otherwise be read as another hex digit of \x9C. The case with a
// leading zero byte passes the length 7 explicitly, as the string would otherwise end up empty and
// test the same as EmptyFile.
const KeyCase kKeyCases[] = {
    {"NoGroup", KeyFile::NoGroup, "", "",
     "Get AES Key File Error[" + std::to_string(G_KEY_FILE_ERROR_GROUP_NOT_FOUND) +
         "]: Key file does not have group \xE2\x80\x9Cvuro2549\xE2\x80\x9D, use default Key.\n"},
    {"NoEntry", KeyFile::NoEntry, "", "",
     "Get AES Key File Error[" + std::to_string(G_KEY_FILE_ERROR_KEY_NOT_FOUND) +
         "]: Key file does not have key \xE2\x80\x9C"
         "AESKey\xE2\x80\x9D in group \xE2\x80\x9Cvuro2549\xE2\x80\x9D, use default Key.\n"},
    {"FortyBytesGiveTheFirst32", KeyFile::Bytes, kKeyOf40, kKeyOf40.substr(0, 32), ""},
    {"OpenToOthersIsUsedAndWarnedAboutWithoutTheKey", KeyFile::Bytes, "secret-key-text",
     "secret-key-text", "AES key file %s is open to other users (mode 644); it should be 0600\n",
     0644},
    {"Exactly32Bytes", KeyFile::Bytes, kKeyOf40.substr(0, 32), kKeyOf40.substr(0, 32), ""},
    {"ShortKeyKeepsItsLineBreak", KeyFile::Bytes, "secret\n", "secret\n", ""},
    {"LoneLineBreakIsTheKey", KeyFile::Bytes, "\n", "\n", ""},
    {"FirstByteZero", KeyFile::Bytes, std::string("\0secret", 7), "",
     "AES Key is Enpty, use default Key.\n"},
    {"EmptyFile", KeyFile::Bytes, "", "", "AES Key File is Enpty, use default Key.\n"},
    {"DanglingPath", KeyFile::Dangling, "", "",
     "AES Key File (%s) does not Exist or has no Read Permission, use default key.\n"},
    {"Directory", KeyFile::Directory, "", "", "Can not open AES Key File: %s, use default key.\n"},
    {"Fifo", KeyFile::Fifo, "", "", "Can not open AES Key File: %s, use default key.\n"},
    {"CharacterDevice", KeyFile::CharDevice, "", "",
     "Can not open AES Key File: %s, use default key.\n"},
};

class KeySetting : public testing::TestWithParam<KeyCase>
{
  protected:
    void SetUp() override
    {
        // Leaves aes_key null, so a key found after the call was set by it, and TearDown can free
        // the field even when no call was made.
        memset(&priv_, 0, sizeof(priv_));
        memset(&dev_, 0, sizeof(dev_));
        dev_.device_name = const_cast<char *>("vuro2549");
        dev_.dev_priv = &priv_;
        conf_ = g_key_file_new();
        bio_set_print_level(BIO_PRINT_LEVEL_DEBUG);
    }
    void TearDown() override
    {
        free(priv_.aes_key);
        g_key_file_unref(conf_);
    }

    /* Makes the key file of the case and names it in the configuration. */
    std::string Prepare(const KeyCase &c)
    {
        std::string path = tmp_ / "vuro2549.key";
        switch (c.kind) {
        case KeyFile::NoGroup:
            return "";
        case KeyFile::NoEntry:
            g_key_file_set_string(conf_, "vuro2549", "Enable", "true");
            return "";
        case KeyFile::Bytes:
            WriteFile(path, c.bytes);
            // The mode of a newly created file depends on the umask; chmod sets exactly the one
            // that the case and its warning name.
            EXPECT_EQ(chmod(path.c_str(), c.mode), 0);
            break;
        case KeyFile::Dangling:
            // The link itself exists but its target does not, so the path resolves to nothing.
            EXPECT_EQ(symlink((tmp_ / "missing").c_str(), path.c_str()), 0);
            break;
        case KeyFile::Directory:
            EXPECT_EQ(mkdir(path.c_str(), 0755), 0);
            break;
        case KeyFile::Fifo:
            // Nobody ever writes to this FIFO, so a plain blocking open for reading would hang the
            // test instead of failing it.
            EXPECT_EQ(mkfifo(path.c_str(), 0644), 0);
            break;
        case KeyFile::CharDevice:
            // A device that exists outside the temporary directory and never reaches an end of
            // file.
            path = "/dev/zero";
            break;
        }
        g_key_file_set_string(conf_, "vuro2549", "AESKey", path.c_str());
        return path;
    }

    TempDir tmp_;
    community_fpdev priv_;
    bio_dev dev_;
    GKeyFile *conf_ = nullptr;
};

// Replaces the first %s only; a warning without one comes back unchanged.
std::string Substitute(std::string text, const std::string &path)
{
    size_t at = text.find("%s");
    if (at != std::string::npos)
        text.replace(at, 2, path);
    return text;
}

TEST_P(KeySetting, KeyTextAndWarning)
{
    const KeyCase &c = GetParam();
    const std::string path = Prepare(c);

    testing::internal::CaptureStdout();
    int rc = community_para_config(&dev_, conf_);
    std::string host = testing::internal::GetCapturedStdout();

    EXPECT_EQ(rc, 0);
    ASSERT_NE(priv_.aes_key, nullptr);
    const std::string expected = c.key.empty() ? kDefaultKey : c.key;
    // Building the string stops at the first zero byte, so a truncated key of 32 bytes also has to
    // be terminated properly to compare equal.
    EXPECT_EQ(std::string(priv_.aes_key), expected);
    EXPECT_EQ(host, Substitute(c.warning, path));
    EXPECT_EQ(host.find(kDefaultKey), std::string::npos) << "the default key was logged";
    // Cases that expect the default key have an empty string here, and searching for an empty
    // string always succeeds at position 0. The length limit skips those and the very short keys.
    if (c.key.size() > 8) {
        EXPECT_EQ(host.find(c.key), std::string::npos) << "the key was logged";
    }
}

INSTANTIATE_TEST_SUITE_P(KeyFiles, KeySetting, testing::ValuesIn(kKeyCases),
                         [](const testing::TestParamInfo<KeyCase> &info) {
                             return std::string(info.param.name);
                         });

/* The default key is a fresh 30-byte buffer per record: the text and its terminator. */
TEST(DefaultKey, TwentyNineCharactersOwnedByEachRecord)
{
    ASSERT_EQ(kDefaultKey.size(), 29u);
    community_fpdev a = {}, b = {};
    bio_dev da = {}, db = {};
    da.device_name = db.device_name = const_cast<char *>("vuro2549");
    da.dev_priv = &a;
    db.dev_priv = &b;
    GKeyFile *conf = g_key_file_new();
    testing::internal::CaptureStdout();
    // Both records use the same configuration, so only a separate allocation for each can give the
    // different pointers checked below. A shared buffer would also be freed twice.
    community_para_config(&da, conf);
    community_para_config(&db, conf);
    testing::internal::GetCapturedStdout();
    ASSERT_NE(a.aes_key, nullptr);
    ASSERT_NE(b.aes_key, nullptr);
    EXPECT_NE(a.aes_key, b.aes_key);
    EXPECT_STREQ(a.aes_key, kDefaultKey.c_str());
    free(a.aes_key);
    free(b.aes_key);
    g_key_file_unref(conf);
}

/* Without a host configuration at all, the lookup fails like a missing entry. */
TEST(DefaultKey, NoConfigurationUsesTheDefault)
{
    community_fpdev priv = {};
    bio_dev dev = {};
    dev.device_name = const_cast<char *>("vuro2549");
    dev.dev_priv = &priv;
    testing::internal::CaptureStdout();
    EXPECT_EQ(community_para_config(&dev, nullptr), 0);
    std::string host = testing::internal::GetCapturedStdout();
    ASSERT_NE(priv.aes_key, nullptr);
    EXPECT_STREQ(priv.aes_key, kDefaultKey.c_str());
    // rfind with position 0 tests for a prefix; the error number and the text after it are left
    // open.
    EXPECT_EQ(host.rfind("Get AES Key File Error[", 0), 0u) << host;
    free(priv.aes_key);
}

} // namespace
