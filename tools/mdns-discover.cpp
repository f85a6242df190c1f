// mdns-discover: asks the discovery daemon which hosts offer the given service types and prints the answer, one
// block per host. A client of the daemon's D-Bus interface, for people at a shell and for scripts.
//
//     mdns-discover [--timeout SECONDS] [--address BUS_ADDRESS] TYPE...
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <gio/gio.h>

namespace
{
constexpr const char *BUS_NAME = "com.vorn.MDNSDiscovery1";
constexpr const char *OBJECT_PATH = "/com/vorn/MDNSDiscovery";
constexpr const char *INTERFACE = "com.vorn.MDNSDiscovery1";
// A discovery lasts at most its browse window and 10 seconds of resolve grace; the bus may add activation.
constexpr int CALL_SLACK_MS = 40000;

bool first_at(const char **strv, gsize index)
{
    for (gsize i = 0; i < index; i++)
        if (g_str_equal(strv[i], strv[index]))
            return false;
    return true;
}

// Each service of a host has an address query of its own, so a host with two services lists its addresses
// twice; people want each once.
void print_strings(const char *label, GVariant *array)
{
    gsize length = 0;
    g_autofree const char **strv = g_variant_get_strv(array, &length);
    g_autoptr(GString) joined = g_string_new(nullptr);
    for (gsize i = 0; i < length; i++) {
        if (strv[i][0] == '\0' || !first_at(strv, i))
            continue;
        g_string_append_printf(joined, "%s%s", joined->len > 0 ? ", " : "", strv[i]);
    }
    std::printf("  %-10s %s\n", label, joined->len > 0 ? joined->str : "-");
}

// One host: the fixed entries first, then a triple of entries per service.
void print_host(GVariant *dict)
{
    GVariantIter iter;
    const char *key = nullptr;
    GVariant *value = nullptr;
    g_variant_iter_init(&iter, dict);
    while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
        g_autoptr(GVariant) owned = value;
        if (g_str_equal(key, "friendlyName"))
            std::printf("%s\n", g_variant_get_string(value, nullptr));
        else if (g_str_equal(key, "host_name"))
            std::printf("  %-10s %s\n", "host", g_variant_get_string(value, nullptr));
        else if (g_str_equal(key, "interface"))
            std::printf("  %-10s %s\n", "interface", g_variant_get_string(value, nullptr));
        else if (g_str_equal(key, "ipv4addresses"))
            print_strings("IPv4", value);
        else if (g_str_equal(key, "ipv6addresses"))
            print_strings("IPv6", value);
        else if (g_str_equal(key, "service_name"))
            std::printf("  service    %s", g_variant_get_string(value, nullptr));
        else if (g_str_equal(key, "service_port") && g_variant_is_of_type(value, G_VARIANT_TYPE_UINT16))
            std::printf(" port %u", g_variant_get_uint16(value));
        else if (g_str_equal(key, "service_txt"))
            std::printf("%s%s\n", *g_variant_get_string(value, nullptr) ? "  txt " : "",
                        g_variant_get_string(value, nullptr));
    }
}

GDBusConnection *connect_bus(const char *address, GError **error)
{
    if (address == nullptr)
        return g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, error);
    return g_dbus_connection_new_for_address_sync(address,
                                                  GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                       G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                  nullptr, nullptr, error);
}
} // namespace

int main(int argc, char **argv)
{
    gint timeout = 3;
    g_autofree char *address = nullptr;
    g_auto(GStrv) types = nullptr;
    const GOptionEntry entries[] = {
        {"timeout", 't', 0, G_OPTION_ARG_INT, &timeout, "Browse window in seconds (1 to 15, default 3)", "SECONDS"},
        {"address", 'a', 0, G_OPTION_ARG_STRING, &address, "Bus address instead of the system bus", "ADDRESS"},
        {G_OPTION_REMAINING, 0, 0, G_OPTION_ARG_STRING_ARRAY, &types, nullptr, "TYPE..."},
        {},
    };
    g_autoptr(GOptionContext) context = g_option_context_new("- find the hosts that offer DNS-SD service types");
    g_option_context_set_description(context, "Example: mdns-discover -t 2 _ipp._tcp _http._tcp");
    g_option_context_add_main_entries(context, entries, nullptr);
    g_autoptr(GError) error = nullptr;
    if (!g_option_context_parse(context, &argc, &argv, &error)) {
        std::fprintf(stderr, "mdns-discover: %s\n", error->message);
        return 2;
    }
    if (types == nullptr || types[0] == nullptr) {
        std::fprintf(stderr, "mdns-discover: name at least one service type, e.g. _ipp._tcp\n");
        return 2;
    }

    g_autoptr(GDBusConnection) bus = connect_bus(address, &error);
    if (bus == nullptr) {
        std::fprintf(stderr, "mdns-discover: cannot reach the bus: %s\n", error->message);
        return 1;
    }
    const guint seconds = timeout < 0 ? 0 : guint(timeout);
    const gint64 start = g_get_monotonic_time();
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        bus, BUS_NAME, OBJECT_PATH, INTERFACE, "Discover",
        g_variant_new("(@asu)", g_variant_new_strv(types, -1), seconds), G_VARIANT_TYPE("(a(a{sv}))"),
        G_DBUS_CALL_FLAGS_NONE, int(seconds) * 1000 + CALL_SLACK_MS, nullptr, &error);
    const double elapsed = double(g_get_monotonic_time() - start) / G_USEC_PER_SEC;
    if (reply == nullptr) {
        g_autofree char *name = g_dbus_error_get_remote_error(error);
        g_dbus_error_strip_remote_error(error);
        std::fprintf(stderr, "mdns-discover: %s%s%s\n", name ? name : "", name ? ": " : "", error->message);
        return 1;
    }
    g_autoptr(GVariant) devices = g_variant_get_child_value(reply, 0);
    const gsize count = g_variant_n_children(devices);
    for (gsize i = 0; i < count; i++) {
        g_autoptr(GVariant) device = g_variant_get_child_value(devices, i);
        g_autoptr(GVariant) dict = g_variant_get_child_value(device, 0);
        std::printf("%s", i > 0 ? "\n" : "");
        print_host(dict);
    }
    std::printf("%s%zu host%s found in %.1f s\n", count > 0 ? "\n" : "", size_t(count), count == 1 ? "" : "s", elapsed);
    return 0;
}
