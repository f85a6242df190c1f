/*
 * Runs the responder as a child process inside a rig's peer and reads back what it did. start()
 * writes the script and spawns the program; afterwards its log and error files are read afresh
 * from disk on each request. pid_ ties the methods together: it is nonzero from a successful
 * start() until reap() has collected the child, and stop(), the destructor and the wait for a log
 * line all rely on reap().
 */
#include "script_peer.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include <fcntl.h>
#include <glib/gstdio.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
constexpr guint STOP_LIMIT_MS = 5000;
constexpr guint CHECK_INTERVAL_MS = 20;
// The log of a large script runs to thousands of lines; failure messages show its end.
constexpr size_t LOG_TAIL_BYTES = 4000;

// Checks `done` until it holds or `limit_ms` have passed (at least once).
template <typename Done>
bool wait_until(Done done, guint limit_ms)
{
    const gint64 deadline = g_get_monotonic_time() + gint64(limit_ms) * 1000;
    // The condition is tested before the clock, so a limit of 0 gives exactly one test without
    // sleeping; reap(0) depends on this.
    while (!done()) {
        if (g_get_monotonic_time() >= deadline)
            return false;
        g_usleep(CHECK_INTERVAL_MS * 1000);
    }
    return true;
}

void set_why(std::string *why, std::string text)
{
    if (why != nullptr)
        *why = std::move(text);
}
} // namespace

ScriptPeer::~ScriptPeer()
{
    // Needed before kill(): a pid of 0 would signal the caller's whole process group.
    if (pid_ == 0)
        return;
    kill(pid_, SIGTERM);
    if (!reap(STOP_LIMIT_MS)) {
        kill(pid_, SIGKILL);
        reap(STOP_LIMIT_MS);
    }
}

bool ScriptPeer::start(const NetnsRig &rig, std::string_view peer, std::string_view script, std::string *why,
                       const std::vector<std::string> &extra_args)
{
    g_assert(pid_ == 0);
    if (rig.peer(peer) == nullptr) {
        set_why(why, "no peer named " + std::string(peer));
        return false;
    }
    const std::string dir = rig.dir() + "/peers/" + std::string(peer);
    const std::string script_path = dir + "/script-peer.json";
    log_path_ = dir + "/script-peer.log";
    err_path_ = dir + "/script-peer.err";
    g_autoptr(GError) error = nullptr;
    if (!g_file_set_contents(script_path.c_str(), script.data(), gssize(script.size()), &error)) {
        set_why(why, error->message);
        return false;
    }
    std::vector<std::string> argv = rig.peer_exec_prefix(peer);
    for (const std::string &arg :
         {std::string(MDNS_SCRIPT_PEER), std::string("--script"), script_path, std::string("--log"), log_path_})
        argv.push_back(arg);
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    // These pointers borrow from argv's strings, so argv must be complete here: a later push_back
    // could move the strings and leave them dangling.
    std::vector<char *> strv;
    for (std::string &arg : argv)
        strv.push_back(arg.data());
    strv.push_back(nullptr);

    const int err_fd = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (err_fd < 0) {
        set_why(why, "cannot open " + err_path_);
        return false;
    }
    GPid pid = 0;
    // G_SPAWN_DO_NOT_REAP_CHILD keeps the process our direct child, so that waitpid() in reap()
    // can collect its status.
    const gboolean spawned = g_spawn_async_with_pipes_and_fds(
        nullptr, strv.data(), nullptr, GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr, nullptr,
        -1, -1, err_fd, nullptr, nullptr, 0, &pid, nullptr, nullptr, nullptr, &error);
    close(err_fd);
    if (!spawned) {
        set_why(why, std::string("cannot start the script peer: ") + error->message);
        return false;
    }
    pid_ = pid;
    return true;
}

bool ScriptPeer::reap(guint limit_ms)
{
    if (pid_ == 0)
        return true;
    const bool reaped = wait_until(
        [&] {
            int status = 0;
            const pid_t got = waitpid(pid_, &status, WNOHANG);
            // waitpid() gives 0 while the child still runs. ECHILD means there is no child left to
            // collect, so its status is unknown and stored as -1, which stop() does not count as a
            // normal exit.
            if (got == pid_ || (got < 0 && errno == ECHILD)) {
                status_ = got == pid_ ? status : -1;
                return true;
            }
            return false;
        },
        limit_ms);
    if (reaped)
        pid_ = 0;
    return reaped;
}

bool ScriptPeer::stop(guint limit_ms)
{
    // A child that has exited but is not yet reaped still accepts the signal, so its own exit
    // status decides. Once wait_for_log_line() has reaped it, pid_ is 0 and this returns false.
    if (pid_ == 0 || kill(pid_, SIGTERM) != 0)
        return false;
    // On a timeout pid_ stays set, so the destructor can still end the child.
    return reap(limit_ms) && WIFEXITED(status_) && WEXITSTATUS(status_) == 0;
}

std::vector<ScriptPeerLine> ScriptPeer::log_lines() const
{
    std::vector<ScriptPeerLine> lines;
    g_autofree char *text = nullptr;
    if (log_path_.empty() || !g_file_get_contents(log_path_.c_str(), &text, nullptr, nullptr))
        return lines;
    g_auto(GStrv) split = g_strsplit(text, "\n", -1);
    for (char **line = split; *line != nullptr; line++) {
        char *end = nullptr;
        // Independent of the locale's decimal sign. "12.5 done announce 1" becomes 12500000 and
        // "done announce 1"; the empty piece after the final newline has no number and is skipped.
        const double seconds = g_ascii_strtod(*line, &end);
        if (end == *line || *end != ' ')
            continue; // the line being written
        lines.push_back({gint64(seconds * G_USEC_PER_SEC), end + 1});
    }
    return lines;
}

bool ScriptPeer::has_log_line(std::string_view text) const
{
    for (const ScriptPeerLine &line : log_lines())
        if (line.text == text)
            return true;
    return false;
}

bool ScriptPeer::wait_for_log_line(std::string_view text, guint limit_ms)
{
    // Gone without it: waiting longer would not bring it.
    wait_until([&] { return has_log_line(text) || reap(0); }, limit_ms);
    // Read once more, since the child may have written the line after the last look at the log but
    // before it was reaped.
    return has_log_line(text);
}

std::string ScriptPeer::log_text() const
{
    std::string out;
    for (const std::string &path : {log_path_, err_path_}) {
        g_autofree char *text = nullptr;
        gsize length = 0;
        if (path.empty() || !g_file_get_contents(path.c_str(), &text, &length, nullptr))
            continue;
        const std::string_view all(text, length);
        // A log of 10000 bytes is shown from byte 6000, possibly mid-line.
        out += path + ":\n" + std::string(all.substr(all.size() > LOG_TAIL_BYTES ? all.size() - LOG_TAIL_BYTES : 0));
    }
    return out;
}

bool ScriptPeer::query_unicast(const NetnsRig &rig, std::string_view peer, std::string_view address,
                               std::string_view name, std::string_view type, std::string *output, std::string *why)
{
    // Uses no ScriptPeer object, so pid_ and the log paths of a running responder stay untouched.
    std::vector<std::string> argv = peer.empty() ? rig.exec_prefix() : rig.peer_exec_prefix(peer);
    for (std::string_view arg :
         {std::string_view(MDNS_SCRIPT_PEER), std::string_view("--query-unicast"), address, name, type})
        argv.emplace_back(arg);
    return NetnsRig::run_command(argv, output, why);
}
