// The refs (refs.cpp): what a caller holds for one request, with its reply queue and its descriptor, and delivery.
// Provider-neutral: below the API's entry points, above the thread and the provider interface, whose events it sets.
#ifndef DNSSD_CORE_REFS_H
#define DNSSD_CORE_REFS_H

#include <dns_sd.h>

#include <glib.h>

#include <string>

namespace dnssd_core
{

// Start calls, with the lock held once provider_make_room has made room.
DNSServiceErrorType ref_start_browse(DNSServiceRef *out, uint32_t ifindex, const std::string &type,
                                     const std::string &domain, DNSServiceBrowseReply callback, void *context);
DNSServiceErrorType ref_start_resolve(DNSServiceRef *out, uint32_t ifindex, const std::string &instance,
                                      const std::string &type, const std::string &domain,
                                      DNSServiceResolveReply callback, void *context);
// `hostname` as the caller passed it, `host` as the provider wants it; `protocol` names one family or both.
DNSServiceErrorType ref_start_addr_info(DNSServiceRef *out, uint32_t ifindex, DNSServiceProtocol protocol,
                                        const char *hostname, const std::string &host,
                                        DNSServiceGetAddrInfoReply callback, void *context);
// -1 for a ref that is not live.
dnssd_sock_t ref_descriptor(DNSServiceRef ref);
// Whether the responder has answered the live browse `ref` (or failed it); false for any other ref.
bool ref_browse_is_acknowledged(DNSServiceRef ref);
// Takes the lock itself, and lets it go while each callback runs.
DNSServiceErrorType ref_process(DNSServiceRef ref);
void ref_deallocate(DNSServiceRef ref);

} // namespace dnssd_core

#endif // DNSSD_CORE_REFS_H
