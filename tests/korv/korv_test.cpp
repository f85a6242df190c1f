// The network-device library: its API contract in-process, and the device list and host name as the library sees
// them from inside fresh network and UTS namespaces (through korv_probe).
#include "korv.h"
#include "korv_internal.h"
#include "polling.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <linux/if_arp.h>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

// How long to look for carrier changes to reach the device list, and how often: each look runs the probe.
constexpr guint CARRIER_LIMIT_MS = 10000;
constexpr guint CARRIER_POLL_MS = 100;

// Decides between running and skipping. `why` is written only when the result is false, so a
// caller may read it only then. CI must be exactly "true"; a value such as "1" does not count.
bool may_use_namespaces(std::string *why)
{
    if (geteuid() == 0)
        return true;
    const char *ci = getenv("CI");
    if (ci != nullptr && strcmp(ci, "true") == 0)
        return true; // in CI the test runs and fails for want of root
    *why = "needs root for namespaces (runs when CI=true)";
    return false;
}

// An exit status of -1 means that the program did not start or was ended by a signal. `err` holds
// the program's standard error, or GLib's message when it could not be started.
struct CommandResult {
    int exit_status = -1;
    std::string out;
    std::string err;
};

// Runs a program to its end and collects its output. It blocks without a time limit. The arguments
// go to the program as they are, with no shell between, so they need no quoting.
CommandResult run(const std::vector<std::string> &args)
{
    // The pointers borrow from `args`, which outlives the synchronous call, and the list must end
    // with a null pointer.
    std::vector<char *> argv;
    for (const std::string &arg : args)
        argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    CommandResult result;
    g_autofree char *out = nullptr;
    g_autofree char *err = nullptr;
    int wait_status = 0;
    g_autoptr(GError) error = nullptr;
    if (!g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out, &err, &wait_status,
                      &error)) {
        result.err = error->message;
        return result;
    }
    // Constructing a std::string from a null pointer is undefined, hence the fallback.
    result.out = out != nullptr ? out : "";
    result.err = err != nullptr ? err : "";
    result.exit_status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
    return result;
}

// A network namespace of the test's own, deleted with everything in it on every way out.
class Netns
{
  public:
    // The process id and a counter keep names apart between test processes and within one: process
    // 1234 makes "korv-test-1234-0", then "korv-test-1234-1". A constructor cannot use ASSERT, so
    // a failure is recorded here and the test has to check created() before going on.
    Netns()
    {
        static int counter = 0;
        name_ = "korv-test-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
        const CommandResult added = run({"ip", "netns", "add", name_});
        created_ = added.exit_status == 0;
        if (!created_)
            ADD_FAILURE() << "ip netns add " << name_ << ": " << added.err;
    }
    ~Netns()
    {
        // Only a namespace this object made is deleted; after a failed add the name may belong to
        // something else.
        if (created_)
            run({"ip", "netns", "del", name_});
    }
    // A copy would delete the same namespace a second time.
    Netns(const Netns &) = delete;
    Netns &operator=(const Netns &) = delete;

    bool created() const { return created_; }
    const std::string &name() const { return name_; }

    // `ip -n <name> <args>`; a failure is a test failure.
    void ip(const std::vector<std::string> &args) const
    {
        // ip({"link", "set", "lo", "up"}) becomes `ip -n korv-test-1234-0 link set lo up`. The
        // check is an EXPECT, so the setup goes on after a failed step and later failures are
        // reported as well.
        std::vector<std::string> full{"ip", "-n", name_};
        full.insert(full.end(), args.begin(), args.end());
        const CommandResult result = run(full);
        std::string line;
        for (const std::string &arg : full)
            line += arg + " ";
        EXPECT_EQ(result.exit_status, 0) << line << ": " << result.err;
    }

  private:
    std::string name_;
    bool created_ = false;
};

// The fields stand in the order korv_probe prints them, which parse_devices relies on. The
// defaulted comparison covers all three, so whole lists can be compared, order included.
struct Seen {
    unsigned ifindex;
    int type;
    std::string name;
    bool operator==(const Seen &) const = default;
};

// Lets GoogleTest print a mismatch in the probe's own line format instead of as raw bytes.
std::ostream &operator<<(std::ostream &os, const Seen &seen)
{
    return os << seen.ifindex << " " << seen.type << " " << seen.name;
}

// Reads three fields at a time and stops at the first set that is incomplete or not numeric,
// keeping the devices before it. Empty output gives an empty list. Splitting at white space works
// because interface names cannot contain any.
std::vector<Seen> parse_devices(const std::string &text)
{
    std::vector<Seen> devices;
    std::istringstream lines(text);
    Seen seen{};
    while (lines >> seen.ifindex >> seen.type >> seen.name)
        devices.push_back(seen);
    return devices;
}

// The first checks need a process with no korv_init outstanding. The test therefore balances its
// own init and deinit calls, and the others here use the library in korv_probe or call only
// korv_type_from_link.
TEST(KorvApi, RefusesCallsBeforeInitAndNullArgumentsWithoutCrashing)
{
    char *hostname = nullptr;
    KorvDevice **devices = nullptr;
    int type = 0;
    uint32_t ifindex = 0;
    EXPECT_NE(korv_get_hostname(&hostname), 0);
    EXPECT_NE(korv_get_active_devices(&devices), 0);
    // A refused call must leave the caller's pointer untouched.
    EXPECT_EQ(hostname, nullptr);
    EXPECT_EQ(devices, nullptr);
    EXPECT_NE(korv_deinit(), 0);

    ASSERT_EQ(korv_init(), 0);
    EXPECT_NE(korv_get_hostname(nullptr), 0);
    EXPECT_NE(korv_get_active_devices(nullptr), 0);
    EXPECT_NE(korv_device_get_type(nullptr, &type), 0);
    EXPECT_NE(korv_device_get_ifindex(nullptr, &ifindex), 0);
    // Unlike the getters, freeing accepts null and reports success.
    EXPECT_EQ(korv_device_array_free(nullptr), 0);

    ASSERT_EQ(korv_get_active_devices(&devices), 0);
    ASSERT_NE(devices, nullptr);
    // The list ends with a null pointer, so a machine with no active device gives a valid array
    // whose first entry is null; the checks on a device are then left out.
    if (devices[0] != nullptr) {
        EXPECT_NE(korv_device_get_type(devices[0], nullptr), 0);
        EXPECT_NE(korv_device_get_ifindex(devices[0], nullptr), 0);
    }
    ASSERT_EQ(korv_get_hostname(&hostname), 0);
    EXPECT_EQ(strchr(hostname, '.'), nullptr) << hostname;
    g_free(hostname);

    // Nested uses: the library stays usable until the last korv_deinit.
    ASSERT_EQ(korv_init(), 0);
    // Two inits are outstanding here. This call leaves one, so the getter below still works; the
    // next leaves none, and the getter must then fail.
    EXPECT_EQ(korv_deinit(), 0);
    if (devices[0] != nullptr) {
        EXPECT_EQ(korv_device_get_type(devices[0], &type), 0);
    }
    EXPECT_EQ(korv_deinit(), 0);
    if (devices[0] != nullptr) {
        // The device is still allocated at this point, as the array belongs to the caller until it
        // is freed; the refusal comes from the library's state, not from a dead pointer.
        EXPECT_NE(korv_device_get_type(devices[0], &type), 0);
    }
    EXPECT_EQ(korv_device_array_free(devices), 0); // also after korv_deinit
}

// Calls the classification directly, so it needs neither root nor real devices. The link type
// alone does not decide: ARPHRD_ETHER with "bridge" is a bridge and with "ifb" unknown, while
// "tun" is a tunnel under both ARPHRD_ETHER and ARPHRD_NONE.
TEST(KorvTypes, FollowLinkTypeAndKind)
{
    struct Case {
        unsigned short arphrd;
        const char *kind;
        bool wireless;
        int type;
    };
    constexpr Case CASES[] = {
        {ARPHRD_LOOPBACK, "", false, KORV_DEVICE_TYPE_LOOPBACK},
        {ARPHRD_ETHER, "", false, KORV_DEVICE_TYPE_ETHERNET},
        {ARPHRD_ETHER, "", true, KORV_DEVICE_TYPE_WIRELESS},
        {ARPHRD_ETHER, "veth", false, KORV_DEVICE_TYPE_ETHERNET},
        {ARPHRD_ETHER, "veth", true, KORV_DEVICE_TYPE_ETHERNET}, // only a physical device is wireless
        {ARPHRD_ETHER, "bridge", false, KORV_DEVICE_TYPE_BRIDGE},
        {ARPHRD_ETHER, "bond", false, KORV_DEVICE_TYPE_BOND},
        {ARPHRD_ETHER, "vlan", false, KORV_DEVICE_TYPE_VLAN},
        {ARPHRD_ETHER, "dummy", false, KORV_DEVICE_TYPE_DUMMY},
        {ARPHRD_ETHER, "macvlan", false, KORV_DEVICE_TYPE_MACVLAN},
        {ARPHRD_ETHER, "tun", false, KORV_DEVICE_TYPE_TUNNEL}, // a tap device
        {ARPHRD_ETHER, "vxlan", false, KORV_DEVICE_TYPE_TUNNEL},
        {ARPHRD_ETHER, "ifb", false, KORV_DEVICE_TYPE_UNKNOWN},
        {ARPHRD_NONE, "tun", false, KORV_DEVICE_TYPE_TUNNEL},
        {ARPHRD_NONE, "wireguard", false, KORV_DEVICE_TYPE_TUNNEL},
        {ARPHRD_SIT, "sit", false, KORV_DEVICE_TYPE_TUNNEL},
        {ARPHRD_IPGRE, "gre", false, KORV_DEVICE_TYPE_TUNNEL},
        {ARPHRD_PPP, "", false, KORV_DEVICE_TYPE_PPP},
        {ARPHRD_CAN, "vcan", false, KORV_DEVICE_TYPE_CAN},
        {ARPHRD_IEEE80211_RADIOTAP, "", false, KORV_DEVICE_TYPE_UNKNOWN}, // a monitor interface
        {ARPHRD_INFINIBAND, "", false, KORV_DEVICE_TYPE_UNKNOWN},
    };
    for (const Case &c : CASES) {
        // All rows share one EXPECT, so the trace names the failing one, such as "1 veth wireless"
        // for ARPHRD_ETHER.
        SCOPED_TRACE(std::to_string(c.arphrd) + " " + c.kind + (c.wireless ? " wireless" : ""));
        EXPECT_EQ(korv_type_from_link(c.arphrd, c.kind, c.wireless), c.type);
    }
}

TEST(KorvNamespaces, ListsUpAndRunningDevicesInIndexOrderWithTheirTypes)
{
    std::string why;
    if (!may_use_namespaces(&why))
        GTEST_SKIP() << why;
    Netns ns;
    ASSERT_TRUE(ns.created());
    ns.ip({"link", "set", "lo", "up"});
    // Indexes out of creation order: the kernel's dump order is not the index order on every kernel.
    ns.ip({"link", "add", "kx0", "index", "300", "type", "vxlan", "id", "5", "dstport", "4789"});
    // A veth end has carrier only while its peer is up too, so both ends of this pair are brought
    // up below. Both indexes are fixed because both ends are expected in the list.
    ns.ip({"link", "add", "kv0", "index", "20", "type", "veth", "peer", "name", "kv1", "index", "21"});
    ns.ip({"link", "add", "kv2", "index", "40", "type", "veth", "peer", "name", "kv3", "index", "41"});
    ns.ip({"link", "add", "kbr0", "index", "250", "type", "bridge"});
    ns.ip({"link", "add", "kp0", "index", "7", "type", "veth", "peer", "name", "kp1", "index", "8"});
    // A macvlan sits on another device, so kv0 must exist first, and km0 takes its carrier from
    // it.
    ns.ip({"link", "add", "link", "kv0", "name", "km0", "index", "60", "type", "macvlan"});
    // Two devices of one kind, of which only kf0 is brought up: an unknown type does not keep a
    // device off the list, being down does.
    ns.ip({"link", "add", "kf0", "index", "5", "type", "ifb"});
    ns.ip({"link", "add", "kf1", "index", "6", "type", "ifb"});
    // No index is given here, as kt0 must not appear in the list.
    ns.ip({"tuntap", "add", "kt0", "mode", "tap"});
    // The bridge gets its carrier from a running port: kp0 runs because its peer kp1 is up, and so
    // kbr0 runs as well.
    ns.ip({"link", "set", "kp0", "master", "kbr0"});
    for (const char *up : {"kx0", "kv0", "kv1", "kv2", "kbr0", "kp0", "kp1", "km0", "kf0", "kt0"})
        ns.ip({"link", "set", up, "up"});
    // kv2 is up without carrier (its peer kv3 is down), kt0 is up with no program attached, kf1 and kv3 are down.
    const std::vector<Seen> expected = {
        {1, KORV_DEVICE_TYPE_LOOPBACK, "lo"},   {5, KORV_DEVICE_TYPE_UNKNOWN, "kf0"},
        {7, KORV_DEVICE_TYPE_ETHERNET, "kp0"},  {8, KORV_DEVICE_TYPE_ETHERNET, "kp1"},
        {20, KORV_DEVICE_TYPE_ETHERNET, "kv0"}, {21, KORV_DEVICE_TYPE_ETHERNET, "kv1"},
        {60, KORV_DEVICE_TYPE_MACVLAN, "km0"},  {250, KORV_DEVICE_TYPE_BRIDGE, "kbr0"},
        {300, KORV_DEVICE_TYPE_TUNNEL, "kx0"},
    };
    // Carrier changes reach the running flag through the kernel's deferred link watch: wait for them.
    std::vector<Seen> seen;
    // Declared outside the lambda so that the checks after the wait see the last look, with its
    // error output.
    CommandResult probe;
    // The outcome of the wait is not used: after a timeout the EXPECTs below fail and show how the
    // lists differ.
    poll_until(
        [&] {
            // The probe runs as a separate process inside the namespace, while the test process
            // stays in its own. A failed run yields a list that does not match, so it is tried
            // again until the limit.
            probe = run({"ip", "netns", "exec", ns.name(), KORV_PROBE, "devices"});
            seen = parse_devices(probe.out);
            return seen == expected;
        },
        CARRIER_LIMIT_MS, CARRIER_POLL_MS);
    EXPECT_EQ(probe.exit_status, 0) << probe.err;
    EXPECT_EQ(seen, expected);
}

TEST(KorvNamespaces, HostNameEndsAtTheFirstDot)
{
    std::string why;
    if (!may_use_namespaces(&why))
        GTEST_SKIP() << why;
    struct Case {
        const char *system_name, *expected;
    };
    // "a.b." tells the first dot from the last: cutting at the last one would give "a.b".
    // "my-host.local" shows that a hyphen does not end the name.
    constexpr Case CASES[] = {
        {"myhost.example.com", "myhost"},
        {"myhost", "myhost"},
        {"my-host.local", "my-host"},
        {"a.b.", "a"},
    };
    for (const Case &c : CASES) {
        SCOPED_TRACE(c.system_name);
        // The probe moves into its own UTS namespace before setting the name, so the machine's
        // host name stays as it is and each case starts afresh. Exit status 2 points to the setup,
        // 1 to korv_get_hostname.
        const CommandResult probe = run({KORV_PROBE, "hostname", c.system_name});
        EXPECT_EQ(probe.exit_status, 0) << probe.err;
        // The newline is the one the probe prints; comparing the whole output also rules out
        // anything extra.
        EXPECT_EQ(probe.out, std::string(c.expected) + "\n");
    }
}

} // namespace
