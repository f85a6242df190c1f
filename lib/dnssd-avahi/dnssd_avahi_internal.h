// What the tests of the DNS-SD provider over avahi-daemon use directly: its limits, the body readers of bodies.cpp,
// and counts of what it holds (the provider-neutral part's pure functions are in dnssd_core_internal.h). The
// library's files include the header of each layer they call instead.
#ifndef DNSSD_AVAHI_INTERNAL_H
#define DNSSD_AVAHI_INTERNAL_H

#include "bodies.h"
#include "bounds.h"

#include <climits>

// How many links (bus connections) the provider holds right now: the open ones, each of which avahi-daemon sees as
// one client, and closed ones whose calls in flight have not all come back yet (links.cpp).
unsigned dnssd_avahi_link_count(void);

namespace dnssd_avahi
{

// The objects the open links count against LINK_OBJECTS_MAX: on avahi-daemon or on their way there (objects.cpp).
// Takes the library's lock, as the caller's thread reads what the library's writes.
unsigned link_object_count(void);

} // namespace dnssd_avahi

#endif // DNSSD_AVAHI_INTERNAL_H
