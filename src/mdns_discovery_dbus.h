// The D-Bus front end: the bus connection, the object and its name, and the Discover method.
#pragma once

#include <glib.h>

G_BEGIN_DECLS

typedef void (*DbusAfterReleaseFunc)(void);

// TRUE when the access-control library is ready and the asynchronous connection to the system bus has started.
gboolean dbus_setup(void);
// Releases the bus name; `after_release_cb` runs once the ownership has ended and the teardown is done, or at once
// when no name is owned.
void dbus_release_name(DbusAfterReleaseFunc after_release_cb);
// Unregisters the object, flushes and drops the connection, releases the access-control library.
void dbus_teardown(void);
// TRUE while any Discover call waits for its reply.
gboolean discovery_is_ongoing(void);

G_END_DECLS
