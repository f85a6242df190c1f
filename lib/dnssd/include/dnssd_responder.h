/*
 * What a DNS-SD client library knows of the responder behind it, beyond the calls of dns_sd.h: the responder's
 * current host name, and whether it has answered a browse. Both answer at once from what the library already holds;
 * neither asks the responder, blocks or needs a main loop. A provider that cannot tell answers as documented below,
 * so that callers need no provider of their own in mind.
 *
 * Called from the thread that makes the library's other calls; the library's own thread (if any) may change what
 * they answer between two calls.
 */
#ifndef DNSSD_RESPONDER_H
#define DNSSD_RESPONDER_H

#ifdef __cplusplus
extern "C" {
#endif

#ifndef DNSSD_API
#define DNSSD_API
#endif

/* DNSServiceRef of dns_sd.h, named without it: this header goes also with a platform's dns_sd.h. */
struct _DNSServiceRef_t;

/*
 * The host name the responder last gave for itself, as a full name ("device-2.local", without a trailing dot), in a
 * newly allocated copy that the caller frees with free(); NULL when the library has not learnt it (the responder is
 * not there, has not answered yet, or the provider cannot tell). A responder renames itself when another host on the
 * network claims its name, so the answer may change between two calls.
 */
char *DNSSD_API dnssd_responder_host_name(void);

/*
 * Nonzero when the responder has acknowledged the browse `browse` (answered its start, with success or an error, or
 * sent anything for it); 0 while it has not, and for NULL or a ref that is not a live browse. A provider that cannot
 * tell counts every browse as acknowledged.
 */
int DNSSD_API dnssd_browse_is_acknowledged(struct _DNSServiceRef_t *browse);

#ifdef __cplusplus
}
#endif

#endif /* DNSSD_RESPONDER_H */
