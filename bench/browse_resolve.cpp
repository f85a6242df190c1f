// Browses one service type and resolves every instance found, keeping all resolves live until COUNT distinct
// instances are resolved, then reports what that cost the process and exits. Built against this project's DNS-SD
// library and against other DNS-SD client libraries from the same source, so it uses only the calls and constants
// every one of them offers.
//
//     browse_resolve TYPE COUNT [TIMEOUT_SEC]
//
// Output, one KEY=value a line: resolved, wall_ms, cpu_ms, max_rss_kb, threads, fds and bus_connections (the last
// three sampled while every resolve is live; bus connections are counted on the bus that DBUS_SYSTEM_BUS_ADDRESS
// names, by the process id behind each unique name). Exit status 0 when COUNT instances were resolved, 1 otherwise.
#include <dns_sd.h>

#include <gio/gio.h>
#include <glib.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>

namespace
{

struct Bench {
    int wanted = 0;
    std::set<std::string> resolving;        // instance names with a resolve started
    std::set<std::string> resolved;         // instance names resolved
    std::map<DNSServiceRef, guint> watches; // every live ref and its watch
    GMainLoop *loop = nullptr;
};
Bench bench;

void watch_ref(DNSServiceRef ref)
{
    GIOChannel *channel = g_io_channel_unix_new(DNSServiceRefSockFD(ref));
    bench.watches[ref] = g_io_add_watch(
        channel, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR),
        [](GIOChannel *, GIOCondition, gpointer p) -> gboolean {
            DNSServiceProcessResult(static_cast<DNSServiceRef>(p));
            return TRUE;
        },
        ref);
    g_io_channel_unref(channel);
}

// Generic lambdas take the callback types from the header in use, whichever it is.
const auto resolve_reply = [](auto, auto, auto, auto error, auto full_name, auto, auto, auto, auto, auto context) {
    if (error != kDNSServiceErr_NoError || full_name == nullptr)
        return;
    bench.resolved.insert(static_cast<const char *>(context));
    if (static_cast<int>(bench.resolved.size()) >= bench.wanted)
        g_main_loop_quit(bench.loop);
};

const auto browse_reply = [](auto, auto flags, auto ifindex, auto error, auto name, auto type, auto domain, auto) {
    if (error != kDNSServiceErr_NoError || !(flags & kDNSServiceFlagsAdd))
        return;
    // A library may report an instance more than once (per interface, per transport): resolve each name once.
    auto [it, inserted] = bench.resolving.insert(name);
    if (!inserted)
        return;
    DNSServiceRef ref = nullptr;
    if (DNSServiceResolve(&ref, 0, ifindex, name, type, domain, resolve_reply, const_cast<char *>(it->c_str())) ==
        kDNSServiceErr_NoError)
        watch_ref(ref);
};

long status_field(const char *key)
{
    FILE *status = fopen("/proc/self/status", "r");
    if (status == nullptr)
        return -1;
    char line[256];
    long value = -1;
    while (fgets(line, sizeof line, status) != nullptr)
        if (strncmp(line, key, strlen(key)) == 0)
            value = strtol(line + strlen(key), nullptr, 10);
    fclose(status);
    return value;
}

long count_fds(void)
{
    GDir *dir = g_dir_open("/proc/self/fd", 0, nullptr);
    if (dir == nullptr)
        return -1;
    long count = 0;
    while (g_dir_read_name(dir) != nullptr)
        count++;
    g_dir_close(dir);
    return count - 1; // the directory's own descriptor
}

// The bus connections of this process, not counting the one made here to count them.
long count_bus_connections(void)
{
    const char *address = g_getenv("DBUS_SYSTEM_BUS_ADDRESS");
    if (address == nullptr)
        return -1;
    GDBusConnection *bus =
        g_dbus_connection_new_for_address_sync(address,
                                               GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                               nullptr, nullptr, nullptr);
    if (bus == nullptr)
        return -1;
    long count = -1;
    GVariant *names = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "ListNames", nullptr, G_VARIANT_TYPE("(as)"),
                                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (names != nullptr) {
        count = 0;
        GVariantIter *iter = nullptr;
        const char *name = nullptr;
        g_variant_get(names, "(as)", &iter);
        while (g_variant_iter_next(iter, "&s", &name)) {
            if (name[0] != ':')
                continue;
            GVariant *pid = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                        "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                                        g_variant_new("(s)", name), G_VARIANT_TYPE("(u)"),
                                                        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
            if (pid == nullptr)
                continue;
            guint32 value = 0;
            g_variant_get(pid, "(u)", &value);
            g_variant_unref(pid);
            if (value == static_cast<guint32>(getpid()))
                count++;
        }
        g_variant_iter_free(iter);
        g_variant_unref(names);
        count--;
    }
    g_object_unref(bus);
    return count;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: %s TYPE COUNT [TIMEOUT_SEC]\n", argv[0]);
        return 2;
    }
    const gint64 start = g_get_monotonic_time();
    bench.wanted = atoi(argv[2]);
    const guint timeout_sec = argc > 3 ? static_cast<guint>(atoi(argv[3])) : 60;
    bench.loop = g_main_loop_new(nullptr, FALSE);
    DNSServiceRef browse = nullptr;
    const DNSServiceErrorType error = DNSServiceBrowse(&browse, 0, 0, argv[1], nullptr, browse_reply, nullptr);
    if (error != kDNSServiceErr_NoError) {
        fprintf(stderr, "browse failed: %d\n", static_cast<int>(error));
        return 1;
    }
    watch_ref(browse);
    g_timeout_add_seconds(
        timeout_sec,
        [](gpointer) -> gboolean {
            g_main_loop_quit(bench.loop);
            return G_SOURCE_REMOVE;
        },
        nullptr);
    g_main_loop_run(bench.loop);
    const gint64 done = g_get_monotonic_time();

    const long threads = status_field("Threads:");
    const long fds = count_fds();
    const long connections = count_bus_connections();
    for (const auto &[ref, watch] : bench.watches) {
        g_source_remove(watch);
        DNSServiceRefDeallocate(ref);
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const long cpu_ms = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000L +
                        (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000L;
    // The wall time runs to the last resolve; the sampling after it is the bench's own work.
    printf("resolved=%zu\nwall_ms=%ld\ncpu_ms=%ld\nmax_rss_kb=%ld\nthreads=%ld\nfds=%ld\nbus_connections=%ld\n",
           bench.resolved.size(), long((done - start) / 1000), cpu_ms, usage.ru_maxrss, threads, fds, connections);
    return static_cast<int>(bench.resolved.size()) >= bench.wanted ? 0 : 1;
}
