// A link's connection to the bus, spoken directly over its socket: the authentication, and D-Bus messages framed,
// written and read in bulk. GDBusMessage still checks and parses each message; what the library saves is a thread
// hop, a source and several system calls per message, since each read takes whatever the socket holds.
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
// A D-Bus message header is 16 bytes before its fields; g_dbus_message_bytes_needed needs that much.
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

// The next whole message in the input, taken off it; NULL when there is none yet. `broken` is set when the input
// cannot be a message.
GDBusMessage *next_message(Wire *wire, size_t *offset, bool *broken)
{
    const size_t available = wire->input.size() - *offset;
    if (available < MESSAGE_HEADER_BYTES)
        return nullptr;
    const auto *start = reinterpret_cast<guchar *>(wire->input.data() + *offset);
    const gssize needed = g_dbus_message_bytes_needed(const_cast<guchar *>(start), MESSAGE_HEADER_BYTES, nullptr);
    if (needed < gssize(MESSAGE_HEADER_BYTES) || needed > WIRE_MESSAGE_MAX_BYTES) {
        *broken = true;
        return nullptr;
    }
    if (available < size_t(needed))
        return nullptr;
    GDBusMessage *message =
        g_dbus_message_new_from_blob(const_cast<guchar *>(start), gsize(needed), G_DBUS_CAPABILITY_FLAGS_NONE, nullptr);
    *offset += size_t(needed);
    if (message == nullptr)
        *broken = true;
    return message;
}

bool frame(Wire *wire, GDBusMessage *message, guint32 *serial)
{
    *serial = ++wire->last_serial;
    if (wire->last_serial == G_MAXUINT32)
        wire->last_serial = 0;
    g_dbus_message_set_serial(message, *serial);
    gsize size = 0;
    g_autofree guchar *blob = g_dbus_message_to_blob(message, &size, G_DBUS_CAPABILITY_FLAGS_NONE, nullptr);
    if (blob == nullptr)
        return false;
    wire->output.append(reinterpret_cast<const char *>(blob), size);
    return true;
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
    g_autoptr(GDBusMessage) hello = g_dbus_message_new_method_call(BUS_NAME, BUS_PATH, BUS_NAME, "Hello");
    g_autoptr(GDBusMessage) reply = wire_call_sync(wire.get(), hello);
    if (reply == nullptr || g_dbus_message_get_message_type(reply) != G_DBUS_MESSAGE_TYPE_METHOD_RETURN)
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

bool wire_send(Wire *wire, GDBusMessage *message, bool now, guint32 *serial)
{
    if (wire->failed)
        return false;
    const bool idle = wire->output.empty();
    if (!frame(wire, message, serial))
        return false;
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

bool wire_read(Wire *wire, std::vector<GDBusMessage *> *messages)
{
    if (wire->failed)
        return false;
    const bool open = read_available(wire);
    size_t offset = 0;
    bool broken = false;
    while (GDBusMessage *message = next_message(wire, &offset, &broken))
        messages->push_back(message);
    wire->input.erase(0, offset);
    if (broken || !open)
        wire->failed = true;
    return !wire->failed;
}

// Only for a link being made: whatever else comes before the answer is dropped.
GDBusMessage *wire_call_sync(Wire *wire, GDBusMessage *call)
{
    guint32 serial = 0;
    const gint64 deadline = g_get_monotonic_time() + gint64(WIRE_SETUP_TIMEOUT_MSEC) * 1000;
    if (wire->failed || !frame(wire, call, &serial) ||
        !write_all_until(wire, std::exchange(wire->output, {}), deadline))
        return nullptr;
    for (;;) {
        size_t offset = 0;
        bool broken = false;
        while (GDBusMessage *message = next_message(wire, &offset, &broken)) {
            // What comes before the answer on a link being made is the bus's word to a new client alone.
            if (g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_SIGNAL &&
                g_dbus_message_get_reply_serial(message) == serial) {
                wire->input.erase(0, offset);
                return message;
            }
            g_object_unref(message);
        }
        wire->input.erase(0, offset);
        if (broken || !wait_for(wire->fd, POLLIN, deadline) || !read_available(wire))
            return nullptr;
    }
}

} // namespace dnssd_avahi
