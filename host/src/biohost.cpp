/*
 * biohost: runs the host framework and a driver module from the command
 * line. One parser reads every command line: global options may stand before
 * or after the command, the command's own options after it; every option takes
 * its value as "--opt value" or "--opt=value", and a value of the wrong kind or
 * out of range is refused in one line naming the option (exit 2).
 */
#include <locale.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <exception>
#include <string>

#include "cli.h"
#include "cli_operation.h"

// The single recursive return keeps this usable in a constant expression. It compares one
// character per call and succeeds only when both strings reach their terminator together, so a
// mere prefix does not match.
constexpr bool same_text(const char *a, const char *b)
{
    return *a == *b && (*a == '\0' || same_text(a + 1, b + 1));
}
// The build stops here when BIO_HOST_DEFAULT_CONF changes while the path written out in the
// --config help text stays the same. Change both together, along with the translations of that
// text.
static_assert(same_text(BIO_HOST_DEFAULT_CONF, "/etc/biometric-auth/biometric-drivers.conf"),
              "the --config help names the default configuration");

#ifndef BIOHOST_VERSION
#define BIOHOST_VERSION "unknown"
#endif

namespace
{

const char kProgram[] = "biohost";

// Like the other setters in kGlobalOptions, this stores the text in a std::string of the context,
// because the pointer it receives is valid only during the call. Returning 0 accepts the value;
// non-zero would make Parser::option report a bad value and exit with 2.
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

// An empty value, as in "--db=", leaves db_path empty, which cli_db_path reads as "use the
// configured database".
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

// The value is null here, since the option is declared with OptionArg::None, so it must not be
// read.
int set_verbose(HostContext &ctx, const char *)
{
    ctx.verbose = true;
    return 0;
}

const HostOption kGlobalOptions[] = {
    /* The text names BIO_HOST_DEFAULT_CONF as written, so that it can be translated. */
    {"--config", OptionArg::Required, "FILE",
     N_("host configuration (default /etc/biometric-auth/biometric-drivers.conf)"), set_config},
    {"--device", OptionArg::Required, "NAME",
     N_("device group of the configuration (default vuro2549)"), set_device},
    {"--db", OptionArg::Required, "PATH", N_("feature database instead of the configured one"),
     set_db},
    {"--module", OptionArg::Required, "PATH", N_("driver module instead of the configured Driver"),
     set_module},
    {"--verbose", OptionArg::None, nullptr, N_("print the host and driver log (debug level)"),
     set_verbose},
};
// Registration happens during static initialization, before main reads the command line. The group
// keeps only a pointer to the table and its length, so the table must live as long as the program.
BIOHOST_OPTIONS(0, kGlobalOptions);

// Works on a copy, so the registry keeps its registration order. The stable sort leaves groups
// with equal order values in the order they were registered.
template <typename Group> std::vector<Group> sorted(std::vector<Group> groups)
{
    std::stable_sort(groups.begin(), groups.end(),
                     [](const Group &a, const Group &b) { return a.order < b.order; });
    return groups;
}

// Searches in registration order, so the first of two commands with the same name would be found.
// The match is exact, and the result points into the registered table, so the caller does not free
// it.
const HostCommand *find_command(const std::string &name)
{
    for (const CommandGroup &group : cli_command_groups())
        for (size_t i = 0; i < group.count; i++)
            if (name == group.commands[i].name)
                return &group.commands[i];
    return nullptr;
}

const HostOption *find_global_option(const std::string &name)
{
    for (const OptionGroup &group : cli_option_groups())
        for (size_t i = 0; i < group.count; i++)
            if (name == group.options[i].name)
                return &group.options[i];
    return nullptr;
}

// A null command yields null. That is how Parser::option handles options standing before the
// command: only global ones can be recognised there.
const OptionSpec *find_command_option(const HostCommand *command, const std::string &name)
{
    if (!command)
        return nullptr;
    for (const OptionSpec &spec : command->options)
        if (name == spec.name)
            return &spec;
    return nullptr;
}

constexpr int kHelpColumn = 30;

/* "  left   summary"; a left part too long for its column gets a line of its own. */
void print_help_row(FILE *out, const std::string &left, const std::string &summary)
{
    // "--config FILE" has 13 characters and is padded with 17 blanks; a left part of 31 or more is
    // printed alone. In both cases the summary starts after 33 characters: two blanks, the column
    // and one separator.
    if ((int)left.size() > kHelpColumn)
        fprintf(out, "  %s\n  %-*s %s\n", left.c_str(), kHelpColumn, "", summary.c_str());
    else
        fprintf(out, "  %-*s %s\n", kHelpColumn, left.c_str(), summary.c_str());
}

std::string option_left(const OptionSpec &spec)
{
    return spec.metavar ? std::string(spec.name) + " " + spec.metavar : spec.name;
}

// Builds the part after the program name: each option in brackets, then the positional text as
// written. For the help command this gives "help [COMMAND]". The positional pointer is
// dereferenced, so a table entry must leave it at "" rather than set it to null.
std::string usage_line(const HostCommand &cmd)
{
    std::string line = cmd.name;
    for (const OptionSpec &spec : cmd.options)
        line += " [" + option_left(spec) + "]";
    if (*cmd.positional)
        line += std::string(" ") + cmd.positional;
    return line;
}

void print_global_options(FILE *out)
{
    for (const OptionGroup &group : sorted(cli_option_groups()))
        for (size_t i = 0; i < group.count; i++) {
            const HostOption &opt = group.options[i];
            std::string left = opt.name;
            // A required value is shown as a separate word, an optional one as "[=X]", because
            // Parser::option takes an optional value only when it is attached with "=".
            if (opt.arg == OptionArg::Required)
                left += std::string(" ") + opt.metavar;
            else if (opt.arg == OptionArg::Optional)
                left += std::string("[=") + opt.metavar + "]";
            print_help_row(out, left, _(opt.summary));
        }
    // These two are matched in Parser::run and belong to no option table, so they have to be
    // listed by hand.
    print_help_row(out, "--help", _("show this help (help COMMAND: the help of one command)"));
    print_help_row(out, "--version", _("show the version of biohost"));
}

void print_help(FILE *out)
{
    fprintf(out, _("Usage: %s [OPTIONS] COMMAND [COMMAND OPTIONS]\n\n"), kProgram);
    fprintf(out, "%s",
            _("Runs a fingerprint driver module through the biometric host framework.\n\n"));
    fprintf(out, "%s", _("Commands:\n"));
    for (const CommandGroup &group : sorted(cli_command_groups()))
        for (size_t i = 0; i < group.count; i++)
            print_help_row(out, group.commands[i].name, _(group.commands[i].summary));
    fprintf(out, "%s", _("\nOptions:\n"));
    print_global_options(out);
    fprintf(out, _("\n\"%s help COMMAND\" shows the options of a command and their defaults.\n"),
            kProgram);
    fprintf(out, "%s",
            _("\nExit status: 0 success, 1 the operation did not succeed (no sensor, no match, "
              "time-out,\nstopped, failure), 2 wrong command line, 3 configuration, driver module "
              "or database\nunusable.\n"));
}

/* The help of one command: usage, what it does, its options with their defaults. */
void print_command_help(HostContext &ctx, const HostCommand &cmd)
{
    printf(_("Usage: %s [OPTIONS] %s\n"), kProgram, usage_line(cmd).c_str());
    printf("%s\n", _(cmd.summary));
    if (cmd.details)
        printf("\n%s", _(cmd.details));
    if (!cmd.options.empty())
        printf("%s", _("\nOptions:\n"));
    for (const OptionSpec &spec : cmd.options) {
        std::string summary = _(spec.summary);
        // The default text goes through snprintf as a format with one int, so it and its
        // translations may hold at most one "%d". Without a default_value function the int is 0
        // and matters only if the text prints it. The result is cut at 255 bytes.
        if (spec.default_text) {
            char text[256];
            // The whole command line has been parsed by now, so a default computed from the
            // context sees options such as --config or --device wherever they stood.
            int value = spec.default_value ? spec.default_value(ctx) : 0;
            snprintf(text, sizeof text, _(spec.default_text), value);
            summary += std::string(" (") + _("default: ") + text + ")";
        }
        print_help_row(stdout, option_left(spec), summary);
    }
    printf(_("\nGlobal options (see %s --help) may stand before or after the command.\n"),
           kProgram);
}

// Filled by Parser. The command stays null until the first plain word names one, and args can only
// receive entries after that.
struct CommandLine {
    const HostCommand *command = nullptr;
    CommandArgs args;
    bool help = false;
    bool version = false;
};

/* Checks a value against its option's kind and range; kExitOk or kExitUsage. */
int check_value(const OptionSpec &spec, const std::string &value)
{
    // Flags never reach this function; the caller skips them. Text needs only to be non-empty,
    // while an Int must parse as a whole and lie within min and max, both included.
    if (spec.kind == ValueKind::Text) {
        if (value.empty()) {
            cli_error(_("%s: the value must not be empty"), spec.name);
            return kExitUsage;
        }
        return kExitOk;
    }
    long number = 0;
    if (!cli_parse_long(value, &number)) {
        cli_error(_("%s: \"%s\" is not a whole number"), spec.name, value.c_str());
        return kExitUsage;
    }
    if (number < spec.min || number > spec.max) {
        cli_error(_("%s: %s is out of range (%ld to %ld)"), spec.name, value.c_str(), spec.min,
                  spec.max);
        return kExitUsage;
    }
    return kExitOk;
}

// Walks argv once with the cursor m_i, which run and next_value share: when an option consumes the
// following argument, next_value moves the cursor and the loop then steps past it. Global options
// take effect on the context at once, while the command and its arguments are collected in the
// CommandLine.
class Parser
{
  public:
    Parser(HostContext &ctx, int argc, char **argv, CommandLine &line)
        : m_ctx(ctx), m_argc(argc), m_argv(argv), m_line(line)
    {
    }

    int run()
    {
        bool only_positional = false;
        // Starts at 1 to skip the program name. The first refused argument ends parsing, but
        // --help and --version only set a flag, so a mistake after them is still reported with
        // exit code 2.
        for (m_i = 1; m_i < m_argc; m_i++) {
            std::string arg = m_argv[m_i];
            int rc = kExitOk;
            // An empty argument and a lone "-" are shorter than two characters and count as words.
            // After "--" everything does, which lets a positional argument begin with a dash.
            if (only_positional || arg.size() < 2 || arg[0] != '-')
                rc = word(arg);
            else if (arg == "--")
                only_positional = true;
            else if (arg == "--help" || arg == "-h")
                m_line.help = true;
            else if (arg == "--version")
                m_line.version = true;
            else
                rc = option(arg);
            if (rc != kExitOk)
                return rc;
        }
        return kExitOk;
    }

  private:
    /* The command name, then its positional arguments. */
    int word(const std::string &arg)
    {
        // The first word has to be a command name; later words are its arguments, up to
        // max_positional. With the help command's limit of 1, "help a b" is refused at "b".
        if (!m_line.command) {
            m_line.command = find_command(arg);
            if (!m_line.command) {
                cli_error(_("unknown command %s (see %s --help)"), arg.c_str(), kProgram);
                return kExitUsage;
            }
            return kExitOk;
        }
        if (m_line.args.positional.size() >= m_line.command->max_positional) {
            cli_error(_("%s: unexpected argument %s (see %s help %s)"), m_line.command->name,
                      arg.c_str(), kProgram, m_line.command->name);
            return kExitUsage;
        }
        m_line.args.positional.push_back(arg);
        return kExitOk;
    }

    int option(const std::string &arg)
    {
        // Splits at the first "=" only, so "--db=/a=b" gives the name "--db" and the value "/a=b".
        // Without "=", find returns npos and substr keeps the whole argument as the name.
        size_t eq = arg.find('=');
        std::string name = arg.substr(0, eq);
        bool inline_value = eq != std::string::npos;
        std::string value = inline_value ? arg.substr(eq + 1) : std::string();

        // The command's own options are tried first, so one of them would take precedence over a
        // global option of the same name once the command has been read.
        if (const OptionSpec *spec = find_command_option(m_line.command, name)) {
            if (spec->kind == ValueKind::Flag) {
                if (inline_value) {
                    cli_error(_("%s does not take a value"), spec->name);
                    return kExitUsage;
                }
            } else if (!inline_value && !next_value(name.c_str(), spec->metavar, &value)) {
                return kExitUsage;
            }
            int rc = spec->kind == ValueKind::Flag ? kExitOk : check_value(*spec, value);
            // Flags are stored too, with an empty value, so that CommandArgs::has can find them.
            // Repeated options are all appended; the lookup decides which one counts.
            if (rc == kExitOk)
                m_line.args.values.emplace_back(spec->name, value);
            return rc;
        }
        const HostOption *opt = find_global_option(name);
        if (!opt) {
            if (m_line.command)
                cli_error(_("%s: unknown option %s (see %s help %s)"), m_line.command->name,
                          name.c_str(), kProgram, m_line.command->name);
            else
                cli_error(_("unknown option %s (see %s --help)"), name.c_str(), kProgram);
            return kExitUsage;
        }
        if (opt->arg == OptionArg::None && inline_value) {
            cli_error(_("%s does not take a value"), opt->name);
            return kExitUsage;
        }
        if (opt->arg == OptionArg::Required && !inline_value &&
            !next_value(opt->name, opt->metavar, &value))
            return kExitUsage;
        // Null tells the setter that no value was given, which differs from the empty string that
        // "--opt=" passes. A Required option has a value by this point, either inline or from
        // next_value.
        bool has_value = opt->arg == OptionArg::Required || inline_value;
        if (opt->apply(m_ctx, has_value ? value.c_str() : nullptr) != 0) {
            cli_error(_("%s: bad value \"%s\""), opt->name, value.c_str());
            return kExitUsage;
        }
        return kExitOk;
    }

    /* The value of "--opt value": the next argument. */
    bool next_value(const char *name, const char *metavar, std::string *value)
    {
        // The next argument is taken whatever it looks like, so a negative number such as "-1" can
        // be a value. In turn, "--db --verbose" uses "--verbose" as the path.
        if (m_i + 1 >= m_argc) {
            cli_error(_("%s needs a value (%s)"), name, metavar);
            return false;
        }
        *value = m_argv[++m_i];
        return true;
    }

    HostContext &m_ctx;
    int m_argc;
    char **m_argv;
    CommandLine &m_line;
    int m_i = 0;
};

/* Closes and unloads the device, then runs the commands' clean-up steps. */
void run_cleanup(HostContext &ctx)
{
    // The device goes first, so the clean-up steps run with ctx.dev already null. When main calls
    // this again after an exception, cli_unload_device does not close the device a second time.
    cli_unload_device(ctx);
    std::vector<std::function<void(HostContext &)>> steps;
    steps.swap(ctx.cleanup); /* each runs once, even when one of them throws */
    // Reverse order undoes the latest registration first, so a step may rely on things set up
    // before it was added.
    for (auto it = steps.rbegin(); it != steps.rend(); ++it)
        (*it)(ctx);
}

int run(HostContext &ctx, const CommandLine &line)
{
    int rc = kExitOk;
    // Preparation steps run in the order they were added, and the first non-zero code skips both
    // the remaining steps and the command. The caller runs the clean-up in either case.
    for (auto &prepare : ctx.prepare) {
        rc = prepare(ctx);
        if (rc != kExitOk)
            break;
    }
    if (rc == kExitOk)
        rc = line.command->run(ctx, line.args);
    return rc;
}

// Runs as an ordinary command, so prepare and clean-up steps surround it, whereas --help is
// answered in biohost_main before any of them. The parser admits at most one positional argument,
// so looking at the first is enough.
int cmd_help(HostContext &ctx, const CommandArgs &args)
{
    if (args.positional.empty()) {
        print_help(stdout);
        return kExitOk;
    }
    const HostCommand *command = find_command(args.positional[0]);
    if (!command) {
        cli_error(_("unknown command %s (see %s --help)"), args.positional[0].c_str(), kProgram);
        return kExitUsage;
    }
    print_command_help(ctx, *command);
    return kExitOk;
}

const HostCommand kHelpCommands[] = {
    {"help",
     N_("show the commands, or the options of one command and their defaults"),
     cmd_help,
     {},
     "[COMMAND]",
     1},
};
// The order value 100 places this group after those with lower values in the help.
BIOHOST_COMMANDS(100, kHelpCommands);

int biohost_main(HostContext &ctx, int argc, char **argv)
{
    CommandLine line;
    int rc = Parser(ctx, argc, argv, line).run();
    if (rc != kExitOk)
        return rc;
    // The order of these checks settles combinations: --version wins over --help, and --help with
    // a command shows that command's help instead of running it.
    if (line.version) {
        printf("%s %s\n", kProgram, BIOHOST_VERSION);
        return kExitOk;
    }
    if (line.help && !line.command) {
        print_help(stdout);
        return kExitOk;
    }
    if (line.help) {
        print_command_help(ctx, *line.command);
        return kExitOk;
    }
    if (!line.command) {
        cli_error(_("no command given (see %s --help)"), kProgram);
        return kExitUsage;
    }
    // Raised before the command starts, so that loading the configuration is logged as well.
    // cli_load_config sets the level again, because the file may change it.
    if (ctx.verbose)
        bio_set_print_level(BIO_PRINT_LEVEL_DEBUG);
    cli_interrupts_begin();
    rc = run(ctx, line);
    // The clean-up lies between the two interrupt calls and leaves rc untouched, so the exit code
    // remains that of the preparation or the command.
    run_cleanup(ctx);
    cli_interrupts_end();
    return rc;
}

} // namespace

int main(int argc, char **argv)
{
    // The locale has to be set before messages are looked up; otherwise the program stays in the
    // "C" locale and gettext returns the untranslated text.
    setlocale(LC_ALL, "");
    cli_init_i18n();
    /* The host and driver log stays quiet unless asked for (--verbose, PrintLevel). */
    bio_set_print_level(BIO_PRINT_LEVEL_ERROR);

    // Declared outside the try block so that the handlers below can still reach the device and the
    // clean-up steps after an exception.
    HostContext ctx;
    try {
        return biohost_main(ctx, argc, argv);
    } catch (const std::exception &e) {
        cli_error(_("internal error: %s"), e.what());
    } catch (...) {
        cli_error("%s", _("internal error"));
    }
    /* Whatever failed, the sensor is closed and the driver unloaded before exiting. */
    try {
        // A second exception is swallowed here, since one leaving main would terminate the program
        // before it could return kExitSetup.
        run_cleanup(ctx);
    } catch (...) {
    }
    cli_interrupts_end();
    return kExitSetup;
}
