// What the discovery daemon promises its callers: the names it is reached by, the arguments it accepts, the errors
// it refuses a call with, and the reply's wire form, written and read. The daemon writes replies and refusals with
// these, the client and the tests read them with these, so that a change here is a change of the interface. The
// installed files under data/ (bus policy, activation file, interface description) are named after
// DISCOVERY_BUS_NAME and spell it too.
#pragma once

#include <glib.h>

#include <compare>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

inline constexpr char DISCOVERY_BUS_NAME[] = "com.vorn.MDNSDiscovery1";
inline constexpr char DISCOVERY_OBJECT_PATH[] = "/com/vorn/MDNSDiscovery";
inline constexpr char DISCOVERY_INTERFACE[] = "com.vorn.MDNSDiscovery1";
inline constexpr char DISCOVERY_METHOD_DISCOVER[] = "Discover";
// Discover(as services, u timeout) -> (a(a{sv}) devices)
inline constexpr char DISCOVERY_ARGUMENTS_TYPE[] = "(asu)";
inline constexpr char DISCOVERY_REPLY_TYPE[] = "(a(a{sv}))";
inline constexpr char DISCOVERY_DEVICES_TYPE[] = "a(a{sv})";

// The browse windows a discovery may ask for, in seconds. The front end refuses a call outside them before the engine
// sees it, and the client before the call reaches the bus.
inline constexpr guint MDNS_DISCOVER_TIMEOUT_MIN_SEC = 1, MDNS_DISCOVER_TIMEOUT_MAX_SEC = 15;
// Distinct service types one call may ask for: each is one browse per interface, and every browse receives every
// instance of its type, so the types a call names bound what it costs. DISCOVERY_TEXT_TOO_MANY_SERVICES spells it.
inline constexpr guint DISCOVERY_SERVICES_MAX = 64;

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

bool mdns_service_type_is_valid(std::string_view type);
// A list of types (strings) passes when every one of them does.
bool mdns_service_types_are_valid(GList *types);

// The D-Bus errors the daemon refuses a call with, each with the texts it carries.
inline constexpr char DISCOVERY_ERROR_ACCESS_DENIED[] = "org.freedesktop.DBus.Error.AccessDenied";
inline constexpr char DISCOVERY_ERROR_INVALID_ARGS[] = "org.freedesktop.DBus.Error.InvalidArgs";
inline constexpr char DISCOVERY_ERROR_LIMITS_EXCEEDED[] = "org.freedesktop.DBus.Error.LimitsExceeded";
inline constexpr char DISCOVERY_ERROR_FAILED[] = "org.freedesktop.DBus.Error.Failed";

// AccessDenied: the access-control library's own text, or this when it gives none.
inline constexpr char DISCOVERY_TEXT_ACCESS_DENIED[] = "Access denied";
// InvalidArgs. The timeout's text is a format of the two bounds.
inline constexpr char DISCOVERY_TEXT_INVALID_TIMEOUT_FORMAT[] = "Invalid timeout, valid range is: %u-%u";
inline constexpr char DISCOVERY_TEXT_NO_SERVICES[] = "No services specified";
inline constexpr char DISCOVERY_TEXT_TOO_MANY_SERVICES[] = "Too many services specified, at most 64";
// LimitsExceeded: another discovery, which this call may not join, runs.
inline constexpr char DISCOVERY_TEXT_BUSY[] = "mDNS-SD service discovery is already ongoing, try again";
// Failed: a type outside the rule (which the client tells apart by this text), a stop under way, a discovery that
// failed.
inline constexpr char DISCOVERY_TEXT_INVALID_SERVICES[] = "Invalid services string";
inline constexpr char DISCOVERY_TEXT_STOPPING[] = "The daemon is stopping";
inline constexpr char DISCOVERY_TEXT_FAILED[] = "Device discovery operation failed";
// The engine's own checks of what the front end refuses first; a caller meets them only from a front end that lets
// such a call through. The timeout's text is a format of the two bounds and the value.
inline constexpr char DISCOVERY_TEXT_EMPTY_SERVICES[] = "Services list is empty";
inline constexpr char DISCOVERY_TEXT_BAD_TIMEOUT_FORMAT[] =
    "Timeout value is incorrect. The value should be between %u and %u, but recieved: %d";
inline constexpr char DISCOVERY_TEXT_INTERNAL[] = "Internal error";

// The reply holds one (a{sv}) per host, its entries in this order and of these types: the three names (s), the two
// address lists (as; a list with no address holds the one empty string, so that a reader always finds an element),
// then for each service a triple of entries under the same three keys: its type (s), port (q), TXT text (s, the
// empty string for no TXT record).
inline constexpr char DISCOVERY_KEY_FRIENDLY_NAME[] = "friendlyName";
inline constexpr char DISCOVERY_KEY_HOST_NAME[] = "host_name";
inline constexpr char DISCOVERY_KEY_INTERFACE[] = "interface";
inline constexpr char DISCOVERY_KEY_IPV4_ADDRESSES[] = "ipv4addresses";
inline constexpr char DISCOVERY_KEY_IPV6_ADDRESSES[] = "ipv6addresses";
inline constexpr char DISCOVERY_KEY_SERVICE_NAME[] = "service_name";
inline constexpr char DISCOVERY_KEY_SERVICE_PORT[] = "service_port";
inline constexpr char DISCOVERY_KEY_SERVICE_TXT[] = "service_txt";

// One service of a host as the builder takes it; every string borrowed, NULL read as the empty string.
struct DiscoveryReplyService {
    const char *type;
    guint16 port;
    const char *txt;
};

// One host's element of the devices array, "(a{sv})", floating. The address lists are GLists of strings; every
// string is borrowed, copied and made valid UTF-8 (a D-Bus string must be, and these come from the network
// unchecked), NULL read as the empty string.
GVariant *discovery_host_entry_new(const char *friendly_name, const char *host_name, const char *interface_name,
                                   GList *ipv4_addresses, GList *ipv6_addresses, const DiscoveryReplyService *services,
                                   size_t n_services);

// Upper estimates of what the parts of a reply take once marshalled, as a D-Bus message or as a serialized GVariant
// (whichever is larger for each part), with every string counted as the builder sends it: the message around an
// empty devices array; one host's fixed entries, its address lists holding only the empty string; one service's
// three entries; one address more in a list. A writer that must keep a reply under a size counts with these.
gsize discovery_reply_message_bytes(void);
gsize discovery_host_entry_bytes(const char *friendly_name, const char *host_name, const char *interface_name);
gsize discovery_service_entry_bytes(const char *type, const char *txt);
gsize discovery_address_bytes(const char *address);

// A host as a reader of the reply gets it: every entry in the order sent, the addresses as listed (repeated once
// per service, as the daemon sends them) with the empty string that stands for "none" left out.
struct DiscoveryService {
    std::string type;
    guint16 port = 0;
    std::string txt;
    auto operator<=>(const DiscoveryService &) const = default;
};

struct DiscoveryHost {
    std::string friendly_name, host_name, interface;
    std::vector<std::string> ipv4, ipv6;
    std::vector<DiscoveryService> services;
};

// The domain of the reader's refusals (code 0), whose message names what is wrong and where.
GQuark discovery_reply_error_quark(void);
#define DISCOVERY_REPLY_ERROR (discovery_reply_error_quark())

// Reads a whole Discover reply, DISCOVERY_REPLY_TYPE, into `hosts` (emptied first). FALSE, with `error` set and
// `hosts` empty, for anything but the layout above: another type of the reply, a key missing, out of its place or
// unknown, a value of another type, an address list without an element.
gboolean discovery_reply_read(GVariant *reply, std::vector<DiscoveryHost> *hosts, GError **error);
