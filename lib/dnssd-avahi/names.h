// Pure functions on what callers and avahi-daemon hand the library (names.cpp): no state, no bus.
#ifndef DNSSD_AVAHI_NAMES_H
#define DNSSD_AVAHI_NAMES_H

#include "bounds.h"

#include <dns_sd.h>

#include <glib.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Escapes one DNS label the way full names in resolve replies carry it: a backslash before "." and "\", \DDD in
// decimal for bytes up to 0x20 and for 0x7F, every other byte (UTF-8 included) as it is.
std::string dnssd_escape_label(std::string_view label);

namespace dnssd_avahi
{

// avahi-daemon names its errors as D-Bus errors, in method replies and in Failure signals alike.
DNSServiceErrorType error_from_name(std::string_view name);

// A caller's name as avahi wants it: valid UTF-8, at most NAME_MAX_BYTES, without its trailing dot (an escaped dot
// stays); FALSE when it is none of that, or empty unless `allow_empty`.
gboolean name_for_avahi(const char *text, gboolean allow_empty, std::string *out);
// A bounded copy of a string avahi-daemon sent; FALSE when it is too long to be a name.
gboolean copy_avahi_string(std::string_view text, std::string *out);
std::string with_trailing_dot(std::string name);
// The escaped full name of a resolved instance, "Instance\032Name._type._tcp.local."; FALSE when it is too long.
gboolean resolve_full_name(std::string_view instance, std::string_view type, std::string_view domain, std::string *out);

// A caller's interface index as avahi's; kDNSServiceErr_Unsupported for kDNSServiceInterfaceIndexLocalOnly.
DNSServiceErrorType avahi_ifindex_from(uint32_t ifindex, gint32 *out);
uint32_t ifindex_from_avahi(gint32 ifindex);
// One bit per avahi transport (IPv4, IPv6, other), for what avahi reports once per transport.
unsigned transport_bit(gint32 protocol);

// avahi-daemon's TXT strings ("aay", in the reverse of the record's order) as a record in DNS wire format; an empty
// list is one empty string. FALSE when a string is over 255 bytes or the record over TXT_MAX_BYTES.
gboolean txt_wire_format(const std::vector<std::string_view> &txt, std::string *out);

// One address from a record browser's ItemNew or ItemRemove.
struct AddressRecord {
    uint32_t ifindex = 0;
    unsigned transport = 0; // transport_bit of the avahi protocol it came over
    std::array<uint8_t, 16> bytes{};
};
// The address as a sockaddr_in or sockaddr_in6; a link-local IPv6 address gets its interface as scope.
sockaddr_storage sockaddr_of(guint16 rrtype, const AddressRecord &address);

} // namespace dnssd_avahi

#endif // DNSSD_AVAHI_NAMES_H
