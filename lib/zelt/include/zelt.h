// Access control of the device: decides whether a bus peer may perform an action, by the identity the bus daemon
// knows for it.
//
// Allowed are peers running as root, peers running as this process's effective user, and peers that have the group
// "mdns-discovery" among their groups when the system has that group. Every other peer is refused, and so is every
// peer whose user the bus cannot name. The rule is the same for every action.
#pragma once

#include <glib.h>

G_BEGIN_DECLS

#define ZELT_ERROR (zelt_error_quark())
GQuark zelt_error_quark(void);

typedef enum {
    ZELT_ERROR_FAILED,      // the library could not start, or was not started
    ZELT_ERROR_NOT_ALLOWED, // the sender may not perform the action (also: no sender or no action given)
} ZeltError;

// Opens the library's own connection to the system bus (DBUS_SYSTEM_BUS_ADDRESS, or the standard socket), which
// never ends the process when the bus goes away. FALSE with `error` set (ZELT_ERROR_FAILED) when the bus is
// unreachable. After success, further calls change nothing until zelt_release().
gboolean zelt_init(GError **error);

// Asks the bus, synchronously and within a few seconds, who `sender` (a bus name, normally the caller's unique name)
// is. TRUE when it may perform `action`; FALSE with `error` set otherwise, with the message
//   "Sender :1.42 (uid 65534) is not allowed to perform com.vorn.mdnsdiscovery.Discover", or
//   "Sender :1.42 (uid unknown) is not allowed to perform …" when the bus cannot name the sender's user
// (ZELT_ERROR_NOT_ALLOWED). A NULL or empty sender or action is refused (ZELT_ERROR_NOT_ALLOWED), and so is every
// call while the library is not initialised (ZELT_ERROR_FAILED).
gboolean zelt_check_auth(const char *sender, const char *action, GError **error);

// Closes what zelt_init opened. Returns TRUE when there was something to close; harmless when there was not.
gboolean zelt_release(void);

G_END_DECLS
