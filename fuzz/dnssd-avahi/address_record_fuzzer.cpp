// A record browser's ItemNew parameters into an address, on arbitrary records; the record's class, type and data
// come from the network through avahi-daemon.
//
// The input: one byte for the browser's family (even: A, odd: AAAA), then, little-endian, the interface (4 bytes),
// avahi's protocol (4), the record's class (2) and type (2); the rest is the record's data. Shorter inputs are
// skipped.
#include "dnssd_avahi_internal.h"
#include "sealed_message.h"

#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

using namespace dnssd_avahi;

namespace
{

constexpr size_t HEADER_BYTES = 1 + 4 + 4 + 2 + 2;

template <typename T>
T little_endian(const uint8_t *bytes)
{
    std::make_unsigned_t<T> value = 0;
    for (size_t i = sizeof(T); i-- > 0;)
        value = static_cast<std::make_unsigned_t<T>>(value << 8 | bytes[i]);
    return static_cast<T>(value);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < HEADER_BYTES)
        return 0;
    const guint16 rrtype = data[0] % 2 == 0 ? DNS_TYPE_A : DNS_TYPE_AAAA;
    const auto ifindex = little_endian<gint32>(data + 1);
    const auto protocol = little_endian<gint32>(data + 5);
    const auto clazz = little_endian<guint16>(data + 9);
    const auto type = little_endian<guint16>(data + 11);
    const uint8_t *rdata = data + HEADER_BYTES;
    const size_t len = size - HEADER_BYTES;
    // As avahi-daemon's signal reaches the library, made here with sd-bus.
    const SealedMessage params = sealed_message([&](sd_bus_message *message) {
        int r = sd_bus_message_append(message, "iisqq", ifindex, protocol, "host.local", clazz, type);
        if (r >= 0)
            r = sd_bus_message_append_array(message, 'y', rdata, len);
        return r < 0 ? r : sd_bus_message_append(message, "u", 0u);
    });
    g_assert_nonnull(params);
    const size_t want = rrtype == DNS_TYPE_A ? 4 : 16;

    AddressRecord record;
    const gboolean taken = address_from_record(params.get(), rrtype, &record);
    g_assert_true(taken == (clazz == DNS_CLASS_IN && type == rrtype && len == want));
    if (!taken)
        return 0;
    g_assert_cmpuint(record.ifindex, ==, ifindex < 0 ? 0u : guint32(ifindex));
    g_assert_cmpuint(record.transport, ==, transport_bit(protocol));
    g_assert_true(std::memcmp(record.bytes.data(), rdata, want) == 0);

    const sockaddr_storage address = sockaddr_of(rrtype, record);
    if (rrtype == DNS_TYPE_A) {
        const auto *sin = reinterpret_cast<const sockaddr_in *>(&address);
        g_assert_cmpint(sin->sin_family, ==, AF_INET);
        g_assert_true(std::memcmp(&sin->sin_addr, rdata, 4) == 0);
    } else {
        const auto *sin6 = reinterpret_cast<const sockaddr_in6 *>(&address);
        g_assert_cmpint(sin6->sin6_family, ==, AF_INET6);
        g_assert_true(std::memcmp(&sin6->sin6_addr, rdata, 16) == 0);
        const bool link_local = rdata[0] == 0xfe && (rdata[1] & 0xc0) == 0x80;
        g_assert_cmpuint(sin6->sin6_scope_id, ==, link_local ? record.ifindex : 0u);
    }
    return 0;
}
