// Steps of the D-Bus front end that its tests call directly.
#pragma once

#include <gio/gio.h>

#include "mdns_discover.h"

G_BEGIN_DECLS

// The method's result value, "a(a{sv})": one dictionary per device of `found_devices` (must not be NULL), every
// string copied and made valid UTF-8. Floating.
GVariant *serialize_devices(GHashTable *found_devices);

G_END_DECLS
