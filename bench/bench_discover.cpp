// bench_discover: the benchmark's driver. It brings up each layout of its plan as a rig (tests/rig), runs the daemon
// and the tools a user would run instead inside the rig's device, and appends one JSON line per run to --out, which
// bench_report reads. scripts/bench builds both and runs them; `bench_discover --help` lists the options.
#include <gio/gio.h>
#include <gio/gunixinputstream.h>
#include <glib-unix.h>
#include <glib/gstdio.h>
#include <json-glib/json-glib.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "daemon_process.h"
#include "discovery_reply.h"
#include "main_context.h"
#include "discovery_interface.h"
#include "netns_rig.h"
#include "polling.h"
#include "private_bus.h"

// Two replies hold the same value: every host's entries alike, in order.
static bool operator==(const ReplyHost &x, const ReplyHost &y)
{
    return std::tie(x.keys, x.host_name, x.friendly_name, x.interface, x.ipv4, x.ipv6, x.services) ==
           std::tie(y.keys, y.host_name, y.friendly_name, y.interface, y.ipv4, y.ipv6, y.services);
}

namespace
{
// Every host offers both types, each with its own port and TXT, so a complete answer holds two services per host.
struct ServiceType {
    const char *type;
    guint16 port;
    const char *txt; // as the reply gives it ("k=v;k=v"); %d is the host's number on its peer
};
constexpr ServiceType SERVICE_TYPES[] = {{"_ipp._tcp", 631, "rp=printers/%d"}, {"_http._tcp", 80, "path=/"}};

// A peer's avahi-daemon takes time superlinear in its static hosts to establish them: 250 come up in seconds.
constexpr guint HOSTS_PER_PEER = 250;
// Peer p's hosts take 198.18.(15+p).k and fd52:7267::p:k, clear of the rig's own node addresses in 198.18.0.0/24
// (the device 198.18.0.1, peer p 198.18.0.(1+p)), all inside the rig's 198.18.0.0/16.
constexpr guint FIRST_HOST_SUBNET = 16;
constexpr guint HOSTS_PER_PEER_MAX = 254; // a peer's hosts fit in its /24
constexpr guint PEERS_MAX = 255 - FIRST_HOST_SUBNET + 1;
static_assert(HOSTS_PER_PEER <= HOSTS_PER_PEER_MAX && PEERS_MAX <= 253, "peers and hosts must fit the address plan");
// avahi-daemon's own default for cache-entries-max.
constexpr guint STOCK_CACHE_ENTRIES = 4096;
// PTR, SRV and TXT per service, A and AAAA per host, the reverse-address PTRs and the type enumeration: 16 per
// host leaves room.
constexpr guint CACHE_ENTRIES_PER_HOST = 16;
// The stock cache runs once, on this layout, where it cannot hold every record.
constexpr guint STOCK_CACHE_HOSTS = 1000;

// The browse window plus the daemon's 10 s of resolve grace, and slack for a cold, loaded responder.
constexpr gint CALL_LIMIT_MS = 60000;
// The daemon takes its name within well under a second; far longer means it never will.
constexpr guint NAME_WAIT_MS = 10000;
// avahi-browse at 2500 hosts ends within a minute; a tool still running at this limit is killed and marked so.
constexpr guint TOOL_LIMIT_MS = 120000;
constexpr guint STOP_WAIT_MS = 5000;
// Enough of a tool's output to say why it failed.
constexpr size_t OUTPUT_KEPT_BYTES = 2000;
// The daemon exits at its first idle check (every 2 s) once no call waits: a few checks are plenty.
constexpr guint IDLE_EXIT_WAIT_MS = 10000;
// avahi-daemon counts as done with a run once it has used no clock tick over this long; it may take a minute at
// most after a run of thousands of lookups.
constexpr guint AVAHI_QUIET_MS = 500;
constexpr guint AVAHI_SETTLE_MAX_MS = 60000;
// A peer's avahi-daemon announces its records a few times, a second or more apart, after it has come up.
constexpr guint PEERS_ANNOUNCED_QUIET_MS = 3000;
// zeroconf's resolves still running after the window get this long.
constexpr guint ZEROCONF_GRACE_SEC = 10;
// Large layouts take minutes to come up and to restart the device's avahi-daemon in.
constexpr const char *RIG_TIMEOUT_MS = "300000";

bool interrupted = false;

// Runs the default main context until `done` holds, `limit_ms` pass or the driver is interrupted.
bool wait_for(const std::function<bool()> &done, guint limit_ms)
{
    return spin_until([&] { return interrupted || done(); }, limit_ms) && !interrupted && done();
}

double now_s()
{
    return double(g_get_monotonic_time()) / G_USEC_PER_SEC;
}

// --- Layouts and what a complete answer holds ---------------------------------------------------------------------

struct Expected {
    guint16 port = 0;
    std::string txt;
    std::set<std::string> addresses;
};

struct Layout {
    guint hosts = 0, hosts_per_peer = HOSTS_PER_PEER;
    bool dual_stack = false, stock_cache = false;
    bool isolated = true; // each peer hears only the device
    guint cache_entries_max = STOCK_CACHE_ENTRIES;
    guint peers = 0;
    std::string text;                         // for netns-rig up
    std::map<std::string, Expected> services; // "TYPE HOST.local"
};

// Addresses as GLib writes them, so that every tool's spelling compares alike.
std::string canonical_address(const std::string &text)
{
    g_autoptr(GInetAddress) address = g_inet_address_new_from_string(text.c_str());
    g_autofree char *canonical = address != nullptr ? g_inet_address_to_string(address) : g_strdup(text.c_str());
    return canonical;
}

std::string format(const char *pattern, guint k)
{
    g_autofree char *text = g_strdup_printf(pattern, k);
    return text;
}

// Each peer's first type is a generated set, which also writes its hosts into the peer's hosts file; the second
// names the same hosts one service at a time, since a second generated set would write them again.
Layout layout_for(guint hosts, guint hosts_per_peer, bool isolated, bool dual_stack, bool stock_cache)
{
    Layout layout;
    layout.hosts = hosts;
    layout.hosts_per_peer = hosts_per_peer;
    layout.isolated = isolated;
    layout.dual_stack = dual_stack;
    layout.stock_cache = stock_cache;
    if (!stock_cache)
        while (layout.cache_entries_max < hosts * CACHE_ENTRIES_PER_HOST)
            layout.cache_entries_max *= 2;
    layout.peers = (hosts + hosts_per_peer - 1) / hosts_per_peer;
    g_autoptr(GString) text = g_string_new("device bench-dev\n");
    // Peers that hear one another answer, announce and cache each other's records: their CPU, not the device's
    // tools, would be what a large layout measures.
    if (isolated)
        g_string_append(text, "isolate-peers\n");
    if (!stock_cache)
        g_string_append_printf(text, "avahi server cache-entries-max=%u\n", layout.cache_entries_max);
    const ServiceType &first = SERVICE_TYPES[0], &second = SERVICE_TYPES[1];
    guint left = hosts;
    for (guint p = 1; p <= layout.peers; p++) {
        const guint count = left / (layout.peers - p + 1);
        left -= count;
        const guint subnet = FIRST_HOST_SUBNET + p - 1;
        g_string_append_printf(text,
                               "peer fleet%u\ngenerate %u %s %u Printer %u-%%d\ntxt %s\non-host h%u-%%d 198.18.%u.1", p,
                               count, first.type, first.port, p, first.txt, p, subnet);
        if (dual_stack)
            g_string_append_printf(text, " fd52:7267::%x:1", p);
        g_string_append_c(text, '\n');
        for (guint k = 1; k <= count; k++) {
            const std::string host = format("h%u-", p) + std::to_string(k);
            g_string_append_printf(text, "service %s %u Web %u-%u\ntxt %s\non-host %s\n", second.type, second.port, p,
                                   k, second.txt, host.c_str());
            std::set<std::string> addresses{format("198.18.%u.", subnet) + std::to_string(k)};
            if (dual_stack)
                addresses.insert(canonical_address(format("fd52:7267::%x:", p) + format("%x", k)));
            for (const ServiceType &t : SERVICE_TYPES)
                layout.services[std::string(t.type) + " " + host + ".local"] = {t.port, format(t.txt, k), addresses};
        }
    }
    layout.text = std::string(text->str, text->len);
    return layout;
}

// What one run found: each service with its port, TXT and the addresses seen for its host, gathered over the
// tool's answers (avahi-browse gives one address per line), and when the last one became complete.
struct Tally {
    explicit Tally(const Layout &layout) : layout(layout) {}
    const Layout &layout;
    struct Found : Expected {
        bool complete = false;
    };
    std::map<std::string, Found> found;
    guint complete = 0;
    double last_complete_s = 0;
    // Instances a browse alone announced, by type and name, and when the last new one came.
    std::set<std::string> announced;
    double last_announced_s = 0;

    void add(std::string type, std::string host, guint16 port, const std::string &txt,
             const std::vector<std::string> &addresses, double at_s)
    {
        if (type.ends_with(".local."))
            type.resize(type.size() - strlen(".local."));
        if (host.ends_with("."))
            host.pop_back();
        const std::string key = type + " " + host;
        const auto expected = layout.services.find(key);
        if (expected == layout.services.end())
            return;
        Found &f = found[key];
        f.port = port;
        f.txt = txt;
        for (const std::string &a : addresses)
            f.addresses.insert(canonical_address(a));
        if (f.complete || f.port != expected->second.port || f.txt != expected->second.txt ||
            !std::includes(f.addresses.begin(), f.addresses.end(), expected->second.addresses.begin(),
                           expected->second.addresses.end()))
            return;
        f.complete = true;
        complete++;
        last_complete_s = at_s;
    }
    void add_reply(const std::vector<ReplyHost> &hosts, double at_s)
    {
        for (const ReplyHost &h : hosts) {
            std::vector<std::string> addresses = h.ipv4;
            addresses.insert(addresses.end(), h.ipv6.begin(), h.ipv6.end());
            for (const ReplyService &s : h.services)
                add(s.type, h.host_name, s.port, s.txt, addresses, at_s);
        }
    }
};

// --- Processes --------------------------------------------------------------------------------------------------

// user+sys of every thread of the process, live or exited, in clock ticks, from /proc/PID/stat; also readable
// while the process is a zombie. No GLib call reads another process's CPU.
double process_cpu_ms(pid_t pid)
{
    g_autofree char *path = g_strdup_printf("/proc/%d/stat", pid);
    g_autofree char *text = nullptr;
    if (pid <= 0 || !g_file_get_contents(path, &text, nullptr, nullptr))
        return 0;
    // utime and stime are fields 14 and 15; the command name before them may hold spaces and parentheses.
    const char *rest = strrchr(text, ')');
    unsigned long utime = 0, stime = 0;
    if (rest == nullptr || sscanf(rest + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2)
        return 0;
    return double(utime + stime) * 1000.0 / double(sysconf(_SC_CLK_TCK));
}

// The peak resident set (VmHWM) in KiB of a live process.
double process_peak_rss_kib(pid_t pid)
{
    g_autofree char *path = g_strdup_printf("/proc/%d/status", pid);
    g_autofree char *text = nullptr;
    const char *line = g_file_get_contents(path, &text, nullptr, nullptr) ? strstr(text, "\nVmHWM:") : nullptr;
    return line != nullptr ? g_ascii_strtod(line + strlen("\nVmHWM:"), nullptr) : 0;
}

// A tool run inside the device as a child of the driver's own, reaped with wait4 for its CPU (a
// GSubprocess reaps its child itself and keeps no rusage). Killed and reaped with the object.
class Tool
{
  public:
    using OnLine = std::function<void(const char *line, double at_s)>;
    ~Tool()
    {
        g_cancellable_cancel(cancel_.get()); // a read still out then finishes without this object
        if (pid_ != 0 && !reaped_)
            reap(0);
    }
    // Runs argv in the device's network and UTS namespaces, with the device bus as the system bus. It enters them
    // itself, between fork and exec, so that its CPU and peak RSS are its own and not also a launcher's.
    bool start(const NetnsRig &rig, const std::vector<std::string> &argv, OnLine on_line, std::string *why)
    {
        // Standard output and error share one pipe, read line by line as they come, each line with its time.
        g_autoptr(GError) error = nullptr;
        int out[2] = {-1, -1};
        if (!g_unix_open_pipe(out, FD_CLOEXEC, &error))
            return *why = error->message, false;
        const std::string netns = "/run/netns/" + rig.device_netns();
        int namespaces[] = {open(netns.c_str(), O_RDONLY | O_CLOEXEC),
                            open(rig.value("RIG_DEVICE_UTS").c_str(), O_RDONLY | O_CLOEXEC)};
        g_autoptr(GStrvBuilder) args = g_strv_builder_new();
        for (const std::string &arg : argv)
            g_strv_builder_add(args, arg.c_str());
        g_auto(GStrv) strv = g_strv_builder_end(args);
        g_auto(GStrv) envp =
            g_environ_setenv(g_get_environ(), "DBUS_SYSTEM_BUS_ADDRESS", rig.bus_address().c_str(), TRUE);
        on_line_ = std::move(on_line);
        started_s = now_s();
        const bool spawned =
            namespaces[0] >= 0 && namespaces[1] >= 0 &&
            g_spawn_async_with_pipes_and_fds(
                nullptr, strv, envp,
                GSpawnFlags(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_SEARCH_PATH | G_SPAWN_STDIN_FROM_DEV_NULL),
                [](gpointer fds) {
                    const int *ns = static_cast<const int *>(fds);
                    if (setns(ns[0], CLONE_NEWNET) != 0 || setns(ns[1], CLONE_NEWUTS) != 0)
                        _exit(127);
                },
                namespaces, -1, out[1], out[1], nullptr, nullptr, 0, &pid_, nullptr, nullptr, nullptr, &error);
        for (int fd : {out[1], namespaces[0], namespaces[1]})
            if (fd >= 0)
                close(fd);
        out_.reset(g_data_input_stream_new(g_unix_input_stream_new(out[0], TRUE)));
        g_object_unref(g_filter_input_stream_get_base_stream(G_FILTER_INPUT_STREAM(out_.get())));
        if (!spawned)
            return *why = "cannot start " + argv.at(0) + ": " + (error ? error->message : "no device namespaces"),
                   false;
        read_next();
        return true;
    }
    bool ended() const { return ended_s > 0; }
    void stop() const { kill(pid_, SIGTERM); }
    // Reaps it once its output has ended, killing it when it lingers `limit_ms` beyond.
    void reap(guint limit_ms)
    {
        if (!poll_until([this] { return wait4(pid_, &status_, WNOHANG, &usage_) == pid_; }, limit_ms)) {
            kill(pid_, SIGKILL);
            wait4(pid_, &status_, 0, &usage_);
        }
        reaped_ = true;
    }
    bool failed() const { return !WIFEXITED(status_) || WEXITSTATUS(status_) != 0; }
    double cpu_ms() const
    {
        const timeval &u = usage_.ru_utime, &s = usage_.ru_stime;
        return double(u.tv_sec + s.tv_sec) * 1e3 + double(u.tv_usec + s.tv_usec) / 1e3;
    }
    // wait4's ru_maxrss would also hold the driver's own peak, which a child takes over at fork and keeps through
    // exec; the tool's own is its VmHWM, read while it runs.
    bool sample()
    {
        if (!ended())
            peak_rss_kib = std::max(peak_rss_kib, process_peak_rss_kib(pid_));
        return ended();
    }

    // What it said (the start of it, for a failure), how often avahi-daemon refused it an object, and when.
    std::string output;
    guint too_many_objects = 0;
    double started_s = 0, ended_s = 0, peak_rss_kib = 0;

  private:
    void read_next()
    {
        g_data_input_stream_read_line_async(out_.get(), G_PRIORITY_DEFAULT, cancel_.get(), on_line_cb, this);
    }
    static void on_line_cb(GObject *source, GAsyncResult *result, gpointer self) noexcept
    {
        g_autoptr(GError) error = nullptr;
        g_autofree char *line =
            g_data_input_stream_read_line_finish(G_DATA_INPUT_STREAM(source), result, nullptr, &error);
        if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
            return;
        auto *tool = static_cast<Tool *>(self);
        if (line == nullptr) {
            tool->ended_s = now_s();
            return;
        }
        // avahi-daemon refuses a client's objects past its limit; what the tool says otherwise is kept for a failure.
        if (strstr(line, "Too many objects") != nullptr)
            tool->too_many_objects++;
        if (tool->output.size() < OUTPUT_KEPT_BYTES)
            tool->output += std::string(line) + "\n";
        tool->on_line_(line, now_s());
        tool->read_next();
    }

    GPid pid_ = 0;
    bool reaped_ = false;
    int status_ = 0;
    rusage usage_{};
    GLibPtr<GDataInputStream, g_object_unref> out_;
    GLibPtr<GCancellable, g_object_unref> cancel_{g_cancellable_new()};
    OnLine on_line_;
};

// --- Runs ---------------------------------------------------------------------------------------------------------

// A daemon the driver measures: the DNS-SD provider it was built with ("avahi", "mdns") and its binary.
struct Subject {
    std::string provider, binary;
};

struct Options {
    std::vector<Subject> daemons; // each measured in every round, as a subject of its own
    std::string zeroconf_script, out;
    std::set<std::string> scenarios;
    std::vector<guint> hosts, small_hosts, timeouts{1, 3}, callers{1, 10, 100}, hosts_per_peer{HOSTS_PER_PEER};
    std::vector<bool> families{true, true}; // IPv4-only, dual-stack
    guint rounds = 3;
    bool cold = true, isolated = true;
};

// Datagrams the device's namespace dropped for a full socket receive buffer, over IPv4 and IPv6.
struct UdpDrops {
    double udp = 0, udp6 = 0;
};

// The counter `name` from /proc/PID/net/FILE, which is the namespace of PID's: /proc/net/snmp gives a header line and
// a value line per protocol ("Udp: ... RcvbufErrors ..."), /proc/net/snmp6 a "name value" line per counter.
double net_counter(pid_t pid, const char *file, std::string_view prefix, std::string_view name)
{
    g_autofree char *path = g_strdup_printf("/proc/%d/net/%s", pid, file);
    g_autofree char *text = nullptr;
    if (pid <= 0 || !g_file_get_contents(path, &text, nullptr, nullptr))
        return NAN;
    g_auto(GStrv) lines = g_strsplit(text, "\n", 0);
    for (guint i = 0; lines[i] != nullptr; i++) {
        g_auto(GStrv) words = g_strsplit_set(lines[i], " \t", 0);
        std::vector<std::string_view> fields;
        for (char **w = words; *w != nullptr; w++)
            if (**w != '\0')
                fields.emplace_back(*w);
        if (fields.size() == 2 && fields[0] == name)
            return g_ascii_strtod(std::string(fields[1]).c_str(), nullptr);
        if (fields.empty() || fields[0] != prefix || lines[i + 1] == nullptr)
            continue;
        g_auto(GStrv) values = g_strsplit(lines[i + 1], " ", 0);
        const auto at = std::find(fields.begin(), fields.end(), name);
        if (at != fields.end() && guint(at - fields.begin()) < g_strv_length(values))
            return g_ascii_strtod(values[at - fields.begin()], nullptr);
    }
    return NAN;
}

UdpDrops udp_drops(const NetnsRig &rig)
{
    const pid_t in_device = rig.device_bus_pid();
    return {net_counter(in_device, "snmp", "Udp:", "RcvbufErrors"),
            net_counter(in_device, "snmp6", "", "Udp6RcvbufErrors")};
}

// What the peers' avahi-daemons have spent: the machine's share of a run that is not the device's. The rig writes
// each one's pid beside its files, and avahi-daemon is the process of that pid (every step to it execs).
double peers_avahi_cpu_ms(const NetnsRig &rig)
{
    double cpu_ms = 0;
    for (const RigPeer &peer : rig.peers()) {
        g_autofree char *text = nullptr;
        if (g_file_get_contents((rig.dir() + "/peers/" + peer.name + "/avahi.pid").c_str(), &text, nullptr, nullptr))
            cpu_ms += process_cpu_ms(pid_t(g_ascii_strtoll(text, nullptr, 10)));
    }
    return cpu_ms;
}

struct Bench {
    Bench(const Options &options, const Layout &layout, NetnsRig &rig) : options(options), layout(layout), rig(rig) {}
    const Options &options;
    const Layout &layout;
    NetnsRig &rig;
    std::string why;     // the first failure, which ends the layout's runs
    double rmem_max = 0; // the device's net.core.rmem_max, which bounds what a socket may ask for
    UdpDrops drops_before;
    double peers_cpu_before_ms = 0;
};

bool fail(Bench &b, const std::string &why)
{
    b.why = b.why.empty() ? why : b.why;
    return false;
}

// One JSON line: the layout, what ran, and its figures.
using Record = GLibPtr<JsonObject, json_object_unref>;

// Figures by name and value: set(r, "cpu_ms", 12.0, "found", 900.0, ...). One that could not be read (NaN) is left
// out, as JSON has no spelling for it.
template <typename... Rest>
void set(const Record &r, const char *name, double value, Rest... rest)
{
    if (std::isfinite(value))
        json_object_set_double_member(r.get(), name, value);
    if constexpr (sizeof...(rest) > 0)
        set(r, rest...);
}

Record new_record(const Options &options, const Layout &layout, const char *scenario, const char *tool, guint round)
{
    Record r(json_object_new());
    g_autoptr(GDateTime) date = g_date_time_new_now_utc();
    g_autofree char *when = g_date_time_format_iso8601(date);
    json_object_set_string_member(r.get(), "date", when);
    json_object_set_string_member(r.get(), "cache", options.cold ? "cold" : "warm");
    json_object_set_string_member(r.get(), "family", layout.dual_stack ? "dual" : "ipv4");
    json_object_set_string_member(r.get(), "scenario", scenario);
    json_object_set_string_member(r.get(), "tool", tool);
    json_object_set_boolean_member(r.get(), "stock_cache", layout.stock_cache);
    json_object_set_boolean_member(r.get(), "isolated", layout.isolated);
    set(r, "cores", g_get_num_processors(), "hosts", layout.hosts, "hosts_per_peer", layout.hosts_per_peer, "peers",
        layout.peers, "cache_entries_max", layout.cache_entries_max, "advertised", layout.services.size(), "round",
        round);
    return r;
}

void set_tally(const Record &r, const Tally &tally, double window_s, double started_s)
{
    const double advertised = double(tally.layout.services.size());
    set(r, "complete", tally.complete, "complete_pct", 100.0 * tally.complete / advertised, "found",
        double(tally.found.size()));
    set(r, "empty", tally.found.empty());
    if (tally.complete > 0)
        set(r, "answer_s", tally.last_complete_s - started_s, "past_t_s", tally.last_complete_s - started_s - window_s);
}

bool append(const Options &options, const Record &r)
{
    g_autoptr(JsonNode) node = json_node_init_object(json_node_alloc(), r.get());
    g_autofree char *text = json_to_string(node, FALSE);
    const std::string line = std::string(text) + "\n";
    g_autoptr(GFile) file = g_file_new_for_path(options.out.c_str());
    g_autoptr(GError) error = nullptr;
    g_autoptr(GFileOutputStream) stream = g_file_append_to(file, G_FILE_CREATE_NONE, nullptr, &error);
    if (stream == nullptr ||
        !g_output_stream_write_all(G_OUTPUT_STREAM(stream), line.data(), line.size(), nullptr, nullptr, &error))
        return g_printerr("bench_discover: %s: %s\n", options.out.c_str(), error->message), false;
    return true;
}

// The device's avahi-daemon's CPU once it has used no clock tick over `quiet_ms`: what a run cost it, also the
// work it does after the answer (freeing objects, refreshing what was asked for).
double avahi_cpu_once_quiet(NetnsRig &rig, guint quiet_ms = AVAHI_QUIET_MS)
{
    const pid_t avahi = rig.device_avahi_pid();
    const double tick_ms = 1000.0 / double(sysconf(_SC_CLK_TCK));
    double before = process_cpu_ms(avahi);
    for (guint waited = 0; waited < AVAHI_SETTLE_MAX_MS && !interrupted; waited += quiet_ms) {
        expect_nothing_more_for(quiet_ms);
        const double after = process_cpu_ms(avahi);
        if (after - before < tick_ms)
            return after;
        before = after;
    }
    return before;
}

// Cold: a new avahi-daemon on the device, with an empty cache, before every run. Either way a run starts from a
// quiet avahi-daemon, whose CPU it returns.
std::optional<double> prepare_avahi(Bench &b)
{
    std::string why;
    if (b.options.cold && (!b.rig.stop_avahi(&why) || !b.rig.start_avahi(&why)))
        return fail(b, why), std::nullopt;
    if (b.rig.device_avahi_pid() == 0)
        return fail(b, "the device's avahi-daemon is not running"), std::nullopt;
    const double avahi_ms = avahi_cpu_once_quiet(b.rig);
    b.drops_before = udp_drops(b.rig);
    b.peers_cpu_before_ms = peers_avahi_cpu_ms(b.rig);
    return avahi_ms;
}

// The receive-buffer drops in the device over the run, read once the device's avahi-daemon is quiet after it, and
// the buffer limit in force: a tool that lost packets there saw less than the network said. Also what the peers
// spent meanwhile.
void set_run_counters(const Bench &b, const Record &r)
{
    set(r, "peers_cpu_ms", peers_avahi_cpu_ms(b.rig) - b.peers_cpu_before_ms);
    const UdpDrops after = udp_drops(b.rig);
    set(r, "rcvbuf_errors_before", b.drops_before.udp, "rcvbuf_errors_after", after.udp, "udp6_rcvbuf_errors_before",
        b.drops_before.udp6, "udp6_rcvbuf_errors_after", after.udp6, "rcvbuf_errors",
        after.udp - b.drops_before.udp + after.udp6 - b.drops_before.udp6, "rmem_max", b.rmem_max);
}

const std::vector<std::string> TYPE_NAMES = {SERVICE_TYPES[0].type, SERVICE_TYPES[1].type};

// N identical concurrent callers, each on a bus connection of its own, against a daemon started for them inside
// the device, as the tests start it. Its CPU and peak RSS are read over the call, before it goes.
bool discover_run(Bench &b, const Subject &subject, const char *scenario, guint round, guint timeout, guint callers)
{
    std::vector<BusConnection> connections;
    for (guint i = 0; i < callers; i++) {
        g_autoptr(GError) error = nullptr;
        connections.emplace_back(connect_to_bus(b.rig.bus_address(), &error));
        if (!connections.back())
            return fail(b, std::string("cannot connect to the device bus: ") + error->message);
    }
    const std::optional<double> avahi_before = prepare_avahi(b);
    if (!avahi_before)
        return false;
    // The daemon is killed and reaped with this object, before the next run prepares the device: a querier's
    // cache, which ends with its process, carries nothing over into the next call.
    DaemonProcess daemon(subject.binary);
    DaemonOptions daemon_options = daemon_on_bus(b.rig.bus_address());
    daemon_options.command_prefix = b.rig.exec_prefix();
    if (!daemon.start(daemon_options) || !daemon.wait_for_name(connections[0].get(), true, NAME_WAIT_MS))
        return fail(b, "the daemon did not take its name: " + daemon.failure() + daemon.output());
    const double cpu_before = process_cpu_ms(daemon.pid());
    std::vector<std::unique_ptr<DiscoverInFlight>> calls;
    for (const BusConnection &c : connections)
        calls.push_back(std::make_unique<DiscoverInFlight>(c.get(), TYPE_NAMES, timeout, CALL_LIMIT_MS));
    const double sent_s = now_s();
    // Read while the replies come in: the daemon may leave at its idle check before the last one is read here.
    double cpu_after = cpu_before, peak_rss_kib = 0;
    auto sample = [&] {
        cpu_after = std::max(cpu_after, process_cpu_ms(daemon.pid()));
        peak_rss_kib = std::max(peak_rss_kib, process_peak_rss_kib(daemon.pid()));
    };
    const bool answered = wait_for(
        [&] {
            sample();
            return std::all_of(calls.begin(), calls.end(), [](const auto &c) { return c->answered(); });
        },
        CALL_LIMIT_MS + 1000);
    sample();
    const double avahi_ms = avahi_cpu_once_quiet(b.rig) - *avahi_before;
    if (!answered)
        return fail(b, "no reply to Discover in time: " + daemon.output());
    for (const auto &c : calls)
        if (!c->result().error_name.empty())
            return fail(b, "Discover failed: " + c->result().error_name + ": " + c->result().message);

    const CallResult &one = calls[0]->result();
    Tally tally(b.layout);
    tally.add_reply(one.hosts, sent_s + double(one.elapsed_us) / G_USEC_PER_SEC);
    gint64 first_us = one.elapsed_us, last_us = one.elapsed_us;
    bool same_value = true;
    for (const auto &c : calls) {
        first_us = std::min(first_us, c->result().elapsed_us);
        last_us = std::max(last_us, c->result().elapsed_us);
        same_value = same_value && c->result().hosts == one.hosts;
    }
    Record r = new_record(b.options, b.layout, scenario, "Discover", round);
    json_object_set_string_member(r.get(), "provider", subject.provider.c_str());
    set(r, "T", timeout, "callers", callers);
    set_tally(r, tally, 0, 0);
    // The reply carries every service at once: its time is the call's, complete or not.
    set(r, "answer_s", double(last_us) / G_USEC_PER_SEC, "past_t_s", double(last_us) / G_USEC_PER_SEC - timeout,
        "cpu_ms", cpu_after - cpu_before, "avahi_cpu_ms", avahi_ms, "peak_rss_kib", peak_rss_kib);
    set_run_counters(b, r);
    if (callers > 1 || strcmp(scenario, "coalesce") == 0) {
        const auto discoveries = std::count_if(daemon.lines().begin(), daemon.lines().end(), [](const auto &line) {
            return line.find("Discovered ") != std::string::npos;
        });
        set(r, "discoveries", double(discoveries), "same_value", same_value ? 1 : 0, "spread_ms",
            double(last_us - first_us) / 1000);
    }
    return append(b.options, r);
}

// avahi-browse -p -r: "=;eth0;IPv4;NAME;TYPE;local;HOST;ADDRESS;PORT;TXT", its TXT items quoted and in reverse.
// avahi-browse -p without -r: "+;eth0;IPv4;NAME;TYPE;local", once per transport and interface.
void take_announced_line(const char *line, double at_s, Tally &tally)
{
    g_auto(GStrv) fields = g_strsplit(line, ";", 6);
    if (line[0] == '+' && g_strv_length(fields) == 6 &&
        tally.announced.insert(std::string(fields[4]) + " " + fields[3]).second)
        tally.last_announced_s = at_s;
}

void take_avahi_browse_line(const char *type, const char *line, double at_s, Tally &tally)
{
    g_auto(GStrv) fields = g_strsplit(line, ";", 10);
    if (line[0] != '=' || g_strv_length(fields) < 10)
        return;
    std::string txt;
    for (const char *at = strchr(fields[9], '"'), *end; at != nullptr && (end = strchr(at + 1, '"')) != nullptr;
         at = strchr(end + 1, '"'))
        txt = std::string(at + 1, end) + (txt.empty() ? "" : ";") + txt;
    tally.add(type, fields[6], guint16(g_ascii_strtoull(fields[8], nullptr, 10)), txt, {fields[7]}, at_s);
}

// The zeroconf script: one JSON object per resolved service, its TXT items joined as the reply joins them.
void take_zeroconf_line(const char *line, double at_s, Tally &tally)
{
    g_autoptr(JsonParser) parser = json_parser_new();
    if (!json_parser_load_from_data(parser, line, -1, nullptr) || !JSON_NODE_HOLDS_OBJECT(json_parser_get_root(parser)))
        return;
    JsonObject *o = json_node_get_object(json_parser_get_root(parser));
    std::vector<std::string> addresses;
    JsonArray *array = json_object_get_array_member(o, "addresses");
    for (guint i = 0; array != nullptr && i < json_array_get_length(array); i++)
        addresses.emplace_back(json_array_get_string_element(array, i));
    tally.add(json_object_get_string_member(o, "type"), json_object_get_string_member(o, "host"),
              guint16(json_object_get_int_member(o, "port")), json_object_get_string_member(o, "txt"), addresses, at_s);
}

// avahi-browse (a process per type, both at once; it decides itself when it is done), the zeroconf script for a
// window, or a browse alone (avahi-browse without resolving, a process per type, stopped at the window's end),
// inside the device, from a prepared avahi-daemon.
bool tool_run(Bench &b, guint round, const char *tool, guint window)
{
    const std::optional<double> avahi_before = prepare_avahi(b);
    if (!avahi_before)
        return false;
    const bool avahi_browse = strcmp(tool, "avahi-browse") == 0, browse_only = strcmp(tool, "browse") == 0;
    Tally tally(b.layout);
    std::vector<std::unique_ptr<Tool>> processes;
    std::string why;
    auto start = [&](const std::vector<std::string> &argv, const char *type) {
        processes.push_back(std::make_unique<Tool>());
        return processes.back()->start(
            b.rig, argv,
            [&tally, type, browse_only](const char *line, double at_s) {
                browse_only ? take_announced_line(line, at_s, tally)
                : type      ? take_avahi_browse_line(type, line, at_s, tally)
                            : take_zeroconf_line(line, at_s, tally);
            },
            &why);
    };
    bool started = true;
    if (avahi_browse || browse_only) {
        for (const ServiceType &t : SERVICE_TYPES)
            started = started && start(browse_only ? std::vector<std::string>{"avahi-browse", "-p", "-k", t.type}
                                                   : std::vector<std::string>{"avahi-browse", "-r", "-p", "-t", t.type},
                                       t.type);
    } else {
        std::vector<std::string> argv = {"/usr/bin/python3", b.options.zeroconf_script, std::to_string(window),
                                         std::to_string(ZEROCONF_GRACE_SEC), b.layout.dual_stack ? "all" : "ipv4"};
        argv.insert(argv.end(), TYPE_NAMES.begin(), TYPE_NAMES.end());
        started = start(argv, nullptr);
    }
    const bool ended =
        started &&
        wait_for(
            [&] { return std::all_of(processes.begin(), processes.end(), [](const auto &p) { return p->sample(); }); },
            browse_only ? window * 1000 : TOOL_LIMIT_MS);
    // A browse alone runs until it is stopped: the window is its end, as the daemon frees its browsers then. One that
    // ended before it could not browse.
    const bool browse_ended_early =
        browse_only && std::any_of(processes.begin(), processes.end(), [](const auto &p) { return p->ended(); });
    if (browse_only)
        for (const auto &p : processes)
            p->stop();
    if (!started || interrupted)
        return fail(b, why.empty() ? "interrupted" : why);
    double cpu_ms = 0, rss_kib = 0, exit_s = 0;
    guint too_many_objects = 0;
    bool failed = false;
    std::string output;
    for (const auto &p : processes) {
        p->reap(STOP_WAIT_MS);
        cpu_ms += p->cpu_ms();
        rss_kib += p->peak_rss_kib;
        exit_s = std::max(exit_s, p->ended_s - p->started_s);
        failed = failed || p->failed();
        output += p->output;
        too_many_objects += p->too_many_objects;
    }
    const double avahi_ms = avahi_cpu_once_quiet(b.rig) - *avahi_before;
    // A tool that failed for any reason but its own object limit is broken here, not slow.
    if ((ended && failed && too_many_objects == 0 && !browse_only) || browse_ended_early)
        return fail(b, std::string(tool) + " failed: " + output);
    Record r = new_record(b.options, b.layout, browse_only ? "browse" : "peers", tool, round);
    set(r, "T", window);
    const double started_s = processes.front()->started_s;
    if (browse_only) {
        set(r, "announced", tally.announced.size(), "announced_pct",
            100.0 * tally.announced.size() / b.layout.services.size());
        if (!tally.announced.empty())
            set(r, "last_announced_s", tally.last_announced_s - started_s);
    } else {
        set_tally(r, tally, window, started_s);
    }
    set(r, "exit_s", exit_s, "cpu_ms", cpu_ms, "avahi_cpu_ms", avahi_ms, "peak_rss_kib", rss_kib, "too_many_objects",
        too_many_objects);
    set(r, "killed", !ended && !browse_only);
    set_run_counters(b, r);
    return append(b.options, r);
}

// A call to a daemon that is not running, which the device's bus starts; then its idle exit.
bool activation_run(Bench &b, const Subject &subject, guint round, guint timeout)
{
    const std::string service_file = b.rig.bus_service_dir() + "/" + DISCOVERY_BUS_NAME + ".service";
    // The bus runs it by a name of its own (the driver's arguments name the daemon), to see when it has gone.
    const std::string exec = b.rig.dir() + "/activated-mdns-discoveryd-" + subject.provider;
    const std::string service =
        std::string("[D-BUS Service]\nName=") + DISCOVERY_BUS_NAME + "\nExec=" + exec + "\nUser=root\n";
    if (symlink(subject.binary.c_str(), exec.c_str()) != 0 && errno != EEXIST)
        return fail(b, exec + ": " + g_strerror(errno));
    g_autoptr(GError) error = nullptr;
    BusConnection bus(connect_to_bus(b.rig.bus_address(), &error));
    if (!bus || !g_file_set_contents(service_file.c_str(), service.c_str(), -1, &error))
        return fail(b, error->message);
    const std::optional<double> avahi_before = prepare_avahi(b);
    std::pair<double, GLibPtr<GVariant, g_variant_unref>> reply{0, nullptr}; // when, and what
    const double sent_s = now_s();
    g_dbus_connection_call(
        bus.get(), DISCOVERY_BUS_NAME, DISCOVERY_OBJECT_PATH, DISCOVERY_INTERFACE, "Discover",
        g_variant_new("(^asu)", std::vector<const char *>{SERVICE_TYPES[0].type, SERVICE_TYPES[1].type, nullptr}.data(),
                      timeout),
        G_VARIANT_TYPE("(a(a{sv}))"), G_DBUS_CALL_FLAGS_NONE, CALL_LIMIT_MS, nullptr,
        [](GObject *source, GAsyncResult *result, gpointer data) noexcept {
            auto *r = static_cast<decltype(reply) *>(data);
            r->first = now_s();
            r->second.reset(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr));
        },
        &reply);
    const bool owned = wait_for_name_owner(bus.get(), DISCOVERY_BUS_NAME, true, CALL_LIMIT_MS);
    const double owned_s = now_s();
    const bool ok = avahi_before && owned && wait_for([&] { return reply.first > 0; }, CALL_LIMIT_MS + 1000) &&
                    reply.second != nullptr;
    const bool exited = ok && wait_for_name_owner(bus.get(), DISCOVERY_BUS_NAME, false, IDLE_EXIT_WAIT_MS) &&
                        wait_for_no_process_with_argument(exec, IDLE_EXIT_WAIT_MS);
    const double exited_s = now_s();
    g_unlink(service_file.c_str());
    if (!ok || !exited)
        return fail(b, ok ? "the activated daemon did not exit when idle" : "the activated daemon did not answer");
    Tally tally(b.layout);
    tally.add_reply(hosts_of(reply.second.get()), reply.first);
    const double avahi_ms = avahi_cpu_once_quiet(b.rig) - *avahi_before;
    Record r = new_record(b.options, b.layout, "activation", "Discover", round);
    json_object_set_string_member(r.get(), "provider", subject.provider.c_str());
    set(r, "T", timeout);
    set_tally(r, tally, 0, 0);
    set(r, "past_t_s", reply.first - sent_s - timeout, "activation_s", owned_s - sent_s, "avahi_cpu_ms", avahi_ms,
        "idle_exit_s", exited_s - reply.first);
    set_run_counters(b, r);
    return append(b.options, r);
}

// --- The plan ---------------------------------------------------------------------------------------------------

// One round on a layout, its runs in one order on odd rounds and the reverse on even ones, so that no run always
// follows the same other.
bool round_on(Bench &b, const std::set<std::string> &scenarios, guint round)
{
    const Options &o = b.options;
    std::vector<std::function<bool()>> steps;
    // Every provider's run of a step prepares the device's avahi-daemon itself, right before it: a querier's
    // questions make the peers multicast answers that avahi-daemon caches, and a cold run after it starts anew.
    if (scenarios.count("scale"))
        for (guint t : o.timeouts)
            for (const Subject &d : o.daemons)
                steps.push_back([&b, &d, round, t] { return discover_run(b, d, "scale", round, t, 1); });
    if (scenarios.count("peers")) {
        steps.push_back([&b, round] { return tool_run(b, round, "avahi-browse", 0); });
        for (guint t : o.timeouts)
            steps.push_back([&b, round, t] { return tool_run(b, round, "zeroconf", t); });
    }
    if (scenarios.count("browse"))
        for (guint t : o.timeouts)
            steps.push_back([&b, round, t] { return tool_run(b, round, "browse", t); });
    if (scenarios.count("coalesce"))
        for (guint n : o.callers)
            for (const Subject &d : o.daemons)
                steps.push_back(
                    [&b, &d, round, n, &o] { return discover_run(b, d, "coalesce", round, o.timeouts[0], n); });
    if (scenarios.count("activation"))
        for (const Subject &d : o.daemons)
            steps.push_back([&b, &d, round, &o] { return activation_run(b, d, round, o.timeouts[0]); });
    if (round % 2 == 0)
        std::reverse(steps.begin(), steps.end());
    return std::all_of(steps.begin(), steps.end(), [](const auto &step) { return step(); });
}

// /proc/sys/net answers for the namespace of the process that reads it, so a process inside the device reads it.
double device_rmem_max(const NetnsRig &rig)
{
    std::vector<std::string> argv = rig.exec_prefix();
    argv.insert(argv.end(), {"cat", "/proc/sys/net/core/rmem_max"});
    std::string output;
    return NetnsRig::run_command(argv, &output, nullptr) ? g_ascii_strtod(output.c_str(), nullptr) : NAN;
}

// Brings up the layout, runs its rounds and tears it down; a failure is a JSON line of its own.
bool measure(const Options &o, const Layout &layout, const std::set<std::string> &scenarios)
{
    g_printerr("== %u hosts, %u per peer%s, %s%s\n", layout.hosts, layout.hosts_per_peer,
               layout.isolated ? " (isolated)" : "", layout.dual_stack ? "dual-stack" : "IPv4-only",
               layout.stock_cache ? ", stock cache" : "");
    std::string why;
    if (std::unique_ptr<NetnsRig> rig = NetnsRig::up(layout.text, &why)) {
        Bench b{o, layout, *rig};
        b.rmem_max = device_rmem_max(*rig);
        // The device caches what the peers announce once they are up: the first cold round starts once they have
        // finished, or it would find much of the network cached.
        avahi_cpu_once_quiet(*rig, PEERS_ANNOUNCED_QUIET_MS);
        // Warm rounds start from a cache one call has filled; its line (scenario "warm-up") is in no table.
        if (!o.cold)
            discover_run(b, o.daemons.front(), "warm-up", 0, o.timeouts.back(), 1);
        for (guint round = 1; round <= o.rounds && b.why.empty(); round++)
            if (!round_on(b, scenarios, round) && b.why.empty())
                b.why = "interrupted";
        why = b.why;
    } else {
        why = "netns-rig up: " + why;
    }
    if (why.empty() || interrupted)
        return why.empty();
    g_printerr("bench_discover: %s\n", why.c_str());
    Record r = new_record(o, layout, "error", "", 0);
    json_object_set_string_member(r.get(), "error", why.c_str());
    append(o, r);
    return false;
}

std::vector<guint> numbers(const char *text, std::vector<guint> otherwise)
{
    if (text == nullptr)
        return otherwise;
    std::vector<guint> list;
    g_auto(GStrv) items = g_strsplit(text, ",", 0);
    for (char **item = items; *item != nullptr; item++)
        if (guint64 n = g_ascii_strtoull(*item, nullptr, 10); n > 0)
            list.push_back(guint(n));
    return list;
}

gboolean on_signal(gpointer) noexcept
{
    interrupted = true;
    return G_SOURCE_CONTINUE;
}
} // namespace

int main(int argc, char **argv)
{
    g_auto(GStrv) daemons = nullptr;
    g_autofree char *zeroconf = nullptr, *out = nullptr, *scenarios = nullptr, *hosts = nullptr;
    g_autofree char *families = nullptr, *timeouts = nullptr, *callers = nullptr, *cache = nullptr;
    g_autofree char *hosts_per_peer = nullptr;
    gint rounds = 3;
    gboolean peers_hear_peers = FALSE, no_stock_cache = FALSE;
    // README.md says what each does and its default.
    const GOptionEntry entries[] = {
        {"scenarios", 's', 0, G_OPTION_ARG_STRING, &scenarios, "scale,peers,browse,coalesce,activation", "LIST"},
        {"hosts", 'H', 0, G_OPTION_ARG_STRING, &hosts, "layout sizes (10,100,450,1000,2500; 100 for coalesce...)",
         "LIST"},
        {"hosts-per-peer", 'P', 0, G_OPTION_ARG_STRING, &hosts_per_peer, "hosts on each peer (250; at most 254)",
         "LIST"},
        {"peers-hear-peers", 0, 0, G_OPTION_ARG_NONE, &peers_hear_peers,
         "leave the peers' bridge ports unisolated, so peers hear one another", nullptr},
        {"no-stock-cache", 0, 0, G_OPTION_ARG_NONE, &no_stock_cache,
         "leave out the layout at avahi-daemon's stock cache-entries-max", nullptr},
        {"families", 'f', 0, G_OPTION_ARG_STRING, &families, "ipv4,dual: IPv4-only and dual-stack hosts", "LIST"},
        {"timeouts", 't', 0, G_OPTION_ARG_STRING, &timeouts, "browse windows T (1,3)", "LIST"},
        {"callers", 'n', 0, G_OPTION_ARG_STRING, &callers, "coalesced callers (1,10,100)", "LIST"},
        {"rounds", 'r', 0, G_OPTION_ARG_INT, &rounds, "rounds (3)", "N"},
        {"cache", 'c', 0, G_OPTION_ARG_STRING, &cache, "cold (avahi-daemon restarted before every run) or warm",
         "STATE"},
        {"daemon", 0, 0, G_OPTION_ARG_FILENAME_ARRAY, &daemons,
         "a daemon to measure, built with PROVIDER (avahi when left out): an absolute path, as it runs in the "
         "device; once per provider",
         "[PROVIDER=]PATH"},
        {"zeroconf-script", 0, 0, G_OPTION_ARG_FILENAME, &zeroconf, "bench/zeroconf_discover.py", "PATH"},
        {"out", 'o', 0, G_OPTION_ARG_FILENAME, &out, "the file the JSON lines are appended to", "FILE"},
        {},
    };
    g_autoptr(GOptionContext) context = g_option_context_new("- the benchmark's driver");
    g_option_context_add_main_entries(context, entries, nullptr);
    g_autoptr(GError) error = nullptr;
    if (!g_option_context_parse(context, &argc, &argv, &error) || argc > 1 || daemons == nullptr ||
        zeroconf == nullptr || out == nullptr || rounds <= 0)
        return g_printerr("bench_discover: %s\n", error ? error->message : "--daemon, --zeroconf-script, --out"), 2;
    Options o;
    for (char **d = daemons; *d != nullptr; d++) {
        const char *equals = **d == '/' ? nullptr : strchr(*d, '=');
        Subject s{equals ? std::string(*d, size_t(equals - *d)) : "avahi", equals ? equals + 1 : *d};
        if (s.provider.empty() || s.binary.empty() ||
            std::any_of(o.daemons.begin(), o.daemons.end(),
                        [&s](const Subject &t) { return t.provider == s.provider; }))
            return g_printerr("bench_discover: --daemon %s: one daemon per provider, PROVIDER=PATH\n", *d), 2;
        o.daemons.push_back(std::move(s));
    }
    o.zeroconf_script = zeroconf;
    o.out = out;
    o.rounds = guint(rounds);
    o.cold = cache == nullptr || strcmp(cache, "warm") != 0;
    g_auto(GStrv) names =
        g_strsplit(scenarios != nullptr ? scenarios : "scale,peers,browse,coalesce,activation", ",", 0);
    o.scenarios.insert(names, names + g_strv_length(names));
    o.hosts = numbers(hosts, {10, 100, 450, 1000, 2500});
    o.small_hosts = numbers(hosts, {100});
    o.timeouts = numbers(timeouts, o.timeouts);
    o.callers = numbers(callers, o.callers);
    o.hosts_per_peer = numbers(hosts_per_peer, o.hosts_per_peer);
    o.isolated = !peers_hear_peers;
    for (guint hpp : o.hosts_per_peer)
        if (hpp > HOSTS_PER_PEER_MAX)
            return g_printerr("bench_discover: at most %u hosts per peer\n", HOSTS_PER_PEER_MAX), 2;
    if (families != nullptr)
        o.families = {strstr(families, "ipv4") != nullptr, strstr(families, "dual") != nullptr};
    if (o.timeouts.empty() || o.callers.empty() || o.hosts.empty() || o.hosts_per_peer.empty() ||
        (!o.families[0] && !o.families[1]))
        return g_printerr("bench_discover: an empty list\n"), 2;
    std::set<guint> sizes(o.hosts.begin(), o.hosts.end());
    sizes.insert(o.small_hosts.begin(), o.small_hosts.end());
    for (guint h : sizes)
        for (guint hpp : o.hosts_per_peer)
            if ((h + hpp - 1) / hpp > PEERS_MAX)
                return g_printerr("bench_discover: %u hosts at %u per peer take more than %u peers\n", h, hpp,
                                  PEERS_MAX),
                       2;
    g_unix_signal_add(SIGTERM, on_signal, nullptr);
    g_unix_signal_add(SIGINT, on_signal, nullptr);
    g_setenv("NETNS_RIG_TIMEOUT_MS", RIG_TIMEOUT_MS, FALSE);

    // Each size once per split into peers and family, smallest first: scale, peers and browse on o.hosts, coalesce
    // and activation on small_hosts; the stock cache once, on the dual-stack layout of STOCK_CACHE_HOSTS.
    bool ok = true;
    for (guint h : sizes)
        for (guint hpp : o.hosts_per_peer)
            for (int dual = 0; dual <= 1 && !interrupted; dual++) {
                if (!o.families[dual])
                    continue;
                std::set<std::string> list;
                for (const char *s : {"scale", "peers", "browse"})
                    if (o.scenarios.count(s) && std::count(o.hosts.begin(), o.hosts.end(), h))
                        list.insert(s);
                for (const char *s : {"coalesce", "activation"})
                    if (o.scenarios.count(s) && std::count(o.small_hosts.begin(), o.small_hosts.end(), h))
                        list.insert(s);
                if (!list.empty())
                    ok = measure(o, layout_for(h, hpp, o.isolated, dual, false), list) && ok;
                const bool stock_family = dual == 1 || !o.families[1];
                if (h == STOCK_CACHE_HOSTS && stock_family && list.count("scale") && !no_stock_cache && !interrupted)
                    ok = measure(o, layout_for(h, hpp, o.isolated, dual, true), {"scale"}) && ok;
            }
    return ok && !interrupted ? 0 : 1;
}
