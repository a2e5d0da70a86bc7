/*
 * Opening the sensor, running one capture operation with its prompts, its
 * time-out and Ctrl-C, and reporting the outcome in words.
 *
 * Threads: the operation runs on the main thread. Ctrl-C may reach any thread
 * of the process (libusb's, the simulator's): the handler only writes a byte
 * into a pipe. While an operation runs, a watcher thread of ours reads that
 * pipe with the time-out as its limit and calls the driver's stop operation;
 * the main thread writes a quit byte once the operation has returned and then
 * joins the watcher, so the watcher never touches the device after that.
 */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "cli_operation.h"

namespace
{

constexpr char kInterrupt = 'i';
constexpr char kQuit = 'q';
/* A stop that found no operation running yet (it was just starting) is asked again this often. */
constexpr int kStopRetryMs = 100;
constexpr long kMaxTimeoutMs = 24L * 3600 * 1000; /* a day */

int g_interrupt_pipe[2] = {-1, -1};
/* Set once the sensor is open: from then on Ctrl-C asks the driver to stop. The
 * handler may run on any thread; lock-free atomics are safe to use in it. */
std::atomic<int> g_guarding{0};
std::atomic<int> g_interrupts{0};
static_assert(std::atomic<int>::is_always_lock_free, "used in a signal handler");
struct sigaction g_old_action;
bool g_installed = false;

void on_interrupt(int signo)
{
    if (!g_guarding) {
        /* Nothing to close yet: end the program the usual way. */
        signal(signo, SIG_DFL);
        raise(signo);
        return;
    }
    int saved = errno;
    g_interrupts.fetch_add(1);
    ssize_t n = write(g_interrupt_pipe[1], &kInterrupt, 1);
    (void)n;
    errno = saved;
}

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

void say(const char *text)
{
    printf("%s", text);
    fflush(stdout);
}

/* Asks the driver to stop; true when the request reached a running operation
 * (the stop returns 0 when the device was idle: the operation had not begun). */
bool request_stop(bio_dev *dev)
{
    return bio_ops_stop_by_user(dev, 0) != 0;
}

/* The watcher: waits for Ctrl-C, the time-out or the quit byte. The operation
 * thread may end at any moment; after it writes the quit byte it joins us. */
void watch(bio_dev *dev, int timeout_ms, OperationRun *run)
{
    using Clock = std::chrono::steady_clock;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    bool stopping = false, stop_taken = false;
    for (;;) {
        int wait = -1;
        if (stopping && !stop_taken)
            wait = kStopRetryMs;
        else if (!stopping && timeout_ms > 0)
            wait = (int)std::max<long>(
                0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                       .count());
        struct pollfd p = {g_interrupt_pipe[0], POLLIN, 0};
        int n = poll(&p, 1, wait);
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0) {
            if (!stopping) {
                run->timed_out = true;
                printf(_("  Time-out: no result within %d ms; asking the driver to stop...\n"),
                       timeout_ms);
                fflush(stdout);
                stopping = true;
            }
            stop_taken = request_stop(dev);
            continue;
        }
        char c;
        if (n < 0 || read(g_interrupt_pipe[0], &c, 1) != 1 || c == kQuit)
            return;
        if (stopping) {
            say(_("  Ctrl-C: still stopping; the result follows once the driver has ended the "
                  "operation.\n"));
            continue;
        }
        run->interrupted = true;
        say(_("  Ctrl-C: asking the driver to stop...\n"));
        stopping = true;
        stop_taken = request_stop(dev);
    }
}

} // namespace

void cli_interrupts_begin()
{
    if (g_installed || pipe2(g_interrupt_pipe, O_CLOEXEC) != 0)
        return;
    struct sigaction sa = {};
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, &g_old_action);
    g_installed = true;
}

void cli_interrupts_end()
{
    if (!g_installed)
        return;
    sigaction(SIGINT, &g_old_action, nullptr);
    g_guarding = 0;
    g_installed = false;
    close(g_interrupt_pipe[0]);
    close(g_interrupt_pipe[1]);
    g_interrupt_pipe[0] = g_interrupt_pipe[1] = -1;
}

void cli_interrupts_guard()
{
    g_guarding = g_installed ? 1 : 0;
}

bool cli_interrupted()
{
    return g_interrupts > 0;
}

OptionSpec cli_timeout_option(const char *summary)
{
    return {"--timeout",
            ValueKind::Int,
            "MS",
            summary,
            1,
            kMaxTimeoutMs,
            N_("TimeoutMs of the configuration, else %d"),
            [](HostContext &) { return BIO_HOST_DEFAULT_TIMEOUT_MS; }};
}

int cli_open_device(HostContext &ctx)
{
    int rc = cli_load_device(ctx);
    if (rc != kExitOk)
        return rc;
    if (!cli_discover(ctx))
        return kExitFailed;
    /* From here on Ctrl-C asks for a stop; the clean-up closes the sensor. */
    cli_interrupts_guard();
    if (bio_ops_open(ctx.dev) != 0) {
        printf(_("The sensor cannot be opened: %s.\n"), bio_get_ops_result_mesg(ctx.dev));
        return kExitFailed;
    }
    ctx.opened = true;
    return kExitOk;
}

void cli_close_device(HostContext &ctx)
{
    if (!ctx.opened)
        return;
    bio_ops_close(ctx.dev);
    ctx.opened = false;
}

OperationRun cli_run_operation(HostContext &ctx, const std::function<int()> &op, int timeout_ms,
                               int wanted)
{
    OperationRun run;
    PromptPrinter printer;
    printer.last_mid = bio_get_notify_mid(ctx.dev); /* the open's notification */
    bio_host_set_notify_observer(PromptPrinter::observe, &printer);
    std::thread watcher;
    if (g_installed)
        watcher = std::thread(watch, ctx.dev, timeout_ms, &run);
    run.returned = op();
    if (g_installed) {
        ssize_t n = write(g_interrupt_pipe[1], &kQuit, 1);
        (void)n;
        watcher.join();
    }
    bio_host_set_notify_observer(nullptr, nullptr);

    /* Stopped because the time-out passed: the host says so, unless the operation
     * had already ended another way when the stop came. */
    int type = wanted / 100;
    if (run.timed_out && bio_get_ops_result(ctx.dev) == type * 100 + OPS_COMM_STOP_BY_USER) {
        bio_set_ops_abs_result(ctx.dev, type * 100 + OPS_COMM_TIMEOUT);
        bio_set_notify_abs_mid(ctx.dev, type * 100 + OPS_COMM_TIMEOUT);
    }
    if (run.timed_out)
        printf(_("The operation timed out after %d ms (TimeoutMs, or --timeout).\n"), timeout_ms);
    return run;
}

/* An operation that ended in an error or a time-out may have lost its sensor:
 * the host's discovery tells, and the user is told so in words. */
static void report_if_removed(HostContext &ctx, int result)
{
    const int common = result >= 100 ? result % 100 : result;
    if (common != OPS_COMM_ERROR && common != OPS_COMM_TIMEOUT)
        return;
    if (bio_ops_discover(ctx.dev) <= 0)
        printf("%s", _("The sensor was removed.\n"));
}

bool cli_report_outcome(HostContext &ctx, int wanted)
{
    int result = bio_get_ops_result(ctx.dev);
    printf(_("Result: %s.\n"), bio_get_ops_result_mesg(ctx.dev));
    if (ctx.verbose)
        cli_print_codes(ctx.dev);
    report_if_removed(ctx, result);
    fflush(stdout);
    return result == wanted;
}
