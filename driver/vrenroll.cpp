/*
 * Enrollment: ten accepted captures merged into one template, stored as a
 * template file and as one record in the host's feature database.
 *
 * Runs on the host's calling thread for the whole enrollment, beside the
 * enroll worker. The host's stop thread may set the private record's result
 * to DOR_STOP_BY_USER and the worker's exit flag at any moment; discovery on
 * another host thread may raise g_usb_dev_plug_out. Neither takes a lock: this
 * loop polls them.
 *
 * A step is announced for every accepted capture (opFeatureCnt grows) and only
 * then, so that ten steps always mean ten merged captures: a frame from which
 * no template could be made, and a capture that failed to merge, announce
 * nothing.
 */
#include <libintl.h>
#include <locale.h>
#include <stdio.h>
#include <unistd.h>

#include "vrUsb.h"
#include "vrcapture.h"
#include "vrfile.h"
#include "vrops.h"
#include "vrstore.h"
#include "vrtemplate.h"
#include "vrworker.h"

#define VR_ENROLL_PROMPT                                                                           \
    "The %d [%d/%d] sampling was successful, in the next sampling: please press and lift your "    \
    "finger (Some devices need to swipe your finger)"
#define VR_UNKNOWN_ERROR "Unknown error, error code:-1"

namespace
{

const char *tr(const char *text)
{
    return dcgettext(VURO_TEXT_DOMAIN, text, LC_MESSAGES);
}

enum enroll_end {
    END_NONE,
    END_COMPLETE,      /* ten steps */
    END_CAPTURE_ERROR, /* ten merge failures in a row */
    END_TIMEOUT,       /* worker's window or failed arming frame, codes set */
    END_STOP,          /* the host stopped it */
    END_PLUG_OUT,      /* sensor removed */
};

/* Announces every capture accepted since the last announcement. */
void announce_steps(bio_dev *dev)
{
    community_fpdev *priv = vr_priv(dev);
    while (enroll_step_num < opFeatureCnt && enroll_step_num < VR_ENROLL_STEPS) {
        int step = ++enroll_step_num;
        char prompt[COMMUNITY_EXTRA_INFO_LEN];
        snprintf(prompt, sizeof prompt, tr(VR_ENROLL_PROMPT), step, step, VR_ENROLL_STEPS);
        vr_set_extra_info(dev, prompt);
        bio_set_notify_abs_mid(dev, COMMUNITY_ENROLL_EXTRA);
        vuro_print_debug("%s\n", bio_get_notify_mid_mesg(dev));
        if (priv)
            priv->sample_times++;
        vuro_print_debug("enroll step %d\n", step);
    }
}

/* One pass of the poll loop; END_NONE while the enrollment goes on. */
enroll_end poll_once(bio_dev *dev)
{
    if (vr_plug_out()) {
        vuro_print_debug("enroll ops stop, g_usb_dev_plug_out = 1\n");
        return END_PLUG_OUT;
    }
    usleep(VR_POLL_SETTLE_US);
    /* The flag is lowered before the accepted captures are counted: one the
     * worker publishes meanwhile raises it again for the next pass. */
    if (consume_success_capture_image_flag()) {
        if (enroll_capture_error_flag)
            return END_CAPTURE_ERROR;
        announce_steps(dev);
        if (enroll_step_num == VR_ENROLL_STEPS)
            return END_COMPLETE;
    }
    if (enroll_capture_error_flag)
        return END_CAPTURE_ERROR;
    if (m_bopTimeout || m_bThreadFailExit) {
        if (m_bThreadFailExit)
            closedev();
        m_bThreadFailExit = 0;
        bio_set_ops_result(dev, OPS_COMM_TIMEOUT);
        bio_set_notify_mid(dev, NOTIFY_COMM_TIMEOUT);
        bio_set_dev_status(dev, DEVS_COMM_IDLE);
        vuro_print_debug("enroll ops timeout\n");
        return END_TIMEOUT;
    }
    usleep(VR_POLL_IDLE_US);
    if (vr_ops_result(dev) == DOR_STOP_BY_USER) {
        vuro_print_debug("enroll ops stop by user\n");
        return END_STOP;
    }
    return END_NONE;
}

void report_failure(bio_dev *dev)
{
    bio_set_ops_result(dev, OPS_COMM_FAIL);
    vr_set_extra_info(dev, tr(VR_UNKNOWN_ERROR));
    bio_set_notify_abs_mid(dev, COMMUNITY_ENROLL_EXTRA);
}

/* What the finger's records were when this enrollment started: the save
 * replaces them only if nothing changed them meanwhile (another process
 * enrolling the same index, a clean). Operation thread only. */
vr_store_mark m_enroll_mark;

/* Stores the merged template and the host record; on any failure neither
 * changes, and what the index held before stays enrolled. */
void save_enrollment(bio_dev *dev, int uid, int idx, char *bio_idx_name)
{
    if (plenvo_enroll_success(dev, uid, idx, bio_idx_name) == 0)
        return;
    report_failure(dev);
    vuro_print_warning("%s\n", bio_get_notify_mid_mesg(dev));
    bio_set_dev_status(dev, DEVS_COMM_IDLE);
    vuro_print_debug("enroll fail\n");
}

int enroll_start(bio_dev *dev, OpsActions action)
{
    static const char *const fn = "vuro_ops_enroll";
    if (!dev->enable) {
        vuro_print_debug("%s DEVS_COMM_DISABLE\n", fn);
        bio_set_dev_status(dev, DEVS_COMM_DISABLE);
        return -1;
    }
    if (action != ACTION_START) {
        vuro_print_debug("%s OPS_COMM_STOP_BY_USER\n", fn);
        bio_set_notify_mid(dev, NOTIFY_COMM_STOP_BY_USER);
        bio_set_ops_result(dev, OPS_COMM_STOP_BY_USER);
        bio_set_dev_status(dev, DEVS_COMM_IDLE);
        return -1;
    }
    bio_set_dev_status(dev, DEVS_ENROLL_DOING);
    bio_set_notify_abs_mid(dev, COMMUNITY_SAMPLE_START);
    vr_set_ops_result(dev, 0);
    /* An earlier worker's late frame must not count as this operation's. */
    vr_retire_workers();
    vr_capture_begin(MODE_ENROLL);
    if (vr_open_and_start(vrEnrollFp) != 0) {
        bio_set_dev_status(dev, DEVS_COMM_DISABLE);
        return -1;
    }
    if (community_fpdev *priv = vr_priv(dev))
        priv->sample_times = 0;
    vuro_print_debug("enroll start\n");
    return 0;
}

} // namespace

int plenvo_enroll_success(bio_dev *dev, int uid, int idx, char *bio_idx_name)
{
    if (community_fpdev *priv = vr_priv(dev))
        priv->enrolled_print = nullptr;
    if (vr_store_save_finger(dev, uid, idx, bio_idx_name, opFeatureOut, &m_enroll_mark) != 0) {
        vuro_print_warning("%s record not stored\n", "plenvo_enroll_success");
        return -1;
    }
    bio_set_notify_mid(dev, NOTIFY_COMM_SUCCESS);
    bio_set_ops_result(dev, OPS_COMM_SUCCESS);
    bio_set_dev_status(dev, DEVS_COMM_IDLE);
    vuro_print_debug("enroll success\n");
    return 0;
}

int vuro_ops_enroll(bio_dev *dev, OpsActions action, int uid, int idx, char *bio_idx_name)
{
    get_vuro_driver_config();
    vuro_print_debug(">>%s\n", "vuro_ops_enroll");
    vr_set_usr_state(OPS_TYPE_ENROLL);
    m_bopTimeout = 0;
    m_bThreadFailExit = 0;
    vuro_print_debug("%s start uid = %d %d %s\n", "vuro_ops_enroll", uid, idx,
                     bio_idx_name ? bio_idx_name : "");
    if (enroll_start(dev, action) != 0)
        return -1;
    vr_store_mark_of(uid, idx, &m_enroll_mark);

    enroll_end end;
    while ((end = poll_once(dev)) == END_NONE) {
    }

    do_request_to_end_capture_process = 1;
    vrStopEnroll(1);
    vuro_print_debug("exit suc\n");
    if (vr_ops_result(dev) == DOR_STOP_BY_USER) {
        bio_set_ops_result(dev, OPS_COMM_STOP_BY_USER);
        bio_set_notify_mid(dev, NOTIFY_COMM_STOP_BY_USER);
        bio_set_dev_status(dev, DEVS_COMM_IDLE);
    }
    /* A sensor removed meanwhile stores nothing: it is reported below. */
    if (end == END_COMPLETE && !vr_plug_out())
        save_enrollment(dev, uid, idx, bio_idx_name);
    if (enroll_capture_error_flag) {
        vuro_print_debug("enroll_capture_error_flag error =%d\n",
                         static_cast<int>(enroll_capture_error_flag));
        report_failure(dev);
        bio_set_dev_status(dev, DEVS_COMM_IDLE);
        vuro_print_debug("enroll fail capture error\n");
    }
    if (vr_plug_out()) {
        bio_set_ops_result(dev, OPS_COMM_ERROR);
        bio_set_notify_mid(dev, NOTIFY_COMM_ERROR);
        bio_set_dev_status(dev, DEVS_COMM_IDLE);
        vuro_print_debug("enroll fail capture error g_usb_dev_plug_out=1\n");
    }
    vuro_print_debug("enroll end\n");
    running_stage = MODE_INIT;
    return 0;
}
