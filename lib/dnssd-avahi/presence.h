// avahi-daemon's presence on the bus (presence.cpp): whether it is there and under which unique name, followed on one
// link, and the host name it gives itself. Above the links; the gate through which whatever avahi-daemon sends
// reaches the layers above, which hear of it through their PresenceEvents.
#ifndef DNSSD_AVAHI_PRESENCE_H
#define DNSSD_AVAHI_PRESENCE_H

#include "links.h"

#include <mutex>
#include <string>
#include <string_view>

namespace dnssd_avahi
{

// What the layers above hear of avahi-daemon (any hook may be NULL), on the library's thread with the lock held.
struct PresenceEvents {
    // Its unique name has changed (it came, left, or came back as another process).
    void (*owner_changed)(void) noexcept;
    // The name it had is gone, and every object it held for the library with it.
    void (*left)(void) noexcept;
    // It is on the bus under a new unique name, learnt on `link`.
    void (*found)(Link *link) noexcept;
    // Something came from it.
    void (*heard)(void) noexcept;
    // One of its signals, for an object on `link`.
    void (*signal)(Link *link, std::string_view path, std::string_view member, sd_bus_message *message) noexcept;
};
// Set once per layer, with the lock held, after presence_start; the hooks run in the order they were set.
void presence_listen(const PresenceEvents *events);
// Presence hears of the links from now on; once, with the lock held, before the first link is made.
void presence_start(void);

// Whether a link follows avahi-daemon's name.
bool presence_watched(void);
// Follows avahi-daemon's name on a new link (a setup for link_new): the rule for the bus's NameOwnerChanged, the one
// for avahi-daemon's StateChanged, and the question who owns the name.
bool presence_watch(Link *link);
// Whether the library knows whether avahi-daemon is on the bus: from the first answer on, for as long as a link
// follows its name.
bool presence_known(void);
// Whether the bus has been asked and its answer is awaited.
bool presence_asking(void);
// Asks the bus again on the link that follows the name; false when the question cannot be sent.
bool presence_ask(void);
// Waits, with `lock` released, for the bus's answer (at most PRESENCE_ANSWER_MSEC and a second): whether presence is
// known then. What the lock guards may have changed when it returns.
bool presence_wait(std::unique_lock<std::mutex> &lock);
// Whether avahi-daemon is on the bus, as last heard.
bool presence_on_bus(void);
// avahi-daemon's unique name, empty while it is not on the bus.
const std::string &presence_owner(void);
// Whether the message comes from avahi-daemon's current unique name.
bool presence_is_responder(sd_bus_message *message);
// avahi-daemon's host name as it last gave it, without a trailing dot; empty while unknown.
std::string responder_host_name(void);

} // namespace dnssd_avahi

#endif // DNSSD_AVAHI_PRESENCE_H
