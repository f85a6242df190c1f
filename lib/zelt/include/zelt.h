// Access control of the device: decides whether a bus peer may perform an action, by the identity the bus
// daemon knows for it.
#pragma once

#include <glib.h>

G_BEGIN_DECLS

#define ZELT_ERROR (zelt_error_quark())
GQuark zelt_error_quark(void);

typedef enum {
    ZELT_ERROR_FAILED,        // the library could not start or could not ask the bus
    ZELT_ERROR_NOT_ALLOWED,   // the sender may not perform the action
} ZeltError;

// Opens the library's own connection to the system bus. FALSE with `error` set when the bus is unreachable.
gboolean zelt_init(GError **error);

// Synchronous: TRUE when `sender` (a unique bus name) may perform `action`; FALSE with `error` set otherwise.
gboolean zelt_check_auth(const char *sender, const char *action, GError **error);

// Closes what zelt_init opened. Returns TRUE when there was something to close.
gboolean zelt_release(void);

G_END_DECLS
