// The daemon under test as a process of the test's own: spawned directly (not by bus activation, which strips
// NOTIFY_SOCKET and swallows standard output), watched from the default main context, and killed and cleaned up
// with the object.
//
//     PrivateBus bus;
//     ASSERT_TRUE(bus.start()) << bus.failure();
//     DaemonProcess daemon(MDNS_DISCOVERYD_PATH);       // the binary, from the test's compile definitions
//     ASSERT_TRUE(daemon.start(daemon_on_bus(bus.address()))) << daemon.failure();
//     g_autoptr(GDBusConnection) client = bus.connect(nullptr);
//     ASSERT_TRUE(daemon.wait_for_name(client, true, 8000)) << daemon.output();
//     ASSERT_TRUE(daemon.send_signal(SIGTERM));
//     ASSERT_TRUE(daemon.wait_for_exit(8000)) << daemon.output();
//     EXPECT_EQ(daemon.exit_status(), 0);
//     EXPECT_EQ(daemon.count_notifications("STOPPING=1"), 1u);
//
// The daemon runs with DBUS_SYSTEM_BUS_ADDRESS set to the given address, NOTIFY_SOCKET naming an AF_UNIX datagram
// socket in the object's own temporary directory, and JOURNAL_STREAM unset, so that its log lines reach standard
// output with their level names ("info: Starting"). G_DEBUG holds "fatal-criticals" (unless an option's environment
// says otherwise): a GLib critical ends the daemon, and its test fails. Its standard output and standard error are
// read line by line, and the notification socket datagram by datagram, by sources on the default main context: they
// are seen while a wait_* call (or the test's own spin_until) iterates it. Everything here runs on the test's thread.
//
// In a sanitized build (cmake/sanitize.cmake) the test runs with the sanitizer settings in its environment. The
// daemon then writes any report to a file in the object's directory rather than to standard error, and a report
// there fails the test, with its text, once the daemon has exited or the object goes. The free functions below do
// the same for a program a bus activates, whose standard error only the bus sees.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gio/gio.h>
#include <sys/types.h>

struct DaemonOptions {
    // DBUS_SYSTEM_BUS_ADDRESS for the daemon; unset when empty.
    std::string bus_address;
    // Run before the binary, e.g. {"ip", "netns", "exec", "ns1"} or {"nsenter", "--net=/run/netns/ns1", "--"}.
    // It must exec the binary rather than fork it, so that pid() is the daemon's and signals reach it.
    std::vector<std::string> command_prefix;
    // Variables set (or replaced) in the daemon's environment, after the ones above.
    std::vector<std::pair<std::string, std::string>> environment;
    // Variables removed from the daemon's environment.
    std::vector<std::string> unset_environment;
};

// The sanitizer settings (G_SLICE, ASAN_OPTIONS, LSAN_OPTIONS, UBSAN_OPTIONS) of `env` (nullptr: this process's
// environment), with reports sent to files `log_base`.PID; empty when `env` names no sanitizer.
std::vector<std::pair<std::string, std::string>> sanitizer_environment(const std::string &log_base,
                                                                       char **env = nullptr);
// `command` for the Exec= line of a bus activation file: unchanged without sanitizer settings, else run through
// env(1) with them, its reports going to `log_base`.PID.
std::string exec_with_sanitizer_reports(const std::string &command, const std::string &log_base);
// The text of every report file `log_base`.PID there is, each file removed once read; "" when there is none.
std::string take_sanitizer_reports(const std::string &log_base);
// Waits until no live process has `argument` among its arguments: a program a bus activated, whose pid the test never
// learns, has then ended, its leak check and report included. False when the deadline passed.
bool wait_for_no_process_with_argument(const std::string &argument, guint limit_ms);

// The options of a daemon on the bus at `address`, everything else as it is.
inline DaemonOptions daemon_on_bus(std::string address)
{
    DaemonOptions options;
    options.bus_address = std::move(address);
    return options;
}

class DaemonProcess
{
  public:
    // `binary` is the daemon to run; creates the temporary directory. Starts nothing.
    explicit DaemonProcess(std::string binary);
    // Kills the daemon and its process group (SIGKILL) when it still runs, reaps it, fails the test with any
    // sanitizer report not yet seen, and removes the directory with the notification socket and the reports. Also
    // runs when the test failed.
    ~DaemonProcess();
    DaemonProcess(const DaemonProcess &) = delete;
    DaemonProcess &operator=(const DaemonProcess &) = delete;

    // Binds the notification socket and spawns the daemon (in a process group of its own). False with failure()
    // saying why. Call it once.
    bool start(const DaemonOptions &options);

    // Waits until the daemon has exited and its output has been read to the end; false when the deadline passed.
    bool wait_for_exit(guint limit_ms);
    // Waits until standard output has had the line `line` exactly (at any time since the start); false at the
    // deadline, or at once when the daemon has exited and its output ended without it.
    bool wait_for_line(std::string_view line, guint limit_ms);
    // The same for the first line that begins with `prefix`.
    bool wait_for_line_starting(std::string_view prefix, guint limit_ms);
    // Waits until the notification socket has received `state` (one line of a datagram) `count` times.
    bool wait_for_notification(std::string_view state, size_t count, guint limit_ms);
    // Waits until DISCOVERY_BUS_NAME has an owner on `client`'s bus (`owned` true) or none (false). Waiting
    // for an owner gives up as soon as the daemon has exited.
    bool wait_for_name(GDBusConnection *client, bool owned, guint limit_ms);

    // Sends `signal` to the daemon; false when it is not running (not started, or reaped).
    bool send_signal(int signal);

    pid_t pid() const { return pid_; }
    bool running() const { return pid_ != 0 && !exited_; }
    bool exited() const { return exited_; }
    // The exit status when the daemon exited normally; -1 while it runs or when a signal ended it.
    int exit_status() const;
    // The raw wait status (for WIFSIGNALED and the like); meaningful once exited().
    int wait_status() const { return wait_status_; }

    // Standard output so far, one entry per complete line, without the line break.
    const std::vector<std::string> &lines() const { return lines_; }
    size_t count_lines(std::string_view line) const;
    // The index in lines() of the first line equal to `line`, or -1.
    int line_index(std::string_view line) const;
    // Standard output and standard error so far, and the sanitizer reports, for failure messages.
    std::string output() const;
    // Every line of every datagram received on the notification socket, in arrival order.
    const std::vector<std::string> &notifications() const { return notifications_; }
    size_t count_notifications(std::string_view state) const;

    // Monotonic times (g_get_monotonic_time, µs) of the spawn, of the first arrival of the line `line` (-1 when it
    // has not come) and of the exit (-1 while the daemon runs).
    gint64 started_at() const { return started_at_; }
    gint64 line_arrived_at(std::string_view line) const;
    gint64 exited_at() const { return exited_at_; }

    // The temporary directory (the notification socket is "notify.socket" in it, the sanitizer reports are
    // "sanitizer/report.PID").
    const std::string &dir() const { return dir_; }
    const std::string &failure() const { return failure_; }

  private:
    struct Stream {
        int fd = -1;
        guint source = 0;
        std::string partial;
        bool ended = false;
    };
    static gboolean on_stdout_cb(int fd, GIOCondition condition, gpointer self) noexcept;
    static gboolean on_stderr_cb(int fd, GIOCondition condition, gpointer self) noexcept;
    static gboolean on_notification_cb(int fd, GIOCondition condition, gpointer self) noexcept;
    static void on_child_exit_cb(GPid pid, int status, gpointer self) noexcept;
    bool fail(const std::string &why);
    bool read_stream(Stream &stream, bool is_stdout);
    bool output_done() const { return exited_ && stdout_.ended && stderr_.ended; }
    bool bind_notification_socket();
    bool make_report_dir();
    void collect_sanitizer_reports();
    void close_stream(Stream &stream);

    std::string binary_;
    std::string dir_;
    std::string socket_path_;
    std::string report_dir_;
    std::string report_base_;
    std::string sanitizer_reports_;
    std::string failure_;
    pid_t pid_ = 0;
    bool exited_ = false;
    int wait_status_ = 0;
    guint child_watch_ = 0;
    int notify_fd_ = -1;
    guint notify_source_ = 0;
    Stream stdout_, stderr_;
    std::vector<std::string> lines_;
    std::vector<gint64> line_times_;
    std::string stderr_text_;
    std::vector<std::string> notifications_;
    gint64 started_at_ = -1;
    gint64 exited_at_ = -1;
};
