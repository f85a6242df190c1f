// The discovery engine: one discovery at a time over the device's active network interfaces.
#pragma once

#include <glib.h>

#include <algorithm>
#include <string_view>

// The browse windows a discovery may ask for, in seconds. The front end refuses a call outside them before the engine
// sees it, and the client before the call reaches the bus.
inline constexpr guint MDNS_DISCOVER_TIMEOUT_MIN_SEC = 1, MDNS_DISCOVER_TIMEOUT_MAX_SEC = 15;

// The rule every requested service type follows, so that a type avahi-daemon refuses, or one it browses but no
// service can ever be registered under, is refused instead of answered with an empty success: "_NAME._tcp" or
// "_NAME._udp" (protocol labels in lower case), optionally with one trailing dot, optionally preceded by one
// subtype label and "._sub." ("_universal._sub._ipp._tcp"); no control byte anywhere. The front end compares,
// counts and joins types without that one trailing dot, as the responder browses them, so "_ipp._tcp" and
// "_ipp._tcp." are one type (the first spelling given is browsed); letter case counts. The daemon refuses a call
// with any other type, and the client checks the same before the call.
inline constexpr size_t MDNS_SERVICE_TYPE_MAX_BYTES = 255;   // a DNS name's length
inline constexpr size_t MDNS_SERVICE_NAME_MAX_BYTES = 62;    // a DNS label's 63, less the leading underscore
inline constexpr size_t MDNS_SERVICE_SUBTYPE_MAX_BYTES = 63; // a DNS label's length

inline bool mdns_service_type_is_valid(std::string_view type)
{
    constexpr std::string_view TCP = "._tcp", UDP = "._udp"; // of one length
    constexpr std::string_view SUBTYPE_MARK = "._sub.";
    if (type.size() > MDNS_SERVICE_TYPE_MAX_BYTES || std::any_of(type.begin(), type.end(), [](char c) {
            return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; // control bytes
        }))
        return false;
    if (type.ends_with('.'))
        type.remove_suffix(1);
    if (!type.ends_with(TCP) && !type.ends_with(UDP))
        return false;
    type.remove_suffix(TCP.size());
    // What is left is "_NAME", or "SUBTYPE._sub._NAME"; no label holds a dot.
    if (const size_t dot = type.find('.'); dot != std::string_view::npos) {
        if (dot == 0 || dot > MDNS_SERVICE_SUBTYPE_MAX_BYTES || !type.substr(dot).starts_with(SUBTYPE_MARK))
            return false;
        type.remove_prefix(dot + SUBTYPE_MARK.size());
    }
    return type.size() >= 2 && type.size() <= 1 + MDNS_SERVICE_NAME_MAX_BYTES && type.front() == '_' &&
           type.find('.') == std::string_view::npos;
}

// A list of types (strings) passes when every one of them does.
inline bool mdns_service_types_are_valid(GList *types)
{
    for (GList *type = g_list_first(types); type != nullptr; type = type->next)
        if (!mdns_service_type_is_valid(static_cast<const char *>(type->data)))
            return false;
    return true;
}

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
