// bench_report FILE...: reads the JSON lines bench_discover appended (one per run) and prints the medians with
// their spread, ours against the tools a user would run instead, and the targets the figures are read against.
#include <glib.h>
#include <json-glib/json-glib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "glib_ptr.h"

namespace
{
// The goals the benchmark is read against; none of them is a test.
constexpr double COMPLETE_PCT = 100.0;
// Consulted for layouts that have no entry in SCALE_TARGETS, where completeness is judged on the
// worst round instead of the median.
constexpr double COMPLETE_AT_SHORT_WINDOW_MAX_HOSTS = 1000; // T = 1 must be complete up to here, T >= 3 always
// This and the next three constants form a ladder for the median reply after T: up to 450 hosts
// 0.3 s, up to 1000 hosts 1.0 s, beyond that RESOLVE_GRACE_S. A 500-host row, for instance, is
// held to 1.0 s.
constexpr double QUICK_REPLY_MAX_HOSTS = 450;
constexpr double QUICK_REPLY_PAST_T_S = 0.3;
constexpr double LARGE_HOSTS = 1000;
constexpr double LARGE_REPLY_PAST_T_S = 1.0;
constexpr double RESOLVE_GRACE_S = 10.0; // the daemon's resolve grace after the window, the bound beyond
// Compared for equality with a row's caller count, so a run with 50 or 200 callers gets no
// coalescing goal. The goal's text in print_targets spells out both 100 and 1.5, so change it
// together with these two constants.
constexpr double COALESCE_MANY = 100;
constexpr double COALESCE_CPU_RATIO_MAX = 1.5;
// The large networks: the median share complete and the median reply - T, for a layout of both families.
struct ScaleTarget {
    // hosts and t select the entry; complete_pct is a floor and past_t_s a ceiling, both applied
    // to medians.
    double hosts, t, complete_pct, past_t_s;
};
// An entry applies when hosts and T are both equal to the row's, and it then replaces the general
// completeness and reply goals for that row. Exact comparison of doubles is fine here because
// these are small whole numbers.
constexpr ScaleTarget SCALE_TARGETS[] = {
    {450, 1, 100, 0.3}, {1000, 1, 99, 0.5}, {1000, 3, 100, 0.3}, {2500, 5, 95, 1.0}, {2500, 10, 99, 1.0}};
// The device's avahi-daemon's CPU for a call, against its CPU for a zeroconf run of the same window.
constexpr double AVAHI_CPU_RATIO_MAX = 1.5;
// The daemon's own CPU per complete service against avahi-browse's, on this layout.
constexpr double CPU_PER_SERVICE_HOSTS = 450;
// Tested only for rows of exactly CPU_PER_SERVICE_HOSTS hosts that have an avahi-browse row of the
// same layout to compare with.
constexpr double CPU_PER_SERVICE_RATIO_MAX = 0.6;

// The querier (the mdns provider), which asks the network itself, has goals of its own beside these: every service
// in every round up to this size, and its reply this close to the window up to the smaller one.
constexpr double QUERIER_COMPLETE_MAX_HOSTS = 450;
// These apply on top of the goals a querier row shares with the other provider, so a 100-host row
// can meet the 0.3 s goal and still miss the 0.02 s one.
constexpr double QUERIER_QUICK_REPLY_MAX_HOSTS = 100;
constexpr double QUERIER_QUICK_REPLY_PAST_T_S = 0.02;

// The split into peers of lines written before it was an option, and whether their peers heard one another.
constexpr double HOSTS_PER_PEER_DEFAULT = 250;

// The runs of one figure's row: one layout, one scenario, one tool with its window and callers.
struct Key {
    // The defaulted comparison goes through the fields in declaration order, so this order is also
    // the order of the printed rows: by hosts first, then the rest of the layout, then tool,
    // scenario, window and callers. Moving a field reorders the tables, and the brace-initialised
    // keys further down rely on the same positions.
    double hosts;
    std::string family;
    bool stock;
    double hosts_per_peer;
    bool isolated;
    std::string tool, scenario; // "Discover" sorts before the tools

    // Both are 0 when the JSON line lacks them, which the lookups in print_targets count on when
    // they search for a tool's row.
    double t, callers;
    std::string provider; // the daemon's DNS-SD provider; empty for the tools
    auto operator<=>(const Key &) const = default;
};

// The runs are borrowed pointers into JSON trees owned by the parsers in main, so a Row must not
// be used after those are gone.
struct Row {
    double cache_entries_max = 0;
    std::vector<JsonObject *> runs;

    // Runs without the member are left out rather than counted as zero, so a figure's median may
    // rest on fewer runs than the row holds. The ascending sort is what lets callers take the
    // front as minimum and the back as maximum.
    std::vector<double> samples(const char *name) const
    {
        std::vector<double> v;
        for (JsonObject *r : runs)
            if (json_object_has_member(r, name))
                v.push_back(json_object_get_double_member(r, name));
        std::sort(v.begin(), v.end());
        return v;
    }
    double median(const char *name) const
    {
        const std::vector<double> v = samples(name);
        // An odd count takes the middle value, an even one the mean of the middle two: 1, 2, 4, 9
        // gives (2 + 4) / 2 = 3. With no samples the NAN travels through later arithmetic and
        // makes any "<=" or ">=" goal false, so a figure nobody recorded shows as MISSED instead
        // of met.
        return v.empty() ? NAN : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    }
    double lowest(const char *name) const { return samples(name).empty() ? NAN : samples(name).front(); }
    // Runs where `name` (a flag or a count) is above zero.
    guint count(const char *name) const
    {
        // Unlike samples(), a run that lacks the member counts as zero here, so flags may simply
        // be omitted from a line.
        return guint(std::count_if(runs.begin(), runs.end(), [name](JsonObject *r) {
            return json_object_get_double_member_with_default(r, name, 0) > 0;
        }));
    }
    // "median [min-max]", or the median alone when every run gave it.
    std::string text(const char *name, int decimals) const
    {
        const std::vector<double> v = samples(name);
        if (v.empty())
            return "-";
        g_autofree char *m = g_strdup_printf("%.*f", decimals, median(name));
        // With three decimals, samples 0.31, 0.34 and 0.52 give "0.340 [0.310-0.520]".
        g_autofree char *all = g_strdup_printf("%s [%.*f-%.*f]", m, decimals, v.front(), decimals, v.back());
        // The samples are compared unrounded, so 10.01 and 10.04 at one decimal still print a
        // range, "10.0 [10.0-10.0]". The chosen buffer is copied into the returned string before
        // g_autofree releases both.
        return v.front() == v.back() ? m : all;
    }
};

std::string who(const Key &k)
{
    // The scenario is tested before the tool, otherwise a browse-alone run would get the " -t"
    // label of the one-shot tools and lose its window.
    if (k.scenario == "browse")
        return "browse alone " + std::to_string(int(k.t)) + " s";
    // Gives labels such as "Discover/mdns T=3", with " x100" added when there is more than one
    // caller.
    if (k.tool == "Discover")
        return "Discover/" + k.provider + " T=" + std::to_string(int(k.t)) +
               (k.callers > 1 ? " x" + std::to_string(int(k.callers)) : "");
    return k.tool == "zeroconf" ? "zeroconf " + std::to_string(int(k.t)) + " s" : k.tool + " -t";
}

// "1000/25i IPv4": hosts, hosts per peer, "i" when the peers heard only the device.
std::string layout_name(const Key &k)
{
    // A stock cache adds "*" after the optional "i", as in "1000/25i* IPv4". Any family other than
    // "dual", a missing one included, is shown as IPv4.
    return std::to_string(int(k.hosts)) + "/" + std::to_string(int(k.hosts_per_peer)) + (k.isolated ? "i" : "") +
           (k.stock ? "*" : "") + " " + (k.family == "dual" ? "dual" : "IPv4");
}

// CPU per complete service, of the tool alone (`with_avahi` false) or with the device's avahi-daemon's share.
double per_service_us(const Row &row, bool with_avahi)
{
    // This divides one median by another; it is not the median of per-run quotients. A median of
    // 90 ms over 450 complete services gives 90 * 1000 / 450 = 200 us. Zero or unrecorded complete
    // services give NAN, since NAN > 0 is false too.
    const double complete = row.median("complete");
    const double cpu = row.median("cpu_ms") + (with_avahi ? row.median("avahi_cpu_ms") : 0);
    return complete > 0 ? cpu * 1000 / complete : NAN;
}

// The figures a table may show: their title and decimals. What each means is in README.md, beside the scenarios.
const std::map<std::string, std::pair<const char *, int>> FIGURES = {
    {"complete_pct", {"complete %", 1}},     {"found", {"found", 0}},
    {"past_t_s", {"past T (s)", 3}},         {"cpu_ms", {"CPU (ms)", 0}},
    {"avahi_cpu_ms", {"avahi CPU (ms)", 0}}, {"peak_rss_kib", {"peak RSS (KiB)", 0}},
    {"discoveries", {"discoveries", 0}},     {"same_value", {"same value", 0}},
    {"spread_ms", {"spread (ms)", 1}},       {"activation_s", {"started (s)", 3}},
    {"idle_exit_s", {"idle exit (s)", 2}},   {"announced_pct", {"announced %", 1}},
    {"announced", {"announced", 0}},         {"last_announced_s", {"last at (s)", 3}},
    {"rcvbuf_errors", {"rcvbuf drops", 0}},  {"rmem_max", {"rmem_max", 0}},
    {"peers_cpu_ms", {"peers CPU (ms)", 0}},
};

// A table of the rows of some scenarios: the layout, who ran, then one column per figure ("median [min-max]").
void print_table(const std::map<Key, Row> &rows, const char *title, const std::vector<std::string> &scenarios,
                 const std::vector<std::string> &figures)
{
    // Without a matching row nothing is printed, not even the title, so a file that holds one
    // scenario yields no empty tables.
    if (std::none_of(rows.begin(), rows.end(), [&](const auto &row) {
            return std::find(scenarios.begin(), scenarios.end(), row.first.scenario) != scenarios.end();
        }))
        return;
    // The column widths here and those of the row format below must stay equal for the columns to
    // line up.
    std::printf("\n%s\n%-17s %6s  %-23s", title, "hosts", "cache", "who");
    // at() throws for a name FIGURES does not hold, so a new figure needs its entry there before a
    // table can ask for it.
    for (const std::string &f : figures)
        std::printf(" %22s", FIGURES.at(f).first);
    std::printf("  flags\n");
    for (const auto &[k, row] : rows) {
        if (std::find(scenarios.begin(), scenarios.end(), k.scenario) == scenarios.end())
            continue;
        std::printf("%-17s %6.0f  %-23s", layout_name(k).c_str(), row.cache_entries_max, who(k).c_str());
        for (const std::string &f : figures)
            std::printf(" %22s", row.text(f.c_str(), FIGURES.at(f).second).c_str());
        // A flag appears only if some run raised it, followed by the number of such runs, for
        // example "killed in 2".
        for (const char *flag : {"empty", "too_many_objects", "killed"})
            if (guint n = row.count(flag))
                std::printf(" %s in %u", flag, n);
        std::printf("\n");
    }
}

void print_ratios(const std::map<Key, Row> &rows)
{
    std::printf(
        "\nOurs / theirs (ratios of the medians; below 1 is in our favour)\n%-17s %-23s %-18s %12s %14s %24s %10s\n",
        "hosts", "Discover", "against", "answer time", "CPU/service", "CPU/service with avahi", "avahi CPU");
    // Pairs each "scale" row with the "peers" and "browse" rows of the same layout. avahi-browse
    // is matched whatever its window, while other tools must have run for the same T. Median
    // answers of 1.2 s against 2.4 s print as 0.50; a figure missing on either side prints as nan.
    for (const auto &[k, ours] : rows)
        for (const auto &[j, theirs] : rows)
            if (k.scenario == "scale" && (j.scenario == "peers" || j.scenario == "browse") &&
                std::tie(j.hosts, j.family, j.stock, j.hosts_per_peer, j.isolated) ==
                    std::tie(k.hosts, k.family, k.stock, k.hosts_per_peer, k.isolated) &&
                (j.tool == "avahi-browse" || j.t == k.t))
                std::printf("%-17s %-23s %-18s %12.2f %14.2f %24.2f %10.2f\n", layout_name(k).c_str(), who(k).c_str(),
                            who(j).c_str(), ours.median("answer_s") / theirs.median("answer_s"),
                            per_service_us(ours, false) / per_service_us(theirs, false),
                            per_service_us(ours, true) / per_service_us(theirs, true),
                            ours.median("avahi_cpu_ms") / theirs.median("avahi_cpu_ms"));
}

void print_targets(const std::map<Key, Row> &rows)
{
    std::printf("\nTargets\n");
    // Prints the verdict and nothing more: a missed goal does not change the exit status.
    auto target = [](const std::string &goal, bool met, const std::string &value) {
        std::printf("  %-7s %-62s %s\n", met ? "met" : "MISSED", goal.c_str(), value.c_str());
    };
    for (const auto &[k, row] : rows) {
        const std::string where =
            layout_name(k) + (k.provider.empty() ? "" : " " + k.provider) + " T=" + std::to_string(int(k.t));
        // Matches on hosts and T alone, so both address families and both providers are held to
        // the same entry.
        const auto scale = std::find_if(std::begin(SCALE_TARGETS), std::end(SCALE_TARGETS),
                                        [&k](const ScaleTarget &s) { return s.hosts == k.hosts && s.t == k.t; });
        // Finds the row of another tool in the same layout, or nullptr if it was not run. The key
        // has to match in full, so callers is 0 and provider empty, which is what main stores for
        // a tool's line without those members.
        auto peer = [&rows, &k](const char *tool, const char *scenario, double t) {
            const auto it =
                rows.find({k.hosts, k.family, k.stock, k.hosts_per_peer, k.isolated, tool, scenario, t, 0, ""});
            return it == rows.end() ? nullptr : &it->second;
        };
        // Rows with the stock cache are shown in the tables but are not held to these goals.
        if (k.scenario == "scale" && !k.stock) {
            target(where + ": no empty success", row.count("empty") == 0,
                   std::to_string(row.count("empty")) + " of " + std::to_string(row.runs.size()));
            // Without a zeroconf run of the same window there is nothing to compare with, and the
            // goal is left out rather than missed. 300 ms against 240 ms would give 1.25 x, which
            // is met.
            if (const Row *zeroconf = peer("zeroconf", "peers", k.t)) {
                const double ratio = row.median("avahi_cpu_ms") / zeroconf->median("avahi_cpu_ms");
                g_autofree char *goal =
                    g_strdup_printf("%s: avahi CPU <= %g x zeroconf's", where.c_str(), AVAHI_CPU_RATIO_MAX);
                g_autofree char *value = g_strdup_printf("%.2f x", ratio);
                target(goal, ratio <= AVAHI_CPU_RATIO_MAX, value);
            }
            // The window is 0 here because the lookup expects avahi-browse's lines to carry no T.
            const Row *browse = peer("avahi-browse", "peers", 0);
            if (k.hosts == CPU_PER_SERVICE_HOSTS && browse != nullptr) {
                const double ratio = per_service_us(row, false) / per_service_us(*browse, false);
                g_autofree char *goal = g_strdup_printf("%s: CPU per service <= %g x avahi-browse's", where.c_str(),
                                                        CPU_PER_SERVICE_RATIO_MAX);
                g_autofree char *value = g_strdup_printf("%.2f x", ratio);
                target(goal, ratio <= CPU_PER_SERVICE_RATIO_MAX, value);
            }
        }
        // A layout listed in SCALE_TARGETS is judged by its entry and skips the branch below: 1000
        // hosts at T=1 needs a 99% median within 0.5 s, while 450 hosts at T=3 is not listed and
        // takes the general goals.
        if (k.scenario == "scale" && !k.stock && scale != std::end(SCALE_TARGETS)) {
            g_autofree char *complete =
                g_strdup_printf("%s: complete median >= %g%%", where.c_str(), scale->complete_pct);
            target(complete, row.median("complete_pct") >= scale->complete_pct, row.text("complete_pct", 1) + "%");
            g_autofree char *past = g_strdup_printf("%s: reply - T median <= %g s", where.c_str(), scale->past_t_s);
            target(past, row.median("past_t_s") <= scale->past_t_s, row.text("past_t_s", 3) + " s");
        } else if (k.scenario == "scale" && !k.stock) {
            // A short window on a larger network, such as 2500 hosts at T=1, gets no completeness
            // goal, just the reply bound below.
            if (k.t >= 3 || k.hosts <= COMPLETE_AT_SHORT_WINDOW_MAX_HOSTS) {
                const double lowest = row.lowest("complete_pct");
                // One round under 100% misses the goal. The shown value is cut to five characters,
                // not rounded, so 99.996 reads "99.99" and cannot pass for 100.
                target(where + ": complete 100% in every round", lowest >= COMPLETE_PCT && row.count("empty") == 0,
                       "lowest " + std::to_string(lowest).substr(0, 5) + "%");
            }
            const double limit = k.hosts <= QUICK_REPLY_MAX_HOSTS ? QUICK_REPLY_PAST_T_S
                                 : k.hosts <= LARGE_HOSTS         ? LARGE_REPLY_PAST_T_S
                                                                  : RESOLVE_GRACE_S;
            g_autofree char *goal = g_strdup_printf("%s: reply - T median <= %g s", where.c_str(), limit);
            target(goal, row.median("past_t_s") <= limit, row.text("past_t_s", 3) + " s");
        }
        // Separate from the chain above, so a 450-host querier row at T=1 is judged both on its
        // median by SCALE_TARGETS and on its worst round here.
        if (k.scenario == "scale" && !k.stock && k.provider == "mdns" && k.hosts <= QUERIER_COMPLETE_MAX_HOSTS) {
            const double lowest = row.lowest("complete_pct");
            target(where + ": querier complete 100% in every round", lowest >= COMPLETE_PCT && row.count("empty") == 0,
                   "lowest " + std::to_string(lowest).substr(0, 5) + "%");
        }
        if (k.scenario == "scale" && !k.stock && k.provider == "mdns" && k.hosts <= QUERIER_QUICK_REPLY_MAX_HOSTS) {
            g_autofree char *goal =
                g_strdup_printf("%s: querier reply - T median <= %g s", where.c_str(), QUERIER_QUICK_REPLY_PAST_T_S);
            target(goal, row.median("past_t_s") <= QUERIER_QUICK_REPLY_PAST_T_S, row.text("past_t_s", 3) + " s");
        }
        if (k.scenario == "coalesce" && k.callers == COALESCE_MANY) {
            // The baseline is the row that differs in nothing but having one caller. If it was not
            // run, the ratio is NAN and the goal shows as MISSED with "nan x". 42 ms against 30 ms
            // gives 1.40 x, which is met.
            const auto single = rows.find(
                {k.hosts, k.family, k.stock, k.hosts_per_peer, k.isolated, k.tool, k.scenario, k.t, 1, k.provider});
            const double ratio = single == rows.end() ? NAN : row.median("cpu_ms") / single->second.median("cpu_ms");
            g_autofree char *value = g_strdup_printf("%.2f x", ratio);
            target(layout_name(k) + ": 100 coalesced callers <= 1.5 x the CPU of one", ratio <= COALESCE_CPU_RATIO_MAX,
                   value);
        }
    }
}
} // namespace

int main(int argc, char **argv)
{
    // The comma operator prints the usage and then yields 2, keeping this apart from the status 1
    // used for unreadable files and failed runs.
    if (argc < 2)
        return std::fprintf(stderr, "usage: bench_report FILE...\n"), 2;
    // Declared outside the loops because the rows keep raw pointers into these trees until the
    // last table is printed.
    std::vector<GLibPtr<JsonParser, g_object_unref>> parsers; // each owns its line's objects until the end
    std::map<Key, Row> rows;
    std::vector<std::string> errors;
    std::string cache;
    double cores = 0, rounds = 0;
    for (int i = 1; i < argc; i++) {
        g_autofree char *text = nullptr;
        g_autoptr(GError) error = nullptr;
        // An unreadable file ends the program before anything is reported, so a partial set of
        // files never passes for a full one.
        if (!g_file_get_contents(argv[i], &text, nullptr, &error)) {
            std::fprintf(stderr, "bench_report: %s\n", error->message);
            return 1;
        }
        g_auto(GStrv) lines = g_strsplit(text, "\n", 0);
        for (char **line = lines; *line != nullptr; line++) {
            JsonParser *parser = parsers.emplace_back(json_parser_new()).get();
            // The root is read only after a successful load. Blank lines, including the empty
            // piece after a final newline, and lines that are not a JSON object are skipped
            // silently.
            if (**line == '\0' || !json_parser_load_from_data(parser, *line, -1, nullptr) ||
                !JSON_NODE_HOLDS_OBJECT(json_parser_get_root(parser)))
                continue;
            JsonObject *r = json_node_get_object(json_parser_get_root(parser));
            auto number = [r](const char *name) { return json_object_get_double_member_with_default(r, name, 0); };
            auto string = [r](const char *name) { return json_object_get_string_member_with_default(r, name, ""); };
            const bool stock = json_object_get_boolean_member_with_default(r, "stock_cache", FALSE);
            const double hosts_per_peer =
                json_object_get_double_member_with_default(r, "hosts_per_peer", HOSTS_PER_PEER_DEFAULT);
            const bool isolated = json_object_get_boolean_member_with_default(r, "isolated", FALSE);
            // A failed run goes to the list printed at the end and never reaches rows, so it
            // cannot pull on a median. The key built here exists only to name the layout.
            if (json_object_has_member(r, "error")) {
                errors.push_back(layout_name({number("hosts"), string("family"), stock, hosts_per_peer, isolated, "",
                                              "", 0, 0, ""}) +
                                 ": " + string("error"));
                continue;
            }
            // A call's line from before there was a second provider was the avahi provider's.
            const std::string tool = string("tool");
            // Tools keep an empty provider, which the lookup in print_targets needs to find their
            // rows.
            const std::string provider = json_object_has_member(r, "provider") ? string("provider")
                                         : tool == "Discover"                  ? "avahi"
                                                                               : "";
            // The first line with a given key creates the row and later ones join it, across files
            // too, so passing several files pools their rounds.
            Row &row = rows[{number("hosts"), string("family"), stock, hosts_per_peer, isolated, tool,
                             string("scenario"), number("T"), number("callers"), provider}];
            // The last line read wins for this value, as it does for cores and cache below.
            row.cache_entries_max = number("cache_entries_max");
            row.runs.push_back(r);
            cores = number("cores");
            cache = string("cache");
            // The headline shows the highest round number seen, not a count of runs; failed runs
            // were skipped before this point.
            rounds = std::max(rounds, number("round"));
        }
    }
    std::printf("mdns-discoveryd benchmark: %.0f cores, %s cache%s; median [min-max] over %.0f rounds\n", cores,
                cache.c_str(), cache == "cold" ? " (the device's avahi-daemon restarted before every run)" : "",
                rounds);
    print_table(rows, "Discover and what a user would run instead (complete: port, TXT and every address of the host)",
                {"scale", "peers"},
                {"complete_pct", "found", "past_t_s", "cpu_ms", "avahi_cpu_ms", "peers_cpu_ms", "peak_rss_kib",
                 "rcvbuf_errors", "rmem_max"});
    std::printf(
        "hosts: H/hosts per peer, i: each peer heard only the device, *: avahi-daemon's stock cache-entries-max;\n"
        "too_many_objects: avahi-daemon refused resolves; rcvbuf drops: the device's UDP receive-buffer drops\n");
    print_table(rows, "What avahi-daemon announces to a browse alone for the window (avahi-browse -p -k, no resolves)",
                {"browse"}, {"announced_pct", "announced", "last_announced_s", "avahi_cpu_ms", "rcvbuf_errors"});
    // Reads the same medians as the tables, so it can stand anywhere after the loading loop.
    print_ratios(rows);
    print_table(rows, "Coalescing: identical concurrent callers, each on a connection of its own", {"coalesce"},
                {"discoveries", "same_value", "cpu_ms", "avahi_cpu_ms", "spread_ms"});
    print_table(rows, "Activation: a call the device's bus starts the daemon for, then its idle exit", {"activation"},
                {"complete_pct", "activation_s", "past_t_s", "avahi_cpu_ms", "idle_exit_s"});
    print_targets(rows);
    for (const std::string &e : errors)
        std::printf("FAILED  %s\n", e.c_str());
    // Failed runs alone decide the status here; missed targets still end in 0.
    return errors.empty() ? 0 : 1;
}
