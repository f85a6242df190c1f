/*
 * Runs a dbus-daemon of the test's own in a temporary directory and connects clients to it.
 * start() fills in the configuration template, spawns the daemon and keeps the address it prints,
 * which connect() then uses. Errors in start() go through fail(), which stops the daemon if it
 * runs and adds its log to the reason. stop() ends and reaps the process, and the destructor calls
 * it before removing the directory.
 */
#include "private_bus.h"

#include "main_context.h"
#include "polling.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
constexpr guint STOP_LIMIT_MS = 5000;
constexpr const char *DIR_PLACEHOLDER = "@BUS_DIR@";

int remove_entry(const char *path, const struct stat *, int, struct FTW *) noexcept
{
    remove(path);
    return 0; // go on: remove as much as can be removed
}

void remove_tree(const std::string &path)
{
    // FTW_DEPTH visits a directory after its contents, when it can be removed; FTW_PHYS does not
    // follow symbolic links, and FTW_MOUNT stays on one file system.
    nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
}

std::string replace_all(std::string text, std::string_view from, const std::string &to)
{
    // The search resumes after the inserted text, so a `to` that contains `from` cannot loop: "a"
    // to "aa" in "ba" gives "baa" and continues at index 3.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

std::string read_file_or_empty(const std::string &path)
{
    g_autofree char *contents = nullptr;
    if (!g_file_get_contents(path.c_str(), &contents, nullptr, nullptr))
        return {};
    return contents;
}

// Reads one line from `fd` within `limit_ms`; false on end of file, an error or the deadline.
bool read_line(int fd, guint limit_ms, std::string &line)
{
    const gint64 deadline = g_get_monotonic_time() + gint64(limit_ms) * 1000;
    for (;;) {
        const size_t end = line.find('\n');
        if (end != std::string::npos) {
            // Whatever was read beyond the line break is dropped.
            line.resize(end);
            return true;
        }
        // Worked out anew each round, so partial reads and interrupted calls do not extend the
        // limit. Less than a full millisecond left counts as expired.
        const gint64 left_ms = (deadline - g_get_monotonic_time()) / 1000;
        if (left_ms <= 0)
            return false;
        pollfd readable{fd, POLLIN, 0};
        const int ready = poll(&readable, 1, int(left_ms));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        char chunk[256];
        const ssize_t got = read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        // Zero is end of file: the writer closed its end before completing a line.
        if (got <= 0)
            return false;
        line.append(chunk, size_t(got));
    }
}
} // namespace

bool skip_root_tests()
{
    // With CI=true this is false even without root, so the tests run there instead of being
    // skipped.
    return geteuid() != 0 && g_strcmp0(g_getenv("CI"), "true") != 0;
}

bool wait_for_name_owner(GDBusConnection *connection, const char *name, bool wanted_owned, guint limit_ms)
{
    struct Seen {
        bool known = false, owned = false, released = false;
    } seen;
    const guint watch = g_bus_watch_name_on_connection(
        connection, name, G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection *, const char *, const char *, gpointer data) {
            auto *s = static_cast<Seen *>(data);
            s->known = s->owned = true;
        },
        [](GDBusConnection *, const char *, gpointer data) {
            auto *s = static_cast<Seen *>(data);
            s->known = true;
            s->owned = false;
        },
        &seen, [](gpointer data) { static_cast<Seen *>(data)->released = true; });
    // `known` tells "not reported yet" from "no owner": `owned` starts false, so without it a wait
    // for no owner would succeed at once.
    const bool reached = spin_until([&] { return seen.known && seen.owned == wanted_owned; }, limit_ms);
    g_bus_unwatch_name(watch);
    spin_until([&] { return seen.released; }, limit_ms); // GLib may still touch `seen` until then
    return reached;
}

PrivateBus::PrivateBus()
{
    g_autoptr(GError) error = nullptr;
    g_autofree char *made = g_dir_make_tmp("private-bus-XXXXXX", &error);
    g_assert_no_error(error);
    dir_ = made;
    // Unprivileged test clients must reach the socket and the daemon's files inside.
    const int made_open = chmod(dir_.c_str(), 0755);
    g_assert(made_open == 0);
    for (const char *sub : {"services", "bus.d"}) {
        const int made_sub = mkdir((dir_ + "/" + sub).c_str(), 0755);
        g_assert(made_sub == 0);
    }
}

PrivateBus::~PrivateBus()
{
    // The daemon has to be gone before its socket and log are removed with the directory.
    stop();
    remove_tree(dir_);
}

bool PrivateBus::fail(const std::string &why)
{
    // Stopping first means the log read below holds all that the daemon wrote.
    stop();
    failure_ = why;
    const std::string log = read_file_or_empty(dir_ + "/bus.log");
    if (!log.empty())
        failure_ += "; dbus-daemon said: " + log;
    return false;
}

bool PrivateBus::start(const char *config_name, guint limit_ms, const std::vector<std::string> &command_prefix)
{
    // stop() leaves config_path_ set, so once the template has been read the object cannot be
    // started again.
    g_assert(pid_ == 0 && config_path_.empty());
    const std::string source = std::string(TEST_DATA_DIR) + "/" + config_name;
    g_autoptr(GError) error = nullptr;
    g_autofree char *contents = nullptr;
    if (!g_file_get_contents(source.c_str(), &contents, nullptr, &error))
        return fail(error->message);
    config_path_ = dir_ + "/bus.conf";
    // With dir_ "/tmp/x", "@BUS_DIR@/services" becomes "/tmp/x/services".
    const std::string config = replace_all(contents, DIR_PLACEHOLDER, dir_);
    if (!g_file_set_contents(config_path_.c_str(), config.c_str(), gssize(config.size()), &error))
        return fail(error->message);

    const std::string log_path = dir_ + "/bus.log";
    const int log_fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (log_fd < 0)
        return fail("cannot create " + log_path + ": " + g_strerror(errno));

    // The bus must not pass the test's own service-manager or bus-starter context on to what it activates.
    g_auto(GStrv) env = g_get_environ();
    for (const char *variable : {"NOTIFY_SOCKET", "DBUS_STARTER_ADDRESS", "DBUS_STARTER_BUS_TYPE"})
        env = g_environ_unsetenv(env, variable);
    const std::string config_arg = "--config-file=" + config_path_;
    // Holds borrowed pointers into `command_prefix` and `config_arg`, which must stay unchanged
    // until the spawn.
    std::vector<const char *> argv;
    for (const std::string &word : command_prefix)
        argv.push_back(word.c_str());
    for (const char *word : {"dbus-daemon", "--nofork", "--nopidfile", "--nosyslog", "--print-address"})
        argv.push_back(word);
    argv.push_back(config_arg.c_str());
    argv.push_back(nullptr);
    GPid pid = 0;
    int address_fd = -1;
    // G_SPAWN_DO_NOT_REAP_CHILD keeps the process a direct child, so that stop() can wait for it.
    // Standard error goes to the log, while standard output is a pipe for the address.
    const gboolean spawned = g_spawn_async_with_pipes_and_fds(
        nullptr, argv.data(), env, GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_CLOEXEC_PIPES),
        nullptr, nullptr, -1, -1, log_fd, nullptr, nullptr, 0, &pid, nullptr, &address_fd, nullptr, &error);
    // The child has its own copy, so this one is closed whether or not the spawn worked.
    close(log_fd);
    if (!spawned)
        return fail(std::string("cannot start dbus-daemon: ") + error->message);
    // Set before the address is read, so that fail() also ends a daemon that never prints one.
    pid_ = pid;

    std::string line;
    // The bus prints its address once it listens, so clients can connect as soon as start()
    // returns.
    const bool printed = read_line(address_fd, limit_ms, line);
    close(address_fd);
    if (!printed)
        return fail("dbus-daemon printed no address within " + std::to_string(limit_ms) + " ms");
    address_ = line;
    return true;
}

GDBusConnection *PrivateBus::connect(GError **error) const
{
    g_assert(!address_.empty());
    return connect_to_bus(address_, error);
}

GDBusConnection *connect_to_bus(const std::string &address, GError **error)
{
    // The message bus flag makes GDBus say Hello and get a unique name. Each call opens a
    // connection of its own, which the caller owns.
    GDBusConnection *connection =
        g_dbus_connection_new_for_address_sync(address.c_str(),
                                               GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                               nullptr, nullptr, error);
    // Losing the bus, as after stop(), must not end the test process.
    if (connection != nullptr)
        g_dbus_connection_set_exit_on_close(connection, FALSE);
    return connection;
}

void PrivateBus::stop()
{
    // Nothing to do before a start or after an earlier stop, so fail() and the destructor can both
    // call this.
    if (pid_ == 0)
        return;
    kill(pid_, SIGTERM);
    int status = 0;
    // waitpid gives 0 while the daemon still runs; its pid, or -1 on an error, ends the polling.
    if (!poll_until([&] { return waitpid(pid_, &status, WNOHANG) != 0; }, STOP_LIMIT_MS)) {
        kill(pid_, SIGKILL);
        // SIGKILL cannot be caught, so this wait may block; it is repeated when a signal
        // interrupts it.
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    // A reaped pid may be reused by another process, so it is forgotten. The empty address makes a
    // later connect() fail its assertion.
    pid_ = 0;
    address_.clear();
}
