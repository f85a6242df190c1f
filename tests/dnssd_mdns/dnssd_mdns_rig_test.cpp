// The DNS-SD provider that asks the network itself, through the API, on the namespace rig: the caller
// (dnssd_mdns_rig_client) runs inside the device, where the library's sockets open, browses, resolves and asks for
// addresses as the discovery daemon does, and prints what it found; each test compares that with the layout.
#include <dns_sd.h>

#include "child_process.h"
#include "netns_rig.h"
#include "rig_client.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#if !defined(RIG_CLIENT) || !defined(RIG_TXT_QUERY) || !defined(CAPTURE_QUERIES)
#error "RIG_CLIENT, RIG_TXT_QUERY and CAPTURE_QUERIES must name dnssd_mdns_rig_client, rig_txt_query, capture-queries"
#endif

namespace
{

// Two peers, one with two services and an extra IPv6 address: instance names with spaces, TXT items in order. The
// device's avahi-daemon has a service of its own, for peers to ask it directly.
constexpr const char *LAYOUT = "device mdns-dev\n"
                               "service _rigtest._tcp 9 Device Service\n"
                               "txt id=device\n"
                               "peer printer\n"
                               "ipv6 fd52:7267::10\n"
                               "service _ipp._tcp 631 Office Printer\n"
                               "txt txtvers=1\n"
                               "txt note=Room 2\n"
                               "service _http._tcp 80 Office Printer\n"
                               "txt path=/\n"
                               "peer camera\n"
                               "service _rtsp._tcp 554 Camera Front\n"
                               "txt path=/live\n";
const std::vector<std::string> TYPES = {"_ipp._tcp", "_http._tcp", "_rtsp._tcp"};

struct Service {
    std::string peer, instance, type, full_name, txt;
    unsigned port;
};
const std::vector<Service> SERVICES = {
    {"printer", "Office Printer", "_ipp._tcp", "Office\\032Printer._ipp._tcp.local.", "txtvers=1;note=Room 2", 631},
    {"printer", "Office Printer", "_http._tcp", "Office\\032Printer._http._tcp.local.", "path=/", 80},
    {"camera", "Camera Front", "_rtsp._tcp", "Camera\\032Front._rtsp._tcp.local.", "path=/live", 554},
};

class MdnsProviderRigTest : public RigTest
{
  protected:
    // The addresses a peer's host publishes, as the client prints them: avahi-daemon publishes a link-local IPv6
    // address only for an interface without another.
    std::string peer_addresses(const std::string &name) const
    {
        const RigPeer *peer = rig_->peer(name);
        const std::set<std::string> addresses = {peer->ipv4, peer->ipv6.empty() ? peer->ipv6_link_local : peer->ipv6};
        std::string joined;
        for (const std::string &address : addresses)
            joined += (joined.empty() ? "" : ",") + address;
        return joined;
    }

    // The lines the client prints for the layout: every service on the device's interface, with the addresses its
    // host publishes, both families in the first reply.
    std::vector<std::string> expected_services() const
    {
        std::vector<std::string> lines;
        for (const Service &service : SERVICES)
            lines.push_back(std::to_string(rig_->device_ifindex()) + " " + service.instance + "|" + service.type +
                            ".|local.|" + service.full_name + "|" + rig_->peer(service.peer)->host_name + ".local.|" +
                            std::to_string(service.port) + "|" + service.txt + "|" + peer_addresses(service.peer));
        std::sort(lines.begin(), lines.end());
        return lines;
    }

    // Runs the client inside the device to its end; its lines.
    std::vector<std::string> run_client(const std::vector<std::string> &args) { return run_rig_client(*rig_, args); }

    std::vector<std::string> discover()
    {
        std::vector<std::string> args = {"--expect", std::to_string(SERVICES.size())};
        args.insert(args.end(), TYPES.begin(), TYPES.end());
        return run_client(args);
    }
};

TEST_F(MdnsProviderRigTest, FindsEveryServiceWithoutTheDeviceResponder)
{
    bring_up(LAYOUT);
    std::string why;
    ASSERT_TRUE(rig_->stop_avahi(&why)) << why;
    EXPECT_EQ(discover(), expected_services());
}

// The device's avahi-daemon and the library share port 5353: each finds everything while the other browses, and a
// peer's one-shot query to the device's own address is still answered by avahi-daemon while the library's sockets
// are open.
TEST_F(MdnsProviderRigTest, FindsEveryServiceBesideTheDeviceResponder)
{
    bring_up(LAYOUT);
    std::string browsed, browse_why;
    bool browse_ok = false;
    std::vector<std::string> browse = rig_->exec_prefix();
    browse.insert(browse.end(), {"avahi-browse", "-a", "-r", "-t", "-p", "-k"});
    std::thread responder_browse([&] { browse_ok = NetnsRig::run_command(browse, &browsed, &browse_why); });
    std::vector<std::string> client = rig_->exec_prefix();
    client.insert(client.end(), {RIG_CLIENT, "--linger", "--expect", std::to_string(SERVICES.size())});
    client.insert(client.end(), TYPES.begin(), TYPES.end());
    Child caller;
    std::vector<std::string> lines;
    std::string line;
    if (caller.spawn(client))
        while (caller.read_line(line, 15000) && line != "done")
            lines.push_back(line);
    responder_browse.join();
    EXPECT_EQ(lines, expected_services());
    ASSERT_EQ(line, "done");

    std::vector<std::string> one_shot = rig_->peer_exec_prefix("camera");
    one_shot.insert(one_shot.end(), {RIG_TXT_QUERY, rig_->device_ipv4(), "Device Service", "_rigtest._tcp"});
    std::string answer, why;
    EXPECT_TRUE(NetnsRig::run_command(one_shot, &answer, &why)) << why;
    EXPECT_EQ(answer, "id=device\n");

    ASSERT_TRUE(browse_ok) << browse_why;
    for (const Service &service : SERVICES) {
        const std::string resolved = ";" + service.type + ";local;" + rig_->peer(service.peer)->host_name + ".local;" +
                                     rig_->peer(service.peer)->ipv4 + ";" + std::to_string(service.port);
        EXPECT_NE(browsed.find(resolved), std::string::npos) << resolved << " not in\n" << browsed;
    }
}

// Asked for after an IPv4 query, whose A record the cache still holds, a host's first reply waits for its AAAA, which
// the cache holds too when the responder sent it beside the A, else comes from the network; each host of the layout
// gets that chance.
TEST_F(MdnsProviderRigTest, AnAddressQueryReportsBothFamiliesInItsFirstReply)
{
    bring_up(LAYOUT);
    std::string why;
    ASSERT_TRUE(rig_->stop_avahi(&why)) << why;
    std::vector<std::string> args = {"--addresses"}, expected;
    for (const char *peer : {"camera", "printer"}) {
        const std::string host = rig_->peer(peer)->host_name + ".local";
        args.insert(args.end(), {host + "/4", host});
        expected.insert(expected.end(), {host + "/4|" + rig_->peer(peer)->ipv4, host + "|" + peer_addresses(peer)});
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(run_client(args), expected);
}

// The responder's host name comes from the device's own responder, from the device's own addresses: not from the
// peers' address records heard before it, but from the device's avahi-daemon announcing itself as it starts.
TEST_F(MdnsProviderRigTest, TheResponderHostNameIsTheDeviceResponders)
{
    bring_up(LAYOUT);
    std::string why;
    ASSERT_TRUE(rig_->stop_avahi(&why)) << why;
    std::vector<std::string> client = rig_->exec_prefix();
    client.insert(client.end(), {RIG_CLIENT, "--linger", "--responder", "--addresses", "camera.local"});
    Child caller;
    ASSERT_TRUE(caller.spawn(client));
    std::string line;
    ASSERT_TRUE(caller.read_line(line, 15000));
    EXPECT_EQ(line, "camera.local|" + peer_addresses("camera"));
    ASSERT_TRUE(caller.read_line(line, 15000));
    ASSERT_EQ(line, "done");
    ASSERT_TRUE(rig_->start_avahi(&why)) << why;
    ASSERT_TRUE(caller.read_line(line, 15000));
    EXPECT_EQ(line, "responder " + rig_->device_hostname() + ".local");
}

// The interface's state follows rtnetlink: its instances go when it goes down, and come again once it is back up.
TEST_F(MdnsProviderRigTest, ABrowseFollowsItsInterfaceDownAndUp)
{
    bring_up(LAYOUT);
    std::vector<std::string> client = rig_->exec_prefix();
    client.insert(client.end(), {RIG_CLIENT, "--follow", "_rtsp._tcp"});
    Child caller;
    ASSERT_TRUE(caller.spawn(client));
    const std::string instance = std::to_string(rig_->device_ifindex()) + " Camera Front";
    std::string line, why;
    ASSERT_TRUE(caller.read_line(line, 15000));
    EXPECT_EQ(line, "add " + instance);
    for (const char *state : {"down", "up"}) {
        std::vector<std::string> set_link = rig_->exec_prefix();
        set_link.insert(set_link.end(), {"ip", "link", "set", rig_->device_ifname(), state});
        ASSERT_TRUE(NetnsRig::run_command(set_link, nullptr, &why)) << why;
        ASSERT_TRUE(caller.read_line(line, 15000)) << "after " << state;
        EXPECT_EQ(line, (std::string(state) == "down" ? "remove " : "add ") + instance);
    }
}

// A device responder that keeps port 5353 to itself leaves the library no interface at all: the start call says the
// service is not running, as the engine expects of a responder that is not there.
TEST_F(MdnsProviderRigTest, APortNotSharedMeansTheServiceIsNotRunning)
{
    std::string layout = LAYOUT;
    layout.insert(layout.find('\n') + 1, "avahi server disallow-other-stacks=yes\n"); // the device's
    bring_up(layout);
    std::vector<std::string> client = rig_->exec_prefix();
    client.insert(client.end(), {RIG_CLIENT, "--follow", "_rtsp._tcp"});
    Child caller;
    ASSERT_TRUE(caller.spawn(client));
    std::string line;
    ASSERT_TRUE(caller.read_line(line, 15000));
    EXPECT_EQ(line, "error " + std::to_string(kDNSServiceErr_ServiceNotRunning));
}

// What the device sent, as capture-queries prints it.
struct SentQuery {
    long msec = 0;
    std::string family;
    unsigned source_port = 0, ttl = 0;
    std::string flags, types;
};

// The questions of a call leave in one packet, from port 5353 with TTL 255 and no unicast-response bit, a second apart
// and then two; the resolves' and address queries' questions, whose records came beside the browse's answers, never
// leave at all.
TEST_F(MdnsProviderRigTest, QuestionsGoOutTogetherOnTheirScheduleAndOnlyForWhatIsMissing)
{
    bring_up(LAYOUT);
    std::string why;
    ASSERT_TRUE(rig_->stop_avahi(&why)) << why;
    std::vector<std::string> capture = rig_->exec_prefix();
    capture.insert(capture.end(), {"/usr/bin/python3", CAPTURE_QUERIES, rig_->device_ifname()});
    Child capturer;
    ASSERT_TRUE(capturer.spawn(capture));
    std::string line;
    ASSERT_TRUE(capturer.read_line(line, 15000));
    ASSERT_EQ(line, "ready");

    std::vector<std::string> client = rig_->exec_prefix();
    client.insert(client.end(), {RIG_CLIENT, "--linger", "--expect", std::to_string(SERVICES.size())});
    client.insert(client.end(), TYPES.begin(), TYPES.end());
    Child caller;
    ASSERT_TRUE(caller.spawn(client));
    std::vector<std::string> lines;
    while (caller.read_line(line, 15000) && line != "done")
        lines.push_back(line);
    EXPECT_EQ(lines, expected_services());

    std::map<std::string, std::vector<SentQuery>> sent; // by family
    while (sent["v4"].size() < 3 && capturer.read_line(line, 15000)) {
        SentQuery query;
        std::istringstream in(line);
        in >> query.msec >> query.family >> query.source_port >> query.ttl >> query.flags >> query.types;
        sent[query.family].push_back(query);
    }
    for (const char *family : {"v4", "v6"}) {
        const std::vector<SentQuery> &queries = sent[family];
        ASSERT_GE(queries.size(), 2u) << family;
        for (const SentQuery &query : queries) {
            EXPECT_EQ(query.source_port, 5353u);
            EXPECT_EQ(query.ttl, 255u);
            EXPECT_EQ(query.flags, "0000");
            EXPECT_EQ(query.types, "12,12,12") << family << " at " << query.msec << " ms";
        }
        // Timers never fire early; a millisecond of slack for the printed times' rounding.
        EXPECT_GE(queries[1].msec - queries[0].msec, 999) << family;
        if (queries.size() > 2) {
            EXPECT_GE(queries[2].msec - queries[1].msec, 1999) << family;
        }
    }
}

} // namespace
