/*
 * The host configuration: one GKeyFile, a [biohost] group for the host and
 * one group per device. It is loaded on the host's main thread before any
 * operation starts; afterwards it is only read.
 */
#include <errno.h>
#include <libintl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include <mutex>

#include <glib.h>

#include "biometric_host.h"
#include "bio_config_keys.h"
#include "bio_internal.h"

#ifndef BIO_LOCALEDIR
#define BIO_LOCALEDIR "/usr/share/locale"
#endif

namespace
{

/* Guards the pointers below; the key file itself is only read once loaded. */
std::mutex g_conf_lock;
// Holds one reference; null until a configuration is set or bio_host_get_config is first called.
GKeyFile *g_host_conf = nullptr;
char *g_db_path_override = nullptr;
char *g_db_path_configured = nullptr;

// Takes over the caller's reference to conf, which must not be null. A pointer got earlier from
// bio_host_get_config or bio_host_get_db_path may dangle after this call, so the swap belongs
// before operations start.
void replace_config(GKeyFile *conf)
{
    std::lock_guard<std::mutex> hold(g_conf_lock);
    if (g_host_conf)
        g_key_file_unref(g_host_conf);
    g_host_conf = conf;
    g_free(g_db_path_configured);
    // A missing key gives null here, which bio_host_get_db_path treats as unset.
    g_db_path_configured = g_key_file_get_string(conf, kHostGroup, kKeyDatabase, nullptr);
}

/* PrintLevel, when the configuration has a usable one, becomes the host log level. */
void apply_print_level(GKeyFile *conf)
{
    GError *error = nullptr;
    // A missing or non-integer value sets error, and the current log level then stays as it was.
    int level = g_key_file_get_integer(conf, kHostGroup, kKeyPrintLevel, &error);
    if (error) {
        g_error_free(error);
        return;
    }
    bio_set_print_level(level);
}

} // namespace

// Cuts a message that does not fit and still terminates it; a null or zero-sized buffer means the
// caller wants no text.
void bio_set_error(char *buf, size_t size, const char *format, ...)
{
    if (!buf || size == 0)
        return;
    va_list args;
    va_start(args, format);
    vsnprintf(buf, size, format, args);
    va_end(args);
}

extern "C" {

int bio_host_load_config(const char *path, char *err, size_t errlen)
{
    if (!path || !*path) {
        bio_set_error(err, errlen, "%s", dgettext(BIO_TEXT_DOMAIN, "No configuration file given"));
        return -1;
    }
    // Parsing goes into a fresh key file, so a failed load leaves the previous configuration in
    // force.
    GKeyFile *conf = g_key_file_new();
    GError *error = nullptr;
    if (!g_key_file_load_from_file(conf, path, G_KEY_FILE_NONE, &error)) {
        if (error->domain == G_FILE_ERROR && error->code == G_FILE_ERROR_NOENT)
            bio_set_error(err, errlen,
                          dgettext(BIO_TEXT_DOMAIN, "The configuration file %s does not exist"),
                          path);
        else if (error->domain == G_KEY_FILE_ERROR)
            bio_set_error(err, errlen,
                          dgettext(BIO_TEXT_DOMAIN, "The configuration file %s is not valid: %s"),
                          path, error->message);
        else
            bio_set_error(err, errlen,
                          dgettext(BIO_TEXT_DOMAIN, "Cannot read the configuration file %s: %s"),
                          path, error->message);
        g_error_free(error);
        g_key_file_unref(conf);
        return -1;
    }
    // The reference passes to g_host_conf here, so conf is not released on success and is still
    // valid for the next call.
    replace_config(conf);
    apply_print_level(conf);
    return 0;
}

void bio_host_set_config(GKeyFile *conf)
{
    // The caller keeps its own reference. Null installs an empty key file, which makes the getters
    // fall back to their defaults.
    replace_config(conf ? g_key_file_ref(conf) : g_key_file_new());
}

// The result is borrowed and must not be unreferenced by the caller.
GKeyFile *bio_host_get_config(void)
{
    std::lock_guard<std::mutex> hold(g_conf_lock);
    if (!g_host_conf)
        g_host_conf = g_key_file_new();
    return g_host_conf;
}

void bio_host_set_db_path(const char *path)
{
    std::lock_guard<std::mutex> hold(g_conf_lock);
    g_free(g_db_path_override);
    g_db_path_override = path ? g_strdup(path) : nullptr;
}

// The override wins over the configured path, then comes the default. An empty configured path
// counts as unset, but an empty override is returned as it is.
const char *bio_host_get_db_path(void)
{
    std::lock_guard<std::mutex> hold(g_conf_lock);
    if (g_db_path_override)
        return g_db_path_override;
    if (g_db_path_configured && *g_db_path_configured)
        return g_db_path_configured;
    return BIO_HOST_DEFAULT_DB;
}

int bio_get_ops_timeout_ms(void)
{
    GError *error = nullptr;
    int ms = g_key_file_get_integer(bio_host_get_config(), kHostGroup, kKeyTimeout, &error);
    if (error) {
        g_error_free(error);
        return BIO_HOST_DEFAULT_TIMEOUT_MS;
    }
    // Zero and negative values also mean the default: TimeoutMs=0 gives 30000.
    return ms > 0 ? ms : BIO_HOST_DEFAULT_TIMEOUT_MS;
}

// A device is off unless its group says otherwise: a missing group, a missing key or a value that
// is not a boolean gives 0.
int bio_dev_is_enable(bio_dev *dev, GKeyFile *conf)
{
    if (!dev || !dev->device_name)
        return 0;
    GError *error = nullptr;
    gboolean enabled = g_key_file_get_boolean(conf ? conf : bio_host_get_config(), dev->device_name,
                                              kKeyEnable, &error);
    if (error) {
        g_error_free(error);
        return 0;
    }
    return enabled ? 1 : 0;
}

void bio_host_init_i18n(void)
{
    const char *dir = getenv(kLocaleDirEnv);
    if (!dir || !*dir)
        dir = BIO_LOCALEDIR;
    bindtextdomain(BIO_TEXT_DOMAIN, dir);
    // Translated texts come out as UTF-8 whatever the locale's own character set is.
    bind_textdomain_codeset(BIO_TEXT_DOMAIN, "UTF-8");
}

} // extern "C"
