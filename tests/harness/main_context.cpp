/*
 * Iterates the default main context until a condition holds or a timer expires.
 */
#include "main_context.h"

namespace
{
constexpr guint WAKE_INTERVAL_MS = 10;
} // namespace

bool spin_until(const std::function<bool()> &done, guint limit_ms)
{
    gboolean expired = FALSE;
    const guint timer = g_timeout_add_once(
        limit_ms, [](gpointer expired_flag) { *static_cast<gboolean *>(expired_flag) = TRUE; }, &expired);
    const guint waker = g_timeout_add(
        WAKE_INTERVAL_MS, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    while (!done() && !expired)
        g_main_context_iteration(nullptr, TRUE);
    g_source_remove(waker);
    // A once-only timer that has fired is already gone, so it is removed only if still pending.
    if (!expired)
        g_source_remove(timer); // `expired` lives on this stack
    // Asked again, so a condition met in the last iteration counts even when the timer fired too.
    return done();
}

void expect_nothing_more_for(guint ms)
{
    spin_until([] { return false; }, ms);
}
