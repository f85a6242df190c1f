// The scripting side of the DNS-SD double. A test queues replies on live refs; each ref's descriptor is readable
// exactly while replies are queued on it, and DNSServiceProcessResult delivers one queued reply per call through
// the ref's callback. Misuse by the code under test (a ref deallocated twice or never handed out, processing or
// asking the descriptor of a ref that is not live, processing with nothing queued) is a test failure, not a crash:
// refs stay allocated until dnssd_fake_reset.
#pragma once

#include <dns_sd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <vector>

enum class DnssdFakeKind { BROWSE, RESOLVE, GET_ADDR_INFO };

// One start call as the code under test made it.
struct DnssdFakeCall {
    DnssdFakeKind kind;
    DNSServiceFlags flags;
    uint32_t interface_index;
    DNSServiceProtocol protocol = 0;   // address queries
    std::string name;                  // resolve: the instance name; address query: the host name
    std::string regtype;               // browse and resolve
    std::optional<std::string> domain; // browse and resolve; nullopt for NULL
    void *context;
    bool ref_was_null_on_entry; // *sdRef was NULL when the call came in
    DNSServiceErrorType result; // what the call returned
    DNSServiceRef ref;          // what the call left in *sdRef (nullptr, or a ref of this double)
};

// Forgets every ref (closing the descriptors of live ones), call, failure and counter.
void dnssd_fake_reset();

// Replies. `ref` must be live. The port is given in host byte order; the double sends it in network byte order.
void dnssd_fake_queue_browse(DNSServiceRef ref, DNSServiceFlags flags, uint32_t interface_index,
                             DNSServiceErrorType error, const char *name, const char *regtype, const char *domain);
void dnssd_fake_queue_resolve(DNSServiceRef ref, DNSServiceFlags flags, uint32_t interface_index,
                              DNSServiceErrorType error, const char *fullname, const char *hosttarget, uint16_t port,
                              const std::string &txt);
void dnssd_fake_queue_address(DNSServiceRef ref, DNSServiceFlags flags, uint32_t interface_index,
                              DNSServiceErrorType error, const char *hostname, const sockaddr_storage &address);
// An IPv4 or IPv6 socket address from its text form.
sockaddr_storage dnssd_fake_address(const char *text);
// A socket address of `family` with a zero address.
sockaddr_storage dnssd_fake_address_of_family(sa_family_t family);

// Failures. The next start call of `kind` after `after` further ones returns `error`; with `leave_ref` it leaves a
// new live ref in *sdRef (which the caller must deallocate), otherwise *sdRef is left as it came in.
void dnssd_fake_fail_next_start(DnssdFakeKind kind, DNSServiceErrorType error, bool leave_ref = false,
                                unsigned after = 0);
// The next `count` DNSServiceRefSockFD calls after `after` further ones return -1.
void dnssd_fake_fail_sockfd(unsigned count = 1, unsigned after = 0);
// The next DNSServiceProcessResult on `ref` returns `error` and delivers nothing.
void dnssd_fake_fail_process(DNSServiceRef ref, DNSServiceErrorType error);
// Closes the writing side of the ref's descriptor: it reports a hang-up from now on.
void dnssd_fake_hang_up(DNSServiceRef ref);

// Whether a start call hands out the memory of the ref deallocated last, as a library whose allocator reuses a freed
// ref's memory may (reset: it does not). The reused ref is a new live ref at the old address, its counters at zero.
void dnssd_fake_reuse_deallocated_refs(bool reuse);

// The responder. Its host name (NULL: unknown, as after a reset) is what dnssd_responder_host_name copies out. A
// browse is acknowledged from its start unless new browses are set not to be (reset: they are); such a browse is
// acknowledged once the test says so.
void dnssd_fake_set_responder_host_name(const char *name);
void dnssd_fake_acknowledge_new_browses(bool acknowledged);
void dnssd_fake_acknowledge(DNSServiceRef ref);

// Reading back.
const std::vector<DnssdFakeCall> &dnssd_fake_calls();
std::vector<DnssdFakeCall> dnssd_fake_calls_of(DnssdFakeKind kind);
// The refs handed out by successful start calls of `kind`, in order.
std::vector<DNSServiceRef> dnssd_fake_refs(DnssdFakeKind kind);
bool dnssd_fake_is_live(DNSServiceRef ref);
int dnssd_fake_deallocations(DNSServiceRef ref);
size_t dnssd_fake_live_count();
size_t dnssd_fake_queued(DNSServiceRef ref);
int dnssd_fake_process_calls(DNSServiceRef ref);
// Misuses seen since the last reset (each one also failed the running test).
int dnssd_fake_misuses();
