// Waiting on the default main context, where the code under test and GDBus deliver what the tests watch for.
#pragma once

#include <functional>

#include <glib.h>

// Iterates the default main context until `done` returns true or `limit_ms` has passed; returns done() at the end.
// The context is woken at least every 10 ms, so `done` may also watch things that raise no main-context event
// (a file, a child's exit through waitpid).
bool spin_until(const std::function<bool()> &done, guint limit_ms);

// Iterates the default main context for `ms`. A reply or event that must not come has no moment to be waited for:
// a test shows it stays away by serving the context through a quiet period long enough for it to have arrived (a
// late copy over the other transport, a reply to a request already given up) and counting what came afterwards.
void expect_nothing_more_for(guint ms);
