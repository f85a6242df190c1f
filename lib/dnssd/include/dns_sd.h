/*
 * The DNS-SD client API: the subset the discovery daemon uses, with the names, values and call shapes of the
 * public API, so that the daemon builds unchanged against this project's provider or a platform's own libdns_sd.
 *
 * Driving it: a ref's descriptor (DNSServiceRefSockFD) is readable exactly while replies for it are waiting; call
 * DNSServiceProcessResult then, from any event loop (poll(2), GLib or another), and it delivers them without
 * blocking. Reply callbacks run on the caller's thread, inside DNSServiceProcessResult, and may deallocate their own
 * ref or any other. Calls into the library come from one thread at a time. This project's provider does its D-Bus
 * traffic on a thread and main context of its own; it never needs or touches the caller's main context.
 */
#ifndef DNS_SD_H
#define DNS_SD_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifndef DNSSD_API
#define DNSSD_API
#endif

struct sockaddr;

typedef struct _DNSServiceRef_t *DNSServiceRef;
typedef uint32_t DNSServiceFlags;
typedef uint32_t DNSServiceProtocol;
typedef int32_t DNSServiceErrorType;
typedef int dnssd_sock_t;

enum {
    kDNSServiceFlagsMoreComing = 0x1, /* more replies are queued right now */
    kDNSServiceFlagsAdd = 0x2,        /* the instance or address is there; clear: it went away */
    kDNSServiceFlagsDefault = 0x4,
    kDNSServiceFlagsNoAutoRename = 0x8,
    kDNSServiceFlagsShared = 0x10,
    kDNSServiceFlagsUnique = 0x20,
    kDNSServiceFlagsBrowseDomains = 0x40,
    kDNSServiceFlagsRegistrationDomains = 0x80,
    kDNSServiceFlagsLongLivedQuery = 0x100,
    kDNSServiceFlagsAllowRemoteQuery = 0x200,
    kDNSServiceFlagsForceMulticast = 0x400,
    kDNSServiceFlagsShareConnection = 0x4000,
    kDNSServiceFlagsSuppressUnusable = 0x8000,
    kDNSServiceFlagsTimeout = 0x10000
};

enum {
    kDNSServiceProtocol_IPv4 = 0x01,
    kDNSServiceProtocol_IPv6 = 0x02,
    kDNSServiceProtocol_UDP = 0x10,
    kDNSServiceProtocol_TCP = 0x20
};

#define kDNSServiceInterfaceIndexAny 0
#define kDNSServiceInterfaceIndexLocalOnly ((uint32_t)-1)

#define kDNSServiceMaxServiceName 64
#define kDNSServiceMaxDomainName 1009

enum {
    kDNSServiceErr_NoError = 0,
    kDNSServiceErr_Unknown = -65537,
    kDNSServiceErr_NoSuchName = -65538,
    kDNSServiceErr_NoMemory = -65539,
    kDNSServiceErr_BadParam = -65540,
    kDNSServiceErr_BadReference = -65541,
    kDNSServiceErr_BadState = -65542,
    kDNSServiceErr_BadFlags = -65543,
    kDNSServiceErr_Unsupported = -65544,
    kDNSServiceErr_NotInitialized = -65545,
    kDNSServiceErr_AlreadyRegistered = -65547,
    kDNSServiceErr_NameConflict = -65548,
    kDNSServiceErr_Invalid = -65549,
    kDNSServiceErr_Firewall = -65550,
    kDNSServiceErr_Incompatible = -65551,
    kDNSServiceErr_BadInterfaceIndex = -65552,
    kDNSServiceErr_Refused = -65553,
    kDNSServiceErr_NoSuchRecord = -65554,
    kDNSServiceErr_NoAuth = -65555,
    kDNSServiceErr_NoSuchKey = -65556,
    kDNSServiceErr_NATTraversal = -65557,
    kDNSServiceErr_DoubleNAT = -65558,
    kDNSServiceErr_BadTime = -65559,
    kDNSServiceErr_BadSig = -65560,
    kDNSServiceErr_BadKey = -65561,
    kDNSServiceErr_Transient = -65562,
    kDNSServiceErr_ServiceNotRunning = -65563,
    kDNSServiceErr_NATPortMappingUnsupported = -65564,
    kDNSServiceErr_NATPortMappingDisabled = -65565,
    kDNSServiceErr_NoRouter = -65566,
    kDNSServiceErr_PollingMode = -65567,
    kDNSServiceErr_Timeout = -65568
};

/* The ref's descriptor is readable while replies for it are queued. */
dnssd_sock_t DNSSD_API DNSServiceRefSockFD(DNSServiceRef sdRef);

/* Delivers the queued replies through the ref's callback. */
DNSServiceErrorType DNSSD_API DNSServiceProcessResult(DNSServiceRef sdRef);

/* Ends the request and closes its descriptor; allowed from inside the ref's own callback. */
void DNSSD_API DNSServiceRefDeallocate(DNSServiceRef sdRef);

typedef void(DNSSD_API *DNSServiceBrowseReply)(DNSServiceRef sdRef, DNSServiceFlags flags, uint32_t interfaceIndex,
                                               DNSServiceErrorType errorCode, const char *serviceName,
                                               const char *regtype, const char *replyDomain, void *context);

DNSServiceErrorType DNSSD_API DNSServiceBrowse(DNSServiceRef *sdRef, DNSServiceFlags flags, uint32_t interfaceIndex,
                                               const char *regtype, const char *domain, DNSServiceBrowseReply callBack,
                                               void *context);

/* `fullname` is escaped; `port` is in network byte order; `txtRecord` is in DNS wire format. */
typedef void(DNSSD_API *DNSServiceResolveReply)(DNSServiceRef sdRef, DNSServiceFlags flags, uint32_t interfaceIndex,
                                                DNSServiceErrorType errorCode, const char *fullname,
                                                const char *hosttarget, uint16_t port, uint16_t txtLen,
                                                const unsigned char *txtRecord, void *context);

DNSServiceErrorType DNSSD_API DNSServiceResolve(DNSServiceRef *sdRef, DNSServiceFlags flags, uint32_t interfaceIndex,
                                                const char *name, const char *regtype, const char *domain,
                                                DNSServiceResolveReply callBack, void *context);

typedef void(DNSSD_API *DNSServiceGetAddrInfoReply)(DNSServiceRef sdRef, DNSServiceFlags flags, uint32_t interfaceIndex,
                                                    DNSServiceErrorType errorCode, const char *hostname,
                                                    const struct sockaddr *address, uint32_t ttl, void *context);

DNSServiceErrorType DNSSD_API DNSServiceGetAddrInfo(DNSServiceRef *sdRef, DNSServiceFlags flags,
                                                    uint32_t interfaceIndex, DNSServiceProtocol protocol,
                                                    const char *hostname, DNSServiceGetAddrInfoReply callBack,
                                                    void *context);

/* TXT records in DNS wire format: a sequence of length-prefixed "key=value", "key=" or "key" items. */
uint16_t DNSSD_API TXTRecordGetCount(uint16_t txtLen, const void *txtRecord);

DNSServiceErrorType DNSSD_API TXTRecordGetItemAtIndex(uint16_t txtLen, const void *txtRecord, uint16_t itemIndex,
                                                      uint16_t keyBufLen, char *key, uint8_t *valueLen,
                                                      const void **value);

int DNSSD_API TXTRecordContainsKey(uint16_t txtLen, const void *txtRecord, const char *key);

const void *DNSSD_API TXTRecordGetValuePtr(uint16_t txtLen, const void *txtRecord, const char *key, uint8_t *valueLen);

#ifdef __cplusplus
}
#endif

#endif /* DNS_SD_H */
