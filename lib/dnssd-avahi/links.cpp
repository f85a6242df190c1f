// The links: bus connections to avahi-daemon, one per LINK_OBJECTS_MAX objects, each with its calls in flight; and
// avahi-daemon's presence on the bus, which the first open link watches.
//
// What avahi-daemon sends a link (the replies to the library's calls, its objects' signals, and the bus's word of
// avahi-daemon's name changing hands) is taken off the connection by a filter on GDBus's own thread and queued; the
// library's thread takes the whole queue at each turn and handles it message by message, with the lock held. So a
// burst of messages costs one wake-up of the library's thread rather than one source and one wake-up each, and the
// replies and signals of one link are handled in the order avahi-daemon sent them.
//
// A link is released when it is done: closed, and every call made on it has come back. The library's calls come
// back by their reply, by the link closing, or by CALL_TIMEOUT_MSEC passing, whichever is first. Queued messages
// find their link by its connection, which they hold, so nothing queued names a released link.
#include "dnssd_avahi_private.h"

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

namespace
{

using namespace dnssd_avahi;

constexpr const char *BUS_NAME = "org.freedesktop.DBus";
constexpr const char *BUS_PATH = "/org/freedesktop/DBus";
// The rule that brings the bus's NameOwnerChanged for avahi-daemon's name; avahi-daemon sends its objects' signals
// to their client alone, which needs no rule.
constexpr const char *AVAHI_OWNER_RULE = "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
                                         "member='NameOwnerChanged',arg0='org.freedesktop.Avahi'";

// The library numbers its calls itself, from here up, so that the filter knows their replies from those of GDBus's
// own calls on the same connection (Hello, AddMatch, GetNameOwner), which GDBus numbers from 1 and which are few.
constexpr guint32 CALL_SERIAL_FIRST = 0x80000000u;
// GDBus's own bound for a call without an answer.
constexpr gint64 CALL_TIMEOUT_MSEC = 25000;
// How often calls past CALL_TIMEOUT_MSEC are looked for while any is in flight.
constexpr guint CALL_SWEEP_MSEC = 1000;

struct PendingCall {
    const GVariantType *reply_type = nullptr; // NULL: any
    CallDone done = nullptr;
    void *data = nullptr;
    gint64 deadline = 0; // monotonic microseconds
};

} // namespace

namespace dnssd_avahi
{

// The calls of one link in flight, by serial.
struct LinkCalls {
    guint32 next_serial = CALL_SERIAL_FIRST;
    std::map<guint32, PendingCall> pending;
};

} // namespace dnssd_avahi

namespace
{

// Every link, open or closed and waiting for its calls, in the order they were made.
std::vector<std::unique_ptr<Link>> &all_links()
{
    static auto *const links = new std::vector<std::unique_ptr<Link>>;
    return *links;
}

Link *avahi_watch_link = nullptr; // the link whose match rule brings avahi-daemon's NameOwnerChanged
std::string avahi_owner;          // avahi-daemon's unique name, empty while it is not on the bus
GSource *call_sweep = nullptr;    // attached while any call is in flight

// --- the queue between GDBus's thread and the library's ---

struct QueuedMessage {
    GDBusConnection *bus;  // held
    GDBusMessage *message; // held
};

struct Incoming {
    std::mutex lock;
    std::vector<QueuedMessage> messages;
    bool wake_scheduled = false;
};

Incoming &incoming(void)
{
    static auto *const queue = new Incoming; // never destroyed: GDBus's thread may still filter at exit
    return *queue;
}

gboolean incoming_cb(gpointer) noexcept;

// Runs on GDBus's thread.
void queue_incoming(GDBusConnection *bus, GDBusMessage *message)
{
    Incoming &queue = incoming();
    bool wake = false;
    {
        const std::lock_guard lock(queue.lock);
        queue.messages.push_back({static_cast<GDBusConnection *>(g_object_ref(bus)), message});
        wake = !std::exchange(queue.wake_scheduled, true);
    }
    if (!wake)
        return;
    GSource *source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, incoming_cb, nullptr, nullptr);
    g_source_attach(source, library_context());
    g_source_unref(source);
}

bool is_avahi_owner_change(GDBusMessage *message)
{
    if (g_strcmp0(g_dbus_message_get_sender(message), BUS_NAME) != 0 ||
        g_strcmp0(g_dbus_message_get_member(message), "NameOwnerChanged") != 0)
        return false;
    GVariant *body = g_dbus_message_get_body(message);
    if (body == nullptr || !g_variant_is_of_type(body, G_VARIANT_TYPE("(sss)")))
        return false;
    const char *name = nullptr;
    g_variant_get(body, "(&s&s&s)", &name, nullptr, nullptr);
    return g_str_equal(name, AVAHI_NAME);
}

// Whether the message is the library's: a reply to one of its calls, a signal of anyone but the bus (whom it is
// from is checked on the library's thread), or avahi-daemon's name changing hands.
bool is_for_library(GDBusMessage *message)
{
    switch (g_dbus_message_get_message_type(message)) {
    case G_DBUS_MESSAGE_TYPE_METHOD_RETURN:
    case G_DBUS_MESSAGE_TYPE_ERROR:
        return g_dbus_message_get_reply_serial(message) >= CALL_SERIAL_FIRST;
    case G_DBUS_MESSAGE_TYPE_SIGNAL:
        return g_strcmp0(g_dbus_message_get_sender(message), BUS_NAME) != 0 || is_avahi_owner_change(message);
    default:
        return false;
    }
}

// Runs on GDBus's thread for every message the link's connection sends or receives.
GDBusMessage *link_filter(GDBusConnection *bus, GDBusMessage *message, gboolean from_bus, gpointer) noexcept
{
    if (!from_bus || !is_for_library(message))
        return message;
    queue_incoming(bus, message);
    return nullptr;
}

Link *link_of(GDBusConnection *bus)
{
    for (const auto &link : all_links())
        if (link->bus.get() == bus)
            return link.get();
    return nullptr;
}

std::vector<Link *> open_links(void)
{
    std::vector<Link *> open;
    for (const auto &link : all_links())
        if (!link->closed)
            open.push_back(link.get());
    return open;
}

// False when the link was done and is released.
bool link_release_if_done(Link *link)
{
    if (!link->closed || link->calls != 0)
        return true;
    g_assert(link->objects.on_link.empty() && link->objects.waiting.empty());
    auto &links = all_links();
    links.erase(std::find_if(links.begin(), links.end(), [&](const auto &held) { return held.get() == link; }));
    return false;
}

// The call's sender hears how it ended; that may release the link.
void call_end(Link *link, PendingCall call, GVariant *reply, DNSServiceErrorType error)
{
    call.done(link, reply, error, call.data);
}

// Every call in flight on the closed link ends without an answer; the last one's end releases the link.
void fail_every_call(Link *link, DNSServiceErrorType error)
{
    std::map<guint32, PendingCall> pending = std::exchange(link->calls_in_flight->pending, {});
    for (auto &[serial, call] : pending)
        call_end(link, call, nullptr, error); // may free the link
}

// The link takes no new objects; those it had are gone from avahi-daemon with it.
void link_closed(Link *link)
{
    if (link->closed)
        return;
    link->closed = true;
    // The next start call asks again on another link.
    if (avahi_watch_link == link)
        avahi_watch_link = nullptr;
    objects_lost(link);
    if (link->calls_in_flight->pending.empty())
        (void)link_release_if_done(link);
    else
        fail_every_call(link, kDNSServiceErr_ServiceNotRunning); // may free the link
}

void link_closed_cb(GDBusConnection *bus, gboolean, GError *, gpointer) noexcept
{
    if (Link *link = link_of(bus))
        link_closed(link);
}

// Every object avahi-daemon held for the library is gone with it.
void avahi_owner_changed(GVariant *body)
{
    const char *old_owner = nullptr, *new_owner = nullptr;
    g_variant_get(body, "(&s&s&s)", nullptr, &old_owner, &new_owner);
    if (*old_owner != '\0' && avahi_owner == old_owner) {
        avahi_owner.clear();
        for (Link *link : open_links())
            objects_lost(link);
    }
    if (*new_owner != '\0')
        avahi_owner = new_owner;
}

// A reply with another body than the call wants is no answer.
void link_reply(Link *link, GDBusMessage *message)
{
    auto &pending = link->calls_in_flight->pending;
    auto it = pending.find(g_dbus_message_get_reply_serial(message));
    if (it == pending.end())
        return;
    const PendingCall call = it->second;
    pending.erase(it);
    if (g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_ERROR) {
        const char *name = g_dbus_message_get_error_name(message);
        return call_end(link, call, nullptr, name != nullptr ? error_from_name(name) : kDNSServiceErr_Unknown);
    }
    GVariant *raw = g_dbus_message_get_body(message);
    g_autoptr(GVariant) body = raw != nullptr ? g_variant_ref(raw) : g_variant_ref_sink(g_variant_new("()"));
    if (call.reply_type != nullptr && !g_variant_is_of_type(body, call.reply_type))
        return call_end(link, call, nullptr, kDNSServiceErr_Unknown);
    call_end(link, call, body, kDNSServiceErr_NoError);
}

void link_signal(Link *link, GDBusMessage *message)
{
    GVariant *body = g_dbus_message_get_body(message);
    if (g_strcmp0(g_dbus_message_get_sender(message), BUS_NAME) == 0)
        return avahi_owner_changed(body); // the filter let through no other signal of the bus
    const char *path = g_dbus_message_get_path(message), *member = g_dbus_message_get_member(message);
    if (avahi_owner.empty() || g_strcmp0(g_dbus_message_get_sender(message), avahi_owner.c_str()) != 0 ||
        path == nullptr || member == nullptr)
        return;
    g_autoptr(GVariant) params = body != nullptr ? g_variant_ref(body) : g_variant_ref_sink(g_variant_new("()"));
    objects_signal(link, path, member, params);
}

void link_message(GDBusConnection *bus, GDBusMessage *message)
{
    Link *link = link_of(bus);
    if (link == nullptr || link->closed)
        return;
    if (g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_SIGNAL)
        link_signal(link, message);
    else
        link_reply(link, message); // may free the link
}

gboolean incoming_cb(gpointer) noexcept
{
    std::vector<QueuedMessage> messages;
    {
        Incoming &queue = incoming();
        const std::lock_guard lock(queue.lock);
        messages.swap(queue.messages);
        queue.wake_scheduled = false;
    }
    refs_hold_descriptors();
    for (const QueuedMessage &queued : messages) {
        link_message(queued.bus, queued.message);
        g_object_unref(queued.message);
        g_object_unref(queued.bus);
    }
    refs_release_descriptors();
    return G_SOURCE_REMOVE;
}

// Calls that got no answer in CALL_TIMEOUT_MSEC end as timed out. Only open links have calls in flight.
gboolean call_sweep_cb(gpointer) noexcept
{
    const gint64 now = g_get_monotonic_time();
    bool any = false;
    refs_hold_descriptors();
    for (Link *link : open_links()) {
        auto &pending = link->calls_in_flight->pending;
        std::vector<std::pair<guint32, PendingCall>> expired;
        for (const auto &[serial, call] : pending)
            if (call.deadline <= now)
                expired.emplace_back(serial, call);
        for (const auto &[serial, call] : expired) {
            pending.erase(serial);
            call_end(link, call, nullptr, kDNSServiceErr_Timeout);
        }
        any = any || !pending.empty();
    }
    refs_release_descriptors();
    if (any)
        return G_SOURCE_CONTINUE;
    g_source_unref(std::exchange(call_sweep, nullptr));
    return G_SOURCE_REMOVE;
}

void watch_call_timeouts(void)
{
    if (call_sweep != nullptr)
        return;
    call_sweep = g_timeout_source_new(CALL_SWEEP_MSEC);
    g_source_set_callback(call_sweep, call_sweep_cb, nullptr, nullptr);
    g_source_attach(call_sweep, library_context());
}

guint32 next_call_serial(LinkCalls &calls)
{
    do {
        calls.next_serial = calls.next_serial == G_MAXUINT32 ? CALL_SERIAL_FIRST : calls.next_serial + 1;
    } while (calls.pending.contains(calls.next_serial));
    return calls.next_serial;
}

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
    g_autoptr(GDBusConnection) bus =
        g_dbus_connection_new_for_address_sync(address,
                                               GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                               nullptr, nullptr, nullptr);
    if (bus == nullptr) {
        *error = kDNSServiceErr_ServiceNotRunning;
        return nullptr;
    }
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    auto link = std::make_unique<Link>();
    link->calls_in_flight = std::make_unique<LinkCalls>();
    link->filter_id = g_dbus_connection_add_filter(bus, link_filter, nullptr, nullptr);
    link->closed_handler_id = g_signal_connect(bus, "closed", G_CALLBACK(link_closed_cb), nullptr);
    link->bus.reset(static_cast<GDBusConnection *>(g_steal_pointer(&bus)));
    all_links().push_back(std::move(link));
    return all_links().back().get();
}

// A connection whose closing has not been dispatched yet is dropped now.
void drop_closed_links(void)
{
    for (Link *link : open_links())
        if (g_dbus_connection_is_closed(link->bus.get()))
            link_closed(link);
}

// The first open link with room for `objects` more.
Link *link_for(unsigned objects)
{
    for (Link *link : open_links())
        if (link->objects.on_link.size() + objects <= LINK_OBJECTS_MAX)
            return link;
    return nullptr;
}

// The first open link also watches avahi-daemon's name, with the rule first, so that no change after the question
// is missed; whether it is there now is asked at once, since a start call must fail while it is not.
void avahi_on_bus(Link *link)
{
    if (avahi_watch_link != nullptr)
        return;
    GDBusConnection *bus = link->bus.get();
    g_autoptr(GVariant) added = g_dbus_connection_call_sync(bus, BUS_NAME, BUS_PATH, BUS_NAME, "AddMatch",
                                                            g_variant_new("(s)", AVAHI_OWNER_RULE), nullptr,
                                                            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (added == nullptr)
        return;
    avahi_watch_link = link;
    g_autoptr(GVariant) owner =
        g_dbus_connection_call_sync(bus, BUS_NAME, BUS_PATH, BUS_NAME, "GetNameOwner", g_variant_new("(s)", AVAHI_NAME),
                                    G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    const char *name = nullptr;
    if (owner != nullptr)
        g_variant_get(owner, "(&s)", &name);
    avahi_owner = name != nullptr ? name : "";
}

} // namespace

namespace dnssd_avahi
{

Link::Link() = default;

Link::~Link()
{
    if (closed_handler_id != 0)
        g_signal_handler_disconnect(bus.get(), closed_handler_id);
    if (filter_id != 0)
        g_dbus_connection_remove_filter(bus.get(), filter_id);
}

bool links_ready(unsigned objects)
{
    drop_closed_links();
    return avahi_watch_link != nullptr && link_for(objects) != nullptr;
}

DNSServiceErrorType links_prepare(unsigned objects)
{
    drop_closed_links();
    Link *link = link_for(objects);
    if (link == nullptr) {
        if (open_links().size() >= LINKS_MAX)
            return kDNSServiceErr_NoMemory;
        DNSServiceErrorType error = kDNSServiceErr_NoError;
        link = link_new(&error);
        if (link == nullptr)
            return error;
    }
    const std::vector<Link *> open = open_links();
    avahi_on_bus(open.front());
    return kDNSServiceErr_NoError;
}

Link *link_with_room(DNSServiceErrorType *error)
{
    Link *link = link_for(1);
    if (link == nullptr || avahi_watch_link == nullptr) {
        *error = kDNSServiceErr_NoMemory; // links_ready said there was room
        return nullptr;
    }
    if (avahi_owner.empty()) {
        *error = kDNSServiceErr_ServiceNotRunning;
        return nullptr;
    }
    return link;
}

bool link_takes_call(const Link *link)
{
    return !link->closed && link->calls < LINK_CALLS_MAX;
}

void link_call(Link *link, const char *path, const char *interface, const char *method, GVariant *args,
               const GVariantType *reply_type, CallDone done, void *data)
{
    g_autoptr(GDBusMessage) message = g_dbus_message_new_method_call(AVAHI_NAME, path, interface, method);
    if (args != nullptr)
        g_dbus_message_set_body(message, args);
    LinkCalls &calls = *link->calls_in_flight;
    const guint32 serial = next_call_serial(calls);
    g_dbus_message_set_serial(message, serial);
    link->calls++;
    calls.pending.emplace(serial,
                          PendingCall{reply_type, done, data, g_get_monotonic_time() + CALL_TIMEOUT_MSEC * 1000});
    watch_call_timeouts();
    // A connection that has just closed refuses the call; the call then ends with the link's closing.
    (void)g_dbus_connection_send_message(link->bus.get(), message, G_DBUS_SEND_MESSAGE_FLAGS_PRESERVE_SERIAL, nullptr,
                                         nullptr);
}

bool link_call_returned(Link *link)
{
    link->calls--;
    return link_release_if_done(link);
}

void link_send_without_reply(Link *link, const char *path, const char *interface, const char *method)
{
    if (link->closed)
        return;
    g_autoptr(GDBusMessage) message = g_dbus_message_new_method_call(AVAHI_NAME, path, interface, method);
    g_dbus_message_set_flags(message, G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED);
    (void)g_dbus_connection_send_message(link->bus.get(), message, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
}

unsigned link_object_count(void)
{
    size_t count = 0;
    for (const auto &link : all_links())
        count += link->objects.on_link.size();
    return static_cast<unsigned>(count);
}

} // namespace dnssd_avahi

unsigned dnssd_avahi_link_count(void)
{
    const std::lock_guard lock(library_lock());
    return static_cast<unsigned>(all_links().size());
}
