/*
 * Builds a fingerprint device by hand and runs the driver's operations on it against a virtual
 * libfprint device controlled through a socket. SetUp prepares the configuration, the database
 * path and the device structures; open_device then picks the virtual driver through environment
 * variables, opens the device and attaches the script. Script steps wait on conditions that read
 * the device's live status, so they can be queued before a blocking operation starts. The
 * remaining helpers write, read and decode stored records. Lists read from the database belong to
 * the fixture and are freed in TearDown.
 */
#include "backend_fixture.h"

#include <stdlib.h>
#include <string.h>

#include "aes_128_cfb.h"
#include "fprint0/fprint.h"

namespace
{

constexpr int DEFAULT_TIMEOUT_MS = 10000;

const char *socket_env(VirtualDriver driver)
{
    return driver == VirtualDriver::Storage ? "FP_VIRTUAL_DEVICE_STORAGE" : "FP_VIRTUAL_IMAGE";
}

const char *driver_name(VirtualDriver driver)
{
    return driver == VirtualDriver::Storage ? "virtual_device_storage" : "virtual_image";
}

} // namespace

void BackendTest::SetUp()
{
    // The database and socket paths are built from dir_, so it must be set before SetUp runs.
    ASSERT_FALSE(dir_.empty());
    conf_ = g_key_file_new();
    g_key_file_set_boolean(conf_, "vuro2549", "Enable", TRUE);
    set_timeout_ms(DEFAULT_TIMEOUT_MS);
    bio_host_set_db_path((dir_ + "/features.db").c_str());

    // calloc leaves the fields not assigned below at zero or null.
    dev_ = static_cast<bio_dev *>(calloc(1, sizeof(bio_dev)));
    dev_->driver_id = 7;
    dev_->device_name = const_cast<char *>("vuro2549");
    dev_->full_name = const_cast<char *>("vuro2549");
    dev_->enable = 1;
    dev_->bioinfo.biotype = BioT_FingerPrint;
    auto *p = static_cast<community_fpdev *>(calloc(1, sizeof(community_fpdev)));
    p->community_driver_id = VURO2549_ID;
    p->ops_timeout_ms = 30000;
    p->aes_key = strdup(KEY_TEXT);
    dev_->dev_priv = p;
    community_install_ops(dev_);
}

void BackendTest::TearDown()
{
    // The script goes first because its conditions read the device through this fixture.
    script_.reset();
    for (feature_info *list : lists_)
        bio_sto_free_feature_info_list(list);
    // A test may have released the private data itself, in which case ops_free must not run again.
    if (dev_->dev_priv != nullptr)
        dev_->ops_free(dev_);
    free(dev_);
    bio_host_set_db_path(nullptr);
    g_key_file_unref(conf_);
    unsetenv(FP0_DRIVER_ID_OVERRIDE_ENV);
}

void BackendTest::set_timeout_ms(int ms)
{
    g_key_file_set_integer(conf_, "biohost", "TimeoutMs", ms);
    bio_host_set_config(conf_);
}

void BackendTest::open_device(VirtualDriver driver)
{
    socket_ = dir_ + "/virtual.socket";
    // The environment has to be complete before bio_ops_open, which is when the library looks for
    // its devices.
    setenv(socket_env(driver), socket_.c_str(), 1);
    setenv("FP_DRIVERS_WHITELIST", driver_name(driver), 1);
    setenv(FP0_DRIVER_ID_OVERRIDE_ENV, (std::string(driver_name(driver)) + ":22").c_str(), 1);
    ASSERT_EQ(bio_ops_open(dev_), 0);
    ASSERT_NE(priv()->dev, nullptr);
    script_.reset(new SocketScript(socket_));
}

void BackendTest::close_device()
{
    script_.reset();
    bio_ops_close(dev_);
}

SocketScript::Condition BackendTest::at_sample(int doing, int k) const
{
    // The state is read each time the condition is called, not when it is built. It captures this,
    // so it must not outlive the fixture.
    return [this, doing, k] { return status() == doing && sample_times() == k; };
}

SocketScript::Condition BackendTest::when_status(int wanted) const
{
    return [this, wanted] { return status() == wanted; };
}

// All five scans are queued before the enrollment starts, each waiting for its own sample number.
// stage_texts, if given, receives the texts seen before scans 2 to 5, that is, the ones left by
// scans 1 to 4. The result code is returned unchecked, so callers can also expect a failure.
int BackendTest::enroll_storage(int uid, int idx, const std::string &finger,
                                std::vector<std::string> *stage_texts)
{
    for (int k = 1; k <= 5; k++)
        script_->command("SCAN " + finger, [this, k, stage_texts] {
            if (!at_sample(DEVS_ENROLL_DOING, k)())
                return false;
            /* Nothing is scanned until this step sends: the text is settled. */
            if (stage_texts != nullptr && k > 1)
                stage_texts->push_back(priv()->extra_info);
            return true;
        });
    const int rc = bio_ops_enroll(dev_, uid, idx, ("finger " + finger).c_str());
    EXPECT_TRUE(script_->drain());
    return rc;
}

// The returned pointers refer to nodes of a list kept in lists_, so they stay valid until TearDown
// and callers must not free them. No records gives an empty vector.
std::vector<feature_info *> BackendTest::stored(int uid)
{
    sqlite3 *db = bio_sto_connect_db();
    feature_info *list = bio_sto_get_feature_info(db, uid, BioT_FingerPrint, "vuro2549", 0, -1);
    bio_sto_disconnect_db(db);
    lists_.push_back(list);
    std::vector<feature_info *> out;
    for (feature_info *i = list; i != nullptr; i = i->next)
        out.push_back(i);
    return out;
}

// The data is stored as given, without encoding or encryption, so a test can plant any text as a
// record.
void BackendTest::store_record(int uid, int idx, const std::string &name, const std::string &data)
{
    feature_info *info =
        bio_sto_new_feature_info(uid, BioT_FingerPrint, "vuro2549", idx, name.c_str());
    info->sample = bio_sto_new_feature_sample(1, data.c_str());
    sqlite3 *db = bio_sto_connect_db();
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(bio_sto_set_feature_info(db, info), 0);
    bio_sto_disconnect_db(db);
    bio_sto_free_feature_info_list(info);
}

std::vector<unsigned char> decode_record(const char *data, const char *key)
{
    // Base64 turns 4 characters into 3 bytes; the extra 3 cover the rounding down. For 10
    // characters this is 7 + 3 = 10 bytes.
    std::vector<unsigned char> bytes(strlen(data) * 3 / 4 + 3);
    const int len = bio_base64_decode(data, bytes.data());
    if (len < 0)
        return {};
    bytes.resize(static_cast<size_t>(len));
    std::vector<unsigned char> plain(bytes.size());
    // CFB keeps the length, so the plain text needs exactly as many bytes as the decoded input. A
    // decryption error fails the test but still returns the buffer.
    EXPECT_EQ(community_internal_aes_decrypt(bytes.data(), len, key, plain.data()), 0);
    return plain;
}
