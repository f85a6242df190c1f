// A stand-in for the daemon on a bus under test: connects to the bus at argv[1] and asks for the name argv[2].
// Prints "owned", or "refused: " and the bus's error. An owner then answers every method call sent to it with one
// string, the call's interface and member ("org.freedesktop.DBus.Peer.Ping"), until its standard input closes.
#include <cstdio>
#include <gio/gio.h>
#include <unistd.h>

namespace
{
GDBusMessage *answer_every_call(GDBusConnection *connection, GDBusMessage *message, gboolean incoming,
                                gpointer) noexcept
{
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL)
        return message;
    g_autofree char *what =
        g_strdup_printf("%s.%s", g_dbus_message_get_interface(message), g_dbus_message_get_member(message));
    g_autoptr(GDBusMessage) reply = g_dbus_message_new_method_reply(message);
    g_dbus_message_set_body(reply, g_variant_new("(s)", what));
    g_dbus_connection_send_message(connection, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
    g_object_unref(message);
    return nullptr; // answered here, before GDBus would
}
} // namespace

int main(int argc, char **argv)
{
    if (argc != 3)
        return 2;
    g_autoptr(GError) error = nullptr;
    g_autoptr(GDBusConnection) connection =
        g_dbus_connection_new_for_address_sync(argv[1],
                                               GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                               nullptr, nullptr, &error);
    if (connection == nullptr) {
        fprintf(stderr, "%s\n", error->message);
        return 1;
    }
    g_dbus_connection_add_filter(connection, answer_every_call, nullptr, nullptr);
    g_autoptr(GVariant) reply =
        g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "RequestName", g_variant_new("(su)", argv[2], G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE),
                                    G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    guint32 result = 0;
    if (reply != nullptr)
        g_variant_get(reply, "(u)", &result);
    if (result == 1)
        printf("owned\n");
    else
        printf("refused: %s\n", error != nullptr ? error->message : "not the primary owner");
    fflush(stdout);
    char byte = 0;
    while (read(STDIN_FILENO, &byte, 1) > 0) {
    }
    return 0;
}
