/*
 * A device record running the generic back end on libfprint 2's virtual
 * devices, with the host library's feature store in a temporary directory.
 * The record is made here as ops_configure would make it (with the back end's
 * operations installed), so these tests touch no fixed path.
 */
#ifndef COMMUNITY_BACKEND_FIXTURE_H
#define COMMUNITY_BACKEND_FIXTURE_H

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "biometric_host.h"
#include "community_define.h"
#include "temp_dir.h"
#include "virtual_devices.h"

enum class VirtualDriver { Storage, Image };

class BackendTest : public ::testing::Test
{
  protected:
    static constexpr const char *KEY_TEXT = "test key of the stored prints";
    static constexpr int UID = 1000;

    void SetUp() override;
    void TearDown() override;

    /* Call before open_device() to change the host's operation time-out. */
    void set_timeout_ms(int ms);
    /* Opens the back end on `driver` presented as driver 22. */
    void open_device(VirtualDriver driver = VirtualDriver::Storage);
    void close_device();

    community_fpdev *priv() const { return static_cast<community_fpdev *>(dev_->dev_priv); }
    int status() const { return bio_get_dev_status(dev_); }
    int result() const { return bio_get_ops_result(dev_); }
    int notify() const { return bio_get_notify_mid(dev_); }
    int sample_times() const { return __atomic_load_n(&priv()->sample_times, __ATOMIC_SEQ_CST); }

    /* Condition: the operation `doing` runs and waits for capture `k`. */
    SocketScript::Condition at_sample(int doing, int k) const;
    SocketScript::Condition when_status(int wanted) const;

    /* Enrolls the virtual finger `finger` as (uid, idx) on the storage device;
     * the stage texts seen between the stages go to *stage_texts. */
    int enroll_storage(int uid, int idx, const std::string &finger,
                       std::vector<std::string> *stage_texts = nullptr);

    /* The features stored for uid (all indexes). */
    std::vector<feature_info *> stored(int uid);
    void store_record(int uid, int idx, const std::string &name, const std::string &data);

    TempDir tmp_{"community-test"};
    const std::string dir_ = tmp_.path();
    std::string socket_;
    GKeyFile *conf_ = nullptr;
    bio_dev *dev_ = nullptr;
    std::unique_ptr<SocketScript> script_;
    std::vector<feature_info *> lists_; /* freed in TearDown */
};

/* The serialised print behind a stored sample: Base64-decoded, decrypted. */
std::vector<unsigned char> decode_record(const char *data, const char *key);

#endif
