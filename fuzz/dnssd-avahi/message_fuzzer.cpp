// Messages as the bus sends them, taken apart and their bodies read value by value, on arbitrary bytes: the reader
// must refuse what is no message and never read outside the bytes it was given.
//
// The input is one message as it would come off a link's socket.
#include "dnssd_avahi_internal.h"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

using namespace dnssd_avahi;

namespace
{

// Reads the body by its own signature, as far as the readers go; the types no reader takes end the walk.
void read_all(const WireBody &body)
{
    BodyCursor cursor{&body};
    const std::string_view signature = body.signature;
    while (cursor.ok && cursor.next < signature.size()) {
        const std::string_view rest = signature.substr(cursor.next);
        gint32 i = 0;
        guint32 u = 0;
        guint16 q = 0;
        std::string_view text;
        std::vector<std::string_view> items;
        bool read = false;
        if (rest.starts_with("aay"))
            read = read_byte_arrays(&cursor, &items);
        else if (rest.starts_with("ay"))
            read = read_bytes(&cursor, &text);
        else if (rest[0] == 'i')
            read = read_int32(&cursor, &i);
        else if (rest[0] == 'u')
            read = read_uint32(&cursor, &u);
        else if (rest[0] == 'q')
            read = read_uint16(&cursor, &q);
        else if (rest[0] == 's')
            read = read_string(&cursor, &text);
        else if (rest[0] == 'o')
            read = read_object_path(&cursor, &text);
        else
            return;
        if (!read)
            break;
        for (const std::string_view item : items)
            g_assert_true(item.data() >= body.bytes.data() &&
                          item.data() + item.size() <= body.bytes.data() + body.bytes.size());
        g_assert_cmpuint(cursor.at, <=, body.bytes.size());
    }
    // A failed read leaves every later one failing.
    if (!cursor.ok) {
        gint32 i = 0;
        g_assert_false(read_int32(&cursor, &i));
        g_assert_false(read_done(&cursor));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string_view blob(reinterpret_cast<const char *>(data), size);
    const gssize needed = wire_message_size(blob);
    WireMessage message;
    const gboolean parsed = wire_parse_message(blob, &message);
    g_assert_true(!parsed || needed == gssize(size));
    if (!parsed)
        return 0;
    g_assert_cmpuint(message.body.bytes.size(), <=, size);
    read_all(message.body);
    (void)error_from_failure(message.body);
    AddressRecord record;
    (void)address_from_record(message.body, DNS_TYPE_A, &record);
    (void)address_from_record(message.body, DNS_TYPE_AAAA, &record);
    return 0;
}
