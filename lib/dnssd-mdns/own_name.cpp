#include "own_name.h"

#include "links.h"
#include "sockets.h"
#include "thread.h"

#include <glib-unix.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace
{

using namespace dnssd_mdns;

// A one-shot question of one name: it fits any packet.
constexpr size_t OWN_QUESTION_MAX_BYTES = 512;

struct Ask {
    int fd = -1; // connected to the own address's port 5353: the kernel passes on only what comes from there
    GSource *watch = nullptr;
    GSource *retry = nullptr;
    unsigned sent = 0;
    Message question;
    void (*answered)(const Name &host) noexcept = nullptr;
};

// By interface index. Never destroyed, as the library's thread may still run while the process exits.
auto &asks = *new std::map<guint32, Ask>;

void source_drop(GSource **source)
{
    if (*source == nullptr)
        return;
    g_source_destroy(*source);
    g_source_unref(*source);
    *source = nullptr;
}

// An IPv4 address before an IPv6 one, and a global IPv6 address before a link-local one: each is the responder's.
bool own_address(guint32 ifindex, LinkAddress *out)
{
    int best = -1;
    for (const LinkAddress &address : link_addresses(ifindex)) {
        const bool link_local =
            address.family == AF_INET6 && address.bytes[0] == 0xfe && (address.bytes[1] & 0xc0) == 0x80;
        const int rank = address.family == AF_INET ? 2 : link_local ? 0 : 1;
        if (rank > best) {
            best = rank;
            *out = address;
        }
    }
    return best >= 0;
}

int connected_socket(guint32 ifindex, const LinkAddress &address)
{
    const int fd = socket(address.family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_storage peer{};
    socklen_t size = 0;
    if (address.family == AF_INET) {
        auto *in = reinterpret_cast<sockaddr_in *>(&peer);
        in->sin_family = AF_INET;
        in->sin_port = htons(MDNS_PORT);
        memcpy(&in->sin_addr, address.bytes, 4);
        size = sizeof *in;
    } else {
        auto *in6 = reinterpret_cast<sockaddr_in6 *>(&peer);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(MDNS_PORT);
        memcpy(&in6->sin6_addr, address.bytes, 16);
        in6->sin6_scope_id = IN6_IS_ADDR_LINKLOCAL(&in6->sin6_addr) ? ifindex : 0;
        size = sizeof *in6;
    }
    if (connect(fd, reinterpret_cast<const sockaddr *>(&peer), size) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void question_send(Ask *ask)
{
    std::string packet;
    ask->sent++;
    if (message_build(ask->question, OWN_QUESTION_MAX_BYTES, &packet))
        (void)send(ask->fd, packet.data(), packet.size(), MSG_NOSIGNAL); // a lost one is asked again
}

// The host the answer's PTR for the question names; nullptr when the packet is no answer to it.
const Name *answered_host(const Message &answer, const Message &question)
{
    if ((answer.flags & FLAG_RESPONSE) == 0 || answer.id != question.id)
        return nullptr;
    for (const Record &record : answer.answers)
        if (record.type == RecordType::ptr && record.ttl != 0 && name_equal(record.name, question.questions[0].name))
            return &record.target;
    return nullptr;
}

gboolean answer_cb(gint fd, GIOCondition, gpointer data) noexcept
{
    const guint32 ifindex = GPOINTER_TO_UINT(data);
    std::array<char, MESSAGE_MAX_BYTES + 1> packet;
    const ssize_t got = recv(fd, packet.data(), packet.size(), 0);
    if (got < 0) {
        if (errno == EAGAIN || errno == EINTR)
            return G_SOURCE_CONTINUE;
        own_name_drop(ifindex); // ECONNREFUSED: no responder listens on the device; destroys this source
        return G_SOURCE_REMOVE;
    }
    auto it = asks.find(ifindex);
    if (it == asks.end())
        return G_SOURCE_REMOVE;
    const Ask &ask = it->second;
    Message answer;
    if (!message_parse(std::string_view(packet.data(), size_t(got)), &answer, nullptr))
        return G_SOURCE_CONTINUE;
    const Name *host = answered_host(answer, ask.question);
    if (host == nullptr)
        return G_SOURCE_CONTINUE;
    const Name named = *host;
    auto *const answered = ask.answered;
    own_name_drop(ifindex); // destroys this source
    answered(named);
    return G_SOURCE_REMOVE;
}

gboolean retry_cb(gpointer data) noexcept
{
    const guint32 ifindex = GPOINTER_TO_UINT(data);
    auto it = asks.find(ifindex);
    if (it == asks.end())
        return G_SOURCE_REMOVE;
    Ask &ask = it->second;
    if (ask.sent >= OWN_NAME_TRIES) {
        own_name_drop(ifindex); // no responder answered; destroys this timer
        return G_SOURCE_REMOVE;
    }
    question_send(&ask);
    return G_SOURCE_CONTINUE;
}

} // namespace

namespace dnssd_mdns
{

void own_name_ask(guint32 ifindex, void (*answered)(const Name &host) noexcept)
{
    LinkAddress address;
    if (asks.count(ifindex) != 0 || !own_address(ifindex, &address))
        return;
    Message question;
    question.id = uint16_t(g_random_int());
    question.questions.push_back({});
    if (!own_name_reverse(address.family, address.bytes, &question.questions[0].name))
        return;
    question.questions[0].type = uint16_t(RecordType::ptr);
    const int fd = connected_socket(ifindex, address);
    if (fd < 0)
        return;
    Ask &ask = asks[ifindex];
    ask.fd = fd;
    ask.question = std::move(question);
    ask.answered = answered;
    ask.watch = g_unix_fd_source_new(fd, G_IO_IN);
    g_source_set_callback(ask.watch, G_SOURCE_FUNC(answer_cb), GUINT_TO_POINTER(ifindex), nullptr);
    g_source_attach(ask.watch, dnssd_core::library_context());
    ask.retry = g_timeout_source_new(OWN_NAME_RETRY_MSEC);
    g_source_set_callback(ask.retry, retry_cb, GUINT_TO_POINTER(ifindex), nullptr);
    g_source_attach(ask.retry, dnssd_core::library_context());
    question_send(&ask);
    dnssd_core::library_thread_wake_due();
}

void own_name_drop(guint32 ifindex)
{
    auto it = asks.find(ifindex);
    if (it == asks.end())
        return;
    source_drop(&it->second.watch);
    source_drop(&it->second.retry);
    close(it->second.fd);
    asks.erase(it);
}

gboolean own_name_reverse(int family, const uint8_t *bytes, Name *out)
{
    static constexpr char HEX[] = "0123456789abcdef";
    std::vector<std::string> labels;
    if (family == AF_INET) {
        for (int i = 3; i >= 0; i--)
            labels.push_back(std::to_string(bytes[i]));
        labels.insert(labels.end(), {"in-addr", "arpa"});
    } else if (family == AF_INET6) {
        for (int i = 15; i >= 0; i--) {
            labels.push_back(std::string(1, HEX[bytes[i] & 0x0f]));
            labels.push_back(std::string(1, HEX[bytes[i] >> 4]));
        }
        labels.insert(labels.end(), {"ip6", "arpa"});
    } else {
        return FALSE;
    }
    return name_from_labels(std::vector<std::string_view>(labels.begin(), labels.end()), out);
}

} // namespace dnssd_mdns
