// Refs: what a caller holds for one request, with its reply queue and its descriptor, an eventfd that is readable
// exactly while replies for it are queued and may be delivered. Events from avahi-daemon are only copied into the
// queue, on the library's thread; the caller's reply callbacks run only inside DNSServiceProcessResult, on the
// caller's thread, the one place that copes with refs being deallocated under it.
//
// refs.cpp owns every ref. A ref is done, and freed, once it is deallocated and no DNSServiceProcessResult for it is
// on the stack. What it holds on avahi-daemon (a browse's or resolve's object, an address query's watchers) it lets
// go of at its failure or its deallocation, whichever comes first.
#include "dnssd_avahi_private.h"

#include <arpa/inet.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace
{

using namespace dnssd_avahi;

// avahi-daemon does not pass a record's TTL to its clients; this is the TTL it gives host address records.
constexpr uint32_t ADDRESS_TTL_SEC = 120;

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
    dnssd_avahi::AvahiObject *object = nullptr; // held: browse and resolve
    // Browse: instance key -> transports that report it; at most BROWSE_INSTANCES_MAX.
    std::unordered_map<std::string, unsigned> instances;
    std::string hostname;                                // address query: as the caller passed it
    std::vector<dnssd_avahi::AddressWatcher *> watchers; // address query: subscribed to
    // Resolve: the arguments avahi-daemon was asked with, for a resolver that follows a lookup; what the last reply
    // said (empty before the first); and whether a reply has been delivered.
    dnssd_avahi::CallBody resolve_args;
    std::string resolved;
    bool resolve_delivered = false;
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

// An address query's replies wait until each of its watchers has reported what avahi knew.
bool ref_is_held_back(DNSServiceRef ref)
{
    if (ref->failed)
        return false;
    return std::any_of(ref->watchers.begin(), ref->watchers.end(),
                       [](const AddressWatcher *watcher) { return !watcher_is_primed(watcher); });
}

void queue_reply(DNSServiceRef ref, Reply reply)
{
    if (ref->failed || ref->deallocated)
        return;
    ref->queue.push_back(std::move(reply));
    ref_update_descriptor(ref);
}

// Lets go of everything the ref holds on avahi-daemon.
void ref_detach(DNSServiceRef ref)
{
    if (AvahiObject *object = std::exchange(ref->object, nullptr))
        object_release(object);
    for (AddressWatcher *watcher : std::exchange(ref->watchers, {}))
        watcher_unsubscribe(watcher, ref);
    ref->instances.clear();
}

// Avahi reports an instance once per transport; the caller hears of it once per interface. A new instance past
// BROWSE_INSTANCES_MAX fails the browse.
void browse_event(DNSServiceRef ref, sd_bus_message *params, bool added)
{
    BodyCursor cursor = body_cursor(params);
    gint32 ifindex = 0, protocol = 0;
    std::string_view name, type, domain;
    guint32 flags = 0;
    if (!read_int32(&cursor, &ifindex) || !read_int32(&cursor, &protocol) || !read_string(&cursor, &name) ||
        !read_string(&cursor, &type) || !read_string(&cursor, &domain) || !read_uint32(&cursor, &flags) ||
        !read_done(&cursor))
        return;
    Reply reply;
    if (!copy_avahi_string(name, &reply.name) || !copy_avahi_string(type, &reply.type) ||
        !copy_avahi_string(domain, &reply.domain))
        return;
    reply.ifindex = ifindex_from_avahi(ifindex);
    std::string key = std::to_string(reply.ifindex);
    for (const std::string *part : {&reply.name, &reply.type, &reply.domain}) {
        key.push_back('\0');
        key += *part;
    }
    const unsigned bit = transport_bit(protocol);
    auto it = ref->instances.find(key);
    if (added) {
        if (it == ref->instances.end()) {
            if (ref->instances.size() >= BROWSE_INSTANCES_MAX) {
                ref_fail(ref, kDNSServiceErr_NoMemory);
                return;
            }
            it = ref->instances.emplace(std::move(key), 0u).first;
        }
        const bool news = it->second == 0;
        it->second |= bit;
        if (!news)
            return;
        reply.flags = kDNSServiceFlagsAdd;
    } else {
        if (it == ref->instances.end())
            return;
        it->second &= ~bit;
        if (it->second != 0)
            return;
        ref->instances.erase(it);
    }
    reply.type = with_trailing_dot(std::move(reply.type));
    reply.domain = with_trailing_dot(std::move(reply.domain));
    queue_reply(ref, std::move(reply));
}

void resolve_found(DNSServiceRef ref, sd_bus_message *params)
{
    BodyCursor cursor = body_cursor(params);
    gint32 ifindex = 0, protocol = 0, address_protocol = 0;
    std::string_view name, type, domain, host, address;
    guint16 port = 0;
    std::vector<std::string_view> txt;
    guint32 flags = 0;
    const bool read = read_int32(&cursor, &ifindex) && read_int32(&cursor, &protocol) && read_string(&cursor, &name) &&
                      read_string(&cursor, &type) && read_string(&cursor, &domain) && read_string(&cursor, &host) &&
                      read_int32(&cursor, &address_protocol) && read_string(&cursor, &address) &&
                      read_uint16(&cursor, &port) && read_byte_arrays(&cursor, &txt) && read_uint32(&cursor, &flags) &&
                      read_done(&cursor);
    std::string instance, service_type, service_domain, host_name;
    Reply reply;
    if (!read || !copy_avahi_string(name, &instance) || !copy_avahi_string(type, &service_type) ||
        !copy_avahi_string(domain, &service_domain) || !copy_avahi_string(host, &host_name) ||
        !txt_wire_format(txt, &reply.txt) || !resolve_full_name(instance, service_type, service_domain, &reply.name)) {
        ref_fail(ref, kDNSServiceErr_Invalid);
        return;
    }
    reply.type = host_name.empty() ? host_name : with_trailing_dot(std::move(host_name));
    reply.ifindex = ifindex_from_avahi(ifindex);
    reply.port = htons(port);
    // A resolver that follows a lookup first reports what the lookup did; only a change comes through.
    std::string said = std::to_string(reply.ifindex) + '/' + std::to_string(port);
    for (const std::string *part : {&reply.name, &reply.type, &reply.txt}) {
        said.push_back('\0');
        said += *part;
    }
    if (said == ref->resolved)
        return;
    ref->resolved = std::move(said);
    queue_reply(ref, std::move(reply));
}

void ref_object_signal(void *holder, std::string_view member, sd_bus_message *params) noexcept
{
    auto *ref = static_cast<DNSServiceRef>(holder);
    if (ref->kind == RefKind::browse && (member == "ItemNew" || member == "ItemRemove"))
        browse_event(ref, params, member == "ItemNew");
    else if (ref->kind == RefKind::resolve && member == "Found")
        resolve_found(ref, params);
}

void ref_object_failed(void *holder, DNSServiceErrorType error) noexcept
{
    ref_fail(static_cast<DNSServiceRef>(holder), error);
}

constexpr ObjectEvents REF_OBJECT_EVENTS = {ref_object_signal, ref_object_failed};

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
                          ok ? reinterpret_cast<const sockaddr *>(&reply.address) : nullptr, ok ? ADDRESS_TTL_SEC : 0,
                          ref->context);
        break;
    }
    }
}

DNSServiceRef ref_new(RefKind kind, void *context)
{
    raise_fd_limit();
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

DNSServiceErrorType ref_start_object(DNSServiceRef ref, ObjectKind kind, CallBody args, DNSServiceRef *out)
{
    DNSServiceErrorType error = kDNSServiceErr_NoError;
    ref->object = object_new(kind, std::move(args), &REF_OBJECT_EVENTS, ref, &error);
    if (ref->object == nullptr)
        return ref_discard(ref, error);
    return ref_publish(ref, out);
}

// A resolve answered by a lookup whose ref outlived the answer's delivery.
bool wants_resolver(DNSServiceRef ref)
{
    return ref->kind == RefKind::resolve && ref->resolve_delivered && !ref->failed && ref->object != nullptr &&
           object_is_lookup(ref->object);
}

// The ref lives on after its first answer, so a resolver on avahi-daemon reports what changes: also what changed
// since the lookup's answer, since the resolver's first report is held against the last reply. Called with the lock
// held and the ref held by its DNSServiceProcessResult, which never waits for the bus: while the library does not know
// whether avahi-daemon is there (the bus went away, and the lookup's link with it), the ref fails instead.
void follow_with_resolver(DNSServiceRef ref, std::unique_lock<std::mutex> &lock)
{
    DNSServiceErrorType error = links_make_room(1, lock, PresenceWait::refused);
    if (ref->deallocated || !wants_resolver(ref))
        return;
    if (error == kDNSServiceErr_NoError) {
        object_release(std::exchange(ref->object, nullptr));
        ref->object = object_new(ObjectKind::service_resolver, ref->resolve_args, &REF_OBJECT_EVENTS, ref, &error);
    }
    if (ref->object == nullptr || error != kDNSServiceErr_NoError)
        ref_fail(ref, error);
}

} // namespace

namespace dnssd_avahi
{

// --- the caller's side: start calls, descriptors, delivery, deallocation ---

DNSServiceErrorType ref_start_browse(DNSServiceRef *out, gint32 ifindex, const std::string &type,
                                     const std::string &domain, DNSServiceBrowseReply callback, void *context)
{
    DNSServiceRef ref = ref_new(RefKind::browse, context);
    if (ref == nullptr)
        return kDNSServiceErr_NoMemory;
    ref->browse_cb = callback;
    // An empty domain is avahi-daemon's default browse domain.
    CallBody args;
    body_int32(&args, ifindex);
    body_int32(&args, AVAHI_PROTO_UNSPEC);
    body_string(&args, type);
    body_string(&args, domain);
    body_uint32(&args, 0);
    return ref_start_object(ref, ObjectKind::service_browser, std::move(args), out);
}

DNSServiceErrorType ref_start_resolve(DNSServiceRef *out, gint32 ifindex, const std::string &instance,
                                      const std::string &type, const std::string &domain,
                                      DNSServiceResolveReply callback, void *context)
{
    DNSServiceRef ref = ref_new(RefKind::resolve, context);
    if (ref == nullptr)
        return kDNSServiceErr_NoMemory;
    ref->resolve_cb = callback;
    // No address lookup: the caller asks for addresses with DNSServiceGetAddrInfo.
    CallBody &args = ref->resolve_args;
    body_int32(&args, ifindex);
    body_int32(&args, AVAHI_PROTO_UNSPEC);
    body_string(&args, instance);
    body_string(&args, type);
    body_string(&args, domain);
    body_int32(&args, AVAHI_PROTO_UNSPEC);
    body_uint32(&args, AVAHI_LOOKUP_NO_ADDRESS);
    // Most resolves end with their first answer: one call gets it, and a resolver follows only for a ref that lives
    // on after it.
    return ref_start_object(ref, ObjectKind::service_lookup, args, out);
}

DNSServiceErrorType ref_start_addr_info(DNSServiceRef *out, gint32 ifindex, DNSServiceProtocol protocol,
                                        const char *hostname, const std::string &host,
                                        DNSServiceGetAddrInfoReply callback, void *context)
{
    DNSServiceRef ref = ref_new(RefKind::addr_info, context);
    if (ref == nullptr)
        return kDNSServiceErr_NoMemory;
    ref->addr_info_cb = callback;
    ref->hostname = hostname;
    for (const auto &[bit, rrtype] :
         {std::pair{kDNSServiceProtocol_IPv4, DNS_TYPE_A}, std::pair{kDNSServiceProtocol_IPv6, DNS_TYPE_AAAA}}) {
        if ((protocol & bit) == 0)
            continue;
        DNSServiceErrorType error = kDNSServiceErr_NoError;
        AddressWatcher *watcher = watcher_for(ifindex, rrtype, host, &error);
        if (watcher == nullptr)
            return ref_discard(ref, error);
        ref->watchers.push_back(watcher);
        watcher_subscribe(watcher, ref);
    }
    return ref_publish(ref, out);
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
    return ref->failed || (ref->object != nullptr && object_is_made(ref->object));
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

// --- avahi-daemon's side: what the watchers queue ---

void ref_queue_address(DNSServiceRef ref, bool added, uint32_t ifindex, const sockaddr_storage &address)
{
    Reply reply;
    reply.flags = added ? kDNSServiceFlagsAdd : 0;
    reply.ifindex = ifindex;
    reply.name = ref->hostname;
    reply.address = address;
    queue_reply(ref, std::move(reply));
}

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

// Refs are deallocated only in steps of their own, so none leaves while descriptors are held.
void refs_hold_descriptors(void)
{
    descriptor_holds++;
}

void refs_release_descriptors(void)
{
    g_assert(descriptor_holds > 0);
    if (--descriptor_holds > 0)
        return;
    for (DNSServiceRef ref : std::exchange(descriptors_due(), {})) {
        ref->fd_due = false;
        ref_update_descriptor(ref);
    }
}

} // namespace dnssd_avahi
