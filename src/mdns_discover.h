// The discovery engine: one discovery at a time over the device's active network interfaces.
#pragma once

#include <glib.h>

// The rule every requested service type must match, as a regular expression: an underscore name, a dot, then _tcp
// or _udp at the start. The client checks it too, so that most mistyped types never reach the bus.
inline constexpr char MDNS_SERVICE_TYPE_PATTERN[] = "^_.*\\._tcp|^_.*\\._udp";

G_BEGIN_DECLS

// One resolved service on a host.
struct DiscoveredService {
    char *service_type; // the two labels after the instance label, e.g. "_ipp._tcp"
    guint16 port;       // host byte order
    char *txt;          // "key=value;key=value", or NULL for a zero-length TXT record
};

// One discovered host, with the services resolved on it.
struct DiscoveredDevice {
    char *friendly_name;
    char *host_name;
    char *interface_name;
    GList *ipv4_addresses; // strings, in order of arrival
    GList *ipv6_addresses; // strings, in order of arrival
    GList *services;       // DiscoveredService, in order of resolution
};

// Completion of a discovery: the devices table (host target name -> DiscoveredDevice), lent for this call only,
// or NULL on failure.
typedef void (*MdnsDiscoverDoneFunc)(GHashTable *found_devices, gpointer user_data, gboolean success);

// Starts a discovery of `services` (borrowed for the call) with a browse window of `timeout` seconds (1 to 15).
// TRUE: `done_cb` runs once, later, from the main loop. FALSE: `error` is set; when the arguments were accepted,
// `done_cb` has already run with NULL and FALSE.
gboolean mdns_discover(GList *services, guint timeout, MdnsDiscoverDoneFunc done_cb, gpointer user_data,
                       GError **error);

G_END_DECLS
