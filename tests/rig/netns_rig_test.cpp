// The rig's own tests: what it builds is what the layout says, as seen by a real client over the device bus and on
// the wire; it leaves nothing behind, also when `up` fails or is interrupted; rigs side by side are separate.
#include "daemon_process.h"
#include "discovery_names.h"
#include "mdns_recorder.h"
#include "message.h"
#include "netns_rig.h"
#include "polling.h"
#include "private_bus.h"
#include "script_peer.h"

#include <arpa/inet.h>
#include <bitset>
#include <csignal>
#include <optional>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gio/gio.h>
#include <glib/gstdio.h>

#if !defined(RIG_TXT_QUERY) || !defined(RIG_BUS_PROBE)
#error "RIG_TXT_QUERY and RIG_BUS_PROBE must name the rig_txt_query and rig_bus_probe binaries"
#endif

namespace
{
// Limits, not fixed waits: the polling loops that use them return as soon as their condition
// holds, so a larger value costs time only when a test is about to fail. This one is the default
// for browse_until and for most example rigs; EXIT_LIMIT_MS bounds waits for processes to end.
constexpr guint BROWSE_LIMIT_MS = 15000;
constexpr guint EXIT_LIMIT_MS = 20000;

// ---------------------------------------------------------------------------------------------------------------
// What a client inside the device sees: resolved lines of `avahi-browse -a -r -p -t -k`.

struct Resolved {
    // All text here is already unescaped and ready to compare with the layout. `type` comes
    // without a domain ("_ipp._tcp") while `host` keeps its ".local". `protocol` is "IPv4" or
    // "IPv6" and names the transport the service was found on, not the family of `address`, which
    // can be of the other family.
    std::string ifname, protocol, name, type, host, address;
    unsigned port = 0;
    // Kept in the order avahi-browse prints, which is the reverse of the record's order on the
    // wire. Compare it as a multiset, or use rig_txt_query when the order matters.
    std::vector<std::string> txt;
};

// Undoes avahi's label escaping: "\DDD" is a byte, "\c" is c.
std::string unescape_label(std::string_view s)
{
    // Works on bytes, so a UTF-8 character may arrive as several escapes: "B\195\188ro" becomes
    // the bytes 'B', 195, 188, 'r', 'o', which is "Büro". "Camera\.Front" takes the second branch
    // and becomes "Camera.Front". A lone backslash at the very end has nothing to escape and is
    // copied as it is.
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        // The three-digit form has to be tried before the one-character form, or "\195" would come
        // out as the text "195". The length check comes first so that the digit tests stay inside
        // the view.
        if (s[i] == '\\' && i + 3 < s.size() && isdigit(s[i + 1]) && isdigit(s[i + 2]) && isdigit(s[i + 3])) {
            out += char((s[i + 1] - '0') * 100 + (s[i + 2] - '0') * 10 + (s[i + 3] - '0'));
            i += 3;
        } else if (s[i] == '\\' && i + 1 < s.size()) {
            // Stepping over the escaped character here keeps it from being read again: in "\\046"
            // the second backslash is output as a plain one, and "046" after it stays text.
            out += s[++i];
        } else {
            out += s[i];
        }
    }
    return out;
}

// avahi-browse writes TXT as "item" "item" ..., each escaped as labels are.
std::vector<std::string> split_txt(std::string_view s)
{
    std::vector<std::string> items;
    // A TXT field without even a pair of quotes means a record with no items, and gives an empty
    // list. A field of just two quotes is different: it gives one empty item.
    if (s.size() < 2)
        return items;
    // With the outermost quotes gone, the text between two items is always quote, space, quote.
    // For "a=1" "z=26" this leaves a=1" "z=26; the separator is found at 3, the first item is the
    // 3 characters before it, and the rest starts at 3 + 3 = 6 with z=26.
    s = s.substr(1, s.size() - 2);
    for (;;) {
        const size_t sep = s.find("\" \"");
        // The split is made on the escaped text and unescaping comes after it, piece by piece, so
        // that unescaped quotes cannot be taken for a separator. For the last item `sep` is npos,
        // and substr then takes all that is left.
        items.push_back(unescape_label(s.substr(0, sep)));
        if (sep == std::string_view::npos)
            return items;
        s = s.substr(sep + 3);
    }
}

std::vector<Resolved> parse_browse(const std::string &output)
{
    std::vector<Resolved> found;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        // Lines starting with "=" are resolved services. The "+" lines for services that were
        // merely found have no host, port or TXT and are skipped, so a service that is seen but
        // does not resolve counts as missing.
        if (!line.starts_with("=;"))
            continue;
        std::vector<std::string> fields;
        size_t at = 0;
        for (int i = 0; i < 9; i++) { // the tenth field, TXT, is the rest of the line
            const size_t sep = line.find(';', at);
            if (sep == std::string::npos)
                break;
            fields.push_back(line.substr(at, sep - at));
            // After nine rounds `at` is the start of the TXT field, which the substr below depends
            // on. TXT must not be split on ';' because an item may hold one; in names avahi writes
            // it as "\059", so the split is right there.
            at = sep + 1;
        }
        // A line with fewer than nine separators is incomplete, and using it would read past the
        // end of `fields`.
        if (fields.size() != 9)
            continue;
        Resolved r;
        // Field 0 is the "=" mark and field 5 the domain; neither is kept.
        r.ifname = fields[1];
        r.protocol = fields[2];
        r.name = unescape_label(fields[3]);
        r.type = fields[4];
        r.host = fields[6];
        r.address = fields[7];
        r.port = unsigned(std::stoul(fields[8]));
        r.txt = split_txt(std::string_view(line).substr(at));
        found.push_back(std::move(r));
    }
    return found;
}

// Builds the command line that runs `argv` inside a node: the node's exec prefix first, then the
// command. `prefix` is taken by value, so the caller's list is not changed and the copy can be
// returned.
std::vector<std::string> with_prefix(std::vector<std::string> prefix, const std::vector<std::string> &argv)
{
    prefix.insert(prefix.end(), argv.begin(), argv.end());
    return prefix;
}

// Browses from inside the device until `enough` holds for what was resolved, or the deadline passes; returns the
// last result.
std::vector<Resolved> browse_until(const NetnsRig &rig,
                                   const std::function<bool(const std::vector<Resolved> &)> &enough,
                                   guint limit_ms = BROWSE_LIMIT_MS)
{
    // Each round replaces the whole list, so the result is one snapshot and not a sum of rounds.
    // After a timeout the last snapshot is returned with no sign of failure; callers must still
    // assert that what they need is in it. The interval of 0 is enough since avahi-browse takes
    // its own time in each round.
    std::vector<Resolved> found;
    poll_until(
        [&] {
            std::string output;
            // -t makes avahi-browse end once it has listed what it knows, without which a round
            // would not finish. -k keeps types raw, such as "_ipp._tcp", instead of descriptive
            // names, and find_resolved compares against the raw form. The exit status is not
            // looked at: a failed run just leads to another round.
            NetnsRig::run_command(with_prefix(rig.exec_prefix(), {"avahi-browse", "-a", "-r", "-p", "-t", "-k"}),
                                  &output, nullptr);
            found = parse_browse(output);
            return enough(found);
        },
        limit_ms, 0);
    return found;
}

// Returns the first match as a pointer into `found`, so the vector must outlive it and stay
// unchanged. A service seen on both transports has two entries, which is why the protocol is part
// of the key.
const Resolved *find_resolved(const std::vector<Resolved> &found, std::string_view name, std::string_view type,
                              std::string_view protocol)
{
    for (const Resolved &r : found)
        if (r.name == name && r.type == type && r.protocol == protocol)
            return &r;
    return nullptr;
}

// `avahi-resolve FAMILY -n HOST` inside the device: "HOST<TAB>ADDRESS", or empty.
std::string resolve_host(const NetnsRig &rig, const char *family, const std::string &host)
{
    // Trailing newlines are cut so that callers can compare the whole result with host, tab,
    // address. A host that does not resolve shows up as a result that differs from that, not as an
    // error of its own.
    std::string output;
    NetnsRig::run_command(with_prefix(rig.exec_prefix(), {"avahi-resolve", family, "-n", host}), &output, nullptr);
    while (!output.empty() && output.back() == '\n')
        output.pop_back();
    return output;
}

// False has two meanings that `why` tells apart: it is empty when the bus answered that nobody
// owns the name, and holds the error when the bus could not be reached or the call failed. The
// test that stops avahi relies on this to show that the bus itself is still running.
bool name_has_owner(const std::string &address, const char *name, std::string *why)
{
    g_autoptr(GError) error = nullptr;
    g_autoptr(GDBusConnection) connection = connect_to_bus(address, &error);
    if (connection == nullptr) {
        *why = error->message;
        return false;
    }
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (reply == nullptr) {
        *why = error->message;
        return false;
    }
    // For "b" g_variant_get writes a gboolean, which is an int; passing the address of a bool here
    // would overwrite memory next to it.
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    // Callers reuse one `why` for many calls, so old text is cleared here, or it would look like a
    // failure to reach the bus.
    why->clear();
    return owned;
}

// ---------------------------------------------------------------------------------------------------------------
// What a rig leaves on the machine.

struct Traces {
    // The namespaces are found by the rig's id; the other three kinds by its directory path.
    std::vector<std::string> netns;     // /run/netns entries of the rig
    std::vector<std::string> mounts;    // /proc/mounts lines naming the rig directory
    std::vector<std::string> processes; // command lines naming the rig directory
    bool dir_exists = false;

    bool empty() const { return netns.empty() && mounts.empty() && processes.empty() && !dir_exists; }
};

// Lets the assertions print what was left over with `<< left`, so that a failure names the
// namespace, mount or process and not just that there was one.
std::ostream &operator<<(std::ostream &out, const Traces &t)
{
    out << "netns:";
    for (const auto &n : t.netns)
        out << " " << n;
    out << "\nmounts:";
    for (const auto &m : t.mounts)
        out << "\n  " << m;
    out << "\nprocesses:";
    for (const auto &p : t.processes)
        out << "\n  " << p;
    return out << "\ndirectory left: " << (t.dir_exists ? "yes" : "no");
}

// A snapshot of one item per process: for "cmdline" the arguments joined by spaces, for other
// names the target of the link, such as "net:[4026532001]" for "ns/net". Processes come and go
// during the walk, so one that disappears is no error. The list is empty when /proc cannot be
// opened.
std::vector<std::pair<std::string, std::string>> proc_entries(const char *what)
{
    std::vector<std::pair<std::string, std::string>> entries; // pid, contents or link
    DIR *proc = opendir("/proc");
    if (proc == nullptr)
        return entries;
    while (dirent *e = readdir(proc)) {
        // Process directories have numeric names; this skips "self", "mounts" and the like.
        if (!isdigit(e->d_name[0]))
            continue;
        const std::string path = std::string("/proc/") + e->d_name + "/" + what;
        std::string value;
        if (strcmp(what, "cmdline") == 0) {
            // If the process has ended by now, the open fails and its entry stays with an empty
            // value, which matches no directory name in traces_of.
            std::ifstream in(path, std::ios::binary);
            // Arguments are separated by NUL and may hold newlines, so the read uses a delimiter
            // that does not occur in UTF-8 text and takes the whole file at once.
            std::getline(in, value, '\xff');
            for (char &c : value)
                if (c == '\0')
                    c = ' ';
        } else {
            // readlink does not terminate its result. The zeroed buffer with one byte held back
            // does, however long the link is.
            char link[128] = {};
            if (readlink(path.c_str(), link, sizeof link - 1) <= 0)
                continue;
            value = link;
        }
        entries.emplace_back(e->d_name, value);
    }
    closedir(proc);
    return entries;
}

// Looks at the machine from outside the rig, without asking the rig script, so it can check the
// script's own cleanup. Both arguments must be of the same rig; callers get `id` from `dir`
// through id_of, since `dir` may no longer exist.
Traces traces_of(const std::string &dir, const std::string &id)
{
    Traces t;
    // The dash at the end keeps an id from matching another that begins with it: "nr-ab-" does not
    // match the namespace "nr-abc-x".
    const std::string netns_prefix = "nr-" + id + "-";
    if (DIR *run = opendir("/run/netns")) {
        while (dirent *e = readdir(run))
            if (std::string_view(e->d_name).starts_with(netns_prefix))
                t.netns.emplace_back(e->d_name);
        closedir(run);
    }
    std::ifstream mounts("/proc/mounts");
    for (std::string line; std::getline(mounts, line);)
        if (line.find(dir) != std::string::npos)
            t.mounts.push_back(line);
    // The test process itself is left out, so that a path on its own command line is not counted
    // as a leftover. The ids are compared as text because /proc gives them as directory names.
    const std::string self = std::to_string(getpid());
    for (const auto &[pid, cmdline] : proc_entries("cmdline"))
        if (pid != self && cmdline.find(dir) != std::string::npos)
            t.processes.push_back(pid + ": " + cmdline);
    struct stat st;
    t.dir_exists = stat(dir.c_str(), &st) == 0;
    return t;
}

// The id part of a rig directory "/tmp/netns-rig.<id>".
std::string id_of(const std::string &dir)
{
    // The last dot counts, since a rig under a RigBase has an earlier one in its path:
    // "/tmp/netns-rig-base.Q1/netns-rig.Ab12" gives "Ab12". Without a dot, rfind gives npos,
    // adding 1 wraps to 0, and the whole string is returned.
    return dir.substr(dir.rfind('.') + 1);
}

// A temporary directory for rig state, so that a test can see every rig its own `up` made; removed with it.
struct RigBase {
    // Empty when the directory could not be made. Tests that go on to use it for `up` assert that
    // it is not empty, since otherwise the paths built from it would start at the root directory.
    std::string path;
    RigBase()
    {
        g_autofree char *made = g_dir_make_tmp("netns-rig-base.XXXXXX", nullptr);
        path = made != nullptr ? made : "";
    }
    ~RigBase()
    {
        // Without this check a failed constructor would make the next line unlink "/layout".
        if (path.empty())
            return;
        // The layout file has to go first, as rmdir removes only empty directories. For the same
        // reason a rig left in here is not deleted by this destructor: its directory stays and can
        // be looked at.
        g_unlink((path + "/layout").c_str());
        g_rmdir(path.c_str());
    }
    std::vector<std::string> rig_dirs() const
    {
        // Read afresh on each call, so it can be polled while an `up` is still running. The order
        // is whatever readdir gives, and a directory that cannot be opened reads as holding no
        // rigs.
        std::vector<std::string> dirs;
        if (DIR *d = opendir(path.c_str())) {
            while (dirent *e = readdir(d))
                if (std::string_view(e->d_name).starts_with("netns-rig."))
                    dirs.push_back(path + "/" + e->d_name);
            closedir(d);
        }
        return dirs;
    }
};

std::string write_layout(const RigBase &base, std::string_view text)
{
    const std::string path = base.path + "/layout";
    // The length is passed along because a string_view need not end in NUL. There is one file name
    // per base, the one that ~RigBase removes, so a second layout written to the same base
    // replaces the first.
    g_file_set_contents(path.c_str(), text.data(), gssize(text.size()), nullptr);
    return path;
}

char **environment_with_base(const RigBase &base)
{
    // Changes a copy of the environment, not this process's own, so other tests are not affected.
    // g_environ_setenv consumes the list it is given and returns the one to keep; the caller frees
    // that, which g_auto(GStrv) does at each call.
    return g_environ_setenv(g_get_environ(), "NETNS_RIG_BASE", base.path.c_str(), TRUE);
}

bool wait_for_exit(pid_t pid, guint limit_ms, int *status)
{
    // Works for direct children that nobody else reaps, which is why the spawns ask for
    // G_SPAWN_DO_NOT_REAP_CHILD. waitpid gives 0 while the child runs and its pid once, when it is
    // reaped. On a timeout `status` is left alone, and the callers' initial 0 then reads as a
    // normal exit, so the return value has to be considered as well.
    return poll_until([&] { return waitpid(pid, status, WNOHANG) == pid; }, limit_ms);
}

// ---------------------------------------------------------------------------------------------------------------
// One rig shared by the tests that only look at it.

constexpr const char *NETWORK_LAYOUT =
    R"(# a printer with an extra IPv6 address, a camera with link-local only, a hub with hosts of its own
device rig-dev1
service _rigself._tcp 7 The Device Itself
txt role=device
peer printer printer-1
ipv6 fd52:7267::10
service _ipp._tcp 631 Büro Drucker 2.OG (Raum 3)
txt txtvers=1
txt note=Room 2
txt paper
service _http._tcp 80 Büro Drucker 2.OG (Raum 3)
peer camera
service _rtsp._tcp 554 Camera.Front
txt a=1
txt z=26
txt m=13
txt label=Tür vorn
service _http._tcp 8080 Tom & Jerry <Cam>
txt q=a<b&c>d
peer hub
host bulb1 198.18.1.1
host bulb1 fd52:7267::101
service _hue._tcp 80 Bulb One
on-host bulb1
generate 3 _lamp._tcp 8000 Lamp %d
txt id=%d
txt kind=lamp
on-host lamp%d 198.18.2.1 fd52:7267::201
)";

class RigNetwork : public testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        // Nothing can be skipped or failed for each test from here, so the reason is left for
        // SetUp, which runs before every test and reports it there.
        if (!NetnsRig::skip_reason().empty())
            return;
        // The rig is held as a raw pointer between suite setup and teardown. If `up` fails it is
        // null and `why_` says why; SetUp then fails each test with that text instead of letting
        // it use a null rig.
        rig_ = NetnsRig::up(NETWORK_LAYOUT, &why_).release();
    }
    static void TearDownTestSuite()
    {
        // Deleting the rig also takes it down. After a skipped or failed setup the pointer is
        // null, and deleting that does nothing.
        delete rig_;
        rig_ = nullptr;
    }
    void SetUp() override
    {
        RIG_SKIP_OR_FAIL_IF_UNAVAILABLE();
        ASSERT_NE(rig_, nullptr) << why_;
    }
    // Static because googletest makes a new fixture object for every test, while building a rig is
    // slow enough to do it once. Tests in this suite must therefore leave the rig as they found
    // it: no stopped responders, no files left behind.
    static NetnsRig *rig_;
    static std::string why_;
};
NetnsRig *RigNetwork::rig_ = nullptr;
std::string RigNetwork::why_;

struct ServiceCase {
    // `peer` is the name given after "peer" in the layout, used to look the node up; `host` is the
    // name it advertises. They differ for the printer ("printer" and "printer-1.local") and for
    // hosts that the hub advertises in addition to its own.
    const char *name, *type, *peer, *host;
    unsigned port;
    std::vector<std::string> txt; // in layout order
    const char *ipv4, *ipv6;      // expected addresses; nullptr: the peer's own
};

TEST_F(RigNetwork, BrowseInsideTheDeviceResolvesEveryServiceAsTheLayoutSays)
{
    const ServiceCase cases[] = {
        {"Büro Drucker 2.OG (Raum 3)",
         "_ipp._tcp",
         "printer",
         "printer-1.local",
         631,
         {"txtvers=1", "note=Room 2", "paper"},
         nullptr,
         nullptr},
        {"Büro Drucker 2.OG (Raum 3)", "_http._tcp", "printer", "printer-1.local", 80, {}, nullptr, nullptr},
        {"Camera.Front",
         "_rtsp._tcp",
         "camera",
         "camera.local",
         554,
         {"a=1", "z=26", "m=13", "label=Tür vorn"},
         nullptr,
         nullptr},
        {"Tom & Jerry <Cam>", "_http._tcp", "camera", "camera.local", 8080, {"q=a<b&c>d"}, nullptr, nullptr},
        {"Bulb One", "_hue._tcp", "hub", "bulb1.local", 80, {}, "198.18.1.1", "fd52:7267::101"},
        {"Lamp 1", "_lamp._tcp", "hub", "lamp1.local", 8000, {"id=1", "kind=lamp"}, "198.18.2.1", "fd52:7267::201"},
        {"Lamp 3", "_lamp._tcp", "hub", "lamp3.local", 8000, {"id=3", "kind=lamp"}, "198.18.2.3", "fd52:7267::203"},
    };
    // Waits for both transports, as the services appear one by one. If the deadline passes first,
    // the ASSERT_NE checks on v4 and v6 below name the service that is missing.
    const auto all_there = [&](const std::vector<Resolved> &found) {
        for (const ServiceCase &c : cases)
            if (!find_resolved(found, c.name, c.type, "IPv4") || !find_resolved(found, c.name, c.type, "IPv6"))
                return false;
        return true;
    };
    const std::vector<Resolved> found = browse_until(*rig_, all_there);
    for (const ServiceCase &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.type);
        const RigPeer *peer = rig_->peer(c.peer);
        ASSERT_NE(peer, nullptr);
        const Resolved *v4 = find_resolved(found, c.name, c.type, "IPv4");
        const Resolved *v6 = find_resolved(found, c.name, c.type, "IPv6");
        ASSERT_NE(v4, nullptr);
        ASSERT_NE(v6, nullptr);
        for (const Resolved *r : {v4, v6}) {
            EXPECT_EQ(r->ifname, rig_->device_ifname());
            EXPECT_EQ(r->host, c.host);
            EXPECT_EQ(r->port, c.port);
            // avahi-browse lists a record's items in reverse; the wire order has its own test below.
            EXPECT_EQ(std::multiset<std::string>(r->txt.begin(), r->txt.end()),
                      std::multiset<std::string>(c.txt.begin(), c.txt.end()));
        }
        const std::string ipv4_wanted = c.ipv4 ? c.ipv4 : peer->ipv4;
        // A host with two IPv6 addresses is resolved to either.
        const std::set<std::string> ipv6_wanted = c.ipv6 ? std::set<std::string>{c.ipv6}
                                                  : peer->ipv6.empty()
                                                      ? std::set<std::string>{peer->ipv6_link_local}
                                                      : std::set<std::string>{peer->ipv6, peer->ipv6_link_local};
        // avahi-browse takes whichever address record comes first, on either transport.
        for (const Resolved *r : {v4, v6})
            EXPECT_TRUE(r->address == ipv4_wanted || ipv6_wanted.count(r->address) == 1) << r->address;
        const std::string host = c.host;
        // Comparing the full line also checks that the host name comes back unchanged.
        EXPECT_EQ(resolve_host(*rig_, "-4", host), host + "\t" + ipv4_wanted);
        const std::string ipv6 = resolve_host(*rig_, "-6", host);
        // The prefix is tested first because substr throws when its start lies beyond the end, as
        // it would for the empty result of a failed lookup.
        EXPECT_TRUE(ipv6.starts_with(host + "\t") && ipv6_wanted.count(ipv6.substr(host.size() + 1)) == 1) << ipv6;
    }
    // The device's own service, and nothing else of its host.
    for (const Resolved &r : found)
        if (r.host == rig_->device_hostname() + ".local") {
            EXPECT_EQ(r.name, "The Device Itself");
        }
    // The loop above also passes when the device is not listed at all, so that it is there has to
    // be asserted on its own.
    const Resolved *own = find_resolved(found, "The Device Itself", "_rigself._tcp", "IPv4");
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(own->port, 7u);
    EXPECT_EQ(own->txt, std::vector<std::string>{"role=device"});
}

TEST_F(RigNetwork, TxtItemsKeepTheLayoutOrderOnTheWire)
{
    struct TxtCase {
        // Asking the responder directly avoids avahi-browse and its reversed items. The last case
        // goes the other way, from a peer to the device, so that the device's own record is
        // checked by another node.
        const char *from_peer; // nullptr: asked from the device
        const char *to_peer;   // nullptr: the device's own service
        const char *name, *type;
        std::vector<std::string> items;
    };
    const TxtCase cases[] = {
        {nullptr, "printer", "Büro Drucker 2.OG (Raum 3)", "_ipp._tcp", {"txtvers=1", "note=Room 2", "paper"}},
        {nullptr, "camera", "Camera.Front", "_rtsp._tcp", {"a=1", "z=26", "m=13", "label=Tür vorn"}},
        {nullptr, "camera", "Tom & Jerry <Cam>", "_http._tcp", {"q=a<b&c>d"}},
        {nullptr, "hub", "Lamp 2", "_lamp._tcp", {"id=2", "kind=lamp"}},
        {"camera", nullptr, "The Device Itself", "_rigself._tcp", {"role=device"}},
    };
    for (const TxtCase &c : cases) {
        SCOPED_TRACE(c.name);
        // The address family plays no role here: questions go to the IPv4 address, which every
        // node in this layout has.
        const auto prefix = c.from_peer ? rig_->peer_exec_prefix(c.from_peer) : rig_->exec_prefix();
        const std::string to = c.to_peer ? rig_->peer(c.to_peer)->ipv4 : rig_->device_ipv4();
        std::string output, why;
        ASSERT_TRUE(NetnsRig::run_command(with_prefix(prefix, {RIG_TXT_QUERY, to, c.name, c.type}), &output, &why))
            << why;
        std::vector<std::string> items;
        // rig_txt_query prints one item per line. None of the items in the cases holds a newline,
        // so lines and items match one to one.
        std::istringstream lines(output);
        for (std::string line; std::getline(lines, line);)
            items.push_back(line);
        EXPECT_EQ(items, c.items);
    }
}

// Reads everything `argv` writes to standard output; sets `pid` to the pid it was spawned with.
bool spawn_and_read(const std::vector<std::string> &argv, pid_t *pid, std::string *output)
{
    // The pointers lead into the strings of `argv`, which must not change until the spawn is done.
    // The const_cast is there for GLib's parameter type.
    std::vector<char *> strv;
    for (const std::string &a : argv)
        strv.push_back(const_cast<char *>(a.c_str()));
    strv.push_back(nullptr);
    int out_fd = -1;
    // Without G_SPAWN_SEARCH_PATH the first word has to be a path, not a bare command name. `pid`
    // is that of the process started here, with no helper process in between that would change it.
    if (!g_spawn_async_with_pipes(nullptr, strv.data(), nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, pid,
                                  nullptr, &out_fd, nullptr, nullptr))
        return false;
    char chunk[256];
    // Reads to the end of the output before waiting for the exit. The other way round, a child
    // with more output than the pipe holds would block in its write and never exit.
    for (ssize_t got; (got = read(out_fd, chunk, sizeof chunk)) > 0;)
        output->append(chunk, size_t(got));
    close(out_fd);
    int status = 0;
    return wait_for_exit(*pid, EXIT_LIMIT_MS, &status) && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(RigNetwork, ExecRunsInTheNodesNamespacesAndKeepsThePid)
{
    struct ExecCase {
        const char *peer; // nullptr: the device
        std::string hostname, bus_address;
    };
    // Peers have no bus address in their environment. The shell then prints an empty line for it,
    // so the values after it keep their places.
    const ExecCase cases[] = {
        {nullptr, rig_->device_hostname(), rig_->bus_address()},
        {"camera", "camera", ""},
        {"printer", "printer-1", ""},
    };
    for (const ExecCase &c : cases) {
        SCOPED_TRACE(c.peer ? c.peer : "device");
        const auto prefix = c.peer ? rig_->peer_exec_prefix(c.peer) : rig_->exec_prefix();
        pid_t pid = 0;
        std::string output;
        // The shell's $$ is its own pid. It equals the pid of the spawn only if each program in
        // the prefix replaces itself with the next, which matters to callers that signal or wait
        // for the pid they started.
        ASSERT_TRUE(
            spawn_and_read(with_prefix(prefix, {"sh", "-c",
                                                "echo $$; hostname; echo \"$DBUS_SYSTEM_BUS_ADDRESS\"; "
                                                "cat /sys/class/net/eth0/ifindex; ip -o -4 addr show dev eth0"}),
                           &pid, &output));
        std::istringstream lines(output);
        std::string shell_pid, hostname, bus, ifindex, addr;
        std::getline(lines, shell_pid);
        std::getline(lines, hostname);
        std::getline(lines, bus);
        std::getline(lines, ifindex);
        std::getline(lines, addr);
        EXPECT_EQ(shell_pid, std::to_string(pid)) << "every step of exec must exec, not fork";
        EXPECT_EQ(hostname, c.hostname);
        EXPECT_EQ(bus, c.bus_address);
        const std::string ipv4 = c.peer ? rig_->peer(c.peer)->ipv4 : rig_->device_ipv4();
        EXPECT_NE(addr.find(" " + ipv4 + "/"), std::string::npos) << addr;
        if (c.peer == nullptr) {
            // What /sys shows depends on the network namespace it was mounted in. If the device
            // still had the machine's /sys, eth0 would be missing there or have another index.
            EXPECT_EQ(ifindex, std::to_string(rig_->device_ifindex())) << "/sys must be the device's";
        }
    }
    EXPECT_EQ(rig_->peer("nobody"), nullptr);
    // The prefix for an unknown peer must make the command fail. If it came out as something that
    // runs, `true` would succeed outside of any node.
    EXPECT_FALSE(NetnsRig::run_command(with_prefix(rig_->peer_exec_prefix("nobody"), {"true"}), nullptr, nullptr));
}

TEST_F(RigNetwork, TheDeviceBusActivatesServicesInsideTheDevice)
{
    // The file is put into the running bus's service directory, so the test also shows that
    // services can be added after `up`.
    const std::string service_file = rig_->bus_service_dir() + "/" + DISCOVERY_BUS_NAME + ".service";
    const std::string report_file = rig_->dir() + "/device/probe.report";
    // The bus keeps the probe's standard error: a sanitized probe gets a report file of its own through Exec=.
    const std::string sanitizer_log = rig_->dir() + "/device/probe.sanitizer";
    const std::string service =
        "[D-BUS Service]\nName=" + std::string(DISCOVERY_BUS_NAME) + "\nExec=" +
        exec_with_sanitizer_reports(std::string(RIG_BUS_PROBE) + " " + DISCOVERY_BUS_NAME + " " + report_file,
                                    sanitizer_log) +
        "\nUser=root\n";
    ASSERT_TRUE(g_file_set_contents(service_file.c_str(), service.c_str(), -1, nullptr));
    g_autoptr(GError) error = nullptr;
    g_autoptr(GDBusConnection) bus = connect_to_bus(rig_->bus_address(), &error);
    // `error` is null on success. That is fine here because googletest evaluates the streamed text
    // only when the assertion fails.
    ASSERT_NE(bus, nullptr) << error->message;
    // Asks the bus to start the service, and the reply comes once the service has taken its name.
    // The report is read right after that, so the probe has to write it before it takes the name.
    g_autoptr(GVariant) reply =
        g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "StartServiceByName", g_variant_new("(su)", DISCOVERY_BUS_NAME, 0u),
                                    G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 20000, nullptr, &error);
    // Removed before the reply is checked, so that a failed start does not leave the shared rig
    // with a name that later tests could activate.
    g_unlink(service_file.c_str());
    ASSERT_NE(reply, nullptr) << error->message;
    g_autofree char *report = nullptr;
    ASSERT_TRUE(g_file_get_contents(report_file.c_str(), &report, nullptr, nullptr));
    g_unlink(report_file.c_str());
    std::istringstream lines(report);
    std::string host, ifindex, address;
    std::getline(lines, host);
    std::getline(lines, ifindex);
    std::getline(lines, address);
    EXPECT_EQ(host, rig_->device_hostname());
    EXPECT_EQ(ifindex, std::to_string(rig_->device_ifindex()));
    // The bus hands over its address with its guid appended.
    EXPECT_TRUE(address == rig_->bus_address() || address.starts_with(rig_->bus_address() + ",")) << address;
    // The probe exits once it has the name; a sanitizer report is complete when it has gone.
    EXPECT_TRUE(wait_for_no_process_with_argument(report_file, EXIT_LIMIT_MS));
    const std::string reports = take_sanitizer_reports(sanitizer_log);
    EXPECT_TRUE(reports.empty()) << reports;
}

// ---------------------------------------------------------------------------------------------------------------
// Rigs of their own.

// Runs `netns-rig ARGS...` with NETNS_RIG_BASE set to `base` and the extra variable `name`=`value` (if any).
bool run_script_in(const RigBase &base, std::vector<std::string> args, std::string *output, std::string *why,
                   const char *name = nullptr, const std::string &value = "")
{
    g_auto(GStrv) env = environment_with_base(base);
    // g_environ_setenv takes over the old list and returns the new one. Assigning the result to
    // the same variable keeps exactly one owner for g_auto to free.
    if (name != nullptr)
        env = g_environ_setenv(env, name, value.c_str(), TRUE);
    // Has to come before the pointers are collected: inserting at the front moves the strings, and
    // pointers taken earlier would no longer be valid.
    args.insert(args.begin(), NETNS_RIG_SCRIPT);
    std::vector<char *> strv;
    for (std::string &a : args)
        strv.push_back(a.data());
    strv.push_back(nullptr);
    g_autofree char *out = nullptr;
    g_autofree char *err = nullptr;
    int status = 0;
    // False also covers a script that could not be started at all; `output` and `why` then keep
    // what they held. Otherwise both are filled even when the script fails, so that callers can
    // print the reason.
    if (!g_spawn_sync(nullptr, strv.data(), env, G_SPAWN_DEFAULT, nullptr, nullptr, &out, &err, &status, nullptr))
        return false;
    if (output != nullptr)
        *output = out;
    if (why != nullptr)
        *why = err;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A small rig's `up` finishes soon after its responders start, and the tests that use this stop it in between: the
// check comes often.
constexpr guint RESPONDERS_POLL_MS = 2;

// Waits until `up` in `base` has started the responders of the SMALL_LAYOUT rig; returns its directory or "".
std::string wait_for_responders_starting(const RigBase &base)
{
    // The pid file of p2 is the sign that `up` has reached the responders. That ties this function
    // to SMALL_LAYOUT: with another layout that has no peer p2 it would run into the deadline and
    // return "". A base is used for one rig at a time, so the first directory found is the right
    // one.
    std::string starting;
    poll_until(
        [&] {
            for (const std::string &d : base.rig_dirs())
                if (g_file_test((d + "/peers/p2/avahi.pid").c_str(), G_FILE_TEST_EXISTS)) {
                    starting = d;
                    return true;
                }
            return false;
        },
        EXIT_LIMIT_MS, RESPONDERS_POLL_MS);
    return starting;
}

// The tests depend on these names: "One" is browsed for after a restart, and
// wait_for_responders_starting looks for p2.
constexpr const char *SMALL_LAYOUT = "device small-dev\npeer p1\nservice _rigtest._tcp 9 One\npeer p2\n"
                                     "service _rigtest._tcp 9 Two\ntxt k=v\n";

TEST(NetnsRigLifecycle, DownLeavesNothingBehindAndIsIdempotent)
{
    RIG_SKIP_OR_FAIL_IF_UNAVAILABLE();
    std::string why;
    auto rig = NetnsRig::up(SMALL_LAYOUT, &why);
    ASSERT_NE(rig, nullptr) << why;
    const std::string dir = rig->dir();
    const std::string id = id_of(dir);

    const Traces while_up = traces_of(dir, id);
    EXPECT_EQ(while_up.netns.size(), 4u) << while_up; // switch, device, two peers
    EXPECT_FALSE(while_up.processes.empty()) << while_up;
    // /proc/PID/ns/net reads as "net:[INODE]", and stat on the rig's entries gives the same inode.
    // It has to be collected now, since the entries are gone after `down`, while a process could
    // still hold one of the namespaces.
    std::set<std::string> netns_links;
    for (const std::string &name : while_up.netns) {
        struct stat st;
        ASSERT_EQ(stat(("/run/netns/" + name).c_str(), &st), 0);
        netns_links.insert("net:[" + std::to_string(st.st_ino) + "]");
    }
    // A process started inside the device and left running must end with the rig.
    std::vector<std::string> argv = with_prefix(rig->exec_prefix(), {"sleep", "600"});
    std::vector<char *> strv;
    for (std::string &a : argv)
        strv.push_back(a.data());
    strv.push_back(nullptr);
    GPid stray = 0;
    // `sleep` has nothing of the rig's directory in its own arguments, so it checks that teardown
    // also ends processes it can find by their namespaces and not just the daemons it started.
    ASSERT_TRUE(
        g_spawn_async(nullptr, strv.data(), nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &stray, nullptr));

    // Destroying the object takes the rig down. `dir` and `id` were copied beforehand because the
    // object can no longer be asked.
    rig.reset();
    int status = 0;
    EXPECT_TRUE(wait_for_exit(stray, EXIT_LIMIT_MS, &status));
    // Being ended by a signal is the expected outcome. After a timeout `status` is still 0 and
    // does not read as a signal either, so both ways end up here, and the process is killed so
    // that it does not stay behind for ten minutes.
    if (!WIFSIGNALED(status)) {
        kill(stray, SIGKILL);
        wait_for_exit(stray, EXIT_LIMIT_MS, &status);
        ADD_FAILURE() << "the process in the device outlived the rig";
    }
    const Traces after = traces_of(dir, id);
    EXPECT_TRUE(after.empty()) << after;
    // Catches what traces_of cannot see: a process whose command line does not name the rig but
    // which still keeps one of its namespaces alive.
    for (const auto &[pid, link] : proc_entries("ns/net"))
        EXPECT_EQ(netns_links.count(link), 0u) << "process " << pid << " is still in a rig namespace";

    // down again, and down of a directory that never was a rig's, do no harm.
    EXPECT_TRUE(NetnsRig::run_command({NETNS_RIG_SCRIPT, "down", dir}, nullptr, &why)) << why;
    RigBase base;
    // The base exists but was not made by `up`, so `down` has to refuse it rather than delete a
    // directory of someone else. A rig directory that is already gone, as in the call before,
    // counts as success.
    EXPECT_FALSE(NetnsRig::run_command({NETNS_RIG_SCRIPT, "down", base.path}, nullptr, &why));
    EXPECT_NE(why.find("not a rig directory"), std::string::npos) << why;
}

TEST(NetnsRigLifecycle, TwoRigsAtOnceDoNotSeeEachOther)
{
    RIG_SKIP_OR_FAIL_IF_UNAVAILABLE();
    // Both come up at the same time, with the same addresses and interface names inside.
    std::string why_a, why_b;
    // std::launch::async is needed: with the default policy the calls could be put off until get()
    // and run one after the other. Each has a `why` of its own, as two threads must not write to
    // the same string.
    auto up_a = std::async(std::launch::async, [&] {
        return NetnsRig::up("device dev-a\npeer alpha\nservice _rigtest._tcp 9 Alpha\n", &why_a);
    });
    auto up_b = std::async(std::launch::async, [&] {
        return NetnsRig::up("device dev-b\npeer beta\nservice _rigtest._tcp 9 Beta\n", &why_b);
    });
    // Both results are collected before anything is asserted, so that if one `up` fails the other
    // rig already has an owner that takes it down.
    std::unique_ptr<NetnsRig> a = up_a.get(), b = up_b.get();
    ASSERT_NE(a, nullptr) << why_a;
    ASSERT_NE(b, nullptr) << why_b;
    EXPECT_NE(a->dir(), b->dir());
    // The same address on both sides is what gives the test its meaning: if the rigs shared a
    // network, they would collide.
    EXPECT_EQ(a->peer("alpha")->ipv4, b->peer("beta")->ipv4);

    const struct {
        NetnsRig *rig;
        const char *own, *other;
    } cases[] = {{a.get(), "Alpha", "Beta"}, {b.get(), "Beta", "Alpha"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.own);
        // Waits for the rig's own service first. An empty list would also lack the other rig's
        // name and prove nothing.
        const auto found = browse_until(*c.rig, [&](const std::vector<Resolved> &f) {
            return find_resolved(f, c.own, "_rigtest._tcp", "IPv4") != nullptr;
        });
        EXPECT_NE(find_resolved(found, c.own, "_rigtest._tcp", "IPv4"), nullptr);
        for (const Resolved &r : found)
            EXPECT_NE(r.name, c.other);
    }
}

TEST(NetnsRigLifecycle, IsolatedPeersReachOnlyTheDevice)
{
    RIG_SKIP_OR_FAIL_IF_UNAVAILABLE();
    std::string why;
    auto rig = NetnsRig::up("device iso-dev\nisolate-peers\nservice _rigtest._tcp 9 Dev\ntxt who=dev\npeer a\n"
                            "service _rigtest._tcp 9 A\ntxt who=a\npeer b\nservice _rigtest._tcp 9 B\ntxt who=b\n",
                            &why);
    ASSERT_NE(rig, nullptr) << why;
    EXPECT_EQ(rig->value("RIG_PEERS_ISOLATED"), "1");
    const struct {
        // The first two cases show that questions and answers work in both directions between the
        // device and a peer. That leaves isolation as the reason when the third, from peer a to
        // peer b, gets no answer.
        const char *from, *to; // nullptr: the device
        const char *instance;
        bool answered;
    } cases[] = {
        {nullptr, "a", "A", true},
        {"a", nullptr, "Dev", true},
        {"a", "b", "B", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.from ? c.from : "device") + " asks " + c.instance);
        const auto prefix = c.from ? rig->peer_exec_prefix(c.from) : rig->exec_prefix();
        const std::string to = c.to ? rig->peer(c.to)->ipv4 : rig->device_ipv4();
        std::string output;
        EXPECT_EQ(NetnsRig::run_command(with_prefix(prefix, {RIG_TXT_QUERY, to, c.instance, "_rigtest._tcp"}), &output,
                                        nullptr),
                  c.answered);
        // The item names who answered: "who=a" for peer a, "who=dev" for the device. An unanswered
        // query has to leave the output empty, and a right answer from the wrong node would be
        // noticed.
        EXPECT_EQ(output, c.answered ? "who=" + std::string(c.to ? c.to : "dev") + "\n" : "");
    }
}

TEST(NetnsRigLifecycle, AvahiStopLeavesTheBusAndStartComesBack)
{
    RIG_SKIP_OR_FAIL_IF_UNAVAILABLE();
    std::string why;
    auto rig = NetnsRig::up(SMALL_LAYOUT, &why);
    ASSERT_NE(rig, nullptr) << why;
    const auto one_there = [](const std::vector<Resolved> &f) {
        return find_resolved(f, "One", "_rigtest._tcp", "IPv4") != nullptr;
    };

    ASSERT_TRUE(rig->stop_avahi(&why)) << why;
    // Returns false here for the right reason only if `why` is empty, which the next line checks.
    EXPECT_FALSE(name_has_owner(rig->bus_address(), "org.freedesktop.Avahi", &why));
    EXPECT_EQ(why, "") << "the device bus itself must stay up";
    std::string output;
    EXPECT_FALSE(
        NetnsRig::run_command(with_prefix(rig->exec_prefix(), {"avahi-browse", "-a", "-t", "-p"}), &output, nullptr))
        << "a client finds no responder while it is stopped: " << output;
    EXPECT_TRUE(rig->stop_avahi(&why)) << "stopping twice: " << why;

    ASSERT_TRUE(rig->start_avahi(&why)) << why;
    EXPECT_TRUE(name_has_owner(rig->bus_address(), "org.freedesktop.Avahi", &why)) << why;
    // Unlike a second stop, a second start is an error. The browse after it shows that the
    // responder already running was not disturbed by the attempt.
    EXPECT_FALSE(rig->start_avahi(&why)) << "starting a running responder must be refused";
    // Owning the bus name does not yet mean that the peers' services are known again, hence the
    // new browse until "One" has been resolved.
    EXPECT_TRUE(one_there(browse_until(*rig, one_there)));
}

struct BrokenCase {
    // `message` is looked for anywhere in standard error, so it holds just the part that tells
    // this failure from others.
    const char *what;
    std::string layout;
    const char *message;
    bool builds_first; // the failure comes after namespaces, mounts and daemons were made
};

TEST(NetnsRigLifecycle, FailedUpSaysWhyAndLeavesNothingBehind)
{
    RIG_SKIP_OR_FAIL_IF_UNAVAILABLE();
    // A few cases rest on a number: port 70000 is above the largest port, 65535; an item of 256
    // bytes is one more than a length byte can count. In the IPv4 case peer b has no address of
    // its own in the layout, so the clash is with the one it is given, 198.18.0.3.
    const BrokenCase cases[] = {
        {"unknown keyword", "device\nfrobnicate now\n", "unknown keyword 'frobnicate'", false},
        {"peer before the device", "peer p1\ndevice\n", "the device must come first", false},
        {"one host name twice", "device box\npeer box\n", "host name 'box' twice", false},
        {"bad port", "device\npeer p1\nservice _x._tcp 70000 X\n", "port '70000'", false},
        {"one IPv4 address twice", "device\npeer a\nipv4 198.18.0.3\npeer b\n", "198.18.0.3 on two nodes", false},
        {"a setting avahi-daemon refuses", "device\npeer p1\nservice _x._tcp 1 X\navahi server bogus-key=1\n",
         "Invalid configuration key", true},
        {"two peers advertise one host", "device\npeer a\nhost shared 198.18.5.1\npeer b\nhost shared 198.18.5.2\n",
         "not established", true},
        {"a TXT item too long for its length byte",
         "device\npeer a\nservice _x._tcp 1 X\ntxt " + std::string(256, 'x') + "\n", "TXT item longer than 255 bytes",
         false},
        {"peer isolation asked for below a peer", "device\npeer a\nisolate-peers\n",
         "'isolate-peers' goes right after the device", false},
        {"a service on a peer without avahi-daemon", "device\npeer a\nno-avahi\nservice _x._tcp 1 X\n",
         "peer 'a' has no avahi-daemon to advertise services or hosts", false},
    };
    for (const BrokenCase &c : cases) {
        SCOPED_TRACE(c.what);
        // A new base for each case, so that the final check sees rigs of this case alone.
        RigBase base;
        ASSERT_FALSE(base.path.empty());
        const std::string layout = write_layout(base, c.layout);
        g_auto(GStrv) env = environment_with_base(base);
        const char *argv[] = {NETNS_RIG_SCRIPT, "up", layout.c_str(), nullptr};
        g_autofree char *out = nullptr;
        g_autofree char *err = nullptr;
        int status = 0;
        ASSERT_TRUE(g_spawn_sync(nullptr, const_cast<char **>(argv), env, G_SPAWN_DEFAULT, nullptr, nullptr, &out, &err,
                                 &status, nullptr));
        EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_STREQ(out, "") << "nothing to source after a failure";
        EXPECT_NE(std::string(err).find(c.message), std::string::npos) << err;
        const std::string err_text = err;
        const size_t torn = err_text.find("tore down ");
        // Tests both directions. An error in the layout must be found before anything is built, so
        // nothing is torn down; the other failures show up when daemons run, and then the teardown
        // must be reported.
        EXPECT_EQ(torn != std::string::npos, c.builds_first) << err;
        if (torn != std::string::npos) {
            // "tore down " has 10 characters and the path runs to the end of the line. For "tore
            // down /tmp/x" with the newline at 16 and `torn` at 0, this takes 16 - 0 - 10 = 6
            // characters from position 10: "/tmp/x".
            const std::string dir = err_text.substr(torn + 10, err_text.find('\n', torn) - torn - 10);
            const Traces left = traces_of(dir, id_of(dir));
            EXPECT_TRUE(left.empty()) << left;
        }
        EXPECT_TRUE(base.rig_dirs().empty());
    }
}

TEST(NetnsRigLifecycle, InterruptedUpTearsDownWhatItMade)
{
    RIG_SKIP_OR_FAIL_IF_UNAVAILABLE();
    RigBase base;
    ASSERT_FALSE(base.path.empty());
    const std::string layout = write_layout(base, SMALL_LAYOUT);
    g_auto(GStrv) env = environment_with_base(base);
    const char *argv[] = {NETNS_RIG_SCRIPT, "up", layout.c_str(), nullptr};
    GPid pid = 0;
    ASSERT_TRUE(g_spawn_async(nullptr, const_cast<char **>(argv), env, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr,
                              &pid, nullptr));

    // Interrupt it once the peers' responders are being started: namespaces, mounts and the bus exist by then.
    const std::string dir = wait_for_responders_starting(base);
    // Sent even if the wait above timed out, so that an `up` that hangs is ended too. The empty
    // `dir` is reported further down.
    kill(pid, SIGTERM);
    int status = 0;
    const bool exited = wait_for_exit(pid, EXIT_LIMIT_MS, &status);
    // An `up` that ignores SIGTERM is killed, or it would go on running after the test.
    if (!exited) {
        kill(pid, SIGKILL);
        wait_for_exit(pid, EXIT_LIMIT_MS, &status);
    }
    for (const std::string &d : base.rig_dirs()) // whatever the outcome, no rig outlives the test
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
            NetnsRig::run_command({NETNS_RIG_SCRIPT, "down", d}, nullptr, nullptr);
    // The assertions come after the cleanup because a failing ASSERT leaves the function at once.
    ASSERT_TRUE(exited);
    ASSERT_FALSE(dir.empty()) << "up never got as far as starting the responders";
    EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const Traces left = traces_of(dir, id_of(dir));
    EXPECT_TRUE(left.empty()) << left;
    EXPECT_TRUE(base.rig_dirs().empty());
}

TEST(NetnsRigLifecycle, RigsOfProcessesThatDiedAreReapedByTheNextGc)
{
    RIG_SKIP_OR_FAIL_IF_UNAVAILABLE();
    enum class Death { OwnerAfterUp, UpKilledHalfway };
    const struct {
        const char *what;
        Death death;
    } cases[] = {{"the owner died after up", Death::OwnerAfterUp}, {"up was killed halfway", Death::UpKilledHalfway}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        RigBase base;
        ASSERT_FALSE(base.path.empty());
        const std::string layout = write_layout(base, SMALL_LAYOUT);
        std::string dir, output, why;
        if (c.death == Death::OwnerAfterUp) {
            // A process that does nothing stands for the owner, so the test can end it whenever it
            // likes without ending itself.
            const char *owner_argv[] = {"sleep", "600", nullptr};
            GPid owner = 0;
            ASSERT_TRUE(g_spawn_async(nullptr, const_cast<char **>(owner_argv), nullptr,
                                      GSpawnFlags(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_SEARCH_PATH), nullptr, nullptr,
                                      &owner, nullptr));
            const bool up =
                run_script_in(base, {"up", layout}, &output, &why, "NETNS_RIG_OWNER_PID", std::to_string(owner));
            // "RIG_DIR=" has 8 characters and is expected on the first line. For "RIG_DIR=/tmp/x"
            // with the newline at 14 this takes 14 - 8 = 6 characters: "/tmp/x". After a failed
            // `up` the empty path makes the directory check below fail.
            const std::string rig_dir = up ? output.substr(8, output.find('\n') - 8) : ""; // "RIG_DIR=..."
            // The first gc runs while the owner is alive and must not touch the rig. Only then
            // does its removal by the second gc show that the owner's death is the reason.
            EXPECT_TRUE(run_script_in(base, {"gc"}, nullptr, &why)) << why;
            EXPECT_TRUE(g_file_test(rig_dir.c_str(), G_FILE_TEST_IS_DIR)) << "kept while its owner lives";
            kill(owner, SIGKILL);
            int status = 0;
            // The dead owner has to be reaped too: until then it is a zombie whose pid still
            // exists, and gc could take it for alive.
            wait_for_exit(owner, EXIT_LIMIT_MS, &status);
            // Asserted only now, so that a failed `up` does not leave the sleeping owner behind.
            ASSERT_TRUE(up) << why;
            dir = rig_dir;
        } else {
            g_auto(GStrv) env = environment_with_base(base);
            const char *argv[] = {NETNS_RIG_SCRIPT, "up", layout.c_str(), nullptr};
            GPid pid = 0;
            ASSERT_TRUE(g_spawn_async(nullptr, const_cast<char **>(argv), env, G_SPAWN_DO_NOT_REAP_CHILD, nullptr,
                                      nullptr, &pid, nullptr));
            dir = wait_for_responders_starting(base);
            kill(pid, SIGKILL); // no trap runs
            int status = 0;
            ASSERT_TRUE(wait_for_exit(pid, EXIT_LIMIT_MS, &status));
            ASSERT_FALSE(dir.empty()) << "up never got as far as starting the responders";
            // The kill can come too late. `up` then finished normally and the case it should show
            // did not happen, so the rig is taken down and the test is skipped instead of failed.
            if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
                run_script_in(base, {"down", dir}, nullptr, nullptr);
                GTEST_SKIP() << "up finished before it could be killed";
            }
            // Makes sure that gc has something to do. If the killed `up` had left nothing, the
            // checks after gc would pass without testing it.
            EXPECT_FALSE(traces_of(dir, id_of(dir)).empty()) << "a killed up leaves its rig";
        }
        EXPECT_TRUE(run_script_in(base, {"gc"}, nullptr, &why)) << why;
        const Traces left = traces_of(dir, id_of(dir));
        EXPECT_TRUE(left.empty()) << left;
        EXPECT_TRUE(base.rig_dirs().empty());
    }
}

TEST(NetnsRigExamples, EveryExampleComesUpWithAllItsInstances)
{
    RIG_SKIP_OR_FAIL_IF_UNAVAILABLE();
    // A thousand instances of one type keep a responder busy for seconds per query on a machine of two CPUs,
    // where the last of them may take much longer to be browsed than on a larger one.
    constexpr guint LARGE_BROWSE_LIMIT_MS = 60000;
    // `instances` counts the services of the one `type` in the example, on each transport, and has
    // to be kept in step with the files.
    const struct {
        const char *file, *type;
        size_t instances;
        guint limit_ms;
    } cases[] = {
        {"one-peer.rig", "_ipp._tcp", 1, BROWSE_LIMIT_MS},
        {"office.rig", "_hue._tcp", 2, BROWSE_LIMIT_MS},
        {"many-instances.rig", "_http._tcp", 200, BROWSE_LIMIT_MS},
        {"one-peer-many-hosts.rig", "_http._tcp", 200, BROWSE_LIMIT_MS},
        {"many-hosts.rig", "_ipp._tcp", 1000, LARGE_BROWSE_LIMIT_MS},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        g_autofree char *layout = nullptr;
        const std::string path = std::string(RIG_EXAMPLES_DIR) + "/" + c.file;
        ASSERT_TRUE(g_file_get_contents(path.c_str(), &layout, nullptr, nullptr));
        std::string why;
        auto rig = NetnsRig::up(layout, &why);
        ASSERT_NE(rig, nullptr) << why;
        // Instance names seen on both transports, from browse lines ("+;eth0;IPv4;NAME;TYPE;local").
        std::set<std::string> v4, v6;
        // Unlike browse_until, the sets grow from round to round, so instances that are listed
        // late or missing from a single round still add up. The names stay escaped, which is
        // enough for counting different ones.
        poll_until(
            [&] {
                std::string output;
                NetnsRig::run_command(with_prefix(rig->exec_prefix(), {"avahi-browse", "-t", "-p", "-k", c.type}),
                                      &output, nullptr);
                std::istringstream lines(output);
                for (std::string line; std::getline(lines, line);) {
                    // Both prefixes are 12 characters long, so the name starts at 12 and runs to
                    // the next ';'. In "+;eth0;IPv4;One;_http._tcp;local" that ';' is at 15, and
                    // 15 - 12 = 3 characters give "One".
                    if (line.starts_with("+;eth0;IPv4;"))
                        v4.insert(line.substr(12, line.find(';', 12) - 12));
                    else if (line.starts_with("+;eth0;IPv6;"))
                        v6.insert(line.substr(12, line.find(';', 12) - 12));
                }
                return v4.size() >= c.instances && v6.size() >= c.instances;
            },
            c.limit_ms, 0);
        // The wait ends at "at least"; the exact comparison here also finds instances that should
        // not exist.
        EXPECT_EQ(v4.size(), c.instances);
        EXPECT_EQ(v6.size(), c.instances);
    }
}
// ---------------------------------------------------------------------------------------------------------------
// The scripted responder (mdns-script-peer) on peers without avahi-daemon.

constexpr guint ANNOUNCE_LIMIT_MS = 10000;
// The size limit for an mDNS packet. One TXT record of 8192 bytes fits, two with 16384 do not,
// which is what forces each of the large records in the test below into a packet of its own.
constexpr size_t MDNS_PACKET_MAX_BYTES = 9000;

// The packet sizes the peer's log gives for every packet it sent ("send ... bytes=N").
std::vector<size_t> sent_packet_sizes(const ScriptPeer &peer)
{
    std::vector<size_t> sizes;
    for (const ScriptPeerLine &line : peer.log_lines()) {
        // Searched from the end, since the size is the part looked for and text before it may be
        // similar. " bytes=" has 7 characters, so the number starts 7 further on.
        const size_t at = line.text.rfind(" bytes=");
        if (line.text.starts_with("send ") && at != std::string::npos)
            sizes.push_back(std::stoul(line.text.substr(at + 7)));
    }
    return sizes;
}

bool has_line_starting(const ScriptPeer &peer, std::string_view prefix)
{
    // Goes through the log as it is now, so it can be polled until a line appears.
    for (const ScriptPeerLine &line : peer.log_lines())
        if (line.text.starts_with(prefix))
            return true;
    return false;
}

// What avahi-daemon in the device resolves is what the script holds: names, ports, TXT items, addresses over both
// transports; TXT records near a packet's size each go in a packet of their own; a one-shot query in other letter
// case is answered by unicast with the items in script order, leaving out what its known answers hold; a malformed
// packet is dropped and the peer goes on.
TEST(ScriptPeerOnRig, AnswersWhatItsScriptHoldsAndDropsMalformedPackets)
{
    RIG_SKIP_OR_FAIL_IF_UNAVAILABLE();
    std::string why;
    auto rig = NetnsRig::up("device sp-dev\npeer sp\nipv6 fd52:7267::41\nno-avahi\n", &why);
    ASSERT_NE(rig, nullptr) << why;
    // Checks that `no-avahi` took effect. With an avahi-daemon on this peer, answers could come
    // from it instead of from the script.
    EXPECT_FALSE(g_file_test((rig->dir() + "/peers/sp/avahi.pid").c_str(), G_FILE_TEST_EXISTS));
    const RigPeer *sp = rig->peer("sp");
    ASSERT_NE(sp, nullptr);
    ScriptPeer peer;
    ASSERT_TRUE(peer.start(*rig, "sp",
                           R"({"host": "sp-host", "ipv4": [")" + sp->ipv4 + R"("], "ipv6": [")" + sp->ipv6 +
                               R"("], "ipv6_transport": true, "instances": [
        {"name": "Büro.Drucker", "type": "_ipp._tcp", "port": 631, "txt": ["txtvers=1", "note=Room 2", "paper"]},
        {"count": 3, "name": "Big %d", "type": "_http._tcp", "port": 8080, "txt_size": 8192}]})",
                           &why))
        << why;
    // Browsing starts after the first announcement, so that a failure below is about what was sent
    // and not about a peer that had not started to speak.
    ASSERT_TRUE(peer.wait_for_log_line("done announce 1", ANNOUNCE_LIMIT_MS)) << peer.log_text();

    // The printer and three "Big" instances on two transports make 4 * 2 = 8 entries. The count
    // just ends the wait; which entries they are is checked below.
    const auto found = browse_until(*rig, [](const std::vector<Resolved> &f) { return f.size() >= 8; });
    for (const char *protocol : {"IPv4", "IPv6"}) {
        SCOPED_TRACE(protocol);
        const Resolved *printer = find_resolved(found, "Büro.Drucker", "_ipp._tcp", protocol);
        ASSERT_NE(printer, nullptr);
        EXPECT_EQ(printer->host, "sp-host.local");
        EXPECT_EQ(printer->port, 631u);
        EXPECT_EQ(printer->txt, (std::vector<std::string>{"paper", "note=Room 2", "txtvers=1"})); // reversed
        for (const char *name : {"Big 1", "Big 2", "Big 3"}) {
            const Resolved *big = find_resolved(found, name, "_http._tcp", protocol);
            ASSERT_NE(big, nullptr) << name;
            EXPECT_EQ(big->port, 8080u);
            // Counts as the wire does: each item costs its own bytes and one for its length, so
            // "paper" takes 6. The script's txt_size of 8192 means this sum.
            size_t bytes = 0;
            for (const std::string &item : big->txt)
                bytes += 1 + item.size();
            EXPECT_EQ(bytes, 8192u) << name;
        }
    }
    EXPECT_EQ(resolve_host(*rig, "-4", "sp-host.local"), "sp-host.local\t" + sp->ipv4);
    EXPECT_EQ(resolve_host(*rig, "-6", "sp-host.local"), "sp-host.local\t" + sp->ipv6);
    const std::vector<size_t> sizes = sent_packet_sizes(peer);
    // Three TXT records of 8192 bytes cannot share packets of at most 9000, so fewer than three
    // packets would mean that something was not sent.
    EXPECT_GE(sizes.size(), 3u);
    for (size_t size : sizes)
        EXPECT_LE(size, MDNS_PACKET_MAX_BYTES);

    // A question whose name points at itself, then a one-shot query in capitals.
    const std::string garbage = "import socket; socket.socket(socket.AF_INET, socket.SOCK_DGRAM).sendto("
                                "bytes.fromhex('000000000001000000000000c00c00010001'), ('" +
                                sp->ipv4 + "', 5353))";
    ASSERT_TRUE(
        NetnsRig::run_command(with_prefix(rig->exec_prefix(), {"/usr/bin/python3", "-c", garbage}), nullptr, &why))
        << why;
    // The drop has to be in the log before the next query goes out. Only then does an answer to
    // that query show that the peer survived the malformed packet.
    ASSERT_TRUE(poll_until([&] { return has_line_starting(peer, "drop "); }, ANNOUNCE_LIMIT_MS)) << peer.log_text();
    std::string output;
    // Names in DNS ignore case for ASCII letters alone, so the "ü" stays as it is in the otherwise
    // capital name.
    ASSERT_TRUE(NetnsRig::run_command(
        with_prefix(rig->exec_prefix(), {RIG_TXT_QUERY, sp->ipv4, "BüRO.DRUCKER", "_IPP._TCP"}), &output, &why))
        << why << peer.log_text();
    EXPECT_EQ(output, "txtvers=1\nnote=Room 2\npaper\n");
    EXPECT_TRUE(has_line_starting(peer, "send " + rig->device_ipv4() + " legacy-answer")) << peer.log_text();

    // Known answers with at least half the record's TTL keep it out of the answer; older ones do not.
    constexpr const char *ASK_WITH_KNOWN_ANSWER = R"(import socket, struct, sys
def name(text): return b"".join(bytes([len(l)]) + l for l in (p.encode() for p in text.split("."))) + b"\0"
ttl = int(sys.argv[2])
query = struct.pack("!6H", 0x1234, 0, 1, int(ttl >= 0), 0, 0) + name("_http._tcp.local") + struct.pack("!HH", 12, 1)
if ttl >= 0:
    rdata = name("Big 1._http._tcp.local")
    query += b"\xc0\x0c" + struct.pack("!HHIH", 12, 1, ttl, len(rdata)) + rdata
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(5)
s.sendto(query, (sys.argv[1], 5353))
print(struct.unpack("!H", s.recv(9000)[6:8])[0])
)";
    // The records have a TTL of 4500, so half of it is 2250. "Big 1" named with 4500 or exactly
    // 2250 is left out and 2 of the 3 answers remain; at 2249 it is too old and all 3 come. With
    // -1 the query carries no known answer. The script prints the answer count from the header of
    // the reply.
    const struct {
        int known_ttl; // -1: no known answer
        const char *answers;
    } known_cases[] = {{-1, "3\n"}, {4500, "2\n"}, {2250, "2\n"}, {2249, "3\n"}};
    for (const auto &c : known_cases) {
        SCOPED_TRACE(c.known_ttl);
        ASSERT_TRUE(
            NetnsRig::run_command(with_prefix(rig->exec_prefix(), {"/usr/bin/python3", "-c", ASK_WITH_KNOWN_ANSWER,
                                                                   sp->ipv4, std::to_string(c.known_ttl)}),
                                  &output, &why))
            << why << peer.log_text();
        EXPECT_EQ(output, c.answers);
    }
}

// SIGTERM ends the peer with goodbyes for what it announced, so that the device forgets it at once; with
// --no-goodbye its records stay in the device's cache.
TEST(ScriptPeerOnRig, StopsOnSigtermWithOrWithoutGoodbyes)
{
    RIG_SKIP_OR_FAIL_IF_UNAVAILABLE();
    std::string why;
    auto rig = NetnsRig::up("device sp-dev\npeer polite\nno-avahi\npeer mute\nno-avahi\n", &why);
    ASSERT_NE(rig, nullptr) << why;
    struct StopCase {
        const char *peer;
        std::vector<std::string> args;
        bool goodbye;
    };
    // Each case uses its own peer, so records of the first that are still cached cannot affect the
    // second.
    const StopCase cases[] = {{"polite", {}, true}, {"mute", {"--no-goodbye"}, false}};
    for (const StopCase &c : cases) {
        SCOPED_TRACE(c.peer);
        ScriptPeer peer;
        const std::string script = std::string(R"({"host": ")") + c.peer + R"(", "instances": [{"name": ")" + c.peer +
                                   R"( box", "type": "_stop._tcp", "port": 9}]})";
        ASSERT_TRUE(peer.start(*rig, c.peer, script, &why, c.args)) << why;
        ASSERT_TRUE(peer.wait_for_log_line("done announce 1", ANNOUNCE_LIMIT_MS)) << peer.log_text();
        const std::string name = std::string(c.peer) + " box";
        // Returns a pointer into the list it is given, which may be a temporary, so the result is
        // only compared with nullptr and not followed.
        auto listed = [&](const std::vector<Resolved> &f) { return find_resolved(f, name, "_stop._tcp", "IPv4"); };
        ASSERT_NE(listed(browse_until(*rig, [&](const auto &f) { return listed(f) != nullptr; })), nullptr);
        ASSERT_TRUE(peer.stop(ANNOUNCE_LIMIT_MS)) << peer.log_text();
        // Looked for after the peer has stopped, when its log is complete; a missing line then
        // means that no goodbye was sent.
        EXPECT_EQ(has_line_starting(peer, "done exit-goodbye"), c.goodbye) << peer.log_text();
        // avahi-daemon drops a record a second after its goodbye.
        const auto after = browse_until(
            *rig, [&](const auto &f) { return (listed(f) == nullptr) == c.goodbye; }, 5000);
        // With a goodbye the browse above repeats until the service is gone. Without one its
        // condition holds as soon as the service is listed, usually in the first round, so this
        // case shows that the record is still cached after the peer's exit and does not wait for
        // it to expire.
        EXPECT_EQ(listed(after) == nullptr, c.goodbye);
    }
}

// ---------------------------------------------------------------------------------------------------------------
// What the scripted responder sends to make a querier's hard cases, as a raw socket inside the device hears it and
// the codec's strict reader reads it.

namespace mdns = dnssd_mdns;

struct HeardCase {
    // The predicate gets the whole list and an index, not a single packet, because one case has to
    // look at the packet that follows.
    const char *what;
    // Whether packet `i` of `heard` is the one the case is about.
    std::function<bool(const std::vector<HeardPacket> &heard, size_t i)> is;
};

mdns::Name wire_name(std::string_view dotted)
{
    std::vector<std::string_view> labels;
    // For "sf.local" the first label ends at 2; the second starts at 3 and finds no dot, so min()
    // turns npos into the length, 8. `at` then becomes 9 and the loop ends. There is no escaping:
    // a dot always separates labels, so names with a dot inside a label cannot be written this
    // way.
    for (size_t at = 0; at <= dotted.size();) {
        const size_t dot = std::min(dotted.find('.', at), dotted.size());
        labels.push_back(dotted.substr(at, dot - at));
        at = dot + 1;
    }
    mdns::Name name;
    EXPECT_TRUE(mdns::name_from_labels(labels, &name)) << dotted;
    return name;
}

// The error code the strict reader refuses `packet` with; nullopt when it reads it (into `message`).
std::optional<mdns::MessageError> read_strictly(const HeardPacket &packet, mdns::Message *message)
{
    // The result reads the opposite way to a bool: no value means success. `!read_strictly(...)`
    // in the cases below therefore says that the packet was read, and `message` may be used only
    // then.
    g_autoptr(GError) error = nullptr;
    if (mdns::message_parse(packet.bytes, message, &error))
        return std::nullopt;
    return mdns::MessageError(error->code);
}

const mdns::Record *only_record(const std::vector<mdns::Record> &section, mdns::RecordType type)
{
    // Asks for exactly one record, so a packet that carries the wanted record among others does
    // not match. This is how answers to a question are told from announcements with more in them.
    return section.size() == 1 && section.front().type == type ? &section.front() : nullptr;
}

const mdns::Record *find_record(const std::vector<mdns::Record> &section, mdns::RecordType type, std::string_view owner)
{
    // Finds the first record of this type and owner, with names compared as DNS does. The pointer
    // leads into `section`, so the message must stay alive while it is used.
    for (const mdns::Record &r : section)
        if (r.type == type && mdns::name_equal(r.name, wire_name(owner)))
            return &r;
    return nullptr;
}

std::string ipv4_bytes(const char *text)
{
    std::string out(4, '\0');
    inet_pton(AF_INET, text, out.data());
    return out;
}

bool is_address(const mdns::Record *r, const std::string &ipv4)
{
    // Accepts null so that the result of only_record or find_record can be passed straight in.
    return r != nullptr && std::string(reinterpret_cast<const char *>(r->address.data()), 4) == ipv4;
}

bool lists_types(const mdns::Record *nsec, std::initializer_list<mdns::RecordType> types)
{
    // The set has to match exactly: a type too many is as wrong as a missing one, since NSEC
    // denies everything it does not list. In mDNS the next name of such a record is its own name,
    // which is checked as well.
    std::bitset<256> expected;
    for (mdns::RecordType t : types)
        expected.set(size_t(t));
    return nsec != nullptr && nsec->types == expected && mdns::name_equal(nsec->next_name, nsec->name);
}

mdns::Record ptr_record(std::string_view type, std::string_view instance, uint32_t ttl)
{
    // A known answer as a querier would send it: `ttl` is the time left in the querier's cache,
    // and the responder compares it with half the full TTL.
    mdns::Record r;
    r.name = wire_name(type);
    r.type = mdns::RecordType::ptr;
    r.target = wire_name(instance);
    r.ttl = ttl;
    return r;
}

std::string built(const mdns::Message &message)
{
    std::string packet;
    // EXPECT and not ASSERT, as ASSERT cannot be used in a function that returns a value. A failed
    // build is reported here.
    EXPECT_TRUE(mdns::message_build(message, mdns::MESSAGE_MAX_BYTES, &packet));
    return packet;
}

// A peer's script makes each hard case once: a host that moves to another address and a service to another port
// (the new data with the cache-flush bit, no goodbye for the old), a goodbye at a set moment, a response from a port
// other than 5353 and one from an address off the link with IP TTL 7, a malformed packet of every kind (each refused
// by the strict reader for its own reason, each carrying a bait instance), a query carrying answers, NSEC for a host
// with only an IPv4 address, the known answers of a query that span four packets, and a malformed packet before
// every answer. The unicast mode asks the device's avahi-daemon from the peer.
TEST(ScriptPeerOnRig, ScriptedFaultsReachTheWireAsScripted)
{
    RIG_SKIP_OR_FAIL_IF_UNAVAILABLE();
    std::string why;
    auto rig = NetnsRig::up("device sf-dev\npeer sf\nno-avahi\n", &why);
    ASSERT_NE(rig, nullptr) << why;
    const RigPeer *sf = rig->peer("sf");
    ASSERT_NE(sf, nullptr);
    // Opened before the peer starts, so that it hears the peer's packets from the very first one.
    MdnsRecorder recorder;
    ASSERT_TRUE(recorder.open(rig->device_netns(), rig->device_ifindex(), &why)) << why;

    // Each kind is sent once at its moment; opcode goes before every answer instead.
    const struct {
        // Goes into the script and is looked for again in the packet, where the bait instance is
        // called "Bait " plus this kind.
        const char *kind;
        std::optional<mdns::MessageError> refused; // nullopt: read, being a query
    } malformed_cases[] = {
        {"truncated-record", mdns::MessageError::truncated},
        {"count-overflow", mdns::MessageError::truncated},
        {"compression-loop", mdns::MessageError::bad_pointer},
        {"forward-pointer", mdns::MessageError::bad_pointer},
        {"long-label", mdns::MessageError::bad_name},
        {"long-name", mdns::MessageError::bad_name},
        {"rcode", mdns::MessageError::bad_rcode},
        {"oversize", mdns::MessageError::too_long},
        {"query-with-answers", std::nullopt},
    };
    // The order matters. The address moves and the port changes to 632 first, so the later
    // announcements and the goodbye all carry the new data, and the predicates below look for 632
    // and the new address.
    std::string events = R"({"at": 1.0, "do": "change", "ipv4": ["198.18.0.77"]},
        {"at": 1.1, "do": "change", "instance": "P1", "port": 632},
        {"at": 1.2, "do": "announce", "instances": ["P1"], "send_port": 5354},
        {"at": 1.3, "do": "announce", "instances": [], "host": true, "send_from": "203.0.113.9", "send_ttl": 7},)";
    // The nine kinds go out from 1.4 in steps of 0.05, the last at 1.4 + 8 * 0.05 = 1.8, and so
    // before the goodbye at 2.0. Each entry ends in a comma; the goodbye after the loop ends the
    // list without one.
    for (size_t i = 0; i < std::size(malformed_cases); i++)
        events += R"({"at": )" + std::to_string(1.4 + 0.05 * double(i)) + R"(, "do": "malformed", "kind": ")" +
                  malformed_cases[i].kind + R"("},)";
    events += R"({"at": 2.0, "do": "goodbye", "instances": ["P1"]})";
    ScriptPeer peer;
    ASSERT_TRUE(peer.start(*rig, "sf",
                           R"({"host": "sf", "ipv4": [")" + sf->ipv4 + R"("], "ipv6": [], "announce_repeats": 1,
        "instances": [{"name": "P1", "type": "_ipp._tcp", "port": 631},
                      {"count": 5, "name": "K %d", "type": "_kn._tcp", "port": 9}],
        "malformed_with_answers": ["opcode"], "events": [)" +
                               events + "]}",
                           &why))
        << why;
    // Events are numbered from 1: four before the malformed ones, nine of those, and the goodbye
    // make 14, which is 5 + 9. Waiting for it means that the scripted events are over before the
    // questions are asked.
    const std::string last_event = "done event-goodbye " + std::to_string(5 + std::size(malformed_cases));
    ASSERT_TRUE(peer.wait_for_log_line(last_event, ANNOUNCE_LIMIT_MS)) << peer.log_text();

    // Questions from port 5353 of the device, answered to the group: the host's AAAA and A, then a PTR question
    // whose known answers come in four packets.
    mdns::Message ask;
    // The host has no IPv6 address, so the AAAA question is the one that can be answered by NSEC
    // alone. The A question goes out separately, so that each gets a response of its own to look
    // for.
    ask.questions = {{wire_name("sf.local"), uint16_t(mdns::RecordType::aaaa)}};
    ASSERT_TRUE(recorder.send(built(ask), &why)) << why;
    ask.questions = {{wire_name("sf.local"), uint16_t(mdns::RecordType::a)}};
    ASSERT_TRUE(recorder.send(built(ask), &why)) << why;
    // Sent at 0, 200, 400 and 620 ms: each packet but the last has TC set and comes within the wait the one before
    // it started (at least 400 ms), the last after the longest wait the first packet alone gives (500 ms).
    constexpr guint SENT_AT_MS[] = {0, 200, 400, 620};
    std::vector<mdns::Message> series(std::size(SENT_AT_MS));
    // The question stands in the first packet alone; the others bring just more known answers, and
    // the peer has to join them to it by their sender.
    series[0].questions = {{wire_name("_kn._tcp.local"), uint16_t(mdns::RecordType::ptr)}};
    for (size_t k = 0; k < series.size(); k++) {
        // The truncated flag tells the responder that more known answers follow. The last packet
        // has it cleared, which ends the series.
        series[k].flags = k + 1 < series.size() ? mdns::FLAG_TRUNCATED : 0;
        series[k].answers = {ptr_record("_kn._tcp.local", "K " + std::to_string(k + 1) + "._kn._tcp.local", 4500)};
    }
    // Half the TTL and a second less: too old to keep K 5 out of the answer.
    series.back().answers.push_back(ptr_record("_kn._tcp.local", "K 5._kn._tcp.local", 2249));
    // The moments are all counted from one start, so time spent building and sending does not add
    // up from packet to packet. A packet that is already late is sent at once.
    const gint64 series_start = g_get_monotonic_time();
    for (size_t k = 0; k < series.size(); k++) {
        const gint64 due = series_start + gint64(SENT_AT_MS[k]) * 1000;
        if (due > g_get_monotonic_time())
            g_usleep(gulong(due - g_get_monotonic_time())); // a slow querier, the case itself
        ASSERT_TRUE(recorder.send(built(series[k]), &why)) << why;
    }

    const std::string moved = ipv4_bytes("198.18.0.77");
    // The recorder hears the device's own packets as well, so the source has to be part of each
    // case.
    auto from_peer = [&](const HeardPacket &p) { return p.source == sf->ipv4 && p.source_port == 5353; };
    // A well-formed response from the peer's port 5353 with TTL 255, read into `m`.
    auto response = [&](const HeardPacket &p, mdns::Message *m) {
        // read_strictly stands before the flag test because `m` is filled only by a successful
        // read.
        return from_peer(p) && p.ip_ttl == 255 && !read_strictly(p, m) && (m->flags & mdns::FLAG_RESPONSE);
    };
    // With `ttl` 0 this describes a goodbye, with 120 live data. Both have the cache-flush bit.
    auto srv_of_p1 = [](const mdns::Message &m, uint16_t port, uint32_t ttl) {
        const mdns::Record *srv = find_record(m.answers, mdns::RecordType::srv, "P1._ipp._tcp.local");
        return srv != nullptr && srv->port == port && srv->ttl == ttl && srv->cache_flush;
    };
    std::vector<HeardCase> cases = {
        {"a new address with the cache-flush bit",
         [&](const auto &h, size_t i) {
             mdns::Message m;
             const mdns::Record *a = response(h[i], &m) ? only_record(m.answers, mdns::RecordType::a) : nullptr;
             return is_address(a, moved) && a->cache_flush && a->ttl == 120;
         }},
        {"a new port with the cache-flush bit",
         [&](const auto &h, size_t i) {
             mdns::Message m;
             // The single answer tells the port change from an announcement, which would bring the
             // instance's other records too.
             return response(h[i], &m) && m.answers.size() == 1 && srv_of_p1(m, 632, 120);
         }},
        {"a goodbye at its moment",
         [&](const auto &h, size_t i) {
             mdns::Message m;
             return response(h[i], &m) && srv_of_p1(m, 632, 0);
         }},
        {"a response from port 5354",
         [&](const auto &h, size_t i) {
             mdns::Message m;
             // response() cannot be used here, as it insists on port 5353. The same goes for the
             // next case with its foreign address and TTL of 7.
             return h[i].source == sf->ipv4 && h[i].source_port == 5354 && !read_strictly(h[i], &m) &&
                    srv_of_p1(m, 632, 120);
         }},
        {"a response from off the link with IP TTL 7",
         [&](const auto &h, size_t i) {
             mdns::Message m;
             return h[i].source == "203.0.113.9" && h[i].source_port == 5353 && h[i].ip_ttl == 7 &&
                    !read_strictly(h[i], &m) && is_address(only_record(m.answers, mdns::RecordType::a), moved);
         }},
        {"NSEC answers the AAAA question: only A and NSEC exist",
         [&](const auto &h, size_t i) {
             mdns::Message m;
             // The reply to the AAAA question has NSEC as its answer and the address beside it;
             // the reply to the A question in the next case has them the other way round. That is
             // how the two are kept apart.
             return response(h[i], &m) &&
                    lists_types(only_record(m.answers, mdns::RecordType::nsec),
                                {mdns::RecordType::a, mdns::RecordType::nsec}) &&
                    is_address(find_record(m.additionals, mdns::RecordType::a, "sf.local"), moved);
         }},
        {"NSEC beside the answer to the A question",
         [&](const auto &h, size_t i) {
             mdns::Message m;
             return response(h[i], &m) && is_address(only_record(m.answers, mdns::RecordType::a), moved) &&
                    lists_types(find_record(m.additionals, mdns::RecordType::nsec, "sf.local"),
                                {mdns::RecordType::a, mdns::RecordType::nsec});
         }},
        {"known answers over four packets leave only K 5",
         [&](const auto &h, size_t i) {
             mdns::Message m;
             const mdns::Record *ptr = response(h[i], &m) ? only_record(m.answers, mdns::RecordType::ptr) : nullptr;
             // K 1 to K 4 were named as known with a full TTL and K 5 with 2249 of 4500. If the
             // peer had answered before the last packet came, or had forgotten an earlier one,
             // other instances would be in the answer and this would not match.
             return ptr != nullptr && mdns::name_equal(ptr->target, wire_name("K 5._kn._tcp.local"));
         }},
        {"a bad opcode right before an answer",
         [&](const auto &h, size_t i) {
             mdns::Message m, next;
             // The packet heard right after must be the answer. It may not have arrived yet, in
             // which case the index check makes this false and a later poll looks again.
             return from_peer(h[i]) && read_strictly(h[i], &m) == mdns::MessageError::bad_opcode && i + 1 < h.size() &&
                    response(h[i + 1], &next) && !next.questions.size() && next.answers.size() < 4;
         }},
    };
    for (const auto &c : malformed_cases)
        cases.push_back({c.kind, [&c, &from_peer](const auto &h, size_t i) {
                             // The lambda refers to the entry of malformed_cases and to from_peer,
                             // both of which live as long as `cases`.
                             mdns::Message m;
                             const auto refused = read_strictly(h[i], &m);
                             const bool is_query =
                                 !refused && !(m.flags & mdns::FLAG_RESPONSE) && m.answers.size() == 4;
                             // The bait is looked for in the raw bytes, since a packet that was
                             // refused gives no message to look into. Checking the reason as well
                             // as the bait makes sure that each kind is refused for its own fault
                             // and not for another one.
                             return from_peer(h[i]) && refused == c.refused && (refused || is_query) &&
                                    h[i].bytes.find("Bait " + std::string(c.kind)) != std::string::npos;
                         }});

    // A case once seen stays seen. For the others each poll goes through all packets again from
    // the start, because a packet that did not match earlier may do so when its successor has come
    // in.
    std::vector<bool> seen(cases.size());
    poll_until(
        [&] {
            const std::vector<HeardPacket> &heard = recorder.heard();
            for (size_t c = 0; c < cases.size(); c++)
                for (size_t i = 0; i < heard.size() && !seen[c]; i++)
                    seen[c] = cases[c].is(heard, i);
            return std::all_of(seen.begin(), seen.end(), [](bool s) { return s; });
        },
        ANNOUNCE_LIMIT_MS, 50);
    // Checked one by one after the wait, so that a failure names each case that was not heard.
    for (size_t c = 0; c < cases.size(); c++)
        EXPECT_TRUE(seen[c]) << cases[c].what << "\n" << peer.log_text();

    // The device's avahi-daemon answers a one-shot query from the peer by unicast, with the query's ID; the recorder,
    // on port 5353 too, would take it in its place.
    recorder.close();
    std::string output;
    ASSERT_TRUE(ScriptPeer::query_unicast(*rig, "sf", rig->device_ipv4(), "sf-dev.local", "A", &output, &why)) << why;
    EXPECT_TRUE(output.starts_with("from " + rig->device_ipv4() + " 5353 id=")) << output;
    // The newlines on both sides make this match a whole line. The TTL is 10 because mDNS limits
    // it to ten seconds in answers to one-shot queries, whose senders do not follow later changes.
    EXPECT_NE(output.find("\nanswer sf-dev.local A 10 " + rig->device_ipv4() + "\n"), std::string::npos) << output;
}

} // namespace
