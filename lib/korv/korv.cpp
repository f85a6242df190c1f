// Network devices from rtnetlink: one RTM_GETLINK dump of the process's own network namespace, so the result does
// not depend on how /sys is mounted; only the wireless test reads /sys (see korv.h).
#include "korv.h"
#include "korv_internal.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include <linux/if_arp.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

// Holds plain values copied out of a Link, so a device stays usable after the netlink buffers are
// gone and g_free alone releases it.
struct KorvDevice {
    uint32_t ifindex;
    int type;
};

namespace
{

int init_count = 0; // korv_init calls not yet ended by korv_deinit

constexpr size_t DUMP_BUFFER_BYTES = 32768; // the kernel sends at most one page (or 8 KiB) per datagram

// What one RTM_NEWLINK message says about an interface. kind stays empty when the message carries
// no IFLA_INFO_KIND, and the type mapping reads that as a physical device.
struct Link {
    uint32_t ifindex;
    unsigned flags;
    unsigned short arphrd;
    std::string name;
    std::string kind;
};

// Closes the socket on every return path of dump_links. Copying is deleted because two owners
// would close the same descriptor twice.
class Fd
{
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

std::string attribute_string(const rtattr *attr)
{
    const auto *data = static_cast<const char *>(RTA_DATA(attr));
    // The payload length bounds the search for the terminator: "eth0" sent with its zero byte has
    // a payload of 5 and gives 4 characters, and an unterminated value ends with the payload.
    return std::string(data, strnlen(data, RTA_PAYLOAD(attr)));
}

std::string link_kind(const rtattr *linkinfo)
{
    int len = RTA_PAYLOAD(linkinfo);
    // IFLA_LINKINFO is a nest: its payload is itself a run of attributes. RTA_NEXT lowers len by
    // each aligned attribute, and RTA_OK ends the loop once no whole one remains.
    for (auto *attr = static_cast<const rtattr *>(RTA_DATA(linkinfo)); RTA_OK(attr, len); attr = RTA_NEXT(attr, len))
        if (attr->rta_type == IFLA_INFO_KIND)
            return attribute_string(attr);
    return {};
}

Link parse_link(const nlmsghdr *message)
{
    const auto *info = static_cast<const ifinfomsg *>(NLMSG_DATA(message));
    Link link{static_cast<uint32_t>(info->ifi_index), info->ifi_flags, info->ifi_type, {}, {}};
    // Counts only the bytes behind the ifinfomsg. Attributes may come in any order, and a link
    // without one of the two wanted keeps an empty string for it.
    int len = IFLA_PAYLOAD(message);
    for (auto *attr = IFLA_RTA(info); RTA_OK(attr, len); attr = RTA_NEXT(attr, len)) {
        if (attr->rta_type == IFLA_IFNAME)
            link.name = attribute_string(attr);
        else if (attr->rta_type == IFLA_LINKINFO)
            link.kind = link_kind(attr);
    }
    return link;
}

// NLMSG_OK, comparing the header's unsigned length with the remainder only once the remainder is known not to be
// negative (NLMSG_NEXT takes it below zero past an unpadded last message).
bool message_fits(const nlmsghdr *message, int len)
{
    // The test of len comes first because nlmsg_len may be read only when a whole header is there.
    // A last message of 18 bytes is stepped over as 20, leaving len at -2, which as an unsigned
    // value would pass for a huge remainder.
    return len >= static_cast<int>(sizeof(nlmsghdr)) && message->nlmsg_len >= sizeof(nlmsghdr) &&
           message->nlmsg_len <= static_cast<unsigned>(len);
}

// Reads the answer to one dump request; 0, or a negative errno value.
int receive_dump(int fd, uint32_t seq, std::vector<Link> *links)
{
    std::vector<char> buffer(DUMP_BUFFER_BYTES);
    // A dump can span several datagrams, so running out of messages in one only leads to the next
    // recv. The loop ends at NLMSG_DONE, an error message or a failed read.
    for (;;) {
        const ssize_t got = recv(fd, buffer.data(), buffer.size(), 0);
        if (got < 0 && errno == EINTR)
            continue;
        // A read of 0 bytes sets no errno, hence the fixed -EIO.
        if (got <= 0)
            return got < 0 ? -errno : -EIO;
        int len = static_cast<int>(got);
        for (auto *message = reinterpret_cast<const nlmsghdr *>(buffer.data()); message_fits(message, len);
             message = NLMSG_NEXT(message, len)) {
            if (message->nlmsg_seq != seq)
                continue;
            if (message->nlmsg_type == NLMSG_DONE)
                return 0;
            if (message->nlmsg_type == NLMSG_ERROR) {
                const auto *error = static_cast<const nlmsgerr *>(NLMSG_DATA(message));
                // The kernel already sends a negative errno here. Zero is a plain acknowledgement,
                // which does not complete a dump, so it must not be returned as success.
                return error->error != 0 ? error->error : -EIO;
            }
            // parse_link reads the ifinfomsg unchecked, so the message must hold at least its 16
            // bytes after the 16-byte header.
            if (message->nlmsg_type == RTM_NEWLINK && message->nlmsg_len >= NLMSG_LENGTH(sizeof(ifinfomsg)))
                links->push_back(parse_link(message));
        }
    }
}

int dump_links(std::vector<Link> *links)
{
    Fd fd(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (fd.get() < 0)
        return -errno;
    constexpr uint32_t seq = 1;
    struct {
        nlmsghdr header;
        ifinfomsg info;
    } request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(ifinfomsg));
    request.header.nlmsg_type = RTM_GETLINK;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = seq;
    request.info.ifi_family = AF_UNSPEC;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    // The zeroed nl_pid addresses the kernel. On failure the return value is taken from errno
    // before the destructor of fd calls close, which could change it.
    if (sendto(fd.get(), &request, request.header.nlmsg_len, 0, reinterpret_cast<const sockaddr *>(&kernel),
               sizeof kernel) < 0)
        return -errno;
    return receive_dump(fd.get(), seq, links);
}

// /sys/class/net is per network namespace only where it was mounted for it; the ifindex check keeps a device of
// another namespace with the same name from counting.
bool is_wireless(const Link &link)
{
    // The name becomes a path component, so one that would lead to a different directory is turned
    // away first.
    if (link.name.empty() || link.name == "." || link.name == ".." || link.name.find('/') != std::string::npos)
        return false;
    const std::string dir = "/sys/class/net/" + link.name;
    if (!g_file_test((dir + "/wireless").c_str(), G_FILE_TEST_IS_DIR) &&
        !g_file_test((dir + "/phy80211").c_str(), G_FILE_TEST_EXISTS))
        return false;
    g_autofree char *contents = nullptr;
    if (!g_file_get_contents((dir + "/ifindex").c_str(), &contents, nullptr, nullptr))
        return false;
    // Parsing stops at the newline, so "3\n" gives 3. Text without digits gives 0, which is no
    // interface's index.
    return g_ascii_strtoull(contents, nullptr, 10) == link.ifindex;
}

int ethernet_kind_type(std::string_view kind, bool wireless)
{
    struct KindType {
        std::string_view kind;
        int type;
    };
    static constexpr KindType KINDS[] = {
        {"veth", KORV_DEVICE_TYPE_ETHERNET},    {"bridge", KORV_DEVICE_TYPE_BRIDGE},
        {"bond", KORV_DEVICE_TYPE_BOND},        {"team", KORV_DEVICE_TYPE_BOND},
        {"vlan", KORV_DEVICE_TYPE_VLAN},        {"dummy", KORV_DEVICE_TYPE_DUMMY},
        {"macvlan", KORV_DEVICE_TYPE_MACVLAN},  {"macvtap", KORV_DEVICE_TYPE_MACVLAN},
        {"ipvlan", KORV_DEVICE_TYPE_MACVLAN},   {"ipvtap", KORV_DEVICE_TYPE_MACVLAN},
        {"tun", KORV_DEVICE_TYPE_TUNNEL},       {"vxlan", KORV_DEVICE_TYPE_TUNNEL},
        {"geneve", KORV_DEVICE_TYPE_TUNNEL},    {"gretap", KORV_DEVICE_TYPE_TUNNEL},
        {"ip6gretap", KORV_DEVICE_TYPE_TUNNEL}, {"erspan", KORV_DEVICE_TYPE_TUNNEL},
        {"ip6erspan", KORV_DEVICE_TYPE_TUNNEL},
    };
    // wireless counts only here; a device with a kind is typed by the table alone, and a kind
    // missing from it, such as "ifb", is UNKNOWN.
    if (kind.empty())
        return wireless ? KORV_DEVICE_TYPE_WIRELESS : KORV_DEVICE_TYPE_ETHERNET;
    for (const KindType &entry : KINDS)
        if (entry.kind == kind)
            return entry.type;
    return KORV_DEVICE_TYPE_UNKNOWN;
}

bool is_active(const Link &link)
{
    return (link.flags & IFF_UP) != 0 && (link.flags & IFF_RUNNING) != 0;
}

} // namespace

// The link type decides first, and kind and wireless matter only for ARPHRD_ETHER. A tun device
// arrives as ARPHRD_NONE, while a tap device is Ethernet-framed with kind "tun"; both end as
// TUNNEL.
int korv_type_from_link(unsigned short arphrd, std::string_view kind, bool wireless)
{
    switch (arphrd) {
    case ARPHRD_LOOPBACK:
        return KORV_DEVICE_TYPE_LOOPBACK;
    case ARPHRD_ETHER:
        return ethernet_kind_type(kind, wireless);
    case ARPHRD_PPP:
        return KORV_DEVICE_TYPE_PPP;
    case ARPHRD_CAN:
        return KORV_DEVICE_TYPE_CAN;
    case ARPHRD_TUNNEL:
    case ARPHRD_TUNNEL6:
    case ARPHRD_SIT:
    case ARPHRD_IPGRE:
    case ARPHRD_IP6GRE:
    case ARPHRD_NONE: // tun and wireguard
        return KORV_DEVICE_TYPE_TUNNEL;
    default:
        return KORV_DEVICE_TYPE_UNKNOWN;
    }
}

int korv_init(void)
{
    // Nothing is opened here: the count only gates the other calls, and each device query uses a
    // socket of its own.
    init_count++;
    return 0;
}

int korv_get_hostname(char **hostname)
{
    if (init_count == 0)
        return -EPERM;
    if (hostname == nullptr)
        return -EINVAL;
    // The call is told of one byte less than the zeroed buffer has, so the text stays terminated
    // even if all of that is filled.
    char buffer[HOST_NAME_MAX + 1] = {};
    if (gethostname(buffer, sizeof buffer - 1) != 0)
        return -errno;
    // "cam.lan" is cut to "cam". Without a dot, find gives npos and substr keeps the whole name.
    const std::string_view name(buffer);
    *hostname = g_strndup(name.data(), name.substr(0, name.find('.')).size());
    return 0;
}

int korv_get_active_devices(KorvDevice ***devices)
{
    if (init_count == 0)
        return -EPERM;
    if (devices == nullptr)
        return -EINVAL;
    std::vector<Link> links;
    if (const int status = dump_links(&links); status != 0)
        return status;
    // Inactive links go before the loop below, which spares them the /sys lookups.
    std::erase_if(links, [](const Link &link) { return !is_active(link); });
    std::sort(links.begin(), links.end(), [](const Link &a, const Link &b) { return a.ifindex < b.ifindex; });
    // The extra zeroed slot is the terminator that korv_device_array_free looks for. With no
    // active link the caller still gets an array, holding just that NULL.
    KorvDevice **array = g_new0(KorvDevice *, links.size() + 1);
    for (size_t i = 0; i < links.size(); i++) {
        const Link &link = links[i];
        // The order of the tests keeps /sys unread unless the link is Ethernet-framed and has no
        // kind.
        const bool wireless = link.arphrd == ARPHRD_ETHER && link.kind.empty() && is_wireless(link);
        array[i] = g_new(KorvDevice, 1);
        *array[i] = {link.ifindex, korv_type_from_link(link.arphrd, link.kind, wireless)};
    }
    *devices = array;
    return 0;
}

int korv_device_get_type(const KorvDevice *device, int *type)
{
    if (init_count == 0)
        return -EPERM;
    if (device == nullptr || type == nullptr)
        return -EINVAL;
    *type = device->type;
    return 0;
}

int korv_device_get_ifindex(const KorvDevice *device, uint32_t *ifindex)
{
    if (init_count == 0)
        return -EPERM;
    if (device == nullptr || ifindex == nullptr)
        return -EINVAL;
    *ifindex = device->ifindex;
    return 0;
}

int korv_device_array_free(KorvDevice **devices)
{
    if (devices == nullptr)
        return 0;
    // Stops at the first NULL, so an entry cleared by the caller would leave those after it
    // unfreed.
    for (KorvDevice **device = devices; *device != nullptr; device++)
        g_free(*device);
    g_free(devices);
    return 0;
}

int korv_deinit(void)
{
    // Refusing a surplus call keeps the count from reaching -1, which the init_count == 0 tests
    // elsewhere would take for initialised.
    if (init_count == 0)
        return -EPERM;
    init_count--;
    return 0;
}
