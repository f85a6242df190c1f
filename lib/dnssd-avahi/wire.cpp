// A link's connection to the bus, spoken directly over its socket: the authentication, and D-Bus messages framed,
// written and read in bulk (message.cpp takes what is read apart). Each read takes whatever the socket holds, so a
// burst of messages costs one wake-up and one system call, not a thread hop, a source and several calls each.
//
// Every wire is held by its link; nothing else in the library touches it. All of it runs with the library's lock
// held: reads on the library's thread, sends on whichever thread holds the lock.
#include "dnssd_avahi_private.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace
{

using namespace dnssd_avahi;

constexpr const char *BUS_NAME = "org.freedesktop.DBus";
constexpr const char *BUS_PATH = "/org/freedesktop/DBus";

// dbus-daemon's default auth_timeout is 30 s; a bus that takes this long to let a client in is not one to use.
constexpr int WIRE_SETUP_TIMEOUT_MSEC = 5000;
// A D-Bus message header is 16 bytes before its fields, which tell the message's size.
constexpr size_t MESSAGE_HEADER_BYTES = 16;
// avahi-daemon's largest message is a resolve with a TXT record of at most 64 KiB; anything far larger from the bus
// is not for this library, and ends the link rather than growing its buffer.
constexpr gssize WIRE_MESSAGE_MAX_BYTES = 1 << 20;
constexpr size_t READ_CHUNK_BYTES = 64 * 1024;

} // namespace

namespace dnssd_avahi
{

struct Wire {
    int fd = -1;
    guint32 last_serial = 0;
    std::string input;  // read, not yet a whole message
    std::string output; // framed, not yet written
    bool failed = false;

    Wire() = default;
    Wire(const Wire &) = delete;
    Wire &operator=(const Wire &) = delete;
    ~Wire()
    {
        if (fd >= 0)
            close(fd);
    }
};

} // namespace dnssd_avahi

namespace
{

// Waits until the descriptor is ready for `events` or `deadline` (monotonic microseconds) passes.
bool wait_for(int fd, short events, gint64 deadline)
{
    for (;;) {
        const gint64 left_us = deadline - g_get_monotonic_time();
        if (left_us <= 0)
            return false;
        pollfd pfd{fd, events, 0};
        const int ready = poll(&pfd, 1, int((left_us + 999) / 1000));
        if (ready > 0)
            return true;
        if (ready < 0 && errno != EINTR)
            return false;
    }
}

bool write_all_until(Wire *wire, std::string_view data, gint64 deadline)
{
    while (!data.empty()) {
        const ssize_t sent = send(wire->fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (sent > 0) {
            data.remove_prefix(size_t(sent));
        } else if (sent < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (!wait_for(wire->fd, POLLOUT, deadline))
                return false;
        } else {
            return false;
        }
    }
    return true;
}

// Reads what the socket holds into the wire's input; false at its end or on an error.
bool read_available(Wire *wire)
{
    char chunk[READ_CHUNK_BYTES];
    for (;;) {
        const ssize_t got = recv(wire->fd, chunk, sizeof chunk, 0);
        if (got > 0) {
            wire->input.append(chunk, size_t(got));
            if (size_t(got) < sizeof chunk)
                return true;
        } else if (got < 0 && errno == EINTR) {
            continue;
        } else if (got < 0 && errno == EAGAIN) {
            return true;
        } else {
            return false;
        }
    }
}

// One line of the authentication conversation, without its "\r\n".
bool read_auth_line(Wire *wire, std::string *line, gint64 deadline)
{
    for (;;) {
        if (const size_t end = wire->input.find("\r\n"); end != std::string::npos) {
            *line = wire->input.substr(0, end);
            wire->input.erase(0, end + 2);
            return true;
        }
        if (wire->input.size() > 4096 || !wait_for(wire->fd, POLLIN, deadline) || !read_available(wire))
            return false;
    }
}

// EXTERNAL: the bus knows the peer's credentials from the socket; the client names its uid in hex of its digits.
bool authenticate(Wire *wire, gint64 deadline)
{
    const std::string uid = std::to_string(getuid());
    std::string hex;
    for (const char digit : uid) {
        char pair[3];
        g_snprintf(pair, sizeof pair, "%02x", guint(guchar(digit)));
        hex += pair;
    }
    const std::string hello = std::string(1, '\0') + "AUTH EXTERNAL " + hex + "\r\n";
    std::string line;
    if (!write_all_until(wire, hello, deadline) || !read_auth_line(wire, &line, deadline) ||
        !g_str_has_prefix(line.c_str(), "OK "))
        return false;
    return write_all_until(wire, "BEGIN\r\n", deadline);
}

int connect_socket(const char *address)
{
    g_autoptr(GIOStream) stream = g_dbus_address_get_stream_sync(address, nullptr, nullptr, nullptr);
    if (stream == nullptr || !G_IS_SOCKET_CONNECTION(stream))
        return -1;
    GSocket *socket = g_socket_connection_get_socket(G_SOCKET_CONNECTION(stream));
    const int fd = fcntl(g_socket_get_fd(socket), F_DUPFD_CLOEXEC, 0);
    // The stream closes its own descriptor as it goes.
    return fd;
}

// The next whole message in the input, taken off it: FALSE when there is none yet, or (with `broken` set) when the
// input cannot be a message.
bool next_message(Wire *wire, size_t *offset, WireMessage *out, bool *broken)
{
    const std::string_view input = std::string_view(wire->input).substr(*offset);
    if (input.size() < MESSAGE_HEADER_BYTES)
        return false;
    const gssize needed = wire_message_size(input);
    if (needed < gssize(MESSAGE_HEADER_BYTES) || needed > WIRE_MESSAGE_MAX_BYTES) {
        *broken = true;
        return false;
    }
    if (input.size() < size_t(needed))
        return false;
    *offset += size_t(needed);
    if (!wire_parse_message(input.substr(0, size_t(needed)), out)) {
        *broken = true;
        return false;
    }
    return true;
}

void pad_to(std::string *bytes, size_t alignment)
{
    bytes->resize((bytes->size() + alignment - 1) / alignment * alignment, '\0');
}

template <typename T>
void put_fixed(std::string *bytes, T value)
{
    pad_to(bytes, sizeof value);
    bytes->append(reinterpret_cast<const char *>(&value), sizeof value);
}

void put_string(std::string *bytes, std::string_view value)
{
    put_fixed(bytes, guint32(value.size()));
    bytes->append(value);
    bytes->push_back('\0');
}

void put_signature(std::string *bytes, std::string_view value)
{
    bytes->push_back(char(value.size()));
    bytes->append(value);
    bytes->push_back('\0');
}

// One header field: a struct of its code and a variant, which holds a string, an object path or a signature.
void put_field(std::string *header, guint8 code, char type, std::string_view value)
{
    pad_to(header, 8);
    header->push_back(char(code));
    put_signature(header, std::string_view(&type, 1));
    if (type == 'g')
        put_signature(header, value);
    else
        put_string(header, value);
}

constexpr guint8 MESSAGE_METHOD_CALL = 1;
constexpr guint8 FLAG_NO_REPLY_EXPECTED = 0x1;
constexpr guint8 PROTOCOL_VERSION = 1;
enum : guint8 { FIELD_PATH = 1, FIELD_INTERFACE = 2, FIELD_MEMBER = 3, FIELD_DESTINATION = 6, FIELD_SIGNATURE = 8 };

guint32 next_serial(Wire *wire)
{
    if (++wire->last_serial == 0)
        wire->last_serial = 1;
    return wire->last_serial;
}

// A method call in host byte order, as D-Bus lets each message say.
void frame_call(Wire *wire, const char *destination, const char *path, const char *interface, const char *method,
                const CallBody *body, bool no_reply, guint32 *serial)
{
    *serial = next_serial(wire);
    std::string &out = wire->output;
    const size_t start = out.size();
    out.push_back(G_BYTE_ORDER == G_LITTLE_ENDIAN ? 'l' : 'B');
    out.push_back(char(MESSAGE_METHOD_CALL));
    out.push_back(char(no_reply ? FLAG_NO_REPLY_EXPECTED : 0));
    out.push_back(char(PROTOCOL_VERSION));
    std::string header;
    const guint32 body_size = body != nullptr ? guint32(body->bytes.size()) : 0;
    header.append(reinterpret_cast<const char *>(&body_size), 4);
    header.append(reinterpret_cast<const char *>(serial), 4);
    header.append(4, '\0'); // the fields' length, below
    header.insert(0, out, start, 4);
    // Alignment counts from the message's start; the first field is 8-aligned, right after the fields' length.
    const size_t fields_at = 16;
    put_field(&header, FIELD_PATH, 'o', path);
    put_field(&header, FIELD_INTERFACE, 's', interface);
    put_field(&header, FIELD_MEMBER, 's', method);
    put_field(&header, FIELD_DESTINATION, 's', destination);
    if (body != nullptr && !body->signature.empty())
        put_field(&header, FIELD_SIGNATURE, 'g', body->signature);
    const guint32 fields_size = guint32(header.size() - fields_at);
    memcpy(header.data() + 12, &fields_size, 4);
    pad_to(&header, 8);
    out.resize(start);
    out += header;
    if (body != nullptr)
        out += body->bytes;
}

} // namespace

namespace dnssd_avahi
{

Wire *wire_open(void)
{
    g_autofree char *address = nullptr;
    if (const char *env = g_getenv("DBUS_SYSTEM_BUS_ADDRESS"); env != nullptr && *env != '\0')
        address = g_strdup(env);
    else
        address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
    if (address == nullptr)
        return nullptr;
    auto wire = std::make_unique<Wire>();
    wire->fd = connect_socket(address);
    if (wire->fd < 0)
        return nullptr;
    const int flags = fcntl(wire->fd, F_GETFL);
    if (flags < 0 || fcntl(wire->fd, F_SETFL, flags | O_NONBLOCK) < 0)
        return nullptr;
    const gint64 deadline = g_get_monotonic_time() + gint64(WIRE_SETUP_TIMEOUT_MSEC) * 1000;
    if (!authenticate(wire.get(), deadline))
        return nullptr;
    WireMessage reply;
    if (!wire_call_sync(wire.get(), "Hello", nullptr, &reply))
        return nullptr;
    return wire.release();
}

void wire_free(Wire *wire)
{
    delete wire;
}

int wire_fd(const Wire *wire)
{
    return wire->fd;
}

void body_int32(CallBody *body, gint32 value)
{
    body->signature.push_back('i');
    put_fixed(&body->bytes, value);
}

void body_uint32(CallBody *body, guint32 value)
{
    body->signature.push_back('u');
    put_fixed(&body->bytes, value);
}

void body_uint16(CallBody *body, guint16 value)
{
    body->signature.push_back('q');
    put_fixed(&body->bytes, value);
}

void body_string(CallBody *body, std::string_view value)
{
    body->signature.push_back('s');
    put_string(&body->bytes, value);
}

bool wire_send(Wire *wire, const char *destination, const char *path, const char *interface, const char *method,
               const CallBody *body, bool no_reply, bool now, guint32 *serial)
{
    if (wire->failed)
        return false;
    const bool idle = wire->output.empty();
    frame_call(wire, destination, path, interface, method, body, no_reply, serial);
    return !now || !idle || wire_flush(wire);
}

bool wire_flush(Wire *wire)
{
    while (!wire->output.empty()) {
        const ssize_t sent = send(wire->fd, wire->output.data(), wire->output.size(), MSG_NOSIGNAL);
        if (sent > 0) {
            wire->output.erase(0, size_t(sent));
        } else if (sent < 0 && errno == EINTR) {
            continue;
        } else if (sent < 0 && errno == EAGAIN) {
            return true;
        } else {
            wire->failed = true;
            wire->output.clear();
            return false;
        }
    }
    return true;
}

bool wire_wants_write(const Wire *wire)
{
    return !wire->output.empty();
}

bool wire_read(Wire *wire, std::vector<WireMessage> *messages)
{
    if (wire->failed)
        return false;
    const bool open = read_available(wire);
    size_t offset = 0;
    bool broken = false;
    WireMessage message;
    while (next_message(wire, &offset, &message, &broken))
        messages->push_back(std::move(message));
    wire->input.erase(0, offset);
    if (broken || !open)
        wire->failed = true;
    return !wire->failed;
}

// Only for a link being made: whatever else comes before the answer is the bus's word to a new client, and dropped.
gboolean wire_call_sync(Wire *wire, const char *method, const CallBody *args, WireMessage *answer)
{
    guint32 serial = 0;
    const gint64 deadline = g_get_monotonic_time() + gint64(WIRE_SETUP_TIMEOUT_MSEC) * 1000;
    if (wire->failed)
        return FALSE;
    frame_call(wire, BUS_NAME, BUS_PATH, BUS_NAME, method, args, false, &serial);
    if (!write_all_until(wire, std::exchange(wire->output, {}), deadline))
        return FALSE;
    for (;;) {
        size_t offset = 0;
        bool broken = false;
        WireMessage message;
        while (next_message(wire, &offset, &message, &broken)) {
            if (message.type != G_DBUS_MESSAGE_TYPE_SIGNAL && message.reply_serial == serial) {
                wire->input.erase(0, offset);
                *answer = std::move(message);
                return answer->type == G_DBUS_MESSAGE_TYPE_METHOD_RETURN;
            }
        }
        wire->input.erase(0, offset);
        if (broken || !wait_for(wire->fd, POLLIN, deadline) || !read_available(wire))
            return FALSE;
    }
}

} // namespace dnssd_avahi
