// The daemon when what it depends on fails under it, inside the device of a namespace rig against real
// avahi-daemons: the device's bus killed during a discovery, the device's avahi-daemon frozen during one, and a
// descriptor limit far below what a network of a few hundred instances needs. Every deadline here bounds liveness
// on a loaded machine; none measures speed.
#include "daemon_in_device.h"
#include "daemon_process.h"
#include "discovery_interface.h"
#include "discovery_names.h"
#include "glib_ptr.h"
#include "main_context.h"
#include "netns_rig.h"
#include "other_users.h"
#include "private_bus.h"

#include <algorithm>
#include <csignal>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef MDNS_DISCOVERYD_PATH
#error "MDNS_DISCOVERYD_PATH must name the daemon binary"
#endif

namespace
{
constexpr guint START_LIMIT_MS = 8000;
// The daemon stops at its idle check, every 2 s once no call waits: this leaves it several checks.
constexpr guint EXIT_LIMIT_MS = 10000;
// The engine's grace for resolves and address queries still running when the browse window closes.
constexpr guint RESOLVE_GRACE_SEC = 10;
// Beyond window and grace before a call counts as unanswered.
constexpr guint REPLY_SLACK_SEC = 15;
constexpr guint WINDOW_SEC = 3;
// A call that needs nothing from avahi-daemon is answered within this by a main loop that turns.
constexpr guint LOOP_ANSWER_LIMIT_MS = 8000;
// CPU time a daemon that only waits never uses in the few seconds these tests watch it wait, and that a loop which
// spins uses within about a second.
constexpr double SPIN_CPU_SEC = 1.0;

constexpr const char *LINE_DISCOVERED = "info: Discovered ";
constexpr const char *LINE_IDLE = "info: Idle shutdown, exiting..";

// The interface on which the daemon's library makes each of its browsers, resolvers and record browsers on
// avahi-daemon, and the call with which it resolves an instance.
constexpr const char *AVAHI_SERVER = "org.freedesktop.Avahi.Server";
constexpr const char *RESOLVE_CALL = "ResolveService";

// The daemon's last log lines, as a test records them.
constexpr size_t LAST_LINES = 5;

// One printer, and nothing of the type the concurrent call asks for.
constexpr const char *PRINTER_LAYOUT = R"(device faults-dev
peer printer
service _ipp._tcp 631 Office Printer
)";
constexpr const char *PRINTER_HOST = "printer.local.";

// A few hundred printers, each on a host of its own, over a few peers (one peer alone takes long to establish
// them); the device's avahi-daemon keeps every record of them.
constexpr unsigned FLEET_PEERS = 3;
constexpr unsigned FLEET_HOSTS_PER_PEER = 100;
// Far below one descriptor per resolve and address query in flight, and above what the daemon needs before its
// first discovery (standard streams, its bus connections, GLib's wakeups).
constexpr unsigned DESCRIPTOR_LIMIT = 64;

std::string fleet_layout()
{
    std::string layout = "device faults-fleet\navahi server cache-entries-max=16384\n";
    for (unsigned peer = 1; peer <= FLEET_PEERS; peer++) {
        const std::string k = std::to_string(peer);
        layout += "peer fleet" + k + "\n";
        layout += "generate " + std::to_string(FLEET_HOSTS_PER_PEER) + " _ipp._tcp 631 Printer " + k + "-%d\n";
        layout += "on-host prn" + k + "-%d 198.18." + std::to_string(15 + peer) + ".1\n";
    }
    return layout;
}

std::set<std::string> fleet_instances()
{
    std::set<std::string> names;
    for (unsigned peer = 1; peer <= FLEET_PEERS; peer++)
        for (unsigned host = 1; host <= FLEET_HOSTS_PER_PEER; host++)
            names.insert("Printer " + std::to_string(peer) + "-" + std::to_string(host));
    return names;
}

// Its addresses without the empty string that stands for none.
using Host = DiscoveryHost;

struct CallResult {
    bool answered = false; // the call ended, with a reply or an error
    std::vector<Host> hosts;
    std::string error_name; // empty for a reply; "(local error)" when it ended on this side
    std::string message;
    gint64 elapsed_us = 0; // from the call's sending to its end
};

bool names_a_missing_owner(const std::string &error_name)
{
    return error_name == ERROR_SERVICE_UNKNOWN || error_name == ERROR_NAME_HAS_NO_OWNER;
}

// A Discover call that runs while the test acts on the rig; the default main context takes its reply, so that the
// daemon's output is read meanwhile. A call still running when the object goes is cancelled, and its callback,
// which writes here, awaited.
class PendingDiscover
{
  public:
    PendingDiscover(GDBusConnection *client, const std::vector<std::string> &types, guint timeout)
        : cancellable_(g_cancellable_new()), sent_at_(g_get_monotonic_time())
    {
        GVariantBuilder builder;
        g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
        for (const std::string &type : types)
            g_variant_builder_add(&builder, "s", type.c_str());
        // Past window, grace and slack, so that a late answer is told apart from none.
        const gint limit_ms = gint(2 * (timeout + RESOLVE_GRACE_SEC + REPLY_SLACK_SEC) * 1000);
        g_dbus_connection_call(client, DISCOVERY_BUS_NAME, DISCOVERY_OBJECT_PATH, DISCOVERY_INTERFACE, "Discover",
                               g_variant_new("(asu)", &builder, timeout), G_VARIANT_TYPE("(a(a{sv}))"),
                               G_DBUS_CALL_FLAGS_NO_AUTO_START, limit_ms, cancellable_.get(), on_reply_cb, this);
    }
    ~PendingDiscover()
    {
        if (result_.answered)
            return;
        g_cancellable_cancel(cancellable_.get());
        spin_until([this] { return result_.answered; }, EXIT_LIMIT_MS);
    }
    PendingDiscover(const PendingDiscover &) = delete;
    PendingDiscover &operator=(const PendingDiscover &) = delete;

    // Waits for the answer; false when it has not come within `limit_ms`.
    bool wait(guint limit_ms)
    {
        return spin_until([this] { return result_.answered; }, limit_ms);
    }
    const CallResult &result() const { return result_; }

  private:
    static void on_reply_cb(GObject *source, GAsyncResult *res, gpointer self) noexcept
    {
        auto *call = static_cast<PendingDiscover *>(self);
        CallResult &result = call->result_;
        result.elapsed_us = g_get_monotonic_time() - call->sent_at_;
        g_autoptr(GError) error = nullptr;
        g_autoptr(GVariant) reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &error);
        if (reply != nullptr) {
            if (!discovery_reply_read(reply, &result.hosts, &error)) {
                result.error_name = "(malformed reply)";
                result.message = error->message;
            }
        } else {
            g_autofree char *remote = g_dbus_error_get_remote_error(error);
            result.error_name = remote != nullptr ? remote : "(local error)";
            g_dbus_error_strip_remote_error(error);
            result.message = error->message;
        }
        result.answered = true;
    }

    GLibPtr<GCancellable, g_object_unref> cancellable_;
    gint64 sent_at_;
    CallResult result_;
};

// Waits for the answer within `limit_ms`, by default the browse window, the grace and the slack; `answered` false
// when none came.
CallResult discover(GDBusConnection *client, const std::vector<std::string> &types, guint timeout, guint limit_ms = 0)
{
    PendingDiscover call(client, types, timeout);
    call.wait(limit_ms != 0 ? limit_ms : (timeout + RESOLVE_GRACE_SEC + REPLY_SLACK_SEC) * 1000);
    return call.result();
}

std::string describe(const CallResult &result)
{
    if (!result.answered)
        return "no answer";
    const std::string after = " after " + std::to_string(result.elapsed_us / 1000) + " ms";
    if (!result.error_name.empty())
        return result.error_name + ": " + result.message + after;
    const auto addressed =
        std::count_if(result.hosts.begin(), result.hosts.end(), [](const Host &host) { return !host.ipv4.empty(); });
    return std::to_string(result.hosts.size()) + " hosts (" + std::to_string(addressed) + " with an address)" + after;
}

// The fields of /proc/PID/stat after the command name (which may hold spaces and parentheses), the state first;
// empty once the process cannot be read (reaped).
std::vector<std::string> stat_fields(pid_t pid)
{
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    g_autofree char *stat = nullptr;
    if (!g_file_get_contents(path.c_str(), &stat, nullptr, nullptr))
        return {};
    const char *after_name = strrchr(stat, ')');
    if (after_name == nullptr || after_name[1] != ' ')
        return {};
    g_auto(GStrv) fields = g_strsplit(after_name + 2, " ", 0);
    return std::vector<std::string>(fields, fields + g_strv_length(fields));
}

// The process's state letter (R, S, T for stopped, Z, ...), or 0 once it cannot be read.
char process_state(pid_t pid)
{
    const std::vector<std::string> fields = stat_fields(pid);
    return fields.empty() || fields[0].empty() ? 0 : fields[0][0];
}

// The user and system CPU time the process has used so far, in seconds; negative once it cannot be read.
double cpu_seconds(pid_t pid)
{
    constexpr size_t UTIME = 14 - 3, STIME = 15 - 3; // proc(5) numbers the fields from 1; the state is field 3
    const std::vector<std::string> fields = stat_fields(pid);
    if (fields.size() <= STIME)
        return -1;
    const guint64 ticks =
        g_ascii_strtoull(fields[UTIME].c_str(), nullptr, 10) + g_ascii_strtoull(fields[STIME].c_str(), nullptr, 10);
    return double(ticks) / double(sysconf(_SC_CLK_TCK));
}

// The number of descriptors the process has open, or -1 when they cannot be listed.
int open_descriptors(pid_t pid)
{
    const std::string path = "/proc/" + std::to_string(pid) + "/fd";
    g_autoptr(GDir) dir = g_dir_open(path.c_str(), 0, nullptr);
    if (dir == nullptr)
        return -1;
    int count = 0;
    while (g_dir_read_name(dir) != nullptr)
        count++;
    return count;
}

// The daemon's threads open and close descriptors of their own for a moment after a reply (GLib's and GDBus's
// wakeups and cancellables): the count a discovery leaves is the one that holds for DESCRIPTORS_SETTLED_MS, or the
// last one seen before the process ended at its idle check.
constexpr guint DESCRIPTORS_SETTLED_MS = 500;

int settled_descriptors(pid_t pid)
{
    int count = open_descriptors(pid);
    gint64 since = g_get_monotonic_time();
    spin_until(
        [&] {
            // A process that has ended, or a zombie, has no descriptor: a live daemon always has its streams.
            const int now = open_descriptors(pid);
            if (now <= 0)
                return true;
            if (now != count) {
                count = now;
                since = g_get_monotonic_time();
            }
            return g_get_monotonic_time() - since >= gint64(DESCRIPTORS_SETTLED_MS) * 1000;
        },
        EXIT_LIMIT_MS);
    return count;
}

// A monitor on the device bus (BecomeMonitor, which the bus allows root) that sees the calls to avahi-daemon's
// server interface, with which the daemon's library makes every browser, resolver and record browser. It tells how
// far a discovery has got with avahi-daemon, which the daemon's own log does not, and it can signal a process the
// moment the first call of a kind passes, before avahi-daemon has had time to answer it: a wakeup of the test's
// main loop comes too late for that. GDBus would answer the calls the monitor sees as if they were made to it, and
// the bus drops a monitor that sends, so a filter on GDBus's worker thread takes every call first.
class AvahiCallMonitor
{
  public:
    AvahiCallMonitor() = default;
    ~AvahiCallMonitor()
    {
        if (connection_ != nullptr && filter_id_ != 0)
            g_dbus_connection_remove_filter(connection_.get(), filter_id_);
    }
    AvahiCallMonitor(const AvahiCallMonitor &) = delete;
    AvahiCallMonitor &operator=(const AvahiCallMonitor &) = delete;

    // Sends `signal` to `pid` when the first call of `member` passes the bus.
    void signal_at_call(const char *member, pid_t pid, int signal)
    {
        const std::lock_guard<std::mutex> lock(state_->mutex);
        state_->trigger = member;
        state_->pid = pid;
        state_->signal = signal;
    }

    bool start(const std::string &address, std::string *why)
    {
        g_autoptr(GError) error = nullptr;
        connection_.reset(connect_to_bus(address, &error));
        if (connection_ == nullptr) {
            *why = error->message;
            return false;
        }
        // The filter's state lives until GDBus says the filter is done with it, which may be after its removal.
        filter_id_ =
            g_dbus_connection_add_filter(connection_.get(), filter_cb, new std::shared_ptr<State>(state_),
                                         [](gpointer state) { delete static_cast<std::shared_ptr<State> *>(state); });
        const std::string rule = std::string("type='method_call',interface='") + AVAHI_SERVER + "'";
        const char *rules[] = {rule.c_str(), nullptr};
        g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
            connection_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Monitoring",
            "BecomeMonitor", g_variant_new("(^asu)", rules, 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, START_LIMIT_MS,
            nullptr, &error);
        if (reply == nullptr) {
            *why = std::string("BecomeMonitor: ") + error->message;
            return false;
        }
        return true;
    }

    // Waits until a call of `member` has passed the bus.
    bool wait_for_call(const char *member, guint limit_ms)
    {
        return spin_until(
            [&] {
                const std::lock_guard<std::mutex> lock(state_->mutex);
                return state_->members.contains(member);
            },
            limit_ms);
    }

    // Whether the signal of signal_at_call has been sent.
    bool signalled() const
    {
        const std::lock_guard<std::mutex> lock(state_->mutex);
        return state_->signalled;
    }

  private:
    struct State {
        mutable std::mutex mutex;
        std::set<std::string> members;
        std::string trigger;
        pid_t pid = 0;
        int signal = 0;
        bool signalled = false;
    };

    // Only the calls are taken: the reply to BecomeMonitor must still come through.
    static GDBusMessage *filter_cb(GDBusConnection *, GDBusMessage *message, gboolean incoming, gpointer data) noexcept
    {
        if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL)
            return message;
        if (g_strcmp0(g_dbus_message_get_interface(message), AVAHI_SERVER) == 0) {
            State &state = **static_cast<std::shared_ptr<State> *>(data);
            const std::lock_guard<std::mutex> lock(state.mutex);
            const char *member = g_dbus_message_get_member(message);
            state.members.insert(member);
            if (!state.signalled && state.pid != 0 && state.trigger == member) {
                kill(state.pid, state.signal);
                state.signalled = true;
            }
        }
        g_object_unref(message);
        return nullptr;
    }

    BusConnection connection_;
    guint filter_id_ = 0;
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Lets a process that may have been stopped with SIGSTOP go on (SIGCONT) when this goes, also when the test failed
// first, so that the rig's teardown and the daemon's cleanup find it running; harmless for one never stopped.
class ResumeOnExit
{
  public:
    explicit ResumeOnExit(pid_t pid) : pid_(pid) {}
    ~ResumeOnExit() { resume(); }
    ResumeOnExit(const ResumeOnExit &) = delete;
    ResumeOnExit &operator=(const ResumeOnExit &) = delete;

    bool resume() { return pid_ == 0 || kill(std::exchange(pid_, 0), SIGCONT) == 0; }

  private:
    pid_t pid_;
};

// What the daemon's log tells of one discovery's losses: the instances whose resolve could not start (named), the
// lines that tell of an instance lost without naming it, and the same for address queries.
struct LossLog {
    std::set<std::string> unstarted_resolves;
    size_t unnamed_instance_losses = 0;
    std::set<std::string> unstarted_address_queries;
    size_t unnamed_address_losses = 0;
};

// The text between `prefix` and the last `end` in `line`, when the line has both.
bool field_between(std::string_view line, std::string_view prefix, std::string_view end, std::string *out)
{
    if (!line.starts_with(prefix))
        return false;
    line.remove_prefix(prefix.size());
    const size_t stop = line.rfind(end);
    if (stop == std::string_view::npos)
        return false;
    out->assign(line.substr(0, stop));
    return true;
}

LossLog losses_in(const std::vector<std::string> &lines)
{
    // A request without a descriptor to watch, a resolve that ended in an error, a resolved instance the engine
    // could not place: each loses an instance without naming it.
    constexpr std::string_view INSTANCE_LOSSES[] = {
        "warning: DNSServiceRef's socket descriptor is erroneous.",
        "warning: Error during service resolve! err: ",
        "warning: Could not get interface name from index: ",
        "warning: Could not parse full name.",
    };
    LossLog log;
    for (const std::string &line : lines) {
        std::string name;
        if (field_between(line, "warning: Failed to resolve device: ", ". err: ", &name))
            log.unstarted_resolves.insert(name);
        else if (field_between(line, "warning: Failed to query about IP address for peer: ", " err: ", &name))
            log.unstarted_address_queries.insert(name);
        else if (line.starts_with("warning: Error during get address reply! err: "))
            log.unnamed_address_losses++;
        else if (std::any_of(std::begin(INSTANCE_LOSSES), std::end(INSTANCE_LOSSES),
                             [&](std::string_view loss) { return line.starts_with(loss); }))
            log.unnamed_instance_losses++;
    }
    // The descriptor line may belong to an address query as well.
    log.unnamed_address_losses += size_t(std::count(lines.begin(), lines.end(), std::string(INSTANCE_LOSSES[0])));
    return log;
}

// Each test brings up a rig of its own (killing the device's bus leaves a rig no later test could use) and starts
// the daemon inside its device.
class FaultsOnRig : public ::testing::Test
{
  protected:
    void SetUp() override { RIG_SKIP_OR_FAIL_IF_UNAVAILABLE(); }

    void bring_up(std::string_view layout)
    {
        std::string why;
        rig_ = NetnsRig::up(layout, &why);
        ASSERT_NE(rig_, nullptr) << why;
        g_autoptr(GError) error = nullptr;
        client_.reset(connect_to_bus(rig_->bus_address(), &error));
        ASSERT_NE(client_, nullptr) << error->message;
    }

    // Starts the daemon inside the device, after `prefix` (each word of which execs the next), and waits until it
    // owns its name.
    void start_daemon(const std::vector<std::string> &prefix = {})
    {
        ASSERT_TRUE(start_daemon_owning_name(&daemon_, program_, daemon_in_device(*rig_, prefix), client_.get(),
                                             START_LIMIT_MS));
        prefix_ = prefix;
    }

    // A discovery right after an earlier one's reply. The daemon stops at its first idle check once no call
    // waits, so the call may find it gone by that check, as it is meant to; then a daemon started afresh takes
    // the call, and `same_daemon` says so.
    CallResult discover_next(const std::vector<std::string> &types, guint timeout, bool *same_daemon)
    {
        *same_daemon = true;
        CallResult result = discover(client_.get(), types, timeout);
        if (!names_a_missing_owner(result.error_name) || !daemon_->wait_for_exit(EXIT_LIMIT_MS) ||
            daemon_->exit_status() != 0 || daemon_->line_index(LINE_IDLE) < 0)
            return result;
        *same_daemon = false;
        start_daemon(prefix_);
        return discover(client_.get(), types, timeout);
    }

    // Declared so that the daemon goes first and the rig last.
    std::unique_ptr<NetnsRig> rig_;
    BusConnection client_;
    std::unique_ptr<DaemonProcess> daemon_;
    std::vector<std::string> prefix_;
    std::string program_ = MDNS_DISCOVERYD_PATH; // a copy every user can run, for a daemon run as another user
};

// Runs the daemon as nobody where the processes of other users are invisible to it (/proc mounted
// hidepid=invisible in a mount namespace of its own), as under the unit's ProtectProc=invisible: it cannot tell a
// stopped avahi-daemon by its process state. The device bus lets nobody own the daemon's name meanwhile.
class HiddenProc
{
  public:
    HiddenProc(const std::string &rig_dir, GDBusConnection *bus) : bus_(bus)
    {
        policy_ = rig_dir + "/device/bus.d/" + DISCOVERY_BUS_NAME + ".conf";
        g_autofree char *rendered = nullptr;
        EXPECT_TRUE(g_file_get_contents(POLICY_FOR_NOBODY, &rendered, nullptr, nullptr));
        EXPECT_TRUE(rendered != nullptr && g_file_set_contents(policy_.c_str(), rendered, -1, nullptr));
        reload();
        program = copy_program_for_all_users(MDNS_DISCOVERYD_PATH, rig_dir);
    }
    ~HiddenProc()
    {
        unlink(policy_.c_str());
        reload(); // the other cases find the bus as it was
    }
    HiddenProc(const HiddenProc &) = delete;
    HiddenProc &operator=(const HiddenProc &) = delete;

    // Each word execs the next, so the daemon keeps the pid that was spawned.
    static std::vector<std::string> prefix()
    {
        return {"unshare",
                "--mount",
                "--propagation",
                "private",
                "--",
                "sh",
                "-c",
                "mount -t proc -o hidepid=invisible proc /proc && exec \"$0\" \"$@\"",
                "setpriv",
                "--reuid=65534",
                "--regid=65534",
                "--clear-groups",
                "--"};
    }

    std::string program;

  private:
    void reload()
    {
        g_autoptr(GError) error = nullptr;
        g_autoptr(GVariant) reloaded = g_dbus_connection_call_sync(
            bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReloadConfig", nullptr,
            nullptr, G_DBUS_CALL_FLAGS_NONE, LOOP_ANSWER_LIMIT_MS, nullptr, &error);
        EXPECT_NE(reloaded, nullptr) << error->message;
    }

    GDBusConnection *bus_;
    std::string policy_;
};

// The device's bus dies (SIGKILL) under a running discovery, taking every connection of the daemon with it: the
// discovery fails with its library's connections, and the daemon, with nothing left to serve, stops at its next
// idle check without spinning meanwhile, with status 1: it lost its bus. The rig still goes down whole.
TEST_F(FaultsOnRig, BusKilledDuringADiscoveryEndsTheDaemonWithoutSpinning)
{
    SKIP_UNLESS_THE_DAEMON_GOES_THROUGH_AVAHI();
    ASSERT_NO_FATAL_FAILURE(bring_up(PRINTER_LAYOUT));
    ASSERT_NO_FATAL_FAILURE(start_daemon());
    const pid_t bus = rig_->device_bus_pid();
    ASSERT_GT(bus, 0) << "the rig records no running bus";
    // Killed once the browse has found the printer and its resolve is on its way to avahi-daemon: the bus dies
    // under a discovery with a request out, not before its first one.
    AvahiCallMonitor monitor;
    monitor.signal_at_call(RESOLVE_CALL, bus, SIGKILL);
    std::string why;
    ASSERT_TRUE(monitor.start(rig_->bus_address(), &why)) << why;
    const pid_t daemon = daemon_->pid();
    const double cpu_before = cpu_seconds(daemon);
    ASSERT_GE(cpu_before, 0);
    PendingDiscover call(client_.get(), {"_ipp._tcp"}, WINDOW_SEC);
    ASSERT_TRUE(monitor.wait_for_call(RESOLVE_CALL, START_LIMIT_MS)) << daemon_->output();
    ASSERT_TRUE(monitor.signalled());

    // Sampled while it lives, since a reaped process's CPU time can no longer be read.
    double cpu_last = cpu_before;
    const bool exited = spin_until(
        [&] {
            if (const double now = cpu_seconds(daemon); now >= 0)
                cpu_last = now;
            return daemon_->exited();
        },
        EXIT_LIMIT_MS);
    EXPECT_LT(cpu_last - cpu_before, SPIN_CPU_SEC) << "it spun after its bus went\n" << daemon_->output();
    ASSERT_TRUE(exited) << "still running " << EXIT_LIMIT_MS << " ms after its bus went\n" << daemon_->output();
    ASSERT_TRUE(daemon_->wait_for_exit(EXIT_LIMIT_MS)) << daemon_->output();
    const std::vector<std::string> &lines = daemon_->lines();
    std::string last_lines;
    for (size_t i = lines.size() > LAST_LINES ? lines.size() - LAST_LINES : 0; i < lines.size(); i++)
        last_lines += (last_lines.empty() ? "" : " | ") + lines[i];
    RecordProperty("last_lines", last_lines);
    EXPECT_TRUE(WIFEXITED(daemon_->wait_status())) << daemon_->output();
    EXPECT_EQ(daemon_->exit_status(), 1) << daemon_->output();
    const int lost = daemon_->line_index(LINE_NAME_LOST);
    EXPECT_GE(lost, 0) << daemon_->output();
    EXPECT_GT(daemon_->line_index(LINE_IDLE), lost) << daemon_->output();
    EXPECT_EQ(daemon_->count_notifications("STOPPING=1"), 1u);
    for (const std::string &line : lines)
        EXPECT_FALSE(line.starts_with("critical:")) << daemon_->output();
    // The test's own connection went with the bus: the call ends there, long before its time limit.
    EXPECT_TRUE(call.wait(EXIT_LIMIT_MS));

    const std::string dir = rig_->dir();
    const std::string netns = "/run/netns/" + rig_->device_netns();
    daemon_.reset();
    client_.reset();
    rig_.reset(); // fails the test when `down` does
    EXPECT_FALSE(g_file_test(dir.c_str(), G_FILE_TEST_EXISTS));
    EXPECT_FALSE(g_file_test(netns.c_str(), G_FILE_TEST_EXISTS));
}

// When the device's avahi-daemon is frozen (SIGSTOP) for a discovery: before the call, so that not even its browses
// are set up, or as the discovery's first resolve reaches it.
struct FrozenCase {
    const char *what;
    bool before_the_call;
    guint window_sec;
    bool proc_hidden = false; // the daemon, as nobody, cannot see avahi-daemon's process
};
constexpr FrozenCase FROZEN_CASES[] = {
    {"frozen before the call, shortest window", true, 1},
    {"frozen before the call", true, 5},
    {"frozen at the first resolve, shortest window", false, 1},
    {"frozen at the first resolve", false, 5},
    // Only the library's silence bound tells it frozen then, after the window: the run waits for it.
    {"frozen before the call, /proc hidden, shortest window", true, 1, true},
    {"frozen before the call, /proc hidden", true, 5, true},
};

// A frozen avahi-daemon answers nothing, and every request the daemon's library sends it hangs: the daemon's main
// loop still answers at once (a call for other types is refused, introspection answers), the discovery fails
// within its window and grace rather than answer as if the network were empty, and once avahi-daemon goes on
// (SIGCONT) the next discovery finds the printer again.
TEST_F(FaultsOnRig, FrozenResponderLeavesTheDaemonAnsweringAndItRecovers)
{
    SKIP_UNLESS_THE_DAEMON_GOES_THROUGH_AVAHI();
    ASSERT_NO_FATAL_FAILURE(bring_up(PRINTER_LAYOUT));
    const pid_t avahi = rig_->device_avahi_pid();
    ASSERT_GT(avahi, 0) << "the rig records no running avahi-daemon";
    for (const FrozenCase &c : FROZEN_CASES) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<HiddenProc> hidden;
        if (c.proc_hidden) {
            hidden = std::make_unique<HiddenProc>(rig_->dir(), client_.get());
            ASSERT_FALSE(hidden->program.empty());
            program_ = hidden->program;
        } else {
            program_ = MDNS_DISCOVERYD_PATH;
        }
        ASSERT_NO_FATAL_FAILURE(start_daemon(c.proc_hidden ? HiddenProc::prefix() : std::vector<std::string>{}));
        ResumeOnExit resume_avahi(avahi);
        AvahiCallMonitor monitor;
        std::unique_ptr<PendingDiscover> first;
        if (c.before_the_call) {
            ASSERT_EQ(kill(avahi, SIGSTOP), 0);
            first =
                std::make_unique<PendingDiscover>(client_.get(), std::vector<std::string>{"_ipp._tcp"}, c.window_sec);
        } else {
            // The discovery has a request out that avahi-daemon will not answer while frozen, and finds waiting
            // when it goes on.
            monitor.signal_at_call(RESOLVE_CALL, avahi, SIGSTOP);
            std::string why;
            ASSERT_TRUE(monitor.start(rig_->bus_address(), &why)) << why;
            first =
                std::make_unique<PendingDiscover>(client_.get(), std::vector<std::string>{"_ipp._tcp"}, c.window_sec);
            ASSERT_TRUE(monitor.wait_for_call(RESOLVE_CALL, START_LIMIT_MS)) << daemon_->output();
            ASSERT_TRUE(monitor.signalled());
        }
        ASSERT_TRUE(spin_until([avahi] { return process_state(avahi) == 'T'; }, START_LIMIT_MS));

        const CallResult other = discover(client_.get(), {"_http._tcp"}, 1, LOOP_ANSWER_LIMIT_MS);
        EXPECT_EQ(other.error_name, ERROR_LIMITS_EXCEEDED) << describe(other);
        g_autoptr(GError) error = nullptr;
        g_autoptr(GVariant) xml = g_dbus_connection_call_sync(
            client_.get(), DISCOVERY_BUS_NAME, DISCOVERY_OBJECT_PATH, "org.freedesktop.DBus.Introspectable",
            "Introspect", nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, LOOP_ANSWER_LIMIT_MS,
            nullptr, &error);
        ASSERT_NE(xml, nullptr) << error->message;
        const char *text = nullptr;
        g_variant_get(xml, "(&s)", &text);
        EXPECT_NE(strstr(text, "<method name=\"Discover\">"), nullptr) << text;

        ASSERT_TRUE(first->wait((c.window_sec + RESOLVE_GRACE_SEC + REPLY_SLACK_SEC) * 1000))
            << "no answer within window and grace while avahi-daemon is frozen\n"
            << daemon_->output();
        const CallResult &answer = first->result();
        EXPECT_EQ(answer.error_name, ERROR_FAILED) << describe(answer);
        EXPECT_EQ(answer.message, "Device discovery operation failed") << describe(answer);
        EXPECT_TRUE(daemon_->running()) << daemon_->output();

        ASSERT_TRUE(resume_avahi.resume());
        bool same_daemon = true;
        const CallResult again = discover_next({"_ipp._tcp"}, WINDOW_SEC, &same_daemon);
        ASSERT_EQ(again.error_name, "") << describe(again) << "\n" << daemon_->output();
        ASSERT_EQ(again.hosts.size(), 1u) << describe(again);
        EXPECT_EQ(again.hosts[0].host_name, PRINTER_HOST);
        EXPECT_EQ(again.hosts[0].ipv4, std::vector<std::string>{rig_->peer("printer")->ipv4});
        daemon_.reset();
    }
}

// The daemon's log line as a discovery starts browsing.
constexpr std::string_view LINE_DISCOVERY_STARTS = "info: Starting mdns discovery ";

// A daemon whose library asks the network itself does not depend on the device's avahi-daemon: frozen (SIGSTOP)
// once the discovery has begun browsing, it leaves the call to find the printer, its service and its address.
TEST_F(FaultsOnRig, FrozenResponderDuringADiscoveryIsNoneOfItsBusinessWhenItAsksTheNetworkItself)
{
    if (!daemon_asks_the_network_itself())
        GTEST_SKIP() << "through the device's avahi-daemon a frozen one fails the discovery (the test above)";
    ASSERT_NO_FATAL_FAILURE(bring_up(PRINTER_LAYOUT));
    ASSERT_NO_FATAL_FAILURE(start_daemon());
    const pid_t avahi = rig_->device_avahi_pid();
    ASSERT_GT(avahi, 0) << "the rig records no running avahi-daemon";
    ResumeOnExit resume_avahi(avahi);
    PendingDiscover call(client_.get(), {"_ipp._tcp"}, WINDOW_SEC);
    ASSERT_TRUE(spin_until(
        [&] {
            const std::vector<std::string> &lines = daemon_->lines();
            return std::any_of(lines.begin(), lines.end(),
                               [](const std::string &line) { return line.starts_with(LINE_DISCOVERY_STARTS); });
        },
        START_LIMIT_MS))
        << daemon_->output();
    ASSERT_EQ(kill(avahi, SIGSTOP), 0);
    ASSERT_TRUE(spin_until([avahi] { return process_state(avahi) == 'T'; }, START_LIMIT_MS));

    ASSERT_TRUE(call.wait((WINDOW_SEC + RESOLVE_GRACE_SEC + REPLY_SLACK_SEC) * 1000)) << daemon_->output();
    const CallResult &answer = call.result();
    EXPECT_EQ(process_state(avahi), 'T') << "avahi-daemon went on before the answer";
    ASSERT_EQ(answer.error_name, "") << describe(answer) << "\n" << daemon_->output();
    ASSERT_EQ(answer.hosts.size(), 1u) << describe(answer);
    EXPECT_EQ(answer.hosts[0].host_name, PRINTER_HOST);
    EXPECT_EQ(answer.hosts[0].ipv4, std::vector<std::string>{rig_->peer("printer")->ipv4});
    ASSERT_EQ(answer.hosts[0].services.size(), 1u) << describe(answer);
    EXPECT_EQ(answer.hosts[0].services[0].port, 631);
}

// Soft and hard descriptor limits of 64 (so the library cannot raise the soft one) against a few hundred
// instances: a request per instance in flight cannot have a descriptor each. The call is still answered within
// window and grace, the daemon goes on (a second discovery in the same process is answered and leaves no
// descriptor behind), it does not spin, and every instance or address it does not report is one its log tells of.
TEST_F(FaultsOnRig, DescriptorLimitBelowTheNetworkIsAnsweredAndEveryLossIsLogged)
{
    ASSERT_NO_FATAL_FAILURE(bring_up(fleet_layout()));
    const std::string limit = std::to_string(DESCRIPTOR_LIMIT);
    ASSERT_NO_FATAL_FAILURE(start_daemon({"prlimit", "--nofile=" + limit + ":" + limit, "--"}));
    const pid_t daemon = daemon_->pid();
    g_autofree char *limits = nullptr;
    ASSERT_TRUE(
        g_file_get_contents(("/proc/" + std::to_string(daemon) + "/limits").c_str(), &limits, nullptr, nullptr));
    const std::string limits_line = "^Max open files +" + limit + " +" + limit + " +files *$";
    ASSERT_TRUE(g_regex_match_simple(limits_line.c_str(), limits, G_REGEX_MULTILINE, GRegexMatchFlags(0))) << limits;

    const double cpu_before = cpu_seconds(daemon);
    int peak_descriptors = open_descriptors(daemon);
    PendingDiscover first(client_.get(), {"_ipp._tcp"}, WINDOW_SEC);
    const bool answered = spin_until(
        [&] {
            peak_descriptors = std::max(peak_descriptors, open_descriptors(daemon));
            return first.result().answered;
        },
        (WINDOW_SEC + RESOLVE_GRACE_SEC + REPLY_SLACK_SEC) * 1000);
    RecordProperty("peak_descriptors", std::to_string(peak_descriptors));
    ASSERT_TRUE(answered) << "no answer within window and grace\n" << daemon_->output();
    const CallResult &answer = first.result();
    ASSERT_TRUE(answer.error_name.empty() || answer.error_name == ERROR_FAILED) << describe(answer);
    ASSERT_TRUE(daemon_->running()) << daemon_->output();
    const double cpu_used = cpu_seconds(daemon) - cpu_before;
    const int descriptors_after_first = settled_descriptors(daemon);
    RecordProperty("hosts_found", std::to_string(answer.hosts.size()));
    RecordProperty("cpu_ms", std::to_string(int(cpu_used * 1000)));
    // Well below a spin through the browse window; the whole discovery takes a small part of a CPU second.
    EXPECT_LT(cpu_used, WINDOW_SEC / 2.0) << daemon_->output();

    if (answer.error_name.empty()) {
        // The engine logs its count before it replies; once the line is in, so is every line before it.
        ASSERT_TRUE(daemon_->wait_for_line_starting(LINE_DISCOVERED, START_LIMIT_MS)) << daemon_->output();
        const LossLog log = losses_in(daemon_->lines());
        RecordProperty("unstarted_resolves", std::to_string(log.unstarted_resolves.size()));
        RecordProperty("unnamed_instance_losses", std::to_string(log.unnamed_instance_losses));
        RecordProperty("unstarted_address_queries", std::to_string(log.unstarted_address_queries.size()));
        std::set<std::string> unaccounted = fleet_instances();
        std::string unexplained_without_address;
        size_t unexplained_without_address_count = 0;
        for (const Host &host : answer.hosts) {
            unaccounted.erase(host.friendly_name);
            if (host.ipv4.empty() && !log.unstarted_address_queries.contains(host.host_name)) {
                unexplained_without_address += " " + host.host_name;
                unexplained_without_address_count++;
            }
        }
        for (const std::string &name : log.unstarted_resolves)
            unaccounted.erase(name);
        EXPECT_LE(unaccounted.size(), log.unnamed_instance_losses)
            << unaccounted.size() << " instances are neither reported nor named in the log, and only "
            << log.unnamed_instance_losses << " lines tell of a loss without a name; first missing: "
            << (unaccounted.empty() ? "" : *unaccounted.begin()) << "\n"
            << daemon_->output();
        EXPECT_LE(unexplained_without_address_count, log.unnamed_address_losses)
            << "hosts without an address that no line names:" << unexplained_without_address;
    }

    bool same_daemon = true;
    const CallResult second = discover_next({"_ipp._tcp"}, WINDOW_SEC, &same_daemon);
    RecordProperty("second_call_in_the_same_daemon", same_daemon ? "yes" : "no");
    ASSERT_TRUE(second.answered) << daemon_->output();
    EXPECT_TRUE(second.error_name.empty() || second.error_name == ERROR_FAILED) << describe(second);
    const pid_t now = daemon_->pid();
    ASSERT_TRUE(daemon_->running()) << daemon_->output();
    if (same_daemon) {
        const int left = settled_descriptors(now);
        // An idle exit that began meanwhile closes descriptors as it goes, and leaves nothing to compare.
        const auto lines = daemon_->lines();
        const bool exiting = std::any_of(lines.begin(), lines.end(),
                                         [](const std::string &line) { return line.starts_with(LINE_IDLE); });
        if (!exiting) {
            EXPECT_EQ(left, descriptors_after_first) << "the second discovery left descriptors open";
        }
    }

    // Idle after its reply: it stops at its next idle check, and uses next to no CPU until then.
    const double cpu_at_reply = cpu_seconds(now);
    double cpu_last = cpu_at_reply;
    spin_until(
        [&] {
            if (const double sample = cpu_seconds(now); sample >= 0)
                cpu_last = sample;
            return daemon_->exited();
        },
        EXIT_LIMIT_MS);
    EXPECT_LT(cpu_last - cpu_at_reply, SPIN_CPU_SEC) << "it spun after its reply\n" << daemon_->output();
    ASSERT_TRUE(daemon_->wait_for_exit(EXIT_LIMIT_MS)) << daemon_->output();
    EXPECT_EQ(daemon_->exit_status(), 0) << daemon_->output();
    EXPECT_GE(daemon_->line_index(LINE_IDLE), 0) << daemon_->output();
}

} // namespace
