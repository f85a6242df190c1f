// bench_discover: the measuring half of scripts/bench. It writes the layouts of the benchmark network and, inside
// the device of a rig brought up from one of them, runs the calls and the tools to compare them with, writing what
// each call cost as one JSON document (bench_report turns those into the table).
//
//     bench_discover layout --hosts H [--stock-cache]
//     bench_discover run --rig-script S --rig-dir D --bus ADDRESS --daemon PATH --hosts H [--stock-cache]
//                        --scenarios scale,peers,coalesce,activation --timeouts 1,3 --callers 1,10,100
//                        --rounds R --cache cold|warm [--zeroconf-script PY] [--perf-dir DIR] --out FILE
//     bench_discover layout-error --hosts H [--stock-cache] --message TEXT --out FILE
//
// `run` starts the daemon itself for every call (so that it knows its pid and its peak RSS is that of one call),
// except in the activation scenario, where the device's bus starts it. It runs inside the device (netns-rig exec),
// so that the tools it compares with run there without a launcher of their own.
#include <gio/gio.h>
#include <glib-unix.h>
#include <glib/gstdio.h>
#include <json-glib/json-glib.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "glib_ptr.h"
#include "mdns_discovery_bus.h"

namespace
{
// Every host of the layout offers both types, so a complete answer holds two services per host.
constexpr const char *SERVICE_TYPES[] = {"_ipp._tcp", "_http._tcp"};
constexpr guint TYPES_PER_HOST = G_N_ELEMENTS(SERVICE_TYPES);

// A peer's avahi-daemon takes time superlinear in its static services and hosts to establish them: a few hundred
// hosts per peer come up in seconds, a thousand on one peer in tens of seconds.
constexpr guint HOSTS_PER_PEER = 250;
// Each peer's hosts take addresses from a /24 of their own (198.18.16.0/24 for the first peer, then on), clear of
// the rig's own node addresses in 198.18.0.0/24.
constexpr guint FIRST_HOST_SUBNET = 16;
static_assert(HOSTS_PER_PEER <= 254, "a peer's hosts must fit in its /24");
// avahi-daemon's own default for cache-entries-max.
constexpr guint STOCK_CACHE_ENTRIES = 4096;
// About 8 records per host with two types (PTR, SRV and TXT per service, A and AAAA), and besides them the
// reverse-address PTRs and the type enumeration, which the device caches too: 16 per host leaves room.
constexpr guint CACHE_ENTRIES_PER_HOST = 16;

// The browse window plus the daemon's 10 s of resolve grace, and slack for a cold, loaded responder.
constexpr gint CALL_TIMEOUT_MS = 60000;
// The daemon takes its name, and perf attaches, within well under a second; far longer means it never will.
constexpr guint NAME_WAIT_MS = 10000;
// A tool that has not ended by then is killed and its run marked so.
constexpr guint TOOL_LIMIT_MS = 60000;
// SIGTERM ends the daemon and the tools at once; SIGKILL follows after this long.
constexpr guint STOP_WAIT_MS = 5000;
// How often to look whether perf has attached, which it tells nobody.
constexpr guint PERF_POLL_MS = 10;
// The daemon exits at its first idle check (every 2 s) once no call waits: a few checks are plenty.
constexpr guint IDLE_EXIT_WAIT_MS = 10000;
// How long avahi-daemon must not use a clock tick of CPU to count as idle, and how long to wait for that at most.
constexpr guint AVAHI_QUIET_MS = 500;
constexpr guint AVAHI_SETTLE_MAX_MS = 60000;
// zeroconf's resolve of an instance not yet in its cache gives up after this long.
constexpr guint ZEROCONF_GRACE_SEC = 10;

bool interrupted = false;
std::set<pid_t> live_children; // killed when the driver is interrupted

// --- Layout --------------------------------------------------------------------------------------------------

struct Layout {
    guint hosts = 0;
    bool stock_cache = false;
    guint cache_entries_max = STOCK_CACHE_ENTRIES;
    std::vector<guint> per_peer;             // hosts on each peer
    std::map<std::string, std::string> ipv4; // host name without the trailing dot -> its IPv4 address
};

guint cache_entries_for(guint hosts)
{
    guint entries = STOCK_CACHE_ENTRIES;
    while (entries < hosts * CACHE_ENTRIES_PER_HOST)
        entries *= 2;
    return entries;
}

std::string host_name(guint peer, guint k)
{
    return "h" + std::to_string(peer) + "-" + std::to_string(k);
}

Layout layout_for(guint hosts, bool stock_cache)
{
    Layout layout;
    layout.hosts = hosts;
    layout.stock_cache = stock_cache;
    layout.cache_entries_max = stock_cache ? STOCK_CACHE_ENTRIES : cache_entries_for(hosts);
    const guint peers = (hosts + HOSTS_PER_PEER - 1) / HOSTS_PER_PEER;
    guint left = hosts;
    for (guint p = 1; p <= peers; p++) {
        const guint count = left / (peers - p + 1);
        left -= count;
        layout.per_peer.push_back(count);
        for (guint k = 1; k <= count; k++)
            layout.ipv4[host_name(p, k) + ".local"] =
                "198.18." + std::to_string(FIRST_HOST_SUBNET + p - 1) + "." + std::to_string(k);
    }
    return layout;
}

// The first type comes from a generated set, which also writes each host into the peer's hosts file; the second
// names the same hosts one service at a time, since a second generated set would write them again.
std::string layout_text(const Layout &layout)
{
    g_autoptr(GString) text = g_string_new("device bench-dev\n");
    if (!layout.stock_cache)
        g_string_append_printf(text, "avahi server cache-entries-max=%u\n", layout.cache_entries_max);
    for (guint p = 1; p <= layout.per_peer.size(); p++) {
        const guint count = layout.per_peer[p - 1];
        g_string_append_printf(text, "peer fleet%u\n", p);
        g_string_append_printf(text, "generate %u %s 631 Printer %u-%%d\n", count, SERVICE_TYPES[0], p);
        g_string_append(text, "txt rp=printers/%d\n");
        g_string_append_printf(text, "on-host h%u-%%d 198.18.%u.1 fd52:7267::%x:1\n", p, FIRST_HOST_SUBNET + p - 1, p);
        for (guint k = 1; k <= count; k++)
            g_string_append_printf(text, "service %s 80 Web %u-%u\ntxt path=/\non-host %s\n", SERVICE_TYPES[1], p, k,
                                   host_name(p, k).c_str());
    }
    return std::string(text->str, text->len);
}

// --- What was found ------------------------------------------------------------------------------------------

std::string without_trailing_dot(std::string_view name)
{
    if (!name.empty() && name.back() == '.')
        name.remove_suffix(1);
    return std::string(name);
}

// Services found with their host's IPv4 address, each (type, host) once.
struct Tally {
    explicit Tally(const Layout *layout) : layout(layout) {}

    const Layout *layout;
    std::set<std::string> complete;
    gint64 last_new_us = 0;

    bool add(std::string_view type, std::string_view host, const std::vector<std::string> &addresses, gint64 at_us)
    {
        const std::string name = without_trailing_dot(host);
        const auto expected = layout->ipv4.find(name);
        if (expected == layout->ipv4.end() ||
            std::find(addresses.begin(), addresses.end(), expected->second) == addresses.end())
            return false;
        if (!complete.insert(std::string(type) + " " + name).second)
            return false;
        last_new_us = at_us;
        return true;
    }
    guint advertised() const { return layout->hosts * TYPES_PER_HOST; }
    double percent() const { return advertised() ? 100.0 * complete.size() / advertised() : 0; }
};

// --- Processes -----------------------------------------------------------------------------------------------

double now_s()
{
    return g_get_monotonic_time() / 1e6;
}

gboolean on_interrupt(gpointer) noexcept
{
    interrupted = true;
    return G_SOURCE_CONTINUE;
}

gboolean set_flag(gpointer flag) noexcept
{
    *static_cast<bool *>(flag) = true;
    return G_SOURCE_REMOVE;
}

// Runs the main context until `done` holds, `timeout_ms` pass or the driver is interrupted; returns `done()`.
bool spin_until(const std::function<bool()> &done, guint timeout_ms)
{
    bool expired = false;
    const guint timer = g_timeout_add(timeout_ms, set_flag, &expired);
    while (!done() && !expired && !interrupted)
        g_main_context_iteration(nullptr, TRUE);
    if (!expired)
        g_source_remove(timer);
    return done();
}

// user+sys of every thread of the process, live or exited, from /proc/PID/stat (in clock ticks); also readable
// while the process is a zombie.
std::optional<double> process_cpu_ms(pid_t pid)
{
    g_autofree char *path = g_strdup_printf("/proc/%d/stat", pid);
    g_autofree char *text = nullptr;
    if (!g_file_get_contents(path, &text, nullptr, nullptr))
        return std::nullopt;
    const char *rest = strrchr(text, ')'); // the command name may hold spaces and parentheses
    if (rest == nullptr)
        return std::nullopt;
    g_auto(GStrv) fields = g_strsplit(rest + 2, " ", 0);
    constexpr guint UTIME = 11, STIME = 12; // fields 14 and 15 of stat, counted from field 3 here
    if (g_strv_length(fields) <= STIME)
        return std::nullopt;
    const double ticks = g_ascii_strtod(fields[UTIME], nullptr) + g_ascii_strtod(fields[STIME], nullptr);
    return ticks * 1000.0 / sysconf(_SC_CLK_TCK);
}

// The peak resident set (VmHWM) in KiB; none once the process has exited.
std::optional<double> process_peak_rss_kib(pid_t pid)
{
    g_autofree char *path = g_strdup_printf("/proc/%d/status", pid);
    g_autofree char *text = nullptr;
    if (!g_file_get_contents(path, &text, nullptr, nullptr))
        return std::nullopt;
    const char *line = strstr(text, "\nVmHWM:");
    if (line == nullptr)
        return std::nullopt;
    return g_ascii_strtod(line + strlen("\nVmHWM:"), nullptr);
}

// A descriptor that becomes readable when the process ends, for any process (glibc's wrapper is not declared for
// C++ in Debian 12's headers).
int open_pidfd(pid_t pid)
{
    return int(syscall(SYS_pidfd_open, pid, 0));
}

double rusage_cpu_ms(const rusage &usage)
{
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

// A child of the driver, not reaped until it has been measured; its end is seen through a pidfd.
struct Child {
    pid_t pid = 0;
    int pidfd = -1;
    guint exit_watch = 0;
    double started_s = 0;
    double exited_s = 0;
    bool reaped = false;
    int status = 0;
    rusage usage{};
    bool killed = false;
};

gboolean on_child_exit(int, GIOCondition, gpointer data) noexcept
{
    auto *child = static_cast<Child *>(data);
    child->exited_s = now_s();
    child->exit_watch = 0;
    return G_SOURCE_REMOVE;
}

void reap(Child &child)
{
    if (child.reaped || child.pid == 0)
        return;
    if (wait4(child.pid, &child.status, 0, &child.usage) == child.pid)
        child.reaped = true;
    live_children.erase(child.pid);
    g_clear_handle_id(&child.exit_watch, g_source_remove);
    if (child.pidfd >= 0)
        close(child.pidfd);
    child.pidfd = -1;
}

// Spawns argv without reaping it; stdout and stderr go to the given descriptors (-1: a pipe is made and its read
// end returned there).
bool spawn_child(const std::vector<std::string> &argv, int *out_fd, int *err_fd, Child &child, std::string *why)
{
    std::vector<char *> args;
    for (const std::string &arg : argv)
        args.push_back(const_cast<char *>(arg.c_str()));
    args.push_back(nullptr);
    int out_pipe = -1, err_pipe = -1;
    GPid pid = 0;
    g_autoptr(GError) error = nullptr;
    child.started_s = now_s();
    if (!g_spawn_async_with_pipes_and_fds(
            nullptr, args.data(), nullptr, GSpawnFlags(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_SEARCH_PATH), nullptr,
            nullptr, -1, *out_fd, *err_fd, nullptr, nullptr, 0, &pid, nullptr, *out_fd < 0 ? &out_pipe : nullptr,
            *err_fd < 0 ? &err_pipe : nullptr, &error)) {
        *why = "cannot start " + argv[0] + ": " + error->message;
        return false;
    }
    child.pid = pid;
    live_children.insert(pid);
    child.pidfd = open_pidfd(pid);
    if (child.pidfd < 0) {
        *why = std::string("pidfd: ") + g_strerror(errno);
        return false;
    }
    child.exit_watch = g_unix_fd_add(child.pidfd, G_IO_IN, on_child_exit, &child);
    if (*out_fd < 0)
        *out_fd = out_pipe;
    if (*err_fd < 0)
        *err_fd = err_pipe;
    return true;
}

bool child_exited(const Child &child)
{
    return child.exited_s > 0;
}

// SIGTERM, then SIGKILL when it does not go; reaps it.
void stop_child(Child &child)
{
    if (child.pid == 0 || child.reaped)
        return;
    if (!child_exited(child)) {
        kill(child.pid, SIGTERM);
        if (!spin_until([&] { return child_exited(child); }, STOP_WAIT_MS))
            kill(child.pid, SIGKILL);
    }
    reap(child);
}

// Runs a command to its end; FALSE with its output in *why when it fails.
bool run_command(const std::vector<std::string> &argv, std::string *why)
{
    std::vector<char *> args;
    for (const std::string &arg : argv)
        args.push_back(const_cast<char *>(arg.c_str()));
    args.push_back(nullptr);
    g_autofree char *out = nullptr;
    g_autofree char *err = nullptr;
    int status = 0;
    g_autoptr(GError) error = nullptr;
    if (!g_spawn_sync(nullptr, args.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out, &err, &status,
                      &error) ||
        !g_spawn_check_wait_status(status, &error)) {
        *why = argv[0] + " " + argv[1] + ": " + (error ? error->message : "failed") + ": " + (err ? err : "");
        return false;
    }
    return true;
}

// Lines of a child's output, each handed on with the time it was read.
struct LineReader {
    int fd = -1;
    guint watch = 0;
    std::string pending;
    std::function<void(const std::string &, double)> on_line;
    bool ended = false;
};

gboolean on_readable(int fd, GIOCondition, gpointer data) noexcept
{
    auto *reader = static_cast<LineReader *>(data);
    char buffer[65536];
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && (errno == EAGAIN || errno == EINTR))
        return G_SOURCE_CONTINUE;
    if (got <= 0) {
        if (!reader->pending.empty() && reader->on_line)
            reader->on_line(reader->pending, now_s());
        reader->pending.clear();
        reader->ended = true;
        reader->watch = 0;
        close(fd);
        reader->fd = -1;
        return G_SOURCE_REMOVE;
    }
    const double at = now_s();
    reader->pending.append(buffer, size_t(got));
    size_t start = 0;
    for (size_t end; (end = reader->pending.find('\n', start)) != std::string::npos; start = end + 1)
        if (reader->on_line)
            reader->on_line(reader->pending.substr(start, end - start), at);
    reader->pending.erase(0, start);
    return G_SOURCE_CONTINUE;
}

void read_lines(LineReader &reader, int fd, std::function<void(const std::string &, double)> on_line)
{
    reader.fd = fd;
    reader.on_line = std::move(on_line);
    g_unix_set_fd_nonblocking(fd, TRUE, nullptr);
    reader.watch = g_unix_fd_add(fd, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), on_readable, &reader);
}

void stop_reading(LineReader &reader)
{
    g_clear_handle_id(&reader.watch, g_source_remove);
    if (reader.fd >= 0)
        close(reader.fd);
    reader.fd = -1;
}

// --- The rig and the bus -------------------------------------------------------------------------------------

struct Rig {
    std::string script, dir, bus_address;
};

// A daemon of the device as netns-rig recorded it (avahi.pid, bus.pid): PROGRAM, with a command line that names the
// rig's directory (its configuration file is there), which tells it from any other rig's.
std::optional<pid_t> device_process(const Rig &rig, const char *pid_file, const char *program)
{
    g_autofree char *text = nullptr;
    if (!g_file_get_contents((rig.dir + "/device/" + pid_file).c_str(), &text, nullptr, nullptr))
        return std::nullopt;
    const pid_t pid = pid_t(g_ascii_strtoll(text, nullptr, 10));
    g_autofree char *path = g_strdup_printf("/proc/%d/cmdline", pid);
    g_autofree char *cmdline = nullptr;
    gsize length = 0;
    if (pid <= 0 || !g_file_get_contents(path, &cmdline, &length, nullptr))
        return std::nullopt;
    const std::string args(cmdline, length);
    if (args.rfind(program, 0) != 0 || args.find(rig.dir + "/device/") == std::string::npos)
        return std::nullopt;
    return pid;
}

using Connection = GLibPtr<GDBusConnection, g_object_unref>;

GDBusConnection *connect_bus(const std::string &address, std::string *why)
{
    g_autoptr(GError) error = nullptr;
    GDBusConnection *connection =
        g_dbus_connection_new_for_address_sync(address.c_str(),
                                               GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                               nullptr, nullptr, &error);
    if (connection == nullptr)
        *why = std::string("cannot connect to ") + address + ": " + error->message;
    return connection;
}

// Who owns the daemon's name, as the bus last said; kept up to date from NameOwnerChanged.
struct NameWatch {
    std::string owner;
    double changed_s = 0;
    guint subscription = 0;
};

void on_name_owner_changed(GDBusConnection *, const char *, const char *, const char *, const char *,
                           GVariant *parameters, gpointer data) noexcept
{
    auto *watch = static_cast<NameWatch *>(data);
    const char *new_owner = nullptr;
    g_variant_get(parameters, "(&s&s&s)", nullptr, nullptr, &new_owner);
    watch->owner = new_owner;
    watch->changed_s = now_s();
}

void watch_name(GDBusConnection *bus, NameWatch &watch)
{
    watch.subscription = g_dbus_connection_signal_subscribe(
        bus, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
        DISCOVERY_BUS_NAME, G_DBUS_SIGNAL_FLAGS_NONE, on_name_owner_changed, &watch, nullptr);
    g_autoptr(GVariant) reply =
        g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "NameHasOwner", g_variant_new("(s)", DISCOVERY_BUS_NAME), G_VARIANT_TYPE("(b)"),
                                    G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr);
    gboolean owned = FALSE;
    if (reply != nullptr)
        g_variant_get(reply, "(b)", &owned);
    if (!owned)
        watch.owner.clear();
    else if (watch.owner.empty())
        watch.owner = "?";
}

std::optional<pid_t> pid_of_connection(GDBusConnection *bus, const std::string &unique_name)
{
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetConnectionUnixProcessID",
        g_variant_new("(s)", unique_name.c_str()), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (reply == nullptr)
        return std::nullopt;
    guint32 pid = 0;
    g_variant_get(reply, "(u)", &pid);
    return pid_t(pid);
}

// One Discover call in flight and its answer.
struct Call {
    double sent_s = 0, replied_s = 0;
    GDBusMessage *reply = nullptr;
};

void on_reply(GObject *source, GAsyncResult *result, gpointer data) noexcept
{
    auto *call = static_cast<Call *>(data);
    call->replied_s = now_s();
    g_autoptr(GError) error = nullptr;
    call->reply = g_dbus_connection_send_message_with_reply_finish(G_DBUS_CONNECTION(source), result, &error);
    if (call->reply == nullptr)
        call->reply = g_dbus_message_new(); // an empty message stands for a failed call; its error is not ours
}

void send_discover(GDBusConnection *bus, guint timeout, Call &call)
{
    g_autoptr(GDBusMessage) message =
        g_dbus_message_new_method_call(DISCOVERY_BUS_NAME, DISCOVERY_OBJECT_PATH, DISCOVERY_INTERFACE, "Discover");
    GVariantBuilder types;
    g_variant_builder_init(&types, G_VARIANT_TYPE_STRING_ARRAY);
    for (const char *type : SERVICE_TYPES)
        g_variant_builder_add(&types, "s", type);
    g_dbus_message_set_body(message, g_variant_new("(asu)", &types, timeout));
    call.sent_s = now_s();
    g_dbus_connection_send_message_with_reply(bus, message, G_DBUS_SEND_MESSAGE_FLAGS_NONE, CALL_TIMEOUT_MS, nullptr,
                                              nullptr, on_reply, &call);
}

// FALSE with the cause when the call did not succeed.
bool reply_ok(const Call &call, std::string *why)
{
    g_autoptr(GError) error = nullptr;
    if (call.reply == nullptr || g_dbus_message_get_message_type(call.reply) != G_DBUS_MESSAGE_TYPE_METHOD_RETURN) {
        if (call.reply != nullptr)
            g_dbus_message_to_gerror(call.reply, &error);
        *why = std::string("Discover failed: ") + (error ? error->message : "no reply");
        return false;
    }
    return true;
}

// What a reply holds beyond the complete services: hosts, services whatever their addresses, and hosts without an
// IPv4 address, which tell a service that was not found from one found without its address.
struct ReplyCounts {
    guint hosts = 0, services = 0, hosts_without_ipv4 = 0;
};

// Counts the services of the reply found with their host's IPv4 address.
ReplyCounts tally_reply(GDBusMessage *reply, Tally &tally, double at_s)
{
    ReplyCounts counts;
    GVariant *body = g_dbus_message_get_body(reply);
    g_autoptr(GVariant) devices = g_variant_get_child_value(body, 0);
    const gsize count = g_variant_n_children(devices);
    for (gsize i = 0; i < count; i++) {
        g_autoptr(GVariant) device = g_variant_get_child_value(devices, i);
        g_autoptr(GVariant) dict = g_variant_get_child_value(device, 0);
        std::string host;
        std::vector<std::string> ipv4, types;
        GVariantIter iter;
        const char *key = nullptr;
        GVariant *value = nullptr;
        g_variant_iter_init(&iter, dict);
        while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
            g_autoptr(GVariant) owned = value;
            if (strcmp(key, "host_name") == 0 && g_variant_is_of_type(value, G_VARIANT_TYPE_STRING))
                host = g_variant_get_string(value, nullptr);
            else if (strcmp(key, "service_name") == 0 && g_variant_is_of_type(value, G_VARIANT_TYPE_STRING))
                types.emplace_back(g_variant_get_string(value, nullptr));
            else if (strcmp(key, "ipv4addresses") == 0 && g_variant_is_of_type(value, G_VARIANT_TYPE_STRING_ARRAY)) {
                g_autofree const char **strv = g_variant_get_strv(value, nullptr);
                for (const char **address = strv; *address != nullptr; address++)
                    ipv4.emplace_back(*address);
            }
        }
        for (const std::string &type : types)
            tally.add(type, host, ipv4, gint64(at_s * 1e6));
        counts.services += guint(types.size());
        if (std::none_of(ipv4.begin(), ipv4.end(), [](const std::string &a) { return !a.empty(); }))
            counts.hosts_without_ipv4++;
    }
    counts.hosts = guint(count);
    return counts;
}

gsize message_bytes(GDBusMessage *message)
{
    gsize size = 0;
    g_autofree guchar *blob = g_dbus_message_to_blob(message, &size, G_DBUS_CAPABILITY_FLAGS_NONE, nullptr);
    return blob != nullptr ? size : 0;
}

// --- One run: the rig, the figures and the JSON document they go into -------------------------------------------

struct Options {
    Rig rig;
    std::string daemon, zeroconf_script, perf_dir, out;
    guint rounds = 5;
    bool cold = true;
    std::vector<guint> timeouts{1, 3}, callers{1, 10, 100};
    std::set<std::string> scenarios;
};

struct Run {
    Options options;
    Layout layout;
    Connection bus;
    NameWatch name;
    JsonBuilder *records = nullptr;
    pid_t avahi = 0, device_bus = 0;
    guint daemon_runs = 0;
    // Every call made; a reply may still come for a call given up on, so none goes before the run ends.
    std::deque<Call> calls;
    std::string why; // the first failure, which ends the run
};

using Figures = std::vector<std::pair<std::string, double>>;

// One call or tool run: what it was (scenario, tool, round and its numeric keys) and what it cost.
void add_record(Run &run, const char *scenario, const char *tool, guint round, const Figures &keys,
                const Figures &figures)
{
    JsonBuilder *b = run.records;
    json_builder_begin_object(b);
    json_builder_set_member_name(b, "scenario");
    json_builder_add_string_value(b, scenario);
    json_builder_set_member_name(b, "tool");
    json_builder_add_string_value(b, tool);
    json_builder_set_member_name(b, "round");
    json_builder_add_int_value(b, round);
    for (const auto &[name, value] : keys) {
        json_builder_set_member_name(b, name.c_str());
        json_builder_add_int_value(b, gint64(value));
    }
    json_builder_set_member_name(b, "figures");
    json_builder_begin_object(b);
    for (const auto &[name, value] : figures) {
        json_builder_set_member_name(b, name.c_str());
        json_builder_add_double_value(b, value);
    }
    json_builder_end_object(b);
    json_builder_end_object(b);
}

bool fail(Run &run, const std::string &why)
{
    if (run.why.empty())
        run.why = why;
    return false;
}

// CPU per complete service, of the process alone and with the device's avahi-daemon; a round that found nothing has
// no such figure.
void add_per_service(Figures &figures, double cpu_ms, double avahi_ms, double complete)
{
    if (complete <= 0)
        return;
    figures.push_back({"cpu_us_per_service", cpu_ms * 1000 / complete});
    figures.push_back({"device_cpu_us_per_service", (cpu_ms + avahi_ms) * 1000 / complete});
}

// After a call with thousands of lookups, avahi-daemon goes on working for seconds (freeing them, refreshing what
// they asked for); a call made meanwhile would meet a busy responder rather than a warm one. Idle: no clock tick of
// CPU over a quiet interval.
void wait_for_idle_avahi(pid_t avahi)
{
    for (guint waited = 0; waited < AVAHI_SETTLE_MAX_MS; waited += AVAHI_QUIET_MS) {
        const double before = process_cpu_ms(avahi).value_or(0);
        spin_until([] { return false; }, AVAHI_QUIET_MS);
        if (interrupted || process_cpu_ms(avahi).value_or(0) - before < 1000.0 / sysconf(_SC_CLK_TCK))
            return;
    }
}

// Cold: a new avahi-daemon on the device, with an empty cache, before every measured call. Warm: the cache as the
// previous call left it, once avahi-daemon has finished with that call.
bool prepare_cache(Run &run)
{
    if (run.options.cold) {
        std::string why;
        if (!run_command({run.options.rig.script, "avahi-stop", run.options.rig.dir}, &why) ||
            !run_command({run.options.rig.script, "avahi-start", run.options.rig.dir}, &why))
            return fail(run, why);
    }
    const std::optional<pid_t> pid = device_process(run.options.rig, "avahi.pid", "avahi-daemon");
    if (!pid)
        return fail(run, "the device's avahi-daemon is not running");
    run.avahi = *pid;
    if (!run.options.cold)
        wait_for_idle_avahi(run.avahi);
    return true;
}

// The CPU of the device's avahi-daemon and of its bus, which carries every request and answer between the daemon
// (or avahi-browse) and avahi-daemon.
struct DeviceCpu {
    double avahi_ms = 0, bus_ms = 0;
};

DeviceCpu device_cpu(const Run &run)
{
    return {process_cpu_ms(run.avahi).value_or(0), process_cpu_ms(run.device_bus).value_or(0)};
}

void add_device_cpu(Figures &figures, const DeviceCpu &before, const DeviceCpu &after)
{
    figures.push_back({"avahi_cpu_ms", after.avahi_ms - before.avahi_ms});
    figures.push_back({"bus_cpu_ms", after.bus_ms - before.bus_ms});
}

// The last lines of a daemon's log, for a failure message: the log goes with the driver's work directory.
std::string log_tail(const std::string &path)
{
    constexpr size_t TAIL_BYTES = 1500;
    g_autofree char *text = nullptr;
    gsize length = 0;
    if (!g_file_get_contents(path.c_str(), &text, &length, nullptr))
        return "";
    const std::string all(text, length);
    return "; the daemon's log ends: " + (all.size() > TAIL_BYTES ? all.substr(all.size() - TAIL_BYTES) : all);
}

// The daemon started by hand inside the device, as the tests start it. Its output goes to a log of its own, read
// for the number of discoveries and for failures, and removed with it.
struct Daemon {
    Child child;
    std::string log;

    Daemon() = default;
    Daemon(const Daemon &) = delete;
    Daemon &operator=(const Daemon &) = delete;
    ~Daemon()
    {
        if (!log.empty())
            g_unlink(log.c_str());
    }
};

bool start_daemon(Run &run, Daemon &daemon)
{
    if (!spin_until([&] { return run.name.owner.empty(); }, NAME_WAIT_MS))
        return fail(run, "the daemon's name is still owned from an earlier call");
    daemon.log = run.options.out + ".daemon-" + std::to_string(++run.daemon_runs) + ".log";
    int log_fd = open(daemon.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (log_fd < 0)
        return fail(run, "cannot write " + daemon.log);
    std::string why;
    int err_fd = log_fd;
    const bool spawned = spawn_child({run.options.rig.script, "exec", run.options.rig.dir, "--", run.options.daemon},
                                     &log_fd, &err_fd, daemon.child, &why);
    close(log_fd);
    if (!spawned)
        return fail(run, why);
    if (!spin_until([&] { return !run.name.owner.empty() || child_exited(daemon.child); }, NAME_WAIT_MS) ||
        child_exited(daemon.child))
        return fail(run, "the daemon did not take its name on the bus" + log_tail(daemon.log));
    return true;
}

guint count_in_file(const std::string &path, const char *needle)
{
    g_autofree char *text = nullptr;
    if (!g_file_get_contents(path.c_str(), &text, nullptr, nullptr))
        return 0;
    guint count = 0;
    for (const char *at = text; (at = strstr(at, needle)) != nullptr; at += strlen(needle))
        count++;
    return count;
}

// perf record -g on a process around the call, when a profile is asked for.
struct Profile {
    Child child;
    std::string file;
};

bool perf_file_started(const std::string &file)
{
    struct stat info {
    };
    return stat(file.c_str(), &info) == 0 && info.st_size > 0;
}

void start_profile(Run &run, pid_t pid, const std::string &label, Profile &profile)
{
    if (run.options.perf_dir.empty())
        return;
    profile.file = run.options.perf_dir + "/" + label + ".data";
    g_unlink(profile.file.c_str()); // a file left from an earlier profile would look attached at once
    int out = open((profile.file + ".log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) {
        g_printerr("bench_discover: cannot write %s.log: %s\n", profile.file.c_str(), g_strerror(errno));
        return;
    }
    int err = out;
    std::string why;
    const bool spawned = spawn_child({"perf", "record", "-g", "-o", profile.file, "-p", std::to_string(pid)}, &out,
                                     &err, profile.child, &why);
    close(out);
    if (!spawned) {
        g_printerr("bench_discover: %s\n", why.c_str());
        return;
    }
    // perf writes its header once it has attached; nothing else tells when that is.
    const guint poll = g_timeout_add(
        PERF_POLL_MS, [](gpointer) noexcept -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    spin_until([&] { return perf_file_started(profile.file) || child_exited(profile.child); }, NAME_WAIT_MS);
    g_source_remove(poll);
}

void stop_profile(Profile &profile)
{
    if (profile.child.pid == 0)
        return;
    if (!child_exited(profile.child))
        kill(profile.child.pid, SIGINT);
    spin_until([&] { return child_exited(profile.child); }, STOP_WAIT_MS);
    stop_child(profile.child);
}

// N identical concurrent callers, each on a bus connection of its own, against a daemon started for them.
bool discover_once(Run &run, const char *scenario, guint round, guint timeout, guint callers)
{
    std::vector<Connection> connections;
    std::string why;
    for (guint i = 0; i < callers; i++) {
        connections.emplace_back(connect_bus(run.options.rig.bus_address, &why));
        if (!connections.back())
            return fail(run, why);
    }
    Daemon daemon;
    if (!prepare_cache(run) || !start_daemon(run, daemon)) {
        stop_child(daemon.child);
        return false;
    }
    // The device's avahi-daemon is profiled beside the daemon: much of a call's work is its.
    Profile profile, avahi_profile;
    const std::string label = std::string(scenario) + "-h" + std::to_string(run.layout.hosts) +
                              (run.layout.stock_cache ? "-stock" : "") + "-t" + std::to_string(timeout) + "-n" +
                              std::to_string(callers) + "-r" + std::to_string(round);
    start_profile(run, daemon.child.pid, label, profile);
    start_profile(run, run.avahi, label + "-avahi", avahi_profile);
    const double cpu_before = process_cpu_ms(daemon.child.pid).value_or(0);
    const DeviceCpu device_before = device_cpu(run);
    std::vector<Call *> sent;
    for (guint i = 0; i < callers; i++)
        sent.push_back(&run.calls.emplace_back());
    for (guint i = 0; i < callers; i++)
        send_discover(connections[i].get(), timeout, *sent[i]);
    const bool answered = spin_until(
        [&] { return std::all_of(sent.begin(), sent.end(), [](const Call *c) { return c->reply != nullptr; }); },
        CALL_TIMEOUT_MS + 1000);
    // Read at once: the daemon may leave at its next idle check. Once it has, its peak RSS comes from wait4.
    const std::optional<double> cpu_after = process_cpu_ms(daemon.child.pid);
    const std::optional<double> peak_rss = process_peak_rss_kib(daemon.child.pid);
    const DeviceCpu device_after = device_cpu(run);
    stop_profile(profile);
    stop_profile(avahi_profile);
    stop_child(daemon.child);
    const double cpu_ms = cpu_after.value_or(rusage_cpu_ms(daemon.child.usage)) - cpu_before;
    const double rss_kib = peak_rss.value_or(double(daemon.child.usage.ru_maxrss));
    if (!answered)
        return fail(run, "no reply to Discover in time" + log_tail(daemon.log));
    auto release_replies = [&] {
        for (Call *call : sent)
            g_clear_object(&call->reply);
    };
    for (const Call *call : sent)
        if (!reply_ok(*call, &why)) {
            release_replies();
            return fail(run, why + log_tail(daemon.log));
        }

    const Call &one = *sent[0];
    Tally tally(&run.layout);
    const ReplyCounts found = tally_reply(one.reply, tally, one.replied_s);
    double first = one.replied_s, last = one.replied_s;
    bool same_value = true;
    for (const Call *call : sent) {
        first = std::min(first, call->replied_s);
        last = std::max(last, call->replied_s);
        same_value =
            same_value && g_variant_equal(g_dbus_message_get_body(call->reply), g_dbus_message_get_body(one.reply));
    }
    const double reply_s = last - one.sent_s;
    const double complete = double(tally.complete.size());
    const double avahi_ms = device_after.avahi_ms - device_before.avahi_ms;
    Figures figures = {
        {"advertised", tally.advertised()},
        {"complete", complete},
        {"complete_pct", tally.percent()},
        {"hosts_in_reply", double(found.hosts)},
        {"services_in_reply", double(found.services)},
        {"hosts_without_ipv4", double(found.hosts_without_ipv4)},
        {"reply_s", reply_s},
        {"beyond_window_s", reply_s - timeout},
        {"daemon_cpu_ms", cpu_ms},
        {"peak_rss_kib", rss_kib},
        {"reply_bytes", double(message_bytes(one.reply))},
    };
    add_device_cpu(figures, device_before, device_after);
    add_per_service(figures, cpu_ms, avahi_ms, complete);
    if (callers > 1 || std::string_view(scenario) == "coalesce") {
        figures.push_back({"discoveries", double(count_in_file(daemon.log, "Discovered "))});
        figures.push_back({"same_value", same_value ? 1 : 0});
        figures.push_back({"first_reply_s", first - one.sent_s});
        figures.push_back({"spread_ms", (last - first) * 1000});
    }
    add_record(run, scenario, "Discover", round, {{"timeout", timeout}, {"callers", callers}}, figures);
    release_replies();
    return true;
}

// A tool a user would run instead, inside the device: its processes (one per service type for avahi-browse),
// their output as it comes, and what it found.
struct ToolProcess {
    Child child;
    LineReader out, err;
    std::string type; // for avahi-browse, the type this process browses
    std::string errors;
};

// avahi-browse -p: "=;eth0;IPv4;NAME;TYPE-DESCRIPTION;local;HOST;ADDRESS;PORT;TXT" for a resolved service.
void take_avahi_browse_line(const std::string &line, double at, const std::string &type, Tally &tally)
{
    if (line.empty() || line[0] != '=')
        return;
    g_auto(GStrv) fields = g_strsplit(line.c_str(), ";", 10);
    if (g_strv_length(fields) < 9)
        return;
    tally.add(type, fields[6], {fields[7]}, gint64(at * 1e6));
}

// The zeroconf script: "TYPE.local.\tNAME\tHOST.\tADDRESS,ADDRESS...".
void take_zeroconf_line(const std::string &line, double at, Tally &tally)
{
    g_auto(GStrv) fields = g_strsplit(line.c_str(), "\t", 4);
    if (g_strv_length(fields) < 4)
        return;
    std::string type = fields[0];
    if (const size_t local = type.find(".local"); local != std::string::npos)
        type.resize(local);
    g_auto(GStrv) addresses = g_strsplit(fields[3], ",", 0);
    std::vector<std::string> list;
    for (char **address = addresses; *address != nullptr; address++)
        list.emplace_back(*address);
    tally.add(type, fields[2], list, gint64(at * 1e6));
}

// One run of avahi-browse (a process per type, both at once) or of the zeroconf script, from a prepared cache: what
// it found and when, from its output as it came, and what it and the device's daemons spent meanwhile.
bool run_tool(Run &run, guint round, const char *tool, guint window)
{
    if (!prepare_cache(run))
        return false;
    const bool avahi_browse = strcmp(tool, "avahi-browse") == 0;
    std::vector<std::unique_ptr<ToolProcess>> processes;
    Tally tally(&run.layout);
    const DeviceCpu device_before = device_cpu(run);
    std::string why;
    const double started = now_s();
    auto start = [&](std::vector<std::string> argv, const std::string &type) {
        auto process = std::make_unique<ToolProcess>();
        process->type = type;
        int out = -1, err = -1;
        if (!spawn_child(argv, &out, &err, process->child, &why))
            return false;
        ToolProcess *p = process.get();
        read_lines(p->out, out, [p, avahi_browse, &tally](const std::string &line, double at) {
            if (avahi_browse)
                take_avahi_browse_line(line, at, p->type, tally);
            else
                take_zeroconf_line(line, at, tally);
        });
        read_lines(p->err, err, [p](const std::string &line, double) { p->errors += line + "\n"; });
        processes.push_back(std::move(process));
        return true;
    };
    bool started_all = true;
    if (avahi_browse) {
        for (const char *type : SERVICE_TYPES)
            started_all = started_all && start({"avahi-browse", "-r", "-p", "-t", type}, type);
    } else {
        std::vector<std::string> argv = {"/usr/bin/python3", run.options.zeroconf_script, std::to_string(window),
                                         std::to_string(ZEROCONF_GRACE_SEC)};
        for (const char *type : SERVICE_TYPES)
            argv.emplace_back(type);
        started_all = start(argv, "");
    }
    auto all_done = [&] {
        return std::all_of(processes.begin(), processes.end(), [](const std::unique_ptr<ToolProcess> &p) {
            return child_exited(p->child) && p->out.ended && p->err.ended;
        });
    };
    bool killed = false;
    if (started_all && !spin_until(all_done, TOOL_LIMIT_MS)) {
        killed = !interrupted;
        for (auto &p : processes)
            kill(p->child.pid, SIGKILL);
        spin_until(all_done, STOP_WAIT_MS);
    }
    const DeviceCpu device_after = device_cpu(run);
    double cpu_ms = 0, exited = started;
    guint too_many_objects = 0, failures = 0;
    std::string errors;
    for (auto &p : processes) {
        stop_reading(p->out);
        stop_reading(p->err);
        stop_child(p->child);
        cpu_ms += rusage_cpu_ms(p->child.usage);
        exited = std::max(exited, p->child.exited_s);
        if (!WIFEXITED(p->child.status) || WEXITSTATUS(p->child.status) != 0)
            failures++;
        for (const char *at = p->errors.c_str(); (at = strstr(at, "Too many objects")) != nullptr; at++)
            too_many_objects++;
        errors += p->errors;
    }
    if (!started_all || interrupted)
        return fail(run, why.empty() ? "interrupted" : why);
    // A tool that failed for any reason but its own object limit is broken here, not slow.
    if (failures > 0 && too_many_objects == 0 && !killed)
        return fail(run, std::string(tool) + " failed: " + errors.substr(0, 2000));
    const double complete = double(tally.complete.size());
    const double avahi_ms = device_after.avahi_ms - device_before.avahi_ms;
    Figures figures = {
        {"advertised", tally.advertised()}, {"complete", complete}, {"complete_pct", tally.percent()},
        {"exit_s", exited - started},       {"cpu_ms", cpu_ms},     {"too_many_objects", double(too_many_objects)},
        {"killed", killed ? 1 : 0},
    };
    if (complete > 0)
        figures.push_back({"answer_s", tally.last_new_us / 1e6 - started});
    add_device_cpu(figures, device_before, device_after);
    add_per_service(figures, cpu_ms, avahi_ms, complete);
    add_record(run, "peers", tool, round, {{"window", window}}, figures);
    return true;
}

// A call to a daemon that is not running: the device's bus starts it. Then its idle exit.
bool activate_once(Run &run, guint round, guint timeout)
{
    if (!spin_until([&] { return run.name.owner.empty(); }, IDLE_EXIT_WAIT_MS))
        return fail(run, "the daemon's name is still owned before activation");
    if (!prepare_cache(run))
        return false;
    Call &call = run.calls.emplace_back();
    send_discover(run.bus.get(), timeout, call);
    spin_until([&] { return !run.name.owner.empty() || call.reply != nullptr; }, CALL_TIMEOUT_MS);
    const double owned_s = run.name.changed_s;
    const std::optional<pid_t> pid =
        run.name.owner.empty() ? std::nullopt : pid_of_connection(run.bus.get(), run.name.owner);
    const int pidfd = pid ? open_pidfd(*pid) : -1;
    double exited_s = 0;
    const guint exit_watch = pidfd < 0 ? 0
                                       : g_unix_fd_add(
                                             pidfd, G_IO_IN,
                                             [](int, GIOCondition, gpointer data) noexcept -> gboolean {
                                                 *static_cast<double *>(data) = now_s();
                                                 return G_SOURCE_REMOVE;
                                             },
                                             &exited_s);
    spin_until([&] { return call.reply != nullptr; }, CALL_TIMEOUT_MS);
    const std::optional<double> cpu = pid ? process_cpu_ms(*pid) : std::nullopt;
    std::string why;
    const bool answered = reply_ok(call, &why);
    Tally tally(&run.layout);
    if (answered)
        tally_reply(call.reply, tally, call.replied_s);
    g_clear_object(&call.reply);
    const bool idle_exit =
        answered && pid && spin_until([&] { return exited_s > 0 && run.name.owner.empty(); }, IDLE_EXIT_WAIT_MS);
    if (exited_s == 0 && exit_watch != 0)
        g_source_remove(exit_watch);
    if (pidfd >= 0)
        close(pidfd);
    if (!answered)
        return fail(run, why);
    if (!pid)
        return fail(run, "no pid for the activated daemon");
    if (!idle_exit)
        return fail(run, "the activated daemon did not exit when idle");
    add_record(run, "activation", "Discover", round, {{"timeout", timeout}},
               {
                   {"advertised", tally.advertised()},
                   {"complete_pct", tally.percent()},
                   {"activation_s", owned_s - call.sent_s},
                   {"reply_s", call.replied_s - call.sent_s},
                   {"beyond_window_s", call.replied_s - call.sent_s - timeout},
                   {"daemon_cpu_ms", cpu.value_or(0)},
                   {"name_released_s", run.name.changed_s - call.replied_s},
                   {"exit_s", exited_s - call.replied_s},
               });
    return true;
}

// --- The scenarios over the rounds ---------------------------------------------------------------------------

bool wants(const Run &run, const char *scenario)
{
    return run.options.scenarios.count(scenario) > 0;
}

// One round of the scale calls and the tools a user would run instead, in one order on odd rounds and the reverse
// on even ones, so that neither side always runs right after the other.
bool scale_and_peers_round(Run &run, guint round)
{
    std::vector<std::function<bool()>> steps;
    if (wants(run, "scale"))
        for (guint timeout : run.options.timeouts)
            steps.push_back([&run, round, timeout] { return discover_once(run, "scale", round, timeout, 1); });
    if (wants(run, "peers")) {
        steps.push_back([&run, round] { return run_tool(run, round, "avahi-browse", 0); });
        for (guint window : run.options.timeouts)
            steps.push_back([&run, round, window] { return run_tool(run, round, "zeroconf", window); });
    }
    if (round % 2 == 0)
        std::reverse(steps.begin(), steps.end());
    for (const auto &step : steps)
        if (!step())
            return false;
    return true;
}

bool coalesce_round(Run &run, guint round)
{
    std::vector<guint> callers = run.options.callers;
    if (round % 2 == 0)
        std::reverse(callers.begin(), callers.end());
    for (guint count : callers)
        if (!discover_once(run, "coalesce", round, run.options.timeouts.front(), count))
            return false;
    return true;
}

// Warm rounds start from a cache that one call has filled, which is not counted.
bool warm_up(Run &run)
{
    if (run.options.cold || wants(run, "activation"))
        return true;
    JsonBuilder *kept = run.records;
    run.records = json_builder_new();
    const bool ok = discover_once(run, "warm-up", 0, run.options.timeouts.back(), 1);
    g_object_unref(run.records);
    run.records = kept;
    return ok;
}

bool run_scenarios(Run &run)
{
    if (!warm_up(run))
        return false;
    for (guint round = 1; round <= run.options.rounds && !interrupted; round++) {
        if ((wants(run, "scale") || wants(run, "peers")) && !scale_and_peers_round(run, round))
            return false;
        if (wants(run, "coalesce") && !coalesce_round(run, round))
            return false;
        if (wants(run, "activation") && !activate_once(run, round, run.options.timeouts.front()))
            return false;
    }
    return !interrupted || fail(run, "interrupted");
}

// --- The document ----------------------------------------------------------------------------------------------

void begin_document(JsonBuilder *b, const Layout &layout, const Options *options)
{
    json_builder_begin_object(b);
    json_builder_set_member_name(b, "hosts");
    json_builder_add_int_value(b, layout.hosts);
    json_builder_set_member_name(b, "stock_cache");
    json_builder_add_boolean_value(b, layout.stock_cache);
    json_builder_set_member_name(b, "cache_entries_max");
    json_builder_add_int_value(b, layout.cache_entries_max);
    json_builder_set_member_name(b, "peers");
    json_builder_add_int_value(b, gint64(layout.per_peer.size()));
    json_builder_set_member_name(b, "advertised");
    json_builder_add_int_value(b, layout.hosts * TYPES_PER_HOST);
    if (options != nullptr) {
        json_builder_set_member_name(b, "cache");
        json_builder_add_string_value(b, options->cold ? "cold" : "warm");
    }
}

bool write_document(JsonBuilder *b, const std::string &path)
{
    g_autoptr(JsonNode) root = json_builder_get_root(b);
    g_autoptr(JsonGenerator) generator = json_generator_new();
    json_generator_set_pretty(generator, TRUE);
    json_generator_set_root(generator, root);
    g_autoptr(GError) error = nullptr;
    if (!json_generator_to_file(generator, path.c_str(), &error)) {
        g_printerr("bench_discover: %s\n", error->message);
        return false;
    }
    return true;
}

std::vector<guint> number_list(const char *text)
{
    std::vector<guint> numbers;
    g_auto(GStrv) items = g_strsplit(text != nullptr ? text : "", ",", 0);
    for (char **item = items; *item != nullptr; item++)
        if (**item != '\0')
            numbers.push_back(guint(g_ascii_strtoull(*item, nullptr, 10)));
    return numbers;
}

int command_layout(guint hosts, bool stock_cache)
{
    std::fputs(layout_text(layout_for(hosts, stock_cache)).c_str(), stdout);
    return 0;
}

int command_layout_error(guint hosts, bool stock_cache, const char *message, const std::string &out)
{
    g_autoptr(JsonBuilder) b = json_builder_new();
    begin_document(b, layout_for(hosts, stock_cache), nullptr);
    json_builder_set_member_name(b, "error");
    json_builder_add_string_value(b, message != nullptr ? message : "the rig did not come up");
    json_builder_set_member_name(b, "records");
    json_builder_begin_array(b);
    json_builder_end_array(b);
    json_builder_end_object(b);
    return write_document(b, out) ? 0 : 1;
}

void kill_live_children()
{
    for (pid_t pid : live_children)
        kill(pid, SIGKILL);
}

int command_run(Options options, guint hosts, bool stock_cache)
{
    Run run;
    run.options = std::move(options);
    run.layout = layout_for(hosts, stock_cache);
    std::string why;
    run.bus.reset(connect_bus(run.options.rig.bus_address, &why));
    if (!run.bus) {
        g_printerr("bench_discover: %s\n", why.c_str());
        return 1;
    }
    watch_name(run.bus.get(), run.name);
    const std::optional<pid_t> device_bus = device_process(run.options.rig, "bus.pid", "dbus-daemon");
    if (!device_bus) {
        g_printerr("bench_discover: the device's bus is not running\n");
        return 1;
    }
    run.device_bus = *device_bus;
    g_autoptr(JsonBuilder) document = json_builder_new();
    begin_document(document, run.layout, &run.options);
    json_builder_set_member_name(document, "records");
    json_builder_begin_array(document);
    run.records = document;
    const bool ok = run_scenarios(run);
    kill_live_children();
    json_builder_end_array(document);
    if (!ok) {
        json_builder_set_member_name(document, "error");
        json_builder_add_string_value(document, run.why.c_str());
    }
    json_builder_end_object(document);
    g_dbus_connection_signal_unsubscribe(run.bus.get(), run.name.subscription);
    const bool written = write_document(document, run.options.out);
    if (!ok)
        g_printerr("bench_discover: %u hosts%s: %s\n", hosts, stock_cache ? " (stock cache)" : "", run.why.c_str());
    return ok && written ? 0 : 1;
}
} // namespace

int main(int argc, char **argv)
{
    const char *command = argc > 1 ? argv[1] : "";
    gint hosts = 0;
    gboolean stock_cache = FALSE;
    g_autofree char *rig_script = nullptr, *rig_dir = nullptr, *bus = nullptr, *daemon = nullptr;
    g_autofree char *scenarios = nullptr, *timeouts = nullptr, *callers = nullptr, *cache = nullptr;
    g_autofree char *zeroconf = nullptr, *perf_dir = nullptr, *out = nullptr, *message = nullptr;
    gint rounds = 5;
    const GOptionEntry entries[] = {
        {"hosts", 0, 0, G_OPTION_ARG_INT, &hosts, "hosts in the layout", "H"},
        {"stock-cache", 0, 0, G_OPTION_ARG_NONE, &stock_cache, "leave the device's cache-entries-max at its default",
         nullptr},
        {"rig-script", 0, 0, G_OPTION_ARG_FILENAME, &rig_script, "the netns-rig script", "PATH"},
        {"rig-dir", 0, 0, G_OPTION_ARG_FILENAME, &rig_dir, "the rig's directory", "DIR"},
        {"bus", 0, 0, G_OPTION_ARG_STRING, &bus, "the device bus address", "ADDRESS"},
        {"daemon", 0, 0, G_OPTION_ARG_FILENAME, &daemon, "the daemon to start", "PATH"},
        {"scenarios", 0, 0, G_OPTION_ARG_STRING, &scenarios, "scale,peers,coalesce,activation", "LIST"},
        {"timeouts", 0, 0, G_OPTION_ARG_STRING, &timeouts, "browse windows (default 1,3)", "LIST"},
        {"callers", 0, 0, G_OPTION_ARG_STRING, &callers, "coalesced callers (default 1,10,100)", "LIST"},
        {"rounds", 0, 0, G_OPTION_ARG_INT, &rounds, "rounds (default 5)", "N"},
        {"cache", 0, 0, G_OPTION_ARG_STRING, &cache, "cold or warm (default cold)", "STATE"},
        {"zeroconf-script", 0, 0, G_OPTION_ARG_FILENAME, &zeroconf, "the python3-zeroconf script", "PATH"},
        {"perf-dir", 0, 0, G_OPTION_ARG_FILENAME, &perf_dir, "profile the daemon around each call into DIR", "DIR"},
        {"message", 0, 0, G_OPTION_ARG_STRING, &message, "why the layout did not come up", "TEXT"},
        {"out", 0, 0, G_OPTION_ARG_FILENAME, &out, "the JSON document to write", "FILE"},
        {},
    };
    g_autoptr(GOptionContext) context = g_option_context_new("layout|run|layout-error - the benchmark's driver");
    g_option_context_add_main_entries(context, entries, nullptr);
    g_autoptr(GError) error = nullptr;
    if (!g_option_context_parse(context, &argc, &argv, &error)) {
        g_printerr("bench_discover: %s\n", error->message);
        return 2;
    }
    if (hosts <= 0) {
        g_printerr("bench_discover: --hosts is required\n");
        return 2;
    }
    if (strcmp(command, "layout") == 0)
        return command_layout(guint(hosts), stock_cache);
    if (out == nullptr) {
        g_printerr("bench_discover: --out is required\n");
        return 2;
    }
    if (strcmp(command, "layout-error") == 0)
        return command_layout_error(guint(hosts), stock_cache, message, out);
    if (strcmp(command, "run") != 0 || rig_script == nullptr || rig_dir == nullptr || bus == nullptr ||
        daemon == nullptr || scenarios == nullptr || rounds <= 0) {
        g_printerr("bench_discover: usage: run --rig-script --rig-dir --bus --daemon --hosts --scenarios --out\n");
        return 2;
    }
    Options options;
    options.rig = {rig_script, rig_dir, bus};
    options.daemon = daemon;
    options.zeroconf_script = zeroconf != nullptr ? zeroconf : "";
    options.perf_dir = perf_dir != nullptr ? perf_dir : "";
    options.out = out;
    options.rounds = guint(rounds);
    options.cold = cache == nullptr || strcmp(cache, "warm") != 0;
    if (timeouts != nullptr)
        options.timeouts = number_list(timeouts);
    if (callers != nullptr)
        options.callers = number_list(callers);
    g_auto(GStrv) names = g_strsplit(scenarios, ",", 0);
    for (char **name = names; *name != nullptr; name++)
        options.scenarios.insert(*name);
    if (options.timeouts.empty() || options.callers.empty() ||
        (options.scenarios.count("peers") && options.zeroconf_script.empty())) {
        g_printerr("bench_discover: timeouts and callers must not be empty; peers needs --zeroconf-script\n");
        return 2;
    }
    g_unix_signal_add(SIGTERM, on_interrupt, nullptr);
    g_unix_signal_add(SIGINT, on_interrupt, nullptr);
    return command_run(std::move(options), guint(hosts), stock_cache);
}
