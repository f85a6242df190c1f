// Logs a fixed script through vn_log_stdout for the tests to read back. Usage: vnlog_probe levels|fatal-log|
// fatal-structured|hold
#include "vnlog.h"

#include <cstdio>
#include <sys/resource.h>
#include <unistd.h>

namespace
{

// Feeds the log writer a sequence of GLib calls picked by the first argument, so that a test can
// compare what comes out with known lines. The "levels" script goes through log_script, which
// calls this function without a domain and then with one; the fatal scripts put an error between
// two plain messages; "hold" stays alive between two messages until its input ends. The order of
// the calls matters, since the test expects the lines in the same order.
void log_every_level(const char *domain)
{
    g_log(domain, G_LOG_LEVEL_INFO, "%sStarting", "");
    g_log(domain, LOG_LEVEL_FAILURE, "%sFailed to flush connection: %s", "", "gone");
    g_log(domain, G_LOG_LEVEL_CRITICAL, "critical %d", 2);
    g_log(domain, G_LOG_LEVEL_WARNING, "warning %d", 4);
    g_log(domain, G_LOG_LEVEL_MESSAGE, "message %d", 5);
    g_log(domain, G_LOG_LEVEL_DEBUG, "debug %d", 7);
}

void log_script()
{
    log_every_level(nullptr);
    log_every_level("GLib-GIO");
    g_log("Probe", G_LOG_LEVEL_DEBUG, "probe debug");
    g_log_structured("Probe", G_LOG_LEVEL_WARNING, "MESSAGE", "structured %d", 16);
    g_log_structured(nullptr, G_LOG_LEVEL_INFO, "MESSAGE", "structured without domain");
    g_log(nullptr, GLogLevelFlags(1 << (G_LOG_LEVEL_USER_SHIFT + 1)), "another user level");
    g_log(nullptr, G_LOG_LEVEL_INFO, "first line\nsecond line\r\n");
    g_print("printed whole\n");
    // Ends without a line break, so the message after it shows whether the writer starts a fresh
    // line.
    g_print("printed partial");
    g_log(nullptr, G_LOG_LEVEL_INFO, "after partial");
    g_printerr("to standard error\n");
    g_log(nullptr, G_LOG_LEVEL_INFO, "<1>text that looks like a priority");
    // The bytes c2 9b and c2 80 encode the control characters U+009B and U+0080; c2 a0 is U+00A0,
    // just past that range.
    g_log(nullptr, G_LOG_LEVEL_INFO,
          "esc \x1b[31mred\x1b[0m tab\tdel\x7f bell\a c1 \xc2\x9b\xc2\x80 not c1 \xc2\xa0 \xc3\xa9");
    g_log("Do\x1bmain", G_LOG_LEVEL_INFO, "domain escaped");
}
} // namespace

int main(int argc, char **argv)
{
    const rlimit no_core{0, 0}; // the fatal scripts must not leave core files behind
    setrlimit(RLIMIT_CORE, &no_core);
    const char *script = argc > 1 ? argv[1] : "";
    vn_log_stdout();
    if (g_str_equal(script, "levels")) {
        log_script();
    } else if (g_str_equal(script, "fatal-log")) {
        g_log(nullptr, G_LOG_LEVEL_INFO, "before");
        g_log(nullptr, G_LOG_LEVEL_ERROR, "%sinconsistent state", "");
        // Shows up in the output only if the error above failed to end the process.
        g_log(nullptr, G_LOG_LEVEL_INFO, "after");
    } else if (g_str_equal(script, "fatal-structured")) {
        g_log(nullptr, G_LOG_LEVEL_INFO, "before");
        g_log_structured("Probe", G_LOG_LEVEL_ERROR, "MESSAGE", "inconsistent state");
        g_log(nullptr, G_LOG_LEVEL_INFO, "after");
    } else if (g_str_equal(script, "hold")) {
        g_log(nullptr, G_LOG_LEVEL_INFO, "ready");
        char byte = 0;
        while (read(STDIN_FILENO, &byte, 1) > 0) {
        }
        g_log(nullptr, G_LOG_LEVEL_INFO, "done");
    } else {
        return 2;
    }
    return 0;
}
