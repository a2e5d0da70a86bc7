/*
 * The biohost command line: the context every command gets, and the tables
 * of commands and options. A command group is one cmd_*.cpp file holding a
 * table of commands (and, when it needs them, options) that it adds with
 * BIOHOST_COMMANDS / BIOHOST_OPTIONS; the help lists groups by their order.
 */
#ifndef BIOHOST_CLI_H
#define BIOHOST_CLI_H

#include <libintl.h>

#include <functional>
#include <string>
#include <vector>

#include "biometric_host.h"

#define BIOHOST_TEXT_DOMAIN "biometric-authentication"
#define _(text) dgettext(BIOHOST_TEXT_DOMAIN, text)
#define N_(text) text

/* Exit codes of biohost. */
enum {
    kExitOk = 0,     /* done, and the outcome was the good one */
    kExitFailed = 1, /* done, but the outcome was not (no sensor, no match, operation failed) */
    kExitUsage = 2,  /* wrong command line */
    kExitSetup = 3,  /* configuration, driver module or database unusable */
};

struct HostContext {
    std::string config_path = BIO_HOST_DEFAULT_CONF;
    std::string device_name = "vuro2549";
    std::string db_path;     /* empty: the configured one */
    std::string module_path; /* empty: the configured Driver */
    bool verbose = false;
    bool config_loaded = false;
    bio_dev *dev = nullptr; /* the loaded device, unloaded when the command ends */
    bool opened = false;    /* the driver's open succeeded and no close followed yet */
    /* Run after the command line is read, before the command; non-zero exits with it. */
    std::vector<std::function<int(HostContext &)>> prepare;
    /* Run in reverse order after the command, once the device is unloaded. */
    std::vector<std::function<void(HostContext &)>> cleanup;
};

/* The kinds of value a command's option takes. */
enum class ValueKind { Flag, Int, Text };

struct OptionSpec {
    const char *name; /* "--uid" */
    ValueKind kind;
    const char *metavar; /* "N"; null for a flag */
    const char *summary; /* one line, marked with N_ */
    long min, max;       /* the accepted range of an Int */
    /* What the command uses when the option is absent, for the help (marked with N_);
     * null when there is nothing to say. "%d" in it stands for `default_value(ctx)`. */
    const char *default_text;
    int (*default_value)(HostContext &ctx);
};

/* A command's options as the command line gave them, already checked against
 * their kind and range. */
struct CommandArgs {
    std::vector<std::pair<std::string, std::string>> values; /* option name, value */
    std::vector<std::string> positional;

    bool has(const char *name) const;
    int get_int(const char *name, int fallback) const;
    std::string get_text(const char *name, const std::string &fallback) const;
};

using CommandRun = int (*)(HostContext &ctx, const CommandArgs &args);

struct HostCommand {
    const char *name;
    const char *summary; /* one line, marked with N_ */
    CommandRun run;
    std::vector<OptionSpec> options;
    const char *positional = ""; /* "[COMMAND]": positional arguments, for the usage line */
    size_t max_positional = 0;
    const char *details = nullptr; /* more lines for the command's help, marked with N_ */
};

enum class OptionArg { None, Required, Optional };

/* Options of the whole program; they may stand before or after the command. */
struct HostOption {
    const char *name; /* "--config" */
    OptionArg arg;
    const char *metavar;
    const char *summary; /* one line, marked with N_ */
    /* `value` is null for OptionArg::None and for an absent optional value; non-zero: usage error.
     */
    int (*apply)(HostContext &ctx, const char *value);
};

struct CommandGroup {
    int order;
    const HostCommand *commands;
    size_t count;
};

struct OptionGroup {
    int order;
    const HostOption *options;
    size_t count;
};

std::vector<CommandGroup> &cli_command_groups();
std::vector<OptionGroup> &cli_option_groups();

struct CliRegistrar {
    template <size_t N> CliRegistrar(int order, const HostCommand (&table)[N])
    {
        cli_command_groups().push_back({order, table, N});
    }
    template <size_t N> CliRegistrar(int order, const HostOption (&table)[N])
    {
        cli_option_groups().push_back({order, table, N});
    }
};

#define BIOHOST_CLI_CONCAT2(a, b) a##b
#define BIOHOST_CLI_CONCAT(a, b) BIOHOST_CLI_CONCAT2(a, b)
/* Adds a table of commands / options of this file; `order` sorts the help. */
#define BIOHOST_COMMANDS(order, table)                                                             \
    static const CliRegistrar BIOHOST_CLI_CONCAT(g_cli_commands_, __LINE__)(order, table)
#define BIOHOST_OPTIONS(order, table)                                                              \
    static const CliRegistrar BIOHOST_CLI_CONCAT(g_cli_options_, __LINE__)(order, table)

/* ---- helpers for commands (cli_context.cpp) ---- */

/* Prints "biohost: " and the message to standard error. */
void cli_error(const char *format, ...) __attribute__((format(printf, 1, 2)));
/* Prints "biohost: warning: " and the message to standard error. */
void cli_warning(const char *format, ...) __attribute__((format(printf, 1, 2)));
/* Loads the configuration once, warning about values that cannot be used;
 * kExitOk or kExitSetup (message printed). */
int cli_load_config(HostContext &ctx);
/* Loads the configuration and the device's driver module into ctx.dev; kExitOk or kExitSetup. */
int cli_load_device(HostContext &ctx);
/* Closes the device if it is open, then unloads the driver module. */
void cli_unload_device(HostContext &ctx);
/* The driver module in force (--module, else the configured Driver); empty when none. */
std::string cli_module_path(HostContext &ctx);
/* The database path in force (--db, else the configuration's, else the default). */
std::string cli_db_path(HostContext &ctx);
/* Whether the database file exists: 1 yes, 0 not yet; -1 it cannot be reached
 * or read (message printed, the command should exit with kExitSetup). */
int cli_db_present(const std::string &path);
/* Opens the feature database; null with the message printed. */
sqlite3 *cli_open_db(HostContext &ctx);
/* Product ids of the attached sensors that the driver's USB id table names. */
std::vector<unsigned> cli_attached_models(const bio_dev *dev);
/* Runs the driver's init and discovery on ctx.dev and prints what was found
 * ("Sensor model 0x2549 found." / "No vuro2549 sensor found."); true when found. */
bool cli_discover(HostContext &ctx);
/* Prints the record's status, result and notification in words. */
void cli_print_codes(bio_dev *dev);
/* Reads a whole decimal number; false when `text` is not one. */
bool cli_parse_long(const std::string &text, long *value);
/* The user a command is about when --uid is absent: the calling user, or the
 * user who ran sudo. */
int cli_default_uid(HostContext &ctx);
/* Binds the text domain: the catalogs of the build tree when this program is the
 * build tree's biohost, else the installed ones (BIO_LOCALEDIR overrides both). */
void cli_init_i18n();
/* The operation time-out in force: TimeoutMs of the configuration (valid or the default). */
int cli_config_timeout_ms(HostContext &ctx);

#endif
