/*
 * Sends Discover to the daemon, blocking or left in flight, and turns either outcome into a
 * CallResult. Both forms build their arguments in discover_arguments and hand what comes back to
 * take_answer, which fills in the hosts through read_hosts or else an error name and message.
 * hosts_of puts a reply the caller already has through the same reader, but reports a refusal as a
 * test failure. The in-flight form gets its reply only while the default main context is iterated.
 */
#include "discovery_reply.h"

#include "discovery_names.h"
#include "main_context.h"

#include <gtest/gtest.h>

#include <sstream>
#include <utility>

namespace
{
// What a host's dictionary holds, in order, by the interface's layout, which the reader has checked.
std::vector<std::string> keys_of(const DiscoveryHost &host)
{
    std::vector<std::string> keys = {DISCOVERY_KEY_FRIENDLY_NAME, DISCOVERY_KEY_HOST_NAME, DISCOVERY_KEY_INTERFACE,
                                     DISCOVERY_KEY_IPV4_ADDRESSES, DISCOVERY_KEY_IPV6_ADDRESSES};
    // The service keys repeat for each service: a host with two has 5 + 2 * 3 = 11 keys, one with
    // none just the first five.
    for (size_t i = 0; i < host.services.size(); i++)
        keys.insert(keys.end(), {DISCOVERY_KEY_SERVICE_NAME, DISCOVERY_KEY_SERVICE_PORT, DISCOVERY_KEY_SERVICE_TXT});
    return keys;
}

// FALSE, with the reader's reason, for a reply it refuses.
bool read_hosts(GVariant *reply, std::vector<ReplyHost> *hosts, std::string *reason)
{
    // Read into a local first, so that a refused reply leaves `hosts` as it was.
    std::vector<DiscoveryHost> read;
    g_autoptr(GError) error = nullptr;
    if (!discovery_reply_read(reply, &read, &error)) {
        *reason = error->message;
        return false;
    }
    for (DiscoveryHost &host : read) {
        ReplyHost out;
        // Must come before the move below, which may empty the services that keys_of counts.
        out.keys = keys_of(host);
        static_cast<DiscoveryHost &>(out) = std::move(host);
        hosts->push_back(std::move(out));
    }
    return true;
}

// The call's arguments, floating.
GVariant *discover_arguments(const std::vector<std::string> &types, guint timeout)
{
    GVariantBuilder builder;
    // With the array's type given here, an empty `types` still builds a valid empty array.
    g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
    for (const std::string &type : types)
        g_variant_builder_add(&builder, "s", type.c_str());
    return g_variant_new(DISCOVERY_ARGUMENTS_TYPE, &builder, timeout);
}

// Exactly one of `reply` and `error` is set.
void take_answer(CallResult *result, GVariant *reply, GError *error)
{
    if (reply != nullptr) {
        if (!read_hosts(reply, &result->hosts, &result->message))
            result->error_name = "(malformed reply)";
        return;
    }
    // The name is taken before the strip: for an error GDBus has no mapping for, it stands only in
    // the message prefix that the strip removes.
    g_autofree char *remote = g_dbus_error_get_remote_error(error);
    result->error_name = remote != nullptr ? remote : "(local error)";
    g_dbus_error_strip_remote_error(error);
    result->message = error->message;
}

// A call cancelled when its object goes has ended well within this.
constexpr guint CANCEL_LIMIT_MS = 10000;
} // namespace

std::vector<ReplyHost> hosts_of(GVariant *reply)
{
    std::vector<ReplyHost> hosts;
    std::string reason;
    if (!read_hosts(reply, &hosts, &reason))
        ADD_FAILURE() << "malformed reply: " << reason;
    return hosts;
}

CallResult discover(GDBusConnection *client, const std::vector<std::string> &types, guint timeout, gint call_limit_ms)
{
    CallResult result;
    const gint64 start = g_get_monotonic_time();
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        client, DISCOVERY_BUS_NAME, DISCOVERY_OBJECT_PATH, DISCOVERY_INTERFACE, DISCOVERY_METHOD_DISCOVER,
        discover_arguments(types, timeout), G_VARIANT_TYPE(DISCOVERY_REPLY_TYPE), G_DBUS_CALL_FLAGS_NO_AUTO_START,
        call_limit_ms, nullptr, &error);
    // Stopped before the reply is parsed, so that the reader's work does not count.
    result.elapsed_us = g_get_monotonic_time() - start;
    take_answer(&result, reply, error);
    return result;
}

DiscoverInFlight::DiscoverInFlight(GDBusConnection *client, const std::vector<std::string> &types, guint timeout,
                                   gint call_limit_ms, const char *destination)
    : cancellable_(g_cancellable_new()), sent_at_(g_get_monotonic_time())
{
    g_dbus_connection_call(client, destination, DISCOVERY_OBJECT_PATH, DISCOVERY_INTERFACE, DISCOVERY_METHOD_DISCOVER,
                           discover_arguments(types, timeout), G_VARIANT_TYPE(DISCOVERY_REPLY_TYPE),
                           G_DBUS_CALL_FLAGS_NO_AUTO_START, call_limit_ms, cancellable_.get(), on_reply_cb, this);
}

DiscoverInFlight::~DiscoverInFlight()
{
    if (answered_)
        return;
    g_cancellable_cancel(cancellable_.get());
    // Cancelling still leaves the callback to be dispatched with `this`; it has to run while the
    // members it writes exist.
    spin_until([this] { return answered_; }, CANCEL_LIMIT_MS);
}

void DiscoverInFlight::on_reply_cb(GObject *source, GAsyncResult *res, gpointer self) noexcept
{
    auto *call = static_cast<DiscoverInFlight *>(self);
    // Counts up to the callback's dispatch, so time the test spends without iterating the context
    // is included.
    call->result_.elapsed_us = g_get_monotonic_time() - call->sent_at_;
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &error);
    take_answer(&call->result_, reply, error);
    call->answered_ = true;
}

std::string seconds(gint64 us)
{
    std::ostringstream out;
    // With std::fixed the precision counts decimals: 1234567 gives "1.235 s".
    out.precision(3);
    out << std::fixed << static_cast<double>(us) / G_USEC_PER_SEC << " s";
    return out.str();
}
