// Message bodies and avahi-daemon's forms (bodies.cpp): received bodies read through sd-bus, which checks each value
// against the body's signature as it is taken; avahi-daemon's error names, interface and protocol numbers, TXT
// strings and address records; and a call's arguments kept as values until the call is made. No state.
#ifndef DNSSD_AVAHI_BODIES_H
#define DNSSD_AVAHI_BODIES_H

#include <dns_sd.h>

#include <glib.h>
#include <systemd/sd-bus.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace dnssd_avahi
{

// A message sd-bus read, held.
struct MessageUnref {
    void operator()(sd_bus_message *message) const { sd_bus_message_unref(message); }
};
using MessagePtr = std::unique_ptr<sd_bus_message, MessageUnref>;

// Reads a received message's body value by value, in order. sd-bus checks each value against the body's signature
// and its bounds as it is read (strings valid UTF-8 without NUL, object paths well formed); once a read has failed,
// every later one fails too. The message is borrowed: it must outlive the cursor.
struct BodyCursor {
    sd_bus_message *message = nullptr;
    bool ok = true;
};
// A cursor at the start of the body, also for a message that has been read before.
BodyCursor body_cursor(sd_bus_message *message);
bool read_int32(BodyCursor *cursor, gint32 *out);
bool read_uint32(BodyCursor *cursor, guint32 *out);
bool read_uint16(BodyCursor *cursor, guint16 *out);
bool read_string(BodyCursor *cursor, std::string_view *out);                   // "s"
bool read_object_path(BodyCursor *cursor, std::string_view *out);              // "o"
bool read_bytes(BodyCursor *cursor, std::string_view *out);                    // "ay"
bool read_byte_arrays(BodyCursor *cursor, std::vector<std::string_view> *out); // "aay"
// Whether every value was read, and nothing is left.
bool read_done(const BodyCursor *cursor);

// The basic type code each output of read_values is for: 's' and 'o' both read into a string's pointer.
template <typename T>
constexpr bool reads_into(char code)
{
    if constexpr (std::is_same_v<T, gint32>)
        return code == 'i';
    else if constexpr (std::is_same_v<T, guint32>)
        return code == 'u';
    else if constexpr (std::is_same_v<T, guint16>)
        return code == 'q';
    else if constexpr (std::is_same_v<T, const char *>)
        return code == 's' || code == 'o';
    else
        return false;
}

// Reads a run of basic values in one sd_bus_message_read, with the signature of the run ("iisssu"); a string is
// borrowed from the message, as with read_string. A failed read stays failed, as one by one.
template <size_t N, typename... Out>
bool read_values(BodyCursor *cursor, const char (&signature)[N], Out *...out)
{
    static_assert(sizeof...(Out) == N - 1, "one output per value of the signature");
    size_t i = 0;
    g_assert((reads_into<Out>(signature[i++]) && ...)); // a signature that does not match its outputs is a bug
    cursor->ok = cursor->ok && sd_bus_message_read(cursor->message, signature, out...) > 0;
    return cursor->ok;
}

// --- avahi-daemon's numbers and forms, and its bodies taken apart ---

// avahi-daemon names its errors as D-Bus errors, in method replies and in Failure signals alike.
DNSServiceErrorType error_from_name(std::string_view name);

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

// The error of a Failure signal's parameters, kDNSServiceErr_Unknown when they are not one string.
DNSServiceErrorType error_from_failure(sd_bus_message *params);
// The address in a record browser event's parameters ("iisqqayu") for an A or AAAA browser (`rrtype`); FALSE when
// they are of another type, class or record type, or the data is not one address of that family.
gboolean address_from_record(sd_bus_message *params, guint16 rrtype, AddressRecord *out);

// A method call's arguments, kept until the call is made. Strings must be valid UTF-8 without NUL.
struct CallArg {
    char type = 0;      // 'i', 'u', 'q' or 's'
    guint32 number = 0; // 'i', 'u', 'q': the value's bits
    std::string text;   // 's'
};
using CallBody = std::vector<CallArg>;
void body_int32(CallBody *body, gint32 value);
void body_uint32(CallBody *body, guint32 value);
void body_uint16(CallBody *body, guint16 value);
void body_string(CallBody *body, std::string_view value);
// Appends the arguments to a message being made; a negative errno when sd-bus refuses one.
int append_body(sd_bus_message *message, const CallBody &body);

} // namespace dnssd_avahi

#endif // DNSSD_AVAHI_BODIES_H
