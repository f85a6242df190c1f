// The daemon inside the device of a namespace rig, where timing and size matter: the browse window a caller asks
// for is held in full whatever moment the call arrives, and a network of 1200 hosts with two services each is
// answered whole.
#include "daemon_in_device.h"
#include "daemon_process.h"
#include "discovery_names.h"
#include "discovery_reply.h"
#include "main_context.h"
#include "netns_rig.h"
#include "private_bus.h"

#include <sched.h>

#include <compare>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#ifndef MDNS_DISCOVERYD_PATH
#error "MDNS_DISCOVERYD_PATH must name the daemon binary"
#endif

namespace
{
constexpr guint START_LIMIT_MS = 8000;

struct Service {
    std::string type;
    guint16 port = 0;
    auto operator<=>(const Service &) const = default;
};

using Host = ReplyHost;

// A host's services by type and port, as the layouts here give them.
std::set<Service> services_of(const Host &host)
{
    std::set<Service> services;
    for (const ReplyService &service : host.services)
        services.insert({service.type, service.port});
    return services;
}

// The CPUs this process may run on, which the rig's processes share.
int usable_cpus(void)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : 1;
}

// What a layout needs of the machine: at least one CPU, or its CPUS_NEEDED.
template <typename Layout>
constexpr int cpus_needed(void)
{
    if constexpr (requires { Layout::CPUS_NEEDED; })
        return Layout::CPUS_NEEDED;
    else
        return 1;
}

// The environment variable a layout runs only with, or NULL when it always runs.
template <typename Layout>
constexpr const char *opt_in_variable(void)
{
    if constexpr (requires { Layout::OPT_IN; })
        return Layout::OPT_IN;
    else
        return nullptr;
}

template <typename Layout>
bool opted_out(void)
{
    const char *variable = opt_in_variable<Layout>();
    return variable != nullptr && g_strcmp0(g_getenv(variable), "1") != 0;
}

// One rig per fixture, brought up before its first test; every test starts a daemon of its own inside the device.
// `Layout` gives the rig's layout text (layout()) and how long each of the rig's waits may take (wait_limit_ms()).
template <typename Layout>
class DaemonOnRig : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        std::string why;
        if (!NetnsRig::available(&why)) {
            rig_failure_ = new std::string(why);
            return;
        }
        if (usable_cpus() < cpus_needed<Layout>() || opted_out<Layout>())
            return;
        // A bound given from outside stays in force.
        const bool bound_given = g_getenv("NETNS_RIG_TIMEOUT_MS") != nullptr;
        if (!bound_given)
            g_setenv("NETNS_RIG_TIMEOUT_MS", std::to_string(Layout::wait_limit_ms()).c_str(), TRUE);
        const gint64 start = g_get_monotonic_time();
        rig_ = NetnsRig::up(Layout::layout(), &why).release();
        rig_up_us_ = g_get_monotonic_time() - start;
        if (!bound_given)
            g_unsetenv("NETNS_RIG_TIMEOUT_MS");
        if (rig_ == nullptr)
            rig_failure_ = new std::string(why);
    }
    static void TearDownTestSuite()
    {
        delete rig_;
        rig_ = nullptr;
        delete rig_failure_;
        rig_failure_ = nullptr;
    }

    void SetUp() override
    {
        RIG_SKIP_OR_FAIL_IF_UNAVAILABLE();
        if (usable_cpus() < cpus_needed<Layout>())
            GTEST_SKIP() << "this network needs " << cpus_needed<Layout>() << " CPUs and " << usable_cpus()
                         << " are usable: with fewer, avahi-daemon itself falls behind on it";
        if (opted_out<Layout>())
            GTEST_SKIP() << "runs only with " << opt_in_variable<Layout>()
                         << "=1: avahi-daemon answers this network whole only some of the time";
        ASSERT_NE(rig_, nullptr) << (rig_failure_ != nullptr ? *rig_failure_ : "");
        RecordProperty("rig_up_ms", std::to_string(rig_up_us_ / 1000));
        g_autoptr(GError) error = nullptr;
        client_.reset(connect_to_bus(rig_->bus_address(), &error));
        ASSERT_NE(client_, nullptr) << error->message;
    }

    // Starts the daemon inside the device and waits until it owns its name.
    void start_daemon()
    {
        ASSERT_TRUE(start_daemon_owning_name(&daemon_, MDNS_DISCOVERYD_PATH, daemon_in_device(*rig_), client_.get(),
                                             START_LIMIT_MS));
    }

    static inline NetnsRig *rig_ = nullptr;
    static inline std::string *rig_failure_ = nullptr;
    static inline gint64 rig_up_us_ = 0;
    BusConnection client_;
    std::unique_ptr<DaemonProcess> daemon_;
};

// ---------------------------------------------------------------------------------------------------------------
// The browse window.

struct OnePrinter {
    static std::string layout() { return "device window-dev\npeer printer\nservice _ipp._tcp 631 Office Printer\n"; }
    static guint wait_limit_ms() { return 30000; }
};
using BrowseWindow = DaemonOnRig<OnePrinter>;

bool wait_until_link_settles(const NetnsRig &rig, guint limit_ms, std::string *why);

// Waits until the monotonic clock, which the daemon's timers run on too, is `phase_us` past a whole second.
void wait_for_phase(gint64 phase_us)
{
    const gint64 now = g_get_monotonic_time();
    gint64 target = now - now % G_USEC_PER_SEC + phase_us;
    if (target < now)
        target += G_USEC_PER_SEC;
    g_usleep(static_cast<gulong>(target - now));
}

// A timer that coalesces onto the clock's whole seconds fires early for calls that arrive just after a tick, and
// how early depends on where in the second the call lands. The calls are therefore spread evenly over the second,
// a tenth apart: whatever the tick's offset, two or three of them arrive within a quarter second after it.
TEST_F(BrowseWindow, EveryReplyComesNoSoonerThanTheWindowAskedFor)
{
    // A daemon that asks the network itself starts with nothing cached: while the peer still announces, the
    // answer to its first question may wait a second (a responder multicasts a record at most once a second, and
    // the announcement went by before the daemon listened), which is past a 1 s window.
    std::string why;
    if (daemon_asks_the_network_itself()) {
        ASSERT_TRUE(wait_until_link_settles(*rig_, 60000, &why)) << why;
    }
    start_daemon();
    constexpr int CALLS = 10;
    std::ostringstream early;
    int early_count = 0;
    for (int k = 0; k < CALLS; k++) {
        wait_for_phase(k * G_USEC_PER_SEC / CALLS);
        const CallResult result = discover(client_.get(), {"_ipp._tcp"}, 1, 20000);
        ASSERT_EQ(result.error_name, "") << result.message << "\n" << daemon_->output();
        bool found = false;
        for (const Host &host : result.hosts)
            found = found || host.host_name == "printer.local.";
        EXPECT_TRUE(found) << "call " << k << " answered without printer.local.";
        if (result.elapsed_us < G_USEC_PER_SEC) {
            early_count++;
            early << " " << seconds(result.elapsed_us);
        }
    }
    EXPECT_EQ(early_count, 0) << early_count << " of " << CALLS
                              << " replies came before the 1 s window ended:" << early.str();
}

// ---------------------------------------------------------------------------------------------------------------
// A large network.

constexpr int FLEET_PEERS = 4;
constexpr int HOSTS_PER_PEER = 300;
constexpr int FLEET_HOSTS = FLEET_PEERS * HOSTS_PER_PEER;
const std::set<Service> FLEET_SERVICES = {{"_ipp._tcp", 631}, {"_http._tcp", 80}};

std::string fleet_host(int i)
{
    return "node" + std::to_string(i);
}
// 200 hosts to a /24 keeps every address clear of .0 and .255.
std::string fleet_address(int i)
{
    return "198.18." + std::to_string(16 + (i - 1) / 200) + "." + std::to_string(1 + (i - 1) % 200);
}

// Each host is a hosts-file entry of its peer with both services on it. Two generated sets with one host pattern
// would list every host twice in the peer's hosts file, which avahi-daemon establishes once, and `up` would wait
// for the second in vain. A peer's responder takes superlinear time in what it advertises, so the hosts are split
// over a few peers; the device's responder keeps more records than its default 4096 (about eight per host).
struct Fleet {
    static std::string layout()
    {
        std::string text = "device fleet-dev\navahi server cache-entries-max=32768\n";
        for (int p = 1; p <= FLEET_PEERS; p++) {
            text += "peer fleet" + std::to_string(p) + "\n";
            for (int i = (p - 1) * HOSTS_PER_PEER + 1; i <= p * HOSTS_PER_PEER; i++) {
                const std::string n = std::to_string(i), host = fleet_host(i);
                text += "host " + host + " " + fleet_address(i) + "\n";
                text += "service _ipp._tcp 631 Printer " + n + "\non-host " + host + "\n";
                text += "service _http._tcp 80 Web " + n + "\non-host " + host + "\n";
            }
        }
        return text;
    }
    static guint wait_limit_ms() { return 120000; }
    // On fewer CPUs avahi-daemon itself falls behind on this network: the device's, sharing them with the peers',
    // leaves its clients' resolver calls unanswered for seconds (a plain client browsing and resolving the same
    // 2400 instances sees it too), and no discovery can be complete within its window.
    static constexpr int CPUS_NEEDED = 4;
    // Even with the CPUs, the device's avahi-daemon at times leaves resolver calls unanswered for many seconds on
    // this network (a plain client browsing and resolving the same instances sees it too), so a run of this test
    // says as much about avahi-daemon as about the daemon. It runs when asked for; ./scripts/bench measures the
    // same network.
    static constexpr const char *OPT_IN = "MDNS_DISCOVERYD_LARGE_NETWORK";
};
using LargeNetwork = DaemonOnRig<Fleet>;

// The packets the device's interface has received so far; false with `why` when they cannot be read.
bool device_rx_packets(const NetnsRig &rig, guint64 *count, std::string *why)
{
    std::vector<std::string> argv = rig.exec_prefix();
    argv.emplace_back("cat");
    argv.emplace_back("/sys/class/net/" + rig.device_ifname() + "/statistics/rx_packets");
    std::string output;
    if (!NetnsRig::run_command(argv, &output, why))
        return false;
    *count = g_ascii_strtoull(output.c_str(), nullptr, 10);
    return true;
}

// `up` returns once every responder has established what it advertises, but each peer goes on announcing it for
// several seconds, in rounds up to 4 s apart. A discovery started then shares the device's responder with thousands
// of announcements, which keep it too busy to answer its clients within a short window. The link has settled once
// it has been silent for longer than the widest gap between rounds.
constexpr gint64 SETTLED_SILENCE_US = 5 * G_USEC_PER_SEC;
constexpr gint64 RX_SAMPLE_US = G_USEC_PER_SEC / 4;

bool wait_until_link_settles(const NetnsRig &rig, guint limit_ms, std::string *why)
{
    guint64 last = 0;
    gint64 changed_at = 0, sampled_at = 0;
    bool settled = false, failed = false;
    spin_until(
        [&] {
            const gint64 now = g_get_monotonic_time();
            if (settled || failed || now - sampled_at < RX_SAMPLE_US)
                return settled || failed;
            sampled_at = now;
            guint64 count = 0;
            failed = !device_rx_packets(rig, &count, why);
            if (changed_at == 0 || count != last) {
                last = count;
                changed_at = now;
            }
            settled = !failed && now - changed_at >= SETTLED_SILENCE_US;
            return settled || failed;
        },
        limit_ms);
    if (!settled && !failed && why != nullptr)
        *why = "the device's link did not fall silent within " + std::to_string(limit_ms) + " ms";
    return settled;
}

// Appends `name` to a short list of examples, counting them all.
void note(std::vector<std::string> &examples, size_t &count, std::string name)
{
    if (++count <= 5)
        examples.push_back(std::move(name));
}

std::string listed(const std::vector<std::string> &examples, size_t count)
{
    std::string out;
    for (const std::string &e : examples)
        out += " " + e;
    return count > examples.size() ? out + " ..." : out;
}

TEST_F(LargeNetwork, EveryHostComesWithBothServicesAndItsAddress)
{
    const gint64 settle_start = g_get_monotonic_time();
    std::string why;
    ASSERT_TRUE(wait_until_link_settles(*rig_, 120000, &why)) << why;
    RecordProperty("settle_ms", std::to_string((g_get_monotonic_time() - settle_start) / 1000));
    start_daemon();
    const CallResult result = discover(client_.get(), {"_ipp._tcp", "_http._tcp"}, 3, 60000);
    RecordProperty("discover_ms", std::to_string(result.elapsed_us / 1000));
    ASSERT_EQ(result.error_name, "") << result.message << " after " << seconds(result.elapsed_us);

    std::map<std::string, const Host *> by_name;
    size_t services = 0, repeated = 0, strangers = 0;
    std::vector<std::string> repeated_names, stranger_names;
    for (const Host &host : result.hosts) {
        services += host.services.size();
        if (!by_name.emplace(host.host_name, &host).second)
            note(repeated_names, repeated, host.host_name);
    }
    size_t missing = 0, incomplete = 0, misaddressed = 0;
    std::vector<std::string> missing_names, incomplete_names, misaddressed_names;
    std::set<std::string> expected_names;
    for (int i = 1; i <= FLEET_HOSTS; i++) {
        const std::string name = fleet_host(i) + ".local.";
        expected_names.insert(name);
        const auto it = by_name.find(name);
        if (it == by_name.end()) {
            note(missing_names, missing, name);
            continue;
        }
        const Host &host = *it->second;
        const std::set<Service> offered = services_of(host);
        if (offered != FLEET_SERVICES || host.services.size() != FLEET_SERVICES.size())
            note(incomplete_names, incomplete, name + "(" + std::to_string(host.services.size()) + ")");
        // One address query per service: the address may be listed once for each.
        const std::set<std::string> addresses(host.ipv4.begin(), host.ipv4.end());
        if (addresses != std::set<std::string>{fleet_address(i)}) {
            std::string got;
            for (const std::string &a : host.ipv4)
                got += (got.empty() ? "'" : ",'") + a + "'";
            note(misaddressed_names, misaddressed, name + "[" + got + "]");
        }
    }
    for (const Host &host : result.hosts)
        if (expected_names.count(host.host_name) == 0)
            note(stranger_names, strangers, host.host_name);

    const size_t wanted = FLEET_HOSTS * FLEET_SERVICES.size();
    EXPECT_EQ(services, wanted) << "found " << services << " of " << wanted << " services on " << result.hosts.size()
                                << " of " << FLEET_HOSTS << " hosts in " << seconds(result.elapsed_us);
    EXPECT_EQ(missing, 0u) << "hosts missing:" << listed(missing_names, missing);
    EXPECT_EQ(incomplete, 0u) << "hosts without both services once:" << listed(incomplete_names, incomplete);
    EXPECT_EQ(misaddressed, 0u) << "hosts without exactly their own IPv4 address:"
                                << listed(misaddressed_names, misaddressed);
    EXPECT_EQ(repeated, 0u) << "hosts listed twice:" << listed(repeated_names, repeated);
    EXPECT_EQ(strangers, 0u) << "hosts not in the layout:" << listed(stranger_names, strangers);
}

// ---------------------------------------------------------------------------------------------------------------
// A call that names many types, over and over.

constexpr int BUSY_PEERS = 4;
constexpr int INSTANCES_PER_PEER = 100; // of each of the two types offered
constexpr int CALL_TYPES = 64;          // the most distinct types one call may name
constexpr int REPEATS = 150;            // each of them this often: 9600 names in one call

// Each peer offers a hundred printers and a hundred web servers on its own host.
struct BusyNetwork {
    static std::string layout()
    {
        std::string text = "device busy-dev\navahi server cache-entries-max=32768\n";
        for (int p = 1; p <= BUSY_PEERS; p++) {
            text += "peer busy" + std::to_string(p) + "\n";
            text += "generate " + std::to_string(INSTANCES_PER_PEER) + " _ipp._tcp 631 Printer " + std::to_string(p) +
                    "-%d\n";
            text +=
                "generate " + std::to_string(INSTANCES_PER_PEER) + " _http._tcp 80 Web " + std::to_string(p) + "-%d\n";
        }
        return text;
    }
    static guint wait_limit_ms() { return 60000; }
};
using ManyTypes = DaemonOnRig<BusyNetwork>;

size_t service_count(const CallResult &result)
{
    size_t count = 0;
    for (const Host &host : result.hosts)
        count += host.services.size();
    return count;
}

// Every type is browsed once however often a call names it, so a call of thousands of names leaves no backlog of
// avahi-daemon's signals behind: the next call, made at once, finds what a fresh daemon finds.
TEST_F(ManyTypes, ACallNamingEachTypeManyTimesLeavesTheNextCallWhole)
{
    const std::vector<std::string> both = {"_ipp._tcp", "_http._tcp"};
    std::string why;
    ASSERT_TRUE(wait_until_link_settles(*rig_, 60000, &why)) << why;
    start_daemon();
    ASSERT_EQ(discover(client_.get(), both, 3, 60000).error_name, ""); // the device's cache is warm from here on
    daemon_.reset();
    start_daemon();
    const CallResult fresh = discover(client_.get(), both, 1, 60000);
    ASSERT_EQ(fresh.error_name, "") << fresh.message;
    ASSERT_GT(service_count(fresh), size_t(BUSY_PEERS * INSTANCES_PER_PEER)) << "a fresh daemon finds most of them";
    daemon_.reset();

    start_daemon();
    std::vector<std::string> names;
    for (int r = 0; r < REPEATS; r++) {
        names.insert(names.end(), both.begin(), both.end());
        for (int t = 2; t < CALL_TYPES; t++)
            names.push_back("_none" + std::to_string(t) + "._tcp");
    }
    const CallResult many = discover(client_.get(), names, 1, 60000);
    ASSERT_EQ(many.error_name, "") << many.message;
    const CallResult next = discover(client_.get(), both, 1, 60000);
    ASSERT_EQ(next.error_name, "") << next.message;
    EXPECT_GE(service_count(next), service_count(fresh))
        << "the next call found " << service_count(next) << " services, a fresh daemon " << service_count(fresh)
        << "; the call of " << names.size() << " names took " << seconds(many.elapsed_us);
    EXPECT_TRUE(daemon_->running());
}

} // namespace
