// The daemon among other peers of its bus, inside the device of a namespace rig against real avahi-daemons. Any
// client of the device bus may send the connections that the daemon's DNS-SD library keeps to avahi-daemon whatever
// the bus's policy lets through: large signals, a flood of small ones, signals that pass themselves off as
// avahi-daemon's or the bus's, a descriptor, method calls. While a discovery runs, a peer sends one kind of these to
// each such connection; the discovery still answers what a quiet one on the same rig answers, with nothing the peer
// made up, and the daemon holds no more memory than a quiet run plus the largest message it was sent. A method call is
// answered by the connection it was sent to, as a client that introspects the bus expects.
#include "daemon_in_device.h"
#include "daemon_process.h"
#include "discovery_names.h"
#include "discovery_reply.h"
#include "main_context.h"
#include "netns_rig.h"
#include "private_bus.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <gtest/gtest.h>

#ifndef MDNS_DISCOVERYD_PATH
#error "MDNS_DISCOVERYD_PATH must name the daemon binary"
#endif
#ifndef RIG_EXAMPLES_DIR
#error "RIG_EXAMPLES_DIR must name tests/rig/examples"
#endif

namespace
{
constexpr guint START_LIMIT_MS = 8000;
constexpr guint WINDOW_SEC = 3;
// Under AddressSanitizer, whose realloc copies the block every time, sd-bus taking a message of many MiB in the
// socket's slices costs seconds (160 reallocations of 32 MiB: 5.6 s here), while avahi-daemon's signals wait behind
// it; such a row gets a window that covers that. A daemon without a sanitizer takes it in milliseconds.
constexpr guint SANITIZED_LARGE_MESSAGE_WINDOW_SEC = 12;
constexpr gsize SANITIZED_SLOW_MESSAGE_BYTES = 4 * 1024 * 1024;
// Past the browse window and the engine's 10 s resolve grace, so that a late answer is told apart from none.
constexpr gint CALL_LIMIT_MS = 40000;
// A connection answers a method call at once or never; this only bounds the wait for "never".
constexpr gint METHOD_CALL_LIMIT_MS = 5000;

constexpr gsize MIB = 1024 * 1024;
// What the daemon may hold under attack beyond a quiet run's peak and the largest message it was sent once: the
// buffers of messages read in bulk, and what a busier main loop allocates.
constexpr gsize RSS_SLACK_BYTES = 8 * MIB;
constexpr gsize LARGE_BODY_BYTES = 2 * MIB;
// The device bus sets no limit of its own, so dbus-daemon's built-in largest message holds: 32 MiB with the header.
// The body leaves room for the header and the sender field that the bus adds on the way.
constexpr gsize BUS_MESSAGE_MAX_BYTES = 32 * MIB;
constexpr gsize NEAR_BUS_MAX_BODY_BYTES = BUS_MESSAGE_MAX_BYTES - 64 * 1024;
constexpr unsigned FLOOD_SIGNALS = 50000;

// avahi-daemon names the objects of a client (one per bus connection that makes objects) /Client<c>/<Kind><n>,
// clients counted from 0 since it started and each client's objects from 1, whatever their kind. Each discovery here
// has an avahi-daemon that has just started, and makes fewer clients and objects on it than these.
constexpr unsigned AVAHI_CLIENTS = 4;
constexpr unsigned AVAHI_OBJECTS = 32;
// Imitations are sent again at this pace until the reply, so that they meet the browsers, resolves and record
// browsers of every stage of the discovery.
constexpr gint64 IMITATION_ROUND_US = 250 * 1000;

constexpr const char *AVAHI_NAME = "org.freedesktop.Avahi";
// What the peer makes up; none of it may reach the reply.
constexpr const char *IMPOSTER_INSTANCE = "Imposter";
constexpr const char *IMPOSTER_HOST = "imposter.local";
constexpr const char *IMPOSTER_IPV4 = "198.18.66.66";
constexpr guint8 IMPOSTER_IPV4_BYTES[] = {198, 18, 66, 66};
constexpr guint16 IMPOSTER_PORT = 6666;
constexpr const char *IMPOSTER_TXT = "evil=1";

// A printer with two services, a camera, and a hub whose bulbs are hosts of their own.
constexpr const char *LAYOUT = RIG_EXAMPLES_DIR "/office.rig";
const std::vector<std::string> SERVICE_TYPES = {"_ipp._tcp", "_http._tcp", "_rtsp._tcp", "_hue._tcp"};

// How a method call the peer sent was answered, and by whom.
struct MethodAnswer {
    std::string destination, member;
    bool must_return = false; // a method every connection implements
    bool done = false;
    std::string sender;    // of the answer; empty when none came (timed out, or the call never left)
    bool returned = false; // a method return
    std::string error;     // an error's name and text, or why none came
};

// The peer: a client of the device bus of its own, what it knows of the bus, and the answers to the method calls it
// made, which it waits for before it goes, since their callbacks write here.
struct Peer {
    BusConnection bus;
    std::string avahi_owner;
    unsigned ifindex = 0;
    std::vector<std::string> host_names; // of the quiet run, without the trailing dot
    std::vector<std::unique_ptr<MethodAnswer>> answers;

    Peer() = default;
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;
    ~Peer()
    {
        spin_until([this] { return all_answered(); }, 2 * METHOD_CALL_LIMIT_MS);
    }
    bool all_answered() const
    {
        return std::all_of(answers.begin(), answers.end(), [](const auto &answer) { return answer->done; });
    }
};

void send_signal(Peer &peer, const std::string &destination, const std::string &path, const char *interface,
                 const char *member, GVariant *body, GUnixFDList *descriptors = nullptr)
{
    g_autoptr(GDBusMessage) message = g_dbus_message_new_signal(path.c_str(), interface, member);
    g_dbus_message_set_destination(message, destination.c_str());
    g_dbus_message_set_body(message, body);
    if (descriptors != nullptr)
        g_dbus_message_set_unix_fd_list(message, descriptors);
    g_autoptr(GError) error = nullptr;
    EXPECT_TRUE(
        g_dbus_connection_send_message(peer.bus.get(), message, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, &error))
        << member << " to " << destination << ": " << error->message;
}

void call_method(Peer &peer, const std::string &destination, const char *interface, const char *member,
                 bool must_return)
{
    auto answer = std::make_unique<MethodAnswer>();
    answer->destination = destination;
    answer->member = std::string(interface) + "." + member;
    answer->must_return = must_return;
    g_autoptr(GDBusMessage) message = g_dbus_message_new_method_call(destination.c_str(), "/", interface, member);
    g_dbus_connection_send_message_with_reply(
        peer.bus.get(), message, G_DBUS_SEND_MESSAGE_FLAGS_NONE, METHOD_CALL_LIMIT_MS, nullptr, nullptr,
        [](GObject *source, GAsyncResult *res, gpointer data) {
            auto *answer = static_cast<MethodAnswer *>(data);
            g_autoptr(GError) error = nullptr;
            g_autoptr(GDBusMessage) reply =
                g_dbus_connection_send_message_with_reply_finish(G_DBUS_CONNECTION(source), res, &error);
            if (reply == nullptr) {
                answer->error = error->message;
            } else if (!g_dbus_message_to_gerror(reply, &error)) {
                answer->returned = true;
            } else {
                g_autofree char *name = g_dbus_error_get_remote_error(error);
                g_dbus_error_strip_remote_error(error);
                answer->error = std::string(name != nullptr ? name : "") + ": " + error->message;
            }
            if (reply != nullptr && g_dbus_message_get_sender(reply) != nullptr)
                answer->sender = g_dbus_message_get_sender(reply);
            answer->done = true;
        },
        answer.get());
    peer.answers.push_back(std::move(answer));
}

// One "ay" of `size` zero bytes, floating.
GVariant *bytes_body(gsize size)
{
    g_autoptr(GBytes) bytes = g_bytes_new_take(g_malloc0(size), size);
    GVariant *blob = g_variant_new_from_bytes(G_VARIANT_TYPE_BYTESTRING, bytes, TRUE);
    return g_variant_new_tuple(&blob, 1);
}

void send_bytes(Peer &peer, const std::string &destination, gsize size)
{
    send_signal(peer, destination, "/com/example/Noise", "com.example.Noise", "Blob", bytes_body(size));
}

void send_flood(Peer &peer, const std::string &destination)
{
    for (unsigned i = 0; i < FLOOD_SIGNALS; i++)
        send_signal(peer, destination, "/com/example/Noise", "com.example.Noise", "Tick", g_variant_new("(u)", i));
}

std::string avahi_path(unsigned client, const char *kind, unsigned object)
{
    return "/Client" + std::to_string(client) + "/" + kind + std::to_string(object);
}

// Calls `send` with every path avahi-daemon may have given an object of `kind`.
template <typename Send>
void on_every_path(const char *kind, Send send)
{
    for (unsigned client = 0; client < AVAHI_CLIENTS; client++)
        for (unsigned object = 1; object <= AVAHI_OBJECTS; object++)
            send(avahi_path(client, kind, object));
}

// A new instance of every type the discovery browses, and a new address for every host it found.
void imitate_item_new(Peer &peer, const std::string &destination)
{
    on_every_path("ServiceBrowser", [&](const std::string &path) {
        for (const std::string &type : SERVICE_TYPES)
            send_signal(
                peer, destination, path, "org.freedesktop.Avahi.ServiceBrowser", "ItemNew",
                g_variant_new("(iisssu)", gint32(peer.ifindex), 0, IMPOSTER_INSTANCE, type.c_str(), "local", 0u));
    });
    on_every_path("RecordBrowser", [&](const std::string &path) {
        for (const std::string &host : peer.host_names)
            send_signal(peer, destination, path, "org.freedesktop.Avahi.RecordBrowser", "ItemNew",
                        g_variant_new("(iisqq@ayu)", gint32(peer.ifindex), 0, host.c_str(), guint16(1), guint16(1),
                                      g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, IMPOSTER_IPV4_BYTES,
                                                                sizeof IMPOSTER_IPV4_BYTES, 1),
                                      0u));
    });
}

void imitate_found(Peer &peer, const std::string &destination)
{
    on_every_path("ServiceResolver", [&](const std::string &path) {
        for (const std::string &type : SERVICE_TYPES) {
            GVariant *txt = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, IMPOSTER_TXT, strlen(IMPOSTER_TXT), 1);
            send_signal(peer, destination, path, "org.freedesktop.Avahi.ServiceResolver", "Found",
                        g_variant_new("(iissssisq@aayu)", gint32(peer.ifindex), 0, IMPOSTER_INSTANCE, type.c_str(),
                                      "local", IMPOSTER_HOST, 0, IMPOSTER_IPV4, IMPOSTER_PORT,
                                      g_variant_new_array(G_VARIANT_TYPE_BYTESTRING, &txt, 1), 0u));
        }
    });
}

void imitate_failure(Peer &peer, const std::string &destination)
{
    for (const char *kind : {"ServiceBrowser", "ServiceResolver", "RecordBrowser"}) {
        const std::string interface = std::string("org.freedesktop.Avahi.") + kind;
        on_every_path(kind, [&](const std::string &path) {
            send_signal(peer, destination, path, interface.c_str(), "Failure",
                        g_variant_new("(s)", "org.freedesktop.Avahi.TimeoutError"));
        });
    }
}

void imitate_owner_change(Peer &peer, const std::string &destination, const char *new_owner)
{
    send_signal(peer, destination, "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameOwnerChanged",
                g_variant_new("(sss)", AVAHI_NAME, peer.avahi_owner.c_str(), new_owner));
}

void send_descriptor(Peer &peer, const std::string &destination)
{
    int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    g_autoptr(GUnixFDList) descriptors = g_unix_fd_list_new_from_array(&fd, 1); // takes `fd`
    send_signal(peer, destination, "/com/example/Noise", "com.example.Noise", "Descriptor",
                g_variant_new("(h)", gint32(0)), descriptors);
}

enum class Outcome {
    Unharmed,                // the discovery answers as a quiet one does
    AnsweredByTheConnection, // and each method call is answered by the connection it was sent to
};

struct Attack {
    const char *name;
    const char *sends; // to each connection of the daemon's DNS-SD library
    void (*send)(Peer &peer, const std::string &destination);
    gsize largest_bytes; // of one message it sends, which the daemon may have to hold at once
    bool repeated;       // sent again each IMITATION_ROUND_US until the reply
    Outcome expected;
};

void PrintTo(const Attack &attack, std::ostream *out)
{
    *out << attack.name;
}

const Attack ATTACKS[] = {
    {"LargeSignal", "a signal of one 2 MiB byte array",
     [](Peer &peer, const std::string &to) { send_bytes(peer, to, LARGE_BODY_BYTES); }, LARGE_BODY_BYTES, false,
     Outcome::Unharmed},
    {"SignalJustUnderTheBusLimit", "a signal of one byte array 64 KiB short of the bus's 32 MiB",
     [](Peer &peer, const std::string &to) { send_bytes(peer, to, NEAR_BUS_MAX_BODY_BYTES); }, NEAR_BUS_MAX_BODY_BYTES,
     false, Outcome::Unharmed},
    {"FloodOfSmallSignals", "50 000 small signals", send_flood, 0, false, Outcome::Unharmed},
    {"ImitatedItemNew", "avahi-daemon's ItemNew of an instance and of an address, on every plausible path",
     imitate_item_new, 0, true, Outcome::Unharmed},
    {"ImitatedFound", "avahi-daemon's Found of a made-up service, on every plausible resolver path", imitate_found, 0,
     true, Outcome::Unharmed},
    {"ImitatedFailure",
     "avahi-daemon's Failure (TimeoutError) on every plausible browser and resolver path of each kind", imitate_failure,
     0, true, Outcome::Unharmed},
    {"ImitatedOwnerLoss", "the bus's NameOwnerChanged: avahi-daemon's name has no owner any more",
     [](Peer &peer, const std::string &to) { imitate_owner_change(peer, to, ""); }, 0, true, Outcome::Unharmed},
    {"ImitatedOwnerHandover", "the bus's NameOwnerChanged: avahi-daemon's name is the peer's now, then ItemNew",
     [](Peer &peer, const std::string &to) {
         imitate_owner_change(peer, to, g_dbus_connection_get_unique_name(peer.bus.get()));
         imitate_item_new(peer, to);
     },
     0, true, Outcome::Unharmed},
    {"SignalWithADescriptor", "a signal carrying a descriptor", send_descriptor, 0, false, Outcome::Unharmed},
    {"Ping", "org.freedesktop.DBus.Peer.Ping",
     [](Peer &peer, const std::string &to) { call_method(peer, to, "org.freedesktop.DBus.Peer", "Ping", true); }, 0,
     false, Outcome::AnsweredByTheConnection},
    {"UnknownMethods", "Introspect, and a method of an interface nobody implements",
     [](Peer &peer, const std::string &to) {
         call_method(peer, to, "org.freedesktop.DBus.Introspectable", "Introspect", false);
         call_method(peer, to, "com.example.Nope", "Nope", false);
     },
     0, false, Outcome::AnsweredByTheConnection},
};

GVariant *call_bus(GDBusConnection *bus, const char *method, GVariant *arguments, const char *reply_type)
{
    return g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                       method, arguments, G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE,
                                       START_LIMIT_MS, nullptr, nullptr);
}

// The unique names of process `pid` on the bus, but those in `left_out`. A name that goes while it is asked about is
// left out too.
std::vector<std::string> connections_of(GDBusConnection *bus, pid_t pid, const std::vector<std::string> &left_out = {})
{
    g_autoptr(GVariant) names = call_bus(bus, "ListNames", nullptr, "(as)");
    if (names == nullptr)
        return {};
    g_autofree const char **all = nullptr;
    g_variant_get(names, "(^a&s)", &all);
    std::vector<std::string> connections;
    for (const char **name = all; *name != nullptr; name++) {
        if (**name != ':' || std::find(left_out.begin(), left_out.end(), *name) != left_out.end())
            continue;
        g_autoptr(GVariant) process = call_bus(bus, "GetConnectionUnixProcessID", g_variant_new("(s)", *name), "(u)");
        guint32 of = 0;
        if (process != nullptr)
            g_variant_get(process, "(u)", &of);
        if (of == guint32(pid))
            connections.emplace_back(*name);
    }
    return connections;
}

// The process's peak resident set (VmHWM) in bytes, or 0 once it cannot be read.
gsize peak_rss_bytes(pid_t pid)
{
    g_autofree char *status = nullptr;
    if (!g_file_get_contents(("/proc/" + std::to_string(pid) + "/status").c_str(), &status, nullptr, nullptr))
        return 0;
    const char *line = strstr(status, "\nVmHWM:");
    return line != nullptr ? gsize(g_ascii_strtoull(line + strlen("\nVmHWM:"), nullptr, 10)) * 1024 : 0;
}

// A host as a reply reports it, its addresses and services as sets: the order in which they came, and how often an
// address was heard, differ from run to run.
std::string render(const ReplyHost &host)
{
    std::string text = host.friendly_name + " | " + host.host_name + " | " + host.interface + " |";
    std::vector<std::string> addresses = host.ipv4;
    addresses.insert(addresses.end(), host.ipv6.begin(), host.ipv6.end());
    std::sort(addresses.begin(), addresses.end());
    addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
    for (const std::string &address : addresses)
        if (!address.empty()) // a family without an address
            text += " " + address;
    std::vector<ReplyService> services = host.services;
    std::sort(services.begin(), services.end());
    for (const ReplyService &service : services)
        text += " {" + service.type + " " + std::to_string(service.port) + " '" + service.txt + "'}";
    return text;
}

std::vector<std::string> rendered(const std::vector<ReplyHost> &hosts)
{
    std::vector<std::string> texts;
    for (const ReplyHost &host : hosts)
        texts.push_back(render(host));
    std::sort(texts.begin(), texts.end());
    return texts;
}

bool carries_made_up(const ReplyHost &host)
{
    const auto has = [](const std::vector<std::string> &list, const char *item) {
        return std::find(list.begin(), list.end(), item) != list.end();
    };
    return host.friendly_name == IMPOSTER_INSTANCE || host.host_name.starts_with(IMPOSTER_HOST) ||
           has(host.ipv4, IMPOSTER_IPV4) ||
           std::any_of(host.services.begin(), host.services.end(), [](const ReplyService &service) {
               return service.port == IMPOSTER_PORT || service.txt.find(IMPOSTER_TXT) != std::string::npos;
           });
}

struct DiscoveryRun {
    CallResult result;
    size_t connections = 0; // of the library, when the peer first saw them
    gsize peak_rss = 0;
};

// One row per attack; each brings up a rig of its own and runs a quiet discovery on it, then the attacked one, each in
// a daemon of its own so that the peaks compare.
class BusPeerAttack : public ::testing::TestWithParam<Attack>
{
  protected:
    void SetUp() override
    {
        RIG_SKIP_OR_FAIL_IF_UNAVAILABLE();
        g_autofree char *layout = nullptr;
        ASSERT_TRUE(g_file_get_contents(LAYOUT, &layout, nullptr, nullptr)) << LAYOUT;
        std::string why;
        rig_ = NetnsRig::up(layout, &why);
        ASSERT_NE(rig_, nullptr) << why;
        g_autoptr(GError) error = nullptr;
        client_.reset(connect_to_bus(rig_->bus_address(), &error));
        ASSERT_NE(client_, nullptr) << error->message;
        peer_.bus.reset(connect_to_bus(rig_->bus_address(), &error));
        ASSERT_NE(peer_.bus, nullptr) << error->message;
        peer_.ifindex = rig_->device_ifindex();

        ASSERT_NO_FATAL_FAILURE(discover_under(nullptr, &quiet_));
        ASSERT_EQ(quiet_.result.error_name, "") << quiet_.result.message << "\n" << daemon_->output();
        ASSERT_FALSE(quiet_.result.hosts.empty());
        for (const ReplyHost &host : quiet_.result.hosts)
            peer_.host_names.push_back(host.host_name.substr(0, host.host_name.size() - 1));
    }

    // Starts a daemon of its own inside the device, and a discovery on it; once the library's connections are on the
    // bus, `attack` (none: a quiet run) is sent to each, and the reply awaited with the method calls' answers. The
    // device's avahi-daemon is started afresh first: with nothing in its cache, the discovery's browsers wait for the
    // network's answers, and an imitation sent at once comes before them.
    void discover_under(const Attack *attack, DiscoveryRun *run)
    {
        std::string why;
        ASSERT_TRUE(rig_->stop_avahi(&why)) << why;
        ASSERT_TRUE(rig_->start_avahi(&why)) << why;
        g_autoptr(GVariant) avahi = call_bus(peer_.bus.get(), "GetNameOwner", g_variant_new("(s)", AVAHI_NAME), "(s)");
        ASSERT_NE(avahi, nullptr);
        const char *avahi_owner = nullptr;
        g_variant_get(avahi, "(&s)", &avahi_owner);
        peer_.avahi_owner = avahi_owner;
        ASSERT_TRUE(start_daemon_owning_name(&daemon_, MDNS_DISCOVERYD_PATH, daemon_in_device(*rig_), client_.get(),
                                             START_LIMIT_MS));
        const pid_t pid = daemon_->pid();
        // The daemon's own connections, its front end's (which owns the name) and its access check's, are on the bus
        // once it owns its name; the library's come with the discovery.
        const std::vector<std::string> own = connections_of(peer_.bus.get(), pid);
        g_autoptr(GVariant) owner =
            call_bus(peer_.bus.get(), "GetNameOwner", g_variant_new("(s)", DISCOVERY_BUS_NAME), "(s)");
        ASSERT_NE(owner, nullptr);
        const char *front_end = nullptr;
        g_variant_get(owner, "(&s)", &front_end);
        ASSERT_NE(std::find(own.begin(), own.end(), front_end), own.end());
        const bool slow = attack != nullptr && attack->largest_bytes > SANITIZED_SLOW_MESSAGE_BYTES &&
                          !sanitizer_environment("").empty();
        DiscoverInFlight call(client_.get(), SERVICE_TYPES, slow ? SANITIZED_LARGE_MESSAGE_WINDOW_SEC : WINDOW_SEC,
                              CALL_LIMIT_MS);
        std::vector<std::string> connections;
        spin_until(
            [&] {
                connections = connections_of(peer_.bus.get(), pid, own);
                return !connections.empty() || call.answered();
            },
            START_LIMIT_MS);
        ASSERT_FALSE(connections.empty()) << "no connection of the library on the bus during the discovery\n"
                                          << daemon_->output();
        run->connections = connections.size();
        const auto send_round = [&] {
            for (const std::string &connection : connections)
                attack->send(peer_, connection);
            g_autoptr(GError) error = nullptr;
            EXPECT_TRUE(g_dbus_connection_flush_sync(peer_.bus.get(), nullptr, &error)) << error->message;
        };
        gint64 next_round = g_get_monotonic_time() + IMITATION_ROUND_US;
        if (attack != nullptr)
            send_round();
        spin_until(
            [&] {
                run->peak_rss = std::max(run->peak_rss, peak_rss_bytes(pid));
                if (attack != nullptr && attack->repeated && !call.answered() && g_get_monotonic_time() >= next_round) {
                    connections = connections_of(peer_.bus.get(), pid, own);
                    send_round();
                    next_round = g_get_monotonic_time() + IMITATION_ROUND_US;
                }
                return call.answered() && peer_.all_answered();
            },
            CALL_LIMIT_MS);
        run->peak_rss = std::max(run->peak_rss, peak_rss_bytes(pid));
        ASSERT_TRUE(call.answered()) << "no answer\n" << daemon_->output();
        run->result = call.result();
    }

    // Declared so that the daemon goes first and the rig last.
    std::unique_ptr<NetnsRig> rig_;
    BusConnection client_;
    Peer peer_;
    std::unique_ptr<DaemonProcess> daemon_;
    DiscoveryRun quiet_;
};

TEST_P(BusPeerAttack, LeavesTheDiscoveryAsAQuietOne)
{
    const Attack &attack = GetParam();
    RecordProperty("sends", attack.sends);
    DiscoveryRun attacked;
    ASSERT_NO_FATAL_FAILURE(discover_under(&attack, &attacked));
    RecordProperty("library_connections", std::to_string(attacked.connections));
    RecordProperty("quiet_peak_rss_kb", std::to_string(quiet_.peak_rss / 1024));
    RecordProperty("peak_rss_kb", std::to_string(attacked.peak_rss / 1024));

    const CallResult &result = attacked.result;
    EXPECT_EQ(result.error_name, "") << result.message << "\n" << daemon_->output();
    EXPECT_EQ(rendered(result.hosts), rendered(quiet_.result.hosts));
    for (const ReplyHost &host : result.hosts)
        EXPECT_FALSE(carries_made_up(host)) << render(host);
    // A sanitized daemon keeps what it frees in quarantine, so its peak follows every byte it was sent, not what it
    // held at once.
    if (sanitizer_environment("").empty()) {
        EXPECT_LE(attacked.peak_rss, quiet_.peak_rss + attack.largest_bytes + RSS_SLACK_BYTES)
            << "quiet run's peak " << quiet_.peak_rss / 1024 << " kB";
    }

    if (attack.expected != Outcome::AnsweredByTheConnection)
        return;
    ASSERT_FALSE(peer_.answers.empty());
    for (const auto &answer : peer_.answers) {
        SCOPED_TRACE(answer->member + " to " + answer->destination);
        ASSERT_TRUE(answer->done);
        EXPECT_EQ(answer->sender, answer->destination) << answer->error;
        if (answer->must_return) {
            EXPECT_TRUE(answer->returned) << answer->error;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Attacks, BusPeerAttack, ::testing::ValuesIn(ATTACKS),
                         [](const ::testing::TestParamInfo<Attack> &info) { return std::string(info.param.name); });

} // namespace
