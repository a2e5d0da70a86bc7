/*
 * The host's operation wrappers. Each records the running operation type in
 * the record (current_ops) for the length of the call, which is what the
 * relative setters read, and clears it afterwards. The stop wrapper runs on
 * another thread during an operation and leaves current_ops alone.
 */
#include <glib.h>

#include "biometric_host.h"

namespace
{

/* Writes the running operation type; the stop thread reads it in the relative setters. */
void set_current_ops(bio_dev *dev, int type)
{
    __atomic_store_n(&dev->current_ops, type, __ATOMIC_SEQ_CST);
}

/* Runs `slot` with current_ops set to `type`; `missing` when the driver lacks the slot.
 * OPS_TYPE_COMM is the resting value: the general calls (driver init, discovery)
 * leave current_ops alone, because the host's hot-plug handling may call the
 * discovery while an operation runs on another thread, and that operation's
 * relative codes must keep their own type until it returns. */
template <typename Slot, typename Result, typename... Args>
Result run_op(bio_dev *dev, int type, Slot slot, Result missing, Args... args)
{
    if (!dev || !slot)
        return missing;
    if (type == OPS_TYPE_COMM)
        return slot(dev, args...);
    set_current_ops(dev, type);
    Result result = slot(dev, args...);
    set_current_ops(dev, OPS_TYPE_COMM);
    return result;
}

} // namespace

extern "C" {

int bio_ops_driver_init(bio_dev *dev)
{
    return run_op(dev, OPS_TYPE_COMM, dev ? dev->ops_driver_init : nullptr, -1);
}

int bio_ops_discover(bio_dev *dev)
{
    return run_op(dev, OPS_TYPE_COMM, dev ? dev->ops_discover : nullptr, -1);
}

int bio_ops_open(bio_dev *dev)
{
    return run_op(dev, OPS_TYPE_OPEN, dev ? dev->ops_open : nullptr, -1);
}

void bio_ops_close(bio_dev *dev)
{
    if (!dev || !dev->ops_close)
        return;
    set_current_ops(dev, OPS_TYPE_CLOSE);
    dev->ops_close(dev);
    set_current_ops(dev, OPS_TYPE_COMM);
}

int bio_ops_enroll(bio_dev *dev, int uid, int idx, const char *idx_name)
{
    /* The slot takes a writable name; the driver gets a copy of its own. */
    char *name = g_strdup(idx_name ? idx_name : "");
    int rc = run_op(dev, OPS_TYPE_ENROLL, dev ? dev->ops_enroll : nullptr, -1, ACTION_START, uid,
                    idx, name);
    g_free(name);
    return rc;
}

int bio_ops_verify(bio_dev *dev, int uid, int idx)
{
    return run_op(dev, OPS_TYPE_VERIFY, dev ? dev->ops_verify : nullptr, -1, ACTION_START, uid,
                  idx);
}

int bio_ops_identify(bio_dev *dev, int uid, int idx_start, int idx_end)
{
    return run_op(dev, OPS_TYPE_IDENTIFY, dev ? dev->ops_identify : nullptr, -1, ACTION_START, uid,
                  idx_start, idx_end);
}

feature_info *bio_ops_search(bio_dev *dev, int uid, int idx_start, int idx_end)
{
    return run_op(dev, OPS_TYPE_SEARCH, dev ? dev->ops_search : nullptr,
                  static_cast<feature_info *>(nullptr), ACTION_START, uid, idx_start, idx_end);
}

int bio_ops_clean(bio_dev *dev, int uid, int idx_start, int idx_end)
{
    return run_op(dev, OPS_TYPE_CLEAN, dev ? dev->ops_clean : nullptr, -1, ACTION_START, uid,
                  idx_start, idx_end);
}

feature_info *bio_ops_get_feature_list(bio_dev *dev, int uid, int idx_start, int idx_end)
{
    return run_op(dev, OPS_TYPE_GET_FLIST, dev ? dev->ops_get_feature_list : nullptr,
                  static_cast<feature_info *>(nullptr), ACTION_START, uid, idx_start, idx_end);
}

int bio_ops_stop_by_user(bio_dev *dev, int waiting_ms)
{
    if (!dev || !dev->ops_stop_by_user)
        return -1;
    return dev->ops_stop_by_user(dev, waiting_ms);
}

} // extern "C"
