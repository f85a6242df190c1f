// Steps of the discovery engine that its tests call directly, and the records they work on.
#pragma once

#include "mdns_discover.h"
#include "mdns_discover_text.h"

#include <dns_sd.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <sys/socket.h>

// The most the devices of one run may take of the marshalled reply, counted as upper estimates while they are
// recorded. The system bus drops a connection that sends a message over its stock 32 MiB limit, and every caller
// then hears nothing; half of it keeps well clear. While answering, the daemon holds the records, the reply and one
// marshalled copy at a time: about 58 MB of resident memory at the bound, whatever the number of joined callers.
inline constexpr gsize REPLY_SIZE_LIMIT_BYTES = 16 * 1024 * 1024;

// One discovery run. Everything of a run is reachable from it; it is the context of every timer and DNS-SD
// callback of the run.
struct MdnsSdDiscoverData {
    guint browse_timeout_source_id;  // the browse window; 0 once it has ended
    guint resolve_timeout_source_id; // the resolve grace; non-zero only while armed
    // While the browse window is over and a browse the responder has not acknowledged is kept: the re-check of the
    // acknowledgements (the library offers no event for them); 0 otherwise.
    guint acknowledgement_source_id;
    MdnsDiscoverDoneFunc done_cb;
    gpointer user_data;           // not owned
    char *hostname;               // the system's host name: the device's own host when the responder's is unknown
    GHashTable *devices;          // host target -> DiscoveredDevice
    GList *browse_requests;       // DnsSdRequest, in start order
    GHashTable *pending_requests; // DNSServiceRef -> DnsSdRequest: resolves and address queries
    // Instances announced while the request limit was reached (QueuedInstance, oldest first), resolved as requests
    // leave the pending table; and how many announced instances the run has taken in, started or queued.
    GQueue queued_instances;
    guint instances_taken;
    // An upper estimate of the marshalled reply of what `devices` holds, and whether something has been refused for
    // lack of room under REPLY_SIZE_LIMIT_BYTES: the run then records nothing more and starts no more requests.
    gsize reply_bytes;
    gboolean reply_full;
    // A reference-counted flag (g_rc_box) shared with the watch data of every request of the run: TRUE while the
    // run exists. A socket callback reads it after processing, when the run may have been freed under it.
    gboolean *alive;
};

// A live DNS-SD request attached to the default main context.
struct DnsSdRequest {
    DNSServiceRef sd_ref;  // owned; owns the socket
    GIOChannel *channel;   // one reference; does not own the socket
    guint watch_source_id; // 0 when there is none
};

// A browse result waiting for room under the request limit: what its resolve will be started with.
struct QueuedInstance {
    uint32_t interface_index;
    char *name;
    char *regtype;
    char *domain;
};

// The callback data of one request's watch, owned by the watch source and freed after its last dispatch.
struct DnsSdWatchData {
    DNSServiceRef sd_ref;
    MdnsSdDiscoverData *mdns_sd_discover; // valid only while *run_alive
    gboolean *run_alive;                  // one reference to the run's `alive`
};

// The domain of the engine's errors (all with code 0).
GQuark mdns_discover_error_quark(void);
#define MDNS_DISCOVER_ERROR (mdns_discover_error_quark())

void discovered_device_free(gpointer device) noexcept;
void discovered_service_free(gpointer service) noexcept;
void dns_sd_request_free(gpointer request) noexcept;
void dns_sd_watch_data_free(gpointer watch) noexcept;
void queued_instance_free(gpointer instance) noexcept;

DnsSdRequest *create_g_io_watch_and_attach_to_default_context(DnsSdWatchData *watch);
gboolean dns_sd_request_track(MdnsSdDiscoverData *mdns_sd_discover, DNSServiceRef sd_ref, gboolean is_browse);
GList *list_find_by_sd_ref(GList *requests, DNSServiceRef sd_ref);
gboolean dns_sd_request_is_active(MdnsSdDiscoverData *mdns_sd_discover, DNSServiceRef sd_ref);
// Both return TRUE while the run lives on, and FALSE when it is gone (freed). It has failed when the responder
// stopped (seen in `error` or by the start of a queued instance that the removal made room for), or when the last
// browse left before anything was announced; it has completed when, after the browse window, the removal left
// nothing pending and nothing queued. Either way the request is no longer tracked once they return, and its
// reference may already name a new request.
[[nodiscard]] gboolean dns_sd_request_remove(MdnsSdDiscoverData *mdns_sd_discover, DNSServiceRef sd_ref);
[[nodiscard]] gboolean dns_sd_request_failed(MdnsSdDiscoverData *mdns_sd_discover, DNSServiceRef sd_ref,
                                             DNSServiceErrorType error);
gboolean dns_sd_request_watch_cb(GIOChannel *channel, GIOCondition condition, gpointer user_data) noexcept;

gboolean dns_sd_start_browsing(MdnsSdDiscoverData *mdns_sd_discover, uint32_t interface_index,
                               const char *service_type);
gboolean stop_browsing(gpointer mdns_sd_discover_data) noexcept;
gboolean stop_resolving(gpointer mdns_sd_discover_data) noexcept;

void DNSSD_API dns_sd_browse_reply(DNSServiceRef sd_ref, DNSServiceFlags flags, uint32_t interface_index,
                                   DNSServiceErrorType error_code, const char *service_name, const char *regtype,
                                   const char *reply_domain, void *context) noexcept;
void DNSSD_API dns_sd_resolve_reply(DNSServiceRef sd_ref, DNSServiceFlags flags, uint32_t interface_index,
                                    DNSServiceErrorType error_code, const char *fullname, const char *hosttarget,
                                    uint16_t port, uint16_t txt_len, const unsigned char *txt_record,
                                    void *context) noexcept;
void DNSSD_API dns_sd_get_addr_info_reply(DNSServiceRef sd_ref, DNSServiceFlags flags, uint32_t interface_index,
                                          DNSServiceErrorType error_code, const char *hostname,
                                          const struct sockaddr *address, uint32_t ttl, void *context) noexcept;
void process_get_address_result(MdnsSdDiscoverData *mdns_sd_discover, const char *hostname,
                                const struct sockaddr *address);

// What each record of a run takes of the marshalled reply, by the interface's upper estimates: the message with an
// empty device array; a host's fixed entries; one service's three entries; one address more in a list.
gsize reply_message_bytes(void);
gsize reply_host_bytes(const char *friendly_name, const char *host_name, const char *interface_name);
gsize reply_service_bytes(const DiscoveredService *service);
gsize reply_address_bytes(const char *address);

// Whether a resolved host target is the device itself. The responder renames itself when another host claims its
// name, and only its current name says which host it is: the target is the device when, ASCII case-insensitively,
// it equals `responder_name` (one trailing dot on either aside) or its text before the last ".local." (the whole
// target without one) equals the responder name's first label. Without the responder's name (NULL), the system host
// name `hostname` serves for that label.
bool host_is_own(std::string_view hosttarget, const char *responder_name, const char *hostname);
