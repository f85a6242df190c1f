// The library's own thread: it iterates the library's main context, where every link, call, subscription and timer
// of the library lives, so that the caller's event loop, whatever it is, never has to iterate a context for the
// library. Made at the library's first use, it runs to the end of the process.
//
// The lock: whatever the thread dispatches runs with it held, and so does every step a start call or a deallocation
// hands over to the thread. The caller's thread takes it only for the little it does itself: reading a descriptor
// and taking replies off a ref's queue, never while a callback runs.
#include "dnssd_avahi_private.h"

#include <condition_variable>
#include <deque>
#include <vector>

namespace
{

using namespace dnssd_avahi;

GMainContext *context = nullptr;
GThread *thread = nullptr;

gpointer thread_main(gpointer) noexcept
{
    g_main_context_push_thread_default(context);
    std::vector<GPollFD> fds(16);
    for (;;) {
        gint max_priority = 0, timeout = -1;
        g_main_context_prepare(context, &max_priority);
        gint count = 0;
        while ((count = g_main_context_query(context, max_priority, &timeout, fds.data(), gint(fds.size()))) >
               gint(fds.size()))
            fds.resize(size_t(count));
        g_poll(fds.data(), guint(count), timeout);
        g_main_context_check(context, max_priority, fds.data(), count);
        const std::lock_guard lock(library_lock());
        g_main_context_dispatch(context);
    }
    return nullptr;
}

gpointer start_thread(gpointer) noexcept
{
    context = g_main_context_new();
    thread = g_thread_new("dnssd-avahi", thread_main, nullptr);
    return nullptr;
}

struct Handover {
    const std::function<void()> *step;
    std::mutex done_lock;
    std::condition_variable done_changed;
    bool done = false;
};

// The hand-overs waiting for the thread. They pass through this queue and its lock rather than as a source's data,
// so that what the caller wrote before is ordered by a lock ThreadSanitizer sees, not only by the context's own.
struct Handovers {
    std::mutex lock;
    std::deque<Handover *> waiting;
};

Handovers &handovers(void)
{
    static auto *const queue = new Handovers; // never destroyed: the thread may still run at exit
    return *queue;
}

gboolean handover_cb(gpointer) noexcept
{
    Handover *handover = nullptr;
    {
        Handovers &queue = handovers();
        const std::lock_guard lock(queue.lock);
        handover = queue.waiting.front();
        queue.waiting.pop_front();
    }
    const std::lock_guard lock(handover->done_lock);
    (*handover->step)();
    handover->done = true;
    handover->done_changed.notify_one();
    return G_SOURCE_REMOVE;
}

} // namespace

namespace dnssd_avahi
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

void run_on_library_thread(const std::function<void()> &step)
{
    GMainContext *where = library_context();
    g_assert(g_thread_self() != thread);
    Handover handover{&step, {}, {}, false};
    {
        Handovers &queue = handovers();
        const std::lock_guard lock(queue.lock);
        queue.waiting.push_back(&handover);
    }
    GSource *source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_HIGH);
    g_source_set_callback(source, handover_cb, nullptr, nullptr);
    g_source_attach(source, where);
    g_source_unref(source);
    std::unique_lock lock(handover.done_lock);
    handover.done_changed.wait(lock, [&] { return handover.done; });
}

} // namespace dnssd_avahi
