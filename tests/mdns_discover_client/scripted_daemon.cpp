// A scripted stand-in for the discovery daemon, for client tests on a private bus. It owns the daemon's name, serves
// the daemon's interface from its description (so GDBus checks the arguments as the daemon's does) and answers
// Discover as told:
//
//     scripted_daemon ADDRESS reply GVARIANT        the reply, in GVariant text form, of type (a(a{sv}))
//     scripted_daemon ADDRESS error NAME MESSAGE    that D-Bus error
//     scripted_daemon ADDRESS vanish                exits without answering
//
// It prints "ready" once it owns the name, then one line per call with its arguments ("Discover ['_ipp._tcp'] 3"),
// and ends when its standard input closes.
#include <cstdio>
#include <cstring>
#include <gio/gio.h>
#include <unistd.h>

#include "discovery_names.h"

namespace
{
char **script = nullptr; // mode and its arguments
GMainLoop *loop = nullptr;

void answer(GDBusConnection *, const char *, const char *, const char *, const char *method, GVariant *parameters,
            GDBusMethodInvocation *invocation, gpointer) noexcept
{
    g_autofree char *arguments = g_variant_print(parameters, FALSE);
    std::printf("%s %s\n", method, arguments);
    std::fflush(stdout);
    if (g_str_equal(script[0], "vanish"))
        _exit(0);
    if (g_str_equal(script[0], "error")) {
        g_dbus_method_invocation_return_dbus_error(invocation, script[1], script[2]);
        return;
    }
    g_autoptr(GError) error = nullptr;
    GVariant *reply = g_variant_parse(G_VARIANT_TYPE("(a(a{sv}))"), script[1], nullptr, nullptr, &error);
    if (reply == nullptr)
        g_dbus_method_invocation_return_dbus_error(invocation, ERROR_FAILED, error->message);
    else
        g_dbus_method_invocation_return_value(invocation, reply);
}

gboolean on_input(GIOChannel *, GIOCondition, gpointer) noexcept
{
    char byte = 0;
    if (read(STDIN_FILENO, &byte, 1) <= 0)
        g_main_loop_quit(loop);
    return G_SOURCE_CONTINUE;
}
} // namespace

int main(int argc, char **argv)
{
    const bool valid = (argc == 4 && g_str_equal(argv[2], "reply")) || (argc == 5 && g_str_equal(argv[2], "error")) ||
                       (argc == 3 && g_str_equal(argv[2], "vanish"));
    if (!valid) {
        std::fprintf(stderr, "usage: %s ADDRESS reply GVARIANT | error NAME MESSAGE | vanish\n", argv[0]);
        return 2;
    }
    script = argv + 2;
    g_autoptr(GError) error = nullptr;
    g_autofree char *xml = nullptr;
    if (!g_file_get_contents(DISCOVERY_INTERFACE_XML, &xml, nullptr, &error)) {
        std::fprintf(stderr, "%s\n", error->message);
        return 1;
    }
    g_autoptr(GDBusNodeInfo) node = g_dbus_node_info_new_for_xml(xml, &error);
    g_autoptr(GDBusConnection) connection =
        node == nullptr ? nullptr
                        : g_dbus_connection_new_for_address_sync(
                              argv[1],
                              GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                              nullptr, nullptr, &error);
    const GDBusInterfaceVTable vtable = {answer, nullptr, nullptr, {}};
    if (connection == nullptr ||
        g_dbus_connection_register_object(connection, DISCOVERY_OBJECT_PATH, node->interfaces[0], &vtable, nullptr,
                                          nullptr, &error) == 0) {
        std::fprintf(stderr, "%s\n", error->message);
        return 1;
    }
    g_autoptr(GVariant) owned = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", DISCOVERY_BUS_NAME, G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    guint32 result = 0;
    if (owned != nullptr)
        g_variant_get(owned, "(u)", &result);
    if (result != 1) {
        std::fprintf(stderr, "not the owner of the name: %s\n", error != nullptr ? error->message : "taken");
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    loop = g_main_loop_new(nullptr, FALSE);
    g_autoptr(GIOChannel) input = g_io_channel_unix_new(STDIN_FILENO);
    g_io_add_watch(input, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), on_input, nullptr);
    g_main_loop_run(loop);
    g_main_loop_unref(loop);
    return 0;
}
