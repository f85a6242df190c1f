// The provider interface over the querier: a query opens questions on the interfaces it asks on (every ready one
// for kDNSServiceInterfaceIndexAny, followed as interfaces come and go) and hears the cache's changes for its name.
// What the cache holds already is reported within the start call.
//
// Each query is owned by its ref, which cancels it at its failure or its deallocation, whichever comes first.
#include "provider.h"

#include "glib_ptr.h"
#include "message.h"
#include "names.h"
#include "querier.h"
#include "thread.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace
{

using namespace dnssd_core;
using namespace dnssd_mdns;

// --- the bounds callers see, as the avahi provider gives them ---

// Instances one browse knows at once; past it the browse gets one kDNSServiceErr_NoMemory reply and nothing after
// it: more than the 10 000 instances the discovery daemon takes in per run.
constexpr size_t BROWSE_INSTANCES_MAX = 16384;
// Addresses of one family one host has on one interface; past it an address is dropped. A host has a link-local
// address and one or two (stable, temporary) per prefix it is on.
constexpr size_t HOST_ADDRESSES_MAX = 32;
// An address query's replies wait until both families are known, or this long: a responder answers unique records
// within 10 ms of hearing the question, which goes out within 120 ms, so a host that answers does so well within it.
constexpr guint ADDRESS_HOLD_MSEC = 500;
// A first address heard after that bound still waits this long for the other family: a responder sends both at once
// (one in the other's additional section, or a packet per family in the same moment), so it is due within moments
// however late the network answered.
constexpr guint ADDRESS_LATE_HOLD_MSEC = 100;

// A timer the query owns: gone from the context with the query.
void source_drop(GSource *source)
{
    g_source_destroy(source);
    g_source_unref(source);
}
using OwnedSource = GLibPtr<GSource, source_drop>;

} // namespace

// The interface's query, which only this provider sees inside.
struct dnssd_core::ProviderQuery {
    QueryKind kind = QueryKind::browse;
    DNSServiceRef ref = nullptr;
    guint32 ifindex = 0; // as asked; 0 for every interface
    Name name;           // browse: the type's PTR name; resolve: the instance's; addresses: the host's
    std::vector<RecordType> types;
    std::vector<guint32> asked_on;                       // interfaces its questions are open on
    std::string type, domain;                            // with trailing dots: browse and resolve
    std::string instance;                                // resolve
    std::set<std::pair<guint32, std::string>> instances; // browse: reported
    std::map<guint32, std::string> resolved;             // resolve: what was said last, per interface
    std::set<std::pair<guint32, std::string>> addresses; // addresses: reported (family's bytes)
    bool held = false;                                   // addresses: replies wait
    bool hold_bound_passed = false;                      // addresses: ADDRESS_HOLD_MSEC passed before any address
    OwnedSource hold_timer;
};

namespace
{

const ProviderEvents *ref_events = nullptr;
bool querier_started = false;
// The live queries, by the folded wire form of their name, for the cache's changes to find.
// Never destroyed, as the library's thread may still run while the process exits.
auto &queries_by_name = *new std::unordered_map<std::string, std::vector<ProviderQuery *>>;
auto &live_queries = *new std::unordered_set<ProviderQuery *>;

std::string folded(const Name &name)
{
    std::string wire = name.wire;
    for (char &c : wire)
        c = g_ascii_tolower(c);
    return wire;
}

// A name from dotted text whose labels hold no dot (types, domains, host names as the core passes them).
gboolean name_from_text(std::initializer_list<std::string_view> parts, Name *out)
{
    std::vector<std::string_view> labels;
    for (std::string_view part : parts) {
        while (!part.empty()) {
            const size_t dot = part.find('.');
            labels.push_back(part.substr(0, dot));
            part = dot == std::string_view::npos ? std::string_view() : part.substr(dot + 1);
        }
    }
    return name_from_labels(labels, out);
}

bool wants(const ProviderQuery *query, RecordType type)
{
    return std::find(query->types.begin(), query->types.end(), type) != query->types.end();
}

bool asked_on(const ProviderQuery *query, guint32 ifindex)
{
    return std::find(query->asked_on.begin(), query->asked_on.end(), ifindex) != query->asked_on.end();
}

// --- browse ---

void browse_record(ProviderQuery *query, guint32 ifindex, const Record &record, bool present)
{
    const std::vector<std::string_view> labels = name_labels(record.target);
    Name rest;
    if (labels.empty() || !name_from_labels({labels.begin() + 1, labels.end()}, &rest) ||
        !name_equal(rest, query->name))
        return; // a PTR to an instance of another type names nothing this browse finds
    std::string instance;
    if (!copy_responder_string(labels.front(), &instance) ||
        !g_utf8_validate(instance.data(), gssize(instance.size()), nullptr))
        return;
    auto key = std::make_pair(ifindex, instance);
    if (present) {
        if (query->instances.count(key) != 0)
            return;
        if (query->instances.size() >= BROWSE_INSTANCES_MAX)
            return ref_events->failed(query->ref, kDNSServiceErr_NoMemory); // may free the query
        query->instances.insert(std::move(key));
    } else if (query->instances.erase(key) == 0) {
        return;
    }
    ref_events->browsed(query->ref, present, ifindex, std::move(instance), query->type, query->domain);
}

// --- resolve ---

// Of a set, the record with the most life left: new data under the cache-flush bit, not the data it replaces, which
// stays in its last second.
const Record *freshest(const std::vector<Record> &set)
{
    const auto it =
        std::max_element(set.begin(), set.end(), [](const Record &a, const Record &b) { return a.ttl < b.ttl; });
    return it == set.end() ? nullptr : &*it;
}

void resolve_report(ProviderQuery *query, guint32 ifindex)
{
    const std::vector<Record> srv_set = querier_lookup(ifindex, query->name, RecordType::srv);
    const std::vector<Record> txt_set = querier_lookup(ifindex, query->name, RecordType::txt);
    const Record *srv = freshest(srv_set), *txt = freshest(txt_set);
    if (srv == nullptr || txt == nullptr)
        return;
    std::string host;
    for (std::string_view label : name_labels(srv->target)) {
        host += dnssd_escape_label(label);
        host.push_back('.');
    }
    std::string target, full_name;
    if (!copy_responder_string(host, &target) ||
        !resolve_full_name(query->instance, query->type, query->domain, &full_name))
        return;
    // A TXT record of no bytes is read as one empty string.
    std::string record = txt->txt.empty() ? std::string(1, '\0') : txt->txt;
    std::string said = std::to_string(srv->port) + '\0' + target + '\0' + record;
    std::string &last = query->resolved[ifindex];
    if (said == last)
        return;
    last = std::move(said);
    ref_events->resolved(query->ref, ifindex, std::move(full_name), std::move(target), htons(srv->port),
                         std::move(record));
}

// --- addresses ---

bool family_known(const ProviderQuery *query, RecordType type)
{
    for (guint32 ifindex : query->asked_on) {
        if (!querier_lookup(ifindex, query->name, type).empty())
            return true;
        for (const Record &nsec : querier_lookup(ifindex, query->name, RecordType::nsec))
            if (!nsec.types.test(size_t(type)))
                return true;
    }
    return false;
}

void hold_release(ProviderQuery *query)
{
    query->hold_timer.reset();
    if (!std::exchange(query->held, false))
        return;
    ref_events->held_back_changed(query->ref);
}

void hold_check(ProviderQuery *query)
{
    if (query->held && std::all_of(query->types.begin(), query->types.end(), [&](RecordType type) {
            return type == RecordType::nsec || family_known(query, type);
        }))
        hold_release(query);
}

gboolean hold_timer_cb(gpointer data) noexcept;

void hold_timer_start(ProviderQuery *query, guint msec)
{
    query->hold_timer.reset(g_timeout_source_new(msec));
    g_source_set_callback(query->hold_timer.get(), hold_timer_cb, query, nullptr);
    g_source_attach(query->hold_timer.get(), library_context());
    library_thread_wake_due();
}

gboolean hold_timer_cb(gpointer data) noexcept
{
    auto *query = static_cast<ProviderQuery *>(data);
    if (query->addresses.empty() && !query->hold_bound_passed) {
        query->hold_bound_passed = true; // there is nothing to report yet: the first address gets the late bound
        query->hold_timer.reset();       // destroys this timer, which is harmless while it runs
        return G_SOURCE_REMOVE;
    }
    hold_release(query); // destroys this timer too
    return G_SOURCE_REMOVE;
}

void address_record(ProviderQuery *query, guint32 ifindex, const Record &record, bool present)
{
    const bool v4 = record.type == RecordType::a;
    const std::string bytes(reinterpret_cast<const char *>(record.address.data()), v4 ? 4 : 16);
    auto key = std::make_pair(ifindex, bytes);
    if (present) {
        if (query->addresses.count(key) != 0)
            return;
        const size_t same_family =
            size_t(std::count_if(query->addresses.begin(), query->addresses.end(), [&](const auto &known) {
                return known.first == ifindex && known.second.size() == bytes.size();
            }));
        if (same_family >= HOST_ADDRESSES_MAX)
            return;
        query->addresses.insert(std::move(key));
        if (query->held && query->hold_bound_passed && !query->hold_timer)
            hold_timer_start(query, ADDRESS_LATE_HOLD_MSEC);
    } else if (query->addresses.erase(key) == 0) {
        return;
    }
    sockaddr_storage address{};
    if (v4) {
        auto *in = reinterpret_cast<sockaddr_in *>(&address);
        in->sin_family = AF_INET;
        memcpy(&in->sin_addr, bytes.data(), 4);
    } else {
        auto *in6 = reinterpret_cast<sockaddr_in6 *>(&address);
        in6->sin6_family = AF_INET6;
        memcpy(&in6->sin6_addr, bytes.data(), 16);
        if (IN6_IS_ADDR_LINKLOCAL(&in6->sin6_addr))
            in6->sin6_scope_id = ifindex;
    }
    ref_events->address(query->ref, present, ifindex, address, present ? record.ttl : 0);
}

// --- what the cache says, to each query it concerns ---

bool change_present(CacheChangeKind kind)
{
    return kind == CacheChangeKind::added || kind == CacheChangeKind::refreshed;
}

// One record that came or went; may free the query.
void query_hear(ProviderQuery *query, guint32 ifindex, const Record &record, bool present)
{
    switch (query->kind) {
    case QueryKind::browse:
        if (record.type == RecordType::ptr)
            browse_record(query, ifindex, record, present);
        break;
    case QueryKind::resolve:
        if (record.type == RecordType::srv || record.type == RecordType::txt)
            resolve_report(query, ifindex);
        break;
    case QueryKind::addresses:
        if (wants(query, record.type))
            address_record(query, ifindex, record, present);
        if (live_queries.count(query) != 0 && (record.type == RecordType::nsec || wants(query, record.type)))
            hold_check(query);
        break;
    }
}

void cache_changes(const std::vector<CacheChange> &changes) noexcept
{
    for (const CacheChange &change : changes) {
        // A record told goodbye or flushed lives one second more, in which another responder may still answer for
        // it: it is reported gone when that second ends (`removed`), not now.
        if (change.kind == CacheChangeKind::goodbye || change.kind == CacheChangeKind::flushed)
            continue;
        auto it = queries_by_name.find(folded(change.record.name));
        if (it == queries_by_name.end())
            continue;
        // A query's event may free it, and with it its place in the list.
        const std::vector<ProviderQuery *> listening = it->second;
        for (ProviderQuery *query : listening)
            if (live_queries.count(query) != 0 && asked_on(query, change.interface_index))
                query_hear(query, change.interface_index, change.record, change_present(change.kind));
    }
}

// --- questions on interfaces ---

// Opens the query's questions on the interface and reports what the cache holds there; may free the query.
void query_ask_on(ProviderQuery *query, guint32 ifindex)
{
    if (asked_on(query, ifindex))
        return;
    query->asked_on.push_back(ifindex);
    for (RecordType type : query->types)
        querier_ask(ifindex, query->name, type);
    const std::vector<RecordType> types = query->types;
    const Name name = query->name;
    for (RecordType type : types)
        for (const Record &record : querier_lookup(ifindex, name, type)) {
            if (live_queries.count(query) == 0)
                return;
            query_hear(query, ifindex, record, true); // may free the query
        }
}

// Closes the query's questions on the interface; what it reported there goes.
void query_leave(ProviderQuery *query, guint32 ifindex)
{
    auto it = std::find(query->asked_on.begin(), query->asked_on.end(), ifindex);
    if (it == query->asked_on.end())
        return;
    query->asked_on.erase(it);
    for (RecordType type : query->types)
        querier_stop(ifindex, query->name, type);
    query->resolved.erase(ifindex);
    for (auto &set : {&query->instances, &query->addresses})
        for (auto at = set->begin(); at != set->end();)
            at = at->first == ifindex ? set->erase(at) : std::next(at);
}

// Every query that asks on every interface, and those that asked on this one, ask on it now.
void interface_ready(guint32 ifindex) noexcept
{
    const std::vector<ProviderQuery *> queries(live_queries.begin(), live_queries.end());
    for (ProviderQuery *query : queries)
        if (live_queries.count(query) != 0 && (query->ifindex == 0 || query->ifindex == ifindex))
            query_ask_on(query, ifindex);
}

// The interface went: its answers go with it, reported as gone; a query asked on that interface alone fails when its
// sockets could not be opened, and otherwise waits for it to come back.
void interface_gone(guint32 ifindex, bool failed) noexcept
{
    const std::vector<ProviderQuery *> queries(live_queries.begin(), live_queries.end());
    for (ProviderQuery *query : queries) {
        if (live_queries.count(query) == 0)
            continue;
        std::vector<std::string> instances;
        for (const auto &[at, instance] : query->instances)
            if (at == ifindex)
                instances.push_back(instance);
        std::vector<Record> addresses;
        for (const auto &[at, bytes] : query->addresses)
            if (at == ifindex) {
                Record record;
                record.type = bytes.size() == 4 ? RecordType::a : RecordType::aaaa;
                memcpy(record.address.data(), bytes.data(), bytes.size());
                addresses.push_back(record);
            }
        query_leave(query, ifindex);
        if (failed && query->ifindex == ifindex)
            ref_events->failed(query->ref, kDNSServiceErr_Unknown); // may free the query
        for (std::string &instance : instances) {
            if (live_queries.count(query) == 0)
                break;
            ref_events->browsed(query->ref, false, ifindex, std::move(instance), query->type, query->domain);
        }
        for (const Record &record : addresses) {
            if (live_queries.count(query) == 0)
                break;
            query->addresses.insert({ifindex, std::string(reinterpret_cast<const char *>(record.address.data()),
                                                          record.type == RecordType::a ? 4 : 16)});
            address_record(query, ifindex, record, false);
        }
    }
}

constexpr QuerierEvents QUERIER_EVENTS = {cache_changes, interface_ready, interface_gone};

ProviderQuery *query_new(QueryKind kind, DNSServiceRef ref, guint32 ifindex, Name name, std::vector<RecordType> types)
{
    auto *query = new ProviderQuery;
    query->kind = kind;
    query->ref = ref;
    query->ifindex = ifindex;
    query->name = std::move(name);
    query->types = std::move(types);
    return query;
}

// Starts the query's questions; NULL with `error` when the interface it asks on alone cannot be served.
ProviderQuery *query_start(ProviderQuery *query, DNSServiceErrorType *error)
{
    if (query->ifindex != 0 && querier_interface_failed(query->ifindex)) {
        *error = kDNSServiceErr_Unknown;
        delete query;
        return nullptr;
    }
    live_queries.insert(query);
    queries_by_name[folded(query->name)].push_back(query);
    const std::vector<guint32> interfaces =
        query->ifindex == 0 ? querier_interfaces() : std::vector<guint32>{query->ifindex};
    for (guint32 ifindex : interfaces)
        if (querier_interface_ready(ifindex))
            query_ask_on(query, ifindex);
    return query;
}

} // namespace

namespace dnssd_core
{

void provider_listen(const ProviderEvents *events)
{
    g_assert(ref_events == nullptr || ref_events == events);
    ref_events = events;
}

const char *provider_name(void)
{
    return "dnssd-mdns";
}

DNSServiceErrorType provider_check_interface(uint32_t ifindex)
{
    if (ifindex == kDNSServiceInterfaceIndexLocalOnly)
        return kDNSServiceErr_Unsupported;
    if (ifindex > G_MAXINT32)
        return kDNSServiceErr_BadInterfaceIndex;
    return kDNSServiceErr_NoError;
}

DNSServiceErrorType provider_make_room(QueryKind, std::unique_lock<std::mutex> &, PresenceWait)
{
    if (!querier_started) {
        g_autoptr(GError) error = nullptr;
        if (!querier_start(&QUERIER_EVENTS, &error)) {
            g_warning("Cannot query multicast DNS: %s", error->message);
            return kDNSServiceErr_ServiceNotRunning;
        }
        querier_started = true;
    }
    // A device without a usable interface has nothing to find yet; one whose every interface failed cannot ask.
    if (querier_all_interfaces_failed())
        return kDNSServiceErr_ServiceNotRunning;
    return kDNSServiceErr_NoError;
}

ProviderQuery *provider_browse(DNSServiceRef ref, uint32_t ifindex, const std::string &type, const std::string &domain,
                               DNSServiceErrorType *error)
{
    const std::string in_domain = domain.empty() ? "local" : domain;
    Name name;
    if (!name_from_text({type, in_domain}, &name)) {
        *error = kDNSServiceErr_BadParam;
        return nullptr;
    }
    ProviderQuery *query = query_new(QueryKind::browse, ref, ifindex, std::move(name), {RecordType::ptr});
    query->type = with_trailing_dot(type);
    query->domain = with_trailing_dot(in_domain);
    return query_start(query, error);
}

ProviderQuery *provider_resolve(DNSServiceRef ref, uint32_t ifindex, const std::string &instance,
                                const std::string &type, const std::string &domain, DNSServiceErrorType *error)
{
    const std::string in_domain = domain.empty() ? "local" : domain;
    Name service, name;
    if (!name_from_text({type, in_domain}, &service) || instance.empty() || instance.size() > LABEL_MAX_BYTES) {
        *error = kDNSServiceErr_BadParam;
        return nullptr;
    }
    std::vector<std::string_view> labels = name_labels(service);
    labels.insert(labels.begin(), instance);
    if (!name_from_labels(labels, &name)) {
        *error = kDNSServiceErr_BadParam;
        return nullptr;
    }
    ProviderQuery *query =
        query_new(QueryKind::resolve, ref, ifindex, std::move(name), {RecordType::srv, RecordType::txt});
    query->instance = instance;
    query->type = type;
    query->domain = in_domain;
    return query_start(query, error);
}

ProviderQuery *provider_addresses(DNSServiceRef ref, uint32_t ifindex, DNSServiceProtocol protocol,
                                  const std::string &host, DNSServiceErrorType *error)
{
    Name name;
    if (!name_from_text({host}, &name)) {
        *error = kDNSServiceErr_BadParam;
        return nullptr;
    }
    std::vector<RecordType> types;
    if (protocol == 0 || (protocol & kDNSServiceProtocol_IPv4))
        types.push_back(RecordType::a);
    if (protocol == 0 || (protocol & kDNSServiceProtocol_IPv6))
        types.push_back(RecordType::aaaa);
    ProviderQuery *query = query_new(QueryKind::addresses, ref, ifindex, std::move(name), std::move(types));
    query->held = true;
    query = query_start(query, error);
    if (query == nullptr)
        return nullptr;
    hold_check(query); // held_back_changed within the start call is harmless: the ref reads the answer afresh
    if (query->held)
        hold_timer_start(query, ADDRESS_HOLD_MSEC);
    return query;
}

void provider_cancel(ProviderQuery *query)
{
    live_queries.erase(query);
    auto it = queries_by_name.find(folded(query->name));
    if (it != queries_by_name.end()) {
        std::vector<ProviderQuery *> &list = it->second;
        list.erase(std::remove(list.begin(), list.end(), query), list.end());
        if (list.empty())
            queries_by_name.erase(it);
    }
    for (guint32 ifindex : std::vector<guint32>(query->asked_on))
        query_leave(query, ifindex);
    delete query; // and its timer
}

bool provider_is_acknowledged(const ProviderQuery *)
{
    return true; // nothing stands between a browse and the network
}

bool provider_is_held_back(const ProviderQuery *query)
{
    return query->held;
}

bool provider_resolve_wants_follow(const ProviderQuery *)
{
    return false; // a resolve reports every change while it lives
}

DNSServiceErrorType provider_follow_resolve(ProviderQuery *, std::unique_lock<std::mutex> &)
{
    return kDNSServiceErr_NoError;
}

std::string provider_responder_host_name(void)
{
    return querier_responder_host_name();
}

} // namespace dnssd_core
