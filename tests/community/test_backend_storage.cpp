/*
 * The back end's operations on libfprint's virtual_device_storage (prints
 * match by id, no image work): the enrollment stages and stored record, the
 * enroll limit, verify, identify, search, time-outs, stop, retry, records
 * that do not rebuild, clean and the feature list.
 */
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "backend_fixture.h"
#include "fprint0/fprint.h"

namespace
{

// Builds the message expected after stage n. It is compared whole, so any change to the back end's
// wording must be made here too.
std::string stage_text(int n, int total)
{
    return "The " + std::to_string(n) + " [" + std::to_string(n) + "/" + std::to_string(total) +
           "] sampling was successful, in the next sampling: please press and lift your finger "
           "(Some devices need to swipe your finger)";
}

// Collects the indexes in list order, so that tests can check order and content together. A null
// list gives an empty vector.
std::vector<int> indexes(feature_info *list)
{
    std::vector<int> out;
    for (feature_info *i = list; i != nullptr; i = i->next)
        out.push_back(i->index);
    return out;
}

using CommunityStorage = BackendTest;

TEST_F(CommunityStorage, EnrollRunsFiveStagesAndStoresTheEncryptedPrint)
{
    open_device();
    EXPECT_EQ(priv()->enroll_times, 5);
    std::vector<std::string> texts;
    ASSERT_EQ(enroll_storage(UID, 1, "finger-a", &texts), 0);
    // Five stages leave four texts, as they are collected between stages; the last stage ends in
    // the success notice instead.
    EXPECT_EQ(texts, (std::vector<std::string>{stage_text(1, 5), stage_text(2, 5), stage_text(3, 5),
                                               stage_text(4, 5)}));
    EXPECT_EQ(result(), OPS_ENROLL_SUCCESS);
    EXPECT_EQ(notify(), NOTIFY_ENROLL_SUCCESS);
    EXPECT_EQ(status(), DEVS_COMM_IDLE);
    // The finished print must not stay in the private record once it has been stored.
    EXPECT_EQ(priv()->enrolled_print, nullptr);

    std::vector<feature_info *> recs = stored(UID);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0]->index, 1);
    EXPECT_STREQ(recs[0]->index_name, "finger finger-a");
    EXPECT_STREQ(recs[0]->driver, "vuro2549");
    ASSERT_NE(recs[0]->sample, nullptr);
    EXPECT_EQ(recs[0]->sample->next, nullptr);
    EXPECT_EQ(recs[0]->sample->no, 1);

    /* The text is Base64 of ciphertext: the serialised print only after decryption. */
    const char *data = recs[0]->sample->data;
    // Base64 text is longer than the bytes it encodes, so a buffer of the text's length has room
    // for the decoded data.
    std::vector<unsigned char> raw(strlen(data));
    const int raw_len = bio_base64_decode(data, raw.data());
    ASSERT_GT(raw_len, 3);
    EXPECT_NE(memcmp(raw.data(), "FP3", 3), 0);
    std::vector<unsigned char> plain = decode_record(data, KEY_TEXT);
    // CFB adds no padding, so the decrypted print is exactly as long as the ciphertext.
    ASSERT_EQ(plain.size(), static_cast<size_t>(raw_len));
    EXPECT_EQ(memcmp(plain.data(), "FP3", 3), 0);
    struct fp_print_data *print = fp_print_data_from_data(plain.data(), plain.size());
    EXPECT_NE(print, nullptr);
    fp_print_data_free(print);
    // Decrypting with the wrong key is not an error in itself: it gives other bytes of the same
    // length. The refusal comes from the parser, which does not find a print in them.
    std::vector<unsigned char> wrong = decode_record(data, "some other key text");
    EXPECT_EQ(fp_print_data_from_data(wrong.data(), wrong.size()), nullptr);
}

TEST_F(CommunityStorage, EnrollLimitIsFiveFeatures)
{
    open_device();
    // These records do not hold prints. The limit counts stored records, so their content does not
    // matter here.
    for (int i = 1; i <= 4; i++)
        store_record(UID, i, "stored", "AAAA");
    // With this record five are stored in total but four for UID, so the enrollment below also
    // shows that the limit is counted per user.
    store_record(UID + 1, 1, "another user", "AAAA");
    /* With 4 stored the enrollment runs. */
    ASSERT_EQ(enroll_storage(UID, 5, "finger-e"), 0);
    EXPECT_EQ(stored(UID).size(), 5u);
    /* With 5 it is refused before anything is scanned. */
    EXPECT_EQ(bio_ops_enroll(dev_, UID, 6, "sixth"), -1);
    EXPECT_STREQ(priv()->extra_info, "exceed enroll limit");
    // The refusal is reported with the common failure code, not OPS_ENROLL_FAIL, and extra_info
    // gives the reason.
    EXPECT_EQ(result(), OPS_COMM_FAIL);
    EXPECT_EQ(notify(), COMMUNITY_ENROLL_EXTRA);
    EXPECT_EQ(status(), DEVS_COMM_IDLE);
    EXPECT_EQ(stored(UID).size(), 5u);
}

TEST_F(CommunityStorage, VerifyReportsTheMatchInTheResultAndReturnsMinusOne)
{
    open_device();
    ASSERT_EQ(enroll_storage(UID, 1, "finger-a"), 0);
    ASSERT_EQ(enroll_storage(UID, 2, "finger-b"), 0);
    const struct {
        int idx;
        const char *scan;
        int result;
    } cases[] = {
        {1, "SCAN finger-a", OPS_VERIFY_MATCH},
        {2, "SCAN finger-b", OPS_VERIFY_MATCH},
        {1, "SCAN finger-b", OPS_VERIFY_NO_MATCH}, /* only index 1 is in the gallery */
        {2, "SCAN stranger", OPS_VERIFY_NO_MATCH},
    };
    for (const auto &c : cases) {
        // The scan is queued first because bio_ops_verify blocks. Its condition holds it back
        // until the operation is running.
        script_->command(c.scan, when_status(DEVS_VERIFY_DOING));
        // Match and mismatch both return -1, so a caller has to read the result or the notice,
        // which carry the same code here.
        EXPECT_EQ(bio_ops_verify(dev_, UID, c.idx), -1) << c.scan;
        EXPECT_EQ(result(), c.result) << c.idx << " " << c.scan;
        EXPECT_EQ(notify(), c.result) << c.idx << " " << c.scan;
        EXPECT_EQ(status(), DEVS_COMM_IDLE);
        EXPECT_TRUE(script_->drain());
    }
}

TEST_F(CommunityStorage, IdentifyReturnsTheUidOfTheMatchedRecord)
{
    open_device();
    ASSERT_EQ(enroll_storage(UID, 1, "finger-a"), 0);
    ASSERT_EQ(enroll_storage(2000, 1, "finger-b"), 0);
    const struct {
        int uid;
        const char *scan;
        int returned;
        int result;
    } cases[] = {
        {-1, "SCAN finger-b", 2000, OPS_IDENTIFY_MATCH},
        {-1, "SCAN finger-a", UID, OPS_IDENTIFY_MATCH},
        {UID, "SCAN finger-b", -1, OPS_IDENTIFY_NO_MATCH},
        {-1, "SCAN stranger", -1, OPS_IDENTIFY_NO_MATCH},
    };
    for (const auto &c : cases) {
        script_->command(c.scan, when_status(DEVS_IDENTIFY_DOING));
        // A uid of -1 searches the records of both users. With UID given, finger-b is unknown,
        // because it belongs to user 2000.
        EXPECT_EQ(bio_ops_identify(dev_, c.uid, 0, -1), c.returned) << c.scan;
        EXPECT_EQ(result(), c.result) << c.scan;
        EXPECT_TRUE(script_->drain());
    }
}

TEST_F(CommunityStorage, SearchFindsTheFirstAndThirdFingerInOrder)
{
    open_device();
    ASSERT_EQ(enroll_storage(UID, 1, "finger-a"), 0);
    ASSERT_EQ(enroll_storage(UID, 2, "finger-b"), 0);
    ASSERT_EQ(enroll_storage(UID, 3, "finger-c"), 0);
    std::string between;
    script_->command("SCAN finger-a", when_status(DEVS_SEARCH_DOING));
    // The condition runs before its scan is sent, while the back end still waits, so the text of
    // the first match can be copied here. The test reads it after the script has drained.
    script_->command("SCAN finger-c", [&] {
        if (notify() != COMMUNITY_ENROLL_EXTRA)
            return false;
        between = priv()->extra_info;
        return true;
    });
    feature_info *found = bio_ops_search(dev_, UID, 0, -1);
    // The caller owns the returned list; handing it to lists_ gets it freed in TearDown, even if a
    // check below ends the test early.
    lists_.push_back(found);
    EXPECT_TRUE(script_->drain());
    // Index 2 was not pressed and must be absent. The search goes on with the records after a
    // match, so a match on index 3, the last one, leaves nothing to look for.
    EXPECT_EQ(indexes(found), (std::vector<int>{1, 3}));
    EXPECT_EQ(result(), OPS_SEARCH_MATCH);
    EXPECT_EQ(status(), DEVS_COMM_IDLE);
    EXPECT_EQ(between, "The 1 feature has been searched(UID = 1000, Index = 1, Index Name = "
                       "finger finger-a), please press your finger to continue the search");
    ASSERT_NE(found, nullptr);
    ASSERT_NE(found->sample, nullptr);
    EXPECT_EQ(found->uid, UID);
    EXPECT_STREQ(found->index_name, "finger finger-a");
    // The result carries the sample text as it is stored, still encrypted.
    EXPECT_STREQ(found->sample->data, stored(UID)[0]->sample->data);
}

TEST_F(CommunityStorage, SearchKeepsTheFirstMatchWhenTheNextPressDoesNot)
{
    open_device();
    ASSERT_EQ(enroll_storage(UID, 1, "finger-a"), 0);
    ASSERT_EQ(enroll_storage(UID, 2, "finger-b"), 0);
    script_->command("SCAN finger-a", when_status(DEVS_SEARCH_DOING));
    // A mismatch after a match ends the search, but the result stays a match and the list keeps
    // what was found before.
    script_->command("SCAN stranger", [&] { return notify() == COMMUNITY_ENROLL_EXTRA; });
    feature_info *found = bio_ops_search(dev_, UID, 0, -1);
    lists_.push_back(found);
    EXPECT_TRUE(script_->drain());
    EXPECT_EQ(indexes(found), (std::vector<int>{1}));
    EXPECT_EQ(result(), OPS_SEARCH_MATCH);

    /* The last finger found ends the search without another press. */
    script_->command("SCAN finger-b", when_status(DEVS_SEARCH_DOING));
    found = bio_ops_search(dev_, UID, 0, -1);
    lists_.push_back(found);
    // Index 1 was not found in this run, yet the search ends: it continues from the record after
    // the match, and index 2 is the last.
    EXPECT_EQ(indexes(found), (std::vector<int>{2}));

    script_->command("SCAN stranger", when_status(DEVS_SEARCH_DOING));
    // Without any match the search returns null, not an empty list.
    EXPECT_EQ(bio_ops_search(dev_, UID, 0, -1), nullptr);
    EXPECT_EQ(result(), OPS_SEARCH_NO_MATCH);
    EXPECT_TRUE(script_->drain());
}

TEST_F(CommunityStorage, NoFingerWithinTheTimeOut)
{
    // The time-out has to be set before open_device. The enrollment below runs under it too, which
    // works because its scans come at once.
    set_timeout_ms(1000);
    open_device();
    ASSERT_EQ(enroll_storage(UID, 1, "finger-a"), 0);
    // No scan is queued for the next four operations, so they run into the 1 s limit one after the
    // other, and the test takes at least about four seconds.
    EXPECT_EQ(bio_ops_enroll(dev_, UID, 2, "late"), -1);
    EXPECT_EQ(result(), OPS_ENROLL_TIMEOUT);
    EXPECT_EQ(notify(), NOTIFY_ENROLL_TIMEOUT);
    EXPECT_EQ(bio_ops_verify(dev_, UID, 1), -1);
    EXPECT_EQ(result(), OPS_VERIFY_TIMEOUT);
    EXPECT_EQ(bio_ops_identify(dev_, UID, 0, -1), -1);
    EXPECT_EQ(result(), OPS_IDENTIFY_TIMEOUT);
    EXPECT_EQ(notify(), NOTIFY_IDENTIFY_TIMEOUT);
    EXPECT_EQ(bio_ops_search(dev_, UID, 0, -1), nullptr);
    EXPECT_EQ(result(), OPS_SEARCH_TIMEOUT);
    EXPECT_EQ(status(), DEVS_COMM_IDLE);
    /* The device is still usable after the time-outs. */
    script_->command("SCAN finger-a", when_status(DEVS_VERIFY_DOING));
    // The return value would be -1 in either case, so the result is what shows the match.
    bio_ops_verify(dev_, UID, 1);
    EXPECT_EQ(result(), OPS_VERIFY_MATCH);
}

/* Stages 0.6 s apart under a 1 s time-out: each stage renews the deadline. */
TEST_F(CommunityStorage, EveryEnrollStageRenewsTheDeadline)
{
    set_timeout_ms(1000);
    open_device();
    for (int k = 1; k <= 5; k++) {
        // The start time of a stage must survive between polls of the condition and outlive this
        // loop pass, so it is held by a shared pointer. Zero means that the stage has not been
        // seen waiting yet.
        auto since = std::make_shared<gint64>(0);
        script_->command("SCAN finger-a", [this, k, since] {
            if (!at_sample(DEVS_ENROLL_DOING, k)())
                return false;
            if (*since == 0)
                *since = g_get_monotonic_time();
            // The clock counts microseconds, so 600000 is 0.6 s. Without renewal the 1 s deadline
            // would pass during the second stage, at 1.2 s.
            return g_get_monotonic_time() - *since >= 600000;
        });
    }
    const gint64 t0 = g_get_monotonic_time();
    EXPECT_EQ(bio_ops_enroll(dev_, UID, 1, "slow"), 0);
    // Five waits of 0.6 s take 3 s at least; a shorter run would mean that scans were sent early.
    EXPECT_GE(g_get_monotonic_time() - t0, 5 * 600000);
    EXPECT_EQ(result(), OPS_ENROLL_SUCCESS);
    EXPECT_TRUE(script_->drain());
}

/* Every status the back end sets during the stop test, seen through the host's
 * status callback: a polling watcher can miss the short-lived stopped status. */
std::atomic<int> g_seen_stop_status{0};

// Records the stop status alone, so the idle status that follows does not overwrite it. It may run
// on a different thread from the one that reads the value, hence the atomic.
void watch_stop_status(bio_dev *, int status)
{
    if (status == DEVS_IDENTIFY_STOP_BY_USER)
        g_seen_stop_status = status;
}

TEST_F(CommunityStorage, StopDuringIdentifyEndsItWithStopResult)
{
    open_device();
    ASSERT_EQ(enroll_storage(UID, 1, "finger-a"), 0);
    std::atomic<int> stop_rc{99};
    g_seen_stop_status = 0;
    // Installed after the enrollment, so that the callback sees just the identification and its
    // stop.
    dev_->ops_status_changed_callback = watch_stop_status;
    std::thread stopper([&] {
        // A stop that comes before the operation runs finds nothing to stop and returns 0, and the
        // identification would then wait for a finger until its time-out. So the thread waits for
        // the running status first.
        while (status() != DEVS_IDENTIFY_DOING)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        stop_rc = bio_ops_stop_by_user(dev_, 3000);
    });
    const gint64 t0 = g_get_monotonic_time();
    EXPECT_EQ(bio_ops_identify(dev_, UID, 0, -1), -1);
    const gint64 elapsed_ms = (g_get_monotonic_time() - t0) / 1000;
    // The join comes before stop_rc is read and before the callback is removed, so the stop call
    // has returned by then.
    stopper.join();
    dev_->ops_status_changed_callback = nullptr;
    EXPECT_EQ(stop_rc, 0);
    EXPECT_EQ(g_seen_stop_status, DEVS_IDENTIFY_STOP_BY_USER);
    EXPECT_EQ(result(), OPS_IDENTIFY_STOP_BY_USER);
    EXPECT_EQ(notify(), NOTIFY_IDENTIFY_STOP_BY_USER);
    EXPECT_EQ(status(), DEVS_COMM_IDLE);
    EXPECT_LT(elapsed_ms, 5000);
    /* The stopped identification leaves the device ready for the next one. */
    script_->command("SCAN finger-a", when_status(DEVS_IDENTIFY_DOING));
    // A stop request left over from the previous operation would end this one as well; the
    // returned uid shows that it was cleared.
    EXPECT_EQ(bio_ops_identify(dev_, UID, 0, -1), UID);
}

TEST_F(CommunityStorage, StopDuringEnrollEndsItAndTheDeviceEnrollsAgain)
{
    open_device();
    script_->command("SCAN finger-a", at_sample(DEVS_ENROLL_DOING, 1));
    std::thread stopper([&] {
        // The value 2 means that the first scan was accepted and the second sample is awaited. One
        // scan is queued, so the count cannot run past 2 while this loop sleeps.
        while (sample_times() != 2)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(bio_ops_stop_by_user(dev_, 3000), 0);
    });
    EXPECT_EQ(bio_ops_enroll(dev_, UID, 1, "stopped"), -1);
    stopper.join();
    EXPECT_EQ(result(), OPS_ENROLL_STOP_BY_USER);
    // One accepted stage of five stores nothing, so index 1 is still free for the enrollment that
    // follows.
    EXPECT_EQ(stored(UID).size(), 0u);
    EXPECT_EQ(enroll_storage(UID, 1, "finger-a"), 0);
}

TEST_F(CommunityStorage, StopThatOutlastsItsWaitRestoresTheStatus)
{
    open_device();
    /* An operation that does not end: the status stays "running". */
    bio_set_dev_status(dev_, DEVS_IDENTIFY_DOING);
    EXPECT_EQ(bio_ops_stop_by_user(dev_, 300), -1);
    EXPECT_EQ(status(), DEVS_IDENTIFY_DOING);
    // Only the status is put back. The stop request itself stays set, so an operation that is
    // merely slow can still see it and end.
    EXPECT_EQ(priv()->ops_result, DOR_STOP_BY_USER);
    EXPECT_TRUE(priv()->ops_done);
    /* Nothing running: nothing to stop. */
    bio_set_dev_status(dev_, DEVS_COMM_IDLE);
    // A value other than DOR_STOP_BY_USER is set first, so that finding it unchanged shows that
    // the idle case returns before it makes a request.
    priv()->ops_result = DOR_FAIL;
    EXPECT_EQ(bio_ops_stop_by_user(dev_, 300), 0);
    EXPECT_EQ(priv()->ops_result, DOR_FAIL);
}

TEST_F(CommunityStorage, RetryDuringEnrollmentEndsIt)
{
    open_device();
    script_->command("SCAN finger-a", at_sample(DEVS_ENROLL_DOING, 1));
    // The retry arrives at the second stage. The enrollment ends there instead of asking for the
    // sample again, so no further scans are queued.
    script_->command("RETRY 1", at_sample(DEVS_ENROLL_DOING, 2));
    EXPECT_EQ(bio_ops_enroll(dev_, UID, 1, "retry"), -1);
    EXPECT_TRUE(script_->drain());
    EXPECT_EQ(result(), OPS_ENROLL_FAIL);
    EXPECT_EQ(notify(), COMMUNITY_ENROLL_EXTRA);
    EXPECT_STREQ(priv()->extra_info, "Unknown error, error code: -1");
    EXPECT_EQ(stored(UID).size(), 0u);
}

/* ---- records that do not rebuild into a print ---- */

struct BadRecord {
    const char *what;
    std::string data;
};

// Makes broken variants of a good record. The good text is decoded to its ciphertext, changed and
// encoded again, so the last two cases are valid Base64 and fail at a later step.
std::vector<BadRecord> bad_records(const std::string &good)
{
    std::vector<unsigned char> raw(good.size());
    const int len = bio_base64_decode(good.c_str(), raw.data());
    raw.resize(static_cast<size_t>(len));
    auto encode = [](const std::vector<unsigned char> &bytes) {
        // Base64 needs four characters for three bytes, rounded up, and a terminator. For 100
        // bytes that is 137, and the formula gives 133 + 8 = 141.
        std::vector<char> text(bytes.size() * 4 / 3 + 8);
        bio_base64_encode(bytes.data(), text.data(), static_cast<int>(bytes.size()));
        return std::string(text.data());
    };
    std::vector<unsigned char> cut(raw.begin(), raw.begin() + len / 2);
    std::vector<unsigned char> flipped = raw;
    // In CFB a flipped ciphertext bit flips the same plaintext bit, so the leading 'F' (0x46) of
    // "FP3" becomes 'G' (0x47) and the header no longer fits.
    flipped[0] ^= 0x01;
    return {{"not Base64", "%%% not base64 %%%"},
            {"empty", ""},
            {"random bytes", "c29tZSByYW5kb20gYnl0ZXMgdGhhdCBhcmUgbm8gcHJpbnQ="},
            {"cut in half", encode(cut)},
            {"first byte altered", encode(flipped)}};
}

TEST_F(CommunityStorage, GalleryLeavesOutBadRecordsAndKeepsTheirPositions)
{
    open_device();
    ASSERT_EQ(enroll_storage(UID, 1, "finger-a"), 0);
    const std::string good = stored(UID)[0]->sample->data;
    for (const BadRecord &bad : bad_records(good)) {
        // The bad record sits between two good ones, so leaving it out makes gallery slots and
        // list positions differ.
        feature_info *list = bio_sto_new_feature_info(UID, 0, "vuro2549", 1, "good");
        list->sample = bio_sto_new_feature_sample(1, good.c_str());
        list->next = bio_sto_new_feature_info(UID, 0, "vuro2549", 2, "bad");
        list->next->sample = bio_sto_new_feature_sample(1, bad.data.c_str());
        list->next->next = bio_sto_new_feature_info(UID, 0, "vuro2549", 3, "good again");
        list->next->next->sample = bio_sto_new_feature_sample(1, good.c_str());
        community_gallery *g = community_internal_create_fp_data(dev_, list);
        ASSERT_NE(g, nullptr);
        EXPECT_EQ(g->count, 2) << bad.what;
        // sample_pos leads from a gallery slot back to the position in the list: slot 1 holds the
        // third record, so its value is 2, not 1.
        EXPECT_EQ(g->sample_pos[0], 0) << bad.what;
        EXPECT_EQ(g->sample_pos[1], 2) << bad.what;
        EXPECT_NE(g->prints[1], nullptr);
        // The prints array ends with a null pointer right after the last print, so count and
        // terminator must agree.
        EXPECT_EQ(g->prints[2], nullptr);
        community_internal_free_fp_data(g);
        bio_sto_free_feature_info_list(list);
    }
    // An empty list still gives a gallery that must be freed, with the terminator in slot 0. A
    // null return would mean something else.
    community_gallery *empty = community_internal_create_fp_data(dev_, nullptr);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->count, 0);
    EXPECT_EQ(empty->prints[0], nullptr);
    community_internal_free_fp_data(empty);
}

TEST_F(CommunityStorage, BadRecordDoesNotShiftMatchesToTheWrongRecord)
{
    open_device();
    ASSERT_EQ(enroll_storage(UID, 1, "finger-a"), 0);
    store_record(UID, 2, "broken", "%%% not base64 %%%");
    ASSERT_EQ(enroll_storage(UID, 3, "finger-c"), 0);

    script_->command("SCAN finger-a", when_status(DEVS_SEARCH_DOING));
    script_->command("SCAN finger-c", [&] { return notify() == COMMUNITY_ENROLL_EXTRA; });
    feature_info *found = bio_ops_search(dev_, UID, 0, -1);
    lists_.push_back(found);
    EXPECT_TRUE(script_->drain());
    // finger-c is in gallery slot 1 but is the third record. Taking the slot for the list position
    // would report index 2 here.
    EXPECT_EQ(indexes(found), (std::vector<int>{1, 3}));

    script_->command("SCAN finger-c", when_status(DEVS_VERIFY_DOING));
    bio_ops_verify(dev_, UID, 3);
    EXPECT_EQ(result(), OPS_VERIFY_MATCH);
    script_->command("SCAN finger-c", when_status(DEVS_VERIFY_DOING));
    // The only candidate cannot be rebuilt, so the gallery is empty. Verify still takes the scan
    // and reports a mismatch, not a failure.
    bio_ops_verify(dev_, UID, 2);
    EXPECT_EQ(result(), OPS_VERIFY_NO_MATCH);
    EXPECT_TRUE(script_->drain());
}

/* ---- refusals, clean, feature list, open and discover ---- */

TEST_F(CommunityStorage, OperationsRefuseActionsOtherThanStart)
{
    open_device();
    bio_dev *d = dev_;
    // The operations are called through the device's function pointers, because the bio_ops calls
    // used elsewhere take no action argument. Enroll answers with the common stop code, the others
    // with one of their own.
    const struct {
        const char *op;
        std::function<bool()> refused;
        int code;
    } cases[] = {
        {"enroll",
         [d] { return d->ops_enroll(d, ACTION_STOP, UID, 1, const_cast<char *>("x")) == -1; },
         OPS_COMM_STOP_BY_USER},
        {"verify", [d] { return d->ops_verify(d, ACTION_STOP, UID, 1) == -1; },
         OPS_VERIFY_STOP_BY_USER},
        {"identify", [d] { return d->ops_identify(d, ACTION_STOP, UID, 0, -1) == -1; },
         OPS_IDENTIFY_STOP_BY_USER},
        {"search", [d] { return d->ops_search(d, ACTION_STOP, UID, 0, -1) == nullptr; },
         OPS_SEARCH_STOP_BY_USER},
        {"clean", [d] { return d->ops_clean(d, ACTION_STOP, UID, 0, -1) == 0; },
         OPS_CLEAN_STOP_BY_USER},
        {"list", [d] { return d->ops_get_feature_list(d, ACTION_STOP, UID, 0, -1) == nullptr; },
         OPS_GET_FLIST_STOP_BY_USER},
    };
    for (const auto &c : cases) {
        // Starting from a status other than idle shows that the refusing operation itself sets the
        // device back to idle.
        bio_set_dev_status(dev_, DEVS_OPEN_DOING);
        EXPECT_TRUE(c.refused()) << c.op;
        EXPECT_EQ(result(), c.code) << c.op;
        EXPECT_EQ(notify(), c.code) << c.op;
        EXPECT_EQ(status(), DEVS_COMM_IDLE) << c.op;
    }
}

TEST_F(CommunityStorage, DisabledDeviceRefusesEverything)
{
    open_device();
    dev_->enable = 0;
    EXPECT_EQ(bio_ops_enroll(dev_, UID, 1, "x"), -1);
    EXPECT_EQ(status(), DEVS_COMM_DISABLE);
    // The status is reset so that the next check sees what verify sets, not what enroll left
    // behind.
    bio_set_dev_status(dev_, DEVS_COMM_IDLE);
    EXPECT_EQ(bio_ops_verify(dev_, UID, 1), -1);
    EXPECT_EQ(status(), DEVS_COMM_DISABLE);
    EXPECT_EQ(bio_ops_identify(dev_, UID, 0, -1), -1);
    EXPECT_EQ(bio_ops_search(dev_, UID, 0, -1), nullptr);
    // Clean returns 0 here as it does after a successful deletion, so its return value does not
    // tell the two apart.
    EXPECT_EQ(bio_ops_clean(dev_, UID, 0, -1), 0);
    EXPECT_EQ(bio_ops_get_feature_list(dev_, UID, 0, -1), nullptr);
    EXPECT_EQ(bio_ops_open(dev_), -1);
    EXPECT_EQ(status(), DEVS_COMM_DISABLE);
}

TEST_F(CommunityStorage, CleanDeletesTheRangeAndTheListShowsTheRest)
{
    open_device();
    ASSERT_EQ(enroll_storage(UID, 1, "finger-a"), 0);
    ASSERT_EQ(enroll_storage(UID, 2, "finger-b"), 0);
    feature_info *list = bio_ops_get_feature_list(dev_, UID, 0, -1);
    lists_.push_back(list);
    EXPECT_EQ(indexes(list), (std::vector<int>{1, 2}));
    EXPECT_EQ(result(), OPS_GET_FLIST_SUCCESS);
    // Both ends of the index range are included, so 1 to 1 deletes one record. An end of -1, as in
    // the list calls, leaves the range open.
    EXPECT_EQ(bio_ops_clean(dev_, UID, 1, 1), 0);
    EXPECT_EQ(result(), OPS_CLEAN_SUCCESS);
    EXPECT_EQ(notify(), NOTIFY_CLEAN_SUCCESS);
    EXPECT_EQ(status(), DEVS_COMM_IDLE);
    list = bio_ops_get_feature_list(dev_, UID, 0, -1);
    lists_.push_back(list);
    EXPECT_EQ(indexes(list), (std::vector<int>{2}));
}

TEST_F(CommunityStorage, DiscoverCountsTheDeviceAndLeavesItClosed)
{
    // open_device is not used here, so the test sets up the environment itself: the virtual
    // device's socket, the one driver allowed, and its presentation as driver 22.
    setenv("FP_VIRTUAL_DEVICE_STORAGE", (dir_ + "/d.socket").c_str(), 1);
    setenv("FP_DRIVERS_WHITELIST", "virtual_device_storage", 1);
    setenv(FP0_DRIVER_ID_OVERRIDE_ENV, "virtual_device_storage:22", 1);
    EXPECT_EQ(bio_ops_discover(dev_), 1);
    // Discovery counts the device without keeping it open, so no handle may remain in the private
    // record.
    EXPECT_EQ(priv()->dev, nullptr);
    /* Without the id override no driver is driver 22. */
    unsetenv(FP0_DRIVER_ID_OVERRIDE_ENV);
    EXPECT_EQ(bio_ops_discover(dev_), 0);
}

TEST_F(CommunityStorage, OpenWithoutADeviceFails)
{
    setenv("FP_VIRTUAL_DEVICE_STORAGE", (dir_ + "/d.socket").c_str(), 1);
    setenv("FP_DRIVERS_WHITELIST", "virtual_device_storage", 1);
    // The virtual device is still offered, but without the override it is not driver 22, so the
    // open finds nothing to use.
    unsetenv(FP0_DRIVER_ID_OVERRIDE_ENV);
    EXPECT_EQ(bio_ops_open(dev_), -1);
    EXPECT_EQ(result(), OPS_OPEN_FAIL);
    EXPECT_EQ(notify(), COMMUNITY_ENROLL_EXTRA);
    EXPECT_STREQ(priv()->extra_info, "Device failed to open");
    EXPECT_EQ(status(), DEVS_COMM_IDLE);
    /* Operations on the unopened device fail instead of waiting. */
    EXPECT_EQ(bio_ops_enroll(dev_, UID, 1, "x"), -1);
    EXPECT_EQ(result(), OPS_ENROLL_FAIL);
}

} // namespace
