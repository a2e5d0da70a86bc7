/*
 * What the biohost commands share: loading the configuration (with a warning
 * for every value that cannot be used), the driver module and the database
 * with messages a newcomer can act on, finding the attached sensors, and
 * printing the record's codes in words.
 */
#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glib.h>
#include <libusb.h>

#include "bio_config_keys.h"
#include "cli.h"

namespace
{

// Size of the buffers that receive error messages from the host and storage calls.
constexpr size_t kErrorLen = 1024;

/* The value of `key` in `group` as written, or null when it is not there. */
char *raw_value(GKeyFile *conf, const char *group, const char *key)
{
    // GLib returns a newly allocated string, which the caller releases with g_free. Passing null
    // for the error makes a missing group or key simply come back as null.
    return g_key_file_get_value(conf, group, key, nullptr);
}

/* The host reads these settings leniently (a value it cannot use becomes the
 * default); say so once, naming the key, the value and what is used instead. */
void warn_unusable_values(HostContext &ctx, GKeyFile *conf)
{
    // Borrowed from ctx.device_name, so the name must not change while this function runs.
    const char *dev = ctx.device_name.c_str();
    if (char *v = raw_value(conf, kHostGroup, kKeyTimeout)) {
        long ms = 0;
        // Accepts 1 to INT_MAX; "0", "-5" and "5s" each cause the warning. g_strstrip trims in
        // place and returns the same pointer, so v can still be printed and freed afterwards.
        // Trimming matters because cli_parse_long refuses surrounding blanks.
        if (!cli_parse_long(g_strstrip(v), &ms) || ms <= 0 || ms > INT_MAX)
            cli_warning(_("[%s] %s=%s is not a positive number of milliseconds; using %d"),
                        kHostGroup, kKeyTimeout, v, BIO_HOST_DEFAULT_TIMEOUT_MS);
        g_free(v);
    }
    if (char *v = raw_value(conf, kHostGroup, kKeyPrintLevel)) {
        long level = 0;
        if (!cli_parse_long(g_strstrip(v), &level))
            cli_warning(_("[%s] %s=%s is not a number; the log level stays as it was"), kHostGroup,
                        kKeyPrintLevel, v);
        g_free(v);
    }
    if (char *v = raw_value(conf, dev, kKeyEnable)) {
        GError *error = nullptr;
        // Called only for its error; the boolean itself is dropped. GLib accepts 1 and 0 as well
        // as true and false, so those raise no warning.
        g_key_file_get_boolean(conf, dev, kKeyEnable, &error);
        if (error) {
            cli_warning(_("[%s] %s=%s is neither true nor false; using false (disabled)"), dev,
                        kKeyEnable, v);
            g_error_free(error);
        }
        g_free(v);
    }
    if (char *v = raw_value(conf, dev, kKeyBackend)) {
        // The comparison is exact apart from surrounding blanks, so a different letter case also
        // counts as unknown.
        if (strcmp(g_strstrip(v), kBackendCommunity) != 0)
            cli_warning(_("[%s] %s=%s is not a known back end (only \"%s\"); using the driver's "
                          "own operations"),
                        dev, kKeyBackend, v, kBackendCommunity);
        g_free(v);
    }
}

} // namespace

// This is the test for flags, which are stored with an empty value and so cannot be told from an
// absent option by get_text with an empty fallback.
bool CommandArgs::has(const char *name) const
{
    for (const auto &v : values)
        if (v.first == name)
            return true;
    return false;
}

/* The last value given for an option wins. */
std::string CommandArgs::get_text(const char *name, const std::string &fallback) const
{
    // Searching from the end finds the latest entry first: after "--opt 1 --opt 2" the result is
    // "2".
    for (auto it = values.rbegin(); it != values.rend(); ++it)
        if (it->first == name)
            return it->second;
    return fallback;
}

int CommandArgs::get_int(const char *name, int fallback) const
{
    long value = fallback;
    // An absent option yields the empty string, which cli_parse_long refuses, so absence and
    // unreadable text both lead to the fallback.
    if (!cli_parse_long(get_text(name, std::string()), &value))
        return fallback;
    return (int)value; /* the parser checked the option's range */
}

// The vector is created on the first call. Registrars in different source files run during static
// initialization in no fixed order, and a plain global could still be unconstructed when one of
// them adds its group. cli_option_groups works the same way.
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
    // Standard output may be buffered while standard error is not, so flushing first keeps earlier
    // output ahead of the message when both go to the same place.
    fflush(stdout);
    fputs("biohost: ", stderr);
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    fputc('\n', stderr);
}

void cli_warning(const char *format, ...)
{
    fflush(stdout);
    fprintf(stderr, "biohost: %s", _("warning: "));
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    fputc('\n', stderr);
}

// Later calls return at once after a success, so helpers can call this freely and the warnings
// appear only once. A failure leaves config_loaded false, and the next call tries again.
int cli_load_config(HostContext &ctx)
{
    if (ctx.config_loaded)
        return kExitOk;
    char err[kErrorLen];
    if (bio_host_load_config(ctx.config_path.c_str(), err, sizeof(err)) != 0) {
        cli_error("%s", err);
        // The hint is given only while the default path is in use; someone who named another file
        // already knows the option.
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
    warn_unusable_values(ctx, bio_host_get_config());
    return kExitOk;
}

// Does nothing when a device is already loaded, and loads the configuration first in every other
// case, even with --module. That option replaces only the way the module is found; the device name
// is passed on either way.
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
    // Closing has to come before unloading, because it needs the loaded driver. Resetting opened
    // and dev afterwards lets this be called again without closing twice or using a stale pointer.
    if (ctx.dev && ctx.opened)
        bio_ops_close(ctx.dev);
    ctx.opened = false;
    bio_host_unload_device(ctx.dev);
    ctx.dev = nullptr;
}

std::string cli_module_path(HostContext &ctx)
{
    if (!ctx.module_path.empty())
        return ctx.module_path;
    // An empty result has two causes: the configuration could not be loaded, which has printed a
    // message, or the device's group has no Driver key, which prints nothing here.
    if (cli_load_config(ctx) != kExitOk)
        return std::string();
    char *module =
        g_key_file_get_string(bio_host_get_config(), ctx.device_name.c_str(), kKeyDriver, nullptr);
    // Copied into a std::string before the GLib buffer is freed. g_free accepts null, so a missing
    // key needs no separate branch.
    std::string path = module ? module : "";
    g_free(module);
    return path;
}

std::string cli_db_path(HostContext &ctx)
{
    // With --db the answer needs no configuration file at all. Otherwise an empty string means
    // that loading failed and the message is already out.
    if (!ctx.db_path.empty())
        return ctx.db_path;
    if (cli_load_config(ctx) != kExitOk)
        return std::string();
    return bio_host_get_db_path();
}

int cli_db_present(const std::string &path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        // ENOENT covers a missing parent directory as well as a missing file. Other failures, such
        // as a directory that may not be searched, give -1, so they are not mistaken for a
        // database that does not exist yet.
        if (errno == ENOENT)
            return 0;
        cli_error(_("cannot reach the feature database %s: %s"), path.c_str(), strerror(errno));
        return -1;
    }
    if (access(path.c_str(), R_OK) != 0) {
        cli_error(_("cannot read the feature database %s: %s"), path.c_str(), strerror(errno));
        return -1;
    }
    return 1;
}

sqlite3 *cli_open_db(HostContext &ctx)
{
    std::string path = cli_db_path(ctx);
    // cli_db_path has already reported why the path is empty, so no second message is printed. On
    // success the open handle passes to the caller, who has to close it.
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
    // The table ends at an entry whose vendor and product are both zero; an entry with just one
    // zero is still compared. A null table matches nothing.
    for (const usb_id *id = table; id && (id->idVendor || id->idProduct); id++)
        if (id->idVendor == desc.idVendor && id->idProduct == desc.idProduct)
            return true;
    return false;
}

// Uses a libusb context of its own and reads only descriptors, without opening any device. Each
// matching device adds an entry, so two sensors of the same model give its product id twice. A
// null device or a libusb failure gives an empty list.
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
    // A negative count is a libusb error code: the loop above did not run and there is no list to
    // free. The argument 1 also drops the reference held on each listed device, which must happen
    // before the context is closed.
    if (count >= 0)
        libusb_free_device_list(list, 1);
    libusb_exit(usb);
    return models;
}

/* Runs driver init and discovery; prints what was found. True when a sensor answered. */
bool cli_discover(HostContext &ctx)
{
    // ctx.dev must already be loaded, as cli_load_device does. A count of zero and a negative
    // result from discovery are both reported as no sensor found.
    bio_dev *dev = ctx.dev;
    bio_ops_driver_init(dev);
    if (bio_ops_discover(dev) <= 0) {
        printf(_("No %s sensor found.\n"), ctx.device_name.c_str());
        return false;
    }
    std::vector<unsigned> models = cli_attached_models(dev);
    // The model list comes from a separate USB scan, so it can be empty although discovery
    // succeeded. The general sentence then stands in for the model lines.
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

bool cli_parse_long(const std::string &text, long *value)
{
    // strtol would skip leading white space, so " 5" is refused up front. A sign is allowed,
    // giving -5 for "-5".
    if (text.empty() || isspace((unsigned char)text[0]))
        return false;
    errno = 0;
    char *end = nullptr;
    long v = strtol(text.c_str(), &end, 10);
    // Overflow sets errno, which is why it is cleared before the call. Any leftover character
    // fails the second test, as in "12x" or a lone "+". The output is written only on success, so
    // callers keep their initial value otherwise.
    if (errno != 0 || *end != '\0')
        return false;
    *value = v;
    return true;
}

int cli_default_uid(HostContext &)
{
    long sudo_uid = 0;
    const char *sudo = getenv("SUDO_UID");
    // SUDO_UID counts only when the real user is root; for anyone else the variable is ignored and
    // their own uid is returned. Root with SUDO_UID=1000 yields 1000, while root with no usable
    // value yields 0.
    if (getuid() == 0 && sudo && cli_parse_long(sudo, &sudo_uid) && sudo_uid >= 0 &&
        sudo_uid <= INT_MAX)
        return (int)sudo_uid;
    return (int)getuid();
}

int cli_config_timeout_ms(HostContext &ctx)
{
    // If the configuration cannot be loaded, its message has been printed and the caller still
    // gets a usable number.
    if (cli_load_config(ctx) != kExitOk)
        return BIO_HOST_DEFAULT_TIMEOUT_MS;
    return bio_get_ops_timeout_ms();
}

void cli_init_i18n()
{
    bio_host_init_i18n();
#if defined(BIOHOST_BUILD_EXE) && defined(BIOHOST_BUILD_LOCALEDIR)
    /* The biohost of the build tree uses the catalogs compiled beside it. */
    const char *dir = getenv(kLocaleDirEnv);
    // A non-empty override in the environment keeps the binding made by bio_host_init_i18n; an
    // empty variable counts as unset.
    if (dir && *dir)
        return;
    char exe[PATH_MAX];
    // readlink does not terminate the string, so one byte is held back for the zero added below.
    // On failure the earlier binding stays.
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0)
        return;
    exe[n] = '\0';
    // Only an exact match with the build path rebinds the domain, so a copy of the program run
    // from another place keeps the earlier binding.
    if (strcmp(exe, BIOHOST_BUILD_EXE) == 0)
        bindtextdomain(BIOHOST_TEXT_DOMAIN, BIOHOST_BUILD_LOCALEDIR);
#endif
}
