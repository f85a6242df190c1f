// The pure functions of the DNS-SD provider over avahi-daemon: what it makes of callers' interface indexes, of the
// bodies of the messages the bus sends it, and of the error names, TXT strings and address records avahi-daemon
// sends. sd-bus makes the messages.
#include "dnssd_avahi_internal.h"
#include "sealed_message.h"
#include "txt_wire.h"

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
int append_byte_strings(sd_bus_message *message, const std::vector<std::string> &items)
{
    int r = sd_bus_message_open_container(message, 'a', "ay");
    for (const std::string &item : items)
        if (r >= 0)
            r = sd_bus_message_append_array(message, 'y', item.data(), item.size());
    return r < 0 ? r : sd_bus_message_close_container(message);
}

// A record browser's ItemNew parameters for `host`.
SealedMessage record_event(gint32 ifindex, gint32 protocol, guint16 clazz, guint16 type, const std::string &rdata)
{
    return sealed_message([&](sd_bus_message *message) {
        int r = sd_bus_message_append(message, "iisqq", ifindex, protocol, "host.local", clazz, type);
        if (r >= 0)
            r = sd_bus_message_append_array(message, 'y', rdata.data(), rdata.size());
        return r < 0 ? r : sd_bus_message_append(message, "u", 0u);
    });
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

TEST(DnssdAvahiBodies, ErrorsFromAvahiDaemonMapToTheNearestCode)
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
        // The same name as a Failure signal's parameter.
        const SealedMessage failure =
            sealed_message([&](sd_bus_message *message) { return sd_bus_message_append(message, "s", row.name); });
        ASSERT_NE(failure, nullptr);
        EXPECT_EQ(error_from_failure(failure.get()), row.code);
    }
    const SealedMessage number =
        sealed_message([](sd_bus_message *message) { return sd_bus_message_append(message, "u", 3u); });
    EXPECT_EQ(error_from_failure(number.get()), kDNSServiceErr_Unknown);
}

TEST(DnssdAvahiBodies, InterfaceIndexesMapBetweenTheKernelsAndAvahis)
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

TEST(DnssdAvahiBodies, TxtStringsBecomeAWireRecordInThePeersOrder)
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

TEST(DnssdAvahiBodies, AddressRecordsAreTakenOnlyForTheirFamilyAndBecomeSockaddrs)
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
        const SealedMessage params = record_event(row.ifindex, row.protocol, row.clazz, row.type, row.rdata);
        ASSERT_NE(params, nullptr);
        AddressRecord record;
        ASSERT_EQ(address_from_record(params.get(), row.browser, &record), row.taken);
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
    const SealedMessage no_data = sealed_message([](sd_bus_message *message) {
        return sd_bus_message_append(message, "iisqq", 2, 0, "host.local", guint16(1), guint16(1));
    });
    EXPECT_FALSE(address_from_record(no_data.get(), DNS_TYPE_A, &record));
    // avahi reports a record once per transport, and each transport has its own bit.
    EXPECT_NE(transport_bit(AVAHI_PROTO_INET), transport_bit(AVAHI_PROTO_INET6));
    EXPECT_NE(transport_bit(AVAHI_PROTO_INET6), transport_bit(AVAHI_PROTO_UNSPEC));
}

// A body is read value by value in its signature's order, also a second time; a read of another type than the next
// value's fails, and so does every read after it.
TEST(DnssdAvahiBodies, AreReadInTheirSignaturesOrderAndAFailedReadStaysFailed)
{
    const std::vector<std::string> txt = {"c=3", "", "a=1"};
    const SealedMessage found = sealed_message([&](sd_bus_message *message) {
        int r = sd_bus_message_append(message, "iissssisq", 2, -1, "Office Printer", "_ipp._tcp", "local",
                                      "printer.local", -1, "", guint16(631));
        if (r >= 0)
            r = append_byte_strings(message, txt);
        return r < 0 ? r : sd_bus_message_append(message, "u", 5u);
    });
    ASSERT_NE(found, nullptr);
    for (const char *pass : {"first", "again"}) {
        SCOPED_TRACE(pass);
        BodyCursor cursor = body_cursor(found.get());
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
    const SealedMessage body =
        sealed_message([](sd_bus_message *message) { return sd_bus_message_append(message, "is", 1, "x"); });
    BodyCursor cursor = body_cursor(body.get());
    std::string_view text;
    guint32 number = 0;
    EXPECT_FALSE(read_string(&cursor, &text));
    gint32 first = 0;
    EXPECT_FALSE(read_int32(&cursor, &first));
    EXPECT_FALSE(read_done(&cursor));
    // Reading stops short of the end: the body is not done.
    BodyCursor partial = body_cursor(body.get());
    EXPECT_TRUE(read_int32(&partial, &first));
    EXPECT_FALSE(read_done(&partial));
    EXPECT_FALSE(read_uint32(&partial, &number));
}

} // namespace
