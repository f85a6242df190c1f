// A Discover caller for tests that must call as another user: discover_client ADDRESS TIMEOUT [SERVICE...].
// Prints one line, "reply VALUE" or "error NAME: MESSAGE", and exits 0; exits 2 when it cannot connect or the
// arguments are wrong.
#include <cstdio>
#include <cstdlib>

#include <gio/gio.h>

#include "discovery_interface.h"

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: %s ADDRESS TIMEOUT [SERVICE...]\n", argv[0]);
        return 2;
    }
    g_autoptr(GError) error = nullptr;
    g_autoptr(GDBusConnection) connection =
        g_dbus_connection_new_for_address_sync(argv[1],
                                               GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                               nullptr, nullptr, &error);
    if (connection == nullptr) {
        fprintf(stderr, "cannot connect: %s\n", error->message);
        return 2;
    }
    GVariantBuilder services;
    g_variant_builder_init(&services, G_VARIANT_TYPE_STRING_ARRAY);
    for (int i = 3; i < argc; i++)
        g_variant_builder_add(&services, "s", argv[i]);
    const guint32 timeout = guint32(strtoul(argv[2], nullptr, 10));
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        connection, DISCOVERY_BUS_NAME, DISCOVERY_OBJECT_PATH, DISCOVERY_INTERFACE, "Discover",
        g_variant_new("(asu)", &services, timeout), nullptr, G_DBUS_CALL_FLAGS_NONE, 60000, nullptr, &error);
    if (reply == nullptr) {
        g_autofree char *name = g_dbus_error_get_remote_error(error);
        g_dbus_error_strip_remote_error(error);
        printf("error %s: %s\n", name != nullptr ? name : "(local)", error->message);
    } else {
        g_autofree char *text = g_variant_print(reply, TRUE);
        printf("reply %s\n", text);
    }
    return 0;
}
