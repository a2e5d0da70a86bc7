/*
 * What the biohost commands share: loading the configuration, the driver
 * module and the database with messages a newcomer can act on, finding the
 * attached sensors, and printing the record's codes in words.
 */
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include <libusb.h>

#include "cli.h"

namespace
{

constexpr size_t kErrorLen = 1024;

} // namespace

std::vector<CommandGroup> &cli_command_groups()
{
    static std::vector<CommandGroup> groups;
    return groups;
}

std::vector<OptionGroup> &cli_option_groups()
{
    static std::vector<OptionGroup> groups;
    return groups;
}

void cli_error(const char *format, ...)
{
    fflush(stdout);
    fputs("biohost: ", stderr);
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    fputc('\n', stderr);
}

int cli_load_config(HostContext &ctx)
{
    if (ctx.config_loaded)
        return kExitOk;
    char err[kErrorLen];
    if (bio_host_load_config(ctx.config_path.c_str(), err, sizeof(err)) != 0) {
        cli_error("%s", err);
        if (ctx.config_path == BIO_HOST_DEFAULT_CONF)
            cli_error("%s", _("give another configuration with --config FILE"));
        return kExitSetup;
    }
    /* The configuration may set PrintLevel; --verbose still wins. */
    if (ctx.verbose)
        bio_set_print_level(BIO_PRINT_LEVEL_DEBUG);
    if (!ctx.db_path.empty())
        bio_host_set_db_path(ctx.db_path.c_str());
    ctx.config_loaded = true;
    return kExitOk;
}

int cli_load_device(HostContext &ctx)
{
    if (ctx.dev)
        return kExitOk;
    int rc = cli_load_config(ctx);
    if (rc != kExitOk)
        return rc;
    char err[kErrorLen];
    if (ctx.module_path.empty())
        ctx.dev = bio_host_load_device(ctx.device_name.c_str(), err, sizeof(err));
    else
        ctx.dev = bio_host_load_module(ctx.module_path.c_str(), ctx.device_name.c_str(), err,
                                       sizeof(err));
    if (!ctx.dev) {
        cli_error("%s", err);
        return kExitSetup;
    }
    return kExitOk;
}

void cli_unload_device(HostContext &ctx)
{
    bio_host_unload_device(ctx.dev);
    ctx.dev = nullptr;
}

std::string cli_db_path(HostContext &ctx)
{
    if (!ctx.db_path.empty())
        return ctx.db_path;
    if (cli_load_config(ctx) != kExitOk)
        return std::string();
    return bio_host_get_db_path();
}

sqlite3 *cli_open_db(HostContext &ctx)
{
    std::string path = cli_db_path(ctx);
    if (path.empty())
        return nullptr;
    char err[kErrorLen];
    sqlite3 *db = bio_sto_open_db(path.c_str(), err, sizeof(err));
    if (!db)
        cli_error("%s", err);
    return db;
}

static bool in_id_table(const usb_id *table, const libusb_device_descriptor &desc)
{
    for (const usb_id *id = table; id && (id->idVendor || id->idProduct); id++)
        if (id->idVendor == desc.idVendor && id->idProduct == desc.idProduct)
            return true;
    return false;
}

std::vector<unsigned> cli_attached_models(const bio_dev *dev)
{
    std::vector<unsigned> models;
    libusb_context *usb = nullptr;
    if (!dev || libusb_init(&usb) != 0)
        return models;
    libusb_device **list = nullptr;
    ssize_t count = libusb_get_device_list(usb, &list);
    for (ssize_t i = 0; i < count; i++) {
        libusb_device_descriptor desc;
        if (libusb_get_device_descriptor(list[i], &desc) == 0 &&
            in_id_table(dev->usb_info.id_table, desc))
            models.push_back(desc.idProduct);
    }
    if (count >= 0)
        libusb_free_device_list(list, 1);
    libusb_exit(usb);
    return models;
}

/* Runs driver init and discovery; prints what was found. True when a sensor answered. */
bool cli_discover(HostContext &ctx)
{
    bio_dev *dev = ctx.dev;
    bio_ops_driver_init(dev);
    if (bio_ops_discover(dev) <= 0) {
        printf(_("No %s sensor found.\n"), ctx.device_name.c_str());
        return false;
    }
    std::vector<unsigned> models = cli_attached_models(dev);
    if (models.empty())
        printf(_("A %s sensor was found.\n"), ctx.device_name.c_str());
    for (unsigned pid : models)
        printf(_("Sensor model 0x%04x found.\n"), pid);
    return true;
}

void cli_print_codes(bio_dev *dev)
{
    printf(_("  Status:       %s (%d)\n"), bio_get_dev_status_mesg(dev), bio_get_dev_status(dev));
    printf(_("  Result:       %s (%d)\n"), bio_get_ops_result_mesg(dev), bio_get_ops_result(dev));
    printf(_("  Notification: %s (%d)\n"), bio_get_notify_mid_mesg(dev), bio_get_notify_mid(dev));
}

bool cli_parse_int(const std::string &text, int *value)
{
    if (text.empty())
        return false;
    errno = 0;
    char *end = nullptr;
    long v = strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < INT32_MIN || v > INT32_MAX)
        return false;
    *value = (int)v;
    return true;
}
