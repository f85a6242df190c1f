// The interfaces and their addresses as rtnetlink reports them. rtnetlink is read by hand: its messages are a few
// fixed headers and attributes, which the kernel's own macros (NLMSG_*, RTA_*) walk with their bounds checked, and no
// library among the project's dependencies reads them.
#include "links.h"

#include "thread.h"

#include <gio/gio.h>
#include <glib-unix.h>

#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <utility>

namespace
{

using namespace dnssd_mdns;

// One read of rtnetlink: a dump of a few hundred interfaces or addresses comes in messages of a page or more each.
constexpr size_t NETLINK_READ_BYTES = 32768;

struct Prefix {
    LinkAddress address;
    unsigned length = 0;
};
struct Link {
    unsigned flags = 0; // IFF_*
    size_t mtu = 0;
    std::vector<Prefix> addresses;
};

const LinkEvents *link_events = nullptr;
int netlink_fd = -1;
GSource *netlink_source = nullptr;
// Never destroyed, as the library's thread may still run while the process exits.
auto &links = *new std::map<guint32, Link>; // by interface index

bool flags_usable(unsigned flags)
{
    return (flags & IFF_UP) && (flags & IFF_RUNNING) && (flags & IFF_MULTICAST) && !(flags & IFF_LOOPBACK);
}

bool prefix_contains(const Prefix &prefix, const LinkAddress &address)
{
    if (prefix.address.family != address.family)
        return false;
    const unsigned bits = std::min(prefix.length, address.family == AF_INET ? 32u : 128u);
    const unsigned whole = bits / 8, rest = bits % 8;
    if (memcmp(prefix.address.bytes, address.bytes, whole) != 0)
        return false;
    if (rest == 0)
        return true;
    const uint8_t mask = uint8_t(0xff << (8 - rest));
    return (prefix.address.bytes[whole] & mask) == (address.bytes[whole] & mask);
}

// Tells the hooks what changed for one interface; `before` is whether it was usable.
void link_changed(guint32 ifindex, bool before, size_t mtu_before)
{
    auto it = links.find(ifindex);
    const bool after = it != links.end() && flags_usable(it->second.flags);
    if (after && (!before || it->second.mtu != mtu_before))
        link_events->usable(ifindex);
    else if (before && !after)
        link_events->unusable(ifindex);
}

void read_link(const nlmsghdr *header)
{
    if (header->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg)))
        return;
    const auto *info = static_cast<const ifinfomsg *>(NLMSG_DATA(header));
    if (info->ifi_index <= 0)
        return;
    const guint32 ifindex = guint32(info->ifi_index);
    auto it = links.find(ifindex);
    const bool before = it != links.end() && flags_usable(it->second.flags);
    const size_t mtu_before = it != links.end() ? it->second.mtu : 0;
    if (header->nlmsg_type == RTM_DELLINK) {
        links.erase(ifindex);
    } else {
        Link &link = links[ifindex];
        link.flags = info->ifi_flags;
        int left = int(header->nlmsg_len - NLMSG_LENGTH(sizeof(ifinfomsg)));
        for (const rtattr *attr = IFLA_RTA(info); RTA_OK(attr, left); attr = RTA_NEXT(attr, left))
            if (attr->rta_type == IFLA_MTU && RTA_PAYLOAD(attr) >= sizeof(uint32_t)) {
                uint32_t mtu = 0;
                memcpy(&mtu, RTA_DATA(attr), sizeof mtu);
                link.mtu = mtu;
            }
    }
    if (link_events != nullptr)
        link_changed(ifindex, before, mtu_before);
}

void read_address(const nlmsghdr *header)
{
    if (header->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg)))
        return;
    const auto *info = static_cast<const ifaddrmsg *>(NLMSG_DATA(header));
    if (info->ifa_family != AF_INET && info->ifa_family != AF_INET6)
        return;
    Prefix prefix;
    prefix.address.family = info->ifa_family;
    prefix.length = info->ifa_prefixlen;
    const size_t size = info->ifa_family == AF_INET ? 4 : 16;
    bool found = false;
    int left = int(header->nlmsg_len - NLMSG_LENGTH(sizeof(ifaddrmsg)));
    // IFA_LOCAL is the interface's own address where it differs from IFA_ADDRESS (the peer's, on point-to-point).
    for (const rtattr *attr = IFA_RTA(info); RTA_OK(attr, left); attr = RTA_NEXT(attr, left))
        if ((attr->rta_type == IFA_LOCAL || (attr->rta_type == IFA_ADDRESS && !found)) && RTA_PAYLOAD(attr) >= size) {
            memcpy(prefix.address.bytes, RTA_DATA(attr), size);
            found = true;
        }
    auto it = links.find(info->ifa_index);
    if (!found || it == links.end())
        return;
    std::vector<Prefix> &addresses = it->second.addresses;
    addresses.erase(std::remove_if(addresses.begin(), addresses.end(),
                                   [&](const Prefix &known) {
                                       return known.address.family == prefix.address.family &&
                                              memcmp(known.address.bytes, prefix.address.bytes, size) == 0;
                                   }),
                    addresses.end());
    if (header->nlmsg_type == RTM_NEWADDR)
        addresses.push_back(prefix);
}

// Returns whether the buffer held the end of a dump (NLMSG_DONE or an error).
bool read_messages(const char *buffer, ssize_t length)
{
    bool done = false;
    int left = int(length);
    for (auto *header = reinterpret_cast<const nlmsghdr *>(buffer); NLMSG_OK(header, left);
         header = NLMSG_NEXT(header, left)) {
        switch (header->nlmsg_type) {
        case RTM_NEWLINK:
        case RTM_DELLINK:
            read_link(header);
            break;
        case RTM_NEWADDR:
        case RTM_DELADDR:
            read_address(header);
            break;
        case NLMSG_DONE:
        case NLMSG_ERROR:
            done = true;
            break;
        default:
            break;
        }
    }
    return done;
}

gboolean dump(int type, GError **error);

// Events were lost (the socket's buffer overflowed): everything is read again, and the hooks hear what differs.
void links_resync(void)
{
    std::map<guint32, Link> before = std::move(links);
    links.clear();
    const LinkEvents *events = std::exchange(link_events, nullptr); // no hook while the dumps run
    if (!dump(RTM_GETLINK, nullptr) || !dump(RTM_GETADDR, nullptr))
        links = before; // kept as it was; the next event of each interface corrects it
    link_events = events;
    std::vector<guint32> seen;
    for (const auto &[ifindex, link] : before)
        seen.push_back(ifindex);
    for (const auto &[ifindex, link] : links)
        seen.push_back(ifindex);
    std::sort(seen.begin(), seen.end());
    seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
    for (guint32 ifindex : seen) {
        auto it = before.find(ifindex);
        const bool usable = it != before.end() && flags_usable(it->second.flags);
        link_changed(ifindex, usable, it != before.end() ? it->second.mtu : 0);
    }
}

gboolean netlink_readable_cb(gint fd, GIOCondition, gpointer) noexcept
{
    static char buffer[NETLINK_READ_BYTES];
    for (;;) {
        const ssize_t got = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got < 0 && errno == ENOBUFS) {
            links_resync();
            continue;
        }
        if (got <= 0)
            return G_SOURCE_CONTINUE;
        read_messages(buffer, got);
    }
}

// Reads one dump of `type` to its end on a blocking socket of its own, so that no event is mistaken for its end.
gboolean dump(int type, GError **error)
{
    const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) {
        g_set_error(error, G_IO_ERROR, g_io_error_from_errno(errno), "rtnetlink: %s", g_strerror(errno));
        return FALSE;
    }
    struct {
        nlmsghdr header;
        rtgenmsg body;
    } request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtgenmsg));
    request.header.nlmsg_type = uint16_t(type);
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = 1;
    request.body.rtgen_family = AF_UNSPEC;
    gboolean ok = send(fd, &request, request.header.nlmsg_len, 0) >= 0;
    static char buffer[NETLINK_READ_BYTES];
    while (ok) {
        const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            ok = FALSE;
            break;
        }
        if (read_messages(buffer, got))
            break;
    }
    if (!ok)
        g_set_error(error, G_IO_ERROR, g_io_error_from_errno(errno), "rtnetlink dump: %s", g_strerror(errno));
    close(fd);
    return ok;
}

} // namespace

namespace dnssd_mdns
{

gboolean links_start(const LinkEvents *events, GError **error)
{
    g_assert(netlink_fd < 0);
    const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) < 0) {
        g_set_error(error, G_IO_ERROR, g_io_error_from_errno(errno), "rtnetlink: %s", g_strerror(errno));
        if (fd >= 0)
            close(fd);
        return FALSE;
    }
    // Subscribed before the dumps, so that nothing between them and the first event is missed; events already
    // queued repeat what a dump says.
    if (!dump(RTM_GETLINK, error) || !dump(RTM_GETADDR, error)) {
        close(fd);
        links.clear();
        return FALSE;
    }
    netlink_fd = fd;
    link_events = events;
    netlink_source = g_unix_fd_source_new(fd, G_IO_IN);
    g_source_set_callback(netlink_source, G_SOURCE_FUNC(netlink_readable_cb), nullptr, nullptr);
    g_source_attach(netlink_source, dnssd_core::library_context());
    return TRUE;
}

bool links_started(void)
{
    return netlink_fd >= 0;
}

std::vector<guint32> links_usable(void)
{
    std::vector<guint32> usable;
    for (const auto &[ifindex, link] : links)
        if (flags_usable(link.flags))
            usable.push_back(ifindex);
    return usable;
}

bool link_is_usable(guint32 ifindex)
{
    auto it = links.find(ifindex);
    return it != links.end() && flags_usable(it->second.flags);
}

size_t link_mtu(guint32 ifindex)
{
    auto it = links.find(ifindex);
    return it == links.end() ? 0 : it->second.mtu;
}

std::vector<LinkAddress> link_addresses(guint32 ifindex)
{
    std::vector<LinkAddress> addresses;
    auto it = links.find(ifindex);
    if (it != links.end())
        for (const Prefix &prefix : it->second.addresses)
            addresses.push_back(prefix.address);
    return addresses;
}

bool link_has_address(guint32 ifindex, const LinkAddress &address)
{
    auto it = links.find(ifindex);
    if (it == links.end())
        return false;
    const size_t size = address.family == AF_INET ? 4 : 16;
    return std::any_of(it->second.addresses.begin(), it->second.addresses.end(), [&](const Prefix &prefix) {
        return prefix.address.family == address.family && memcmp(prefix.address.bytes, address.bytes, size) == 0;
    });
}

bool link_is_on_link(guint32 ifindex, const LinkAddress &address)
{
    if (address.family == AF_INET6 && address.bytes[0] == 0xfe && (address.bytes[1] & 0xc0) == 0x80)
        return true;
    auto it = links.find(ifindex);
    if (it == links.end())
        return false;
    return std::any_of(it->second.addresses.begin(), it->second.addresses.end(),
                       [&](const Prefix &prefix) { return prefix_contains(prefix, address); });
}

} // namespace dnssd_mdns
