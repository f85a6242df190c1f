// Message bodies through sd-bus: the values of a received body read, each checked by sd-bus against the body's
// signature as it is taken, and the bodies of avahi-daemon's Failure signals and record events taken apart; and a
// call's arguments, kept as values until the call is made and then appended.
#include "bodies.h"

#include "bounds.h"
#include "names.h"

#include <arpa/inet.h>

#include <climits>
#include <cstring>

namespace
{

using namespace dnssd_avahi;
using namespace dnssd_core;

template <typename T>
bool read_basic(BodyCursor *cursor, char type, T *out)
{
    cursor->ok = cursor->ok && sd_bus_message_read_basic(cursor->message, type, out) > 0;
    return cursor->ok;
}

bool read_text(BodyCursor *cursor, char type, std::string_view *out)
{
    const char *text = nullptr;
    if (!read_basic(cursor, type, &text))
        return false;
    *out = text;
    return true;
}

// sd-bus reads an array of bytes in place; an empty array may come without a pointer.
bool read_byte_array(sd_bus_message *message, std::string_view *out)
{
    const void *bytes = nullptr;
    size_t size = 0;
    if (sd_bus_message_read_array(message, 'y', &bytes, &size) <= 0)
        return false;
    *out = size == 0 ? std::string_view() : std::string_view(static_cast<const char *>(bytes), size);
    return true;
}

int append_arg(sd_bus_message *message, const CallArg &arg)
{
    switch (arg.type) {
    case 'i': {
        const auto value = static_cast<gint32>(arg.number);
        return sd_bus_message_append_basic(message, 'i', &value);
    }
    case 'q': {
        const auto value = static_cast<guint16>(arg.number);
        return sd_bus_message_append_basic(message, 'q', &value);
    }
    case 'u':
        return sd_bus_message_append_basic(message, 'u', &arg.number);
    default:
        return sd_bus_message_append_basic(message, 's', arg.text.c_str());
    }
}

} // namespace

namespace dnssd_avahi
{

BodyCursor body_cursor(sd_bus_message *message)
{
    BodyCursor cursor{message, true};
    cursor.ok = sd_bus_message_rewind(message, true) >= 0;
    return cursor;
}

bool read_int32(BodyCursor *cursor, gint32 *out)
{
    return read_basic(cursor, 'i', out);
}

bool read_uint32(BodyCursor *cursor, guint32 *out)
{
    return read_basic(cursor, 'u', out);
}

bool read_uint16(BodyCursor *cursor, guint16 *out)
{
    return read_basic(cursor, 'q', out);
}

bool read_string(BodyCursor *cursor, std::string_view *out)
{
    return read_text(cursor, 's', out);
}

bool read_object_path(BodyCursor *cursor, std::string_view *out)
{
    return read_text(cursor, 'o', out);
}

bool read_bytes(BodyCursor *cursor, std::string_view *out)
{
    cursor->ok = cursor->ok && read_byte_array(cursor->message, out);
    return cursor->ok;
}

bool read_byte_arrays(BodyCursor *cursor, std::vector<std::string_view> *out)
{
    if (!cursor->ok || sd_bus_message_enter_container(cursor->message, 'a', "ay") <= 0)
        return cursor->ok = false;
    std::vector<std::string_view> arrays;
    while (sd_bus_message_at_end(cursor->message, false) == 0) {
        std::string_view bytes;
        if (!read_byte_array(cursor->message, &bytes))
            return cursor->ok = false;
        arrays.push_back(bytes);
    }
    if (sd_bus_message_exit_container(cursor->message) < 0)
        return cursor->ok = false;
    *out = std::move(arrays);
    return true;
}

bool read_done(const BodyCursor *cursor)
{
    return cursor->ok && sd_bus_message_at_end(cursor->message, true) > 0;
}

void body_int32(CallBody *body, gint32 value)
{
    body->push_back({'i', static_cast<guint32>(value), {}});
}

void body_uint32(CallBody *body, guint32 value)
{
    body->push_back({'u', value, {}});
}

void body_uint16(CallBody *body, guint16 value)
{
    body->push_back({'q', value, {}});
}

void body_string(CallBody *body, std::string_view value)
{
    body->push_back({'s', 0, std::string(value)});
}

int append_body(sd_bus_message *message, const CallBody &body)
{
    for (const CallArg &arg : body)
        if (const int r = append_arg(message, arg); r < 0)
            return r;
    return 0;
}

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

DNSServiceErrorType error_from_failure(sd_bus_message *params)
{
    BodyCursor cursor = body_cursor(params);
    std::string_view name;
    if (!read_string(&cursor, &name) || !read_done(&cursor))
        return kDNSServiceErr_Unknown;
    return error_from_name(name);
}

gboolean address_from_record(sd_bus_message *params, guint16 rrtype, AddressRecord *out)
{
    BodyCursor cursor = body_cursor(params);
    gint32 ifindex = 0, protocol = 0;
    const char *name = nullptr;
    std::string_view rdata;
    guint16 clazz = 0, type = 0;
    guint32 flags = 0;
    if (!read_values(&cursor, "iisqq", &ifindex, &protocol, &name, &clazz, &type) || !read_bytes(&cursor, &rdata) ||
        !read_values(&cursor, "u", &flags) || !read_done(&cursor))
        return FALSE;
    const size_t want = rrtype == DNS_TYPE_A ? 4 : 16;
    if (clazz != DNS_CLASS_IN || type != rrtype || (rrtype != DNS_TYPE_A && rrtype != DNS_TYPE_AAAA) ||
        rdata.size() != want)
        return FALSE;
    AddressRecord address;
    address.ifindex = ifindex_from_avahi(ifindex);
    address.transport = transport_bit(protocol);
    std::memcpy(address.bytes.data(), rdata.data(), rdata.size());
    *out = address;
    return TRUE;
}

} // namespace dnssd_avahi
