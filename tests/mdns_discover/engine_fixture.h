// What the engine's tests share: captured log lines, a deadline-bound main-loop spin, a recorder of the completion
// and a fixture that drives one discovery against the scripted DNS-SD and korv doubles.
#pragma once

#include "dnssd_fake.h"
#include "korv_fake.h"
#include "main_context.h"
#include "mdns_discover_internal.h"
#include "vnlog.h" // LOG_LEVEL_FAILURE, the engine's "error" level

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

// Levels are kept as int: a user-defined level such as the engine's 256 lies outside the values of GLogLevelFlags,
// and a C++ object of that type may not hold it.
struct LogLine {
    int level;
    std::string message;
    bool has_domain;
};

// Installs the test's log writer once per process; it keeps every line, and also prints fatal ones.
void install_log_capture();
std::vector<LogLine> &captured_logs();
// How many lines with exactly this level and text, and no log domain, were logged.
int count_logged(int level, const std::string &message);
std::string format_pointer(const void *pointer);

struct ServiceSnapshot {
    std::string service_type;
    guint16 port;
    std::optional<std::string> txt;
    bool operator==(const ServiceSnapshot &) const = default;
};

struct DeviceSnapshot {
    std::string friendly_name, host_name, interface_name;
    std::vector<std::string> ipv4, ipv6;
    std::vector<ServiceSnapshot> services;
};

// A copy of what the completion callback was given, taken while it runs (the engine frees the table after).
struct DoneRecord {
    int calls = 0;
    gboolean success = FALSE;
    bool table_was_null = true;
    size_t live_refs_at_call = 0; // DNS-SD refs still live when the callback ran
    std::map<std::string, DeviceSnapshot> devices;
};

std::vector<std::string> string_list(GList *list);
DeviceSnapshot snapshot_device(const DiscoveredDevice *device);

class EngineTest : public ::testing::Test
{
  protected:
    void SetUp() override;
    void TearDown() override;

    // mdns_discover with these service types and the fixture's recorder as done_cb.
    gboolean discover(const std::vector<std::string> &services, guint timeout, GError **error = nullptr);
    // The running discovery, known from the context of its first browse; nullptr once it has completed.
    MdnsSdDiscoverData *discovery() const;
    // Ends the browse window now, as its timer would.
    void close_browse_window();
    // Completes a run the test left running (also when it failed half-way), so that nothing outlives the test.
    void abandon_running_discovery();

    DoneRecord done_;
    bool running_ = false;
};

// The interface index of "lo", for replies that must name an existing interface.
uint32_t loopback_index();

// One Ethernet interface (with the loopback's index, so that replies name an existing interface), the service
// types of services(), and a browse window of window_sec().
class OneBrowse : public EngineTest
{
  protected:
    void SetUp() override;
    virtual guint window_sec() const { return 15; } // long enough that only the test ends it
    virtual std::vector<std::string> services() const { return {"_ipp._tcp"}; }
    // Whether the responder has acknowledged the browses from their start.
    virtual bool browses_acknowledged() const { return true; }
    // Completes this run and starts a fresh one with the same set-up, for tables whose rows each need one.
    void restart();

    // Announces an instance on a browse (the first by default) and waits for the resolve it starts, if any.
    DNSServiceRef announce(const char *name, DNSServiceRef browse = nullptr);
    // Delivers one resolve reply; returns the address query it started, if any.
    DNSServiceRef resolve_reply(DNSServiceRef resolve, DNSServiceFlags flags, const char *fullname,
                                const char *hosttarget, uint16_t port = 631, const std::string &txt = "",
                                DNSServiceErrorType error = 0);
    // Announces and resolves the instance `name` of _ipp._tcp on `hosttarget`; returns its address query.
    DNSServiceRef resolved(const char *name, const char *hosttarget);
    void address_reply(DNSServiceRef query, DNSServiceFlags flags, const char *hostname,
                       const sockaddr_storage &address, DNSServiceErrorType error = 0);
    // The run's record for a host, or nullptr.
    const DiscoveredDevice *device(const char *hosttarget) const;

    MdnsSdDiscoverData *run_ = nullptr;
    std::vector<DNSServiceRef> browses_;
    DNSServiceRef browse_ = nullptr;
};

// The same with a real one-second browse window.
class OneSecondWindow : public OneBrowse
{
  protected:
    guint window_sec() const override { return 1; }
};

// The socket callback called the way the main loop calls it, with watch data of its own holding a reference to the
// run's alive flag.
class WatchCall
{
  public:
    WatchCall(MdnsSdDiscoverData *run, DNSServiceRef sd_ref);
    ~WatchCall();
    WatchCall(const WatchCall &) = delete;
    WatchCall &operator=(const WatchCall &) = delete;
    gboolean operator()(int condition);

  private:
    DnsSdWatchData *watch_;
};
