// A caller of the DNS-SD API as the discovery daemon's engine is one, run inside the rig's device: it browses the
// types it is given on every interface, resolves each instance it hears of and asks for its host's addresses, ending
// each address query at its first reply without MoreComing. It polls the refs' descriptors itself and never
// iterates a GLib main context. Once `--expect` services are complete, or after 10 s, it prints one line per
// service, sorted, and exits (0 when all were found):
//
//     IFINDEX INSTANCE|TYPE|DOMAIN|FULL NAME|HOST|PORT|TXT ITEMS;...|ADDRESSES,...
//
// With `--addresses HOST...` it only asks for each host's addresses, one host after the other, as the engine does
// for a host it has resolved before, and prints "HOST|ADDRESSES,..." for each, of its first reply without
// MoreComing; "HOST/4" asks for IPv4 alone.
//
// With `--addresses --elapsed HOST...` each line ends in "|MSEC", the milliseconds from the query's start call to
// that reply.
//
// With `--watch TYPE` it browses the type, resolves each instance and asks for the addresses of each host resolved,
// and prints "watching" once the browse has started, then every reply as it comes, "MSEC browse add|remove IFINDEX
// INSTANCE", "MSEC resolve IFINDEX INSTANCE|HOST|PORT|TXT ITEMS" and "MSEC address add|remove IFINDEX HOST ADDRESS"
// (MSEC on the monotonic clock), until its standard input ends.
//
// With `--follow TYPE` it browses the type and prints each reply as it comes, "add IFINDEX INSTANCE" or "remove
// IFINDEX INSTANCE", until its standard input ends; "error CODE" when the browse cannot start, or fails.
//
// With `--linger` first, it keeps every ref it made live (a finished one reports no more), then prints "done" and
// keeps its sockets open until its standard input ends; with
// `--responder` after it, it first waits up to 10 s for the device's responder's host name and prints
// "responder NAME" ("responder" alone when none was heard).
#include <dns_sd.h>
#include <dnssd_responder.h>

#include <glib.h>

#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace
{

constexpr gint64 RUN_LIMIT_MSEC = 10000;

struct Request {
    DNSServiceRef ref = nullptr;
    bool done = false;
    std::string service; // resolve and addresses: what is known so far
    std::set<std::string> addresses;
};

std::vector<std::unique_ptr<Request>> requests;
bool keep_refs = false; // --linger
bool elapsed = false;   // --elapsed
gint64 started_usec = 0;
std::vector<std::string> complete;
int failures = 0;

Request *request_new(void)
{
    requests.push_back(std::make_unique<Request>());
    return requests.back().get();
}

std::string txt_items(uint16_t length, const unsigned char *txt)
{
    std::string items;
    for (size_t at = 0; at < length;) {
        const size_t size = txt[at];
        if (!items.empty())
            items.push_back(';');
        items.append(reinterpret_cast<const char *>(txt) + at + 1, std::min<size_t>(size, length - at - 1));
        at += 1 + size;
    }
    return items;
}

void address_cb(DNSServiceRef, DNSServiceFlags flags, uint32_t, DNSServiceErrorType error, const char *,
                const sockaddr *address, uint32_t, void *context)
{
    auto *request = static_cast<Request *>(context);
    if (request->done)
        return; // a kept ref that reports again
    if (error != kDNSServiceErr_NoError) {
        failures++;
        request->done = true;
        return;
    }
    char text[INET6_ADDRSTRLEN] = "";
    if (address->sa_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(address)->sin_addr, text, sizeof text);
    else
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(address)->sin6_addr, text, sizeof text);
    if (flags & kDNSServiceFlagsAdd)
        request->addresses.insert(text);
    if (flags & kDNSServiceFlagsMoreComing)
        return;
    std::string joined;
    for (const std::string &one : request->addresses)
        joined += (joined.empty() ? "" : ",") + one;
    std::string line = request->service + "|" + joined;
    if (elapsed)
        line += "|" + std::to_string((g_get_monotonic_time() - started_usec) / 1000);
    complete.push_back(line);
    request->done = true;
}

void resolve_cb(DNSServiceRef, DNSServiceFlags, uint32_t ifindex, DNSServiceErrorType error, const char *full_name,
                const char *host, uint16_t port, uint16_t txt_length, const unsigned char *txt, void *context)
{
    auto *request = static_cast<Request *>(context);
    if (request->done)
        return; // a kept ref that reports again
    request->done = true;
    if (error != kDNSServiceErr_NoError) {
        failures++;
        return;
    }
    Request *addresses = request_new();
    addresses->service = request->service + "|" + full_name + "|" + host + "|" + std::to_string(ntohs(port)) + "|" +
                         txt_items(txt_length, txt);
    if (DNSServiceGetAddrInfo(&addresses->ref, 0, ifindex, kDNSServiceProtocol_IPv4 | kDNSServiceProtocol_IPv6, host,
                              address_cb, addresses) != kDNSServiceErr_NoError)
        failures++;
}

void browse_cb(DNSServiceRef, DNSServiceFlags flags, uint32_t ifindex, DNSServiceErrorType error, const char *name,
               const char *type, const char *domain, void *)
{
    if (error != kDNSServiceErr_NoError) {
        failures++;
        return;
    }
    if (!(flags & kDNSServiceFlagsAdd))
        return;
    Request *resolve = request_new();
    resolve->service = std::to_string(ifindex) + " " + name + "|" + type + "|" + domain;
    if (DNSServiceResolve(&resolve->ref, 0, ifindex, name, type, domain, resolve_cb, resolve) != kDNSServiceErr_NoError)
        failures++;
}

void follow_cb(DNSServiceRef, DNSServiceFlags flags, uint32_t ifindex, DNSServiceErrorType error, const char *name,
               const char *, const char *, void *)
{
    if (error != kDNSServiceErr_NoError)
        printf("error %d\n", error);
    else
        printf("%s %u %s\n", (flags & kDNSServiceFlagsAdd) ? "add" : "remove", ifindex, name);
    fflush(stdout);
}

void print_watched(const std::string &what)
{
    printf("%" G_GINT64_FORMAT " %s\n", g_get_monotonic_time() / 1000, what.c_str());
    fflush(stdout);
}

void watch_address_cb(DNSServiceRef, DNSServiceFlags flags, uint32_t ifindex, DNSServiceErrorType error,
                      const char *host, const sockaddr *address, uint32_t, void *)
{
    if (error != kDNSServiceErr_NoError)
        return print_watched("error " + std::to_string(error));
    char text[INET6_ADDRSTRLEN] = "";
    if (address->sa_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(address)->sin_addr, text, sizeof text);
    else
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(address)->sin6_addr, text, sizeof text);
    print_watched(std::string("address ") + ((flags & kDNSServiceFlagsAdd) ? "add " : "remove ") +
                  std::to_string(ifindex) + " " + host + " " + text);
}

void watch_resolve_cb(DNSServiceRef, DNSServiceFlags, uint32_t ifindex, DNSServiceErrorType error, const char *,
                      const char *host, uint16_t port, uint16_t txt_length, const unsigned char *txt, void *context)
{
    auto *request = static_cast<Request *>(context);
    if (error != kDNSServiceErr_NoError)
        return print_watched("error " + std::to_string(error));
    print_watched("resolve " + std::to_string(ifindex) + " " + request->service + "|" + host + "|" +
                  std::to_string(ntohs(port)) + "|" + txt_items(txt_length, txt));
    if (request->addresses.insert(host).second) {
        Request *addresses = request_new();
        if (DNSServiceGetAddrInfo(&addresses->ref, 0, ifindex, 0, host, watch_address_cb, addresses) !=
            kDNSServiceErr_NoError)
            print_watched("error address query");
    }
}

void watch_browse_cb(DNSServiceRef, DNSServiceFlags flags, uint32_t ifindex, DNSServiceErrorType error,
                     const char *name, const char *type, const char *domain, void *)
{
    if (error != kDNSServiceErr_NoError)
        return print_watched("error " + std::to_string(error));
    const bool add = flags & kDNSServiceFlagsAdd;
    print_watched(std::string("browse ") + (add ? "add " : "remove ") + std::to_string(ifindex) + " " + name);
    if (!add)
        return;
    Request *resolve = request_new();
    resolve->service = name;
    if (DNSServiceResolve(&resolve->ref, 0, ifindex, name, type, domain, watch_resolve_cb, resolve) !=
        kDNSServiceErr_NoError)
        print_watched("error resolve");
}

// One round of poll(2) over the live refs; refs whose work is done are deallocated after it.
bool poll_round(gint64 deadline_msec)
{
    std::vector<pollfd> fds;
    std::vector<Request *> polled;
    for (const auto &request : requests)
        if (request->ref != nullptr) {
            fds.push_back({DNSServiceRefSockFD(request->ref), POLLIN, 0});
            polled.push_back(request.get());
        }
    const gint64 left = deadline_msec - g_get_monotonic_time() / 1000;
    if (left <= 0)
        return false;
    if (poll(fds.data(), fds.size(), int(std::min<gint64>(left, 100))) < 0 && errno != EINTR)
        return false;
    for (size_t i = 0; i < fds.size(); i++)
        if (fds[i].revents & POLLIN)
            if (DNSServiceProcessResult(polled[i]->ref) != kDNSServiceErr_NoError)
                failures++;
    for (const auto &request : requests)
        if (request->done && request->ref != nullptr && !keep_refs) {
            DNSServiceRefDeallocate(request->ref);
            request->ref = nullptr;
        }
    return true;
}

} // namespace

// What a test does while the library's sockets are open; their sources serve on the library's thread meanwhile.
void linger(bool responder)
{
    printf("done\n");
    fflush(stdout);
    const gint64 deadline = g_get_monotonic_time() + RUN_LIMIT_MSEC * 1000;
    while (responder) {
        char *name = dnssd_responder_host_name();
        if (name != nullptr || g_get_monotonic_time() > deadline) {
            printf("responder%s%s\n", name != nullptr ? " " : "", name != nullptr ? name : "");
            fflush(stdout);
            free(name);
            break;
        }
        g_usleep(10000);
    }
    while (getchar() != EOF) {
    }
}

// Browses, resolves and asks for addresses, keeping every ref, until standard input ends.
int watch(const char *type)
{
    Request *browse = request_new();
    if (const DNSServiceErrorType error =
            DNSServiceBrowse(&browse->ref, 0, 0, type, nullptr, watch_browse_cb, nullptr)) {
        printf("error %d\n", error);
        return 1;
    }
    printf("watching\n");
    fflush(stdout);
    for (bool open = true; open;) {
        std::vector<pollfd> fds = {{0, POLLIN, 0}};
        std::vector<DNSServiceRef> refs;
        for (const auto &request : requests)
            if (request->ref != nullptr) {
                fds.push_back({DNSServiceRefSockFD(request->ref), POLLIN, 0});
                refs.push_back(request->ref);
            }
        if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR)
            break;
        char byte = 0;
        if ((fds[0].revents & (POLLIN | POLLHUP)) && read(0, &byte, 1) <= 0)
            open = false;
        for (size_t i = 1; i < fds.size(); i++)
            if (fds[i].revents & POLLIN)
                (void)DNSServiceProcessResult(refs[i - 1]);
    }
    for (const auto &request : requests)
        DNSServiceRefDeallocate(request->ref);
    return 0;
}

// Browses until standard input ends, reading it beside the browse's descriptor.
int follow(const char *type)
{
    DNSServiceRef browse = nullptr;
    if (const DNSServiceErrorType error = DNSServiceBrowse(&browse, 0, 0, type, nullptr, follow_cb, nullptr)) {
        printf("error %d\n", error);
        return 1;
    }
    for (;;) {
        pollfd fds[2] = {{DNSServiceRefSockFD(browse), POLLIN, 0}, {0, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 && errno != EINTR)
            break;
        if (fds[0].revents & POLLIN)
            (void)DNSServiceProcessResult(browse);
        char byte = 0;
        if ((fds[1].revents & (POLLIN | POLLHUP)) && read(0, &byte, 1) <= 0)
            break;
    }
    DNSServiceRefDeallocate(browse);
    return 0;
}

int main(int argc, char **argv)
{
    if (argc == 3 && strcmp(argv[1], "--follow") == 0)
        return follow(argv[2]);
    if (argc == 3 && strcmp(argv[1], "--watch") == 0)
        return watch(argv[2]);
    const bool lingers = argc > 1 && strcmp(argv[1], "--linger") == 0;
    keep_refs = lingers;
    if (lingers) {
        argv++;
        argc--;
    }
    const bool responder = lingers && argc > 1 && strcmp(argv[1], "--responder") == 0;
    if (responder) {
        argv++;
        argc--;
    }
    if (argc >= 3 && strcmp(argv[1], "--addresses") == 0) {
        const gint64 deadline = g_get_monotonic_time() / 1000 + RUN_LIMIT_MSEC;
        elapsed = strcmp(argv[2], "--elapsed") == 0;
        if (elapsed) {
            argv++;
            argc--;
        }
        for (int i = 2; i < argc; i++) {
            started_usec = g_get_monotonic_time();
            Request *addresses = request_new();
            addresses->service = argv[i];
            std::string host = argv[i];
            DNSServiceProtocol protocol = 0;
            if (g_str_has_suffix(argv[i], "/4")) {
                host.resize(host.size() - 2);
                protocol = kDNSServiceProtocol_IPv4;
            }
            if (DNSServiceGetAddrInfo(&addresses->ref, 0, 0, protocol, host.c_str(), address_cb, addresses) !=
                kDNSServiceErr_NoError)
                return 1;
            while (complete.size() < size_t(i - 1) && poll_round(deadline)) {
            }
        }
        std::sort(complete.begin(), complete.end());
        for (const std::string &line : complete)
            printf("%s\n", line.c_str());
        if (lingers)
            linger(responder);
        return complete.size() == size_t(argc - 2) && failures == 0 ? 0 : 1;
    }
    if (argc < 4 || strcmp(argv[1], "--expect") != 0) {
        fprintf(stderr, "usage: %s --expect COUNT TYPE... | --addresses HOST...\n", argv[0]);
        return 2;
    }
    const size_t expected = strtoul(argv[2], nullptr, 10);
    for (int i = 3; i < argc; i++) {
        Request *browse = request_new();
        if (DNSServiceBrowse(&browse->ref, 0, 0, argv[i], nullptr, browse_cb, browse) != kDNSServiceErr_NoError) {
            fprintf(stderr, "DNSServiceBrowse %s failed\n", argv[i]);
            return 1;
        }
    }
    const gint64 deadline = g_get_monotonic_time() / 1000 + RUN_LIMIT_MSEC;
    while (complete.size() < expected && poll_round(deadline)) {
    }
    std::sort(complete.begin(), complete.end());
    for (const std::string &line : complete)
        printf("%s\n", line.c_str());
    if (lingers)
        linger(responder);
    for (const auto &request : requests)
        DNSServiceRefDeallocate(request->ref);
    return complete.size() == expected && failures == 0 ? 0 : 1;
}
