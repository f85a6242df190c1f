// The daemon doing real discoveries: it runs inside the device of a namespace rig, where its DNS-SD library talks to
// the device's avahi-daemon, and peers with avahi-daemons of their own advertise services on the rig's network.
#include "daemon_in_device.h"
#include "daemon_process.h"
#include "discovery_names.h"
#include "child_process.h"
#include "discovery_reply.h"
#include "main_context.h"
#include "netns_rig.h"
#include "other_users.h"
#include "private_bus.h"

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <json-glib/json-glib.h>

#ifndef MDNS_DISCOVERYD_PATH
#error "MDNS_DISCOVERYD_PATH must name the daemon binary"
#endif

namespace
{
constexpr guint START_LIMIT_MS = 8000;
constexpr guint EXIT_LIMIT_MS = 10000;
constexpr guint CALL_LIMIT_MS = 40000;
// The browse window plus this is well before the 10-second resolve grace could have ended.
constexpr gint64 REPLY_SLACK_US = 5 * G_USEC_PER_SEC;

// The device advertises a web console of its own; the peers offer printers, web servers and a file share.
constexpr const char *RIG_LAYOUT = R"(device mydevice
service _http._tcp 80 Device Console
peer printer1
ipv6 fd52:7267::11
service _ipp._tcp 631 My Printer
txt txtvers=1
txt rp=ipp/print
txt note=Room 2
service _http._tcp 80 My Printer
txt path=/
peer cafe kaffee
service _ipp._tcp 631 Café Drucker
txt pdl=application/pdf
peer tardis
service _http._tcp 8080 Dr. Who's Box
peer nas
service _smb._tcp 445 File Share
)";

using Service = ReplyService;
using Host = ReplyHost;

CallResult discover(GDBusConnection *client, const std::vector<std::string> &types, guint timeout)
{
    return ::discover(client, types, timeout, CALL_LIMIT_MS);
}

const Host *find_host(const std::vector<Host> &hosts, const std::string &host_name)
{
    auto it = std::find_if(hosts.begin(), hosts.end(), [&](const Host &h) { return h.host_name == host_name; });
    return it == hosts.end() ? nullptr : &*it;
}

std::string describe(const std::vector<Host> &hosts)
{
    std::ostringstream out;
    for (const Host &h : hosts) {
        out << "[" << h.friendly_name << " | " << h.host_name << " | " << h.interface << " |";
        for (const auto &a : h.ipv4)
            out << " " << a;
        for (const auto &a : h.ipv6)
            out << " " << a;
        for (const auto &s : h.services)
            out << " {" << s.type << " " << s.port << " '" << s.txt << "'}";
        out << "]\n";
    }
    return out.str();
}

// One rig per test program run; every test starts a daemon of its own inside the rig's device.
class DiscoveryOnRig : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        std::string why;
        if (NetnsRig::available(&why))
            rig_ = NetnsRig::up(RIG_LAYOUT, &why).release();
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
        ASSERT_NE(rig_, nullptr) << (rig_failure_ != nullptr ? *rig_failure_ : "");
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

    static NetnsRig *rig_;
    static std::string *rig_failure_;
    BusConnection client_;
    std::unique_ptr<DaemonProcess> daemon_;
};
NetnsRig *DiscoveryOnRig::rig_ = nullptr;
std::string *DiscoveryOnRig::rig_failure_ = nullptr;

TEST_F(DiscoveryOnRig, FindsEveryPeerHostOnceWithItsServicesAndLeavesTheDeviceOut)
{
    start_daemon();
    const CallResult result = discover(client_.get(), {"_ipp._tcp", "_http._tcp"}, 2);
    ASSERT_EQ(result.error_name, "") << result.message << "\n" << daemon_->output();
    EXPECT_LT(result.elapsed_us, 2 * G_USEC_PER_SEC + REPLY_SLACK_US);
    SCOPED_TRACE(describe(result.hosts));

    std::multiset<std::string> names;
    for (const Host &h : result.hosts)
        names.insert(h.host_name);
    EXPECT_EQ(names, (std::multiset<std::string>{"printer1.local.", "kaffee.local.", "tardis.local."}));

    struct Expected {
        const char *peer, *host_name, *friendly_name;
        std::set<Service> services;
    };
    const Expected expected[] = {
        {"printer1",
         "printer1.local.",
         "My Printer",
         {{"_ipp._tcp", 631, "txtvers=1;rp=ipp/print;note=Room 2"}, {"_http._tcp", 80, "path=/"}}},
        {"cafe", "kaffee.local.", "Café Drucker", {{"_ipp._tcp", 631, "pdl=application/pdf"}}},
        {"tardis", "tardis.local.", "Dr. Who's Box", {{"_http._tcp", 8080, ""}}},
    };
    for (const Expected &e : expected) {
        SCOPED_TRACE(e.host_name);
        const Host *host = find_host(result.hosts, e.host_name);
        ASSERT_NE(host, nullptr);
        const RigPeer *peer = rig_->peer(e.peer);
        ASSERT_NE(peer, nullptr);
        EXPECT_EQ(host->friendly_name, e.friendly_name);
        EXPECT_EQ(host->interface, rig_->device_ifname());
        // Every resolved service starts an address query of its own, and each appends what it hears: a host
        // with two services lists its addresses twice.
        const size_t queries = e.services.size();
        EXPECT_EQ(host->ipv4, std::vector<std::string>(queries, peer->ipv4));
        // avahi-daemon advertises a link-local IPv6 address only where the interface has no other.
        const std::string &ipv6 = peer->ipv6.empty() ? peer->ipv6_link_local : peer->ipv6;
        EXPECT_EQ(host->ipv6, std::vector<std::string>(queries, ipv6));
        EXPECT_EQ(std::set<Service>(host->services.begin(), host->services.end()), e.services);
        EXPECT_EQ(host->services.size(), e.services.size()); // each service once
        ASSERT_GE(host->keys.size(), 5u);
        EXPECT_EQ(
            std::vector<std::string>(host->keys.begin(), host->keys.begin() + 5),
            (std::vector<std::string>{"friendlyName", "host_name", "interface", "ipv4addresses", "ipv6addresses"}));
        EXPECT_EQ(host->keys.size(), 5 + 3 * host->services.size());
    }
}

// avahi-browse, run in the device over the same bus, names the same hosts and services as the daemon does.
TEST_F(DiscoveryOnRig, AgreesWithAvahiBrowseOnHostsAndServices)
{
    start_daemon();
    const CallResult result = discover(client_.get(), {"_ipp._tcp", "_http._tcp"}, 2);
    ASSERT_EQ(result.error_name, "") << result.message << "\n" << daemon_->output();
    std::set<std::tuple<std::string, std::string, guint16>> ours;
    for (const Host &h : result.hosts)
        for (const Service &s : h.services)
            ours.insert({h.host_name, s.type, s.port});

    std::set<std::tuple<std::string, std::string, guint16>> theirs;
    for (const char *type : {"_ipp._tcp", "_http._tcp"}) {
        std::vector<std::string> argv = rig_->exec_prefix();
        for (const char *arg :
             {"avahi-browse", "--resolve", "--parsable", "--terminate", "--ignore-local", "--no-db-lookup"})
            argv.emplace_back(arg);
        argv.emplace_back(type);
        std::string output, why;
        ASSERT_TRUE(NetnsRig::run_command(argv, &output, &why)) << why;
        // "=;eth0;IPv4;My\032Printer;_ipp._tcp;local;printer1.local;198.18.0.2;631;"txtvers=1" ..."
        std::istringstream lines(output);
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("=;", 0) != 0) {
                continue;
            }
            std::vector<std::string> fields;
            std::istringstream in(line);
            for (std::string field; std::getline(in, field, ';');)
                fields.push_back(field);
            ASSERT_GE(fields.size(), 9u) << line;
            theirs.insert({fields[6] + ".", fields[4], static_cast<guint16>(std::stoi(fields[8]))});
        }
    }
    EXPECT_EQ(ours, theirs) << describe(result.hosts);
}

TEST_F(DiscoveryOnRig, TypeNobodyOffersAnswersAnEmptyListAfterTheBrowseWindow)
{
    start_daemon();
    const CallResult result = discover(client_.get(), {"_nothing-here._udp"}, 1);
    ASSERT_EQ(result.error_name, "") << result.message;
    EXPECT_TRUE(result.hosts.empty()) << describe(result.hosts);
    EXPECT_GE(result.elapsed_us, G_USEC_PER_SEC / 2);
    EXPECT_LT(result.elapsed_us, G_USEC_PER_SEC + REPLY_SLACK_US);
}

// The commonest mistake, a type with its domain, is refused: avahi-daemon would refuse to browse it, and the caller
// would take the empty answer for an empty network.
TEST_F(DiscoveryOnRig, TypeWithItsDomainIsRefusedInsteadOfAnsweredEmpty)
{
    start_daemon();
    const CallResult result = discover(client_.get(), {"_ipp._tcp.local"}, 1);
    EXPECT_EQ(result.error_name, ERROR_FAILED) << describe(result.hosts);
    EXPECT_EQ(result.message, "Invalid services string");
    EXPECT_TRUE(daemon_->wait_for_line("info: Invalid services string", START_LIMIT_MS)) << daemon_->output();
}

TEST_F(DiscoveryOnRig, IdleShutdownWaitsForTheRunningDiscoveryAndFollowsItsReply)
{
    start_daemon();
    // Longer than two idle checks, so that checks come while the discovery runs.
    const CallResult result = discover(client_.get(), {"_nothing-here._udp"}, 5);
    ASSERT_EQ(result.error_name, "") << result.message;
    const gint64 answered = g_get_monotonic_time();
    ASSERT_TRUE(daemon_->wait_for_exit(EXIT_LIMIT_MS)) << daemon_->output();
    EXPECT_EQ(daemon_->exit_status(), 0);
    const gint64 idle_line = daemon_->line_arrived_at("info: Idle shutdown, exiting..");
    ASSERT_GT(idle_line, 0) << daemon_->output();
    EXPECT_GE(idle_line, answered - G_USEC_PER_SEC / 2) << "stopped before the discovery answered";
    EXPECT_LT(daemon_->exited_at() - answered, 8 * G_USEC_PER_SEC);
}

TEST_F(DiscoveryOnRig, ResponderNotRunningFailsAtOnceAndRecoveryWorks)
{
    SKIP_UNLESS_THE_DAEMON_GOES_THROUGH_AVAHI();
    start_daemon();
    std::string why;
    ASSERT_TRUE(rig_->stop_avahi(&why)) << why;
    const CallResult failed = discover(client_.get(), {"_ipp._tcp"}, 10);
    const bool restarted = rig_->start_avahi(&why);
    EXPECT_EQ(failed.error_name, ERROR_FAILED);
    EXPECT_EQ(failed.message, "Device discovery operation failed");
    EXPECT_LT(failed.elapsed_us, 5 * G_USEC_PER_SEC) << "the failure should not wait for the browse window";
    ASSERT_TRUE(restarted) << why;

    // The next call, with the responder back, discovers again.
    ASSERT_TRUE(spin_until(
        [&] {
            // The daemon may have stopped at an idle check meanwhile, as it should; the bus would start it again.
            CallResult again = discover(client_.get(), {"_ipp._tcp"}, 2);
            if (again.error_name == ERROR_NAME_HAS_NO_OWNER && daemon_->wait_for_exit(EXIT_LIMIT_MS) &&
                daemon_->count_lines("info: Idle shutdown, exiting..") == 1) {
                start_daemon();
                again = discover(client_.get(), {"_ipp._tcp"}, 2);
            }
            return again.error_name.empty() && find_host(again.hosts, "printer1.local.") != nullptr;
        },
        30000))
        << daemon_->output();
}

// avahi-daemon stopping under a discovery fails it at once, rather than answering at the window's end with what was
// seen so far as if it were the whole answer; the daemon goes on, and answers again once avahi-daemon is back.
TEST_F(DiscoveryOnRig, ResponderStoppingDuringADiscoveryFailsItAtOnce)
{
    SKIP_UNLESS_THE_DAEMON_GOES_THROUGH_AVAHI();
    start_daemon();
    constexpr guint WINDOW_SEC = 15;
    // The call runs on a connection of its own, while the test stops avahi-daemon under it.
    struct Pending {
        bool done = false;
        std::string error_name, message;
        gint64 answered_at = 0;
    } pending;
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&builder, "s", "_ipp._tcp");
    const gint64 sent_at = g_get_monotonic_time();
    g_dbus_connection_call(
        client_.get(), DISCOVERY_BUS_NAME, DISCOVERY_OBJECT_PATH, DISCOVERY_INTERFACE, "Discover",
        g_variant_new("(asu)", &builder, WINDOW_SEC), G_VARIANT_TYPE("(a(a{sv}))"), G_DBUS_CALL_FLAGS_NONE,
        CALL_LIMIT_MS, nullptr,
        [](GObject *source, GAsyncResult *res, gpointer data) {
            auto *p = static_cast<Pending *>(data);
            g_autoptr(GError) error = nullptr;
            g_autoptr(GVariant) reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &error);
            if (reply == nullptr) {
                g_autofree char *remote = g_dbus_error_get_remote_error(error);
                p->error_name = remote != nullptr ? remote : "(local error)";
                g_dbus_error_strip_remote_error(error);
                p->message = error->message;
            }
            p->answered_at = g_get_monotonic_time();
            p->done = true;
        },
        &pending);
    ASSERT_TRUE(daemon_->wait_for_line_starting("info: Starting mdns discovery", START_LIMIT_MS)) << daemon_->output();
    std::string why;
    ASSERT_TRUE(rig_->stop_avahi(&why)) << why;
    const bool answered = spin_until([&] { return pending.done; }, CALL_LIMIT_MS);
    ASSERT_TRUE(rig_->start_avahi(&why)) << why;
    ASSERT_TRUE(answered) << daemon_->output();
    EXPECT_EQ(pending.error_name, ERROR_FAILED) << daemon_->output();
    EXPECT_EQ(pending.message, "Device discovery operation failed");
    EXPECT_LT(pending.answered_at - sent_at, gint64(WINDOW_SEC) * G_USEC_PER_SEC) << "it waited for the window";
    EXPECT_EQ(daemon_->count_lines("info: dns ds has stopped. Closing all ongoing requests"), 1u) << daemon_->output();
    // Still running, or stopped at an idle check since: never ended by the failure.
    EXPECT_TRUE(daemon_->running() ||
                (daemon_->exit_status() == 0 && daemon_->count_lines("info: Idle shutdown, exiting..") == 1))
        << daemon_->output();

    // The daemon may have stopped at an idle check meanwhile, as it should; the bus would start it again.
    CallResult again = discover(client_.get(), {"_ipp._tcp"}, 2);
    if (again.error_name == ERROR_NAME_HAS_NO_OWNER && daemon_->wait_for_exit(EXIT_LIMIT_MS) &&
        daemon_->count_lines("info: Idle shutdown, exiting..") == 1) {
        start_daemon();
        again = discover(client_.get(), {"_ipp._tcp"}, 2);
    }
    EXPECT_EQ(again.error_name, "") << again.message << "\n" << daemon_->output();
    EXPECT_EQ(again.hosts.size(), 2u) << describe(again.hosts);
}

// The daemon as its unit runs it: an unprivileged user, no capabilities, no new privileges, the unit's descriptor
// limit. The device bus gets the installed policy rendered for nobody, a user that bus knows, so that the daemon
// may own its name; the rtnetlink dump, the bus, the access check and avahi-daemon then work without root.
TEST_F(DiscoveryOnRig, RunsAsAnUnprivilegedUserWithoutCapabilitiesUnderTheUnitsLimit)
{
    const std::string policy = rig_->dir() + "/device/bus.d/" + DISCOVERY_BUS_NAME + ".conf";
    g_autofree char *rendered = nullptr;
    ASSERT_TRUE(g_file_get_contents(POLICY_FOR_NOBODY, &rendered, nullptr, nullptr));
    ASSERT_TRUE(g_file_set_contents(policy.c_str(), rendered, -1, nullptr));
    auto reload_bus = [&] {
        g_autoptr(GError) error = nullptr;
        g_autoptr(GVariant) reloaded = g_dbus_connection_call_sync(
            client_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReloadConfig",
            nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, CALL_LIMIT_MS, nullptr, &error);
        EXPECT_NE(reloaded, nullptr) << error->message;
    };
    reload_bus();
    struct PolicyRemoval {
        const std::string &path;
        std::function<void()> reload;
        ~PolicyRemoval()
        {
            g_unlink(path.c_str());
            reload();
        }
    } removal{policy, reload_bus}; // the other tests find the bus as it was

    // Every prefix execs the next, so the daemon keeps the pid that was spawned.
    const std::string binary = copy_program_for_all_users(MDNS_DISCOVERYD_PATH, rig_->dir());
    ASSERT_FALSE(binary.empty());
    const DaemonOptions options =
        daemon_in_device(*rig_, {"prlimit", "--nofile=4096:4096", "--", "setpriv", "--reuid=65534", "--regid=65534",
                                 "--clear-groups", "--no-new-privs", "--inh-caps=-all", "--bounding-set=-all", "--"});
    ASSERT_TRUE(start_daemon_owning_name(&daemon_, binary, options, client_.get(), START_LIMIT_MS));

    const std::string proc = "/proc/" + std::to_string(daemon_->pid());
    g_autofree char *status = nullptr;
    g_autofree char *limits = nullptr;
    ASSERT_TRUE(g_file_get_contents((proc + "/status").c_str(), &status, nullptr, nullptr));
    ASSERT_TRUE(g_file_get_contents((proc + "/limits").c_str(), &limits, nullptr, nullptr));
    for (const char *line : {"^Uid:\\t65534\\t65534\\t65534\\t65534$", "^Gid:\\t65534\\t65534\\t65534\\t65534$",
                             "^Groups:\\s*$", "^CapInh:\\t0+$", "^CapPrm:\\t0+$", "^CapEff:\\t0+$", "^CapBnd:\\t0+$",
                             "^CapAmb:\\t0+$", "^NoNewPrivs:\\t1$"})
        EXPECT_TRUE(g_regex_match_simple(line, status, G_REGEX_MULTILINE, GRegexMatchFlags(0)))
            << "no line " << line << " in\n"
            << status;
    EXPECT_TRUE(
        g_regex_match_simple("^Max open files +4096 +4096 +files *$", limits, G_REGEX_MULTILINE, GRegexMatchFlags(0)))
        << limits;

    const CallResult result = discover(client_.get(), {"_ipp._tcp", "_http._tcp"}, 2);
    ASSERT_EQ(result.error_name, "") << result.message << "\n" << daemon_->output();
    std::multiset<std::string> names;
    for (const Host &h : result.hosts)
        names.insert(h.host_name);
    EXPECT_EQ(names, (std::multiset<std::string>{"printer1.local.", "kaffee.local.", "tardis.local."}))
        << describe(result.hosts);
    const Host *printer = find_host(result.hosts, "printer1.local.");
    ASSERT_NE(printer, nullptr);
    EXPECT_EQ(printer->interface, rig_->device_ifname());
    EXPECT_EQ(printer->ipv4.front(), rig_->peer("printer1")->ipv4);
}

// The command-line client inside the device, against the real daemon: its JSON lists each host once with every
// service and each address once.
TEST_F(DiscoveryOnRig, ClientPrintsTheAnswerAsJson)
{
    start_daemon();
    std::vector<std::string> argv = rig_->exec_prefix();
    for (const char *arg : {MDNS_DISCOVER_PATH, "--json=short", "-t", "2", "_ipp._tcp", "_http._tcp"})
        argv.emplace_back(arg);
    std::string output, why;
    ASSERT_TRUE(NetnsRig::run_command(argv, &output, &why)) << why << "\n" << daemon_->output();
    g_autoptr(JsonParser) parser = json_parser_new();
    g_autoptr(GError) error = nullptr;
    ASSERT_TRUE(json_parser_load_from_data(parser, output.c_str(), -1, &error)) << error->message << "\n" << output;
    JsonArray *hosts = json_node_get_array(json_parser_get_root(parser));
    ASSERT_NE(hosts, nullptr) << output;
    std::map<std::string, JsonObject *> by_name;
    for (guint i = 0; i < json_array_get_length(hosts); i++) {
        JsonObject *host = json_array_get_object_element(hosts, i);
        by_name[json_object_get_string_member(host, "hostName")] = host;
    }
    ASSERT_EQ(by_name.size(), 3u) << output;
    JsonObject *printer = by_name["printer1.local."];
    ASSERT_NE(printer, nullptr) << output;
    EXPECT_STREQ(json_object_get_string_member(printer, "friendlyName"), "My Printer");
    JsonArray *ipv4 = json_object_get_array_member(printer, "ipv4");
    ASSERT_EQ(json_array_get_length(ipv4), 1u) << output; // two address queries, the address once
    EXPECT_EQ(json_array_get_string_element(ipv4, 0), rig_->peer("printer1")->ipv4);
    JsonArray *services = json_object_get_array_member(printer, "services");
    ASSERT_EQ(json_array_get_length(services), 2u) << output;
    std::set<std::string> types;
    for (guint i = 0; i < 2; i++) {
        JsonObject *service = json_array_get_object_element(services, i);
        types.insert(json_object_get_string_member(service, "type"));
        if (g_str_equal(json_object_get_string_member(service, "type"), "_ipp._tcp")) {
            EXPECT_EQ(json_object_get_int_member(service, "port"), 631);
            EXPECT_STREQ(json_object_get_string_member(service, "txtRaw"), "txtvers=1;rp=ipp/print;note=Room 2");
            EXPECT_STREQ(json_object_get_string_member(json_object_get_object_member(service, "txt"), "note"),
                         "Room 2");
        }
    }
    EXPECT_EQ(types, (std::set<std::string>{"_ipp._tcp", "_http._tcp"}));
}

// A host on the network takes the device's host name: the device's avahi-daemon renames itself ("twindev-2"), and
// the daemon leaves out the device by that name, not the other host that now holds the old one.
constexpr const char *TWIN_LAYOUT = R"(device twindev
service _ipp._tcp 631 Own Printer
peer twin
)";
constexpr const char *TWIN_SERVICE = "Twin Printer";
constexpr guint RENAME_LIMIT_MS = 15000;

class OwnHostOnRig : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        RIG_SKIP_OR_FAIL_IF_UNAVAILABLE();
        std::string why;
        rig_ = NetnsRig::up(TWIN_LAYOUT, &why);
        ASSERT_NE(rig_, nullptr) << why;
        g_autoptr(GError) error = nullptr;
        client_.reset(connect_to_bus(rig_->bus_address(), &error));
        ASSERT_NE(client_, nullptr) << error->message;
    }

    void start_daemon()
    {
        ASSERT_TRUE(start_daemon_owning_name(&daemon_, MDNS_DISCOVERYD_PATH, daemon_in_device(*rig_), client_.get(),
                                             START_LIMIT_MS));
    }

    // The device's avahi-daemon's host name, as it gives it on its bus.
    std::string device_host_name()
    {
        g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
            client_.get(), "org.freedesktop.Avahi", "/", "org.freedesktop.Avahi.Server", "GetHostNameFqdn", nullptr,
            G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, CALL_LIMIT_MS, nullptr, nullptr);
        const char *name = "";
        if (reply != nullptr)
            g_variant_get(reply, "(&s)", &name);
        return name;
    }

    // The host avahi-daemon gives for the device's own printer: for a while after the rename, the old one.
    std::string own_printer_host()
    {
        g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
            client_.get(), "org.freedesktop.Avahi", "/", "org.freedesktop.Avahi.Server", "ResolveService",
            g_variant_new("(iisssiu)", -1, -1, "Own Printer", "_ipp._tcp", "local", -1, 0u), nullptr,
            G_DBUS_CALL_FLAGS_NONE, CALL_LIMIT_MS, nullptr, nullptr);
        const char *host = "";
        if (reply != nullptr && g_variant_is_of_type(reply, G_VARIANT_TYPE("(iissssisqaayu)")))
            g_variant_get_child(reply, 5, "&s", &host);
        return host;
    }

    // The peer claims the device's host name with a printer of its own; false (with a failure) when the device's
    // avahi-daemon has not renamed itself in time.
    bool claim_device_name()
    {
        std::vector<std::string> argv = rig_->peer_exec_prefix("twin");
        for (const std::string &arg :
             {std::string(NETNS_RIG_CLAIM_HOST_NAME), std::string("twindev"), rig_->peer("twin")->ipv4,
              std::string("_ipp._tcp"), std::string("631"), std::string(TWIN_SERVICE)})
            argv.push_back(arg);
        std::string line;
        if (!claimer_.spawn(argv) || !claimer_.read_line(line, RENAME_LIMIT_MS) || line != "ready") {
            ADD_FAILURE() << "the peer did not claim the name: " << line;
            return false;
        }
        const bool renamed = spin_until(
            [&] { return device_host_name() == "twindev-2.local" && own_printer_host() == "twindev-2.local"; },
            RENAME_LIMIT_MS);
        EXPECT_TRUE(renamed) << "the device's avahi-daemon is " << device_host_name() << ", its printer on "
                             << own_printer_host();
        return renamed;
    }

    // The other host is listed by the name it took; the device, renamed, is not.
    static void expect_twin_listed_and_device_left_out(const CallResult &result)
    {
        ASSERT_EQ(result.error_name, "") << result.message;
        const Host *twin = find_host(result.hosts, "twindev.local.");
        ASSERT_NE(twin, nullptr) << describe(result.hosts);
        EXPECT_EQ(twin->friendly_name, TWIN_SERVICE);
        EXPECT_EQ(find_host(result.hosts, "twindev-2.local."), nullptr) << describe(result.hosts);
        EXPECT_EQ(result.hosts.size(), 1u) << describe(result.hosts);
    }

    // Declared so that the daemon and the claiming peer go first and the rig last.
    std::unique_ptr<NetnsRig> rig_;
    BusConnection client_;
    Child claimer_;
    std::unique_ptr<DaemonProcess> daemon_;
};

TEST_F(OwnHostOnRig, HostNameTakenBeforeTheCallListsTheOtherHostAndLeavesTheRenamedDeviceOut)
{
    ASSERT_TRUE(claim_device_name());
    start_daemon();
    expect_twin_listed_and_device_left_out(discover(client_.get(), {"_ipp._tcp"}, 2));
}

// The rename comes while the daemon runs: its library learns the new name from avahi-daemon's state change, not
// only when it first finds avahi-daemon. A discovery that waits keeps the daemon from its idle stop meanwhile.
TEST_F(OwnHostOnRig, HostNameTakenWhileTheDaemonRunsIsFollowed)
{
    start_daemon();
    const CallResult before = discover(client_.get(), {"_ipp._tcp"}, 1);
    ASSERT_EQ(before.error_name, "") << before.message;
    EXPECT_TRUE(before.hosts.empty()) << describe(before.hosts); // the device alone, left out
    const pid_t daemon = daemon_->pid();
    DiscoverInFlight waiting(client_.get(), {"_ipp._tcp"}, 6, CALL_LIMIT_MS);
    ASSERT_TRUE(claim_device_name());
    // It finds whatever it finds while the name changes hands.
    ASSERT_TRUE(spin_until([&] { return waiting.answered(); }, CALL_LIMIT_MS));
    ASSERT_EQ(waiting.result().error_name, "") << waiting.result().message;
    expect_twin_listed_and_device_left_out(discover(client_.get(), {"_ipp._tcp"}, 1));
    EXPECT_TRUE(daemon_->running()) << daemon_->output();
    EXPECT_EQ(daemon_->pid(), daemon);
    EXPECT_EQ(daemon_->count_lines("info: Idle shutdown, exiting.."), 0) << daemon_->output();
}

} // namespace
