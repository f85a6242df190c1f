// The library's thread, its main context and its lock (thread.cpp): the bottom of the library, below every layer that
// has something dispatched there.
#ifndef DNSSD_CORE_THREAD_H
#define DNSSD_CORE_THREAD_H

#include <glib.h>

#include <mutex>

namespace dnssd_core
{

// The library's main context, which its own thread iterates (started here at first use). Everything it dispatches
// runs with library_lock() held.
GMainContext *library_context(void);
std::mutex &library_lock(void);
bool on_library_thread(void);
// The library's thread looks at its sources again: what the caller's thread sent may want the socket's room, or a
// call's timeout. Called with the lock held; the thread is woken once the entry point returns
// (wake_library_thread_if_due).
void library_thread_wake_due(void);
void wake_library_thread_if_due(void);

// What a layer above does around each turn of the thread, with the lock held: everything one turn dispatches, on
// every source and timer, runs between `begin` and `end`.
struct ThreadTurn {
    void (*begin)(void) noexcept;
    void (*end)(void) noexcept;
};
// Set once, with the lock held, before anything the hooks care about is dispatched.
void library_thread_on_turn(const ThreadTurn *turn);

} // namespace dnssd_core

#endif // DNSSD_CORE_THREAD_H
