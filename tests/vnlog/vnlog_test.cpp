// The log writer seen from outside: a probe process logs a fixed script through vn_log_stdout, and its standard
// output is read back line by line.
#include "main_context.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{
// Runs VNLOG_PROBE as a child process and compares its output and wait status with fixed
// expectations. Two of the tests go through run_probe, which points the child's output at files in
// a TempDir, sets JOURNAL_STREAM to fit or not fit the output file, waits, and returns what was
// written. The third test calls spawn_probe with pipes instead, because it must see a line while
// the child is still running. Both paths keep the child in a Probe, so a test that stops early
// leaves no process behind.
constexpr guint PROBE_LIMIT_MS = 10000;

struct TempDir {
    std::string path;
    TempDir()
    {
        g_autofree char *made = g_dir_make_tmp("vnlog-test-XXXXXX", nullptr);
        g_assert(made != nullptr);
        path = made;
    }
    ~TempDir()
    {
        // rmdir removes only an empty directory, so this list must name each file that run_probe
        // creates in it.
        for (const char *name : {"stdout", "stderr"})
            unlink((path + "/" + name).c_str());
        rmdir(path.c_str());
    }
};

// A probe process, killed and reaped when the test leaves it behind.
struct Probe {
    // Stays 0 until a child is started. The destructor checks for that, because kill with pid 0
    // would signal the test's own process group.
    GPid pid = 0;
    int status = 0;
    bool reaped = false;
    ~Probe()
    {
        if (pid != 0 && !reaped) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
    }
    bool wait(guint limit_ms)
    {
        // With WNOHANG, waitpid gives 0 while the child runs, so the comparison holds only once it
        // has been reaped. Testing `reaped` first avoids a second waitpid on a pid that is no
        // longer ours.
        return spin_until([&] { return reaped || (reaped = waitpid(pid, &status, WNOHANG) == pid); }, limit_ms);
    }
};

std::string read_file(const std::string &path)
{
    g_autofree char *contents = nullptr;
    gsize length = 0;
    if (!g_file_get_contents(path.c_str(), &contents, &length, nullptr))
        return {};
    return std::string(contents, length);
}

// A last line without a line break is marked, so that a comparison notices it: "a\nb" gives "a"
// and "b<no newline>", while "a\n" gives just "a".
std::vector<std::string> split_lines(const std::string &text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    if (start < text.size())
        lines.push_back(text.substr(start) + "<no newline>");
    return lines;
}

gboolean spawn_probe(const char *script, const std::vector<std::string> &extra_env, int stdin_fd, int stdout_fd,
                     int stderr_fd, int *stdin_pipe, int *stdout_pipe, Probe &probe)
{
    // The child gets this list instead of the test's own environment, so a JOURNAL_STREAM or
    // G_MESSAGES_DEBUG set around the test run cannot change the result.
    std::vector<const char *> env{"PATH=/usr/bin:/bin"};
    for (const std::string &variable : extra_env)
        env.push_back(variable.c_str());
    env.push_back(nullptr);
    const char *argv[] = {VNLOG_PROBE, script, nullptr};
    g_autoptr(GError) error = nullptr;
    // G_SPAWN_DO_NOT_REAP_CHILD leaves the exit status for Probe to collect with waitpid. For each
    // stream the caller passes either a descriptor or a place for a pipe, not both.
    const gboolean spawned = g_spawn_async_with_pipes_and_fds(
        nullptr, argv, env.data(), GSpawnFlags(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_CLOEXEC_PIPES), nullptr, nullptr,
        stdin_fd, stdout_fd, stderr_fd, nullptr, nullptr, 0, &probe.pid, stdin_pipe, stdout_pipe, nullptr, &error);
    if (!spawned)
        ADD_FAILURE() << "cannot start the probe: " << error->message;
    return spawned;
}

// How JOURNAL_STREAM relates to the output file. For device 5 and inode 12, MATCHING gives "5:12",
// OTHER_INODE "5:13" and MALFORMED "5:12x"; UNSET leaves the variable out.
enum class JournalStream { UNSET, MATCHING, OTHER_INODE, MALFORMED };

struct ProbeOutput {
    // False when the probe did not start or ran past the limit; `status` is then still 0 and says
    // nothing about an exit, so tests check this first.
    bool ended = false;
    int status = 0;
    std::string out, err;
};

// Runs `script` with its standard output and error in files; JOURNAL_STREAM is derived from the output file.
ProbeOutput run_probe(const char *script, JournalStream journal, const char *messages_debug)
{
    TempDir dir;
    const std::string out_path = dir.path + "/stdout", err_path = dir.path + "/stderr";
    const int out_fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const int err_fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    struct stat out_stat {
    };
    EXPECT_EQ(fstat(out_fd, &out_stat), 0);
    std::vector<std::string> env;
    const auto dev = guint64(out_stat.st_dev), ino = guint64(out_stat.st_ino);
    if (journal == JournalStream::MATCHING)
        env.push_back("JOURNAL_STREAM=" + std::to_string(dev) + ":" + std::to_string(ino));
    else if (journal == JournalStream::OTHER_INODE)
        env.push_back("JOURNAL_STREAM=" + std::to_string(dev) + ":" + std::to_string(ino + 1));
    else if (journal == JournalStream::MALFORMED)
        env.push_back("JOURNAL_STREAM=" + std::to_string(dev) + ":" + std::to_string(ino) + "x");
    if (messages_debug != nullptr)
        env.push_back(std::string("G_MESSAGES_DEBUG=") + messages_debug);

    ProbeOutput output;
    // Declared after `dir`, hence destroyed before it: a probe that is still running is killed
    // before its files are removed.
    Probe probe;
    const gboolean spawned = spawn_probe(script, env, -1, out_fd, err_fd, nullptr, nullptr, probe);
    // The child holds its own duplicates by now, so closing these does not cut off its output.
    close(out_fd);
    close(err_fd);
    if (spawned && probe.wait(PROBE_LIMIT_MS)) {
        output.ended = true;
        output.status = probe.status;
    }
    output.out = read_file(out_path);
    output.err = read_file(err_path);
    return output;
}

// The "levels" script's output in script order, plain and in the journal's form. A debug line carries the domain
// G_MESSAGES_DEBUG must name ("" for none).
struct ScriptLine {
    const char *plain, *journal;
    const char *debug_domain = nullptr;
};
// Must follow log_script call by call. The g_print lines read the same in both forms, as they
// carry no level, and the g_printerr text is absent because it goes to standard error.
const ScriptLine LEVELS_SCRIPT[] = {
    {"info: Starting", "<6>Starting"},
    {"error: Failed to flush connection: gone", "<3>Failed to flush connection: gone"},
    {"critical: critical 2", "<2>critical 2"},
    {"warning: warning 4", "<4>warning 4"},
    {"message: message 5", "<5>message 5"},
    {"debug: debug 7", "<7>debug 7", ""},
    {"info: GLib-GIO: Starting", "<6>GLib-GIO: Starting"},
    {"error: GLib-GIO: Failed to flush connection: gone", "<3>GLib-GIO: Failed to flush connection: gone"},
    {"critical: GLib-GIO: critical 2", "<2>GLib-GIO: critical 2"},
    {"warning: GLib-GIO: warning 4", "<4>GLib-GIO: warning 4"},
    {"message: GLib-GIO: message 5", "<5>GLib-GIO: message 5"},
    {"debug: GLib-GIO: debug 7", "<7>GLib-GIO: debug 7", "GLib-GIO"},
    {"debug: Probe: probe debug", "<7>Probe: probe debug", "Probe"},
    {"warning: Probe: structured 16", "<4>Probe: structured 16"},
    {"info: structured without domain", "<6>structured without domain"},
    {"message: another user level", "<5>another user level"},
    {"info: first line\\x0asecond line", "<6>first line\\x0asecond line"},
    {"printed whole", "printed whole"},
    {"printed partial", "printed partial"}, // the next log line starts a line of its own
    {"info: after partial", "<6>after partial"},
    {"info: <1>text that looks like a priority", "<6><1>text that looks like a priority"},
    {"info: esc \\x1b[31mred\\x1b[0m tab\\x09del\\x7f bell\\x07 c1 \\u009b\\u0080 not c1 \xc2\xa0 \xc3\xa9",
     "<6>esc \\x1b[31mred\\x1b[0m tab\\x09del\\x7f bell\\x07 c1 \\u009b\\u0080 not c1 \xc2\xa0 \xc3\xa9"},
    {"info: Do\\x1bmain: domain escaped", "<6>Do\\x1bmain: domain escaped"},
};

struct OutputCase {
    const char *name;
    JournalStream journal;
    const char *messages_debug;        // nullptr: unset
    std::set<std::string> shown_debug; // the debug domains that must appear
    bool journal_form;
};
// The debug line without a domain is expected only under "all"; naming domains does not bring it
// out.
const OutputCase OUTPUT_CASES[] = {
    {"plain, no debug", JournalStream::UNSET, nullptr, {}, false},
    {"journal, all debug", JournalStream::MATCHING, "all", {"", "GLib-GIO", "Probe"}, true},
    {"other inode is no journal", JournalStream::OTHER_INODE, "Probe", {"Probe"}, false},
    {"malformed stream is no journal", JournalStream::MALFORMED, "GLib-GIO Probe", {"GLib-GIO", "Probe"}, false},
    {"journal, debug for a domain", JournalStream::MATCHING, "GLib-GIO", {"GLib-GIO"}, true},
};
} // namespace

TEST(VnLog, EveryMessageIsOneLineInTheFormOfItsOutput)
{
    for (const OutputCase &c : OUTPUT_CASES) {
        SCOPED_TRACE(c.name);
        const ProbeOutput output = run_probe("levels", c.journal, c.messages_debug);
        ASSERT_TRUE(output.ended);
        EXPECT_TRUE(WIFEXITED(output.status) && WEXITSTATUS(output.status) == 0) << output.status;
        // Of the 23 script lines, 3 are debug lines. The first case therefore expects 20, "all"
        // expects 23, and "Probe" alone expects 21.
        std::vector<std::string> expected;
        for (const ScriptLine &line : LEVELS_SCRIPT)
            if (line.debug_domain == nullptr || c.shown_debug.count(line.debug_domain) != 0)
                expected.push_back(c.journal_form ? line.journal : line.plain);
        EXPECT_EQ(split_lines(output.out), expected);
        EXPECT_EQ(output.err, "to standard error\n");
    }
}

TEST(VnLog, FatalErrorIsWrittenThenEndsTheProcess)
{
    struct FatalCase {
        const char *script, *error_line;
    };
    const FatalCase cases[] = {
        {"fatal-log", "error: inconsistent state"},
        {"fatal-structured", "error: Probe: inconsistent state"},
    };
    for (const FatalCase &c : cases) {
        SCOPED_TRACE(c.script);
        const ProbeOutput output = run_probe(c.script, JournalStream::UNSET, nullptr);
        ASSERT_TRUE(output.ended);
        // A fatal GLib error ends the process by a signal, not by an exit status. Which signal it
        // is stays open here.
        EXPECT_TRUE(WIFSIGNALED(output.status)) << "wait status " << output.status;
        // Comparing the whole output also proves that "after" was not logged.
        EXPECT_EQ(split_lines(output.out), (std::vector<std::string>{"info: before", c.error_line}));
    }
}

TEST(VnLog, LineReachesAPipeWhileTheProcessRuns)
{
    Probe probe;
    int to_probe = -1, from_probe = -1;
    ASSERT_TRUE(spawn_probe("hold", {}, -1, -1, -1, &to_probe, &from_probe, probe));
    std::string seen;
    // The monotonic clock counts microseconds, so the limit of 10000 ms becomes 10000000.
    const gint64 deadline = g_get_monotonic_time() + gint64(PROBE_LIMIT_MS) * 1000;
    while (seen.find('\n') == std::string::npos && g_get_monotonic_time() < deadline) {
        pollfd readable{from_probe, POLLIN, 0};
        // Waits in slices of 100 ms, so that the loop gets back to its deadline check even if the
        // probe stays silent.
        if (poll(&readable, 1, 100) <= 0)
            continue;
        char chunk[64];
        const ssize_t got = read(from_probe, chunk, sizeof chunk);
        // Zero means the probe closed its output; the comparison below then fails on what came so
        // far.
        if (got <= 0)
            break;
        seen.append(chunk, size_t(got));
    }
    EXPECT_EQ(seen, "info: ready\n"); // the probe is still blocked on its input here
    // Closing the write end gives the probe end of input, which lets it leave its read loop, log
    // "done" and exit.
    close(to_probe);
    ASSERT_TRUE(probe.wait(PROBE_LIMIT_MS));
    EXPECT_TRUE(WIFEXITED(probe.status) && WEXITSTATUS(probe.status) == 0);
    char rest[64];
    // The probe has exited by now, so its last line is already in the pipe and one read is enough.
    const ssize_t got = read(from_probe, rest, sizeof rest);
    // A failed read returns -1, which would turn into a huge length as size_t; the lower bound of
    // 0 makes it an empty string.
    EXPECT_EQ(std::string(rest, size_t(std::max<ssize_t>(got, 0))), "info: done\n");
    close(from_probe);
}
