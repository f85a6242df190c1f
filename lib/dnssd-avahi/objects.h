// The objects on avahi-daemon (objects.cpp): browsers, resolvers and lookups, their calls, and their place on a link.
// Above the links and avahi-daemon's presence, whose hooks bring it the signals and the losses; its holders (the
// address watchers, the provider's queries) hear of their objects through ObjectEvents.
#ifndef DNSSD_AVAHI_OBJECTS_H
#define DNSSD_AVAHI_OBJECTS_H

#include "bodies.h"
#include "links.h"

#include <dns_sd.h>

#include <cstddef>
#include <string_view>

namespace dnssd_avahi
{

// A lookup is a resolve answered once, by one call; avahi-daemon keeps nothing of it after the answer.
enum class ObjectKind { service_browser, service_resolver, record_browser, service_lookup };

struct AvahiObject;

// What an object's holder hears of it. `failed` comes at most once, and the holder releases the object in it.
struct ObjectEvents {
    void (*signal)(void *holder, std::string_view member, sd_bus_message *params) noexcept;
    void (*failed)(void *holder, DNSServiceErrorType error) noexcept;
};

// The objects hear of the links and of avahi-daemon from now on; once, with the lock held, after presence_start and
// before the first link is made.
void objects_start(void);
// The first open link with room for `objects` more; NULL when none has.
Link *objects_link_with_room(unsigned objects);
// The objects on the link, or on their way there: what counts against LINK_OBJECTS_MAX.
size_t objects_on_link(const Link *link);

// An object of `kind` made with `args` for the call that makes it, on a link with room; the call
// goes out as the link takes calls. NULL with `error` set when no link has room. A lookup, whose call takes the
// same arguments as a resolver's, becomes a resolver when the link has LINK_LOOKUPS_MAX already; its answer
// comes to the holder as a resolver's "Found" signal would.
AvahiObject *object_new(ObjectKind kind, CallBody args, const ObjectEvents *events, void *holder,
                        DNSServiceErrorType *error);
// Whether avahi-daemon has answered the call that made the object (with its path, or an error that failed it).
bool object_is_made(const AvahiObject *object);
// Whether the object is a lookup, which reports once.
bool object_is_lookup(const AvahiObject *object);
// The holder is done with the object: it is freed on avahi-daemon, and here once its calls have come back.
void object_release(AvahiObject *object);

} // namespace dnssd_avahi

#endif // DNSSD_AVAHI_OBJECTS_H
