/*
 * Opening and closing devices: 0.x opens and closes synchronously, so these
 * start libfprint 2's asynchronous calls and iterate the default main context
 * until they have finished.
 */
#include "fp_internal.h"

namespace
{

// Lives on the stack of the function that waits, so that function may return only once done is
// set: the finish callback writes through a pointer to it.
struct sync_call {
    bool done;
    GError *error;
};

void open_finished(GObject *source, GAsyncResult *res, gpointer data)
{
    auto *call = static_cast<sync_call *>(data);
    fp_device_open_finish(FP_DEVICE(source), res, &call->error);
    call->done = true;
}

void close_finished(GObject *source, GAsyncResult *res, gpointer data)
{
    auto *call = static_cast<sync_call *>(data);
    fp_device_close_finish(FP_DEVICE(source), res, &call->error);
    call->done = true;
}

} // namespace

extern "C" {

struct fp_dev *fp_dev_open(struct fp_dscv_dev *ddev)
{
    if (ddev == nullptr || fp0_context() == nullptr)
        return nullptr;
    sync_call call = {false, nullptr};
    fp_device_open(ddev->device, nullptr, open_finished, &call);
    fp0_wait_for(&call.done);
    if (call.error != nullptr) {
        g_warning("fp_dev_open (%s): %s", ddev->driver.name, call.error->message);
        g_error_free(call.error);
        return nullptr;
    }
    auto *dev = g_new0(struct fp_dev, 1);
    // The handle takes its own reference, so the discovered list can be freed while the device
    // stays open.
    dev->device = FP_DEVICE(g_object_ref(ddev->device));
    // Kept as a copy that enroll_progress compares with the completed count to hold back the last
    // stage.
    dev->nr_enroll_stages = fp_device_get_nr_enroll_stages(dev->device);
    dev->state = FP0_IDLE;
    return dev;
}

void fp_dev_close(struct fp_dev *dev)
{
    if (dev == nullptr)
        return;
    // Must come before the close and the frees: it iterates the context until the state is
    // FP0_IDLE, so no pending enroll, identify or stop callback can still reach dev after g_free.
    fp0_operation_abandon(dev);
    sync_call call = {false, nullptr};
    fp_device_close(dev->device, nullptr, close_finished, &call);
    fp0_wait_for(&call.done);
    // A failed close is not reported; the handle is released either way.
    g_clear_error(&call.error);
    g_clear_pointer(&dev->gallery, g_ptr_array_unref);
    g_object_unref(dev->device);
    g_free(dev);
}

int fp_dev_get_nr_enroll_stages(struct fp_dev *dev)
{
    return dev != nullptr ? dev->nr_enroll_stages : 0;
}

} // extern "C"
