// The links: connections to the bus through sd-bus, one per LINK_OBJECTS_MAX objects, each with its calls in flight;
// and avahi-daemon's presence on the bus, which one link watches.
//
// sd-bus does the protocol: authentication, Hello, marshalling, the checks of what comes in, replies by serial,
// timeouts, and the answers to method calls addressed to the link (Peer, and an error for anything else). A link is
// made without waiting: sd-bus queues what is sent while it authenticates. Each link's connection is watched by a
// source in the library's context, which asks sd-bus what it waits for (events, timeout) and lets it process, with
// the lock held, a bounded number of messages per dispatch, so that a flood from another peer cannot hold the lock
// for long. avahi-daemon's object signals come through one filter per link, by path; only those whose sender is
// avahi-daemon's current unique name reach its objects.
//
// A link is released when it is done: closed, and every call made on it has come back. The library's calls come
// back by their reply, by the link closing, or by CALL_TIMEOUT_MSEC passing (sd-bus's timeout), whichever is first.
//
// avahi-daemon is alive whenever anything comes from it. While it has calls or objects of the library's and has been
// quiet for AVAHI_QUIET_MSEC, a watchdog on the library's context asks it (GetVersionString); no answer within
// AVAHI_ANSWER_BOUND_MSEC, or its process seen stopped meanwhile, means it is frozen, and every link closes as if
// avahi-daemon had left the bus: the holders hear kDNSServiceErr_ServiceNotRunning, and avahi-daemon, once it goes
// on, frees what the library had on it with the connections. Start calls never wait for the verdict.
//
// avahi-daemon's host name is asked for (GetHostNameFqdn) whenever it is found on the bus and after each of its
// server's StateChanged signals, as it renames itself after a conflict on the network and its state changes with
// that; the last answer from its current unique name holds until it leaves the bus. The question takes no call slot
// and leaves the watchdog alone: knowing the name is no reason to count avahi-daemon awaited.
#include "dnssd_avahi_private.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <poll.h>
#include <sys/types.h>

namespace
{

using namespace dnssd_avahi;

constexpr const char *BUS_NAME = "org.freedesktop.DBus";
constexpr const char *BUS_PATH = "/org/freedesktop/DBus";
// The system bus's address when DBUS_SYSTEM_BUS_ADDRESS does not name one.
constexpr const char *SYSTEM_BUS_DEFAULT_ADDRESS = "unix:path=/run/dbus/system_bus_socket";
// The rule that brings the bus's NameOwnerChanged for avahi-daemon's name; avahi-daemon sends its objects' signals
// to their client alone, which needs no rule.
constexpr const char *AVAHI_OWNER_RULE = "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
                                         "member='NameOwnerChanged',arg0='org.freedesktop.Avahi'";
constexpr const char *NO_REPLY_ERROR = "org.freedesktop.DBus.Error.NoReply";
// The rule that brings avahi-daemon's server's StateChanged, which it sends to no one in particular. The filter
// takes it (only from avahi-daemon's unique name); the match itself has nothing to do.
constexpr const char *AVAHI_STATE_RULE = "type='signal',sender='org.freedesktop.Avahi',"
                                         "interface='org.freedesktop.Avahi.Server',member='StateChanged',path='/'";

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
// The bound on the answer to whether avahi-daemon is on the bus, for which the first start call waits.
constexpr gint64 PRESENCE_ANSWER_MSEC = 5000;
// Links close only when their connection does, so a start call finds room at the first or second look.
constexpr unsigned ROOM_ATTEMPTS = 3;

struct PendingCall {
    Link *link = nullptr;
    sd_bus_slot *slot = nullptr;           // NULL for a call sd-bus refused, which ends at the next dispatch
    const char *reply_signature = nullptr; // NULL: any
    CallDone done = nullptr;
    void *data = nullptr;
    gint64 deadline = 0; // monotonic microseconds
    DNSServiceErrorType refused = kDNSServiceErr_NoError;
};

struct SlotUnref {
    void operator()(sd_bus_slot *slot) const { sd_bus_slot_unref(slot); }
};
using SlotPtr = std::unique_ptr<sd_bus_slot, SlotUnref>;

// The source that watches one link's connection in the library's context.
struct LinkSource {
    GSource source;
    Link *link;
    gpointer fd_tag;
    GIOCondition events; // as last set: GLib wakes the context at every change, so only a change is set
};

} // namespace

namespace dnssd_avahi
{

// What links.cpp keeps of a link beyond its objects.
struct LinkState {
    sd_bus *bus = nullptr;
    GSource *source = nullptr; // attached while the link is open
    SlotPtr filter, owner_match, owner_query;
    SlotPtr state_match, host_name_query; // avahi-daemon's server state changes; the question for its host name
    SlotPtr probe, pid_query; // the watchdog's question to avahi-daemon; the bus's answer on avahi-daemon's pid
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
        owner_match.reset();
        owner_query.reset();
        state_match.reset();
        host_name_query.reset();
        probe.reset();
        pid_query.reset();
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

Link *avahi_watch_link = nullptr; // the link whose match rule brings avahi-daemon's NameOwnerChanged
// avahi-daemon's unique name, empty while it is not on the bus; never destroyed, like the registries.
std::string &avahi_owner_name()
{
    static auto *const name = new std::string;
    return *name;
}
// Whether the library knows whether avahi-daemon is on the bus: from the first answer on, for as long as a link follows
// its name. A lost watch link (the bus went away) makes it ask again, and start calls wait for that answer as the
// process's first does: what was known of the old bus says nothing of the new one.
bool presence_learnt = false;
// Whether a link has asked the bus and waits for the answer.
bool presence_asking = false;
std::condition_variable &presence_answered()
{
    static auto *const answered = new std::condition_variable;
    return *answered;
}

// avahi-daemon's host name as it last gave it ("device-2.local"), empty while unknown; never destroyed.
std::string &avahi_host_name()
{
    static auto *const name = new std::string;
    return *name;
}

gint64 avahi_heard_at = 0;   // monotonic microseconds anything last came from avahi-daemon, 0 for never
pid_t avahi_pid = 0;         // the process of avahi-daemon's current unique name, 0 while unknown
Link *probe_link = nullptr;  // the link whose question to avahi-daemon waits for its answer
gint64 probe_sent_at = 0;    // monotonic microseconds
GSource *watchdog = nullptr; // on the library's context; made at the first call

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
    g_assert(link->objects.on_link.empty() && link->objects.waiting.empty() && link->objects.waiting_lookups.empty());
    auto &links = all_links();
    links.erase(std::find_if(links.begin(), links.end(), [&](const auto &held) { return held.get() == link; }));
    return false;
}

void presence_settled(void)
{
    presence_asking = false;
    presence_answered().notify_all();
}

// avahi-daemon's unique name is `owner` (empty: not on the bus). Every object avahi-daemon held for the library is
// gone with its old name.
void avahi_owner_is(std::string_view owner)
{
    if (avahi_owner_name() == owner)
        return;
    avahi_pid = 0;
    avahi_host_name().clear(); // what it said of itself went with it
    if (!avahi_owner_name().empty()) {
        avahi_owner_name().clear();
        for (Link *link : open_links())
            objects_lost(link);
    }
    avahi_owner_name() = owner;
}

void avahi_heard(sd_bus_message *message)
{
    const char *sender = sd_bus_message_get_sender(message);
    if (sender != nullptr && !avahi_owner_name().empty() && avahi_owner_name() == sender)
        avahi_heard_at = g_get_monotonic_time();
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
    state.owner_match.reset();
    state.owner_query.reset();
    state.state_match.reset();
    state.host_name_query.reset();
    state.probe.reset();
    state.pid_query.reset();
    if (probe_link == link)
        probe_link = nullptr;
    // The next start call watches again, on a new link.
    if (avahi_watch_link == link) {
        avahi_watch_link = nullptr;
        presence_learnt = false;
        if (presence_asking)
            presence_settled();
    }
    objects_lost(link);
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
    avahi_heard(reply);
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

// avahi-daemon's answer on its host name: one bounded, non-empty string from its current unique name, kept without a
// trailing dot. Anything else leaves the name unknown, since the one it had may be gone.
int host_name_answer_cb(sd_bus_message *reply, void *data, sd_bus_error *) noexcept
{
    auto *link = static_cast<Link *>(data);
    link->state->host_name_query.reset();
    const char *sender = sd_bus_message_get_sender(reply);
    if (sender == nullptr || avahi_owner_name().empty() || avahi_owner_name() != sender)
        return 0; // an answer from an avahi-daemon that has left, or not from it at all
    avahi_heard_at = g_get_monotonic_time();
    avahi_host_name().clear();
    BodyCursor cursor = body_cursor(reply);
    std::string_view name;
    std::string copy;
    if (sd_bus_message_is_method_error(reply, nullptr) || !read_string(&cursor, &name) || !read_done(&cursor) ||
        !copy_avahi_string(name, &copy))
        return 0;
    if (copy.ends_with('.'))
        copy.pop_back();
    avahi_host_name() = std::move(copy);
    return 0;
}

// Asks avahi-daemon for its host name; a question still out is dropped, as its answer may predate the change that
// made this one.
void ask_host_name(Link *link)
{
    LinkState &state = *link->state;
    state.host_name_query.reset();
    if (avahi_owner_name().empty())
        return;
    sd_bus_slot *query = nullptr;
    if (sd_bus_call_method_async(state.bus, &query, AVAHI_NAME, "/", AVAHI_SERVER, "GetHostNameFqdn",
                                 host_name_answer_cb, link, nullptr) >= 0)
        state.host_name_query.reset(query);
    library_thread_wake_due();
}

// avahi-daemon's server signals reach the filter, which takes them first. A refused rule (an install callback of its
// own keeps sd-bus from closing the connection for it) leaves the name to be learnt when avahi-daemon is found.
int state_changed_cb(sd_bus_message *, void *, sd_bus_error *) noexcept
{
    return 0;
}

// Only avahi-daemon's signals reach its objects; method calls are left to sd-bus, which answers them.
int link_filter_cb(sd_bus_message *message, void *data, sd_bus_error *) noexcept
{
    auto *link = static_cast<Link *>(data);
    if (link->closed || !sd_bus_message_is_signal(message, nullptr, nullptr))
        return 0;
    const char *sender = sd_bus_message_get_sender(message);
    const char *path = sd_bus_message_get_path(message);
    const char *member = sd_bus_message_get_member(message);
    if (sender == nullptr || path == nullptr || member == nullptr || avahi_owner_name().empty() ||
        avahi_owner_name() != sender)
        return 0;
    avahi_heard_at = g_get_monotonic_time();
    if (std::string_view(path) == "/" && std::string_view(member) == "StateChanged" &&
        sd_bus_message_is_signal(message, AVAHI_SERVER, "StateChanged"))
        return ask_host_name(link), 1;
    objects_signal(link, path, member, message);
    return 1;
}

// The bus's answer on the process behind avahi-daemon's unique name, for as long as that name stays its.
int pid_answer_cb(sd_bus_message *reply, void *data, sd_bus_error *) noexcept
{
    auto *link = static_cast<Link *>(data);
    link->state->pid_query.reset();
    BodyCursor cursor = body_cursor(reply);
    guint32 pid = 0;
    if (!sd_bus_message_is_method_error(reply, nullptr) && read_uint32(&cursor, &pid) && read_done(&cursor))
        avahi_pid = pid_t(pid);
    return 0;
}

// Asks the bus for avahi-daemon's process, whose state tells a stopped avahi-daemon from a busy one.
void ask_avahi_pid(Link *link)
{
    LinkState &state = *link->state;
    avahi_pid = 0;
    state.pid_query.reset();
    if (avahi_owner_name().empty())
        return;
    sd_bus_slot *query = nullptr;
    if (sd_bus_call_method_async(state.bus, &query, BUS_NAME, BUS_PATH, BUS_NAME, "GetConnectionUnixProcessID",
                                 pid_answer_cb, link, "s", avahi_owner_name().c_str()) >= 0)
        state.pid_query.reset(query);
}

// The bus's NameOwnerChanged for avahi-daemon's name. sd-bus has matched its interface, member and arg0, but not its
// sender, which it cannot check locally against a name that is not unique; and any peer may send a signal to the
// link. Only the bus itself sends as its own name.
int owner_changed_cb(sd_bus_message *message, void *data, sd_bus_error *) noexcept
{
    const char *sender = sd_bus_message_get_sender(message);
    if (sender == nullptr || std::string_view(sender) != BUS_NAME)
        return 0;
    BodyCursor cursor = body_cursor(message);
    std::string_view name, old_owner, new_owner;
    if (!read_string(&cursor, &name) || !read_string(&cursor, &old_owner) || !read_string(&cursor, &new_owner) ||
        !read_done(&cursor) || name != AVAHI_NAME)
        return 0;
    if (!old_owner.empty() && avahi_owner_name() == old_owner)
        avahi_owner_is({});
    if (!new_owner.empty()) {
        avahi_owner_is(new_owner);
        ask_avahi_pid(static_cast<Link *>(data));
        ask_host_name(static_cast<Link *>(data));
    }
    return 0;
}

// Without the rule the library cannot follow avahi-daemon's name: the next start call watches on a new link.
int owner_match_installed_cb(sd_bus_message *reply, void *data, sd_bus_error *) noexcept
{
    auto *link = static_cast<Link *>(data);
    if (!sd_bus_message_is_method_error(reply, nullptr))
        return 0;
    link->state->owner_match.reset();
    if (avahi_watch_link == link)
        avahi_watch_link = nullptr;
    return 0;
}

// An error answer (NameHasNoOwner) says that avahi-daemon is not there; another (a timeout) says nothing.
int owner_answer_cb(sd_bus_message *reply, void *data, sd_bus_error *) noexcept
{
    auto *link = static_cast<Link *>(data);
    link->state->owner_query.reset();
    if (sd_bus_message_is_method_error(reply, "org.freedesktop.DBus.Error.NameHasNoOwner")) {
        avahi_owner_is({});
        presence_learnt = true;
    } else if (!sd_bus_message_is_method_error(reply, nullptr)) {
        BodyCursor cursor = body_cursor(reply);
        std::string_view unique;
        if (read_string(&cursor, &unique) && read_done(&cursor)) {
            avahi_owner_is(unique);
            presence_learnt = true;
            ask_avahi_pid(link);
            ask_host_name(link);
        }
    }
    presence_settled();
    return 0;
}

// Asks the bus who owns avahi-daemon's name; the answer comes to owner_answer_cb.
bool ask_presence(Link *link)
{
    LinkState &state = *link->state;
    sd_bus_message *call = nullptr;
    if (sd_bus_message_new_method_call(state.bus, &call, BUS_NAME, BUS_PATH, BUS_NAME, "GetNameOwner") < 0)
        return false;
    const MessagePtr held(call);
    sd_bus_slot *query = nullptr;
    if (sd_bus_message_append_basic(call, 's', AVAHI_NAME) < 0 ||
        sd_bus_call_async(state.bus, &query, call, owner_answer_cb, link, PRESENCE_ANSWER_MSEC * 1000) < 0)
        return false;
    state.owner_query.reset(query);
    presence_asking = true;
    library_thread_wake_due();
    return true;
}

// The rule comes first, so that no change after the question is missed. sd-bus sends AddMatch without waiting; with
// an install callback of its own, a refused rule does not close the connection.
bool watch_avahi(Link *link)
{
    sd_bus_slot *match = nullptr;
    if (sd_bus_add_match_async(link->state->bus, &match, AVAHI_OWNER_RULE, owner_changed_cb, owner_match_installed_cb,
                               link) < 0)
        return false;
    link->state->owner_match.reset(match);
    // Without this rule the host name is learnt only when avahi-daemon is found: no reason to give up the link.
    match = nullptr;
    if (sd_bus_add_match_async(link->state->bus, &match, AVAHI_STATE_RULE, state_changed_cb, state_changed_cb, link) >=
        0)
        link->state->state_match.reset(match);
    if (!ask_presence(link))
        return false;
    avahi_watch_link = link;
    return true;
}

// Any answer ends the question; only avahi-daemon's own says that it is alive. An error from the bus (avahi-daemon
// left) is followed by the bus's NameOwnerChanged.
int probe_answer_cb(sd_bus_message *reply, void *data, sd_bus_error *) noexcept
{
    auto *link = static_cast<Link *>(data);
    avahi_heard(reply);
    link->state->probe.reset();
    if (probe_link == link)
        probe_link = nullptr;
    return 0;
}

// Whether avahi-daemon has calls or objects of the library's, for which it is awaited.
bool avahi_awaited(void)
{
    for (Link *link : open_links())
        if (link->calls != 0 || !link->objects.on_link.empty())
            return true;
    return false;
}

// Whether avahi-daemon's process is stopped by a signal; false when that cannot be read.
bool avahi_stopped(void)
{
    if (avahi_pid <= 0)
        return false;
    g_autofree char *stat = nullptr;
    const std::string path = "/proc/" + std::to_string(avahi_pid) + "/stat";
    if (!g_file_get_contents(path.c_str(), &stat, nullptr, nullptr))
        return false;
    // "PID (COMM) STATE ...": COMM may hold anything, so the state follows its last parenthesis.
    const char *end = strrchr(stat, ')');
    return end != nullptr && end[1] == ' ' && (end[2] == 'T' || end[2] == 't');
}

bool probe_send(void)
{
    const std::vector<Link *> open = open_links();
    if (open.empty())
        return false;
    Link *link = open.front();
    sd_bus_slot *probe = nullptr;
    if (sd_bus_call_method_async(link->state->bus, &probe, AVAHI_NAME, "/", AVAHI_SERVER, "GetVersionString",
                                 probe_answer_cb, link, nullptr) < 0)
        return false;
    link->state->probe.reset(probe);
    probe_link = link;
    probe_sent_at = g_get_monotonic_time();
    return true;
}

// avahi-daemon answers nothing: every link closes as if it had left the bus, which its holders hear as
// kDNSServiceErr_ServiceNotRunning. The next start call opens a new link, whose calls the watchdog awaits again.
void avahi_frozen(void)
{
    probe_link = nullptr;
    // Looked up afresh each time, as closing a link may free it.
    for (std::vector<Link *> open = open_links(); !open.empty(); open = open_links())
        link_closed(open.front());
}

// The watchdog's next look, in monotonic microseconds; -1 for none until the next call.
gint64 watchdog_look(void)
{
    const gint64 now = g_get_monotonic_time();
    if (probe_link != nullptr) {
        const gint64 bound_at = probe_sent_at + AVAHI_ANSWER_BOUND_MSEC * 1000;
        if (now < bound_at && !avahi_stopped())
            return std::min(bound_at, now + AVAHI_STOPPED_CHECK_MSEC * 1000);
        avahi_frozen();
    }
    if (avahi_owner_name().empty() || !avahi_awaited())
        return -1;
    const gint64 quiet_until = avahi_heard_at + AVAHI_QUIET_MSEC * 1000;
    if (now < quiet_until)
        return quiet_until;
    if (!probe_send())
        return now + AVAHI_QUIET_MSEC * 1000;
    return now + AVAHI_STOPPED_CHECK_MSEC * 1000;
}

gboolean watchdog_dispatch(GSource *source, GSourceFunc, gpointer) noexcept
{
    g_source_set_ready_time(source, watchdog_look());
    return G_SOURCE_CONTINUE;
}

GSourceFuncs WATCHDOG_FUNCS = {nullptr, nullptr, watchdog_dispatch, nullptr, nullptr, nullptr};

// The watchdog looks at once, unless it is already due to look.
void watchdog_arm(void)
{
    if (watchdog == nullptr) {
        watchdog = g_source_new(&WATCHDOG_FUNCS, sizeof(GSource));
        g_source_set_name(watchdog, "dnssd-avahi watchdog");
        g_source_attach(watchdog, library_context());
    }
    if (g_source_get_ready_time(watchdog) == -1)
        g_source_set_ready_time(watchdog, 0);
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

// A new link, which also watches avahi-daemon's name when no link does.
Link *link_new(DNSServiceErrorType *error)
{
    *error = kDNSServiceErr_ServiceNotRunning;
    auto link = std::make_unique<Link>();
    LinkState &state = *link->state;
    state.bus = bus_start();
    sd_bus_slot *filter = nullptr;
    if (state.bus == nullptr || sd_bus_add_filter(state.bus, &filter, link_filter_cb, link.get()) < 0)
        return nullptr;
    state.filter.reset(filter);
    if (avahi_watch_link == nullptr && !watch_avahi(link.get()))
        return nullptr;
    watch_link(link.get());
    all_links().push_back(std::move(link));
    *error = kDNSServiceErr_NoError;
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

// A new link when the links are not ready, which also watches avahi-daemon's name when no link does.
DNSServiceErrorType link_prepare(unsigned objects)
{
    if (links_ready(objects))
        return kDNSServiceErr_NoError;
    if (open_links().size() >= LINKS_MAX)
        return kDNSServiceErr_NoMemory;
    DNSServiceErrorType error = kDNSServiceErr_NoError;
    (void)link_new(&error);
    return error;
}

// The first start call of the process waits for the bus's answer on avahi-daemon, without the lock.
bool presence_wait(std::unique_lock<std::mutex> &lock)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(PRESENCE_ANSWER_MSEC + 1000);
    presence_answered().wait_until(lock, deadline, [] { return !presence_asking; });
    return presence_learnt;
}

} // namespace

namespace dnssd_avahi
{

Link::Link() : state(std::make_unique<LinkState>()) {}

Link::~Link() = default;

DNSServiceErrorType links_make_room(unsigned objects, std::unique_lock<std::mutex> &lock, PresenceWait wait)
{
    for (unsigned attempt = 0; attempt < ROOM_ATTEMPTS; attempt++) {
        if (!links_ready(objects))
            if (const DNSServiceErrorType error = link_prepare(objects))
                return error;
        if (presence_learnt)
            return kDNSServiceErr_NoError;
        // An earlier question got no answer that said: ask again.
        if (!presence_asking && !ask_presence(avahi_watch_link))
            return kDNSServiceErr_ServiceNotRunning;
        if (wait == PresenceWait::refused || !presence_wait(lock))
            return kDNSServiceErr_ServiceNotRunning;
    }
    return kDNSServiceErr_ServiceNotRunning;
}

Link *link_with_room(DNSServiceErrorType *error)
{
    Link *link = link_for(1);
    if (link == nullptr) {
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
    watchdog_arm();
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

std::string responder_host_name(void)
{
    return avahi_host_name();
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
