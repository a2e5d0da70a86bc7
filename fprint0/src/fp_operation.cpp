/*
 * The one operation a device runs at a time and how it is stopped. 0.x asks
 * every operation to be stopped, also after its result; libfprint 2 ends an
 * operation by itself and stops a running one through its GCancellable. The
 * stop callback therefore runs either when the cancelled operation has
 * finished inside libfprint, or (result already delivered) from an idle
 * source at the next event handling.
 */
#include <errno.h>

#include "fp_internal.h"

namespace
{

gboolean deliver_stop(gpointer data)
{
    auto *dev = static_cast<struct fp_dev *>(data);
    fp_operation_stop_cb cb = dev->stop_cb;
    dev->stop_cb = nullptr;
    dev->state = FP0_IDLE;
    if (cb != nullptr)
        cb(dev, dev->stop_data);
    return G_SOURCE_REMOVE;
}

int map_device_error(int code, bool enroll_fail_codes)
{
    switch (code) {
    case FP_DEVICE_ERROR_REMOVED:
        return -ENODEV;
    case FP_DEVICE_ERROR_NOT_SUPPORTED:
        return -ENOTSUP;
    case FP_DEVICE_ERROR_BUSY:
        return -EBUSY;
    case FP_DEVICE_ERROR_PROTO:
        return -EPROTO;
    case FP_DEVICE_ERROR_NOT_OPEN:
        return -ENODEV;
    case FP_DEVICE_ERROR_DATA_INVALID:
    case FP_DEVICE_ERROR_DATA_NOT_FOUND:
    case FP_DEVICE_ERROR_DATA_DUPLICATE:
        return enroll_fail_codes ? FP_ENROLL_FAIL : -EINVAL;
    case FP_DEVICE_ERROR_DATA_FULL:
        return -ENOSPC;
    default:
        return -EIO;
    }
}

} // namespace

int fp0_map_error(const GError *error, bool enroll_fail_codes)
{
    if (error == nullptr)
        return -EIO;
    if (error->domain == FP_DEVICE_RETRY && error->code >= FP_DEVICE_RETRY_GENERAL &&
        error->code <= FP_DEVICE_RETRY_REMOVE_FINGER)
        return FP_ENROLL_RETRY + error->code;
    if (error->domain == FP_DEVICE_ERROR)
        return map_device_error(error->code, enroll_fail_codes);
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
        return -ECANCELED;
    return -EIO;
}

int fp0_operation_begin(struct fp_dev *dev, fp0_op_state state)
{
    if (dev == nullptr)
        return -EINVAL;
    if (dev->state != FP0_IDLE)
        return -EBUSY;
    dev->state = state;
    dev->stop_cb = nullptr;
    dev->stop_data = nullptr;
    dev->cancellable = g_cancellable_new();
    return 0;
}

bool fp0_operation_finished(struct fp_dev *dev)
{
    g_clear_object(&dev->cancellable);
    if (dev->state == FP0_STOPPING) {
        deliver_stop(dev);
        return true;
    }
    dev->state = FP0_DONE;
    return false;
}

int fp0_operation_stop(struct fp_dev *dev, fp_operation_stop_cb cb, void *data)
{
    if (dev == nullptr)
        return -EINVAL;
    switch (dev->state) {
    case FP0_ENROLLING:
    case FP0_IDENTIFYING:
        dev->stop_cb = cb;
        dev->stop_data = data;
        dev->state = FP0_STOPPING;
        g_cancellable_cancel(dev->cancellable);
        return 0;
    case FP0_DONE: {
        dev->stop_cb = cb;
        dev->stop_data = data;
        dev->state = FP0_STOPPING;
        GSource *idle = g_idle_source_new();
        g_source_set_callback(idle, deliver_stop, dev, nullptr);
        g_source_attach(idle, g_main_context_default());
        g_source_unref(idle);
        return 0;
    }
    case FP0_STOPPING:
        /* A second request while the first is pending: one callback, the latest. */
        dev->stop_cb = cb;
        dev->stop_data = data;
        return 0;
    default:
        return -EINVAL;
    }
}

void fp0_operation_abandon(struct fp_dev *dev)
{
    if (dev->state == FP0_IDLE)
        return;
    if (dev->state != FP0_STOPPING)
        fp0_operation_stop(dev, nullptr, nullptr);
    dev->stop_cb = nullptr;
    while (dev->state != FP0_IDLE)
        g_main_context_iteration(nullptr, TRUE);
}
