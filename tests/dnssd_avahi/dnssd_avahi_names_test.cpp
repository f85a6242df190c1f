// The pure functions of the DNS-SD provider over avahi-daemon: what it makes of callers' names and interface indexes,
// of the messages the bus sends it, and of the error names, TXT strings and address records avahi-daemon sends.
// GDBus marshals the messages, as an independent writer of D-Bus's wire format.
#include "dnssd_avahi_internal.h"
#include "txt_wire.h"

#include <gio/gio.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <optional>
#include <string>
#include <vector>

using namespace dnssd_avahi;

namespace
{

// avahi-daemon's TXT strings as it sends them: "aay", in the order given.
GVariant *byte_strings(const std::vector<std::string> &items)
{
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("aay"));
    for (const std::string &item : items)
        g_variant_builder_add_value(&builder,
                                    g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, item.data(), item.size(), 1));
    return g_variant_ref_sink(g_variant_builder_end(&builder));
}

// A record browser's ItemNew parameters for `host`.
GVariant *record_event(gint32 ifindex, gint32 protocol, guint16 clazz, guint16 type, const std::string &rdata)
{
    return g_variant_ref_sink(
        g_variant_new("(iisqq@ayu)", ifindex, protocol, "host.local", clazz, type,
                      g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, rdata.data(), rdata.size(), 1), 0u));
}

// A message as GDBus writes it, in the given byte order.
std::string blob_of(GDBusMessage *message, GDBusMessageByteOrder order = G_DBUS_MESSAGE_BYTE_ORDER_LITTLE_ENDIAN)
{
    g_dbus_message_set_byte_order(message, order);
    if (g_dbus_message_get_serial(message) == 0)
        g_dbus_message_set_serial(message, 7);
    gsize size = 0;
    g_autofree guchar *blob = g_dbus_message_to_blob(message, &size, G_DBUS_CAPABILITY_FLAGS_NONE, nullptr);
    EXPECT_NE(blob, nullptr);
    return std::string(reinterpret_cast<const char *>(blob), size);
}

// A signal's body as the library reads it off the bus.
WireBody wire_body(GVariant *params, GDBusMessageByteOrder order = G_DBUS_MESSAGE_BYTE_ORDER_LITTLE_ENDIAN)
{
    g_autoptr(GDBusMessage) signal = g_dbus_message_new_signal("/Client1/Object2", "org.freedesktop.Avahi.X", "Event");
    g_dbus_message_set_sender(signal, ":1.5");
    g_dbus_message_set_body(signal, params);
    WireMessage message;
    EXPECT_TRUE(wire_parse_message(blob_of(signal, order), &message));
    return message.body;
}

std::vector<std::string_view> views_of(const std::vector<std::string> &items)
{
    return std::vector<std::string_view>(items.begin(), items.end());
}

std::string bytes_of(int family, const char *text)
{
    unsigned char buffer[16];
    EXPECT_EQ(inet_pton(family, text, buffer), 1) << text;
    return std::string(reinterpret_cast<const char *>(buffer), family == AF_INET ? 4 : 16);
}

TEST(DnssdAvahiNames, ErrorsFromAvahiDaemonMapToTheNearestCode)
{
    const struct {
        const char *name;
        DNSServiceErrorType code;
    } names[] = {
        {"org.freedesktop.DBus.Error.ServiceUnknown", kDNSServiceErr_ServiceNotRunning},
        {"org.freedesktop.DBus.Error.LimitsExceeded", kDNSServiceErr_NoMemory},
        {"org.freedesktop.Avahi.TooManyObjectsError", kDNSServiceErr_NoMemory},
        {"org.freedesktop.Avahi.InvalidServiceTypeError", kDNSServiceErr_BadParam},
        {"org.freedesktop.Avahi.InvalidInterfaceError", kDNSServiceErr_BadInterfaceIndex},
        {"org.freedesktop.Avahi.TimeoutError", kDNSServiceErr_Timeout},
        {"org.freedesktop.Avahi.NotPermittedError", kDNSServiceErr_NoAuth},
        {"org.freedesktop.Avahi.NoSuchError", kDNSServiceErr_Unknown},
        {"", kDNSServiceErr_Unknown},
    };
    for (const auto &row : names) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(error_from_name(row.name), row.code);
        // The same name as a method call's error and as a Failure signal's parameter.
        g_autoptr(GError) error = g_dbus_error_new_for_dbus_error(row.name, "message");
        if (*row.name != '\0') {
            EXPECT_EQ(error_from_dbus(error), row.code);
        }
        EXPECT_EQ(error_from_failure(wire_body(g_variant_new("(s)", row.name))), row.code);
    }
    // A closed connection fails the calls in flight without a D-Bus name.
    g_autoptr(GError) closed = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CLOSED, "closed");
    EXPECT_EQ(error_from_dbus(closed), kDNSServiceErr_ServiceNotRunning);
    g_autoptr(GError) local = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "failed");
    EXPECT_EQ(error_from_dbus(local), kDNSServiceErr_Unknown);
    EXPECT_EQ(error_from_failure(wire_body(g_variant_new("(u)", 3u))), kDNSServiceErr_Unknown);
}

TEST(DnssdAvahiNames, CallersNamesLoseTheirTrailingDotAndMustBeBoundedUtf8)
{
    const std::string longest(NAME_MAX_BYTES, 'a');
    const struct {
        std::string in;
        gboolean allow_empty;
        std::optional<std::string> out; // nullopt: refused
    } rows[] = {
        {"_ipp._tcp.", FALSE, "_ipp._tcp"},
        {"_ipp._tcp", FALSE, "_ipp._tcp"},
        {"local.", TRUE, "local"},
        {"Lab\\.", FALSE, "Lab\\."}, // an escaped dot is part of the label
        {".", FALSE, std::nullopt},
        {".", TRUE, ""},
        {"", TRUE, ""},
        {"", FALSE, std::nullopt},
        {"caf\xc3\xa9.local.", FALSE, "caf\xc3\xa9.local"},
        {"caf\xc3.local", FALSE, std::nullopt},
        {longest, FALSE, longest},
        {longest + "a", FALSE, std::nullopt},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.in.substr(0, 40));
        std::string out = "untouched";
        EXPECT_EQ(name_for_avahi(row.in.c_str(), row.allow_empty, &out), row.out.has_value());
        EXPECT_EQ(out, row.out.value_or("untouched"));
    }
    std::string copy;
    EXPECT_TRUE(copy_avahi_string(longest.c_str(), &copy));
    EXPECT_EQ(copy, longest);
    EXPECT_FALSE(copy_avahi_string((longest + "a").c_str(), &copy));
}

TEST(DnssdAvahiNames, ResolvedFullNamesAreEscapedWithTrailingDots)
{
    const struct {
        const char *instance, *type, *domain;
        std::optional<std::string> full_name;
    } rows[] = {
        {"Office Printer", "_ipp._tcp", "local", "Office\\032Printer._ipp._tcp.local."},
        {"Lab.Printer", "_ipp._tcp.", "local.", "Lab\\.Printer._ipp._tcp.local."},
        {"Caf\xc3\xa9", "_http._tcp", "", "Caf\xc3\xa9._http._tcp."},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.instance);
        std::string out;
        ASSERT_TRUE(resolve_full_name(row.instance, row.type, row.domain, &out));
        EXPECT_EQ(out, row.full_name);
    }
    // Escapes count: 63 spaces take 252 bytes, and a domain that fits unescaped no longer does.
    const std::string spaces(63, ' ');
    const std::string domain(NAME_MAX_BYTES - 63 - 12, 'd');
    std::string out = "untouched";
    EXPECT_FALSE(resolve_full_name(spaces, "_ipp._tcp", domain, &out));
    EXPECT_EQ(out, "untouched");
    EXPECT_EQ(with_trailing_dot(""), ".");
    EXPECT_EQ(with_trailing_dot("local."), "local.");
}

TEST(DnssdAvahiNames, InterfaceIndexesMapBetweenTheKernelsAndAvahis)
{
    const struct {
        uint32_t in;
        DNSServiceErrorType result;
        gint32 out;
    } rows[] = {
        {kDNSServiceInterfaceIndexAny, kDNSServiceErr_NoError, AVAHI_IF_UNSPEC},
        {3, kDNSServiceErr_NoError, 3},
        {uint32_t(INT_MAX), kDNSServiceErr_NoError, INT_MAX},
        {uint32_t(INT_MAX) + 1, kDNSServiceErr_BadInterfaceIndex, 77},
        {kDNSServiceInterfaceIndexLocalOnly, kDNSServiceErr_Unsupported, 77},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.in);
        gint32 out = 77;
        EXPECT_EQ(avahi_ifindex_from(row.in, &out), row.result);
        EXPECT_EQ(out, row.out);
    }
    EXPECT_EQ(ifindex_from_avahi(AVAHI_IF_UNSPEC), 0u);
    EXPECT_EQ(ifindex_from_avahi(5), 5u);
}

TEST(DnssdAvahiNames, TxtStringsBecomeAWireRecordInThePeersOrder)
{
    const std::string item255(255, 'x');
    const struct {
        const char *what;
        std::vector<std::string> sent; // as avahi-daemon sends them: last item first
        std::optional<std::string> record;
    } rows[] = {
        {"reversed back", {"c=3", "b", "a=1"}, txt_of({"a=1", "b", "c=3"})},
        {"no strings: one empty string", {}, std::string(1, '\0')},
        {"one empty string", {""}, std::string(1, '\0')},
        {"empty strings between", {"b", "", "a"}, txt_of({"a", "", "b"})},
        {"a string of 255 bytes", {item255}, txt_of({item255})},
        {"a string over 255 bytes", {item255 + "x"}, std::nullopt},
        {"255 strings of 255 bytes", std::vector<std::string>(255, item255),
         txt_of(std::vector<std::string>(255, item255))},
        {"a record over 65535 bytes", std::vector<std::string>(257, item255), std::nullopt},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        std::string record = "untouched";
        EXPECT_EQ(txt_wire_format(views_of(row.sent), &record), row.record.has_value());
        EXPECT_EQ(record, row.record.value_or("untouched"));
    }
}

TEST(DnssdAvahiNames, AddressRecordsAreTakenOnlyForTheirFamilyAndBecomeSockaddrs)
{
    const std::string v4 = bytes_of(AF_INET, "198.18.0.2");
    const std::string v6 = bytes_of(AF_INET6, "fd52:7267::20");
    const std::string link_local = bytes_of(AF_INET6, "fe80::1:2");
    const struct {
        const char *what;
        guint16 browser; // the watcher's record type
        gint32 ifindex, protocol;
        guint16 clazz, type;
        std::string rdata;
        bool taken;
        uint32_t scope_id;
    } rows[] = {
        {"A over IPv4", DNS_TYPE_A, 2, AVAHI_PROTO_INET, DNS_CLASS_IN, DNS_TYPE_A, v4, true, 0},
        {"A over IPv6, no interface", DNS_TYPE_A, -1, AVAHI_PROTO_INET6, DNS_CLASS_IN, DNS_TYPE_A, v4, true, 0},
        {"AAAA", DNS_TYPE_AAAA, 2, AVAHI_PROTO_INET6, DNS_CLASS_IN, DNS_TYPE_AAAA, v6, true, 0},
        {"link-local AAAA", DNS_TYPE_AAAA, 2, AVAHI_PROTO_INET, DNS_CLASS_IN, DNS_TYPE_AAAA, link_local, true, 2},
        {"another class", DNS_TYPE_A, 2, AVAHI_PROTO_INET, 3, DNS_TYPE_A, v4, false, 0},
        {"another record type", DNS_TYPE_A, 2, AVAHI_PROTO_INET, DNS_CLASS_IN, DNS_TYPE_AAAA, v4, false, 0},
        {"AAAA data for an A browser", DNS_TYPE_A, 2, AVAHI_PROTO_INET, DNS_CLASS_IN, DNS_TYPE_A, v6, false, 0},
        {"short AAAA data", DNS_TYPE_AAAA, 2, AVAHI_PROTO_INET, DNS_CLASS_IN, DNS_TYPE_AAAA, v4, false, 0},
        {"no data", DNS_TYPE_A, 2, AVAHI_PROTO_INET, DNS_CLASS_IN, DNS_TYPE_A, "", false, 0},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        g_autoptr(GVariant) params = record_event(row.ifindex, row.protocol, row.clazz, row.type, row.rdata);
        AddressRecord record;
        ASSERT_EQ(address_from_record(wire_body(params), row.browser, &record), row.taken);
        if (!row.taken)
            continue;
        EXPECT_EQ(record.ifindex, ifindex_from_avahi(row.ifindex));
        EXPECT_EQ(record.transport, transport_bit(row.protocol));
        const sockaddr_storage address = sockaddr_of(row.browser, record);
        if (row.browser == DNS_TYPE_A) {
            const auto *sin = reinterpret_cast<const sockaddr_in *>(&address);
            EXPECT_EQ(sin->sin_family, AF_INET);
            EXPECT_EQ(std::string(reinterpret_cast<const char *>(&sin->sin_addr), 4), row.rdata);
        } else {
            const auto *sin6 = reinterpret_cast<const sockaddr_in6 *>(&address);
            EXPECT_EQ(sin6->sin6_family, AF_INET6);
            EXPECT_EQ(std::string(reinterpret_cast<const char *>(&sin6->sin6_addr), 16), row.rdata);
            EXPECT_EQ(sin6->sin6_scope_id, row.scope_id);
        }
    }
    AddressRecord record;
    EXPECT_FALSE(
        address_from_record(wire_body(g_variant_new("(iisqq)", 2, 0, "host.local", 1, 1)), DNS_TYPE_A, &record));
    // avahi reports a record once per transport, and each transport has its own bit.
    EXPECT_NE(transport_bit(AVAHI_PROTO_INET), transport_bit(AVAHI_PROTO_INET6));
    EXPECT_NE(transport_bit(AVAHI_PROTO_INET6), transport_bit(AVAHI_PROTO_UNSPEC));
}

// What the bus sends is read in either byte order, each value checked against the body's signature.
TEST(DnssdAvahiMessages, BodiesAreReadInTheirSignaturesOrderInEitherByteOrder)
{
    const std::vector<std::string> txt = {"c=3", "", "a=1"};
    for (const GDBusMessageByteOrder order :
         {G_DBUS_MESSAGE_BYTE_ORDER_LITTLE_ENDIAN, G_DBUS_MESSAGE_BYTE_ORDER_BIG_ENDIAN}) {
        SCOPED_TRACE(order == G_DBUS_MESSAGE_BYTE_ORDER_BIG_ENDIAN ? "big-endian" : "little-endian");
        g_autoptr(GVariant) txt_items = byte_strings(txt);
        const WireBody body = wire_body(g_variant_new("(iissssisq@aayu)", 2, -1, "Office Printer", "_ipp._tcp", "local",
                                                      "printer.local", -1, "", guint16(631), txt_items, 5u),
                                        order);
        EXPECT_EQ(body.signature, "iissssisqaayu");
        BodyCursor cursor{&body};
        gint32 ifindex = 0, protocol = 0, address_protocol = 0;
        std::string_view name, type, domain, host, address;
        guint16 port = 0;
        std::vector<std::string_view> items;
        guint32 flags = 0;
        ASSERT_TRUE(read_int32(&cursor, &ifindex) && read_int32(&cursor, &protocol) && read_string(&cursor, &name) &&
                    read_string(&cursor, &type) && read_string(&cursor, &domain) && read_string(&cursor, &host) &&
                    read_int32(&cursor, &address_protocol) && read_string(&cursor, &address) &&
                    read_uint16(&cursor, &port) && read_byte_arrays(&cursor, &items) && read_uint32(&cursor, &flags));
        EXPECT_TRUE(read_done(&cursor));
        EXPECT_EQ(ifindex, 2);
        EXPECT_EQ(protocol, -1);
        EXPECT_EQ(name, "Office Printer");
        EXPECT_EQ(host, "printer.local");
        EXPECT_EQ(address, "");
        EXPECT_EQ(port, 631);
        EXPECT_EQ(std::vector<std::string>(items.begin(), items.end()), txt);
        EXPECT_EQ(flags, 5u);
    }
    // A read of another type than the signature's next fails, and so does every read after it.
    const WireBody body = wire_body(g_variant_new("(is)", 1, "x"));
    BodyCursor cursor{&body};
    std::string_view text;
    guint32 number = 0;
    EXPECT_FALSE(read_string(&cursor, &text));
    gint32 first = 0;
    EXPECT_FALSE(read_int32(&cursor, &first));
    EXPECT_FALSE(read_done(&cursor));
    // Reading stops short of the end: the body is not done.
    BodyCursor partial{&body};
    EXPECT_TRUE(read_int32(&partial, &first));
    EXPECT_FALSE(read_done(&partial));
    EXPECT_FALSE(read_uint32(&partial, &number));
}

// A message's header: its fields as GDBus writes them, and no message where the bytes cannot be one.
TEST(DnssdAvahiMessages, HeadersAreTakenApartAndBrokenMessagesRefused)
{
    g_autoptr(GDBusMessage) call = g_dbus_message_new_method_call("org.freedesktop.Avahi", "/", "org.x", "Ping");
    g_dbus_message_set_serial(call, 41);
    g_autoptr(GDBusMessage) reply = g_dbus_message_new_method_reply(call);
    g_dbus_message_set_sender(reply, ":1.9");
    g_dbus_message_set_body(reply, g_variant_new("(o)", "/Client1/ServiceBrowser2"));
    const std::string reply_blob = blob_of(reply);
    WireMessage message;
    ASSERT_TRUE(wire_parse_message(reply_blob, &message));
    EXPECT_EQ(message.type, G_DBUS_MESSAGE_TYPE_METHOD_RETURN);
    EXPECT_EQ(message.reply_serial, 41u);
    EXPECT_EQ(message.sender, ":1.9");
    EXPECT_EQ(message.body.signature, "o");
    EXPECT_EQ(wire_message_size(reply_blob), gssize(reply_blob.size()));

    g_autoptr(GDBusMessage) error =
        g_dbus_message_new_method_error_literal(call, "org.freedesktop.Avahi.TimeoutError", "Timeout reached");
    ASSERT_TRUE(wire_parse_message(blob_of(error), &message));
    EXPECT_EQ(message.type, G_DBUS_MESSAGE_TYPE_ERROR);
    EXPECT_EQ(message.error_name, "org.freedesktop.Avahi.TimeoutError");

    g_autoptr(GDBusMessage) signal = g_dbus_message_new_signal("/Client1/RecordBrowser3", "org.x", "CacheExhausted");
    g_dbus_message_set_sender(signal, ":1.9");
    ASSERT_TRUE(wire_parse_message(blob_of(signal), &message));
    EXPECT_EQ(message.type, G_DBUS_MESSAGE_TYPE_SIGNAL);
    EXPECT_EQ(message.path, "/Client1/RecordBrowser3");
    EXPECT_EQ(message.member, "CacheExhausted");
    EXPECT_EQ(message.body.signature, "");

    // The offset of the reply's body string's first byte, found by its text.
    const size_t text_at = reply_blob.rfind("/Client1/ServiceBrowser2");
    ASSERT_NE(text_at, std::string::npos);
    const struct {
        const char *what;
        std::string blob;
    } broken[] = {
        {"empty", ""},
        {"cut short", reply_blob.substr(0, reply_blob.size() - 1)},
        {"a byte too many", reply_blob + std::string(1, '\0')},
        {"no byte order", std::string("x") + reply_blob.substr(1)},
        {"another protocol version", reply_blob.substr(0, 3) + std::string(1, '\2') + reply_blob.substr(4)},
        {"an unknown message type", reply_blob.substr(0, 1) + std::string(1, '\7') + reply_blob.substr(2)},
    };
    for (const auto &row : broken) {
        SCOPED_TRACE(row.what);
        EXPECT_FALSE(wire_parse_message(row.blob, &message));
    }
    // A body string the reader must refuse: with a NUL inside, not UTF-8, without its NUL at the end.
    const std::pair<size_t, char> bad_bytes[] = {
        {text_at + 3, '\0'}, {text_at + 3, '\xff'}, {reply_blob.size() - 1, 'x'}};
    for (const auto &[at, bad] : bad_bytes) {
        SCOPED_TRACE(at);
        std::string blob = reply_blob;
        blob[at] = bad;
        ASSERT_TRUE(wire_parse_message(blob, &message));
        BodyCursor cursor{&message.body};
        std::string_view path;
        EXPECT_FALSE(read_object_path(&cursor, &path));
    }
}

} // namespace
