// Waiting without a main context: for conditions no main-context event announces (a process's exit, a file, what a
// command prints) and for callers that run no main loop.
#pragma once

#include <functional>

#include <glib.h>

constexpr guint POLL_INTERVAL_MS = 10;

// Checks `done`, at least once, then again every `interval_ms` (0: at once) until it returns true or `limit_ms` have
// passed; true when it returned true. A check that takes a while (a command run to its end) counts against the limit.
bool poll_until(const std::function<bool()> &done, guint limit_ms, guint interval_ms = POLL_INTERVAL_MS);
