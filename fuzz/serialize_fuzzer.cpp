// The front end's serialization of a devices table into the reply's "a(a{sv})", on tables built from the input:
// names, addresses and services carry whatever bytes the network sent, invalid UTF-8 and control bytes included.
//
// The input is a list of fields, each ended by a zero byte (the last one may end with the input instead); a
// field's first byte says what its other bytes are:
//   F, H, I   the device's friendly name, host name, interface name (a field never given stays NULL)
//   4, 6      one more IPv4 or IPv6 address
//   S         a new service of that type; P its port (decimal), T its TXT text (NULL until given)
//   D         the end of the device: the next field starts another one
// Any other field is skipped. E.g. "Fprinter\0Hprinter1.local.\0Ieth0\0" "4192.0.2.7\0S_ipp._tcp\0P631\0Trp=ipp".
#include "discovery_interface.h"
#include "mdns_discover_internal.h"
#include "mdns_discovery_dbus_internal.h"

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace
{

// The keys of one device's dictionary, in the order the reply documents; then one triple per service.
constexpr const char *DEVICE_KEYS[] = {"friendlyName", "host_name", "interface", "ipv4addresses", "ipv6addresses"};
constexpr const char *SERVICE_KEYS[] = {"service_name", "service_port", "service_txt"};
constexpr size_t DEVICE_KEY_COUNT = G_N_ELEMENTS(DEVICE_KEYS), SERVICE_KEY_COUNT = G_N_ELEMENTS(SERVICE_KEYS);

struct TableBuilder {
    GHashTable *devices;
    DiscoveredDevice *device = nullptr;   // the one the fields go to; nullptr: the next field starts one
    DiscoveredService *service = nullptr; // the device's last service
};

DiscoveredDevice *current_device(TableBuilder *table)
{
    if (table->device == nullptr) {
        table->device = g_slice_new0(DiscoveredDevice);
        table->service = nullptr;
        // Keys of their own: hosts of equal names must stay distinct devices here.
        g_hash_table_insert(table->devices, g_strdup_printf("%u", g_hash_table_size(table->devices)), table->device);
    }
    return table->device;
}

DiscoveredService *current_service(TableBuilder *table)
{
    if (table->service == nullptr) {
        DiscoveredDevice *device = current_device(table);
        table->service = g_slice_new0(DiscoveredService);
        device->services = g_list_append(device->services, table->service);
    }
    return table->service;
}

void replace(char **field, std::string_view value)
{
    g_free(*field);
    *field = g_strndup(value.data(), value.size());
}

guint16 port_of(std::string_view digits)
{
    guint16 port = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), port);
    return port;
}

void add_field(TableBuilder *table, std::string_view field)
{
    if (field.empty())
        return;
    const std::string_view value = field.substr(1);
    switch (field.front()) {
    case 'F':
        return replace(&current_device(table)->friendly_name, value);
    case 'H':
        return replace(&current_device(table)->host_name, value);
    case 'I':
        return replace(&current_device(table)->interface_name, value);
    case '4': {
        DiscoveredDevice *device = current_device(table);
        device->ipv4_addresses = g_list_append(device->ipv4_addresses, g_strndup(value.data(), value.size()));
        return;
    }
    case '6': {
        DiscoveredDevice *device = current_device(table);
        device->ipv6_addresses = g_list_append(device->ipv6_addresses, g_strndup(value.data(), value.size()));
        return;
    }
    case 'S':
        current_device(table);
        table->service = nullptr;
        return replace(&current_service(table)->service_type, value);
    case 'P':
        current_service(table)->port = port_of(value);
        return;
    case 'T':
        return replace(&current_service(table)->txt, value);
    case 'D':
        table->device = nullptr;
        table->service = nullptr;
        return;
    default:
        return;
    }
}

GHashTable *devices_from(const uint8_t *data, size_t size)
{
    TableBuilder table{g_hash_table_new_full(g_str_hash, g_str_equal, g_free, discovered_device_free)};
    std::string_view rest(reinterpret_cast<const char *>(data), size);
    while (!rest.empty()) {
        const size_t end = rest.find('\0');
        add_field(&table, rest.substr(0, end));
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    }
    return table.devices;
}

// A string of the reply: valid UTF-8 always; the text itself when it was valid; "" for none.
void check_string(GVariant *value, const char *original)
{
    g_assert_true(g_variant_is_of_type(value, G_VARIANT_TYPE_STRING));
    const char *text = g_variant_get_string(value, nullptr);
    g_assert_true(g_utf8_validate(text, -1, nullptr));
    if (original == nullptr)
        g_assert_cmpstr(text, ==, "");
    else if (g_utf8_validate(original, -1, nullptr))
        g_assert_cmpstr(text, ==, original);
    else
        g_assert_cmpstr(text, !=, "");
}

// The addresses in order; an empty list as one empty string.
void check_addresses(GVariant *value, GList *addresses)
{
    g_assert_true(g_variant_is_of_type(value, G_VARIANT_TYPE_STRING_ARRAY));
    const size_t count = g_list_length(addresses);
    g_assert_cmpuint(g_variant_n_children(value), ==, count == 0 ? 1 : count);
    if (count == 0) {
        g_autoptr(GVariant) only = g_variant_get_child_value(value, 0);
        check_string(only, "");
        return;
    }
    size_t index = 0;
    for (GList *item = addresses; item != nullptr; item = item->next, index++) {
        g_autoptr(GVariant) address = g_variant_get_child_value(value, index);
        check_string(address, static_cast<const char *>(item->data));
    }
}

void check_service(GVariant *dictionary, size_t first_entry, const DiscoveredService *service)
{
    for (size_t k = 0; k < SERVICE_KEY_COUNT; k++) {
        g_autoptr(GVariant) entry = g_variant_get_child_value(dictionary, first_entry + k);
        const char *key = nullptr;
        g_autoptr(GVariant) value = nullptr;
        g_variant_get(entry, "{&sv}", &key, &value);
        g_assert_cmpstr(key, ==, SERVICE_KEYS[k]);
        if (k == 0)
            check_string(value, service->service_type);
        else if (k == 1)
            g_assert_true(g_variant_is_of_type(value, G_VARIANT_TYPE_UINT16) &&
                          g_variant_get_uint16(value) == service->port);
        else
            check_string(value, service->txt);
    }
}

void check_device(GVariant *element, const DiscoveredDevice *device)
{
    g_autoptr(GVariant) dictionary = g_variant_get_child_value(element, 0);
    const size_t services = g_list_length(device->services);
    g_assert_cmpuint(g_variant_n_children(dictionary), ==, DEVICE_KEY_COUNT + SERVICE_KEY_COUNT * services);
    for (size_t k = 0; k < DEVICE_KEY_COUNT; k++) {
        g_autoptr(GVariant) entry = g_variant_get_child_value(dictionary, k);
        const char *key = nullptr;
        g_autoptr(GVariant) value = nullptr;
        g_variant_get(entry, "{&sv}", &key, &value);
        g_assert_cmpstr(key, ==, DEVICE_KEYS[k]);
        switch (k) {
        case 0:
            check_string(value, device->friendly_name);
            break;
        case 1:
            check_string(value, device->host_name);
            break;
        case 2:
            check_string(value, device->interface_name);
            break;
        case 3:
            check_addresses(value, device->ipv4_addresses);
            break;
        default:
            check_addresses(value, device->ipv6_addresses);
            break;
        }
    }
    size_t entry = DEVICE_KEY_COUNT;
    for (GList *item = device->services; item != nullptr; item = item->next, entry += SERVICE_KEY_COUNT)
        check_service(dictionary, entry, static_cast<const DiscoveredService *>(item->data));
}

// A critical or a warning (GLib's, for a GVariant given text that is not UTF-8) is a fault: an abort, which the
// fuzzer reports with the stack and the input.
void abort_on_log(const char *domain, GLogLevelFlags level, const char *message, gpointer) noexcept
{
    g_log_default_handler(domain, level, message, nullptr);
    if ((level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)) != 0)
        abort();
}

// The engine's count of the table's share of the reply, as it adds it record by record.
gsize counted_reply_bytes(GHashTable *devices)
{
    gsize bytes = reply_message_bytes();
    GHashTableIter iter;
    gpointer value = nullptr;
    g_hash_table_iter_init(&iter, devices);
    while (g_hash_table_iter_next(&iter, nullptr, &value)) {
        const auto *device = static_cast<const DiscoveredDevice *>(value);
        bytes += reply_host_bytes(device->friendly_name, device->host_name, device->interface_name);
        for (GList *item = device->services; item != nullptr; item = item->next)
            bytes += reply_service_bytes(static_cast<const DiscoveredService *>(item->data));
        for (GList *list : {device->ipv4_addresses, device->ipv6_addresses})
            for (GList *item = list; item != nullptr; item = item->next)
                bytes += reply_address_bytes(static_cast<const char *>(item->data));
    }
    return bytes;
}

// The reply as a message on the bus, marshalled; its size.
gsize marshalled_size(GVariant *reply)
{
    g_autoptr(GDBusMessage) call = g_dbus_message_new_method_call("com.vorn.MDNSDiscovery1", "/com/vorn/MDNSDiscovery",
                                                                  "com.vorn.MDNSDiscovery1", "Discover");
    g_dbus_message_set_serial(call, 1);
    g_dbus_message_set_sender(call, ":1.1");
    g_autoptr(GDBusMessage) message = g_dbus_message_new_method_reply(call);
    g_dbus_message_set_serial(message, 2);
    g_dbus_message_set_body(message, g_variant_new_tuple(&reply, 1));
    gsize size = 0;
    g_autofree guchar *blob = g_dbus_message_to_blob(message, &size, G_DBUS_CAPABILITY_FLAGS_NONE, nullptr);
    g_assert_nonnull(blob);
    return size;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    g_log_set_default_handler(abort_on_log, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    g_autoptr(GHashTable) devices = devices_from(data, size);
    g_autoptr(GVariant) reply = g_variant_ref_sink(serialize_devices(devices));
    g_assert_nonnull(reply);
    g_assert_true(g_variant_is_of_type(reply, G_VARIANT_TYPE("a(a{sv})")));
    g_assert_true(g_variant_is_normal_form(reply));
    g_assert_cmpuint(g_variant_n_children(reply), ==, g_hash_table_size(devices));
    // The engine's count never falls short of the reply, in either encoding.
    const gsize counted = counted_reply_bytes(devices);
    g_assert_cmpuint(counted, >=, g_variant_get_size(reply));
    g_assert_cmpuint(counted, >=, marshalled_size(reply));
    // Whatever the network sent, the interface's reader takes every reply the front end writes.
    g_autoptr(GVariant) whole = g_variant_ref_sink(g_variant_new_tuple(&reply, 1));
    std::vector<DiscoveryHost> hosts;
    g_autoptr(GError) error = nullptr;
    g_assert_true(discovery_reply_read(whole, &hosts, &error));
    g_assert_cmpuint(hosts.size(), ==, g_hash_table_size(devices));
    // The reply follows the table's own order, which an unchanged table keeps.
    GHashTableIter iter;
    gpointer device = nullptr;
    size_t index = 0;
    g_hash_table_iter_init(&iter, devices);
    while (g_hash_table_iter_next(&iter, nullptr, &device)) {
        g_autoptr(GVariant) element = g_variant_get_child_value(reply, index++);
        check_device(element, static_cast<const DiscoveredDevice *>(device));
    }
    return 0;
}
