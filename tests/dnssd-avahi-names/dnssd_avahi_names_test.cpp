// The pure functions of the DNS-SD provider over avahi-daemon: what it makes of callers' names and interface indexes,
// and of the error names, TXT strings and address records avahi-daemon sends.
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
    // The result is an owned reference, not a floating one, so the caller must unref it; the TXT
    // test below holds it in a g_autoptr.
    GVariantBuilder builder;
    // The full type is given up front so that an empty `items` still ends as a valid empty "aay";
    // with no element to infer a type from, the builder could not choose one.
    g_variant_builder_init(&builder, G_VARIANT_TYPE("aay"));
    for (const std::string &item : items)
        g_variant_builder_add_value(&builder,
                                    g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, item.data(), item.size(), 1));
    return g_variant_ref_sink(g_variant_builder_end(&builder));
}

// A record browser's ItemNew parameters for `host`.
GVariant *record_event(gint32 ifindex, gint32 protocol, guint16 clazz, guint16 type, const std::string &rdata)
{
    // "@ay" takes an already built array value and consumes its floating reference, so only the
    // outer tuple needs sinking. The trailing 0u fills the flags field that ends the signature.
    return g_variant_ref_sink(
        g_variant_new("(iisqq@ayu)", ifindex, protocol, "host.local", clazz, type,
                      g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, rdata.data(), rdata.size(), 1), 0u));
}

std::string bytes_of(int family, const char *text)
{
    // Sixteen bytes hold an IPv6 address; for AF_INET inet_pton fills just the first four, which
    // is why the returned length depends on the family.
    unsigned char buffer[16];
    EXPECT_EQ(inet_pton(family, text, buffer), 1) << text;
    return std::string(reinterpret_cast<const char *>(buffer), family == AF_INET ? 4 : 16);
}

// Feeds one table of error names through three entry points, the bare name, a GError and a Failure
// signal's tuple, and expects the same code from each. Names without a closer match, the empty one
// included, end as Unknown.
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
        // GLib keeps the remote name inside the GError, from which it can be read back. The empty
        // row skips this step, since an empty string is not a valid D-Bus error name.
        if (*row.name != '\0') {
            EXPECT_EQ(error_from_dbus(error), row.code);
        }
        // Signal parameters are a tuple even for a single argument, hence "(s)" and not a bare
        // string.
        g_autoptr(GVariant) failure = g_variant_ref_sink(g_variant_new("(s)", row.name));
        EXPECT_EQ(error_from_failure(failure), row.code);
    }
    // A closed connection fails the calls in flight without a D-Bus name.
    g_autoptr(GError) closed = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CLOSED, "closed");
    EXPECT_EQ(error_from_dbus(closed), kDNSServiceErr_ServiceNotRunning);
    // Same error domain as `closed` but another code, so the mapping has to look at the code and
    // not just at the domain.
    g_autoptr(GError) local = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "failed");
    EXPECT_EQ(error_from_dbus(local), kDNSServiceErr_Unknown);
    // A Failure body that holds a number instead of a string must give Unknown rather than be read
    // as a name.
    g_autoptr(GVariant) not_a_name = g_variant_ref_sink(g_variant_new("(u)", 3u));
    EXPECT_EQ(error_from_failure(not_a_name), kDNSServiceErr_Unknown);
}

TEST(DnssdAvahiNames, CallersNamesLoseTheirTrailingDotAndMustBeBoundedUtf8)
{
    // Exactly at the limit: the rows below accept this length and refuse one byte more, so
    // NAME_MAX_BYTES is an inclusive bound.
    const std::string longest(NAME_MAX_BYTES, 'a');
    // Emptiness is judged after the dot is removed, so "." is refused or becomes "" depending on
    // `allow_empty`. In "caf\xc3.local" the lead byte \xc3 is followed by a dot instead of a
    // continuation byte, which makes it invalid UTF-8.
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
        // The marker shows whether a refused name leaves the output alone; value_or below expects
        // it unchanged in the nullopt rows.
        std::string out = "untouched";
        EXPECT_EQ(name_for_avahi(row.in.c_str(), row.allow_empty, &out), row.out.has_value());
        EXPECT_EQ(out, row.out.value_or("untouched"));
    }
    // Strings that come from avahi-daemon have the same inclusive length limit as callers' names.
    std::string copy;
    EXPECT_TRUE(copy_avahi_string(longest.c_str(), &copy));
    EXPECT_EQ(copy, longest);
    EXPECT_FALSE(copy_avahi_string((longest + "a").c_str(), &copy));
}

TEST(DnssdAvahiNames, ResolvedFullNamesAreEscapedWithTrailingDots)
{
    // A space becomes the decimal escape \032, and a dot inside the instance becomes "\." so that
    // it does not split the label. UTF-8 bytes stay as they are, a type or domain that already
    // ends in a dot gets no second one, and an empty domain adds nothing.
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
    // The 12 is the 9 bytes of "_ipp._tcp" plus three dots, so the unescaped name would be exactly
    // NAME_MAX_BYTES long. Escaping turns 63 bytes into 252, which puts it 189 bytes over.
    const std::string domain(NAME_MAX_BYTES - 63 - 12, 'd');
    std::string out = "untouched";
    EXPECT_FALSE(resolve_full_name(spaces, "_ipp._tcp", domain, &out));
    EXPECT_EQ(out, "untouched");
    // An empty name becomes the root ".", and a name that already ends in a dot is returned
    // unchanged.
    EXPECT_EQ(with_trailing_dot(""), ".");
    EXPECT_EQ(with_trailing_dot("local."), "local.");
}

TEST(DnssdAvahiNames, InterfaceIndexesMapBetweenTheKernelsAndAvahis)
{
    // Avahi's index is a signed 32-bit number, so INT_MAX is the largest that fits and INT_MAX + 1
    // would turn negative. The local-only constant also lies above that range, yet it must get its
    // own error. The 77 in the refused rows is the marker set before the call.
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
    // The reverse direction turns avahi's "unspecified" into 0, the DNS-SD index for any
    // interface, so the first row above survives a round trip.
    EXPECT_EQ(ifindex_from_avahi(AVAHI_IF_UNSPEC), 0u);
    EXPECT_EQ(ifindex_from_avahi(5), 5u);
}

TEST(DnssdAvahiNames, TxtStringsBecomeAWireRecordInThePeersOrder)
{
    // 255 bytes is the longest string that the one-byte length prefix of a TXT record can
    // describe.
    const std::string item255(255, 'x');
    // Each string costs its length plus one byte: 255 strings of 255 bytes take 255 * 256 = 65280
    // bytes and fit into 65535, while 257 take 65792 and do not. Without strings the record is
    // still one zero length byte, because a TXT record may not be empty.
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
        g_autoptr(GVariant) sent = byte_strings(row.sent);
        std::string record = "untouched";
        EXPECT_EQ(txt_wire_format(sent, &record), row.record.has_value());
        EXPECT_EQ(record, row.record.value_or("untouched"));
    }
}

// Runs record events through address_from_record and then sockaddr_of. The refused rows differ
// from a good one in class, type or data length, and the accepted ones are checked down to the
// bytes of the socket address.
TEST(DnssdAvahiNames, AddressRecordsAreTakenOnlyForTheirFamilyAndBecomeSockaddrs)
{
    const std::string v4 = bytes_of(AF_INET, "198.18.0.2");
    const std::string v6 = bytes_of(AF_INET6, "fd52:7267::20");
    const std::string link_local = bytes_of(AF_INET6, "fe80::1:2");
    const struct {
        const char *what;
        guint16 browser; // the watcher's record type
        // The protocol is the transport the record arrived over and is independent of the address
        // family: an A record over IPv6 is taken.
        gint32 ifindex, protocol;
        guint16 clazz, type;
        std::string rdata;
        bool taken;
        // Nonzero just for the link-local address, where it must equal the interface index, since
        // fe80:: addresses are ambiguous without one. Refused rows do not reach this check.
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
        // An assertion that ends the test, because the checks below would otherwise read a record
        // that was not filled in.
        ASSERT_EQ(address_from_record(params, row.browser, &record), row.taken);
        if (!row.taken)
            continue;
        EXPECT_EQ(record.ifindex, ifindex_from_avahi(row.ifindex));
        EXPECT_EQ(record.transport, transport_bit(row.protocol));
        // sockaddr_storage is large enough for both families; the browser's record type, not the
        // transport, decides which one it holds.
        const sockaddr_storage address = sockaddr_of(row.browser, record);
        if (row.browser == DNS_TYPE_A) {
            const auto *sin = reinterpret_cast<const sockaddr_in *>(&address);
            EXPECT_EQ(sin->sin_family, AF_INET);
            // Compares raw bytes, so the address must stay in network order as it was in the
            // record data.
            EXPECT_EQ(std::string(reinterpret_cast<const char *>(&sin->sin_addr), 4), row.rdata);
        } else {
            const auto *sin6 = reinterpret_cast<const sockaddr_in6 *>(&address);
            EXPECT_EQ(sin6->sin6_family, AF_INET6);
            EXPECT_EQ(std::string(reinterpret_cast<const char *>(&sin6->sin6_addr), 16), row.rdata);
            EXPECT_EQ(sin6->sin6_scope_id, row.scope_id);
        }
    }
    // The tuple lacks the data and flags fields; it must be refused by its signature before any
    // field is used.
    g_autoptr(GVariant) other_signature = g_variant_ref_sink(g_variant_new("(iisqq)", 2, 0, "host.local", 1, 1));
    AddressRecord record;
    EXPECT_FALSE(address_from_record(other_signature, DNS_TYPE_A, &record));
    // avahi reports a record once per transport, and each transport has its own bit.
    EXPECT_NE(transport_bit(AVAHI_PROTO_INET), transport_bit(AVAHI_PROTO_INET6));
    EXPECT_NE(transport_bit(AVAHI_PROTO_INET6), transport_bit(AVAHI_PROTO_UNSPEC));
}

} // namespace
