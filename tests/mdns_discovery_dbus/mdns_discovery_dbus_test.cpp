// The D-Bus front end in the test's own process, over a private bus, with a scripted engine: which calls start,
// join or are refused, how waiting calls are answered, and the reply value built from the engine's records.
// GLib criticals and warnings are fatal here, so a call answered twice ends the test.
#include "discovery_names.h"
#include "fake_mdns_discover.h"
#include "glib_ptr.h"
#include "main_context.h"
#include "mdns_discovery_dbus.h"
#include "mdns_discovery_dbus_internal.h"
#include "private_bus.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace
{
// Plays both neighbours of the D-Bus front end, the caller on a private bus and the engine behind
// it, to see how the front end carries a call from one to the other. discover sends a call and
// returns at once with a record that a callback fills in later; wait_until_handled makes sure that
// the handler has seen what was sent; fake_discover_complete then delivers the engine's result,
// and the replies follow. These callbacks run only while the main context is iterated, so a test
// has to spin before it looks at a reply. The counters and the fake's list of calls are global and
// are reset in SetUp, whereas the log grows over the whole run. Further tests call the serializer
// directly or have the front end's connection refused.
constexpr guint LIMIT_MS = 8000;
constexpr const char *A = "_ipp._tcp", *B = "_http._tcp";
constexpr const char *ALREADY_ONGOING = "mDNS-SD service discovery is already ongoing, try again";
constexpr const char *DISCOVERY_FAILED = "Device discovery operation failed";

// Every message the process logs, captured by the writer that main installs.
std::vector<std::string> logged;

// Looks through everything kept in logged, including messages of earlier tests. A test that needs
// fresh evidence clears the list first or compares counts from before and after.
bool was_logged_starting(std::string_view prefix)
{
    for (const std::string &message : logged)
        if (message.starts_with(prefix))
            return true;
    return false;
}

// A global, because the callback of dbus_release_name takes no argument to carry a pointer. It
// counts instead of setting a flag, so a second run of the callback is noticed.
int after_release_calls = 0;
void count_after_release()
{
    after_release_calls++;
}

using Connection = GLibPtr<GDBusConnection, g_object_unref>;
using Variant = GLibPtr<GVariant, g_variant_unref>;

// ---- records as the engine hands them over ----

struct ServiceRow {
    const char *type;
    guint16 port;
    const char *txt;
};
// A device as a test table writes it. Null pointers are allowed and become NULL fields, and
// device_table copies the texts, so the rows need not outlive the call.
struct DeviceRow {
    const char *friendly_name, *host_name, *interface_name;
    std::vector<const char *> ipv4, ipv6;
    std::vector<ServiceRow> services;
};

// Keeps the order of the strings and gives each node a copy of its own. An empty vector gives
// null, which is GLib's empty list.
GList *string_list(const std::vector<const char *> &strings)
{
    GList *list = nullptr;
    for (const char *text : strings)
        list = g_list_append(list, g_strdup(text));
    return list;
}

// Undoes the allocations made in device_table. g_free accepts null, so records with absent strings
// need no special case.
void free_service(gpointer data)
{
    auto *service = static_cast<DiscoveredService *>(data);
    g_free(service->service_type);
    g_free(service->txt);
    g_free(service);
}

// The table's destructor for its values: it runs for the devices when the table goes. Resetting a
// DeviceTable therefore really frees the records, and a reply that still pointed into them would
// be found using freed memory.
void free_device(gpointer data)
{
    auto *device = static_cast<DiscoveredDevice *>(data);
    g_free(device->friendly_name);
    g_free(device->host_name);
    g_free(device->interface_name);
    g_list_free_full(device->ipv4_addresses, g_free);
    g_list_free_full(device->ipv6_addresses, g_free);
    g_list_free_full(device->services, free_service);
    g_free(device);
}

using DeviceTable = GLibPtr<GHashTable, g_hash_table_unref>;

// Builds the table in the shape the engine passes on, with the table owning keys and devices. The
// order of the rows is not kept, since a hash table has none; a test with several devices must not
// rely on it.
DeviceTable device_table(const std::vector<DeviceRow> &rows)
{
    DeviceTable table(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, free_device));
    int n = 0;
    for (const DeviceRow &row : rows) {
        auto *device = g_new0(DiscoveredDevice, 1);
        device->friendly_name = g_strdup(row.friendly_name);
        device->host_name = g_strdup(row.host_name);
        device->interface_name = g_strdup(row.interface_name);
        device->ipv4_addresses = string_list(row.ipv4);
        device->ipv6_addresses = string_list(row.ipv6);
        for (const ServiceRow &s : row.services) {
            auto *service = g_new0(DiscoveredService, 1);
            service->service_type = g_strdup(s.type);
            service->port = s.port;
            // g_strdup gives null for null, so a row can produce a service without TXT.
            service->txt = g_strdup(s.txt);
            device->services = g_list_append(device->services, service);
        }
        // The counter makes the keys "host-0", "host-1" and so on. Equal rows thus stay separate
        // devices, where a repeated key would free the earlier one.
        g_hash_table_insert(table.get(), g_strdup_printf("host-%d", n++), device);
    }
    return table;
}

// The type is given to the parser, so text of another shape is reported here and not as a puzzling
// inequality later. g_variant_parse returns a reference that is not floating, so the pointer is
// taken over without sinking it.
Variant parse_devices(const char *text)
{
    g_autoptr(GError) error = nullptr;
    GVariant *value = g_variant_parse(G_VARIANT_TYPE("a(a{sv})"), text, nullptr, nullptr, &error);
    EXPECT_NE(value, nullptr) << text << ": " << (error ? error->message : "");
    return Variant(value);
}

// TRUE adds type annotations, without which an empty array would not show its type: no devices
// prints as "@a(a{sv}) []".
std::string print(GVariant *value)
{
    g_autofree char *text = g_variant_print(value, TRUE);
    return text;
}

// ---- calls over the bus ----

struct PendingCall {
    // Set last by the callback, so once it is true the other fields are final: either reply is
    // set, or error_name and message are.
    bool done = false;
    int answered_as = -1; // the how-manieth reply of the test this was
    Variant reply;
    std::string error_name, message;
};

// Counts the answers in order of arrival, errors included. It is global because the callback's one
// data pointer is taken by the call's record.
int replies_seen = 0;

class FrontEndOnPrivateBus : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // Skipping returns before set_up becomes true. TearDown runs even then and leaves at once
        // on seeing the flag.
        if (skip_root_tests())
            GTEST_SKIP() << "the front end may own its bus name only as root";
        fake_discover_reset();
        replies_seen = 0;
        after_release_calls = 0;
        ASSERT_TRUE(bus.start()) << bus.failure();
        // Has to be set before dbus_setup, since GDBus takes the address of the system bus from
        // this variable when it connects; otherwise the front end would go to the machine's own
        // system bus.
        g_setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str(), TRUE);
        ASSERT_TRUE(dbus_setup());
        // From here on there is something to release, so TearDown must do its work even if a later
        // assertion in SetUp fails.
        set_up = true;
        g_autoptr(GError) error = nullptr;
        client.reset(bus.connect(&error));
        ASSERT_NE(client, nullptr) << error->message;
        // The name is acquired in the background. A call sent earlier would find no owner and fail
        // for a reason that no test is about.
        ASSERT_TRUE(wait_for_name_owner(client.get(), DISCOVERY_BUS_NAME, true, LIMIT_MS));
    }

    void TearDown() override
    {
        if (!set_up)
            return;
        fake_discover_reset(); // answers whatever still waits
        // The callbacks hold plain pointers to the records in calls, so no record may be destroyed
        // while its call is open.
        if (!spin_until([&] { return all_done(); }, LIMIT_MS)) {
            ADD_FAILURE() << "calls left unanswered";
            for (auto &call : calls)
                (void)call.release(); // GDBus may still write to them
        }
        EXPECT_FALSE(discovery_is_ongoing());
        if (released)
            return; // the test released the name itself
        dbus_release_name(TRUE, count_after_release);
        // The release also completes in the main context, so the context is spun until the
        // callback has run; the count is then compared with exactly 1.
        EXPECT_TRUE(spin_until([] { return after_release_calls > 0; }, LIMIT_MS));
        EXPECT_EQ(after_release_calls, 1) << "the after-release callback runs once";
        EXPECT_TRUE(wait_for_name_owner(client.get(), DISCOVERY_BUS_NAME, false, LIMIT_MS));
        g_unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }

    bool all_done() const
    {
        // Null entries are those given up in TearDown, and they do not count as waiting.
        for (const auto &call : calls)
            if (call && !call->done)
                return false;
        return true;
    }

    // Sends one Discover and returns without waiting. The pointer stays valid while calls grows,
    // because the vector moves the owning pointers and not the records. A unique name as
    // destination reaches a front end that no longer owns its well-known name.
    PendingCall *discover(const std::vector<const char *> &services, guint32 timeout,
                          const char *destination = DISCOVERY_BUS_NAME)
    {
        GVariantBuilder array;
        g_variant_builder_init(&array, G_VARIANT_TYPE_STRING_ARRAY);
        for (const char *service : services)
            g_variant_builder_add(&array, "s", service);
        calls.push_back(std::make_unique<PendingCall>());
        PendingCall *call = calls.back().get();
        // The call's own limit of 60000 ms is far above LIMIT_MS, so an answer that never comes
        // shows up as a failed wait and not as a timeout error invented on the client side. A
        // reply of any type but (a(a{sv})) arrives as an error.
        g_dbus_connection_call(
            client.get(), destination, DISCOVERY_OBJECT_PATH, DISCOVERY_INTERFACE, "Discover",
            g_variant_new("(asu)", &array, timeout), G_VARIANT_TYPE("(a(a{sv}))"), G_DBUS_CALL_FLAGS_NONE, 60000,
            nullptr,
            [](GObject *source, GAsyncResult *result, gpointer data) {
                auto *c = static_cast<PendingCall *>(data);
                g_autoptr(GError) error = nullptr;
                GVariant *reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
                if (reply != nullptr) {
                    c->reply.reset(reply);
                } else {
                    // The name is read before the prefix is stripped, because for an error GLib
                    // has no code for it stands only in that prefix. Stripping leaves the message
                    // as the front end sent it, which lets tests compare it with ==. A null name
                    // means that the error arose on this side of the bus.
                    g_autofree char *name = g_dbus_error_get_remote_error(error);
                    g_dbus_error_strip_remote_error(error);
                    c->error_name = name != nullptr ? name : "(local)";
                    c->message = error->message;
                }
                c->answered_as = replies_seen++;
                c->done = true;
            },
            call);
        return call;
    }

    // Calls from one connection reach the handler in order: once a call that is refused at once is answered, every
    // call sent before it has been handled.
    void wait_until_handled()
    {
        // A timeout of 0 is outside the accepted range, so this call never becomes one that waits.
        // It still gets a record in calls and takes a number from replies_seen, which a test that
        // checks the order of answers has to allow for.
        PendingCall *barrier = discover({A}, 0);
        ASSERT_TRUE(spin_until([&] { return barrier->done; }, LIMIT_MS));
        // The refusal must be about the arguments even while a discovery runs: the range is
        // checked before the question of joining.
        ASSERT_EQ(barrier->error_name, ERROR_INVALID_ARGS);
    }

    bool wait_done(PendingCall *call)
    {
        return spin_until([&] { return call->done; }, LIMIT_MS);
    }

    // The unique name of the front end's own connection, which calls can reach after the well-known name is gone.
    std::string front_end_unique_name()
    {
        g_autoptr(GError) error = nullptr;
        // Blocking is possible here because the bus itself answers. A blocking Discover would
        // hang, since its handler needs the main context that the blocked thread should be
        // running.
        g_autoptr(GVariant) owner = g_dbus_connection_call_sync(
            client.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
            g_variant_new("(s)", DISCOVERY_BUS_NAME), G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, LIMIT_MS, nullptr,
            &error);
        EXPECT_NE(owner, nullptr) << error->message;
        // "&s" borrows the text from owner; the conversion to std::string in the return copies it
        // while owner is still alive.
        const char *name = nullptr;
        if (owner != nullptr)
            g_variant_get(owner, "(&s)", &name);
        return name != nullptr ? name : "";
    }

    PrivateBus bus;
    Connection client;
    // Owns the records of calls sent with discover and keeps them until the fixture goes, so a
    // pointer held by a test stays good to its end.
    std::vector<std::unique_ptr<PendingCall>> calls;
    bool set_up = false;
    // Set by a test that calls dbus_release_name itself, before it does so, so that TearDown does
    // not release again.
    bool released = false;
};

// Holds one discovery for {A, B} with 10 seconds open and sends variants of the call. A variant
// that joins stays unanswered until the engine completes and then gets the same value; any other
// is refused at once.
TEST_F(FrontEndOnPrivateBus, CallsJoinOnlyTheSameSetWithNoLongerTimeout)
{
    struct JoinCase {
        std::vector<const char *> services;
        guint32 timeout;
        bool joins;
    };
    // The range of timeouts is probed at its edge: 10 equals the running one and joins, 11 is the
    // first that does not. The sets are compared after repetitions are dropped, so {B, A, A}
    // equals {A, B}.
    const JoinCase cases[] = {
        {{B, A, A}, 10, true},            // another order, a repetition
        {{A, B}, 3, true},                // a shorter timeout
        {{A, B, B, A}, 10, true},         // repetitions of both
        {{A, B}, 11, false},              // a longer timeout
        {{A}, 10, false},                 // a subset
        {{A, B, "_ssh._tcp"}, 10, false}, // a superset
        {{"_IPP._tcp", B}, 10, false},    // letter case counts
        {{"_ipp._tcp.", B}, 10, true},    // the trailing dot does not
    };
    PendingCall *first = discover({A, B}, 10);
    std::vector<PendingCall *> rows;
    for (const JoinCase &c : cases)
        rows.push_back(discover(c.services, c.timeout));
    wait_until_handled();

    ASSERT_EQ(fake_discover_calls.size(), 1u) << "no second discovery starts";
    EXPECT_EQ(fake_discover_calls[0].services, (std::vector<std::string>{A, B}));
    EXPECT_EQ(fake_discover_calls[0].timeout, 10u);
    for (size_t i = 0; i < std::size(cases); i++) {
        SCOPED_TRACE(i);
        // After the barrier's answer this is a firm statement in both directions: refusals were
        // sent before that answer and have arrived, so a row that is not done is really waiting.
        EXPECT_EQ(rows[i]->done, !cases[i].joins);
        if (!cases[i].joins) {
            EXPECT_EQ(rows[i]->error_name, ERROR_LIMITS_EXCEEDED);
            EXPECT_EQ(rows[i]->message, ALREADY_ONGOING);
        }
    }
    EXPECT_FALSE(first->done);
    EXPECT_TRUE(discovery_is_ongoing());

    DeviceTable devices =
        device_table({{"Printer", "printer.local.", "eth0", {"192.0.2.7"}, {}, {{A, 631, "rp=ipp"}}}});
    fake_discover_complete(devices.get(), TRUE);
    ASSERT_TRUE(spin_until([&] { return all_done(); }, LIMIT_MS));
    // The device has no IPv6 address, and the expected text shows how that is sent: as an array
    // with one empty string, not as an empty array.
    Variant expected =
        parse_devices("[({'friendlyName': <'Printer'>, 'host_name': <'printer.local.'>, 'interface': <'eth0'>,"
                      " 'ipv4addresses': <['192.0.2.7']>, 'ipv6addresses': <['']>, 'service_name': <'_ipp._tcp'>,"
                      " 'service_port': <uint16 631>, 'service_txt': <'rp=ipp'>},)]");
    for (size_t i = 0; i < std::size(cases); i++) {
        if (!cases[i].joins)
            continue;
        SCOPED_TRACE(i);
        ASSERT_NE(rows[i]->reply, nullptr) << rows[i]->error_name << ": " << rows[i]->message;
        // The reply is a tuple with the array of devices as its one member.
        Variant value(g_variant_get_child_value(rows[i]->reply.get(), 0));
        EXPECT_TRUE(g_variant_equal(value.get(), expected.get())) << print(value.get());
    }
    EXPECT_FALSE(discovery_is_ongoing());
}

// GDBus answers a method the interface does not declare from the interface description: the handler never sees
// the call, so neither the access check nor the engine is reached, and no discovery starts.
TEST_F(FrontEndOnPrivateBus, AnUndeclaredMethodIsAnsweredByGDBusAlone)
{
    PendingCall call;
    g_dbus_connection_call(
        client.get(), DISCOVERY_BUS_NAME, DISCOVERY_OBJECT_PATH, DISCOVERY_INTERFACE, "Frobnicate",
        g_variant_new_parsed("(['_ipp._tcp'], uint32 5)"), nullptr, G_DBUS_CALL_FLAGS_NONE, LIMIT_MS, nullptr,
        [](GObject *source, GAsyncResult *result, gpointer data) {
            auto *c = static_cast<PendingCall *>(data);
            g_autoptr(GError) error = nullptr;
            c->reply.reset(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error));
            if (error != nullptr) {
                g_autofree char *name = g_dbus_error_get_remote_error(error);
                c->error_name = name != nullptr ? name : "(local)";
                c->message = error->message;
            }
            c->done = true;
        },
        &call);
    ASSERT_TRUE(wait_done(&call));
    EXPECT_EQ(call.error_name, ERROR_UNKNOWN_METHOD) << call.message;
    // The message keeps its prefix here, as this callback does not strip it, so the method name is
    // searched for and not compared.
    EXPECT_NE(call.message.find("Frobnicate"), std::string::npos) << call.message;
    EXPECT_TRUE(fake_discover_calls.empty());
    EXPECT_FALSE(discovery_is_ongoing());
}

TEST_F(FrontEndOnPrivateBus, WaitingCallsAreAnsweredInOrderWithOneValue)
{
    // The third call repeats its type and asks for less time; both still count as the same
    // discovery.
    std::vector<PendingCall *> waiting = {discover({A}, 5), discover({A}, 5), discover({A, A}, 2)};
    wait_until_handled();
    // Read after the barrier, which has used up number 0: first_answer is then 1, and the three
    // waiting calls must be 1, 2 and 3.
    const int first_answer = replies_seen;
    ASSERT_EQ(fake_discover_calls.size(), 1u);

    DeviceTable devices = device_table({{"One", "one.local.", "eth0", {"192.0.2.1"}, {"fe80::1"}, {{A, 631, nullptr}}},
                                        {"Two", "two.local.", "eth1", {}, {}, {}}});
    // Made from the same table before the engine completes. The two devices have no defined order
    // in a hash table, and using the same table twice avoids writing one down.
    Variant expected(g_variant_ref_sink(serialize_devices(devices.get())));
    fake_discover_complete(devices.get(), TRUE);
    devices.reset(); // the engine destroys the table right after the callback: the replies must not need it
    ASSERT_TRUE(spin_until([&] { return all_done(); }, LIMIT_MS));
    for (size_t i = 0; i < waiting.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(waiting[i]->answered_as, first_answer + int(i)) << "answered in the order accepted";
        ASSERT_NE(waiting[i]->reply, nullptr) << waiting[i]->error_name << ": " << waiting[i]->message;
        Variant value(g_variant_get_child_value(waiting[i]->reply.get(), 0));
        EXPECT_EQ(g_variant_n_children(value.get()), 2u);
        EXPECT_TRUE(g_variant_equal(value.get(), expected.get())) << print(value.get());
    }
}

TEST_F(FrontEndOnPrivateBus, EngineFailuresAnswerEachCallOnceAndLeaveNothingRunning)
{
    struct FailureCase {
        FakeOutcome outcome;
        const char *message;
    };
    // Both outcomes give the same error name, so the message alone tells them apart. The type
    // asked for is a valid one, which means that the refusal in the second row comes from the
    // engine.
    const FailureCase cases[] = {
        {FakeOutcome::FAIL_AFTER_ACCEPTING, DISCOVERY_FAILED}, // done_cb(NULL, FALSE) runs inside mdns_discover
        {FakeOutcome::REFUSE_ARGUMENTS, "Invalid services string"},
    };
    for (const FailureCase &c : cases) {
        SCOPED_TRACE(c.message);
        fake_discover_outcome = c.outcome;
        const size_t before = fake_discover_calls.size();
        PendingCall *call = discover({A}, 5);
        ASSERT_TRUE(wait_done(call));
        EXPECT_EQ(call->error_name, ERROR_FAILED);
        EXPECT_EQ(call->message, c.message);
        // The engine was asked once for each call. Together with the idle state below it shows
        // that the next row can start a discovery instead of being turned away as busy.
        EXPECT_EQ(fake_discover_calls.size(), before + 1);
        EXPECT_FALSE(discovery_is_ongoing());
    }

    // A discovery that fails later answers every waiting call with the failure.
    fake_discover_outcome = FakeOutcome::START;
    std::vector<PendingCall *> waiting = {discover({A, B}, 5), discover({B, A}, 4)};
    wait_until_handled();
    // A failure carries no table, so the front end must not look for devices when the flag is
    // FALSE.
    fake_discover_complete(nullptr, FALSE);
    for (PendingCall *call : waiting) {
        ASSERT_TRUE(wait_done(call));
        EXPECT_EQ(call->error_name, ERROR_FAILED);
        EXPECT_EQ(call->message, DISCOVERY_FAILED);
    }
    EXPECT_FALSE(discovery_is_ongoing());
}

TEST_F(FrontEndOnPrivateBus, DiscoveryStateFollowsStartJoinAndCompletion)
{
    EXPECT_FALSE(discovery_is_ongoing());
    // 16 is the first timeout above the accepted range.
    PendingCall *refused = discover({A}, 16);
    ASSERT_TRUE(wait_done(refused));
    EXPECT_FALSE(discovery_is_ongoing()) << "a refused call starts nothing";
    EXPECT_TRUE(fake_discover_calls.empty());

    PendingCall *started = discover({A, B}, 10);
    PendingCall *joined = discover({B, A}, 10);
    PendingCall *limited = discover({A}, 10);
    wait_until_handled();
    EXPECT_TRUE(discovery_is_ongoing());
    EXPECT_FALSE(started->done);
    EXPECT_FALSE(joined->done);
    EXPECT_EQ(limited->error_name, ERROR_LIMITS_EXCEEDED);

    DeviceTable none = device_table({});
    fake_discover_complete(none.get(), TRUE);
    // Asserted before the context is spun again: the engine's callback runs inside
    // fake_discover_complete, so the state is already idle while the replies are still on their
    // way to the client.
    EXPECT_FALSE(discovery_is_ongoing()) << "idle as soon as the callers are answered";
    ASSERT_TRUE(wait_done(started));
    ASSERT_TRUE(wait_done(joined));
    ASSERT_NE(started->reply, nullptr) << started->message;
    EXPECT_EQ(print(started->reply.get()), "(@a(a{sv}) [],)");

    // The same call again starts a discovery of its own.
    PendingCall *again = discover({A, B}, 10);
    wait_until_handled();
    EXPECT_EQ(fake_discover_calls.size(), 2u);
    EXPECT_TRUE(discovery_is_ongoing());
    EXPECT_FALSE(again->done);
}

// The idle stop releases the name while a discovery may still run, or while calls are on their way to the object:
// the object keeps answering, and the teardown waits until no call waits.
TEST_F(FrontEndOnPrivateBus, ReleaseWaitsForWaitingCallsAndAnswersCallsThatStillArrive)
{
    // Asked for before the release, because afterwards the bus no longer knows an owner for the
    // well-known name.
    const std::string unique_name = front_end_unique_name();
    ASSERT_FALSE(unique_name.empty());
    PendingCall *started = discover({A, B}, 5);
    // The barrier is sent to the well-known name and so has to run before the release too.
    wait_until_handled();
    ASSERT_TRUE(discovery_is_ongoing());

    released = true;
    dbus_release_name(TRUE, count_after_release);
    ASSERT_TRUE(wait_for_name_owner(client.get(), DISCOVERY_BUS_NAME, false, LIMIT_MS));
    PendingCall *joined = discover({B, A}, 5, unique_name.c_str());
    PendingCall *refused = discover({A}, 5, unique_name.c_str());
    // Sent after joined on the same connection, so its refusal also proves that joined has been
    // handled and now waits. It takes the place of the barrier, which can no longer be delivered.
    ASSERT_TRUE(wait_done(refused));
    EXPECT_EQ(refused->error_name, ERROR_LIMITS_EXCEEDED) << refused->message;
    EXPECT_FALSE(joined->done);
    EXPECT_EQ(after_release_calls, 0) << "a call still waits";

    DeviceTable none = device_table({});
    fake_discover_complete(none.get(), TRUE);
    // The replies and the end of the release reach the test by separate ways, so it waits for the
    // three of them together and assumes no order.
    ASSERT_TRUE(spin_until([&] { return started->done && joined->done && after_release_calls > 0; }, LIMIT_MS));
    EXPECT_NE(started->reply, nullptr) << started->error_name << ": " << started->message;
    EXPECT_NE(joined->reply, nullptr) << joined->error_name << ": " << joined->message;
    EXPECT_EQ(after_release_calls, 1);
}

// A signal during that wait stops at once: the release ends after one round trip to the bus, without the reply.
TEST_F(FrontEndOnPrivateBus, StoppingTheWaitEndsTheReleaseAtOnce)
{
    PendingCall *started = discover({A}, 5);
    wait_until_handled();
    released = true;
    dbus_release_name(TRUE, count_after_release);
    ASSERT_TRUE(wait_for_name_owner(client.get(), DISCOVERY_BUS_NAME, false, LIMIT_MS));
    EXPECT_EQ(after_release_calls, 0);
    // The callback must run although the engine has not completed, which is why started is still
    // open afterwards.
    dbus_stop_waiting_for_calls();
    EXPECT_TRUE(spin_until([] { return after_release_calls > 0; }, LIMIT_MS));
    EXPECT_EQ(after_release_calls, 1);
    EXPECT_FALSE(started->done);
    fake_discover_reset(); // the abandoned discovery; its caller is told it failed or hears nothing
    // A caller that hears nothing is answered by the end of its own connection, before its record goes.
    g_dbus_connection_close_sync(client.get(), nullptr, nullptr);
    EXPECT_TRUE(spin_until([&] { return all_done(); }, LIMIT_MS));
}

// A service type is "_NAME._tcp" or "_NAME._udp" with at most one trailing dot, or the same behind one subtype label
// and "._sub."; anything else could never be browsed, and is refused before the engine sees it, while a discovery
// runs as well.
TEST_F(FrontEndOnPrivateBus, ServiceTypesAreCheckedByTheirWholeShape)
{
    // Both strings are 63 bytes long, the longest a DNS label may be: "_" with 62 letters, and 63
    // letters. The refused rows put one character in front of them to reach 64.
    const std::string longest_name = "_" + std::string(62, 'n'), longest_subtype(63, 's');
    struct Case {
        std::string type;
        bool accepted;
    };
    const Case cases[] = {
        {"_ipp._tcp", true},
        {"_ipp._udp", true},
        {"_ipp._tcp.", true}, // one trailing dot
        {"_a._tcp", true},
        {longest_name + "._tcp", true},
        {"_caf\xc3\xa9 2._tcp", true}, // any byte but a dot or a control byte
        {"_universal._sub._ipp._tcp", true},
        {"_universal._sub._ipp._tcp.", true},
        {"printer._sub._ipp._udp", true}, // a subtype label need not start with an underscore
        {longest_subtype + "._sub." + longest_name + "._tcp.", true},
        {"", false},
        {"_ipp._tcp.local", false},
        {"_ipp._tcp.foo.bar", false},
        {"_ipp._tcp..", false},
        {"_ipp._tcpx", false},
        {"_ipp._tcp%s%n", false},
        {"_ipp._TCP", false},
        {"_ipp._sctp", false},
        {"_ipp", false},
        {"ipp._tcp", false},
        {"_._udp", false},
        {"._tcp", false},
        {"_a.b._udp", false},
        {"_" + longest_name + "._tcp", false}, // a label of 64 bytes
        {"_a\tb._tcp", false},
        {"_a\x7f._tcp", false},
        {"._sub._ipp._tcp", false},
        {"_universal._SUB._ipp._tcp", false},
        {"_universal._sub.ipp._tcp", false},
        {"_a._b._sub._ipp._tcp", false}, // one subtype label at most
        {"_universal._sub._sub._ipp._tcp", false},
        {"s" + longest_subtype + "._sub._ipp._tcp", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("\"" + c.type + "\"");
        // The fake's list and the log both keep growing through the loop, so a row is judged by
        // the difference from the counts taken here.
        const size_t engine_calls = fake_discover_calls.size();
        const auto refusals_logged = std::count(logged.begin(), logged.end(), "Invalid services string");
        PendingCall *call = discover({c.type.c_str()}, 5);
        if (c.accepted) {
            wait_until_handled();
            ASSERT_EQ(fake_discover_calls.size(), engine_calls + 1);
            EXPECT_EQ(fake_discover_calls.back().services, std::vector<std::string>{c.type});
            // The discovery is completed inside the row; left open, it would make the next
            // accepted type fail as busy.
            DeviceTable none = device_table({});
            fake_discover_complete(none.get(), TRUE);
            ASSERT_TRUE(wait_done(call));
            EXPECT_EQ(call->error_name, "") << call->message;
            continue;
        }
        ASSERT_TRUE(wait_done(call));
        EXPECT_EQ(call->error_name, ERROR_FAILED);
        EXPECT_EQ(call->message, "Invalid services string");
        EXPECT_EQ(fake_discover_calls.size(), engine_calls);
        // A refused type is logged exactly once. A second entry, or none, fails the row.
        EXPECT_EQ(std::count(logged.begin(), logged.end(), "Invalid services string"), refusals_logged + 1);
    }

    PendingCall *running = discover({A}, 5);
    // The answer is ERROR_FAILED and not the busy error, so types are checked before the running
    // discovery is considered. The good type beside the bad one does not save the call.
    PendingCall *mistyped = discover({A, "_ipp._tcp.local"}, 5);
    ASSERT_TRUE(wait_done(mistyped));
    EXPECT_EQ(mistyped->error_name, ERROR_FAILED);
    EXPECT_EQ(mistyped->message, "Invalid services string");
    EXPECT_FALSE(running->done);
}

// Repeated types are asked for once, in the order of their first appearance; at most 64 distinct ones.
TEST_F(FrontEndOnPrivateBus, RepeatedTypesCountOnceAndAtMostSixtyFourDistinctOnes)
{
    // Owns the texts to which the pointer lists below refer, so it must be complete before the
    // first c_str() is taken and unchanged after that.
    std::vector<std::string> many;
    for (int i = 0; i < 65; i++)
        many.push_back("_t" + std::to_string(i) + "._tcp");
    std::vector<const char *> sixty_four, sixty_five, repeated;
    for (int i = 0; i < 64; i++)
        sixty_four.push_back(many[i].c_str());
    sixty_five = sixty_four;
    sixty_five.push_back(many[64].c_str());
    // Gives B, A, A, B and so on. The limit is about distinct types, so these 10000 entries count
    // as 2 and are accepted, while 65 different ones are not.
    for (int i = 0; i < 10000; i++)
        repeated.push_back(i % 3 == 0 ? B : A);

    const size_t logged_before = logged.size();
    PendingCall *too_many = discover(sixty_five, 5);
    ASSERT_TRUE(wait_done(too_many));
    EXPECT_EQ(too_many->error_name, ERROR_INVALID_ARGS);
    EXPECT_EQ(too_many->message, "Too many services specified, at most 64");
    EXPECT_TRUE(fake_discover_calls.empty());
    EXPECT_EQ(logged.size(), logged_before) << "nothing logged";

    PendingCall *first = discover(repeated, 5);
    PendingCall *joined = discover({A, B, B, A}, 5);
    wait_until_handled();
    ASSERT_EQ(fake_discover_calls.size(), 1u);
    EXPECT_EQ(fake_discover_calls[0].services, (std::vector<std::string>{B, A})); // first appearance: index 0 is B
    EXPECT_FALSE(joined->done);
    DeviceTable none = device_table({});
    fake_discover_complete(none.get(), TRUE);
    ASSERT_TRUE(wait_done(first));
    ASSERT_TRUE(wait_done(joined));

    // Exactly 64 distinct types are still accepted; with the refused 65 above, both sides of the
    // limit are tested.
    PendingCall *full = discover(sixty_four, 5);
    wait_until_handled();
    ASSERT_EQ(fake_discover_calls.size(), 2u);
    EXPECT_EQ(fake_discover_calls[1].services.size(), 64u);
    EXPECT_FALSE(full->done);
}

// A type with its one trailing dot names the same browse as without it: one type for de-duplication, the count and
// joining, browsed as first spelled; letter case still counts.
TEST_F(FrontEndOnPrivateBus, TrailingDotNamesTheSameType)
{
    const char *a_dot = "_ipp._tcp.", *b_dot = "_http._tcp.";
    // Traced through: "_ipp._tcp." is new, B is new, A equals the first without its dot and is
    // dropped, and b_dot equals B and is dropped. The engine gets the first spelling of each, the
    // dotted one for the first type.
    PendingCall *first = discover({a_dot, B, A, b_dot}, 5);
    PendingCall *joined = discover({A, b_dot, B}, 5);
    PendingCall *other_case = discover({"_IPP._tcp.", B}, 5);
    wait_until_handled();
    ASSERT_EQ(fake_discover_calls.size(), 1u);
    EXPECT_EQ(fake_discover_calls[0].services, (std::vector<std::string>{a_dot, B}));
    EXPECT_FALSE(joined->done) << joined->error_name << ": " << joined->message;
    ASSERT_TRUE(wait_done(other_case));
    EXPECT_EQ(other_case->error_name, ERROR_LIMITS_EXCEEDED);
    DeviceTable none = device_table({});
    fake_discover_complete(none.get(), TRUE);
    ASSERT_TRUE(wait_done(first));
    ASSERT_TRUE(wait_done(joined));
    EXPECT_EQ(joined->error_name, "") << joined->message;

    // 64 types, each also with its dot: 64 for the count, each browsed once as first spelled.
    std::vector<std::string> names;
    for (int i = 0; i < 64; i++)
        names.push_back("_t" + std::to_string(i) + "._tcp");
    std::vector<std::string> dotted;
    for (const std::string &name : names)
        dotted.push_back(name + ".");
    std::vector<const char *> both;
    // The list has 128 entries in pairs, plain before dotted, which fold to 64. A count that took
    // the dot into account would exceed the limit and refuse the call.
    for (int i = 0; i < 64; i++)
        both.insert(both.end(), {names[i].c_str(), dotted[i].c_str()});
    PendingCall *full = discover(both, 5);
    wait_until_handled();
    ASSERT_EQ(fake_discover_calls.size(), 2u) << full->error_name << ": " << full->message;
    // The plain spellings came first in their pairs, so they are what the engine gets, in the
    // order of the pairs.
    EXPECT_EQ(fake_discover_calls[1].services, names);
    EXPECT_FALSE(full->done);
}

// ---- serialization, no bus needed ----

TEST(SerializeDevices, GivesOneDictionaryPerDeviceWithEveryStringValid)
{
    struct SerializeCase {
        const char *name;
        std::vector<DeviceRow> devices;
        const char *expected; // GVariant text
    };
    // The keys of a service repeat within one dictionary when a device has several. The comparison
    // goes by position, so the expected text also fixes the order: host entries first, then name,
    // port and TXT of each service in turn. In the UTF-8 row, e9 and ff each become one U+FFFD,
    // and the lone c3 is replaced without taking the dot after it. 65535 is the largest port a
    // uint16 can hold.
    const SerializeCase cases[] = {
        {"no devices", {}, "@a(a{sv}) []"},
        {"no addresses, no services",
         {{"Printer", "printer.local.", "eth0", {}, {}, {}}},
         "[({'friendlyName': <'Printer'>, 'host_name': <'printer.local.'>, 'interface': <'eth0'>,"
         " 'ipv4addresses': <['']>, 'ipv6addresses': <['']>},)]"},
        {"two IPv4, one IPv6, three services",
         {{"NAS",
           "nas.local.",
           "wlan0",
           {"192.0.2.10", "198.51.100.3"},
           {"fe80::2"},
           {{"_smb._tcp", 445, nullptr}, {"_http._tcp", 8080, "path=/"}, {"_ssh._tcp", 22, "a=1;b=2"}}}},
         "[({'friendlyName': <'NAS'>, 'host_name': <'nas.local.'>, 'interface': <'wlan0'>,"
         " 'ipv4addresses': <['192.0.2.10', '198.51.100.3']>, 'ipv6addresses': <['fe80::2']>,"
         " 'service_name': <'_smb._tcp'>, 'service_port': <uint16 445>, 'service_txt': <''>,"
         " 'service_name': <'_http._tcp'>, 'service_port': <uint16 8080>, 'service_txt': <'path=/'>,"
         " 'service_name': <'_ssh._tcp'>, 'service_port': <uint16 22>, 'service_txt': <'a=1;b=2'>},)]"},
        {"NULL strings",
         {{nullptr, nullptr, nullptr, {}, {}, {{nullptr, 65535, nullptr}}}},
         "[({'friendlyName': <''>, 'host_name': <''>, 'interface': <''>, 'ipv4addresses': <['']>,"
         " 'ipv6addresses': <['']>, 'service_name': <''>, 'service_port': <uint16 65535>,"
         " 'service_txt': <''>},)]"},
        {"invalid UTF-8",
         {{"Caf\xe9 \xff", "h\xc3.local.", "eth0", {}, {}, {{"_ipp._tcp", 631, "k=\x80v"}}}},
         "[({'friendlyName': <'Caf\\ufffd \\ufffd'>, 'host_name': <'h\\ufffd.local.'>, 'interface': <'eth0'>,"
         " 'ipv4addresses': <['']>, 'ipv6addresses': <['']>, 'service_name': <'_ipp._tcp'>,"
         " 'service_port': <uint16 631>, 'service_txt': <'k=\\ufffdv'>},)]"},
    };
    for (const SerializeCase &c : cases) {
        SCOPED_TRACE(c.name);
        DeviceTable devices = device_table(c.devices);
        // g_variant_ref_sink turns the new value's floating reference into one that the Variant
        // owns and later drops.
        Variant value(g_variant_ref_sink(serialize_devices(devices.get())));
        ASSERT_TRUE(g_variant_is_normal_form(value.get()));
        Variant expected = parse_devices(c.expected);
        ASSERT_NE(expected, nullptr);
        EXPECT_TRUE(g_variant_equal(value.get(), expected.get())) << print(value.get());
    }
}

TEST(SerializeDevices, KeepsEveryDeviceOfALargerTable)
{
    std::vector<DeviceRow> rows;
    // The devices differ in nothing but the port, 600 to 602, so the ports show whether one was
    // lost or given twice.
    for (int i = 0; i < 3; i++)
        rows.push_back({"Host", "host.local.", "eth0", {"192.0.2.1"}, {}, {{"_ipp._tcp", guint16(600 + i), ""}}});
    DeviceTable devices = device_table(rows);
    Variant value(g_variant_ref_sink(serialize_devices(devices.get())));
    ASSERT_EQ(g_variant_n_children(value.get()), 3u);
    std::vector<guint16> ports;
    for (gsize i = 0; i < 3; i++) {
        Variant device(g_variant_get_child_value(value.get(), i));
        Variant dictionary(g_variant_get_child_value(device.get(), 0));
        // Five entries for the host and three for its one service.
        EXPECT_EQ(g_variant_n_children(dictionary.get()), 8u);
        guint16 port = 0;
        ASSERT_TRUE(g_variant_lookup(dictionary.get(), "service_port", "q", &port));
        ports.push_back(port);
    }
    // The table hands out its devices in no defined order, so the ports are sorted before they are
    // compared.
    std::sort(ports.begin(), ports.end());
    EXPECT_EQ(ports, (std::vector<guint16>{600, 601, 602}));
}

// ---- the connection itself ----

TEST(FrontEndConnection, RefusedConnectionIsLoggedAndReleaseRunsItsCallbackAtOnce)
{
    if (skip_root_tests())
        GTEST_SKIP() << "needs the same user as the bus policy's owner rule";
    // One connection per user: the access-control library takes it, so the front end's own is refused.
    PrivateBus bus;
    ASSERT_TRUE(bus.start("bus-one-connection-per-user.conf")) << bus.failure();
    g_setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str(), TRUE);
    // The list still holds messages of earlier tests, and one of those must not pass for the
    // message awaited here.
    logged.clear();
    after_release_calls = 0;
    // Setup succeeds although the connection will be refused: that happens later, in the main
    // context, and shows as a log message. The message must be less severe than a warning, since
    // main makes warnings fatal.
    ASSERT_TRUE(dbus_setup());
    EXPECT_TRUE(
        spin_until([] { return was_logged_starting("Could not get connection to the D-Bus system bus: "); }, LIMIT_MS));
    dbus_release_name(TRUE, count_after_release);
    EXPECT_EQ(after_release_calls, 1) << "no name is owned, so the callback runs before the release returns";
    dbus_release_name(FALSE, nullptr); // nothing to run, nothing to tear down twice
    EXPECT_EQ(after_release_calls, 1);
    g_unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}
} // namespace

GLogWriterOutput capture_log(GLogLevelFlags level, const GLogField *fields, gsize n_fields, gpointer data) noexcept
{
    // In GLib's structured log a negative length marks a text ended by a null byte. A field with
    // an explicit length may lack that byte and could not be read as a C string, so it is passed
    // over.
    for (gsize i = 0; i < n_fields; i++)
        if (g_strcmp0(fields[i].key, "MESSAGE") == 0 && fields[i].length < 0)
            logged.emplace_back(static_cast<const char *>(fields[i].value));
    // The default writer still gets the message, so capturing it takes nothing away from the
    // test's visible output.
    return g_log_writer_default(level, fields, n_fields, data);
}

int main(int argc, char **argv)
{
    // Installed before the tests run, so that messages logged during setup are captured too. GLib
    // allows the writer to be set just once in a process, so a test cannot swap in its own.
    g_log_set_writer_func(capture_log, nullptr, nullptr);
    g_log_set_always_fatal(GLogLevelFlags(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING | G_LOG_LEVEL_ERROR));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
