// The DNS-SD provider that asks the network itself, through the API, against scripted responders
// (tests/rig/mdns-script-peer) on peers without avahi-daemon: what real responders seldom do at will, made to
// happen. The caller is dnssd_mdns_rig_client inside the rig's device; the peers' logs say what was sent when, on the
// clock the client prints (both monotonic, one machine).
#include "child_process.h"
#include "mdns_recorder.h"
#include "message.h"
#include "netns_rig.h"
#include "polling.h"
#include "rig_client.h"
#include "script_peer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace
{

namespace mdns = dnssd_mdns;

constexpr guint START_LIMIT_MS = 10000;
constexpr guint WATCH_LIMIT_MS = 15000;
// The provider's bounds these tests see from outside: an address query's hold, and the second a goodbye or a
// flushed record stays in the cache.
constexpr gint64 ADDRESS_HOLD_MSEC = 500;
constexpr gint64 LAST_LIFE_MSEC = 1000;
// A peer logs a packet just after sending it, in whole milliseconds.
constexpr gint64 LOG_SLACK_MSEC = 5;

class ScriptedPeersTest : public RigTest
{
  protected:
    // A rig of peers without avahi-daemon, each hearing only the device: a peer's query (a malformed one among them)
    // would count as one of the device's for another's `unanswered`.
    void bring_up_peers(const std::string &device, const std::vector<std::string> &names)
    {
        std::string layout = "device " + device + "\nisolate-peers\n";
        for (const std::string &name : names)
            layout += "peer " + name + "\nno-avahi\n";
        bring_up(layout);
    }

    // Starts a scripted responder on `peer` for the host `peer`.local at the peer's IPv4 address, with the script's
    // other keys in `keys` (a JSON object's members, without braces).
    ScriptPeer *start_peer(const std::string &peer, const std::string &keys)
    {
        const std::string script =
            R"({"host": ")" + peer + R"(", "ipv4": [")" + rig_->peer(peer)->ipv4 + R"("], )" + keys + "}";
        auto &started = peers_.emplace_back(std::make_unique<ScriptPeer>());
        std::string why;
        EXPECT_TRUE(started->start(*rig_, peer, script, &why)) << why;
        EXPECT_TRUE(poll_until([&] { return logged_at(*started, "ready host=") >= 0; }, START_LIMIT_MS))
            << started->log_text();
        return started.get();
    }

    // Starts the client's watch of `type` inside the device; true once its browse is open.
    bool start_watch(Child *watcher, const std::string &type)
    {
        std::string line;
        return watcher->spawn(rig_client_argv(*rig_, {"--watch", type})) && watcher->read_line(line, START_LIMIT_MS) &&
               line == "watching";
    }

    // Reads the watch's lines ("MSEC WHAT") until one whose WHAT is `what`; its time, or -1.
    gint64 watch_until(Child *watcher, const std::string &what)
    {
        for (const auto &[at, text] : watched_)
            if (text == what)
                return at;
        std::string line;
        while (watcher->read_line(line, WATCH_LIMIT_MS)) {
            const size_t space = line.find(' ');
            const gint64 at = g_ascii_strtoll(line.c_str(), nullptr, 10);
            watched_.emplace_back(at, space == std::string::npos ? line : line.substr(space + 1));
            if (watched_.back().second == what)
                return at;
        }
        return -1;
    }

    // The time in milliseconds of the peer's first log line that starts with `prefix`, or -1.
    static gint64 logged_at(const ScriptPeer &peer, const std::string &prefix)
    {
        for (const ScriptPeerLine &line : peer.log_lines())
            if (line.text.starts_with(prefix))
                return line.at_us / 1000;
        return -1;
    }

    std::vector<std::unique_ptr<ScriptPeer>> peers_;
    std::vector<std::pair<gint64, std::string>> watched_;

    void TearDown() override
    {
        peers_.clear();
        RigTest::TearDown();
    }
};

// The second and third queries carry the first answer's 60 instances as known answers, more than one packet holds:
// the responder, which answers its other 40 instances only from the third query on, hears them all and answers only
// what is missing, so that each instance is answered once, and the caller ends with every instance once.
TEST_F(ScriptedPeersTest, KnownAnswersOverSeveralPacketsLeaveOnlyWhatIsMissing)
{
    bring_up_peers("kn-dev", {"kn"});
    std::string why;
    MdnsRecorder recorder;
    ASSERT_TRUE(recorder.open(rig_->device_netns(), rig_->device_ifindex(), &why)) << why;
    constexpr int EARLY = 60, LATE = 40;
    Child capturer;
    std::vector<std::string> capture = rig_->exec_prefix();
    capture.insert(capture.end(), {"/usr/bin/python3", CAPTURE_QUERIES, rig_->device_ifname()});
    std::string line;
    ASSERT_TRUE(capturer.spawn(capture) && capturer.read_line(line, START_LIMIT_MS) && line == "ready");
    start_peer("kn", R"("ipv6": [], "announce": false, "instances": [
        {"count": 60, "name": "Early Instance With A Longer Name %d", "type": "_kn._tcp", "port": 9},
        {"count": 40, "name": "Late Instance With A Longer Name %d", "type": "_kn._tcp", "port": 9,
         "unanswered": 2}])");
    const std::vector<std::string> lines =
        run_rig_client(*rig_, {"--expect", std::to_string(EARLY + LATE), "_kn._tcp"});
    EXPECT_EQ(lines.size(), size_t(EARLY + LATE));
    EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()).size(), lines.size());

    // Over IPv4, the queries after the first: the PTR question with TC set, then packets of known answers alone with
    // TC set on all but the last.
    std::vector<std::pair<std::string, std::string>> sent; // flags, question types
    while (capturer.read_line(line, 0)) {
        std::istringstream in(line);
        std::string msec, family, port, ttl, flags, types;
        in >> msec >> family >> port >> ttl >> flags >> types;
        if (family == "v4")
            sent.emplace_back(flags, types);
    }
    size_t series = 0;
    for (size_t i = 0; i < sent.size(); i++) {
        if (sent[i] != std::make_pair(std::string("0200"), std::string("12")))
            continue;
        size_t end = i + 1;
        while (end < sent.size() && sent[end] == std::make_pair(std::string("0200"), std::string("-")))
            end++;
        EXPECT_LT(end, sent.size());
        if (end < sent.size() && sent[end] == std::make_pair(std::string("0000"), std::string("-")))
            series++;
    }
    EXPECT_GE(series, 2u) << "queries with known answers over several packets";

    std::map<std::string, int> answered; // instance -> times its PTR was in an answer section
    for (const HeardPacket &packet : recorder.heard()) {
        mdns::Message message;
        if (packet.source != rig_->peer("kn")->ipv4 || !mdns::message_parse(packet.bytes, &message, nullptr))
            continue;
        for (const mdns::Record &record : message.answers)
            if (record.type == mdns::RecordType::ptr && record.ttl > 0)
                answered[std::string(mdns::name_labels(record.target).front())]++;
    }
    EXPECT_EQ(answered.size(), size_t(EARLY + LATE));
    for (const auto &[instance, times] : answered)
        EXPECT_EQ(times, 1) << instance << "\n" << peers_[0]->log_text();
}

// A goodbye removes its record a second after it; new data under the cache-flush bit (an address, a port) is reported
// at once, and the data it replaces goes a second later.
TEST_F(ScriptedPeersTest, GoodbyesAndCacheFlushesRetireTheOldData)
{
    bring_up_peers("gb-dev", {"gb"});
    Child watcher;
    ASSERT_TRUE(start_watch(&watcher, "_chg._tcp"));
    const std::string old_address = rig_->peer("gb")->ipv4, new_address = "198.18.0.77";
    ScriptPeer *peer = start_peer("gb", R"("ipv6": [], "announce_repeats": 1, "instances": [
        {"name": "Going", "type": "_chg._tcp", "port": 631}, {"name": "Moving", "type": "_chg._tcp", "port": 80}],
        "events": [{"at": 1.5, "do": "goodbye", "instances": ["Going"]},
                   {"at": 1.5, "do": "change", "instance": "Moving", "port": 8080},
                   {"at": 1.5, "do": "change", "ipv4": ["198.18.0.77"]}])");
    const std::string ifindex = std::to_string(rig_->device_ifindex());
    ASSERT_GE(watch_until(&watcher, "resolve " + ifindex + " Moving|gb.local.|80|"), 0);
    ASSERT_TRUE(peer->wait_for_log_line("done change 3", WATCH_LIMIT_MS)) << peer->log_text();
    const gint64 goodbye_at = logged_at(*peer, "send 224.0.0.251 event-goodbye 1");
    const gint64 port_at = logged_at(*peer, "send 224.0.0.251 change 2");
    const gint64 change_at = logged_at(*peer, "send 224.0.0.251 change 3");

    const struct {
        const char *what;
        std::string line;
        gint64 not_before_msec, before_msec; // from the peer's sending the news
    } cases[] = {
        {"the goodbye", "browse remove " + ifindex + " Going", goodbye_at + LAST_LIFE_MSEC, G_MAXINT64},
        // New data is news at once, not when the data it replaces goes.
        {"the new port", "resolve " + ifindex + " Moving|gb.local.|8080|", port_at, port_at + LAST_LIFE_MSEC},
        {"the new address", "address add " + ifindex + " gb.local. " + new_address, change_at,
         change_at + LAST_LIFE_MSEC},
        {"the old address", "address remove " + ifindex + " gb.local. " + old_address, change_at + LAST_LIFE_MSEC,
         G_MAXINT64},
    };
    for (const auto &c : cases) {
        const gint64 at = watch_until(&watcher, c.line);
        EXPECT_LT(at, c.before_msec) << c.what << ": " << c.line << "\n" << peer->log_text();
        EXPECT_GE(at, c.not_before_msec - LOG_SLACK_MSEC) << c.what << ": " << c.line << "\n" << peer->log_text();
    }
    // The old port is not reported again once the new one was.
    const auto new_port = std::find_if(watched_.begin(), watched_.end(), [&](const auto &w) {
        return w.second == "resolve " + ifindex + " Moving|gb.local.|8080|";
    });
    EXPECT_EQ(std::count_if(new_port, watched_.end(),
                            [&](const auto &w) { return w.second == "resolve " + ifindex + " Moving|gb.local.|80|"; }),
              0);
}

// An address query ends with a host's two families together: at once when an NSEC says the host has no AAAA, after
// the AAAA that comes in a packet of its own, at the hold's bound when nothing is said of the AAAA, and after the AAAA
// also when the host answers only once the bound has passed.
TEST_F(ScriptedPeersTest, AnAddressQueryHoldsUntilBothFamiliesAreKnownOrItsBound)
{
    const struct {
        const char *peer, *keys;
        const char *ipv6; // the address the reply carries beside the IPv4 one, or ""
        bool before_bound;
    } cases[] = {
        {"denied", R"("ipv6": [])", "", true},
        {"apart", R"("ipv6": ["fd52:7267::31"], "nsec": false, "aaaa_apart_ms": 200)", "fd52:7267::31", true},
        {"silent", R"("ipv6": [], "nsec": false)", "", false},
        {"late", R"("ipv6": ["fd52:7267::32"], "nsec": false, "answer_delay_ms": 700, "aaaa_apart_ms": 30)",
         "fd52:7267::32", false},
    };
    std::vector<std::string> names, args = {"--addresses", "--elapsed"};
    for (const auto &c : cases) {
        names.push_back(c.peer);
        args.push_back(std::string(c.peer) + ".local");
    }
    bring_up_peers("ad-dev", names);
    for (const auto &c : cases)
        start_peer(c.peer, std::string(R"("announce": false, )") + c.keys);
    std::vector<std::string> lines = run_rig_client(*rig_, args);
    ASSERT_EQ(lines.size(), std::size(cases));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.peer);
        const std::string head = std::string(c.peer) + ".local|" + rig_->peer(c.peer)->ipv4 +
                                 (*c.ipv6 != '\0' ? std::string(",") + c.ipv6 : std::string()) + "|";
        const auto line = std::find_if(lines.begin(), lines.end(), [&](const std::string &l) {
            return l.starts_with(std::string(c.peer) + ".local|");
        });
        if (line == lines.end() || !line->starts_with(head)) {
            ADD_FAILURE() << "no reply " << head << "...";
            continue;
        }
        const gint64 elapsed = g_ascii_strtoll(line->c_str() + head.size(), nullptr, 10);
        if (c.before_bound)
            EXPECT_LT(elapsed, ADDRESS_HOLD_MSEC) << *line;
        else
            EXPECT_GE(elapsed, ADDRESS_HOLD_MSEC) << *line;
    }
}

// Responses that did not come from a responder on the link (another source port; an address off the link with an IP
// TTL other than 255) and malformed packets among good ones leave nothing, and a query carrying answers gives no
// records: none of their instances is ever browsed, while every good one is. The sentinel instance, answered only
// from the second query on, comes after every peer answered the first.
TEST_F(ScriptedPeersTest, ResponsesNotFromTheLinkAndMalformedPacketsAreDropped)
{
    const char *const kinds[] = {"truncated-record", "count-overflow",    "compression-loop", "forward-pointer",
                                 "long-label",       "long-name",         "opcode",           "rcode",
                                 "oversize",         "query-with-answers"};
    std::string malformed = R"("malformed_with_answers": [)";
    for (const char *kind : kinds)
        malformed += std::string(kind == kinds[0] ? "" : ", ") + "\"" + kind + "\"";
    malformed += "]";
    const struct {
        const char *peer;
        std::string keys;
        bool browsed;
    } cases[] = {
        {"good", "", true},
        {"port", R"("send_port": 5354)", false},
        {"offlink", R"("send_from": "203.0.113.9", "send_ttl": 7)", false},
        {"offlink255", R"("send_from": "203.0.113.10")", true},
        {"onlink7", R"("send_ttl": 7)", true},
        {"malformed", malformed, true},
    };
    std::vector<std::string> names;
    for (const auto &c : cases)
        names.push_back(c.peer);
    bring_up_peers("fl-dev", names);
    for (const auto &c : cases) {
        std::string keys = R"("ipv6": [], "announce": false, "instances": [{"name": "From )" + std::string(c.peer) +
                           R"(", "type": "_flt._tcp", "port": 9})";
        if (std::string(c.peer) == "good")
            keys += R"(, {"name": "Sentinel", "type": "_flt._tcp", "port": 9, "unanswered": 1})";
        keys += "]" + (c.keys.empty() ? "" : ", " + c.keys);
        start_peer(c.peer, keys);
    }
    Child watcher;
    ASSERT_TRUE(start_watch(&watcher, "_flt._tcp"));
    const std::string ifindex = std::to_string(rig_->device_ifindex());
    ASSERT_GE(watch_until(&watcher, "browse add " + ifindex + " Sentinel"), 0) << peers_[0]->log_text();

    std::set<std::string> browsed;
    for (const auto &[at, text] : watched_)
        if (text.starts_with("browse add " + ifindex + " "))
            browsed.insert(text.substr(text.find(' ', 11) + 1));
    for (size_t i = 0; i < std::size(cases); i++) {
        SCOPED_TRACE(cases[i].peer);
        EXPECT_GE(logged_at(*peers_[i], "send 224.0.0.251 answer ("), 0) << peers_[i]->log_text();
        EXPECT_EQ(browsed.count(std::string("From ") + cases[i].peer), cases[i].browsed ? 1u : 0u);
    }
    for (const char *kind : kinds)
        EXPECT_EQ(browsed.count(std::string("Bait ") + kind), 0u) << kind;
    EXPECT_GE(logged_at(*peers_.back(), "send 224.0.0.251 malformed query-with-answers"), 0);
}

} // namespace
