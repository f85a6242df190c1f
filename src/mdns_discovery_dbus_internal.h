// Steps of the D-Bus front end that its tests call directly.
#pragma once

#include <gio/gio.h>

#include "mdns_discover.h"

G_BEGIN_DECLS

// The method's result value, "a(a{sv})": one dictionary per device of `found_devices` (must not be NULL), every
// string copied and made valid UTF-8. Floating.
GVariant *serialize_devices(GHashTable *found_devices);

// The front end's MdnsDiscoverDoneFunc: answers every waiting call with the devices (or with the failure) and
// returns the front end to idle.
void discover_done_cb(GHashTable *found_devices, gpointer user_data, gboolean success) noexcept;

// The method-call function of the registered interface.
void handle_method_call(GDBusConnection *connection, const char *sender, const char *object_path,
                        const char *interface_name, const char *method_name, GVariant *parameters,
                        GDBusMethodInvocation *invocation, gpointer user_data) noexcept;

G_END_DECLS
