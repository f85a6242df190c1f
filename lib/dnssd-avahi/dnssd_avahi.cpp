// Placeholder until the provider lands: every start call reports that the responder is not running.
#include <dns_sd.h>
extern "C" {
dnssd_sock_t DNSServiceRefSockFD(DNSServiceRef) { return -1; }
DNSServiceErrorType DNSServiceProcessResult(DNSServiceRef) { return kDNSServiceErr_BadReference; }
void DNSServiceRefDeallocate(DNSServiceRef) {}
DNSServiceErrorType DNSServiceBrowse(DNSServiceRef *, DNSServiceFlags, uint32_t, const char *, const char *,
                                     DNSServiceBrowseReply, void *)
{
    return kDNSServiceErr_ServiceNotRunning;
}
DNSServiceErrorType DNSServiceResolve(DNSServiceRef *, DNSServiceFlags, uint32_t, const char *, const char *,
                                      const char *, DNSServiceResolveReply, void *)
{
    return kDNSServiceErr_ServiceNotRunning;
}
DNSServiceErrorType DNSServiceGetAddrInfo(DNSServiceRef *, DNSServiceFlags, uint32_t, DNSServiceProtocol,
                                          const char *, DNSServiceGetAddrInfoReply, void *)
{
    return kDNSServiceErr_ServiceNotRunning;
}
}
