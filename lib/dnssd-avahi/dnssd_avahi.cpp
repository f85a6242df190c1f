// The DNS-SD client API over avahi-daemon's D-Bus interface, with asynchronous GDBus calls on the default
// GMainContext: every reply and signal is handled on the thread that runs that context, so nothing here is locked.
//
// libavahi-client makes every browser and resolver with a blocking round trip, and under load avahi-daemon takes
// seconds to answer one; talking to the daemon's documented interface asynchronously keeps the caller's main loop
// free. Objects are made with the Server2 "Prepare" methods and then started, so that no event can come before the
// object's path is known.
//
// Each ref owns an eventfd that is readable exactly while replies for it are queued and released. Bus callbacks only
// copy what they are lent into the ref's queue and wake the descriptor; the caller's reply callbacks run only inside
// DNSServiceProcessResult, which is the one place that copes with refs being deallocated under it.
#include <dns_sd.h>

#include "dnssd_avahi_internal.h"

#include <gio/gio.h>
#include <glib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace
{

constexpr const char *AVAHI_NAME = "org.freedesktop.Avahi";
constexpr const char *AVAHI_SERVER2 = "org.freedesktop.Avahi.Server2";
// avahi-daemon counts objects per bus connection and refuses the 1025th (objects-per-client-max).
constexpr unsigned LINK_OBJECTS_MAX = 1000;
// Each link is one bus connection; dbus-daemon allows 256 per user.
constexpr unsigned LINKS_MAX = 32;
// dbus-daemon allows 128 pending replies per connection.
constexpr unsigned LINK_CALLS_MAX = 64;
// Addresses already in avahi's cache arrive within milliseconds of a record browser's start, before its
// CacheExhausted; with nothing cached, the host's answer to avahi's query is awaited. This bounds both waits, and so
// the delay of a query for a host without addresses of one family.
constexpr guint ADDRESS_BATCH_BOUND_MSEC = 500;
// An address query usually ends with its first batch and the next query for the same host follows soon: keeping the
// record browsers a while saves making them again.
constexpr guint ADDRESS_WATCHER_LINGER_MSEC = 5000;
// avahi-daemon does not pass a record's TTL to its clients; this is the TTL it gives host address records.
constexpr uint32_t ADDRESS_TTL_SEC = 120;
// Bounds for strings from callers and from avahi-daemon: a domain name in presentation form, escapes included.
constexpr size_t NAME_MAX_BYTES = kDNSServiceMaxDomainName - 1;
constexpr size_t TXT_MAX_BYTES = UINT16_MAX;
constexpr gint32 AVAHI_IF_UNSPEC = -1;
constexpr gint32 AVAHI_PROTO_UNSPEC = -1;
constexpr gint32 AVAHI_PROTO_INET = 0;
constexpr gint32 AVAHI_PROTO_INET6 = 1;
constexpr guint32 AVAHI_LOOKUP_NO_ADDRESS = 8;
constexpr guint16 DNS_CLASS_IN = 1;
constexpr guint16 DNS_TYPE_A = 1;
constexpr guint16 DNS_TYPE_AAAA = 28;

enum class RefKind { browse, resolve, addr_info };
enum class ObjectKind { service_browser, service_resolver, record_browser };

struct Link;
struct AddressWatcher;

// One object on avahi-daemon: a service browser or resolver of a ref, or the record browser of an address watcher.
struct AvahiObject {
    ObjectKind kind = ObjectKind::service_browser;
    Link *link = nullptr;
    guint generation = 0;             // avahi-daemon's run it was made in
    GVariant *prepare_args = nullptr; // owned until the Prepare call is sent
    std::string path;                 // known once Prepare has answered
    unsigned calls = 0;               // calls in flight that will come back to this object
    bool abandoned = false;           // its owner is gone: free it on avahi-daemon, then here
    DNSServiceRef ref = nullptr;
    AddressWatcher *watcher = nullptr;
};

// One bus connection, which avahi-daemon sees as one client.
struct Link {
    GDBusConnection *bus = nullptr;
    guint signal_id = 0;
    unsigned objects = 0; // on avahi-daemon or on their way there
    unsigned calls = 0;
    bool closed = false;
    std::deque<AvahiObject *> waiting; // Prepare calls held back by LINK_CALLS_MAX
    std::unordered_map<std::string, AvahiObject *> by_path;
};

struct Reply {
    DNSServiceFlags flags = 0;
    uint32_t ifindex = 0;
    DNSServiceErrorType error = kDNSServiceErr_NoError;
    std::string name;   // browse: instance name; resolve: escaped full name; address: host name as asked
    std::string type;   // browse: service type; resolve: host target
    std::string domain; // browse only
    uint16_t port = 0;  // network byte order
    std::string txt;    // DNS wire format
    sockaddr_storage address{};
};

struct KnownAddress {
    uint32_t ifindex;
    std::array<uint8_t, 16> bytes;
    unsigned transports; // bit per avahi protocol that reported it
};

// An A or AAAA record browser for one (interface, host), shared by the address queries for that host.
struct AddressWatcher {
    std::string key;
    guint16 rrtype = 0;
    AvahiObject *object = nullptr;
    bool primed = false;         // the addresses avahi knew or first heard of have been reported
    bool cache_searched = false; // CacheExhausted came with nothing known
    bool failed = false;
    guint bound_source_id = 0;
    guint linger_source_id = 0;
    std::vector<KnownAddress> known;
    std::vector<DNSServiceRef> subscribers;
};

} // namespace

struct _DNSServiceRef_t {
    RefKind kind;
    int fd = -1;
    bool fd_readable = false;
    unsigned holds = 0;       // DNSServiceProcessResult calls on the stack
    bool deallocated = false; // memory kept until the last hold ends
    bool failed = false;      // an error reply is queued or delivered; nothing follows it
    std::deque<Reply> queue;
    DNSServiceBrowseReply browse_cb = nullptr;
    DNSServiceResolveReply resolve_cb = nullptr;
    DNSServiceGetAddrInfoReply addr_info_cb = nullptr;
    void *context = nullptr;
    AvahiObject *object = nullptr;                       // browse and resolve
    std::unordered_map<std::string, unsigned> instances; // browse: instance key -> transports that report it
    std::string hostname;                                // address query: as the caller passed it
    std::vector<AddressWatcher *> watchers;
};

namespace
{

bool fd_limit_raised = false;
std::vector<Link *> links;
guint name_watch_id = 0;
bool avahi_present = false;
guint avahi_generation = 0;                  // counts avahi-daemon's departures: objects of an older run are gone
std::unordered_set<DNSServiceRef> live_refs; // not yet deallocated
std::unordered_map<std::string, AddressWatcher *> address_watchers;

// --- helpers ---

// A service with a descriptor per request needs more than the soft limit of 1024 that services usually get.
void raise_fd_limit(void)
{
    if (fd_limit_raised)
        return;
    fd_limit_raised = true;
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        (void)setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// avahi-daemon names its errors as D-Bus errors, in method replies and in Failure signals alike.
DNSServiceErrorType dns_sd_error_from_name(std::string_view name)
{
    struct {
        std::string_view name;
        DNSServiceErrorType code;
    } constexpr MAP[] = {
        {"org.freedesktop.DBus.Error.ServiceUnknown", kDNSServiceErr_ServiceNotRunning},
        {"org.freedesktop.DBus.Error.NameHasNoOwner", kDNSServiceErr_ServiceNotRunning},
        {"org.freedesktop.DBus.Error.NoReply", kDNSServiceErr_ServiceNotRunning},
        {"org.freedesktop.DBus.Error.Disconnected", kDNSServiceErr_ServiceNotRunning},
        {"org.freedesktop.DBus.Error.AccessDenied", kDNSServiceErr_NoAuth},
        {"org.freedesktop.DBus.Error.LimitsExceeded", kDNSServiceErr_NoMemory},
        {"org.freedesktop.Avahi.NoDaemonError", kDNSServiceErr_ServiceNotRunning},
        {"org.freedesktop.Avahi.DisconnectedError", kDNSServiceErr_ServiceNotRunning},
        {"org.freedesktop.Avahi.TooManyObjectsError", kDNSServiceErr_NoMemory},
        {"org.freedesktop.Avahi.TooManyClientsError", kDNSServiceErr_NoMemory},
        {"org.freedesktop.Avahi.NoMemoryError", kDNSServiceErr_NoMemory},
        {"org.freedesktop.Avahi.InvalidHostNameError", kDNSServiceErr_BadParam},
        {"org.freedesktop.Avahi.InvalidDomainNameError", kDNSServiceErr_BadParam},
        {"org.freedesktop.Avahi.InvalidServiceNameError", kDNSServiceErr_BadParam},
        {"org.freedesktop.Avahi.InvalidServiceTypeError", kDNSServiceErr_BadParam},
        {"org.freedesktop.Avahi.InvalidArgumentError", kDNSServiceErr_BadParam},
        {"org.freedesktop.Avahi.InvalidFlagsError", kDNSServiceErr_BadParam},
        {"org.freedesktop.Avahi.InvalidProtocolError", kDNSServiceErr_BadParam},
        {"org.freedesktop.Avahi.InvalidInterfaceError", kDNSServiceErr_BadInterfaceIndex},
        {"org.freedesktop.Avahi.TimeoutError", kDNSServiceErr_Timeout},
        {"org.freedesktop.Avahi.AccessDeniedError", kDNSServiceErr_NoAuth},
        {"org.freedesktop.Avahi.NotPermittedError", kDNSServiceErr_NoAuth},
        {"org.freedesktop.Avahi.NotSupportedError", kDNSServiceErr_Unsupported},
        {"org.freedesktop.Avahi.BadStateError", kDNSServiceErr_BadState},
    };
    for (const auto &entry : MAP)
        if (entry.name == name)
            return entry.code;
    return kDNSServiceErr_Unknown;
}

DNSServiceErrorType dns_sd_error_from_dbus(const GError *error)
{
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CLOSED))
        return kDNSServiceErr_ServiceNotRunning;
    g_autofree char *remote = g_dbus_error_get_remote_error(error);
    return remote != nullptr ? dns_sd_error_from_name(remote) : kDNSServiceErr_Unknown;
}

DNSServiceErrorType dns_sd_error_from_failure(GVariant *params)
{
    const char *name = nullptr;
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(s)")))
        return kDNSServiceErr_Unknown;
    g_variant_get(params, "(&s)", &name);
    return dns_sd_error_from_name(name);
}

// Strings from callers must be valid UTF-8 for the bus, and avahi wants names without the trailing dot.
bool name_for_avahi(const char *text, bool allow_empty, std::string *out)
{
    const size_t len = strnlen(text, NAME_MAX_BYTES + 1);
    if (len > NAME_MAX_BYTES || !g_utf8_validate(text, len, nullptr))
        return false;
    std::string_view name(text, len);
    if (!name.empty() && name.back() == '.' && !(name.size() >= 2 && name[name.size() - 2] == '\\'))
        name.remove_suffix(1);
    if (name.empty() && !allow_empty)
        return false;
    out->assign(name);
    return true;
}

// A bounded copy of a string avahi-daemon sent; false when it is too long to be a name.
bool copy_avahi_string(const char *text, std::string *out)
{
    const size_t len = strnlen(text, NAME_MAX_BYTES + 1);
    if (len > NAME_MAX_BYTES)
        return false;
    out->assign(text, len);
    return true;
}

std::string with_trailing_dot(std::string name)
{
    if (name.empty() || name.back() != '.')
        name.push_back('.');
    return name;
}

DNSServiceErrorType avahi_ifindex_from(uint32_t ifindex, gint32 *out)
{
    if (ifindex == kDNSServiceInterfaceIndexAny) {
        *out = AVAHI_IF_UNSPEC;
        return kDNSServiceErr_NoError;
    }
    if (ifindex == kDNSServiceInterfaceIndexLocalOnly)
        return kDNSServiceErr_Unsupported;
    if (ifindex > INT_MAX)
        return kDNSServiceErr_BadInterfaceIndex;
    *out = static_cast<gint32>(ifindex);
    return kDNSServiceErr_NoError;
}

uint32_t ifindex_from_avahi(gint32 ifindex)
{
    return ifindex < 0 ? 0 : static_cast<uint32_t>(ifindex);
}

unsigned transport_bit(gint32 protocol)
{
    return protocol == AVAHI_PROTO_INET ? 1u : protocol == AVAHI_PROTO_INET6 ? 2u : 4u;
}

// --- descriptors and queues ---

bool ref_is_held_back(DNSServiceRef ref)
{
    if (ref->failed)
        return false;
    return std::any_of(ref->watchers.begin(), ref->watchers.end(), [](const AddressWatcher *w) { return !w->primed; });
}

// Keeps the descriptor readable exactly while replies can be delivered.
void update_descriptor(DNSServiceRef ref)
{
    if (ref->fd < 0)
        return;
    const bool want = !ref->queue.empty() && !ref_is_held_back(ref);
    if (want == ref->fd_readable)
        return;
    if (want) {
        const uint64_t one = 1;
        if (write(ref->fd, &one, sizeof one) != sizeof one)
            return;
    } else {
        uint64_t count = 0;
        if (read(ref->fd, &count, sizeof count) != sizeof count)
            return;
    }
    ref->fd_readable = want;
}

void queue_reply(DNSServiceRef ref, Reply reply)
{
    if (ref->failed || ref->deallocated)
        return;
    ref->queue.push_back(std::move(reply));
    update_descriptor(ref);
}

void object_release(AvahiObject *object);
void watcher_unsubscribe(AddressWatcher *watcher, DNSServiceRef ref);

// The ref's last reply: nothing is queued after it, and its avahi object is released.
void queue_error_reply(DNSServiceRef ref, DNSServiceErrorType error)
{
    if (ref->failed || ref->deallocated)
        return;
    Reply reply;
    reply.error = error;
    ref->queue.push_back(std::move(reply));
    ref->failed = true;
    if (ref->object != nullptr) {
        object_release(ref->object);
        ref->object = nullptr;
    }
    const std::vector<AddressWatcher *> watchers = std::move(ref->watchers);
    ref->watchers.clear();
    for (AddressWatcher *watcher : watchers)
        watcher_unsubscribe(watcher, ref);
    update_descriptor(ref);
}

// --- avahi objects ---

void object_delete_if_done(AvahiObject *object)
{
    if (object->abandoned && object->calls == 0) {
        if (object->prepare_args != nullptr)
            g_variant_unref(object->prepare_args);
        delete object;
    }
}

// Free on avahi-daemon needs no answer, so it takes no pending-reply slot.
void send_free(Link *link, const std::string &path, ObjectKind kind)
{
    const char *iface = kind == ObjectKind::service_browser    ? "org.freedesktop.Avahi.ServiceBrowser"
                        : kind == ObjectKind::service_resolver ? "org.freedesktop.Avahi.ServiceResolver"
                                                               : "org.freedesktop.Avahi.RecordBrowser";
    g_autoptr(GDBusMessage) message = g_dbus_message_new_method_call(AVAHI_NAME, path.c_str(), iface, "Free");
    g_dbus_message_set_flags(message, G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED);
    (void)g_dbus_connection_send_message(link->bus, message, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
}

// The owner is done with the object; it goes now or when its calls come back.
void object_release(AvahiObject *object)
{
    if (object->abandoned)
        return;
    object->abandoned = true;
    object->ref = nullptr;
    object->watcher = nullptr;
    Link *link = object->link;
    if (link != nullptr) {
        auto waiting = std::find(link->waiting.begin(), link->waiting.end(), object);
        if (waiting != link->waiting.end()) {
            link->waiting.erase(waiting); // never sent
            link->objects--;
        } else if (!object->path.empty()) {
            link->by_path.erase(object->path);
            if (!link->closed && object->generation == avahi_generation)
                send_free(link, object->path, object->kind);
            link->objects--;
        }
        // else: Prepare is in flight; its answer frees the object on avahi-daemon
    }
    object_delete_if_done(object);
}

void object_failed(AvahiObject *object, DNSServiceErrorType error);
void pump_link(Link *link);

void start_done_cb(GObject *source, GAsyncResult *result, gpointer userdata) noexcept
{
    auto *object = static_cast<AvahiObject *>(userdata);
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (object->link != nullptr) {
        object->link->calls--;
        pump_link(object->link);
    }
    if (!object->abandoned && value == nullptr)
        object_failed(object, dns_sd_error_from_dbus(error)); // the call still counted keeps the object
    object->calls--;
    object_delete_if_done(object);
}

void watcher_started(AddressWatcher *watcher);

void prepare_done_cb(GObject *source, GAsyncResult *result, gpointer userdata) noexcept
{
    auto *object = static_cast<AvahiObject *>(userdata);
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    object->calls--;
    Link *link = object->link;
    if (link != nullptr) {
        link->calls--;
        pump_link(link);
    }
    const char *path = nullptr;
    if (value != nullptr)
        g_variant_get(value, "(&o)", &path);
    const bool current = link != nullptr && !link->closed && object->generation == avahi_generation;
    if (object->abandoned) {
        if (path != nullptr && current) {
            send_free(link, path, object->kind);
            link->objects--;
        }
        object_delete_if_done(object);
        return;
    }
    if (path == nullptr || !current) {
        if (link != nullptr && current)
            link->objects--;
        object->link = current ? link : nullptr;
        object_failed(object, path == nullptr ? dns_sd_error_from_dbus(error) : kDNSServiceErr_ServiceNotRunning);
        return;
    }
    object->path = path;
    link->by_path.emplace(object->path, object);
    const char *iface = object->kind == ObjectKind::service_browser    ? "org.freedesktop.Avahi.ServiceBrowser"
                        : object->kind == ObjectKind::service_resolver ? "org.freedesktop.Avahi.ServiceResolver"
                                                                       : "org.freedesktop.Avahi.RecordBrowser";
    object->calls++;
    link->calls++;
    g_dbus_connection_call(link->bus, AVAHI_NAME, path, iface, "Start", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                           nullptr, start_done_cb, object);
    if (object->watcher != nullptr)
        watcher_started(object->watcher);
}

const char *prepare_method(ObjectKind kind)
{
    return kind == ObjectKind::service_browser    ? "ServiceBrowserPrepare"
           : kind == ObjectKind::service_resolver ? "ServiceResolverPrepare"
                                                  : "RecordBrowserPrepare";
}

void pump_link(Link *link)
{
    while (!link->closed && link->calls < LINK_CALLS_MAX && !link->waiting.empty()) {
        AvahiObject *object = link->waiting.front();
        link->waiting.pop_front();
        object->calls++;
        link->calls++;
        g_autoptr(GVariant) args = g_steal_pointer(&object->prepare_args);
        g_dbus_connection_call(link->bus, AVAHI_NAME, "/", AVAHI_SERVER2, prepare_method(object->kind), args,
                               G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, prepare_done_cb, object);
    }
}

void link_signal_cb(GDBusConnection *, const char *, const char *path, const char *iface, const char *member,
                    GVariant *params, gpointer userdata) noexcept;
void link_closed_cb(GDBusConnection *, gboolean, GError *, gpointer userdata) noexcept;
void avahi_appeared_cb(GDBusConnection *, const char *, const char *, gpointer) noexcept;
void avahi_vanished_cb(GDBusConnection *, const char *, gpointer) noexcept;

Link *link_new(DNSServiceErrorType *error)
{
    g_autofree char *address = nullptr;
    if (const char *env = g_getenv("DBUS_SYSTEM_BUS_ADDRESS"); env != nullptr && *env != '\0')
        address = g_strdup(env);
    else
        address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
    if (address == nullptr) {
        *error = kDNSServiceErr_ServiceNotRunning;
        return nullptr;
    }
    g_autoptr(GError) gerror = nullptr;
    GDBusConnection *bus =
        g_dbus_connection_new_for_address_sync(address,
                                               GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                               nullptr, nullptr, &gerror);
    if (bus == nullptr) {
        *error = kDNSServiceErr_ServiceNotRunning;
        return nullptr;
    }
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    auto *link = new Link;
    link->bus = bus;
    link->signal_id = g_dbus_connection_signal_subscribe(bus, AVAHI_NAME, nullptr, nullptr, nullptr, nullptr,
                                                         G_DBUS_SIGNAL_FLAGS_NONE, link_signal_cb, link, nullptr);
    g_signal_connect(bus, "closed", G_CALLBACK(link_closed_cb), link);
    return link;
}

// The first link also watches avahi-daemon's name; whether it is there now is asked at once, since a start call
// must fail while it is not.
bool avahi_on_bus(Link *link)
{
    if (name_watch_id != 0)
        return avahi_present;
    g_autoptr(GVariant) owned = g_dbus_connection_call_sync(
        link->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", AVAHI_NAME), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (owned == nullptr)
        return false;
    gboolean present = FALSE;
    g_variant_get(owned, "(b)", &present);
    avahi_present = present;
    name_watch_id = g_bus_watch_name_on_connection(link->bus, AVAHI_NAME, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                   avahi_appeared_cb, avahi_vanished_cb, nullptr, nullptr);
    return avahi_present;
}

// A link with room for one more object, made when there is none.
Link *link_with_room(DNSServiceErrorType *error)
{
    // A connection whose closing has not been dispatched yet is dropped now.
    for (Link *link : std::vector<Link *>(links))
        if (g_dbus_connection_is_closed(link->bus))
            link_closed_cb(link->bus, TRUE, nullptr, link);
    Link *found = nullptr;
    for (Link *link : links)
        if (!link->closed && link->objects < LINK_OBJECTS_MAX) {
            found = link;
            break;
        }
    if (found == nullptr) {
        if (links.size() >= LINKS_MAX) {
            *error = kDNSServiceErr_NoMemory;
            return nullptr;
        }
        found = link_new(error);
        if (found == nullptr)
            return nullptr;
        links.push_back(found);
    }
    if (!avahi_on_bus(links.front())) {
        *error = kDNSServiceErr_ServiceNotRunning;
        return nullptr;
    }
    return found;
}

// Queues the object's Prepare call on a link with room; the owner hears of a failure through object_failed.
AvahiObject *object_new(ObjectKind kind, GVariant *args, DNSServiceErrorType *error)
{
    g_autoptr(GVariant) owned_args = g_variant_ref_sink(args);
    Link *link = link_with_room(error);
    if (link == nullptr)
        return nullptr;
    auto *object = new AvahiObject;
    object->kind = kind;
    object->link = link;
    object->generation = avahi_generation;
    object->prepare_args = g_steal_pointer(&owned_args);
    link->objects++;
    link->waiting.push_back(object);
    pump_link(link);
    return object;
}

// --- address watchers ---

std::string watcher_key(gint32 ifindex, guint16 rrtype, std::string_view host)
{
    std::string key = std::to_string(ifindex) + '/' + std::to_string(rrtype) + '/';
    for (const char c : host)
        key.push_back(g_ascii_tolower(c));
    return key;
}

Reply address_reply(const AddressWatcher *watcher, const KnownAddress &address, bool added, DNSServiceRef ref)
{
    Reply reply;
    reply.flags = added ? kDNSServiceFlagsAdd : 0;
    reply.ifindex = address.ifindex;
    reply.name = ref->hostname;
    if (watcher->rrtype == DNS_TYPE_A) {
        auto *sin = reinterpret_cast<sockaddr_in *>(&reply.address);
        sin->sin_family = AF_INET;
        std::memcpy(&sin->sin_addr, address.bytes.data(), 4);
    } else {
        auto *sin6 = reinterpret_cast<sockaddr_in6 *>(&reply.address);
        sin6->sin6_family = AF_INET6;
        std::memcpy(&sin6->sin6_addr, address.bytes.data(), 16);
        if (IN6_IS_ADDR_LINKLOCAL(&sin6->sin6_addr))
            sin6->sin6_scope_id = address.ifindex;
    }
    return reply;
}

void watcher_primed(AddressWatcher *watcher)
{
    if (watcher->primed)
        return;
    watcher->primed = true;
    if (watcher->bound_source_id != 0) {
        g_source_remove(watcher->bound_source_id);
        watcher->bound_source_id = 0;
    }
    for (DNSServiceRef ref : watcher->subscribers)
        update_descriptor(ref);
}

gboolean watcher_bound_cb(gpointer userdata) noexcept
{
    auto *watcher = static_cast<AddressWatcher *>(userdata);
    watcher->bound_source_id = 0;
    watcher_primed(watcher);
    return G_SOURCE_REMOVE;
}

void watcher_started(AddressWatcher *watcher)
{
    if (!watcher->primed && watcher->bound_source_id == 0)
        watcher->bound_source_id = g_timeout_add(ADDRESS_BATCH_BOUND_MSEC, watcher_bound_cb, watcher);
}

void watcher_free(AddressWatcher *watcher)
{
    if (watcher->bound_source_id != 0)
        g_source_remove(watcher->bound_source_id);
    if (watcher->linger_source_id != 0)
        g_source_remove(watcher->linger_source_id);
    if (watcher->object != nullptr)
        object_release(watcher->object);
    delete watcher;
}

gboolean watcher_linger_cb(gpointer userdata) noexcept
{
    auto *watcher = static_cast<AddressWatcher *>(userdata);
    watcher->linger_source_id = 0;
    address_watchers.erase(watcher->key);
    watcher_free(watcher);
    return G_SOURCE_REMOVE;
}

void watcher_unsubscribe(AddressWatcher *watcher, DNSServiceRef ref)
{
    auto &subs = watcher->subscribers;
    subs.erase(std::remove(subs.begin(), subs.end(), ref), subs.end());
    if (subs.empty() && !watcher->failed && watcher->linger_source_id == 0)
        watcher->linger_source_id = g_timeout_add(ADDRESS_WATCHER_LINGER_MSEC, watcher_linger_cb, watcher);
}

void watcher_subscribe(AddressWatcher *watcher, DNSServiceRef ref)
{
    if (watcher->linger_source_id != 0) {
        g_source_remove(watcher->linger_source_id);
        watcher->linger_source_id = 0;
    }
    watcher->subscribers.push_back(ref);
    ref->watchers.push_back(watcher);
    for (const KnownAddress &address : watcher->known)
        ref->queue.push_back(address_reply(watcher, address, true, ref));
}

// The watcher is dead: every subscriber gets its error reply and a new query makes a new watcher.
void watcher_failed(AddressWatcher *watcher, DNSServiceErrorType error)
{
    watcher->failed = true;
    address_watchers.erase(watcher->key);
    const std::vector<DNSServiceRef> subscribers = watcher->subscribers;
    for (DNSServiceRef ref : subscribers)
        queue_error_reply(ref, error);
    watcher_free(watcher);
}

void watcher_address_event(AddressWatcher *watcher, GVariant *params, bool added)
{
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(iisqqayu)")))
        return;
    gint32 ifindex = 0, protocol = 0;
    guint16 clazz = 0, rrtype = 0;
    g_autoptr(GVariant) rdata = nullptr;
    g_variant_get(params, "(ii&sqq@ayu)", &ifindex, &protocol, nullptr, &clazz, &rrtype, &rdata, nullptr);
    size_t size = 0;
    const void *bytes = g_variant_get_fixed_array(rdata, &size, 1);
    const size_t want = watcher->rrtype == DNS_TYPE_A ? 4 : 16;
    if (clazz != DNS_CLASS_IN || rrtype != watcher->rrtype || bytes == nullptr || size != want)
        return;
    KnownAddress address{ifindex_from_avahi(ifindex), {}, transport_bit(protocol)};
    std::memcpy(address.bytes.data(), bytes, size);
    auto it = std::find_if(watcher->known.begin(), watcher->known.end(), [&](const KnownAddress &k) {
        return k.ifindex == address.ifindex && k.bytes == address.bytes;
    });
    if (added) {
        if (it != watcher->known.end()) {
            it->transports |= address.transports; // the other transport's copy
            return;
        }
        watcher->known.push_back(address);
    } else {
        if (it == watcher->known.end())
            return;
        it->transports &= ~address.transports;
        if (it->transports != 0)
            return;
        watcher->known.erase(it);
    }
    for (DNSServiceRef ref : watcher->subscribers)
        queue_reply(ref, address_reply(watcher, address, added, ref));
}

AddressWatcher *watcher_for(gint32 ifindex, guint16 rrtype, const std::string &host, DNSServiceErrorType *error)
{
    const std::string key = watcher_key(ifindex, rrtype, host);
    if (auto it = address_watchers.find(key); it != address_watchers.end())
        return it->second;
    AvahiObject *object = object_new(
        ObjectKind::record_browser,
        g_variant_new("(iisqqu)", ifindex, AVAHI_PROTO_UNSPEC, host.c_str(), DNS_CLASS_IN, rrtype, 0u), error);
    if (object == nullptr)
        return nullptr;
    auto *watcher = new AddressWatcher;
    watcher->key = key;
    watcher->rrtype = rrtype;
    watcher->object = object;
    object->watcher = watcher;
    address_watchers.emplace(key, watcher);
    return watcher;
}

// --- browse and resolve events ---

void browse_event(DNSServiceRef ref, GVariant *params, bool added)
{
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(iisssu)")))
        return;
    gint32 ifindex = 0, protocol = 0;
    const char *name = nullptr, *type = nullptr, *domain = nullptr;
    g_variant_get(params, "(ii&s&s&su)", &ifindex, &protocol, &name, &type, &domain, nullptr);
    Reply reply;
    if (!copy_avahi_string(name, &reply.name) || !copy_avahi_string(type, &reply.type) ||
        !copy_avahi_string(domain, &reply.domain))
        return;
    reply.ifindex = ifindex_from_avahi(ifindex);
    // Avahi reports an instance once per transport; the caller hears of it once per interface.
    std::string key = std::to_string(reply.ifindex);
    for (const std::string *part : {&reply.name, &reply.type, &reply.domain}) {
        key.push_back('\0');
        key += *part;
    }
    const unsigned bit = transport_bit(protocol);
    if (added) {
        unsigned &transports = ref->instances[key];
        const bool news = transports == 0;
        transports |= bit;
        if (!news)
            return;
        reply.flags = kDNSServiceFlagsAdd;
    } else {
        auto it = ref->instances.find(key);
        if (it == ref->instances.end())
            return;
        it->second &= ~bit;
        if (it->second != 0)
            return;
        ref->instances.erase(it);
    }
    reply.type = with_trailing_dot(std::move(reply.type));
    reply.domain = with_trailing_dot(std::move(reply.domain));
    queue_reply(ref, std::move(reply));
}

// avahi-daemon sends the TXT strings in the reverse of the record's order.
bool txt_wire_format(GVariant *txt, std::string *out)
{
    const gsize count = g_variant_n_children(txt);
    for (gsize i = count; i-- > 0;) {
        g_autoptr(GVariant) item = g_variant_get_child_value(txt, i);
        size_t len = 0;
        const void *bytes = g_variant_get_fixed_array(item, &len, 1);
        if (len > 255 || out->size() + 1 + len > TXT_MAX_BYTES)
            return false;
        out->push_back(static_cast<char>(len));
        out->append(static_cast<const char *>(bytes), len);
    }
    if (out->empty())
        out->push_back('\0'); // the usual form of an empty record: one empty string
    return true;
}

void resolve_found(DNSServiceRef ref, GVariant *params)
{
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(iissssisqaayu)")))
        return;
    gint32 ifindex = 0;
    const char *name = nullptr, *type = nullptr, *domain = nullptr, *host = nullptr;
    guint16 port = 0;
    g_autoptr(GVariant) txt = nullptr;
    g_variant_get(params, "(ii&s&s&s&si&sq@aayu)", &ifindex, nullptr, &name, &type, &domain, &host, nullptr, nullptr,
                  &port, &txt, nullptr);
    std::string instance, service_type, service_domain, host_name;
    Reply reply;
    if (!copy_avahi_string(name, &instance) || !copy_avahi_string(type, &service_type) ||
        !copy_avahi_string(domain, &service_domain) || !copy_avahi_string(host, &host_name) ||
        !txt_wire_format(txt, &reply.txt)) {
        queue_error_reply(ref, kDNSServiceErr_Invalid);
        return;
    }
    reply.name =
        with_trailing_dot(dnssd_escape_label(instance) + '.' + with_trailing_dot(service_type) + service_domain);
    if (reply.name.size() > NAME_MAX_BYTES) {
        queue_error_reply(ref, kDNSServiceErr_Invalid);
        return;
    }
    reply.type = host_name.empty() ? host_name : with_trailing_dot(std::move(host_name));
    reply.ifindex = ifindex_from_avahi(ifindex);
    reply.port = htons(port);
    queue_reply(ref, std::move(reply));
}

void object_failed(AvahiObject *object, DNSServiceErrorType error)
{
    if (object->ref != nullptr) {
        DNSServiceRef ref = object->ref;
        queue_error_reply(ref, error); // releases the object
    } else if (object->watcher != nullptr) {
        watcher_failed(object->watcher, error);
    } else {
        object_release(object);
    }
}

void object_signal(AvahiObject *object, std::string_view member, GVariant *params)
{
    if (member == "Failure")
        return object_failed(object, dns_sd_error_from_failure(params));
    if (DNSServiceRef ref = object->ref) {
        if (object->kind == ObjectKind::service_browser && (member == "ItemNew" || member == "ItemRemove"))
            browse_event(ref, params, member == "ItemNew");
        else if (object->kind == ObjectKind::service_resolver && member == "Found")
            resolve_found(ref, params);
    } else if (AddressWatcher *watcher = object->watcher) {
        if (member == "ItemNew" || member == "ItemRemove") {
            watcher_address_event(watcher, params, member == "ItemNew");
            // The host's answer carries its addresses of this family together.
            if (watcher->cache_searched && !watcher->known.empty())
                watcher_primed(watcher);
        } else if (member == "AllForNow" || (member == "CacheExhausted" && !watcher->known.empty())) {
            watcher_primed(watcher);
        } else if (member == "CacheExhausted") {
            watcher->cache_searched = true;
        }
    }
}

void link_signal_cb(GDBusConnection *, const char *, const char *path, const char *, const char *member,
                    GVariant *params, gpointer userdata) noexcept
{
    auto *link = static_cast<Link *>(userdata);
    auto it = link->by_path.find(path);
    if (it == link->by_path.end())
        return;
    object_signal(it->second, member, params);
}

// Every object avahi-daemon held for us is gone: each ref that used one gets its one ServiceNotRunning reply.
void fail_all_objects(Link *only)
{
    std::vector<AvahiObject *> dead;
    for (Link *link : links) {
        if (only != nullptr && link != only)
            continue;
        for (const auto &[path, object] : link->by_path)
            dead.push_back(object);
        dead.insert(dead.end(), link->waiting.begin(), link->waiting.end());
    }
    for (auto &[key, watcher] : address_watchers)
        if (only == nullptr || watcher->object->link == only)
            dead.push_back(watcher->object);
    for (DNSServiceRef ref : live_refs)
        if (ref->object != nullptr && (only == nullptr || ref->object->link == only))
            dead.push_back(ref->object);
    std::sort(dead.begin(), dead.end());
    dead.erase(std::unique(dead.begin(), dead.end()), dead.end());
    // The links forget the objects first, so that their owners releasing them sends nothing.
    for (Link *link : links) {
        if (only != nullptr && link != only)
            continue;
        link->by_path.clear();
        link->waiting.clear();
        link->objects = 0;
    }
    for (AvahiObject *object : dead) {
        object->path.clear();
        if (only != nullptr)
            object->link = nullptr;
        if (!object->abandoned)
            object_failed(object, kDNSServiceErr_ServiceNotRunning);
        else
            object_delete_if_done(object);
    }
}

void avahi_appeared_cb(GDBusConnection *, const char *, const char *, gpointer) noexcept
{
    avahi_present = true;
}

void avahi_vanished_cb(GDBusConnection *, const char *, gpointer) noexcept
{
    if (!avahi_present)
        return;
    avahi_present = false;
    avahi_generation++;
    fail_all_objects(nullptr);
}

void link_closed_cb(GDBusConnection *, gboolean, GError *, gpointer userdata) noexcept
{
    auto *link = static_cast<Link *>(userdata);
    if (link->closed)
        return;
    fail_all_objects(link);
    link->closed = true;
    // The link stays allocated (calls in flight still name it); it takes no new objects. If it held the name
    // watch, the next link asks again.
    if (!links.empty() && links.front() == link && name_watch_id != 0) {
        g_bus_unwatch_name(name_watch_id);
        name_watch_id = 0;
    }
    links.erase(std::remove(links.begin(), links.end(), link), links.end());
}

// --- refs ---

DNSServiceRef ref_new(RefKind kind, void *context)
{
    raise_fd_limit();
    const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0)
        return nullptr;
    auto *ref = new _DNSServiceRef_t;
    ref->kind = kind;
    ref->fd = fd;
    ref->context = context;
    return ref;
}

void ref_release_resources(DNSServiceRef ref)
{
    if (ref->fd >= 0) {
        close(ref->fd);
        ref->fd = -1;
    }
    if (ref->object != nullptr) {
        object_release(ref->object);
        ref->object = nullptr;
    }
    const std::vector<AddressWatcher *> watchers = std::move(ref->watchers);
    ref->watchers.clear();
    for (AddressWatcher *watcher : watchers)
        watcher_unsubscribe(watcher, ref);
    ref->queue.clear();
    ref->instances.clear();
}

// For a start call that failed after the ref was made: the caller never sees it.
DNSServiceErrorType ref_discard(DNSServiceRef ref, DNSServiceErrorType error)
{
    ref_release_resources(ref);
    delete ref;
    return error;
}

DNSServiceErrorType ref_publish(DNSServiceRef ref, DNSServiceRef *out)
{
    live_refs.insert(ref);
    update_descriptor(ref);
    *out = ref;
    return kDNSServiceErr_NoError;
}

DNSServiceErrorType ref_start_object(DNSServiceRef ref, ObjectKind kind, GVariant *args, DNSServiceRef *out)
{
    DNSServiceErrorType error = kDNSServiceErr_NoError;
    AvahiObject *object = object_new(kind, args, &error);
    if (object == nullptr)
        return ref_discard(ref, error);
    object->ref = ref;
    ref->object = object;
    return ref_publish(ref, out);
}

void deliver(DNSServiceRef ref, const Reply &reply, DNSServiceFlags flags)
{
    switch (ref->kind) {
    case RefKind::browse:
        ref->browse_cb(ref, flags, reply.ifindex, reply.error, reply.name.c_str(), reply.type.c_str(),
                       reply.domain.c_str(), ref->context);
        break;
    case RefKind::resolve:
        ref->resolve_cb(ref, flags, reply.ifindex, reply.error, reply.name.c_str(), reply.type.c_str(), reply.port,
                        static_cast<uint16_t>(reply.txt.size()),
                        reinterpret_cast<const unsigned char *>(reply.txt.data()), ref->context);
        break;
    case RefKind::addr_info: {
        const bool ok = reply.error == kDNSServiceErr_NoError;
        ref->addr_info_cb(ref, flags, reply.ifindex, reply.error, reply.name.c_str(),
                          ok ? reinterpret_cast<const sockaddr *>(&reply.address) : nullptr, ok ? ADDRESS_TTL_SEC : 0,
                          ref->context);
        break;
    }
    }
}

} // namespace

std::string dnssd_escape_label(std::string_view label)
{
    std::string out;
    out.reserve(label.size());
    for (const char c : label) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte == '.' || byte == '\\') {
            out.push_back('\\');
            out.push_back(c);
        } else if (byte <= 0x20 || byte == 0x7F) {
            char escape[5];
            g_snprintf(escape, sizeof escape, "\\%03u", byte);
            out += escape;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

unsigned dnssd_avahi_link_count(void)
{
    return static_cast<unsigned>(links.size());
}

extern "C" {

dnssd_sock_t DNSSD_API DNSServiceRefSockFD(DNSServiceRef sdRef)
{
    if (sdRef == nullptr || !live_refs.contains(sdRef))
        return -1;
    return sdRef->fd;
}

DNSServiceErrorType DNSSD_API DNSServiceProcessResult(DNSServiceRef sdRef)
{
    if (sdRef == nullptr)
        return kDNSServiceErr_BadParam;
    if (!live_refs.contains(sdRef))
        return kDNSServiceErr_BadReference;
    if (ref_is_held_back(sdRef))
        return kDNSServiceErr_NoError;
    // Only what is queued now is delivered: a reply queued by a callback waits for the next call.
    size_t budget = sdRef->queue.size();
    sdRef->holds++;
    while (budget-- > 0 && !sdRef->deallocated && !sdRef->queue.empty()) {
        const Reply reply = std::move(sdRef->queue.front());
        sdRef->queue.pop_front();
        update_descriptor(sdRef);
        deliver(sdRef, reply, reply.flags | (sdRef->queue.empty() ? 0 : kDNSServiceFlagsMoreComing));
    }
    sdRef->holds--;
    if (sdRef->deallocated && sdRef->holds == 0)
        delete sdRef;
    return kDNSServiceErr_NoError;
}

void DNSSD_API DNSServiceRefDeallocate(DNSServiceRef sdRef)
{
    if (sdRef == nullptr || !live_refs.contains(sdRef))
        return;
    live_refs.erase(sdRef);
    sdRef->deallocated = true;
    ref_release_resources(sdRef);
    if (sdRef->holds == 0)
        delete sdRef; // otherwise the DNSServiceProcessResult on the stack frees it when its callback returns
}

DNSServiceErrorType DNSSD_API DNSServiceBrowse(DNSServiceRef *sdRef, DNSServiceFlags, uint32_t interfaceIndex,
                                               const char *regtype, const char *domain, DNSServiceBrowseReply callBack,
                                               void *context)
{
    if (sdRef == nullptr || regtype == nullptr || callBack == nullptr)
        return kDNSServiceErr_BadParam;
    *sdRef = nullptr;
    gint32 ifindex = AVAHI_IF_UNSPEC;
    if (const DNSServiceErrorType error = avahi_ifindex_from(interfaceIndex, &ifindex))
        return error;
    std::string type, browse_domain;
    if (!name_for_avahi(regtype, false, &type) || (domain != nullptr && !name_for_avahi(domain, true, &browse_domain)))
        return kDNSServiceErr_BadParam;
    DNSServiceRef ref = ref_new(RefKind::browse, context);
    if (ref == nullptr)
        return kDNSServiceErr_NoMemory;
    ref->browse_cb = callBack;
    // An empty domain is avahi-daemon's default browse domain.
    return ref_start_object(
        ref, ObjectKind::service_browser,
        g_variant_new("(iissu)", ifindex, AVAHI_PROTO_UNSPEC, type.c_str(), browse_domain.c_str(), 0u), sdRef);
}

DNSServiceErrorType DNSSD_API DNSServiceResolve(DNSServiceRef *sdRef, DNSServiceFlags, uint32_t interfaceIndex,
                                                const char *name, const char *regtype, const char *domain,
                                                DNSServiceResolveReply callBack, void *context)
{
    if (sdRef == nullptr || name == nullptr || regtype == nullptr || callBack == nullptr)
        return kDNSServiceErr_BadParam;
    *sdRef = nullptr;
    gint32 ifindex = AVAHI_IF_UNSPEC;
    if (const DNSServiceErrorType error = avahi_ifindex_from(interfaceIndex, &ifindex))
        return error;
    // The instance name is one label as browse replies give it, unescaped, not a domain name.
    const size_t name_len = strnlen(name, kDNSServiceMaxServiceName);
    if (name_len == 0 || name_len >= kDNSServiceMaxServiceName || !g_utf8_validate(name, name_len, nullptr))
        return kDNSServiceErr_BadParam;
    std::string type, resolve_domain;
    if (!name_for_avahi(regtype, false, &type) || (domain != nullptr && !name_for_avahi(domain, true, &resolve_domain)))
        return kDNSServiceErr_BadParam;
    DNSServiceRef ref = ref_new(RefKind::resolve, context);
    if (ref == nullptr)
        return kDNSServiceErr_NoMemory;
    ref->resolve_cb = callBack;
    // No address lookup: the caller asks for addresses with DNSServiceGetAddrInfo.
    const std::string instance(name, name_len);
    return ref_start_object(ref, ObjectKind::service_resolver,
                            g_variant_new("(iisssiu)", ifindex, AVAHI_PROTO_UNSPEC, instance.c_str(), type.c_str(),
                                          resolve_domain.c_str(), AVAHI_PROTO_UNSPEC, AVAHI_LOOKUP_NO_ADDRESS),
                            sdRef);
}

DNSServiceErrorType DNSSD_API DNSServiceGetAddrInfo(DNSServiceRef *sdRef, DNSServiceFlags, uint32_t interfaceIndex,
                                                    DNSServiceProtocol protocol, const char *hostname,
                                                    DNSServiceGetAddrInfoReply callBack, void *context)
{
    if (sdRef == nullptr || hostname == nullptr || callBack == nullptr)
        return kDNSServiceErr_BadParam;
    *sdRef = nullptr;
    constexpr DNSServiceProtocol BOTH = kDNSServiceProtocol_IPv4 | kDNSServiceProtocol_IPv6;
    if ((protocol & ~BOTH) != 0)
        return kDNSServiceErr_BadParam;
    if (protocol == 0)
        protocol = BOTH;
    gint32 ifindex = AVAHI_IF_UNSPEC;
    if (const DNSServiceErrorType error = avahi_ifindex_from(interfaceIndex, &ifindex))
        return error;
    std::string host;
    if (!name_for_avahi(hostname, false, &host))
        return kDNSServiceErr_BadParam;
    DNSServiceRef ref = ref_new(RefKind::addr_info, context);
    if (ref == nullptr)
        return kDNSServiceErr_NoMemory;
    ref->addr_info_cb = callBack;
    ref->hostname = hostname;
    for (const auto &[bit, rrtype] :
         {std::pair{kDNSServiceProtocol_IPv4, DNS_TYPE_A}, std::pair{kDNSServiceProtocol_IPv6, DNS_TYPE_AAAA}}) {
        if ((protocol & bit) == 0)
            continue;
        DNSServiceErrorType error = kDNSServiceErr_NoError;
        AddressWatcher *watcher = watcher_for(ifindex, rrtype, host, &error);
        if (watcher == nullptr)
            return ref_discard(ref, error);
        watcher_subscribe(watcher, ref);
    }
    return ref_publish(ref, sdRef);
}

} // extern "C"
