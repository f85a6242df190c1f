// The objects on avahi-daemon: service browsers and resolvers of refs, record browsers of address watchers, and the
// lookups that answer most resolves with one call. An object is made with one call (its Server method ...New), which
// answers with its path; it is freed with Free, which wants no answer. Its signals may come before that answer, so a
// link keeps the signals for paths it does not know while any of its objects is being made, and an object gets those
// for its path once its path is known.
//
// objects.cpp owns every AvahiObject. Its holder (a ref or a watcher) holds it until it releases it; the object is
// done, and deleted, once it is released and no call in flight names it. While it is on avahi-daemon or on its way
// there it is on its link (LinkObjects), which counts it against LINK_OBJECTS_MAX; every path off avahi-daemon
// takes it off the link.
#include "objects.h"

#include "bounds.h"
#include "dnssd_avahi_internal.h"
#include "presence.h"
#include "thread.h"

#include <algorithm>
#include <deque>
#include <iterator>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace
{

using namespace dnssd_avahi;
using namespace dnssd_core;

// A signal for a path the link does not know yet.
struct EarlySignal {
    std::string path;
    std::string member;
    MessagePtr params;
};

// The objects on one link.
struct LinkObjects {
    // On avahi-daemon or on their way there: what counts against LINK_OBJECTS_MAX. An object leaves the set when it
    // is gone from avahi-daemon, or never got there.
    std::unordered_set<AvahiObject *> on_link;
    std::unordered_map<std::string, AvahiObject *> by_path; // those whose making call has answered
    std::deque<AvahiObject *> waiting;                      // making calls held back by LINK_CALLS_MAX
    std::deque<AvahiObject *> waiting_lookups;              // lookups held back by LINK_LOOKUPS_MAX too
    std::deque<AvahiObject *> lookups_out;                  // lookups in flight, oldest first
    unsigned making = 0;                                    // making calls in flight, lookups aside
    std::deque<EarlySignal> early;                          // kept while `making`
};

// The objects of each open link, made at its first object and dropped when it closes; never destroyed, like the
// registries.
std::unordered_map<const Link *, LinkObjects> &all_link_objects()
{
    static auto *const held = new std::unordered_map<const Link *, LinkObjects>;
    return *held;
}

LinkObjects &objects_of(const Link *link)
{
    return all_link_objects()[link];
}

} // namespace

namespace dnssd_avahi
{

struct AvahiObject {
    ObjectKind kind = ObjectKind::service_browser;
    Link *link = nullptr;                 // while on avahi-daemon or on the way there
    CallBody make_args;                   // until the call that makes it is sent
    std::string path;                     // once that call has answered
    unsigned calls = 0;                   // calls in flight that come back to it
    gint64 sent_at = 0;                   // monotonic time its making call went out
    const ObjectEvents *events = nullptr; // NULL once its holder has released it
    void *holder = nullptr;
};

} // namespace dnssd_avahi

namespace
{

// avahi-daemon's interface for each kind of object (for Free), and the call that makes it.
struct KindCalls {
    ObjectKind kind;
    const char *interface; // NULL for a lookup: avahi-daemon makes no object of it that the library sees
    const char *make_interface;
    const char *make;
    const char *make_reply; // the signature of its answer
};

constexpr const char *RESOLVED_SIGNATURE = "iissssisqaayu"; // a resolver's Found, and a lookup's answer

constexpr KindCalls KIND_CALLS[] = {
    {ObjectKind::service_browser, "org.freedesktop.Avahi.ServiceBrowser", AVAHI_SERVER, "ServiceBrowserNew", "o"},
    {ObjectKind::service_resolver, "org.freedesktop.Avahi.ServiceResolver", AVAHI_SERVER, "ServiceResolverNew", "o"},
    {ObjectKind::record_browser, "org.freedesktop.Avahi.RecordBrowser", AVAHI_SERVER, "RecordBrowserNew", "o"},
    {ObjectKind::service_lookup, nullptr, AVAHI_SERVER, "ResolveService", RESOLVED_SIGNATURE},
};

// Signals kept for paths not yet known: far more than avahi-daemon sends for a new object before answering the call
// that made it (what its cache holds for it), and a bound on what signals for objects already freed can take.
constexpr size_t LINK_EARLY_SIGNALS_MAX = 4096;

constexpr bool kind_calls_in_kind_order(void)
{
    for (size_t i = 0; i < std::size(KIND_CALLS); i++)
        if (static_cast<size_t>(KIND_CALLS[i].kind) != i)
            return false;
    return std::size(KIND_CALLS) == static_cast<size_t>(ObjectKind::service_lookup) + 1;
}
static_assert(kind_calls_in_kind_order());

constexpr const KindCalls &calls_of(ObjectKind kind)
{
    return KIND_CALLS[static_cast<size_t>(kind)];
}

bool object_is_held(const AvahiObject *object)
{
    return object->events != nullptr;
}

void object_delete_if_done(AvahiObject *object)
{
    if (object_is_held(object) || object->calls != 0)
        return;
    g_assert(object->link == nullptr);
    delete object;
}

void object_leave_link(AvahiObject *object)
{
    LinkObjects &on = objects_of(object->link);
    on.on_link.erase(object);
    if (object->kind == ObjectKind::service_lookup)
        on.lookups_out.erase(std::remove(on.lookups_out.begin(), on.lookups_out.end(), object), on.lookups_out.end());
    if (!object->path.empty())
        on.by_path.erase(object->path);
    object->link = nullptr;
}

// The holder hears of it and releases the object; nothing touches the object after this.
void object_fail(AvahiObject *object, DNSServiceErrorType error)
{
    object->events->failed(object->holder, error);
}

void made_done(Link *link, sd_bus_message *reply, DNSServiceErrorType error, void *data) noexcept;
void objects_signal(Link *link, std::string_view path, std::string_view member, sd_bus_message *params) noexcept;
void lookup_done(Link *link, sd_bus_message *reply, DNSServiceErrorType error, void *data) noexcept;

void object_call(Link *link, AvahiObject *object, const char *path, const char *interface, const char *method,
                 const CallBody *args, const char *reply_signature, CallDone done)
{
    object->calls++;
    link_call(link, path, interface, method, args, reply_signature, done, object);
}

// The next making call to send: an object's first, then a lookup while fewer than LINK_LOOKUPS_MAX are out.
AvahiObject *next_waiting(LinkObjects &on)
{
    std::deque<AvahiObject *> &queue = !on.waiting.empty() ? on.waiting : on.waiting_lookups;
    if (queue.empty() || (&queue == &on.waiting_lookups && on.lookups_out.size() >= LINK_LOOKUPS_MAX))
        return nullptr;
    AvahiObject *object = queue.front();
    queue.pop_front();
    return object;
}

// The making calls held back go out as the link takes calls; a closed link has none.
void send_waiting_calls(Link *link)
{
    if (!link_takes_call(link))
        return;
    LinkObjects &on = objects_of(link);
    while (link_takes_call(link)) {
        AvahiObject *object = next_waiting(on);
        if (object == nullptr)
            return;
        const CallBody args = std::move(object->make_args);
        const KindCalls &calls = calls_of(object->kind);
        const bool lookup = object->kind == ObjectKind::service_lookup;
        object->sent_at = g_get_monotonic_time();
        if (lookup)
            on.lookups_out.push_back(object);
        else
            on.making++;
        object_call(link, object, "/", calls.make_interface, calls.make, &args, calls.make_reply,
                    lookup ? lookup_done : made_done);
    }
}

// Whether enough of the link's lookups wait for avahi-daemon's timeout that a new resolve should not queue behind
// them.
bool lookups_slow(const LinkObjects &on)
{
    const gint64 slow_since = g_get_monotonic_time() - LOOKUP_SLOW_MSEC * 1000;
    return size_t(std::count_if(on.lookups_out.begin(), on.lookups_out.end(), [&](const AvahiObject *object) {
               return object->sent_at < slow_since;
           })) >= LINK_LOOKUPS_SLOW_MAX;
}

// A call has come back: its slot goes to a waiting making call, or the link is done.
void call_returned(Link *link)
{
    if (link_call_returned(link))
        send_waiting_calls(link);
}

// The signals kept for the object's path come to it now, in the order they came, while it stays held.
void deliver_early_signals(Link *link, AvahiObject *object)
{
    auto &early = objects_of(link).early;
    std::vector<EarlySignal> mine;
    for (auto it = early.begin(); it != early.end();) {
        if (it->path == object->path) {
            mine.push_back(std::move(*it));
            it = early.erase(it);
        } else {
            ++it;
        }
    }
    for (const EarlySignal &signal : mine) {
        if (object->link != link || !object_is_held(object))
            return;
        objects_signal(link, signal.path, signal.member, signal.params.get());
    }
}

// The object's path is known: it gets its signals, those that came before included.
void object_made(Link *link, AvahiObject *object, std::string_view path)
{
    object->path = path;
    objects_of(link).by_path.emplace(object->path, object);
    deliver_early_signals(link, object);
}

void made_done(Link *link, sd_bus_message *reply, DNSServiceErrorType error, void *data) noexcept
{
    auto *object = static_cast<AvahiObject *>(data);
    object->calls--;
    std::string_view path;
    if (reply != nullptr) {
        BodyCursor cursor = body_cursor(reply);
        if (!read_object_path(&cursor, &path) || !read_done(&cursor))
            path = {}, error = kDNSServiceErr_Unknown;
    }
    if (object->link == nullptr) {
        // avahi-daemon left or the link closed while the call was out: the holder has heard, and what avahi-daemon
        // made is gone with it.
        if (object_is_held(object))
            object_fail(object, kDNSServiceErr_ServiceNotRunning);
        else
            object_delete_if_done(object);
        call_returned(link); // may free the link
        return;
    }
    LinkObjects &on = objects_of(link);
    on.making--;
    if (path.empty()) {
        object_leave_link(object);
        if (object_is_held(object))
            object_fail(object, error);
        else
            object_delete_if_done(object);
    } else if (!object_is_held(object)) {
        link_send_without_reply(link, std::string(path).c_str(), calls_of(object->kind).interface, "Free");
        object_leave_link(object);
        object_delete_if_done(object);
    } else {
        object_made(link, object, path);
    }
    // What is kept could only be for objects being made.
    if (on.making == 0)
        on.early.clear();
    call_returned(link); // may free the link
}

// avahi-daemon keeps nothing of a lookup it has answered. A lookup whose link was lost has failed already.
void lookup_done(Link *link, sd_bus_message *reply, DNSServiceErrorType error, void *data) noexcept
{
    auto *object = static_cast<AvahiObject *>(data);
    object->calls--;
    if (object->link != nullptr)
        object_leave_link(object);
    if (!object_is_held(object))
        object_delete_if_done(object);
    else if (reply != nullptr)
        object->events->signal(object->holder, "Found", reply);
    else
        object_fail(object, error);
    call_returned(link); // may free the link
}

void objects_signal(Link *link, std::string_view path, std::string_view member, sd_bus_message *params) noexcept
{
    LinkObjects &on = objects_of(link);
    auto it = on.by_path.find(std::string(path));
    if (it == on.by_path.end()) {
        if (on.making == 0)
            return;
        if (on.early.size() >= LINK_EARLY_SIGNALS_MAX)
            on.early.pop_front();
        on.early.push_back({std::string(path), std::string(member), MessagePtr(sd_bus_message_ref(params))});
        return;
    }
    AvahiObject *object = it->second;
    if (member == "Failure")
        object_fail(object, error_from_failure(params));
    else
        object->events->signal(object->holder, member, params);
}

// Every object on the link is gone from avahi-daemon (it left the bus, or the link closed): each leaves the link,
// and the holders hear kDNSServiceErr_ServiceNotRunning.
void objects_lost(Link *link)
{
    LinkObjects &on = objects_of(link);
    const std::vector<AvahiObject *> lost(on.on_link.begin(), on.on_link.end());
    // The link forgets them first, so that their holders releasing them sends nothing.
    on = LinkObjects();
    std::vector<AvahiObject *> held;
    for (AvahiObject *object : lost) {
        object->link = nullptr;
        object->make_args = {};
        if (object_is_held(object))
            held.push_back(object);
    }
    // A holder's failure releases its own object and no other (a failed address query lets go of watchers, and
    // they keep their objects), so each object here is still held when its turn comes.
    for (AvahiObject *object : held)
        object_fail(object, kDNSServiceErr_ServiceNotRunning);
}

// avahi-daemon's old name took every object it held for the library.
void objects_responder_left(void) noexcept
{
    for (Link *link : open_links())
        objects_lost(link);
}

void objects_link_closed(Link *link) noexcept
{
    objects_lost(link);
    all_link_objects().erase(link);
}

constexpr LinkEvents OBJECTS_LINK_EVENTS = {nullptr, nullptr, nullptr, objects_link_closed};
constexpr PresenceEvents OBJECTS_PRESENCE_EVENTS = {nullptr, objects_responder_left, nullptr, nullptr, objects_signal};

} // namespace

namespace dnssd_avahi
{

void objects_start(void)
{
    links_listen(&OBJECTS_LINK_EVENTS);
    presence_listen(&OBJECTS_PRESENCE_EVENTS);
}

Link *objects_link_with_room(unsigned objects)
{
    for (Link *link : open_links())
        if (objects_on_link(link) + objects <= LINK_OBJECTS_MAX)
            return link;
    return nullptr;
}

size_t objects_on_link(const Link *link)
{
    auto it = all_link_objects().find(link);
    return it == all_link_objects().end() ? 0 : it->second.on_link.size();
}

unsigned link_object_count(void)
{
    const std::lock_guard lock(library_lock());
    size_t count = 0;
    for (const auto &[link, on] : all_link_objects())
        count += on.on_link.size();
    return static_cast<unsigned>(count);
}

bool object_is_made(const AvahiObject *object)
{
    return !object->path.empty();
}

bool object_is_lookup(const AvahiObject *object)
{
    return object->kind == ObjectKind::service_lookup;
}

AvahiObject *object_new(ObjectKind kind, CallBody args, const ObjectEvents *events, void *holder,
                        DNSServiceErrorType *error)
{
    Link *link = objects_link_with_room(1);
    if (link == nullptr) {
        *error = kDNSServiceErr_NoMemory; // the provider made room first
        return nullptr;
    }
    if (!presence_on_bus()) {
        *error = kDNSServiceErr_ServiceNotRunning;
        return nullptr;
    }
    LinkObjects &on = objects_of(link);
    if (kind == ObjectKind::service_lookup && lookups_slow(on))
        kind = ObjectKind::service_resolver;
    auto *object = new AvahiObject;
    object->kind = kind;
    object->link = link;
    object->make_args = std::move(args);
    object->events = events;
    object->holder = holder;
    on.on_link.insert(object);
    (kind == ObjectKind::service_lookup ? on.waiting_lookups : on.waiting).push_back(object);
    send_waiting_calls(link);
    return object;
}

void object_release(AvahiObject *object)
{
    if (!object_is_held(object))
        return;
    object->events = nullptr;
    object->holder = nullptr;
    if (Link *link = object->link) {
        LinkObjects &on = objects_of(link);
        auto &waiting = object->kind == ObjectKind::service_lookup ? on.waiting_lookups : on.waiting;
        if (auto it = std::find(waiting.begin(), waiting.end(), object); it != waiting.end()) {
            waiting.erase(it); // never sent
            object_leave_link(object);
        } else if (!object->path.empty()) {
            link_send_without_reply(link, object->path.c_str(), calls_of(object->kind).interface, "Free");
            object_leave_link(object);
        }
        // else: its making call is in flight, and the answer frees the object on avahi-daemon
    }
    object_delete_if_done(object);
}

} // namespace dnssd_avahi
