// The command-line client against a scripted daemon on a private bus: its exit code and message for every kind of
// failure, its human output, and the shape of its JSON, read back with a JSON parser.
#include "child_process.h"
#include "discovery_names.h"
#include "private_bus.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <json-glib/json-glib.h>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace
{
// Runs the command-line client as a child process against a private bus on which a second child,
// the scripted daemon, plays the service, and compares exit code, standard output and standard
// error with expected texts. A test picks the service's answer with start_daemon or removes it
// with stop_daemon, then calls client, which blocks until the program ends, and may afterwards
// read with call_seen what the daemon received. Bus, watching connection and daemon belong to the
// fixture, so a new test starts with new ones, while one test may replace the daemon several
// times. The daemon must own its name before the client starts, or the client would meet an absent
// service.
constexpr guint CHILD_LIMIT_MS = 10000;

// Two hosts as the daemon sends them: the first with two services, so its address lists repeat, and the second
// with no address, no TXT and a name whose invalid byte the daemon has already replaced.
constexpr const char *TWO_HOSTS =
    "([({'friendlyName': <'Office Printer'>, 'host_name': <'printer1.local.'>, 'interface': <'eth0'>,"
    " 'ipv4addresses': <['198.18.0.2', '198.18.0.2']>, 'ipv6addresses': <['fd52::10', 'fd52::10', 'fe80::1']>,"
    " 'service_name': <'_ipp._tcp'>, 'service_port': <uint16 631>,"
    " 'service_txt': <'txtvers=1;rp=ipp/print;Color;note=a=b;txtvers=2'>,"
    " 'service_name': <'_http._tcp'>, 'service_port': <uint16 80>, 'service_txt': <'path=/'>},),"
    " ({'friendlyName': <'Caf\\ufffd'>, 'host_name': <'cafe.local.'>, 'interface': <'eth0'>,"
    " 'ipv4addresses': <['']>, 'ipv6addresses': <['']>,"
    " 'service_name': <'_ipp._tcp'>, 'service_port': <uint16 631>, 'service_txt': <''>},)],)";

constexpr const char *TWO_HOSTS_TEXT = "Office Printer\n"
                                       "  host       printer1.local.\n"
                                       "  interface  eth0\n"
                                       "  IPv4       198.18.0.2\n"
                                       "  IPv6       fd52::10, fe80::1\n"
                                       "  service    _ipp._tcp port 631  txt txtvers=1;rp=ipp/print;Color;note=a=b;"
                                       "txtvers=2\n"
                                       "  service    _http._tcp port 80  txt path=/\n"
                                       "\n"
                                       "Caf\xef\xbf\xbd\n"
                                       "  host       cafe.local.\n"
                                       "  interface  eth0\n"
                                       "  IPv4       -\n"
                                       "  IPv6       -\n"
                                       "  service    _ipp._tcp port 631\n";

// Outcome of one run. exit_code stays -1 when the program could not be started or was ended by a
// signal; a normal exit gives 0 to 255, so a crash cannot be mistaken for an expected code.
struct ClientRun {
    int exit_code = -1;
    std::string out, err;
};

class ClientOnPrivateBus : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(bus.start()) << bus.failure();
        g_autoptr(GError) error = nullptr;
        // A fatal failure in SetUp keeps the test body from running, so the tests may use bus and
        // watcher without checking them again.
        watcher.reset(bus.connect(&error));
        ASSERT_NE(watcher, nullptr) << error->message;
    }

    // Stops the scripted daemon, if one runs, and waits until its name is gone.
    void stop_daemon()
    {
        // The old daemon has to go before the wait, since the bus frees the name only when its
        // owner leaves. With no daemon the reset does nothing. A failed assertion returns from
        // this helper alone: the calling test goes on with the failure recorded.
        daemon.reset();
        ASSERT_TRUE(wait_for_name_owner(watcher.get(), DISCOVERY_BUS_NAME, false, CHILD_LIMIT_MS));
    }

    // Starts the scripted daemon with `script` (see scripted_daemon.cpp) in place of any other, and waits until it
    // owns the name.
    void start_daemon(const std::vector<std::string> &script)
    {
        // The scripted daemon asks for the name without queueing and exits when it is taken, so a
        // new one can start only after the old one has lost it.
        stop_daemon();
        // Address first, then the mode and what it needs: with "error", NAME and MESSAGE the
        // daemon sees an argc of 5, the count its main demands for that mode.
        std::vector<std::string> argv{SCRIPTED_DAEMON, bus.address()};
        argv.insert(argv.end(), script.begin(), script.end());
        daemon = std::make_unique<Child>();
        ASSERT_TRUE(daemon->spawn(argv));
        std::string line;
        // "ready" is printed after the bus has granted the name, so a client started from here on
        // finds its service. Reading the line also leaves the daemon's output at its first call
        // report, which is what call_seen expects to read next.
        ASSERT_TRUE(daemon->read_line(line, CHILD_LIMIT_MS));
        ASSERT_EQ(line, "ready");
    }

    // The call the scripted daemon got, as it printed it; "" when none came.
    std::string call_seen()
    {
        std::string line;
        // A limit of 0 is enough because the daemon flushes its report before it answers or exits:
        // once the client has ended with its answer, the line is already in the pipe. A line is
        // consumed by reading it, so a second call gives the next report or "".
        return daemon && daemon->read_line(line, 0) ? line : "";
    }

    // Runs the client to its end and collects both streams. The private bus's address goes in
    // front of the given arguments; a test that brings its own -a passes false for on_bus.
    ClientRun client(std::vector<std::string> arguments, bool on_bus = true) const
    {
        std::vector<std::string> argv{MDNS_DISCOVER_PATH};
        if (on_bus)
            argv.insert(argv.end(), {"-a", bus.address()});
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        // These pointers borrow the characters of the strings in argv, so argv must not change
        // from here until the child has been started. The null pointer added at the end closes the
        // list for GLib.
        std::vector<const char *> args;
        for (const std::string &arg : argv)
            args.push_back(arg.c_str());
        args.push_back(nullptr);
        g_autofree char *out = nullptr;
        g_autofree char *err = nullptr;
        int status = 0;
        g_autoptr(GError) error = nullptr;
        ClientRun run;
        // Success here means only that the child was started and its output read; a client that
        // fails still gives true and shows it in status. Without a search flag the program is
        // taken as a path and not looked up in PATH.
        if (!g_spawn_sync(nullptr, const_cast<char **>(args.data()), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, &out,
                          &err, &status, &error)) {
            ADD_FAILURE() << error->message;
            return run;
        }
        // status is a wait status and not the exit code itself: on Linux an exit with 3 arrives as
        // 3 << 8, and WEXITSTATUS brings back the 3.
        run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        run.out = out;
        run.err = err;
        return run;
    }

    PrivateBus bus;
    // The test's own connection, used to watch the owner of the daemon's name from outside both
    // children.
    BusConnection watcher;
    // Null while no service is to be present. Declared last, so it is destroyed first, while the
    // bus it is connected to still exists.
    std::unique_ptr<Child> daemon;
};

// Walks through the exit codes 1 to 5 with one command line, changing only what the service does:
// 1 for a failed discovery or an unreadable answer, 2 for refused arguments, 3 for an absent
// daemon, 4 for denied access, 5 for a busy one.
TEST_F(ClientOnPrivateBus, EachFailureHasItsExitCodeAndNamesItsCause)
{
    struct Case {
        const char *what;
        std::vector<std::string> script; // empty: no daemon owns the name
        int exit_code;
        std::string message; // the start of standard error
    };
    // Ends at the parenthesis so that a row can add the error name it expects. The row without a
    // daemon adds just the common prefix of the bus's own errors and leaves the exact name open.
    const std::string unreachable = "mdns-discover: the discovery daemon is not reachable (";
    // Two rows send the same ERROR_FAILED: "Device discovery operation failed" must give 1 and
    // "Invalid services string" 2, so the client has to look at the message as well as the name.
    // The malformed reply does have the type (a(a{sv})), passes as a D-Bus answer and fails only
    // when its entries are read: its host has entry 0 alone, hence "entry 1" in the message.
    const Case cases[] = {
        {"the discovery failed",
         {"error", ERROR_FAILED, "Device discovery operation failed"},
         1,
         std::string("mdns-discover: the discovery failed (") + ERROR_FAILED + ": Device discovery operation failed)"},
        {"an error the client does not know",
         {"error", "com.example.Error.Odd", "odd"},
         1,
         "mdns-discover: the discovery failed (com.example.Error.Odd: odd)"},
        {"arguments refused",
         {"error", ERROR_INVALID_ARGS, "Invalid timeout, valid range is: 1-15"},
         2,
         std::string("mdns-discover: the daemon refused the arguments (") + ERROR_INVALID_ARGS + ": "},
        {"a type refused",
         {"error", ERROR_FAILED, "Invalid services string"},
         2,
         std::string("mdns-discover: the daemon refused a service type (") + ERROR_FAILED + ": Invalid services"},
        {"an answer of another layout",
         {"reply", "([({'friendlyName': <'Office Printer'>},)],)"},
         1,
         "mdns-discover: the daemon's answer is malformed: host 0, entry 1: the host's entries end early\n"},
        {"no daemon", {}, 3, unreachable + "org.freedesktop.DBus.Error."},
        {"the daemon left without answering", {"vanish"}, 3, unreachable + ERROR_NO_REPLY + ": "},
        {"activation failed",
         {"error", ERROR_SPAWN_CHILD_EXITED, "exited with status 1"},
         3,
         unreachable + ERROR_SPAWN_CHILD_EXITED + ": "},
        {"activation through the service manager failed",
         {"error", "org.freedesktop.systemd1.UnitMasked", "Unit mdns-discoveryd.service is masked."},
         3,
         "mdns-discover: the discovery daemon could not be started (org.freedesktop.systemd1.UnitMasked: "},
        {"denied",
         {"error", ERROR_ACCESS_DENIED, "Sender :1.42 (uid 65534) is not allowed"},
         4,
         std::string("mdns-discover: not allowed to discover (root and members of the group mdns-discovery are) (") +
             ERROR_ACCESS_DENIED + ": Sender :1.42 (uid 65534) is not allowed)"},
        {"busy",
         {"error", ERROR_LIMITS_EXCEEDED, "mDNS-SD service discovery is already ongoing, try again"},
         5,
         std::string("mdns-discover: another discovery with other service types is running; try again (") +
             ERROR_LIMITS_EXCEEDED + ": "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.script.empty())
            stop_daemon();
        else
            start_daemon(c.script);
        const ClientRun run = client({"-t", "2", "_ipp._tcp", "_http._tcp"});
        EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
        // Comparing the start lets a row decide how much it fixes: some give the closing
        // parenthesis or newline, others stop before wording that comes from the bus or the
        // library.
        EXPECT_TRUE(run.err.starts_with(c.message)) << run.err;
        EXPECT_EQ(run.out, "");
        // The report proves that -t and both types reached the daemon unchanged and in order. The
        // daemon prints without type annotations, so the timeout reads 2 and not "uint32 2".
        // Without a daemon nobody could report.
        if (!c.script.empty()) {
            EXPECT_EQ(call_seen(), "Discover (['_ipp._tcp', '_http._tcp'], 2)");
        }
    }
}

// What the client refuses itself never reaches the bus.
TEST_F(ClientOnPrivateBus, UsageErrorsExitWithTwoBeforeAnyCall)
{
    // This daemon would answer any call with success, so an argument wrongly let through shows
    // twice: as exit code 0 in its row and as a report after the loop.
    start_daemon({"reply", "([],)"});
    struct Case {
        std::vector<std::string> arguments;
        const char *message;
    };
    // 0 and 16 are the nearest values outside 1 to 15. The row with two types shows that a good
    // first one does not hide a bad second one and that the message names the bad one. In the tab
    // row the expected text holds a backslash and a "t", two characters for the one tab sent.
    const Case cases[] = {
        {{}, "mdns-discover: name at least one service type"},
        {{"_ipp.tcp"}, "mdns-discover: \"_ipp.tcp\" is not a service type"},
        {{"_ipp._tcp", "ipp._tcp"}, "mdns-discover: \"ipp._tcp\" is not a service type"},
        {{"_a._tcp\tx"}, "mdns-discover: \"_a._tcp\\tx\" is not a service type"},          // shown escaped
        {{"_ipp._tcp.local"}, "mdns-discover: \"_ipp._tcp.local\" is not a service type"}, // the daemon's rule
        {{"-t", "0", "_ipp._tcp"}, "mdns-discover: the timeout is 1 to 15 seconds"},
        {{"-t", "16", "_ipp._tcp"}, "mdns-discover: the timeout is 1 to 15 seconds"},
        {{"-t", "soon", "_ipp._tcp"}, "mdns-discover: Cannot parse integer value"},
        {{"--json=long", "_ipp._tcp"}, "mdns-discover: --json takes pretty or short, not \"long\""},
        {{"--colour", "_ipp._tcp"}, "mdns-discover: Unknown option --colour"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        const ClientRun run = client(c.arguments);
        EXPECT_EQ(run.exit_code, 2);
        EXPECT_TRUE(g_str_has_prefix(run.err.c_str(), c.message)) << run.err;
    }
    // One check serves the whole table: the same daemon ran throughout, and a report from any row
    // would still be waiting to be read.
    EXPECT_EQ(call_seen(), "");
}

TEST_F(ClientOnPrivateBus, BusThatCannotBeReachedExitsWithThree)
{
    // The path lies in the private bus's own directory under a name where nothing listens. on_bus
    // is false so that this address is the only one on the command line.
    const ClientRun run = client({"-a", "unix:path=" + bus.dir() + "/nobody-listens", "_ipp._tcp"}, false);
    EXPECT_EQ(run.exit_code, 3);
    EXPECT_TRUE(g_str_has_prefix(run.err.c_str(), "mdns-discover: cannot reach the bus: ")) << run.err;
}

TEST_F(ClientOnPrivateBus, HumanOutputHasOneBlockPerHostAndTheSummaryOnStandardError)
{
    start_daemon({"reply", TWO_HOSTS});
    const ClientRun run = client({"_ipp._tcp", "_http._tcp"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, TWO_HOSTS_TEXT);
    // The time taken varies, so a pattern stands in for it; "2 hosts found in 0.1 s" would match.
    // The anchor at the start lets no warning come before the summary.
    EXPECT_TRUE(g_regex_match_simple("^2 hosts found in [0-9]+\\.[0-9] s\n$", run.err.c_str(), GRegexCompileFlags(0),
                                     GRegexMatchFlags(0)))
        << run.err;
    EXPECT_EQ(call_seen(), "Discover (['_ipp._tcp', '_http._tcp'], 3)"); // the default timeout

    start_daemon({"reply", "([],)"});
    // Finding nothing is a success: exit code 0, empty standard output, and the summary still
    // printed.
    const ClientRun none = client({"_ipp._tcp"});
    EXPECT_EQ(none.exit_code, 0);
    EXPECT_EQ(none.out, "");
    EXPECT_TRUE(g_str_has_prefix(none.err.c_str(), "0 hosts found in ")) << none.err;
}

// Every string from the network reaches the terminal with its control characters shown as \xHH and a backslash
// doubled; other characters, of any script, as they came. Each row is one host, with its text in every field.
TEST_F(ClientOnPrivateBus, HumanOutputShowsControlCharactersFromTheNetworkEscaped)
{
    struct Case {
        const char *what;
        const char *sent; // GVariant text form
        const char *shown;
    };
    // The backslash row has the same characters in both columns for different reasons. The sent
    // text a\\x1bb is GVariant notation for a\x1bb with one backslash, and the client then doubles
    // that one. A raw ESC is shown as \x1b with a single backslash, so the two stay distinct.
    const Case cases[] = {
        {"ESC", "a\\u001b[2Jb", "a\\x1b[2Jb"},
        {"CR", "a\\u000db", "a\\x0db"},
        {"LF", "a\\u000ab", "a\\x0ab"},
        {"BEL", "a\\u0007b", "a\\x07b"},
        {"DEL", "a\\u007fb", "a\\x7fb"},
        {"CSI, a C1 control: its code point, not its UTF-8 bytes", "a\\u009b2Jb", "a\\x9b2Jb"},
        {"backslash", "a\\\\x1bb", "a\\\\x1bb"}, // so that a shown escape is never one the host wrote
        {"plain UTF-8", "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac", "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac"},
    };
    std::string reply = "([";
    std::string expected;
    for (const Case &c : cases) {
        const std::string sent = std::string("'") + c.sent + "'";
        // The reply starts as the two characters "([", so a greater length means that a host is
        // already there and needs a comma after it. The TXT carries the text on both sides of "=",
        // which covers key and value.
        reply += std::string(reply.size() > 2 ? ", " : "") + "({'friendlyName': <" + sent + ">, 'host_name': <" + sent +
                 ">, 'interface': <" + sent + ">, 'ipv4addresses': <[" + sent + "]>, 'ipv6addresses': <[" + sent +
                 "]>, 'service_name': <" + sent + ">, 'service_port': <uint16 1>, 'service_txt': <'k" + c.sent + "=" +
                 c.sent + "'>},)";
    }
    reply += "],)";
    start_daemon({"reply", reply});
    const ClientRun run = client({"_ipp._tcp"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string shown = c.shown;
        const std::string block = shown + "\n  host       " + shown + "\n  interface  " + shown + "\n  IPv4       " +
                                  shown + "\n  IPv6       " + shown + "\n  service    " + shown + " port 1  txt k" +
                                  shown + "=" + shown + "\n";
        // Searching for the block here ties a failure to its row; the comparison after the loop
        // then catches extra text and a wrong order.
        EXPECT_NE(run.out.find(block), std::string::npos) << run.out;
        expected += (expected.empty() ? "" : "\n") + block;
    }
    EXPECT_EQ(run.out, expected); // nothing else, and in the order sent
}

// An absent member gives "(missing)", which makes the comparison fail with readable text. Asking
// json-glib for it would give a null pointer, from which no std::string may be built.
std::string member_string(JsonObject *object, const char *name)
{
    return json_object_has_member(object, name) ? json_object_get_string_member(object, name) : "(missing)";
}

// A null array gives an empty list, the same as an empty one. Where the difference matters, the
// caller has to check the array itself.
std::vector<std::string> member_strings(JsonObject *object, const char *name)
{
    std::vector<std::string> items;
    JsonArray *array = json_object_get_array_member(object, name);
    for (guint i = 0; array != nullptr && i < json_array_get_length(array); i++)
        items.emplace_back(json_array_get_string_element(array, i));
    return items;
}

TEST_F(ClientOnPrivateBus, JsonListsEveryServiceEachAddressOnceAndTheTxtItems)
{
    start_daemon({"reply", TWO_HOSTS});
    for (const char *style : {"--json", "--json=short", "--json=pretty"}) {
        SCOPED_TRACE(style);
        const ClientRun run = client({style, "_ipp._tcp", "_http._tcp"});
        ASSERT_EQ(run.exit_code, 0) << run.err;
        // In JSON mode the summary of the human output is left out, so standard error must stay
        // empty.
        EXPECT_EQ(run.err, "");
        // Not a terminal here, so plain --json is short: one line.
        const size_t lines = size_t(std::count(run.out.begin(), run.out.end(), '\n'));
        if (g_str_equal(style, "--json=pretty"))
            EXPECT_GT(lines, 10u);
        else
            EXPECT_EQ(lines, 1u);

        // The nodes, arrays and objects below belong to the parser and are borrowed from it; they
        // are valid until the end of this pass of the loop.
        g_autoptr(JsonParser) parser = json_parser_new();
        g_autoptr(GError) error = nullptr;
        ASSERT_TRUE(json_parser_load_from_data(parser, run.out.c_str(), -1, &error)) << error->message;
        JsonArray *hosts = json_node_get_array(json_parser_get_root(parser));
        ASSERT_NE(hosts, nullptr);
        ASSERT_EQ(json_array_get_length(hosts), 2u);

        JsonObject *printer = json_array_get_object_element(hosts, 0);
        EXPECT_EQ(member_string(printer, "friendlyName"), "Office Printer");
        EXPECT_EQ(member_string(printer, "hostName"), "printer1.local.");
        EXPECT_EQ(member_string(printer, "interface"), "eth0");
        EXPECT_EQ(member_strings(printer, "ipv4"), std::vector<std::string>{"198.18.0.2"});
        EXPECT_EQ(member_strings(printer, "ipv6"), (std::vector<std::string>{"fd52::10", "fe80::1"}));
        JsonArray *services = json_object_get_array_member(printer, "services");
        ASSERT_EQ(json_array_get_length(services), 2u);
        JsonObject *ipp = json_array_get_object_element(services, 0);
        EXPECT_EQ(member_string(ipp, "type"), "_ipp._tcp");
        EXPECT_EQ(json_object_get_int_member(ipp, "port"), 631);
        EXPECT_EQ(member_string(ipp, "txtRaw"), "txtvers=1;rp=ipp/print;Color;note=a=b;txtvers=2");
        JsonObject *txt = json_object_get_object_member(ipp, "txt");
        ASSERT_NE(txt, nullptr);
        // The raw text has five items, and the second txtvers adds no member, which leaves
        // txtvers, rp, Color and note.
        EXPECT_EQ(json_object_get_size(txt), 4u);
        EXPECT_EQ(member_string(txt, "txtvers"), "1"); // the first of repeated keys
        EXPECT_EQ(member_string(txt, "rp"), "ipp/print");
        EXPECT_EQ(member_string(txt, "note"), "a=b"); // split at the first '='
        // An item without "=" has no value and becomes the boolean true, which keeps it apart from
        // a key with an empty value.
        EXPECT_TRUE(json_object_get_boolean_member(txt, "Color"));
        JsonObject *http = json_array_get_object_element(services, 1);
        EXPECT_EQ(member_string(http, "type"), "_http._tcp");
        EXPECT_EQ(json_object_get_int_member(http, "port"), 80);

        JsonObject *cafe = json_array_get_object_element(hosts, 1);
        EXPECT_EQ(member_string(cafe, "friendlyName"), "Caf\xef\xbf\xbd");
        // Checked on its own because member_strings would hide a missing array. The reply's single
        // empty string stands for "no address" and must not turn up as an element.
        ASSERT_NE(json_object_get_array_member(cafe, "ipv4"), nullptr);
        EXPECT_EQ(member_strings(cafe, "ipv4"), std::vector<std::string>{});
        EXPECT_EQ(member_strings(cafe, "ipv6"), std::vector<std::string>{});
        JsonObject *plain = json_array_get_object_element(json_object_get_array_member(cafe, "services"), 0);
        EXPECT_EQ(member_string(plain, "txtRaw"), "");
        EXPECT_EQ(json_object_get_size(json_object_get_object_member(plain, "txt")), 0u);
    }
}

// JSON carries the same strings, every control character in them as an escape, so that it too is safe to print on a
// terminal; the C1 controls are the ones json-glib leaves as they are.
TEST_F(ClientOnPrivateBus, JsonHoldsControlCharactersOnlyAsEscapes)
{
    // U+0085 and U+009B lie in the C1 range, U+0080 to U+009F; U+00A0 is the first code point
    // after it and has to come through as it is.
    start_daemon({"reply", "([({'friendlyName': <'a\\u001b[2J\\u009b2J\\u0085\\u007f\\u00a0caf\xc3\xa9'>,"
                           " 'host_name': <'cafe.local.'>, 'interface': <'eth0'>, 'ipv4addresses': <['']>,"
                           " 'ipv6addresses': <['']>},)],)"});
    for (const char *style : {"--json=short", "--json=pretty"}) {
        SCOPED_TRACE(style);
        const ClientRun run = client({style, "_ipp._tcp"});
        ASSERT_EQ(run.exit_code, 0) << run.err;
        EXPECT_EQ(run.out.find_first_of("\x1b\x7f"), std::string::npos) << run.out;
        // U+009B is the byte pair c2 9b in UTF-8. The pair is searched for because 9b alone may be
        // part of another character.
        EXPECT_EQ(run.out.find("\xc2\x9b"), std::string::npos) << run.out;
        EXPECT_EQ(run.out.find("\xc2\x85"), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("\\u009b"), std::string::npos) << run.out;
        g_autoptr(JsonParser) parser = json_parser_new();
        g_autoptr(GError) error = nullptr;
        ASSERT_TRUE(json_parser_load_from_data(parser, run.out.c_str(), -1, &error)) << error->message;
        JsonArray *hosts = json_node_get_array(json_parser_get_root(parser));
        ASSERT_NE(hosts, nullptr);
        ASSERT_EQ(json_array_get_length(hosts), 1u);
        // Parsing must give back the very string sent, so the escapes lose nothing. The literal is
        // cut in pieces because a hex escape takes in all the hex digits that follow: "\x9b2J"
        // would be read as the number 9b2, and "\xa0caf" would swallow "caf".
        EXPECT_EQ(member_string(json_array_get_object_element(hosts, 0), "friendlyName"),
                  "a\x1b[2J\xc2\x9b"
                  "2J\xc2\x85\x7f\xc2\xa0"
                  "caf\xc3\xa9"); // a no-break space is no control
    }
}

TEST_F(ClientOnPrivateBus, EmptyAnswerIsAnEmptyJsonArray)
{
    start_daemon({"reply", "([],)"});
    const ClientRun run = client({"--json", "_ipp._tcp"});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out, "[]\n");
}

// Uses no fixture, as both options are run without a bus address.
TEST(Client, VersionAndHelp)
{
    g_autofree char *out = nullptr;
    int status = 0;
    const char *version[] = {MDNS_DISCOVER_PATH, "--version", nullptr};
    ASSERT_TRUE(g_spawn_sync(nullptr, const_cast<char **>(version), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, &out,
                             nullptr, &status, nullptr));
    EXPECT_EQ(std::string(out), std::string("mdns-discover ") + MDNS_DISCOVERY_VERSION + "\n");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // g_spawn_sync overwrites the pointer without freeing what it held, so the version text is
    // freed first.
    g_clear_pointer(&out, g_free);
    const char *help[] = {MDNS_DISCOVER_PATH, "--help", nullptr};
    ASSERT_TRUE(g_spawn_sync(nullptr, const_cast<char **>(help), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, &out,
                             nullptr, &status, nullptr));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    for (const char *part : {"--timeout=SECONDS", "--json", "--address=ADDRESS", "--version",
                             "Exit status:", "  5  another discovery with other service types is running; try again"})
        EXPECT_NE(std::string(out).find(part), std::string::npos) << part;
}
} // namespace
