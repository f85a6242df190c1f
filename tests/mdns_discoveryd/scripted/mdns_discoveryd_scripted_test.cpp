// The daemon inside the device of a namespace rig, against peers whose mDNS traffic a script drives: an instance that
// says goodbye and comes back while a call runs, and a host with more and larger records than one reply may carry.
// The peers run no avahi-daemon; mdns-script-peer answers and announces for them, and the device's avahi-daemon
// hears it as it would any responder.
#include "daemon_in_device.h"
#include "daemon_process.h"
#include "discovery_names.h"
#include "discovery_reply.h"
#include "netns_rig.h"
#include "polling.h"
#include "private_bus.h"
#include "script_peer.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>

#ifndef MDNS_DISCOVERYD_PATH
#error "MDNS_DISCOVERYD_PATH must name the daemon binary"
#endif

// How GoogleTest shows a service in a failed expectation; beside the type, where it looks for it.
void PrintTo(const ReplyService &service, std::ostream *out)
{
    *out << "{" << service.type << " " << service.port << " '" << service.txt.substr(0, 40) << "'}";
}

namespace
{
constexpr guint START_LIMIT_MS = 8000;
constexpr guint ANNOUNCE_LIMIT_MS = 10000;
constexpr gint CALL_LIMIT_MS = 60000;
// The daemon stops at its second idle check after the reply.
constexpr guint EXIT_LIMIT_MS = 20000;

// The reply limit the daemon must keep under: dbus-daemon's stock max_message_size, which Debian's system bus and the
// rig's device bus (tests/rig/device-bus.conf sets no limits) both keep. A larger reply makes the bus drop the
// daemon's connection.
constexpr size_t BUS_MESSAGE_LIMIT_BYTES = 32u << 20;
constexpr char LINE_REPLY_LIMIT[] = "Stopped recording services since the reply size limit has been reached";

using Service = ReplyService;
using Host = ReplyHost;

std::string describe(const std::vector<Host> &hosts)
{
    std::ostringstream out;
    for (const Host &h : hosts) {
        out << "[" << h.friendly_name << " | " << h.host_name << " | " << h.interface << " |";
        for (const auto &a : h.ipv4)
            out << " " << a;
        for (const auto &a : h.ipv6)
            out << " " << a;
        out << " | " << h.services.size() << " services:";
        for (size_t i = 0; i < h.services.size() && i < 3; i++)
            out << " {" << h.services[i].type << " " << h.services[i].port << " '" << h.services[i].txt.substr(0, 40)
                << "'}";
        out << "]\n";
    }
    return out.str();
}

// The lines of `daemon` that end with `text`, whatever level name precedes it.
size_t count_lines_ending(const DaemonProcess &daemon, std::string_view text)
{
    return size_t(std::count_if(daemon.lines().begin(), daemon.lines().end(),
                                [&](const std::string &line) { return std::string_view(line).ends_with(text); }));
}

// The monotonic time of the first log line of `peer` that is `text` and comes after `after_us`; 0 when none does.
gint64 log_line_after(const ScriptPeer &peer, std::string_view text, gint64 after_us)
{
    for (const ScriptPeerLine &line : peer.log_lines())
        if (line.at_us > after_us && line.text == text)
            return line.at_us;
    return 0;
}

class ScriptedPeerOnRig : public ::testing::Test
{
  protected:
    void bring_up(const std::string &layout)
    {
        RIG_SKIP_OR_FAIL_IF_UNAVAILABLE();
        std::string why;
        rig_ = NetnsRig::up(layout, &why);
        ASSERT_NE(rig_, nullptr) << why;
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

    // Declared first, so that the daemon and the peer go before the rig does.
    std::unique_ptr<NetnsRig> rig_;
    BusConnection client_;
    ScriptPeer peer_;
    std::unique_ptr<DaemonProcess> daemon_;
};

// A printer that withdraws its instance (goodbye, TTL 0) and announces it again every 1.3 s: a call of 3 s sees it
// come, go and come back. It is still one service on one host, and the host's addresses stay one of each.
TEST_F(ScriptedPeerOnRig, InstanceSayingGoodbyeAndBackDuringTheCallIsListedOnceWithEachAddressOnce)
{
    bring_up("device flicker-dev\npeer flaky\nipv6 fd52:7267::31\nno-avahi\n");
    const RigPeer *flaky = rig_->peer("flaky");
    ASSERT_NE(flaky, nullptr);
    const std::string script = R"({"host": "flaky", "ipv4": [")" + flaky->ipv4 + R"("], "ipv6": [")" + flaky->ipv6 +
                               R"("], "ipv6_transport": true,
        "instances": [{"name": "Flaky Printer", "type": "_ipp._tcp", "port": 631, "txt": ["txtvers=1", "note=Room 2"]}],
        "cycle": {"every": 1.3}})";
    // The daemon first, so that the call starts at once after the first announcement and the schedule's goodbye
    // and return fall inside its window however long the daemon took to start.
    start_daemon();
    std::string why;
    ASSERT_TRUE(peer_.start(*rig_, "flaky", script, &why)) << why;
    ASSERT_TRUE(peer_.wait_for_log_line("done announce 1", ANNOUNCE_LIMIT_MS)) << peer_.log_text();

    const gint64 sent_at = g_get_monotonic_time();
    const CallResult result = discover(client_.get(), {"_ipp._tcp"}, 3, CALL_LIMIT_MS);
    ASSERT_EQ(result.error_name, "") << result.message << "\n" << daemon_->output();
    // The case only holds when the instance went and came back inside the window.
    const gint64 gone_at = log_line_after(peer_, "done cycle-goodbye 1", sent_at);
    ASSERT_GT(gone_at, 0) << peer_.log_text();
    const gint64 back_at = log_line_after(peer_, "done cycle-announce 2", gone_at);
    ASSERT_GT(back_at, 0) << peer_.log_text();
    ASSERT_LT(back_at, sent_at + result.elapsed_us - G_USEC_PER_SEC / 4) << peer_.log_text();

    SCOPED_TRACE(describe(result.hosts));
    ASSERT_EQ(result.hosts.size(), 1u);
    const Host &host = result.hosts.front();
    EXPECT_EQ(host.host_name, "flaky.local.");
    EXPECT_EQ(host.friendly_name, "Flaky Printer");
    EXPECT_EQ(host.interface, rig_->device_ifname());
    EXPECT_EQ(host.services, (std::vector<Service>{{"_ipp._tcp", 631, "txtvers=1;note=Room 2"}}));
    EXPECT_EQ(host.ipv4, std::vector<std::string>{flaky->ipv4});
    EXPECT_EQ(host.ipv6, std::vector<std::string>{flaky->ipv6});
}

// One host with thousands of instances, each with a TXT record of 8 KiB, near the most one packet holds: the whole
// answer is larger than the bus lets a message be. The daemon answers with what fits, says once that it stopped
// recording, and stays a well-behaved bus client that goes when idle.
constexpr int LARGE_INSTANCES = 4500;
constexpr int LARGE_TXT_BYTES = 8192;
// Every instance's TXT alone, with a twentieth to spare for what the reply's text of an item leaves out.
static_assert(size_t(LARGE_INSTANCES) * LARGE_TXT_BYTES > BUS_MESSAGE_LIMIT_BYTES + BUS_MESSAGE_LIMIT_BYTES / 20);

TEST_F(ScriptedPeerOnRig, AnswerLargerThanTheBusAllowsIsCutToASuccessAndTheDaemonGoesOn)
{
    // Each instance is three records (PTR, SRV, TXT) in the device's cache.
    bring_up("device bulk-dev\navahi server cache-entries-max=" + std::to_string(4 * LARGE_INSTANCES) +
             "\npeer bulk\nno-avahi\n");
    g_autofree char *bus_conf = nullptr;
    ASSERT_TRUE(g_file_get_contents((rig_->dir() + "/device/bus.conf").c_str(), &bus_conf, nullptr, nullptr));
    ASSERT_EQ(strstr(bus_conf, "max_message_size"), nullptr) << "the device bus must keep the stock limit";

    const RigPeer *bulk = rig_->peer("bulk");
    ASSERT_NE(bulk, nullptr);
    // One announcement, a packet every 2 ms: the device's socket buffer (212 992 bytes, the stock rmem_default)
    // holds only a few dozen such packets; avahi-daemon kept up with this pace in trials, also on two cores.
    const std::string script = R"({"host": "bulk", "ipv4": [")" + bulk->ipv4 + R"("], "ipv6": [],
        "instances": [{"count": )" +
                               std::to_string(LARGE_INSTANCES) +
                               R"(, "name": "Store %d", "type": "_http._tcp", "port": 80, "txt_size": )" +
                               std::to_string(LARGE_TXT_BYTES) + R"(}],
        "announce_repeats": 1, "pace_ms": 2, "goodbye_on_exit": false})";
    std::string why;
    ASSERT_TRUE(peer_.start(*rig_, "bulk", script, &why)) << why;
    ASSERT_TRUE(peer_.wait_for_log_line("done announce 1", 6 * ANNOUNCE_LIMIT_MS)) << peer_.log_text();
    // Every instance in the device's cache before the call, so that what the daemon finds passes the bus's limit:
    // browsing asks again for whatever a full socket buffer lost.
    size_t cached = 0;
    ASSERT_TRUE(poll_until(
        [&] {
            std::string output;
            std::vector<std::string> argv = rig_->exec_prefix();
            for (const char *arg : {"avahi-browse", "--parsable", "--terminate", "--no-db-lookup", "_http._tcp"})
                argv.emplace_back(arg);
            if (!NetnsRig::run_command(argv, &output, nullptr))
                return false;
            std::istringstream lines(output);
            cached = 0;
            for (std::string line; std::getline(lines, line);)
                cached += line.starts_with("+;eth0;IPv4;") ? 1 : 0;
            return cached == size_t(LARGE_INSTANCES);
        },
        6 * ANNOUNCE_LIMIT_MS, 0))
        << cached << " of " << LARGE_INSTANCES << " instances in the device's cache";
    start_daemon();

    const CallResult result = discover(client_.get(), {"_http._tcp"}, 3, CALL_LIMIT_MS);
    ASSERT_EQ(result.error_name, "") << result.message << " after " << seconds(result.elapsed_us) << "\n"
                                     << daemon_->output();
    size_t services = 0;
    for (const Host &host : result.hosts)
        services += host.services.size();
    EXPECT_GT(services, 0u) << describe(result.hosts);
    EXPECT_LT(services, size_t(LARGE_INSTANCES)) << describe(result.hosts);
    ASSERT_EQ(result.hosts.size(), 1u) << describe(result.hosts);
    EXPECT_EQ(result.hosts.front().host_name, "bulk.local.");

    // The whole log is read once the daemon has gone.
    ASSERT_TRUE(daemon_->wait_for_exit(EXIT_LIMIT_MS)) << daemon_->output();
    EXPECT_EQ(count_lines_ending(*daemon_, LINE_REPLY_LIMIT), 1u) << daemon_->output();
    EXPECT_EQ(daemon_->exit_status(), 0) << daemon_->output();
    EXPECT_EQ(daemon_->count_lines("info: Idle shutdown, exiting.."), 1u) << daemon_->output();
    EXPECT_EQ(daemon_->count_lines(LINE_NAME_LOST), 0u) << daemon_->output();
}

} // namespace
