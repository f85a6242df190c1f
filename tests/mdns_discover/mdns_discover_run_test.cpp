// The discovery run: argument checks, the network-device calls on every way out, the browses it starts, the browse
// window, the resolve grace, and how requests are tracked and watched on the main loop.
#include "engine_fixture.h"

#include <chrono>
#include <cstring>
#include <malloc.h>
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' runtime has it; GCC installs no header that declares it.
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#endif

namespace
{

using Kind = DnssdFakeKind;
using Call = KorvFakeCall;

// Drops everything but the call from each record, so a test can compare the plain order of
// device-library calls. Use korv_fake_calls() itself where it matters whether a freed array was
// NULL.
std::vector<Call> korv_call_kinds()
{
    std::vector<Call> kinds;
    for (const KorvFakeRecord &record : korv_fake_calls())
        kinds.push_back(record.call);
    return kinds;
}

// Joins the recorded calls into one line for failure messages. A free of a NULL array shows as
// "(NULL)", because that detail separates a failure before the device list was fetched from one
// after it.
std::string korv_call_names()
{
    std::string names;
    for (const KorvFakeRecord &record : korv_fake_calls())
        names += korv_fake_call_name(record.call) + (record.array_was_null ? "(NULL) " : " ");
    return names;
}

// A done callback that only counts and ignores the table and the success flag. That is enough for
// the argument checks, where a rejected call must leave the count at 0.
void count_done(GHashTable *, gpointer record, gboolean)
{
    static_cast<DoneRecord *>(record)->calls++;
}

// Adds nothing to EngineTest. The tests on it first arrange the fake devices and failures and then
// start the run themselves, since what they check happens inside mdns_discover.
class MdnsDiscoverRun : public EngineTest
{
};

// A rejected call has to leave no trace: an error with code 0, no done_cb call, and nothing
// recorded by either fake. Bad arguments are thus reported through the return value and the error
// alone, unlike failures after the checks, which also reach done_cb.
TEST_F(MdnsDiscoverRun, RejectsBadArgumentsBeforeUsingAnything)
{
    struct Case {
        std::vector<std::string> services;
        guint timeout;
        bool without_done_cb;
        const char *message; // nullptr: accepted
    };
    const Case cases[] = {
        {{}, 5, false, "Services list is empty"},
        {{"_ipp._tcp"}, 0, false, "Timeout value is incorrect. The value should be between 1 and 15, but recieved: 0"},
        {{"_ipp._tcp"},
         16,
         false,
         "Timeout value is incorrect. The value should be between 1 and 15, but recieved: 16"},
        {{"_ipp._tcp"}, 5, true, "Internal error"},
        {{"_ipp._tcp", "ipp._tcp"}, 5, false, "Invalid services string"}, // rejected though the first is fine
        {{"_ipp._sctp"}, 5, false, "Invalid services string"},
        {{"_ipp"}, 5, false, "Invalid services string"},
        {{"_ipp._tcp"}, 1, false, nullptr},
        {{"_ipp._tcp"}, 15, false, nullptr},
        // The whole type counts, not only its start (the front end's tests hold the full table of the rule).
        {{"_ipp._tcp.local"}, 5, false, "Invalid services string"},
        {{"_ipp._tcp.", "_universal._sub._ipp._tcp"}, 5, false, nullptr},
        {{"_a\nX._tcp"}, 5, false, "Invalid services string"}, // no control byte
        {{"_a\x1f._tcp"}, 5, false, "Invalid services string"},
        {{"_a\x7f._tcp"}, 5, false, "Invalid services string"},
        {{"_a\tb._tcp"}, 5, false, "Invalid services string"},
        {{"_a._tcp" + std::string(249, 'x')}, 5, false, "Invalid services string"}, // 256 bytes
        {{"_caf\xc3\xa9._tcp"}, 5, false, nullptr},                                 // bytes above 0x7f are not controls
    };
    // The rows share one test object, so both fakes, the captured log and done_ are reset for
    // each. Otherwise the emptiness checks below would see the calls of an accepted row before.
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.timeout) + " " + (c.services.empty() ? "(none)" : c.services.back()));
        dnssd_fake_reset();
        korv_fake_reset();
        // One browsable device is enough for the accepted rows. With a single interface the number
        // of browses equals the number of services, for example 2 for the row with "_ipp._tcp."
        // and the subtype.
        korv_fake_add_device(KORV_DEVICE_TYPE_ETHERNET, 2);
        captured_logs().clear();
        done_ = {};
        g_autoptr(GError) error = nullptr;
        GList *list = nullptr;
        // A row without services never enters this loop, so mdns_discover gets a NULL list, which
        // is GLib's empty list.
        for (const std::string &service : c.services)
            list = g_list_append(list, g_strdup(service.c_str()));
        // The row for the missing callback passes a null function but still a valid user pointer,
        // so the callback is the only thing wrong with its arguments.
        const MdnsDiscoverDoneFunc done_cb = c.without_done_cb ? nullptr : count_done;
        const gboolean started = mdns_discover(list, c.timeout, done_cb, &done_, &error);
        // The strings are freed as soon as the call returns, while an accepted run is still going.
        // A run therefore must not keep pointers into the caller's list.
        g_list_free_full(list, g_free);
        if (c.message == nullptr) {
            EXPECT_TRUE(started);
            EXPECT_EQ(error, nullptr);
            EXPECT_EQ(dnssd_fake_calls_of(Kind::BROWSE).size(), c.services.size());
            // This test calls mdns_discover itself instead of the discover() helper, so it sets
            // running_ by hand around the teardown of an accepted run.
            running_ = started;
            abandon_running_discovery();
            running_ = false;
            continue;
        }
        EXPECT_FALSE(started);
        ASSERT_NE(error, nullptr);
        EXPECT_STREQ(g_quark_to_string(error->domain), "mdns-discover-error-quark");
        EXPECT_EQ(error->code, 0);
        EXPECT_STREQ(error->message, c.message);
        EXPECT_EQ(done_.calls, 0);
        EXPECT_TRUE(korv_fake_calls().empty()) << korv_call_names();
        EXPECT_TRUE(dnssd_fake_calls().empty());
        // Only a bad service string is logged as well as returned. The two-service row with one
        // bad entry still expects exactly one log line, and the empty list, timeout and callback
        // rows expect none of this text.
        const bool pattern_row = std::string(c.message) == "Invalid services string";
        EXPECT_EQ(count_logged(G_LOG_LEVEL_INFO, "Invalid services string"), pattern_row ? 1 : 0);
    }
}

TEST_F(MdnsDiscoverRun, BrowsesEveryBrowsableInterfaceForEveryServiceTypeInOrder)
{
    // Four devices of which two can be browsed, added so that index 7 comes before index 4. The
    // expected order below thus proves that the device order counts and not the interface number.
    korv_fake_add_device(KORV_DEVICE_TYPE_LOOPBACK, 1);
    korv_fake_add_device(KORV_DEVICE_TYPE_ETHERNET, 7);
    korv_fake_add_device(KORV_DEVICE_TYPE_TUNNEL, 8);
    korv_fake_add_device(KORV_DEVICE_TYPE_BRIDGE, 4);
    // A type that stands twice is browsed twice.
    ASSERT_TRUE(discover({"_ipp._tcp", "_http._tcp", "_ipp._tcp"}, 5));
    EXPECT_EQ(done_.calls, 0);

    // Interfaces form the outer loop and service types the inner one: 2 interfaces times 3 types
    // give 6 browses, with the repeated type kept in its place.
    const std::pair<uint32_t, std::string> expected[] = {{7, "_ipp._tcp"}, {7, "_http._tcp"}, {7, "_ipp._tcp"},
                                                         {4, "_ipp._tcp"}, {4, "_http._tcp"}, {4, "_ipp._tcp"}};
    const std::vector<DnssdFakeCall> calls = dnssd_fake_calls();
    ASSERT_EQ(calls.size(), std::size(expected));
    for (size_t i = 0; i < calls.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(calls[i].kind, Kind::BROWSE);
        EXPECT_EQ(calls[i].flags, 0u);
        EXPECT_EQ(calls[i].interface_index, expected[i].first);
        EXPECT_EQ(calls[i].regtype, expected[i].second);
        // No domain is passed, which leaves the choice of the browse domains to the DNS-SD
        // responder.
        EXPECT_EQ(calls[i].domain, std::nullopt);
        // The reference must be null on entry, so that after a failed start a non-null value can
        // only have come from that start.
        EXPECT_TRUE(calls[i].ref_was_null_on_entry);
        // The context is the run itself, which is how a browse reply finds the run it belongs to.
        EXPECT_EQ(calls[i].context, discovery());
        EXPECT_TRUE(dnssd_fake_is_live(calls[i].ref));
    }
    // Two lines, because the repeated type is browsed twice on interface 7. On interface 4 the
    // other type stands once and is logged once.
    EXPECT_EQ(count_logged(G_LOG_LEVEL_INFO, "Starting mdns discovery on interface index: 7 for service: _ipp._tcp:"),
              2);
    EXPECT_EQ(count_logged(G_LOG_LEVEL_INFO, "Starting mdns discovery on interface index: 4 for service: _http._tcp:"),
              1);
    // All four devices are asked for their type, but only the two browsable ones for their index.
    // The array is freed and the library shut down before mdns_discover returns, so the run that
    // goes on must hold its own copies of what it needs, such as the host name.
    EXPECT_EQ(
        korv_call_kinds(),
        (std::vector<Call>{Call::INIT, Call::GET_HOSTNAME, Call::GET_ACTIVE_DEVICES, Call::DEVICE_GET_TYPE,
                           Call::DEVICE_GET_TYPE, Call::DEVICE_GET_IFINDEX, Call::DEVICE_GET_TYPE,
                           Call::DEVICE_GET_TYPE, Call::DEVICE_GET_IFINDEX, Call::DEVICE_ARRAY_FREE, Call::DEINIT}))
        << korv_call_names();
    MdnsSdDiscoverData *run = discovery();
    ASSERT_NE(run, nullptr);
    // The browses are kept in a list of their own, one entry each, and the window timer is armed
    // once they have been started.
    EXPECT_EQ(g_list_length(run->browse_requests), 6u);
    EXPECT_NE(run->browse_timeout_source_id, 0u);
    EXPECT_STREQ(run->hostname, "myhost");
}

TEST_F(MdnsDiscoverRun, BrowsesOnlyEthernetWirelessAndBridgeInterfaces)
{
    // Walks the whole numeric range of device types with a single device each time. A new type
    // within the range is expected not to be browsed until it is added to the condition below.
    for (int type = KORV_DEVICE_TYPE_UNKNOWN; type <= KORV_DEVICE_TYPE_MACVLAN; type++) {
        SCOPED_TRACE(type);
        dnssd_fake_reset();
        korv_fake_reset();
        done_ = {};
        korv_fake_add_device(type, 3);
        g_autoptr(GError) error = nullptr;
        const bool browsable =
            type == KORV_DEVICE_TYPE_ETHERNET || type == KORV_DEVICE_TYPE_WIRELESS || type == KORV_DEVICE_TYPE_BRIDGE;
        EXPECT_EQ(discover({"_ipp._tcp"}, 5, &error), browsable);
        EXPECT_EQ(dnssd_fake_calls().size(), browsable ? 1u : 0u);
        // A run with nothing to browse is a failure, not an empty success: the caller gets the
        // error and one done_cb call with FALSE.
        if (!browsable) {
            ASSERT_NE(error, nullptr);
            EXPECT_STREQ(error->message, "Device discovery operation failed");
            EXPECT_EQ(done_.calls, 1);
            EXPECT_FALSE(done_.success);
        }
        abandon_running_discovery();
        running_ = false;
    }
}

// Every way out of mdns_discover once korv_init has succeeded releases the device array and the library; failures
// reach the caller through done_cb (once, with NULL and FALSE) and the error.
TEST_F(MdnsDiscoverRun, FailuresReleaseTheDeviceLibraryAndReportOnce)
{
    // korv_calls is the exact sequence of device-library calls, NULL frees included. browse_calls
    // counts the attempts to start a browse, so one that fails to start still counts as 1.
    struct Case {
        const char *name;
        void (*setup)();
        bool started;
        GLogLevelFlags level;
        const char *log; // nullptr: no warning at all
        std::vector<KorvFakeRecord> korv_calls;
        size_t browse_calls;
    };
    using R = KorvFakeRecord;
    // free_null stands for freeing an array that was never obtained. The cleanup path is shared,
    // so it runs the free even when the host name or the device list failed, and the expected
    // sequences have to tell the two frees apart.
    const R init{Call::INIT}, host{Call::GET_HOSTNAME}, list{Call::GET_ACTIVE_DEVICES}, type{Call::DEVICE_GET_TYPE},
        index{Call::DEVICE_GET_IFINDEX}, free_null{Call::DEVICE_ARRAY_FREE, true}, free_array{Call::DEVICE_ARRAY_FREE},
        deinit{Call::DEINIT};
    const Case cases[] = {
        {"init fails",
         [] { korv_fake_fail(Call::INIT, -1); },
         false,
         G_LOG_LEVEL_WARNING,
         "Net init failed",
         {init},
         0},
        {"host name fails",
         [] {
             // The host name is asked for before the device list. Its failure means that the list
             // is never requested, and the free that follows gets NULL.
             korv_fake_add_device(KORV_DEVICE_TYPE_ETHERNET, 3);
             korv_fake_fail(Call::GET_HOSTNAME, -1);
         },
         false,
         G_LOG_LEVEL_WARNING,
         "Could not get device hostname",
         {init, host, free_null, deinit},
         0},
        {"device list fails",
         [] {
             // The list call itself fails, so there is still no array and the free gets NULL
             // again. With a list that is merely empty, as in the next row, the free gets a real
             // array.
             korv_fake_add_device(KORV_DEVICE_TYPE_ETHERNET, 3);
             korv_fake_fail(Call::GET_ACTIVE_DEVICES, -1);
         },
         false,
         G_LOG_LEVEL_WARNING,
         "Could not get active devices",
         {init, host, list, free_null, deinit},
         0},
        {"no active device", [] {}, false, G_LOG_LEVEL_WARNING, nullptr, {init, host, list, free_array, deinit}, 0},
        {"type fails before a browse",
         [] {
             // The third argument makes the type query of this device fail. The loop ends there,
             // so the second device, which could have been browsed, is never asked; with nothing
             // started the run fails.
             korv_fake_add_device(KORV_DEVICE_TYPE_ETHERNET, 3, -1);
             korv_fake_add_device(KORV_DEVICE_TYPE_ETHERNET, 4);
         },
         false,
         G_LOG_LEVEL_WARNING,
         "Could not get active interface type",
         {init, host, list, type, free_array, deinit},
         0},
        {"type fails after an interface was browsed",
         [] {
             // Interface 3 already has its two browses, one per service type, when the type query
             // of interface 4 fails. That only ends the search for more interfaces, and the run
             // goes on with the two browses.
             korv_fake_add_device(KORV_DEVICE_TYPE_ETHERNET, 3);
             korv_fake_add_device(KORV_DEVICE_TYPE_ETHERNET, 4, -1);
         },
         true,
         G_LOG_LEVEL_WARNING,
         "Could not get active interface type",
         {init, host, list, type, index, type, free_array, deinit},
         2},
        {"index fails",
         [] { korv_fake_add_device(KORV_DEVICE_TYPE_ETHERNET, 3, 0, -1); },
         false,
         G_LOG_LEVEL_WARNING,
         "Could not get interface index",
         {init, host, list, type, index, free_array, deinit},
         0},
        {"index fails after an interface was browsed",
         [] {
             // Unlike a failed type query, a failed index query ends the whole run even after a
             // successful interface. The two browses started on interface 3 must then be released
             // before the failure is reported.
             korv_fake_add_device(KORV_DEVICE_TYPE_ETHERNET, 3);
             korv_fake_add_device(KORV_DEVICE_TYPE_BRIDGE, 4, 0, -1);
         },
         false,
         G_LOG_LEVEL_WARNING,
         "Could not get interface index",
         {init, host, list, type, index, type, index, free_array, deinit},
         2},
        {"no browsable interface",
         [] {
             // Both devices are asked for their type and neither for its index, as the index is
             // only needed for a browse. Finding nothing to browse logs no warning, though the run
             // still fails.
             korv_fake_add_device(KORV_DEVICE_TYPE_LOOPBACK, 1);
             korv_fake_add_device(KORV_DEVICE_TYPE_TUNNEL, 9);
         },
         false,
         G_LOG_LEVEL_WARNING,
         nullptr,
         {init, host, list, type, type, free_array, deinit},
         0},
        {"first browse does not start",
         [] {
             // The first failed start ends the starting at once: the second service type is not
             // tried, so there is one attempt and not two. The number in the log is the value of
             // kDNSServiceErr_Unknown.
             korv_fake_add_device(KORV_DEVICE_TYPE_ETHERNET, 3);
             dnssd_fake_fail_next_start(Kind::BROWSE, kDNSServiceErr_Unknown);
         },
         false,
         G_LOG_LEVEL_WARNING,
         "Failed to start mdns discovery! err: -65537",
         {init, host, list, type, index, free_array, deinit},
         1},
        {"first browse does not start and leaves a ref",
         [] {
             // Here the failed start also leaves a reference behind. The run must release it all
             // the same, which the check for zero live references after the switch of outcomes
             // proves.
             korv_fake_add_device(KORV_DEVICE_TYPE_ETHERNET, 3);
             dnssd_fake_fail_next_start(Kind::BROWSE, kDNSServiceErr_ServiceNotRunning, true);
         },
         false,
         G_LOG_LEVEL_WARNING,
         "Failed to start mdns discovery! err: -65563",
         {init, host, list, type, index, free_array, deinit},
         1},
        {"first browse cannot be tracked",
         [] {
             // The browse itself starts, but without a socket descriptor it cannot be watched on
             // the main loop. It counts as a failed browse and its reference is released.
             korv_fake_add_device(KORV_DEVICE_TYPE_ETHERNET, 3);
             dnssd_fake_fail_sockfd();
         },
         false,
         G_LOG_LEVEL_WARNING,
         "DNSServiceRef's socket descriptor is erroneous.",
         {init, host, list, type, index, free_array, deinit},
         1},
        // Once one browse has started, a later one that fails ends the starting but the run goes on.
        {"second browse does not start",
         [] {
             // The last argument lets one start pass, so the failure hits the second service type
             // on interface 3. Interface 4 is then not even asked for its type, which is why the
             // sequence has only one type and index pair.
             korv_fake_add_device(KORV_DEVICE_TYPE_ETHERNET, 3);
             korv_fake_add_device(KORV_DEVICE_TYPE_ETHERNET, 4);
             dnssd_fake_fail_next_start(Kind::BROWSE, kDNSServiceErr_Unknown, true, 1);
         },
         true,
         G_LOG_LEVEL_WARNING,
         "Failed to start mdns discovery! err: -65537",
         {init, host, list, type, index, free_array, deinit},
         2},
        {"third browse cannot be tracked",
         [] {
             // One descriptor failure after two good ones hits the third browse, the first on
             // interface 4. Both devices have been queried by then, hence two type and index pairs
             // and three browse attempts.
             korv_fake_add_device(KORV_DEVICE_TYPE_ETHERNET, 3);
             korv_fake_add_device(KORV_DEVICE_TYPE_ETHERNET, 4);
             dnssd_fake_fail_sockfd(1, 2);
         },
         true,
         G_LOG_LEVEL_WARNING,
         "DNSServiceRef's socket descriptor is erroneous.",
         {init, host, list, type, index, type, index, free_array, deinit},
         3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The resets come before setup(), because setup() queues its devices and failures in the
        // same fakes and a later reset would wipe them.
        dnssd_fake_reset();
        korv_fake_reset();
        captured_logs().clear();
        done_ = {};
        c.setup();
        g_autoptr(GError) error = nullptr;
        const gboolean started = discover({"_ipp._tcp", "_http._tcp"}, 5, &error);
        EXPECT_EQ(started != FALSE, c.started);
        // The whole records are compared, not only the call kinds, so that a free with NULL and a
        // free with an array do not pass for each other.
        EXPECT_EQ(korv_fake_calls(), c.korv_calls) << korv_call_names();
        EXPECT_EQ(korv_fake_arrays_outstanding(), 0);
        EXPECT_EQ(korv_fake_inits_outstanding(), 0);
        EXPECT_EQ(dnssd_fake_calls_of(Kind::BROWSE).size(), c.browse_calls);
        if (c.log != nullptr)
            EXPECT_EQ(count_logged(c.level, c.log), 1);
        else
            EXPECT_EQ(std::count_if(captured_logs().begin(), captured_logs().end(),
                                    [](const LogLine &line) { return line.level == G_LOG_LEVEL_WARNING; }),
                      0);
        // A run that started must not have reported anything yet. Nothing was found, so closing
        // the window completes it at once, with a table even though an earlier step logged a
        // warning.
        if (c.started) {
            EXPECT_EQ(error, nullptr);
            EXPECT_EQ(done_.calls, 0);
            close_browse_window();
            EXPECT_EQ(done_.calls, 1);
            EXPECT_TRUE(done_.success);
            EXPECT_FALSE(done_.table_was_null);
        } else {
            // A failed run reports in three ways that must agree: the return value, the error, and
            // one done_cb call with no table.
            ASSERT_NE(error, nullptr);
            EXPECT_EQ(error->domain, MDNS_DISCOVER_ERROR);
            EXPECT_EQ(error->code, 0);
            EXPECT_STREQ(error->message, "Device discovery operation failed");
            EXPECT_EQ(done_.calls, 1);
            EXPECT_FALSE(done_.success);
            EXPECT_TRUE(done_.table_was_null);
        }
        // Browses started before an index failure, and refs a failed start left, are released before done_cb.
        EXPECT_EQ(done_.live_refs_at_call, 0u);
        EXPECT_EQ(dnssd_fake_live_count(), 0u);
        running_ = false;
    }
}

TEST_F(OneSecondWindow, WindowEndWithNothingPendingCompletesAtOnce)
{
    // The window's own timer ends this run, where other tests call close_browse_window(). The 8
    // seconds are only an upper bound for a slow machine.
    EXPECT_EQ(done_.calls, 0);
    EXPECT_TRUE(spin_until([&] { return done_.calls > 0; }, 8000));
    EXPECT_EQ(done_.calls, 1);
    EXPECT_TRUE(done_.success);
    EXPECT_FALSE(done_.table_was_null);
    EXPECT_TRUE(done_.devices.empty());
    EXPECT_EQ(done_.live_refs_at_call, 0u); // the browse is released before the devices are reported
    EXPECT_EQ(count_logged(G_LOG_LEVEL_INFO, "Discovered 0 devices"), 1);
}

TEST_F(OneSecondWindow, ResolveGraceEndsWithRequestsStillInFlightReleased)
{
    DNSServiceRef resolve = announce("Printer"); // never answered
    ASSERT_NE(resolve, nullptr);
    // The release of the browse is the sign that the window has ended, since done_cb stays silent
    // while the resolve is pending.
    ASSERT_TRUE(spin_until([&] { return !dnssd_fake_is_live(browse_); }, 8000)) << "the window did not end";
    const auto window_end = std::chrono::steady_clock::now();
    EXPECT_EQ(done_.calls, 0);
    // With a resolve in flight the end of the window arms a second timer instead of completing the
    // run, and the resolve stays alive to use that time.
    EXPECT_NE(run_->resolve_timeout_source_id, 0u);
    EXPECT_TRUE(dnssd_fake_is_live(resolve));
    ASSERT_TRUE(spin_until([&] { return done_.calls > 0; }, 20000));
    // The clock is read only after spin_until has noticed the window's end, so the measured span
    // can be shorter than the timer's. Half the grace still tells a real wait from an immediate
    // completion.
    EXPECT_GE(std::chrono::steady_clock::now() - window_end, std::chrono::seconds(5)); // the grace is 10 s
    EXPECT_TRUE(done_.success);
    EXPECT_EQ(done_.live_refs_at_call, 0u);
    // The resolve that was never answered is released by the end of the grace, and exactly once.
    EXPECT_EQ(dnssd_fake_deallocations(resolve), 1);
}

// Two browses the responder has not acknowledged at their start.
class UnacknowledgedBrowses : public OneBrowse
{
  protected:
    // Two types on one interface give two browses, so that a test can acknowledge one and leave
    // the other open.
    std::vector<std::string> services() const override { return {"_ipp._tcp", "_http._tcp"}; }
    bool browses_acknowledged() const override { return false; }
};

// A run that has found nothing and has not heard from the responder for every browse keeps its browses after the
// window: an empty success would pass for an empty network while the responder may be frozen.
TEST_F(UnacknowledgedBrowses, WindowEndWaitsForEveryAcknowledgementOrTheResponderVerdict)
{
    enum class Then { both_acknowledged, responder_stops, other_browse_error, grace_ends };
    struct Case {
        const char *name;
        Then then;
        gboolean success;
    };
    // The error code of the reply decides the outcome. kDNSServiceErr_ServiceNotRunning means that
    // the responder is gone and fails the run, while another error merely settles that browse and
    // the run succeeds with an empty table.
    constexpr Case CASES[] = {
        {"the second browse is acknowledged", Then::both_acknowledged, TRUE},
        {"the responder has stopped", Then::responder_stops, FALSE},
        {"the unacknowledged browse fails otherwise", Then::other_browse_error, TRUE},
        {"the grace ends first", Then::grace_ends, FALSE},
    };
    bool first = true;
    for (const Case &c : CASES) {
        SCOPED_TRACE(c.name);
        // The first case uses the run the fixture has already started. Each later one needs a new
        // run, since the case before it has ended its own.
        if (!std::exchange(first, false))
            restart();
        // One acknowledgement is not enough: the second browse alone has to keep the run open past
        // the window.
        dnssd_fake_acknowledge(browses_[0]);
        close_browse_window();
        ASSERT_EQ(done_.calls, 0);
        EXPECT_TRUE(dnssd_fake_is_live(browses_[0]));
        EXPECT_TRUE(dnssd_fake_is_live(browses_[1]));
        // The wait for acknowledgements is bounded by the same timer as the resolve grace, so a
        // silent responder cannot hold the run forever.
        EXPECT_NE(run_->resolve_timeout_source_id, 0u);
        switch (c.then) {
        case Then::both_acknowledged:
            dnssd_fake_acknowledge(browses_[1]);
            break;
        case Then::responder_stops:
        case Then::other_browse_error:
            // The error arrives as an ordinary browse reply with empty name, type and domain, so
            // this takes the path through the main loop and the browse callback.
            dnssd_fake_queue_browse(browses_[1], 0, loopback_index(),
                                    c.then == Then::responder_stops ? kDNSServiceErr_ServiceNotRunning
                                                                    : kDNSServiceErr_BadParam,
                                    "", "", "");
            break;
        case Then::grace_ends: // as its timer would
            // The timer is removed before its function is called by hand, so that it cannot go off
            // a second time for the same run.
            g_source_remove(run_->resolve_timeout_source_id);
            stop_resolving(run_);
            break;
        }
        ASSERT_TRUE(spin_until([&] { return done_.calls > 0; }, 5000));
        EXPECT_EQ(done_.calls, 1);
        EXPECT_EQ(done_.success, c.success);
        // The table is missing exactly when the run failed. An empty table would tell the caller
        // that the network was searched and held nothing.
        EXPECT_EQ(done_.table_was_null, !c.success);
        EXPECT_EQ(done_.live_refs_at_call, 0u);
    }
}

TEST_F(UnacknowledgedBrowses, AnInstanceOrEveryAcknowledgementEndsTheWindowAsAlways)
{
    // Every browse acknowledged in time: nothing pending, the run completes at the window's end.
    dnssd_fake_acknowledge(browses_[0]);
    dnssd_fake_acknowledge(browses_[1]);
    // No main loop turn follows, so the run has to complete inside this call.
    close_browse_window();
    EXPECT_EQ(done_.calls, 1);
    EXPECT_TRUE(done_.success);
    // An instance found: the responder has answered for it, and the browses end as they always do.
    restart();
    DNSServiceRef resolve = announce("Printer");
    ASSERT_NE(resolve, nullptr);
    // Neither browse was acknowledged in this second run, yet both are released here. One instance
    // found is proof enough that the responder answers, so only the resolve is left to wait for.
    close_browse_window();
    EXPECT_EQ(done_.calls, 0);
    EXPECT_FALSE(dnssd_fake_is_live(browses_[0]));
    EXPECT_FALSE(dnssd_fake_is_live(browses_[1]));
    EXPECT_EQ(run_->acknowledgement_source_id, 0u);
    EXPECT_NE(run_->resolve_timeout_source_id, 0u);
    EXPECT_TRUE(dnssd_fake_is_live(resolve));
}

// The instance bound, reached while the run waits for acknowledgements after its window, ends the browses as the end
// of the window would have; what the run started keeps the grace it has.
TEST_F(UnacknowledgedBrowses, TheInstanceBoundReachedWhileWaitingEndsTheBrowses)
{
    // Nothing found and nothing acknowledged, so the run enters the waiting state. A non-zero
    // acknowledgement_source_id is its mark.
    close_browse_window();
    ASSERT_NE(run_->acknowledgement_source_id, 0u);
    // The browses are still live in this state, so an instance can still turn up and start its
    // resolve.
    DNSServiceRef resolve = announce("Printer");
    ASSERT_NE(resolve, nullptr);
    // Sets the counter to the bound directly instead of announcing ten thousand instances. The
    // next announcement is then the first one refused, and it starts no resolve.
    run_->instances_taken = 10000;
    EXPECT_EQ(announce("Beyond"), nullptr);
    EXPECT_EQ(count_logged(G_LOG_LEVEL_WARNING,
                           "Stopped processing discovery results since the mdnsd request limit has been reached"),
              1);
    EXPECT_FALSE(dnssd_fake_is_live(browses_[0]));
    EXPECT_FALSE(dnssd_fake_is_live(browses_[1]));
    EXPECT_EQ(run_->acknowledgement_source_id, 0u);
    // The bound ends the browses but neither completes the run nor cancels the grace timer. The
    // resolve that was already going can still deliver its device.
    EXPECT_NE(run_->resolve_timeout_source_id, 0u);
    EXPECT_TRUE(dnssd_fake_is_live(resolve));
    EXPECT_EQ(done_.calls, 0);
}

TEST_F(OneBrowse, HangUpRemovesTheRequestWithoutProcessingIt)
{
    struct Case {
        bool reply_queued;
        const char *log;
    };
    // The logged conditions are hexadecimal: 10 is G_IO_HUP (16) alone, and 11 is G_IO_HUP with
    // G_IO_IN (16 + 1).
    constexpr Case CASES[] = {
        {false, "Hangup or error detected (cond: 10)"},
        {true, "Hangup or error detected (cond: 11)"}, // readable and hung up counts as hung up
    };
    for (const Case &c : CASES) {
        SCOPED_TRACE(c.log);
        captured_logs().clear();
        // Both rounds share one run, so each announces an instance under a name of its own.
        DNSServiceRef resolve = announce(c.reply_queued ? "Queued" : "Idle");
        ASSERT_NE(resolve, nullptr);
        if (c.reply_queued)
            dnssd_fake_queue_resolve(resolve, 0, loopback_index(), 0, "Queued._ipp._tcp.local.", "queued.local.", 1,
                                     "");
        dnssd_fake_hang_up(resolve);
        EXPECT_TRUE(spin_until([&] { return !dnssd_fake_is_live(resolve); }, 5000));
        EXPECT_EQ(count_logged(G_LOG_LEVEL_WARNING, c.log), 1);
        // Zero even in the round with a queued reply: a hung-up request is dropped before its data
        // is read, so that reply is lost on purpose.
        EXPECT_EQ(dnssd_fake_process_calls(resolve), 0);
        EXPECT_EQ(dnssd_fake_deallocations(resolve), 1);
        // The browse is still tracked, but in browse_requests, so it does not show in this table.
        EXPECT_EQ(g_hash_table_size(run_->pending_requests), 0u);
    }
    EXPECT_EQ(done_.calls, 0); // the discovery goes on
    EXPECT_TRUE(dnssd_fake_is_live(browse_));
}

TEST_F(OneBrowse, ProcessingErrorRemovesTheRequest)
{
    DNSServiceRef resolve = announce("Printer");
    ASSERT_NE(resolve, nullptr);
    // The queued reply makes the descriptor readable, which is what wakes the watch. The failure
    // set next then strikes when the watch processes it.
    dnssd_fake_queue_resolve(resolve, 0, loopback_index(), 0, "Printer._ipp._tcp.local.", "printer.local.", 1, "");
    dnssd_fake_fail_process(resolve, kDNSServiceErr_Unknown);
    EXPECT_TRUE(spin_until([&] { return !dnssd_fake_is_live(resolve); }, 5000));
    EXPECT_EQ(count_logged(G_LOG_LEVEL_WARNING, "Failed to process DNSService result! err: -65537"), 1);
    EXPECT_EQ(dnssd_fake_deallocations(resolve), 1);
    // The failed processing delivered nothing, so no device was recorded, and only this request is
    // lost while the browse and the run go on.
    EXPECT_EQ(g_hash_table_size(run_->devices), 0u);
    EXPECT_EQ(done_.calls, 0);
    EXPECT_TRUE(dnssd_fake_is_live(browse_));
}

TEST_F(OneBrowse, WatchCallbackFollowsTheConditionAndTheTracking)
{
    DNSServiceRef resolve = announce("Printer");
    ASSERT_NE(resolve, nullptr);
    dnssd_fake_queue_resolve(resolve, 0, loopback_index(), 0, "Printer._ipp._tcp.local.", "printer.local.", 1, "");

    // Neither readable nor failed: the watch stays and nothing is processed.
    EXPECT_TRUE(WatchCall(run_, resolve)(G_IO_PRI));
    // The callback's return value follows GLib's rule for sources: TRUE keeps the watch and FALSE
    // removes it. A condition without a read or error bit must therefore give TRUE, even with a
    // reply queued.
    EXPECT_TRUE(WatchCall(run_, resolve)(0));
    EXPECT_EQ(dnssd_fake_process_calls(resolve), 0);
    EXPECT_TRUE(dns_sd_request_is_active(run_, resolve));

    // Its own reply releases the request (no more-coming flag): the watch is to go.
    EXPECT_FALSE(WatchCall(run_, resolve)(G_IO_IN));
    EXPECT_EQ(dnssd_fake_deallocations(resolve), 1);
    EXPECT_FALSE(dns_sd_request_is_active(run_, resolve));
    // The request vanished while its own reply was being processed, which is normal. The callback
    // must tell this from activity on a request that was unknown from the start, so nothing is
    // logged here.
    EXPECT_EQ(count_logged(LOG_LEVEL_FAILURE, "Got activity on unknown DNS SD request: " + format_pointer(resolve)), 0);

    // Activity on a request no longer tracked: logged at the error level, nothing else.
    EXPECT_FALSE(WatchCall(run_, resolve)(G_IO_IN));
    EXPECT_EQ(count_logged(LOG_LEVEL_FAILURE, "Got activity on unknown DNS SD request: " + format_pointer(resolve)), 1);
    // Still 1 from the call before. The reference has been released by now, so processing it again
    // would touch freed memory; the lookup by pointer has to come first.
    EXPECT_EQ(dnssd_fake_process_calls(resolve), 1);

    // An error bit removes the request whatever else is set.
    DNSServiceRef other = announce("Other");
    ASSERT_NE(other, nullptr);
    // G_IO_ERR (8) and G_IO_IN (1) give the logged 9. The error bit wins over the read bit, so
    // nothing is processed.
    EXPECT_FALSE(WatchCall(run_, other)(G_IO_ERR | G_IO_IN));
    EXPECT_EQ(count_logged(G_LOG_LEVEL_WARNING, "Hangup or error detected (cond: 9)"), 1);
    EXPECT_EQ(dnssd_fake_deallocations(other), 1);
    EXPECT_EQ(dnssd_fake_process_calls(other), 0);
    EXPECT_TRUE(dnssd_fake_is_live(browse_));
}

TEST_F(OneBrowse, WatchCallbackReadsNothingOfARunItsReplyEnded)
{
    DNSServiceRef resolve = announce("Printer");
    ASSERT_NE(resolve, nullptr);
    dnssd_fake_queue_resolve(resolve, 0, loopback_index(), 0, "Printer._ipp._tcp.local.", "printer.local.", 631, "");
    // The resolve reply starts an address query for the host, and that query becomes the request
    // under test.
    ASSERT_TRUE(spin_until([&] { return !dnssd_fake_refs(Kind::GET_ADDR_INFO).empty(); }, 5000));
    DNSServiceRef query = dnssd_fake_refs(Kind::GET_ADDR_INFO).at(0);
    close_browse_window(); // the query is all that is pending
    ASSERT_EQ(done_.calls, 0);
    // The reply carries the add flag without the more-coming flag, so it is the last one for the
    // query. With the window closed, it also ends the run.
    dnssd_fake_queue_address(query, kDNSServiceFlagsAdd, loopback_index(), 0, "printer.local.",
                             dnssd_fake_address("192.0.2.1"));
    {
        WatchCall call(run_, query);
        // The callback returns into code whose run no longer exists. It must decide on FALSE
        // without looking at the run again, and run_ is not to be used after this line.
        EXPECT_FALSE(call(G_IO_IN)); // the reply completed the run and freed it
        EXPECT_EQ(done_.calls, 1);
    }
    // The result is read from what done_cb recorded, because the run and its tables are gone.
    EXPECT_EQ(done_.devices.at("printer.local.").ipv4, std::vector<std::string>{"192.0.2.1"});
    EXPECT_EQ(dnssd_fake_deallocations(query), 1);
}

TEST_F(OneBrowse, TrackingAttachesOneWatchPerRequestOrNothing)
{
    DNSServiceRef resolve = announce("Printer");
    ASSERT_NE(resolve, nullptr);
    // pending_requests is keyed by the DNSServiceRef itself, so any callback that has the
    // reference can find its record.
    auto *request = static_cast<DnsSdRequest *>(g_hash_table_lookup(run_->pending_requests, resolve));
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->sd_ref, resolve);
    // A null context means the default main context, where the watch has to be attached for the
    // main loop to serve it.
    EXPECT_NE(g_main_context_find_source_by_id(nullptr, request->watch_source_id), nullptr);

    // No descriptor: nothing attached, nothing tracked, the reference still the caller's.
    DNSServiceRef untracked = nullptr;
    // Started directly, not through the run, so this reference is live but tracked nowhere.
    ASSERT_EQ(DNSServiceResolve(&untracked, 0, 1, "X", "_ipp._tcp.", "local.", dns_sd_resolve_reply, run_), 0);
    dnssd_fake_fail_sockfd();
    EXPECT_FALSE(dns_sd_request_track(run_, untracked, FALSE));
    EXPECT_EQ(count_logged(G_LOG_LEVEL_WARNING, "DNSServiceRef's socket descriptor is erroneous."), 1);
    EXPECT_FALSE(dns_sd_request_is_active(run_, untracked));
    EXPECT_TRUE(dnssd_fake_is_live(untracked));

    // Removing what is not tracked changes nothing.
    EXPECT_TRUE(dns_sd_request_remove(run_, untracked));
    // Removal reports TRUE for an unknown or null reference too, so callers need not check the
    // tracking first. It must not release an untracked reference, since that still belongs to
    // whoever started it.
    EXPECT_TRUE(dns_sd_request_remove(run_, nullptr));
    EXPECT_EQ(g_hash_table_size(run_->pending_requests), 1u);
    EXPECT_EQ(g_list_length(run_->browse_requests), 1u);
    // Tracking failed, so the ownership never passed to the run and the test has to release the
    // reference itself.
    DNSServiceRefDeallocate(untracked);

    // Tracking a reference twice is an internal inconsistency that ends the process.
    EXPECT_DEATH(dns_sd_request_track(run_, resolve, FALSE), "Mdns request 0x[0-9a-f]+ already exists!");
}

TEST_F(OneBrowse, RequestFreeReleasesEvenWhenItsWatchIsGone)
{
    dns_sd_request_free(nullptr); // nothing happens

    DNSServiceRef resolve = announce("Printer");
    ASSERT_NE(resolve, nullptr);
    auto *request = static_cast<DnsSdRequest *>(g_hash_table_lookup(run_->pending_requests, resolve));
    ASSERT_NE(request, nullptr);
    // The id is copied now, because the request is freed before the expected message is built.
    const guint id = request->watch_source_id;
    // Destroys the watch behind the request's back, so the request keeps an id that no longer
    // names a source.
    g_source_destroy(g_main_context_find_source_by_id(nullptr, id));
    g_hash_table_remove(run_->pending_requests, resolve); // frees the request through the table
    g_autofree char *message = g_strdup_printf("Source ID %u was not found when attempting to remove it", id);
    // GLib itself logs this when the stale id is removed. The message is tolerated; what counts is
    // that the cleanup goes on and still releases the reference.
    EXPECT_EQ(count_logged(G_LOG_LEVEL_CRITICAL, message), 1);
    EXPECT_EQ(dnssd_fake_deallocations(resolve), 1);

    // Without a watch or a channel only the reference goes.
    DNSServiceRef bare = nullptr;
    ASSERT_EQ(DNSServiceResolve(&bare, 0, 1, "X", "_ipp._tcp.", "local.", dns_sd_resolve_reply, run_), 0);
    // Zeroed memory means no watch id and no channel, so the free has to skip both. It comes from
    // the slice allocator like the records made by new_devices_table.
    auto *bare_request = g_slice_new0(DnsSdRequest);
    bare_request->sd_ref = bare;
    dns_sd_request_free(bare_request);
    EXPECT_EQ(dnssd_fake_deallocations(bare), 1);
}

// The bytes the process holds from the heap. The slice allocator must hand its records to malloc (G_SLICE), and
// malloc must keep no per-thread cache (GLIBC_TUNABLES=glibc.malloc.tcache_count=0), whose freed blocks it counts as
// in use: either would hide a record left behind.
size_t heap_bytes_in_use()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return __sanitizer_get_current_allocated_bytes(); // the sanitizer's allocator takes the place of malloc's
#else
    // uordblks holds the bytes in allocated blocks. Very large blocks that malloc maps separately
    // are not in it, but the small records and strings measured here are.
    return mallinfo2().uordblks;
#endif
}

// A table of two devices, one with every list and both kinds of service, one with nothing but its names.
GHashTable *new_devices_table()
{
    // The table owns its keys and its devices through these two free functions. Each key is
    // therefore a separate copy and not the device's own host_name, which would be freed twice.
    GHashTable *devices = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, discovered_device_free);
    auto *full = g_slice_new0(DiscoveredDevice);
    full->friendly_name = g_strdup("Printer");
    full->host_name = g_strdup("printer.local.");
    full->interface_name = g_strdup("eth0");
    full->ipv4_addresses = g_list_append(nullptr, g_strdup("192.0.2.1"));
    full->ipv6_addresses = g_list_append(nullptr, g_strdup("fe80::1"));
    // One service has a TXT string and one has none: g_strdup(NULL) gives NULL, so the free
    // function meets both. The cast is needed because a bare nullptr would leave the list without
    // a single element type.
    for (const char *txt : {"a=1", static_cast<const char *>(nullptr)}) {
        auto *service = g_slice_new0(DiscoveredService);
        service->service_type = g_strdup("_ipp._tcp");
        service->txt = g_strdup(txt);
        full->services = g_list_append(full->services, service);
    }
    g_hash_table_insert(devices, g_strdup("printer.local."), full);
    // Only the names are set. The address and service lists stay NULL from the zeroed allocation,
    // which covers the freeing of empty lists.
    auto *bare = g_slice_new0(DiscoveredDevice);
    bare->friendly_name = g_strdup("Bare");
    bare->host_name = g_strdup("bare.local.");
    bare->interface_name = g_strdup("eth0");
    g_hash_table_insert(devices, g_strdup("bare.local."), bare);
    return devices;
}

// Every record, string and list cell the table owns is freed with it: the heap holds after the destruction exactly
// what it held before the table was made. A first round takes what GLib sets up once for its own use.
TEST(DiscoveryRecords, DestroyingTheDevicesTableReleasesEveryRecord)
{
#if !GLIB_CHECK_VERSION(2, 76, 0)
    const char *slice = g_getenv("G_SLICE");
    // Stops the test where the slice allocator would keep freed records to itself, as the byte
    // count could then not show a leak. From GLib 2.76 on slices come from malloc anyway, so the
    // setting is not needed.
    ASSERT_TRUE(slice != nullptr && strstr(slice, "always-malloc") != nullptr) << "needs G_SLICE=always-malloc";
#endif
    g_hash_table_destroy(new_devices_table());
    // Taken after the first round, so one-time allocations by GLib are part of the baseline and do
    // not look like a leak.
    const size_t before = heap_bytes_in_use();
    {
        // The count sees a single string left behind.
        g_autofree char *kept = g_strdup("printer.local.");
        // Checks the measurement itself: if one small string did not raise the count, the equality
        // at the end would prove nothing. The string is freed when the block ends, which brings
        // the heap back to the baseline.
        EXPECT_GT(heap_bytes_in_use(), before);
    }
    g_hash_table_destroy(new_devices_table());
    // Exact equality works because both rounds build the same table. A single forgotten string,
    // record or list cell would leave the count above the baseline.
    EXPECT_EQ(heap_bytes_in_use(), before);
}

} // namespace
