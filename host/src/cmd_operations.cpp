/*
 * The capture operations: enroll, verify, identify, and clean and search.
 * Each opens the sensor, runs the driver's operation while printing its
 * prompts, prints the outcome in words and closes the sensor. Ctrl-C during
 * an operation calls the driver's stop operation from another thread.
 */
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "cli_operation.h"
#include "cli_simulate.h"

namespace
{

constexpr int kDefaultUid = 1000;
constexpr int kDefaultIndex = 1;
constexpr const char *kDefaultName = "finger";
/* Presses queued for a simulated enrollment: enough for ten to merge. */
constexpr int kSimEnrollPresses = 30;

/* Prints each prompt as the driver sets it: called on the operation thread,
 * right after the notification changed, so no prompt is missed. */
struct PromptPrinter {
    int last_mid = -1;
    std::string last_text;

    static void observe(bio_dev *dev, int mid, void *data)
    {
        auto *self = static_cast<PromptPrinter *>(data);
        const char *text = bio_get_notify_mid_mesg(dev);
        std::string now = text ? text : "";
        if (mid == self->last_mid && now == self->last_text)
            return;
        self->last_mid = mid;
        self->last_text = now;
        printf("  > %s\n", now.c_str());
        fflush(stdout);
    }
};

/* Ctrl-C may reach any thread of the process (libusb's, the simulator's): the
 * handler only writes a byte into a pipe, and a thread of ours reads it and asks
 * the driver to stop. */
int g_interrupt_pipe[2] = {-1, -1};
constexpr char kInterrupt = 'i';
constexpr char kQuit = 'q';

void on_interrupt(int)
{
    int saved = errno;
    ssize_t n = write(g_interrupt_pipe[1], &kInterrupt, 1);
    (void)n;
    errno = saved;
}

void stop_on_interrupt(bio_dev *dev)
{
    char c;
    while (read(g_interrupt_pipe[0], &c, 1) == 1 && c == kInterrupt) {
        printf("%s", _("  Ctrl-C: asking the driver to stop...\n"));
        fflush(stdout);
        bio_ops_stop_by_user(dev, 0);
    }
}

struct OperationArgs {
    int uid = kDefaultUid;
    int index = kDefaultIndex;
    std::string name = kDefaultName;
    bool index_given = false;
};

/* Reads --uid N, --index N and --name TEXT (those `allowed`); false on a usage error. */
bool parse_args(const char *command, const std::vector<std::string> &args, const char *allowed,
                OperationArgs *out)
{
    for (size_t i = 0; i < args.size(); i++) {
        std::string key = args[i];
        std::string value;
        size_t eq = key.find('=');
        if (eq != std::string::npos) {
            value = key.substr(eq + 1);
            key = key.substr(0, eq);
        } else if (i + 1 < args.size()) {
            value = args[++i];
        }
        bool known = strstr(allowed, key.c_str()) != nullptr && key.size() > 2;
        if (known && key == "--name" && !value.empty()) {
            out->name = value;
            continue;
        }
        int *target = key == "--uid" ? &out->uid : key == "--index" ? &out->index : nullptr;
        if (!known || !target || !cli_parse_int(value, target)) {
            cli_error(_("%s: bad argument %s (see biohost --help)"), command, args[i].c_str());
            return false;
        }
        if (target == &out->index)
            out->index_given = true;
    }
    return true;
}

int finish(HostContext &ctx, int wanted)
{
    bool good = cli_report_outcome(ctx, wanted);
    bio_ops_close(ctx.dev);
    return good ? kExitOk : kExitFailed;
}

int cmd_enroll(HostContext &ctx, const std::vector<std::string> &args)
{
    OperationArgs a;
    if (!parse_args("enroll", args, "--uid --index --name", &a))
        return kExitUsage;
    int rc = cli_open_device(ctx);
    if (rc != kExitOk)
        return rc;
    printf(_("Enrolling finger %d (\"%s\") of user %d: press the finger ten times.\n"), a.index,
           a.name.c_str(), a.uid);
    cli_sim_press(kSimEnrollPresses, true);
    cli_run_operation(ctx, [&] { return bio_ops_enroll(ctx.dev, a.uid, a.index, a.name.c_str()); });
    cli_sim_clear_presses();
    return finish(ctx, OPS_ENROLL_SUCCESS);
}

int cmd_verify(HostContext &ctx, const std::vector<std::string> &args)
{
    OperationArgs a;
    a.index = 0;
    if (!parse_args("verify", args, "--uid --index", &a))
        return kExitUsage;
    int rc = cli_open_device(ctx);
    if (rc != kExitOk)
        return rc;
    if (a.index >= 1)
        printf(_("Verifying against finger %d of user %d.\n"), a.index, a.uid);
    else
        printf(_("Verifying against every enrolled finger of user %d.\n"), a.uid);
    cli_sim_press(1, false);
    cli_run_operation(ctx, [&] { return bio_ops_verify(ctx.dev, a.uid, a.index); });
    cli_sim_clear_presses();
    return finish(ctx, OPS_VERIFY_MATCH);
}

int cmd_identify(HostContext &ctx, const std::vector<std::string> &args)
{
    OperationArgs a;
    if (!parse_args("identify", args, "--uid", &a))
        return kExitUsage;
    int rc = cli_open_device(ctx);
    if (rc != kExitOk)
        return rc;
    printf(_("Identifying the finger among the enrolled fingers of user %d.\n"), a.uid);
    cli_sim_press(1, false);
    int uid = cli_run_operation(ctx, [&] { return bio_ops_identify(ctx.dev, a.uid, 0, -1); });
    cli_sim_clear_presses();
    if (uid >= 0)
        printf(_("Identified user: %d\n"), uid);
    return finish(ctx, OPS_IDENTIFY_MATCH);
}

int cmd_clean(HostContext &ctx, const std::vector<std::string> &args)
{
    OperationArgs a;
    if (!parse_args("clean", args, "--uid --index", &a))
        return kExitUsage;
    int rc = cli_load_device(ctx);
    if (rc != kExitOk)
        return rc;
    int start = a.index_given ? a.index : 0;
    int end = a.index_given ? a.index : -1;
    if (a.index_given)
        printf(_("Deleting finger %d of user %d.\n"), a.index, a.uid);
    else
        printf(_("Deleting every enrolled finger of user %d.\n"), a.uid);
    bio_ops_clean(ctx.dev, a.uid, start, end);
    return cli_report_outcome(ctx, OPS_CLEAN_SUCCESS) ? kExitOk : kExitFailed;
}

int cmd_search(HostContext &ctx, const std::vector<std::string> &args)
{
    OperationArgs a;
    if (!parse_args("search", args, "--uid", &a))
        return kExitUsage;
    int rc = cli_load_device(ctx);
    if (rc != kExitOk)
        return rc;
    feature_info *found = bio_ops_search(ctx.dev, a.uid, 0, -1);
    bio_sto_free_feature_info_list(found);
    return cli_report_outcome(ctx, OPS_SEARCH_MATCH) ? kExitOk : kExitFailed;
}

const HostCommand kOperationCommands[] = {
    {"enroll", "[--uid N] [--index N] [--name TEXT]",
     N_("enroll a finger: ten presses, stored as a template file and a database record"),
     cmd_enroll},
    {"verify", "[--uid N] [--index N]",
     N_("verify a finger against one enrolled finger (--index) or all of the user's"), cmd_verify},
    {"identify", "[--uid N]", N_("identify a finger among the user's enrolled fingers"),
     cmd_identify},
    {"clean", "[--uid N] [--index N]", N_("delete one or every enrolled finger of a user"),
     cmd_clean},
    {"search", "[--uid N]", N_("search for a finger (the driver has it switched off)"), cmd_search},
};
BIOHOST_COMMANDS(20, kOperationCommands);

} // namespace

int cli_open_device(HostContext &ctx)
{
    int rc = cli_load_device(ctx);
    if (rc != kExitOk)
        return rc;
    if (!cli_discover(ctx))
        return kExitFailed;
    if (bio_ops_open(ctx.dev) != 0) {
        printf(_("The sensor cannot be opened: %s.\n"), bio_get_ops_result_mesg(ctx.dev));
        return kExitFailed;
    }
    return kExitOk;
}

int cli_run_operation(HostContext &ctx, const std::function<int()> &op)
{
    if (pipe(g_interrupt_pipe) != 0)
        return op();
    struct sigaction sa = {}, old_sa = {};
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, &old_sa);

    PromptPrinter printer;
    printer.last_mid = bio_get_notify_mid(ctx.dev); /* the open's notification */
    bio_host_set_notify_observer(PromptPrinter::observe, &printer);
    std::thread stopper(stop_on_interrupt, ctx.dev);
    int result = op();
    ssize_t n = write(g_interrupt_pipe[1], &kQuit, 1);
    (void)n;
    stopper.join();
    bio_host_set_notify_observer(nullptr, nullptr);

    sigaction(SIGINT, &old_sa, nullptr);
    close(g_interrupt_pipe[0]);
    close(g_interrupt_pipe[1]);
    return result;
}

bool cli_report_outcome(HostContext &ctx, int wanted)
{
    int result = bio_get_ops_result(ctx.dev);
    printf(_("Result: %s.\n"), bio_get_ops_result_mesg(ctx.dev));
    if (ctx.verbose)
        cli_print_codes(ctx.dev);
    return result == wanted;
}
