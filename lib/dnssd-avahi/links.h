// The links (links.cpp): connections to the bus through sd-bus, each with its GLib source on the library's context and
// its calls in flight. The lowest layer that knows avahi-daemon: it sends to avahi-daemon's name, and hands every
// signal and reply it reads to the layers above through their LinkEvents, without judging who sent it.
#ifndef DNSSD_AVAHI_LINKS_H
#define DNSSD_AVAHI_LINKS_H

#include "bodies.h"

#include <dns_sd.h>

#include <systemd/sd-bus.h>

#include <memory>
#include <vector>

namespace dnssd_avahi
{

struct LinkState;

// One connection to the bus, which avahi-daemon sees as one client. Owned by links.cpp's registry. Released when it
// is done: closed, and every call made on it has come back.
struct Link {
    bool closed = false;
    unsigned calls = 0;               // in flight; each comes back, also when the connection closes
    std::unique_ptr<LinkState> state; // its wire, watch and calls in flight, kept by links.cpp

    Link();
    Link(const Link &) = delete;
    Link &operator=(const Link &) = delete;
    ~Link();
};

// A question a layer above asks on a link's connection, held until it is answered or no longer wanted.
struct SlotUnref {
    void operator()(sd_bus_slot *slot) const { sd_bus_slot_unref(slot); }
};
using SlotPtr = std::unique_ptr<sd_bus_slot, SlotUnref>;

// What the layers above hear of the links, each through the hooks it sets (any may be NULL). Called on the library's
// thread with the lock held, except `call_made`, which comes on whichever thread made the call.
struct LinkEvents {
    // A signal read on an open link; the first hook that takes it (nonzero) ends its way, as sd-bus's filter.
    int (*signal)(Link *link, sd_bus_message *message) noexcept;
    // A reply to a call made with link_call has come, before the call's sender hears of it.
    void (*replied)(sd_bus_message *reply) noexcept;
    // A call has gone out with link_call.
    void (*call_made)(void) noexcept;
    // The link has closed, before its calls in flight end: it takes nothing more, and avahi-daemon has dropped
    // everything the link had made there.
    void (*closed)(Link *link) noexcept;
};
// Set once per layer, with the lock held, before the first link is made; the hooks run in the order they were set.
void links_listen(const LinkEvents *events);

// A new open link, once `setup` (if any) has made its own use of the connection; NULL with `error` set when no
// connection can be made or `setup` fails.
Link *link_new(bool (*setup)(Link *link), DNSServiceErrorType *error);
// The open links, in the order they were made.
std::vector<Link *> open_links(void);
// The link's connection, for questions of the layers above, which keep their slots.
sd_bus *link_bus(const Link *link);
// Whether the link takes one more call now; a closed one takes none.
bool link_takes_call(const Link *link);
// How a call came back: with the reply, whose body has the signature the call wants, or NULL and `error`.
using CallDone = void (*)(Link *link, sd_bus_message *reply, DNSServiceErrorType error, void *data) noexcept;
// Calls avahi-daemon on the link; `done` gets the reply with `data`, on the library's
// thread and never before link_call returns, and ends with link_call_returned.
void link_call(Link *link, const char *path, const char *interface, const char *method, const CallBody *args,
               const char *reply_signature, CallDone done, void *data);
// The end of a call made with link_call; false when that released the link, which is then touched no more.
bool link_call_returned(Link *link);
// A call that wants no answer, and so takes no pending-reply slot.
void link_send_without_reply(Link *link, const char *path, const char *interface, const char *method);
// The link closes as if its connection had ended: its calls in flight end; may free the link.
void link_close(Link *link);

} // namespace dnssd_avahi

#endif // DNSSD_AVAHI_LINKS_H
