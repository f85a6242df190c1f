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
// The rule that brings the bus's NameOwnerChanged for avahi-daemon's name; avahi-daemon sends its objects' signals
// to their client alone, which needs no rule.
constexpr const char *AVAHI_OWNER_RULE = "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
                                         "member='NameOwnerChanged',arg0='org.freedesktop.Avahi'";

// Under a burst, the socket is read again only after this pause, so that one read, and one wake-up of the caller's
// loop, takes what avahi-daemon sent meanwhile: each wake-up costs that loop a look at every descriptor it watches,
// one per ref, which with a thousand refs out is most of what the burst costs it. A message after a quiet spell is
// read at once.
constexpr guint READ_PAUSE_MSEC = 2;
constexpr size_t READ_BURST_MESSAGES = 4;
// GDBus's own bound for a call without an answer.
constexpr gint64 CALL_TIMEOUT_MSEC = 25000;
// How often calls past CALL_TIMEOUT_MSEC are looked for while any is in flight.
constexpr guint CALL_SWEEP_MSEC = 1000;
// Links close only when their connection does, so a start call finds room at the first or second look.
constexpr unsigned ROOM_ATTEMPTS = 3;

void stop_watch(GSource **watch)
{
    if (*watch == nullptr)
        return;
    g_source_destroy(*watch);
    g_source_unref(std::exchange(*watch, nullptr));
}

struct PendingCall {
    const char *reply_signature = nullptr; // NULL: any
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
    GSource *read_watch = nullptr;          // attached while the link is open and reads
    GSource *read_pause = nullptr;          // attached while it pauses between bursts
    GSource *write_watch = nullptr;         // attached while output waits for room in the socket
    std::map<guint32, PendingCall> pending; // by serial

    ~LinkState()
    {
        for (GSource **watch : {&read_watch, &read_pause, &write_watch})
            stop_watch(watch);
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
// avahi-daemon's unique name, empty while it is not on the bus; never destroyed, like the registries.
std::string &avahi_owner_name()
{
    static auto *const name = new std::string;
    return *name;
}
GSource *call_sweep = nullptr; // attached while any call is in flight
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
    g_assert(link->objects.on_link.empty() && link->objects.waiting.empty() && link->objects.waiting_lookups.empty());
    auto &links = all_links();
    links.erase(std::find_if(links.begin(), links.end(), [&](const auto &held) { return held.get() == link; }));
    return false;
}

// The call's sender hears how it ended; that may release the link.
void call_end(Link *link, const PendingCall &call, const WireBody *reply, DNSServiceErrorType error)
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
    stop_watch(&link->state->read_pause);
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
void avahi_owner_changed(const WireBody &body)
{
    BodyCursor cursor{&body};
    std::string_view name, old_owner, new_owner;
    if (!read_string(&cursor, &name) || !read_string(&cursor, &old_owner) || !read_string(&cursor, &new_owner) ||
        !read_done(&cursor) || name != AVAHI_NAME)
        return;
    if (!old_owner.empty() && avahi_owner_name() == old_owner) {
        avahi_owner_name().clear();
        for (Link *link : open_links())
            objects_lost(link);
    }
    if (!new_owner.empty())
        avahi_owner_name() = new_owner;
}

// A reply with another body than the call wants is no answer.
void link_reply(Link *link, const WireMessage &message)
{
    auto &pending = link->state->pending;
    auto it = pending.find(message.reply_serial);
    if (it == pending.end())
        return;
    const PendingCall call = it->second;
    pending.erase(it);
    if (message.type == G_DBUS_MESSAGE_TYPE_ERROR)
        return call_end(link, call, nullptr,
                        message.error_name.empty() ? kDNSServiceErr_Unknown : error_from_name(message.error_name));
    if (call.reply_signature != nullptr && message.body.signature != call.reply_signature)
        return call_end(link, call, nullptr, kDNSServiceErr_Unknown);
    call_end(link, call, &message.body, kDNSServiceErr_NoError);
}

// Only avahi-daemon's signals reach its objects, and only the bus tells of its name.
void link_signal(Link *link, const WireMessage &message)
{
    if (message.sender.empty() || message.path.empty() || message.member.empty())
        return;
    if (message.sender == BUS_NAME) {
        if (message.member == "NameOwnerChanged")
            avahi_owner_changed(message.body);
        return;
    }
    if (avahi_owner_name().empty() || avahi_owner_name() != message.sender)
        return;
    objects_signal(link, message.path, message.member, message.body);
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
bool link_message(Link *link, const WireMessage &message)
{
    switch (message.type) {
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

void pause_reading(Link *link);
GSource *watch_socket(Link *link, GIOCondition condition, GUnixFDSourceFunc callback);

gboolean link_readable_cb(gint, GIOCondition, gpointer data) noexcept
{
    auto *link = static_cast<Link *>(data);
    std::vector<WireMessage> messages;
    const bool open = wire_read(link->state->wire.get(), &messages);
    hold_output();
    bool held = true;
    for (const WireMessage &message : messages) {
        if (!held || link->closed)
            break;
        held = link_message(link, message);
    }
    if (held && !open)
        link_closed(link); // may free the link
    else if (held && !link->closed && messages.size() >= READ_BURST_MESSAGES)
        pause_reading(link);
    release_output();
    // A closed or pausing link's watch is gone already.
    return G_SOURCE_CONTINUE;
}

gboolean resume_reading_cb(gpointer data) noexcept
{
    auto *link = static_cast<Link *>(data);
    g_source_unref(std::exchange(link->state->read_pause, nullptr));
    link->state->read_watch = watch_socket(link, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), link_readable_cb);
    return G_SOURCE_REMOVE;
}

void pause_reading(Link *link)
{
    stop_watch(&link->state->read_watch);
    link->state->read_pause = g_timeout_source_new(READ_PAUSE_MSEC);
    g_source_set_callback(link->state->read_pause, resume_reading_cb, link, nullptr);
    g_source_attach(link->state->read_pause, library_context());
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

// The rule comes first, so that no change after the question is missed; whether avahi-daemon is there now is asked
// at once, since a start call must fail while it is not.
bool watch_avahi(Link *link)
{
    Wire *wire = link->state->wire.get();
    CallBody rule, name;
    body_string(&rule, AVAHI_OWNER_RULE);
    body_string(&name, AVAHI_NAME);
    WireMessage added, owner;
    if (!wire_call_sync(wire, "AddMatch", &rule, &added))
        return false;
    avahi_watch_link = link;
    // An error answer (NameHasNoOwner) says that avahi-daemon is not there.
    std::string_view unique;
    BodyCursor cursor{&owner.body};
    if (wire_call_sync(wire, "GetNameOwner", &name, &owner) && (!read_string(&cursor, &unique) || !read_done(&cursor)))
        unique = {};
    avahi_owner_name() = unique;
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

// Whether the links can take `objects` more objects now, with avahi-daemon's name watched.
bool links_ready(unsigned objects)
{
    return avahi_watch_link != nullptr && link_for(objects) != nullptr;
}

// On the library's thread: a new link when the links are not ready, which also watches avahi-daemon's name when no
// link does.
DNSServiceErrorType link_prepare(unsigned objects)
{
    if (links_ready(objects))
        return kDNSServiceErr_NoError;
    if (open_links().size() >= LINKS_MAX)
        return kDNSServiceErr_NoMemory;
    DNSServiceErrorType error = kDNSServiceErr_NoError;
    return link_new(&error) != nullptr ? kDNSServiceErr_NoError : error;
}

} // namespace

namespace dnssd_avahi
{

Link::Link() : state(std::make_unique<LinkState>()) {}

Link::~Link() = default;

DNSServiceErrorType links_make_room(unsigned objects, std::unique_lock<std::mutex> &lock)
{
    for (unsigned attempt = 0; attempt < ROOM_ATTEMPTS; attempt++) {
        if (links_ready(objects))
            return kDNSServiceErr_NoError;
        DNSServiceErrorType error = kDNSServiceErr_NoError;
        lock.unlock();
        run_on_library_thread([&] { error = link_prepare(objects); });
        lock.lock();
        if (error != kDNSServiceErr_NoError)
            return error;
    }
    return kDNSServiceErr_ServiceNotRunning;
}

Link *link_with_room(DNSServiceErrorType *error)
{
    Link *link = link_for(1);
    if (link == nullptr || avahi_watch_link == nullptr) {
        *error = kDNSServiceErr_NoMemory; // links_make_room said there was room
        return nullptr;
    }
    if (avahi_owner_name().empty()) {
        *error = kDNSServiceErr_ServiceNotRunning;
        return nullptr;
    }
    return link;
}

bool link_takes_call(const Link *link)
{
    return !link->closed && link->calls < LINK_CALLS_MAX;
}

void link_call(Link *link, const char *path, const char *interface, const char *method, const CallBody *args,
               const char *reply_signature, CallDone done, void *data)
{
    guint32 serial = 0;
    link->calls++;
    // A link whose socket has failed still takes the call: it ends with the link's closing, which the socket's end
    // brings to the library's thread.
    (void)wire_send(link->state->wire.get(), AVAHI_NAME, path, interface, method, args, false, !sends_held, &serial);
    link->state->pending.emplace(
        serial, PendingCall{reply_signature, done, data, g_get_monotonic_time() + CALL_TIMEOUT_MSEC * 1000});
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
    guint32 serial = 0;
    (void)wire_send(link->state->wire.get(), AVAHI_NAME, path, interface, method, nullptr, true, !sends_held, &serial);
    link_flush_later(link);
}

unsigned link_object_count(void)
{
    const std::lock_guard lock(library_lock());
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
