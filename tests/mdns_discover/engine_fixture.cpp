/*
 * Drives one discovery at a time against fake DNS-SD and network-device libraries, and records
 * what it logs and reports. A test starts a run with discover(), queues replies on the fake's refs
 * and spins the main loop until they are consumed; any query a reply led to is then read back from
 * the fake's call list. The completion callback copies the result into done_, whose call count
 * marks the run as over. Captured logs and the fakes' state outlive a single test, so SetUp clears
 * them, and TearDown completes an unfinished run before it checks for leaks.
 */
#include "engine_fixture.h"

#include <net/if.h>

namespace
{

GLogWriterOutput capture_writer(GLogLevelFlags log_level, const GLogField *fields, gsize n_fields, gpointer) noexcept
{
    // The mask strips GLib's fatal and recursion flags, so a fatal line still compares equal to
    // its plain level in count_logged.
    LogLine line{log_level & G_LOG_LEVEL_MASK, {}, false};
    for (gsize i = 0; i < n_fields; i++) {
        // A negative length marks a null-terminated value; otherwise the value has exactly that
        // many bytes and may lack a terminator.
        if (g_strcmp0(fields[i].key, "MESSAGE") == 0)
            line.message = fields[i].length < 0 ? static_cast<const char *>(fields[i].value)
                                                : std::string(static_cast<const char *>(fields[i].value),
                                                              static_cast<size_t>(fields[i].length));
        else if (g_strcmp0(fields[i].key, "GLIB_DOMAIN") == 0)
            line.has_domain = true;
    }
    if ((log_level & G_LOG_LEVEL_ERROR) != 0 || line.has_domain)
        g_printerr("%s\n", line.message.c_str()); // death tests read it; GLib's own complaints stay visible
    captured_logs().push_back(std::move(line));
    return G_LOG_WRITER_HANDLED;
}

void record_done(GHashTable *found_devices, gpointer user_data, gboolean success)
{
    auto *record = static_cast<DoneRecord *>(user_data);
    // Counted rather than flagged, so that a second completion would show.
    record->calls++;
    record->success = success;
    record->table_was_null = found_devices == nullptr;
    record->live_refs_at_call = dnssd_fake_live_count();
    record->devices.clear();
    if (found_devices == nullptr)
        return;
    GHashTableIter iter;
    gpointer key = nullptr;
    gpointer value = nullptr;
    g_hash_table_iter_init(&iter, found_devices);
    while (g_hash_table_iter_next(&iter, &key, &value))
        record->devices[static_cast<const char *>(key)] = snapshot_device(static_cast<DiscoveredDevice *>(value));
}

} // namespace

void install_log_capture()
{
    // GLib allows the writer to be set only once per process, yet each test's SetUp comes through
    // here.
    static bool installed = false;
    if (!installed)
        g_log_set_writer_func(capture_writer, nullptr, nullptr);
    installed = true;
}

std::vector<LogLine> &captured_logs()
{
    static std::vector<LogLine> lines;
    return lines;
}

int count_logged(int level, const std::string &message)
{
    int count = 0;
    for (const LogLine &line : captured_logs())
        if (line.level == level && line.message == message && !line.has_domain)
            count++;
    return count;
}

std::string format_pointer(const void *pointer)
{
    g_autofree char *text = g_strdup_printf("%p", pointer);
    return text;
}

std::vector<std::string> string_list(GList *list)
{
    std::vector<std::string> strings;
    for (GList *node = list; node != nullptr; node = node->next)
        strings.emplace_back(static_cast<const char *>(node->data));
    return strings;
}

DeviceSnapshot snapshot_device(const DiscoveredDevice *device)
{
    // The names become std::string and so must not be null. A service's txt may be null, which is
    // kept as nullopt, distinct from an empty record.
    DeviceSnapshot snapshot{device->friendly_name,
                            device->host_name,
                            device->interface_name,
                            string_list(device->ipv4_addresses),
                            string_list(device->ipv6_addresses),
                            {}};
    for (GList *node = device->services; node != nullptr; node = node->next) {
        const auto *service = static_cast<const DiscoveredService *>(node->data);
        snapshot.services.push_back(
            {service->service_type, service->port,
             service->txt != nullptr ? std::optional<std::string>(service->txt) : std::nullopt});
    }
    return snapshot;
}

uint32_t loopback_index()
{
    return if_nametoindex("lo");
}

void EngineTest::SetUp()
{
    install_log_capture();
    captured_logs().clear();
    dnssd_fake_reset();
    korv_fake_reset();
    // restart() runs SetUp again on the same object, so the member initialisers do not help; with
    // an old call count left in place, discovery() would return null for the new run.
    done_ = {};
    running_ = false;
}

void EngineTest::TearDown()
{
    // Must come first: the run holds its refs, and a pointer to done_, until it completes.
    abandon_running_discovery();
    EXPECT_EQ(dnssd_fake_live_count(), 0u) << "DNS-SD refs outlived the discovery";
    EXPECT_EQ(korv_fake_arrays_outstanding(), 0);
    EXPECT_EQ(korv_fake_inits_outstanding(), 0);
    dnssd_fake_reset();
    korv_fake_reset();
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

gboolean EngineTest::discover(const std::vector<std::string> &services, guint timeout, GError **error)
{
    GList *list = nullptr;
    for (const std::string &service : services)
        list = g_list_append(list, g_strdup(service.c_str()));
    const gboolean started = mdns_discover(list, timeout, record_done, &done_, error);
    g_list_free_full(list, g_free); // the engine only borrows the list
    // A completion delivered inside mdns_discover is covered too, because discovery() also looks
    // at done_.calls.
    running_ = started;
    return started;
}

MdnsSdDiscoverData *EngineTest::discovery() const
{
    // A recorded context is a bare pointer that does not tell whether its run still exists, so
    // completion is checked before it is used.
    if (!running_ || done_.calls > 0)
        return nullptr;
    const std::vector<DnssdFakeCall> browses = dnssd_fake_calls_of(DnssdFakeKind::BROWSE);
    return browses.empty() ? nullptr : static_cast<MdnsSdDiscoverData *>(browses.front().context);
}

void EngineTest::close_browse_window()
{
    MdnsSdDiscoverData *run = discovery();
    ASSERT_NE(run, nullptr);
    ASSERT_NE(run->browse_timeout_source_id, 0u);
    // stop_browsing is called directly here, so the timer must go first or it could fire later on
    // a run that has moved on.
    g_source_remove(run->browse_timeout_source_id);
    stop_browsing(run);
}

void EngineTest::abandon_running_discovery()
{
    MdnsSdDiscoverData *run = discovery();
    if (run == nullptr)
        return;
    if (run->browse_timeout_source_id != 0) {
        g_source_remove(run->browse_timeout_source_id);
        stop_browsing(run);
    }
    // stop_browsing may already have completed the run, after which `run` must not be read. The
    // fixture's own count tells the two cases apart.
    if (done_.calls == 0) {
        if (run->resolve_timeout_source_id != 0)
            g_source_remove(run->resolve_timeout_source_id);
        stop_resolving(run);
    }
}

void OneBrowse::SetUp()
{
    EngineTest::SetUp();
    korv_fake_add_device(KORV_DEVICE_TYPE_ETHERNET, loopback_index());
    dnssd_fake_acknowledge_new_browses(browses_acknowledged());
    // The device and the acknowledgement setting are in place before the run starts. services()
    // must name at least one type, since front() below needs a browse.
    ASSERT_TRUE(discover(services(), window_sec()));
    run_ = discovery();
    browses_ = dnssd_fake_refs(DnssdFakeKind::BROWSE);
    ASSERT_EQ(browses_.size(), services().size());
    browse_ = browses_.front();
}

void OneBrowse::restart()
{
    abandon_running_discovery();
    EngineTest::TearDown();
    // The virtual call repeats a derived fixture's set-up as well. Refs and run pointers a test
    // saved before restart() are stale from here on.
    SetUp();
}

DNSServiceRef OneBrowse::announce(const char *name, DNSServiceRef browse)
{
    // Comparing counts shows whether the announcement started a resolve: going from 2 to 3 returns
    // the third ref, staying at 2 returns nullptr.
    const size_t before = dnssd_fake_calls_of(DnssdFakeKind::RESOLVE).size();
    DNSServiceRef via = browse != nullptr ? browse : browse_;
    dnssd_fake_queue_browse(via, kDNSServiceFlagsAdd, loopback_index(), 0, name, "_ipp._tcp.", "local.");
    EXPECT_TRUE(spin_until([&] { return dnssd_fake_queued(via) == 0; }, 5000));
    const std::vector<DnssdFakeCall> calls = dnssd_fake_calls_of(DnssdFakeKind::RESOLVE);
    return calls.size() > before ? calls.back().ref : nullptr;
}

DNSServiceRef OneBrowse::resolve_reply(DNSServiceRef resolve, DNSServiceFlags flags, const char *fullname,
                                       const char *hosttarget, uint16_t port, const std::string &txt,
                                       DNSServiceErrorType error)
{
    // The same before-and-after comparison as in announce(), applied to address queries.
    const size_t before = dnssd_fake_calls_of(DnssdFakeKind::GET_ADDR_INFO).size();
    dnssd_fake_queue_resolve(resolve, flags, loopback_index(), error, fullname, hosttarget, port, txt);
    EXPECT_TRUE(spin_until([&] { return dnssd_fake_queued(resolve) == 0; }, 5000));
    const std::vector<DnssdFakeCall> calls = dnssd_fake_calls_of(DnssdFakeKind::GET_ADDR_INFO);
    return calls.size() > before ? calls.back().ref : nullptr;
}

DNSServiceRef OneBrowse::resolved(const char *name, const char *hosttarget)
{
    DNSServiceRef resolve = announce(name);
    EXPECT_NE(resolve, nullptr);
    // Checked by hand because ASSERT macros need a function that returns void.
    if (resolve == nullptr)
        return nullptr;
    // "Printer" gives "Printer._ipp._tcp.local."; the name goes in without any escaping.
    const std::string fullname = std::string(name) + "._ipp._tcp.local.";
    return resolve_reply(resolve, 0, fullname.c_str(), hosttarget);
}

void OneBrowse::address_reply(DNSServiceRef query, DNSServiceFlags flags, const char *hostname,
                              const sockaddr_storage &address, DNSServiceErrorType error)
{
    dnssd_fake_queue_address(query, flags, loopback_index(), error, hostname, address);
    EXPECT_TRUE(spin_until([&] { return dnssd_fake_queued(query) == 0; }, 5000));
}

const DiscoveredDevice *OneBrowse::device(const char *hosttarget) const
{
    MdnsSdDiscoverData *run = discovery();
    // The record is borrowed from the run's table, so it must not be used after the run completes.
    return run != nullptr ? static_cast<const DiscoveredDevice *>(g_hash_table_lookup(run->devices, hosttarget))
                          : nullptr;
}

// The data comes from g_malloc because the engine's own dns_sd_watch_data_free releases it. The
// reference taken on `alive` keeps that flag readable even if the run ends first.
WatchCall::WatchCall(MdnsSdDiscoverData *run, DNSServiceRef sd_ref)
    : watch_(static_cast<DnsSdWatchData *>(g_malloc(sizeof(DnsSdWatchData))))
{
    *watch_ = {sd_ref, run, g_rc_box_acquire(run->alive)};
}

WatchCall::~WatchCall()
{
    dns_sd_watch_data_free(watch_);
}

gboolean WatchCall::operator()(int condition)
{
    return dns_sd_request_watch_cb(nullptr, GIOCondition(condition), watch_);
}
