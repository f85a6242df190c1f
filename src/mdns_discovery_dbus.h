// The D-Bus front end: the bus connection, the object and its name, and the Discover method.
#pragma once

#include <glib.h>

G_BEGIN_DECLS

typedef void (*DbusAfterReleaseFunc)(void);

// TRUE when the access-control library is ready and the asynchronous connection to the system bus has started.
gboolean dbus_setup(void);
// Releases the bus name. Until the ownership has ended, and with `wait_for_calls` until no Discover call waits any
// more, the object stays registered and answers calls that reach it (by the unique name, or sent just before the
// release): with `wait_for_calls` they are served, without it refused. Then one round trip to the bus, so that
// every call the bus routed to the daemon before it is answered (with `wait_for_calls` the wait for calls repeats
// when one of them started or joined a discovery), then the teardown, and `after_release_cb`; at once when no name
// is owned.
void dbus_release_name(gboolean wait_for_calls, DbusAfterReleaseFunc after_release_cb);
// Ends a release's wait for calls: its teardown and callback run as soon as the ownership has ended and the round
// trip is back, the calls still waiting get no reply, and calls that reach the object meanwhile are refused.
void dbus_stop_waiting_for_calls(void);
// Flushes and closes the connection, unregisters the object, drops the connection, releases the access-control
// library.
void dbus_teardown(void);
// TRUE while any Discover call waits for its reply.
gboolean discovery_is_ongoing(void);
// TRUE when, since dbus_setup, the connection failed, the object could not be published, or the name was lost and
// not regained; the teardown leaves it as it is.
gboolean dbus_bus_was_lost(void);

G_END_DECLS
