// mdns-discover: asks the discovery daemon which hosts offer the given service types and prints the answer, one
// block per host for people or one JSON document for scripts. Its exit code tells a script what went wrong.
//
//     mdns-discover [-t|--timeout SECONDS] [--json[=pretty|short]] [-a|--address ADDRESS] TYPE...
#include <algorithm>
#include <clocale>
#include <cstdio>
#include <string>
#include <string_view>
#include <unistd.h>
#include <utility>
#include <vector>

#include <gio/gio.h>
#include <json-glib/json-glib.h>

#include "discovery_interface.h"

namespace
{
constexpr const char *DBUS_ERROR = "org.freedesktop.DBus.Error.";
// The service manager's errors, which the bus passes on when activating a service through it fails.
constexpr const char *SYSTEMD_ERROR = "org.freedesktop.systemd1.";
// The browse window asked for without -t, in seconds.
constexpr gint TIMEOUT_DEFAULT_SEC = 3;
// A discovery lasts at most its browse window and 10 seconds of resolve grace; the bus may add activation.
constexpr int CALL_SLACK_MS = 40000;

// What the exit code says; --help and mdns-discover(1) list them.
enum ExitCode : int {
    EXIT_ANSWERED = 0,    // an answer, even with no hosts
    EXIT_FAILED = 1,      // the discovery failed, or anything not listed below
    EXIT_USAGE = 2,       // the options or the arguments are wrong
    EXIT_UNREACHABLE = 3, // no bus, no daemon, or no answer in time
    EXIT_DENIED = 4,      // the caller may not discover
    EXIT_BUSY = 5,        // another discovery runs; try again
};
constexpr const char EXIT_CODES_HELP[] = "Exit status:\n"
                                         "  0  answered, also with no hosts\n"
                                         "  1  the discovery failed, or another error\n"
                                         "  2  wrong options or arguments\n"
                                         "  3  the bus or the discovery daemon is not reachable, or did not answer\n"
                                         "  4  not allowed to discover\n"
                                         "  5  another discovery with other service types is running; try again\n";

enum class JsonStyle { NONE, AUTO, PRETTY, SHORT };
JsonStyle json_style = JsonStyle::NONE;

gboolean parse_json_option(const char *, const char *value, gpointer, GError **error) noexcept
{
    const std::string_view style = value != nullptr ? value : "";
    if (style.empty())
        json_style = JsonStyle::AUTO;
    else if (style == "pretty")
        json_style = JsonStyle::PRETTY;
    else if (style == "short")
        json_style = JsonStyle::SHORT;
    else {
        g_set_error(error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE, "--json takes pretty or short, not \"%s\"", value);
        return FALSE;
    }
    return TRUE;
}

// Each service of a host has an address query of its own, so a host with two services lists its addresses
// twice; each is kept once, in the order first listed.
void keep_each_address_once(std::vector<std::string> &addresses)
{
    std::vector<std::string> once;
    for (std::string &address : addresses)
        if (std::find(once.begin(), once.end(), address) == once.end())
            once.push_back(std::move(address));
    addresses = std::move(once);
}

bool is_control(gunichar c)
{
    return c < 0x20 || (c >= 0x7f && c <= 0x9f); // C0, DEL and C1 (U+009B is CSI to many terminals)
}

void append_hex_escape(std::string &out, guint value)
{
    char escape[5];
    g_snprintf(escape, sizeof escape, "\\x%02x", value);
    out += escape;
}

// Any host on the network chooses these strings, and a terminal acts on the control characters in what it prints:
// each control character is shown as \xHH (for U+0080 to U+009F HH is the code point, not its two UTF-8 bytes), a
// backslash as \\ so that an escape shown is never one the host wrote, and a byte that is not part of valid UTF-8
// as \xHH of that byte. The daemon's replies are valid UTF-8, since a D-Bus string must be; the last rule is for
// whatever else answers on the bus. Everything else, every script and symbol, stays as it came.
std::string shown(std::string_view text)
{
    std::string out;
    while (!text.empty()) {
        const gunichar c = g_utf8_get_char_validated(text.data(), gssize(text.size()));
        if (c == gunichar(-1) || c == gunichar(-2)) {
            append_hex_escape(out, static_cast<guchar>(text.front()));
            text.remove_prefix(1);
            continue;
        }
        const size_t length = g_utf8_skip[static_cast<guchar>(text.front())]; // a NUL byte came as -2 above
        if (is_control(c))
            append_hex_escape(out, c);
        else if (c == '\\')
            out += "\\\\";
        else
            out += text.substr(0, length);
        text.remove_prefix(length);
    }
    return out;
}

std::string joined(const std::vector<std::string> &items)
{
    std::string text;
    for (const std::string &item : items)
        text += (text.empty() ? "" : ", ") + shown(item);
    return text.empty() ? "-" : text;
}

// Every string printed here came from the network, so each goes through shown().
void print_hosts(const std::vector<DiscoveryHost> &hosts)
{
    for (size_t i = 0; i < hosts.size(); i++) {
        const DiscoveryHost &host = hosts[i];
        std::printf("%s%s\n", i > 0 ? "\n" : "", shown(host.friendly_name).c_str());
        std::printf("  %-10s %s\n", "host", shown(host.host_name).c_str());
        std::printf("  %-10s %s\n", "interface", shown(host.interface).c_str());
        std::printf("  %-10s %s\n", "IPv4", joined(host.ipv4).c_str());
        std::printf("  %-10s %s\n", "IPv6", joined(host.ipv6).c_str());
        for (const DiscoveryService &service : host.services)
            std::printf("  service    %s port %u%s%s\n", shown(service.type).c_str(), service.port,
                        service.txt.empty() ? "" : "  txt ", shown(service.txt).c_str());
    }
}

// The TXT text as an object: items split at ';', each at its first '=' (an item without one is a flag, true), the
// first of repeated keys kept. The daemon escapes neither ';' nor '=' inside values, so this is a convenience;
// "txtRaw" has the exact text.
// This parses the daemon's rendered text, not a TXT record's wire form: the record walk of lib/txt-walk is not for it.
void add_txt_object(JsonBuilder *builder, std::string_view txt)
{
    json_builder_begin_object(builder);
    std::vector<std::string> keys;
    while (!txt.empty()) {
        const size_t end = txt.find(';');
        const std::string_view item = txt.substr(0, end);
        txt = end == std::string_view::npos ? std::string_view() : txt.substr(end + 1);
        const size_t equals = item.find('=');
        const std::string key(item.substr(0, equals));
        if (key.empty() || std::find(keys.begin(), keys.end(), key) != keys.end())
            continue;
        keys.push_back(key);
        json_builder_set_member_name(builder, key.c_str());
        if (equals == std::string_view::npos)
            json_builder_add_boolean_value(builder, TRUE);
        else
            json_builder_add_string_value(builder, std::string(item.substr(equals + 1)).c_str());
    }
    json_builder_end_object(builder);
}

void add_string_array(JsonBuilder *builder, const char *name, const std::vector<std::string> &items)
{
    json_builder_set_member_name(builder, name);
    json_builder_begin_array(builder);
    for (const std::string &item : items)
        json_builder_add_string_value(builder, item.c_str());
    json_builder_end_array(builder);
}

void add_string_member(JsonBuilder *builder, const char *name, const std::string &value)
{
    json_builder_set_member_name(builder, name);
    json_builder_add_string_value(builder, value.c_str());
}

void add_host(JsonBuilder *builder, const DiscoveryHost &host)
{
    json_builder_begin_object(builder);
    add_string_member(builder, "friendlyName", host.friendly_name);
    add_string_member(builder, "hostName", host.host_name);
    add_string_member(builder, "interface", host.interface);
    add_string_array(builder, "ipv4", host.ipv4);
    add_string_array(builder, "ipv6", host.ipv6);
    json_builder_set_member_name(builder, "services");
    json_builder_begin_array(builder);
    for (const DiscoveryService &service : host.services) {
        json_builder_begin_object(builder);
        add_string_member(builder, "type", service.type);
        json_builder_set_member_name(builder, "port");
        json_builder_add_int_value(builder, service.port);
        json_builder_set_member_name(builder, "txt");
        add_txt_object(builder, service.txt);
        add_string_member(builder, "txtRaw", service.txt);
        json_builder_end_object(builder);
    }
    json_builder_end_array(builder);
    json_builder_end_object(builder);
}

// json-glib escapes the C0 controls and DEL but writes the C1 controls (U+0080 to U+009F) as they are, and a
// terminal acts on U+009B as CSI: those are escaped as \u00XX too, which a JSON reader reads as the same string.
// In valid UTF-8 the byte 0xC2 only ever leads a character, so each such pair is one of them.
std::string with_c1_controls_escaped(std::string_view json)
{
    std::string out;
    out.reserve(json.size());
    for (size_t i = 0; i < json.size(); i++) {
        const auto next = i + 1 < json.size() ? static_cast<guchar>(json[i + 1]) : 0;
        if (static_cast<guchar>(json[i]) == 0xc2 && next >= 0x80 && next <= 0x9f) {
            char escape[7];
            g_snprintf(escape, sizeof escape, "\\u%04x", guint(next));
            out += escape;
            i++;
            continue;
        }
        out += json[i];
    }
    return out;
}

void print_json(const std::vector<DiscoveryHost> &hosts, bool pretty)
{
    g_autoptr(JsonBuilder) builder = json_builder_new();
    json_builder_begin_array(builder);
    for (const DiscoveryHost &host : hosts)
        add_host(builder, host);
    json_builder_end_array(builder);
    g_autoptr(JsonNode) root = json_builder_get_root(builder);
    g_autoptr(JsonGenerator) generator = json_generator_new();
    json_generator_set_pretty(generator, pretty);
    json_generator_set_indent(generator, 2);
    json_generator_set_root(generator, root);
    g_autofree char *text = json_generator_to_data(generator, nullptr);
    std::printf("%s\n", with_c1_controls_escaped(text).c_str());
}

// An exit code and the cause in plain words, for an error of the call.
struct Failure {
    ExitCode code;
    const char *cause;
};

Failure failure_of_remote(std::string_view name, const char *message)
{
    // The bus passes on the service manager's own error when bus activation through it fails (a masked or failed
    // unit, a job that could not start): the daemon never ran.
    if (name.starts_with(SYSTEMD_ERROR))
        return {EXIT_UNREACHABLE, "the discovery daemon could not be started"};
    if (!name.starts_with(DBUS_ERROR))
        return {EXIT_FAILED, "the discovery failed"};
    name.remove_prefix(std::string_view(DBUS_ERROR).size());
    if (name == "AccessDenied")
        return {EXIT_DENIED, "not allowed to discover (root and members of the group mdns-discovery are)"};
    if (name == "LimitsExceeded")
        return {EXIT_BUSY, "another discovery with other service types is running; try again"};
    if (name == "InvalidArgs")
        return {EXIT_USAGE, "the daemon refused the arguments"};
    if (name == "Failed" && g_strcmp0(message, DISCOVERY_TEXT_INVALID_SERVICES) == 0)
        return {EXIT_USAGE, "the daemon refused a service type"};
    if (name == "ServiceUnknown" || name == "NameHasNoOwner" || name == "NoReply" || name == "Disconnected" ||
        name == "Timeout" || name == "TimedOut" || name.starts_with("Spawn."))
        return {EXIT_UNREACHABLE, "the discovery daemon is not reachable"};
    return {EXIT_FAILED, "the discovery failed"};
}

int report_call_error(GError *error)
{
    g_autofree char *name = g_dbus_error_get_remote_error(error);
    if (name == nullptr) {
        // A local error: the call timed out, or the connection to the bus closed under it.
        const bool unreachable = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
                                 g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CLOSED);
        std::fprintf(stderr, "mdns-discover: %s: %s\n",
                     unreachable ? "the discovery daemon did not answer" : "the call failed", error->message);
        return unreachable ? EXIT_UNREACHABLE : EXIT_FAILED;
    }
    g_dbus_error_strip_remote_error(error);
    const Failure failure = failure_of_remote(name, error->message);
    std::fprintf(stderr, "mdns-discover: %s (%s: %s)\n", failure.cause, name, error->message);
    return failure.code;
}

GDBusConnection *connect_bus(const char *address, GError **error)
{
    if (address == nullptr)
        return g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, error);
    return g_dbus_connection_new_for_address_sync(address,
                                                  GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                       G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                  nullptr, nullptr, error);
}

// FALSE, with a message, for a type that the daemon would refuse: by the daemon's own rule, and because a D-Bus
// string must be valid UTF-8.
gboolean types_are_valid(char **types)
{
    for (char **type = types; *type != nullptr; type++)
        if (!g_utf8_validate(*type, -1, nullptr) || !mdns_service_type_is_valid(*type)) {
            g_autofree char *shown = g_strescape(*type, nullptr);
            std::fprintf(stderr,
                         "mdns-discover: \"%s\" is not a service type: an underscore name, a dot, then _tcp or "
                         "_udp, e.g. _ipp._tcp, and nothing after but one dot; or a subtype, e.g. "
                         "_universal._sub._ipp._tcp\n",
                         shown);
            return FALSE;
        }
    return TRUE;
}

// GOption takes the word after an option whose value is optional as its value, so "--json _ipp._tcp" would mean
// the style "_ipp._tcp": a bare --json becomes "--json=", the style chosen by the terminal.
void mark_bare_json_options(int argc, char **argv)
{
    static char bare_json[] = "--json=";
    for (int i = 1; i < argc && !g_str_equal(argv[i], "--"); i++)
        if (g_str_equal(argv[i], "--json"))
            argv[i] = bare_json;
}

int usage_error(const char *message)
{
    std::fprintf(stderr, "mdns-discover: %s (see mdns-discover --help)\n", message);
    return EXIT_USAGE;
}
} // namespace

int main(int argc, char **argv)
{
    setlocale(LC_ALL, "");
    gint timeout = TIMEOUT_DEFAULT_SEC;
    gboolean version = FALSE;
    g_autofree char *address = nullptr;
    g_auto(GStrv) types = nullptr;
    g_autofree char *timeout_help =
        g_strdup_printf("Browse window in seconds, %u to %u (default %d)", MDNS_DISCOVER_TIMEOUT_MIN_SEC,
                        MDNS_DISCOVER_TIMEOUT_MAX_SEC, TIMEOUT_DEFAULT_SEC);
    const GOptionEntry entries[] = {
        {"timeout", 't', 0, G_OPTION_ARG_INT, &timeout, timeout_help, "SECONDS"},
        {"json", 0, G_OPTION_FLAG_OPTIONAL_ARG, G_OPTION_ARG_CALLBACK, (void *)parse_json_option,
         "Print one JSON document: pretty on a terminal, short otherwise", "pretty|short"},
        {"address", 'a', 0, G_OPTION_ARG_STRING, &address, "Bus address instead of the system bus", "ADDRESS"},
        {"version", 0, 0, G_OPTION_ARG_NONE, &version, "Print the version and exit", nullptr},
        {G_OPTION_REMAINING, 0, 0, G_OPTION_ARG_STRING_ARRAY, &types, nullptr, "TYPE..."},
        {},
    };
    g_autoptr(GOptionContext) context = g_option_context_new("- find the hosts that offer DNS-SD service types");
    g_option_context_set_description(
        context, (std::string("Example: mdns-discover -t 2 _ipp._tcp _http._tcp\n\n") + EXIT_CODES_HELP).c_str());
    g_option_context_add_main_entries(context, entries, nullptr);
    g_autoptr(GError) error = nullptr;
    mark_bare_json_options(argc, argv);
    if (!g_option_context_parse(context, &argc, &argv, &error))
        return usage_error(error->message);
    if (version) {
        std::printf("mdns-discover %s\n", MDNS_DISCOVERY_VERSION);
        return EXIT_ANSWERED;
    }
    if (types == nullptr || types[0] == nullptr)
        return usage_error("name at least one service type, e.g. _ipp._tcp");
    if (timeout < gint(MDNS_DISCOVER_TIMEOUT_MIN_SEC) || timeout > gint(MDNS_DISCOVER_TIMEOUT_MAX_SEC)) {
        g_autofree char *message = g_strdup_printf("the timeout is %u to %u seconds", MDNS_DISCOVER_TIMEOUT_MIN_SEC,
                                                   MDNS_DISCOVER_TIMEOUT_MAX_SEC);
        return usage_error(message);
    }
    if (!types_are_valid(types))
        return EXIT_USAGE;

    g_autoptr(GDBusConnection) bus = connect_bus(address, &error);
    if (bus == nullptr) {
        std::fprintf(stderr, "mdns-discover: cannot reach the bus: %s\n", error->message);
        return EXIT_UNREACHABLE;
    }
    const gint64 start = g_get_monotonic_time();
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        bus, DISCOVERY_BUS_NAME, DISCOVERY_OBJECT_PATH, DISCOVERY_INTERFACE, DISCOVERY_METHOD_DISCOVER,
        g_variant_new("(@asu)", g_variant_new_strv(types, -1), guint(timeout)), G_VARIANT_TYPE(DISCOVERY_REPLY_TYPE),
        G_DBUS_CALL_FLAGS_NONE, timeout * 1000 + CALL_SLACK_MS, nullptr, &error);
    const double elapsed = double(g_get_monotonic_time() - start) / G_USEC_PER_SEC;
    if (reply == nullptr)
        return report_call_error(error);

    std::vector<DiscoveryHost> hosts;
    if (!discovery_reply_read(reply, &hosts, &error)) {
        std::fprintf(stderr, "mdns-discover: the daemon's answer is malformed: %s\n", error->message);
        return EXIT_FAILED;
    }
    for (DiscoveryHost &host : hosts) {
        keep_each_address_once(host.ipv4);
        keep_each_address_once(host.ipv6);
    }
    if (json_style != JsonStyle::NONE) {
        print_json(hosts, json_style == JsonStyle::PRETTY || (json_style == JsonStyle::AUTO && isatty(STDOUT_FILENO)));
        return EXIT_ANSWERED;
    }
    print_hosts(hosts);
    std::fflush(stdout);
    // A person reading both on a terminal sees the summary apart from the last host.
    const bool apart = !hosts.empty() && isatty(STDERR_FILENO);
    std::fprintf(stderr, "%s%zu host%s found in %.1f s\n", apart ? "\n" : "", hosts.size(),
                 hosts.size() == 1 ? "" : "s", elapsed);
    return EXIT_ANSWERED;
}
