/*
 * Sensor commands: the five 8-byte command frames, device open with the
 * identification exchange, the host's open operation, the reboot and the
 * stop frames.
 *
 * Frame layout: EA, opcode, four zero bytes, opcode again, EA.
 */
#include <string.h>

#include "vrUsb.h"
#include "vrfile.h"
#include "vrworker.h"

namespace
{

constexpr unsigned char kMark = 0xEA;
constexpr unsigned char kOpGetId = 0x01;
constexpr unsigned char kOpCaptureEnd = 0x02;
constexpr unsigned char kOpCaptureBegin = 0x03;
constexpr unsigned char kOpVerifyBegin = 0x04;
constexpr unsigned char kOpReboot = 0xA2;

constexpr int kIdAnswerBytes = 8;
constexpr int kIdAnswerBuffer = 32;
constexpr int kIdAnswerWait = 10; /* 1 s */

} // namespace

#define VURO_FRAME(op)                                                                             \
    {                                                                                              \
        kMark, (op), 0x00, 0x00, 0x00, 0x00, (op), kMark                                           \
    }

extern "C" {

const unsigned char m_get_id_cmd[VURO_CMD_BYTES] = VURO_FRAME(kOpGetId);
const unsigned char m_capture_end_cmd[VURO_CMD_BYTES] = VURO_FRAME(kOpCaptureEnd);
const unsigned char m_capture_beg_cmd[VURO_CMD_BYTES] = VURO_FRAME(kOpCaptureBegin);
const unsigned char m_verify_beg_cmd[VURO_CMD_BYTES] = VURO_FRAME(kOpVerifyBegin);
const unsigned char reboot_device_cmd[VURO_CMD_BYTES] = VURO_FRAME(kOpReboot);

int opendev(void)
{
    /* ssUsbOpen closes a held handle first: a worker that a waiting stop gave
     * up on may still be reading on it, so it is ended and joined before. */
    vr_retire_workers();
    if (ssUsbOpen(nullptr) != 0)
        return -2;
    ssUsbTxd(nullptr, m_get_id_cmd, VURO_CMD_BYTES);
    unsigned char answer[kIdAnswerBuffer];
    memset(answer, 0, sizeof answer);
    int len = kIdAnswerBytes;
    int rc = ssUsbRxd(nullptr, answer, &len, kIdAnswerWait);
    vuro_print_debug("opendev %d\n", rc);
    return 0;
}

int vuro_ops_open(bio_dev *dev)
{
    get_vuro_driver_config();
    vuro_print_debug(">>%s\n", "vuro_ops_open");
    m_usr_state = OPS_TYPE_OPEN;
    vuro_log_file_check();
    vuro_print_debug("%s\n", "vuro_ops_open");
    bio_set_dev_status(dev, DEVS_COMM_IDLE);
    bio_set_ops_result(dev, OPS_COMM_SUCCESS);
    bio_set_notify_mid(dev, NOTIFY_COMM_IDLE);
    if (dev->enable == 0) {
        bio_set_dev_status(dev, DEVS_COMM_DISABLE);
        return -1;
    }
    if (opendev() != 0) {
        bio_set_dev_status(dev, DEVS_COMM_DISABLE);
        bio_set_ops_result(dev, OPS_COMM_ERROR);
        bio_set_notify_abs_mid(dev, NOTIFY_COMM_DISABLE);
        bio_set_ops_abs_result(dev, OPS_OPEN_FAIL);
        return -1;
    }
    bio_set_dev_status(dev, DEVS_OPEN_DOING);
    bio_set_dev_status(dev, DEVS_COMM_IDLE);
    bio_set_ops_abs_result(dev, OPS_OPEN_SUCCESS);
    return 0;
}

int reset_dev(void)
{
    vuro_print_debug("%s entern\n", "reset_dev");
    vrUsbOnlyTx(reboot_device_cmd, VURO_CMD_BYTES);
    return 0;
}

void stopfp(int bstop)
{
    vrUsbOnlyTx(bstop == 0 ? m_capture_end_cmd : m_get_id_cmd, VURO_CMD_BYTES);
}

} // extern "C"
