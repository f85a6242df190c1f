// Address watchers (address_watchers.cpp): the A and AAAA record browsers shared by the address queries for one
// (interface, host). Above the objects; its subscribers hear of addresses through WatcherEvents.
#ifndef DNSSD_AVAHI_ADDRESS_WATCHERS_H
#define DNSSD_AVAHI_ADDRESS_WATCHERS_H

#include <dns_sd.h>

#include <glib.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>

namespace dnssd_avahi
{

struct AddressWatcher;

// What a watcher's subscribers hear, on the library's thread with the lock held (on the caller's, within
// watcher_subscribe, for the addresses already known).
struct WatcherEvents {
    // An address that came (`added`) or went.
    void (*address)(void *subscriber, bool added, uint32_t ifindex, const sockaddr_storage &address) noexcept;
    // The watcher has reported what avahi knew, or first heard of: watcher_is_primed is true from now on.
    void (*primed)(void *subscriber) noexcept;
    // The watcher's record browser failed: the subscriber's last word from it, after which it is gone.
    void (*failed)(void *subscriber, DNSServiceErrorType error) noexcept;
};
// Set once, with the lock held, before the first watcher is made.
void watchers_listen(const WatcherEvents *events);

// The shared watcher for (interface, family, host), made when there is none; NULL with `error` set.
AddressWatcher *watcher_for(gint32 ifindex, guint16 rrtype, const std::string &host, DNSServiceErrorType *error);
// The subscriber gets every address the watcher knows now, and every change after.
void watcher_subscribe(AddressWatcher *watcher, void *subscriber);
void watcher_unsubscribe(AddressWatcher *watcher, void *subscriber);
// Whether the addresses avahi knew, or first heard of, have been reported; replies are held back until then.
bool watcher_is_primed(const AddressWatcher *watcher);

} // namespace dnssd_avahi

#endif // DNSSD_AVAHI_ADDRESS_WATCHERS_H
