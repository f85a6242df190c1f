// The provider interface over avahi-daemon: a query is a service browser, a resolve (a lookup, followed by a resolver
// for a ref that lives on after its first answer) or a subscription to a host's shared address watchers. What
// avahi-daemon sends is read and bounded here, and passed on as the API's replies carry it. The layers below are
// wired here, once: presence first, then liveness and the objects, whose hooks the links and presence call in that
// order.
//
// Each query is owned by its ref, which cancels it at its failure or its deallocation, whichever comes first.
#include "provider.h"

#include "address_watchers.h"
#include "bodies.h"
#include "bounds.h"
#include "links.h"
#include "liveness.h"
#include "names.h"
#include "objects.h"
#include "presence.h"

#include <arpa/inet.h>

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

// The interface's query, which only this provider sees inside.
struct dnssd_core::ProviderQuery {
    QueryKind kind = QueryKind::browse;
    DNSServiceRef ref = nullptr;
    dnssd_avahi::AvahiObject *object = nullptr; // held: browse and resolve
    // Browse: instance key -> transports that report it; at most BROWSE_INSTANCES_MAX.
    std::unordered_map<std::string, unsigned> instances;
    std::vector<dnssd_avahi::AddressWatcher *> watchers; // address query: subscribed to
    // Resolve: the arguments avahi-daemon was asked with, for a resolver that follows a lookup; and what the last
    // report said (empty before the first).
    dnssd_avahi::CallBody resolve_args;
    std::string resolved;
};

namespace
{

using namespace dnssd_avahi;
using namespace dnssd_core;

// avahi-daemon does not pass a record's TTL to its clients; this is the TTL it gives host address records.
constexpr uint32_t ADDRESS_TTL_SEC = 120;

// Links close only when their connection does, so a start call finds room at the first or second look.
constexpr unsigned ROOM_ATTEMPTS = 3;

const ProviderEvents *ref_events = nullptr;

// Avahi reports an instance once per transport; the caller hears of it once per interface. A new instance past
// BROWSE_INSTANCES_MAX fails the browse.
void browse_event(ProviderQuery *query, sd_bus_message *params, bool added)
{
    BodyCursor cursor = body_cursor(params);
    gint32 ifindex = 0, protocol = 0;
    const char *name = nullptr, *type = nullptr, *domain = nullptr;
    guint32 flags = 0;
    if (!read_values(&cursor, "iisssu", &ifindex, &protocol, &name, &type, &domain, &flags) || !read_done(&cursor))
        return;
    std::string instance, service_type, service_domain;
    if (!copy_responder_string(name, &instance) || !copy_responder_string(type, &service_type) ||
        !copy_responder_string(domain, &service_domain))
        return;
    const uint32_t interface = ifindex_from_avahi(ifindex);
    std::string key = std::to_string(interface);
    for (const std::string *part : {&instance, &service_type, &service_domain}) {
        key.push_back('\0');
        key += *part;
    }
    const unsigned bit = transport_bit(protocol);
    auto it = query->instances.find(key);
    if (added) {
        if (it == query->instances.end()) {
            if (query->instances.size() >= BROWSE_INSTANCES_MAX)
                return ref_events->failed(query->ref, kDNSServiceErr_NoMemory); // may free the query
            it = query->instances.emplace(std::move(key), 0u).first;
        }
        const bool news = it->second == 0;
        it->second |= bit;
        if (!news)
            return;
    } else {
        if (it == query->instances.end())
            return;
        it->second &= ~bit;
        if (it->second != 0)
            return;
        query->instances.erase(it);
    }
    ref_events->browsed(query->ref, added, interface, std::move(instance), with_trailing_dot(std::move(service_type)),
                        with_trailing_dot(std::move(service_domain)));
}

void resolve_found(ProviderQuery *query, sd_bus_message *params)
{
    BodyCursor cursor = body_cursor(params);
    gint32 ifindex = 0, protocol = 0, address_protocol = 0;
    const char *name = nullptr, *type = nullptr, *domain = nullptr, *host = nullptr, *address = nullptr;
    guint16 port = 0;
    std::vector<std::string_view> txt;
    guint32 flags = 0;
    const bool read = read_values(&cursor, "iissssisq", &ifindex, &protocol, &name, &type, &domain, &host,
                                  &address_protocol, &address, &port) &&
                      read_byte_arrays(&cursor, &txt) && read_values(&cursor, "u", &flags) && read_done(&cursor);
    std::string instance, service_type, service_domain, host_name, record, full_name;
    if (!read || !copy_responder_string(name, &instance) || !copy_responder_string(type, &service_type) ||
        !copy_responder_string(domain, &service_domain) || !copy_responder_string(host, &host_name) ||
        !txt_wire_format(txt, &record) || !resolve_full_name(instance, service_type, service_domain, &full_name))
        return ref_events->failed(query->ref, kDNSServiceErr_Invalid); // may free the query
    std::string target = host_name.empty() ? host_name : with_trailing_dot(std::move(host_name));
    const uint32_t interface = ifindex_from_avahi(ifindex);
    // A resolver that follows a lookup first reports what the lookup did; only a change comes through.
    std::string said = std::to_string(interface) + '/' + std::to_string(port);
    for (const std::string *part : {&full_name, &target, &record}) {
        said.push_back('\0');
        said += *part;
    }
    if (said == query->resolved)
        return;
    query->resolved = std::move(said);
    ref_events->resolved(query->ref, interface, std::move(full_name), std::move(target), htons(port),
                         std::move(record));
}

void query_object_signal(void *holder, std::string_view member, sd_bus_message *params) noexcept
{
    auto *query = static_cast<ProviderQuery *>(holder);
    if (query->kind == QueryKind::browse && (member == "ItemNew" || member == "ItemRemove"))
        browse_event(query, params, member == "ItemNew");
    else if (query->kind == QueryKind::resolve && member == "Found")
        resolve_found(query, params);
}

void query_object_failed(void *holder, DNSServiceErrorType error) noexcept
{
    auto *query = static_cast<ProviderQuery *>(holder);
    ref_events->failed(query->ref, error); // may free the query
}

constexpr ObjectEvents QUERY_OBJECT_EVENTS = {query_object_signal, query_object_failed};

void query_address(void *subscriber, bool added, uint32_t ifindex, const sockaddr_storage &address) noexcept
{
    ref_events->address(static_cast<ProviderQuery *>(subscriber)->ref, added, ifindex, address, ADDRESS_TTL_SEC);
}

void query_primed(void *subscriber) noexcept
{
    ref_events->held_back_changed(static_cast<ProviderQuery *>(subscriber)->ref);
}

void query_watcher_failed(void *subscriber, DNSServiceErrorType error) noexcept
{
    ref_events->failed(static_cast<ProviderQuery *>(subscriber)->ref, error); // may free the query
}

constexpr WatcherEvents QUERY_WATCHER_EVENTS = {query_address, query_primed, query_watcher_failed};

// Lets go of everything the query holds on avahi-daemon.
void query_detach(ProviderQuery *query)
{
    if (AvahiObject *object = std::exchange(query->object, nullptr))
        object_release(object);
    for (AddressWatcher *watcher : std::exchange(query->watchers, {}))
        watcher_unsubscribe(watcher, query);
    query->instances.clear();
}

ProviderQuery *query_new(QueryKind kind, DNSServiceRef ref)
{
    auto *query = new ProviderQuery;
    query->kind = kind;
    query->ref = ref;
    return query;
}

// For a start that failed after the query was made: its ref never holds it.
ProviderQuery *query_discard(ProviderQuery *query)
{
    query_detach(query);
    delete query;
    return nullptr;
}

ProviderQuery *query_start_object(ProviderQuery *query, ObjectKind kind, CallBody args, DNSServiceErrorType *error)
{
    query->object = object_new(kind, std::move(args), &QUERY_OBJECT_EVENTS, query, error);
    if (query->object == nullptr)
        return query_discard(query);
    return query;
}

// The interface as avahi-daemon numbers it, for one provider_check_interface has passed.
gint32 avahi_interface(uint32_t ifindex)
{
    gint32 interface = AVAHI_IF_UNSPEC;
    const DNSServiceErrorType error = avahi_ifindex_from(ifindex, &interface);
    g_assert(error == kDNSServiceErr_NoError);
    return interface;
}

// Whether the links can take `objects` more objects now, with avahi-daemon's name followed.
bool links_ready(unsigned objects)
{
    return presence_watched() && objects_link_with_room(objects) != nullptr;
}

// A new link when the links are not ready, which also follows avahi-daemon's name when no link does.
DNSServiceErrorType link_prepare(unsigned objects)
{
    if (links_ready(objects))
        return kDNSServiceErr_NoError;
    if (open_links().size() >= LINKS_MAX)
        return kDNSServiceErr_NoMemory;
    DNSServiceErrorType error = kDNSServiceErr_NoError;
    (void)link_new(presence_watched() ? nullptr : presence_watch, &error);
    return error;
}

// The layers below hear of each other from the first link on.
void wire_layers(void)
{
    static bool wired = false;
    if (std::exchange(wired, true))
        return;
    presence_start();
    liveness_start();
    objects_start();
    watchers_listen(&QUERY_WATCHER_EVENTS);
}

} // namespace

namespace dnssd_core
{

void provider_listen(const ProviderEvents *events)
{
    g_assert(ref_events == nullptr || ref_events == events);
    ref_events = events;
}

DNSServiceErrorType provider_check_interface(uint32_t ifindex)
{
    gint32 interface = AVAHI_IF_UNSPEC;
    return avahi_ifindex_from(ifindex, &interface);
}

DNSServiceErrorType provider_make_room(QueryKind kind, std::unique_lock<std::mutex> &lock, PresenceWait wait)
{
    wire_layers();
    // An address query holds a record browser per family.
    const unsigned objects = kind == QueryKind::addresses ? 2 : 1;
    for (unsigned attempt = 0; attempt < ROOM_ATTEMPTS; attempt++) {
        if (!links_ready(objects))
            if (const DNSServiceErrorType error = link_prepare(objects))
                return error;
        if (presence_known())
            return kDNSServiceErr_NoError;
        // An earlier question got no answer that said: ask again.
        if (!presence_asking() && !presence_ask())
            return kDNSServiceErr_ServiceNotRunning;
        if (wait == PresenceWait::refused || !presence_wait(lock))
            return kDNSServiceErr_ServiceNotRunning;
    }
    return kDNSServiceErr_ServiceNotRunning;
}

ProviderQuery *provider_browse(DNSServiceRef ref, uint32_t ifindex, const std::string &type, const std::string &domain,
                               DNSServiceErrorType *error)
{
    // An empty domain is avahi-daemon's default browse domain.
    CallBody args;
    body_int32(&args, avahi_interface(ifindex));
    body_int32(&args, AVAHI_PROTO_UNSPEC);
    body_string(&args, type);
    body_string(&args, domain);
    body_uint32(&args, 0);
    return query_start_object(query_new(QueryKind::browse, ref), ObjectKind::service_browser, std::move(args), error);
}

ProviderQuery *provider_resolve(DNSServiceRef ref, uint32_t ifindex, const std::string &instance,
                                const std::string &type, const std::string &domain, DNSServiceErrorType *error)
{
    ProviderQuery *query = query_new(QueryKind::resolve, ref);
    // No address lookup: the caller asks for addresses with DNSServiceGetAddrInfo.
    CallBody &args = query->resolve_args;
    body_int32(&args, avahi_interface(ifindex));
    body_int32(&args, AVAHI_PROTO_UNSPEC);
    body_string(&args, instance);
    body_string(&args, type);
    body_string(&args, domain);
    body_int32(&args, AVAHI_PROTO_UNSPEC);
    body_uint32(&args, AVAHI_LOOKUP_NO_ADDRESS);
    // Most resolves end with their first answer: one call gets it, and a resolver follows only for a ref that lives
    // on after it.
    return query_start_object(query, ObjectKind::service_lookup, args, error);
}

ProviderQuery *provider_addresses(DNSServiceRef ref, uint32_t ifindex, DNSServiceProtocol protocol,
                                  const std::string &host, DNSServiceErrorType *error)
{
    ProviderQuery *query = query_new(QueryKind::addresses, ref);
    for (const auto &[bit, rrtype] :
         {std::pair{kDNSServiceProtocol_IPv4, DNS_TYPE_A}, std::pair{kDNSServiceProtocol_IPv6, DNS_TYPE_AAAA}}) {
        if ((protocol & bit) == 0)
            continue;
        AddressWatcher *watcher = watcher_for(avahi_interface(ifindex), rrtype, host, error);
        if (watcher == nullptr)
            return query_discard(query);
        query->watchers.push_back(watcher);
        watcher_subscribe(watcher, query);
    }
    return query;
}

void provider_cancel(ProviderQuery *query)
{
    query_detach(query);
    delete query;
}

bool provider_is_acknowledged(const ProviderQuery *query)
{
    return query->kind == QueryKind::browse && query->object != nullptr && object_is_made(query->object);
}

bool provider_is_held_back(const ProviderQuery *query)
{
    return std::any_of(query->watchers.begin(), query->watchers.end(),
                       [](const AddressWatcher *watcher) { return !watcher_is_primed(watcher); });
}

bool provider_resolve_wants_follow(const ProviderQuery *query)
{
    return query->kind == QueryKind::resolve && query->object != nullptr && object_is_lookup(query->object);
}

// Called with the ref held by its DNSServiceProcessResult, which never waits for the bus: while the library does not
// know whether avahi-daemon is there (the bus went away, and the lookup's link with it), the resolve fails instead.
// The resolver's first report is held against the last one passed on, so that what changed since the lookup's
// answer comes through, and nothing else.
DNSServiceErrorType provider_follow_resolve(ProviderQuery *query, std::unique_lock<std::mutex> &lock)
{
    DNSServiceErrorType error = provider_make_room(QueryKind::resolve, lock, PresenceWait::refused);
    if (error != kDNSServiceErr_NoError)
        return error;
    object_release(std::exchange(query->object, nullptr));
    query->object = object_new(ObjectKind::service_resolver, query->resolve_args, &QUERY_OBJECT_EVENTS, query, &error);
    return query->object == nullptr ? error : kDNSServiceErr_NoError;
}

std::string provider_responder_host_name(void)
{
    return responder_host_name();
}

const char *provider_name(void)
{
    return "dnssd-avahi";
}

} // namespace dnssd_core
