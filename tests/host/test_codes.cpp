// Status, result and notification codes: the relative rule, the absolute
// setters, the operation wrappers that set the running operation type, the
// texts, and the stop thread writing the record while an operation runs.
#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "biometric_host.h"

namespace
{

// Value-initialising the record leaves its operation slots null and current_ops at 0, so a test
// has to fill in just the slots and fields it depends on.
bio_dev make_dev()
{
    bio_dev dev{};
    return dev;
}

// One row of the relative rule: with ops_type running, storing code must read back as stored. The
// same expected number serves the result and the notification, so both setters have to follow one
// rule.
struct RelativeCase {
    int ops_type;
    int code;
    int stored;
};

// A code below 100 is shifted by the running type times 100, while a code of 100 or more is
// already complete. The last row shows the edge: verify is type 3, so 99 becomes 3 * 100 + 99 =
// 399, whereas 100 under the same type stays 100.
const RelativeCase kRelativeCases[] = {
    {OPS_TYPE_COMM, OPS_COMM_SUCCESS, 0},
    {OPS_TYPE_COMM, OPS_COMM_STOP_BY_USER, 3},
    {OPS_TYPE_OPEN, OPS_COMM_SUCCESS, OPS_OPEN_SUCCESS},
    {OPS_TYPE_OPEN, OPS_COMM_FAIL, OPS_OPEN_FAIL},
    {OPS_TYPE_ENROLL, OPS_COMM_SUCCESS, OPS_ENROLL_SUCCESS},
    {OPS_TYPE_ENROLL, OPS_COMM_TIMEOUT, OPS_ENROLL_TIMEOUT},
    {OPS_TYPE_VERIFY, OPS_COMM_FAIL, OPS_VERIFY_NO_MATCH},
    {OPS_TYPE_VERIFY, OPS_COMM_STOP_BY_USER, OPS_VERIFY_STOP_BY_USER},
    {OPS_TYPE_IDENTIFY, OPS_COMM_ERROR, OPS_IDENTIFY_ERROR},
    {OPS_TYPE_SEARCH, OPS_COMM_FAIL, OPS_SEARCH_NO_MATCH},
    {OPS_TYPE_CLEAN, OPS_COMM_SUCCESS, OPS_CLEAN_SUCCESS},
    {OPS_TYPE_GET_FLIST, OPS_COMM_TIMEOUT, OPS_GET_FLIST_TIMEOUT},
    // Full codes pass unchanged, whatever runs.
    {OPS_TYPE_CLEAN, OPS_CLEAN_FAIL, OPS_CLEAN_FAIL},
    {OPS_TYPE_ENROLL, OPS_VERIFY_MATCH, OPS_VERIFY_MATCH},
    {OPS_TYPE_COMM, OPS_IDENTIFY_TIMEOUT, OPS_IDENTIFY_TIMEOUT},
    {OPS_TYPE_VERIFY, 100, 100},
    {OPS_TYPE_ENROLL, 1105, 1105},
    // The last common code still counts as common.
    {OPS_TYPE_VERIFY, 99, 399},
};

TEST(HostCodes, RelativeSettersAddTheRunningOperation)
{
    for (const RelativeCase &c : kRelativeCases) {
        SCOPED_TRACE("ops type " + std::to_string(c.ops_type) + ", code " + std::to_string(c.code));
        bio_dev dev = make_dev();
        // No wrapper runs here, so the type is planted by hand; the setters take it from the
        // record and not from an argument.
        dev.current_ops = c.ops_type;
        bio_set_ops_result(&dev, c.code);
        bio_set_notify_mid(&dev, c.code);
        EXPECT_EQ(bio_get_ops_result(&dev), c.stored);
        EXPECT_EQ(bio_get_notify_mid(&dev), c.stored);
    }
}

TEST(HostCodes, AbsoluteSettersAndStatusStoreTheCodeAsItIs)
{
    const int codes[] = {0, 1, 5, 101, 203, 304, 603, 703, 803, 1001, 1106};
    for (int code : codes) {
        bio_dev dev = make_dev();
        // A non-zero type makes a wrong shift visible: the codes 0, 1 and 5 would come back as
        // 300, 301 and 305 if these setters applied the relative rule.
        dev.current_ops = OPS_TYPE_VERIFY;
        bio_set_ops_abs_result(&dev, code);
        bio_set_notify_abs_mid(&dev, code);
        bio_set_dev_status(&dev, code);
        EXPECT_EQ(bio_get_ops_result(&dev), code);
        EXPECT_EQ(bio_get_notify_mid(&dev), code);
        EXPECT_EQ(bio_get_dev_status(&dev), code);
    }
}

// ---- operation wrappers ----

int g_seen_ops = -1;

// Shared body of the recording slots. The type has to be captured in here, because the wrapper has
// put current_ops back to 0 by the time it returns. The return value 7 differs from both 0 and the
// -1 of a missing slot, so a test can tell that it was passed through.
int record_ops(bio_dev *dev)
{
    g_seen_ops = __atomic_load_n(&dev->current_ops, __ATOMIC_SEQ_CST);
    bio_set_ops_result(dev, OPS_COMM_FAIL);
    return 7;
}
int record_enroll(bio_dev *dev, OpsActions, int, int, char *)
{
    return record_ops(dev);
}
int record_verify(bio_dev *dev, OpsActions, int, int)
{
    return record_ops(dev);
}
int record_range(bio_dev *dev, OpsActions, int, int, int)
{
    return record_ops(dev);
}
// List slots return a pointer, so the 7 from record_ops is dropped, and with nullptr the caller
// has nothing to free.
feature_info *record_list(bio_dev *dev, OpsActions, int, int, int)
{
    record_ops(dev);
    return nullptr;
}

// Fills the slots that the wrapper table exercises. The stop slot stays null, as stopping has its
// own tests below.
bio_dev make_recording_dev()
{
    bio_dev dev = make_dev();
    dev.ops_driver_init = record_ops;
    dev.ops_discover = record_ops;
    dev.ops_open = record_ops;
    dev.ops_enroll = record_enroll;
    dev.ops_verify = record_verify;
    dev.ops_identify = record_range;
    dev.ops_clean = record_range;
    dev.ops_search = record_list;
    dev.ops_get_feature_list = record_list;
    return dev;
}

// The call member is a plain function pointer, so the lambdas in the table must not capture
// anything; the device reaches them as the argument.
struct WrapperCase {
    const char *name;
    int ops_type;
    void (*call)(bio_dev *dev);
};

const WrapperCase kWrapperCases[] = {
    {"driver_init", OPS_TYPE_COMM, [](bio_dev *d) { bio_ops_driver_init(d); }},
    {"discover", OPS_TYPE_COMM, [](bio_dev *d) { bio_ops_discover(d); }},
    {"open", OPS_TYPE_OPEN, [](bio_dev *d) { bio_ops_open(d); }},
    {"enroll", OPS_TYPE_ENROLL, [](bio_dev *d) { bio_ops_enroll(d, 1, 1, "name"); }},
    {"verify", OPS_TYPE_VERIFY, [](bio_dev *d) { bio_ops_verify(d, 1, 1); }},
    {"identify", OPS_TYPE_IDENTIFY, [](bio_dev *d) { bio_ops_identify(d, 1, 0, -1); }},
    {"search", OPS_TYPE_SEARCH, [](bio_dev *d) { bio_ops_search(d, 1, 0, -1); }},
    {"clean", OPS_TYPE_CLEAN, [](bio_dev *d) { bio_ops_clean(d, 1, 0, -1); }},
    {"feature list", OPS_TYPE_GET_FLIST, [](bio_dev *d) { bio_ops_get_feature_list(d, 1, 0, -1); }},
};

TEST(HostOpsWrappers, RunTheSlotWithItsOperationTypeThenClearIt)
{
    for (const WrapperCase &c : kWrapperCases) {
        SCOPED_TRACE(c.name);
        bio_dev dev = make_recording_dev();
        // Reset for each row, otherwise a wrapper that never reached its slot could pass on the
        // value left by the row before.
        g_seen_ops = -1;
        c.call(&dev);
        EXPECT_EQ(g_seen_ops, c.ops_type);
        // The slot stored the bare OPS_COMM_FAIL, so the hundreds can only come from the type set
        // by the wrapper. The result must also outlive the clearing of that type.
        EXPECT_EQ(bio_get_ops_result(&dev), c.ops_type * 100 + OPS_COMM_FAIL);
        EXPECT_EQ(dev.current_ops, 0);
    }
}

// Without a slot the int wrappers return -1 and the list wrapper returns nullptr; a null device
// gives -1 as well.
TEST(HostOpsWrappers, ReturnTheSlotResultAndMinusOneWithoutASlot)
{
    bio_dev dev = make_recording_dev();
    EXPECT_EQ(bio_ops_verify(&dev, 1, 1), 7);
    bio_dev empty = make_dev();
    EXPECT_EQ(bio_ops_open(&empty), -1);
    EXPECT_EQ(bio_ops_enroll(&empty, 1, 1, nullptr), -1);
    EXPECT_EQ(bio_ops_stop_by_user(&empty, 100), -1);
    EXPECT_EQ(bio_ops_search(&empty, 1, 0, -1), nullptr);
    EXPECT_EQ(bio_ops_open(nullptr), -1);
}

TEST(HostOpsWrappers, EnrollPassesTheNameAsAWritableCopy)
{
    // Static because the slot is a plain function pointer: its lambda cannot capture, but it can
    // use a static local.
    static std::string seen;
    bio_dev dev = make_dev();
    dev.ops_enroll = [](bio_dev *, OpsActions action, int uid, int idx, char *name) {
        seen = std::to_string(action) + "/" + std::to_string(uid) + "/" + std::to_string(idx) +
               "/" + name;
        name[0] = 'X'; // the driver may write into its copy
        return 0;
    };
    // The array is const, so the slot's write to name[0] would be undefined behaviour if the
    // wrapper handed over the caller's pointer.
    const char name[] = "right thumb";
    EXPECT_EQ(bio_ops_enroll(&dev, 1000, 3, name), 0);
    EXPECT_EQ(seen, "0/1000/3/right thumb");
    // A null name reaches the slot as an empty string. It still needs one writable byte, since the
    // slot overwrites the terminator.
    EXPECT_EQ(bio_ops_enroll(&dev, 1000, 4, nullptr), 0);
    EXPECT_EQ(seen, "0/1000/4/");
}

// ---- stop thread against operation thread ----

std::atomic<bool> g_stop_seen{false};

// Keeps a verify operation running until stop_verify raises the flag. The DOING status is the
// signal that the slot has been entered, which the test thread waits for before it acts.
int verify_until_stopped(bio_dev *dev, OpsActions, int, int)
{
    bio_set_dev_status(dev, DEVS_VERIFY_DOING);
    bio_set_notify_abs_mid(dev, 1105);
    while (!g_stop_seen.load()) {
        // Keeps writing the notification while the stop thread writes it too. One more round may
        // land after the stop code, so the tests check the result and the status afterwards but
        // not the notification.
        bio_set_notify_mid(dev, OPS_COMM_SUCCESS);
        (void)bio_get_ops_result(dev);
        std::this_thread::yield();
    }
    return 0;
}

// Stores relative codes from the stopping thread, so their type comes from whatever operation is
// current: the stop code 3 becomes 303 during a verify.
int stop_verify(bio_dev *dev, int)
{
    bio_set_dev_status(dev, DEVS_VERIFY_STOP_BY_USER);
    bio_set_ops_result(dev, OPS_COMM_STOP_BY_USER);
    bio_set_notify_mid(dev, OPS_COMM_STOP_BY_USER);
    // Must come last. Once the flag is up the verify slot can return and its wrapper clears
    // current_ops, and a relative code stored after that would stay 3 and not become 303.
    g_stop_seen.store(true);
    return 0;
}

TEST(HostOpsWrappers, StopFromAnotherThreadUsesTheRunningOperationAndLeavesItAlone)
{
    bio_dev dev = make_dev();
    dev.ops_verify = verify_until_stopped;
    dev.ops_stop_by_user = stop_verify;
    // The flag is shared by the tests and stays true after a stop; without this reset the verify
    // slot would return at once.
    g_stop_seen = false;
    std::thread op([&] { bio_ops_verify(&dev, 1, 1); });
    // Seeing DOING proves that the slot is running and its type is set. A stop sent earlier could
    // find type 0.
    while (bio_get_dev_status(&dev) != DEVS_VERIFY_DOING)
        std::this_thread::yield();
    EXPECT_EQ(bio_ops_stop_by_user(&dev, 7000), 0);
    // After the join no other thread touches the record, so current_ops can be read plainly below.
    op.join();
    EXPECT_EQ(bio_get_ops_result(&dev), OPS_VERIFY_STOP_BY_USER);
    EXPECT_EQ(bio_get_dev_status(&dev), DEVS_VERIFY_STOP_BY_USER);
    EXPECT_EQ(dev.current_ops, 0);
}

int discover_found(bio_dev *)
{
    return 1;
}

/* The host's hot-plug handling runs the discovery while an operation waits
 * on another thread: the operation's codes keep their type. */
TEST(HostOpsWrappers, DiscoveryDuringAnOperationKeepsItsType)
{
    bio_dev dev = make_dev();
    dev.ops_verify = verify_until_stopped;
    dev.ops_stop_by_user = stop_verify;
    dev.ops_discover = discover_found;
    g_stop_seen = false;
    std::thread op([&] { bio_ops_verify(&dev, 1, 1); });
    while (bio_get_dev_status(&dev) != DEVS_VERIFY_DOING)
        std::this_thread::yield();
    // Discovery normally runs as type 0. Had it stored or cleared that here, the stop below would
    // record 3 in place of 303.
    EXPECT_EQ(bio_ops_discover(&dev), 1);
    // Read atomically because the operation thread is still alive and its wrapper will write this
    // field.
    EXPECT_EQ(__atomic_load_n(&dev.current_ops, __ATOMIC_SEQ_CST), OPS_TYPE_VERIFY);
    EXPECT_EQ(bio_ops_stop_by_user(&dev, 7000), 0);
    op.join();
    EXPECT_EQ(bio_get_ops_result(&dev), OPS_VERIFY_STOP_BY_USER);
    EXPECT_EQ(dev.current_ops, 0);
}

// The stop wrapper neither sets nor clears the type, so the slot's relative code follows the type
// planted here, identify.
TEST(HostOpsWrappers, StopOutsideAnOperationKeepsCurrentOps)
{
    bio_dev dev = make_dev();
    dev.current_ops = OPS_TYPE_IDENTIFY;
    dev.ops_stop_by_user = stop_verify;
    EXPECT_EQ(bio_ops_stop_by_user(&dev, 0), 0);
    EXPECT_EQ(dev.current_ops, OPS_TYPE_IDENTIFY);
    EXPECT_EQ(bio_get_ops_result(&dev), OPS_IDENTIFY_STOP_BY_USER);
}

TEST(HostCodes, ConcurrentSettersFromTwoThreadsLeaveOneOfTheWrittenValues)
{
    bio_dev dev = make_dev();
    // Set before the threads start; both writers only read it.
    dev.current_ops = OPS_TYPE_ENROLL;
    constexpr int kRounds = 20000;
    auto writer = [&](int code) {
        for (int i = 0; i < kRounds; i++) {
            bio_set_ops_result(&dev, code);
            bio_set_notify_mid(&dev, code);
            bio_set_dev_status(&dev, DEVS_ENROLL_DOING + code);
        }
    };
    std::thread a(writer, OPS_COMM_SUCCESS);
    std::thread b(writer, OPS_COMM_STOP_BY_USER);
    a.join();
    b.join();
    // Either writer may finish last, so both final codes are right. Anything else would mean a
    // torn store or a shift applied twice.
    int result = bio_get_ops_result(&dev);
    EXPECT_TRUE(result == OPS_ENROLL_SUCCESS || result == OPS_ENROLL_STOP_BY_USER) << result;
    int mid = bio_get_notify_mid(&dev);
    EXPECT_TRUE(mid == NOTIFY_ENROLL_SUCCESS || mid == NOTIFY_ENROLL_STOP_BY_USER) << mid;
}

// ---- texts ----

const char kDriverText[] = "driver prompt";
// Has a text for 1105 alone; the null for other ids makes the host supply its own.
const char *driver_notify_text(bio_dev *dev)
{
    return bio_get_notify_mid(dev) == 1105 ? kDriverText : nullptr;
}
const char *no_text(bio_dev *)
{
    return nullptr;
}

TEST(HostTexts, NotificationTextComesFromTheDriverForItsIdsAndIsNeverNull)
{
    bio_dev dev = make_dev();
    dev.ops_get_notify_mid_mesg = driver_notify_text;
    bio_set_notify_abs_mid(&dev, 1105);
    // Compares addresses, not characters: the driver's own string must be returned, not a copy.
    EXPECT_EQ(bio_get_notify_mid_mesg(&dev), kDriverText);

    bio_set_notify_abs_mid(&dev, 1003); // the driver has no text for it
    // A fatal check, because building a std::string from a null pointer on the next line would be
    // undefined.
    ASSERT_NE(bio_get_notify_mid_mesg(&dev), nullptr);
    EXPECT_NE(std::string(bio_get_notify_mid_mesg(&dev)), "");

    dev.ops_get_notify_mid_mesg = nullptr;
    bio_set_notify_abs_mid(&dev, 1106);
    EXPECT_NE(bio_get_notify_mid_mesg(&dev), nullptr);

    // Host codes use the host's texts, not the driver's.
    dev.ops_get_notify_mid_mesg = driver_notify_text;
    bio_set_notify_abs_mid(&dev, NOTIFY_VERIFY_NO_MATCH);
    EXPECT_STREQ(bio_get_notify_mid_mesg(&dev), "The finger does not match");
}

TEST(HostTexts, StatusAndResultInWordsWhenTheDriverHasNone)
{
    bio_dev dev = make_dev();
    dev.ops_get_dev_status_mesg = no_text;
    dev.ops_get_ops_result_mesg = no_text;
    bio_set_dev_status(&dev, DEVS_ENROLL_DOING);
    bio_set_ops_abs_result(&dev, OPS_IDENTIFY_MATCH);
    EXPECT_STREQ(bio_get_dev_status_mesg(&dev), "Enrolling a finger");
    EXPECT_STREQ(bio_get_ops_result_mesg(&dev), "The finger was identified");
    // A code without a text of its own must still be described, with its number in the message.
    bio_set_ops_abs_result(&dev, 987);
    EXPECT_NE(std::string(bio_get_ops_result_mesg(&dev)).find("987"), std::string::npos);
    EXPECT_NE(bio_get_dev_status_mesg(nullptr), nullptr);
}

} // namespace
