// Address watchers: an A or AAAA record browser (class IN) for one (interface, host), shared by the address queries
// for that host that run at the same time.
//
// The registry owns every watcher. A watcher is done, and released with its record browser, at the library's next turn
// after its last subscriber left (the deadline timer's next run), or at once when its record browser fails (its
// subscribers get the error first).
//
// The watchers' waits are deadlines served by one timer for them all: a source per watcher would make each
// iteration of the library's main context check as many sources as there are hosts on the network.
#include "address_watchers.h"

#include "bodies.h"
#include "bounds.h"
#include "objects.h"
#include "thread.h"

#include <algorithm>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

namespace
{

using namespace dnssd_avahi;
using namespace dnssd_core;

// Addresses already in avahi's cache arrive before the record browser's CacheExhausted, however long a busy
// avahi-daemon takes to get there; with nothing cached, the host's answer to avahi's query is awaited for this long
// after it, which bounds the delay of a query for a host without addresses of one family.
constexpr guint ADDRESS_ANSWER_BOUND_MSEC = 500;

struct KnownAddress {
    AddressRecord record;
    unsigned transports = 0; // transport_bit of each avahi protocol that reports it
};

} // namespace

namespace dnssd_avahi
{

struct AddressWatcher {
    std::string key;
    guint16 rrtype = 0;
    AvahiObject *object = nullptr;
    bool primed = false;         // the addresses avahi knew or first heard of have been reported
    bool cache_searched = false; // CacheExhausted came with nothing known
    gint64 bound_at = 0;         // monotonic time the wait for the host's answer ends, 0 for none
    // Without subscribers, released at the deadline timer's next run: avahi-daemon weighs every record it handles
    // against every record browser alive, and a live one queries the network again. On a network of 2500 hosts,
    // releasing a host's two browsers then instead of 5 s after their query cut avahi-daemon's CPU for a discovery by
    // a tenth or more and let more of the answer into the window; a following query for the same host makes a new
    // browser, which avahi-daemon answers from its cache at once. The release waits for the timer rather than
    // happening in watcher_unsubscribe, which runs inside a subscriber's failure or deallocation.
    bool release_due = false;
    std::vector<KnownAddress> known; // at most WATCHER_ADDRESSES_MAX
    std::vector<void *> subscribers;

    AddressWatcher() = default;
    AddressWatcher(const AddressWatcher &) = delete;
    AddressWatcher &operator=(const AddressWatcher &) = delete;
    ~AddressWatcher()
    {
        if (object != nullptr)
            object_release(object);
    }
};

} // namespace dnssd_avahi

namespace
{

const WatcherEvents *subscriber_events = nullptr;

std::unordered_map<std::string, std::unique_ptr<AddressWatcher>> &all_watchers()
{
    static auto *const watchers = new std::unordered_map<std::string, std::unique_ptr<AddressWatcher>>;
    return *watchers;
}

std::string watcher_key(gint32 ifindex, guint16 rrtype, std::string_view host)
{
    std::string key = std::to_string(ifindex) + '/' + std::to_string(rrtype) + '/';
    for (const char c : host)
        key.push_back(g_ascii_tolower(c));
    return key;
}

void watcher_primed(AddressWatcher *watcher)
{
    if (watcher->primed)
        return;
    watcher->primed = true;
    watcher->bound_at = 0;
    for (void *subscriber : watcher->subscribers)
        subscriber_events->primed(subscriber);
}

GSource *deadline_timer = nullptr; // attached, and so held by the library's context
gint64 deadline_timer_at = 0;

gboolean deadlines_cb(gpointer) noexcept;

// The timer fires by `at` (monotonic microseconds), or earlier for an earlier deadline already set.
void schedule_deadline(gint64 at)
{
    if (deadline_timer != nullptr && deadline_timer_at <= at)
        return;
    if (deadline_timer != nullptr) {
        g_source_destroy(deadline_timer);
        g_source_unref(deadline_timer);
    }
    deadline_timer_at = at;
    const gint64 wait_us = std::max<gint64>(at - g_get_monotonic_time(), 0);
    deadline_timer = g_timeout_source_new(guint((wait_us + 999) / 1000));
    g_source_set_callback(deadline_timer, deadlines_cb, nullptr, nullptr);
    g_source_attach(deadline_timer, library_context());
}

gboolean deadlines_cb(gpointer) noexcept
{
    g_source_unref(std::exchange(deadline_timer, nullptr));
    const gint64 now = g_get_monotonic_time();
    gint64 next = 0;
    std::vector<std::string> done;
    for (const auto &[key, watcher] : all_watchers()) {
        if (watcher->bound_at != 0 && watcher->bound_at <= now)
            watcher_primed(watcher.get());
        if (watcher->release_due)
            done.push_back(key);
        if (watcher->bound_at > now && (next == 0 || watcher->bound_at < next))
            next = watcher->bound_at;
    }
    for (const std::string &key : done)
        all_watchers().erase(key);
    if (next != 0)
        schedule_deadline(next);
    return G_SOURCE_REMOVE;
}

void watcher_queue(AddressWatcher *watcher, void *subscriber, const KnownAddress &address, bool added)
{
    subscriber_events->address(subscriber, added, address.record.ifindex, sockaddr_of(watcher->rrtype, address.record));
}

// A new address past WATCHER_ADDRESSES_MAX is dropped; avahi's other transport reporting a known one adds nothing.
void watcher_address_event(AddressWatcher *watcher, sd_bus_message *params, bool added)
{
    AddressRecord record;
    if (!address_from_record(params, watcher->rrtype, &record))
        return;
    auto it = std::find_if(watcher->known.begin(), watcher->known.end(), [&](const KnownAddress &known) {
        return known.record.ifindex == record.ifindex && known.record.bytes == record.bytes;
    });
    KnownAddress changed{record, record.transport};
    if (added) {
        if (it != watcher->known.end()) {
            it->transports |= record.transport;
            return;
        }
        if (watcher->known.size() >= WATCHER_ADDRESSES_MAX)
            return;
        watcher->known.push_back(changed);
    } else {
        if (it == watcher->known.end())
            return;
        it->transports &= ~record.transport;
        if (it->transports != 0)
            return;
        watcher->known.erase(it);
    }
    for (void *subscriber : watcher->subscribers)
        watcher_queue(watcher, subscriber, changed, added);
}

void watcher_signal(void *holder, std::string_view member, sd_bus_message *params) noexcept
{
    auto *watcher = static_cast<AddressWatcher *>(holder);
    if (member == "ItemNew" || member == "ItemRemove") {
        watcher_address_event(watcher, params, member == "ItemNew");
        // The host's answer carries its addresses of this family together.
        if (watcher->cache_searched && !watcher->known.empty())
            watcher_primed(watcher);
    } else if (member == "AllForNow" || (member == "CacheExhausted" && !watcher->known.empty())) {
        watcher_primed(watcher);
    } else if (member == "CacheExhausted" && !watcher->cache_searched) {
        watcher->cache_searched = true;
        // A host's address records may come in more than one message, and avahi-daemon caches each as it takes it
        // in: one family in the cache says nothing of the other's, so a family with nothing cached always waits for
        // the host's answer.
        if (!watcher->primed) {
            watcher->bound_at = g_get_monotonic_time() + gint64(ADDRESS_ANSWER_BOUND_MSEC) * 1000;
            schedule_deadline(watcher->bound_at);
        }
    }
}

// The watcher is dead: every subscriber gets its error reply, and a new query makes a new watcher.
void watcher_failed(void *holder, DNSServiceErrorType error) noexcept
{
    auto *watcher = static_cast<AddressWatcher *>(holder);
    auto &watchers = all_watchers();
    auto it = watchers.find(watcher->key);
    g_assert(it != watchers.end() && it->second.get() == watcher);
    const std::unique_ptr<AddressWatcher> dead = std::move(it->second); // released when its subscribers have heard
    watchers.erase(it);
    const std::vector<void *> subscribers = watcher->subscribers;
    for (void *subscriber : subscribers)
        subscriber_events->failed(subscriber, error);
}

constexpr ObjectEvents WATCHER_EVENTS = {watcher_signal, watcher_failed};

} // namespace

namespace dnssd_avahi
{

void watchers_listen(const WatcherEvents *events)
{
    g_assert(subscriber_events == nullptr || subscriber_events == events);
    subscriber_events = events;
}

AddressWatcher *watcher_for(gint32 ifindex, guint16 rrtype, const std::string &host, DNSServiceErrorType *error)
{
    const std::string key = watcher_key(ifindex, rrtype, host);
    auto &watchers = all_watchers();
    if (auto it = watchers.find(key); it != watchers.end())
        return it->second.get();
    auto watcher = std::make_unique<AddressWatcher>();
    CallBody args;
    body_int32(&args, ifindex);
    body_int32(&args, AVAHI_PROTO_UNSPEC);
    body_string(&args, host);
    body_uint16(&args, DNS_CLASS_IN);
    body_uint16(&args, rrtype);
    body_uint32(&args, 0);
    watcher->object = object_new(ObjectKind::record_browser, std::move(args), &WATCHER_EVENTS, watcher.get(), error);
    if (watcher->object == nullptr)
        return nullptr;
    watcher->key = key;
    watcher->rrtype = rrtype;
    return watchers.emplace(key, std::move(watcher)).first->second.get();
}

void watcher_subscribe(AddressWatcher *watcher, void *subscriber)
{
    watcher->release_due = false;
    watcher->subscribers.push_back(subscriber);
    for (const KnownAddress &address : watcher->known)
        watcher_queue(watcher, subscriber, address, true);
}

void watcher_unsubscribe(AddressWatcher *watcher, void *subscriber)
{
    auto &subs = watcher->subscribers;
    subs.erase(std::remove(subs.begin(), subs.end(), subscriber), subs.end());
    if (subs.empty() && !watcher->release_due) {
        watcher->release_due = true;
        schedule_deadline(g_get_monotonic_time());
    }
}

bool watcher_is_primed(const AddressWatcher *watcher)
{
    return watcher->primed;
}

} // namespace dnssd_avahi
