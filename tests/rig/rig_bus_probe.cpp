// rig_bus_probe NAME OUTFILE: a stand-in service for bus activation. Writes where it runs to OUTFILE (the host
// name, the ifindex of eth0 as /sys shows it, and DBUS_SYSTEM_BUS_ADDRESS, one per line), then takes NAME on that
// bus and exits once it has it. Exit status 0 on success.
#include <cstdio>
#include <string>

#include <gio/gio.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: rig_bus_probe NAME OUTFILE\n");
        return 2;
    }
    const char *address = g_getenv("DBUS_SYSTEM_BUS_ADDRESS");
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    g_autofree char *ifindex = nullptr;
    if (!g_file_get_contents("/sys/class/net/eth0/ifindex", &ifindex, nullptr, nullptr))
        ifindex = g_strdup("none\n");
    const std::string report = std::string(host) + "\n" + ifindex + (address ? address : "") + "\n";
    g_autoptr(GError) error = nullptr;
    if (!g_file_set_contents(argv[2], report.c_str(), gssize(report.size()), &error)) {
        fprintf(stderr, "%s\n", error->message);
        return 1;
    }
    if (address == nullptr) {
        fprintf(stderr, "DBUS_SYSTEM_BUS_ADDRESS is not set\n");
        return 1;
    }
    g_autoptr(GDBusConnection) bus =
        g_dbus_connection_new_for_address_sync(address,
                                               GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                               nullptr, nullptr, &error);
    if (bus == nullptr) {
        fprintf(stderr, "%s\n", error->message);
        return 1;
    }
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", argv[1], 0u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (reply == nullptr) {
        fprintf(stderr, "%s\n", error->message);
        return 1;
    }
    guint32 result = 0;
    g_variant_get(reply, "(u)", &result);
    return result == 1 ? 0 : 1; // DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER
}
