/*
 * Starting and ending libfprint 2, and event handling on its global default
 * main context. libfprint 2's device discovery and every one of its *_sync
 * helpers iterate that context, so the layer uses it too instead of a private
 * one (a private thread-default context deadlocks discovery).
 */
#include <errno.h>

#include "fp_internal.h"

namespace
{

/* Sources already pending are dispatched after the first one, up to this many
 * more, so one call cannot run for ever when sources keep re-arming. */
constexpr int EXTRA_DISPATCH_BUDGET = 64;

FpContext *g_fp0_context = nullptr;

gboolean flag_timeout(gpointer fired)
{
    *static_cast<bool *>(fired) = true;
    return G_SOURCE_REMOVE;
}

} // namespace

FpContext *fp0_context(void)
{
    return g_fp0_context;
}

void fp0_wait_for(const bool *done)
{
    while (!*done)
        g_main_context_iteration(nullptr, TRUE);
}

extern "C" {

int fp_init(void)
{
    if (g_fp0_context != nullptr)
        return 0;
    fp0_driver_ids_load();
    g_fp0_context = fp_context_new();
    return g_fp0_context != nullptr ? 0 : -ENOMEM;
}

void fp_exit(void)
{
    if (g_fp0_context == nullptr)
        return;
    g_clear_object(&g_fp0_context);
    /* Let libfprint finish what its disposal queued. */
    for (int i = 0; i < EXTRA_DISPATCH_BUDGET && g_main_context_iteration(nullptr, FALSE); i++) {
    }
}

int fp_handle_events_timeout(struct timeval *timeout)
{
    if (g_fp0_context == nullptr || timeout == nullptr || timeout->tv_sec < 0 ||
        timeout->tv_usec < 0)
        return -EINVAL;
    GMainContext *ctx = g_main_context_default();
    if (!g_main_context_acquire(ctx))
        return -EBUSY;
    const guint64 ms = static_cast<guint64>(timeout->tv_sec) * 1000 +
                       static_cast<guint64>(timeout->tv_usec) / 1000;
    bool fired = false;
    GSource *timer = g_timeout_source_new(ms > G_MAXUINT ? G_MAXUINT : static_cast<guint>(ms));
    g_source_set_callback(timer, flag_timeout, &fired, nullptr);
    g_source_attach(timer, ctx);
    g_main_context_iteration(ctx, TRUE);
    for (int i = 0; i < EXTRA_DISPATCH_BUDGET && g_main_context_iteration(ctx, FALSE); i++) {
    }
    g_source_destroy(timer);
    g_source_unref(timer);
    g_main_context_release(ctx);
    return 0;
}

} // extern "C"
