/*
 * Identification over a 0.x gallery: the matched libfprint 2 print is looked
 * up in the gallery to give the 0.x match offset.
 */
#include <errno.h>

#include "fp_internal.h"

namespace
{

/* Position of match in the gallery; the same object first, else an equal print. */
bool gallery_offset(GPtrArray *gallery, FpPrint *match, size_t *offset)
{
    // Identity goes first so that duplicates resolve to the exact entry: if entries 0 and 1 are
    // equal prints and match is the object at 1, this gives 1, where comparing contents alone
    // would give 0.
    for (guint i = 0; i < gallery->len; i++)
        if (g_ptr_array_index(gallery, i) == match) {
            *offset = i;
            return true;
        }
    // Reached when match is a separate object; among equal prints the lowest index wins.
    for (guint i = 0; i < gallery->len; i++)
        if (fp_print_equal(static_cast<FpPrint *>(g_ptr_array_index(gallery, i)), match)) {
            *offset = i;
            return true;
        }
    return false;
}

void identify_finished(GObject *source, GAsyncResult *res, gpointer data)
{
    auto *dev = static_cast<struct fp_dev *>(data);
    GError *error = nullptr;
    FpPrint *match = nullptr;
    fp_device_identify_finish(FP_DEVICE(source), res, &match, nullptr, &error);
    // True means the stop callback has already run in place of a result, so only the locals are
    // released here.
    if (fp0_operation_finished(dev)) {
        g_clear_object(&match);
        g_clear_error(&error);
        return;
    }
    int result = FP_VERIFY_NO_MATCH;
    size_t offset = 0;
    if (error != nullptr)
        result = fp0_map_error(error, false);
    else if (match != nullptr && gallery_offset(dev->gallery, match, &offset))
        result = FP_VERIFY_MATCH;
    else if (match != nullptr)
        g_warning("fp_async_identify: the matched print is not in the gallery");
    g_clear_object(&match);
    g_clear_error(&error);
    // The state is already FP0_DONE, so the callback may ask for the stop itself; that is then
    // delivered from an idle source.
    dev->identify_cb(dev, result, offset, nullptr, dev->cb_data);
}

} // namespace

extern "C" {

int fp_async_identify_start(struct fp_dev *dev, struct fp_print_data **gallery,
                            fp_identify_cb callback, void *user_data)
{
    if (callback == nullptr)
        return -EINVAL;
    // Claims the device before the gallery is replaced, because a running identification still
    // needs the old one to find its offset.
    const int rc = fp0_operation_begin(dev, FP0_IDENTIFYING);
    if (rc != 0)
        return rc;
    g_clear_pointer(&dev->gallery, g_ptr_array_unref);
    dev->gallery = g_ptr_array_new_with_free_func(g_object_unref);
    // Keeps the caller's order, since the index found here is the match offset reported later. A
    // null gallery is treated as an empty one.
    for (size_t i = 0; gallery != nullptr && gallery[i] != nullptr; i++)
        g_ptr_array_add(dev->gallery, g_object_ref(gallery[i]->print));
    dev->identify_cb = callback;
    dev->cb_data = user_data;
    fp_device_identify(dev->device, dev->gallery, dev->cancellable, nullptr, nullptr, nullptr,
                       identify_finished, dev);
    // Zero means only that the operation was started; later failures arrive as negative results in
    // the callback.
    return 0;
}

int fp_async_identify_stop(struct fp_dev *dev, fp_operation_stop_cb callback, void *user_data)
{
    return fp0_operation_stop(dev, callback, user_data);
}

} // extern "C"
