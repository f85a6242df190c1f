#include "child_process.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "main_context.h"

Child::~Child()
{
    if (in_ >= 0)
        close(in_);
    if (pid_ != 0 && !wait(5000)) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status_, 0);
    }
    if (out_ >= 0)
        close(out_);
}

bool Child::spawn(const std::vector<std::string> &argv)
{
    std::vector<const char *> args;
    for (const std::string &arg : argv)
        args.push_back(arg.c_str());
    args.push_back(nullptr);
    g_autoptr(GError) error = nullptr;
    GPid pid = 0;
    if (!g_spawn_async_with_pipes_and_fds(
            nullptr, args.data(), nullptr,
            GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_CLOEXEC_PIPES), nullptr, nullptr, -1,
            -1, -1, nullptr, nullptr, 0, &pid, &in_, &out_, nullptr, &error)) {
        ADD_FAILURE() << "cannot start " << argv[0] << ": " << error->message;
        return false;
    }
    pid_ = pid;
    return true;
}

bool Child::read_line(std::string &line, guint limit_ms)
{
    const gint64 deadline = g_get_monotonic_time() + gint64(limit_ms) * 1000;
    size_t end = 0;
    while ((end = buffered_.find('\n')) == std::string::npos) {
        // Polled at least once, so that a limit of 0 still reads what is already there.
        const gint64 left_ms = std::max<gint64>(0, (deadline - g_get_monotonic_time()) / 1000);
        pollfd readable{out_, POLLIN, 0};
        const int ready = poll(&readable, 1, int(left_ms));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        char chunk[256];
        const ssize_t got = read(out_, chunk, sizeof chunk);
        if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN))
            return false;
        if (got > 0)
            buffered_.append(chunk, size_t(got));
    }
    line = buffered_.substr(0, end);
    buffered_.erase(0, end + 1);
    return true;
}

bool Child::wait(guint limit_ms)
{
    return spin_until([&] { return reaped_ || (reaped_ = waitpid(pid_, &status_, WNOHANG) == pid_); }, limit_ms);
}
