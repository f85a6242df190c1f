// The querier's sockets and the interfaces they serve (sockets.cpp), on the library's thread, above the links: what
// only multicast reaches is received, in batches, and each admitted response goes up with its interface; questions
// go out from port 5353 through sockets that receive nothing.
#ifndef DNSSD_MDNS_SOCKETS_H
#define DNSSD_MDNS_SOCKETS_H

#include "links.h"

#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace dnssd_mdns
{

// --- the facts the sockets answer to ---

constexpr uint16_t MDNS_PORT = 5353;
constexpr const char *MDNS_GROUP_IPV4 = "224.0.0.251";
constexpr const char *MDNS_GROUP_IPV6 = "ff02::fb";
// What a packet sent by a host on the link carries, and what a routed one can no longer carry.
constexpr int LINK_LOCAL_TTL = 255;

// A browse of 2500 hosts brings about 850 response packets of up to 1500 bytes to an interface within about 4 s,
// measured on the rig, on each family. The kernel counts each datagram at its buffer's true size, about 2300 bytes
// for a 1500-byte packet (a 2048-byte data buffer and the socket buffer's head), so a whole burst that the thread
// has not read yet takes 850 x 2300 = 1.96 MB: asked for as 2 MiB. net.core.rmem_max caps what the kernel grants
// (212 992 bytes on a stock system); what it granted is logged when a socket opens.
constexpr size_t BURST_PACKETS = 850;
constexpr size_t PACKET_TRUE_SIZE_BYTES = 2300;
constexpr int RECEIVE_BUFFER_BYTES = 2 << 20;
static_assert(size_t(RECEIVE_BUFFER_BYTES) >= BURST_PACKETS * PACKET_TRUE_SIZE_BYTES);
// Datagrams taken by one recvmmsg call.
constexpr unsigned RECEIVE_BATCH_PACKETS = 32;
// Batches read in one turn of the library's thread at most: a burst's worth of a few hundred packets.
constexpr unsigned RECEIVE_BATCHES_PER_TURN = 8;

// --- admission ---

// Why a packet heard on a receiving socket is dropped: only responses, from a responder's port, from the link.
enum class Admission { accepted, short_packet, not_response, wrong_port, off_link };
// `on_link`: the source is on a subnet the interface is connected to; `ttl`: the IP TTL or hop limit it came with
// (-1 when unknown).
Admission packet_admission(std::string_view packet, uint16_t source_port, bool on_link, int ttl);

// --- the sockets ---

struct SocketEvents {
    // An admitted response heard on `ifindex`; `source` is its sender.
    void (*response)(guint32 ifindex, const LinkAddress &source, std::string_view packet) noexcept;
    // The interface can be asked on now (it came up, its sockets opened, or its MTU changed).
    void (*ready)(guint32 ifindex) noexcept;
    // The interface went down or away, or its sockets failed: its questions are gone.
    void (*gone)(guint32 ifindex, bool failed) noexcept;
};

// Follows the interfaces and opens the receiving sockets; FALSE with `error` when no interface can be served at
// all (rtnetlink cannot be read, or port 5353 cannot be shared). Called again after a failure, it tries again.
gboolean sockets_start(const SocketEvents *events, GError **error);
// Whether questions can go out on the interface: it is usable and at least one family's sockets are open.
bool socket_interface_ready(guint32 ifindex);
// Whether opening the interface's sockets failed (it is usable, but neither family could be served).
bool socket_interface_failed(guint32 ifindex);
std::vector<guint32> socket_interfaces_ready(void);
// Whether there are usable interfaces and the sockets of every one of them failed.
bool sockets_all_failed(void);
// Sends one packet to the group on every family open on the interface. Packets that cannot go out are dropped:
// questions are asked again on their schedule.
void sockets_send(guint32 ifindex, std::string_view packet);
// The largest packet every family open on the interface takes.
size_t socket_packet_limit(guint32 ifindex);

} // namespace dnssd_mdns

#endif // DNSSD_MDNS_SOCKETS_H
