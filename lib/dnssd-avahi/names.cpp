// Pure functions on what callers and avahi-daemon hand the provider: error names, names with and without their
// trailing dot, escaped labels, interface indexes, TXT strings and addresses. No state, no bus: the tests and fuzz
// targets call them as they are.
#include "names.h"

#include <glib.h>

#include <arpa/inet.h>

#include <climits>
#include <cstring>

std::string dnssd_escape_label(std::string_view label)
{
    std::string out;
    out.reserve(label.size());
    for (const char c : label) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte == '.' || byte == '\\') {
            out.push_back('\\');
            out.push_back(c);
        } else if (byte <= 0x20 || byte == 0x7F) {
            char escape[5];
            g_snprintf(escape, sizeof escape, "\\%03u", byte);
            out += escape;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

namespace dnssd_avahi
{

DNSServiceErrorType error_from_name(std::string_view name)
{
    struct {
        std::string_view name;
        DNSServiceErrorType code;
    } constexpr MAP[] = {
        {"org.freedesktop.DBus.Error.ServiceUnknown", kDNSServiceErr_ServiceNotRunning},
        {"org.freedesktop.DBus.Error.NameHasNoOwner", kDNSServiceErr_ServiceNotRunning},
        {"org.freedesktop.DBus.Error.NoReply", kDNSServiceErr_ServiceNotRunning},
        {"org.freedesktop.DBus.Error.Disconnected", kDNSServiceErr_ServiceNotRunning},
        {"org.freedesktop.DBus.Error.AccessDenied", kDNSServiceErr_NoAuth},
        {"org.freedesktop.DBus.Error.LimitsExceeded", kDNSServiceErr_NoMemory},
        {"org.freedesktop.Avahi.NoDaemonError", kDNSServiceErr_ServiceNotRunning},
        {"org.freedesktop.Avahi.DisconnectedError", kDNSServiceErr_ServiceNotRunning},
        {"org.freedesktop.Avahi.TooManyObjectsError", kDNSServiceErr_NoMemory},
        {"org.freedesktop.Avahi.TooManyClientsError", kDNSServiceErr_NoMemory},
        {"org.freedesktop.Avahi.NoMemoryError", kDNSServiceErr_NoMemory},
        {"org.freedesktop.Avahi.InvalidHostNameError", kDNSServiceErr_BadParam},
        {"org.freedesktop.Avahi.InvalidDomainNameError", kDNSServiceErr_BadParam},
        {"org.freedesktop.Avahi.InvalidServiceNameError", kDNSServiceErr_BadParam},
        {"org.freedesktop.Avahi.InvalidServiceTypeError", kDNSServiceErr_BadParam},
        {"org.freedesktop.Avahi.InvalidArgumentError", kDNSServiceErr_BadParam},
        {"org.freedesktop.Avahi.InvalidFlagsError", kDNSServiceErr_BadParam},
        {"org.freedesktop.Avahi.InvalidProtocolError", kDNSServiceErr_BadParam},
        {"org.freedesktop.Avahi.InvalidInterfaceError", kDNSServiceErr_BadInterfaceIndex},
        {"org.freedesktop.Avahi.TimeoutError", kDNSServiceErr_Timeout},
        {"org.freedesktop.Avahi.AccessDeniedError", kDNSServiceErr_NoAuth},
        {"org.freedesktop.Avahi.NotPermittedError", kDNSServiceErr_NoAuth},
        {"org.freedesktop.Avahi.NotSupportedError", kDNSServiceErr_Unsupported},
        {"org.freedesktop.Avahi.BadStateError", kDNSServiceErr_BadState},
    };
    for (const auto &entry : MAP)
        if (entry.name == name)
            return entry.code;
    return kDNSServiceErr_Unknown;
}

// Strings from callers must be valid UTF-8 for the bus, and avahi wants names without the trailing dot.
gboolean name_for_avahi(const char *text, gboolean allow_empty, std::string *out)
{
    const size_t len = strnlen(text, NAME_MAX_BYTES + 1);
    if (len > NAME_MAX_BYTES || !g_utf8_validate(text, len, nullptr))
        return FALSE;
    std::string_view name(text, len);
    if (!name.empty() && name.back() == '.' && !(name.size() >= 2 && name[name.size() - 2] == '\\'))
        name.remove_suffix(1);
    if (name.empty() && !allow_empty)
        return FALSE;
    out->assign(name);
    return TRUE;
}

gboolean copy_avahi_string(std::string_view text, std::string *out)
{
    if (text.size() > NAME_MAX_BYTES)
        return FALSE;
    out->assign(text);
    return TRUE;
}

std::string with_trailing_dot(std::string name)
{
    if (name.empty() || name.back() != '.')
        name.push_back('.');
    return name;
}

gboolean resolve_full_name(std::string_view instance, std::string_view type, std::string_view domain, std::string *out)
{
    std::string name = dnssd_escape_label(instance) + '.' + with_trailing_dot(std::string(type));
    name = with_trailing_dot(name.append(domain));
    if (name.size() > NAME_MAX_BYTES)
        return FALSE;
    *out = std::move(name);
    return TRUE;
}

DNSServiceErrorType avahi_ifindex_from(uint32_t ifindex, gint32 *out)
{
    if (ifindex == kDNSServiceInterfaceIndexAny) {
        *out = AVAHI_IF_UNSPEC;
        return kDNSServiceErr_NoError;
    }
    if (ifindex == kDNSServiceInterfaceIndexLocalOnly)
        return kDNSServiceErr_Unsupported;
    if (ifindex > INT_MAX)
        return kDNSServiceErr_BadInterfaceIndex;
    *out = static_cast<gint32>(ifindex);
    return kDNSServiceErr_NoError;
}

uint32_t ifindex_from_avahi(gint32 ifindex)
{
    return ifindex < 0 ? 0 : static_cast<uint32_t>(ifindex);
}

unsigned transport_bit(gint32 protocol)
{
    return protocol == AVAHI_PROTO_INET ? 1u : protocol == AVAHI_PROTO_INET6 ? 2u : 4u;
}

// avahi-daemon sends the TXT strings in the reverse of the record's order.
gboolean txt_wire_format(const std::vector<std::string_view> &txt, std::string *out)
{
    std::string record;
    for (auto item = txt.rbegin(); item != txt.rend(); ++item) {
        if (item->size() > 255 || record.size() + 1 + item->size() > TXT_MAX_BYTES)
            return FALSE;
        record.push_back(static_cast<char>(item->size()));
        record.append(*item);
    }
    if (record.empty())
        record.push_back('\0'); // the usual form of an empty record: one empty string
    *out = std::move(record);
    return TRUE;
}

sockaddr_storage sockaddr_of(guint16 rrtype, const AddressRecord &address)
{
    sockaddr_storage storage{};
    if (rrtype == DNS_TYPE_A) {
        auto *sin = reinterpret_cast<sockaddr_in *>(&storage);
        sin->sin_family = AF_INET;
        std::memcpy(&sin->sin_addr, address.bytes.data(), 4);
    } else {
        auto *sin6 = reinterpret_cast<sockaddr_in6 *>(&storage);
        sin6->sin6_family = AF_INET6;
        std::memcpy(&sin6->sin6_addr, address.bytes.data(), 16);
        if (IN6_IS_ADDR_LINKLOCAL(&sin6->sin6_addr))
            sin6->sin6_scope_id = address.ifindex;
    }
    return storage;
}

} // namespace dnssd_avahi
