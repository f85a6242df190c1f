// What the replies make of a run: resolves from browse replies (with the request limit), devices and services from
// resolve replies (leaving out the own host), addresses from address replies, and the early completion; and the
// full-name split and TXT rendering they use.
#include "engine_fixture.h"

namespace
{

using Kind = DnssdFakeKind;

constexpr DNSServiceFlags ADD = kDNSServiceFlagsAdd, MORE = kDNSServiceFlagsMoreComing;

TEST(FullNameSplit, DecodesTheInstanceLabelAndTakesTheNextTwoLabels)
{
    struct Case {
        const char *full_name, *friendly, *service_type; // friendly nullptr: must fail
    };
    constexpr Case CASES[] = {
        {"My\\032Printer._ipp._tcp.local.", "My Printer", "_ipp._tcp"},
        {"Caf\\195\\169._http._udp.local.", "Caf\xc3\xa9", "_http._udp"}, // UTF-8 bytes as escapes
        {"A\\000B._ipp._tcp.local.", "AB", "_ipp._tcp"},                  // a zero byte gives nothing
        {"A\\300B._ipp._tcp.local.", "A,B", "_ipp._tcp"},                 // 300 keeps its low eight bits: 44
        {"Printer\\.2._ipp._tcp.local.", "Printer.2", "_ipp._tcp"},       // an escaped dot stays in the label
        {"Printer\\0462._ipp._tcp.local.", "Printer.2", "_ipp._tcp"},     // so does a dot made by \046
        {"A\\\\B._ipp._tcp.local.", "A\\B", "_ipp._tcp"},                 // an escaped backslash
        {"A\\\\032B._ipp._tcp.local.", "A\\032B", "_ipp._tcp"},           // escaped backslash, then plain digits
        {"Caf\xff._ipp._tcp.local.", "Caf\xff", "_ipp._tcp"},             // bytes that are not UTF-8 stay bytes
        {"Caf\xc3._ipp._tcp.local.", "Caf\xc3", "_ipp._tcp"},
        {"Printer._ipp._tcp.local.\\", "Printer", "_ipp._tcp"}, // what follows the type is not read
        {"._ipp._tcp.local.", "", "_ipp._tcp"},
        {"Printer._ipp._tcp.", "Printer", "_ipp._tcp"},
        {"Printer._ipp._tcp\\", nullptr, nullptr},  // a trailing backslash is kept, still two dots
        {"Printer._ipp._tcp\\.", nullptr, nullptr}, // the last dot is escaped
        {"Printer._ipp._tcp", nullptr, nullptr},    // two dots are too few
        {"Printer", nullptr, nullptr},
        {"", nullptr, nullptr},
    };
    for (const Case &c : CASES) {
        SCOPED_TRACE(c.full_name);
        char *friendly = nullptr;
        char *type = nullptr;
        const gboolean ok = get_friendly_name_and_service_type(c.full_name, &friendly, &type);
        EXPECT_EQ(ok != FALSE, c.friendly != nullptr);
        EXPECT_STREQ(friendly, c.friendly);
        EXPECT_STREQ(type, c.service_type);
        g_free(friendly);
        g_free(type);
    }
}

TEST(FullNameSplit, DecodesOneEscapeAtATime)
{
    struct Case {
        std::string_view escape;
        std::string decoded;
        size_t used;
    };
    const Case cases[] = {
        {"\\032rest", " ", 4}, {"\\000", "", 4}, {"\\256", "", 4},     {"\\999", "\xe7", 4}, // 999 % 256 = 231
        {"\\12a", "1", 2},     {"\\.", ".", 2},  {"\\\\032", "\\", 2}, {"\\", "\\", 1},      {"\\\xff", "\xff", 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.escape));
        std::string out = "x";
        EXPECT_EQ(convert_escaped(c.escape, &out), c.used);
        EXPECT_EQ(out, "x" + c.decoded);
    }
}

TEST(TxtRecordRendering, JoinsItemsAndMarksAbsentValuesByTheKeyAlone)
{
    struct Case {
        const char *name;
        std::string record;
        const char *text; // nullptr: no text at all
    };
    using namespace std::string_literals;
    const Case cases[] = {
        {"zero length", "", nullptr},
        {"the usual empty record: one empty item", "\x00"s, ""},
        {"count 0: an item runs past the end",
         "\x05"
         "ab"s,
         ""},
        {"malformed after a good item",
         "\x03"
         "a=b"
         "\x09"
         "x"s,
         ""},
        {"one attribute",
         "\x07"
         "rp=ipp1"s,
         "rp=ipp1"},
        {"two attributes",
         "\x03"
         "a=1"
         "\x03"
         "b=2"s,
         "a=1;b=2"},
        {"an attribute without =",
         "\x04"
         "flag"
         "\x03"
         "x=1"s,
         "flag;x=1"},
        {"an empty value",
         "\x04"
         "key="
         "\x04"
         "flag"s,
         "key=;flag"},
        {"an empty attribute among others",
         "\x03"
         "a=1"
         "\x00"
         "\x03"
         "b=2"s,
         "a=1;;b=2"},
        {"a zero byte ends the value",
         "\x05"
         "k=a\0b"s,
         "k=a"},
        {"separators in a value are not escaped",
         "\x07"
         "a=b;c=d"s,
         "a=b;c=d"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        g_autofree char *text = txt_record_to_string(static_cast<uint16_t>(c.record.size()),
                                                     reinterpret_cast<const unsigned char *>(c.record.data()));
        EXPECT_STREQ(text, c.text);
    }
}

class Replies : public OneBrowse
{
};

TEST_F(Replies, ResolvedInstanceBecomesADeviceWithItsServiceAndAddresses)
{
    DNSServiceRef resolve = announce("My\\032Printer");
    ASSERT_NE(resolve, nullptr);
    const DnssdFakeCall resolve_call = dnssd_fake_calls_of(Kind::RESOLVE).at(0);
    EXPECT_EQ(resolve_call.flags, 0u);
    EXPECT_EQ(resolve_call.interface_index, loopback_index());
    EXPECT_EQ(resolve_call.name, "My\\032Printer");
    EXPECT_EQ(resolve_call.regtype, "_ipp._tcp.");
    EXPECT_EQ(resolve_call.domain, "local.");
    EXPECT_EQ(resolve_call.context, run_);
    EXPECT_TRUE(resolve_call.ref_was_null_on_entry);

    DNSServiceRef query = resolve_reply(resolve, 0, "My\\032Printer._ipp._tcp.local.", "printer1.local.", 631,
                                        "\x0a"
                                        "rp=printer");
    ASSERT_NE(query, nullptr);
    const DnssdFakeCall query_call = dnssd_fake_calls_of(Kind::GET_ADDR_INFO).at(0);
    EXPECT_EQ(query_call.flags, 0u);
    EXPECT_EQ(query_call.interface_index, loopback_index());
    EXPECT_EQ(query_call.protocol, DNSServiceProtocol(kDNSServiceProtocol_IPv4 | kDNSServiceProtocol_IPv6));
    EXPECT_EQ(query_call.name, "printer1.local.");
    EXPECT_TRUE(query_call.ref_was_null_on_entry);
    EXPECT_EQ(dnssd_fake_deallocations(resolve), 1); // its only reply had no more-coming flag

    address_reply(query, ADD | MORE, "printer1.local.", dnssd_fake_address("192.0.2.1"));
    address_reply(query, ADD, "printer1.local.", dnssd_fake_address("fe80::1"));
    EXPECT_EQ(dnssd_fake_deallocations(query), 1);
    EXPECT_EQ(done_.calls, 0); // nothing pending, but the browse window is still open

    close_browse_window(); // nothing pending: completes at once
    ASSERT_EQ(done_.calls, 1);
    EXPECT_TRUE(done_.success);
    EXPECT_EQ(count_logged(G_LOG_LEVEL_INFO, "Discovered 1 devices"), 1);
    ASSERT_EQ(done_.devices.size(), 1u);
    const DeviceSnapshot &device = done_.devices.at("printer1.local.");
    EXPECT_EQ(device.friendly_name, "My Printer");
    EXPECT_EQ(device.host_name, "printer1.local.");
    EXPECT_EQ(device.interface_name, "lo");
    EXPECT_EQ(device.ipv4, std::vector<std::string>{"192.0.2.1"});
    EXPECT_EQ(device.ipv6, std::vector<std::string>{"fe80::1"});
    EXPECT_EQ(device.services, (std::vector<ServiceSnapshot>{{"_ipp._tcp", 631, "rp=printer"}}));
}

TEST_F(Replies, MoreComingKeepsTheResolveAndEachReplyAddsAServiceAndAQuery)
{
    DNSServiceRef resolve = announce("Printer");
    ASSERT_NE(resolve, nullptr);
    EXPECT_NE(resolve_reply(resolve, MORE, "Printer._ipp._tcp.local.", "printer.local.", 631, ""), nullptr);
    EXPECT_NE(resolve_reply(resolve, MORE, "Printer._ipp._tcp.local.", "printer.local.", 80,
                            "\x03"
                            "a=1"),
              nullptr);
    EXPECT_TRUE(dnssd_fake_is_live(resolve));
    EXPECT_TRUE(dns_sd_request_is_active(run_, resolve));
    EXPECT_NE(resolve_reply(resolve, 0, "Printer._ipp._tcp.local.", "printer.local.", 443, ""), nullptr);
    EXPECT_EQ(dnssd_fake_deallocations(resolve), 1);
    EXPECT_EQ(dnssd_fake_calls_of(Kind::GET_ADDR_INFO).size(), 3u);
    EXPECT_EQ(g_hash_table_size(run_->pending_requests), 3u); // the three address queries
    const DiscoveredDevice *record = device("printer.local.");
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(snapshot_device(record).services,
              (std::vector<ServiceSnapshot>{
                  {"_ipp._tcp", 631, std::nullopt}, {"_ipp._tcp", 80, "a=1"}, {"_ipp._tcp", 443, std::nullopt}}));
}

TEST_F(Replies, OwnHostIsLeftOutByTheNameBeforeItsLastLocalSuffix)
{
    struct Case {
        const char *hosttarget;
        bool own;
    };
    constexpr Case CASES[] = {
        {"myhost.local.", true},        {"myhost", true},       {"MyHost.local.", false},
        {"myhost.local.lan.", true}, // only the text before the last ".local." counts
        {"myhost.local.local.", false}, {"myhost.lan.", false}, {"other.local.", false},
    };
    for (const Case &c : CASES) {
        SCOPED_TRACE(c.hosttarget);
        const std::string instance = std::string("On ") + c.hosttarget;
        DNSServiceRef resolve = announce(instance.c_str());
        ASSERT_NE(resolve, nullptr);
        const std::string fullname = instance + "._ipp._tcp.local.";
        DNSServiceRef query = resolve_reply(resolve, 0, fullname.c_str(), c.hosttarget);
        EXPECT_EQ(query == nullptr, c.own);
        EXPECT_EQ(device(c.hosttarget) == nullptr, c.own);
        EXPECT_EQ(dnssd_fake_deallocations(resolve), 1); // the request ends either way
    }
}

TEST_F(Replies, DroppedResolveRepliesEndTheirRequestAndStartNothing)
{
    struct Case {
        const char *name;
        DNSServiceFlags flags;
        DNSServiceErrorType error;
        uint32_t interface_index; // 0: the loopback's
        const char *fullname, *hosttarget;
        const char *log;
    };
    const Case cases[] = {
        {"no host target", 0, 0, 0, "A._ipp._tcp.local.", nullptr, nullptr},
        {"no interface name", 0, 0, 999999, "A._ipp._tcp.local.", "a.local.",
         "Could not get interface name from index: 999999, No such device or address"},
        {"unsplittable name", 0, 0, 0, "NoDots", "a.local.", "Could not parse full name."},
        {"error with more coming", MORE, kDNSServiceErr_BadParam, 0, "A._ipp._tcp.local.", "a.local.",
         "Error during service resolve! err: -65540"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        captured_logs().clear();
        DNSServiceRef resolve = announce(c.name);
        ASSERT_NE(resolve, nullptr);
        const uint32_t index = c.interface_index != 0 ? c.interface_index : loopback_index();
        dnssd_fake_queue_resolve(resolve, c.flags, index, c.error, c.fullname, c.hosttarget, 631, "");
        EXPECT_TRUE(spin_until([&] { return dnssd_fake_queued(resolve) == 0; }, 5000));
        EXPECT_EQ(dnssd_fake_deallocations(resolve), 1);
        EXPECT_TRUE(dnssd_fake_calls_of(Kind::GET_ADDR_INFO).empty());
        EXPECT_EQ(g_hash_table_size(run_->devices), 0u);
        EXPECT_EQ(g_hash_table_size(run_->pending_requests), 0u);
        if (c.log != nullptr)
            EXPECT_EQ(count_logged(G_LOG_LEVEL_WARNING, c.log), 1);
        else
            EXPECT_TRUE(captured_logs().empty());
    }
    EXPECT_TRUE(dnssd_fake_is_live(browse_));
}

TEST_F(Replies, ADroppedLastResolveAfterTheWindowLeavesTheRunToItsGrace)
{
    DNSServiceRef resolve = announce("Printer");
    ASSERT_NE(resolve, nullptr);
    close_browse_window();
    ASSERT_NE(run_->resolve_timeout_source_id, 0u);
    EXPECT_EQ(resolve_reply(resolve, 0, "Printer._ipp._tcp.local.", "myhost.local."), nullptr);
    EXPECT_EQ(g_hash_table_size(run_->pending_requests), 0u);
    EXPECT_EQ(done_.calls, 0); // only address replies and the window's end complete early
    EXPECT_NE(run_->resolve_timeout_source_id, 0u);
}

TEST_F(Replies, InstancesOnOneHostShareOneDeviceAndEachQueryAddsItsAddresses)
{
    DNSServiceRef first = resolved("First", "shared.local.");
    DNSServiceRef second = resolved("Second", "shared.local.");
    DNSServiceRef again = resolved("First", "shared.local."); // announced twice: resolved twice
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    ASSERT_NE(again, nullptr);
    for (DNSServiceRef query : {first, second})
        address_reply(query, ADD, "shared.local.", dnssd_fake_address("192.0.2.7"));
    const DiscoveredDevice *record = device("shared.local.");
    ASSERT_NE(record, nullptr);
    const DeviceSnapshot snapshot = snapshot_device(record);
    EXPECT_EQ(snapshot.friendly_name, "First");
    EXPECT_EQ(snapshot.services.size(), 3u);
    EXPECT_EQ(snapshot.ipv4, (std::vector<std::string>{"192.0.2.7", "192.0.2.7"})); // never de-duplicated
    EXPECT_EQ(g_hash_table_size(run_->devices), 1u);
}

TEST_F(Replies, StartsThatFailReleaseWhatTheyLeftAndKeepTheRecords)
{
    struct Case {
        const char *name;
        Kind kind;
        DNSServiceErrorType error; // 0: the descriptor is missing instead
        bool leave_ref;
        const char *log;
    };
    const Case cases[] = {
        {"resolve fails", Kind::RESOLVE, kDNSServiceErr_Unknown, false, "Failed to resolve device: R1. err: -65537"},
        {"resolve fails and leaves a ref", Kind::RESOLVE, kDNSServiceErr_NoMemory, true,
         "Failed to resolve device: R2. err: -65539"},
        {"resolve without descriptor", Kind::RESOLVE, 0, false, "DNSServiceRef's socket descriptor is erroneous."},
        {"query fails", Kind::GET_ADDR_INFO, kDNSServiceErr_Unknown, false,
         "Failed to query about IP address for peer: q4.local. err: -65537"},
        {"query fails and leaves a ref", Kind::GET_ADDR_INFO, kDNSServiceErr_NoMemory, true,
         "Failed to query about IP address for peer: q5.local. err: -65539"},
        {"query without descriptor", Kind::GET_ADDR_INFO, 0, false, "DNSServiceRef's socket descriptor is erroneous."},
    };
    int row = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        row++;
        captured_logs().clear();
        const std::string instance = (c.kind == Kind::RESOLVE ? "R" : "Q") + std::to_string(row);
        const std::string host = "q" + std::to_string(row) + ".local.";
        DNSServiceRef resolve = nullptr;
        if (c.kind == Kind::GET_ADDR_INFO) {
            resolve = announce(instance.c_str());
            ASSERT_NE(resolve, nullptr);
        }
        if (c.error != 0)
            dnssd_fake_fail_next_start(c.kind, c.error, c.leave_ref);
        else
            dnssd_fake_fail_sockfd();
        if (c.kind == Kind::RESOLVE) {
            announce(instance.c_str());
        } else {
            resolve_reply(resolve, 0, (instance + "._ipp._tcp.local.").c_str(), host.c_str());
            ASSERT_NE(device(host.c_str()), nullptr); // the device and its service stay
            EXPECT_EQ(g_list_length(device(host.c_str())->services), 1u);
        }
        const DnssdFakeCall failed = dnssd_fake_calls().back();
        EXPECT_EQ(failed.kind, c.kind);
        EXPECT_TRUE(failed.ref_was_null_on_entry);
        if (failed.ref != nullptr) {
            EXPECT_EQ(dnssd_fake_deallocations(failed.ref), 1);
        }
        EXPECT_EQ(count_logged(G_LOG_LEVEL_WARNING, c.log), 1);
        EXPECT_EQ(g_hash_table_size(run_->pending_requests), 0u);
        EXPECT_EQ(dnssd_fake_live_count(), 1u); // the browse alone
    }
}

TEST_F(Replies, AddressesAreStoredAsTextExceptUnspecifiedAndZeroPrefixedOnes)
{
    struct Case {
        const char *address;
        bool stored;
    };
    constexpr Case CASES[] = {
        {"0.0.0.0", false}, {"192.0.2.1", true},         {"::", false},
        {"::1", false},     {"::ffff:192.0.2.1", false}, // all of 0000::/8 is skipped
        {"fe80::1", true},  {"fd00::1", true},           {"2001:db8::a:1", true},
    };
    DNSServiceRef query = resolved("Printer", "printer.local.");
    ASSERT_NE(query, nullptr);
    std::vector<std::string> ipv4, ipv6;
    for (const Case &c : CASES) {
        SCOPED_TRACE(c.address);
        const sockaddr_storage address = dnssd_fake_address(c.address);
        address_reply(query, ADD | MORE, "printer.local.", address);
        if (c.stored)
            (address.ss_family == AF_INET ? ipv4 : ipv6).push_back(c.address);
        const DeviceSnapshot snapshot = snapshot_device(device("printer.local."));
        EXPECT_EQ(snapshot.ipv4, ipv4);
        EXPECT_EQ(snapshot.ipv6, ipv6);
    }
    EXPECT_TRUE(dnssd_fake_is_live(query)); // every reply had more coming
}

TEST_F(Replies, AddressRepliesThatStoreNothingStillEndTheirQueryAsTheFlagsSay)
{
    struct Case {
        const char *name;
        DNSServiceFlags flags;
        DNSServiceErrorType error;
        const char *hostname;
        sockaddr_storage address;
        GLogLevelFlags level;
        const char *log;
        bool query_ends;
    };
    const Case cases[] = {
        {"removal event", 0, 0, "printer.local.", dnssd_fake_address("192.0.2.9"), G_LOG_LEVEL_WARNING, nullptr, true},
        {"removal event with more coming", MORE, 0, "printer.local.", dnssd_fake_address("192.0.2.9"),
         G_LOG_LEVEL_WARNING, nullptr, false},
        {"unknown family", ADD, 0, "printer.local.", dnssd_fake_address_of_family(AF_UNIX), G_LOG_LEVEL_WARNING,
         "Unknown address family 1 in address response.", true},
        {"host without a record", ADD, 0, "ghost.local.", dnssd_fake_address("192.0.2.9"), G_LOG_LEVEL_INFO,
         "Got an address for ghost.local., which has no device record", true},
        {"error with more coming", ADD | MORE, kDNSServiceErr_Timeout, "printer.local.",
         dnssd_fake_address("192.0.2.9"), G_LOG_LEVEL_WARNING, "Error during get address reply! err: -65568", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        captured_logs().clear();
        DNSServiceRef query = resolved(c.name, "printer.local.");
        ASSERT_NE(query, nullptr);
        address_reply(query, c.flags, c.hostname, c.address, c.error);
        EXPECT_EQ(!dnssd_fake_is_live(query), c.query_ends);
        if (c.log != nullptr) {
            EXPECT_EQ(count_logged(c.level, c.log), 1);
        }
        const DeviceSnapshot snapshot = snapshot_device(device("printer.local."));
        EXPECT_TRUE(snapshot.ipv4.empty());
        EXPECT_TRUE(snapshot.ipv6.empty());
        EXPECT_EQ(g_hash_table_size(run_->devices), 1u);
        if (!c.query_ends)
            dns_sd_request_remove(run_, query);
    }
    EXPECT_EQ(done_.calls, 0);
}

TEST_F(Replies, LastQueryAfterTheWindowCompletesAtOnceAndTheGraceTimerGoes)
{
    DNSServiceRef query = resolved("Printer", "printer.local.");
    ASSERT_NE(query, nullptr);
    close_browse_window();
    const guint grace = run_->resolve_timeout_source_id;
    ASSERT_NE(grace, 0u);
    address_reply(query, ADD, "printer.local.", dnssd_fake_address("192.0.2.1"));
    ASSERT_EQ(done_.calls, 1);
    EXPECT_TRUE(done_.success);
    EXPECT_EQ(done_.live_refs_at_call, 0u);
    EXPECT_EQ(g_main_context_find_source_by_id(nullptr, grace), nullptr);
    EXPECT_EQ(done_.devices.at("printer.local.").ipv4, std::vector<std::string>{"192.0.2.1"});
}

TEST_F(Replies, AnErrorOnTheLastQueryAfterTheWindowCompletesWithWhatWasFound)
{
    DNSServiceRef query = resolved("Printer", "printer.local.");
    ASSERT_NE(query, nullptr);
    close_browse_window();
    address_reply(query, MORE, "printer.local.", dnssd_fake_address("192.0.2.1"), kDNSServiceErr_Unknown);
    ASSERT_EQ(done_.calls, 1);
    EXPECT_TRUE(done_.success);
    EXPECT_EQ(done_.devices.size(), 1u);
    EXPECT_EQ(done_.devices.at("printer.local.").services.size(), 1u);
}

TEST_F(Replies, RemovalEventsStartNothing)
{
    dnssd_fake_queue_browse(browse_, 0, loopback_index(), 0, "Gone", "_ipp._tcp.", "local.");
    EXPECT_TRUE(spin_until([&] { return dnssd_fake_queued(browse_) == 0; }, 5000));
    EXPECT_TRUE(dnssd_fake_calls_of(Kind::RESOLVE).empty());
    EXPECT_TRUE(dnssd_fake_is_live(browse_));
}

// Requests that only fill the pending table: no watch, no channel, no reference.
void fill_pending(MdnsSdDiscoverData *run, guint count)
{
    static char keys[1000];
    for (guint i = 0; i < count; i++)
        g_hash_table_insert(run->pending_requests, &keys[i], g_slice_new0(DnsSdRequest));
}

class TwoBrowses : public OneBrowse
{
  protected:
    std::vector<std::string> services() const override { return {"_ipp._tcp", "_http._tcp"}; }
};

TEST_F(TwoBrowses, RequestLimitEndsTheBrowseWindowAtAThousandPendingRequests)
{
    struct Case {
        guint pending;
        DNSServiceFlags flags;
        bool limit;
    };
    constexpr Case CASES[] = {
        {999, ADD, false},
        {1000, ADD, true},
        {1000, 0, true}, // a removal event reaches the limit too
        {1001, ADD, true},
    };
    for (const Case &c : CASES) {
        SCOPED_TRACE(std::to_string(c.pending) + (c.flags == 0 ? " removal" : ""));
        restart();
        fill_pending(run_, c.pending);
        dnssd_fake_queue_browse(browse_, c.flags, loopback_index(), 0, "Printer", "_ipp._tcp.", "local.");
        EXPECT_TRUE(spin_until([&] { return dnssd_fake_queued(browse_) == 0; }, 5000));
        EXPECT_EQ(count_logged(G_LOG_LEVEL_WARNING,
                               "Stopped processing discovery results since the mdnsd request limit has been reached"),
                  c.limit ? 1 : 0);
        EXPECT_EQ(dnssd_fake_calls_of(Kind::RESOLVE).size(), c.limit ? 0u : 1u);
        EXPECT_EQ(run_->browse_timeout_source_id == 0, c.limit);
        EXPECT_EQ(run_->resolve_timeout_source_id != 0, c.limit); // the run lives on into its grace
        for (DNSServiceRef browse : browses_)
            EXPECT_EQ(dnssd_fake_is_live(browse), !c.limit);
        EXPECT_EQ(done_.calls, 0);
        EXPECT_EQ(count_logged(LOG_LEVEL_FAILURE, "Got activity on unknown DNS SD request: " + format_pointer(browse_)),
                  0);
    }
}

TEST_F(TwoBrowses, BrowseErrorRemovesOnlyThatBrowse)
{
    dnssd_fake_queue_browse(browses_[0], 0, loopback_index(), kDNSServiceErr_Unknown, nullptr, nullptr, nullptr);
    EXPECT_TRUE(spin_until([&] { return !dnssd_fake_is_live(browses_[0]); }, 5000));
    EXPECT_EQ(count_logged(G_LOG_LEVEL_WARNING, "Got error from mdnsd! err: -65537"), 1);
    EXPECT_TRUE(dnssd_fake_is_live(browses_[1]));
    EXPECT_NE(run_->browse_timeout_source_id, 0u);
    EXPECT_NE(announce("Printer", browses_[1]), nullptr); // the other browse goes on
}

// The responder has stopped: every browse goes, pending requests and both timers stay, and the reporting request
// is removed only as its own reply's rules say.
TEST_F(TwoBrowses, ServiceNotRunningClosesEveryBrowseAndNothingElse)
{
    struct Case {
        const char *name;
        Kind kind;
        DNSServiceFlags flags;
        bool reporter_stays;
    };
    constexpr Case CASES[] = {
        {"browse reply", Kind::BROWSE, 0, false},
        {"resolve reply with more coming", Kind::RESOLVE, MORE, true},
        {"resolve reply", Kind::RESOLVE, 0, false},
        {"address reply with more coming", Kind::GET_ADDR_INFO, MORE, false},
    };
    for (const Case &c : CASES) {
        SCOPED_TRACE(c.name);
        restart();
        DNSServiceRef bystander = announce("Bystander");
        ASSERT_NE(bystander, nullptr);
        DNSServiceRef reporter = browse_;
        const char *warning = "Got error from mdnsd! err: -65563";
        if (c.kind == Kind::RESOLVE) {
            reporter = announce("Reporter");
            dnssd_fake_queue_resolve(reporter, c.flags, loopback_index(), kDNSServiceErr_ServiceNotRunning, nullptr,
                                     nullptr, 0, "");
            warning = "Error during service resolve! err: -65563";
        } else if (c.kind == Kind::GET_ADDR_INFO) {
            reporter = resolved("Reporter", "reporter.local.");
            dnssd_fake_queue_address(reporter, c.flags, loopback_index(), kDNSServiceErr_ServiceNotRunning, nullptr,
                                     dnssd_fake_address("0.0.0.0"));
            warning = "Error during get address reply! err: -65563";
        } else {
            dnssd_fake_queue_browse(reporter, c.flags, loopback_index(), kDNSServiceErr_ServiceNotRunning, nullptr,
                                    nullptr, nullptr);
        }
        ASSERT_NE(reporter, nullptr);
        EXPECT_TRUE(spin_until([&] { return dnssd_fake_queued(reporter) == 0; }, 5000));
        EXPECT_EQ(count_logged(G_LOG_LEVEL_WARNING, warning), 1);
        EXPECT_EQ(count_logged(G_LOG_LEVEL_INFO, "dns ds has stopped. Closing all ongoing requests"), 1);
        for (DNSServiceRef browse : browses_)
            EXPECT_FALSE(dnssd_fake_is_live(browse));
        EXPECT_EQ(run_->browse_requests, nullptr);
        EXPECT_TRUE(dnssd_fake_is_live(bystander));
        EXPECT_EQ(dnssd_fake_is_live(reporter), c.reporter_stays);
        EXPECT_NE(run_->browse_timeout_source_id, 0u);
        EXPECT_EQ(done_.calls, 0);
        EXPECT_EQ(
            count_logged(LOG_LEVEL_FAILURE, "Got activity on unknown DNS SD request: " + format_pointer(reporter)), 0);
    }
}

} // namespace
