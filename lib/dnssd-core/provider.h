// The provider interface: what the provider-neutral part of the library (the refs with their descriptors and queues,
// the API's entry points, the thread and its lock) asks of the part that talks to a responder, and the events it
// hears back. A provider library defines every function declared here (README.md says how it is linked); the
// neutral part knows nothing else of it.
//
// Everything here is called with the library's lock held, but provider_check_interface, which a start call makes
// before it takes the lock, and provider_name; the events come on the library's thread (and within a start call, on
// the caller's, for what the provider knows already), also with the lock held. A query's events never come after
// provider_cancel, and an event's hook may cancel the query it is about: the provider touches a query no more once it
// has passed one of its events on.
#ifndef DNSSD_CORE_PROVIDER_H
#define DNSSD_CORE_PROVIDER_H

#include <dns_sd.h>

#include <glib.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <mutex>
#include <string>

namespace dnssd_core
{

// One request of a ref on the responder: a browse, a resolve or an address query.
struct ProviderQuery;
enum class QueryKind { browse, resolve, addresses };

// What a query's ref hears. Strings are bounded copies, in the form the API's replies carry them.
struct ProviderEvents {
    // A service instance came (`added`) or went, once per (interface, instance, type, domain); type and domain end
    // with a dot.
    void (*browsed)(DNSServiceRef ref, bool added, uint32_t ifindex, std::string name, std::string type,
                    std::string domain) noexcept;
    // The service as it is now, reported again only when it changes: its escaped full name, its host target (with a
    // trailing dot), its port in network byte order and its TXT record in DNS wire format.
    void (*resolved)(DNSServiceRef ref, uint32_t ifindex, std::string full_name, std::string host, uint16_t port,
                     std::string txt) noexcept;
    // An address of the host came (`added`) or went, with the TTL its reply carries, in seconds.
    void (*address)(DNSServiceRef ref, bool added, uint32_t ifindex, const sockaddr_storage &address,
                    uint32_t ttl_sec) noexcept;
    // provider_is_held_back may have changed for the ref's query.
    void (*held_back_changed)(DNSServiceRef ref) noexcept;
    // The query's last word: nothing follows it, and the ref cancels its query.
    void (*failed)(DNSServiceRef ref, DNSServiceErrorType error) noexcept;
};
// Set at each start call, before its query is made; always the same table.
void provider_listen(const ProviderEvents *events);

// The provider's short name, which the library's thread takes, so that a process's threads show whose it is: at most
// 15 bytes, the kernel's bound on a thread's name. Asked once, when the thread starts.
const char *provider_name(void);

// Whether a PresenceWait may release the lock: a start call may wait, DNSServiceProcessResult never does.
enum class PresenceWait { allowed, refused };
// Returns once the provider can take a query of `kind`, or with kDNSServiceErr_NoMemory when it is full and
// kDNSServiceErr_ServiceNotRunning when the responder cannot be reached or its presence cannot be learnt. While the
// provider does not know whether the responder is there, it waits for that with the lock released, unless `wait`
// refuses it: what the lock guards may have changed when it returns. Otherwise it never waits.
DNSServiceErrorType provider_make_room(QueryKind kind, std::unique_lock<std::mutex> &lock,
                                       PresenceWait wait = PresenceWait::allowed);

// Whether the provider can query on the interface the caller named (kDNSServiceInterfaceIndexAny for all of them):
// kDNSServiceErr_Unsupported, kDNSServiceErr_BadInterfaceIndex when it cannot. Without the lock: it reads no state.
DNSServiceErrorType provider_check_interface(uint32_t ifindex);
// Queries for `ref`, once provider_make_room has made room; NULL with `error` set. `ifindex` has passed
// provider_check_interface; names and types are valid UTF-8, bounded, without their trailing dot (names.h).
ProviderQuery *provider_browse(DNSServiceRef ref, uint32_t ifindex, const std::string &type, const std::string &domain,
                               DNSServiceErrorType *error);
ProviderQuery *provider_resolve(DNSServiceRef ref, uint32_t ifindex, const std::string &instance,
                                const std::string &type, const std::string &domain, DNSServiceErrorType *error);
// `protocol` names one family or both.
ProviderQuery *provider_addresses(DNSServiceRef ref, uint32_t ifindex, DNSServiceProtocol protocol,
                                  const std::string &host, DNSServiceErrorType *error);
// The ref is done with its query, which lets go of everything it holds on the responder.
void provider_cancel(ProviderQuery *query);

// Whether the responder has answered the query's start (a browse's, with its browser or its error).
bool provider_is_acknowledged(const ProviderQuery *query);
// Whether an address query's replies wait: until each family has reported what the responder knew.
bool provider_is_held_back(const ProviderQuery *query);
// Whether a resolve answered once needs provider_follow_resolve to report changes after its first delivery.
bool provider_resolve_wants_follow(const ProviderQuery *query);
// The resolve reports changes from now on, also those since its first answer; the error ends it. Never waits.
DNSServiceErrorType provider_follow_resolve(ProviderQuery *query, std::unique_lock<std::mutex> &lock);

// The responder's host name as it last gave it, without a trailing dot; empty while unknown.
std::string provider_responder_host_name(void);

} // namespace dnssd_core

#endif // DNSSD_CORE_PROVIDER_H
