/*
 * biohost: runs the host framework and a driver module from the command
 * line. Global options may stand before or after the command; anything after
 * the command that is not a global option is the command's own.
 */
#include <locale.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "cli.h"

namespace
{

const char kProgram[] = "biohost";

int set_config(HostContext &ctx, const char *value)
{
    ctx.config_path = value;
    return 0;
}

int set_device(HostContext &ctx, const char *value)
{
    ctx.device_name = value;
    return 0;
}

int set_db(HostContext &ctx, const char *value)
{
    ctx.db_path = value;
    return 0;
}

int set_module(HostContext &ctx, const char *value)
{
    ctx.module_path = value;
    return 0;
}

int set_verbose(HostContext &ctx, const char *)
{
    ctx.verbose = true;
    return 0;
}

const HostOption kGlobalOptions[] = {
    {"--config", OptionArg::Required, "FILE",
     N_("host configuration (default " BIO_HOST_DEFAULT_CONF ")"), set_config},
    {"--device", OptionArg::Required, "NAME",
     N_("device group of the configuration (default vuro2549)"), set_device},
    {"--db", OptionArg::Required, "PATH", N_("feature database instead of the configured one"),
     set_db},
    {"--module", OptionArg::Required, "PATH", N_("driver module instead of the configured Driver"),
     set_module},
    {"--verbose", OptionArg::None, nullptr, N_("print the host and driver log (debug level)"),
     set_verbose},
};
BIOHOST_OPTIONS(0, kGlobalOptions);

template <typename Group> std::vector<Group> sorted(std::vector<Group> groups)
{
    std::stable_sort(groups.begin(), groups.end(),
                     [](const Group &a, const Group &b) { return a.order < b.order; });
    return groups;
}

const HostCommand *find_command(const char *name)
{
    for (const CommandGroup &group : cli_command_groups())
        for (size_t i = 0; i < group.count; i++)
            if (strcmp(group.commands[i].name, name) == 0)
                return &group.commands[i];
    return nullptr;
}

const HostOption *find_option(const char *arg, const char **inline_value)
{
    *inline_value = nullptr;
    for (const OptionGroup &group : cli_option_groups()) {
        for (size_t i = 0; i < group.count; i++) {
            const HostOption &opt = group.options[i];
            size_t len = strlen(opt.name);
            if (strncmp(arg, opt.name, len) != 0)
                continue;
            if (arg[len] == '\0')
                return &opt;
            if (arg[len] == '=' && opt.arg != OptionArg::None) {
                *inline_value = arg + len + 1;
                return &opt;
            }
        }
    }
    return nullptr;
}

constexpr int kHelpColumn = 30;

/* "  left   summary"; a left part too long for its column gets a line of its own. */
void print_help_row(FILE *out, const std::string &left, const char *summary)
{
    if ((int)left.size() > kHelpColumn)
        fprintf(out, "  %s\n  %-*s %s\n", left.c_str(), kHelpColumn, "", summary);
    else
        fprintf(out, "  %-*s %s\n", kHelpColumn, left.c_str(), summary);
}

void print_help(FILE *out)
{
    fprintf(out, _("Usage: %s [OPTIONS] COMMAND [ARGUMENTS]\n\n"), kProgram);
    fprintf(out, "%s",
            _("Runs a fingerprint driver module through the biometric host framework.\n\n"));
    fprintf(out, "%s", _("Commands:\n"));
    for (const CommandGroup &group : sorted(cli_command_groups()))
        for (size_t i = 0; i < group.count; i++) {
            const HostCommand &cmd = group.commands[i];
            std::string left = std::string(cmd.name) + (*cmd.usage ? " " : "") + cmd.usage;
            print_help_row(out, left, _(cmd.summary));
        }
    fprintf(out, "%s", _("\nOptions:\n"));
    for (const OptionGroup &group : sorted(cli_option_groups()))
        for (size_t i = 0; i < group.count; i++) {
            const HostOption &opt = group.options[i];
            std::string left = opt.name;
            if (opt.arg == OptionArg::Required)
                left += std::string(" ") + opt.metavar;
            else if (opt.arg == OptionArg::Optional)
                left += std::string("[=") + opt.metavar + "]";
            print_help_row(out, left, _(opt.summary));
        }
    print_help_row(out, "--help", _("show this help"));
    fprintf(out, "%s",
            _("\nExit status: 0 success, 1 the operation did not succeed (no sensor, no match, "
              "failure),\n2 wrong command line, 3 configuration, driver module or database "
              "unusable.\n"));
}

struct CommandLine {
    const HostCommand *command = nullptr;
    std::vector<std::string> args;
    bool help = false;
};

/* Applies one global option at argv[*i]; kExitOk or kExitUsage. */
int apply_option(HostContext &ctx, const HostOption &opt, const char *inline_value, int argc,
                 char **argv, int *i)
{
    const char *value = inline_value;
    if (opt.arg == OptionArg::Required && !value) {
        if (*i + 1 >= argc) {
            cli_error(_("option %s needs a value (%s)"), opt.name, opt.metavar);
            return kExitUsage;
        }
        value = argv[++*i];
    }
    if (opt.apply(ctx, value) != 0) {
        cli_error(_("bad value for option %s: %s"), opt.name, value ? value : "");
        return kExitUsage;
    }
    return kExitOk;
}

int parse_command_line(HostContext &ctx, int argc, char **argv, CommandLine *line)
{
    for (int i = 1; i < argc; i++) {
        const char *arg = argv[i];
        if (strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0) {
            line->help = true;
            continue;
        }
        const char *inline_value = nullptr;
        const HostOption *opt = find_option(arg, &inline_value);
        if (opt) {
            int rc = apply_option(ctx, *opt, inline_value, argc, argv, &i);
            if (rc != kExitOk)
                return rc;
        } else if (line->command) {
            line->args.push_back(arg);
        } else if (arg[0] == '-') {
            cli_error(_("unknown option %s (see %s --help)"), arg, kProgram);
            return kExitUsage;
        } else if (!(line->command = find_command(arg))) {
            cli_error(_("unknown command %s (see %s --help)"), arg, kProgram);
            return kExitUsage;
        }
    }
    return kExitOk;
}

void run_cleanup(HostContext &ctx)
{
    cli_unload_device(ctx);
    for (auto it = ctx.cleanup.rbegin(); it != ctx.cleanup.rend(); ++it)
        (*it)(ctx);
}

int run(HostContext &ctx, const CommandLine &line)
{
    int rc = kExitOk;
    for (auto &prepare : ctx.prepare) {
        rc = prepare(ctx);
        if (rc != kExitOk)
            break;
    }
    if (rc == kExitOk)
        rc = line.command->run(ctx, line.args);
    run_cleanup(ctx);
    return rc;
}

} // namespace

int main(int argc, char **argv)
{
    setlocale(LC_ALL, "");
    bio_host_init_i18n();
    /* The host and driver log stays quiet unless asked for (--verbose, PrintLevel). */
    bio_set_print_level(BIO_PRINT_LEVEL_ERROR);

    HostContext ctx;
    CommandLine line;
    int rc = parse_command_line(ctx, argc, argv, &line);
    if (rc != kExitOk)
        return rc;
    if (line.help && !line.command) {
        print_help(stdout);
        return kExitOk;
    }
    if (line.help) {
        printf(_("Usage: %s [OPTIONS] %s %s\n  %s\n"), kProgram, line.command->name,
               line.command->usage, _(line.command->summary));
        return kExitOk;
    }
    if (!line.command) {
        print_help(stderr);
        return kExitUsage;
    }
    if (ctx.verbose)
        bio_set_print_level(BIO_PRINT_LEVEL_DEBUG);
    return run(ctx, line);
}
