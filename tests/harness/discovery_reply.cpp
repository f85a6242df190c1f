/*
 * Makes the Discover call, blocking or in flight, and turns the answer into plain structs. Both
 * ways build their arguments with discover_arguments and pass the outcome to take_answer, which
 * fills a CallResult from hosts_of or from the GError. The strings are copied, so a result does
 * not depend on the GVariant it came from. The in-flight form gets its answer while the default
 * main context is iterated, which its destructor does itself when the call is still out.
 */
#include "discovery_reply.h"

#include "discovery_names.h"
#include "main_context.h"

#include <sstream>

std::vector<std::string> strings_of(GVariant *array)
{
    std::vector<std::string> out;
    gsize length = 0;
    // The strings still belong to `array`: only the pointer block is freed here, and each string
    // is copied.
    g_autofree const char **strv = g_variant_get_strv(array, &length);
    for (gsize i = 0; i < length; i++)
        out.emplace_back(strv[i]);
    return out;
}

std::vector<ReplyHost> hosts_of(GVariant *reply)
{
    std::vector<ReplyHost> hosts;
    g_autoptr(GVariant) devices = g_variant_get_child_value(reply, 0);
    for (gsize i = 0; i < g_variant_n_children(devices); i++) {
        g_autoptr(GVariant) device = g_variant_get_child_value(devices, i);
        // Each record is a tuple around one dictionary, hence another child 0.
        g_autoptr(GVariant) dict = g_variant_get_child_value(device, 0);
        ReplyHost host;
        // Entries are walked in order rather than looked up, since service_name may repeat and
        // what follows belongs to the latest one. The keys service_name, service_port (80),
        // service_name give two services, the first with port 80, the second with port 0.
        for (gsize j = 0; j < g_variant_n_children(dict); j++) {
            const char *key = nullptr;
            g_autoptr(GVariant) value = nullptr;
            // `&s` lends the key out of `dict`; `v` gives a new reference, which `value` drops at
            // the end of the round.
            g_variant_get_child(dict, j, "{&sv}", &key, &value);
            const std::string k = key;
            // Recorded before the matching below, so keys it does not know, and repeated ones, are
            // kept too.
            host.keys.push_back(k);
            if (k == "friendlyName")
                host.friendly_name = g_variant_get_string(value, nullptr);
            else if (k == "host_name")
                host.host_name = g_variant_get_string(value, nullptr);
            else if (k == "interface")
                host.interface = g_variant_get_string(value, nullptr);
            else if (k == "ipv4addresses")
                host.ipv4 = strings_of(value);
            else if (k == "ipv6addresses")
                host.ipv6 = strings_of(value);
            else if (k == "service_name")
                host.services.push_back({g_variant_get_string(value, nullptr), 0, ""});
            else if (k == "service_port" && !host.services.empty() &&
                     g_variant_is_of_type(value, G_VARIANT_TYPE_UINT16))
                host.services.back().port = g_variant_get_uint16(value);
            else if (k == "service_txt" && !host.services.empty())
                host.services.back().txt = g_variant_get_string(value, nullptr);
        }
        hosts.push_back(std::move(host));
    }
    return hosts;
}

namespace
{
// The call's arguments, floating.
GVariant *discover_arguments(const std::vector<std::string> &types, guint timeout)
{
    GVariantBuilder builder;
    // The type is fixed up front so that empty `types` still make a valid, empty array.
    g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
    for (const std::string &type : types)
        g_variant_builder_add(&builder, "s", type.c_str());
    return g_variant_new("(asu)", &builder, timeout);
}

// Exactly one of `reply` and `error` is set.
void take_answer(CallResult *result, GVariant *reply, GError *error)
{
    if (reply != nullptr) {
        result->hosts = hosts_of(reply);
        return;
    }
    // Null when the error did not come over the bus, as for a timeout or a cancelled call.
    g_autofree char *remote = g_dbus_error_get_remote_error(error);
    result->error_name = remote != nullptr ? remote : "(local error)";
    // Comes after the name is read, because the name may have to be taken from the message prefix
    // removed here.
    g_dbus_error_strip_remote_error(error);
    result->message = error->message;
}

// A call cancelled when its object goes has ended well within this.
constexpr guint CANCEL_LIMIT_MS = 10000;
} // namespace

// Blocks without iterating the default main context: sources there, such as those reading a
// daemon's output, wait until it returns.
CallResult discover(GDBusConnection *client, const std::vector<std::string> &types, guint timeout, gint call_limit_ms)
{
    CallResult result;
    const gint64 start = g_get_monotonic_time();
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply =
        g_dbus_connection_call_sync(client, DISCOVERY_BUS_NAME, DISCOVERY_OBJECT_PATH, DISCOVERY_INTERFACE, "Discover",
                                    discover_arguments(types, timeout), G_VARIANT_TYPE("(a(a{sv}))"),
                                    G_DBUS_CALL_FLAGS_NO_AUTO_START, call_limit_ms, nullptr, &error);
    result.elapsed_us = g_get_monotonic_time() - start;
    take_answer(&result, reply, error);
    return result;
}

DiscoverInFlight::DiscoverInFlight(GDBusConnection *client, const std::vector<std::string> &types, guint timeout,
                                   gint call_limit_ms)
    : cancellable_(g_cancellable_new()), sent_at_(g_get_monotonic_time())
{
    // GLib holds `this` until on_reply_cb has run, so the object must stay where it is until then.
    g_dbus_connection_call(client, DISCOVERY_BUS_NAME, DISCOVERY_OBJECT_PATH, DISCOVERY_INTERFACE, "Discover",
                           discover_arguments(types, timeout), G_VARIANT_TYPE("(a(a{sv}))"),
                           G_DBUS_CALL_FLAGS_NO_AUTO_START, call_limit_ms, cancellable_.get(), on_reply_cb, this);
}

DiscoverInFlight::~DiscoverInFlight()
{
    if (answered_)
        return;
    // Cancelling does not run on_reply_cb by itself; the callback comes from the main context,
    // with an error, during the wait below.
    g_cancellable_cancel(cancellable_.get());
    spin_until([this] { return answered_; }, CANCEL_LIMIT_MS);
}

void DiscoverInFlight::on_reply_cb(GObject *source, GAsyncResult *res, gpointer self) noexcept
{
    auto *call = static_cast<DiscoverInFlight *>(self);
    call->result_.elapsed_us = g_get_monotonic_time() - call->sent_at_;
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &error);
    take_answer(&call->result_, reply, error);
    call->answered_ = true;
}

std::string seconds(gint64 us)
{
    std::ostringstream out;
    // With std::fixed the precision counts decimals, so times round to the millisecond: 1234567
    // gives "1.235 s".
    out.precision(3);
    out << std::fixed << static_cast<double>(us) / G_USEC_PER_SEC << " s";
    return out.str();
}
