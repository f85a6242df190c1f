// The Discover reply as the process-level tests read it, and the blocking call that gets it.
#pragma once

#include <gio/gio.h>
#include <glib.h>

#include "discovery_interface.h"
#include "glib_ptr.h"

#include <compare>
#include <string>
#include <vector>

// The reply as the interface's reader gives it, with each host's keys in order, to check the dictionary's layout.
using ReplyService = DiscoveryService;
struct ReplyHost : DiscoveryHost {
    std::vector<std::string> keys;
};

// `reply` is the whole (a(a{sv})) reply; a reply the reader refuses fails the test, and gives no host.
std::vector<ReplyHost> hosts_of(GVariant *reply);

struct CallResult {
    std::vector<ReplyHost> hosts;
    // Empty for a reply; "(local error)" when it ended on this side, "(malformed reply)" for a reply the reader
    // refused, its reason in `message`.
    std::string error_name;
    std::string message;
    gint64 elapsed_us = 0; // from just before the call is sent to just after its reply is in
};

// Discover(types, timeout) on the daemon's published name, without auto-start, given `call_limit_ms` to answer.
CallResult discover(GDBusConnection *client, const std::vector<std::string> &types, guint timeout, gint call_limit_ms);

// The same call left running while the test acts: its reply is taken by the default main context, so that a
// spin_until meanwhile also reads the daemon's output. A call still out when the object goes is cancelled, and its
// end awaited, since its callback writes here. `destination` is the bus name called: the daemon's unique name
// reaches it also once it has given up its well-known one.
class DiscoverInFlight
{
  public:
    DiscoverInFlight(GDBusConnection *client, const std::vector<std::string> &types, guint timeout, gint call_limit_ms,
                     const char *destination = DISCOVERY_BUS_NAME);
    ~DiscoverInFlight();
    DiscoverInFlight(const DiscoverInFlight &) = delete;
    DiscoverInFlight &operator=(const DiscoverInFlight &) = delete;

    bool answered() const { return answered_; }
    // Meaningful once answered().
    const CallResult &result() const { return result_; }

  private:
    static void on_reply_cb(GObject *source, GAsyncResult *res, gpointer self) noexcept;

    GLibPtr<GCancellable, g_object_unref> cancellable_;
    gint64 sent_at_;
    bool answered_ = false;
    CallResult result_;
};

// "1.234 s"
std::string seconds(gint64 us);
