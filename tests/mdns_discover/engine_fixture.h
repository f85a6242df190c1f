// What the engine's tests share: captured log lines, a deadline-bound main-loop spin, a recorder of the completion
// and a fixture that drives one discovery against the scripted DNS-SD and korv doubles.
#pragma once

#include "dnssd_fake.h"
#include "korv_fake.h"
#include "mdns_discover_internal.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

constexpr auto LOG_LEVEL_FAILURE = GLogLevelFlags(1 << G_LOG_LEVEL_USER_SHIFT); // the engine's "error" level

struct LogLine {
    GLogLevelFlags level;
    std::string message;
    bool has_domain;
};

// Installs the test's log writer once per process; it keeps every line, and also prints fatal ones.
void install_log_capture();
std::vector<LogLine> &captured_logs();
// How many lines with exactly this level and text, and no log domain, were logged.
int count_logged(GLogLevelFlags level, const std::string &message);
std::string format_pointer(const void *pointer);

// Iterates the default main context until `done` holds or `limit_ms` has passed; returns `done()`.
bool spin_until(const std::function<bool()> &done, guint limit_ms);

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
