// The sockets beside the device's own responder, which holds port 5353 with SO_REUSEADDR: a datagram sent to a
// unicast address reaches one socket only, so this querier binds nothing that unicast can reach. It receives through
// sockets bound to the group addresses (an IPv4 one for every interface, an IPv6 one per interface, since ff02::fb
// is scoped to a link), and sends through a socket per interface and family connected to the group, which receives
// only what comes from the group address: nothing. Multicast loop is off, so the device's responder never hears (or
// answers) this querier's questions.
#include "sockets.h"

#include "message.h"
#include "thread.h"

#include <gio/gio.h>
#include <glib-unix.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>

namespace
{

using namespace dnssd_mdns;

// After interface_open a family is either wholly there or wholly absent: joined4 goes with send4,
// and receive6 with its source goes with send6. A descriptor of -1 means closed.
struct InterfaceSockets {
    int send4 = -1, send6 = -1, receive6 = -1;
    GSource *receive6_source = nullptr;
    // This membership is held on the shared receive4, so closing the descriptors here does not end
    // it; interface_close has to leave the group explicitly.
    bool joined4 = false;
    bool failed = false; // usable, but neither family could be served
};

// Borrowed from the caller of sockets_start and called without a null check, so the table must
// outlive the sockets.
const SocketEvents *socket_events = nullptr;
int receive4 = -1;
GSource *receive4_source = nullptr;
// Never destroyed, as the library's thread may still run while the process exits.
auto &interfaces = *new std::map<guint32, InterfaceSockets>;

// Resetting to -1 makes a second close harmless; otherwise it could hit an unrelated descriptor
// that had been given the same number.
void close_fd(int *fd)
{
    if (*fd >= 0)
        close(*fd);
    *fd = -1;
}

// Destroying detaches the source from its context, and the unref gives up the reference that watch
// returned. Both are needed, and the null left behind makes a repeated call do nothing.
void drop_source(GSource **source)
{
    if (*source != nullptr) {
        g_source_destroy(*source);
        g_source_unref(*source);
    }
    *source = nullptr;
}

bool set_int(int fd, int level, int option, int value)
{
    return setsockopt(fd, level, option, &value, sizeof value) == 0;
}

// A UDP socket on port 5353 shared with the device's responder.
int shared_socket(int family)
{
    const int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    // SO_REUSEADDR has to be set before the callers bind, or the bind fails while the responder
    // holds the port. Clearing the MULTICAST_ALL options limits a socket to groups it joined
    // itself, where Linux would by default also deliver groups joined by other sockets. V6ONLY
    // keeps IPv4 traffic off the IPv6 sockets.
    if (!set_int(fd, SOL_SOCKET, SO_REUSEADDR, 1) ||
        (family == AF_INET
             ? !set_int(fd, IPPROTO_IP, IP_MULTICAST_ALL, 0)
             : (!set_int(fd, IPPROTO_IPV6, IPV6_V6ONLY, 1) || !set_int(fd, IPPROTO_IPV6, IPV6_MULTICAST_ALL, 0)))) {
        close(fd);
        return -1;
    }
    return fd;
}

sockaddr_in group4(void)
{
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(MDNS_PORT);
    inet_pton(AF_INET, MDNS_GROUP_IPV4, &group.sin_addr);
    return group;
}

sockaddr_in6 group6(guint32 ifindex)
{
    sockaddr_in6 group{};
    group.sin6_family = AF_INET6;
    group.sin6_port = htons(MDNS_PORT);
    // A link-local group names a different group on each link, so bind and connect need the
    // interface index to tell which is meant.
    group.sin6_scope_id = ifindex;
    inet_pton(AF_INET6, MDNS_GROUP_IPV6, &group.sin6_addr);
    return group;
}

// A refused or reduced size does not fail the opening. With rmem_max at 212992, the kernel reports
// 425984 and the log says 212992.
void set_receive_buffer(int fd, const char *what)
{
    (void)set_int(fd, SOL_SOCKET, SO_RCVBUF, RECEIVE_BUFFER_BYTES);
    int granted = 0;
    socklen_t size = sizeof granted;
    if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &size) == 0)
        // The kernel reports twice what it counts against the bound, its bookkeeping included.
        g_message("mDNS %s receive buffer: asked for %d bytes, granted %d (net.core.rmem_max caps it)", what,
                  RECEIVE_BUFFER_BYTES, granted / 2);
}

// The source's address, port, interface and TTL from one received datagram's header and ancillary data.
struct Heard {
    LinkAddress source;
    uint16_t port = 0;
    guint32 ifindex = 0;
    // -1 can never equal LINK_LOCAL_TTL, so a packet without this data is admitted only when its
    // source is on the link.
    int ttl = -1;
};

// Whatever the datagram did not carry keeps its default. Without packet info the index stays 0,
// which is no interface's index on Linux.
Heard heard_from(const msghdr &header)
{
    Heard heard;
    // The kernel has replaced msg_namelen with the real address length, 28 bytes for IPv6 and 16
    // for IPv4, so the length test also guards the wider cast.
    if (header.msg_namelen >= sizeof(sockaddr_in6) &&
        static_cast<const sockaddr *>(header.msg_name)->sa_family == AF_INET6) {
        const auto *from = static_cast<const sockaddr_in6 *>(header.msg_name);
        heard.source.family = AF_INET6;
        memcpy(heard.source.bytes, &from->sin6_addr, 16);
        heard.port = ntohs(from->sin6_port);
    } else if (header.msg_namelen >= sizeof(sockaddr_in)) {
        const auto *from = static_cast<const sockaddr_in *>(header.msg_name);
        heard.source.family = AF_INET;
        memcpy(heard.source.bytes, &from->sin_addr, 4);
        heard.port = ntohs(from->sin_port);
    }
    for (cmsghdr *cmsg = CMSG_FIRSTHDR(&header); cmsg != nullptr;
         cmsg = CMSG_NXTHDR(const_cast<msghdr *>(&header), cmsg)) {
        if (cmsg->cmsg_level == IPPROTO_IP && cmsg->cmsg_type == IP_PKTINFO &&
            cmsg->cmsg_len >= CMSG_LEN(sizeof(in_pktinfo))) {
            in_pktinfo info;
            // Copied out, not read through a cast, because the control buffer is a plain char
            // array with no promise of alignment for this struct.
            memcpy(&info, CMSG_DATA(cmsg), sizeof info);
            heard.ifindex = guint32(info.ipi_ifindex);
        } else if (cmsg->cmsg_level == IPPROTO_IPV6 && cmsg->cmsg_type == IPV6_PKTINFO &&
                   cmsg->cmsg_len >= CMSG_LEN(sizeof(in6_pktinfo))) {
            in6_pktinfo info;
            memcpy(&info, CMSG_DATA(cmsg), sizeof info);
            heard.ifindex = info.ipi6_ifindex;
        } else if (((cmsg->cmsg_level == IPPROTO_IP && cmsg->cmsg_type == IP_TTL) ||
                    (cmsg->cmsg_level == IPPROTO_IPV6 && cmsg->cmsg_type == IPV6_HOPLIMIT)) &&
                   cmsg->cmsg_len >= CMSG_LEN(sizeof(int))) {
            memcpy(&heard.ttl, CMSG_DATA(cmsg), sizeof(int));
        }
    }
    return heard;
}

// Reads one batch of what is queued; false when the socket had no more.
bool receive_batch(int fd)
{
    // These buffers are shared by all receiving sockets and overwritten by the next batch. Reading
    // must therefore stay on one thread, and a response handler must not re-enter it.
    static std::array<std::array<char, MESSAGE_MAX_BYTES + 1>, RECEIVE_BATCH_PACKETS> buffers;
    static std::array<sockaddr_in6, RECEIVE_BATCH_PACKETS> names;
    static std::array<std::array<char, 256>, RECEIVE_BATCH_PACKETS> controls;
    std::array<iovec, RECEIVE_BATCH_PACKETS> vectors;
    std::array<mmsghdr, RECEIVE_BATCH_PACKETS> messages{};
    for (unsigned i = 0; i < RECEIVE_BATCH_PACKETS; i++) {
        vectors[i] = {buffers[i].data(), buffers[i].size()};
        messages[i].msg_hdr.msg_name = &names[i];
        messages[i].msg_hdr.msg_namelen = sizeof names[i];
        messages[i].msg_hdr.msg_iov = &vectors[i];
        messages[i].msg_hdr.msg_iovlen = 1;
        messages[i].msg_hdr.msg_control = controls[i].data();
        messages[i].msg_hdr.msg_controllen = controls[i].size();
    }
    // With nothing queued, or on an error, this gives -1: the loop below is skipped and the
    // function returns false.
    const int got = recvmmsg(fd, messages.data(), RECEIVE_BATCH_PACKETS, MSG_DONTWAIT, nullptr);
    for (int i = 0; i < got; i++) {
        const msghdr &header = messages[i].msg_hdr;
        // One byte more than the largest packet shows a packet too long (or cut short by the buffer).
        if (header.msg_flags & (MSG_TRUNC | MSG_CTRUNC))
            continue;
        const Heard heard = heard_from(header);
        const std::string_view packet(buffers[i].data(), messages[i].msg_len);
        // The interface comes from the packet info and not from the descriptor, since receive4
        // hears for all joined interfaces at once. A failed interface has been reported as gone,
        // so nothing is passed up for it.
        auto it = interfaces.find(heard.ifindex);
        if (it == interfaces.end() || it->second.failed)
            continue;
        if (packet_admission(packet, heard.port, link_is_on_link(heard.ifindex, heard.source), heard.ttl) !=
            Admission::accepted)
            continue;
        // The packet is a view into the static buffers and is overwritten by a later batch; a
        // handler that needs the bytes longer has to copy them.
        socket_events->response(heard.ifindex, heard.source, packet);
    }
    // A full batch suggests that more is waiting. If exactly 32 were queued, the next call finds
    // nothing and ends the loop.
    return got == int(RECEIVE_BATCH_PACKETS);
}

// Empties the socket's buffer while a burst comes, up to a bound, so that timers due meanwhile are not held up long.
gboolean receive_cb(gint fd, GIOCondition, gpointer) noexcept
{
    // At most 8 x 32 = 256 datagrams are read per turn. What remains keeps the descriptor
    // readable, so the main loop calls again.
    for (unsigned batch = 0; batch < RECEIVE_BATCHES_PER_TURN && receive_batch(fd); batch++) {
    }
    return G_SOURCE_CONTINUE;
}

// The caller owns the returned reference and must drop the source before closing the descriptor,
// or the loop would poll a closed or reused number.
GSource *watch(int fd)
{
    GSource *source = g_unix_fd_source_new(fd, G_IO_IN);
    g_source_set_callback(source, G_SOURCE_FUNC(receive_cb), nullptr, nullptr);
    g_source_attach(source, dnssd_core::library_context());
    return source;
}

gboolean open_receive4(GError **error)
{
    const int fd = shared_socket(AF_INET);
    const sockaddr_in group = group4();
    // Packet info tells which interface a datagram came in on, and the TTL is needed by
    // packet_admission; neither is delivered unless asked for.
    if (fd < 0 || !set_int(fd, IPPROTO_IP, IP_PKTINFO, 1) || !set_int(fd, IPPROTO_IP, IP_RECVTTL, 1) ||
        bind(fd, reinterpret_cast<const sockaddr *>(&group), sizeof group) < 0) {
        // Saved first, as the calls that follow, close included, may change errno.
        const int saved = errno;
        g_set_error(error, G_IO_ERROR, g_io_error_from_errno(saved), "Cannot receive on %s:%u: %s", MDNS_GROUP_IPV4,
                    MDNS_PORT, g_strerror(saved));
        if (fd >= 0)
            close(fd);
        return FALSE;
    }
    // No group is joined yet, so the buffer is sized before any traffic can arrive; interface_open
    // adds the memberships one by one.
    set_receive_buffer(fd, "IPv4");
    receive4 = fd;
    receive4_source = watch(fd);
    return TRUE;
}

// A socket that sends to the group on one interface and receives nothing.
int open_sender(int family, guint32 ifindex)
{
    const int fd = shared_socket(family);
    if (fd < 0)
        return -1;
    bool ok = false;
    if (family == AF_INET) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(MDNS_PORT);
        ip_mreqn mreq{};
        mreq.imr_ifindex = int(ifindex);
        const sockaddr_in group = group4();
        // The chain stops at the first failure. The outgoing interface is set before connect,
        // because connecting fixes the route and source address. Binding to port 5353 gives
        // questions the source port that mDNS expects.
        ok = set_int(fd, IPPROTO_IP, IP_MULTICAST_TTL, LINK_LOCAL_TTL) && set_int(fd, IPPROTO_IP, IP_TTL, 255) &&
             set_int(fd, IPPROTO_IP, IP_MULTICAST_LOOP, 0) &&
             setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &mreq, sizeof mreq) == 0 &&
             bind(fd, reinterpret_cast<const sockaddr *>(&local), sizeof local) == 0 &&
             connect(fd, reinterpret_cast<const sockaddr *>(&group), sizeof group) == 0;
    } else {
        sockaddr_in6 local{};
        local.sin6_family = AF_INET6;
        local.sin6_port = htons(MDNS_PORT);
        const sockaddr_in6 group = group6(ifindex);
        ok = set_int(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, LINK_LOCAL_TTL) &&
             set_int(fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS, LINK_LOCAL_TTL) &&
             set_int(fd, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, 0) &&
             set_int(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, int(ifindex)) &&
             bind(fd, reinterpret_cast<const sockaddr *>(&local), sizeof local) == 0 &&
             connect(fd, reinterpret_cast<const sockaddr *>(&group), sizeof group) == 0;
    }
    if (!ok) {
        close(fd);
        return -1;
    }
    return fd;
}

// The membership belongs to this socket, so closing it also leaves the group. No source is
// attached here: interface_open does that once the sender is open too.
int open_receive6(guint32 ifindex)
{
    const int fd = shared_socket(AF_INET6);
    if (fd < 0)
        return -1;
    const sockaddr_in6 group = group6(ifindex);
    ipv6_mreq mreq{};
    mreq.ipv6mr_multiaddr = group.sin6_addr;
    mreq.ipv6mr_interface = ifindex;
    if (!set_int(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, 1) || !set_int(fd, IPPROTO_IPV6, IPV6_RECVHOPLIMIT, 1) ||
        bind(fd, reinterpret_cast<const sockaddr *>(&group), sizeof group) < 0 ||
        setsockopt(fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, &mreq, sizeof mreq) < 0) {
        close(fd);
        return -1;
    }
    set_receive_buffer(fd, "IPv6");
    return fd;
}

// Works on receive4, which sockets_start opens before any interface is opened. On failure errno is
// left for interface_open to examine.
bool join4(guint32 ifindex, bool join)
{
    ip_mreqn mreq{};
    inet_pton(AF_INET, MDNS_GROUP_IPV4, &mreq.imr_multiaddr);
    mreq.imr_ifindex = int(ifindex);
    return setsockopt(receive4, IPPROTO_IP, join ? IP_ADD_MEMBERSHIP : IP_DROP_MEMBERSHIP, &mreq, sizeof mreq) == 0;
}

// May be called on a new or already closed entry, where it does nothing. The failed flag is left
// as it was; interface_open sets it afresh.
void interface_close(guint32 ifindex, InterfaceSockets *sockets)
{
    if (sockets->joined4)
        (void)join4(ifindex, false); // fails harmlessly when the interface has gone, taking its memberships
    sockets->joined4 = false;
    // The source goes first, while its descriptor is still open.
    drop_source(&sockets->receive6_source);
    close_fd(&sockets->receive6);
    close_fd(&sockets->send4);
    close_fd(&sockets->send6);
}

// A family is served when it can both receive and send.
void interface_open(guint32 ifindex, InterfaceSockets *sockets)
{
    // EADDRINUSE means receive4 is already a member on this interface, which serves as well as a
    // new join. Expects an entry with everything closed, since open descriptors would be
    // overwritten and lost.
    sockets->joined4 = join4(ifindex, true) || errno == EADDRINUSE;
    if (sockets->joined4)
        sockets->send4 = open_sender(AF_INET, ifindex);
    // Without a sender the family is not served, so the membership is given back and its packets
    // no longer arrive.
    if (sockets->send4 < 0 && sockets->joined4) {
        (void)join4(ifindex, false);
        sockets->joined4 = false;
    }
    sockets->receive6 = open_receive6(ifindex);
    if (sockets->receive6 >= 0)
        sockets->send6 = open_sender(AF_INET6, ifindex);
    if (sockets->send6 < 0)
        close_fd(&sockets->receive6);
    else
        sockets->receive6_source = watch(sockets->receive6);
    // One family is enough: with send4 at 7 and send6 at -1, the interface counts as served.
    sockets->failed = sockets->send4 < 0 && sockets->send6 < 0;
}

// Repeated calls are expected. An interface that is ready keeps its sockets and is announced
// again, while a new or failed one is closed and opened afresh, so each call retries a failure.
void link_usable(guint32 ifindex) noexcept
{
    InterfaceSockets &sockets = interfaces[ifindex];
    const bool was_ready = !sockets.failed && (sockets.send4 >= 0 || sockets.send6 >= 0);
    if (!was_ready) {
        interface_close(ifindex, &sockets);
        interface_open(ifindex, &sockets);
    }
    // The entry stays in the map, so that socket_interface_failed can tell a failed interface from
    // an unknown one.
    if (sockets.failed)
        return socket_events->gone(ifindex, true);
    socket_events->ready(ifindex);
}

void link_unusable(guint32 ifindex) noexcept
{
    auto it = interfaces.find(ifindex);
    if (it == interfaces.end())
        return;
    // Closed and erased before the event goes out, so a handler that asks about this interface
    // already finds it not ready. An unknown interface raises no event.
    interface_close(ifindex, &it->second);
    interfaces.erase(it);
    socket_events->gone(ifindex, false);
}

constexpr LinkEvents LINK_EVENTS = {link_usable, link_unusable};

} // namespace

namespace dnssd_mdns
{

// The checks run in order and the first that fails names the reason; the length check must come
// first, as the flags are read from bytes 2 and 3.
Admission packet_admission(std::string_view packet, uint16_t source_port, bool on_link, int ttl)
{
    if (packet.size() < HEADER_BYTES)
        return Admission::short_packet;
    // Network byte order: bytes 0x84 0x00 give 0x8400, which has the DNS response bit set. The
    // uint8_t casts keep a negative char from spreading its sign into the upper bits.
    const uint16_t flags = uint16_t(uint8_t(packet[2]) << 8 | uint8_t(packet[3]));
    if ((flags & FLAG_RESPONSE) == 0)
        return Admission::not_response;
    if (source_port != MDNS_PORT)
        return Admission::wrong_port;
    // Either proof is enough. An on-link source with TTL 64 passes, as does an unknown subnet with
    // TTL 255; an unknown subnet with TTL 254 is off_link, since a router lowers the value.
    if (!on_link && ttl != LINK_LOCAL_TTL)
        return Admission::off_link;
    return Admission::accepted;
}

gboolean sockets_start(const SocketEvents *events, GError **error)
{
    // Set before the links start, so that their callbacks find it in place.
    socket_events = events;
    // Must precede the links, as interface_open joins groups on receive4. If the links then fail
    // to start, receive4 stays open and a later call goes on from there.
    if (receive4 < 0 && !open_receive4(error))
        return FALSE;
    if (!links_started() && !links_start(&LINK_EVENTS, error))
        return FALSE;
    // Opens interfaces not yet in the map, without raising ready or gone for them; the caller can
    // ask socket_interfaces_ready. Entries already there, failed ones included, are left to
    // link_usable.
    for (guint32 ifindex : links_usable())
        if (interfaces.find(ifindex) == interfaces.end())
            interface_open(ifindex, &interfaces[ifindex]);
    return TRUE;
}

bool socket_interface_ready(guint32 ifindex)
{
    auto it = interfaces.find(ifindex);
    return it != interfaces.end() && !it->second.failed && (it->second.send4 >= 0 || it->second.send6 >= 0);
}

// False for an unknown interface too, so this is not the opposite of socket_interface_ready.
bool socket_interface_failed(guint32 ifindex)
{
    auto it = interfaces.find(ifindex);
    return it != interfaces.end() && it->second.failed;
}

// The indices come in ascending order, the order of the map.
std::vector<guint32> socket_interfaces_ready(void)
{
    std::vector<guint32> ready;
    for (const auto &[ifindex, sockets] : interfaces)
        if (socket_interface_ready(ifindex))
            ready.push_back(ifindex);
    return ready;
}

bool sockets_all_failed(void)
{
    // all_of is true for an empty range, so without the first test having no interfaces would
    // count as failure.
    return !interfaces.empty() &&
           std::all_of(interfaces.begin(), interfaces.end(), [](const auto &entry) { return entry.second.failed; });
}

void sockets_send(guint32 ifindex, std::string_view packet)
{
    auto it = interfaces.find(ifindex);
    if (it == interfaces.end())
        return;
    // The senders are connected, so no address is given. Each family is tried on its own: a failed
    // send on IPv4 does not hold back IPv6.
    for (int fd : {it->second.send4, it->second.send6})
        if (fd >= 0)
            (void)send(fd, packet.data(), packet.size(), MSG_DONTWAIT);
}

// sockets_send gives the same bytes to both families, so the smaller limit counts: 1472 and 1452
// would give 1452, if MESSAGE_MAX_BYTES is no lower. With neither family open, MESSAGE_MAX_BYTES
// is returned.
size_t socket_packet_limit(guint32 ifindex)
{
    auto it = interfaces.find(ifindex);
    const size_t mtu = link_mtu(ifindex);
    size_t limit = MESSAGE_MAX_BYTES;
    if (it != interfaces.end() && it->second.send4 >= 0)
        limit = std::min(limit, message_size_limit(mtu, false));
    if (it != interfaces.end() && it->second.send6 >= 0)
        limit = std::min(limit, message_size_limit(mtu, true));
    return limit;
}

} // namespace dnssd_mdns
