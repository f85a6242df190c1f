// The library's own thread, named for its provider: it iterates the library's main context, where every source and
// timer of the provider lives, so that the caller's event loop, whatever it is, never has to iterate a context for
// the library. Made at the library's first use, it runs to the end of the process.
//
// The lock: the thread holds it for everything but its poll, so that the provider's sources read their connections
// (prepare, check) and handle what came (dispatch) with no caller in the middle. The caller's thread takes
// it for what it does itself: start calls and deallocations, reading a descriptor and taking replies off a ref's
// queue, never while a callback runs.
#include "thread.h"

#include "provider.h"

#include <atomic>
#include <vector>

namespace
{

using namespace dnssd_core;

GMainContext *context = nullptr;
thread_local bool is_library_thread = false;
// Set under the lock by the caller's thread when what it did wants the library's thread to look again.
std::atomic<bool> wake_due{false};
const ThreadTurn *turn_hooks = nullptr; // read and written with the lock held

gpointer thread_main(gpointer) noexcept
{
    is_library_thread = true;
    g_main_context_push_thread_default(context);
    std::vector<GPollFD> fds(16);
    std::unique_lock lock(library_lock());
    for (;;) {
        gint max_priority = 0, timeout = -1;
        g_main_context_prepare(context, &max_priority);
        gint count = 0;
        while ((count = g_main_context_query(context, max_priority, &timeout, fds.data(), gint(fds.size()))) >
               gint(fds.size()))
            fds.resize(size_t(count));
        lock.unlock();
        g_poll(fds.data(), guint(count), timeout);
        lock.lock();
        // What one iteration dispatches, on every source and timer, changes the refs' descriptors once, at its end:
        // the caller's loop wakes once for all of it.
        const ThreadTurn *turn = turn_hooks;
        if (turn != nullptr)
            turn->begin();
        g_main_context_check(context, max_priority, fds.data(), count);
        g_main_context_dispatch(context);
        if (turn != nullptr)
            turn->end();
    }
    return nullptr;
}

gpointer start_thread(gpointer) noexcept
{
    context = g_main_context_new();
    g_thread_unref(g_thread_new(provider_name(), thread_main, nullptr));
    return nullptr;
}

} // namespace

namespace dnssd_core
{

std::mutex &library_lock(void)
{
    static auto *const lock = new std::mutex;
    return *lock;
}

GMainContext *library_context(void)
{
    static GOnce once = G_ONCE_INIT;
    g_once(&once, start_thread, nullptr);
    return context;
}

bool on_library_thread(void)
{
    return is_library_thread;
}

void library_thread_wake_due(void)
{
    if (!on_library_thread())
        wake_due.store(true, std::memory_order_relaxed);
}

void library_thread_on_turn(const ThreadTurn *turn)
{
    g_assert(turn_hooks == nullptr || turn_hooks == turn);
    turn_hooks = turn;
}

void wake_library_thread_if_due(void)
{
    if (wake_due.exchange(false, std::memory_order_relaxed))
        g_main_context_wakeup(library_context());
}

} // namespace dnssd_core
