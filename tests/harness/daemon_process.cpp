#include "daemon_process.h"
#include "discovery_names.h"

#include "main_context.h"
#include "private_bus.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <glib-unix.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
constexpr guint REAP_LIMIT_MS = 5000;
constexpr size_t DATAGRAM_MAX = 4096;
// The variables that carry the sanitizers' own settings; log_path may be named in any of them.
constexpr const char *SANITIZER_OPTION_VARIABLES[] = {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"};
// Other users may run the daemon (under setpriv): they pass through the directory and write their reports.
constexpr int DIR_MODE_PASSABLE = 0711;
constexpr int REPORT_DIR_MODE = 0777;

void make_own_process_group(gpointer) noexcept
{
    setpgid(0, 0); // so that the destructor also reaches whatever a command prefix left behind
}

// G_DEBUG with "fatal-criticals" added to what `current` (nullptr: unset) holds already.
std::string with_fatal_criticals(const char *current)
{
    const std::string flags = current != nullptr ? current : "";
    if (flags.find("fatal-criticals") != std::string::npos)
        return flags;
    return flags.empty() ? "fatal-criticals" : flags + ",fatal-criticals";
}

// Whether `env` has the settings of a sanitized test run (cmake/sanitize.cmake).
bool names_a_sanitizer(char **env)
{
    return g_environ_getenv(env, "ASAN_OPTIONS") != nullptr || g_environ_getenv(env, "UBSAN_OPTIONS") != nullptr;
}

// Whether any process has `argument` among its arguments; one that has exited (a zombie) has no arguments.
bool some_process_has_argument(std::string_view argument)
{
    g_autoptr(GDir) proc = g_dir_open("/proc", 0, nullptr);
    if (proc == nullptr)
        return false;
    while (const char *name = g_dir_read_name(proc)) {
        if (!g_ascii_isdigit(name[0]))
            continue;
        g_autofree char *cmdline = nullptr;
        gsize length = 0;
        if (!g_file_get_contents(("/proc/" + std::string(name) + "/cmdline").c_str(), &cmdline, &length, nullptr))
            continue; // gone meanwhile
        for (std::string_view rest(cmdline, length); !rest.empty();) {
            const size_t end = rest.find('\0');
            if (rest.substr(0, end) == argument)
                return true;
            if (end == std::string_view::npos)
                break;
            rest.remove_prefix(end + 1);
        }
    }
    return false;
}

std::vector<std::string> split_lines(std::string_view text)
{
    std::vector<std::string> parts;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        const std::string_view part = text.substr(0, end);
        if (!part.empty())
            parts.emplace_back(part);
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    return parts;
}
} // namespace

std::vector<std::pair<std::string, std::string>> sanitizer_environment(const std::string &log_base, char **env)
{
    g_auto(GStrv) own = env == nullptr ? g_get_environ() : nullptr;
    char **from = env != nullptr ? env : own;
    std::vector<std::pair<std::string, std::string>> settings;
    if (!names_a_sanitizer(from))
        return settings;
    if (const char *slice = g_environ_getenv(from, "G_SLICE"))
        settings.emplace_back("G_SLICE", slice);
    // A process has one log_path, from whichever of the variables is read last: every one that is set names it.
    for (const char *name : SANITIZER_OPTION_VARIABLES) {
        const char *options = g_environ_getenv(from, name);
        if (options == nullptr)
            continue;
        const std::string before = *options != '\0' ? std::string(options) + ":" : "";
        settings.emplace_back(name, before + "log_path=" + log_base);
    }
    return settings;
}

std::string exec_with_sanitizer_reports(const std::string &command, const std::string &log_base)
{
    const auto settings = sanitizer_environment(log_base);
    if (settings.empty())
        return command;
    // The bus splits Exec= as a shell would, quotes included.
    std::string exec = "/usr/bin/env";
    for (const auto &[name, value] : settings) {
        g_autofree char *quoted = g_shell_quote((name + "=" + value).c_str());
        exec += std::string(" ") + quoted;
    }
    return exec + " " + command;
}

std::string take_sanitizer_reports(const std::string &log_base)
{
    g_autofree char *dir_name = g_path_get_dirname(log_base.c_str());
    g_autofree char *base_name = g_path_get_basename(log_base.c_str());
    const std::string prefix = std::string(base_name) + ".";
    std::vector<std::string> paths;
    {
        g_autoptr(GDir) dir = g_dir_open(dir_name, 0, nullptr);
        if (dir == nullptr)
            return "";
        while (const char *name = g_dir_read_name(dir))
            if (g_str_has_prefix(name, prefix.c_str()))
                paths.push_back(std::string(dir_name) + "/" + name);
    }
    std::sort(paths.begin(), paths.end());
    std::string text;
    for (const std::string &path : paths) {
        g_autofree char *contents = nullptr;
        gsize length = 0;
        g_autoptr(GError) error = nullptr;
        if (g_file_get_contents(path.c_str(), &contents, &length, &error))
            text += "sanitizer report " + path + ":\n" + std::string(contents, length) + "\n";
        else
            text += "sanitizer report " + path + " unreadable: " + error->message + "\n";
        g_unlink(path.c_str());
    }
    return text;
}

bool wait_for_no_process_with_argument(const std::string &argument, guint limit_ms)
{
    return spin_until([&] { return !some_process_has_argument(argument); }, limit_ms);
}

DaemonProcess::DaemonProcess(std::string binary) : binary_(std::move(binary))
{
    g_autoptr(GError) error = nullptr;
    g_autofree char *made = g_dir_make_tmp("daemon-process-XXXXXX", &error);
    g_assert_no_error(error);
    dir_ = made;
    socket_path_ = dir_ + "/notify.socket";
}

DaemonProcess::~DaemonProcess()
{
    if (running()) {
        kill(-pid_, SIGKILL);
        kill(pid_, SIGKILL);
        if (!spin_until([this] { return exited_; }, REAP_LIMIT_MS)) {
            g_source_remove(child_watch_);
            child_watch_ = 0;
            int status = 0;
            while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
        }
    }
    if (child_watch_ != 0 && !exited_)
        g_source_remove(child_watch_);
    close_stream(stdout_);
    close_stream(stderr_);
    if (notify_source_ != 0)
        g_source_remove(notify_source_);
    if (notify_fd_ >= 0)
        close(notify_fd_);
    collect_sanitizer_reports(); // also those of a daemon killed above, or of what a command prefix left behind
    if (!report_dir_.empty())
        g_rmdir(report_dir_.c_str());
    unlink(socket_path_.c_str());
    g_rmdir(dir_.c_str());
}

bool DaemonProcess::make_report_dir()
{
    report_dir_ = dir_ + "/sanitizer";
    if (g_mkdir(report_dir_.c_str(), REPORT_DIR_MODE) != 0)
        return fail("mkdir " + report_dir_ + ": " + g_strerror(errno));
    // Set both modes explicitly: the umask would narrow the one given to mkdir.
    if (g_chmod(report_dir_.c_str(), REPORT_DIR_MODE) != 0 || g_chmod(dir_.c_str(), DIR_MODE_PASSABLE) != 0)
        return fail("chmod " + dir_ + " or its sanitizer directory: " + g_strerror(errno));
    report_base_ = report_dir_ + "/report";
    return true;
}

void DaemonProcess::collect_sanitizer_reports()
{
    if (report_base_.empty())
        return;
    const std::string reports = take_sanitizer_reports(report_base_);
    if (reports.empty())
        return;
    sanitizer_reports_ += reports;
    ADD_FAILURE() << binary_ << " (pid " << pid_ << ") reported:\n" << reports;
}

void DaemonProcess::close_stream(Stream &stream)
{
    if (stream.source != 0)
        g_source_remove(stream.source);
    stream.source = 0;
    if (stream.fd >= 0)
        close(stream.fd);
    stream.fd = -1;
}

bool DaemonProcess::fail(const std::string &why)
{
    failure_ = why;
    return false;
}

bool DaemonProcess::bind_notification_socket()
{
    notify_fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (notify_fd_ < 0)
        return fail(std::string("socket: ") + g_strerror(errno));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socket_path_.size() >= sizeof address.sun_path)
        return fail("notification socket path too long: " + socket_path_);
    memcpy(address.sun_path, socket_path_.c_str(), socket_path_.size() + 1);
    if (bind(notify_fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
        return fail("bind " + socket_path_ + ": " + g_strerror(errno));
    notify_source_ = g_unix_fd_add(notify_fd_, G_IO_IN, on_notification_cb, this);
    return true;
}

bool DaemonProcess::start(const DaemonOptions &options)
{
    g_assert(pid_ == 0);
    if (!bind_notification_socket())
        return false;

    g_auto(GStrv) env = g_get_environ();
    env = g_environ_unsetenv(env, "JOURNAL_STREAM");
    env = g_environ_unsetenv(env, "DBUS_SYSTEM_BUS_ADDRESS");
    env = g_environ_setenv(env, "NOTIFY_SOCKET", socket_path_.c_str(), TRUE);
    if (!options.bus_address.empty())
        env = g_environ_setenv(env, "DBUS_SYSTEM_BUS_ADDRESS", options.bus_address.c_str(), TRUE);
    // A GLib critical is a fault in the daemon's own flow: it ends the daemon, and the test fails with it.
    env = g_environ_setenv(env, "G_DEBUG", with_fatal_criticals(g_environ_getenv(env, "G_DEBUG")).c_str(), TRUE);
    for (const auto &[name, value] : options.environment)
        env = g_environ_setenv(env, name.c_str(), value.c_str(), TRUE);
    for (const std::string &name : options.unset_environment)
        env = g_environ_unsetenv(env, name.c_str());
    if (names_a_sanitizer(env)) {
        if (!make_report_dir())
            return false;
        for (const auto &[name, value] : sanitizer_environment(report_base_, env))
            env = g_environ_setenv(env, name.c_str(), value.c_str(), TRUE);
    }

    std::vector<const char *> argv;
    for (const std::string &word : options.command_prefix)
        argv.push_back(word.c_str());
    argv.push_back(binary_.c_str());
    argv.push_back(nullptr);

    g_autoptr(GError) error = nullptr;
    GPid pid = 0;
    int out_fd = -1, err_fd = -1;
    started_at_ = g_get_monotonic_time();
    if (!g_spawn_async_with_pipes_and_fds(
            nullptr, argv.data(), env,
            GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_CLOEXEC_PIPES),
            make_own_process_group, nullptr, -1, -1, -1, nullptr, nullptr, 0, &pid, nullptr, &out_fd, &err_fd, &error))
        return fail(std::string("cannot start ") + binary_ + ": " + error->message);
    pid_ = pid;
    child_watch_ = g_child_watch_add(pid, on_child_exit_cb, this);
    stdout_.fd = out_fd;
    stderr_.fd = err_fd;
    for (Stream *stream : {&stdout_, &stderr_}) {
        g_unix_set_fd_nonblocking(stream->fd, TRUE, nullptr);
        stream->source = g_unix_fd_add(stream->fd, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR),
                                       stream == &stdout_ ? on_stdout_cb : on_stderr_cb, this);
    }
    return true;
}

bool DaemonProcess::read_stream(Stream &stream, bool is_stdout)
{
    char chunk[4096];
    for (;;) {
        const ssize_t got = read(stream.fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return true;
        if (got <= 0)
            break;
        if (!is_stdout) {
            stderr_text_.append(chunk, size_t(got));
            continue;
        }
        stream.partial.append(chunk, size_t(got));
        for (size_t end; (end = stream.partial.find('\n')) != std::string::npos;) {
            lines_.push_back(stream.partial.substr(0, end));
            line_times_.push_back(g_get_monotonic_time());
            stream.partial.erase(0, end + 1);
        }
    }
    if (is_stdout && !stream.partial.empty()) { // a last line without its line break
        lines_.push_back(stream.partial);
        line_times_.push_back(g_get_monotonic_time());
        stream.partial.clear();
    }
    stream.ended = true;
    stream.source = 0; // the caller returns G_SOURCE_REMOVE
    close(stream.fd);
    stream.fd = -1;
    return false;
}

gboolean DaemonProcess::on_stdout_cb(int, GIOCondition, gpointer self) noexcept
{
    auto *process = static_cast<DaemonProcess *>(self);
    return process->read_stream(process->stdout_, true) ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

gboolean DaemonProcess::on_stderr_cb(int, GIOCondition, gpointer self) noexcept
{
    auto *process = static_cast<DaemonProcess *>(self);
    return process->read_stream(process->stderr_, false) ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

gboolean DaemonProcess::on_notification_cb(int fd, GIOCondition, gpointer self) noexcept
{
    auto *process = static_cast<DaemonProcess *>(self);
    char datagram[DATAGRAM_MAX];
    for (;;) {
        const ssize_t got = recv(fd, datagram, sizeof datagram, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            break;
        for (std::string &line : split_lines(std::string_view(datagram, size_t(got))))
            process->notifications_.push_back(std::move(line));
    }
    return G_SOURCE_CONTINUE;
}

void DaemonProcess::on_child_exit_cb(GPid, int status, gpointer self) noexcept
{
    auto *process = static_cast<DaemonProcess *>(self);
    process->exited_ = true;
    process->wait_status_ = status;
    process->exited_at_ = g_get_monotonic_time();
    process->child_watch_ = 0;            // GLib removes a child watch after its one dispatch
    process->collect_sanitizer_reports(); // a report is complete before the process ends
}

int DaemonProcess::exit_status() const
{
    if (!exited_ || !WIFEXITED(wait_status_))
        return -1;
    return WEXITSTATUS(wait_status_);
}

bool DaemonProcess::wait_for_exit(guint limit_ms)
{
    if (pid_ == 0)
        return false;
    // A datagram sent just before the exit is read too.
    return spin_until([this] { return output_done(); }, limit_ms);
}

bool DaemonProcess::wait_for_line(std::string_view line, guint limit_ms)
{
    spin_until([&] { return line_index(line) >= 0 || output_done(); }, limit_ms);
    return line_index(line) >= 0;
}

bool DaemonProcess::wait_for_line_starting(std::string_view prefix, guint limit_ms)
{
    const auto has_it = [&] {
        return std::any_of(lines_.begin(), lines_.end(), [&](const std::string &l) { return l.starts_with(prefix); });
    };
    spin_until([&] { return has_it() || output_done(); }, limit_ms);
    return has_it();
}

bool DaemonProcess::wait_for_notification(std::string_view state, size_t count, guint limit_ms)
{
    return spin_until([&] { return count_notifications(state) >= count; }, limit_ms);
}

bool DaemonProcess::wait_for_name(GDBusConnection *client, bool owned, guint limit_ms)
{
    if (!owned)
        return wait_for_name_owner(client, DISCOVERY_BUS_NAME, false, limit_ms);
    // A daemon that has gone will never own the name: check in short rounds instead of waiting out the deadline.
    const gint64 deadline = g_get_monotonic_time() + gint64(limit_ms) * 1000;
    for (;;) {
        const gint64 left_ms = (deadline - g_get_monotonic_time()) / 1000;
        if (left_ms <= 0 || exited_)
            return false;
        if (wait_for_name_owner(client, DISCOVERY_BUS_NAME, true, guint(std::min<gint64>(left_ms, 200))))
            return true;
    }
}

bool DaemonProcess::send_signal(int signal)
{
    if (!running())
        return false;
    return kill(pid_, signal) == 0;
}

size_t DaemonProcess::count_lines(std::string_view line) const
{
    return size_t(std::count(lines_.begin(), lines_.end(), line));
}

int DaemonProcess::line_index(std::string_view line) const
{
    const auto found = std::find(lines_.begin(), lines_.end(), line);
    return found == lines_.end() ? -1 : int(found - lines_.begin());
}

gint64 DaemonProcess::line_arrived_at(std::string_view line) const
{
    const int index = line_index(line);
    return index < 0 ? -1 : line_times_[size_t(index)];
}

size_t DaemonProcess::count_notifications(std::string_view state) const
{
    return size_t(std::count(notifications_.begin(), notifications_.end(), state));
}

std::string DaemonProcess::output() const
{
    std::string text = "daemon stdout:\n";
    for (const std::string &line : lines_)
        text += "  " + line + "\n";
    if (!stdout_.partial.empty())
        text += "  " + stdout_.partial + " (no line break yet)\n";
    if (!stderr_text_.empty())
        text += "daemon stderr:\n" + stderr_text_;
    if (exited_)
        text += "wait status " + std::to_string(wait_status_) + "\n";
    text += sanitizer_reports_;
    return text;
}
