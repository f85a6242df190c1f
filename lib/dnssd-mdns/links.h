// The device's interfaces and their addresses (links.cpp), followed through rtnetlink on the library's thread: the
// bottom of the querier, below the sockets, which join and leave the groups as interfaces come and go.
#ifndef DNSSD_MDNS_LINKS_H
#define DNSSD_MDNS_LINKS_H

#include <glib.h>

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace dnssd_mdns
{

// An interface the querier may browse on: up, running, multicast-capable and not the loopback.
struct LinkEvents {
    void (*usable)(guint32 ifindex) noexcept;   // became usable, or its MTU changed
    void (*unusable)(guint32 ifindex) noexcept; // went down or away
};

// Opens the rtnetlink socket on the library's context and reads every interface and address the kernel has now;
// FALSE with `error` when rtnetlink cannot be read. Hooks are called only for changes after this returns.
gboolean links_start(const LinkEvents *events, GError **error);
bool links_started(void);
std::vector<guint32> links_usable(void);
bool link_is_usable(guint32 ifindex);
// The interface's MTU, 0 when unknown.
size_t link_mtu(guint32 ifindex);

// An IPv4 or IPv6 address (4 or 16 bytes in network order).
struct LinkAddress {
    int family = AF_INET;
    uint8_t bytes[16] = {};
};
// The interface's own addresses.
std::vector<LinkAddress> link_addresses(guint32 ifindex);
// Whether `address` is one of the interface's own.
bool link_has_address(guint32 ifindex, const LinkAddress &address);
// Whether `address` is on a subnet the interface is directly connected to; IPv6 link-local addresses always are.
bool link_is_on_link(guint32 ifindex, const LinkAddress &address);

} // namespace dnssd_mdns

#endif // DNSSD_MDNS_LINKS_H
