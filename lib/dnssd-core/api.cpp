// The DNS-SD client API: each entry point checks its arguments (the interface with the provider, through provider.h),
// puts names into the form the provider takes (names.h), and hands over to refs.cpp, on the caller's thread. Nothing
// here keeps state.
#include "names.h"
#include "provider.h"
#include "refs.h"
#include "thread.h"

#include <dns_sd.h>
#include <dnssd_responder.h>

#include <cstring>
#include <functional>
#include <mutex>
#include <string>

using namespace dnssd_core;

namespace
{

// The library's lock for one entry point. Once it is let go, the library's thread is woken if what the entry point
// sent wants it to look at its connections again.
struct EntryLock {
    std::unique_lock<std::mutex> lock{library_lock()};

    ~EntryLock()
    {
        lock.unlock();
        wake_library_thread_if_due();
    }
};

// Runs `start` with the lock held once the provider can take a query of `kind`.
DNSServiceErrorType start_with_room(QueryKind kind, const std::function<DNSServiceErrorType()> &start)
{
    EntryLock entry;
    if (const DNSServiceErrorType error = provider_make_room(kind, entry.lock))
        return error;
    return start();
}

} // namespace

extern "C" {

dnssd_sock_t DNSSD_API DNSServiceRefSockFD(DNSServiceRef sdRef)
{
    if (sdRef == nullptr)
        return -1;
    const std::lock_guard lock(library_lock());
    return ref_descriptor(sdRef);
}

DNSServiceErrorType DNSSD_API DNSServiceProcessResult(DNSServiceRef sdRef)
{
    if (sdRef == nullptr)
        return kDNSServiceErr_BadParam;
    const DNSServiceErrorType error = ref_process(sdRef);
    wake_library_thread_if_due();
    return error;
}

void DNSSD_API DNSServiceRefDeallocate(DNSServiceRef sdRef)
{
    if (sdRef == nullptr)
        return;
    const EntryLock entry;
    ref_deallocate(sdRef);
}

DNSServiceErrorType DNSSD_API DNSServiceBrowse(DNSServiceRef *sdRef, DNSServiceFlags, uint32_t interfaceIndex,
                                               const char *regtype, const char *domain, DNSServiceBrowseReply callBack,
                                               void *context)
{
    if (sdRef == nullptr || regtype == nullptr || callBack == nullptr)
        return kDNSServiceErr_BadParam;
    *sdRef = nullptr;
    if (const DNSServiceErrorType error = provider_check_interface(interfaceIndex))
        return error;
    std::string type, browse_domain;
    if (!name_for_provider(regtype, FALSE, &type) ||
        (domain != nullptr && !name_for_provider(domain, TRUE, &browse_domain)))
        return kDNSServiceErr_BadParam;
    return start_with_room(QueryKind::browse, [&] {
        return ref_start_browse(sdRef, interfaceIndex, type, browse_domain, callBack, context);
    });
}

DNSServiceErrorType DNSSD_API DNSServiceResolve(DNSServiceRef *sdRef, DNSServiceFlags, uint32_t interfaceIndex,
                                                const char *name, const char *regtype, const char *domain,
                                                DNSServiceResolveReply callBack, void *context)
{
    if (sdRef == nullptr || name == nullptr || regtype == nullptr || callBack == nullptr)
        return kDNSServiceErr_BadParam;
    *sdRef = nullptr;
    if (const DNSServiceErrorType error = provider_check_interface(interfaceIndex))
        return error;
    // The instance name is one label as browse replies give it, unescaped, not a domain name.
    const size_t name_len = strnlen(name, kDNSServiceMaxServiceName);
    if (name_len == 0 || name_len >= kDNSServiceMaxServiceName || !g_utf8_validate(name, name_len, nullptr))
        return kDNSServiceErr_BadParam;
    std::string type, resolve_domain;
    if (!name_for_provider(regtype, FALSE, &type) ||
        (domain != nullptr && !name_for_provider(domain, TRUE, &resolve_domain)))
        return kDNSServiceErr_BadParam;
    const std::string instance(name, name_len);
    return start_with_room(QueryKind::resolve, [&] {
        return ref_start_resolve(sdRef, interfaceIndex, instance, type, resolve_domain, callBack, context);
    });
}

DNSServiceErrorType DNSSD_API DNSServiceGetAddrInfo(DNSServiceRef *sdRef, DNSServiceFlags, uint32_t interfaceIndex,
                                                    DNSServiceProtocol protocol, const char *hostname,
                                                    DNSServiceGetAddrInfoReply callBack, void *context)
{
    if (sdRef == nullptr || hostname == nullptr || callBack == nullptr)
        return kDNSServiceErr_BadParam;
    *sdRef = nullptr;
    constexpr DNSServiceProtocol BOTH = kDNSServiceProtocol_IPv4 | kDNSServiceProtocol_IPv6;
    if ((protocol & ~BOTH) != 0)
        return kDNSServiceErr_BadParam;
    if (protocol == 0)
        protocol = BOTH;
    if (const DNSServiceErrorType error = provider_check_interface(interfaceIndex))
        return error;
    std::string host;
    if (!name_for_provider(hostname, FALSE, &host))
        return kDNSServiceErr_BadParam;
    return start_with_room(QueryKind::addresses, [&] {
        return ref_start_addr_info(sdRef, interfaceIndex, protocol, hostname, host, callBack, context);
    });
}

char *DNSSD_API dnssd_responder_host_name(void)
{
    const std::lock_guard lock(library_lock());
    const std::string name = provider_responder_host_name();
    return name.empty() ? nullptr : strdup(name.c_str()); // the caller frees it with free()
}

int DNSSD_API dnssd_browse_is_acknowledged(DNSServiceRef browse)
{
    if (browse == nullptr)
        return 0;
    const std::lock_guard lock(library_lock());
    return ref_browse_is_acknowledged(browse) ? 1 : 0;
}

} // extern "C"
