// A private system bus for tests: a dbus-daemon of the test's own, on a socket in a fresh temporary directory,
// stopped and removed with the object.
//
//     PrivateBus bus;                                   // makes the directory; nothing runs yet
//     ASSERT_TRUE(bus.start()) << bus.failure();        // or bus.start("bus-one-connection-per-user.conf")
//     g_autoptr(GError) error = nullptr;
//     g_autoptr(GDBusConnection) client = bus.connect(&error);
//     ASSERT_NE(client, nullptr) << error->message;
//     EXPECT_TRUE(wait_for_name_owner(client, DISCOVERY_BUS_NAME, true, 8000));
//
// A daemon under test finds the bus through DBUS_SYSTEM_BUS_ADDRESS=bus.address(). Everything here runs on the
// test's thread and iterates the default main context only inside wait_for_name_owner (and spin_until, main_context.h).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gio/gio.h>
#include <sys/types.h>

#include "glib_ptr.h"

// The folder of the bus configurations and other test data (tests/data in the source tree).
#ifndef TEST_DATA_DIR
#error "TEST_DATA_DIR must name the tests/data folder"
#endif

// Waits until `name` has an owner on `connection` (`wanted_owned` true) or has none (false), as the bus reports it
// through a name watch; false when the deadline passed first. The watch is gone when this returns.
bool wait_for_name_owner(GDBusConnection *connection, const char *name, bool wanted_owned, guint limit_ms);

// A new client connection to the bus at `address` (authenticated, Hello done, exit-on-close off, so that the bus
// going away never raises SIGTERM in the test), or nullptr with `error` set. The caller owns it.
GDBusConnection *connect_to_bus(const std::string &address, GError **error);

using BusConnection = GLibPtr<GDBusConnection, g_object_unref>;

// True when a test that needs root should GTEST_SKIP: not running as root, and not in CI (CI=true), where such
// tests must run and fail loudly instead.
bool skip_root_tests();

class PrivateBus
{
  public:
    // Creates the bus directory (mode 0755, under $TMPDIR or /tmp) with the empty folders "services" (the bus's
    // service directory, for activation files; new files are found when a name is activated; the bus activates
    // directly as root and hands the service DBUS_SYSTEM_BUS_ADDRESS; a service that never takes its name is
    // reported to the caller only after the bus's service_start_timeout, 25 s) and "bus.d"
    // (included configuration, read when the bus starts). Starts nothing.
    PrivateBus();
    // Stops the bus (SIGTERM, SIGKILL when it has not gone within 5 s, then waitpid) and removes the directory with
    // everything in it. Also runs when the test failed.
    ~PrivateBus();
    PrivateBus(const PrivateBus &) = delete;
    PrivateBus &operator=(const PrivateBus &) = delete;

    // Starts dbus-daemon with the configuration `config_name` from TEST_DATA_DIR, copied to config_path() with
    // every "@BUS_DIR@" replaced by dir(). Its environment is the test's without NOTIFY_SOCKET and
    // DBUS_STARTER_*; its standard error goes to dir()/bus.log. Returns once the bus has printed the address it
    // listens on (within `limit_ms`): the socket is then reachable by every user. On failure returns false and
    // failure() says why; a half-started bus is stopped. Call it once. `command_prefix` runs before dbus-daemon
    // and must exec it (as mount_namespace_prefix does).
    bool start(const char *config_name = "bus-system.conf", guint limit_ms = 10000,
               const std::vector<std::string> &command_prefix = {});

    // A new client connection to the bus (authenticated, Hello done, exit-on-close off), or nullptr with `error`
    // set. The caller owns it.
    GDBusConnection *connect(GError **error) const;

    // The address clients use ("unix:path=…"), empty before start() succeeded.
    const std::string &address() const { return address_; }
    // The bus's temporary directory; files placed here are removed with it.
    const std::string &dir() const { return dir_; }
    // The configuration the bus runs with, inside dir(); empty before start().
    const std::string &config_path() const { return config_path_; }
    // The dbus-daemon's pid while it runs, else 0.
    pid_t pid() const { return pid_; }
    // Why start() failed, with the bus's own messages when it wrote any.
    const std::string &failure() const { return failure_; }

  private:
    void stop();
    bool fail(const std::string &why);

    std::string dir_;
    std::string config_path_;
    std::string address_;
    std::string failure_;
    pid_t pid_ = 0;
};
