// The device's own responder's host name, asked of it (own_name.cpp), on the library's thread: this querier's
// multicast never reaches that responder (loop is off), so a responder that took another name before this process
// started would stay unknown until it next announces. A one-shot query (RFC 6762 §5.1) for the reverse name of one
// of the device's own addresses, sent by unicast to that address, is answered by the responder that owns the address:
// the device's own.
#ifndef DNSSD_MDNS_OWN_NAME_H
#define DNSSD_MDNS_OWN_NAME_H

#include "message.h"

#include <glib.h>

#include <cstdint>

namespace dnssd_mdns
{

// A responder answers at once; one still probing its name answers once it has one, within a few seconds.
constexpr unsigned OWN_NAME_TRIES = 3;
constexpr guint OWN_NAME_RETRY_MSEC = 1000;

// Asks the responder on one of the interface's own addresses, unless a question is out there already; `answered`
// gets the host name its answer names (a PTR target, e.g. "device.local"). A device with no responder, or one that
// does not answer after OWN_NAME_TRIES, leaves the question dropped without a call.
void own_name_ask(guint32 ifindex, void (*answered)(const Name &host) noexcept);
// Drops the interface's question (it went away, or the name is known).
void own_name_drop(guint32 ifindex);

// The reverse-mapping name of an IPv4 or IPv6 address (RFC 1035 §3.5, RFC 3596 §2.5); FALSE for another family.
gboolean own_name_reverse(int family, const uint8_t *bytes, Name *out);

} // namespace dnssd_mdns

#endif // DNSSD_MDNS_OWN_NAME_H
