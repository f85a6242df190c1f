// avahi-daemon's presence on the bus: one link follows its name (a match on the bus's NameOwnerChanged for
// org.freedesktop.Avahi and one GetNameOwner), and the first start call of the process waits for the bus's answer,
// without the lock. Only what comes from avahi-daemon's current unique name reaches the layers above; every object
// avahi-daemon held for the library is gone with the name it had.
//
// avahi-daemon's host name is asked for (GetHostNameFqdn) whenever it is found on the bus and after each of its
// server's StateChanged signals, as it renames itself after a conflict on the network and its state changes with
// that; the last answer from its current unique name holds until it leaves the bus. The question takes no call slot
// and leaves the watchdog alone: knowing the name is no reason to count avahi-daemon awaited.
#include "presence.h"

#include "bodies.h"
#include "bounds.h"
#include "names.h"
#include "thread.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace
{

using namespace dnssd_avahi;
using namespace dnssd_core;

constexpr const char *BUS_NAME = "org.freedesktop.DBus";
constexpr const char *BUS_PATH = "/org/freedesktop/DBus";
// The rule that brings the bus's NameOwnerChanged for avahi-daemon's name; avahi-daemon sends its objects' signals
// to their client alone, which needs no rule.
constexpr const char *AVAHI_OWNER_RULE = "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
                                         "member='NameOwnerChanged',arg0='org.freedesktop.Avahi'";
// The rule that brings avahi-daemon's server's StateChanged, which it sends to no one in particular. The filter
// takes it (only from avahi-daemon's unique name); the match itself has nothing to do.
constexpr const char *AVAHI_STATE_RULE = "type='signal',sender='org.freedesktop.Avahi',"
                                         "interface='org.freedesktop.Avahi.Server',member='StateChanged',path='/'";
// The bound on the answer to whether avahi-daemon is on the bus, for which the first start call waits.
constexpr gint64 PRESENCE_ANSWER_MSEC = 5000;

// The questions presence keeps on a link: on the one that follows avahi-daemon's name, its rules and the question who
// owns it; on any, the question for avahi-daemon's host name.
struct LinkQuestions {
    SlotPtr owner_match, owner_query, state_match, host_name_query;
};

// Never destroyed, like the registries.
std::unordered_map<Link *, LinkQuestions> &questions()
{
    static auto *const held = new std::unordered_map<Link *, LinkQuestions>;
    return *held;
}

// Layers that hear of avahi-daemon: objects, liveness.
constexpr size_t PRESENCE_LISTENERS_MAX = 4;
std::array<const PresenceEvents *, PRESENCE_LISTENERS_MAX> listeners{};
size_t listener_count = 0;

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
bool question_out = false;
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

// The hooks of every listener that has `hook`, in order.
template <typename Hook, typename... Args>
void tell(Hook PresenceEvents::*hook, Args... args)
{
    for (size_t i = 0; i < listener_count; i++)
        if (listeners[i]->*hook != nullptr)
            (listeners[i]->*hook)(args...);
}

void presence_settled(void)
{
    question_out = false;
    presence_answered().notify_all();
}

// avahi-daemon's unique name is `owner` (empty: not on the bus). Every object avahi-daemon held for the library is
// gone with its old name.
void avahi_owner_is(std::string_view owner)
{
    if (avahi_owner_name() == owner)
        return;
    tell(&PresenceEvents::owner_changed);
    avahi_host_name().clear(); // what it said of itself went with it
    if (!avahi_owner_name().empty()) {
        avahi_owner_name().clear();
        tell(&PresenceEvents::left);
    }
    avahi_owner_name() = owner;
}

// avahi-daemon's answer on its host name: one bounded, non-empty string from its current unique name, kept without a
// trailing dot. Anything else leaves the name unknown, since the one it had may be gone.
int host_name_answer_cb(sd_bus_message *reply, void *data, sd_bus_error *) noexcept
{
    auto *link = static_cast<Link *>(data);
    questions()[link].host_name_query.reset();
    if (!presence_is_responder(reply))
        return 0; // an answer from an avahi-daemon that has left, or not from it at all
    tell(&PresenceEvents::heard);
    avahi_host_name().clear();
    BodyCursor cursor = body_cursor(reply);
    std::string_view name;
    std::string copy;
    if (sd_bus_message_is_method_error(reply, nullptr) || !read_string(&cursor, &name) || !read_done(&cursor) ||
        !copy_responder_string(name, &copy))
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
    LinkQuestions &held = questions()[link];
    held.host_name_query.reset();
    if (avahi_owner_name().empty())
        return;
    sd_bus_slot *query = nullptr;
    if (sd_bus_call_method_async(link_bus(link), &query, AVAHI_NAME, "/", AVAHI_SERVER, "GetHostNameFqdn",
                                 host_name_answer_cb, link, nullptr) >= 0)
        held.host_name_query.reset(query);
    library_thread_wake_due();
}

// avahi-daemon's server signals reach the filter, which takes them first. A refused rule (an install callback of its
// own keeps sd-bus from closing the connection for it) leaves the name to be learnt when avahi-daemon is found.
int state_changed_cb(sd_bus_message *, void *, sd_bus_error *) noexcept
{
    return 0;
}

// Only avahi-daemon's signals go on, to its objects, and its server's StateChanged to the question for its host
// name; the rest is left to sd-bus, which drops it or answers it.
int responder_signal_cb(Link *link, sd_bus_message *message) noexcept
{
    const char *path = sd_bus_message_get_path(message);
    const char *member = sd_bus_message_get_member(message);
    if (path == nullptr || member == nullptr || !presence_is_responder(message))
        return 0;
    tell(&PresenceEvents::heard);
    if (std::string_view(path) == "/" && std::string_view(member) == "StateChanged" &&
        sd_bus_message_is_signal(message, AVAHI_SERVER, "StateChanged"))
        return ask_host_name(link), 1;
    tell(&PresenceEvents::signal, link, std::string_view(path), std::string_view(member), message);
    return 1;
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
    const char *name = nullptr, *old_text = nullptr, *new_text = nullptr;
    if (!read_values(&cursor, "sss", &name, &old_text, &new_text) || !read_done(&cursor) ||
        std::string_view(name) != AVAHI_NAME)
        return 0;
    const std::string_view old_owner = old_text, new_owner = new_text;
    if (!old_owner.empty() && avahi_owner_name() == old_owner)
        avahi_owner_is({});
    if (!new_owner.empty()) {
        avahi_owner_is(new_owner);
        tell(&PresenceEvents::found, static_cast<Link *>(data));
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
    questions()[link].owner_match.reset();
    if (avahi_watch_link == link)
        avahi_watch_link = nullptr;
    return 0;
}

// An error answer (NameHasNoOwner) says that avahi-daemon is not there; another (a timeout) says nothing.
int owner_answer_cb(sd_bus_message *reply, void *data, sd_bus_error *) noexcept
{
    auto *link = static_cast<Link *>(data);
    questions()[link].owner_query.reset();
    if (sd_bus_message_is_method_error(reply, "org.freedesktop.DBus.Error.NameHasNoOwner")) {
        avahi_owner_is({});
        presence_learnt = true;
    } else if (!sd_bus_message_is_method_error(reply, nullptr)) {
        BodyCursor cursor = body_cursor(reply);
        std::string_view unique;
        if (read_string(&cursor, &unique) && read_done(&cursor)) {
            avahi_owner_is(unique);
            presence_learnt = true;
            tell(&PresenceEvents::found, link);
            ask_host_name(link);
        }
    }
    presence_settled();
    return 0;
}

// Asks the bus who owns avahi-daemon's name; the answer comes to owner_answer_cb.
bool ask_presence(Link *link)
{
    sd_bus_message *call = nullptr;
    if (sd_bus_message_new_method_call(link_bus(link), &call, BUS_NAME, BUS_PATH, BUS_NAME, "GetNameOwner") < 0)
        return false;
    const MessagePtr held(call);
    sd_bus_slot *query = nullptr;
    if (sd_bus_message_append_basic(call, 's', AVAHI_NAME) < 0 ||
        sd_bus_call_async(link_bus(link), &query, call, owner_answer_cb, link, PRESENCE_ANSWER_MSEC * 1000) < 0)
        return false;
    questions()[link].owner_query.reset(query);
    question_out = true;
    library_thread_wake_due();
    return true;
}

// The link that followed avahi-daemon's name is gone: the next start call watches again, on a new link. Its questions
// go with it.
void presence_link_closed(Link *link) noexcept
{
    questions().erase(link);
    if (avahi_watch_link != link)
        return;
    avahi_watch_link = nullptr;
    presence_learnt = false;
    if (question_out)
        presence_settled();
}

constexpr LinkEvents PRESENCE_LINK_EVENTS = {responder_signal_cb, nullptr, nullptr, presence_link_closed};

} // namespace

namespace dnssd_avahi
{

void presence_listen(const PresenceEvents *events)
{
    g_assert(listener_count < PRESENCE_LISTENERS_MAX);
    listeners[listener_count++] = events;
}

void presence_start(void)
{
    links_listen(&PRESENCE_LINK_EVENTS);
}

bool presence_watched(void)
{
    return avahi_watch_link != nullptr;
}

// The rule comes first, so that no change after the question is missed. sd-bus sends AddMatch without waiting; with
// an install callback of its own, a refused rule does not close the connection.
bool presence_watch(Link *link)
{
    LinkQuestions &held = questions()[link];
    sd_bus_slot *match = nullptr;
    if (sd_bus_add_match_async(link_bus(link), &match, AVAHI_OWNER_RULE, owner_changed_cb, owner_match_installed_cb,
                               link) < 0)
        return questions().erase(link), false;
    held.owner_match.reset(match);
    // Without this rule the host name is learnt only when avahi-daemon is found: no reason to give up the link.
    match = nullptr;
    if (sd_bus_add_match_async(link_bus(link), &match, AVAHI_STATE_RULE, state_changed_cb, state_changed_cb, link) >= 0)
        held.state_match.reset(match);
    if (!ask_presence(link))
        return questions().erase(link), false;
    avahi_watch_link = link;
    return true;
}

bool presence_known(void)
{
    return presence_learnt;
}

bool presence_asking(void)
{
    return question_out;
}

bool presence_ask(void)
{
    return avahi_watch_link != nullptr && ask_presence(avahi_watch_link);
}

// The first start call of the process waits for the bus's answer on avahi-daemon, without the lock.
bool presence_wait(std::unique_lock<std::mutex> &lock)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(PRESENCE_ANSWER_MSEC + 1000);
    presence_answered().wait_until(lock, deadline, [] { return !question_out; });
    return presence_learnt;
}

bool presence_on_bus(void)
{
    return !avahi_owner_name().empty();
}

const std::string &presence_owner(void)
{
    return avahi_owner_name();
}

bool presence_is_responder(sd_bus_message *message)
{
    const char *sender = sd_bus_message_get_sender(message);
    return sender != nullptr && !avahi_owner_name().empty() && avahi_owner_name() == sender;
}

std::string responder_host_name(void)
{
    return avahi_host_name();
}

} // namespace dnssd_avahi
