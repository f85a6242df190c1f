// Whether avahi-daemon still answers (liveness.cpp): a watchdog on the library's context that, while avahi-daemon has
// calls or objects of the library's and is quiet, asks it and reads its process's state in /proc. Above the objects,
// whose count it reads; it hears of the links and of avahi-daemon through their hooks, and closes every link when
// avahi-daemon is frozen.
#ifndef DNSSD_AVAHI_LIVENESS_H
#define DNSSD_AVAHI_LIVENESS_H

namespace dnssd_avahi
{

// The watchdog hears of the links and of avahi-daemon from now on; once, with the lock held, after presence_start
// and before the first link is made.
void liveness_start(void);

} // namespace dnssd_avahi

#endif // DNSSD_AVAHI_LIVENESS_H
