// The DNS-SD API over scripted replies. Refs live in one registry until dnssd_fake_reset, so a stale ref the code
// under test hands back is recognised instead of read.
#include "dnssd_fake.h"

#include <dnssd_responder.h>

#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <unistd.h>

namespace
{

struct Reply {
    DNSServiceFlags flags = 0;
    uint32_t interface_index = 0;
    DNSServiceErrorType error = 0;
    std::optional<std::string> first, second, third; // browse: name, regtype, domain; resolve: fullname, target
    uint16_t port = 0;                               // network byte order
    std::string txt;
    sockaddr_storage address{};
};

struct PendingFailure {
    DnssdFakeKind kind;
    DNSServiceErrorType error;
    bool leave_ref;
    unsigned after; // calls of `kind` still to let through first
};

} // namespace

struct _DNSServiceRef_t {
    DnssdFakeKind kind;
    void *callback;
    void *context;
    int read_fd = -1;
    int write_fd = -1;
    bool signaled = false;
    bool live = true;
    int deallocations = 0;
    int process_calls = 0;
    std::deque<Reply> replies;
    std::optional<DNSServiceErrorType> process_failure;
    bool acknowledged = true; // browses: what dnssd_browse_is_acknowledged answers
};

namespace
{

struct FakeState {
    std::vector<std::unique_ptr<_DNSServiceRef_t>> refs;
    std::vector<DnssdFakeCall> calls;
    std::deque<PendingFailure> start_failures;
    unsigned sockfd_failures = 0;
    unsigned sockfd_failures_after = 0;
    int misuses = 0;
    std::optional<std::string> responder_host_name;
    bool acknowledge_new_browses = true;
    bool reuse_deallocated_refs = false;
    _DNSServiceRef_t *last_deallocated = nullptr; // still in `refs`
};

FakeState &state()
{
    static FakeState fake;
    return fake;
}

void misuse(const std::string &what)
{
    state().misuses++;
    ADD_FAILURE() << "DNS-SD misuse: " << what;
}

_DNSServiceRef_t *find(DNSServiceRef ref)
{
    for (const auto &known : state().refs)
        if (known.get() == ref)
            return known.get();
    return nullptr;
}

_DNSServiceRef_t *find_live(DNSServiceRef ref, const char *operation)
{
    _DNSServiceRef_t *known = find(ref);
    if (known == nullptr) {
        misuse(std::string(operation) + " on a ref never handed out");
        return nullptr;
    }
    if (!known->live) {
        misuse(std::string(operation) + " on a deallocated ref");
        return nullptr;
    }
    return known;
}

void close_fd(int *fd)
{
    if (*fd >= 0)
        close(*fd);
    *fd = -1;
}

// Keeps one byte in the pipe exactly while replies are queued.
void sync_descriptor(_DNSServiceRef_t *ref)
{
    const bool wanted = !ref->replies.empty();
    if (wanted && !ref->signaled && ref->write_fd >= 0) {
        const char byte = 'r';
        if (write(ref->write_fd, &byte, 1) == 1)
            ref->signaled = true;
    } else if (!wanted && ref->signaled) {
        char byte = 0;
        if (read(ref->read_fd, &byte, 1) == 1)
            ref->signaled = false;
    }
}

// A ref at the address of the one deallocated last, when the double is set to reuse one.
_DNSServiceRef_t *reused_ref()
{
    _DNSServiceRef_t *ref = state().reuse_deallocated_refs ? state().last_deallocated : nullptr;
    if (ref == nullptr)
        return nullptr;
    state().last_deallocated = nullptr;
    *ref = _DNSServiceRef_t{};
    return ref;
}

DNSServiceRef new_ref(DnssdFakeKind kind, void *callback, void *context)
{
    _DNSServiceRef_t *reused = reused_ref();
    auto fresh = reused == nullptr ? std::make_unique<_DNSServiceRef_t>() : nullptr;
    _DNSServiceRef_t *ref = reused != nullptr ? reused : fresh.get();
    ref->kind = kind;
    ref->callback = callback;
    ref->context = context;
    ref->acknowledged = kind != DnssdFakeKind::BROWSE || state().acknowledge_new_browses;
    int fds[2];
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0)
        g_error("dnssd fake: pipe2: %s", g_strerror(errno));
    ref->read_fd = fds[0];
    ref->write_fd = fds[1];
    if (fresh != nullptr)
        state().refs.push_back(std::move(fresh));
    return ref;
}

DNSServiceErrorType start(DnssdFakeCall call, DNSServiceRef *sd_ref, void *callback)
{
    if (sd_ref == nullptr) {
        misuse("start call without a ref location");
        return kDNSServiceErr_BadParam;
    }
    call.ref_was_null_on_entry = *sd_ref == nullptr;
    call.result = kDNSServiceErr_NoError;
    call.ref = nullptr;
    auto &failures = state().start_failures;
    auto failure =
        std::find_if(failures.begin(), failures.end(), [&](const PendingFailure &f) { return f.kind == call.kind; });
    if (failure != failures.end() && failure->after > 0) {
        failure->after--;
        failure = failures.end();
    }
    if (failure != failures.end()) {
        call.result = failure->error;
        if (failure->leave_ref)
            *sd_ref = new_ref(call.kind, callback, call.context);
        call.ref = failure->leave_ref ? *sd_ref : nullptr;
        failures.erase(failure);
    } else {
        *sd_ref = new_ref(call.kind, callback, call.context);
        call.ref = *sd_ref;
    }
    state().calls.push_back(call);
    return call.result;
}

void queue(DNSServiceRef ref, Reply reply)
{
    _DNSServiceRef_t *known = find(ref);
    if (known == nullptr || !known->live) {
        ADD_FAILURE() << "a reply queued on a ref that is not live";
        return;
    }
    known->replies.push_back(std::move(reply));
    sync_descriptor(known);
}

Reply make_reply(DNSServiceFlags flags, uint32_t interface_index, DNSServiceErrorType error)
{
    Reply reply;
    reply.flags = flags;
    reply.interface_index = interface_index;
    reply.error = error;
    return reply;
}

std::optional<std::string> optional_string(const char *text)
{
    return text != nullptr ? std::optional<std::string>(text) : std::nullopt;
}

const char *c_str(const std::optional<std::string> &text)
{
    return text ? text->c_str() : nullptr;
}

void deliver(DNSServiceRef ref, DnssdFakeKind kind, void *callback, void *context, const Reply &reply)
{
    switch (kind) {
    case DnssdFakeKind::BROWSE:
        reinterpret_cast<DNSServiceBrowseReply>(callback)(ref, reply.flags, reply.interface_index, reply.error,
                                                          c_str(reply.first), c_str(reply.second), c_str(reply.third),
                                                          context);
        break;
    case DnssdFakeKind::RESOLVE:
        reinterpret_cast<DNSServiceResolveReply>(callback)(
            ref, reply.flags, reply.interface_index, reply.error, c_str(reply.first), c_str(reply.second), reply.port,
            static_cast<uint16_t>(reply.txt.size()), reinterpret_cast<const unsigned char *>(reply.txt.data()),
            context);
        break;
    case DnssdFakeKind::GET_ADDR_INFO:
        reinterpret_cast<DNSServiceGetAddrInfoReply>(callback)(
            ref, reply.flags, reply.interface_index, reply.error, c_str(reply.first),
            reinterpret_cast<const sockaddr *>(&reply.address), 120, context);
        break;
    }
}

} // namespace

void dnssd_fake_reset()
{
    for (const auto &ref : state().refs) {
        close_fd(&ref->read_fd);
        close_fd(&ref->write_fd);
    }
    state() = FakeState{};
}

void dnssd_fake_set_responder_host_name(const char *name)
{
    state().responder_host_name = optional_string(name);
}

void dnssd_fake_acknowledge_new_browses(bool acknowledged)
{
    state().acknowledge_new_browses = acknowledged;
}

void dnssd_fake_reuse_deallocated_refs(bool reuse)
{
    state().reuse_deallocated_refs = reuse;
}

void dnssd_fake_acknowledge(DNSServiceRef ref)
{
    if (_DNSServiceRef_t *known = find_live(ref, "dnssd_fake_acknowledge"))
        known->acknowledged = true;
}

void dnssd_fake_queue_browse(DNSServiceRef ref, DNSServiceFlags flags, uint32_t interface_index,
                             DNSServiceErrorType error, const char *name, const char *regtype, const char *domain)
{
    Reply reply = make_reply(flags, interface_index, error);
    reply.first = optional_string(name);
    reply.second = optional_string(regtype);
    reply.third = optional_string(domain);
    queue(ref, std::move(reply));
}

void dnssd_fake_queue_resolve(DNSServiceRef ref, DNSServiceFlags flags, uint32_t interface_index,
                              DNSServiceErrorType error, const char *fullname, const char *hosttarget, uint16_t port,
                              const std::string &txt)
{
    Reply reply = make_reply(flags, interface_index, error);
    reply.first = optional_string(fullname);
    reply.second = optional_string(hosttarget);
    reply.port = htons(port);
    reply.txt = txt;
    queue(ref, std::move(reply));
}

void dnssd_fake_queue_address(DNSServiceRef ref, DNSServiceFlags flags, uint32_t interface_index,
                              DNSServiceErrorType error, const char *hostname, const sockaddr_storage &address)
{
    Reply reply = make_reply(flags, interface_index, error);
    reply.first = optional_string(hostname);
    reply.address = address;
    queue(ref, std::move(reply));
}

sockaddr_storage dnssd_fake_address(const char *text)
{
    sockaddr_storage storage{};
    auto *v4 = reinterpret_cast<sockaddr_in *>(&storage);
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(&storage);
    if (inet_pton(AF_INET, text, &v4->sin_addr) == 1)
        v4->sin_family = AF_INET;
    else if (inet_pton(AF_INET6, text, &v6->sin6_addr) == 1)
        v6->sin6_family = AF_INET6;
    else
        ADD_FAILURE() << "not an address: " << text;
    return storage;
}

sockaddr_storage dnssd_fake_address_of_family(sa_family_t family)
{
    sockaddr_storage storage{};
    storage.ss_family = family;
    return storage;
}

void dnssd_fake_fail_next_start(DnssdFakeKind kind, DNSServiceErrorType error, bool leave_ref, unsigned after)
{
    state().start_failures.push_back({kind, error, leave_ref, after});
}

void dnssd_fake_fail_sockfd(unsigned count, unsigned after)
{
    state().sockfd_failures = count;
    state().sockfd_failures_after = after;
}

void dnssd_fake_fail_process(DNSServiceRef ref, DNSServiceErrorType error)
{
    if (_DNSServiceRef_t *known = find(ref))
        known->process_failure = error;
}

void dnssd_fake_hang_up(DNSServiceRef ref)
{
    if (_DNSServiceRef_t *known = find(ref))
        close_fd(&known->write_fd);
}

const std::vector<DnssdFakeCall> &dnssd_fake_calls()
{
    return state().calls;
}

std::vector<DnssdFakeCall> dnssd_fake_calls_of(DnssdFakeKind kind)
{
    std::vector<DnssdFakeCall> calls;
    for (const DnssdFakeCall &call : state().calls)
        if (call.kind == kind)
            calls.push_back(call);
    return calls;
}

std::vector<DNSServiceRef> dnssd_fake_refs(DnssdFakeKind kind)
{
    std::vector<DNSServiceRef> refs;
    for (const DnssdFakeCall &call : state().calls)
        if (call.kind == kind && call.result == kDNSServiceErr_NoError)
            refs.push_back(call.ref);
    return refs;
}

bool dnssd_fake_is_live(DNSServiceRef ref)
{
    const _DNSServiceRef_t *known = find(ref);
    return known != nullptr && known->live;
}

int dnssd_fake_deallocations(DNSServiceRef ref)
{
    const _DNSServiceRef_t *known = find(ref);
    return known != nullptr ? known->deallocations : 0;
}

size_t dnssd_fake_live_count()
{
    return std::count_if(state().refs.begin(), state().refs.end(), [](const auto &ref) { return ref->live; });
}

size_t dnssd_fake_queued(DNSServiceRef ref)
{
    const _DNSServiceRef_t *known = find(ref);
    return known != nullptr ? known->replies.size() : 0;
}

int dnssd_fake_process_calls(DNSServiceRef ref)
{
    const _DNSServiceRef_t *known = find(ref);
    return known != nullptr ? known->process_calls : 0;
}

int dnssd_fake_misuses()
{
    return state().misuses;
}

extern "C" {

dnssd_sock_t DNSSD_API DNSServiceRefSockFD(DNSServiceRef sdRef)
{
    _DNSServiceRef_t *ref = find_live(sdRef, "DNSServiceRefSockFD");
    if (ref == nullptr)
        return -1;
    if (state().sockfd_failures_after > 0) {
        state().sockfd_failures_after--;
    } else if (state().sockfd_failures > 0) {
        state().sockfd_failures--;
        return -1;
    }
    return ref->read_fd;
}

DNSServiceErrorType DNSSD_API DNSServiceProcessResult(DNSServiceRef sdRef)
{
    _DNSServiceRef_t *ref = find_live(sdRef, "DNSServiceProcessResult");
    if (ref == nullptr)
        return kDNSServiceErr_BadReference;
    ref->process_calls++;
    if (ref->process_failure) {
        const DNSServiceErrorType error = *ref->process_failure;
        ref->process_failure.reset();
        return error;
    }
    if (ref->replies.empty()) {
        misuse("DNSServiceProcessResult with nothing queued (a responder's client would block)");
        return kDNSServiceErr_Unknown;
    }
    const Reply reply = std::move(ref->replies.front());
    ref->replies.pop_front();
    sync_descriptor(ref);
    // The callback may deallocate `ref`; the record stays in the registry, so nothing here dangles.
    deliver(sdRef, ref->kind, ref->callback, ref->context, reply);
    return kDNSServiceErr_NoError;
}

void DNSSD_API DNSServiceRefDeallocate(DNSServiceRef sdRef)
{
    _DNSServiceRef_t *ref = find(sdRef);
    if (ref == nullptr) {
        misuse("DNSServiceRefDeallocate of a ref never handed out");
        return;
    }
    ref->deallocations++;
    if (!ref->live) {
        misuse("DNSServiceRefDeallocate of a ref that is not live");
        return;
    }
    ref->live = false;
    ref->replies.clear();
    close_fd(&ref->read_fd);
    close_fd(&ref->write_fd);
    state().last_deallocated = ref;
}

DNSServiceErrorType DNSSD_API DNSServiceBrowse(DNSServiceRef *sdRef, DNSServiceFlags flags, uint32_t interfaceIndex,
                                               const char *regtype, const char *domain, DNSServiceBrowseReply callBack,
                                               void *context)
{
    DnssdFakeCall call{DnssdFakeKind::BROWSE,   flags,   interfaceIndex, 0, {},     regtype ? regtype : "",
                       optional_string(domain), context, false,          0, nullptr};
    return start(call, sdRef, reinterpret_cast<void *>(callBack));
}

DNSServiceErrorType DNSSD_API DNSServiceResolve(DNSServiceRef *sdRef, DNSServiceFlags flags, uint32_t interfaceIndex,
                                                const char *name, const char *regtype, const char *domain,
                                                DNSServiceResolveReply callBack, void *context)
{
    DnssdFakeCall call{DnssdFakeKind::RESOLVE,  flags,   interfaceIndex, 0, name ? name : "", regtype ? regtype : "",
                       optional_string(domain), context, false,          0, nullptr};
    return start(call, sdRef, reinterpret_cast<void *>(callBack));
}

DNSServiceErrorType DNSSD_API DNSServiceGetAddrInfo(DNSServiceRef *sdRef, DNSServiceFlags flags,
                                                    uint32_t interfaceIndex, DNSServiceProtocol protocol,
                                                    const char *hostname, DNSServiceGetAddrInfoReply callBack,
                                                    void *context)
{
    DnssdFakeCall call{DnssdFakeKind::GET_ADDR_INFO,
                       flags,
                       interfaceIndex,
                       protocol,
                       hostname ? hostname : "",
                       {},
                       std::nullopt,
                       context,
                       false,
                       0,
                       nullptr};
    return start(call, sdRef, reinterpret_cast<void *>(callBack));
}

} // extern "C"

char *DNSSD_API dnssd_responder_host_name(void)
{
    const auto &name = state().responder_host_name;
    return name ? strdup(name->c_str()) : nullptr;
}

int DNSSD_API dnssd_browse_is_acknowledged(DNSServiceRef browse)
{
    _DNSServiceRef_t *ref = find(browse);
    return ref != nullptr && ref->live && ref->kind == DnssdFakeKind::BROWSE && ref->acknowledged ? 1 : 0;
}
