/* Every injected fault on every capture operation of every model: the
 * operation ends (a stalled verify or identify through the host's stop after
 * a bounded wait, as the host does) with its codes, the next operation
 * succeeds, and template files and feature records agree. One CTest entry per
 * cell, so that cells run in parallel processes. */
#include <dirent.h>
#include <errno.h>
#include <unistd.h>

#include <set>
#include <thread>

#include <sqlite3.h>

#include "e2e_session.h"

namespace e2e
{
namespace
{

enum class Fault { UnplugWaiting, UnplugMidFrame, FailedArming, SilentId, CutShort, Stalled, Slow };
enum class Op { Enroll, Verify, Identify };
/* How an operation ends: the common code it reports (T x 100 + this). */
enum Outcome { kSuccess = 0, kNoMatch = 1, kError = 2, kStopped = 3, kTimeOut = 4 };

struct Cell {
    Fault fault;
    Op op;
    uint16_t pid;
};

const char *fault_name(Fault f)
{
    switch (f) {
    case Fault::UnplugWaiting:
        return "UnplugWhileWaiting";
    case Fault::UnplugMidFrame:
        return "UnplugMidFrame";
    case Fault::FailedArming:
        return "FailedArmingWrite";
    case Fault::SilentId:
        return "SilentIdAnswer";
    case Fault::CutShort:
        return "FrameCutShort";
    case Fault::Stalled:
        return "StalledEndpoint";
    case Fault::Slow:
        return "SlowPackets";
    }
    return "?";
}

const char *op_name(Op op)
{
    return op == Op::Enroll ? "Enroll" : op == Op::Verify ? "Verify" : "Identify";
}

/* A removed sensor is an error; a transport failure ends in the failed arming
 * frame (a time-out); a stalled endpoint never delivers, so the enroll
 * worker's window ends an enrollment and the host's stop the others; the
 * rest still capture whole frames. */
Outcome expected_outcome(const Cell &c)
{
    switch (c.fault) {
    case Fault::UnplugWaiting:
        return kError;
    case Fault::UnplugMidFrame:
    case Fault::FailedArming:
        return kTimeOut;
    case Fault::Stalled:
        return c.op == Op::Enroll ? kTimeOut : kStopped;
    default:
        return kSuccess;
    }
}

int code_of(Op op, Outcome o)
{
    int hundreds = op == Op::Enroll ? 200 : op == Op::Verify ? 300 : 400;
    return hundreds + o;
}

/* The enroll worker gives up after its 30 s window. */
bool waits_for_enroll_window(const Cell &c)
{
    return c.op == Op::Enroll && c.fault == Fault::Stalled;
}

constexpr std::chrono::microseconds kSlowPacket(3000);
constexpr size_t kCutAt = 3000;
constexpr int kEnrolled = 1;

class FaultMatrix : public Session, public ::testing::WithParamInterface<Cell>
{
  protected:
    void SetUp() override
    {
        start(GetParam().pid);
        if (GetParam().op != Op::Enroll) {
            ASSERT_TRUE(enroll_finger(kFingerA, kEnrolled, "enrolled"));
        }
        clear_calls();
    }

    std::future<int> run(Op op)
    {
        if (op == Op::Enroll)
            return enroll(kUid, 2, "under fault");
        if (op == Op::Verify)
            return verify(kUid, kEnrolled);
        return identify(kUid);
    }

    void press_for(Op op)
    {
        press(kFingerA, op == Op::Enroll ? kEnrollPresses : 1, op == Op::Enroll);
    }

    /* Injects the fault, runs the operation and returns its return value;
     * the operation has ended when this returns without a failure. */
    int run_under_fault(const Cell &c)
    {
        std::future<int> f;
        switch (c.fault) {
        case Fault::UnplugWaiting:
            f = run(c.op);
            EXPECT_TRUE(wait_armed());
            /* The host's hot-plug handling is a discovery on its own thread;
             * the operation reports after it. */
            hold_setters(true);
            sensor->unplug();
            bio_ops_discover(dev);
            hold_setters(false);
            break;
        case Fault::UnplugMidFrame:
            sensor->unplug_after_packets(20);
            press_for(c.op);
            f = run(c.op);
            break;
        case Fault::FailedArming:
            sensor->fail_out(-EPIPE, c.op == Op::Enroll ? vurosim::kOpEnrollBegin
                                                        : vurosim::kOpVerifyBegin);
            f = run(c.op);
            break;
        case Fault::SilentId:
            /* The operation opens the sensor itself and gets no answer to the
             * identification request. */
            sensor->set_silent_id(true);
            bio_ops_close(dev);
            press_for(c.op);
            f = run(c.op);
            break;
        case Fault::CutShort:
            sensor->cut_next_frame(kCutAt);
            press_for(c.op);
            f = run(c.op);
            break;
        case Fault::Stalled:
            sensor->set_stalled(true);
            f = run(c.op);
            EXPECT_TRUE(wait_armed(3));
            if (c.op != Op::Enroll) {
                std::this_thread::sleep_for(ms(500));
                EXPECT_EQ(-1, bio_ops_stop_by_user(dev, 0));
            }
            break;
        case Fault::Slow:
            sensor->set_packet_delay(kSlowPacket);
            press_for(c.op);
            f = run(c.op);
            break;
        }
        /* Generous bounds: ten captures under ThreadSanitizer on a loaded machine
         * took more than 30 s; a hang is still caught. */
        ms bound = waits_for_enroll_window(c) || c.op == Op::Enroll ? ms(120000) : ms(30000);
        if (!ready(f, bound)) {
            ADD_FAILURE() << "the operation did not end within " << bound.count() << " ms";
            bio_ops_stop_by_user(dev, 0);
            sensor->clear_faults();
            f.wait();
        }
        return f.get();
    }

    /* One operation of a finger that should match, retried as a person would
     * press again when a capture does not match. */
    int retry_until_match(const Cell &c, int rv)
    {
        int match = code_of(c.op, kSuccess);
        for (int attempt = 1; attempt < kAttempts && c.op != Op::Enroll &&
                              bio_get_ops_result(dev) == code_of(c.op, kNoMatch);
             attempt++) {
            press_for(c.op);
            rv = run(c.op).get();
        }
        EXPECT_EQ(match, bio_get_ops_result(dev));
        return rv;
    }

    /* After the fault: the sensor back as a person or the host would bring it. */
    void recover()
    {
        sensor->clear_faults();
        sensor->clear_presses();
        if (!sensor->plugged()) {
            sensor->plug();
            ASSERT_EQ(1, bio_ops_discover(dev));
            ASSERT_EQ(0, bio_ops_open(dev));
        }
    }

    /* Every feature record of the user has its template file, and every
     * template file of the user its record. */
    void expect_files_and_records_agree()
    {
        std::set<std::string> files;
        std::string dir = "/var/lib/biometric-auth/" + std::to_string(kUid) + "/vuro2549";
        if (DIR *d = opendir(dir.c_str())) {
            while (dirent *e = readdir(d))
                if (e->d_name[0] != '.')
                    files.insert(dir + "/" + e->d_name);
            closedir(d);
        }
        std::set<std::string> wanted;
        sqlite3 *db = bio_sto_connect_db();
        feature_info *list = bio_sto_get_feature_info(db, kUid, 0, "vuro2549", 0, -1);
        for (feature_info *f = list; f; f = f->next)
            wanted.insert(template_path(kUid, f->index, f->index_name));
        bio_sto_free_feature_info_list(list);
        bio_sto_disconnect_db(db);
        EXPECT_EQ(wanted, files);
    }
};

TEST_P(FaultMatrix, EndsWithItsCodesAndTheNextOperationSucceeds)
{
    const Cell c = GetParam();
    const int expected = code_of(c.op, expected_outcome(c));
    int rv = run_under_fault(c);
    if (expected_outcome(c) == kSuccess)
        rv = retry_until_match(c, rv);
    EXPECT_EQ(expected, bio_get_ops_result(dev));
    EXPECT_EQ(expected, bio_get_notify_mid(dev));
    EXPECT_EQ(DEVS_COMM_IDLE, bio_get_dev_status(dev));
    bool matched = c.op == Op::Identify && expected_outcome(c) == kSuccess;
    EXPECT_EQ(c.op == Op::Identify ? (matched ? kUid : -1) : 0, rv);
    bool enrolled = c.op == Op::Enroll && expected_outcome(c) == kSuccess;
    if (c.op == Op::Enroll) {
        EXPECT_EQ(enrolled ? 0 : -1, access(template_path(kUid, 2, "under fault").c_str(), F_OK));
    }
    expect_files_and_records_agree();

    recover();
    if (c.op == Op::Enroll) {
        EXPECT_TRUE(enroll_finger(kFingerB, 3, "next"));
        EXPECT_EQ(enrolled ? 2 : 1, records(kUid));
    } else {
        int result = -1;
        for (int attempt = 0; attempt < kAttempts && result != OPS_VERIFY_MATCH; attempt++) {
            press(kFingerA, 1, false);
            EXPECT_EQ(0, verify(kUid, kEnrolled).get());
            result = bio_get_ops_result(dev);
        }
        EXPECT_EQ(OPS_VERIFY_MATCH, result) << "the next operation";
        EXPECT_EQ(1, records(kUid));
    }
    expect_files_and_records_agree();
}

/* The cell's name in test listings, instead of its bytes. */
void PrintTo(const Cell &c, std::ostream *os)
{
    *os << fault_name(c.fault) << " " << op_name(c.op) << " 0x" << std::hex << c.pid << std::dec;
}

std::vector<Cell> all_cells()
{
    std::vector<Cell> cells;
    for (Fault f : {Fault::UnplugWaiting, Fault::UnplugMidFrame, Fault::FailedArming,
                    Fault::SilentId, Fault::CutShort, Fault::Stalled, Fault::Slow})
        for (Op op : {Op::Enroll, Op::Verify, Op::Identify})
            for (uint16_t pid : {vurosim::kPid2549, vurosim::kPid2547, vurosim::kPid2548})
                cells.push_back({f, op, pid});
    return cells;
}

std::string cell_name(const testing::TestParamInfo<Cell> &info)
{
    char pid[16];
    snprintf(pid, sizeof pid, "pid%04x", info.param.pid);
    return std::string(fault_name(info.param.fault)) + "_" + op_name(info.param.op) + "_" + pid;
}

INSTANTIATE_TEST_SUITE_P(Cells, FaultMatrix, ::testing::ValuesIn(all_cells()), cell_name);

} // namespace
} // namespace e2e
