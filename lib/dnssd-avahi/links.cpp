// The links: connections to the bus (wire.cpp), one per LINK_OBJECTS_MAX objects, each with its calls in flight; and
// avahi-daemon's presence on the bus, which one link watches.
//
// Each link's socket is watched in the library's context: at each turn the library's thread reads whatever the
// socket holds and handles it message by message, with the lock held, in the order avahi-daemon sent it. A burst of
// messages so costs one wake-up; and the refs' descriptors are updated once for the whole burst, so that the
// caller's loop finds every ref the burst made readable in one go.
//
// A link is released when it is done: closed, and every call made on it has come back. The library's calls come
// back by their reply, by the link closing, or by CALL_TIMEOUT_MSEC passing, whichever is first.
#include "dnssd_avahi_private.h"

#include <glib-unix.h>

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

// What links.cpp keeps of a link beyond its objects.
struct LinkState {
    std::unique_ptr<Wire, void (*)(Wire *)> wire{nullptr, wire_free};
    GSource *read_watch = nullptr;          // attached while the link is open
    GSource *write_watch = nullptr;         // attached while output waits for room in the socket
    std::map<guint32, PendingCall> pending; // by serial

    ~LinkState()
    {
        for (GSource *source : {read_watch, write_watch}) {
            if (source != nullptr) {
                g_source_destroy(source);
                g_source_unref(source);
            }
        }
    }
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
// While the library's thread handles a burst, what it sends waits, and goes out at the end in one write per link.
bool sends_held = false;

std::vector<Link *> open_links(void)
{
    std::vector<Link *> open;
    for (const auto &link : all_links())
        if (!link->closed)
            open.push_back(link.get());
    return open;
}

bool link_is_held(const Link *link)
{
    return std::any_of(all_links().begin(), all_links().end(), [&](const auto &held) { return held.get() == link; });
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

void stop_watch(GSource **watch)
{
    if (*watch == nullptr)
        return;
    g_source_destroy(*watch);
    g_source_unref(std::exchange(*watch, nullptr));
}

// The call's sender hears how it ended; that may release the link.
void call_end(Link *link, const PendingCall &call, GVariant *reply, DNSServiceErrorType error)
{
    call.done(link, reply, error, call.data);
}

// The link takes no new objects; those it had are gone from avahi-daemon with it, and every call in flight ends
// without an answer: the last one's end releases the link.
void link_closed(Link *link)
{
    if (link->closed)
        return;
    link->closed = true;
    stop_watch(&link->state->read_watch);
    stop_watch(&link->state->write_watch);
    // The next start call watches again, on a new link.
    if (avahi_watch_link == link)
        avahi_watch_link = nullptr;
    objects_lost(link);
    std::map<guint32, PendingCall> pending = std::exchange(link->state->pending, {});
    if (pending.empty()) {
        (void)link_release_if_done(link);
        return;
    }
    for (const auto &[serial, call] : pending)
        call_end(link, call, nullptr, kDNSServiceErr_ServiceNotRunning); // may free the link
}

// Every object avahi-daemon held for the library is gone with it.
void avahi_owner_changed(GVariant *body)
{
    if (body == nullptr || !g_variant_is_of_type(body, G_VARIANT_TYPE("(sss)")))
        return;
    const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
    g_variant_get(body, "(&s&s&s)", &name, &old_owner, &new_owner);
    if (!g_str_equal(name, AVAHI_NAME))
        return;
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
    auto &pending = link->state->pending;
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

// Only avahi-daemon's signals reach its objects, and only the bus tells of its name.
void link_signal(Link *link, GDBusMessage *message)
{
    const char *sender = g_dbus_message_get_sender(message);
    const char *path = g_dbus_message_get_path(message), *member = g_dbus_message_get_member(message);
    if (sender == nullptr || path == nullptr || member == nullptr)
        return;
    GVariant *body = g_dbus_message_get_body(message);
    if (g_str_equal(sender, BUS_NAME)) {
        if (g_str_equal(member, "NameOwnerChanged"))
            avahi_owner_changed(body);
        return;
    }
    if (avahi_owner.empty() || avahi_owner != sender)
        return;
    g_autoptr(GVariant) params = body != nullptr ? g_variant_ref(body) : g_variant_ref_sink(g_variant_new("()"));
    objects_signal(link, path, member, params);
}

// Output that did not fit into the socket goes when there is room.
void link_flush_later(Link *link);

void hold_output(void)
{
    refs_hold_descriptors();
    sends_held = true;
}

void release_output(void)
{
    sends_held = false;
    for (Link *link : open_links()) {
        if (wire_wants_write(link->state->wire.get()) && link->state->write_watch == nullptr) {
            // A failed write shows as the socket's end on the read side.
            (void)wire_flush(link->state->wire.get());
            link_flush_later(link);
        }
    }
    refs_release_descriptors();
}

// False when the message released the link.
bool link_message(Link *link, GDBusMessage *message)
{
    switch (g_dbus_message_get_message_type(message)) {
    case G_DBUS_MESSAGE_TYPE_SIGNAL:
        link_signal(link, message);
        return true;
    case G_DBUS_MESSAGE_TYPE_METHOD_RETURN:
    case G_DBUS_MESSAGE_TYPE_ERROR:
        link_reply(link, message); // may free the link
        return link_is_held(link);
    default:
        return true; // the library serves no methods
    }
}

gboolean link_readable_cb(gint, GIOCondition, gpointer data) noexcept
{
    auto *link = static_cast<Link *>(data);
    std::vector<GDBusMessage *> messages;
    const bool open = wire_read(link->state->wire.get(), &messages);
    hold_output();
    bool held = true;
    for (GDBusMessage *message : messages) {
        if (held && !link->closed)
            held = link_message(link, message);
        g_object_unref(message);
    }
    if (held && !open)
        link_closed(link); // may free the link
    release_output();
    // A closed link's watch is gone already.
    return G_SOURCE_CONTINUE;
}

gboolean link_writable_cb(gint, GIOCondition, gpointer data) noexcept
{
    auto *link = static_cast<Link *>(data);
    // A failed write shows as the socket's end on the read side.
    if (!wire_flush(link->state->wire.get()) || !wire_wants_write(link->state->wire.get()))
        stop_watch(&link->state->write_watch);
    return G_SOURCE_CONTINUE;
}

GSource *watch_socket(Link *link, GIOCondition condition, GUnixFDSourceFunc callback)
{
    GSource *source = g_unix_fd_source_new(wire_fd(link->state->wire.get()), condition);
    g_source_set_callback(source, G_SOURCE_FUNC(callback), link, nullptr);
    g_source_attach(source, library_context());
    return source;
}

void link_flush_later(Link *link)
{
    if (sends_held || link->closed || link->state->write_watch != nullptr || !wire_wants_write(link->state->wire.get()))
        return;
    link->state->write_watch = watch_socket(link, G_IO_OUT, link_writable_cb);
}

// Calls that got no answer in CALL_TIMEOUT_MSEC end as timed out. Only open links have calls in flight.
gboolean call_sweep_cb(gpointer) noexcept
{
    const gint64 now = g_get_monotonic_time();
    bool any = false;
    hold_output();
    for (Link *link : open_links()) {
        auto &pending = link->state->pending;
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
    release_output();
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

// A bus call the link makes of its own while it is made, before anything else is on it.
bool bus_call_sync(Wire *wire, const char *method, const char *arg, const GVariantType *reply_type, GVariant **reply)
{
    g_autoptr(GDBusMessage) call = g_dbus_message_new_method_call(BUS_NAME, BUS_PATH, BUS_NAME, method);
    g_dbus_message_set_body(call, g_variant_new("(s)", arg));
    g_autoptr(GDBusMessage) answer = wire_call_sync(wire, call);
    if (answer == nullptr || g_dbus_message_get_message_type(answer) != G_DBUS_MESSAGE_TYPE_METHOD_RETURN)
        return false;
    GVariant *body = g_dbus_message_get_body(answer);
    if (reply_type != nullptr && (body == nullptr || !g_variant_is_of_type(body, reply_type)))
        return false;
    if (reply != nullptr)
        *reply = g_variant_ref(body);
    return true;
}

// The rule comes first, so that no change after the question is missed; whether avahi-daemon is there now is asked
// at once, since a start call must fail while it is not.
bool watch_avahi(Link *link)
{
    Wire *wire = link->state->wire.get();
    g_autoptr(GVariant) owner = nullptr;
    if (!bus_call_sync(wire, "AddMatch", AVAHI_OWNER_RULE, nullptr, nullptr))
        return false;
    avahi_watch_link = link;
    const char *name = nullptr;
    if (bus_call_sync(wire, "GetNameOwner", AVAHI_NAME, G_VARIANT_TYPE("(s)"), &owner))
        g_variant_get(owner, "(&s)", &name);
    avahi_owner = name != nullptr ? name : "";
    return true;
}

// A new link, which also watches avahi-daemon's name when no link does.
Link *link_new(DNSServiceErrorType *error)
{
    auto link = std::make_unique<Link>();
    link->state->wire.reset(wire_open());
    if (link->state->wire == nullptr || (avahi_watch_link == nullptr && !watch_avahi(link.get()))) {
        if (avahi_watch_link == link.get())
            avahi_watch_link = nullptr;
        *error = kDNSServiceErr_ServiceNotRunning;
        return nullptr;
    }
    link->state->read_watch = watch_socket(link.get(), GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), link_readable_cb);
    all_links().push_back(std::move(link));
    return all_links().back().get();
}

// The first open link with room for `objects` more.
Link *link_for(unsigned objects)
{
    for (Link *link : open_links())
        if (link->objects.on_link.size() + objects <= LINK_OBJECTS_MAX)
            return link;
    return nullptr;
}

} // namespace

namespace dnssd_avahi
{

Link::Link() : state(std::make_unique<LinkState>()) {}

Link::~Link() = default;

bool links_ready(unsigned objects)
{
    return avahi_watch_link != nullptr && link_for(objects) != nullptr;
}

DNSServiceErrorType links_prepare(unsigned objects)
{
    if (links_ready(objects))
        return kDNSServiceErr_NoError;
    if (open_links().size() >= LINKS_MAX)
        return kDNSServiceErr_NoMemory;
    DNSServiceErrorType error = kDNSServiceErr_NoError;
    return link_new(&error) != nullptr ? kDNSServiceErr_NoError : error;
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
    guint32 serial = 0;
    link->calls++;
    // A link whose socket has failed still takes the call: it ends with the link's closing, which the socket's end
    // brings to the library's thread.
    (void)wire_send(link->state->wire.get(), message, !sends_held, &serial);
    link->state->pending.emplace(
        serial, PendingCall{reply_type, done, data, g_get_monotonic_time() + CALL_TIMEOUT_MSEC * 1000});
    watch_call_timeouts();
    link_flush_later(link);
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
    guint32 serial = 0;
    (void)wire_send(link->state->wire.get(), message, !sends_held, &serial);
    link_flush_later(link);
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
