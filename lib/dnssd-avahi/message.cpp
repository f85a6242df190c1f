// D-Bus messages as the library reads them off a link's socket: the header taken apart, and the body read value by
// value against its signature. Nothing here keeps state. Whatever the bus sends passes through these functions, so
// each bound, alignment and string is checked before it is used; a message that fails a check is no message.
#include "dnssd_avahi_private.h"

#include <cstring>

namespace
{

using namespace dnssd_avahi;

// D-Bus's own bounds: an array holds at most 64 MiB, a message at most 128 MiB.
constexpr guint32 DBUS_ARRAY_MAX_BYTES = 64u << 20;
constexpr size_t MESSAGE_FIXED_BYTES = 16; // endianness, type, flags, version, body size, serial, fields' size

enum : guint8 {
    FIELD_PATH = 1,
    FIELD_INTERFACE = 2,
    FIELD_MEMBER = 3,
    FIELD_ERROR_NAME = 4,
    FIELD_REPLY_SERIAL = 5,
    FIELD_DESTINATION = 6,
    FIELD_SENDER = 7,
    FIELD_SIGNATURE = 8,
};

// Reads within `data` from `*at`, each value aligned from the data's start.
struct Reader {
    std::string_view data;
    size_t at = 0;
    bool little_endian = true;
};

bool align(Reader *r, size_t alignment)
{
    const size_t aligned = (r->at + alignment - 1) / alignment * alignment;
    if (aligned > r->data.size())
        return false;
    for (; r->at < aligned; r->at++)
        if (r->data[r->at] != '\0') // padding must be zero
            return false;
    return true;
}

template <typename T>
bool fixed(Reader *r, T *out)
{
    if (!align(r, sizeof(T)) || r->data.size() - r->at < sizeof(T))
        return false;
    T value;
    std::memcpy(&value, r->data.data() + r->at, sizeof value);
    r->at += sizeof value;
    const bool swap = r->little_endian != (G_BYTE_ORDER == G_LITTLE_ENDIAN);
    if (swap) {
        if constexpr (sizeof(T) == 2)
            value = T(GUINT16_SWAP_LE_BE(guint16(value)));
        else if constexpr (sizeof(T) == 4)
            value = T(GUINT32_SWAP_LE_BE(guint32(value)));
    }
    *out = value;
    return true;
}

// `len` bytes and a NUL, without a NUL inside, valid UTF-8.
bool text_of(Reader *r, size_t len, std::string_view *out)
{
    if (r->data.size() - r->at < len + 1 || r->data[r->at + len] != '\0')
        return false;
    const std::string_view text = r->data.substr(r->at, len);
    if (text.find('\0') != std::string_view::npos || !g_utf8_validate(text.data(), gssize(len), nullptr))
        return false;
    r->at += len + 1;
    *out = text;
    return true;
}

bool string_value(Reader *r, std::string_view *out)
{
    guint32 len = 0;
    return fixed(r, &len) && len <= DBUS_ARRAY_MAX_BYTES && text_of(r, len, out);
}

bool signature_value(Reader *r, std::string_view *out)
{
    if (r->at >= r->data.size())
        return false;
    const size_t len = guchar(r->data[r->at++]);
    return text_of(r, len, out);
}

bool is_object_path(std::string_view path)
{
    if (path.empty() || path[0] != '/')
        return false;
    if (path.size() == 1)
        return true;
    char previous = '/';
    for (const char c : path.substr(1)) {
        if (c == '/' ? previous == '/' : !(g_ascii_isalnum(c) || c == '_'))
            return false;
        previous = c;
    }
    return previous != '/';
}

// A header field's value, of the one basic type its variant holds; fields the library has no use for are read past.
bool field_value(Reader *r, std::string_view type, std::string_view *text, guint32 *number)
{
    if (type.size() != 1)
        return false; // a container: no header field is one
    switch (type[0]) {
    case 's':
        return string_value(r, text);
    case 'o':
        return string_value(r, text) && is_object_path(*text);
    case 'g':
        return signature_value(r, text);
    case 'u':
    case 'i':
    case 'h':
        return fixed(r, number);
    case 'y':
        if (r->at >= r->data.size())
            return false;
        *number = guchar(r->data[r->at++]);
        return true;
    default:
        return false;
    }
}

bool header_fields(Reader *r, size_t end, WireMessage *out)
{
    while (r->at < end) {
        guint8 code = 0;
        std::string_view type, text;
        guint32 number = 0;
        if (!align(r, 8) || r->at >= end)
            return false;
        code = guint8(r->data[r->at++]);
        if (!signature_value(r, &type) || !field_value(r, type, &text, &number) || r->at > end)
            return false;
        const char want = code == FIELD_PATH                                ? 'o'
                          : code == FIELD_SIGNATURE                         ? 'g'
                          : code == FIELD_REPLY_SERIAL                      ? 'u'
                          : code >= FIELD_INTERFACE && code <= FIELD_SENDER ? 's'
                                                                            : type[0];
        if (type[0] != want)
            return false;
        switch (code) {
        case FIELD_PATH:
            out->path = text;
            break;
        case FIELD_INTERFACE:
            out->interface = text;
            break;
        case FIELD_MEMBER:
            out->member = text;
            break;
        case FIELD_ERROR_NAME:
            out->error_name = text;
            break;
        case FIELD_REPLY_SERIAL:
            out->reply_serial = number;
            break;
        case FIELD_SENDER:
            out->sender = text;
            break;
        case FIELD_SIGNATURE:
            out->body.signature = text;
            break;
        default:
            break;
        }
    }
    return r->at == end;
}

// The next value of the signature must be `type`.
bool expect(BodyCursor *c, std::string_view type)
{
    if (!c->ok || c->body->signature.compare(c->next, type.size(), type) != 0)
        return c->ok = false;
    c->next += type.size();
    return true;
}

Reader reader_of(const BodyCursor *c)
{
    return Reader{c->body->bytes, c->at, c->body->little_endian};
}

template <typename T>
bool read_fixed(BodyCursor *c, std::string_view type, T *out)
{
    Reader r = reader_of(c);
    if (!expect(c, type) || !fixed(&r, out))
        return c->ok = false;
    c->at = r.at;
    return true;
}

// An array of bytes where `r` stands: its size, then the bytes.
bool byte_array(Reader *r, std::string_view *out)
{
    guint32 len = 0;
    if (!fixed(r, &len) || len > DBUS_ARRAY_MAX_BYTES || r->data.size() - r->at < len)
        return false;
    *out = r->data.substr(r->at, len);
    r->at += len;
    return true;
}

} // namespace

namespace dnssd_avahi
{

gssize wire_message_size(std::string_view start)
{
    if (start.size() < MESSAGE_FIXED_BYTES || (start[0] != 'l' && start[0] != 'B'))
        return -1;
    Reader r{start, 4, start[0] == 'l'};
    guint32 body_size = 0, serial = 0, fields_size = 0;
    if (!fixed(&r, &body_size) || !fixed(&r, &serial) || !fixed(&r, &fields_size) ||
        fields_size > DBUS_ARRAY_MAX_BYTES || body_size > 2 * DBUS_ARRAY_MAX_BYTES)
        return -1;
    const size_t header = (MESSAGE_FIXED_BYTES + fields_size + 7) / 8 * 8;
    return gssize(header + body_size);
}

gboolean wire_parse_message(std::string_view blob, WireMessage *out)
{
    const gssize size = wire_message_size(blob);
    if (size < 0 || size_t(size) != blob.size())
        return FALSE;
    WireMessage message;
    message.type = guint8(blob[1]);
    message.body.little_endian = blob[0] == 'l';
    if (message.type < G_DBUS_MESSAGE_TYPE_METHOD_CALL || message.type > G_DBUS_MESSAGE_TYPE_SIGNAL || blob[3] != 1)
        return FALSE;
    Reader r{blob, 4, message.body.little_endian};
    guint32 body_size = 0, fields_size = 0;
    (void)fixed(&r, &body_size);
    (void)fixed(&r, &message.serial);
    (void)fixed(&r, &fields_size);
    if (message.serial == 0 || !header_fields(&r, MESSAGE_FIXED_BYTES + fields_size, &message) || !align(&r, 8))
        return FALSE;
    message.body.bytes = std::string(blob.substr(r.at));
    *out = std::move(message);
    return TRUE;
}

bool read_int32(BodyCursor *c, gint32 *out)
{
    return read_fixed(c, "i", out);
}

bool read_uint32(BodyCursor *c, guint32 *out)
{
    return read_fixed(c, "u", out);
}

bool read_uint16(BodyCursor *c, guint16 *out)
{
    return read_fixed(c, "q", out);
}

bool read_string(BodyCursor *c, std::string_view *out)
{
    Reader r = reader_of(c);
    if (!expect(c, "s") || !string_value(&r, out))
        return c->ok = false;
    c->at = r.at;
    return true;
}

bool read_object_path(BodyCursor *c, std::string_view *out)
{
    Reader r = reader_of(c);
    if (!expect(c, "o") || !string_value(&r, out) || !is_object_path(*out))
        return c->ok = false;
    c->at = r.at;
    return true;
}

bool read_bytes(BodyCursor *c, std::string_view *out)
{
    Reader r = reader_of(c);
    if (!expect(c, "ay") || !byte_array(&r, out))
        return c->ok = false;
    c->at = r.at;
    return true;
}

bool read_byte_arrays(BodyCursor *c, std::vector<std::string_view> *out)
{
    Reader r = reader_of(c);
    guint32 len = 0;
    if (!expect(c, "aay") || !fixed(&r, &len) || len > DBUS_ARRAY_MAX_BYTES || !align(&r, 4) ||
        r.data.size() - r.at < len)
        return c->ok = false;
    // Each element is an array of bytes, 4-aligned like its size; the last one ends the outer array exactly.
    Reader items{r.data.substr(0, r.at + len), r.at, r.little_endian};
    std::vector<std::string_view> found;
    while (items.at < items.data.size()) {
        std::string_view item;
        if (!byte_array(&items, &item))
            return c->ok = false;
        found.push_back(item);
    }
    c->at = items.at;
    *out = std::move(found);
    return true;
}

bool read_done(const BodyCursor *c)
{
    return c->ok && c->next == c->body->signature.size() && c->at == c->body->bytes.size();
}

} // namespace dnssd_avahi
