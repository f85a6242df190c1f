// The reply's size: the engine's count of each record's share against the reply the front end marshals from the
// records, the bound past which the engine records nothing more, and a full reply answered over a bus with the
// system bus's stock limits. The engine runs against the scripted DNS-SD and korv doubles, the front end for real.
#include "discovery_names.h"
#include "engine_fixture.h"
#include "mdns_discovery_dbus.h"
#include "mdns_discovery_dbus_internal.h"
#include "private_bus.h"
#include "txt_wire.h"

#include <cstring>
#include <string>
#include <vector>

namespace
{

using Kind = DnssdFakeKind;

constexpr DNSServiceFlags ADD = kDNSServiceFlagsAdd, MORE = kDNSServiceFlagsMoreComing;
constexpr const char *REPLY_FULL = "Stopped recording services since the reply size limit has been reached";
constexpr size_t TXT_MAX_BYTES = 65535; // a resolve reply's TXT length is 16 bits
constexpr guint LIMIT_MS = 8000;

// A TXT record of about `bytes` bytes, of items "k=xxx…" of at most 255 bytes each.
std::string txt_of_size(size_t bytes, char fill = 'x')
{
    std::vector<std::string> items;
    for (size_t left = bytes; left > 2;) {
        const size_t item = std::min<size_t>(left - 1, 255);
        items.push_back("k=" + std::string(item - 2, fill));
        left -= item + 1;
    }
    return txt_of(items);
}

// The reply message the front end sends for `devices`, marshalled as the bus receives it.
gsize marshalled_reply_size(GHashTable *devices, gsize *body_size)
{
    g_autoptr(GDBusMessage) call =
        g_dbus_message_new_method_call(DISCOVERY_BUS_NAME, DISCOVERY_OBJECT_PATH, DISCOVERY_INTERFACE, "Discover");
    g_dbus_message_set_serial(call, 4242);
    g_dbus_message_set_sender(call, ":1.4242");
    g_autoptr(GDBusMessage) reply = g_dbus_message_new_method_reply(call);
    g_dbus_message_set_serial(reply, 4343);
    g_dbus_message_set_sender(reply, ":1.4343");
    GVariant *body = g_variant_new("(@a(a{sv}))", serialize_devices(devices));
    *body_size = g_variant_get_size(body);
    g_dbus_message_set_body(reply, body);
    gsize size = 0;
    g_autoptr(GError) error = nullptr;
    g_autofree guchar *blob = g_dbus_message_to_blob(reply, &size, G_DBUS_CAPABILITY_FLAGS_NONE, &error);
    EXPECT_NE(blob, nullptr) << error->message;
    return size;
}

// Announces `instance` on `browse`, resolves it on `host` and answers its address query with `addresses` (the last
// one ends it). Returns whether the engine started the resolve and a query.
bool record(DNSServiceRef browse, const std::string &instance, const std::string &host, const std::string &txt,
            const std::vector<std::string> &addresses = {"192.0.2.1"})
{
    const size_t resolves = dnssd_fake_calls_of(Kind::RESOLVE).size();
    dnssd_fake_queue_browse(browse, ADD, loopback_index(), 0, instance.c_str(), "_ipp._tcp.", "local.");
    EXPECT_TRUE(spin_until([&] { return dnssd_fake_queued(browse) == 0; }, 5000));
    const std::vector<DnssdFakeCall> resolve_calls = dnssd_fake_calls_of(Kind::RESOLVE);
    if (resolve_calls.size() == resolves)
        return false;
    const DNSServiceRef resolve = resolve_calls.back().ref;
    const size_t queries = dnssd_fake_calls_of(Kind::GET_ADDR_INFO).size();
    const std::string fullname = instance + "._ipp._tcp.local.";
    dnssd_fake_queue_resolve(resolve, 0, loopback_index(), 0, fullname.c_str(), host.c_str(), 631, txt);
    EXPECT_TRUE(spin_until([&] { return dnssd_fake_queued(resolve) == 0; }, 5000));
    const std::vector<DnssdFakeCall> query_calls = dnssd_fake_calls_of(Kind::GET_ADDR_INFO);
    if (query_calls.size() == queries)
        return false;
    const DNSServiceRef query = query_calls.back().ref;
    for (size_t i = 0; i < addresses.size(); i++)
        dnssd_fake_queue_address(query, i + 1 < addresses.size() ? ADD | MORE : ADD, loopback_index(), 0, host.c_str(),
                                 dnssd_fake_address(addresses[i].c_str()));
    EXPECT_TRUE(spin_until([&] { return dnssd_fake_queued(query) == 0; }, 5000));
    return true;
}

size_t count_services(GHashTable *devices)
{
    size_t count = 0;
    GHashTableIter iter;
    gpointer value = nullptr;
    g_hash_table_iter_init(&iter, devices);
    while (g_hash_table_iter_next(&iter, nullptr, &value))
        count += g_list_length(static_cast<DiscoveredDevice *>(value)->services);
    return count;
}

class ReplySize : public OneBrowse
{
};

// The count may exceed the reply, never fall short of it, in either encoding; strings that are not UTF-8 grow when
// the front end makes them valid, and are counted as they are sent.
TEST_F(ReplySize, CountIsNeverBelowTheMarshalledReply)
{
    struct Case {
        const char *name;
        int hosts, services_per_host;
        std::string txt;
        std::vector<std::string> addresses;
        const char *instance_prefix;
    };
    std::vector<std::string> many_addresses;
    for (int i = 1; i <= 20; i++) {
        many_addresses.push_back("192.0.2." + std::to_string(i));
        many_addresses.push_back("2001:db8:ffff:ffff:ffff:ffff:ffff:" + std::to_string(1000 + i));
    }
    const Case cases[] = {
        {"nothing found", 0, 0, "", {}, "P"},
        {"one host, an empty TXT, no address", 1, 1, "", {}, "P"},
        {"names and TXT that are not UTF-8",
         2,
         2,
         txt_of({"k=\xff\xfe\xfd\xfc", "\xff"}),
         {"192.0.2.1"},
         "\\255\\254\\253"},
        {"a TXT record of bytes that each become three", 1, 1, txt_of_size(4000, '\xff'), {"192.0.2.1"}, "P"},
        {"a TXT record of the largest size", 1, 1, txt_of_size(TXT_MAX_BYTES), {"192.0.2.1", "fe80::1"}, "P"},
        {"many addresses", 1, 2, txt_of({"a=1"}), many_addresses, "P"},
        {"many services on one host", 1, 60, txt_of({"rp=ipp/print", "ty=Printer"}), {"192.0.2.1"}, "P"},
        {"many hosts of two services", 300, 2, txt_of({"rp=ipp/print", "ty=Printer"}), {"192.0.2.1", "fe80::1"}, "P"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        for (int h = 0; h < c.hosts; h++)
            for (int s = 0; s < c.services_per_host; s++)
                ASSERT_TRUE(record(browse_, c.instance_prefix + std::to_string(h) + "-" + std::to_string(s),
                                   "host-" + std::to_string(h) + ".local.", c.txt, c.addresses));
        ASSERT_EQ(count_services(run_->devices), size_t(c.hosts * c.services_per_host));
        gsize body = 0;
        const gsize message = marshalled_reply_size(run_->devices, &body);
        EXPECT_GE(run_->reply_bytes, message);
        EXPECT_GE(run_->reply_bytes, body);
        // Not so far above that the bound would hold much less than it says.
        EXPECT_LE(run_->reply_bytes, 3 * message + reply_message_bytes()) << message;
        EXPECT_EQ(count_logged(G_LOG_LEVEL_WARNING, REPLY_FULL), 0);
    }
}

// Requests that only fill the pending table: no watch, no channel, no reference.
void fill_pending(MdnsSdDiscoverData *run, guint count)
{
    static char keys[1000];
    for (guint i = 0; i < count; i++)
        g_hash_table_insert(run->pending_requests, &keys[i], g_slice_new0(DnsSdRequest));
}

constexpr guint PENDING_REQUEST_LIMIT = 1000;

// The service that would pass the bound is not recorded, nor anything after it: the resolves of later
// announcements never start, a queued instance is dropped, and the answer holds every service recorded before.
TEST_F(ReplySize, RecordingStopsBeforeTheBoundAndTheReplyKeepsWhatCameBefore)
{
    const std::string txt = txt_of_size(TXT_MAX_BYTES);
    size_t recorded = 0;
    while (count_logged(G_LOG_LEVEL_WARNING, REPLY_FULL) == 0 && recorded < 1000) {
        if (!record(browse_, "P" + std::to_string(recorded), "host-" + std::to_string(recorded % 7) + ".local.", txt))
            break;
        recorded++;
    }
    // The last announcement was resolved but not recorded: the reply was full.
    ASSERT_EQ(count_logged(G_LOG_LEVEL_WARNING, REPLY_FULL), 1);
    ASSERT_EQ(count_services(run_->devices), recorded);
    ASSERT_GT(recorded, REPLY_SIZE_LIMIT_BYTES / (2 * TXT_MAX_BYTES));
    EXPECT_LE(run_->reply_bytes, REPLY_SIZE_LIMIT_BYTES);
    gsize body = 0;
    const gsize message = marshalled_reply_size(run_->devices, &body);
    EXPECT_LE(message, REPLY_SIZE_LIMIT_BYTES);
    EXPECT_GT(message, REPLY_SIZE_LIMIT_BYTES - 2 * (TXT_MAX_BYTES + 1024)); // within a service of the bound

    const size_t resolves = dnssd_fake_calls_of(Kind::RESOLVE).size();
    const size_t queries = dnssd_fake_calls_of(Kind::GET_ADDR_INFO).size();
    EXPECT_FALSE(record(browse_, "Later", "later.local.", ""));
    EXPECT_EQ(dnssd_fake_calls_of(Kind::RESOLVE).size(), resolves);
    EXPECT_EQ(dnssd_fake_calls_of(Kind::GET_ADDR_INFO).size(), queries);
    EXPECT_EQ(count_logged(G_LOG_LEVEL_WARNING, REPLY_FULL), 1); // once per run
    EXPECT_EQ(device("later.local."), nullptr);
    EXPECT_EQ(count_services(run_->devices), recorded);

    // What the full reply leaves running ends as usual, and its answer is every service recorded.
    close_browse_window();
    ASSERT_EQ(done_.calls, 1);
    EXPECT_TRUE(done_.success);
    size_t answered = 0;
    for (const auto &[host, snapshot] : done_.devices) {
        answered += snapshot.services.size();
        EXPECT_EQ(snapshot.ipv4, std::vector<std::string>(snapshot.services.size(), "192.0.2.1")) << host;
    }
    EXPECT_EQ(answered, recorded);
}

TEST_F(ReplySize, AFullReplyDropsItsQueuedInstancesAndLaterResolveReplies)
{
    // A resolve in flight and an instance queued behind the request limit, then the service that fills the reply.
    const std::string txt = txt_of_size(TXT_MAX_BYTES);
    DNSServiceRef in_flight = announce("InFlight");
    ASSERT_NE(in_flight, nullptr);
    DNSServiceRef filling = announce("Filling");
    ASSERT_NE(filling, nullptr);
    fill_pending(run_, PENDING_REQUEST_LIMIT - g_hash_table_size(run_->pending_requests));
    EXPECT_EQ(announce("Queued"), nullptr);
    ASSERT_EQ(run_->queued_instances.length, 1u);
    run_->reply_bytes = REPLY_SIZE_LIMIT_BYTES - 1000; // room for less than this service
    EXPECT_EQ(resolve_reply(filling, 0, "Filling._ipp._tcp.local.", "filling.local.", 631, txt), nullptr);
    EXPECT_EQ(count_logged(G_LOG_LEVEL_WARNING, REPLY_FULL), 1);
    // The filling resolve's end made room under the request limit, but the queued instance is not resolved.
    EXPECT_EQ(run_->queued_instances.length, 0u);
    EXPECT_EQ(dnssd_fake_calls_of(Kind::RESOLVE).size(), 2u);
    EXPECT_EQ(device("filling.local."), nullptr);
    // A small service would still fit, but the reply is closed.
    EXPECT_EQ(resolve_reply(in_flight, 0, "InFlight._ipp._tcp.local.", "small.local."), nullptr);
    EXPECT_EQ(device("small.local."), nullptr);
    EXPECT_EQ(dnssd_fake_calls_of(Kind::GET_ADDR_INFO).size(), 0u);
    EXPECT_EQ(count_logged(G_LOG_LEVEL_WARNING, REPLY_FULL), 1);
}

// Addresses are counted as they arrive; one that would pass the bound is dropped, and the reply is full.
TEST_F(ReplySize, AnAddressPastTheBoundIsDropped)
{
    DNSServiceRef query = resolved("Printer", "printer.local.");
    ASSERT_NE(query, nullptr);
    address_reply(query, ADD | MORE, "printer.local.", dnssd_fake_address("192.0.2.1"));
    const gsize with_one = run_->reply_bytes;
    run_->reply_bytes = REPLY_SIZE_LIMIT_BYTES - reply_address_bytes("fe80::1") + 1;
    address_reply(query, ADD, "printer.local.", dnssd_fake_address("fe80::1"));
    EXPECT_EQ(snapshot_device(device("printer.local.")).ipv4, std::vector<std::string>{"192.0.2.1"});
    EXPECT_TRUE(snapshot_device(device("printer.local.")).ipv6.empty());
    EXPECT_EQ(count_logged(G_LOG_LEVEL_WARNING, REPLY_FULL), 1);
    EXPECT_GT(with_one, reply_message_bytes());
}

// ---- the front end answering a full reply over a bus with the system bus's stock limits ----

struct Answer {
    bool done = false;
    GVariant *reply = nullptr;
    std::string error;
};

void call_discover(GDBusConnection *client, Answer *answer)
{
    GVariantBuilder services;
    g_variant_builder_init(&services, G_VARIANT_TYPE_STRING_ARRAY);
    g_variant_builder_add(&services, "s", "_ipp._tcp");
    g_dbus_connection_call(
        client, DISCOVERY_BUS_NAME, DISCOVERY_OBJECT_PATH, DISCOVERY_INTERFACE, "Discover",
        g_variant_new("(asu)", &services, 15u), G_VARIANT_TYPE("(a(a{sv}))"), G_DBUS_CALL_FLAGS_NONE, 120000, nullptr,
        [](GObject *source, GAsyncResult *result, gpointer data) {
            auto *a = static_cast<Answer *>(data);
            g_autoptr(GError) error = nullptr;
            a->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
            if (a->reply == nullptr)
                a->error = error->message;
            a->done = true;
        },
        answer);
}

int releases = 0;

class FullReplyOnStockBus : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        if (skip_root_tests())
            GTEST_SKIP() << "the front end may own its bus name only as root";
        install_log_capture();
        captured_logs().clear();
        dnssd_fake_reset();
        korv_fake_reset();
        korv_fake_add_device(KORV_DEVICE_TYPE_ETHERNET, loopback_index());
        // The stock limits, and a policy that lets this process own the name and be called.
        const std::string policy = std::string("<busconfig><policy user=\"root\"><allow own=\"") + DISCOVERY_BUS_NAME +
                                   "\"/></policy><policy context=\"default\"><allow send_destination=\"" +
                                   DISCOVERY_BUS_NAME + "\"/></policy></busconfig>\n";
        ASSERT_TRUE(g_file_set_contents((bus_.dir() + "/bus.d/discovery.conf").c_str(), policy.c_str(), -1, nullptr));
        ASSERT_TRUE(bus_.start("bus-standard-system.conf")) << bus_.failure();
        g_setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_.address().c_str(), TRUE);
        ASSERT_TRUE(dbus_setup());
        set_up_ = true;
        g_autoptr(GError) error = nullptr;
        client_.reset(bus_.connect(&error));
        ASSERT_NE(client_, nullptr) << error->message;
        ASSERT_TRUE(wait_for_name_owner(client_.get(), DISCOVERY_BUS_NAME, true, LIMIT_MS));
    }

    void TearDown() override
    {
        if (!set_up_)
            return;
        // A discovery the test left running completes, so that every call is answered.
        const std::vector<DnssdFakeCall> browses = dnssd_fake_calls_of(Kind::BROWSE);
        if (discovery_is_ongoing() && !browses.empty()) {
            auto *run = static_cast<MdnsSdDiscoverData *>(browses.front().context);
            if (run->browse_timeout_source_id != 0) {
                g_source_remove(run->browse_timeout_source_id);
                stop_browsing(run);
            }
            if (discovery_is_ongoing()) {
                g_clear_handle_id(&run->resolve_timeout_source_id, g_source_remove);
                stop_resolving(run);
            }
        }
        releases = 0;
        dbus_release_name(TRUE, [] { releases++; });
        EXPECT_TRUE(spin_until([] { return releases > 0; }, LIMIT_MS));
        g_unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
        client_.reset();
        EXPECT_EQ(dnssd_fake_live_count(), 0u);
        dnssd_fake_reset();
        korv_fake_reset();
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
    }

    PrivateBus bus_;
    BusConnection client_;
    bool set_up_ = false;
};

constexpr size_t BUS_MESSAGE_LIMIT_BYTES = 32 * 1024 * 1024; // dbus-daemon's stock max_message_size

// Announces instances with TXT records of the largest size, worth more than the bus takes in one message, on the
// discovery the front end started; returns how many the engine recorded.
size_t announce_past_the_bus_limit()
{
    const DNSServiceRef browse = dnssd_fake_refs(Kind::BROWSE).front();
    const std::string txt = txt_of_size(TXT_MAX_BYTES);
    size_t recorded = 0;
    for (size_t i = 0; i * TXT_MAX_BYTES < BUS_MESSAGE_LIMIT_BYTES + BUS_MESSAGE_LIMIT_BYTES / 4; i++)
        if (record(browse, "P" + std::to_string(i), "host-" + std::to_string(i % 5) + ".local.", txt))
            recorded++;
    return recorded;
}

// Ends the browse window of the front end's discovery; with nothing pending, it answers now.
void end_browse_window()
{
    auto *run = static_cast<MdnsSdDiscoverData *>(dnssd_fake_calls_of(Kind::BROWSE).front().context);
    g_source_remove(run->browse_timeout_source_id);
    stop_browsing(run);
}

// Announcements worth more than the bus takes in one message: the reply stops at the bound, and reaches every
// joined caller whole.
TEST_F(FullReplyOnStockBus, AReplyAtTheBoundReachesEveryCaller)
{
    Answer answers[3];
    for (Answer &answer : answers)
        call_discover(client_.get(), &answer);
    ASSERT_TRUE(spin_until([] { return !dnssd_fake_refs(Kind::BROWSE).empty(); }, LIMIT_MS));
    const size_t recorded = announce_past_the_bus_limit();
    EXPECT_EQ(count_logged(G_LOG_LEVEL_WARNING, REPLY_FULL), 1);
    ASSERT_LT(recorded * TXT_MAX_BYTES, REPLY_SIZE_LIMIT_BYTES);
    end_browse_window();
    for (Answer &answer : answers) {
        ASSERT_TRUE(spin_until([&] { return answer.done; }, 60000));
        ASSERT_NE(answer.reply, nullptr) << answer.error;
        EXPECT_LE(g_variant_get_size(answer.reply), REPLY_SIZE_LIMIT_BYTES);
        EXPECT_TRUE(g_variant_equal(answer.reply, answers[0].reply));
    }
    g_autoptr(GVariant) devices = g_variant_get_child_value(answers[0].reply, 0);
    size_t services = 0;
    for (gsize i = 0; i < g_variant_n_children(devices); i++) {
        g_autoptr(GVariant) device = g_variant_get_child_value(devices, i);
        g_autoptr(GVariant) dictionary = g_variant_get_child_value(device, 0);
        services += (g_variant_n_children(dictionary) - 5) / 3;
    }
    EXPECT_EQ(services, recorded);
    for (Answer &answer : answers)
        g_variant_unref(answer.reply);
}

std::string status_line(const char *key)
{
    g_autofree char *status = nullptr;
    g_file_get_contents("/proc/self/status", &status, nullptr, nullptr);
    for (const char *line = status; line != nullptr && *line != '\0';) {
        const char *end = strchr(line, '\n');
        const std::string text(line, end != nullptr ? size_t(end - line) : strlen(line));
        if (text.starts_with(key))
            return text;
        line = end != nullptr ? end + 1 : nullptr;
    }
    return "";
}

// A measurement, not a test (run it with --gtest_also_run_disabled_tests; JOINED_CALLERS sets how many, 100 by
// default): the peak memory of this process, the front end and the engine, answering that many joined callers
// with a reply at the bound. The callers are one other process.
TEST_F(FullReplyOnStockBus, DISABLED_PeakMemoryAnsweringJoinedCallersAtTheBound)
{
    const char *count = g_getenv("JOINED_CALLERS");
    const std::string marker = bus_.dir() + "/joined";
    std::vector<std::string> argv{"/usr/bin/python3", JOINED_CALLERS_SCRIPT, bus_.address(),
                                  count != nullptr ? count : "100", marker};
    std::vector<char *> args;
    for (std::string &arg : argv)
        args.push_back(arg.data());
    args.push_back(nullptr);
    GPid pid = 0;
    g_autoptr(GError) error = nullptr;
    ASSERT_TRUE(g_spawn_async(nullptr, args.data(), nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &pid, &error))
        << error->message;
    int status = -1;
    g_child_watch_add(
        pid, [](GPid, int wait_status, gpointer data) { *static_cast<int *>(data) = wait_status; }, &status);
    ASSERT_TRUE(spin_until([&] { return g_file_test(marker.c_str(), G_FILE_TEST_EXISTS); }, 60000));
    const size_t recorded = announce_past_the_bus_limit();
    const std::string before = status_line("VmRSS:"), peak_before = status_line("VmHWM:");
    const gint64 start_us = g_get_monotonic_time();
    end_browse_window(); // answers every caller before it returns
    const gint64 answering_us = g_get_monotonic_time() - start_us;
    ASSERT_TRUE(spin_until([&] { return status != -1; }, 600000));
    EXPECT_TRUE(g_spawn_check_wait_status(status, nullptr));
    printf(
        "callers %s, services %zu, bound %zu\nbefore answering: %s, %s\nafter answering: %s; answering took %lld ms\n",
        argv[3].c_str(), recorded, REPLY_SIZE_LIMIT_BYTES, before.c_str(), peak_before.c_str(),
        status_line("VmHWM:").c_str(), static_cast<long long>(answering_us / 1000));
}

} // namespace
