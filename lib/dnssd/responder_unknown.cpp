// What a platform's libdns_sd cannot tell of its responder: no host name, and every browse acknowledged (its
// responder's liveness is the platform's business, and a browse it never answers cannot be told apart).
#include <dnssd_responder.h>

extern "C" {

char *DNSSD_API dnssd_responder_host_name(void)
{
    return nullptr;
}

int DNSSD_API dnssd_browse_is_acknowledged(struct _DNSServiceRef_t *)
{
    return 1;
}

} // extern "C"
