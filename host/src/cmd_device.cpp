/*
 * Commands about the device: discover (is a sensor attached?), open (can the
 * driver open it?) and status (what the host knows: configuration, driver
 * module, back end, key file, database, codes). Status says whether the key
 * file is there and private; it never reads or shows the key.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <glib.h>

#include "cli.h"
#include "bio_config_keys.h"
#include "cli_operation.h"

namespace
{

const char kKeyAesKey[] = "AESKey";

void warn_if_disabled(const HostContext &ctx)
{
    if (!ctx.dev->enable)
        printf(_("Note: device %s is disabled in %s (set Enable=true in group [%s]).\n"),
               ctx.device_name.c_str(), ctx.config_path.c_str(), ctx.device_name.c_str());
}

int cmd_discover(HostContext &ctx, const CommandArgs &)
{
    int rc = cli_load_device(ctx);
    if (rc != kExitOk)
        return rc;
    warn_if_disabled(ctx);
    if (!cli_discover(ctx)) {
        printf("%s", _("Check that the sensor is plugged in and that this user may open USB "
                       "devices.\n"));
        return kExitFailed;
    }
    return kExitOk;
}

/* Discovery, then the driver's open and, when it opened, its close. */
int cmd_open(HostContext &ctx, const CommandArgs &)
{
    int rc = cli_load_device(ctx);
    if (rc != kExitOk)
        return rc;
    warn_if_disabled(ctx);
    cli_discover(ctx);
    int opened = bio_ops_open(ctx.dev);
    ctx.opened = opened == 0;
    printf(_("Open: %s.\n"), bio_get_ops_result_mesg(ctx.dev));
    cli_print_codes(ctx.dev);
    if (opened != 0)
        return kExitFailed;
    cli_close_device(ctx);
    printf("%s", _("The sensor was opened and closed again.\n"));
    return kExitOk;
}

void print_driver(HostContext &ctx)
{
    const bio_dev *dev = ctx.dev;
    printf(_("Driver module:    %s\n"), cli_module_path(ctx).c_str());
    printf(_("Driver:           %s (API version %d.%d.%d, driver id %d)\n"),
           dev->full_name ? dev->full_name : "?", dev->drv_api_version.major,
           dev->drv_api_version.minor, dev->drv_api_version.function, dev->driver_id);
    printf(_("Device:           %s, %s\n"), ctx.device_name.c_str(),
           dev->enable ? _("enabled") : _("disabled"));
}

/* The back end the driver module installs for this device (its Backend setting). */
void print_backend(const HostContext &ctx)
{
    char *value =
        g_key_file_get_string(bio_host_get_config(), ctx.device_name.c_str(), kKeyBackend, nullptr);
    bool community = value && strcmp(g_strstrip(value), kBackendCommunity) == 0;
    printf(_("Back end:         %s\n"),
           community ? _("community (libfprint; prints enciphered in the database)")
                     : _("the driver's own (template files under /var/lib/biometric-auth)"));
    g_free(value);
}

/* Whether the key file is there and private; the key itself is never read here. */
void print_key_file(const HostContext &ctx)
{
    char *path =
        g_key_file_get_string(bio_host_get_config(), ctx.device_name.c_str(), kKeyAesKey, nullptr);
    struct stat st;
    int found = path && *path ? stat(path, &st) : -1;
    int error = found == 0 ? 0 : errno;
    if (!path || !*path)
        printf("%s", _("Key file:         not configured (AESKey); the installation's default key "
                       "is used\n"));
    else if (found != 0 && error == ENOENT)
        printf(_("Key file:         %s (missing; the installation's default key is used)\n"), path);
    else if (found != 0)
        printf(_("Key file:         %s (cannot be checked: %s)\n"), path, strerror(error));
    else if (st.st_mode & (S_IRWXG | S_IRWXO))
        printf(_("Key file:         %s (present, NOT private: mode %04o; run chmod 600 on it)\n"),
               path, (unsigned)(st.st_mode & 07777));
    else
        printf(_("Key file:         %s (present, private: mode %04o)\n"), path,
               (unsigned)(st.st_mode & 07777));
    g_free(path);
}

/* Counts records (fingers) and users without creating a database that is not there yet;
 * false when the database cannot be read (message printed). */
bool print_database(HostContext &ctx)
{
    std::string path = cli_db_path(ctx);
    int present = cli_db_present(path);
    if (present == 0)
        printf(_("Feature database: %s (not created yet: nothing enrolled)\n"), path.c_str());
    if (present <= 0)
        return present == 0;
    sqlite3 *db = cli_open_db(ctx);
    if (!db)
        return false;
    feature_info *list = bio_sto_get_feature_info(db, -1, -1, nullptr, 0, -1);
    int fingers = 0;
    GHashTable *users = g_hash_table_new(g_direct_hash, g_direct_equal);
    for (feature_info *info = list; info; info = info->next, fingers++)
        g_hash_table_add(users, GINT_TO_POINTER(info->uid));
    printf(_("Feature database: %s (%d enrolled fingers of %u users)\n"), path.c_str(), fingers,
           g_hash_table_size(users));
    g_hash_table_destroy(users);
    bio_sto_free_feature_info_list(list);
    bio_sto_disconnect_db(db);
    return true;
}

int cmd_status(HostContext &ctx, const CommandArgs &)
{
    int rc = cli_load_device(ctx);
    if (rc != kExitOk)
        return rc;
    printf(_("Configuration:    %s\n"), ctx.config_path.c_str());
    print_driver(ctx);
    print_backend(ctx);
    print_key_file(ctx);
    bool db_ok = print_database(ctx);
    printf(_("Time-out:         %d ms\n"), bio_get_ops_timeout_ms());
    printf("%s", _("Sensor:           "));
    cli_discover(ctx);
    printf("%s", _("Device record:\n"));
    cli_print_codes(ctx.dev);
    return db_ok ? kExitOk : kExitSetup;
}

const HostCommand kDeviceCommands[] = {
    {"discover", N_("look for an attached sensor"), cmd_discover, {}},
    {"open", N_("open the sensor through the driver, then close it"), cmd_open, {}},
    {"status",
     N_("show configuration, driver, back end, key file, database and sensor state"),
     cmd_status,
     {}},
};

} // namespace

BIOHOST_COMMANDS(10, kDeviceCommands);
