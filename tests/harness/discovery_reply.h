// The Discover reply as the process-level tests read it, and the blocking call that gets it.
#pragma once

#include <gio/gio.h>
#include <glib.h>

#include "glib_ptr.h"

#include <compare>
#include <string>
#include <vector>

struct ReplyService {
    std::string type;
    guint16 port = 0;
    std::string txt;
    auto operator<=>(const ReplyService &) const = default;
};

// One record of the reply, every entry read in order: the addresses as listed, one service per "service_name"
// with the "service_port" and "service_txt" that follow it.
struct ReplyHost {
    std::string friendly_name, host_name, interface;
    std::vector<std::string> ipv4, ipv6;
    std::vector<ReplyService> services;
    std::vector<std::string> keys; // in order, to check the dictionary's layout
};

std::vector<std::string> strings_of(GVariant *array);
// `reply` is the whole (a(a{sv})) reply.
std::vector<ReplyHost> hosts_of(GVariant *reply);

struct CallResult {
    std::vector<ReplyHost> hosts;
    std::string error_name; // empty for a reply; "(local error)" when it ended on this side
    std::string message;
    gint64 elapsed_us = 0; // from just before the call is sent to just after its reply is in
};

// Discover(types, timeout) on the daemon's published name, without auto-start, given `call_limit_ms` to answer.
CallResult discover(GDBusConnection *client, const std::vector<std::string> &types, guint timeout, gint call_limit_ms);

// The same call left running while the test acts: its reply is taken by the default main context, so that a
// spin_until meanwhile also reads the daemon's output. A call still out when the object goes is cancelled, and its
// end awaited, since its callback writes here.
class DiscoverInFlight
{
  public:
    DiscoverInFlight(GDBusConnection *client, const std::vector<std::string> &types, guint timeout, gint call_limit_ms);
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
