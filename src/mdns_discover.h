// The discovery engine: one discovery at a time over the device's active network interfaces.
#pragma once

#include <glib.h>

// The timeout bounds and the service-type rule the engine holds a call to are the interface's.
#include "discovery_interface.h"

G_BEGIN_DECLS

// One resolved service on a host, known by its instance's full name: a later resolve of the same instance (the
// name compared ASCII case-insensitively, as DNS compares names) updates it in place.
struct DiscoveredService {
    char *full_name;    // escaped, as the resolve reply gave it: "My\032Printer._ipp._tcp.local."
    char *service_type; // the two labels after the instance label, e.g. "_ipp._tcp"
    guint16 port;       // host byte order
    char *txt;          // "key=value;key=value", or NULL for a zero-length TXT record
};

// One discovered host, with the services resolved on it.
struct DiscoveredDevice {
    char *friendly_name;
    char *host_name;
    char *interface_name;
    // Strings, in order of arrival: each service's own address query adds the host's addresses, so each address
    // stands once per service listed.
    GList *ipv4_addresses;
    GList *ipv6_addresses;
    GList *services; // DiscoveredService, in order of resolution
};

// Completion of a discovery: the devices table (host target name -> DiscoveredDevice), lent for this call only,
// or NULL on failure.
typedef void (*MdnsDiscoverDoneFunc)(GHashTable *found_devices, gpointer user_data, gboolean success);

// Starts a discovery of `services` (borrowed for the call) with a browse window of `timeout` seconds
// (MDNS_DISCOVER_TIMEOUT_MIN_SEC to MDNS_DISCOVER_TIMEOUT_MAX_SEC).
// TRUE: `done_cb` runs once, later, from the main loop. FALSE: `error` is set; when the arguments were accepted,
// `done_cb` has already run with NULL and FALSE.
gboolean mdns_discover(GList *services, guint timeout, MdnsDiscoverDoneFunc done_cb, gpointer user_data,
                       GError **error);

G_END_DECLS
