// The daemon binary on a private system bus: how it starts, how each way of stopping ends it, what it publishes,
// and the answers its method gives before any discovery runs. No mDNS responder is reachable from the private bus,
// so a call that passes every check ends in the engine's failure at once.
#include "daemon_process.h"
#include "discovery_names.h"
#include "discovery_reply.h"
#include "main_context.h"
#include "private_bus.h"

#include <cerrno>
#include <csignal>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gio/gunixsocketaddress.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef MDNS_DISCOVERYD_PATH
#error "MDNS_DISCOVERYD_PATH must name the daemon binary"
#endif
#ifndef DISCOVER_CLIENT_PATH
#error "DISCOVER_CLIENT_PATH must name the discover_client helper"
#endif

namespace
{
constexpr guint START_LIMIT_MS = 8000;
constexpr guint EXIT_LIMIT_MS = 10000;
constexpr guint CALL_LIMIT_MS = 20000;

constexpr const char *LINE_STARTING = "info: Starting";
constexpr const char *LINE_IDLE = "info: Idle shutdown, exiting..";
constexpr const char *LINE_SIGNAL = "info: Received sigterm, exiting..";
constexpr const char *STOPPING = "STOPPING=1";

// RequestName's flag and the replies of RequestName and ReleaseName.
constexpr guint32 DO_NOT_QUEUE = 4, PRIMARY_OWNER = 1, RELEASED = 1;

constexpr const char *TIMEOUT_RANGE = "Invalid timeout, valid range is: 1-15";
constexpr const char *DISCOVERY_FAILED = "Device discovery operation failed";

using Connection = BusConnection;

struct CallResult {
    std::string error_name; // empty for a reply
    std::string message;
};

CallResult call_method(GDBusConnection *client, const char *method, GVariant *parameters)
{
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply =
        g_dbus_connection_call_sync(client, DISCOVERY_BUS_NAME, DISCOVERY_OBJECT_PATH, DISCOVERY_INTERFACE, method,
                                    parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, CALL_LIMIT_MS, nullptr, &error);
    if (reply != nullptr)
        return {};
    g_autofree char *name = g_dbus_error_get_remote_error(error);
    g_dbus_error_strip_remote_error(error);
    return {name != nullptr ? name : "(local)", error->message};
}

// A method of the bus itself with one string argument, e.g. GetNameOwner; its one result, or nullptr.
GLibPtr<GVariant, g_variant_unref> call_bus_method(GDBusConnection *client, const char *method, const char *argument,
                                                   const char *result_type)
{
    g_autoptr(GError) error = nullptr;
    GVariant *reply =
        g_dbus_connection_call_sync(client, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    method, g_variant_new("(s)", argument), G_VARIANT_TYPE(result_type),
                                    G_DBUS_CALL_FLAGS_NONE, CALL_LIMIT_MS, nullptr, &error);
    if (reply == nullptr)
        ADD_FAILURE() << method << "(" << argument << "): " << error->message;
    return GLibPtr<GVariant, g_variant_unref>(reply);
}

// RequestName or ReleaseName on the bus for DISCOVERY_BUS_NAME; the bus's reply code, 0 when the call failed.
guint32 call_name_method(GDBusConnection *client, const char *method, GVariant *parameters)
{
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        client, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method, parameters,
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, CALL_LIMIT_MS, nullptr, &error);
    if (reply == nullptr) {
        ADD_FAILURE() << method << ": " << error->message;
        return 0;
    }
    guint32 result = 0;
    g_variant_get(reply, "(u)", &result);
    return result;
}

// Stands between the daemon and its bus. The first connection, the access-control library's, made before the
// daemon's own, is passed through to the bus; every later one is accepted and never answered, so the daemon's own
// connection stays incomplete for as long as the test wants. Its sources run on the default main context.
class StallingRelay
{
  public:
    StallingRelay(const std::string &socket_path, const std::string &bus_socket_path)
        : socket_path_(socket_path), bus_socket_path_(bus_socket_path)
    {
    }
    ~StallingRelay()
    {
        g_cancellable_cancel(cancellable_.get()); // a splice still running ends, and calls nothing
        if (service_) {
            g_socket_service_stop(service_.get());
            g_socket_listener_close(G_SOCKET_LISTENER(service_.get()));
        }
        unlink(socket_path_.c_str());
    }
    StallingRelay(const StallingRelay &) = delete;
    StallingRelay &operator=(const StallingRelay &) = delete;

    bool start(GError **error)
    {
        service_.reset(g_socket_service_new());
        g_autoptr(GSocketAddress) address = g_unix_socket_address_new(socket_path_.c_str());
        if (!g_socket_listener_add_address(G_SOCKET_LISTENER(service_.get()), address, G_SOCKET_TYPE_STREAM,
                                           G_SOCKET_PROTOCOL_DEFAULT, nullptr, nullptr, error))
            return false;
        g_signal_connect(service_.get(), "incoming", G_CALLBACK(on_incoming), this);
        g_socket_service_start(service_.get());
        return true;
    }
    std::string address() const { return "unix:path=" + socket_path_; }
    // Connections accepted and left unanswered.
    size_t held() const { return held_.size(); }

  private:
    static gboolean on_incoming(GSocketService *, GSocketConnection *connection, GObject *, gpointer data) noexcept
    {
        auto *relay = static_cast<StallingRelay *>(data);
        if (relay->passed_) {
            relay->held_.emplace_back(G_SOCKET_CONNECTION(g_object_ref(connection)));
            return TRUE;
        }
        relay->passed_ = true;
        g_autoptr(GSocketClient) client = g_socket_client_new();
        g_autoptr(GSocketAddress) bus = g_unix_socket_address_new(relay->bus_socket_path_.c_str());
        g_autoptr(GError) error = nullptr;
        g_autoptr(GSocketConnection) upstream =
            g_socket_client_connect(client, G_SOCKET_CONNECTABLE(bus), nullptr, &error);
        if (upstream == nullptr) {
            ADD_FAILURE() << "relay: " << error->message;
            return FALSE;
        }
        g_io_stream_splice_async(G_IO_STREAM(connection), G_IO_STREAM(upstream), G_IO_STREAM_SPLICE_NONE,
                                 G_PRIORITY_DEFAULT, relay->cancellable_.get(), nullptr, nullptr);
        return TRUE;
    }

    std::string socket_path_, bus_socket_path_;
    GLibPtr<GSocketService, g_object_unref> service_;
    GLibPtr<GCancellable, g_object_unref> cancellable_{g_cancellable_new()};
    std::vector<GLibPtr<GSocketConnection, g_object_unref>> held_;
    bool passed_ = false;
};

// Runs `argv` to its end within `limit_ms`, returning its standard output; empty when it failed or overran.
std::string run_for_output(const std::vector<const char *> &argv, guint limit_ms)
{
    std::vector<const char *> terminated(argv);
    terminated.push_back(nullptr);
    g_autoptr(GError) error = nullptr;
    g_autoptr(GSubprocess) child = g_subprocess_newv(terminated.data(), G_SUBPROCESS_FLAGS_STDOUT_PIPE, &error);
    if (child == nullptr) {
        ADD_FAILURE() << error->message;
        return {};
    }
    struct Outcome {
        bool done = false;
        std::string output;
    } outcome;
    g_subprocess_communicate_utf8_async(
        child, nullptr, nullptr,
        [](GObject *source, GAsyncResult *result, gpointer data) {
            auto *o = static_cast<Outcome *>(data);
            g_autofree char *out = nullptr;
            if (g_subprocess_communicate_utf8_finish(G_SUBPROCESS(source), result, &out, nullptr, nullptr) && out)
                o->output = out;
            o->done = true;
        },
        &outcome);
    if (!spin_until([&] { return outcome.done; }, limit_ms)) {
        g_subprocess_force_exit(child);
        spin_until([&] { return outcome.done; }, EXIT_LIMIT_MS); // `outcome` must outlive the callback
        ADD_FAILURE() << argv[0] << " did not end within " << limit_ms << " ms";
        return {};
    }
    return outcome.output;
}

// Stopped in the kernel's sense (state T), so that signals sent now stay pending together.
bool process_is_stopped(pid_t pid)
{
    g_autofree char *stat = nullptr;
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    if (!g_file_get_contents(path.c_str(), &stat, nullptr, nullptr))
        return false;
    const char *after_name = strrchr(stat, ')');
    return after_name != nullptr && after_name[1] == ' ' && after_name[2] == 'T';
}

class DaemonOnPrivateBus : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        if (skip_root_tests())
            GTEST_SKIP() << "the daemon may own its bus name only as root";
    }

    // Starts the bus and a client on it.
    void start_client()
    {
        ASSERT_TRUE(bus.start()) << bus.failure();
        g_autoptr(GError) error = nullptr;
        client.reset(bus.connect(&error));
        ASSERT_NE(client, nullptr) << error->message;
    }

    // Starts the bus and a client on it, then the daemon, and waits until it owns its name.
    void start_published()
    {
        ASSERT_NO_FATAL_FAILURE(start_client());
        ASSERT_TRUE(daemon.start(daemon_on_bus(bus.address()))) << daemon.failure();
        ASSERT_TRUE(daemon.wait_for_name(client.get(), true, START_LIMIT_MS)) << daemon.output();
    }

    // Starts the bus with a client that holds the daemon's name, refusing to queue for it.
    void start_name_holder()
    {
        ASSERT_NO_FATAL_FAILURE(start_client());
        ASSERT_EQ(
            call_name_method(client.get(), "RequestName", g_variant_new("(su)", DISCOVERY_BUS_NAME, DO_NOT_QUEUE)),
            PRIMARY_OWNER);
    }

    // Destroyed in reverse: the client, then the daemon, then the bus.
    PrivateBus bus;
    DaemonProcess daemon{MDNS_DISCOVERYD_PATH};
    Connection client;
};

TEST_F(DaemonOnPrivateBus, ExitsAtTheFirstIdleCheckWhenNoCallWaits)
{
    start_published();
    ASSERT_TRUE(daemon.wait_for_exit(EXIT_LIMIT_MS)) << daemon.output();
    EXPECT_EQ(daemon.exit_status(), 0) << daemon.output();
    EXPECT_EQ(daemon.line_index(LINE_STARTING), 0) << daemon.output();
    EXPECT_EQ(daemon.count_lines(LINE_IDLE), 1u) << daemon.output();
    EXPECT_EQ(daemon.count_notifications(STOPPING), 1u);
    EXPECT_EQ(daemon.notifications().size(), 1u) << "STOPPING=1 is the only notification";
    EXPECT_TRUE(daemon.wait_for_name(client.get(), false, START_LIMIT_MS));

    const gint64 lived_us = daemon.exited_at() - daemon.started_at();
    EXPECT_GE(lived_us, 1 * G_USEC_PER_SEC);
    EXPECT_LE(lived_us, 8 * G_USEC_PER_SEC);
}

TEST(DaemonStopSignals, EachSignalStopsItWithStatusZero)
{
    if (skip_root_tests())
        GTEST_SKIP() << "the daemon may own its bus name only as root";
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(signal));
        PrivateBus bus;
        ASSERT_TRUE(bus.start()) << bus.failure();
        g_autoptr(GError) error = nullptr;
        Connection client(bus.connect(&error));
        ASSERT_NE(client, nullptr) << error->message;
        DaemonProcess daemon(MDNS_DISCOVERYD_PATH);
        ASSERT_TRUE(daemon.start(daemon_on_bus(bus.address()))) << daemon.failure();
        ASSERT_TRUE(daemon.wait_for_name(client.get(), true, START_LIMIT_MS)) << daemon.output();

        ASSERT_TRUE(daemon.send_signal(signal));
        ASSERT_TRUE(daemon.wait_for_exit(EXIT_LIMIT_MS)) << daemon.output();
        EXPECT_EQ(daemon.exit_status(), 0) << daemon.output();
        EXPECT_EQ(daemon.count_lines(LINE_SIGNAL), 1u) << daemon.output();
        EXPECT_EQ(daemon.count_notifications(STOPPING), 1u);
        EXPECT_TRUE(daemon.wait_for_name(client.get(), false, START_LIMIT_MS));
    }
}

TEST_F(DaemonOnPrivateBus, BothSignalsAtOnceLogTwiceAndStopOnce)
{
    start_published();
    // Held stopped, the daemon takes both signals in the same wake-up once it continues.
    ASSERT_TRUE(daemon.send_signal(SIGSTOP));
    ASSERT_TRUE(spin_until([&] { return process_is_stopped(daemon.pid()); }, START_LIMIT_MS));
    ASSERT_TRUE(daemon.send_signal(SIGTERM));
    ASSERT_TRUE(daemon.send_signal(SIGINT));
    ASSERT_TRUE(daemon.send_signal(SIGCONT));

    ASSERT_TRUE(daemon.wait_for_exit(EXIT_LIMIT_MS)) << daemon.output();
    EXPECT_EQ(daemon.exit_status(), 0) << daemon.output();
    EXPECT_EQ(daemon.count_lines(LINE_SIGNAL), 2u) << daemon.output();
    EXPECT_EQ(daemon.count_notifications(STOPPING), 1u);
    EXPECT_TRUE(daemon.wait_for_name(client.get(), false, START_LIMIT_MS));
}

TEST_F(DaemonOnPrivateBus, IntrospectionShowsTheDiscoverMethod)
{
    start_published();
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        client.get(), DISCOVERY_BUS_NAME, DISCOVERY_OBJECT_PATH, "org.freedesktop.DBus.Introspectable", "Introspect",
        nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, CALL_LIMIT_MS, nullptr, &error);
    ASSERT_NE(reply, nullptr) << error->message;
    const char *xml = nullptr;
    g_variant_get(reply, "(&s)", &xml);
    g_autoptr(GDBusNodeInfo) node = g_dbus_node_info_new_for_xml(xml, &error);
    ASSERT_NE(node, nullptr) << error->message;

    GDBusInterfaceInfo *interface = g_dbus_node_info_lookup_interface(node, DISCOVERY_INTERFACE);
    ASSERT_NE(interface, nullptr) << xml;
    GDBusMethodInfo *method = g_dbus_interface_info_lookup_method(interface, "Discover");
    ASSERT_NE(method, nullptr) << xml;
    struct Arg {
        const char *name, *signature;
    };
    const std::vector<Arg> in = {{"services", "as"}, {"timeout", "u"}}, out = {{"devices", "a(a{sv})"}};
    for (const auto &[args, expected] : {std::pair{method->in_args, in}, std::pair{method->out_args, out}}) {
        size_t count = 0;
        for (; args != nullptr && args[count] != nullptr; count++) {
            ASSERT_LT(count, expected.size()) << xml;
            EXPECT_STREQ(args[count]->name, expected[count].name);
            EXPECT_STREQ(args[count]->signature, expected[count].signature);
        }
        EXPECT_EQ(count, expected.size()) << xml;
    }
    EXPECT_EQ(interface->methods[1], nullptr) << "Discover is the one method";
}

TEST_F(DaemonOnPrivateBus, NameHeldByAnotherConnectionIsReportedLostAndIdleExitFollows)
{
    ASSERT_NO_FATAL_FAILURE(start_name_holder());

    ASSERT_TRUE(daemon.start(daemon_on_bus(bus.address()))) << daemon.failure();
    EXPECT_TRUE(daemon.wait_for_line(LINE_NAME_LOST, START_LIMIT_MS)) << daemon.output();
    ASSERT_TRUE(daemon.wait_for_exit(EXIT_LIMIT_MS)) << daemon.output();
    EXPECT_EQ(daemon.exit_status(), 1) << "it never served: its supervisor must see a failure\n" << daemon.output();
    EXPECT_EQ(daemon.count_lines(LINE_IDLE), 1u) << daemon.output();
    EXPECT_EQ(daemon.count_notifications(STOPPING), 1u);
}

// The daemon waits in the bus's queue behind the name's holder, which then lets it go: the daemon owns the name
// after all, and served, so its stop is a success.
TEST_F(DaemonOnPrivateBus, NameRegainedFromTheQueueEndsWithStatusZero)
{
    ASSERT_NO_FATAL_FAILURE(start_name_holder());

    ASSERT_TRUE(daemon.start(daemon_on_bus(bus.address()))) << daemon.failure();
    ASSERT_TRUE(daemon.wait_for_line(LINE_NAME_LOST, START_LIMIT_MS)) << daemon.output();
    ASSERT_EQ(call_name_method(client.get(), "ReleaseName", g_variant_new("(s)", DISCOVERY_BUS_NAME)), RELEASED);
    ASSERT_TRUE(daemon.wait_for_name(client.get(), true, START_LIMIT_MS)) << "the daemon did not take the name over\n"
                                                                          << daemon.output();
    ASSERT_TRUE(daemon.wait_for_exit(EXIT_LIMIT_MS)) << daemon.output();
    EXPECT_EQ(daemon.exit_status(), 0) << daemon.output();
    EXPECT_EQ(daemon.count_lines(LINE_IDLE), 1u) << daemon.output();
    EXPECT_EQ(daemon.count_lines(LINE_NAME_LOST), 1u) << daemon.output();
}

// A signal while the daemon's own connection is still being made: it stops as asked, having lost nothing.
TEST_F(DaemonOnPrivateBus, SignalBeforeTheConnectionCompletedStopsItWithStatusZero)
{
    ASSERT_TRUE(bus.start()) << bus.failure();
    StallingRelay relay(daemon.dir() + "/relay.socket", bus.dir() + "/bus.socket");
    g_autoptr(GError) error = nullptr;
    ASSERT_TRUE(relay.start(&error)) << error->message;
    ASSERT_TRUE(daemon.start(daemon_on_bus(relay.address()))) << daemon.failure();
    ASSERT_TRUE(spin_until([&] { return relay.held() == 1 || daemon.exited(); }, START_LIMIT_MS));
    ASSERT_EQ(relay.held(), 1u) << "the daemon never began its own connection\n" << daemon.output();

    ASSERT_TRUE(daemon.send_signal(SIGTERM));
    ASSERT_TRUE(daemon.wait_for_exit(EXIT_LIMIT_MS)) << daemon.output();
    EXPECT_EQ(daemon.exit_status(), 0) << daemon.output();
    EXPECT_EQ(daemon.count_lines(LINE_SIGNAL), 1u) << daemon.output();
    EXPECT_EQ(daemon.count_notifications(STOPPING), 1u);
    for (const std::string &line : daemon.lines())
        EXPECT_FALSE(line.starts_with("error:")) << daemon.output();
}

TEST_F(DaemonOnPrivateBus, NoBusAtTheAddressFailsStartUpWithStatusOne)
{
    ASSERT_TRUE(daemon.start(daemon_on_bus("unix:path=" + daemon.dir() + "/no-bus.socket"))) << daemon.failure();
    ASSERT_TRUE(daemon.wait_for_exit(EXIT_LIMIT_MS)) << daemon.output();
    EXPECT_EQ(daemon.exit_status(), 1) << daemon.output();
    const auto &lines = daemon.lines();
    ASSERT_EQ(lines.size(), 3u) << daemon.output();
    EXPECT_EQ(lines[0], LINE_STARTING);
    EXPECT_TRUE(lines[1].starts_with("error: Could not initialize ZELT library: ")) << lines[1];
    EXPECT_GT(lines[1].size(), strlen("error: Could not initialize ZELT library: ")) << "the cause is given";
    EXPECT_EQ(lines[2], "error: Error setting up D-Bus interface");
    EXPECT_TRUE(daemon.notifications().empty()) << "no stop sequence runs after a failed start";
}

TEST_F(DaemonOnPrivateBus, ConnectionRefusedAfterStartUpIsLoggedAndIdleExitFollows)
{
    // One connection per user: the access-control library's own connection takes it, so the daemon's is refused.
    // The test itself runs as the same user and must stay off this bus.
    ASSERT_TRUE(bus.start("bus-one-connection-per-user.conf")) << bus.failure();
    ASSERT_TRUE(daemon.start(daemon_on_bus(bus.address()))) << daemon.failure();
    EXPECT_TRUE(
        daemon.wait_for_line_starting("error: Could not get connection to the D-Bus system bus: ", START_LIMIT_MS))
        << daemon.output();
    ASSERT_TRUE(daemon.wait_for_exit(EXIT_LIMIT_MS)) << daemon.output();
    EXPECT_EQ(daemon.exit_status(), 1) << "it never served: its supervisor must see a failure\n" << daemon.output();
    EXPECT_EQ(daemon.count_lines(LINE_IDLE), 1u) << daemon.output();
    EXPECT_EQ(daemon.count_notifications(STOPPING), 1u);
}

TEST_F(DaemonOnPrivateBus, UnprivilegedCallerIsRefusedAndRootPasses)
{
    start_published();
    const std::string output = run_for_output({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--",
                                               DISCOVER_CLIENT_PATH, bus.address().c_str(), "5", "_ipp._tcp"},
                                              CALL_LIMIT_MS);
    const std::string prefix = std::string("error ") + ERROR_ACCESS_DENIED + ": Sender :";
    const std::string suffix = " (uid 65534) is not allowed to perform com.vorn.mdnsdiscovery.Discover\n";
    EXPECT_TRUE(output.starts_with(prefix)) << output;
    EXPECT_TRUE(output.ends_with(suffix)) << output;

    // Root gets past the access check, to the engine, which finds no responder.
    const CallResult root = call_method(client.get(), "Discover", g_variant_new_parsed("(['_ipp._tcp'], uint32 5)"));
    EXPECT_EQ(root.error_name, ERROR_FAILED) << root.message;
    EXPECT_EQ(root.message, DISCOVERY_FAILED);
}

TEST_F(DaemonOnPrivateBus, MethodCallsWithBadArgumentsAreRefused)
{
    struct CallCase {
        const char *method;
        const char *parameters; // GVariant text
        const char *error_name;
        const char *message; // nullptr: any text; text in parentheses: must occur in the message
    };
    const CallCase cases[] = {
        {"Discover", "(['_ipp._tcp'], uint32 0)", ERROR_INVALID_ARGS, TIMEOUT_RANGE},
        {"Discover", "(['_ipp._tcp'], uint32 16)", ERROR_INVALID_ARGS, TIMEOUT_RANGE},
        {"Discover", "(['_ipp._tcp'], uint32 4294967295)", ERROR_INVALID_ARGS, TIMEOUT_RANGE},
        // The accepted bounds reach the engine, which fails at once without a responder.
        {"Discover", "(['_ipp._tcp'], uint32 1)", ERROR_FAILED, DISCOVERY_FAILED},
        {"Discover", "(['_ipp._tcp'], uint32 15)", ERROR_FAILED, DISCOVERY_FAILED},
        {"Discover", "(@as [], uint32 5)", ERROR_INVALID_ARGS, "No services specified"},
        {"Discover", "(@as [], uint32 0)", ERROR_INVALID_ARGS, TIMEOUT_RANGE}, // the timeout is checked first
        // Answered by GDBus from the interface description; the handler never sees them.
        {"Discover", "('_ipp._tcp', uint32 5)", ERROR_INVALID_ARGS, "(asu)"},
        {"Discover", "(['_ipp._tcp'],)", ERROR_INVALID_ARGS, "(asu)"},
        {"Frobnicate", "(['_ipp._tcp'], uint32 5)", ERROR_UNKNOWN_METHOD, nullptr},
    };
    start_published();
    for (const CallCase &c : cases) {
        SCOPED_TRACE(std::string(c.method) + c.parameters);
        const CallResult result = call_method(client.get(), c.method, g_variant_new_parsed(c.parameters));
        EXPECT_EQ(result.error_name, c.error_name) << result.message;
        if (c.message == nullptr)
            continue;
        if (c.message[0] == '(')
            EXPECT_NE(result.message.find(c.message), std::string::npos) << result.message;
        else
            EXPECT_EQ(result.message, c.message);
    }
    // None of these left a discovery running: the daemon still stops at its idle check.
    ASSERT_TRUE(daemon.wait_for_exit(EXIT_LIMIT_MS)) << daemon.output();
    EXPECT_EQ(daemon.exit_status(), 0) << daemon.output();
}
// The daemon under gdb, held where its name's ownership has ended and nothing of the teardown has run: a Discover
// sent to its unique name then is sure to reach it before it closes its connection, whatever the timing. The idle
// stop serves it (the engine finds no responder); a signal's stop refuses it, since it would not wait for its reply.
// Either way the handler answers it: never GDBus for an object gone (UnknownMethod), never the bus for a daemon
// gone (NoReply).
TEST(DaemonHeldWhileItsNameGoes, CallsThatReachItAreAnsweredByTheHandler)
{
    if (skip_root_tests())
        GTEST_SKIP() << "the daemon may own its bus name only as root";
    g_autofree char *gdb = g_find_program_in_path("gdb");
    if (gdb == nullptr && g_strcmp0(g_getenv("CI"), "true") != 0)
        GTEST_SKIP() << "gdb is not installed";
    ASSERT_NE(gdb, nullptr) << "gdb is one of the test packages";
    constexpr guint GDB_LIMIT_MS = 60000; // gdb reads the sanitized binary's symbols before it starts it
    constexpr const char *LINE_HELD = "held where the ownership ends";
    struct StopCase {
        const char *name;
        bool by_signal;
        const char *message;
    };
    const StopCase cases[] = {
        {"idle stop", false, DISCOVERY_FAILED},
        {"signal", true, "The daemon is stopping"},
    };
    for (const StopCase &c : cases) {
        SCOPED_TRACE(c.name);
        PrivateBus bus;
        ASSERT_TRUE(bus.start()) << bus.failure();
        g_autoptr(GError) error = nullptr;
        Connection client(bus.connect(&error));
        ASSERT_NE(client, nullptr) << error->message;
        DaemonProcess daemon(MDNS_DISCOVERYD_PATH);

        const std::string go = daemon.dir() + "/go", script = daemon.dir() + "/held.gdb";
        ASSERT_EQ(mkfifo(go.c_str(), 0600), 0) << g_strerror(errno);
        std::ofstream commands(script);
        commands << "set pagination off\nset confirm off\n"
                 << "handle SIGTERM nostop noprint pass\nhandle SIGINT nostop noprint pass\n"
                 << "break *'(anonymous namespace)::on_name_owner_released'\ncommands\nsilent\necho " << LINE_HELD
                 << "\\n\n"
                 << "shell read line < " << go << "\ncontinue\nend\n";
        // Before a signal, every idle check finds work to wait for, so that the signal's stop is the one that runs.
        if (c.by_signal)
            commands << "break *'(anonymous namespace)::idle_shutdown_cb'\ncommands\nsilent\nreturn 1\ncontinue\nend\n";
        commands << "run\n";
        commands.close();
        ASSERT_TRUE(commands) << script;

        DaemonOptions options = daemon_on_bus(bus.address());
        options.command_prefix = {gdb, "-q", "-nx", "-batch", "-x", script, "--args"};
        // LeakSanitizer cannot work under a tracer; the other sanitizers do.
        if (const char *asan = g_getenv("ASAN_OPTIONS"))
            options.environment.emplace_back("ASAN_OPTIONS", std::string(asan) + ":detect_leaks=0");
        ASSERT_TRUE(daemon.start(options)) << daemon.failure();
        ASSERT_TRUE(daemon.wait_for_name(client.get(), true, GDB_LIMIT_MS)) << daemon.output();
        const auto owner = call_bus_method(client.get(), "GetNameOwner", DISCOVERY_BUS_NAME, "(s)");
        ASSERT_NE(owner, nullptr);
        const char *unique_name = nullptr;
        g_variant_get(owner.get(), "(&s)", &unique_name);
        if (c.by_signal) {
            const auto pid = call_bus_method(client.get(), "GetConnectionUnixProcessID", unique_name, "(u)");
            ASSERT_NE(pid, nullptr);
            guint32 daemon_pid = 0;
            g_variant_get(pid.get(), "(u)", &daemon_pid);
            ASSERT_EQ(kill(pid_t(daemon_pid), SIGTERM), 0) << g_strerror(errno);
        }
        ASSERT_TRUE(daemon.wait_for_line(LINE_HELD, GDB_LIMIT_MS)) << daemon.output();
        EXPECT_TRUE(wait_for_name_owner(client.get(), DISCOVERY_BUS_NAME, false, START_LIMIT_MS));

        DiscoverInFlight answer(client.get(), {"_ipp._tcp"}, 5, CALL_LIMIT_MS, unique_name);
        // The bus handles one connection's messages in order: once it has answered this, it has routed the call
        // to the daemon, ahead of anything the daemon sends it after it goes on.
        EXPECT_NE(call_bus_method(client.get(), "GetNameOwner", unique_name, "(s)"), nullptr);

        int fd = -1; // opens once gdb waits on the other end
        ASSERT_TRUE(
            spin_until([&] { return (fd = open(go.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; }, GDB_LIMIT_MS));
        EXPECT_EQ(write(fd, "go\n", 3), 3);
        close(fd);

        ASSERT_TRUE(spin_until([&] { return answer.answered(); }, CALL_LIMIT_MS)) << daemon.output();
        EXPECT_EQ(answer.result().error_name, ERROR_FAILED) << answer.result().message;
        EXPECT_EQ(answer.result().message, c.message);
        ASSERT_TRUE(daemon.wait_for_exit(GDB_LIMIT_MS)) << daemon.output();
        EXPECT_EQ(daemon.count_lines(c.by_signal ? LINE_SIGNAL : LINE_IDLE), 1u) << daemon.output();
        bool exited_normally = false;
        for (const std::string &line : daemon.lines())
            exited_normally =
                exited_normally || (line.starts_with("[Inferior 1 (process ") && line.ends_with(") exited normally]"));
        EXPECT_TRUE(exited_normally) << "the daemon exits with status 0\n" << daemon.output();
    }
}
} // namespace
