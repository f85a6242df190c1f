// The D-Bus front end: the connection to the system bus, the one object and its well-known name, and the Discover
// method, which starts one discovery at a time and lets identical calls share it.
#include "mdns_discovery_dbus.h"
#include "mdns_discovery_dbus_internal.h"

#include "discovery_interface.h"
#include "glib_ptr.h"
#include "introspection_xml.h"
#include "mdns_discover.h"
#include "vnlog.h"
#include "zelt.h"

#include <string_view>
#include <vector>

namespace
{
constexpr auto CONNECTION_FLAGS = GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                       G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
// The bus answers its own methods at once; one that has not answered within this is hung, and the stop goes on
// without the round trip's guarantee rather than hang with it.
constexpr int ROUND_TRIP_LIMIT_MSEC = 5000;

// The connection, the object and the name.
GDBusConnection *bus_connection = nullptr;
guint registration_id = 0;
guint owner_id = 0;
// The release of the name: whether it has begun, what runs when it is over, whether it waits for the calls still
// being answered, whether the ownership has ended (the object stays registered until the connection is closed, and
// calls that reach it are answered), and whether the round trip to the bus that precedes the close is on its way.
gboolean release_begun = FALSE;
DbusAfterReleaseFunc after_release_cb = nullptr;
gboolean release_waits_for_calls = FALSE;
gboolean name_released = FALSE;
gboolean round_trip_pending = FALSE;
// Set when the connection failed or the object could not be published after dbus_setup, and while the name is lost;
// kept through the teardown, so that the process can still report it when it exits.
gboolean bus_lost = FALSE;

// The running discovery: the calls waiting for it (the starting call first; each holds the reference GDBus handed
// to the method-call function), and what the starting call asked for. Empty and 0 while none runs.
GList *pending_invocations = nullptr;
GList *ongoing_services = nullptr;
guint ongoing_timeout = 0;

void string_list_free(GList *list) noexcept
{
    g_list_free_full(list, g_free);
}
using StringList = GLibPtr<GList, string_list_free>;

const char *message_or(const GError *error, const char *fallback)
{
    return error != nullptr ? error->message : fallback;
}

void refuse(GDBusMethodInvocation *invocation, GDBusError code, const char *text)
{
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, code, "%s", text);
}

// GDBus marshals a message of its own for each reply and holds it until the bus has taken it, so the replies of
// many joined callers would all be held at once: 100 callers of a reply at the engine's 16 MiB bound took the
// daemon to 1.4 GB. A reply this large is written out before the next is made, which holds one at a time; the
// main loop waits meanwhile (about 27 ms for each reply at the bound to a local bus).
constexpr gsize PACED_REPLY_MIN_BYTES = 1024 * 1024;

// Answers one waiting call with the devices array; `wait_until_written` holds the main loop until the bus has
// taken the reply.
void return_devices(GDBusMethodInvocation *invocation, GVariant *devices, bool wait_until_written)
{
    g_autoptr(GDBusConnection) connection =
        G_DBUS_CONNECTION(g_object_ref(g_dbus_method_invocation_get_connection(invocation)));
    g_dbus_method_invocation_return_value(invocation, g_variant_new_tuple(&devices, 1)); // takes the invocation
    g_autoptr(GError) error = nullptr;
    if (wait_until_written && !g_dbus_connection_flush_sync(connection, nullptr, &error))
        g_log(nullptr, LOG_LEVEL_FAILURE, "%sFailed to flush connection: %s", "", message_or(error, "unknown error"));
}

// The engine's record in the interface's plain values; the strings stay the record's.
GVariant *serialize_device(const DiscoveredDevice *device)
{
    std::vector<DiscoveryReplyService> services;
    for (GList *item = g_list_first(device->services); item != nullptr; item = item->next) {
        const auto *service = static_cast<const DiscoveredService *>(item->data);
        services.push_back({service->service_type, service->port, service->txt});
    }
    return discovery_host_entry_new(device->friendly_name, device->host_name, device->interface_name,
                                    device->ipv4_addresses, device->ipv6_addresses, services.data(), services.size());
}

// A type names the same browse with and without its one trailing dot (the responder reads "_ipp._tcp." as
// "_ipp._tcp"), so the front end compares, counts and joins types by this key; letter case still counts.
std::string_view service_type_key(std::string_view type)
{
    if (type.ends_with('.'))
        type.remove_suffix(1);
    return type;
}

char *new_service_type_key(const char *type)
{
    const std::string_view key = service_type_key(type);
    return g_strndup(key.data(), key.size());
}

int compare_service_types(gconstpointer a, gconstpointer b) noexcept
{
    return service_type_key(static_cast<const char *>(a)).compare(service_type_key(static_cast<const char *>(b)));
}

gpointer copy_string(gconstpointer text, gpointer) noexcept
{
    return g_strdup(static_cast<const char *>(text));
}

bool service_type_list_contains(GList *list, const char *type)
{
    return g_list_find_custom(list, type, compare_service_types) != nullptr;
}

bool every_service_type_in(GList *types, GList *set)
{
    for (GList *item = types; item != nullptr; item = item->next)
        if (!service_type_list_contains(set, static_cast<const char *>(item->data)))
            return false;
    return true;
}

// A call shares the running discovery when it asks for the same set of service types (order, repetition and the
// trailing dot aside, letter case counting) and would not wait longer than that discovery's browse window.
bool may_join_ongoing(GList *requested, guint timeout)
{
    return timeout <= ongoing_timeout && every_service_type_in(requested, ongoing_services) &&
           every_service_type_in(ongoing_services, requested);
}

// The requested types, each once by its key, in order of first appearance; the first spelling given is the one
// browsed. The two spellings of a key pass or fail the type rule alike, so the one dropped hides no refusal.
StringList read_services(GVariantIter *iter)
{
    g_autoptr(GHashTable) seen = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, nullptr);
    GList *reversed = nullptr;
    char *service = nullptr;
    while (g_variant_iter_next(iter, "s", &service)) {
        g_autofree char *key = new_service_type_key(service);
        if (g_hash_table_contains(seen, key)) {
            g_free(service);
            continue;
        }
        g_hash_table_add(seen, g_steal_pointer(&key));
        reversed = g_list_prepend(reversed, service);
    }
    return StringList(g_list_reverse(reversed));
}

// The front end's MdnsDiscoverDoneFunc: answers every waiting call with the devices (or with the failure) and
// returns the front end to idle.
void discover_done_cb(GHashTable *found_devices, gpointer user_data, gboolean success) noexcept;

void start_or_join(GDBusMethodInvocation *invocation, GList *requested, guint timeout)
{
    if (pending_invocations != nullptr) {
        if (!may_join_ongoing(requested, timeout))
            return refuse(invocation, G_DBUS_ERROR_LIMITS_EXCEEDED, DISCOVERY_TEXT_BUSY);
        pending_invocations = g_list_append(pending_invocations, invocation);
        return;
    }
    // A failing engine may call discover_done_cb before it returns; the state is still empty then, so that call
    // answers nobody and this call is answered here, once.
    g_autoptr(GError) error = nullptr;
    if (!mdns_discover(requested, timeout, discover_done_cb, invocation, &error))
        return refuse(invocation, G_DBUS_ERROR_FAILED, message_or(error, DISCOVERY_TEXT_FAILED));
    pending_invocations = g_list_append(pending_invocations, invocation);
    ongoing_services = g_list_copy_deep(requested, copy_string, nullptr);
    ongoing_timeout = timeout;
}

// The name may come back while the daemon waits in the bus's queue for it.
void on_name_acquired(GDBusConnection *, const char *, gpointer) noexcept
{
    bus_lost = FALSE;
}

void on_name_lost(GDBusConnection *, const char *name, gpointer) noexcept
{
    g_log(nullptr, G_LOG_LEVEL_INFO, "%sD-Bus name \"%s\" was lost", "", name);
    bus_lost = TRUE;
}

// The teardown, then the release's callback, which may quit the loop.
void end_release(void)
{
    name_released = FALSE;
    dbus_teardown();
    if (after_release_cb != nullptr) {
        DbusAfterReleaseFunc callback = after_release_cb;
        after_release_cb = nullptr;
        callback();
    }
}

// The bus sends what it routes to one connection in order, and GDBus's worker queues method calls and replies on
// the main context in the order it reads them: once this reply is dispatched, every call the bus routed to the
// daemon before it has reached handle_method_call. What the bus routes after it gets NoReply from the bus once the
// connection closes.
void on_round_trip_done(GObject *source, GAsyncResult *result, gpointer) noexcept
{
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply == nullptr && !g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CLOSED))
        g_log(nullptr, LOG_LEVEL_FAILURE, "%sFailed to reach the bus before closing the connection: %s", "",
              message_or(error, "unknown error"));
    if (!round_trip_pending || G_DBUS_CONNECTION(source) != bus_connection)
        return; // torn down meanwhile
    round_trip_pending = FALSE;
    // A call that came in the meantime started or joined a discovery: its reply brings the release back here.
    if (release_waits_for_calls && discovery_is_ongoing())
        return;
    end_release();
}

void start_round_trip(void)
{
    if (bus_connection == nullptr)
        return end_release();
    round_trip_pending = TRUE;
    g_dbus_connection_call(bus_connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Peer",
                           "Ping", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, ROUND_TRIP_LIMIT_MSEC, nullptr,
                           on_round_trip_done, nullptr);
}

// Once the ownership has ended and, when the release waits for them, no call is waiting any more: a round trip to
// the bus, then the teardown and the release's callback.
void finish_release_when_idle(void)
{
    if (!name_released || round_trip_pending || (release_waits_for_calls && discovery_is_ongoing()))
        return;
    start_round_trip();
}

gboolean finish_release_cb(gpointer) noexcept
{
    finish_release_when_idle();
    return G_SOURCE_REMOVE;
}

void on_name_owner_released(gpointer) noexcept
{
    name_released = TRUE;
    finish_release_when_idle();
}

// The method-call function of the registered interface. GDBus calls it only for a method the interface description
// declares with the arguments it declares: every other call it answers itself.
void handle_method_call(GDBusConnection *connection, const char *sender, const char *object_path,
                        const char *interface_name, const char *method_name, GVariant *parameters,
                        GDBusMethodInvocation *invocation, gpointer user_data) noexcept;

// Registers the object and asks for the name; on failure the connection is torn down and the name never asked for.
void publish_object(void)
{
    g_autoptr(GError) error = nullptr;
    g_autoptr(GDBusNodeInfo) node = g_dbus_node_info_new_for_xml(INTROSPECTION_XML, &error);
    if (node == nullptr || node->interfaces == nullptr || node->interfaces[0] == nullptr) {
        g_log(nullptr, LOG_LEVEL_FAILURE, "%sFailed to read D-Bus interface XML data: %s", "",
              message_or(error, "no interface described"));
        bus_lost = TRUE;
        dbus_teardown();
        return;
    }
    const GDBusInterfaceVTable vtable = {handle_method_call, nullptr, nullptr, {}};
    registration_id = g_dbus_connection_register_object(bus_connection, DISCOVERY_OBJECT_PATH, node->interfaces[0],
                                                        &vtable, nullptr, nullptr, &error);
    if (registration_id == 0) {
        g_log(nullptr, LOG_LEVEL_FAILURE, "%sFailed to register object on path %s: %s", "", DISCOVERY_OBJECT_PATH,
              message_or(error, "unknown error"));
        bus_lost = TRUE;
        dbus_teardown();
        return;
    }
    owner_id = g_bus_own_name_on_connection(bus_connection, DISCOVERY_BUS_NAME, G_BUS_NAME_OWNER_FLAGS_NONE,
                                            on_name_acquired, on_name_lost, nullptr, on_name_owner_released);
}

void on_bus_connection_ready(GObject *, GAsyncResult *result, gpointer) noexcept
{
    g_autoptr(GError) error = nullptr;
    bus_connection = g_dbus_connection_new_for_address_finish(result, &error);
    if (bus_connection == nullptr) {
        g_log(nullptr, LOG_LEVEL_FAILURE, "%sCould not get connection to the D-Bus system bus: %s", "",
              message_or(error, "unknown error"));
        bus_lost = TRUE;
        dbus_teardown();
        return;
    }
    publish_object();
}
} // namespace

GVariant *serialize_devices(GHashTable *found_devices)
{
    g_assert(found_devices != nullptr);
    GVariantBuilder devices;
    g_variant_builder_init(&devices, G_VARIANT_TYPE(DISCOVERY_DEVICES_TYPE));
    GHashTableIter iter;
    gpointer value = nullptr;
    g_hash_table_iter_init(&iter, found_devices);
    while (g_hash_table_iter_next(&iter, nullptr, &value))
        g_variant_builder_add(&devices, "@(a{sv})", serialize_device(static_cast<const DiscoveredDevice *>(value)));
    return g_variant_builder_end(&devices);
}

namespace
{
void discover_done_cb(GHashTable *found_devices, gpointer, gboolean success) noexcept
{
    // Empty the state first: the next call may start a new discovery whatever the replies below do.
    GList *waiting = g_steal_pointer(&pending_invocations);
    g_list_free_full(g_steal_pointer(&ongoing_services), g_free);
    ongoing_timeout = 0;

    if (!success) {
        for (GList *item = waiting; item != nullptr; item = item->next)
            refuse(static_cast<GDBusMethodInvocation *>(item->data), G_DBUS_ERROR_FAILED, DISCOVERY_TEXT_FAILED);
    } else {
        // Serialized once; every reply holds the same array.
        g_autoptr(GVariant) devices = g_variant_ref_sink(serialize_devices(found_devices));
        const bool paced = g_variant_get_size(devices) >= PACED_REPLY_MIN_BYTES;
        for (GList *item = waiting; item != nullptr; item = item->next)
            return_devices(static_cast<GDBusMethodInvocation *>(item->data), devices, paced && item->next != nullptr);
    }
    g_list_free(waiting); // the replies took over the invocations
    // A release waiting for these calls ends after this dispatch, never inside the engine or a method call.
    if (name_released)
        g_idle_add(finish_release_cb, nullptr);
}

void handle_method_call(GDBusConnection *, const char *sender, const char *, const char *, const char *method_name,
                        GVariant *parameters, GDBusMethodInvocation *invocation, gpointer) noexcept
{
    g_autofree char *action = g_strdup_printf("com.vorn.mdnsdiscovery.%s", method_name);
    g_autoptr(GError) error = nullptr;
    if (!zelt_check_auth(sender, action, &error))
        return refuse(invocation, G_DBUS_ERROR_ACCESS_DENIED, message_or(error, DISCOVERY_TEXT_ACCESS_DENIED));
    // A stop that does not wait for calls would leave a discovery started now without its reply.
    if (release_begun && !release_waits_for_calls)
        return refuse(invocation, G_DBUS_ERROR_FAILED, DISCOVERY_TEXT_STOPPING);
    g_autoptr(GVariantIter) iter = nullptr;
    guint32 timeout = 0;
    g_variant_get(parameters, "(asu)", &iter, &timeout); // GDBus has matched the signature
    if (timeout < MDNS_DISCOVER_TIMEOUT_MIN_SEC || timeout > MDNS_DISCOVER_TIMEOUT_MAX_SEC) {
        g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                              DISCOVERY_TEXT_INVALID_TIMEOUT_FORMAT, MDNS_DISCOVER_TIMEOUT_MIN_SEC,
                                              MDNS_DISCOVER_TIMEOUT_MAX_SEC);
        return;
    }
    StringList requested = read_services(iter);
    if (!requested)
        return refuse(invocation, G_DBUS_ERROR_INVALID_ARGS, DISCOVERY_TEXT_NO_SERVICES);
    if (g_list_length(requested.get()) > DISCOVERY_SERVICES_MAX)
        return refuse(invocation, G_DBUS_ERROR_INVALID_ARGS, DISCOVERY_TEXT_TOO_MANY_SERVICES);
    // Checked here as well as in the engine, so that a type that can never be browsed is named as such even while
    // a discovery runs, instead of being told to try again.
    if (!mdns_service_types_are_valid(requested.get())) {
        g_log(nullptr, G_LOG_LEVEL_INFO, "%s%s", "", DISCOVERY_TEXT_INVALID_SERVICES);
        return refuse(invocation, G_DBUS_ERROR_FAILED, DISCOVERY_TEXT_INVALID_SERVICES);
    }
    start_or_join(invocation, requested.get(), timeout);
}
} // namespace

gboolean discovery_is_ongoing(void)
{
    return pending_invocations != nullptr;
}

gboolean dbus_bus_was_lost(void)
{
    return bus_lost;
}

gboolean dbus_setup(void)
{
    bus_connection = nullptr;
    registration_id = 0;
    bus_lost = FALSE;
    g_autoptr(GError) error = nullptr;
    if (!zelt_init(&error)) {
        g_log(nullptr, LOG_LEVEL_FAILURE, "%sCould not initialize ZELT library: %s", "",
              message_or(error, "unknown error"));
        return FALSE;
    }
    g_autofree char *address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (address == nullptr) {
        g_log(nullptr, LOG_LEVEL_FAILURE, "%sCould not get address for the system bus: %s", "",
              message_or(error, "unknown error"));
        return FALSE;
    }
    g_dbus_connection_new_for_address(address, CONNECTION_FLAGS, nullptr, nullptr, on_bus_connection_ready, nullptr);
    return TRUE;
}

void dbus_release_name(gboolean wait_for_calls, DbusAfterReleaseFunc callback)
{
    // Stored first: ending the ownership may call on_name_owner_released inside g_bus_unown_name already.
    after_release_cb = callback;
    release_waits_for_calls = wait_for_calls;
    if (owner_id != 0) {
        release_begun = TRUE;
        g_clear_handle_id(&owner_id, g_bus_unown_name);
        return;
    }
    if (callback != nullptr)
        callback();
}

void dbus_stop_waiting_for_calls(void)
{
    release_waits_for_calls = FALSE;
    finish_release_when_idle();
}

// The object stays registered until the connection is closed: GDBus answers a call it reads for an object no longer
// registered with UnknownMethod itself. The flush sends the last answers; the close ends the reading, and the calls
// still on their way then get NoReply from the bus.
void dbus_teardown(void)
{
    if (bus_connection != nullptr) {
        g_autoptr(GError) error = nullptr;
        if (!g_dbus_connection_flush_sync(bus_connection, nullptr, &error))
            g_log(nullptr, LOG_LEVEL_FAILURE, "%sFailed to flush connection: %s", "",
                  message_or(error, "unknown error"));
        g_clear_error(&error);
        if (!g_dbus_connection_is_closed(bus_connection) &&
            !g_dbus_connection_close_sync(bus_connection, nullptr, &error))
            g_log(nullptr, LOG_LEVEL_FAILURE, "%sFailed to close connection: %s", "",
                  message_or(error, "unknown error"));
        if (registration_id != 0)
            g_dbus_connection_unregister_object(bus_connection, registration_id);
        g_clear_object(&bus_connection);
    }
    registration_id = 0;
    release_begun = FALSE;
    name_released = FALSE;
    round_trip_pending = FALSE;
    zelt_release();
}
