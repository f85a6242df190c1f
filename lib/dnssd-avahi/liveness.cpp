// The watchdog: avahi-daemon is alive whenever anything comes from it. While it has calls or objects of the library's
// and has been quiet for AVAHI_QUIET_MSEC, a watchdog on the library's context asks it (GetVersionString); no answer
// within AVAHI_ANSWER_BOUND_MSEC, or its process seen stopped meanwhile, means it is frozen, and every link closes as
// if avahi-daemon had left the bus: the holders hear kDNSServiceErr_ServiceNotRunning, and avahi-daemon, once it goes
// on, frees what the library had on it with the connections. Start calls never wait for the verdict.
#include "liveness.h"

#include "bodies.h"
#include "bounds.h"
#include "links.h"
#include "objects.h"
#include "presence.h"
#include "thread.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include <sys/types.h>

namespace
{

using namespace dnssd_avahi;
using namespace dnssd_core;

constexpr const char *BUS_NAME = "org.freedesktop.DBus";
constexpr const char *BUS_PATH = "/org/freedesktop/DBus";

// The watchdog's questions on a link: to avahi-daemon, and to the bus on avahi-daemon's process.
struct LinkQuestions {
    SlotPtr probe, pid_query;
};

// Never destroyed, like the registries.
std::unordered_map<Link *, LinkQuestions> &questions()
{
    static auto *const held = new std::unordered_map<Link *, LinkQuestions>;
    return *held;
}

gint64 avahi_heard_at = 0;   // monotonic microseconds anything last came from avahi-daemon, 0 for never
pid_t avahi_pid = 0;         // the process of avahi-daemon's current unique name, 0 while unknown
Link *probe_link = nullptr;  // the link whose question to avahi-daemon waits for its answer
gint64 probe_sent_at = 0;    // monotonic microseconds
GSource *watchdog = nullptr; // on the library's context; made at the first call

void responder_heard(void) noexcept
{
    avahi_heard_at = g_get_monotonic_time();
}

void responder_replied(sd_bus_message *reply) noexcept
{
    if (presence_is_responder(reply))
        responder_heard();
}

// The bus's answer on the process behind avahi-daemon's unique name, for as long as that name stays its.
int pid_answer_cb(sd_bus_message *reply, void *data, sd_bus_error *) noexcept
{
    auto *link = static_cast<Link *>(data);
    questions()[link].pid_query.reset();
    BodyCursor cursor = body_cursor(reply);
    guint32 pid = 0;
    if (!sd_bus_message_is_method_error(reply, nullptr) && read_uint32(&cursor, &pid) && read_done(&cursor))
        avahi_pid = pid_t(pid);
    return 0;
}

// Asks the bus for avahi-daemon's process, whose state tells a stopped avahi-daemon from a busy one.
void ask_avahi_pid(Link *link) noexcept
{
    LinkQuestions &held = questions()[link];
    avahi_pid = 0;
    held.pid_query.reset();
    if (!presence_on_bus())
        return;
    sd_bus_slot *query = nullptr;
    if (sd_bus_call_method_async(link_bus(link), &query, BUS_NAME, BUS_PATH, BUS_NAME, "GetConnectionUnixProcessID",
                                 pid_answer_cb, link, "s", presence_owner().c_str()) >= 0)
        held.pid_query.reset(query);
}

// Whatever was known of the process went with the name.
void responder_changed(void) noexcept
{
    avahi_pid = 0;
}

// Any answer ends the question; only avahi-daemon's own says that it is alive. An error from the bus (avahi-daemon
// left) is followed by the bus's NameOwnerChanged.
int probe_answer_cb(sd_bus_message *reply, void *data, sd_bus_error *) noexcept
{
    auto *link = static_cast<Link *>(data);
    responder_replied(reply);
    questions()[link].probe.reset();
    if (probe_link == link)
        probe_link = nullptr;
    return 0;
}

// Whether avahi-daemon has calls or objects of the library's, for which it is awaited.
bool avahi_awaited(void)
{
    for (Link *link : open_links())
        if (link->calls != 0 || objects_on_link(link) != 0)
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
    if (sd_bus_call_method_async(link_bus(link), &probe, AVAHI_NAME, "/", AVAHI_SERVER, "GetVersionString",
                                 probe_answer_cb, link, nullptr) < 0)
        return false;
    questions()[link].probe.reset(probe);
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
        link_close(open.front());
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
    if (!presence_on_bus() || !avahi_awaited())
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
void watchdog_arm(void) noexcept
{
    if (watchdog == nullptr) {
        watchdog = g_source_new(&WATCHDOG_FUNCS, sizeof(GSource));
        g_source_set_name(watchdog, "dnssd-avahi watchdog");
        g_source_attach(watchdog, library_context());
    }
    if (g_source_get_ready_time(watchdog) == -1)
        g_source_set_ready_time(watchdog, 0);
}

// The link's questions go with it.
void liveness_link_closed(Link *link) noexcept
{
    questions().erase(link);
    if (probe_link == link)
        probe_link = nullptr;
}

constexpr LinkEvents LIVENESS_LINK_EVENTS = {nullptr, responder_replied, watchdog_arm, liveness_link_closed};
constexpr PresenceEvents LIVENESS_PRESENCE_EVENTS = {responder_changed, nullptr, ask_avahi_pid, responder_heard,
                                                     nullptr};

} // namespace

namespace dnssd_avahi
{

void liveness_start(void)
{
    links_listen(&LIVENESS_LINK_EVENTS);
    presence_listen(&LIVENESS_PRESENCE_EVENTS);
}

} // namespace dnssd_avahi
