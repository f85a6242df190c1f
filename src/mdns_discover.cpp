// The discovery engine: one run browses every browsable interface for every service type, resolves what the
// browses report, looks up the hosts' addresses and hands the devices found to its completion callback.
//
// Re-entrancy: DNSServiceProcessResult, called from a request's socket watch, runs the reply handlers below, which
// may free the request being processed, every browse request, or (through the completion) the whole run. Each
// function that can do so says so; after processing, the watch reads only its own watch data.
#include "mdns_discover.h"
#include "mdns_discover_internal.h"

#include <dns_sd.h>
#include <dnssd_responder.h>
#include <glib_ptr.h>
#include <korv.h>
#include <vnlog.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <memory>
#include <net/if.h>
#include <netinet/in.h>
#include <utility>

GQuark mdns_discover_error_quark(void)
{
    return g_quark_from_static_string("mdns-discover-error-quark");
}

namespace
{
constexpr guint RESOLVE_GRACE_SEC = 10;
// How often a run whose window is over looks again at whether the responder has acknowledged its browses: the
// library has no event for that. A tenth of a second keeps the answer prompt once the responder speaks, and each
// look is one question per browse, answered at once from what the library holds.
constexpr guint ACKNOWLEDGEMENT_CHECK_MSEC = 100;
// Resolves and address queries in flight; an instance announced beyond it waits in the run's queue.
constexpr guint PENDING_REQUEST_LIMIT = 1000;
// Announced instances one run takes in, started or queued: the bound on the run as a whole.
constexpr guint INSTANCE_LIMIT = 10000;
constexpr auto WATCH_CONDITION = GIOCondition(G_IO_IN | G_IO_ERR | G_IO_HUP);
constexpr auto WATCH_ERROR_MASK = GIOCondition(G_IO_ERR | G_IO_HUP);
constexpr const char OWN_HOST_SUFFIX[] = ".local.";
constexpr const char ROOT_TARGET[] = ".";
constexpr const char REPLY_FULL[] = "Stopped recording services since the reply size limit has been reached";

bool is_browsable(int type)
{
    return type == KORV_DEVICE_TYPE_ETHERNET || type == KORV_DEVICE_TYPE_WIRELESS || type == KORV_DEVICE_TYPE_BRIDGE;
}

MdnsSdDiscoverData *discovery_new(MdnsDiscoverDoneFunc done_cb, gpointer user_data)
{
    auto *discover = static_cast<MdnsSdDiscoverData *>(g_malloc0(sizeof(MdnsSdDiscoverData)));
    discover->done_cb = done_cb;
    discover->user_data = user_data;
    discover->devices = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, discovered_device_free);
    discover->pending_requests = g_hash_table_new_full(g_direct_hash, g_direct_equal, nullptr, dns_sd_request_free);
    discover->alive = g_rc_box_new(gboolean);
    *discover->alive = TRUE;
    discover->reply_bytes = reply_message_bytes();
    return discover;
}

// The last step of a run: any watch still being dispatched sees the run gone.
void discovery_free(MdnsSdDiscoverData *discover)
{
    *discover->alive = FALSE;
    g_rc_box_release(discover->alive);
    g_clear_pointer(&discover->hostname, g_free);
    g_free(discover);
}

void free_browse_requests(MdnsSdDiscoverData *discover)
{
    g_list_free_full(g_steal_pointer(&discover->browse_requests), dns_sd_request_free);
}

void clear_queued_instances(MdnsSdDiscoverData *discover)
{
    g_queue_clear_full(&discover->queued_instances, queued_instance_free);
}

// Ends a run that cannot give a whole answer: every timer, request and queued instance goes, the caller hears of
// the failure through done_cb, and the run is freed.
void fail_run(MdnsSdDiscoverData *discover)
{
    g_clear_handle_id(&discover->browse_timeout_source_id, g_source_remove);
    g_clear_handle_id(&discover->resolve_timeout_source_id, g_source_remove);
    g_clear_handle_id(&discover->acknowledgement_source_id, g_source_remove);
    free_browse_requests(discover);
    g_clear_pointer(&discover->pending_requests, g_hash_table_destroy);
    clear_queued_instances(discover);
    discover->done_cb(nullptr, discover->user_data, FALSE);
    g_clear_pointer(&discover->devices, g_hash_table_destroy);
    discovery_free(discover);
}

// The failure path of mdns_discover: the caller hears of it through done_cb before mdns_discover returns. An
// interface-index failure can come after browses were started.
void fail_discovery(MdnsSdDiscoverData *discover, GError **error)
{
    fail_run(discover);
    g_set_error_literal(error, MDNS_DISCOVER_ERROR, 0, DISCOVERY_TEXT_FAILED);
}

// Browses every service type on one interface; FALSE at the first browse that does not start.
gboolean browse_interface(MdnsSdDiscoverData *discover, uint32_t interface_index, GList *services,
                          gboolean *any_started)
{
    for (GList *service = g_list_first(services); service != nullptr; service = service->next) {
        if (!dns_sd_start_browsing(discover, interface_index, static_cast<const char *>(service->data)))
            return FALSE;
        *any_started = TRUE;
    }
    return TRUE;
}

// Takes the host name and the active devices and starts the browses; TRUE when the browse window is to be armed.
// Once korv_init has succeeded, every way out has released the device array and the library.
gboolean start_browses(MdnsSdDiscoverData *discover, GList *services)
{
    if (korv_init() != 0) {
        g_log(nullptr, G_LOG_LEVEL_WARNING, "%sNet init failed", "");
        return FALSE;
    }
    KorvDevice **devices = nullptr;
    auto release_devices = [&devices] {
        korv_device_array_free(devices);
        korv_deinit();
    };
    if (korv_get_hostname(&discover->hostname) != 0) {
        g_log(nullptr, G_LOG_LEVEL_WARNING, "%sCould not get device hostname", "");
        release_devices();
        return FALSE;
    }
    if (korv_get_active_devices(&devices) != 0) {
        g_log(nullptr, G_LOG_LEVEL_WARNING, "%sCould not get active devices", "");
        release_devices();
        return FALSE;
    }
    if (devices == nullptr || devices[0] == nullptr) {
        release_devices();
        return FALSE;
    }
    gboolean browsed = FALSE;     // every service type started on at least one interface
    gboolean any_started = FALSE; // at least one browse started
    for (KorvDevice **device = devices; *device != nullptr; device++) {
        int type = 0;
        if (korv_device_get_type(*device, &type) != 0) {
            g_log(nullptr, G_LOG_LEVEL_WARNING, "%sCould not get active interface type", "");
            release_devices();
            return browsed;
        }
        if (!is_browsable(type))
            continue;
        uint32_t interface_index = 0;
        if (korv_device_get_ifindex(*device, &interface_index) != 0) {
            g_log(nullptr, G_LOG_LEVEL_WARNING, "%sCould not get interface index", "");
            release_devices();
            return FALSE;
        }
        if (!browse_interface(discover, interface_index, services, &any_started)) {
            release_devices();
            return any_started; // a run without a single browse could never find anything
        }
        browsed = TRUE;
    }
    release_devices();
    return browsed;
}

// The responder's name as it is when the reply is processed: it may have renamed itself since the run started.
bool is_own_host(const MdnsSdDiscoverData *discover, const char *hosttarget)
{
    std::unique_ptr<char, decltype(&free)> responder_name{dnssd_responder_host_name(), free};
    return host_is_own(hosttarget != nullptr ? hosttarget : "", responder_name.get(), discover->hostname);
}

// The host a resolve reply names; nullptr when it is not yet recorded.
DiscoveredDevice *device_for_host(MdnsSdDiscoverData *discover, const char *hosttarget)
{
    return static_cast<DiscoveredDevice *>(g_hash_table_lookup(discover->devices, hosttarget));
}

// The first resolve of a host fixes its names.
DiscoveredDevice *add_device(MdnsSdDiscoverData *discover, const char *hosttarget, char **friendly_name,
                             const char *interface_name)
{
    auto *device = g_slice_new0(DiscoveredDevice);
    device->friendly_name = g_steal_pointer(friendly_name);
    device->host_name = g_strdup(hosttarget);
    device->interface_name = g_strdup(interface_name);
    device->ipv4_addresses = nullptr;
    device->ipv6_addresses = nullptr;
    device->services = nullptr;
    g_hash_table_insert(discover->devices, g_strdup(hosttarget), device);
    return device;
}

// The service of `device` with this instance full name, or nullptr.
DiscoveredService *service_of_instance(const DiscoveredDevice *device, const char *fullname)
{
    for (GList *item = device->services; item != nullptr; item = item->next) {
        auto *service = static_cast<DiscoveredService *>(item->data);
        if (g_ascii_strcasecmp(service->full_name, fullname) == 0)
            return service;
    }
    return nullptr;
}

// From the first refusal on, the run records nothing more and resolves nothing it had queued: what it holds is
// answered as it stands.
void mark_reply_full(MdnsSdDiscoverData *discover)
{
    if (discover->reply_full)
        return;
    discover->reply_full = TRUE;
    g_log(nullptr, G_LOG_LEVEL_WARNING, "%s%s", "", REPLY_FULL);
    clear_queued_instances(discover);
}

// Takes `bytes` more of the reply when they fit under the bound; otherwise the reply is full.
gboolean reserve_reply_bytes(MdnsSdDiscoverData *discover, gsize bytes)
{
    if (bytes > REPLY_SIZE_LIMIT_BYTES - discover->reply_bytes) {
        mark_reply_full(discover);
        return FALSE;
    }
    discover->reply_bytes += bytes;
    return TRUE;
}

// TRUE while the run lives on: the resolve started, or its start failed and was skipped. FALSE when the start found
// the responder gone: the run has failed with it and is freed.
[[nodiscard]] gboolean start_resolve(MdnsSdDiscoverData *discover, uint32_t interface_index, const char *service_name,
                                     const char *regtype, const char *reply_domain)
{
    DNSServiceRef sd_ref = nullptr;
    const DNSServiceErrorType error = DNSServiceResolve(&sd_ref, 0, interface_index, service_name, regtype,
                                                        reply_domain, dns_sd_resolve_reply, discover);
    if (error != kDNSServiceErr_NoError) {
        g_log(nullptr, G_LOG_LEVEL_WARNING, "%sFailed to resolve device: %s. err: %d", "", service_name, error);
        if (sd_ref != nullptr)
            DNSServiceRefDeallocate(sd_ref);
        return error != kDNSServiceErr_ServiceNotRunning || dns_sd_request_failed(discover, nullptr, error);
    }
    if (!dns_sd_request_track(discover, sd_ref, FALSE))
        DNSServiceRefDeallocate(sd_ref);
    return TRUE;
}

// Resolves queued instances, oldest first, while there is room under the request limit; a start that fails is
// skipped. TRUE while the run lives on; FALSE when a start found the responder gone and the run is freed.
[[nodiscard]] gboolean start_queued_instances(MdnsSdDiscoverData *discover)
{
    while (g_hash_table_size(discover->pending_requests) < PENDING_REQUEST_LIMIT &&
           !g_queue_is_empty(&discover->queued_instances)) {
        GLibPtr<QueuedInstance, queued_instance_free> instance{
            static_cast<QueuedInstance *>(g_queue_pop_head(&discover->queued_instances))};
        if (!start_resolve(discover, instance->interface_index, instance->name, instance->regtype, instance->domain))
            return FALSE;
    }
    return TRUE;
}

QueuedInstance *queued_instance_new(uint32_t interface_index, const char *name, const char *regtype, const char *domain)
{
    auto *instance = g_new0(QueuedInstance, 1);
    instance->interface_index = interface_index;
    instance->name = g_strdup(name);
    instance->regtype = g_strdup(regtype);
    instance->domain = g_strdup(domain);
    return instance;
}

// TRUE while the run lives on: the query started, or its start failed and was skipped. FALSE when the start found
// the responder gone: the run has failed with it and is freed.
[[nodiscard]] gboolean start_address_query(MdnsSdDiscoverData *discover, uint32_t interface_index,
                                           const char *hosttarget)
{
    DNSServiceRef sd_ref = nullptr;
    const DNSServiceErrorType error =
        DNSServiceGetAddrInfo(&sd_ref, 0, interface_index, kDNSServiceProtocol_IPv4 | kDNSServiceProtocol_IPv6,
                              hosttarget, dns_sd_get_addr_info_reply, discover);
    if (error != kDNSServiceErr_NoError) {
        g_log(nullptr, G_LOG_LEVEL_WARNING, "%sFailed to query about IP address for peer: %s err: %d", "", hosttarget,
              error);
        if (sd_ref != nullptr)
            DNSServiceRefDeallocate(sd_ref);
        // The query was never tracked: only the responder rule acts.
        return dns_sd_request_failed(discover, nullptr, error);
    }
    if (!dns_sd_request_track(discover, sd_ref, FALSE))
        DNSServiceRefDeallocate(sd_ref);
    return TRUE;
}

// A target of the root "." (which a DNS-SD library may also pass as "") says that the service is decidedly not
// available: there is no host to record.
bool names_a_host(const char *hosttarget)
{
    return hosttarget != nullptr && hosttarget[0] != '\0' && strcmp(hosttarget, ROOT_TARGET) != 0;
}

DiscoveredService *discovered_service_new(const char *fullname, char **service_type, uint16_t port, uint16_t txt_len,
                                          const unsigned char *txt_record)
{
    auto *service = g_slice_new0(DiscoveredService);
    service->full_name = g_strdup(fullname);
    service->service_type = g_steal_pointer(service_type);
    service->port = g_ntohs(port);
    service->txt = txt_record_to_string(txt_len, txt_record);
    return service;
}

// A later resolve of a listed instance (re-announced after a goodbye, or browsed under a type that differs only in
// letter case) takes its place: the host's address query is already running for it. The values stay as they were
// when the new ones would not fit.
void replace_service(MdnsSdDiscoverData *discover, DiscoveredService *known, DiscoveredService *update)
{
    const gsize known_bytes = reply_service_bytes(known);
    discover->reply_bytes -= known_bytes;
    if (!reserve_reply_bytes(discover, reply_service_bytes(update))) {
        discover->reply_bytes += known_bytes;
        return;
    }
    std::swap(known->full_name, update->full_name);
    std::swap(known->service_type, update->service_type);
    std::swap(known->txt, update->txt);
    known->port = update->port;
}

// One accepted resolve reply: a device record (new or known) with the instance's service (new, or updated in
// place), and for a new service one address query. TRUE while the run lives on; FALSE when the query's start found
// the responder gone and the run is freed.
[[nodiscard]] gboolean add_resolved_service(MdnsSdDiscoverData *discover, uint32_t interface_index,
                                            const char *fullname, const char *hosttarget, uint16_t port,
                                            uint16_t txt_len, const unsigned char *txt_record)
{
    if (discover->reply_full)
        return TRUE;
    char interface_name[IF_NAMESIZE] = {};
    if (if_indextoname(interface_index, interface_name) == nullptr) {
        const int saved_errno = errno;
        g_log(nullptr, G_LOG_LEVEL_WARNING, "%sCould not get interface name from index: %d, %s", "",
              static_cast<int>(interface_index), g_strerror(saved_errno));
        return TRUE;
    }
    if (is_own_host(discover, hosttarget))
        return TRUE;
    g_autofree char *friendly_name = nullptr;
    g_autofree char *service_type = nullptr;
    if (!get_friendly_name_and_service_type(fullname, &friendly_name, &service_type)) {
        g_log(nullptr, G_LOG_LEVEL_WARNING, "%sCould not parse full name.", "");
        return TRUE;
    }
    GLibPtr<DiscoveredService, discovered_service_free> service{
        discovered_service_new(fullname, &service_type, port, txt_len, txt_record)};
    DiscoveredDevice *device = device_for_host(discover, hosttarget);
    if (device != nullptr) {
        if (DiscoveredService *known = service_of_instance(device, fullname)) {
            replace_service(discover, known, service.get());
            return TRUE;
        }
    }
    const gsize host_bytes = device != nullptr ? 0 : reply_host_bytes(friendly_name, hosttarget, interface_name);
    if (!reserve_reply_bytes(discover, host_bytes + reply_service_bytes(service.get())))
        return TRUE;
    if (device == nullptr)
        device = add_device(discover, hosttarget, &friendly_name, interface_name);
    device->services = g_list_append(device->services, service.release());
    return start_address_query(discover, interface_index, hosttarget);
}

// Ends the run when its browse window is over and nothing is pending or queued: what the run holds is then its
// whole answer, and waiting out the grace would add nothing. TRUE when it has completed the run and freed it; FALSE
// while the run lives on.
[[nodiscard]] gboolean complete_if_nothing_pending(MdnsSdDiscoverData *discover)
{
    if (g_hash_table_size(discover->pending_requests) != 0 || !g_queue_is_empty(&discover->queued_instances) ||
        discover->browse_timeout_source_id != 0 || discover->acknowledgement_source_id != 0)
        return FALSE;
    g_clear_handle_id(&discover->resolve_timeout_source_id, g_source_remove);
    stop_resolving(discover);
    return TRUE;
}

// A run whose every browse has failed before anything was announced could only ever answer an empty success, which
// the caller would take for an empty network: it fails at once. TRUE when it has failed the run and freed it; FALSE
// while the run lives on.
[[nodiscard]] gboolean fail_if_no_browse_is_left(MdnsSdDiscoverData *discover)
{
    const bool browsing = discover->browse_timeout_source_id != 0 || discover->acknowledgement_source_id != 0;
    if (discover->browse_requests != nullptr || !browsing || discover->instances_taken != 0)
        return FALSE;
    g_log(nullptr, G_LOG_LEVEL_WARNING, "%sEvery browse has failed", "");
    fail_run(discover);
    return TRUE;
}

bool every_browse_is_acknowledged(const MdnsSdDiscoverData *discover)
{
    for (GList *node = discover->browse_requests; node != nullptr; node = node->next)
        if (!dnssd_browse_is_acknowledged(static_cast<DnsSdRequest *>(node->data)->sd_ref))
            return false;
    return true;
}

// The browses end; what they started gets the resolve grace, which a run that waited for acknowledgements has armed
// already. With nothing pending or queued the run completes (frees the run).
void release_browses(MdnsSdDiscoverData *discover)
{
    g_clear_handle_id(&discover->acknowledgement_source_id, g_source_remove);
    free_browse_requests(discover);
    if (g_hash_table_size(discover->pending_requests) == 0 && g_queue_is_empty(&discover->queued_instances)) {
        g_clear_handle_id(&discover->resolve_timeout_source_id, g_source_remove);
        stop_resolving(discover);
    } else if (discover->resolve_timeout_source_id == 0) {
        discover->resolve_timeout_source_id = g_timeout_add_seconds(RESOLVE_GRACE_SEC, stop_resolving, discover);
    }
}

// Once the responder has acknowledged every browse left, the run ends as any other after its window (may free the
// run).
gboolean check_acknowledgements(gpointer data) noexcept
{
    auto *discover = static_cast<MdnsSdDiscoverData *>(data);
    if (!every_browse_is_acknowledged(discover))
        return G_SOURCE_CONTINUE;
    discover->acknowledgement_source_id = 0;
    release_browses(discover);
    return G_SOURCE_REMOVE;
}

char *address_text(int family, const void *address, size_t size)
{
    auto *text = static_cast<char *>(g_malloc0(size));
    const char *ntop_res = inet_ntop(family, address, text, size);
    g_assert(ntop_res != NULL);
    return text;
}

} // namespace

bool host_is_own(std::string_view hosttarget, const char *responder_name, const char *hostname)
{
    auto same = [](std::string_view a, std::string_view b) {
        return a.size() == b.size() && g_ascii_strncasecmp(a.data(), b.data(), a.size()) == 0;
    };
    auto without_dot = [](std::string_view name) {
        return name.ends_with('.') ? name.substr(0, name.size() - 1) : name;
    };
    std::string_view host = hosttarget;
    if (const size_t suffix = hosttarget.rfind(OWN_HOST_SUFFIX); suffix != std::string_view::npos)
        host = hosttarget.substr(0, suffix);
    if (responder_name == nullptr)
        return hostname != nullptr && same(host, hostname);
    const std::string_view full = without_dot(responder_name);
    return same(without_dot(hosttarget), full) || same(host, full.substr(0, full.find('.')));
}

void discovered_device_free(gpointer data) noexcept
{
    auto *device_data = static_cast<DiscoveredDevice *>(data);
    g_assert(device_data != NULL);
    g_free(device_data->friendly_name);
    g_free(device_data->host_name);
    g_free(device_data->interface_name);
    g_list_free_full(device_data->ipv4_addresses, g_free);
    g_list_free_full(device_data->ipv6_addresses, g_free);
    g_list_free_full(device_data->services, discovered_service_free);
    g_slice_free(DiscoveredDevice, device_data);
}

void discovered_service_free(gpointer data) noexcept
{
    auto *service = static_cast<DiscoveredService *>(data);
    g_assert(service != NULL);
    g_free(service->full_name);
    g_free(service->service_type);
    g_free(service->txt);
    g_slice_free(DiscoveredService, service);
}

// Also runs inside the request's own reply: the watch goes first (its data lives until the dispatch returns), the
// reference last.
void dns_sd_request_free(gpointer data) noexcept
{
    auto *request = static_cast<DnsSdRequest *>(data);
    if (request == nullptr)
        return;
    if (request->watch_source_id != 0) {
        if (GSource *source = g_main_context_find_source_by_id(nullptr, request->watch_source_id))
            g_source_destroy(source);
        else
            g_log(nullptr, G_LOG_LEVEL_CRITICAL, "%sSource ID %u was not found when attempting to remove it", "",
                  request->watch_source_id);
    }
    if (request->channel != nullptr)
        g_io_channel_unref(request->channel);
    if (request->sd_ref != nullptr)
        DNSServiceRefDeallocate(request->sd_ref);
    g_slice_free(DnsSdRequest, request);
}

void queued_instance_free(gpointer data) noexcept
{
    auto *instance = static_cast<QueuedInstance *>(data);
    g_free(instance->name);
    g_free(instance->regtype);
    g_free(instance->domain);
    g_free(instance);
}

void dns_sd_watch_data_free(gpointer data) noexcept
{
    auto *watch = static_cast<DnsSdWatchData *>(data);
    g_rc_box_release(watch->run_alive);
    g_free(watch);
}

DnsSdRequest *create_g_io_watch_and_attach_to_default_context(DnsSdWatchData *watch)
{
    const dnssd_sock_t fd = DNSServiceRefSockFD(watch->sd_ref);
    if (fd < 0) {
        g_log(nullptr, G_LOG_LEVEL_WARNING, "%sDNSServiceRef's socket descriptor is erroneous.", "");
        return nullptr;
    }
    auto *request = g_slice_new0(DnsSdRequest);
    request->sd_ref = watch->sd_ref;
    request->channel = g_io_channel_unix_new(fd); // does not close the socket: DNSServiceRefDeallocate does
    GSource *source = g_io_create_watch(request->channel, WATCH_CONDITION);
    g_source_set_callback(source, G_SOURCE_FUNC(dns_sd_request_watch_cb), watch, dns_sd_watch_data_free);
    request->watch_source_id = g_source_attach(source, nullptr);
    g_source_unref(source);
    return request;
}

gboolean dns_sd_request_track(MdnsSdDiscoverData *mdns_sd_discover, DNSServiceRef sd_ref, gboolean is_browse)
{
    auto *watch = static_cast<DnsSdWatchData *>(g_malloc(sizeof(DnsSdWatchData)));
    watch->sd_ref = sd_ref;
    watch->mdns_sd_discover = mdns_sd_discover;
    watch->run_alive = g_rc_box_acquire(mdns_sd_discover->alive);
    DnsSdRequest *request = create_g_io_watch_and_attach_to_default_context(watch);
    if (request == nullptr) {
        dns_sd_watch_data_free(watch);
        return FALSE; // the reference is still the caller's
    }
    if (is_browse) {
        mdns_sd_discover->browse_requests = g_list_append(mdns_sd_discover->browse_requests, request);
        return TRUE;
    }
    if (g_hash_table_contains(mdns_sd_discover->pending_requests, sd_ref))
        g_log(nullptr, G_LOG_LEVEL_ERROR, "%sMdns request %p already exists!", "", static_cast<void *>(sd_ref));
    g_hash_table_insert(mdns_sd_discover->pending_requests, sd_ref, request);
    return TRUE;
}

GList *list_find_by_sd_ref(GList *requests, DNSServiceRef sd_ref)
{
    for (GList *node = requests; node != nullptr; node = node->next) {
        auto *current = static_cast<DnsSdRequest *>(node->data);
        g_assert(current);
        if (current->sd_ref == sd_ref)
            return node;
    }
    return nullptr;
}

gboolean dns_sd_request_is_active(MdnsSdDiscoverData *mdns_sd_discover, DNSServiceRef sd_ref)
{
    if (g_hash_table_contains(mdns_sd_discover->pending_requests, sd_ref))
        return TRUE;
    return list_find_by_sd_ref(mdns_sd_discover->browse_requests, sd_ref) != nullptr;
}

// Called only for a request that ends on its own (a last reply, an error, a hang-up). A browse that leaves may
// have been the last, which fails the run; a resolve or address query that leaves makes room for queued instances,
// and after the browse window may leave the run complete (may free the run).
gboolean dns_sd_request_remove(MdnsSdDiscoverData *mdns_sd_discover, DNSServiceRef sd_ref)
{
    if (GList *node = list_find_by_sd_ref(mdns_sd_discover->browse_requests, sd_ref)) {
        dns_sd_request_free(node->data);
        mdns_sd_discover->browse_requests = g_list_delete_link(mdns_sd_discover->browse_requests, node);
        return !fail_if_no_browse_is_left(mdns_sd_discover);
    }
    if (!g_hash_table_remove(mdns_sd_discover->pending_requests, sd_ref))
        return TRUE;
    return start_queued_instances(mdns_sd_discover) && !complete_if_nothing_pending(mdns_sd_discover);
}

// The responder has stopped: the run fails at once rather than answer with what it found so far as if it were the
// whole answer (frees the run). Any other code removes this request, which may fail or complete the run.
gboolean dns_sd_request_failed(MdnsSdDiscoverData *mdns_sd_discover, DNSServiceRef sd_ref, DNSServiceErrorType error)
{
    if (error == kDNSServiceErr_ServiceNotRunning) {
        g_log(nullptr, G_LOG_LEVEL_INFO, "%sdns ds has stopped. Closing all ongoing requests", "");
        fail_run(mdns_sd_discover);
        return FALSE;
    }
    return dns_sd_request_remove(mdns_sd_discover, sd_ref);
}

gboolean dns_sd_request_watch_cb(GIOChannel *, GIOCondition condition, gpointer user_data) noexcept
{
    auto *watch = static_cast<DnsSdWatchData *>(user_data);
    if (!*watch->run_alive)
        return FALSE;
    MdnsSdDiscoverData *mdns_sd_discover = watch->mdns_sd_discover;
    g_assert(mdns_sd_discover != NULL);
    const DNSServiceRef sd_ref = watch->sd_ref;
    if (!dns_sd_request_is_active(mdns_sd_discover, sd_ref)) {
        g_log(nullptr, LOG_LEVEL_FAILURE, "%sGot activity on unknown DNS SD request: %p", "",
              static_cast<void *>(sd_ref));
        return FALSE;
    }
    if ((condition & WATCH_ERROR_MASK) != 0) {
        g_log(nullptr, G_LOG_LEVEL_WARNING, "%sHangup or error detected (cond: %x)", "", unsigned(condition));
        (void)dns_sd_request_remove(mdns_sd_discover, sd_ref); // may free the run: the watch ends either way
        return FALSE;
    }
    if ((condition & G_IO_IN) == 0)
        return TRUE;
    // The reply handlers may free this request, every browse request, or the whole run.
    const DNSServiceErrorType error = DNSServiceProcessResult(sd_ref);
    if (!*watch->run_alive)
        return FALSE; // `mdns_sd_discover` dangles
    if (error != kDNSServiceErr_NoError) {
        g_log(nullptr, G_LOG_LEVEL_WARNING, "%sFailed to process DNSService result! err: %d", "", error);
        (void)dns_sd_request_failed(mdns_sd_discover, sd_ref, error); // may free the run: the watch ends either way
        return FALSE;
    }
    return dns_sd_request_is_active(mdns_sd_discover, sd_ref);
}

gboolean dns_sd_start_browsing(MdnsSdDiscoverData *mdns_sd_discover, uint32_t interface_index, const char *service_type)
{
    g_assert(service_type != NULL);
    DNSServiceRef sd_ref = nullptr;
    g_log(nullptr, G_LOG_LEVEL_INFO, "%sStarting mdns discovery on interface index: %u for service: %s:", "",
          interface_index, service_type);
    const DNSServiceErrorType error =
        DNSServiceBrowse(&sd_ref, 0, interface_index, service_type, nullptr, dns_sd_browse_reply, mdns_sd_discover);
    if (error != kDNSServiceErr_NoError) {
        g_log(nullptr, G_LOG_LEVEL_WARNING, "%sFailed to start mdns discovery! err: %d", "", error);
        if (sd_ref != nullptr)
            DNSServiceRefDeallocate(sd_ref);
        return FALSE;
    }
    if (!dns_sd_request_track(mdns_sd_discover, sd_ref, TRUE)) {
        DNSServiceRefDeallocate(sd_ref);
        return FALSE;
    }
    return TRUE;
}

// Frees the run when nothing is pending or queued. A run that has found nothing while the responder has not
// acknowledged all its browses has not heard from the responder at all, maybe because it is frozen: an empty
// success would pass for an empty network. It keeps its browses for the resolve grace, within which the library
// either hears from the responder or gives its verdict (kDNSServiceErr_ServiceNotRunning, which fails the run).
gboolean stop_browsing(gpointer data) noexcept
{
    auto *mdns_sd_discover_data = static_cast<MdnsSdDiscoverData *>(data);
    g_assert(mdns_sd_discover_data != NULL);
    g_assert(mdns_sd_discover_data->browse_timeout_source_id != 0);
    mdns_sd_discover_data->browse_timeout_source_id = 0;
    if (mdns_sd_discover_data->instances_taken == 0 && !every_browse_is_acknowledged(mdns_sd_discover_data)) {
        g_log(nullptr, G_LOG_LEVEL_INFO, "%sWaiting for the responder to acknowledge the browses", "");
        // A millisecond timer, so that the grace is not cut short by the whole-second tick.
        mdns_sd_discover_data->resolve_timeout_source_id =
            g_timeout_add(RESOLVE_GRACE_SEC * 1000, stop_resolving, mdns_sd_discover_data);
        mdns_sd_discover_data->acknowledgement_source_id =
            g_timeout_add(ACKNOWLEDGEMENT_CHECK_MSEC, check_acknowledgements, mdns_sd_discover_data);
        return FALSE;
    }
    release_browses(mdns_sd_discover_data);
    return FALSE;
}

// Frees the run. A grace that ends with a browse still unacknowledged fails it: the responder never answered, and
// the run could only ever answer an empty success.
gboolean stop_resolving(gpointer data) noexcept
{
    auto *mdns_sd_discover_data = static_cast<MdnsSdDiscoverData *>(data);
    g_assert(mdns_sd_discover_data != NULL);
    mdns_sd_discover_data->resolve_timeout_source_id = 0;
    if (mdns_sd_discover_data->acknowledgement_source_id != 0) {
        g_log(nullptr, G_LOG_LEVEL_WARNING, "%sThe responder has not acknowledged every browse", "");
        fail_run(mdns_sd_discover_data);
        return FALSE;
    }
    free_browse_requests(mdns_sd_discover_data);
    g_log(nullptr, G_LOG_LEVEL_INFO, "%sDiscovered %d devices", "",
          static_cast<int>(g_hash_table_size(mdns_sd_discover_data->devices)));
    g_clear_pointer(&mdns_sd_discover_data->pending_requests, g_hash_table_destroy);
    clear_queued_instances(mdns_sd_discover_data); // instances still queued go with the run
    mdns_sd_discover_data->done_cb(mdns_sd_discover_data->devices, mdns_sd_discover_data->user_data, TRUE);
    g_clear_pointer(&mdns_sd_discover_data->devices, g_hash_table_destroy);
    discovery_free(mdns_sd_discover_data);
    return FALSE;
}

gboolean mdns_discover(GList *services, guint timeout, MdnsDiscoverDoneFunc done_cb, gpointer user_data, GError **error)
{
    if (services == nullptr) {
        g_set_error_literal(error, MDNS_DISCOVER_ERROR, 0, DISCOVERY_TEXT_EMPTY_SERVICES);
        return FALSE;
    }
    if (timeout < MDNS_DISCOVER_TIMEOUT_MIN_SEC || timeout > MDNS_DISCOVER_TIMEOUT_MAX_SEC) {
        g_set_error(error, MDNS_DISCOVER_ERROR, 0, DISCOVERY_TEXT_BAD_TIMEOUT_FORMAT, MDNS_DISCOVER_TIMEOUT_MIN_SEC,
                    MDNS_DISCOVER_TIMEOUT_MAX_SEC, static_cast<int>(timeout));
        return FALSE;
    }
    if (done_cb == nullptr) {
        g_set_error_literal(error, MDNS_DISCOVER_ERROR, 0, DISCOVERY_TEXT_INTERNAL);
        return FALSE;
    }
    if (!mdns_service_types_are_valid(services)) {
        g_log(nullptr, G_LOG_LEVEL_INFO, "%s%s", "", DISCOVERY_TEXT_INVALID_SERVICES);
        g_set_error_literal(error, MDNS_DISCOVER_ERROR, 0, DISCOVERY_TEXT_INVALID_SERVICES);
        return FALSE;
    }
    MdnsSdDiscoverData *discover = discovery_new(done_cb, user_data);
    if (!start_browses(discover, services)) {
        fail_discovery(discover, error);
        return FALSE;
    }
    // A millisecond timer: GLib's whole-second timers fire on a shared tick, up to a second early.
    discover->browse_timeout_source_id = g_timeout_add(timeout * 1000, stop_browsing, discover);
    return TRUE;
}

// The instance bound frees every browse request, this one included, and may complete the run; the responder
// rule, the failure of the last browse and a failing start may free the run.
void DNSSD_API dns_sd_browse_reply(DNSServiceRef sd_ref, DNSServiceFlags flags, uint32_t interface_index,
                                   DNSServiceErrorType error_code, const char *service_name, const char *regtype,
                                   const char *reply_domain, void *context) noexcept
{
    auto *mdns_sd_discover = static_cast<MdnsSdDiscoverData *>(context);
    g_assert(mdns_sd_discover != NULL);
    if (error_code != kDNSServiceErr_NoError) {
        g_log(nullptr, G_LOG_LEVEL_WARNING, "%sGot error from mdnsd! err: %d", "", error_code);
        (void)dns_sd_request_failed(mdns_sd_discover, sd_ref, error_code); // may free the run: nothing follows
        return;
    }
    if ((flags & kDNSServiceFlagsAdd) == 0 || mdns_sd_discover->reply_full)
        return; // a removal neither queues nor ends anything; a full reply takes no more instances
    if (mdns_sd_discover->instances_taken >= INSTANCE_LIMIT) {
        g_log(nullptr, G_LOG_LEVEL_WARNING,
              "%sStopped processing discovery results since the mdnsd request limit has been reached", "");
        // The window ends early, or the wait for acknowledgements after it, since instances came: queued instances
        // still start during the grace.
        g_clear_handle_id(&mdns_sd_discover->browse_timeout_source_id, g_source_remove);
        release_browses(mdns_sd_discover); // may free the run
        return;
    }
    mdns_sd_discover->instances_taken++;
    if (g_hash_table_size(mdns_sd_discover->pending_requests) >= PENDING_REQUEST_LIMIT) {
        g_queue_push_tail(&mdns_sd_discover->queued_instances,
                          queued_instance_new(interface_index, service_name, regtype, reply_domain));
        return;
    }
    (void)start_resolve(mdns_sd_discover, interface_index, service_name, regtype, reply_domain); // may free the run
}

// May free this request, or the whole run (completed when it was the last request after the browse window, or
// failed when the responder has gone).
void DNSSD_API dns_sd_resolve_reply(DNSServiceRef sd_ref, DNSServiceFlags flags, uint32_t interface_index,
                                    DNSServiceErrorType error_code, const char *fullname, const char *hosttarget,
                                    uint16_t port, uint16_t txt_len, const unsigned char *txt_record,
                                    void *context) noexcept
{
    auto *mdns_sd_discover = static_cast<MdnsSdDiscoverData *>(context);
    g_assert(mdns_sd_discover != NULL);
    if (error_code != kDNSServiceErr_NoError) {
        g_log(nullptr, G_LOG_LEVEL_WARNING, "%sError during service resolve! err: %d", "", error_code);
        // The error has ended the request whatever the flags say, or the run with it. Nothing may follow: the
        // removal may have started a queued instance, whose new reference a library may give this one's address.
        (void)dns_sd_request_failed(mdns_sd_discover, sd_ref, error_code);
        return;
    }
    if (names_a_host(hosttarget) &&
        !add_resolved_service(mdns_sd_discover, interface_index, fullname, hosttarget, port, txt_len, txt_record))
        return; // the run has failed and is gone
    if ((flags & kDNSServiceFlagsMoreComing) == 0)
        (void)dns_sd_request_remove(mdns_sd_discover, sd_ref); // may free the run: nothing follows
}

// May free this request, or the whole run (completed, or failed when the responder has gone).
void DNSSD_API dns_sd_get_addr_info_reply(DNSServiceRef sd_ref, DNSServiceFlags flags, uint32_t,
                                          DNSServiceErrorType error_code, const char *hostname,
                                          const struct sockaddr *address, uint32_t, void *context) noexcept
{
    auto *mdns_sd_discover = static_cast<MdnsSdDiscoverData *>(context);
    g_assert(mdns_sd_discover != NULL);
    if (error_code != kDNSServiceErr_NoError) {
        g_log(nullptr, G_LOG_LEVEL_WARNING, "%sError during get address reply! err: %d", "", error_code);
        // The error has ended the query whatever the flags say, or the run with it. Nothing may follow: the removal
        // may have started a queued instance, whose new reference a library may give this one's address.
        (void)dns_sd_request_failed(mdns_sd_discover, sd_ref, error_code);
    } else {
        if ((flags & kDNSServiceFlagsAdd) != 0)
            process_get_address_result(mdns_sd_discover, hostname, address);
        if ((flags & kDNSServiceFlagsMoreComing) == 0)
            (void)dns_sd_request_remove(mdns_sd_discover, sd_ref); // may free the run: nothing follows
    }
}

void process_get_address_result(MdnsSdDiscoverData *mdns_sd_discover, const char *hostname,
                                const struct sockaddr *address)
{
    auto *device = hostname != nullptr
                       ? static_cast<DiscoveredDevice *>(g_hash_table_lookup(mdns_sd_discover->devices, hostname))
                       : nullptr;
    if (device == nullptr) {
        g_log(nullptr, G_LOG_LEVEL_INFO, "%sGot an address for %s, which has no device record", "", hostname);
        return;
    }
    if (address->sa_family == AF_INET) {
        sockaddr_in ipv4{};
        memcpy(&ipv4, address, sizeof ipv4);
        if (ipv4.sin_addr.s_addr == 0)
            return;
        g_autofree char *text = address_text(AF_INET, &ipv4.sin_addr, INET_ADDRSTRLEN);
        if (reserve_reply_bytes(mdns_sd_discover, reply_address_bytes(text)))
            device->ipv4_addresses = g_list_append(device->ipv4_addresses, g_steal_pointer(&text));
    } else if (address->sa_family == AF_INET6) {
        in6_addr ipv6{};
        memcpy(&ipv6, &reinterpret_cast<const sockaddr_in6 *>(address)->sin6_addr, sizeof ipv6);
        if (ipv6.s6_addr[0] == 0) // all of 0000::/8: unspecified, loopback, IPv4-mapped and -compatible
            return;
        g_autofree char *text = address_text(AF_INET6, &ipv6, INET6_ADDRSTRLEN);
        if (reserve_reply_bytes(mdns_sd_discover, reply_address_bytes(text)))
            device->ipv6_addresses = g_list_append(device->ipv6_addresses, g_steal_pointer(&text));
    } else {
        g_log(nullptr, G_LOG_LEVEL_WARNING, "%sUnknown address family %d in address response.", "",
              static_cast<int>(address->sa_family));
    }
}

gsize reply_message_bytes(void)
{
    return discovery_reply_message_bytes();
}

gsize reply_host_bytes(const char *friendly_name, const char *host_name, const char *interface_name)
{
    return discovery_host_entry_bytes(friendly_name, host_name, interface_name);
}

gsize reply_service_bytes(const DiscoveredService *service)
{
    return discovery_service_entry_bytes(service->service_type, service->txt);
}

gsize reply_address_bytes(const char *address)
{
    return discovery_address_bytes(address);
}
