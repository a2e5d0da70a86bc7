/*
 * Staged enrollment: libfprint 2's progress reports become FP_ENROLL_PASS for
 * every stage but the last, which is held back and reported as
 * FP_ENROLL_COMPLETE together with the print once the enrollment finishes.
 * Retry reports (the enrollment goes on) become 100..103.
 */
#include <errno.h>

#include "fp_internal.h"

namespace
{

void enroll_progress(FpDevice *, gint completed, FpPrint *, gpointer data, GError *error)
{
    auto *dev = static_cast<struct fp_dev *>(data);
    if (dev->state != FP0_ENROLLING)
        return;
    if (error != nullptr)
        dev->enroll_cb(dev, fp0_map_error(error, true), nullptr, nullptr, dev->cb_data);
    else if (completed < dev->nr_enroll_stages)
        dev->enroll_cb(dev, FP_ENROLL_PASS, nullptr, nullptr, dev->cb_data);
}

void enroll_finished(GObject *source, GAsyncResult *res, gpointer data)
{
    auto *dev = static_cast<struct fp_dev *>(data);
    GError *error = nullptr;
    FpPrint *print = fp_device_enroll_finish(FP_DEVICE(source), res, &error);
    if (fp0_operation_finished(dev)) {
        g_clear_object(&print);
        g_clear_error(&error);
        return;
    }
    if (print != nullptr) {
        auto *pd = g_new0(struct fp_print_data, 1);
        pd->print = print;
        dev->enroll_cb(dev, FP_ENROLL_COMPLETE, pd, nullptr, dev->cb_data);
        return;
    }
    dev->enroll_cb(dev, fp0_map_error(error, true), nullptr, nullptr, dev->cb_data);
    g_clear_error(&error);
}

} // namespace

extern "C" {

int fp_async_enroll_start(struct fp_dev *dev, fp_enroll_stage_cb callback, void *user_data)
{
    if (callback == nullptr)
        return -EINVAL;
    const int rc = fp0_operation_begin(dev, FP0_ENROLLING);
    if (rc != 0)
        return rc;
    dev->enroll_cb = callback;
    dev->cb_data = user_data;
    /* The template is floating: fp_device_enroll takes it over. */
    FpPrint *tmpl = fp_print_new(dev->device);
    fp_device_enroll(dev->device, tmpl, dev->cancellable, enroll_progress, dev, nullptr,
                     enroll_finished, dev);
    return 0;
}

int fp_async_enroll_stop(struct fp_dev *dev, fp_operation_stop_cb callback, void *user_data)
{
    return fp0_operation_stop(dev, callback, user_data);
}

} // extern "C"
