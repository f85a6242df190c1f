// The private bus as the process-level tests rely on it: reachable by an unprivileged user, configurable, and gone
// without a trace when the object goes.
#include "daemon_process.h"
#include "main_context.h"
#include "private_bus.h"

#include <csignal>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
// Runs `argv` to its end within `limit_ms`; its exit status, or -1 when it could not run or did not end in time.
int run_to_end(const char *const *argv, guint limit_ms)
{
    GPid pid = 0;
    g_autoptr(GError) error = nullptr;
    // DO_NOT_REAP_CHILD leaves the exit status for the child watch below to collect. Standard
    // error is not redirected, so a failing client's message still reaches the test log.
    if (!g_spawn_async(nullptr, const_cast<char **>(argv), nullptr,
                       GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDOUT_TO_DEV_NULL),
                       nullptr, nullptr, &pid, &error)) {
        ADD_FAILURE() << error->message;
        return -1;
    }
    struct Exit {
        bool ended = false;
        int status = -1;
    } child;
    // The watch runs from the main loop, so `child` changes only while spin_until turns it. A
    // child that has already ended is still reported, since it stays a zombie until the watch
    // collects it.
    g_child_watch_add(
        pid,
        [](GPid, int status, gpointer data) {
            auto *e = static_cast<Exit *>(data);
            e->ended = true;
            e->status = status;
        },
        &child);
    if (!spin_until([&] { return child.ended; }, limit_ms)) {
        kill(pid, SIGKILL);
        spin_until([&] { return child.ended; }, 60000); // a killed child is reaped at once; `child` must outlive it
        return -1;
    }
    // The raw wait status is decoded here: an exit with code 3 gives 3, while a death by signal
    // gives -1, so a caller's comparison with 0 fails for both.
    return WIFEXITED(child.status) ? WEXITSTATUS(child.status) : -1;
}
} // namespace

TEST(PrivateBus, UnprivilegedUserCanCallAndEverythingGoesWithTheObject)
{
    if (skip_root_tests())
        GTEST_SKIP() << "needs root to run a client as nobody";
    std::string dir;
    pid_t pid = 0;
    {
        PrivateBus bus;
        ASSERT_TRUE(bus.start()) << bus.failure();
        dir = bus.dir();
        pid = bus.pid();
        // Needed before the final check: with a pid of 0, kill(pid, 0) would address the test's
        // own process group and succeed.
        ASSERT_GT(pid, 0);
        // setpriv drops to uid and gid 65534 without supplementary groups and then executes gdbus
        // in its own place, so the status returned is that of the GetId call made as that user.
        const char *argv[] = {"setpriv",
                              "--reuid=65534",
                              "--regid=65534",
                              "--clear-groups",
                              "--",
                              "gdbus",
                              "call",
                              "--address",
                              bus.address().c_str(),
                              "--dest",
                              "org.freedesktop.DBus",
                              "--object-path",
                              "/org/freedesktop/DBus",
                              "--method",
                              "org.freedesktop.DBus.GetId",
                              nullptr};
        EXPECT_EQ(run_to_end(argv, 10000), 0);
    }
    EXPECT_FALSE(g_file_test(dir.c_str(), G_FILE_TEST_EXISTS));
    EXPECT_EQ(kill(pid, 0), -1); // reaped, so not even a zombie
}

TEST(PrivateBus, AlternateConfigurationTakesEffect)
{
    PrivateBus bus;
    ASSERT_TRUE(bus.start("bus-one-connection-per-user.conf")) << bus.failure();
    g_autoptr(GError) error = nullptr;
    g_autoptr(GDBusConnection) first = bus.connect(&error);
    ASSERT_NE(first, nullptr) << error->message;
    // The same user connects again while `first` is still open, which is what the alternate
    // configuration must refuse. `error` is still null here, as GLib requires of an error location
    // that is passed in.
    g_autoptr(GDBusConnection) second = bus.connect(&error);
    EXPECT_EQ(second, nullptr);
    EXPECT_NE(error, nullptr);
}

TEST(PrivateBus, MissingConfigurationFailsWithReason)
{
    PrivateBus bus;
    EXPECT_FALSE(bus.start("no-such-bus.conf"));
    EXPECT_NE(bus.failure().find("no-such-bus.conf"), std::string::npos) << bus.failure();
    // A failed start must leave no process behind in the object; 0 stands for none.
    EXPECT_EQ(bus.pid(), 0);
}

TEST(PrivateBus, WaitsForNameOwnerBothWays)
{
    PrivateBus bus;
    ASSERT_TRUE(bus.start()) << bus.failure();
    g_autoptr(GError) error = nullptr;
    // Two connections are needed, because the watcher must still be able to ask the bus about the
    // name after the owner's connection has closed.
    g_autoptr(GDBusConnection) watcher = bus.connect(&error);
    ASSERT_NE(watcher, nullptr) << error->message;
    g_autoptr(GDBusConnection) owner = bus.connect(&error);
    ASSERT_NE(owner, nullptr) << error->message;

    // A unique name is owned while its connection lasts, and any user may hold one.
    const std::string name = g_dbus_connection_get_unique_name(owner);
    // The first two waits expect success, so 5000 ms is only a ceiling. The last expects failure,
    // so its 300 ms is time the test really spends.
    EXPECT_TRUE(wait_for_name_owner(watcher, name.c_str(), true, 5000));
    ASSERT_TRUE(g_dbus_connection_close_sync(owner, nullptr, &error)) << error->message;
    EXPECT_TRUE(wait_for_name_owner(watcher, name.c_str(), false, 5000));
    EXPECT_FALSE(wait_for_name_owner(watcher, name.c_str(), true, 300)); // it never comes back: the deadline ends it
}

TEST(PrivateBus, ActivatedServiceGetsTheBusButNotTheTestsNotifySocket)
{
    const char *had_notify = g_getenv("NOTIFY_SOCKET");
    // Copied before the variable is changed, because g_setenv may invalidate the string g_getenv
    // returned. Afterwards `had_notify` only tells a set variable from an unset one.
    const std::string saved = had_notify != nullptr ? had_notify : "";
    // Set only around start(), when the bus process gets its environment. It is restored before
    // `started` is asserted, since a failing ASSERT returns at once and would leave the variable
    // set for later tests.
    g_setenv("NOTIFY_SOCKET", "/run/test-notify-socket", TRUE);
    PrivateBus bus;
    const bool started = bus.start();
    if (had_notify != nullptr)
        g_setenv("NOTIFY_SOCKET", saved.c_str(), TRUE);
    else
        g_unsetenv("NOTIFY_SOCKET");
    ASSERT_TRUE(started) << bus.failure();

    const std::string env_file = bus.dir() + "/activated.env";
    // The shell writes to a .new file and then renames it. A rename within one directory is
    // atomic, so once `env_file` exists it is complete, and the wait below cannot read half an
    // environment.
    const std::string service = "[D-BUS Service]\nName=com.vorn.Probe1\nExec=/bin/sh -c 'env > " + env_file +
                                ".new && mv " + env_file + ".new " + env_file + "'\n";
    ASSERT_TRUE(
        g_file_set_contents((bus.dir() + "/services/com.vorn.Probe1.service").c_str(), service.c_str(), -1, nullptr));
    g_autoptr(GError) error = nullptr;
    g_autoptr(GDBusConnection) client = bus.connect(&error);
    ASSERT_NE(client, nullptr) << error->message;
    // The service never takes its name, so the bus would answer only when activation times out: watch the file.
    g_dbus_connection_call(client, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "StartServiceByName", g_variant_new("(su)", "com.vorn.Probe1", 0u), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
    ASSERT_TRUE(spin_until([&] { return g_file_test(env_file.c_str(), G_FILE_TEST_EXISTS) != FALSE; }, 10000));

    g_autofree char *env = nullptr;
    ASSERT_TRUE(g_file_get_contents(env_file.c_str(), &env, nullptr, nullptr));
    // The added newline puts one before the first variable too, so each search matches only at the
    // start of a line: a variable called OLD_NOTIFY_SOCKET would not count as NOTIFY_SOCKET.
    const std::string text = std::string("\n") + env;
    EXPECT_NE(text.find("\nDBUS_SYSTEM_BUS_ADDRESS=" + bus.address()), std::string::npos) << text;
    EXPECT_EQ(text.find("\nNOTIFY_SOCKET="), std::string::npos) << text;
}

// A daemon under test makes a GLib critical fatal, whatever else G_DEBUG asks of GLib.
TEST(DaemonProcess, RunsTheDaemonWithCriticalsFatal)
{
    struct Case {
        const char *given; // nullptr: unset
        const char *seen;
    };
    constexpr Case CASES[] = {
        {nullptr, "G_DEBUG=fatal-criticals"},
        {"gc-friendly", "G_DEBUG=gc-friendly,fatal-criticals"},
        {"fatal-criticals", "G_DEBUG=fatal-criticals"},
    };
    // g_strdup passes null through, so an unset variable stays distinct from an empty one when it
    // is put back.
    g_autofree char *saved = g_strdup(g_getenv("G_DEBUG"));
    for (const Case &c : CASES) {
        SCOPED_TRACE(c.given != nullptr ? c.given : "unset");
        if (c.given != nullptr)
            g_setenv("G_DEBUG", c.given, TRUE);
        else
            g_unsetenv("G_DEBUG");
        // The program run in the daemon's place is `env`, which prints its environment and exits,
        // so the output shows the G_DEBUG value a daemon would receive.
        DaemonProcess env("env");
        ASSERT_TRUE(env.start(DaemonOptions{})) << env.failure();
        ASSERT_TRUE(env.wait_for_exit(8000)) << env.output();
        EXPECT_EQ(env.count_lines(c.seen), 1u) << env.output();
    }
    if (saved != nullptr)
        g_setenv("G_DEBUG", saved, TRUE);
    else
        g_unsetenv("G_DEBUG");
}
