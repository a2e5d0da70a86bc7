/*
 * Device discovery: libfprint 2's device list as 0.x discovered devices, each
 * with its driver's name, full name and 0.x id.
 */
#include "fp_internal.h"

extern "C" {

struct fp_dscv_dev **fp_discover_devs(void)
{
    FpContext *ctx = fp0_context();
    if (ctx == nullptr)
        return nullptr;
    /* Enumerates on first use, iterating the default main context. */
    GPtrArray *devices = fp_context_get_devices(ctx);
    auto **list = g_new0(struct fp_dscv_dev *, devices->len + 1);
    for (guint i = 0; i < devices->len; i++) {
        auto *device = static_cast<FpDevice *>(g_ptr_array_index(devices, i));
        auto *dd = g_new0(struct fp_dscv_dev, 1);
        dd->device = FP_DEVICE(g_object_ref(device));
        dd->driver.name = fp_device_get_driver(device);
        dd->driver.full_name = fp_device_get_name(device);
        dd->driver.id = fp0_driver_id_for(dd->driver.name);
        list[i] = dd;
    }
    return list;
}

void fp_dscv_devs_free(struct fp_dscv_dev **devs)
{
    if (devs == nullptr)
        return;
    for (int i = 0; devs[i] != nullptr; i++) {
        g_object_unref(devs[i]->device);
        g_free(devs[i]);
    }
    g_free(devs);
}

struct fp_driver *fp_dscv_dev_get_driver(struct fp_dscv_dev *dev)
{
    return dev != nullptr ? &dev->driver : nullptr;
}

uint16_t fp_driver_get_driver_id(struct fp_driver *drv)
{
    return drv != nullptr ? drv->id : 0;
}

const char *fp_driver_get_name(struct fp_driver *drv)
{
    return drv != nullptr ? drv->name : nullptr;
}

const char *fp_driver_get_full_name(struct fp_driver *drv)
{
    return drv != nullptr ? drv->full_name : nullptr;
}

} // extern "C"
