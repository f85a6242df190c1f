// Who owns the library's records, and how far the network can make them grow, against real avahi-daemons on the
// namespace rig. The library is compiled into this test under AddressSanitizer with leak checking: a record that
// leaves its owner without being released is reported when the test's process exits (ctest runs each test in a
// process of its own), one released too early at its first use. This build lowers the browse bound
// (BROWSE_INSTANCES_MAX), since no rig advertises 16 384 instances of one type.
#include <dns_sd.h>

#include "dnssd_avahi_internal.h"
#include "netns_rig.h"
#include "main_context.h"
#include "private_bus.h"

#include <gio/gio.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

using namespace dnssd_avahi;

namespace
{

constexpr guint WAIT_MSEC = 15000;
// Long enough for avahi's copy of a record over the other transport, or for a reply that should not come.
constexpr guint QUIET_MSEC = 1500;

struct Event {
    DNSServiceFlags flags;
    DNSServiceErrorType error;
    std::string name; // browse: the instance; address query: the address
};

void browse_cb(DNSServiceRef, DNSServiceFlags flags, uint32_t, DNSServiceErrorType error, const char *name,
               const char *, const char *, void *context)
{
    static_cast<std::vector<Event> *>(context)->push_back({flags, error, name != nullptr ? name : ""});
}

void resolve_cb(DNSServiceRef, DNSServiceFlags flags, uint32_t, DNSServiceErrorType error, const char *, const char *,
                uint16_t, uint16_t, const unsigned char *, void *context)
{
    static_cast<std::vector<Event> *>(context)->push_back({flags, error, ""});
}

void address_cb(DNSServiceRef, DNSServiceFlags flags, uint32_t, DNSServiceErrorType error, const char *,
                const sockaddr *address, uint32_t, void *context)
{
    char text[INET6_ADDRSTRLEN] = "";
    if (address != nullptr && address->sa_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(address)->sin_addr, text, sizeof text);
    static_cast<std::vector<Event> *>(context)->push_back({flags, error, text});
}

// A ref with its descriptor watched from the default main context, as the daemon does it; the watch goes first.
struct WatchedRef {
    DNSServiceRef ref = nullptr;
    guint source_id = 0;

    WatchedRef() = default;
    WatchedRef(const WatchedRef &) = delete;
    WatchedRef &operator=(const WatchedRef &) = delete;
    ~WatchedRef() { reset(); }

    void watch()
    {
        g_autoptr(GIOChannel) channel = g_io_channel_unix_new(DNSServiceRefSockFD(ref));
        source_id = g_io_add_watch(
            channel, G_IO_IN,
            [](GIOChannel *, GIOCondition, gpointer p) -> gboolean {
                DNSServiceProcessResult(static_cast<WatchedRef *>(p)->ref);
                return TRUE;
            },
            this);
    }
    void reset()
    {
        if (source_id != 0)
            g_source_remove(source_id);
        source_id = 0;
        DNSServiceRefDeallocate(ref);
        ref = nullptr;
    }
};

size_t errors_in(const std::vector<Event> &events)
{
    return std::count_if(events.begin(), events.end(), [](const Event &e) { return e.error != 0; });
}

size_t adds_in(const std::vector<Event> &events)
{
    return std::count_if(events.begin(), events.end(),
                         [](const Event &e) { return e.error == 0 && (e.flags & kDNSServiceFlagsAdd); });
}

// avahi-daemon refuses this type when asked to prepare a browser for it.
constexpr const char *INVALID_TYPE = "not a type";

constexpr const char *PRINTER_RIG = "device rig-dev\n"
                                    "peer printer\n"
                                    "service _ipp._tcp 631 Office Printer\n";

// One printer, brought up before each test.
class DnssdAvahiOwnership : public RigTest
{
  protected:
    void SetUp() override { bring_up(PRINTER_RIG); }
};

// The device bus goes away under live refs, with calls in flight: every ref hears of it once, and each link is
// released once its calls are back. A link the library forgets without releasing it is a leak report at exit.
TEST_F(DnssdAvahiOwnership, ClosedLinksAreReleasedOnceTheirCallsAreBack)
{
    WatchedRef browse;
    std::vector<Event> browsed;
    ASSERT_EQ(DNSServiceBrowse(&browse.ref, 0, 0, "_ipp._tcp", nullptr, browse_cb, &browsed), kDNSServiceErr_NoError);
    browse.watch();
    ASSERT_TRUE(spin_until([&] { return !browsed.empty(); }, WAIT_MSEC));
    // These two have their Prepare or Start calls in flight when the bus goes.
    WatchedRef resolve, query;
    std::vector<Event> resolved, addresses;
    ASSERT_EQ(DNSServiceResolve(&resolve.ref, 0, 0, "Office Printer", "_ipp._tcp", nullptr, resolve_cb, &resolved),
              kDNSServiceErr_NoError);
    resolve.watch();
    ASSERT_EQ(DNSServiceGetAddrInfo(&query.ref, 0, 0, 0, "printer.local.", address_cb, &addresses),
              kDNSServiceErr_NoError);
    query.watch();
    ASSERT_GE(dnssd_avahi_link_count(), 1u);

    // The rig records the device bus's pid.
    g_autofree char *pid_path = g_build_filename(rig_->dir().c_str(), "device", "bus.pid", nullptr);
    g_autofree char *pid_text = nullptr;
    ASSERT_TRUE(g_file_get_contents(pid_path, &pid_text, nullptr, nullptr));
    const pid_t bus = static_cast<pid_t>(strtol(pid_text, nullptr, 10));
    g_autofree char *comm_path = g_strdup_printf("/proc/%d/comm", bus);
    g_autofree char *comm = nullptr;
    ASSERT_TRUE(g_file_get_contents(comm_path, &comm, nullptr, nullptr));
    ASSERT_EQ(std::string(comm), "dbus-daemon\n");
    ASSERT_EQ(kill(bus, SIGTERM), 0);
    ASSERT_TRUE(spin_until(
        [&] {
            return errors_in(browsed) && errors_in(resolved) && errors_in(addresses) && dnssd_avahi_link_count() == 0;
        },
        WAIT_MSEC))
        << "links held: " << dnssd_avahi_link_count();
    for (const auto *events : {&browsed, &resolved, &addresses}) {
        EXPECT_EQ(errors_in(*events), 1u);
        EXPECT_EQ(events->back().error, kDNSServiceErr_ServiceNotRunning);
    }
    EXPECT_EQ(link_object_count(), 0u);
}

// A bus without avahi-daemon: the start call fails, and the link it made, with nothing in flight on it but the watch
// of avahi-daemon's name, is released as soon as the bus goes.
TEST(DnssdAvahiOwnershipBus, AClosedLinkWithoutCallsIsReleasedAtOnce)
{
    if (skip_root_tests())
        GTEST_SKIP() << "needs root for a private system bus";
    auto bus = std::make_unique<PrivateBus>();
    ASSERT_TRUE(bus->start()) << bus->failure();
    g_setenv("DBUS_SYSTEM_BUS_ADDRESS", bus->address().c_str(), TRUE);
    DNSServiceRef ref = nullptr;
    EXPECT_EQ(DNSServiceBrowse(&ref, 0, 0, "_ipp._tcp", nullptr, browse_cb, nullptr), kDNSServiceErr_ServiceNotRunning);
    EXPECT_EQ(dnssd_avahi_link_count(), 1u);
    bus.reset();
    EXPECT_TRUE(spin_until([] { return dnssd_avahi_link_count() == 0; }, WAIT_MSEC));
    g_unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

// Each way an object can end takes it off its link's count, also a Prepare that fails after its ref was given up;
// otherwise avahi-daemon's errors would walk the library to new links and, at LINKS_MAX, to kDNSServiceErr_NoMemory.
TEST_F(DnssdAvahiOwnership, ObjectsLeaveTheirLinksCountOnEveryPath)
{
    // More refs than a link has call slots, so that some Prepares are in flight and some wait when they are given
    // up; the rounds of the refused type add up to more objects than a link takes.
    constexpr size_t REFS = LINK_CALLS_MAX + 8;
    constexpr size_t ROUNDS_PAST_A_LINK = LINK_OBJECTS_MAX / LINK_CALLS_MAX + 1;
    const struct {
        const char *what;
        const char *type;
        bool wait_for_first_reply;
        size_t rounds;
    } rows[] = {
        {"given up at once", "_ipp._tcp", false, 1},
        {"refused by avahi-daemon after being given up", INVALID_TYPE, false, ROUNDS_PAST_A_LINK},
        {"refused by avahi-daemon", INVALID_TYPE, true, 1},
        {"given up after its first reply", "_ipp._tcp", true, 1},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        for (size_t round = 0; round < row.rounds; round++) {
            std::vector<std::unique_ptr<WatchedRef>> refs;
            std::vector<std::vector<Event>> events(REFS);
            for (size_t i = 0; i < REFS; i++) {
                refs.push_back(std::make_unique<WatchedRef>());
                ASSERT_EQ(DNSServiceBrowse(&refs.back()->ref, 0, 0, row.type, nullptr, browse_cb, &events[i]),
                          kDNSServiceErr_NoError);
                refs.back()->watch();
            }
            if (row.wait_for_first_reply) {
                ASSERT_TRUE(spin_until(
                    [&] { return std::all_of(events.begin(), events.end(), [](auto &e) { return !e.empty(); }); },
                    WAIT_MSEC));
            }
            refs.clear();
            ASSERT_TRUE(spin_until([] { return link_object_count() == 0; }, WAIT_MSEC))
                << "round " << round << ": " << link_object_count() << " objects still counted";
        }
        EXPECT_EQ(dnssd_avahi_link_count(), 1u);
    }
}

// A peer with as many instances of one type as a browse may know, and one with more.
std::string bound_rig(void)
{
    return "device rig-dev\n"
           "peer fleet\n"
           "generate " +
           std::to_string(BROWSE_INSTANCES_MAX) + " _atbound._tcp 9000 At %d\n" + "generate " +
           std::to_string(BROWSE_INSTANCES_MAX + 4) + " _pastbound._tcp 9001 Past %d\n";
}

// More printers than a browse may know, brought up before each test.
class DnssdAvahiBrowseBound : public RigTest
{
  protected:
    void SetUp() override { bring_up(bound_rig()); }
};

TEST_F(DnssdAvahiBrowseBound, ABrowsePastItsBoundGetsOneNoMemoryReplyAndNothingAfter)
{
    const struct {
        const char *type;
        bool past;
    } rows[] = {{"_atbound._tcp", false}, {"_pastbound._tcp", true}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.type);
        WatchedRef browse;
        std::vector<Event> events;
        ASSERT_EQ(DNSServiceBrowse(&browse.ref, 0, 0, row.type, nullptr, browse_cb, &events), kDNSServiceErr_NoError);
        browse.watch();
        ASSERT_TRUE(
            spin_until([&] { return adds_in(events) >= BROWSE_INSTANCES_MAX || errors_in(events); }, WAIT_MSEC));
        expect_nothing_more_for(QUIET_MSEC); // both transports' copies of every instance, and whatever else comes
        EXPECT_EQ(adds_in(events), BROWSE_INSTANCES_MAX);
        if (row.past) {
            ASSERT_EQ(errors_in(events), 1u);
            EXPECT_EQ(events.back().error, kDNSServiceErr_NoMemory);
            EXPECT_EQ(events.size(), BROWSE_INSTANCES_MAX + 1);
        } else {
            EXPECT_EQ(errors_in(events), 0u);
        }
    }
}

// Publishes `count` A records for `host` through the device's avahi-daemon, as shared records (which avahi lets many
// of one name be), in entry groups of at most avahi-daemon's 32 entries; they stay while `bus` is open.
void publish_addresses(GDBusConnection *bus, const std::string &host, size_t count, guint8 subnet)
{
    constexpr size_t ENTRIES_PER_GROUP = 32; // avahi-daemon's entries-per-entry-group-max
    std::vector<std::string> groups;
    for (size_t i = 0; i < count; i++) {
        if (i % ENTRIES_PER_GROUP == 0) {
            g_autoptr(GError) error = nullptr;
            g_autoptr(GVariant) group = g_dbus_connection_call_sync(
                bus, "org.freedesktop.Avahi", "/", "org.freedesktop.Avahi.Server", "EntryGroupNew", nullptr,
                G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
            ASSERT_NE(group, nullptr) << error->message;
            const char *path = nullptr;
            g_variant_get(group, "(&o)", &path);
            groups.push_back(path);
        }
        const guint8 address[4] = {198, 19, subnet, static_cast<guint8>(1 + i)};
        g_autoptr(GError) error = nullptr;
        g_autoptr(GVariant) added = g_dbus_connection_call_sync(
            bus, "org.freedesktop.Avahi", groups.back().c_str(), "org.freedesktop.Avahi.EntryGroup", "AddRecord",
            g_variant_new("(iiusqqu@ay)", -1, -1, 0u, host.c_str(), DNS_CLASS_IN, DNS_TYPE_A, 120u,
                          g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, address, sizeof address, 1)),
            nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
        ASSERT_NE(added, nullptr) << error->message;
    }
    for (const std::string &group : groups) {
        g_autoptr(GError) error = nullptr;
        g_autoptr(GVariant) committed =
            g_dbus_connection_call_sync(bus, "org.freedesktop.Avahi", group.c_str(), "org.freedesktop.Avahi.EntryGroup",
                                        "Commit", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
        ASSERT_NE(committed, nullptr) << error->message;
    }
}

// A peer whose host name the test gives addresses of its own, brought up before each test.
class DnssdAvahiAddressBound : public RigTest
{
  protected:
    void SetUp() override { bring_up("device rig-dev\npeer printer\n"); }
};

TEST_F(DnssdAvahiAddressBound, AnAddressQueryGetsAtMostTheBoundOfAHostsAddresses)
{
    g_autoptr(GError) error = nullptr;
    BusConnection publisher(connect_to_bus(rig_->bus_address(), &error));
    ASSERT_NE(publisher, nullptr) << error->message;
    const struct {
        const char *host;
        size_t published;
    } rows[] = {{"exact.local", WATCHER_ADDRESSES_MAX}, {"crowd.local", WATCHER_ADDRESSES_MAX + 8}};
    guint8 subnet = 0;
    for (const auto &row : rows)
        publish_addresses(publisher.get(), row.host, row.published, subnet++);
    for (const auto &row : rows) {
        SCOPED_TRACE(row.host);
        WatchedRef query;
        std::vector<Event> events;
        ASSERT_EQ(DNSServiceGetAddrInfo(&query.ref, 0, rig_->device_ifindex(), kDNSServiceProtocol_IPv4, row.host,
                                        address_cb, &events),
                  kDNSServiceErr_NoError);
        query.watch();
        ASSERT_TRUE(spin_until([&] { return adds_in(events) >= WATCHER_ADDRESSES_MAX; }, WAIT_MSEC));
        expect_nothing_more_for(QUIET_MSEC);
        std::set<std::string> distinct;
        for (const Event &event : events)
            distinct.insert(event.name);
        EXPECT_EQ(errors_in(events), 0u);
        EXPECT_EQ(adds_in(events), WATCHER_ADDRESSES_MAX);
        EXPECT_EQ(distinct.size(), WATCHER_ADDRESSES_MAX);
    }
}

} // namespace
