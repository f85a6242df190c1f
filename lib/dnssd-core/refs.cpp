// Refs: what a caller holds for one request, with its reply queue and its descriptor, an eventfd that is readable
// exactly while replies for it are queued and may be delivered. Events from the responder are only copied into the
// queue, on the library's thread; the caller's reply callbacks run only inside DNSServiceProcessResult, on the
// caller's thread, the one place that copes with refs being deallocated under it.
//
// refs.cpp owns every ref. A ref is done, and freed, once it is deallocated and no DNSServiceProcessResult for it is
// on the stack. Its query on the responder it cancels at its failure or its deallocation, whichever comes first.
// Everything it asks of the responder goes through the provider interface, whose events it sets at its first start
// call.
#include "refs.h"

#include "provider.h"
#include "thread.h"

#include <arpa/inet.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <deque>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace
{

using namespace dnssd_core;

enum class RefKind { browse, resolve, addr_info };

struct Reply {
    DNSServiceFlags flags = 0;
    uint32_t ifindex = 0;
    DNSServiceErrorType error = kDNSServiceErr_NoError;
    std::string name;   // browse: instance name; resolve: escaped full name; address: host name as asked
    std::string type;   // browse: service type; resolve: host target
    std::string domain; // browse only
    uint16_t port = 0;  // network byte order
    std::string txt;    // DNS wire format
    sockaddr_storage address{};
    uint32_t ttl_sec = 0; // address only
};

// A descriptor owned by its record.
struct Descriptor {
    int fd = -1;

    Descriptor() = default;
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    ~Descriptor() { reset(); }
    void reset()
    {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
};

} // namespace

struct _DNSServiceRef_t {
    RefKind kind = RefKind::browse;
    Descriptor fd;
    bool fd_readable = false;
    bool fd_due = false;      // in descriptors_due
    unsigned holds = 0;       // DNSServiceProcessResult calls on the stack
    bool deallocated = false; // memory kept until the last hold ends
    bool failed = false;      // an error reply is queued or delivered; nothing follows it
    std::deque<Reply> queue;
    DNSServiceBrowseReply browse_cb = nullptr;
    DNSServiceResolveReply resolve_cb = nullptr;
    DNSServiceGetAddrInfoReply addr_info_cb = nullptr;
    void *context = nullptr;
    dnssd_core::ProviderQuery *query = nullptr; // until the ref fails or is deallocated
    std::string hostname;                       // address query: as the caller passed it
    bool resolve_delivered = false;             // a resolve's reply has been delivered
};

namespace
{

// Refs not yet deallocated.
std::unordered_set<DNSServiceRef> &live_refs()
{
    static auto *const refs = new std::unordered_set<DNSServiceRef>;
    return *refs;
}

bool fd_limit_raised = false;

void ref_fail(DNSServiceRef ref, DNSServiceErrorType error);
void ref_update_descriptor(DNSServiceRef ref);

unsigned descriptor_holds = 0; // refs_hold_descriptors calls not yet released
// Refs whose descriptor waits for the last release; never destroyed, as the library's thread may still run at exit.
std::vector<DNSServiceRef> &descriptors_due()
{
    static auto *const due = new std::vector<DNSServiceRef>;
    return *due;
}

// A service with a descriptor per request needs more than the soft limit of 1024 that services usually get.
void raise_fd_limit(void)
{
    if (fd_limit_raised)
        return;
    fd_limit_raised = true;
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        (void)setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// An address query's replies wait until each family has reported what the responder knew.
bool ref_is_held_back(DNSServiceRef ref)
{
    return !ref->failed && ref->query != nullptr && provider_is_held_back(ref->query);
}

void queue_reply(DNSServiceRef ref, Reply reply)
{
    if (ref->failed || ref->deallocated)
        return;
    ref->queue.push_back(std::move(reply));
    ref_update_descriptor(ref);
}

// Lets go of everything the ref holds on the responder.
void ref_detach(DNSServiceRef ref)
{
    if (ProviderQuery *query = std::exchange(ref->query, nullptr))
        provider_cancel(query);
}

void ref_browsed(DNSServiceRef ref, bool added, uint32_t ifindex, std::string name, std::string type,
                 std::string domain) noexcept
{
    Reply reply;
    reply.flags = added ? kDNSServiceFlagsAdd : 0;
    reply.ifindex = ifindex;
    reply.name = std::move(name);
    reply.type = std::move(type);
    reply.domain = std::move(domain);
    queue_reply(ref, std::move(reply));
}

void ref_resolved(DNSServiceRef ref, uint32_t ifindex, std::string full_name, std::string host, uint16_t port,
                  std::string txt) noexcept
{
    Reply reply;
    reply.ifindex = ifindex;
    reply.name = std::move(full_name);
    reply.type = std::move(host);
    reply.port = port;
    reply.txt = std::move(txt);
    queue_reply(ref, std::move(reply));
}

// An address query's reply: an address that came (`added`) or went.
void ref_address(DNSServiceRef ref, bool added, uint32_t ifindex, const sockaddr_storage &address,
                 uint32_t ttl_sec) noexcept
{
    Reply reply;
    reply.flags = added ? kDNSServiceFlagsAdd : 0;
    reply.ifindex = ifindex;
    reply.name = ref->hostname;
    reply.address = address;
    reply.ttl_sec = ttl_sec;
    queue_reply(ref, std::move(reply));
}

void ref_held_back_changed(DNSServiceRef ref) noexcept
{
    ref_update_descriptor(ref);
}

void ref_query_failed(DNSServiceRef ref, DNSServiceErrorType error) noexcept
{
    ref_fail(ref, error);
}

constexpr ProviderEvents REF_EVENTS = {ref_browsed, ref_resolved, ref_address, ref_held_back_changed, ref_query_failed};

void deliver(DNSServiceRef ref, const Reply &reply, DNSServiceFlags flags)
{
    switch (ref->kind) {
    case RefKind::browse:
        ref->browse_cb(ref, flags, reply.ifindex, reply.error, reply.name.c_str(), reply.type.c_str(),
                       reply.domain.c_str(), ref->context);
        break;
    case RefKind::resolve:
        ref->resolve_cb(ref, flags, reply.ifindex, reply.error, reply.name.c_str(), reply.type.c_str(), reply.port,
                        static_cast<uint16_t>(reply.txt.size()),
                        reinterpret_cast<const unsigned char *>(reply.txt.data()), ref->context);
        break;
    case RefKind::addr_info: {
        const bool ok = reply.error == kDNSServiceErr_NoError;
        ref->addr_info_cb(ref, flags, reply.ifindex, reply.error, reply.name.c_str(),
                          ok ? reinterpret_cast<const sockaddr *>(&reply.address) : nullptr, ok ? reply.ttl_sec : 0,
                          ref->context);
        break;
    }
    }
}

void refs_hold_descriptors(void) noexcept;
void refs_release_descriptors(void) noexcept;

constexpr ThreadTurn REF_TURN = {refs_hold_descriptors, refs_release_descriptors};

DNSServiceRef ref_new(RefKind kind, void *context)
{
    raise_fd_limit();
    provider_listen(&REF_EVENTS);
    library_thread_on_turn(&REF_TURN);
    const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0)
        return nullptr;
    auto *ref = new _DNSServiceRef_t;
    ref->kind = kind;
    ref->fd.fd = fd;
    ref->context = context;
    return ref;
}

// For a start call that failed after the ref was made: the caller never sees it.
DNSServiceErrorType ref_discard(DNSServiceRef ref, DNSServiceErrorType error)
{
    ref_detach(ref);
    delete ref;
    return error;
}

DNSServiceErrorType ref_publish(DNSServiceRef ref, DNSServiceRef *out)
{
    live_refs().insert(ref);
    ref_update_descriptor(ref);
    *out = ref;
    return kDNSServiceErr_NoError;
}

// The ref's query, or the start call's error.
DNSServiceErrorType ref_start_query(DNSServiceRef ref, ProviderQuery *query, DNSServiceErrorType error,
                                    DNSServiceRef *out)
{
    if (query == nullptr)
        return ref_discard(ref, error);
    ref->query = query;
    return ref_publish(ref, out);
}

// A resolve answered once whose ref outlived the answer's delivery.
bool wants_resolver(DNSServiceRef ref)
{
    return ref->kind == RefKind::resolve && ref->resolve_delivered && !ref->failed && ref->query != nullptr &&
           provider_resolve_wants_follow(ref->query);
}

// The ref lives on after its first answer, so the provider reports what changes from now on. Called with the lock
// held and the ref held by its DNSServiceProcessResult; the provider never waits here.
void follow_with_resolver(DNSServiceRef ref, std::unique_lock<std::mutex> &lock)
{
    if (const DNSServiceErrorType error = provider_follow_resolve(ref->query, lock))
        ref_fail(ref, error);
}

// The ref's last reply: nothing is queued after it, and it lets go of everything it holds on the responder.
void ref_fail(DNSServiceRef ref, DNSServiceErrorType error)
{
    if (ref->failed || ref->deallocated)
        return;
    Reply reply;
    reply.error = error;
    ref->queue.push_back(std::move(reply));
    ref->failed = true;
    ref_detach(ref);
    ref_update_descriptor(ref);
}

// Keeps the descriptor readable exactly while replies can be delivered.
void ref_update_descriptor(DNSServiceRef ref)
{
    if (ref->fd.fd < 0)
        return;
    if (descriptor_holds > 0) {
        if (!std::exchange(ref->fd_due, true))
            descriptors_due().push_back(ref);
        return;
    }
    const bool want = !ref->queue.empty() && !ref_is_held_back(ref);
    if (want == ref->fd_readable)
        return;
    if (want) {
        const uint64_t one = 1;
        if (write(ref->fd.fd, &one, sizeof one) != sizeof one)
            return;
    } else {
        uint64_t count = 0;
        if (read(ref->fd.fd, &count, sizeof count) != sizeof count)
            return;
    }
    ref->fd_readable = want;
}

// Between these two, descriptors are updated once, at the end, for every ref whose replies changed: the library's
// thread handles a burst of messages as one, and the caller's loop then finds every ref it made readable in one go.
// Refs are deallocated only in steps of their own, so none leaves while descriptors are held.
void refs_hold_descriptors(void) noexcept
{
    descriptor_holds++;
}

void refs_release_descriptors(void) noexcept
{
    g_assert(descriptor_holds > 0);
    if (--descriptor_holds > 0)
        return;
    for (DNSServiceRef ref : std::exchange(descriptors_due(), {})) {
        ref->fd_due = false;
        ref_update_descriptor(ref);
    }
}

} // namespace

namespace dnssd_core
{

// --- the caller's side: start calls, descriptors, delivery, deallocation ---

DNSServiceErrorType ref_start_browse(DNSServiceRef *out, uint32_t ifindex, const std::string &type,
                                     const std::string &domain, DNSServiceBrowseReply callback, void *context)
{
    DNSServiceRef ref = ref_new(RefKind::browse, context);
    if (ref == nullptr)
        return kDNSServiceErr_NoMemory;
    ref->browse_cb = callback;
    DNSServiceErrorType error = kDNSServiceErr_NoError;
    ProviderQuery *query = provider_browse(ref, ifindex, type, domain, &error);
    return ref_start_query(ref, query, error, out);
}

DNSServiceErrorType ref_start_resolve(DNSServiceRef *out, uint32_t ifindex, const std::string &instance,
                                      const std::string &type, const std::string &domain,
                                      DNSServiceResolveReply callback, void *context)
{
    DNSServiceRef ref = ref_new(RefKind::resolve, context);
    if (ref == nullptr)
        return kDNSServiceErr_NoMemory;
    ref->resolve_cb = callback;
    DNSServiceErrorType error = kDNSServiceErr_NoError;
    ProviderQuery *query = provider_resolve(ref, ifindex, instance, type, domain, &error);
    return ref_start_query(ref, query, error, out);
}

DNSServiceErrorType ref_start_addr_info(DNSServiceRef *out, uint32_t ifindex, DNSServiceProtocol protocol,
                                        const char *hostname, const std::string &host,
                                        DNSServiceGetAddrInfoReply callback, void *context)
{
    DNSServiceRef ref = ref_new(RefKind::addr_info, context);
    if (ref == nullptr)
        return kDNSServiceErr_NoMemory;
    ref->addr_info_cb = callback;
    ref->hostname = hostname;
    DNSServiceErrorType error = kDNSServiceErr_NoError;
    ProviderQuery *query = provider_addresses(ref, ifindex, protocol, host, &error);
    return ref_start_query(ref, query, error, out);
}

dnssd_sock_t ref_descriptor(DNSServiceRef ref)
{
    return live_refs().contains(ref) ? ref->fd.fd : -1;
}

bool ref_browse_is_acknowledged(DNSServiceRef ref)
{
    if (!live_refs().contains(ref) || ref->kind != RefKind::browse)
        return false;
    // A failed browse was answered, if only by its error, which its caller hears.
    return ref->failed || (ref->query != nullptr && provider_is_acknowledged(ref->query));
}

DNSServiceErrorType ref_process(DNSServiceRef ref)
{
    std::unique_lock lock(library_lock());
    if (!live_refs().contains(ref))
        return kDNSServiceErr_BadReference;
    if (ref_is_held_back(ref))
        return kDNSServiceErr_NoError;
    // Only what is queued now is delivered: a reply queued by a callback, or by the library's thread meanwhile,
    // waits for the next call.
    size_t budget = ref->queue.size();
    ref->holds++;
    while (budget-- > 0 && !ref->deallocated && !ref->queue.empty()) {
        const Reply reply = std::move(ref->queue.front());
        ref->queue.pop_front();
        ref_update_descriptor(ref);
        const DNSServiceFlags flags = reply.flags | (ref->queue.empty() ? 0 : kDNSServiceFlagsMoreComing);
        // The callback may call into the library, whose steps take the lock on the library's thread. What deliver
        // reads of the ref is fixed at its start, and the hold keeps the ref.
        lock.unlock();
        deliver(ref, reply, flags);
        lock.lock();
        ref->resolve_delivered = ref->kind == RefKind::resolve;
    }
    if (!ref->deallocated && wants_resolver(ref))
        follow_with_resolver(ref, lock);
    ref->holds--;
    if (ref->deallocated && ref->holds == 0)
        delete ref;
    return kDNSServiceErr_NoError;
}

void ref_deallocate(DNSServiceRef ref)
{
    if (!live_refs().contains(ref))
        return;
    live_refs().erase(ref);
    ref->deallocated = true;
    ref->fd.reset();
    ref_detach(ref);
    ref->queue.clear();
    if (ref->holds == 0)
        delete ref; // otherwise the DNSServiceProcessResult on the stack frees it when its callback returns
}

} // namespace dnssd_core
