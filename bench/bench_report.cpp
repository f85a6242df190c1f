// bench_report: the reporting half of scripts/bench. It reads the documents that bench_discover wrote (one per layout
// and run), sums each figure up over the rounds as its median, minimum and maximum, sets our figures against the
// tools a user would run instead and against the targets, prints the table and writes it all as one JSON document.
//
//     bench_report --out FILE [--rounds N] DOCUMENT...
#include <glib.h>
#include <json-glib/json-glib.h>

#include <sys/utsname.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace
{
// The goals the benchmark is read against; none of them is a test.
constexpr double SCALE_TARGET_PCT = 100.0;
constexpr guint COMPLETE_AT_SHORT_WINDOW_MAX_HOSTS = 1000;
constexpr guint QUICK_REPLY_MAX_HOSTS = 450;
constexpr double QUICK_REPLY_BEYOND_S = 0.3;
constexpr guint LARGE_HOSTS = 1000;
constexpr double LARGE_REPLY_BEYOND_S = 1.0;
constexpr guint LARGEST_HOSTS = 2500;
constexpr double RESOLVE_GRACE_S = 10.0; // the daemon's resolve grace after the window
constexpr guint COALESCE_MANY = 100;
constexpr double COALESCE_CPU_RATIO_MAX = 1.5;

struct Stat {
    std::vector<double> samples;
    double median() const
    {
        std::vector<double> v = samples;
        std::sort(v.begin(), v.end());
        const size_t n = v.size();
        return n == 0 ? NAN : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    }
    double min() const { return samples.empty() ? NAN : *std::min_element(samples.begin(), samples.end()); }
    double max() const { return samples.empty() ? NAN : *std::max_element(samples.begin(), samples.end()); }
};

// One row of the table: the records of one scenario, tool, layout and setting over the rounds.
struct Group {
    std::string scenario, tool;
    guint hosts = 0;
    bool stock_cache = false;
    guint cache_entries_max = 0;
    guint setting = 0; // the timeout, the tool's window or the number of callers
    guint callers = 1;
    std::map<std::string, Stat> figures;

    double median(const char *name) const
    {
        const auto it = figures.find(name);
        return it == figures.end() ? NAN : it->second.median();
    }
    double min(const char *name) const
    {
        const auto it = figures.find(name);
        return it == figures.end() ? NAN : it->second.min();
    }
    double max(const char *name) const
    {
        const auto it = figures.find(name);
        return it == figures.end() ? NAN : it->second.max();
    }
};

using GroupKey = std::tuple<std::string, std::string, guint, bool, guint, guint>;

struct LayoutInfo {
    guint hosts = 0;
    bool stock_cache = false;
    guint cache_entries_max = 0, peers = 0, advertised = 0;
    std::string error;
};

struct Report {
    std::map<GroupKey, Group> groups;
    std::vector<LayoutInfo> layouts;
    std::string cache = "cold";
};

guint member_uint(JsonObject *object, const char *name)
{
    return json_object_has_member(object, name) ? guint(json_object_get_int_member(object, name)) : 0;
}

bool read_document(const char *path, Report &report)
{
    g_autoptr(JsonParser) parser = json_parser_new();
    g_autoptr(GError) error = nullptr;
    if (!json_parser_load_from_file(parser, path, &error)) {
        g_printerr("bench_report: %s: %s\n", path, error->message);
        return false;
    }
    JsonNode *root = json_parser_get_root(parser);
    if (root == nullptr || !JSON_NODE_HOLDS_OBJECT(root)) {
        g_printerr("bench_report: %s: not a document of bench_discover\n", path);
        return false;
    }
    JsonObject *doc = json_node_get_object(root);
    LayoutInfo layout;
    layout.hosts = member_uint(doc, "hosts");
    layout.stock_cache = json_object_get_boolean_member(doc, "stock_cache");
    layout.cache_entries_max = member_uint(doc, "cache_entries_max");
    layout.peers = member_uint(doc, "peers");
    layout.advertised = member_uint(doc, "advertised");
    if (json_object_has_member(doc, "error"))
        layout.error = json_object_get_string_member(doc, "error");
    if (json_object_has_member(doc, "cache"))
        report.cache = json_object_get_string_member(doc, "cache");
    const bool known = std::any_of(report.layouts.begin(), report.layouts.end(), [&](const LayoutInfo &l) {
        return l.hosts == layout.hosts && l.stock_cache == layout.stock_cache;
    });
    if (!known)
        report.layouts.push_back(layout);
    else if (!layout.error.empty())
        for (LayoutInfo &l : report.layouts)
            if (l.hosts == layout.hosts && l.stock_cache == layout.stock_cache)
                l.error += (l.error.empty() ? "" : "; ") + layout.error;

    JsonArray *records = json_object_get_array_member(doc, "records");
    for (guint i = 0; i < json_array_get_length(records); i++) {
        JsonObject *record = json_array_get_object_element(records, i);
        Group key_group;
        key_group.scenario = json_object_get_string_member(record, "scenario");
        key_group.tool = json_object_get_string_member(record, "tool");
        key_group.hosts = layout.hosts;
        key_group.stock_cache = layout.stock_cache;
        key_group.cache_entries_max = layout.cache_entries_max;
        key_group.setting = member_uint(record, key_group.scenario == "peers" ? "window" : "timeout");
        key_group.callers = std::max(1u, member_uint(record, "callers"));
        const GroupKey key{key_group.scenario,    key_group.tool,    key_group.hosts,
                           key_group.stock_cache, key_group.setting, key_group.callers};
        Group &group = report.groups.emplace(key, key_group).first->second;
        JsonObject *figures = json_object_get_object_member(record, "figures");
        g_autoptr(GList) names = json_object_get_members(figures);
        for (GList *name = names; name != nullptr; name = name->next) {
            const char *n = static_cast<const char *>(name->data);
            group.figures[n].samples.push_back(json_object_get_double_member(figures, n));
        }
    }
    return true;
}

std::vector<const Group *> groups_of(const Report &report, const char *scenario)
{
    std::vector<const Group *> found;
    for (const auto &[key, group] : report.groups)
        if (group.scenario == scenario)
            found.push_back(&group);
    std::sort(found.begin(), found.end(), [](const Group *a, const Group *b) {
        return std::tie(a->hosts, a->stock_cache, a->tool, a->setting, a->callers) <
               std::tie(b->hosts, b->stock_cache, b->tool, b->setting, b->callers);
    });
    return found;
}

// --- Printing ------------------------------------------------------------------------------------------------

std::string number(double value, int decimals)
{
    if (std::isnan(value))
        return "-";
    g_autofree char *text = g_strdup_printf("%.*f", decimals, value);
    return text;
}

// "median [min-max]", or the median alone when every round gave the same.
std::string cell(const Group &group, const char *name, int decimals, double scale = 1)
{
    const auto it = group.figures.find(name);
    if (it == group.figures.end())
        return "-";
    const Stat &s = it->second;
    g_autofree char *text = nullptr;
    const double median = s.median() * scale, lo = s.min() * scale, hi = s.max() * scale;
    if (std::fabs(hi - lo) < std::pow(10.0, -decimals) / 2)
        text = g_strdup_printf("%.*f", decimals, median);
    else
        text = g_strdup_printf("%.*f [%.*f-%.*f]", decimals, median, decimals, lo, decimals, hi);
    return text;
}

std::string ratio_text(double value)
{
    if (std::isnan(value) || std::isinf(value))
        return "n/a";
    g_autofree char *text = g_strdup_printf("%.2f", value);
    return text;
}

void print_row(const std::vector<std::string> &cells, const std::vector<int> &widths)
{
    std::string line;
    for (size_t i = 0; i < cells.size(); i++) {
        const int width = i < widths.size() ? widths[i] : 12;
        g_autofree char *padded = g_strdup_printf(i == 0 ? "%-*s" : "  %*s", width, cells[i].c_str());
        line += padded;
    }
    std::printf("%s\n", line.c_str());
}

std::string layout_label(const Group &group)
{
    return std::to_string(group.hosts) + (group.stock_cache ? "*" : "");
}

void print_scale(const Report &report)
{
    const auto rows = groups_of(report, "scale");
    if (rows.empty())
        return;
    std::printf("\nScale: one Discover([_ipp._tcp, _http._tcp], T) per round, a daemon started for it; complete = "
                "services found with their host's IPv4 address\n");
    // What the reply held beyond the complete services tells a service not found from one found without its
    // host's IPv4 address (medians).
    const std::vector<int> w1 = {6, 7, 2, 20, 22, 10, 10, 10, 10};
    print_row({"hosts", "cache", "T", "complete %", "reply - T (s)", "complete", "in reply:", "services", "no IPv4"},
              w1);
    print_row({"", "", "", "", "", "services", "hosts", "", "hosts"}, w1);
    for (const Group *g : rows)
        print_row({layout_label(*g), std::to_string(g->cache_entries_max), std::to_string(g->setting),
                   cell(*g, "complete_pct", 1), cell(*g, "beyond_window_s", 3), number(g->median("complete"), 0),
                   number(g->median("hosts_in_reply"), 0), number(g->median("services_in_reply"), 0),
                   number(g->median("hosts_without_ipv4"), 0)},
                  w1);
    std::printf("\n");
    const std::vector<int> w2 = {6, 2, 18, 20, 16, 22, 20, 18};
    print_row({"hosts", "T", "daemon CPU (ms)", "avahi CPU (ms)", "bus CPU (ms)", "daemon peak RSS (KiB)",
               "reply (KiB)", "CPU/service (us)"},
              w2);
    for (const Group *g : rows)
        print_row({layout_label(*g), std::to_string(g->setting), cell(*g, "daemon_cpu_ms", 0),
                   cell(*g, "avahi_cpu_ms", 0), cell(*g, "bus_cpu_ms", 0), cell(*g, "peak_rss_kib", 0),
                   cell(*g, "reply_bytes", 1, 1.0 / 1024), cell(*g, "cpu_us_per_service", 0)},
                  w2);
    if (std::any_of(rows.begin(), rows.end(), [](const Group *g) { return g->stock_cache; }))
        std::printf("* avahi-daemon's stock cache-entries-max: limited by avahi-daemon, which drops records past it\n");
}

// Our calls and the tools on one layout, one row each.
void print_peers(const Report &report)
{
    const auto tools = groups_of(report, "peers");
    if (tools.empty())
        return;
    std::printf("\nWhat a user would run instead, on the same rig in the same run (order alternating between rounds):"
                "\n  answer = time to its last complete service, exit = time to its end; CPU of the tool's own "
                "processes; avahi and bus = the device's avahi-daemon and bus meanwhile\n");
    const std::vector<int> w = {6, 16, 20, 22, 22, 18, 20, 16, 18};
    print_row({"hosts", "who", "complete %", "answer (s)", "exit (s)", "CPU (ms)", "avahi CPU (ms)", "bus CPU (ms)",
               "CPU/service (us)"},
              w);
    std::vector<guint> hosts;
    bool refused = false;
    for (const Group *g : tools)
        if (std::find(hosts.begin(), hosts.end(), g->hosts) == hosts.end())
            hosts.push_back(g->hosts);
    for (guint h : hosts) {
        for (const Group *g : groups_of(report, "scale"))
            if (g->hosts == h && !g->stock_cache)
                print_row({std::to_string(h), "Discover T=" + std::to_string(g->setting), cell(*g, "complete_pct", 1),
                           cell(*g, "reply_s", 3), cell(*g, "reply_s", 3), cell(*g, "daemon_cpu_ms", 0),
                           cell(*g, "avahi_cpu_ms", 0), cell(*g, "bus_cpu_ms", 0), cell(*g, "cpu_us_per_service", 0)},
                          w);
        for (const Group *g : tools)
            if (g->hosts == h) {
                const std::string who =
                    g->tool == "avahi-browse" ? "avahi-browse -t" : g->tool + " " + std::to_string(g->setting) + " s";
                std::string complete = cell(*g, "complete_pct", 1);
                if (g->max("too_many_objects") > 0) {
                    complete += " !";
                    refused = true;
                }
                print_row({std::to_string(h), who, complete, cell(*g, "answer_s", 3), cell(*g, "exit_s", 3),
                           cell(*g, "cpu_ms", 0), cell(*g, "avahi_cpu_ms", 0), cell(*g, "bus_cpu_ms", 0),
                           cell(*g, "cpu_us_per_service", 0)},
                          w);
            }
    }
    if (refused)
        std::printf(
            "! avahi-browse's resolves were refused with \"Too many objects\" (avahi-daemon allows 1024 objects "
            "per client)\n");
}

struct Ratio {
    guint hosts, timeout;
    std::string peer;
    guint peer_window;
    double answer, cpu, device_cpu, ours_pct, peer_pct;
    bool both_complete() const { return ours_pct >= SCALE_TARGET_PCT && peer_pct >= SCALE_TARGET_PCT; }
};

// Ours against theirs at the same window (avahi-browse decides itself when it is done): time to the answer (to a
// complete one when both are complete in every round, else to the last service each found) and CPU per complete
// service.
std::vector<Ratio> ratios_of(const Report &report)
{
    std::vector<Ratio> ratios;
    for (const Group *tool : groups_of(report, "peers"))
        for (const Group *ours : groups_of(report, "scale")) {
            if (ours->hosts != tool->hosts || ours->stock_cache ||
                (tool->tool != "avahi-browse" && tool->setting != ours->setting))
                continue;
            Ratio r{ours->hosts,
                    ours->setting,
                    tool->tool,
                    tool->setting,
                    NAN,
                    NAN,
                    NAN,
                    ours->min("complete_pct"),
                    tool->min("complete_pct")};
            r.answer = ours->median("reply_s") / tool->median("answer_s");
            r.cpu = ours->median("cpu_us_per_service") / tool->median("cpu_us_per_service");
            r.device_cpu = ours->median("device_cpu_us_per_service") / tool->median("device_cpu_us_per_service");
            ratios.push_back(r);
        }
    return ratios;
}

void print_ratios(const std::vector<Ratio> &ratios)
{
    if (ratios.empty())
        return;
    std::printf("\nOurs / theirs (ratios of the medians; below 1 is in our favour; *: an answer was incomplete in some "
                "round, so the time is to its last service, not to a complete answer)\n");
    const std::vector<int> w = {6, 10, 18, 18, 18, 26};
    print_row({"hosts", "Discover", "against", "answer time", "CPU/service", "CPU/service with avahi"}, w);
    for (const Ratio &r : ratios)
        print_row({std::to_string(r.hosts), "T=" + std::to_string(r.timeout),
                   r.peer == "avahi-browse" ? "avahi-browse -t" : r.peer + " " + std::to_string(r.peer_window) + " s",
                   ratio_text(r.answer) + (r.both_complete() ? " " : "*"), ratio_text(r.cpu), ratio_text(r.device_cpu)},
                  w);
}

double coalesce_cpu_ratio(const Report &report, const Group &many)
{
    for (const Group *one : groups_of(report, "coalesce"))
        if (one->hosts == many.hosts && one->setting == many.setting && one->callers == 1)
            return many.median("daemon_cpu_ms") / one->median("daemon_cpu_ms");
    return NAN;
}

void print_coalesce(const Report &report)
{
    const auto rows = groups_of(report, "coalesce");
    if (rows.empty())
        return;
    std::printf("\nCoalescing: identical concurrent callers, each on its own bus connection, one daemon\n");
    const std::vector<int> w = {6, 2, 8, 12, 18, 12, 18, 12, 10, 20, 20};
    print_row({"hosts", "T", "callers", "complete %", "daemon CPU (ms)", "x 1 caller", "bus CPU (ms)", "discoveries",
               "same value", "first reply - T (s)", "spread (ms)"},
              w);
    for (const Group *g : rows) {
        double first = g->median("first_reply_s") - g->setting;
        g_autofree char *first_text = g_strdup_printf("%.3f", first);
        print_row({std::to_string(g->hosts), std::to_string(g->setting), std::to_string(g->callers),
                   cell(*g, "complete_pct", 1), cell(*g, "daemon_cpu_ms", 0),
                   ratio_text(coalesce_cpu_ratio(report, *g)), cell(*g, "bus_cpu_ms", 0), cell(*g, "discoveries", 0),
                   g->min("same_value") >= 1 ? "yes" : "NO", first_text, cell(*g, "spread_ms", 1)},
                  w);
    }
}

void print_activation(const Report &report)
{
    const auto rows = groups_of(report, "activation");
    if (rows.empty())
        return;
    std::printf("\nActivation: Discover to a daemon that is not running; the device's bus starts it\n");
    const std::vector<int> w = {6, 2, 12, 18, 18, 24, 20, 20};
    print_row({"hosts", "T", "complete %", "call -> name (s)", "reply - T (s)", "daemon CPU to reply (ms)",
               "reply -> name gone (s)", "reply -> exit (s)"},
              w);
    for (const Group *g : rows)
        print_row({std::to_string(g->hosts), std::to_string(g->setting), cell(*g, "complete_pct", 1),
                   cell(*g, "activation_s", 3), cell(*g, "beyond_window_s", 3), cell(*g, "daemon_cpu_ms", 0),
                   cell(*g, "name_released_s", 3), cell(*g, "exit_s", 3)},
                  w);
}

void print_layout_errors(const Report &report)
{
    for (const LayoutInfo &l : report.layouts)
        if (!l.error.empty())
            std::printf("\n%u hosts%s: %s\n", l.hosts, l.stock_cache ? " (stock cache)" : "", l.error.c_str());
}

// --- Targets -------------------------------------------------------------------------------------------------

struct Target {
    std::string goal;
    double value;
    std::string value_text;
    bool met;
};

std::vector<Target> targets_of(const Report &report)
{
    std::vector<Target> targets;
    for (const Group *g : groups_of(report, "scale")) {
        if (g->stock_cache)
            continue;
        const std::string where = "H=" + std::to_string(g->hosts) + " T=" + std::to_string(g->setting);
        const bool complete_wanted =
            g->setting >= 3 || (g->setting == 1 && g->hosts <= COMPLETE_AT_SHORT_WINDOW_MAX_HOSTS);
        if (complete_wanted) {
            const double lowest = g->min("complete_pct");
            targets.push_back({where + ": complete 100% in every round", lowest, "lowest " + number(lowest, 1) + "%",
                               lowest >= SCALE_TARGET_PCT});
        }
        double limit = NAN;
        std::string goal;
        if (g->hosts <= QUICK_REPLY_MAX_HOSTS) {
            limit = QUICK_REPLY_BEYOND_S;
            goal = "reply - T median <= 0.3 s";
        } else if (g->hosts == LARGE_HOSTS) {
            limit = LARGE_REPLY_BEYOND_S;
            goal = "reply - T median <= 1 s";
        } else if (g->hosts == LARGEST_HOSTS) {
            limit = RESOLVE_GRACE_S;
            goal = "reply - T median within the 10 s grace";
        }
        if (!std::isnan(limit)) {
            const double median = g->median("beyond_window_s");
            targets.push_back({where + ": " + goal, median, number(median, 3) + " s", median <= limit});
        }
    }
    for (const Group *g : groups_of(report, "coalesce"))
        if (g->callers == COALESCE_MANY) {
            const double ratio = coalesce_cpu_ratio(report, *g);
            targets.push_back({"H=" + std::to_string(g->hosts) + ": 100 coalesced callers <= 1.5 x the CPU of one",
                               ratio, ratio_text(ratio) + " x", ratio <= COALESCE_CPU_RATIO_MAX});
        }
    return targets;
}

void print_targets(const std::vector<Target> &targets)
{
    if (targets.empty())
        return;
    std::printf("\nTargets\n");
    for (const Target &t : targets)
        std::printf("  %-7s %-62s %s\n", t.met ? "met" : "MISSED", t.goal.c_str(), t.value_text.c_str());
}

// --- The document --------------------------------------------------------------------------------------------

void add_double(JsonBuilder *b, const char *name, double value)
{
    json_builder_set_member_name(b, name);
    if (std::isnan(value) || std::isinf(value))
        json_builder_add_null_value(b);
    else
        json_builder_add_double_value(b, value);
}

void add_int(JsonBuilder *b, const char *name, gint64 value)
{
    json_builder_set_member_name(b, name);
    json_builder_add_int_value(b, value);
}

void add_string(JsonBuilder *b, const char *name, const std::string &value)
{
    json_builder_set_member_name(b, name);
    json_builder_add_string_value(b, value.c_str());
}

void add_figures(JsonBuilder *b, const Group &g)
{
    json_builder_set_member_name(b, "figures");
    json_builder_begin_object(b);
    for (const auto &[name, stat] : g.figures) {
        json_builder_set_member_name(b, name.c_str());
        json_builder_begin_object(b);
        add_double(b, "median", stat.median());
        add_double(b, "min", stat.min());
        add_double(b, "max", stat.max());
        json_builder_set_member_name(b, "rounds");
        json_builder_begin_array(b);
        for (double v : stat.samples)
            json_builder_add_double_value(b, v);
        json_builder_end_array(b);
        json_builder_end_object(b);
    }
    json_builder_end_object(b);
}

void add_groups(JsonBuilder *b, const Report &report, const char *scenario)
{
    json_builder_set_member_name(b, scenario);
    json_builder_begin_array(b);
    for (const Group *g : groups_of(report, scenario)) {
        json_builder_begin_object(b);
        add_int(b, "hosts", g->hosts);
        add_string(b, "tool", g->tool);
        json_builder_set_member_name(b, "stock_cache");
        json_builder_add_boolean_value(b, g->stock_cache);
        add_int(b, "cache_entries_max", g->cache_entries_max);
        add_int(b, std::string_view(scenario) == "peers" ? "window" : "timeout", g->setting);
        if (std::string_view(scenario) == "coalesce") {
            add_int(b, "callers", g->callers);
            add_double(b, "cpu_vs_one_caller", coalesce_cpu_ratio(report, *g));
        }
        if (g->stock_cache) {
            json_builder_set_member_name(b, "limited_by");
            json_builder_add_string_value(b, "avahi-daemon: its stock cache-entries-max drops records past it");
        }
        add_figures(b, *g);
        json_builder_end_object(b);
    }
    json_builder_end_array(b);
}

std::string machine_text()
{
    utsname name{};
    if (uname(&name) != 0)
        return "";
    return std::string(name.sysname) + " " + name.release + " " + name.machine;
}

bool write_report(const Report &report, const std::vector<Ratio> &ratios, const std::vector<Target> &targets,
                  guint rounds, const char *path)
{
    g_autoptr(JsonBuilder) b = json_builder_new();
    json_builder_begin_object(b);
    g_autoptr(GDateTime) now = g_date_time_new_now_utc();
    g_autofree char *date = g_date_time_format_iso8601(now);
    add_string(b, "date", date);
    add_int(b, "cores", g_get_num_processors());
    add_string(b, "machine", machine_text());
    add_int(b, "rounds", rounds);
    add_string(b, "cache", report.cache);
    add_string(b, "cache_note",
               report.cache == "cold" ? "the device's avahi-daemon is restarted before every measured call and tool run"
                                      : "every call finds the cache as the previous call left it; one uncounted call "
                                        "fills it first");
    json_builder_set_member_name(b, "layouts");
    json_builder_begin_array(b);
    for (const LayoutInfo &l : report.layouts) {
        json_builder_begin_object(b);
        add_int(b, "hosts", l.hosts);
        json_builder_set_member_name(b, "stock_cache");
        json_builder_add_boolean_value(b, l.stock_cache);
        add_int(b, "cache_entries_max", l.cache_entries_max);
        add_int(b, "peers", l.peers);
        add_int(b, "advertised", l.advertised);
        if (!l.error.empty())
            add_string(b, "error", l.error);
        json_builder_end_object(b);
    }
    json_builder_end_array(b);
    for (const char *scenario : {"scale", "peers", "coalesce", "activation"})
        add_groups(b, report, scenario);
    json_builder_set_member_name(b, "ratios");
    json_builder_begin_array(b);
    for (const Ratio &r : ratios) {
        json_builder_begin_object(b);
        add_int(b, "hosts", r.hosts);
        add_int(b, "timeout", r.timeout);
        add_string(b, "against", r.peer);
        add_int(b, "against_window", r.peer_window);
        add_double(b, "answer_time", r.answer);
        json_builder_set_member_name(b, "both_complete");
        json_builder_add_boolean_value(b, r.both_complete());
        add_double(b, "cpu_per_service", r.cpu);
        add_double(b, "cpu_per_service_with_avahi", r.device_cpu);
        add_double(b, "ours_lowest_complete_pct", r.ours_pct);
        add_double(b, "theirs_lowest_complete_pct", r.peer_pct);
        json_builder_end_object(b);
    }
    json_builder_end_array(b);
    json_builder_set_member_name(b, "targets");
    json_builder_begin_array(b);
    for (const Target &t : targets) {
        json_builder_begin_object(b);
        add_string(b, "goal", t.goal);
        add_double(b, "value", t.value);
        json_builder_set_member_name(b, "met");
        json_builder_add_boolean_value(b, t.met);
        json_builder_end_object(b);
    }
    json_builder_end_array(b);
    json_builder_end_object(b);

    g_autoptr(JsonNode) root = json_builder_get_root(b);
    g_autoptr(JsonGenerator) generator = json_generator_new();
    json_generator_set_pretty(generator, TRUE);
    json_generator_set_root(generator, root);
    g_autoptr(GError) error = nullptr;
    if (!json_generator_to_file(generator, path, &error)) {
        g_printerr("bench_report: %s\n", error->message);
        return false;
    }
    return true;
}
} // namespace

int main(int argc, char **argv)
{
    g_autofree char *out = nullptr;
    gint rounds = 0;
    const GOptionEntry entries[] = {
        {"out", 0, 0, G_OPTION_ARG_FILENAME, &out, "the JSON document to write", "FILE"},
        {"rounds", 0, 0, G_OPTION_ARG_INT, &rounds, "rounds per figure, for the document", "N"},
        {},
    };
    g_autoptr(GOptionContext) context = g_option_context_new("DOCUMENT... - the benchmark's table");
    g_option_context_add_main_entries(context, entries, nullptr);
    g_autoptr(GError) error = nullptr;
    if (!g_option_context_parse(context, &argc, &argv, &error) || out == nullptr || argc < 2) {
        g_printerr("bench_report: usage: bench_report --out FILE [--rounds N] DOCUMENT...\n");
        return 2;
    }
    Report report;
    for (int i = 1; i < argc; i++)
        if (!read_document(argv[i], report))
            return 1;
    std::sort(report.layouts.begin(), report.layouts.end(), [](const LayoutInfo &a, const LayoutInfo &b) {
        return std::tie(a.hosts, a.stock_cache) < std::tie(b.hosts, b.stock_cache);
    });
    std::printf("mdns-discoveryd benchmark: %u cores, %s cache (%s); median [min-max] over %d rounds\n",
                g_get_num_processors(), report.cache.c_str(),
                report.cache == "cold" ? "the device's avahi-daemon restarted before every call and tool run"
                                       : "as the previous call left it",
                rounds);
    print_scale(report);
    const std::vector<Ratio> ratios = ratios_of(report);
    print_peers(report);
    print_ratios(ratios);
    print_coalesce(report);
    print_activation(report);
    const std::vector<Target> targets = targets_of(report);
    print_targets(targets);
    print_layout_errors(report);
    const bool failed =
        std::any_of(report.layouts.begin(), report.layouts.end(), [](const LayoutInfo &l) { return !l.error.empty(); });
    return write_report(report, ratios, targets, guint(rounds), out) && !failed ? 0 : 1;
}
