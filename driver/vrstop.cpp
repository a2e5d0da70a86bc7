/*
 * Stop, clean and search: short host operations that return at once.
 *
 * The stop operation runs on a host thread while enroll, verify or identify
 * polls on the operation thread. It only marks: the stopped status (then the
 * entry status again), the private record's DOR_STOP_BY_USER and the worker's
 * exit flag. The operation notices the mark after its next idle pause and ends
 * with its stop codes; the worker ends after its current read.
 *
 * Clean deletes exactly the records the host store selects and every template
 * file of those fingers (vrstore).
 */
#include <libintl.h>
#include <locale.h>

#include "vrcapture.h"
#include "vrfile.h"
#include "vrops.h"
#include "vrstore.h"
#include "vrworker.h"

#define VR_STATUS_GROUP 100

static void entry(const char *name)
{
    get_vuro_driver_config();
    vuro_print_debug(">>%s\n", name);
}

int vuro_ops_stop_by_user(bio_dev *dev, int waiting_ms)
{
    static const char *const fn = "vuro_ops_stop_by_user";
    (void)waiting_ms;
    entry(fn);
    int entry_status = bio_get_dev_status(dev);
    vuro_print_debug(
        dcgettext(VURO_TEXT_DOMAIN, "Device %s[%d] received interrupt request\n", LC_MESSAGES),
        dev->device_name, dev->driver_id);
    if (bio_get_dev_status(dev) % VR_STATUS_GROUP != 0) {
        bio_set_dev_status(dev, entry_status / VR_STATUS_GROUP * VR_STATUS_GROUP +
                                    DEVS_COMM_STOP_BY_USER);
        // The operation thread reads this after its next idle pause.
        vr_set_ops_result(dev, DOR_STOP_BY_USER);
        if (community_fpdev *priv = vr_priv(dev))
            __atomic_store_n(&priv->ops_done, true, __ATOMIC_SEQ_CST);
        int state = vr_usr_state();
        if (state == OPS_TYPE_VERIFY || state == OPS_TYPE_IDENTIFY)
            vrStopVerify(0);
        if (vr_usr_state() == OPS_TYPE_ENROLL)
            vrStopEnroll(0);
        vuro_print_debug("%s  DOR_STOP_BY_USER ops_type=%d\n", fn, entry_status / VR_STATUS_GROUP);
    }
    vuro_print_debug("---%s %s\n", fn, "-1--");
    if (bio_get_dev_status(dev) % VR_STATUS_GROUP != 0) {
        vuro_print_debug("---%s %s\n", fn, "2--");
        vuro_print_debug("%d\n", entry_status);
        bio_set_dev_status(dev, entry_status);
        return -1;
    }
    return 0;
}

int vuro_ops_clean(bio_dev *dev, OpsActions action, int uid, int idx_start, int idx_end)
{
    static const char *const fn = "vuro_ops_clean";
    entry(fn);
    vr_set_usr_state(OPS_TYPE_CLEAN);
    vuro_print_debug("%s %d %d %d %d\n", fn, uid, idx_start, idx_end, static_cast<int>(action));
    if (!dev->enable) {
        bio_set_dev_status(dev, DEVS_COMM_DISABLE);
        return 0;
    }
    if (action != ACTION_START) {
        bio_set_dev_status(dev, DEVS_COMM_IDLE);
        bio_set_ops_abs_result(dev, OPS_CLEAN_STOP_BY_USER);
        bio_set_notify_abs_mid(dev, NOTIFY_CLEAN_STOP_BY_USER);
        return 0;
    }
    bio_set_dev_status(dev, DEVS_CLEAN_DOING);
    /* Records and their files go together; a finger whose file cannot be
     * removed keeps its record, and the clean fails. */
    int r = vr_store_clean(dev, uid, idx_start, idx_end);
    if (r != 0) {
        bio_set_ops_result(dev, OPS_CLEAN_FAIL);
        bio_set_notify_abs_mid(dev, NOTIFY_CLEAN_FAIL);
    } else {
        bio_set_ops_abs_result(dev, OPS_CLEAN_SUCCESS);
        bio_set_notify_abs_mid(dev, NOTIFY_CLEAN_SUCCESS);
    }
    bio_set_dev_status(dev, DEVS_COMM_IDLE);
    return r;
}

feature_info *vuro_ops_search(bio_dev *dev, OpsActions action, int uid, int idx_start, int idx_end)
{
    (void)action;
    (void)uid;
    (void)idx_start;
    (void)idx_end;
    entry("vuro_ops_search");
    vuro_print_debug("Search function is disabled 2\n");
    bio_set_dev_status(dev, DEVS_COMM_DISABLE);
    bio_set_ops_abs_result(dev, OPS_SEARCH_STOP_BY_USER);
    bio_set_notify_abs_mid(dev, NOTIFY_SEARCH_STOP_BY_USER);
    return nullptr;
}
