// The DNS-SD client library against real avahi-daemons on the namespace rig: the test process talks to the device's
// avahi-daemon over the device bus, whose socket it reaches from the root namespace; interface indexes are the
// device namespace's.
//
// The same source tests the provider that asks the network itself (DNSSD_TEST_ASKS_THE_NETWORK=1, built in a tree
// of -DDNSSD_PROVIDER=mdns): what the API promises any caller holds for it too. Its sockets open in the network
// namespace of the thread that first uses the library, so each test enters the device's namespace before its first
// call and leaves it before the rig goes down; the tests of avahi-daemon's own faults and of the avahi provider's
// links are left out there.
#include <dns_sd.h>
#include <dnssd_responder.h>

#ifndef DNSSD_TEST_ASKS_THE_NETWORK
#error "DNSSD_TEST_ASKS_THE_NETWORK must say whether the provider under test asks the network itself (1) or not (0)"
#endif
#if !DNSSD_TEST_ASKS_THE_NETWORK
#include "dnssd_avahi_internal.h"
#endif
#include "txt_wire.h"
#include "netns_rig.h"
#include "main_context.h"
#include "private_bus.h"

#include <gio/gio.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace
{

constexpr guint WAIT_MSEC = 15000;

// The caller the rig tests play: one that runs a GLib main loop on the default context, as the daemon's engine
// does, or, with DNSSD_AVAHI_TEST_CALLER=poll, one of another event loop that polls the refs' descriptors itself and
// never iterates a GLib main context. The library must serve both alike.
constexpr const char *CALLER_ENV = "DNSSD_AVAHI_TEST_CALLER";
bool poll_only = false;

struct WatchedRef;
std::vector<WatchedRef *> &watched_refs()
{
    static std::vector<WatchedRef *> refs;
    return refs;
}

bool is_watched(const WatchedRef *ref)
{
    const auto &refs = watched_refs();
    return std::find(refs.begin(), refs.end(), ref) != refs.end();
}

bool poll_until(const std::function<bool()> &done, guint limit_ms);

// Waits, as the caller does, until `done` holds or `limit_ms` have passed.
bool wait_until(const std::function<bool()> &done, guint limit_ms)
{
    return poll_only ? poll_until(done, limit_ms) : spin_until(done, limit_ms);
}

// The harness's expect_nothing_more_for, served as the caller of this run waits: a poll-only caller must not iterate
// the default context.
void spin_for(guint ms)
{
    wait_until([] { return false; }, ms);
}

// A live ref with its descriptor watched: from the default main context, as the daemon's engine does it, or by
// poll_until. Released with the object: the watch first, then the ref.
struct WatchedRef {
    DNSServiceRef ref = nullptr;
    guint source_id = 0;

    WatchedRef() = default;
    WatchedRef(const WatchedRef &) = delete;
    WatchedRef &operator=(const WatchedRef &) = delete;
    ~WatchedRef() { reset(); }

    void process() { EXPECT_EQ(DNSServiceProcessResult(ref), kDNSServiceErr_NoError); }
    void watch()
    {
        ASSERT_GE(DNSServiceRefSockFD(ref), 0);
        watched_refs().push_back(this);
        if (poll_only)
            return;
        g_autoptr(GIOChannel) channel = g_io_channel_unix_new(DNSServiceRefSockFD(ref));
        source_id = g_io_add_watch(
            channel, GIOCondition(G_IO_IN | G_IO_ERR | G_IO_HUP),
            [](GIOChannel *, GIOCondition condition, gpointer p) -> gboolean {
                auto *self = static_cast<WatchedRef *>(p);
                EXPECT_EQ(condition & (G_IO_ERR | G_IO_HUP), 0);
                self->process();
                return TRUE;
            },
            this);
    }
    void reset()
    {
        auto &refs = watched_refs();
        refs.erase(std::remove(refs.begin(), refs.end(), this), refs.end());
        if (source_id != 0)
            g_source_remove(source_id);
        source_id = 0;
        DNSServiceRefDeallocate(ref);
        ref = nullptr;
    }
};

// One round of poll(2) over every watched descriptor at a time; a callback may release refs polled in the same
// round, which are then skipped.
bool poll_until(const std::function<bool()> &done, guint limit_ms)
{
    const gint64 deadline = g_get_monotonic_time() + gint64(limit_ms) * 1000;
    for (;;) {
        if (done())
            return true;
        const gint64 left_ms = (deadline - g_get_monotonic_time()) / 1000;
        if (left_ms <= 0)
            return false;
        const std::vector<WatchedRef *> polled = watched_refs();
        std::vector<pollfd> fds;
        for (const WatchedRef *watched : polled)
            fds.push_back({DNSServiceRefSockFD(watched->ref), POLLIN, 0});
        if (poll(fds.data(), fds.size(), int(std::min<gint64>(left_ms, 50))) < 0 && errno != EINTR)
            return false;
        for (size_t i = 0; i < fds.size(); i++) {
            EXPECT_EQ(fds[i].revents & (POLLERR | POLLHUP | POLLNVAL), 0);
            if ((fds[i].revents & POLLIN) && is_watched(polled[i]))
                polled[i]->process();
        }
    }
}

// Shows that a caller who polls only is served without anyone iterating the default main context: an idle source
// there that must never run.
class DefaultContextSentinel : public ::testing::Environment
{
  public:
    void SetUp() override
    {
        id_ = g_idle_add(
            [](gpointer ran) -> gboolean {
                *static_cast<bool *>(ran) = true;
                return G_SOURCE_REMOVE;
            },
            &ran_);
    }
    void TearDown() override
    {
        EXPECT_FALSE(ran_) << "something iterated the default main context";
        if (!ran_)
            g_source_remove(id_);
    }

  private:
    guint id_ = 0;
    bool ran_ = false;
};

struct BrowseEvent {
    DNSServiceFlags flags;
    uint32_t ifindex;
    DNSServiceErrorType error;
    std::string name, type, domain;
};

void browse_cb(DNSServiceRef, DNSServiceFlags flags, uint32_t ifindex, DNSServiceErrorType error, const char *name,
               const char *type, const char *domain, void *context)
{
    static_cast<std::vector<BrowseEvent> *>(context)->push_back({flags, ifindex, error, name, type, domain});
}

struct ResolveEvent {
    DNSServiceFlags flags;
    uint32_t ifindex;
    DNSServiceErrorType error;
    std::string full_name, host;
    uint16_t port; // host byte order
    std::string txt;
};

void resolve_cb(DNSServiceRef, DNSServiceFlags flags, uint32_t ifindex, DNSServiceErrorType error,
                const char *full_name, const char *host, uint16_t port, uint16_t txt_len, const unsigned char *txt,
                void *context)
{
    static_cast<std::vector<ResolveEvent> *>(context)->push_back(
        {flags, ifindex, error, full_name != nullptr ? full_name : "", host != nullptr ? host : "", ntohs(port),
         std::string(reinterpret_cast<const char *>(txt), txt_len)});
}

struct AddressEvent {
    DNSServiceFlags flags;
    uint32_t ifindex;
    DNSServiceErrorType error;
    std::string host;
    int family;
    std::string address;
    uint32_t scope_id;
    uint32_t ttl_sec;
};

AddressEvent address_event(DNSServiceFlags flags, uint32_t ifindex, DNSServiceErrorType error, const char *host,
                           const sockaddr *address, uint32_t ttl_sec)
{
    AddressEvent event{flags, ifindex, error, host != nullptr ? host : "", 0, "", 0, ttl_sec};
    char text[INET6_ADDRSTRLEN] = "";
    if (address != nullptr && address->sa_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(address)->sin_addr, text, sizeof text);
        event.family = AF_INET;
    } else if (address != nullptr && address->sa_family == AF_INET6) {
        const auto *sin6 = reinterpret_cast<const sockaddr_in6 *>(address);
        inet_ntop(AF_INET6, &sin6->sin6_addr, text, sizeof text);
        event.family = AF_INET6;
        event.scope_id = sin6->sin6_scope_id;
    }
    event.address = text;
    return event;
}

void address_cb(DNSServiceRef, DNSServiceFlags flags, uint32_t ifindex, DNSServiceErrorType error, const char *host,
                const sockaddr *address, uint32_t ttl_sec, void *context)
{
    static_cast<std::vector<AddressEvent> *>(context)->push_back(
        address_event(flags, ifindex, error, host, address, ttl_sec));
}

// The replies up to and including the first one without kDNSServiceFlagsMoreComing: what a caller that ends the
// query at its first batch gets.
std::vector<AddressEvent> first_batch(const std::vector<AddressEvent> &events)
{
    std::vector<AddressEvent> batch;
    for (const AddressEvent &event : events) {
        batch.push_back(event);
        if ((event.flags & kDNSServiceFlagsMoreComing) == 0)
            break;
    }
    return batch;
}

// The printer's instance names hold a space, a dot and UTF-8; avahi sees its records on both transports, IPv4
// and link-local IPv6. The server advertises nothing but its addresses, among them an extra IPv6 address (with which
// avahi leaves out the link-local one).
constexpr const char *PRINTER_RIG = "device rig-dev\n"
                                    "peer server\n"
                                    "ipv6 fd52:7267::20\n"
                                    "peer printer\n"
                                    "service _ipp._tcp 631 Office Printer\n"
                                    "txt txtvers=1\n"
                                    "txt rp=ipp/print\n"
                                    "txt note=Room 2\n"
                                    "txt duplex\n"
                                    "txt empty=\n"
                                    "service _ipp._tcp 632 Lab.Printer 2\n"
                                    "txt z=last\n"
                                    "txt a=first\n"
                                    "service _ipp._tcp 633 Caf\xc3\xa9 Drucker \xc3\xbc\n";

struct Instance {
    const char *name;
    const char *full_name;
    uint16_t port;
    std::vector<std::string> txt; // empty: the record is one empty string
};

const Instance PRINTER_INSTANCES[] = {
    {"Office Printer",
     "Office\\032Printer._ipp._tcp.local.",
     631,
     {"txtvers=1", "rp=ipp/print", "note=Room 2", "duplex", "empty="}},
    {"Lab.Printer 2", "Lab\\.Printer\\0322._ipp._tcp.local.", 632, {"z=last", "a=first"}},
    {"Caf\xc3\xa9 Drucker \xc3\xbc", "Caf\xc3\xa9\\032Drucker\\032\xc3\xbc._ipp._tcp.local.", 633, {""}},
};

// The calling thread inside the network namespace of a rig's device while this lives, and back in its own after,
// so that the rig's teardown, which ends every process whose main thread is in the device, spares the test's. Threads
// started meanwhile stay in the device, the library's among them.
class InDeviceNetns
{
  public:
    explicit InDeviceNetns(const NetnsRig &rig)
    {
        own_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        const int device = open(("/run/netns/" + rig.device_netns()).c_str(), O_RDONLY | O_CLOEXEC);
        entered_ = own_ >= 0 && device >= 0 && setns(device, CLONE_NEWNET) == 0;
        if (device >= 0)
            close(device);
    }
    ~InDeviceNetns()
    {
        if (entered_ && setns(own_, CLONE_NEWNET) != 0)
            g_error("cannot return to the test's own network namespace: %s", g_strerror(errno));
        if (own_ >= 0)
            close(own_);
    }
    InDeviceNetns(const InDeviceNetns &) = delete;
    InDeviceNetns &operator=(const InDeviceNetns &) = delete;

    bool entered() const { return entered_; }

  private:
    int own_ = -1;
    bool entered_ = false;
};

// The printers' network, brought up before each test; a provider that asks the network itself is used from inside
// the device.
class DnssdAvahiRig : public RigTest
{
  protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(bring_up(PRINTER_RIG));
        if (!DNSSD_TEST_ASKS_THE_NETWORK || rig_ == nullptr)
            return;
        in_device_ = std::make_unique<InDeviceNetns>(*rig_);
        ASSERT_TRUE(in_device_->entered()) << "cannot enter the device's network namespace: " << g_strerror(errno);
    }
    void TearDown() override
    {
        in_device_.reset();
        RigTest::TearDown();
    }

    // Browses the printers until all three are known; the replies stay in `events`.
    void browse_all(WatchedRef *browse, std::vector<BrowseEvent> *events, uint32_t ifindex, const char *type,
                    const char *domain)
    {
        ASSERT_EQ(DNSServiceBrowse(&browse->ref, 0, ifindex, type, domain, browse_cb, events), kDNSServiceErr_NoError);
        browse->watch();
        ASSERT_TRUE(wait_until(
            [&] {
                std::set<std::string> names;
                for (const BrowseEvent &event : *events)
                    names.insert(event.name);
                return names.size() >= std::size(PRINTER_INSTANCES);
            },
            WAIT_MSEC));
    }

    void start_live_refs(struct LiveRefs *live);

    std::unique_ptr<InDeviceNetns> in_device_;
};

#if !DNSSD_TEST_ASKS_THE_NETWORK
// Networks of a thousand instances, one per row of the test.
class DnssdAvahiScale : public RigTest
{
};
#endif

TEST_F(DnssdAvahiRig, BrowseReportsEachInstanceOnceWithItsNames)
{
    const struct {
        const char *what;
        uint32_t ifindex;
        const char *type;
        const char *domain;
    } rows[] = {
        {"all interfaces, default domain", 0, "_ipp._tcp", nullptr},
        {"the device's interface, names with trailing dots", rig_->device_ifindex(), "_ipp._tcp.", "local."},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        WatchedRef browse;
        std::vector<BrowseEvent> events;
        browse_all(&browse, &events, row.ifindex, row.type, row.domain);
        // avahi reports each instance once per transport; the second copy must not come through.
        spin_for(1500);
        std::map<std::string, int> adds;
        for (const BrowseEvent &event : events) {
            EXPECT_EQ(event.error, kDNSServiceErr_NoError);
            EXPECT_TRUE(event.flags & kDNSServiceFlagsAdd) << event.name;
            EXPECT_EQ(event.ifindex, rig_->device_ifindex());
            EXPECT_EQ(event.type, "_ipp._tcp.");
            EXPECT_EQ(event.domain, "local.");
            adds[event.name]++;
        }
        for (const Instance &instance : PRINTER_INSTANCES)
            EXPECT_EQ(adds[instance.name], 1) << instance.name;
        EXPECT_EQ(adds.size(), std::size(PRINTER_INSTANCES));
    }
}

TEST_F(DnssdAvahiRig, BrowseReportsEachRemovalOnceWhenThePeerWithdraws)
{
    WatchedRef browse;
    std::vector<BrowseEvent> events;
    browse_all(&browse, &events, 0, "_ipp._tcp", nullptr);
    spin_for(1000); // both transports' copies are in
    events.clear();
    // A peer's avahi-daemon says goodbye to its records when it stops; the rig records its pid.
    g_autofree char *pid_path = g_build_filename(rig_->dir().c_str(), "peers", "printer", "avahi.pid", nullptr);
    g_autofree char *pid_text = nullptr;
    ASSERT_TRUE(g_file_get_contents(pid_path, &pid_text, nullptr, nullptr));
    const pid_t pid = static_cast<pid_t>(strtol(pid_text, nullptr, 10));
    g_autofree char *comm_path = g_strdup_printf("/proc/%d/comm", pid);
    g_autofree char *comm = nullptr;
    ASSERT_TRUE(g_file_get_contents(comm_path, &comm, nullptr, nullptr));
    ASSERT_EQ(std::string(comm), "avahi-daemon\n");
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    ASSERT_TRUE(wait_until([&] { return events.size() >= std::size(PRINTER_INSTANCES); }, WAIT_MSEC));
    spin_for(1500); // the other transport's goodbye must not come through
    std::map<std::string, int> removals;
    for (const BrowseEvent &event : events) {
        EXPECT_EQ(event.error, kDNSServiceErr_NoError);
        EXPECT_FALSE(event.flags & kDNSServiceFlagsAdd) << event.name;
        EXPECT_EQ(event.type, "_ipp._tcp.");
        EXPECT_EQ(event.domain, "local.");
        removals[event.name]++;
    }
    for (const Instance &instance : PRINTER_INSTANCES)
        EXPECT_EQ(removals[instance.name], 1) << instance.name;
}

TEST_F(DnssdAvahiRig, ResolveGivesEscapedFullNameHostPortAndTxtInThePeersOrder)
{
    WatchedRef browse;
    std::vector<BrowseEvent> browsed;
    browse_all(&browse, &browsed, 0, "_ipp._tcp", nullptr);
    for (const Instance &instance : PRINTER_INSTANCES) {
        SCOPED_TRACE(instance.name);
        WatchedRef resolve;
        std::vector<ResolveEvent> events;
        ASSERT_EQ(DNSServiceResolve(&resolve.ref, 0, rig_->device_ifindex(), instance.name, "_ipp._tcp.", "local.",
                                    resolve_cb, &events),
                  kDNSServiceErr_NoError);
        resolve.watch();
        ASSERT_TRUE(wait_until([&] { return !events.empty(); }, WAIT_MSEC));
        const ResolveEvent &event = events.front();
        EXPECT_EQ(event.error, kDNSServiceErr_NoError);
        EXPECT_EQ(event.full_name, instance.full_name);
        EXPECT_EQ(event.host, "printer.local.");
        EXPECT_EQ(event.port, instance.port);
        EXPECT_EQ(event.ifindex, rig_->device_ifindex());
        EXPECT_EQ(event.txt, txt_of(instance.txt));
    }
    // avahi gives up on an instance nobody answers for after about 5 s: one error reply, then nothing. A provider
    // that asks the network itself goes on asking while the resolve lives.
    if (DNSSD_TEST_ASKS_THE_NETWORK)
        return;
    WatchedRef missing;
    std::vector<ResolveEvent> events;
    ASSERT_EQ(DNSServiceResolve(&missing.ref, 0, 0, "No Such Printer", "_ipp._tcp", nullptr, resolve_cb, &events),
              kDNSServiceErr_NoError);
    missing.watch();
    ASSERT_TRUE(wait_until([&] { return !events.empty(); }, WAIT_MSEC));
    spin_for(500);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events.front().error, kDNSServiceErr_Timeout);
    EXPECT_FALSE(events.front().flags & kDNSServiceFlagsMoreComing);
}

// A resolve that stays live reports again when the service changes: also a change that comes after its first answer
// was queued and before the caller took it, which the caller then hears of right after that answer.
TEST_F(DnssdAvahiRig, ALiveResolveReportsAgainWhenTheServiceChanges)
{
    WatchedRef taken, late;
    std::vector<ResolveEvent> taken_events, late_events;
    ASSERT_EQ(DNSServiceResolve(&taken.ref, 0, 0, "Office Printer", "_ipp._tcp", nullptr, resolve_cb, &taken_events),
              kDNSServiceErr_NoError);
    ASSERT_EQ(DNSServiceResolve(&late.ref, 0, 0, "Office Printer", "_ipp._tcp", nullptr, resolve_cb, &late_events),
              kDNSServiceErr_NoError);
    taken.watch();
    const auto late_answer_queued = [&] {
        pollfd pfd{DNSServiceRefSockFD(late.ref), POLLIN, 0};
        return poll(&pfd, 1, 0) == 1;
    };
    ASSERT_TRUE(wait_until([&] { return !taken_events.empty() && late_answer_queued(); }, WAIT_MSEC));
    ASSERT_EQ(taken_events.front().port, 631);

    // The printer's avahi-daemon reads its service files again at SIGHUP; the rig records its pid.
    g_autofree char *service_path =
        g_build_filename(rig_->dir().c_str(), "peers", "printer", "etc", "services", "s0.service", nullptr);
    g_autofree char *service = nullptr;
    ASSERT_TRUE(g_file_get_contents(service_path, &service, nullptr, nullptr));
    std::string changed = service;
    const size_t port_at = changed.find("<port>631</port>");
    ASSERT_NE(port_at, std::string::npos);
    changed.replace(port_at, 16, "<port>641</port>");
    ASSERT_TRUE(g_file_set_contents(service_path, changed.c_str(), -1, nullptr));
    g_autofree char *pid_path = g_build_filename(rig_->dir().c_str(), "peers", "printer", "avahi.pid", nullptr);
    g_autofree char *pid_text = nullptr;
    ASSERT_TRUE(g_file_get_contents(pid_path, &pid_text, nullptr, nullptr));
    ASSERT_EQ(kill(static_cast<pid_t>(strtol(pid_text, nullptr, 10)), SIGHUP), 0);

    const auto reported = [](const std::vector<ResolveEvent> &events, uint16_t port) {
        return std::any_of(events.begin(), events.end(), [&](const ResolveEvent &event) { return event.port == port; });
    };
    EXPECT_TRUE(wait_until([&] { return reported(taken_events, 641); }, WAIT_MSEC));
    late.watch();
    ASSERT_TRUE(wait_until([&] { return reported(late_events, 641); }, WAIT_MSEC));
    ASSERT_GE(late_events.size(), 2u);
    EXPECT_EQ(late_events.front().port, 631) << "the answer queued before the change comes first";
    // Only a change comes through: no report repeats the one before it.
    for (const std::vector<ResolveEvent> *events : {&taken_events, &late_events}) {
        for (size_t i = 0; i < events->size(); i++) {
            EXPECT_EQ((*events)[i].error, kDNSServiceErr_NoError);
            if (i > 0) {
                EXPECT_NE((*events)[i].port, (*events)[i - 1].port) << "report " << i << " repeats the one before";
            }
        }
    }
}

TEST_F(DnssdAvahiRig, AddressQueryGivesEveryAddressOnceInTheFirstBatch)
{
    const RigPeer *printer = rig_->peer("printer");
    const RigPeer *server = rig_->peer("server");
    ASSERT_NE(printer, nullptr);
    ASSERT_NE(server, nullptr);
    // As the engine does it: resolve first, then ask for the host's addresses.
    WatchedRef resolve;
    std::vector<ResolveEvent> resolved;
    ASSERT_EQ(DNSServiceResolve(&resolve.ref, 0, 0, "Office Printer", "_ipp._tcp", nullptr, resolve_cb, &resolved),
              kDNSServiceErr_NoError);
    resolve.watch();
    ASSERT_TRUE(wait_until([&] { return !resolved.empty(); }, WAIT_MSEC));

    const struct {
        const char *host;
        DNSServiceProtocol protocol;
        std::set<std::string> addresses;
    } rows[] = {
        {"printer.local.",
         kDNSServiceProtocol_IPv4 | kDNSServiceProtocol_IPv6,
         {printer->ipv4, printer->ipv6_link_local}},
        {"PRINTER.local",
         kDNSServiceProtocol_IPv4 | kDNSServiceProtocol_IPv6,
         {printer->ipv4, printer->ipv6_link_local}},
        {"printer.local.", kDNSServiceProtocol_IPv4, {printer->ipv4}},
        {"printer.local.", kDNSServiceProtocol_IPv6, {printer->ipv6_link_local}},
        // Nothing of the server is in avahi's cache yet: the batch waits for its answer.
        {"server.local.", kDNSServiceProtocol_IPv4 | kDNSServiceProtocol_IPv6, {server->ipv4, server->ipv6}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(std::string(row.host) + " protocol " + std::to_string(row.protocol));
        WatchedRef query;
        std::vector<AddressEvent> events;
        ASSERT_EQ(
            DNSServiceGetAddrInfo(&query.ref, 0, rig_->device_ifindex(), row.protocol, row.host, address_cb, &events),
            kDNSServiceErr_NoError);
        query.watch();
        ASSERT_TRUE(wait_until(
            [&] {
                return !first_batch(events).empty() && !(first_batch(events).back().flags & kDNSServiceFlagsMoreComing);
            },
            WAIT_MSEC));
        const std::vector<AddressEvent> batch = first_batch(events);
        std::multiset<std::string> seen;
        for (const AddressEvent &event : batch) {
            EXPECT_EQ(event.error, kDNSServiceErr_NoError);
            EXPECT_TRUE(event.flags & kDNSServiceFlagsAdd);
            EXPECT_EQ(event.host, row.host); // exactly as asked
            EXPECT_EQ(event.ifindex, rig_->device_ifindex());
            const bool link_local = event.address.starts_with("fe80:");
            EXPECT_EQ(event.scope_id, link_local ? rig_->device_ifindex() : 0u) << event.address;
            EXPECT_EQ(event.ttl_sec, 120u); // avahi-daemon's for host addresses: it passes no record's TTL on
            seen.insert(event.address);
        }
        EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()), row.addresses);
        EXPECT_EQ(seen.size(), row.addresses.size()) << "an address came twice";
        if (row.addresses.size() > 1) {
            EXPECT_TRUE(batch.front().flags & kDNSServiceFlagsMoreComing);
        }
    }
}

// Deallocating inside a reply callback: the rest of the batch of that ref is not delivered and nothing freed is
// touched; another ref deallocated there never calls back.
TEST_F(DnssdAvahiRig, RefsDeallocatedInsideACallbackGetNoFurtherReplies)
{
    WatchedRef resolve;
    std::vector<ResolveEvent> resolved;
    ASSERT_EQ(DNSServiceResolve(&resolve.ref, 0, 0, "Office Printer", "_ipp._tcp", nullptr, resolve_cb, &resolved),
              kDNSServiceErr_NoError);
    resolve.watch();
    ASSERT_TRUE(wait_until([&] { return !resolved.empty(); }, WAIT_MSEC));

    struct Pair {
        WatchedRef first, second;
        int first_calls = 0, second_calls = 0;
        bool free_own = false;
    };
    for (const bool free_own : {true, false}) {
        SCOPED_TRACE(free_own ? "own ref" : "the other ref");
        Pair pair;
        pair.free_own = free_own;
        auto first_cb = [](DNSServiceRef, DNSServiceFlags, uint32_t, DNSServiceErrorType, const char *,
                           const sockaddr *, uint32_t, void *context) {
            auto *p = static_cast<Pair *>(context);
            p->first_calls++;
            if (p->first_calls == 1)
                (p->free_own ? p->first : p->second).reset();
        };
        auto second_cb = [](DNSServiceRef, DNSServiceFlags, uint32_t, DNSServiceErrorType, const char *,
                            const sockaddr *, uint32_t,
                            void *context) { static_cast<Pair *>(context)->second_calls++; };
        // Both refs have their first batch of two addresses queued before either is processed.
        ASSERT_EQ(DNSServiceGetAddrInfo(&pair.first.ref, 0, 0, 3, "printer.local.", first_cb, &pair),
                  kDNSServiceErr_NoError);
        ASSERT_EQ(DNSServiceGetAddrInfo(&pair.second.ref, 0, 0, 3, "printer.local.", second_cb, &pair),
                  kDNSServiceErr_NoError);
        ASSERT_TRUE(wait_until(
            [&] {
                GPollFD fds[] = {{DNSServiceRefSockFD(pair.first.ref), G_IO_IN, 0},
                                 {DNSServiceRefSockFD(pair.second.ref), G_IO_IN, 0}};
                return g_poll(fds, 2, 0) == 2;
            },
            WAIT_MSEC));
        ASSERT_EQ(DNSServiceProcessResult(pair.first.ref), kDNSServiceErr_NoError);
        if (free_own) {
            EXPECT_EQ(pair.first_calls, 1);
            ASSERT_EQ(DNSServiceProcessResult(pair.second.ref), kDNSServiceErr_NoError);
            EXPECT_EQ(pair.second_calls, 2); // IPv4 and link-local IPv6
        } else {
            EXPECT_EQ(pair.first_calls, 2);
            EXPECT_EQ(pair.second_calls, 0);
        }
    }
}

#if !DNSSD_TEST_ASKS_THE_NETWORK
// What follows tests avahi-daemon's own faults (it leaves the bus, freezes, its bus stops) and the avahi provider's
// links and scale: a provider that asks the network itself has none of them. The daemon's faults suite shows that
// a frozen avahi-daemon is no fault of that provider's.

// After avahi-daemon has come back, browses the printers until the library has learnt of the new owner from the
// bus (until then a start call may still fail) and every instance has been found.
// What became of a ref's replies: how many were errors, and the last one's error.
struct Outcome {
    const char *what;
    std::function<long()> errors;
    std::function<DNSServiceErrorType()> last_error;
};

template <typename Event>
Outcome outcome_of(const char *what, const std::vector<Event> &events)
{
    return {what,
            [&events] {
                return long(std::count_if(events.begin(), events.end(), [](const Event &e) { return e.error != 0; }));
            },
            [&events] { return events.empty() ? kDNSServiceErr_NoError : events.back().error; }};
}

// Once each ref has had an error reply, and a while after for anything that would follow: exactly one each, and
// kDNSServiceErr_ServiceNotRunning.
void expect_one_service_not_running_each(const std::vector<Outcome> &outcomes)
{
    ASSERT_TRUE(wait_until(
        [&] { return std::all_of(outcomes.begin(), outcomes.end(), [](const Outcome &o) { return o.errors() > 0; }); },
        WAIT_MSEC));
    spin_for(500);
    for (const Outcome &outcome : outcomes) {
        SCOPED_TRACE(outcome.what);
        EXPECT_EQ(outcome.errors(), 1);
        EXPECT_EQ(outcome.last_error(), kDNSServiceErr_ServiceNotRunning);
    }
}

// A browse, a live resolve and a live address query for the printer, each answered once and their replies then
// cleared: what avahi-daemon leaving or freezing must fail.
struct LiveRefs {
    WatchedRef browse, resolve, query;
    std::vector<BrowseEvent> browsed;
    std::vector<ResolveEvent> resolved;
    std::vector<AddressEvent> addresses;

    std::vector<Outcome> outcomes() const
    {
        return {outcome_of("browse", browsed), outcome_of("resolve", resolved), outcome_of("address query", addresses)};
    }
};

void DnssdAvahiRig::start_live_refs(LiveRefs *live)
{
    browse_all(&live->browse, &live->browsed, 0, "_ipp._tcp", nullptr);
    ASSERT_EQ(DNSServiceResolve(&live->resolve.ref, 0, 0, "Office Printer", "_ipp._tcp", nullptr, resolve_cb,
                                &live->resolved),
              kDNSServiceErr_NoError);
    live->resolve.watch();
    ASSERT_TRUE(wait_until([&] { return !live->resolved.empty(); }, WAIT_MSEC));
    ASSERT_EQ(DNSServiceGetAddrInfo(&live->query.ref, 0, 0, 3, "printer.local.", address_cb, &live->addresses),
              kDNSServiceErr_NoError);
    live->query.watch();
    ASSERT_TRUE(wait_until([&] { return !live->addresses.empty(); }, WAIT_MSEC));
    live->browsed.clear();
    live->resolved.clear();
    live->addresses.clear();
}

void browse_printers_once_back(WatchedRef &browse, std::vector<BrowseEvent> &events)
{
    ASSERT_TRUE(wait_until(
        [&] {
            return DNSServiceBrowse(&browse.ref, 0, 0, "_ipp._tcp", nullptr, browse_cb, &events) ==
                   kDNSServiceErr_NoError;
        },
        WAIT_MSEC));
    browse.watch();
    ASSERT_TRUE(wait_until([&] { return events.size() >= std::size(PRINTER_INSTANCES); }, WAIT_MSEC));
}

TEST_F(DnssdAvahiRig, ServiceNotRunningWhenAvahiLeavesAndAtStartWhileAwayThenRecovers)
{
    LiveRefs live;
    start_live_refs(&live);

    std::string why;
    ASSERT_TRUE(rig_->stop_avahi(&why)) << why;
    expect_one_service_not_running_each(live.outcomes());

    const struct {
        const char *what;
        std::function<DNSServiceErrorType(DNSServiceRef *)> start;
    } starts[] = {
        {"browse",
         [](DNSServiceRef *ref) { return DNSServiceBrowse(ref, 0, 0, "_ipp._tcp", nullptr, browse_cb, nullptr); }},
        {"resolve",
         [](DNSServiceRef *ref) {
             return DNSServiceResolve(ref, 0, 0, "Office Printer", "_ipp._tcp", nullptr, resolve_cb, nullptr);
         }},
        {"address query",
         [](DNSServiceRef *ref) { return DNSServiceGetAddrInfo(ref, 0, 0, 3, "printer.local.", address_cb, nullptr); }},
    };
    for (const auto &start : starts) {
        SCOPED_TRACE(start.what);
        DNSServiceRef ref = nullptr;
        EXPECT_EQ(start.start(&ref), kDNSServiceErr_ServiceNotRunning);
        EXPECT_EQ(ref, nullptr);
    }

    ASSERT_TRUE(rig_->start_avahi(&why)) << why;
    WatchedRef again;
    std::vector<BrowseEvent> found;
    browse_printers_once_back(again, found);
    for (const BrowseEvent &event : found)
        EXPECT_EQ(event.error, kDNSServiceErr_NoError);
}

// Stops a process with SIGSTOP and lets it go on (SIGCONT) when this goes, also when the test failed first, so that
// the rig's teardown finds it running.
class StoppedProcess
{
  public:
    explicit StoppedProcess(pid_t pid) : pid_(kill(pid, SIGSTOP) == 0 ? pid : 0) {}
    ~StoppedProcess() { resume(); }
    StoppedProcess(const StoppedProcess &) = delete;
    StoppedProcess &operator=(const StoppedProcess &) = delete;

    bool stopped() const { return pid_ != 0; }
    bool resume() { return pid_ == 0 || kill(std::exchange(pid_, 0), SIGCONT) == 0; }

  private:
    pid_t pid_;
};

// avahi-daemon frozen (SIGSTOP) under refs that wait for it answers nothing, yet stays on the bus: each live ref,
// those it has answered and one started once it was frozen, gets one kDNSServiceErr_ServiceNotRunning and nothing
// after it; once it goes on, a new browse finds the printers again.
TEST_F(DnssdAvahiRig, EachLiveRefGetsServiceNotRunningOnceWhenAvahiIsFrozenThenRecovers)
{
    LiveRefs live;
    start_live_refs(&live);

    const pid_t avahi = rig_->device_avahi_pid();
    ASSERT_GT(avahi, 0) << "the rig records no running avahi-daemon";
    StoppedProcess frozen(avahi);
    ASSERT_TRUE(frozen.stopped());
    WatchedRef late;
    std::vector<BrowseEvent> late_browsed;
    ASSERT_EQ(DNSServiceBrowse(&late.ref, 0, 0, "_http._tcp", nullptr, browse_cb, &late_browsed),
              kDNSServiceErr_NoError);
    late.watch();
    std::vector<Outcome> outcomes = live.outcomes();
    outcomes.push_back(outcome_of("browse started while frozen", late_browsed));
    expect_one_service_not_running_each(outcomes);

    ASSERT_TRUE(frozen.resume());
    WatchedRef again;
    std::vector<BrowseEvent> found;
    browse_printers_once_back(again, found);
    for (const BrowseEvent &event : found)
        EXPECT_EQ(event.error, kDNSServiceErr_NoError);
}

// The responder's host name as the library holds it, "" for none.
std::string responder_host_name()
{
    std::unique_ptr<char, decltype(&free)> name{dnssd_responder_host_name(), free};
    return name ? name.get() : "";
}

// What the library knows of avahi-daemon beyond the calls: its host name, learnt once avahi-daemon is found and
// forgotten when it leaves, and whether it has acknowledged a browse, which a frozen avahi-daemon does not.
TEST_F(DnssdAvahiRig, ResponderHostNameAndBrowseAcknowledgementFollowAvahiDaemon)
{
    EXPECT_EQ(dnssd_browse_is_acknowledged(nullptr), 0);
    WatchedRef browse;
    std::vector<BrowseEvent> browsed;
    ASSERT_EQ(DNSServiceBrowse(&browse.ref, 0, 0, "_ipp._tcp", nullptr, browse_cb, &browsed), kDNSServiceErr_NoError);
    browse.watch();
    const std::string own = rig_->device_hostname() + ".local";
    EXPECT_TRUE(wait_until([&] { return dnssd_browse_is_acknowledged(browse.ref) != 0; }, WAIT_MSEC));
    EXPECT_TRUE(wait_until([&] { return responder_host_name() == own; }, WAIT_MSEC)) << responder_host_name();
    WatchedRef resolve;
    std::vector<ResolveEvent> resolved;
    ASSERT_EQ(DNSServiceResolve(&resolve.ref, 0, 0, "Office Printer", "_ipp._tcp", nullptr, resolve_cb, &resolved),
              kDNSServiceErr_NoError);
    resolve.watch();
    EXPECT_EQ(dnssd_browse_is_acknowledged(resolve.ref), 0); // not a browse

    {
        const pid_t avahi = rig_->device_avahi_pid();
        ASSERT_GT(avahi, 0) << "the rig records no running avahi-daemon";
        StoppedProcess frozen(avahi);
        ASSERT_TRUE(frozen.stopped());
        WatchedRef unanswered;
        std::vector<BrowseEvent> none;
        ASSERT_EQ(DNSServiceBrowse(&unanswered.ref, 0, 0, "_http._tcp", nullptr, browse_cb, &none),
                  kDNSServiceErr_NoError);
        unanswered.watch();
        spin_for(500);
        EXPECT_EQ(dnssd_browse_is_acknowledged(unanswered.ref), 0);
        EXPECT_NE(dnssd_browse_is_acknowledged(browse.ref), 0); // what was answered stays so
        ASSERT_TRUE(frozen.resume());
        EXPECT_TRUE(wait_until([&] { return dnssd_browse_is_acknowledged(unanswered.ref) != 0; }, WAIT_MSEC));
    }

    std::string why;
    ASSERT_TRUE(rig_->stop_avahi(&why)) << why;
    EXPECT_TRUE(wait_until([&] { return responder_host_name().empty(); }, WAIT_MSEC)) << responder_host_name();
    ASSERT_TRUE(rig_->start_avahi(&why)) << why;
    // The library follows avahi-daemon's name on the bus, and asks the new one without a start call.
    EXPECT_TRUE(wait_until([&] { return responder_host_name() == own; }, WAIT_MSEC)) << responder_host_name();
}

TEST_F(DnssdAvahiRig, StartCallFailsWhenAvahiIsNotOnTheBusAtFirstUse)
{
    std::string why;
    ASSERT_TRUE(rig_->stop_avahi(&why)) << why;
    DNSServiceRef ref = nullptr;
    EXPECT_EQ(DNSServiceBrowse(&ref, 0, 0, "_ipp._tcp", nullptr, browse_cb, nullptr), kDNSServiceErr_ServiceNotRunning);
    EXPECT_EQ(ref, nullptr);
    ASSERT_TRUE(rig_->start_avahi(&why)) << why;
    WatchedRef browse;
    std::vector<BrowseEvent> events;
    browse_printers_once_back(browse, events);
}

// The bus held still: sends that would wait for it, or for avahi-daemon behind it, would show as calls that return
// only once the bus goes on. A watchdog lets the bus go on if they have not returned by then, so that such a fault
// fails the test instead of hanging it.
class StoppedBus
{
  public:
    explicit StoppedBus(pid_t bus) : bus_(bus)
    {
        EXPECT_EQ(kill(bus_, SIGSTOP), 0);
        watchdog_ = std::thread([this] {
            std::unique_lock lock(mutex_);
            if (!changed_.wait_for(lock, std::chrono::milliseconds(WAIT_MSEC), [this] { return released_; }))
                fired_ = true, kill(bus_, SIGCONT);
        });
    }
    StoppedBus(const StoppedBus &) = delete;
    StoppedBus &operator=(const StoppedBus &) = delete;
    ~StoppedBus() { release(); }

    // Lets the bus go on; true when it was still held, that is, the calls made meanwhile returned before it went on.
    bool release()
    {
        if (!watchdog_.joinable())
            return !fired_;
        {
            const std::lock_guard lock(mutex_);
            released_ = true;
        }
        changed_.notify_one();
        watchdog_.join();
        kill(bus_, SIGCONT);
        return !fired_;
    }

  private:
    pid_t bus_;
    std::thread watchdog_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool released_ = false;
    bool fired_ = false;
};

// Also a start call that needs a new link: the first link is full when the bus stops.
TEST_F(DnssdAvahiRig, StartCallsDeallocationAndDeliveryDoNotWaitForAStoppedBus)
{
    WatchedRef first;
    std::vector<BrowseEvent> seen;
    browse_all(&first, &seen, 0, "_ipp._tcp", nullptr);
    std::vector<std::unique_ptr<WatchedRef>> filling;
    while (dnssd_avahi::link_object_count() < dnssd_avahi::LINK_OBJECTS_MAX) {
        const std::string type = "_fill" + std::to_string(filling.size()) + "._tcp";
        filling.push_back(std::make_unique<WatchedRef>());
        ASSERT_EQ(DNSServiceBrowse(&filling.back()->ref, 0, 0, type.c_str(), nullptr, browse_cb, nullptr),
                  kDNSServiceErr_NoError);
    }
    ASSERT_EQ(dnssd_avahi_link_count(), 1u);

    WatchedRef browse, resolve, query;
    std::vector<BrowseEvent> browsed;
    std::vector<ResolveEvent> resolved;
    std::vector<AddressEvent> addresses;
    StoppedBus stopped(rig_->device_bus_pid());
    EXPECT_EQ(DNSServiceBrowse(&browse.ref, 0, 0, "_ipp._tcp", nullptr, browse_cb, &browsed), kDNSServiceErr_NoError);
    EXPECT_EQ(DNSServiceResolve(&resolve.ref, 0, 0, "Office Printer", "_ipp._tcp", nullptr, resolve_cb, &resolved),
              kDNSServiceErr_NoError);
    EXPECT_EQ(DNSServiceGetAddrInfo(&query.ref, 0, 0, 3, "printer.local.", address_cb, &addresses),
              kDNSServiceErr_NoError);
    EXPECT_EQ(DNSServiceProcessResult(first.ref), kDNSServiceErr_NoError);
    first.reset(); // its browser is freed on avahi-daemon
    filling.clear();
    ASSERT_TRUE(stopped.release()) << "a call returned only once the bus went on";
    EXPECT_EQ(dnssd_avahi_link_count(), 2u);

    browse.watch();
    resolve.watch();
    query.watch();
    EXPECT_TRUE(wait_until(
        [&] {
            return browsed.size() >= std::size(PRINTER_INSTANCES) && !resolved.empty() &&
                   !first_batch(addresses).empty();
        },
        WAIT_MSEC));
    ASSERT_FALSE(resolved.empty());
    EXPECT_EQ(resolved.front().error, kDNSServiceErr_NoError);
    EXPECT_EQ(resolved.front().full_name, PRINTER_INSTANCES[0].full_name);
    for (const BrowseEvent &event : browsed)
        EXPECT_EQ(event.error, kDNSServiceErr_NoError);
    for (const AddressEvent &event : addresses)
        EXPECT_EQ(event.error, kDNSServiceErr_NoError);
}

// The scale run happens in a child process started under a soft descriptor limit of 1024, before the library's
// first use there; it prints its findings as KEY=value lines.
constexpr const char *SCALE_CHILD_ENV = "DNSSD_AVAHI_SCALE_CHILD";
constexpr int SCALE_INSTANCES = 1000;

TEST_F(DnssdAvahiScale, ThousandResolvesWithAddressQueriesUnderAThousandDescriptors)
{
    if (poll_only)
        GTEST_SKIP() << "its rows run both kinds of caller in child processes of their own";
    constexpr const char *ONE_HOST =
        "device rig-dev\npeer farm\ngenerate 1000 _scale._tcp 9000 Instance %d\ntxt n=%d\n";
    const struct {
        const char *what;
        const char *layout;
        int with_ipv6;
        long links_at_least;
        const char *caller; // "loop": a GLib main loop on the default context; "poll": poll(2) only
    } rows[] = {
        // 1000 resolvers and the host's two record browsers: more than one avahi client may hold.
        {"one host", ONE_HOST, SCALE_INSTANCES, 2, "loop"},
        // The same from a caller that never iterates a GLib main context.
        {"one host, polled", ONE_HOST, SCALE_INSTANCES, 2, "poll"},
        // 1000 resolvers and 2000 record browsers; the device's cache must hold every host's records. A resolver is
        // made once its lookup's answer is taken, and a record browser goes 5 s after its query's first batch, so how
        // many of them are there at once depends on the pace: on a slow machine fewer than 2000.
        {"a host per instance",
         "device rig-dev\navahi server cache-entries-max=16384\npeer farm\n"
         "generate 1000 _scale._tcp 9000 Instance %d\non-host host%d 198.18.10.1\ntxt n=%d\n",
         0, 2, "loop"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        rig_.reset();
        ASSERT_NO_FATAL_FAILURE(bring_up(row.layout));
        if (IsSkipped())
            return;
        rlimit limit{};
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
        ASSERT_GE(limit.rlim_max, rlim_t(3 * SCALE_INSTANCES + 100)) << "the hard descriptor limit is too low";
        g_autofree char *self = g_file_read_link("/proc/self/exe", nullptr);
        ASSERT_NE(self, nullptr);
        const std::vector<std::string> argv = {"prlimit", "--nofile=1024:" + std::to_string(limit.rlim_max), "--",
                                               self};
        g_setenv(SCALE_CHILD_ENV, row.caller, TRUE);
        std::string output, why;
        const bool ok = NetnsRig::run_command(argv, &output, &why);
        g_unsetenv(SCALE_CHILD_ENV);
        ASSERT_TRUE(ok) << why << "\n" << output;
        std::map<std::string, long> found;
        g_auto(GStrv) lines = g_strsplit(output.c_str(), "\n", -1);
        for (char **line = lines; *line != nullptr; line++)
            if (const char *eq = strchr(*line, '='))
                found[std::string(*line, eq - *line)] = strtol(eq + 1, nullptr, 10);
        SCOPED_TRACE(output);
        EXPECT_EQ(found["browse_started"], 1);
        EXPECT_EQ(found["resolved"], SCALE_INSTANCES);
        EXPECT_EQ(found["with_ipv4"], SCALE_INSTANCES);
        EXPECT_EQ(found["with_ipv6"], row.with_ipv6);
        EXPECT_EQ(found["errors"], 0);
        EXPECT_EQ(found["soft_limit_raised"], 1);
        EXPECT_GE(found["links"], row.links_at_least) << "objects spread over too few avahi clients";
        EXPECT_LT(found["longest_stall_ms"], 1000) << "starting the requests stalled the main loop";
        EXPECT_EQ(found["stderr_bytes"], 0);
        EXPECT_EQ(found["default_context_iterated"], g_str_equal(row.caller, "loop") ? 1 : 0);
        EXPECT_EQ(found["library_threads"], 1) << "the library runs one thread, named for its provider";
    }
}

// The scale child's state: what the engine-like handlers below count.
struct ScaleRun {
    bool poll_only = false; // the caller polls the descriptors itself and never iterates a GLib main context
    int resolved = 0, done = 0, v4 = 0, v6 = 0, errors = 0;
    std::map<DNSServiceRef, std::pair<guint, int>> refs; // ref -> (watch source, address families seen)
    gint64 last_tick = 0, longest_stall = 0;
};
ScaleRun *scale_run = nullptr;

void scale_watch(DNSServiceRef ref)
{
    if (scale_run->poll_only) {
        scale_run->refs[ref] = {0, 0};
        return;
    }
    g_autoptr(GIOChannel) channel = g_io_channel_unix_new(DNSServiceRefSockFD(ref));
    const guint id = g_io_add_watch(
        channel, G_IO_IN,
        [](GIOChannel *, GIOCondition, gpointer p) -> gboolean {
            DNSServiceProcessResult(static_cast<DNSServiceRef>(p));
            return TRUE;
        },
        ref);
    scale_run->refs[ref] = {id, 0};
}

void scale_drop(DNSServiceRef ref)
{
    if (const guint id = scale_run->refs[ref].first; id != 0)
        g_source_remove(id);
    scale_run->refs.erase(ref);
    DNSServiceRefDeallocate(ref);
}

void scale_address_cb(DNSServiceRef ref, DNSServiceFlags flags, uint32_t, DNSServiceErrorType error, const char *,
                      const sockaddr *address, uint32_t, void *)
{
    if (error != 0) {
        scale_run->errors++;
        return scale_drop(ref);
    }
    int &families = scale_run->refs[ref].second;
    if ((flags & kDNSServiceFlagsAdd) && address != nullptr)
        families |= address->sa_family == AF_INET ? 1 : 2;
    if (flags & kDNSServiceFlagsMoreComing)
        return;
    scale_run->v4 += (families & 1) != 0;
    scale_run->v6 += (families & 2) != 0;
    scale_run->done++;
    scale_drop(ref);
}

void scale_resolve_cb(DNSServiceRef ref, DNSServiceFlags, uint32_t ifindex, DNSServiceErrorType error, const char *,
                      const char *host, uint16_t, uint16_t, const unsigned char *, void *)
{
    if (error != 0) {
        scale_run->errors++;
        return scale_drop(ref);
    }
    // A resolver may report again; the first report counts. Resolves stay live until the end, so that a thousand of
    // them are live at once.
    int &reported = scale_run->refs[ref].second;
    if (reported++ != 0)
        return;
    scale_run->resolved++;
    DNSServiceRef query = nullptr;
    if (DNSServiceGetAddrInfo(&query, 0, ifindex, 3, host, scale_address_cb, nullptr) == kDNSServiceErr_NoError)
        scale_watch(query);
    else
        scale_run->errors++;
}

void scale_browse_cb(DNSServiceRef, DNSServiceFlags flags, uint32_t ifindex, DNSServiceErrorType error,
                     const char *name, const char *type, const char *domain, void *)
{
    if (error != 0)
        scale_run->errors++;
    if (error != 0 || !(flags & kDNSServiceFlagsAdd))
        return;
    DNSServiceRef ref = nullptr;
    if (DNSServiceResolve(&ref, 0, ifindex, name, type, domain, scale_resolve_cb, nullptr) == kDNSServiceErr_NoError)
        scale_watch(ref);
    else
        scale_run->errors++;
}

// The caller of another event loop: poll(2) on every live ref's descriptor, DNSServiceProcessResult on each readable
// one. A callback may deallocate refs polled in the same round, which are then skipped.
void scale_poll_until_done(void)
{
    ScaleRun &run = *scale_run;
    const gint64 deadline = g_get_monotonic_time() + 60 * G_USEC_PER_SEC;
    while (run.done + run.errors < SCALE_INSTANCES && g_get_monotonic_time() < deadline) {
        std::vector<pollfd> fds;
        std::vector<DNSServiceRef> polled;
        for (const auto &entry : run.refs) {
            fds.push_back({DNSServiceRefSockFD(entry.first), POLLIN, 0});
            polled.push_back(entry.first);
        }
        if (poll(fds.data(), fds.size(), 100) < 0 && errno != EINTR)
            break;
        const gint64 now = g_get_monotonic_time();
        run.longest_stall = std::max(run.longest_stall, now - run.last_tick);
        run.last_tick = now;
        for (size_t i = 0; i < fds.size(); i++)
            if ((fds[i].revents & POLLIN) && run.refs.contains(polled[i]))
                DNSServiceProcessResult(polled[i]);
    }
}

// The threads of this process that bear `name`.
int threads_named(const char *name)
{
    int count = 0;
    g_autoptr(GDir) tasks = g_dir_open("/proc/self/task", 0, nullptr);
    for (const char *task = nullptr; tasks != nullptr && (task = g_dir_read_name(tasks)) != nullptr;) {
        g_autofree char *path = g_build_filename("/proc/self/task", task, "comm", nullptr);
        g_autofree char *comm = nullptr;
        if (g_file_get_contents(path, &comm, nullptr, nullptr) && g_str_equal(g_strchomp(comm), name))
            count++;
    }
    return count;
}

// Browses the generated instances, resolves each, asks for the addresses of each resolved host and, as the engine
// does, ends each address query at its first reply without kDNSServiceFlagsMoreComing. With `poll_only` it never
// iterates a GLib main context; a sentinel on the default context tells whether anything did.
int scale_child(bool poll_only)
{
    ScaleRun run;
    run.poll_only = poll_only;
    scale_run = &run;
    bool sentinel_ran = false;
    const guint sentinel = g_idle_add(
        [](gpointer ran) -> gboolean {
            *static_cast<bool *>(ran) = true;
            return G_SOURCE_REMOVE;
        },
        &sentinel_ran);
    // Everything the library might print goes to a file, which must stay empty.
    g_autofree char *stderr_path = g_build_filename(g_get_tmp_dir(), "dnssd-avahi-scale-XXXXXX", nullptr);
    const int stderr_fd = g_mkstemp(stderr_path);
    if (stderr_fd < 0)
        return 2;
    const int saved_stderr = dup(2);
    dup2(stderr_fd, 2);

    DNSServiceRef browse = nullptr;
    const DNSServiceErrorType started =
        DNSServiceBrowse(&browse, 0, 0, "_scale._tcp", nullptr, scale_browse_cb, nullptr);
    if (started == kDNSServiceErr_NoError && poll_only) {
        scale_watch(browse);
        run.last_tick = g_get_monotonic_time();
        scale_poll_until_done();
    } else if (started == kDNSServiceErr_NoError) {
        g_source_remove(sentinel);
        sentinel_ran = true; // the main loop below runs it
        scale_watch(browse);
        run.last_tick = g_get_monotonic_time();
        const guint ticker = g_timeout_add(
            10,
            [](gpointer) -> gboolean {
                const gint64 now = g_get_monotonic_time();
                scale_run->longest_stall = std::max(scale_run->longest_stall, now - scale_run->last_tick);
                scale_run->last_tick = now;
                return G_SOURCE_CONTINUE;
            },
            nullptr);
        spin_until([&] { return run.done + run.errors >= SCALE_INSTANCES; }, 60000);
        g_source_remove(ticker);
    }
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    const unsigned links = dnssd_avahi_link_count();
    const int library_threads = threads_named("dnssd-avahi");
    while (!run.refs.empty())
        scale_drop(run.refs.begin()->first);

    fflush(stderr);
    dup2(saved_stderr, 2);
    close(saved_stderr);
    GStatBuf st{};
    const long stderr_bytes = g_stat(stderr_path, &st) == 0 ? long(st.st_size) : -1;
    close(stderr_fd);
    g_unlink(stderr_path);
    printf("browse_started=%d\nresolved=%d\nwith_ipv4=%d\nwith_ipv6=%d\nerrors=%d\nlinks=%u\n"
           "longest_stall_ms=%ld\nsoft_limit_raised=%d\nstderr_bytes=%ld\ndefault_context_iterated=%d\n"
           "library_threads=%d\n",
           started == kDNSServiceErr_NoError ? 1 : 0, run.resolved, run.v4, run.v6, run.errors, links,
           long(run.longest_stall / 1000), limit.rlim_cur == limit.rlim_max ? 1 : 0, stderr_bytes, sentinel_ran ? 1 : 0,
           library_threads);
    return 0;
}

#endif // !DNSSD_TEST_ASKS_THE_NETWORK

// --- without the rig ---

TEST(DnssdAvahiArguments, StartCallsRejectMissingArgumentsAndNullRefsAreHarmless)
{
    DNSServiceRef ref = nullptr;
    const struct {
        const char *what;
        DNSServiceErrorType result;
    } rows[] = {
        {"browse without ref", DNSServiceBrowse(nullptr, 0, 0, "_ipp._tcp", nullptr, browse_cb, nullptr)},
        {"browse without type", DNSServiceBrowse(&ref, 0, 0, nullptr, nullptr, browse_cb, nullptr)},
        {"browse without callback", DNSServiceBrowse(&ref, 0, 0, "_ipp._tcp", nullptr, nullptr, nullptr)},
        {"browse with invalid UTF-8", DNSServiceBrowse(&ref, 0, 0, "_ipp\xff._tcp", nullptr, browse_cb, nullptr)},
        {"resolve without name", DNSServiceResolve(&ref, 0, 0, nullptr, "_ipp._tcp", nullptr, resolve_cb, nullptr)},
        {"resolve without type", DNSServiceResolve(&ref, 0, 0, "x", nullptr, nullptr, resolve_cb, nullptr)},
        {"resolve with a name longer than a label",
         DNSServiceResolve(&ref, 0, 0, std::string(64, 'n').c_str(), "_ipp._tcp", nullptr, resolve_cb, nullptr)},
        {"address query without host", DNSServiceGetAddrInfo(&ref, 0, 0, 3, nullptr, address_cb, nullptr)},
        {"address query for an empty host", DNSServiceGetAddrInfo(&ref, 0, 0, 3, ".", address_cb, nullptr)},
        {"address query with unknown protocol bits",
         DNSServiceGetAddrInfo(&ref, 0, 0, 0x10, "h.local.", address_cb, nullptr)},
        {"address query without callback", DNSServiceGetAddrInfo(&ref, 0, 0, 3, "h.local.", nullptr, nullptr)},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(row.result, kDNSServiceErr_BadParam);
        EXPECT_EQ(ref, nullptr);
    }
    EXPECT_EQ(DNSServiceProcessResult(nullptr), kDNSServiceErr_BadParam);
    EXPECT_EQ(DNSServiceRefSockFD(nullptr), -1);
    DNSServiceRefDeallocate(nullptr);
}

} // namespace

int main(int argc, char **argv)
{
#if !DNSSD_TEST_ASKS_THE_NETWORK
    if (g_getenv(SCALE_CHILD_ENV) != nullptr)
        return scale_child(g_str_equal(g_getenv(SCALE_CHILD_ENV), "poll"));
#endif
    ::testing::InitGoogleTest(&argc, argv);
    poll_only = g_strcmp0(g_getenv(CALLER_ENV), "poll") == 0;
    if (poll_only)
        ::testing::AddGlobalTestEnvironment(new DefaultContextSentinel);
    return RUN_ALL_TESTS();
}
