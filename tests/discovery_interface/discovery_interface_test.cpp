// The reply's wire form: what the builder writes, compared with a literal rather than read back, and what the reader
// accepts and refuses.
#include "discovery_interface.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
// A whole reply in GVariant text form; a fixture that does not parse fails the test.
GVariant *parsed(const char *text)
{
    g_autoptr(GError) error = nullptr;
    GVariant *value = g_variant_parse(nullptr, text, nullptr, nullptr, &error);
    EXPECT_NE(value, nullptr) << text << ": " << (error != nullptr ? error->message : "");
    return value;
}

std::string printed(GVariant *value)
{
    g_autofree char *text = g_variant_print(value, TRUE);
    return text;
}

// A printer with two services and both kinds of address (each listed once per service, as the engine records
// them), its name holding a byte that is not UTF-8; its second service has no TXT record.
constexpr const char *TWO_SERVICES_ENTRY =
    "({'friendlyName': <'Office \\ufffdPrinter'>, 'host_name': <'printer.local.'>, 'interface': <'eth0'>,"
    " 'ipv4addresses': <['192.0.2.1', '192.0.2.1']>, 'ipv6addresses': <['fe80::1', 'fe80::1']>,"
    " 'service_name': <'_ipp._tcp'>, 'service_port': <uint16 631>, 'service_txt': <'txtvers=1;rp=ipp/print'>,"
    " 'service_name': <'_http._tcp'>, 'service_port': <uint16 80>, 'service_txt': <''>},)";

GVariant *two_services_entry(void)
{
    GList *ipv4 = g_list_append(g_list_append(nullptr, (gpointer) "192.0.2.1"), (gpointer) "192.0.2.1");
    GList *ipv6 = g_list_append(g_list_append(nullptr, (gpointer) "fe80::1"), (gpointer) "fe80::1");
    const DiscoveryReplyService services[] = {{"_ipp._tcp", 631, "txtvers=1;rp=ipp/print"},
                                              {"_http._tcp", 80, nullptr}};
    GVariant *entry = discovery_host_entry_new("Office \xffPrinter", "printer.local.", "eth0", ipv4, ipv6, services, 2);
    g_list_free(ipv4);
    g_list_free(ipv6);
    return entry;
}

TEST(DiscoveryWire, HostEntryHasEveryKeyInItsPlaceWithItsType)
{
    g_autoptr(GVariant) built = g_variant_ref_sink(two_services_entry());
    g_autoptr(GVariant) expected = parsed(TWO_SERVICES_ENTRY);
    ASSERT_NE(expected, nullptr);
    EXPECT_TRUE(g_variant_equal(built, expected)) << printed(built) << "\n" << printed(expected);
}

TEST(DiscoveryWire, HostWithoutAddressesOrServicesListsOneEmptyStringForEachFamily)
{
    g_autoptr(GVariant) built =
        g_variant_ref_sink(discovery_host_entry_new(nullptr, "cafe.local.", "wlan0", nullptr, nullptr, nullptr, 0));
    g_autoptr(GVariant) expected = parsed("({'friendlyName': <''>, 'host_name': <'cafe.local.'>, 'interface': "
                                          "<'wlan0'>, 'ipv4addresses': <['']>, 'ipv6addresses': <['']>},)");
    ASSERT_NE(expected, nullptr);
    EXPECT_TRUE(g_variant_equal(built, expected)) << printed(built);
}

TEST(DiscoveryReply, ReaderGivesEveryEntryInOrderAndNoPlaceholderAddress)
{
    g_autoptr(GVariant) reply = parsed((std::string("([") + TWO_SERVICES_ENTRY +
                                        ", ({'friendlyName': <'Cafe'>, 'host_name': <'cafe.local.'>, 'interface': "
                                        "<'wlan0'>, 'ipv4addresses': <['']>, 'ipv6addresses': <['']>},)],)")
                                           .c_str());
    ASSERT_NE(reply, nullptr);
    std::vector<DiscoveryHost> hosts;
    g_autoptr(GError) error = nullptr;
    ASSERT_TRUE(discovery_reply_read(reply, &hosts, &error)) << error->message;
    ASSERT_EQ(hosts.size(), 2u);
    EXPECT_EQ(hosts[0].friendly_name, "Office \xef\xbf\xbdPrinter");
    EXPECT_EQ(hosts[0].host_name, "printer.local.");
    EXPECT_EQ(hosts[0].interface, "eth0");
    EXPECT_EQ(hosts[0].ipv4, (std::vector<std::string>{"192.0.2.1", "192.0.2.1"}));
    EXPECT_EQ(hosts[0].ipv6, (std::vector<std::string>{"fe80::1", "fe80::1"}));
    EXPECT_EQ(hosts[0].services,
              (std::vector<DiscoveryService>{{"_ipp._tcp", 631, "txtvers=1;rp=ipp/print"}, {"_http._tcp", 80, ""}}));
    EXPECT_EQ(hosts[1].host_name, "cafe.local.");
    EXPECT_TRUE(hosts[1].ipv4.empty());
    EXPECT_TRUE(hosts[1].ipv6.empty());
    EXPECT_TRUE(hosts[1].services.empty());
}

// The fixed entries of a good host, for the rows that break what follows them.
#define FIXED "'friendlyName': <'P'>, 'host_name': <'p.local.'>, 'interface': <'eth0'>, "
#define NO_ADDRESSES "'ipv4addresses': <['']>, 'ipv6addresses': <['']>"
#define GOOD_HOST "({" FIXED NO_ADDRESSES "},)"

TEST(DiscoveryReply, ReaderRefusesEveryOtherLayoutWithItsReason)
{
    struct Case {
        const char *reply;  // GVariant text form
        const char *reason; // a part of the refusal's message
    };
    const Case cases[] = {
        {"(@as [],)", "a reply of type (as)"},
        {"@a(a{sv}) []", "a reply of type a(a{sv})"},
        {"([({'host_name': <'p.local.'>},)],)", "host 0, entry 0: key \"host_name\" where \"friendlyName\""},
        {"([({" FIXED "'ipv4addresses': <['']>},)],)", "host 0, entry 4: the host's entries end early"},
        {"([({" FIXED "'ipv6addresses': <['']>, 'ipv4addresses': <['']>},)],)",
         "entry 3: key \"ipv6addresses\" where \"ipv4addresses\""},
        {"([({" FIXED NO_ADDRESSES ", 'color': <'red'>},)],)", "entry 5: key \"color\" where \"service_name\""},
        {"([({" FIXED NO_ADDRESSES ", 'service_name': <'_ipp._tcp'>, 'service_port': <uint16 631>},)],)",
         "entry 7: the host's entries end early"},
        {"([({" FIXED NO_ADDRESSES ", 'service_port': <uint16 631>},)],)",
         "entry 5: key \"service_port\" where \"service_name\""},
        {"([({" FIXED NO_ADDRESSES ", 'service_name': <'_ipp._tcp'>, 'service_port': <631>, 'service_txt': <''>},)],)",
         "entry 6: \"service_port\" of type i, not q"},
        {"([({" FIXED NO_ADDRESSES ", 'service_name': <'_ipp._tcp'>, 'service_port': <uint16 1>, "
         "'service_txt': <@ms nothing>},)],)",
         "entry 7: \"service_txt\" of type ms, not s"},
        {"([({'friendlyName': <7>, 'host_name': <'p.local.'>, 'interface': <'eth0'>, " NO_ADDRESSES "},)],)",
         "entry 0: \"friendlyName\" of type i, not s"},
        {"([({" FIXED "'ipv4addresses': <'192.0.2.1'>, 'ipv6addresses': <['']>},)],)",
         "entry 3: \"ipv4addresses\" of type s, not as"},
        {"([({" FIXED "'ipv4addresses': <@as []>, 'ipv6addresses': <['']>},)],)",
         "entry 3: an address list without an element"},
        {"([" GOOD_HOST ", ({'friendlyName': <'P'>, 'host_name': <'p.local.'>, 'interface': <'eth0'>},)],)",
         "host 1, entry 3: the host's entries end early"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reply);
        g_autoptr(GVariant) reply = parsed(c.reply);
        ASSERT_NE(reply, nullptr);
        std::vector<DiscoveryHost> hosts = {DiscoveryHost{}};
        g_autoptr(GError) error = nullptr;
        EXPECT_FALSE(discovery_reply_read(reply, &hosts, &error));
        ASSERT_NE(error, nullptr);
        EXPECT_NE(std::string(error->message).find(c.reason), std::string::npos) << error->message;
        EXPECT_TRUE(hosts.empty()); // nothing of a refused reply is kept
    }
}
} // namespace
