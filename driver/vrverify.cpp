/*
 * Verification and identification: one capture from the verify worker, scored
 * against a user's template files; a score above 45 is a match.
 *
 * Both run on the host's calling thread beside the verify worker, which ends by
 * itself after its one frame, so scoring never overlaps the feature pipeline.
 * The host's stop thread may set the private record's result to
 * DOR_STOP_BY_USER and the worker's exit flag at any moment; discovery on
 * another host thread may raise g_usb_dev_plug_out. The poll loop below reads
 * them; no lock is taken.
 *
 * A stop that comes less than 40 s after the last operation time-out resets the
 * sensor once (the time-out clock is cleared when it is used). Identification
 * starts over when its time-out happens while the system is suspending.
 */
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <libintl.h>
#include <locale.h>

#include "vrUsb.h"
#include "vrcapture.h"
#include "vrfile.h"
#include "vrmatch.h"
#include "vrops.h"
#include "vrworker.h"

/* A stop within this many seconds after the saved time-out resets the sensor. */
#define VR_RESET_WINDOW_S 39
#define VR_RESET_PAUSE_US 400000
#define VR_IDENTIFY_SETTLE_US 200
/* Logged by identify at its end; kept for log compatibility. */
#define VR_IDENTIFY_LOG_CNT 200000

namespace
{

/* What differs between the two operations. */
struct match_op {
    const char *name;
    int stage;
    int doing_status;
    useconds_t settle_us;
    bool identify;
};

const match_op kVerify = {"vuro_ops_verify", MODE_VERIFY, DEVS_VERIFY_DOING, VR_POLL_SETTLE_US,
                          false};
const match_op kIdentify = {"vuro_ops_identify", MODE_IDENTIFY, DEVS_IDENTIFY_DOING,
                            VR_IDENTIFY_SETTLE_US, true};

enum match_end { END_NONE, END_PLUG_OUT, END_CAPTURE, END_TIMEOUT, END_STOP };

void entry(const match_op &op)
{
    get_vuro_driver_config();
    vuro_print_debug(">>%s\n", op.name);
    vr_set_usr_state(op.identify ? OPS_TYPE_IDENTIFY : OPS_TYPE_VERIFY);
    vr_chk_reset = 0;
    m_bopTimeout = 0;
    m_bThreadFailExit = 0;
}

/* Doing status, capture state and the verify worker; 0 started. */
int match_start(bio_dev *dev, const match_op &op)
{
    bio_set_dev_status(dev, op.doing_status);
    vuro_print_debug("%s", op.identify ? "identify ops start\n" : "verify ops start\n");
    bio_set_notify_abs_mid(dev, COMMUNITY_SAMPLE_START);
    vr_set_ops_result(dev, 0);
    /* An earlier worker's late frame must not count as this operation's. */
    vr_retire_workers();
    vr_capture_begin(op.stage);
    if (vr_open_and_start(vrVerifyFp) != 0) {
        if (op.identify)
            vuro_print_debug("%s DEVS_COMM_DISABLE\n", op.name);
        bio_set_dev_status(dev, DEVS_COMM_DISABLE);
        return -1;
    }
    if (community_fpdev *priv = vr_priv(dev))
        priv->sample_times = 0;
    return 0;
}

/* Stop branch: a stop soon after the saved time-out resets the sensor, once. */
void apply_reset_rule(const match_op &op, time_t now)
{
    time_t saved = get_tm_sv();
    vr_chk_time = saved;
    long long d = static_cast<long long>(now) - static_cast<long long>(saved);
    if (op.identify)
        vuro_print_debug("identify ops stop by user %x %d\n", static_cast<unsigned>(now),
                         static_cast<int>(d));
    if (d > VR_RESET_WINDOW_S)
        return;
    vuro_print_debug(op.identify ? "tmi %d<30+5\n" : "tmi %d <30+5\n", static_cast<int>(d));
    vr_chk_time = 0;
    vr_chk_reset = 1;
    set_tm_sv(0);
}

/* One pass of the poll loop; END_NONE while the operation goes on. */
match_end poll_once(bio_dev *dev, const match_op &op)
{
    if (vr_plug_out()) {
        if (op.identify)
            vuro_print_debug("%s identify ops capture g_usb_dev_plug_out = 1,break\n", op.name);
        else
            vuro_print_debug("verify g_usb_dev_plug_out = 1,break\n");
        return END_PLUG_OUT;
    }
    usleep(op.settle_us);
    if (consume_success_capture_image_flag()) {
        if (op.identify)
            vuro_print_debug("%s identify ops capture break\n", op.name);
        else
            vuro_print_debug("verify break\n");
        do_request_to_end_capture_process = 1;
        return END_CAPTURE;
    }
    time_t now = time(nullptr);
    if (m_bopTimeout || m_bThreadFailExit) {
        if (m_bThreadFailExit)
            closedev();
        m_bThreadFailExit = 0;
        m_bopTimeout = 1;
        if (op.identify)
            vuro_print_debug("identify ops time out %x\n", static_cast<unsigned>(now));
        vr_chk_time = now;
        set_tm_sv(now);
        return END_TIMEOUT;
    }
    if (vr_ops_result(dev) == DOR_STOP_BY_USER) {
        apply_reset_rule(op, now);
        return END_STOP;
    }
    usleep(VR_POLL_IDLE_US);
    return END_NONE;
}

match_end poll_until_end(bio_dev *dev, const match_op &op)
{
    match_end end;
    while ((end = poll_once(dev, op)) == END_NONE) {
    }
    return end;
}

/* The reset frame goes out only once the verify worker has left its
 * transfer: both use the same handle and endpoints. */
void reset_and_pause()
{
    reset_dev();
    usleep(VR_RESET_PAUSE_US);
}

void match_leave()
{
    do_request_to_end_capture_process = 1;
    vrStopVerifyThen(vr_chk_reset ? reset_and_pause : nullptr);
    vr_chk_reset = 0;
    vuro_print_debug("exit suc\n");
}

void set_abs_codes(bio_dev *dev, int code)
{
    bio_set_ops_abs_result(dev, code);
    bio_set_notify_abs_mid(dev, code);
}

} // namespace

int vuro_ops_verify(bio_dev *dev, OpsActions action, int uid, int idx)
{
    const match_op &op = kVerify;
    entry(op);
    vuro_print_debug("%s start uid = %d %d\n", op.name, uid, idx);
    if (!dev->enable) {
        vuro_print_debug("%s DEVS_COMM_DISABLE\n", op.name);
        bio_set_dev_status(dev, DEVS_COMM_DISABLE);
        return -1;
    }
    if (action != ACTION_START) {
        bio_set_dev_status(dev, DEVS_COMM_IDLE);
        set_abs_codes(dev, OPS_VERIFY_STOP_BY_USER);
        return -1;
    }
    if (match_start(dev, op) != 0)
        return -1;

    match_end end = poll_until_end(dev, op);
    int score = 0;
    if (end == END_CAPTURE)
        score = idx >= 1 ? FingerPrintVerifyMatchScore(uid, idx) : FingerPrintMatchScore(uid);
    if (end == END_TIMEOUT) {
        set_abs_codes(dev, OPS_VERIFY_TIMEOUT);
        bio_set_dev_status(dev, DEVS_COMM_IDLE);
        vuro_print_debug("verify ops timeout\n");
    }
    if (end == END_STOP)
        vuro_print_debug("verify ops stop by user\n");
    match_leave();

    if (vr_ops_result(dev) == DOR_STOP_BY_USER) {
        set_abs_codes(dev, OPS_VERIFY_STOP_BY_USER);
        bio_set_dev_status(dev, DEVS_COMM_IDLE);
    }
    /* A capture scored in the same call as a stop: the match result stands. */
    if (end == END_CAPTURE) {
        if (score > VR_MATCH_THRESHOLD) {
            vuro_print_debug(
                "%s",
                dcgettext(VURO_TEXT_DOMAIN, "Find the following feature matching:\n", LC_MESSAGES));
            vuro_print_debug("verify SUCCESS \n");
            set_abs_codes(dev, OPS_VERIFY_MATCH);
            vuro_print_debug("verify ops success score:%d\n", score);
        } else {
            vuro_print_debug("Match report: Finger not matched\n");
            set_abs_codes(dev, OPS_VERIFY_NO_MATCH);
            vuro_print_debug("verify ops fail score:%d\n", score);
        }
    }
    /* A removed sensor is an error, not a finger that does not match: the
     * relative error code, as identify and enroll report it. */
    if (vr_plug_out()) {
        vuro_print_debug("verify exit g_usb_dev_plug_out\n");
        bio_set_ops_result(dev, OPS_COMM_ERROR);
        bio_set_notify_mid(dev, NOTIFY_COMM_ERROR);
    }
    bio_set_dev_status(dev, DEVS_COMM_IDLE);
    vuro_print_debug("verify end\n");
    running_stage = MODE_INIT;
    return 0;
}

int vuro_ops_identify(bio_dev *dev, OpsActions action, int uid, int idx_start, int idx_end)
{
    const match_op &op = kIdentify;
    entry(op);
    vuro_print_debug("%s  uid = %d  %d  %d start\n", op.name, uid, idx_start, idx_end);
    if (!dev->enable) {
        bio_set_dev_status(dev, DEVS_COMM_DISABLE);
        return -1;
    }
    if (action != ACTION_START) {
        set_abs_codes(dev, OPS_IDENTIFY_STOP_BY_USER);
        bio_set_dev_status(dev, DEVS_COMM_IDLE);
        return -1;
    }
    match_end end;
    for (;;) {
        if (match_start(dev, op) != 0)
            return -1;
        end = poll_until_end(dev, op);
        if (end != END_TIMEOUT || isSuspend() <= 0)
            break;
        /* Time-out while suspending: start over. The previous worker has ended
         * (joined) before the new one starts. */
        vr_set_ops_result(dev, 0);
        m_bopTimeout = 0;
        vrStopThread();
    }
    int matched = 0;
    if (end == END_CAPTURE) {
        int score = FingerPrintMatchScore(uid);
        matched = score > VR_MATCH_THRESHOLD;
        set_abs_codes(dev, matched ? OPS_IDENTIFY_MATCH : OPS_IDENTIFY_NO_MATCH);
        bio_set_dev_status(dev, DEVS_COMM_IDLE);
        vuro_print_debug(
            matched ? "identify ops success score:%d\n" : "identify ops fail score:%d\n", score);
    }
    if (end == END_TIMEOUT) {
        set_abs_codes(dev, OPS_IDENTIFY_TIMEOUT);
        bio_set_dev_status(dev, DEVS_COMM_IDLE);
    }
    match_leave();

    running_stage = MODE_INIT;
    vuro_print_debug("%s exit Final uid=%d, cnt=%d\n", op.name, uid, VR_IDENTIFY_LOG_CNT);
    /* A capture scored in the same call as a stop: the stop result stands. */
    if (vr_ops_result(dev) == DOR_STOP_BY_USER) {
        vuro_print_debug("exit DOR_STOP_BY_USER\n");
        set_abs_codes(dev, OPS_IDENTIFY_STOP_BY_USER);
        matched = 0;
    }
    if (vr_plug_out()) {
        vuro_print_debug("exit g_usb_dev_plug_out\n");
        set_abs_codes(dev, OPS_IDENTIFY_ERROR);
        matched = 0;
    }
    bio_set_dev_status(dev, DEVS_COMM_IDLE);
    return matched ? uid : -1;
}
