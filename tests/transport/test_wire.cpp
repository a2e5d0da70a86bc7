/*
 * What reaches the wire: the command frames and the pieces of a write, as
 * the simulated sensor logs each OUT transfer.
 */
#include <errno.h>

#include <functional>

#include "sim_fixture.h"

namespace transport
{
namespace
{

/* ---- command frames, with 64- and 512-byte packets ---- */

struct FrameCase {
    const char *name;
    // Returns void so that the lambdas may use ASSERT. A failed ASSERT leaves only the lambda, and
    // the calling test goes on to check the log.
    std::function<void()> send;
    Bytes wire; /* the frame as it must appear on the wire */
};

// Each expected frame is written out as literal bytes: 0xEA at both ends, the command in byte 1
// and again in byte 6, zeros between. The get-id frame appears twice because stopfp(1) and a
// direct ssUsbTxd must put the same bytes on the wire.
std::vector<FrameCase> FrameCases()
{
    return {
        {"get_id_by_stopfp1", [] { stopfp(1); }, {0xEA, 0x01, 0, 0, 0, 0, 0x01, 0xEA}},
        {"capture_end_by_stopfp0", [] { stopfp(0); }, {0xEA, 0x02, 0, 0, 0, 0, 0x02, 0xEA}},
        {"capture_begin",
         [] { ASSERT_EQ(ssUsbTxd(nullptr, m_capture_beg_cmd, VURO_CMD_BYTES), 0); },
         {0xEA, 0x03, 0, 0, 0, 0, 0x03, 0xEA}},
        {"verify_begin",
         [] { ASSERT_EQ(ssUsbTxd(nullptr, m_verify_beg_cmd, VURO_CMD_BYTES), 0); },
         {0xEA, 0x04, 0, 0, 0, 0, 0x04, 0xEA}},
        {"reboot_by_reset_dev",
         [] { EXPECT_EQ(reset_dev(), 0); },
         {0xEA, 0xA2, 0, 0, 0, 0, 0xA2, 0xEA}},
        {"get_id_by_ssUsbTxd",
         [] { ASSERT_EQ(ssUsbTxd(nullptr, m_get_id_cmd, 8), 0); },
         {0xEA, 0x01, 0, 0, 0, 0, 0x01, 0xEA}},
    };
}

class FrameWire : public SimTest, public ::testing::WithParamInterface<unsigned>
{
};

TEST_P(FrameWire, EachFrameIsOneExactEightByteTransfer)
{
    vurosim::Sensor &s = Plug(vurosim::kPid2549, GetParam());
    Open(vurosim::kPid2549);
    for (const FrameCase &c : FrameCases()) {
        SCOPED_TRACE(c.name);
        // The log is emptied for each case, so the size check counts only that case's transfers.
        // It must be an ASSERT, since log[0] is read next.
        s.clear_out_log();
        c.send();
        std::vector<vurosim::OutTransfer> log = s.out_log();
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].endpoint, s.ep_out());
        EXPECT_EQ(log[0].status, 0);
        EXPECT_EQ(log[0].data, c.wire);
        // Compares against the simulator's own frame builder too, so the literal table and the
        // simulator cannot drift apart unnoticed.
        EXPECT_EQ(log[0].data, vurosim::command_frame(c.wire[1]));
    }
    EXPECT_EQ(s.counters().unknown_commands, 0u);
}

INSTANTIATE_TEST_SUITE_P(Packets, FrameWire, ::testing::Values(64u, 512u));

/* ---- a write goes out in packet-sized pieces, the last one with its own length ---- */

struct PieceCase {
    unsigned packet;
    int length;
    // Expected OUT transfer lengths in order. 128 bytes in 64-byte packets give {64, 64} with no
    // empty transfer after them; 130 give {64, 64, 2}.
    std::vector<size_t> pieces;
};

class WritePieces : public SimTest, public ::testing::WithParamInterface<PieceCase>
{
};

TEST_P(WritePieces, PiecesAndBytes)
{
    const PieceCase &c = GetParam();
    vurosim::Sensor &s = Plug(vurosim::kPid2547, c.packet);
    Open(vurosim::kPid2547);
    Bytes data(static_cast<size_t>(c.length));
    // The values step by 7 modulo 256, so neighbouring bytes differ and a shifted piece shows:
    // with 64-byte packets the second piece starts with 195, the first with 3.
    for (size_t i = 0; i < data.size(); i++)
        data[i] = static_cast<uint8_t>(i * 7 + 3);
    ASSERT_EQ(ssUsbTxd(nullptr, data.data(), c.length), 0);
    // The lengths prove where the write was split; the joined bytes prove that nothing was lost,
    // repeated or reordered.
    EXPECT_EQ(OutLengths(s), c.pieces);
    EXPECT_EQ(OutBytes(s), data);
}

INSTANTIATE_TEST_SUITE_P(Lengths, WritePieces,
                         ::testing::Values(PieceCase{64, 128, {64, 64}},
                                           PieceCase{64, 130, {64, 64, 2}}, PieceCase{64, 1, {1}},
                                           PieceCase{512, 130, {130}},
                                           PieceCase{512, 1030, {512, 512, 6}}),
                         [](const ::testing::TestParamInfo<PieceCase> &info) {
                             return "packet" + std::to_string(info.param.packet) + "_length" +
                                    std::to_string(info.param.length);
                         });

TEST_F(SimTest, WriteOfNothingSendsNothing)
{
    vurosim::Sensor &s = Plug(vurosim::kPid2549, 64);
    Open(vurosim::kPid2549);
    // On an open device a zero or negative length succeeds without a transfer, not even an empty
    // one.
    EXPECT_EQ(ssUsbTxd(nullptr, m_get_id_cmd, 0), 0);
    EXPECT_EQ(ssUsbTxd(nullptr, m_get_id_cmd, -5), 0);
    EXPECT_TRUE(s.out_log().empty());
}

TEST_F(SimTest, WithoutDeviceEveryTransferCallRefuses)
{
    // The sensor is plugged but Open is never called, so the refusals come from the transport's
    // own state.
    vurosim::Sensor &s = Plug(vurosim::kPid2549, 64);
    unsigned char buf[16] = {};
    int len = 8;
    EXPECT_EQ(isdevOpened(), 0);
    EXPECT_EQ(ssUsbTxd(nullptr, m_get_id_cmd, 8), -1);
    // Still -1, although the same zero length returns 0 once the device is open: the missing
    // device takes precedence over the empty write.
    EXPECT_EQ(ssUsbTxd(nullptr, m_get_id_cmd, 0), -1);
    EXPECT_EQ(ssUsbRxd(nullptr, buf, &len, 1), -1);
    // A refused read leaves the caller's length as it was.
    EXPECT_EQ(len, 8);
    EXPECT_EQ(ssUsbTxRx(nullptr, m_get_id_cmd, 8, buf, &len), -1);
    EXPECT_EQ(ssUsbClose(1), -1);
    EXPECT_EQ(ssUsbTxAsyn(nullptr, m_get_id_cmd, 8), -1);
    EXPECT_EQ(ssUsbRxdAsyn(nullptr, buf, &len, 1), -1);
    /* The single write has nothing to write to and must not fault. */
    EXPECT_EQ(vrUsbOnlyTx(m_get_id_cmd, 8), 0);
    stopfp(0);
    // Like the single write, this reports 0 without a device, so its result does not show that a
    // reboot command went out.
    EXPECT_EQ(reset_dev(), 0);
    EXPECT_TRUE(s.out_log().empty());
}

TEST_F(SimTest, FailedPieceEndsTheWrite)
{
    vurosim::Sensor &s = Plug(vurosim::kPid2549, 64);
    Open(vurosim::kPid2549);
    // 130 bytes would need three pieces; the failure of the first must keep the other two off the
    // wire.
    Bytes data(130, 0x5A);
    s.fail_out(-EPIPE);
    EXPECT_EQ(ssUsbTxd(nullptr, data.data(), 130), -1);
    std::vector<vurosim::OutTransfer> log = s.out_log();
    ASSERT_EQ(log.size(), 1u) << "no piece may follow a failed one";
    EXPECT_EQ(log[0].data.size(), 64u);
    EXPECT_EQ(log[0].status, -EPIPE);
    /* The transport stays usable. */
    s.clear_out_log();
    // Succeeds without reopening the device, so one failed write does not close the transport.
    EXPECT_EQ(ssUsbTxd(nullptr, m_capture_end_cmd, 8), 0);
    EXPECT_EQ(OutLengths(s), std::vector<size_t>{8});
}

TEST_F(SimTest, SingleWriteIgnoresItsOutcome)
{
    vurosim::Sensor &s = Plug(vurosim::kPid2549, 64);
    Open(vurosim::kPid2549);
    s.fail_out(-EPIPE);
    // Returns 0 although the log records -EPIPE for the transfer, where ssUsbTxd would return -1.
    // Callers cannot learn of a failure from this call.
    EXPECT_EQ(vrUsbOnlyTx(m_capture_end_cmd, 8), 0);
    ASSERT_EQ(s.out_log().size(), 1u);
    EXPECT_EQ(s.out_log()[0].status, -EPIPE);
}

TEST_F(SimTest, WriteThenReadGetsTheIdAnswer)
{
    vurosim::Sensor &s = Plug(vurosim::kPid2548, 512);
    Open(vurosim::kPid2548);
    unsigned char answer[16];
    // Filled beforehand so that answer[8] can show that no more than the 8 wanted bytes were
    // stored.
    memset(answer, 0xCC, sizeof answer);
    int len = 8;
    ASSERT_EQ(ssUsbTxRx(nullptr, m_get_id_cmd, 8, answer, &len), 0);
    EXPECT_EQ(len, 8);
    EXPECT_EQ(Bytes(answer, answer + 8), vurosim::id_answer(vurosim::kPid2548));
    EXPECT_EQ(answer[8], 0xCC);
    EXPECT_EQ(s.counters().id_answers, 1u);
}

TEST_F(SimTest, WriteThenReadStopsAtAFailedWrite)
{
    vurosim::Sensor &s = Plug(vurosim::kPid2549, 64);
    Open(vurosim::kPid2549);
    s.fail_out(-EPIPE);
    unsigned char answer[8];
    int len = 8;
    // The write's -1 is passed on and the read is never started; it could only wait for an answer
    // to a command that was not delivered.
    EXPECT_EQ(ssUsbTxRx(nullptr, m_get_id_cmd, 8, answer, &len), -1);
    EXPECT_EQ(s.counters().in_urbs, 0u) << "no read after a failed write";
}

} // namespace
} // namespace transport
