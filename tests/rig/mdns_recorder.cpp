/*
 * Joins the multicast DNS group from within another network namespace and keeps each datagram it
 * receives. open() has the socket made by socket_in_netns(), then sets it up for port 5353 and the
 * group on one interface. No thread reads in the background: packets wait in the kernel's socket
 * buffer until heard() moves them into heard_. send() uses the same descriptor, and fd_ at -1
 * marks the recorder as closed.
 */
#include "mdns_recorder.h"

#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
constexpr uint16_t MDNS_PORT = 5353;
constexpr char MDNS_GROUP4[] = "224.0.0.251";
// Larger than any multicast DNS packet (9000 bytes at most), so that one over the limit is heard whole.
constexpr size_t RECEIVE_BYTES = 65536;

std::string errno_text(const char *what)
{
    return std::string(what) + ": " + strerror(errno);
}

// The socket, made in the namespace `netns` with the calling thread's own restored after: a socket stays in the
// namespace it was made in.
int socket_in_netns(std::string_view netns, std::string *why)
{
    // setns moves only the calling thread, hence thread-self; this descriptor must be taken before
    // the move, as it is the way back.
    const int own = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int target = ::open(("/run/netns/" + std::string(netns)).c_str(), O_RDONLY | O_CLOEXEC);
    int fd = -1;
    if (own < 0 || target < 0)
        *why = errno_text("cannot open the network namespaces");
    else if (setns(target, CLONE_NEWNET) != 0)
        *why = errno_text("setns");
    else {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0)
            *why = errno_text("socket");
        // Runs also when socket() failed. g_error aborts, since the thread would otherwise carry
        // on in the rig's namespace.
        if (setns(own, CLONE_NEWNET) != 0)
            g_error("cannot return to the test's own network namespace: %s", strerror(errno));
    }
    if (own >= 0)
        close(own);
    if (target >= 0)
        close(target);
    return fd;
}
} // namespace

MdnsRecorder::~MdnsRecorder()
{
    close();
}

void MdnsRecorder::close()
{
    // The reset to -1 makes a repeated call, such as the destructor's after an explicit close(),
    // do nothing.
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

bool MdnsRecorder::open(std::string_view netns, unsigned ifindex, std::string *why)
{
    // Opening twice without close() between aborts. Reopening after close() adds to the packets
    // already in heard_.
    g_assert(fd_ < 0);
    fd_ = socket_in_netns(netns, why);
    if (fd_ < 0)
        return false;
    const int on = 1;
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(MDNS_PORT);
    ip_mreqn group{};
    inet_pton(AF_INET, MDNS_GROUP4, &group.imr_multiaddr);
    group.imr_ifindex = int(ifindex);
    const int ttl = 255;
    // With looping off, packets from send() are not delivered back to this host, so they don't
    // show up in heard().
    const int loop = 0;
    // Both reuse options must precede bind, or the port held by avahi-daemon would refuse it. The
    // chain stops at the first failure, and errno is read before close() can change it.
    if (setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0 ||
        bind(fd_, reinterpret_cast<sockaddr *>(&any), sizeof any) != 0 ||
        setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) != 0 ||
        setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &group, sizeof group) != 0 ||
        setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0 ||
        setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0 ||
        setsockopt(fd_, IPPROTO_IP, IP_RECVTTL, &on, sizeof on) != 0) {
        *why = errno_text("cannot set up the recorder's socket");
        close();
        return false;
    }
    return true;
}

const std::vector<HeardPacket> &MdnsRecorder::heard()
{
    std::string buffer(RECEIVE_BYTES, '\0');
    for (;;) {
        sockaddr_in from{};
        iovec iov{buffer.data(), buffer.size()};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
        msghdr msg{};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof from;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        // The socket is non-blocking, so an empty queue gives -1 and ends the loop, as does any
        // other error. After close() the earlier packets are still returned.
        const ssize_t got = fd_ < 0 ? -1 : recvmsg(fd_, &msg, 0);
        if (got < 0)
            return heard_; // nothing more waiting
        HeardPacket packet;
        char text[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
        packet.source = text;
        packet.source_port = ntohs(from.sin_port);
        for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c))
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL)
                memcpy(&packet.ip_ttl, CMSG_DATA(c), sizeof packet.ip_ttl);
        packet.bytes.assign(buffer.data(), size_t(got));
        heard_.push_back(std::move(packet));
    }
}

bool MdnsRecorder::send(std::string_view packet, std::string *why)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(MDNS_PORT);
    inet_pton(AF_INET, MDNS_GROUP4, &to.sin_addr);
    if (sendto(fd_, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to) < 0) {
        *why = errno_text("sendto");
        return false;
    }
    return true;
}
