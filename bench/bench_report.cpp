// bench_report: reads the JSON lines bench_discover appended (one per run) and prints the medians with their
// spread, ours against the tools a user would run instead, and the targets the figures are read against.
//
//     bench_report FILE...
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
constexpr double COMPLETE_AT_SHORT_WINDOW_MAX_HOSTS = 1000; // T = 1 must be complete up to here, T >= 3 always
constexpr double QUICK_REPLY_MAX_HOSTS = 450;
constexpr double QUICK_REPLY_PAST_T_S = 0.3;
constexpr double LARGE_HOSTS = 1000;
constexpr double LARGE_REPLY_PAST_T_S = 1.0;
constexpr double RESOLVE_GRACE_S = 10.0; // the daemon's resolve grace after the window, the bound beyond
constexpr double COALESCE_MANY = 100;
constexpr double COALESCE_CPU_RATIO_MAX = 1.5;

// The runs of one figure's row: one layout, one scenario, one tool with its window and callers.
struct Key {
    double hosts;
    std::string family;
    bool stock;
    int order; // Discover's calls first, then the tools, coalescing and activation
    std::string scenario, tool;
    double t, callers;
    auto operator<=>(const Key &) const = default;
};

struct Row {
    double cache_entries_max = 0;
    std::vector<JsonObject *> runs;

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
        return v.empty() ? NAN : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    }
    double lowest(const char *name) const { return samples(name).empty() ? NAN : samples(name).front(); }
    // Runs where `name` is true (a flag) or above zero (a count).
    guint count(const char *name) const
    {
        return guint(std::count_if(runs.begin(), runs.end(), [name](JsonObject *r) {
            JsonNode *n = json_object_get_member(r, name);
            return n != nullptr && (json_node_get_value_type(n) == G_TYPE_BOOLEAN ? json_node_get_boolean(n)
                                                                                  : json_node_get_double(n) > 0);
        }));
    }
    // "median [min-max]", or the median alone when every run gave it.
    std::string text(const char *name, int decimals) const
    {
        const std::vector<double> v = samples(name);
        if (v.empty())
            return "-";
        g_autofree char *m = g_strdup_printf("%.*f", decimals, median(name));
        if (v.front() == v.back())
            return m;
        g_autofree char *all = g_strdup_printf("%s [%.*f-%.*f]", m, decimals, v.front(), decimals, v.back());
        return all;
    }
};

std::string who(const Key &k)
{
    if (k.tool == "Discover")
        return "Discover T=" + std::to_string(int(k.t)) + (k.callers > 1 ? " x" + std::to_string(int(k.callers)) : "");
    return k.tool == "zeroconf" ? "zeroconf " + std::to_string(int(k.t)) + " s" : k.tool + " -t";
}

std::string layout_name(const Key &k)
{
    return std::to_string(int(k.hosts)) + (k.stock ? "*" : "") + " " + (k.family == "dual" ? "dual" : "IPv4");
}

// CPU per complete service, of the tool alone (`with_avahi` false) or with the device's avahi-daemon's share.
double per_service_us(const Row &row, bool with_avahi)
{
    const double complete = row.median("complete");
    const double cpu = row.median("cpu_ms") + (with_avahi ? row.median("avahi_cpu_ms") : 0);
    return complete > 0 ? cpu * 1000 / complete : NAN;
}

void print_runs(const std::map<Key, Row> &rows)
{
    // What each column means is in README.md, beside the scenarios.
    std::printf("\nDiscover and what a user would run instead (complete: port, TXT and every address of the host)\n");
    std::printf("%-11s %6s  %-16s %18s %6s %20s %18s %20s %22s  %s\n", "hosts", "cache", "who", "complete %", "found",
                "past T (s)", "CPU (ms)", "avahi CPU (ms)", "peak RSS (KiB)", "flags");
    for (const auto &[k, row] : rows) {
        if (k.scenario != "scale" && k.scenario != "peers")
            continue;
        std::string flags;
        if (guint n = row.count("empty"))
            flags += " empty in " + std::to_string(n);
        if (guint n = row.count("too_many_objects"))
            flags += " !objects in " + std::to_string(n);
        if (guint n = row.count("killed"))
            flags += " killed in " + std::to_string(n);
        std::printf("%-11s %6.0f  %-16s %18s %6.0f %20s %18s %20s %22s %s\n", layout_name(k).c_str(),
                    row.cache_entries_max, who(k).c_str(), row.text("complete_pct", 1).c_str(), row.median("found"),
                    row.text("past_t_s", 3).c_str(), row.text("cpu_ms", 0).c_str(), row.text("avahi_cpu_ms", 0).c_str(),
                    row.text("peak_rss_kib", 0).c_str(), flags.c_str());
    }
    std::printf("* avahi-daemon's stock cache-entries-max; empty: a success that found nothing; !objects: avahi-daemon "
                "refused resolves\n");

    std::printf("\nOurs / theirs (ratios of the medians; below 1 is in our favour)\n%-11s %-16s %-16s %12s %14s "
                "%24s\n",
                "hosts", "Discover", "against", "answer time", "CPU/service", "CPU/service with avahi");
    for (const auto &[k, ours] : rows) {
        if (k.scenario != "scale")
            continue;
        for (const auto &[j, theirs] : rows) {
            if (j.scenario != "peers" || std::tie(j.hosts, j.family, j.stock) != std::tie(k.hosts, k.family, k.stock) ||
                (j.tool == "zeroconf" && j.t != k.t))
                continue;
            std::printf("%-11s %-16s %-16s %12.2f %14.2f %24.2f\n", layout_name(k).c_str(), who(k).c_str(),
                        who(j).c_str(), ours.median("answer_s") / theirs.median("answer_s"),
                        per_service_us(ours, false) / per_service_us(theirs, false),
                        per_service_us(ours, true) / per_service_us(theirs, true));
        }
    }
}

void print_coalesce_and_activation(const std::map<Key, Row> &rows)
{
    bool header = false;
    for (const auto &[k, row] : rows) {
        if (k.scenario != "coalesce")
            continue;
        if (!header)
            std::printf("\nCoalescing: identical concurrent callers, each on a connection of its own\n%-11s %8s %12s "
                        "%11s %16s %18s %18s\n",
                        "hosts", "callers", "discoveries", "same value", "CPU (ms)", "avahi CPU (ms)", "spread (ms)");
        header = true;
        std::printf("%-11s %8.0f %12.0f %11s %16s %18s %18s\n", layout_name(k).c_str(), k.callers,
                    row.median("discoveries"), row.lowest("same_value") > 0 ? "yes" : "NO",
                    row.text("cpu_ms", 0).c_str(), row.text("avahi_cpu_ms", 0).c_str(),
                    row.text("spread_ms", 1).c_str());
    }
    header = false;
    for (const auto &[k, row] : rows) {
        if (k.scenario != "activation")
            continue;
        if (!header)
            std::printf("\nActivation: a call that the device's bus starts the daemon for, then its idle exit\n%-11s "
                        "%4s %18s %18s %18s %16s %18s\n",
                        "hosts", "T", "complete %", "started (s)", "past T (s)", "CPU (ms)", "idle exit (s)");
        header = true;
        std::printf("%-11s %4.0f %18s %18s %18s %16s %18s\n", layout_name(k).c_str(), k.t,
                    row.text("complete_pct", 1).c_str(), row.text("activation_s", 3).c_str(),
                    row.text("past_t_s", 3).c_str(), row.text("cpu_ms", 0).c_str(), row.text("idle_exit_s", 2).c_str());
    }
}

void print_targets(const std::map<Key, Row> &rows)
{
    std::printf("\nTargets\n");
    auto target = [](const std::string &goal, bool met, const std::string &value) {
        std::printf("  %-7s %-62s %s\n", met ? "met" : "MISSED", goal.c_str(), value.c_str());
    };
    for (const auto &[k, row] : rows) {
        const std::string where = layout_name(k) + " T=" + std::to_string(int(k.t));
        if (k.scenario == "scale" && !k.stock) {
            if (k.t >= 3 || k.hosts <= COMPLETE_AT_SHORT_WINDOW_MAX_HOSTS) {
                const double lowest = row.lowest("complete_pct");
                target(where + ": complete 100% in every round", lowest >= COMPLETE_PCT && row.count("empty") == 0,
                       "lowest " + std::to_string(lowest).substr(0, 5) + "%");
            }
            const double limit = k.hosts <= QUICK_REPLY_MAX_HOSTS ? QUICK_REPLY_PAST_T_S
                                 : k.hosts <= LARGE_HOSTS         ? LARGE_REPLY_PAST_T_S
                                                                  : RESOLVE_GRACE_S;
            g_autofree char *goal = g_strdup_printf("%s: reply - T median <= %g s", where.c_str(), limit);
            target(goal, row.median("past_t_s") <= limit, row.text("past_t_s", 3) + " s");
        }
        if (k.scenario == "coalesce" && k.callers == COALESCE_MANY) {
            Key one = k;
            one.callers = 1;
            const auto single = rows.find(one);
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
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_report FILE...\n");
        return 2;
    }
    std::vector<GLibPtr<JsonParser, g_object_unref>> parsers; // each owns its line's objects until the end
    std::map<Key, Row> rows;
    std::vector<std::string> errors;
    std::string cache;
    double cores = 0, rounds = 0;
    for (int i = 1; i < argc; i++) {
        g_autofree char *text = nullptr;
        g_autoptr(GError) error = nullptr;
        if (!g_file_get_contents(argv[i], &text, nullptr, &error)) {
            std::fprintf(stderr, "bench_report: %s\n", error->message);
            return 1;
        }
        g_auto(GStrv) lines = g_strsplit(text, "\n", 0);
        for (char **line = lines; *line != nullptr; line++) {
            JsonParser *parser = parsers.emplace_back(json_parser_new()).get();
            if (**line == '\0' || !json_parser_load_from_data(parser, *line, -1, nullptr) ||
                !JSON_NODE_HOLDS_OBJECT(json_parser_get_root(parser)))
                continue;
            JsonObject *r = json_node_get_object(json_parser_get_root(parser));
            auto number = [r](const char *name) { return json_object_get_double_member_with_default(r, name, 0); };
            auto string = [r](const char *name) { return json_object_get_string_member_with_default(r, name, ""); };
            const std::string where =
                std::to_string(int(number("hosts"))) + " hosts, " + string("family") +
                (json_object_get_boolean_member_with_default(r, "stock_cache", FALSE) ? ", stock cache" : "");
            if (json_object_has_member(r, "error")) {
                errors.push_back(where + ": " + string("error"));
                continue;
            }
            const std::string scenario = string("scenario");
            const int order = scenario == "scale" ? 0 : scenario == "peers" ? 1 : scenario == "coalesce" ? 2 : 3;
            Row &row = rows[{number("hosts"), string("family"),
                             bool(json_object_get_boolean_member_with_default(r, "stock_cache", FALSE)), order,
                             scenario, string("tool"), number("T"), number("callers")}];
            row.cache_entries_max = number("cache_entries_max");
            row.runs.push_back(r);
            cores = number("cores");
            cache = string("cache");
            rounds = std::max(rounds, number("round"));
        }
    }
    std::printf("mdns-discoveryd benchmark: %.0f cores, %s cache%s; median [min-max] over %.0f rounds\n", cores,
                cache.c_str(), cache == "cold" ? " (the device's avahi-daemon restarted before every run)" : "",
                rounds);
    print_runs(rows);
    print_coalesce_and_activation(rows);
    print_targets(rows);
    for (const std::string &e : errors)
        std::printf("FAILED  %s\n", e.c_str());
    return errors.empty() ? 0 : 1;
}
