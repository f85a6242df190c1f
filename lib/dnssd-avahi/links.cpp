// The links: connections to the bus through sd-bus, one per LINK_OBJECTS_MAX objects, each with its calls in flight.
//
// sd-bus does the protocol: authentication, Hello, marshalling, the checks of what comes in, replies by serial,
// timeouts, and the answers to method calls addressed to the link (Peer, and an error for anything else). A link is
// made without waiting: sd-bus queues what is sent while it authenticates. Each link's connection is watched by a
// source in the library's context, which asks sd-bus what it waits for (events, timeout) and lets it process, with
// the lock held, a bounded number of messages per dispatch, so that a flood from another peer cannot hold the lock
// for long. The signals that come through one filter per link go to the layers above (presence.cpp lets only
// avahi-daemon's own reach its objects).
//
// A link is released when it is done: closed, and every call made on it has come back. The library's calls come
// back by their reply, by the link closing, or by CALL_TIMEOUT_MSEC passing (sd-bus's timeout), whichever is first.
#include "links.h"

#include "bounds.h"
#include "dnssd_avahi_internal.h"
#include "thread.h"

#include <algorithm>
#include <array>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <poll.h>

namespace
{

using namespace dnssd_avahi;
using namespace dnssd_core;

// The system bus's address when DBUS_SYSTEM_BUS_ADDRESS does not name one.
constexpr const char *SYSTEM_BUS_DEFAULT_ADDRESS = "unix:path=/run/dbus/system_bus_socket";
constexpr const char *NO_REPLY_ERROR = "org.freedesktop.DBus.Error.NoReply";
// Under a burst, the connection is read again only after this pause, so that one dispatch, and one wake-up of the
// caller's loop, takes what avahi-daemon sent meanwhile: each wake-up costs that loop a look at every descriptor it
// watches, one per ref, which with a thousand refs out is most of what the burst costs it. A message after a quiet
// spell is read at once.
constexpr gint64 READ_PAUSE_USEC = 2000;
constexpr unsigned READ_BURST_MESSAGES = 4;
// Messages one dispatch lets sd-bus process before the lock is let go: a burst of avahi-daemon's is a few hundred,
// and the caller's thread gets its turn between such slices.
constexpr unsigned DISPATCH_MESSAGES_MAX = 256;
// GDBus's and sd-bus's own bound for a call without an answer.
constexpr gint64 CALL_TIMEOUT_MSEC = 25000;

struct PendingCall {
    Link *link = nullptr;
    sd_bus_slot *slot = nullptr;           // NULL for a call sd-bus refused, which ends at the next dispatch
    const char *reply_signature = nullptr; // NULL: any
    CallDone done = nullptr;
    void *data = nullptr;
    gint64 deadline = 0; // monotonic microseconds
    DNSServiceErrorType refused = kDNSServiceErr_NoError;
};

// The source that watches one link's connection in the library's context.
struct LinkSource {
    GSource source;
    Link *link;
    gpointer fd_tag;
    GIOCondition events; // as last set: GLib wakes the context at every change, so only a change is set
};

// Layers that hear of the links: presence, liveness, objects.
constexpr size_t LINK_LISTENERS_MAX = 4;
std::array<const LinkEvents *, LINK_LISTENERS_MAX> listeners{};
size_t listener_count = 0;

} // namespace

namespace dnssd_avahi
{

// What links.cpp keeps of a link.
struct LinkState {
    sd_bus *bus = nullptr;
    GSource *source = nullptr; // attached while the link is open
    SlotPtr filter;
    std::unordered_map<PendingCall *, std::unique_ptr<PendingCall>> pending;
    bool refused_due = false; // a refused call waits for the next dispatch to end
    bool more_due = false;    // the last dispatch stopped at DISPATCH_MESSAGES_MAX
    gint64 paused_until = 0;  // monotonic microseconds; the connection is not read before

    ~LinkState()
    {
        g_assert(pending.empty());
        if (source != nullptr) {
            g_source_destroy(source);
            g_source_unref(std::exchange(source, nullptr));
        }
        filter.reset();
        // Not a flushing variant, which may block: a link is released only once its connection has ended.
        sd_bus_close_unref(bus);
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

// False when the link was done and is released.
bool link_release_if_done(Link *link)
{
    if (!link->closed || link->calls != 0)
        return true;
    auto &links = all_links();
    links.erase(std::find_if(links.begin(), links.end(), [&](const auto &held) { return held.get() == link; }));
    return false;
}

// The call's sender hears how it ended; that may release the link.
void call_end(std::unique_ptr<PendingCall> call, sd_bus_message *reply, DNSServiceErrorType error)
{
    call->done(call->link, reply, error, call->data);
}

std::unique_ptr<PendingCall> call_take(Link *link, PendingCall *call)
{
    auto &pending = link->state->pending;
    auto it = pending.find(call);
    g_assert(it != pending.end());
    std::unique_ptr<PendingCall> taken = std::move(it->second);
    pending.erase(it);
    return taken;
}

// The link takes no new objects; those it had are gone from avahi-daemon with it, and every call in flight ends
// without an answer: the last one's end releases the link.
void link_closed(Link *link)
{
    if (link->closed)
        return;
    link->closed = true;
    LinkState &state = *link->state;
    g_source_destroy(state.source);
    g_source_unref(std::exchange(state.source, nullptr));
    state.filter.reset();
    for (size_t i = 0; i < listener_count; i++)
        if (listeners[i]->closed != nullptr)
            listeners[i]->closed(link);
    std::vector<std::unique_ptr<PendingCall>> ended;
    for (auto &[key, call] : state.pending)
        ended.push_back(std::move(call));
    state.pending.clear();
    if (ended.empty()) {
        (void)link_release_if_done(link);
        return;
    }
    for (auto &call : ended) {
        SlotPtr(std::exchange(call->slot, nullptr));                          // its callback will not come
        call_end(std::move(call), nullptr, kDNSServiceErr_ServiceNotRunning); // may free the link
    }
}

// A reply, or sd-bus's error for a call that timed out or whose connection ended. A reply with another body than the
// call wants is no answer.
int call_reply_cb(sd_bus_message *reply, void *data, sd_bus_error *) noexcept
{
    auto *pending = static_cast<PendingCall *>(data);
    for (size_t i = 0; i < listener_count; i++)
        if (listeners[i]->replied != nullptr)
            listeners[i]->replied(reply);
    std::unique_ptr<PendingCall> call = call_take(pending->link, pending);
    // sd-bus holds the slot while this callback runs.
    SlotPtr(std::exchange(call->slot, nullptr));
    if (sd_bus_message_is_method_error(reply, nullptr)) {
        const sd_bus_error *error = sd_bus_message_get_error(reply);
        const std::string_view name = error != nullptr && error->name != nullptr ? error->name : "";
        // sd-bus reports its own timeout as NoReply.
        const bool timed_out = name == NO_REPLY_ERROR && g_get_monotonic_time() >= call->deadline;
        call_end(std::move(call), nullptr,
                 timed_out      ? kDNSServiceErr_Timeout
                 : name.empty() ? kDNSServiceErr_Unknown
                                : error_from_name(name));
        return 0;
    }
    const char *signature = sd_bus_message_get_signature(reply, true);
    if (call->reply_signature != nullptr &&
        (signature == nullptr || std::string_view(signature) != call->reply_signature))
        return call_end(std::move(call), nullptr, kDNSServiceErr_Unknown), 0;
    call_end(std::move(call), reply, kDNSServiceErr_NoError);
    return 0;
}

// Calls sd-bus refused end here, after link_call has returned.
void end_refused_calls(Link *link)
{
    LinkState &state = *link->state;
    state.refused_due = false;
    std::vector<PendingCall *> refused;
    for (const auto &[key, call] : state.pending)
        if (call->slot == nullptr)
            refused.push_back(key);
    for (PendingCall *key : refused) {
        std::unique_ptr<PendingCall> call = call_take(link, key);
        const DNSServiceErrorType error = call->refused;
        call_end(std::move(call), nullptr, error); // may free the link, only once it is closed
    }
}

// Signals go to the layers above; method calls are left to sd-bus, which answers them.
int link_filter_cb(sd_bus_message *message, void *data, sd_bus_error *) noexcept
{
    auto *link = static_cast<Link *>(data);
    if (link->closed || !sd_bus_message_is_signal(message, nullptr, nullptr))
        return 0;
    for (size_t i = 0; i < listener_count; i++)
        if (listeners[i]->signal != nullptr)
            if (const int taken = listeners[i]->signal(link, message))
                return taken;
    return 0;
}

gboolean link_source_prepare(GSource *source, gint *timeout) noexcept
{
    auto *watch = reinterpret_cast<LinkSource *>(source);
    LinkState &state = *watch->link->state;
    *timeout = -1;
    if (state.refused_due || state.more_due)
        return TRUE;
    const gint64 now = g_source_get_time(source);
    const int events = sd_bus_get_events(state.bus);
    if (events < 0)
        return TRUE; // the connection has ended: the dispatch closes the link
    const bool paused = state.paused_until > now;
    const auto wanted = GIOCondition((paused ? events & ~POLLIN : events) | G_IO_HUP | G_IO_ERR);
    if (wanted != watch->events)
        g_source_modify_unix_fd(source, watch->fd_tag, watch->events = wanted);
    uint64_t until = UINT64_MAX;
    if (sd_bus_get_timeout(state.bus, &until) < 0)
        return TRUE;
    if (paused)
        until = std::min(until, uint64_t(state.paused_until));
    if (until == UINT64_MAX)
        return FALSE;
    if (until <= uint64_t(now))
        return TRUE;
    *timeout = gint(std::min<uint64_t>((until - uint64_t(now) + 999) / 1000, G_MAXINT));
    return FALSE;
}

gboolean link_source_check(GSource *source) noexcept
{
    auto *watch = reinterpret_cast<LinkSource *>(source);
    LinkState &state = *watch->link->state;
    if (g_source_query_unix_fd(source, watch->fd_tag) != 0 || state.refused_due || state.more_due)
        return TRUE;
    uint64_t until = UINT64_MAX;
    const gint64 now = g_source_get_time(source);
    return sd_bus_get_timeout(state.bus, &until) < 0 || until <= uint64_t(now) ||
           (state.paused_until != 0 && state.paused_until <= now);
}

// sd-bus processes what came, one message per call, up to DISPATCH_MESSAGES_MAX; a connection that has ended closes
// the link.
gboolean link_source_dispatch(GSource *source, GSourceFunc, gpointer) noexcept
{
    Link *link = reinterpret_cast<LinkSource *>(source)->link;
    LinkState &state = *link->state;
    // The refs' descriptors change once the library's thread has dispatched this turn (thread.cpp holds them).
    if (state.refused_due)
        end_refused_calls(link);
    state.more_due = false;
    state.paused_until = 0;
    bool open = true;
    unsigned processed = 0;
    while (processed < DISPATCH_MESSAGES_MAX) {
        const int r = sd_bus_process(state.bus, nullptr);
        if (r < 0 || sd_bus_is_open(state.bus) <= 0) {
            open = false;
            break;
        }
        if (r == 0)
            break;
        processed++;
    }
    if (!open) {
        link_closed(link); // may free the link
    } else {
        state.more_due = processed == DISPATCH_MESSAGES_MAX;
        if (!state.more_due && processed >= READ_BURST_MESSAGES)
            state.paused_until = g_get_monotonic_time() + READ_PAUSE_USEC;
    }
    return G_SOURCE_CONTINUE;
}

GSourceFuncs LINK_SOURCE_FUNCS = {
    link_source_prepare, link_source_check, link_source_dispatch, nullptr, nullptr, nullptr};

void watch_link(Link *link)
{
    LinkState &state = *link->state;
    GSource *source = g_source_new(&LINK_SOURCE_FUNCS, sizeof(LinkSource));
    auto *watch = reinterpret_cast<LinkSource *>(source);
    watch->link = link;
    watch->events = GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR);
    watch->fd_tag = g_source_add_unix_fd(source, sd_bus_get_fd(state.bus), watch->events);
    g_source_set_name(source, "dnssd-avahi link");
    state.source = source;
    g_source_attach(source, library_context());
}

// A connection to the system bus (DBUS_SYSTEM_BUS_ADDRESS, or the default), started: sd-bus authenticates and says
// Hello as the library's thread processes it. It takes no descriptors.
sd_bus *bus_start(void)
{
    sd_bus *bus = nullptr;
    if (sd_bus_new(&bus) < 0)
        return nullptr;
    const char *env = g_getenv("DBUS_SYSTEM_BUS_ADDRESS");
    const char *address = env != nullptr && *env != '\0' ? env : SYSTEM_BUS_DEFAULT_ADDRESS;
    if (sd_bus_set_address(bus, address) < 0 || sd_bus_set_bus_client(bus, 1) < 0 || sd_bus_negotiate_fds(bus, 0) < 0 ||
        sd_bus_set_description(bus, "dnssd-avahi") < 0 || sd_bus_start(bus) < 0)
        return sd_bus_close_unref(bus);
    return bus;
}

} // namespace

namespace dnssd_avahi
{

Link::Link() : state(std::make_unique<LinkState>()) {}

Link::~Link() = default;

void links_listen(const LinkEvents *events)
{
    g_assert(listener_count < LINK_LISTENERS_MAX);
    listeners[listener_count++] = events;
}

Link *link_new(bool (*setup)(Link *link), DNSServiceErrorType *error)
{
    *error = kDNSServiceErr_ServiceNotRunning;
    auto link = std::make_unique<Link>();
    LinkState &state = *link->state;
    state.bus = bus_start();
    sd_bus_slot *filter = nullptr;
    if (state.bus == nullptr || sd_bus_add_filter(state.bus, &filter, link_filter_cb, link.get()) < 0)
        return nullptr;
    state.filter.reset(filter);
    if (setup != nullptr && !setup(link.get()))
        return nullptr;
    watch_link(link.get());
    all_links().push_back(std::move(link));
    *error = kDNSServiceErr_NoError;
    return all_links().back().get();
}

std::vector<Link *> open_links(void)
{
    std::vector<Link *> open;
    for (const auto &link : all_links())
        if (!link->closed)
            open.push_back(link.get());
    return open;
}

sd_bus *link_bus(const Link *link)
{
    return link->state->bus;
}

bool link_takes_call(const Link *link)
{
    return !link->closed && link->calls < LINK_CALLS_MAX;
}

void link_call(Link *link, const char *path, const char *interface, const char *method, const CallBody *args,
               const char *reply_signature, CallDone done, void *data)
{
    g_assert(!link->closed);
    LinkState &state = *link->state;
    link->calls++;
    auto call = std::make_unique<PendingCall>();
    call->link = link;
    call->reply_signature = reply_signature;
    call->done = done;
    call->data = data;
    call->deadline = g_get_monotonic_time() + CALL_TIMEOUT_MSEC * 1000;
    sd_bus_message *message = nullptr;
    int r = sd_bus_message_new_method_call(state.bus, &message, AVAHI_NAME, path, interface, method);
    const MessagePtr held(message);
    if (r >= 0 && args != nullptr)
        r = append_body(message, *args);
    if (r >= 0)
        r = sd_bus_call_async(state.bus, &call->slot, message, call_reply_cb, call.get(), CALL_TIMEOUT_MSEC * 1000);
    if (r < 0) {
        // The call comes back all the same, at the next dispatch: an ended connection closes the link there.
        call->slot = nullptr;
        call->refused = r == -ENOBUFS || r == -ENOMEM ? kDNSServiceErr_NoMemory : kDNSServiceErr_ServiceNotRunning;
        state.refused_due = true;
    }
    PendingCall *key = call.get();
    state.pending.emplace(key, std::move(call));
    for (size_t i = 0; i < listener_count; i++)
        if (listeners[i]->call_made != nullptr)
            listeners[i]->call_made();
    library_thread_wake_due();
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
    sd_bus_message *message = nullptr;
    if (sd_bus_message_new_method_call(link->state->bus, &message, AVAHI_NAME, path, interface, method) < 0)
        return;
    const MessagePtr held(message);
    // A failed send shows as the connection's end at the next dispatch.
    if (sd_bus_message_set_expect_reply(message, 0) >= 0)
        (void)sd_bus_send(link->state->bus, message, nullptr);
    library_thread_wake_due();
}

void link_close(Link *link)
{
    link_closed(link);
}

} // namespace dnssd_avahi

unsigned dnssd_avahi_link_count(void)
{
    const std::lock_guard lock(library_lock());
    return static_cast<unsigned>(all_links().size());
}
