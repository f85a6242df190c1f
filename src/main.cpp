// The daemon process: start-up, the one main loop, the stop on SIGTERM or SIGINT, and the idle shutdown that ends
// the daemon as soon as no Discover call waits for its reply.
#include <csignal>

#include <glib-unix.h>
#include <glib.h>
#include <systemd/sd-daemon.h>

#include "mdns_discovery_dbus.h"
#include "vnlog.h"

namespace
{
constexpr guint IDLE_CHECK_INTERVAL_SEC = 2;

GMainLoop *main_loop = nullptr; // lives as long as the process
gboolean stopping = FALSE;
// TRUE while the exit path owns the D-Bus teardown; the stop sequence hands it over to the release of the name.
gboolean dbus_ready = FALSE;
guint idle_timeout_source_id = 0;

void quit_main_loop_cb(void)
{
    if (g_main_loop_is_running(main_loop))
        g_main_loop_quit(main_loop);
}

// The part of the stop that both a signal and the idle check run, once. The idle stop lets the calls that reach the
// object while the name goes still be answered before the loop quits; a signal's stop does not wait.
void begin_stop(gboolean wait_for_calls)
{
    stopping = TRUE;
    if (sd_notify(0, "STOPPING=1") < 0)
        g_log(nullptr, LOG_LEVEL_FAILURE, "%sFailed to notify systemd!", "");
    // May quit the loop at once when no name is owned.
    dbus_release_name(wait_for_calls, quit_main_loop_cb);
    dbus_ready = FALSE;
}

gboolean stop_daemon_cb(gpointer) noexcept
{
    if (!stopping)
        begin_stop(FALSE);
    else
        dbus_stop_waiting_for_calls(); // a signal during the idle stop's wait stops at once
    return G_SOURCE_REMOVE;
}

gboolean on_stop_signal(gpointer) noexcept
{
    g_log(nullptr, G_LOG_LEVEL_INFO, "%sReceived sigterm, exiting..", "");
    // The stop runs on a later dispatch, never inside the signal's own callback.
    g_idle_add(stop_daemon_cb, nullptr);
    return G_SOURCE_REMOVE;
}

gboolean idle_shutdown_cb(gpointer) noexcept
{
    if (discovery_is_ongoing())
        return G_SOURCE_CONTINUE;
    g_log(nullptr, G_LOG_LEVEL_INFO, "%sIdle shutdown, exiting..", "");
    if (!stopping)
        begin_stop(TRUE);
    idle_timeout_source_id = 0;
    return G_SOURCE_REMOVE;
}

gboolean take_exit_path(gboolean result)
{
    g_clear_handle_id(&idle_timeout_source_id, g_source_remove);
    if (dbus_ready) {
        dbus_teardown();
        dbus_ready = FALSE;
    }
    return result;
}

gboolean daemon_run(void)
{
    vn_log_stdout();
    g_log(nullptr, G_LOG_LEVEL_INFO, "%sStarting", "");
    main_loop = g_main_loop_new(nullptr, FALSE);
    if (main_loop == nullptr) {
        g_log(nullptr, LOG_LEVEL_FAILURE, "%sFailed to create main loop", "");
        return take_exit_path(FALSE);
    }
    stopping = FALSE;
    g_unix_signal_add(SIGTERM, on_stop_signal, nullptr);
    g_unix_signal_add(SIGINT, on_stop_signal, nullptr);
    if (!dbus_setup()) {
        g_log(nullptr, LOG_LEVEL_FAILURE, "%sError setting up D-Bus interface", "");
        return take_exit_path(FALSE);
    }
    dbus_ready = TRUE;
    idle_timeout_source_id = g_timeout_add_seconds(IDLE_CHECK_INTERVAL_SEC, idle_shutdown_cb, nullptr);
    g_main_loop_run(main_loop);
    // A daemon that ran without its bus served nobody: its supervisor and the bus's activation must see a failure.
    return take_exit_path(!dbus_bus_was_lost());
}
} // namespace

int main()
{
    return daemon_run() ? 0 : 1;
}
