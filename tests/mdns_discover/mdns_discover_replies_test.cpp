// What the replies make of a run: resolves from browse replies (with the request limit), devices and services from
// resolve replies (leaving out the own host), addresses from address replies, and the early completion; and the
// full-name split and TXT rendering they use.
#include "engine_fixture.h"
#include "txt_wire.h"

#include <functional>

namespace
{

using Kind = DnssdFakeKind;

// A browse or address reply without ADD is a removal event. A resolve or address query ends with
// its first reply that lacks MORE.
constexpr DNSServiceFlags ADD = kDNSServiceFlagsAdd, MORE = kDNSServiceFlagsMoreComing;

// The first unescaped dot ends the instance label, and the next two labels joined by a dot are the
// service type. The dot after the type is required as well: "Printer._ipp._tcp." has three dots
// and is split, "Printer._ipp._tcp" has two and fails.
TEST(FullNameSplit, DecodesTheInstanceLabelAndTakesTheNextTwoLabels)
{
    struct Case {
        const char *full_name, *friendly, *service_type; // friendly nullptr: must fail
    };
    // Escapes are a backslash and three decimal digits. In the second row 195 is 0xc3 and 169 is
    // 0xa9, the two UTF-8 bytes of one accented letter.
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
        // Both outputs start as null, and a failing row expects them to be null afterwards:
        // EXPECT_STREQ takes two null pointers as equal but a null pointer and an empty string as
        // different. g_free accepts null, so the clean-up needs no case of its own.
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

// The input starts at a backslash; the decoded bytes are appended to the output, and the result
// says how many input characters were used, so that the caller can go on behind them. "\032rest"
// gives a space and uses 4, leaving "rest".
TEST(FullNameSplit, DecodesOneEscapeAtATime)
{
    struct Case {
        std::string_view escape;
        std::string decoded;
        size_t used;
    };
    // Without three digits just the one character after the backslash is taken: "\12a" gives "1"
    // and uses 2, so "2a" is left as plain text. "\256" is 256 % 256 = 0, which adds nothing but
    // still uses its 4 characters. A lone backslash stands for itself and uses 1.
    const Case cases[] = {
        {"\\032rest", " ", 4}, {"\\000", "", 4}, {"\\256", "", 4},     {"\\999", "\xe7", 4}, // 999 % 256 = 231
        {"\\12a", "1", 2},     {"\\.", ".", 2},  {"\\\\032", "\\", 2}, {"\\", "\\", 1},      {"\\\xff", "\xff", 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.escape));
        // Starts with a character in it, so that the comparison also shows that the function
        // appends and does not overwrite.
        std::string out = "x";
        EXPECT_EQ(convert_escaped(c.escape, &out), c.used);
        EXPECT_EQ(out, "x" + c.decoded);
    }
}

// A record is a row of items, each behind a byte with its length. A record of length zero gives
// null, while one that is there but holds nothing usable gives an empty string, and callers can
// tell the two apart.
TEST(TxtRecordRendering, JoinsItemsAndMarksAbsentValuesByTheKeyAlone)
{
    struct Case {
        const char *name;
        std::string record;
        const char *text; // nullptr: no text at all
    };
    using namespace std::string_literals;
    // In the third row the length byte claims five bytes where two follow, so there is no valid
    // item. The fourth row shows that a broken tail costs the good item before it too. The
    // literals are split behind the length byte because a hex escape takes in the hex digits that
    // follow it, and "a" and "b" are such digits.
    const Case cases[] = {
        {"zero length", "", nullptr},
        {"the usual empty record: one empty item", txt_of({""}), ""},
        {"count 0: an item runs past the end",
         "\x05"
         "ab"s,
         ""},
        {"malformed after a good item",
         txt_of({"a=b"}) + "\x09"
                           "x",
         ""},
        {"one attribute", txt_of({"rp=ipp1"}), "rp=ipp1"},
        {"two attributes", txt_of({"a=1", "b=2"}), "a=1;b=2"},
        {"an attribute without =", txt_of({"flag", "x=1"}), "flag;x=1"},
        {"an empty value", txt_of({"key=", "flag"}), "key=;flag"},
        {"an empty attribute among others", txt_of({"a=1", "", "b=2"}), "a=1;;b=2"},
        {"a zero byte ends the value", txt_of({"k=a\0b"s}), "k=a"},
        {"separators in a value are not escaped", txt_of({"a=b;c=d"}), "a=b;c=d"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The length is passed along and not found by a terminator, since a record may contain
        // zero bytes, as the row with "k=a" and a zero byte does.
        g_autofree char *text = txt_record_to_string(static_cast<uint16_t>(c.record.size()),
                                                     reinterpret_cast<const unsigned char *>(c.record.data()));
        EXPECT_STREQ(text, c.text);
    }
}

class Replies : public OneBrowse
{
};

// Takes one printer down the whole path: announcement, resolve, address query, two addresses, end
// of the browse window, answer. At both starts the arguments are compared with the reply that
// caused them, so a name that is decoded too early or an interface that is lost on the way shows
// up at once.
TEST_F(Replies, ResolvedInstanceBecomesADeviceWithItsServiceAndAddresses)
{
    DNSServiceRef resolve = announce("My\\032Printer");
    ASSERT_NE(resolve, nullptr);
    const DnssdFakeCall resolve_call = dnssd_fake_calls_of(Kind::RESOLVE).at(0);
    EXPECT_EQ(resolve_call.flags, 0u);
    EXPECT_EQ(resolve_call.interface_index, loopback_index());
    // The escaped form goes on to the resolve as it was announced; decoding is for the friendly
    // name in the answer.
    EXPECT_EQ(resolve_call.name, "My\\032Printer");
    EXPECT_EQ(resolve_call.regtype, "_ipp._tcp.");
    EXPECT_EQ(resolve_call.domain, "local.");
    EXPECT_EQ(resolve_call.context, run_);
    EXPECT_TRUE(resolve_call.ref_was_null_on_entry);

    // The length byte 0x0a is 10, the size of "rp=printer".
    DNSServiceRef query = resolve_reply(resolve, 0, "My\\032Printer._ipp._tcp.local.", "printer1.local.", 631,
                                        "\x0a"
                                        "rp=printer");
    ASSERT_NE(query, nullptr);
    const DnssdFakeCall query_call = dnssd_fake_calls_of(Kind::GET_ADDR_INFO).at(0);
    EXPECT_EQ(query_call.flags, 0u);
    EXPECT_EQ(query_call.interface_index, loopback_index());
    // One query asks for both address families, so the IPv4 and the IPv6 reply below arrive on the
    // same ref.
    EXPECT_EQ(query_call.protocol, DNSServiceProtocol(kDNSServiceProtocol_IPv4 | kDNSServiceProtocol_IPv6));
    EXPECT_EQ(query_call.name, "printer1.local.");
    EXPECT_TRUE(query_call.ref_was_null_on_entry);
    EXPECT_EQ(dnssd_fake_deallocations(resolve), 1); // its only reply had no more-coming flag

    // MORE keeps the query open for the second address. The second reply has no MORE and ends it,
    // which accounts for the single deallocation.
    address_reply(query, ADD | MORE, "printer1.local.", dnssd_fake_address("192.0.2.1"));
    address_reply(query, ADD, "printer1.local.", dnssd_fake_address("fe80::1"));
    EXPECT_EQ(dnssd_fake_deallocations(query), 1);
    EXPECT_EQ(done_.calls, 0); // nothing pending, but the browse window is still open

    close_browse_window(); // nothing pending: completes at once
    ASSERT_EQ(done_.calls, 1);
    EXPECT_TRUE(done_.success);
    EXPECT_EQ(count_logged(G_LOG_LEVEL_INFO, "Discovered 1 devices"), 1);
    ASSERT_EQ(done_.devices.size(), 1u);
    // The answer is keyed by host target, not by instance name, so that several instances can
    // share a device.
    const DeviceSnapshot &device = done_.devices.at("printer1.local.");
    EXPECT_EQ(device.friendly_name, "My Printer");
    EXPECT_EQ(device.host_name, "printer1.local.");
    EXPECT_EQ(device.interface_name, "lo");
    EXPECT_EQ(device.ipv4, std::vector<std::string>{"192.0.2.1"});
    EXPECT_EQ(device.ipv6, std::vector<std::string>{"fe80::1"});
    EXPECT_EQ(device.services, (std::vector<ServiceSnapshot>{{"_ipp._tcp", 631, "rp=printer"}}));
}

TEST_F(Replies, MoreComingKeepsTheResolveAndALaterReplyUpdatesItsService)
{
    DNSServiceRef resolve = announce("Printer");
    ASSERT_NE(resolve, nullptr);
    EXPECT_NE(resolve_reply(resolve, MORE, "Printer._ipp._tcp.local.", "printer.local.", 631, ""), nullptr);
    EXPECT_EQ(resolve_reply(resolve, MORE, "Printer._ipp._tcp.local.", "printer.local.", 80,
                            "\x03"
                            "a=1"),
              nullptr);
    EXPECT_TRUE(dnssd_fake_is_live(resolve));
    EXPECT_TRUE(dns_sd_request_is_active(run_, resolve));
    EXPECT_EQ(resolve_reply(resolve, 0, "Printer._ipp._tcp.local.", "printer.local.", 443, ""), nullptr);
    EXPECT_EQ(dnssd_fake_deallocations(resolve), 1);
    EXPECT_EQ(dnssd_fake_calls_of(Kind::GET_ADDR_INFO).size(), 1u);
    EXPECT_EQ(g_hash_table_size(run_->pending_requests), 1u); // the one address query
    const DiscoveredDevice *record = device("printer.local.");
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(snapshot_device(record).services, (std::vector<ServiceSnapshot>{{"_ipp._tcp", 443, std::nullopt}}));
}

TEST(OwnHost, IsTheResponderByItsCurrentNameElseTheSystemHostName)
{
    struct Case {
        const char *hosttarget, *responder, *hostname;
        bool own;
    };
    constexpr Case CASES[] = {
        // The responder's name, once known, is the one that counts: after a conflict it has renamed itself.
        {"device-2.local.", "device-2.local", "device", true},
        {"device-2.local", "device-2.local.", "device", true},     // one trailing dot on either side aside
        {"DEVICE-2.Local.", "device-2.local", "device", true},     // mDNS names are ASCII case-insensitive
        {"device-2.local.lan.", "device-2.local", "device", true}, // the text before the last ".local."
        {"device-2", "device-2.local", "device", true},
        {"device.local.", "device-2.local", "device", false}, // the host that took the name is another
        {"device.local.local.", "device.local", "device", false},
        {"device-2.lan..", "device-2.lan", nullptr, false}, // only one trailing dot goes
        {"other.local.", "device.local", "device", false},
        // Without it, the system host name, the same way.
        {"device.local.", nullptr, "device", true},
        {"DEVICE.local.", nullptr, "device", true},
        {"MyHost.local.", nullptr, "myhost", true},
        {"device", nullptr, "device", true},
        {"device.local.local.", nullptr, "device", false},
        {"device-2.local.", nullptr, "device", false},
        {"device.lan.", nullptr, "device", false},
        {"device.local.", nullptr, nullptr, false},
        {"", nullptr, "device", false},
    };
    for (const Case &c : CASES) {
        SCOPED_TRACE(std::string(c.hosttarget) + " / " + (c.responder ? c.responder : "(none)") + " / " +
                     (c.hostname ? c.hostname : "(none)"));
        EXPECT_EQ(host_is_own(c.hosttarget, c.responder, c.hostname), c.own);
    }
}

TEST_F(Replies, OwnHostIsLeftOutByTheNameBeforeItsLastLocalSuffix)
{
    struct Case {
        const char *hosttarget;
        bool own;
    };
    constexpr Case CASES[] = {
        {"myhost.local.", true},        {"myhost", true},       {"MyHost.local.", true}, // names are case-insensitive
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

// The responder's name is read as each reply is processed: a rename during the run moves the own host with it.
TEST_F(Replies, OwnHostFollowsTheResponderNameAsEachReplyComes)
{
    dnssd_fake_set_responder_host_name("myhost-2.local");
    EXPECT_EQ(resolved("A", "myhost-2.local."), nullptr);
    EXPECT_NE(resolved("B", "myhost.local."), nullptr); // the host that took the system host name
    dnssd_fake_set_responder_host_name("myhost-3.local");
    EXPECT_NE(resolved("C", "myhost-2.local."), nullptr);
    EXPECT_EQ(resolved("D", "myhost-3.local."), nullptr);
    EXPECT_EQ(device("myhost-3.local."), nullptr);
    EXPECT_NE(device("myhost-2.local."), nullptr);
}

// Each reply lacks something a device needs or reports an error. The resolve has to leave the
// pending table all the same, because an entry that stayed would hold up the completion until the
// grace timer ends it.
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
    // The index 999999 is meant to belong to no interface, so that looking up its name fails and
    // the system's error text ends the message. The last row has MORE set and still ends: an error
    // outweighs the flag.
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
        // Cleared before the announcement, so that the row without a log text can demand that
        // nothing at all was logged.
        captured_logs().clear();
        DNSServiceRef resolve = announce(c.name);
        ASSERT_NE(resolve, nullptr);
        const uint32_t index = c.interface_index != 0 ? c.interface_index : loopback_index();
        // Queued directly because resolve_reply would put in the loopback's index, and one row
        // needs another.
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
    // Four replies were dropped, but a failed resolve has no effect on the browse that announced
    // it.
    EXPECT_TRUE(dnssd_fake_is_live(browse_));
}

// A target of the root "." (or "", as a library may pass it) says that the service is not available: no device,
// no address query, nothing logged, and the resolve ends as its flags say.
TEST_F(Replies, RootOrEmptyHostTargetIsNoHost)
{
    for (const char *target : {".", ""}) {
        SCOPED_TRACE(std::string("target \"") + target + "\"");
        restart();
        DNSServiceRef resolve = announce("Withdrawn");
        ASSERT_NE(resolve, nullptr);
        // Counted after the announcement, so that a difference can come from the resolve reply
        // alone.
        const size_t logged = captured_logs().size();
        EXPECT_EQ(resolve_reply(resolve, 0, "Withdrawn._ipp._tcp.local.", target), nullptr);
        EXPECT_FALSE(dnssd_fake_is_live(resolve));
        EXPECT_EQ(g_hash_table_size(run_->devices), 0u);
        EXPECT_EQ(captured_logs().size(), logged);
    }
}

// After the browse window, the last pending request leaving completes the run at once, however it leaves: what the
// run holds is then its whole answer, and the grace timer goes.
TEST_F(Replies, ALastRequestLeavingAfterTheWindowCompletesTheRunAtOnce)
{
    // `leave` makes the one pending resolve go in the row's own way. The expected count is 0
    // except where the address query cannot start: the device is recorded before its query, so it
    // is in the answer without addresses.
    struct Case {
        const char *name;
        std::function<void(DNSServiceRef resolve)> leave;
        size_t devices; // in the answer
    };
    const Case cases[] = {
        {"own host", [this](DNSServiceRef r) { resolve_reply(r, 0, "Printer._ipp._tcp.local.", "myhost.local."); }, 0},
        {"no host target", [this](DNSServiceRef r) { resolve_reply(r, 0, "Printer._ipp._tcp.local.", "."); }, 0},
        {"unsplittable name", [this](DNSServiceRef r) { resolve_reply(r, 0, "NoDots", "printer.local."); }, 0},
        {"resolve error",
         [this](DNSServiceRef r) { resolve_reply(r, 0, nullptr, nullptr, 0, "", kDNSServiceErr_NoSuchRecord); }, 0},
        {"no interface name",
         [](DNSServiceRef r) {
             // Goes to the double directly, since resolve_reply names the loopback interface,
             // which exists.
             dnssd_fake_queue_resolve(r, 0, 999999, 0, "Printer._ipp._tcp.local.", "printer.local.", 631, "");
         },
         0},
        {"hang-up", [](DNSServiceRef r) { dnssd_fake_hang_up(r); }, 0},
        {"address query that cannot start",
         [this](DNSServiceRef r) {
             // Has to be set before the reply is delivered, because the engine starts the address
             // query while it handles that reply.
             dnssd_fake_fail_next_start(Kind::GET_ADDR_INFO, kDNSServiceErr_NoMemory);
             resolve_reply(r, 0, "Printer._ipp._tcp.local.", "printer.local.");
         },
         1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        DNSServiceRef resolve = announce("Printer");
        ASSERT_NE(resolve, nullptr);
        close_browse_window();
        // Kept in a local, since run_ must not be read once the run has completed. That it is not
        // 0 shows that closing the window with a resolve pending started the grace and did not
        // complete the run.
        const guint grace = run_->resolve_timeout_source_id;
        ASSERT_NE(grace, 0u);
        c.leave(resolve);
        // Some rows have just queued their event and not yet run the loop, so the completion may
        // still lie ahead here.
        EXPECT_TRUE(spin_until([&] { return done_.calls != 0; }, 5000));
        EXPECT_EQ(done_.calls, 1);
        EXPECT_TRUE(done_.success);
        EXPECT_EQ(done_.devices.size(), c.devices);
        EXPECT_EQ(done_.live_refs_at_call, 0u);
        // A grace timer left behind would fire into a finished run.
        EXPECT_EQ(g_main_context_find_source_by_id(nullptr, grace), nullptr);
    }
}

TEST_F(Replies, InstancesOnOneHostShareOneDeviceAndEachQueryAddsItsAddresses)
{
    DNSServiceRef first = resolved("First", "shared.local.");
    DNSServiceRef second = resolved("Second", "shared.local.");
    DNSServiceRef again = resolved("First", "shared.local."); // announced twice: resolved twice, listed once
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(again, nullptr);
    for (DNSServiceRef query : {first, second})
        address_reply(query, ADD, "shared.local.", dnssd_fake_address("192.0.2.7"));
    const DiscoveredDevice *record = device("shared.local.");
    ASSERT_NE(record, nullptr);
    const DeviceSnapshot snapshot = snapshot_device(record);
    EXPECT_EQ(snapshot.friendly_name, "First");
    EXPECT_EQ(snapshot.services.size(), 2u);
    EXPECT_EQ(snapshot.ipv4, (std::vector<std::string>{"192.0.2.7", "192.0.2.7"})); // once per service listed
    EXPECT_EQ(g_hash_table_size(run_->devices), 1u);
}

// Browses for two types that differ only in letter case, which the responder browses alike.
class SameInstance : public OneBrowse
{
  protected:
    std::vector<std::string> services() const override { return {"_ipp._tcp", "_IPP._tcp"}; }
};

// An instance resolved again (re-announced after a goodbye, or seen through a type of other letter case) stays one
// service with the later values, and its host's addresses come from its first address query alone.
TEST_F(SameInstance, ALaterResolveOfTheSameFullNameUpdatesItsServiceInPlace)
{
    struct Case {
        const char *name, *first, *later, *later_type;
        bool later_on_second_browse;
    };
    constexpr Case CASES[] = {
        {"re-announced", "Printer._ipp._tcp.local.", "Printer._ipp._tcp.local.", "_ipp._tcp", false},
        {"other letter case", "My\\032Printer._ipp._tcp.local.", "MY\\032printer._IPP._TCP.LOCAL.", "_IPP._TCP", false},
        {"the type browsed in capitals", "Printer._ipp._tcp.local.", "Printer._IPP._tcp.local.", "_IPP._tcp", true},
    };
    for (const Case &c : CASES) {
        SCOPED_TRACE(c.name);
        restart();
        DNSServiceRef query = resolve_reply(announce("Printer"), 0, c.first, "printer.local.", 631,
                                            "\x05"
                                            "old=1");
        ASSERT_NE(query, nullptr);
        DNSServiceRef later = announce("Printer", c.later_on_second_browse ? browses_.at(1) : browse_);
        ASSERT_NE(later, nullptr);
        EXPECT_EQ(resolve_reply(later, 0, c.later, "printer.local.", 8631,
                                "\x05"
                                "new=2"),
                  nullptr); // no second address query
        EXPECT_EQ(dnssd_fake_calls_of(Kind::GET_ADDR_INFO).size(), 1u);
        address_reply(query, ADD | MORE, "printer.local.", dnssd_fake_address("192.0.2.9"));
        address_reply(query, ADD, "printer.local.", dnssd_fake_address("fe80::9"));
        const DiscoveredDevice *record = device("printer.local.");
        ASSERT_NE(record, nullptr);
        const DeviceSnapshot snapshot = snapshot_device(record);
        EXPECT_EQ(snapshot.services, (std::vector<ServiceSnapshot>{{c.later_type, 8631, "new=2"}}));
        EXPECT_STREQ(static_cast<const DiscoveredService *>(record->services->data)->full_name, c.later);
        EXPECT_EQ(snapshot.ipv4, std::vector<std::string>{"192.0.2.9"});
        EXPECT_EQ(snapshot.ipv6, std::vector<std::string>{"fe80::9"});
    }
    // Another instance on that host, and the same instance name on another host, are services of their own.
    EXPECT_NE(resolved("Scanner", "printer.local."), nullptr);
    EXPECT_NE(resolved("Printer", "other.local."), nullptr);
    EXPECT_EQ(snapshot_device(device("printer.local.")).services.size(), 2u);
    EXPECT_EQ(snapshot_device(device("other.local.")).services.size(), 1u);
}

TEST_F(Replies, StartsThatFailReleaseWhatTheyLeftAndKeepTheRecords)
{
    // A start can fail in three ways: with an error and no ref, with an error and a ref left
    // behind, or with success but no usable socket descriptor. The two kinds of request go through
    // the same three.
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
        // The row number goes into the names, so that each expected message matches its own row:
        // rows 1 to 3 announce R1 to R3, and rows 4 to 6 resolve to q4.local. to q6.local.
        const std::string instance = (c.kind == Kind::RESOLVE ? "R" : "Q") + std::to_string(row);
        const std::string host = "q" + std::to_string(row) + ".local.";
        DNSServiceRef resolve = nullptr;
        // For a query row the resolve is started before the failure is set up. The missing
        // descriptor is not tied to a kind of request, so set up earlier it could hit the resolve
        // instead.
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
        // The failed start is the last call on record, since nothing is started after it.
        const DnssdFakeCall failed = dnssd_fake_calls().back();
        EXPECT_EQ(failed.kind, c.kind);
        EXPECT_TRUE(failed.ref_was_null_on_entry);
        // The ref is null if the start left none. One that was left has to be released by the
        // engine in spite of the error, and exactly once.
        if (failed.ref != nullptr) {
            EXPECT_EQ(dnssd_fake_deallocations(failed.ref), 1);
        }
        EXPECT_EQ(count_logged(G_LOG_LEVEL_WARNING, c.log), 1);
        EXPECT_EQ(g_hash_table_size(run_->pending_requests), 0u);
        EXPECT_EQ(dnssd_fake_live_count(), 1u); // the browse alone
    }
}

// The replies go to a single query, so the expected lists grow from row to row and are compared
// whole each time. A skipped address has to leave both lists as they were.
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
        // The row's own spelling is the expected text, so an address to be stored must be written
        // here in the form in which the engine prints it.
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
        if (!c.query_ends) {
            EXPECT_TRUE(dns_sd_request_remove(run_, query)); // the window is open: the run lives on
        }
    }
    EXPECT_EQ(done_.calls, 0);
}

// The answer to the last query completes the run while the reply is being handled, so the record
// can be read right after address_reply, without waiting for the timer.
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

// The error ends the query, MORE or not, and counts against that query alone: the run succeeds,
// and the device and service from the earlier resolve are in the answer.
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
    // Queued directly, because announce() sets the ADD flag.
    dnssd_fake_queue_browse(browse_, 0, loopback_index(), 0, "Gone", "_ipp._tcp.", "local.");
    EXPECT_TRUE(spin_until([&] { return dnssd_fake_queued(browse_) == 0; }, 5000));
    EXPECT_TRUE(dnssd_fake_calls_of(Kind::RESOLVE).empty());
    EXPECT_TRUE(dnssd_fake_is_live(browse_));
}

// Requests that only fill the pending table: no watch, no channel, no reference.
void fill_pending(MdnsSdDiscoverData *run, guint count)
{
    // An address serves as the key in place of a ref. These entries get no reply and have no
    // socket, so they keep their places until the run ends. A second call for the same run would
    // insert the same keys again and take no further places.
    static char keys[1000];
    for (guint i = 0; i < count; i++)
        g_hash_table_insert(run->pending_requests, &keys[i], g_slice_new0(DnsSdRequest));
}

// The two service types give the run two browses. The names are made public because a lambda in a
// test body belongs to a derived class, and C++ lets that class reach protected members through
// its own type but not through a TwoBrowses reference.
class TwoBrowses : public OneBrowse
{
  public: // for the cases' callbacks
    std::vector<std::string> services() const override { return {"_ipp._tcp", "_http._tcp"}; }
    using OneBrowse::announce;
    using OneBrowse::browse_;
    using OneBrowse::resolved;
    // An address query and a resolve already in flight, set for each row, through which a row can
    // report even when no new instance can be announced.
    DNSServiceRef query_ = nullptr, reporter_ = nullptr;
};

constexpr const char *LIMIT_WARNING =
    "Stopped processing discovery results since the mdnsd request limit has been reached";
// REQUEST_LIMIT is about requests pending at the same time, INSTANCE_BOUND about instances taken
// in over the whole run. Both restate limits of the engine, so a change there has to be repeated
// here.
constexpr guint REQUEST_LIMIT = 1000, INSTANCE_BOUND = 10000;

// At the request limit an announced instance waits in the run's queue; nothing ends the browse window.
TEST_F(TwoBrowses, RequestLimitQueuesAnnouncedInstancesInsteadOfEndingTheWindow)
{
    struct Case {
        guint pending;
        DNSServiceFlags flags;
        bool resolved, queued;
    };
    // With 999 pending there is one place left and the instance is resolved at once. With 1000 it
    // is queued, and 1001 shows that the test is for "at least the limit" and not for equality.
    constexpr Case CASES[] = {
        {999, ADD, true, false},
        {1000, ADD, false, true},
        {1000, 0, false, false}, // a removal event neither queues nor ends anything
        {1001, ADD, false, true},
    };
    for (const Case &c : CASES) {
        SCOPED_TRACE(std::to_string(c.pending) + (c.flags == 0 ? " removal" : ""));
        restart();
        // The browses are not in the pending table, so this fill alone decides how many places are
        // taken.
        fill_pending(run_, c.pending);
        dnssd_fake_queue_browse(browse_, c.flags, loopback_index(), 0, "Printer", "_ipp._tcp.", "local.");
        EXPECT_TRUE(spin_until([&] { return dnssd_fake_queued(browse_) == 0; }, 5000));
        EXPECT_EQ(count_logged(G_LOG_LEVEL_WARNING, LIMIT_WARNING), 0);
        EXPECT_EQ(dnssd_fake_calls_of(Kind::RESOLVE).size(), c.resolved ? 1u : 0u);
        EXPECT_EQ(run_->queued_instances.length, c.queued ? 1u : 0u);
        EXPECT_NE(run_->browse_timeout_source_id, 0u);
        for (DNSServiceRef browse : browses_)
            EXPECT_TRUE(dnssd_fake_is_live(browse));
        EXPECT_EQ(done_.calls, 0);
    }
}

// Queued instances start oldest first, each as a request leaves by its reply, its error or its socket, as long as
// there is room; one whose start fails is skipped, and a removal event leaves its queued copy alone.
TEST_F(Replies, QueuedInstancesStartOldestFirstAsRequestsLeave)
{
    // 998 places are filled and First and Second take the last two, so the next three
    // announcements find 1000 pending and are queued.
    fill_pending(run_, REQUEST_LIMIT - 2);
    DNSServiceRef first = announce("First");
    DNSServiceRef second = announce("Second");
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    for (const char *name : {"Third", "Fourth", "Fifth"})
        EXPECT_EQ(announce(name), nullptr);
    dnssd_fake_queue_browse(browse_, 0, loopback_index(), 0, "Third", "_ipp._tcp.", "local.");
    EXPECT_TRUE(spin_until([&] { return dnssd_fake_queued(browse_) == 0; }, 5000));
    // The removal of Third was ignored: it neither took the queued copy out nor added an entry.
    EXPECT_EQ(run_->queued_instances.length, 3u);

    // A resolve that answers starts an address query before it leaves: still no room.
    DNSServiceRef query = resolve_reply(first, 0, "First._ipp._tcp.local.", "first.local.");
    ASSERT_NE(query, nullptr);
    // The address query is started in spite of the limit, which holds back new resolves. The count
    // goes from 1000 to 1001 with the query and back to 1000 when the resolve leaves.
    EXPECT_EQ(dnssd_fake_calls_of(Kind::RESOLVE).size(), 2u);
    // The query's answer makes room for one; its start fails and the next one is taken.
    dnssd_fake_fail_next_start(Kind::RESOLVE, kDNSServiceErr_Unknown);
    // Brings the count to 999. Third is tried first and fails, so the place is still free and
    // Fourth gets it.
    address_reply(query, ADD, "first.local.", dnssd_fake_address("192.0.2.1"));
    EXPECT_EQ(count_logged(G_LOG_LEVEL_WARNING, "Failed to resolve device: Third. err: -65537"), 1);
    std::vector<DnssdFakeCall> resolves = dnssd_fake_calls_of(Kind::RESOLVE);
    // First, Second, the failed Third and Fourth: a failed start is recorded too, so Fourth has
    // index 3. Its arguments are those of its announcement, which the queue therefore has to keep
    // in full, with type, domain and interface.
    ASSERT_EQ(resolves.size(), 4u);
    EXPECT_EQ(resolves[3].name, "Fourth");
    EXPECT_EQ(resolves[3].regtype, "_ipp._tcp.");
    EXPECT_EQ(resolves[3].domain, "local.");
    EXPECT_EQ(resolves[3].interface_index, loopback_index());
    EXPECT_EQ(resolves[3].context, run_);
    EXPECT_EQ(run_->queued_instances.length, 1u);

    // A request whose socket hangs up leaves as well.
    dnssd_fake_hang_up(second);
    // Waits for the ref to go, since a hang-up brings no reply whose delivery could be awaited.
    EXPECT_TRUE(spin_until([&] { return !dnssd_fake_is_live(second); }, 5000));
    resolves = dnssd_fake_calls_of(Kind::RESOLVE);
    ASSERT_EQ(resolves.size(), 5u);
    EXPECT_EQ(resolves[4].name, "Fifth");
    EXPECT_EQ(run_->queued_instances.length, 0u);
    EXPECT_EQ(count_logged(G_LOG_LEVEL_WARNING, LIMIT_WARNING), 0);
}

// An error ends its request once. Its removal makes room for a queued instance, and a library may give the new
// resolve the very reference of the request that failed: that reference is the queued instance's now, and stays.
TEST_F(Replies, AnErrorRemovesItsRequestOnceWhenTheLibraryReusesItsReference)
{
    struct Case {
        const char *failing;
        bool address_query; // else the resolve fails
    };
    constexpr Case CASES[] = {{"resolve", false}, {"address query", true}};
    for (const Case &c : CASES) {
        SCOPED_TRACE(c.failing);
        restart();
        fill_pending(run_, REQUEST_LIMIT - 1);
        DNSServiceRef failing = announce("First");
        ASSERT_NE(failing, nullptr);
        if (c.address_query) {
            failing = resolve_reply(failing, 0, "First._ipp._tcp.local.", "first.local.");
            ASSERT_NE(failing, nullptr);
        }
        EXPECT_EQ(announce("Queued"), nullptr);
        ASSERT_EQ(run_->queued_instances.length, 1u);
        dnssd_fake_reuse_deallocated_refs(true);
        if (c.address_query)
            dnssd_fake_queue_address(failing, 0, loopback_index(), kDNSServiceErr_NoSuchRecord, nullptr,
                                     dnssd_fake_address("0.0.0.0"));
        else
            dnssd_fake_queue_resolve(failing, 0, loopback_index(), kDNSServiceErr_NoSuchRecord, nullptr, nullptr, 0,
                                     "");
        ASSERT_TRUE(spin_until([&] { return dnssd_fake_queued(failing) == 0; }, 5000));
        dnssd_fake_reuse_deallocated_refs(false);
        const std::vector<DnssdFakeCall> resolves = dnssd_fake_calls_of(Kind::RESOLVE);
        ASSERT_EQ(resolves.back().name, "Queued");
        ASSERT_EQ(resolves.back().ref, failing); // the premise: the reference came back at once
        EXPECT_TRUE(dnssd_fake_is_live(failing));
        EXPECT_TRUE(dns_sd_request_is_active(run_, failing));
        EXPECT_EQ(g_hash_table_size(run_->pending_requests), size_t(REQUEST_LIMIT));
        EXPECT_EQ(run_->queued_instances.length, 0u);
        EXPECT_EQ(done_.calls, 0);
    }
}

// Every request of the run is real here, so the queue drains to the end: an instance queued at the limit is
// resolved during the grace and is in the answer, which waits for it.
TEST_F(Replies, InstanceQueuedAtTheLimitIsResolvedInTheGraceAndAnswered)
{
    std::vector<DNSServiceRef> resolves;
    // A thousand announcements are resolved at once and fill the table; "Late" is number 1001 and
    // has to wait.
    for (guint i = 0; i < REQUEST_LIMIT; i++)
        resolves.push_back(announce(("Printer " + std::to_string(i)).c_str()));
    ASSERT_EQ(dnssd_fake_calls_of(Kind::RESOLVE).size(), size_t(REQUEST_LIMIT));
    EXPECT_EQ(announce("Late"), nullptr);
    close_browse_window();
    // The thousand resolves are still pending, so closing the window starts the grace and does not
    // complete the run.
    ASSERT_EQ(done_.calls, 0);
    ASSERT_NE(run_->resolve_timeout_source_id, 0u);

    // The first error makes room for the queued instance.
    for (DNSServiceRef resolve : resolves)
        dnssd_fake_queue_resolve(resolve, 0, loopback_index(), kDNSServiceErr_NoSuchRecord, nullptr, nullptr, 0, "");
    EXPECT_TRUE(spin_until([&] { return dnssd_fake_calls_of(Kind::RESOLVE).size() == REQUEST_LIMIT + 1; }, 5000));
    DNSServiceRef late = dnssd_fake_calls_of(Kind::RESOLVE).back().ref;
    // The late resolve starts as soon as one error has made room, when other errors may still be
    // waiting for delivery. Once a single request is left, it is the late one.
    EXPECT_TRUE(spin_until([&] { return g_hash_table_size(run_->pending_requests) == 1; }, 5000));
    DNSServiceRef query = resolve_reply(late, 0, "Late._ipp._tcp.local.", "late.local.");
    ASSERT_NE(query, nullptr);
    // The resolve has left, but the query it started took its place in the table, so the run stays
    // open until the address arrives.
    EXPECT_EQ(done_.calls, 0);
    address_reply(query, ADD, "late.local.", dnssd_fake_address("192.0.2.7"));
    ASSERT_EQ(done_.calls, 1);
    EXPECT_TRUE(done_.success);
    ASSERT_EQ(done_.devices.count("late.local."), 1u);
    EXPECT_EQ(done_.devices.at("late.local.").ipv4, std::vector<std::string>{"192.0.2.7"});
}

// The run takes in at most INSTANCE_BOUND announced instances: the next one ends the browse window with the
// warning, once; what is queued still starts in the grace, and the run is not failed.
TEST_F(TwoBrowses, TheRunTakesInAtMostTenThousandInstances)
{
    fill_pending(run_, REQUEST_LIMIT);
    // Set by hand to 9998, which saves announcing thousands of instances. The two queued ones
    // bring it to 10000, and the next one is over the bound.
    run_->instances_taken = INSTANCE_BOUND - 2;
    EXPECT_EQ(announce("Queued 1"), nullptr);
    EXPECT_EQ(announce("Queued 2"), nullptr);
    EXPECT_EQ(count_logged(G_LOG_LEVEL_WARNING, LIMIT_WARNING), 0);
    EXPECT_EQ(run_->queued_instances.length, 2u);
    dnssd_fake_queue_browse(browses_[1], ADD, loopback_index(), 0, "Beyond", "_http._tcp.", "local.");
    // A second instance over the bound, sent right behind the first, is there to show that the
    // warning is not repeated.
    dnssd_fake_queue_browse(browses_[1], ADD, loopback_index(), 0, "Further", "_http._tcp.", "local.");
    // Waits for the ref and not for its queue to empty, because the browse goes away at "Beyond"
    // while "Further" may still be queued.
    EXPECT_TRUE(spin_until([&] { return !dnssd_fake_is_live(browses_[1]); }, 5000));
    EXPECT_EQ(count_logged(G_LOG_LEVEL_WARNING, LIMIT_WARNING), 1);
    for (DNSServiceRef browse : browses_)
        EXPECT_FALSE(dnssd_fake_is_live(browse));
    EXPECT_EQ(run_->browse_timeout_source_id, 0u);
    // The filled table keeps requests pending, so the end of the window leads to the grace, in
    // which the two queued instances still have their chance.
    EXPECT_NE(run_->resolve_timeout_source_id, 0u);
    EXPECT_EQ(run_->queued_instances.length, 2u);
    EXPECT_TRUE(dnssd_fake_calls_of(Kind::RESOLVE).empty());
    EXPECT_EQ(done_.calls, 0);
}

TEST_F(TwoBrowses, BrowseErrorRemovesOnlyThatBrowse)
{
    // An error reply has no name, type or domain, so the engine has to look at the error before it
    // touches the strings.
    dnssd_fake_queue_browse(browses_[0], 0, loopback_index(), kDNSServiceErr_Unknown, nullptr, nullptr, nullptr);
    EXPECT_TRUE(spin_until([&] { return !dnssd_fake_is_live(browses_[0]); }, 5000));
    EXPECT_EQ(count_logged(G_LOG_LEVEL_WARNING, "Got error from mdnsd! err: -65537"), 1);
    EXPECT_TRUE(dnssd_fake_is_live(browses_[1]));
    // The window's timer goes on as well, since one browse is still there to announce something.
    EXPECT_NE(run_->browse_timeout_source_id, 0u);
    EXPECT_NE(announce("Printer", browses_[1]), nullptr); // the other browse goes on
}

// A run whose every browse has failed could only answer an empty success: it fails as soon as the last one has,
// unless an instance was announced first, when what it found is still an answer.
TEST_F(TwoBrowses, EveryBrowseFailingBeforeAnyAnnouncementFailsTheRunAtOnce)
{
    for (const bool announced : {false, true}) {
        SCOPED_TRACE(announced ? "after an announcement" : "before any announcement");
        restart();
        if (announced) {
            ASSERT_NE(announce("Printer"), nullptr);
        }
        for (DNSServiceRef browse : browses_) {
            // Checked ahead of each error, so in the second round it shows that one failed browse
            // out of two does not end the run.
            EXPECT_EQ(done_.calls, 0);
            dnssd_fake_queue_browse(browse, 0, loopback_index(), kDNSServiceErr_BadParam, nullptr, nullptr, nullptr);
            EXPECT_TRUE(spin_until([&] { return !dnssd_fake_is_live(browse); }, 5000));
        }
        EXPECT_EQ(count_logged(G_LOG_LEVEL_WARNING, "Every browse has failed"), announced ? 0 : 1);
        // The announced instance still has its resolve pending, so the run goes on to its normal
        // end with the window's timer armed. The tear-down completes it.
        if (announced) {
            EXPECT_EQ(done_.calls, 0);
            EXPECT_NE(run_->browse_timeout_source_id, 0u);
            continue;
        }
        ASSERT_EQ(done_.calls, 1);
        EXPECT_FALSE(done_.success);
        // A failure hands over no table at all, unlike a success that found nothing, which gives
        // an empty one.
        EXPECT_TRUE(done_.table_was_null);
        EXPECT_EQ(dnssd_fake_live_count(), 0u);
    }
}

// The responder has stopped, as a reply, a start or the processing of a reply reports it: the run fails at once,
// in the browse window or in the grace, with every request and timer gone, and the next run starts as usual.
TEST_F(TwoBrowses, ServiceNotRunningFailsTheRunAtOnce)
{
    constexpr DNSServiceErrorType GONE = kDNSServiceErr_ServiceNotRunning;
    // `in_grace` rows report after the window has been closed, the others while it is open. The
    // two have to be told apart because different timers and requests are there to be cleared
    // away.
    struct Case {
        const char *name;
        bool in_grace;
        const char *warning;
        std::function<void(TwoBrowses &)> report; // makes the responder's departure known
    };
    const Case cases[] = {
        {"browse reply", false, "Got error from mdnsd! err: -65563",
         [](TwoBrowses &t) {
             dnssd_fake_queue_browse(t.browse_, 0, loopback_index(), GONE, nullptr, nullptr, nullptr);
         }},
        {"resolve reply with more coming", false, "Error during service resolve! err: -65563",
         [](TwoBrowses &t) {
             dnssd_fake_queue_resolve(t.announce("Reporter"), MORE, loopback_index(), GONE, nullptr, nullptr, 0, "");
         }},
        {"resolve reply", true, "Error during service resolve! err: -65563",
         [](TwoBrowses &t) {
             // In the grace the browses are closed and can announce nothing, so these rows report
             // through reporter_ or query_, which were started before the window ended.
             dnssd_fake_queue_resolve(t.reporter_, 0, loopback_index(), GONE, nullptr, nullptr, 0, "");
         }},
        {"address reply with more coming", false, "Error during get address reply! err: -65563",
         [](TwoBrowses &t) {
             dnssd_fake_queue_address(t.resolved("Reporter", "reporter.local."), MORE, loopback_index(), GONE, nullptr,
                                      dnssd_fake_address("0.0.0.0"));
         }},
        {"address reply", true, "Error during get address reply! err: -65563",
         [](TwoBrowses &t) {
             dnssd_fake_queue_address(t.query_, 0, loopback_index(), GONE, nullptr, dnssd_fake_address("0.0.0.0"));
         }},
        {"resolve start", false, "Failed to resolve device: Reporter. err: -65563",
         [](TwoBrowses &t) {
             dnssd_fake_fail_next_start(Kind::RESOLVE, GONE);
             t.announce("Reporter");
         }},
        {"address query start", false, "Failed to query about IP address for peer: reporter.local. err: -65563",
         [](TwoBrowses &t) {
             // Tied to address queries, so the resolve that comes first still starts as usual.
             dnssd_fake_fail_next_start(Kind::GET_ADDR_INFO, GONE);
             t.resolved("Reporter", "reporter.local.");
         }},
        {"start of a queued instance", true, "Failed to resolve device: Queued. err: -65563",
         [](TwoBrowses &t) {
             dnssd_fake_fail_next_start(Kind::RESOLVE, GONE); // the answer makes room for it
             dnssd_fake_queue_address(t.query_, ADD, loopback_index(), 0, "bystander.local.",
                                      dnssd_fake_address("192.0.2.1"));
         }},
        {"processing a browse reply", false, "Failed to process DNSService result! err: -65563",
         [](TwoBrowses &t) {
             // The queued reply makes the engine process the ref, and that is the step that fails;
             // without a reply the failure set here would not be met.
             dnssd_fake_fail_process(t.browse_, GONE);
             dnssd_fake_queue_browse(t.browse_, ADD, loopback_index(), 0, "Never", "_ipp._tcp.", "local.");
         }},
        {"processing an address reply", true, "Failed to process DNSService result! err: -65563",
         [](TwoBrowses &t) {
             dnssd_fake_fail_process(t.query_, GONE);
             dnssd_fake_queue_address(t.query_, ADD, loopback_index(), 0, "bystander.local.",
                                      dnssd_fake_address("192.0.2.1"));
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        // A host already found, a resolve and an address query in flight: none of it is answered.
        query_ = resolved("Bystander", "bystander.local.");
        reporter_ = announce("Pending");
        ASSERT_NE(query_, nullptr);
        ASSERT_NE(reporter_, nullptr);
        if (c.in_grace) {
            // 998 filled places, the bystander's query and the pending resolve make 1000, so the
            // next announcement is queued and one answer is enough to start it.
            fill_pending(run_, REQUEST_LIMIT - 2);
            EXPECT_EQ(announce("Queued"), nullptr); // at the limit: queued
            close_browse_window();
            ASSERT_EQ(done_.calls, 0);
        }
        // Both ids are read before the report, as the run must not be touched once it has failed.
        // An id of 0 is a timer that is not armed, and the check below passes over it.
        const guint window = run_->browse_timeout_source_id, grace = run_->resolve_timeout_source_id;
        c.report(*this);
        EXPECT_TRUE(spin_until([&] { return done_.calls > 0; }, 5000));
        ASSERT_EQ(done_.calls, 1);
        EXPECT_FALSE(done_.success);
        // The bystander's host had been found, yet the answer has no table: a responder that stops
        // makes the run fail as a whole, unlike an error on one request.
        EXPECT_TRUE(done_.table_was_null);
        EXPECT_EQ(done_.live_refs_at_call, 0u);
        EXPECT_EQ(dnssd_fake_live_count(), 0u);
        EXPECT_EQ(count_logged(G_LOG_LEVEL_WARNING, c.warning), 1);
        EXPECT_EQ(count_logged(G_LOG_LEVEL_INFO, "dns ds has stopped. Closing all ongoing requests"), 1);
        EXPECT_EQ(count_logged(G_LOG_LEVEL_INFO, "Discovered 1 devices"), 0);
        // Whichever timer was armed when the responder stopped has to be gone, or it would fire
        // into the failed run.
        for (const guint timer : {window, grace}) {
            if (timer != 0) {
                EXPECT_EQ(g_main_context_find_source_by_id(nullptr, timer), nullptr);
            }
        }
        // Gives a source left over from the failed run the chance to fire before the double is
        // asked whether it was misused.
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        EXPECT_EQ(dnssd_fake_misuses(), 0);
    }
    // The engine keeps nothing of a failed run: the next one starts and answers as usual.
    restart();
    DNSServiceRef query = resolved("Printer", "printer.local.");
    ASSERT_NE(query, nullptr);
    close_browse_window();
    address_reply(query, ADD, "printer.local.", dnssd_fake_address("192.0.2.1"));
    ASSERT_EQ(done_.calls, 1);
    EXPECT_TRUE(done_.success);
}

} // namespace
