/*
 * Checks a condition before looking at the monotonic deadline, so even a limit of 0 gives one
 * check.
 */
#include "polling.h"

bool poll_until(const std::function<bool()> &done, guint limit_ms, guint interval_ms)
{
    const gint64 deadline = g_get_monotonic_time() + gint64(limit_ms) * 1000;
    while (!done()) {
        if (g_get_monotonic_time() >= deadline)
            return false;
        if (interval_ms > 0)
            g_usleep(gulong(interval_ms) * 1000);
    }
    return true;
}
