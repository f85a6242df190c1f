// A bus peer for the access tests: connects to the bus at argv[1], prints its unique name, and stays connected
// until its standard input closes.
#include <cstdio>
#include <gio/gio.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc != 2)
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
    printf("%s\n", g_dbus_connection_get_unique_name(connection));
    fflush(stdout);
    char byte = 0;
    while (read(STDIN_FILENO, &byte, 1) > 0) {
    }
    return 0;
}
