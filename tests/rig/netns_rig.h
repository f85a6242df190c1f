// The namespace rig from C++: a network of namespaces with real avahi-daemons (see README.md beside this file),
// brought up by `up` and torn down with the object, also when the test fails.
//
//     RIG_SKIP_OR_FAIL_IF_UNAVAILABLE();                     // GTEST_SKIP outside CI, FAIL with CI=true
//     std::string why;
//     auto rig = NetnsRig::up("device dev1\npeer printer\nservice _ipp._tcp 631 Office Printer\n", &why);
//     ASSERT_NE(rig, nullptr) << why;
//     DaemonOptions options = daemon_on_bus(rig->bus_address());
//     options.command_prefix = rig->exec_prefix();           // the daemon under test runs inside the device
//
// Clients in the test process reach the device's bus directly at bus_address() (a socket path), whatever network
// namespace they are in.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/types.h>

#ifndef NETNS_RIG_SCRIPT
#error "NETNS_RIG_SCRIPT must name tests/rig/netns-rig"
#endif

struct RigPeer {
    std::string name;      // as in the layout
    std::string host_name; // without ".local"
    std::string netns;     // for `ip netns exec`
    std::string ipv4;
    std::string ipv6; // the extra address, empty when the layout gave none
    std::string ipv6_link_local;
};

class NetnsRig
{
  public:
    // True when rigs can be made here: root, and every tool the script uses is installed. Otherwise false, with
    // the reason in `why` (may be nullptr).
    static bool available(std::string *why);
    // Whether the tests run in CI (CI=true), where a missing rig is a failure, not a reason to skip.
    static bool in_ci();
    // The reason a test that needs the rig should GTEST_SKIP: the rig is unavailable and this is not CI. Empty
    // when the test should go on (the rig is available, or CI requires it to fail).
    static std::string skip_reason();

    // Brings up the network described by `layout_text` (the layout file format) and returns once every avahi-daemon
    // runs. nullptr on failure, with the script's message in `why`; the script has then torn down what it made.
    // This process is recorded as the rig's owner: should it die without the destructor, the next `up` or
    // `netns-rig gc` tears the rig down.
    static std::unique_ptr<NetnsRig> up(std::string_view layout_text, std::string *why);
    // Runs `netns-rig down`: ends every process in the rig (also those started through exec_prefix()),
    // deletes its namespaces and mounts and removes its state directory.
    ~NetnsRig();
    NetnsRig(const NetnsRig &) = delete;
    NetnsRig &operator=(const NetnsRig &) = delete;

    const std::string &dir() const { return value("RIG_DIR"); }
    const std::string &device_netns() const { return value("RIG_DEVICE_NETNS"); }
    const std::string &device_hostname() const { return value("RIG_DEVICE_HOSTNAME"); }
    const std::string &bus_address() const { return value("RIG_BUS_ADDRESS"); }
    // The device bus's service directory: an activation file placed here (User=root) makes the bus start that
    // service inside the device, with DBUS_SYSTEM_BUS_ADDRESS set, when its name is first called.
    const std::string &bus_service_dir() const { return value("RIG_BUS_SERVICE_DIR"); }
    const std::string &device_ifname() const { return value("RIG_DEVICE_IFNAME"); }
    unsigned device_ifindex() const;
    const std::string &device_ipv4() const { return value("RIG_DEVICE_IPV4"); }
    const std::string &device_ipv6_link_local() const { return value("RIG_DEVICE_IPV6_LL"); }
    const std::vector<RigPeer> &peers() const { return peers_; }
    // The peer named `name` in the layout, or nullptr.
    const RigPeer *peer(std::string_view name) const;
    // Any value `up` printed ("RIG_..."), empty when it printed none by that name.
    const std::string &value(std::string_view key) const;

    // The argv prefix that runs a command inside the device: its network and UTS namespaces, with
    // DBUS_SYSTEM_BUS_ADDRESS set to the device bus. Each step execs, so the spawned pid is the command's.
    std::vector<std::string> exec_prefix() const;
    // The same for the peer named `name` (without a bus address).
    std::vector<std::string> peer_exec_prefix(std::string_view name) const;

    // The pids of the device's dbus-daemon and avahi-daemon, as the rig started them, for tests that kill or stop
    // them; 0 when the recorded process no longer runs under that name.
    pid_t device_bus_pid() const;
    pid_t device_avahi_pid() const;

    // Stops the device's avahi-daemon and returns once it has left the bus; false with `why` on failure.
    bool stop_avahi(std::string *why);
    // Starts it again and returns once it owns org.freedesktop.Avahi again.
    bool start_avahi(std::string *why);

    // Runs `argv` to its end, with standard output in `output` (may be nullptr). True when it exited with status
    // 0; otherwise false, with its standard error and status in `why` (may be nullptr).
    static bool run_command(const std::vector<std::string> &argv, std::string *output, std::string *why);

  private:
    NetnsRig() = default;
    bool run_script(const char *command, std::string *why);

    std::map<std::string, std::string, std::less<>> values_;
    std::vector<RigPeer> peers_;
};

// In a test body: skips outside CI when the rig is unavailable, saying why; fails with CI=true instead.
#define RIG_SKIP_OR_FAIL_IF_UNAVAILABLE()                                                                              \
    do {                                                                                                               \
        std::string rig_why_;                                                                                          \
        if (!NetnsRig::available(&rig_why_)) {                                                                         \
            if (NetnsRig::in_ci())                                                                                     \
                FAIL() << "the namespace rig is required with CI=true: " << rig_why_;                                  \
            GTEST_SKIP() << "the namespace rig is unavailable: " << rig_why_;                                          \
        }                                                                                                              \
    } while (0)

// A fixture with a rig per test, torn down after it, also when the test fails. bring_up (in SetUp, where a skip or a
// failure ends the test before its body) points the process's system bus, through DBUS_SYSTEM_BUS_ADDRESS, at the
// rig's device bus, where the DNS-SD library finds avahi-daemon.
class RigTest : public ::testing::Test
{
  protected:
    void bring_up(const std::string &layout)
    {
        RIG_SKIP_OR_FAIL_IF_UNAVAILABLE();
        std::string why;
        rig_ = NetnsRig::up(layout, &why);
        ASSERT_NE(rig_, nullptr) << why;
        g_setenv("DBUS_SYSTEM_BUS_ADDRESS", rig_->bus_address().c_str(), TRUE);
    }
    void TearDown() override
    {
        rig_.reset(); // ends every process of the rig, a stopped or restarted avahi-daemon included
        g_unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }

    std::unique_ptr<NetnsRig> rig_;
};
