/*
 * The module loader: opens a driver module, finds its entry point
 * `ops_configure` and lets it fill a new device record.
 *
 * The driver may point device_name and full_name at its own constant texts,
 * so the host keeps its own copies on bio_priv and frees only those.
 */
#include <dlfcn.h>
#include <libintl.h>

#include <glib.h>

#include "biometric_host.h"
#include "bio_config_keys.h"
#include "bio_internal.h"

namespace
{

const char kEntryPoint[] = "ops_configure";

/* The host's own data on a record (bio_dev.bio_priv). */
struct HostRecord {
    char *device_name;
    char *full_name;
    char *module_path;
};

int g_next_driver_id = 1;

void *open_module(const char *module_path, char *err, size_t errlen)
{
    if (!g_file_test(module_path, G_FILE_TEST_EXISTS)) {
        bio_set_error(err, errlen, dgettext(BIO_TEXT_DOMAIN, "The driver module %s does not exist"),
                      module_path);
        return nullptr;
    }
    /* The module and the libraries it brings stay mapped after unloading: a module may
     * leave threads or library state behind (its libraries' static data among them)
     * that must not lose its code. */
    void *handle = dlopen(module_path, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!handle) {
        const char *why = dlerror();
        bio_set_error(err, errlen,
                      dgettext(BIO_TEXT_DOMAIN, "Cannot load the driver module %s: %s"),
                      module_path, why ? why : "");
    }
    return handle;
}

bio_dev *new_record(const char *module_path, const char *device_name, void *handle)
{
    HostRecord *host = g_new0(HostRecord, 1);
    host->device_name = g_strdup(device_name);
    host->full_name = g_strdup(device_name);
    host->module_path = g_strdup(module_path);

    bio_dev *dev = g_new0(bio_dev, 1);
    dev->device_name = host->device_name;
    dev->full_name = host->full_name;
    dev->bio_priv = host;
    dev->plugin_handle = handle;
    dev->dev_num = 1;
    return dev;
}

void free_record(bio_dev *dev)
{
    HostRecord *host = static_cast<HostRecord *>(dev->bio_priv);
    if (host) {
        g_free(host->device_name);
        g_free(host->full_name);
        g_free(host->module_path);
        g_free(host);
    }
    g_free(dev);
}

} // namespace

extern "C" {

int bio_get_empty_driver_id(void)
{
    return __atomic_fetch_add(&g_next_driver_id, 1, __ATOMIC_RELAXED);
}

bio_dev *bio_host_load_module(const char *module_path, const char *device_name, char *err,
                              size_t errlen)
{
    if (!module_path || !*module_path || !device_name || !*device_name) {
        bio_set_error(err, errlen, "%s",
                      dgettext(BIO_TEXT_DOMAIN, "No driver module or device name given"));
        return nullptr;
    }
    void *handle = open_module(module_path, err, errlen);
    if (!handle)
        return nullptr;
    dlerror();
    auto configure = reinterpret_cast<bio_ops_configure_t>(dlsym(handle, kEntryPoint));
    if (!configure) {
        bio_set_error(err, errlen,
                      dgettext(BIO_TEXT_DOMAIN, "%s is not a driver module: it has no %s function"),
                      module_path, kEntryPoint);
        dlclose(handle);
        return nullptr;
    }

    GKeyFile *conf = bio_host_get_config();
    bio_dev *dev = new_record(module_path, device_name, handle);
    dev->enable = bio_dev_is_enable(dev, conf);
    int rc = configure(dev, conf);
    if (rc != 0) {
        bio_set_error(err, errlen,
                      dgettext(BIO_TEXT_DOMAIN,
                               "The driver module %s could not configure device %s (code %d)"),
                      module_path, device_name, rc);
        free_record(dev);
        dlclose(handle);
        return nullptr;
    }
    return dev;
}

bio_dev *bio_host_load_device(const char *device_name, char *err, size_t errlen)
{
    if (!device_name || !*device_name) {
        bio_set_error(err, errlen, "%s", dgettext(BIO_TEXT_DOMAIN, "No device name given"));
        return nullptr;
    }
    char *module_path =
        g_key_file_get_string(bio_host_get_config(), device_name, kKeyDriver, nullptr);
    if (!module_path || !*module_path) {
        bio_set_error(
            err, errlen,
            dgettext(BIO_TEXT_DOMAIN,
                     "No driver module is configured for device %s (key %s in group [%s])"),
            device_name, kKeyDriver, device_name);
        g_free(module_path);
        return nullptr;
    }
    bio_dev *dev = bio_host_load_module(module_path, device_name, err, errlen);
    g_free(module_path);
    return dev;
}

void bio_host_unload_device(bio_dev *dev)
{
    if (!dev)
        return;
    if (dev->ops_free)
        dev->ops_free(dev);
    void *handle = dev->plugin_handle;
    free_record(dev);
    if (handle)
        dlclose(handle);
}

} // extern "C"
