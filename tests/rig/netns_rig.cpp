#include "netns_rig.h"

#include <cstdlib>
#include <cstring>

#include <glib.h>
#include <glib/gstdio.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
constexpr const char *SCRIPT = NETNS_RIG_SCRIPT;
constexpr const char *TOOLS[] = {"ip",       "nsenter",     "unshare",   "setsid",       "flock",
                                 "hostname", "dbus-daemon", "dbus-send", "avahi-daemon", "awk"};

struct StrvFree {
    void operator()(char **strv) const noexcept { g_strfreev(strv); }
};

std::unique_ptr<char *[], StrvFree> to_strv(const std::vector<std::string> &argv) {
    std::unique_ptr<char *[], StrvFree> strv { g_new0(char *, argv.size() + 1) };
    for (size_t i = 0; i < argv.size(); i++)
        strv[i] = g_strdup(argv[i].c_str());
    return strv;
}

void set_why(std::string *why, std::string text)
{
    if (why != nullptr)
        *why = std::move(text);
}

// Reads the KEY=value lines `netns-rig up` prints.
std::map<std::string, std::string, std::less<>> parse_values(std::string_view text)
{
    std::map<std::string, std::string, std::less<>> values;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        const size_t eq = line.find('=');
        if (eq != std::string_view::npos && line.starts_with("RIG_"))
            values.emplace(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
    }
    return values;
}

// The pid in one of the rig's pid files, when that process still runs as `comm`; else 0, so that a reused pid is
// never taken for the rig's daemon.
pid_t recorded_pid(const std::string &pid_file, const char *comm)
{
    g_autofree char *text = nullptr;
    if (!g_file_get_contents(pid_file.c_str(), &text, nullptr, nullptr))
        return 0;
    const long pid = strtol(text, nullptr, 10);
    if (pid <= 0)
        return 0;
    const std::string comm_path = "/proc/" + std::to_string(pid) + "/comm";
    g_autofree char *name = nullptr;
    if (!g_file_get_contents(comm_path.c_str(), &name, nullptr, nullptr) || g_strcmp0(g_strchomp(name), comm) != 0)
        return 0;
    return pid_t(pid);
}

// Runs `argv` with the environment `envp` (nullptr: this process's) to its end; see NetnsRig::run_command.
bool run_with_environment(const std::vector<std::string> &argv, char **envp, std::string *output, std::string *why)
{
    auto strv = to_strv(argv);
    g_autofree char *out = nullptr;
    g_autofree char *err = nullptr;
    int status = 0;
    g_autoptr(GError) error = nullptr;
    if (!g_spawn_sync(nullptr, strv.get(), envp, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out, &err, &status, &error)) {
        set_why(why, std::string("cannot run ") + argv.at(0) + ": " + error->message);
        return false;
    }
    if (output != nullptr)
        *output = out != nullptr ? out : "";
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        const std::string how = WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                                  : "signal " + std::to_string(WTERMSIG(status));
        set_why(why, argv.at(0) + " " + (argv.size() > 1 ? argv[1] : "") + " failed (" + how +
                         "): " + (err != nullptr ? err : ""));
        return false;
    }
    return true;
}
} // namespace

bool NetnsRig::run_command(const std::vector<std::string> &argv, std::string *output, std::string *why)
{
    return run_with_environment(argv, nullptr, output, why);
}

bool NetnsRig::available(std::string *why)
{
    if (geteuid() != 0) {
        set_why(why, "not running as root");
        return false;
    }
    for (const char *tool : TOOLS) {
        g_autofree char *path = g_find_program_in_path(tool);
        if (path == nullptr) {
            set_why(why, std::string("the tool ") + tool + " is not installed");
            return false;
        }
    }
    if (access(SCRIPT, X_OK) != 0) {
        set_why(why, std::string(SCRIPT) + " is not executable");
        return false;
    }
    std::string failure;
    if (!run_command({"unshare", "--net", "--uts", "--mount", "true"}, nullptr, &failure)) {
        set_why(why, "cannot make namespaces: " + failure);
        return false;
    }
    return true;
}

bool NetnsRig::in_ci()
{
    const char *ci = g_getenv("CI");
    return ci != nullptr && strcmp(ci, "true") == 0;
}

std::string NetnsRig::skip_reason()
{
    std::string why;
    if (available(&why) || in_ci())
        return {};
    return "the namespace rig is unavailable: " + why;
}

std::unique_ptr<NetnsRig> NetnsRig::up(std::string_view layout_text, std::string *why)
{
    g_autoptr(GError) error = nullptr;
    g_autofree char *layout_path = nullptr;
    const int fd = g_file_open_tmp("netns-rig-layout.XXXXXX", &layout_path, &error);
    if (fd < 0) {
        set_why(why, std::string("cannot write the layout: ") + error->message);
        return nullptr;
    }
    close(fd);
    if (!g_file_set_contents(layout_path, layout_text.data(), gssize(layout_text.size()), &error)) {
        g_unlink(layout_path);
        set_why(why, std::string("cannot write the layout: ") + error->message);
        return nullptr;
    }
    // This process owns the rig: should it die without the destructor, the next `up` or `gc` tears the rig down.
    g_auto(GStrv) envp =
        g_environ_setenv(g_get_environ(), "NETNS_RIG_OWNER_PID", std::to_string(getpid()).c_str(), TRUE);
    std::string output;
    const bool ok = run_with_environment({SCRIPT, "up", layout_path}, envp, &output, why);
    g_unlink(layout_path);
    if (!ok)
        return nullptr;

    std::unique_ptr<NetnsRig> rig{new NetnsRig()};
    rig->values_ = parse_values(output);
    if (rig->dir().empty()) {
        set_why(why, "netns-rig up printed no RIG_DIR: " + output);
        return nullptr;
    }
    const int count = atoi(rig->value("RIG_PEER_COUNT").c_str());
    for (int i = 1; i <= count; i++) {
        const std::string prefix = "RIG_PEER_" + std::to_string(i) + "_";
        rig->peers_.push_back({rig->value(prefix + "NAME"), rig->value(prefix + "HOSTNAME"),
                               rig->value(prefix + "NETNS"), rig->value(prefix + "IPV4"), rig->value(prefix + "IPV6"),
                               rig->value(prefix + "IPV6_LL")});
    }
    return rig;
}

NetnsRig::~NetnsRig()
{
    std::string why;
    if (!run_script("down", &why))
        ADD_FAILURE() << "netns-rig down: " << why;
}

bool NetnsRig::run_script(const char *command, std::string *why)
{
    return run_command({SCRIPT, command, dir()}, nullptr, why);
}

const std::string &NetnsRig::value(std::string_view key) const
{
    static const std::string none;
    const auto found = values_.find(key);
    return found != values_.end() ? found->second : none;
}

unsigned NetnsRig::device_ifindex() const
{
    return unsigned(strtoul(value("RIG_DEVICE_IFINDEX").c_str(), nullptr, 10));
}

const RigPeer *NetnsRig::peer(std::string_view name) const
{
    for (const RigPeer &p : peers_)
        if (p.name == name)
            return &p;
    return nullptr;
}

std::vector<std::string> NetnsRig::exec_prefix() const
{
    return {SCRIPT, "exec", dir(), "--"};
}

std::vector<std::string> NetnsRig::peer_exec_prefix(std::string_view name) const
{
    return {SCRIPT, "exec", dir(), "--peer", std::string(name), "--"};
}

pid_t NetnsRig::device_bus_pid() const
{
    return recorded_pid(dir() + "/device/bus.pid", "dbus-daemon");
}

pid_t NetnsRig::device_avahi_pid() const
{
    return recorded_pid(dir() + "/device/avahi.pid", "avahi-daemon");
}

bool NetnsRig::stop_avahi(std::string *why)
{
    return run_script("avahi-stop", why);
}

bool NetnsRig::start_avahi(std::string *why)
{
    return run_script("avahi-start", why);
}
