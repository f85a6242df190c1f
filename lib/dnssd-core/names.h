// Pure functions on the names callers and the responder hand the library (names.cpp): no state, no bus, nothing
// that depends on the provider.
#ifndef DNSSD_CORE_NAMES_H
#define DNSSD_CORE_NAMES_H

#include <dns_sd.h>

#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Escapes one DNS label the way full names in resolve replies carry it: a backslash before "." and "\", \DDD in
// decimal for bytes up to 0x20 and for 0x7F, every other byte (UTF-8 included) as it is.
std::string dnssd_escape_label(std::string_view label);

namespace dnssd_core
{

// Bounds for strings from callers and from the responder: a domain name in presentation form, escapes included.
constexpr size_t NAME_MAX_BYTES = kDNSServiceMaxDomainName - 1;
// A TXT record's length travels as a uint16_t.
constexpr size_t TXT_MAX_BYTES = UINT16_MAX;

// A caller's name as the provider takes it: valid UTF-8, at most NAME_MAX_BYTES, without its trailing dot (an escaped
// dot stays); FALSE when it is none of that, or empty unless `allow_empty`.
gboolean name_for_provider(const char *text, gboolean allow_empty, std::string *out);
// A bounded copy of a string the responder sent; FALSE when it is too long to be a name.
gboolean copy_responder_string(std::string_view text, std::string *out);
std::string with_trailing_dot(std::string name);
// The escaped full name of a resolved instance, "Instance\032Name._type._tcp.local."; FALSE when it is too long.
gboolean resolve_full_name(std::string_view instance, std::string_view type, std::string_view domain, std::string *out);

} // namespace dnssd_core

#endif // DNSSD_CORE_NAMES_H
