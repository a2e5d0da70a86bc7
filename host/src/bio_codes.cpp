/*
 * Status, result and notification codes of a device record, and their texts.
 *
 * The three codes live in the record itself. An operation runs on one host
 * thread while the stop operation may run on another and write the same
 * fields, so every access here is an atomic load or store of the whole int.
 */
#include <libintl.h>

#include <atomic>

#include "biometric_common.h"
#include "biometric_host.h"
#include "bio_internal.h"

namespace
{

/* Relative codes are common codes below this value; larger ones are full codes. */
constexpr int kCommonCodeLimit = 100;
constexpr int kDriverNotifyBase = 1000;

int load_field(const int *field)
{
    return __atomic_load_n(field, __ATOMIC_SEQ_CST);
}

void store_field(int *field, int value)
{
    __atomic_store_n(field, value, __ATOMIC_SEQ_CST);
}

/* T*100 + c for the running operation T; full codes and codes outside an operation as they are. */
int relative_code(const bio_dev *dev, int code)
{
    // The operation thread's wrapper writes current_ops at the start and the end of
    // the call; a stop thread may be right here in between.
    int type = load_field(&dev->current_ops);
    if (type <= 0 || code < 0 || code >= kCommonCodeLimit)
        return code;
    return type * kCommonCodeLimit + code;
}

/* The front end's notification observer and its data (published together). */
struct NotifyObserver {
    bio_notify_observer fn;
    void *data;
};
std::atomic<const NotifyObserver *> g_notify_observer{nullptr};

void notify_observer(bio_dev *dev)
{
    const NotifyObserver *o = g_notify_observer.load();
    if (o && o->fn)
        o->fn(dev, load_field(&dev->notify_mid), o->data);
}

} // namespace

extern "C" {

void bio_host_set_notify_observer(bio_notify_observer observer, void *data)
{
    /* Kept for the life of the process: a setter may still be reading the old one. */
    static NotifyObserver slots[2];
    static int next = 0;
    NotifyObserver *o = &slots[next];
    next ^= 1;
    o->fn = observer;
    o->data = data;
    g_notify_observer.store(observer ? o : nullptr);
}

int bio_get_dev_status(bio_dev *dev)
{
    return dev ? load_field(&dev->dev_status) : -1;
}

void bio_set_dev_status(bio_dev *dev, int status)
{
    if (!dev)
        return;
    store_field(&dev->dev_status, status);
    /* The host's own status watcher, if it installed one before the operation
     * started; it runs on whichever thread set the status. */
    if (dev->ops_status_changed_callback)
        dev->ops_status_changed_callback(dev, status);
}

int bio_get_ops_result(bio_dev *dev)
{
    return dev ? load_field(&dev->ops_result) : -1;
}

void bio_set_ops_result(bio_dev *dev, int result)
{
    if (dev)
        store_field(&dev->ops_result, relative_code(dev, result));
}

void bio_set_ops_abs_result(bio_dev *dev, int result)
{
    if (dev)
        store_field(&dev->ops_result, result);
}

int bio_get_notify_mid(bio_dev *dev)
{
    return dev ? load_field(&dev->notify_mid) : -1;
}

void bio_set_notify_mid(bio_dev *dev, int mid)
{
    if (dev) {
        store_field(&dev->notify_mid, relative_code(dev, mid));
        notify_observer(dev);
    }
}

void bio_set_notify_abs_mid(bio_dev *dev, int mid)
{
    if (dev) {
        store_field(&dev->notify_mid, mid);
        notify_observer(dev);
    }
}

const char *bio_get_dev_status_mesg(bio_dev *dev)
{
    if (!dev)
        return bio_text_unknown_code(-1);
    if (dev->ops_get_dev_status_mesg) {
        const char *text = dev->ops_get_dev_status_mesg(dev);
        if (text)
            return text;
    }
    return bio_status_text(bio_get_dev_status(dev));
}

const char *bio_get_ops_result_mesg(bio_dev *dev)
{
    if (!dev)
        return bio_text_unknown_code(-1);
    if (dev->ops_get_ops_result_mesg) {
        const char *text = dev->ops_get_ops_result_mesg(dev);
        if (text)
            return text;
    }
    return bio_result_text(bio_get_ops_result(dev));
}

const char *bio_get_notify_mid_mesg(bio_dev *dev)
{
    if (!dev)
        return bio_text_unknown_code(-1);
    int mid = bio_get_notify_mid(dev);
    if (mid >= kDriverNotifyBase) {
        const char *text =
            dev->ops_get_notify_mid_mesg ? dev->ops_get_notify_mid_mesg(dev) : nullptr;
        return text ? text : bio_text_unknown_code(mid);
    }
    return bio_notify_text(mid);
}

} // extern "C"
