// The discovery engine: one discovery at a time over the device's active network interfaces.
#pragma once

#include <glib.h>

#include <algorithm>
#include <string_view>

// The browse windows a discovery may ask for, in seconds. The front end refuses a call outside them before the engine
// sees it, and the client before the call reaches the bus.
inline constexpr guint MDNS_DISCOVER_TIMEOUT_MIN_SEC = 1, MDNS_DISCOVER_TIMEOUT_MAX_SEC = 15;

// The rule every requested service type must follow: it matches this regular expression (an underscore name, a
// dot, then _tcp or _udp at the start), and it is a plain name, since avahi-daemon refuses to browse anything else
// and the caller would get an empty success. The client checks it too, so that most mistyped types never reach the
// bus.
inline constexpr char MDNS_SERVICE_TYPE_PATTERN[] = "^_.*\\._tcp|^_.*\\._udp";
inline constexpr size_t MDNS_SERVICE_TYPE_MAX_BYTES = 255; // a DNS name's length

inline bool mdns_service_type_is_plain(std::string_view type)
{
    return type.size() <= MDNS_SERVICE_TYPE_MAX_BYTES && std::none_of(type.begin(), type.end(), [](char c) {
               return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; // control bytes
           });
}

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

// Starts a discovery of `services` (borrowed for the call) with a browse window of `timeout` seconds
// (MDNS_DISCOVER_TIMEOUT_MIN_SEC to MDNS_DISCOVER_TIMEOUT_MAX_SEC).
// TRUE: `done_cb` runs once, later, from the main loop. FALSE: `error` is set; when the arguments were accepted,
// `done_cb` has already run with NULL and FALSE.
gboolean mdns_discover(GList *services, guint timeout, MdnsDiscoverDoneFunc done_cb, gpointer user_data,
                       GError **error);

G_END_DECLS
