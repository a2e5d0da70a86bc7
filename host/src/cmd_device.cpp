/*
 * Commands about the device: discover (is a sensor attached?), open (can the
 * driver open it?) and status (what the host knows: configuration, driver
 * module, database, codes).
 */
#include <stdio.h>

#include <glib.h>

#include "cli.h"

namespace
{

const char kKeyDriver[] = "Driver";

void warn_if_disabled(const HostContext &ctx)
{
    if (!ctx.dev->enable)
        printf(_("Note: device %s is disabled in %s (set Enable=true in group [%s]).\n"),
               ctx.device_name.c_str(), ctx.config_path.c_str(), ctx.device_name.c_str());
}

int cmd_discover(HostContext &ctx, const std::vector<std::string> &args)
{
    if (!args.empty()) {
        cli_error(_("discover takes no arguments"));
        return kExitUsage;
    }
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
int cmd_open(HostContext &ctx, const std::vector<std::string> &args)
{
    if (!args.empty()) {
        cli_error(_("open takes no arguments"));
        return kExitUsage;
    }
    int rc = cli_load_device(ctx);
    if (rc != kExitOk)
        return rc;
    warn_if_disabled(ctx);
    cli_discover(ctx);
    int opened = bio_ops_open(ctx.dev);
    printf(_("Open: %s.\n"), bio_get_ops_result_mesg(ctx.dev));
    cli_print_codes(ctx.dev);
    if (opened != 0)
        return kExitFailed;
    bio_ops_close(ctx.dev);
    printf("%s", _("The sensor was opened and closed again.\n"));
    return kExitOk;
}

void print_driver(const HostContext &ctx)
{
    const bio_dev *dev = ctx.dev;
    char *module = nullptr;
    if (ctx.module_path.empty())
        module = g_key_file_get_string(bio_host_get_config(), ctx.device_name.c_str(), kKeyDriver,
                                       nullptr);
    printf(_("Driver module:    %s\n"), ctx.module_path.empty() ? module : ctx.module_path.c_str());
    printf(_("Driver:           %s (API version %d.%d.%d, driver id %d)\n"),
           dev->full_name ? dev->full_name : "?", dev->drv_api_version.major,
           dev->drv_api_version.minor, dev->drv_api_version.function, dev->driver_id);
    printf(_("Device:           %s, %s\n"), ctx.device_name.c_str(),
           dev->enable ? _("enabled") : _("disabled"));
    g_free(module);
}

/* Counts records (fingers) and users without creating a database that is not there yet. */
void print_database(HostContext &ctx)
{
    std::string path = cli_db_path(ctx);
    if (!g_file_test(path.c_str(), G_FILE_TEST_EXISTS)) {
        printf(_("Feature database: %s (not created yet: nothing enrolled)\n"), path.c_str());
        return;
    }
    sqlite3 *db = cli_open_db(ctx);
    if (!db)
        return;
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
}

int cmd_status(HostContext &ctx, const std::vector<std::string> &args)
{
    if (!args.empty()) {
        cli_error(_("status takes no arguments"));
        return kExitUsage;
    }
    int rc = cli_load_device(ctx);
    if (rc != kExitOk)
        return rc;
    printf(_("Configuration:    %s\n"), ctx.config_path.c_str());
    print_driver(ctx);
    print_database(ctx);
    printf(_("Time-out:         %d ms\n"), bio_get_ops_timeout_ms());
    printf("%s", _("Sensor:           "));
    cli_discover(ctx);
    printf("%s", _("Device record:\n"));
    cli_print_codes(ctx.dev);
    return kExitOk;
}

const HostCommand kDeviceCommands[] = {
    {"discover", "", N_("look for an attached sensor"), cmd_discover},
    {"open", "", N_("open the sensor through the driver, then close it"), cmd_open},
    {"status", "", N_("show configuration, driver, database and sensor state"), cmd_status},
};

} // namespace

BIOHOST_COMMANDS(10, kDeviceCommands);
