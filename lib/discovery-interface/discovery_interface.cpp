// The interface's rules and its reply's wire form: the service-type rule, the builder of one host's entry, and the
// strict reader of a whole reply.
#include "discovery_interface.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <utility>

namespace
{
// A D-Bus string must be valid UTF-8, and these texts come from the network unchecked.
GVariant *new_valid_string(const char *text)
{
    return g_variant_new_take_string(g_utf8_make_valid(text != nullptr ? text : "", -1));
}

// An empty list goes out as one empty string, so that a reader always finds an element.
GVariant *new_address_array(GList *addresses)
{
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE_STRING_ARRAY);
    GList *first = g_list_first(addresses);
    if (first == nullptr)
        g_variant_builder_add_value(&builder, new_valid_string(""));
    for (GList *item = first; item != nullptr; item = item->next)
        g_variant_builder_add_value(&builder, new_valid_string(static_cast<const char *>(item->data)));
    return g_variant_builder_end(&builder);
}

void add_entry(GVariantBuilder *dictionary, const char *key, GVariant *value)
{
    g_variant_builder_add(dictionary, "{sv}", key, value);
}

// The reply's share of each record, bounded above for both encodings of the reply: the D-Bus message (a string is a
// 4-byte length, its bytes and a zero, aligned to 4; dictionary entries and structs are aligned to 8; a variant is
// its signature, then its value at that value's alignment) and the serialized GVariant (a string is its bytes and a
// zero; a variant is its value, a zero and its type; every element of a container of varying size costs a framing
// offset of at most 8 bytes).
constexpr gsize ALIGNMENT_PAD_MAX_BYTES = 7;
constexpr gsize FRAMING_OFFSET_MAX_BYTES = 8;
constexpr gsize STRING_OVERHEAD_BYTES = 3 + 4 + 1 + FRAMING_OFFSET_MAX_BYTES; // pad, length, zero, offset
constexpr gsize VARIANT_OVERHEAD_BYTES = 1 + 2 + 1 + ALIGNMENT_PAD_MAX_BYTES; // signature "as" at most, pad
constexpr gsize ENTRY_OVERHEAD_BYTES = ALIGNMENT_PAD_MAX_BYTES + FRAMING_OFFSET_MAX_BYTES + VARIANT_OVERHEAD_BYTES;
constexpr gsize UINT16_BYTES = 2 + ALIGNMENT_PAD_MAX_BYTES;
constexpr gsize ARRAY_OVERHEAD_BYTES = 4 + ALIGNMENT_PAD_MAX_BYTES; // length, pad to the first element
// A host's struct around its dictionary: pad, the dictionary's length and its pad, the struct's offset.
constexpr gsize HOST_OVERHEAD_BYTES = ALIGNMENT_PAD_MAX_BYTES + ARRAY_OVERHEAD_BYTES + FRAMING_OFFSET_MAX_BYTES;
// The message header (serial, reply serial, signature, and the destination and sender, bus names of at most 255
// bytes each, every field aligned to 8) and the body's empty device array.
constexpr gsize MESSAGE_OVERHEAD_BYTES = 1024;

// What a string takes as new_valid_string sends it: made valid UTF-8, an absent string as the empty one.
gsize valid_utf8_bytes(const char *text)
{
    if (text == nullptr)
        return 0;
    if (g_utf8_validate(text, -1, nullptr))
        return strlen(text);
    g_autofree char *valid = g_utf8_make_valid(text, -1); // each invalid byte may become three
    return strlen(valid);
}

gsize string_bytes(const char *text)
{
    return valid_utf8_bytes(text) + STRING_OVERHEAD_BYTES;
}

gsize entry_bytes(const char *key, gsize value_bytes)
{
    return ENTRY_OVERHEAD_BYTES + string_bytes(key) + value_bytes;
}

// Each place of a host's dictionary: its key and its value's type. The fixed entries come first, then one triple
// per service; the reader takes an entry by its place in this layout.
struct Slot {
    const char *key;
    const char *type;
};
enum SlotIndex : size_t { FRIENDLY_NAME, HOST_NAME, INTERFACE, IPV4, IPV6, SERVICE_NAME, SERVICE_PORT, SERVICE_TXT };
constexpr Slot SLOTS[] = {
    {DISCOVERY_KEY_FRIENDLY_NAME, "s"},   {DISCOVERY_KEY_HOST_NAME, "s"},       {DISCOVERY_KEY_INTERFACE, "s"},
    {DISCOVERY_KEY_IPV4_ADDRESSES, "as"}, {DISCOVERY_KEY_IPV6_ADDRESSES, "as"}, {DISCOVERY_KEY_SERVICE_NAME, "s"},
    {DISCOVERY_KEY_SERVICE_PORT, "q"},    {DISCOVERY_KEY_SERVICE_TXT, "s"},
};
constexpr size_t FIXED_ENTRIES = SERVICE_NAME;
constexpr size_t SERVICE_ENTRIES = std::size(SLOTS) - FIXED_ENTRIES;

SlotIndex slot_of(gsize entry)
{
    return SlotIndex(entry < FIXED_ENTRIES ? entry : FIXED_ENTRIES + (entry - FIXED_ENTRIES) % SERVICE_ENTRIES);
}

gboolean refuse(GError **error, gsize host, gsize entry, const char *what)
{
    g_set_error(error, DISCOVERY_REPLY_ERROR, 0, "host %" G_GSIZE_FORMAT ", entry %" G_GSIZE_FORMAT ": %s", host, entry,
                what);
    return FALSE;
}

// The empty string stands for "no address" wherever it stands, and is left out; a list holds at least one element.
gboolean read_addresses(GVariant *array, std::vector<std::string> *addresses, gsize host, gsize entry, GError **error)
{
    gsize length = 0;
    g_autofree const char **strv = g_variant_get_strv(array, &length);
    if (length == 0)
        return refuse(error, host, entry, "an address list without an element");
    for (gsize i = 0; i < length; i++)
        if (strv[i][0] != '\0')
            addresses->emplace_back(strv[i]);
    return TRUE;
}

gboolean read_entry(DiscoveryHost *out, SlotIndex slot, GVariant *value, gsize host, gsize entry, GError **error)
{
    switch (slot) {
    case FRIENDLY_NAME:
        out->friendly_name = g_variant_get_string(value, nullptr);
        return TRUE;
    case HOST_NAME:
        out->host_name = g_variant_get_string(value, nullptr);
        return TRUE;
    case INTERFACE:
        out->interface = g_variant_get_string(value, nullptr);
        return TRUE;
    case IPV4:
        return read_addresses(value, &out->ipv4, host, entry, error);
    case IPV6:
        return read_addresses(value, &out->ipv6, host, entry, error);
    case SERVICE_NAME:
        out->services.push_back({g_variant_get_string(value, nullptr), 0, ""});
        return TRUE;
    case SERVICE_PORT: // a service's entries come in order, so its name is in
        out->services.back().port = g_variant_get_uint16(value);
        return TRUE;
    case SERVICE_TXT:
        out->services.back().txt = g_variant_get_string(value, nullptr);
        return TRUE;
    }
    g_assert_not_reached();
}

gboolean read_host(GVariant *element, DiscoveryHost *out, gsize host, GError **error)
{
    g_autoptr(GVariant) dictionary = g_variant_get_child_value(element, 0);
    const gsize entries = g_variant_n_children(dictionary);
    for (gsize entry = 0; entry < entries; entry++) {
        const char *key = nullptr;
        g_autoptr(GVariant) value = nullptr;
        g_variant_get_child(dictionary, entry, "{&sv}", &key, &value);
        const Slot &slot = SLOTS[slot_of(entry)];
        if (g_strcmp0(key, slot.key) != 0) {
            g_autofree char *what = g_strdup_printf("key \"%s\" where \"%s\" belongs", key, slot.key);
            return refuse(error, host, entry, what);
        }
        if (!g_variant_is_of_type(value, G_VARIANT_TYPE(slot.type))) {
            g_autofree char *what =
                g_strdup_printf("\"%s\" of type %s, not %s", key, g_variant_get_type_string(value), slot.type);
            return refuse(error, host, entry, what);
        }
        if (!read_entry(out, slot_of(entry), value, host, entry, error))
            return FALSE;
    }
    if (entries < FIXED_ENTRIES || (entries - FIXED_ENTRIES) % SERVICE_ENTRIES != 0)
        return refuse(error, host, entries, "the host's entries end early");
    return TRUE;
}
} // namespace

bool mdns_service_type_is_valid(std::string_view type)
{
    constexpr std::string_view TCP = "._tcp", UDP = "._udp"; // of one length
    constexpr std::string_view SUBTYPE_MARK = "._sub.";
    if (type.size() > MDNS_SERVICE_TYPE_MAX_BYTES || std::any_of(type.begin(), type.end(), [](char c) {
            return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; // control bytes
        }))
        return false;
    if (type.ends_with('.'))
        type.remove_suffix(1);
    if (!type.ends_with(TCP) && !type.ends_with(UDP))
        return false;
    type.remove_suffix(TCP.size());
    // What is left is "_NAME", or "SUBTYPE._sub._NAME"; no label holds a dot.
    if (const size_t dot = type.find('.'); dot != std::string_view::npos) {
        if (dot == 0 || dot > MDNS_SERVICE_SUBTYPE_MAX_BYTES || !type.substr(dot).starts_with(SUBTYPE_MARK))
            return false;
        type.remove_prefix(dot + SUBTYPE_MARK.size());
    }
    return type.size() >= 2 && type.size() <= 1 + MDNS_SERVICE_NAME_MAX_BYTES && type.front() == '_' &&
           type.find('.') == std::string_view::npos;
}

bool mdns_service_types_are_valid(GList *types)
{
    for (GList *type = g_list_first(types); type != nullptr; type = type->next)
        if (!mdns_service_type_is_valid(static_cast<const char *>(type->data)))
            return false;
    return true;
}

GVariant *discovery_host_entry_new(const char *friendly_name, const char *host_name, const char *interface_name,
                                   GList *ipv4_addresses, GList *ipv6_addresses, const DiscoveryReplyService *services,
                                   size_t n_services)
{
    g_assert(services != nullptr || n_services == 0);
    GVariantBuilder dictionary;
    g_variant_builder_init(&dictionary, G_VARIANT_TYPE_VARDICT);
    add_entry(&dictionary, DISCOVERY_KEY_FRIENDLY_NAME, new_valid_string(friendly_name));
    add_entry(&dictionary, DISCOVERY_KEY_HOST_NAME, new_valid_string(host_name));
    add_entry(&dictionary, DISCOVERY_KEY_INTERFACE, new_valid_string(interface_name));
    add_entry(&dictionary, DISCOVERY_KEY_IPV4_ADDRESSES, new_address_array(ipv4_addresses));
    add_entry(&dictionary, DISCOVERY_KEY_IPV6_ADDRESSES, new_address_array(ipv6_addresses));
    // The keys of a service repeat for every service: a reader takes them as consecutive triples.
    for (size_t i = 0; i < n_services; i++) {
        add_entry(&dictionary, DISCOVERY_KEY_SERVICE_NAME, new_valid_string(services[i].type));
        add_entry(&dictionary, DISCOVERY_KEY_SERVICE_PORT, g_variant_new_uint16(services[i].port));
        add_entry(&dictionary, DISCOVERY_KEY_SERVICE_TXT, new_valid_string(services[i].txt));
    }
    return g_variant_new("(@a{sv})", g_variant_builder_end(&dictionary));
}

gsize discovery_reply_message_bytes(void)
{
    return MESSAGE_OVERHEAD_BYTES;
}

gsize discovery_host_entry_bytes(const char *friendly_name, const char *host_name, const char *interface_name)
{
    const gsize empty_address_list = ARRAY_OVERHEAD_BYTES + string_bytes("");
    return HOST_OVERHEAD_BYTES + entry_bytes(DISCOVERY_KEY_FRIENDLY_NAME, string_bytes(friendly_name)) +
           entry_bytes(DISCOVERY_KEY_HOST_NAME, string_bytes(host_name)) +
           entry_bytes(DISCOVERY_KEY_INTERFACE, string_bytes(interface_name)) +
           entry_bytes(DISCOVERY_KEY_IPV4_ADDRESSES, empty_address_list) +
           entry_bytes(DISCOVERY_KEY_IPV6_ADDRESSES, empty_address_list);
}

gsize discovery_service_entry_bytes(const char *type, const char *txt)
{
    return entry_bytes(DISCOVERY_KEY_SERVICE_NAME, string_bytes(type)) +
           entry_bytes(DISCOVERY_KEY_SERVICE_PORT, UINT16_BYTES) +
           entry_bytes(DISCOVERY_KEY_SERVICE_TXT, string_bytes(txt));
}

gsize discovery_address_bytes(const char *address)
{
    return string_bytes(address);
}

GQuark discovery_reply_error_quark(void)
{
    return g_quark_from_static_string("discovery-reply-error-quark");
}

gboolean discovery_reply_read(GVariant *reply, std::vector<DiscoveryHost> *hosts, GError **error)
{
    hosts->clear();
    if (!g_variant_is_of_type(reply, G_VARIANT_TYPE(DISCOVERY_REPLY_TYPE))) {
        g_set_error(error, DISCOVERY_REPLY_ERROR, 0, "a reply of type %s, not %s", g_variant_get_type_string(reply),
                    DISCOVERY_REPLY_TYPE);
        return FALSE;
    }
    g_autoptr(GVariant) devices = g_variant_get_child_value(reply, 0);
    const gsize n_hosts = g_variant_n_children(devices);
    for (gsize i = 0; i < n_hosts; i++) {
        g_autoptr(GVariant) element = g_variant_get_child_value(devices, i);
        DiscoveryHost host;
        if (!read_host(element, &host, i, error)) {
            hosts->clear();
            return FALSE;
        }
        hosts->push_back(std::move(host));
    }
    return TRUE;
}
