// The records the files of the DNS-SD provider over avahi-daemon share, and the calls between the files. Each file
// owns the state it is named after and is the only one that writes it:
//
// - names.cpp: no state; pure functions (declared in dnssd_avahi_internal.h).
// - bodies.cpp: no state; message bodies read and calls' arguments written through sd-bus.
// - links.cpp: the links (Link: one sd-bus connection each), their calls, and avahi-daemon's presence on the bus.
// - objects.cpp: the objects on avahi-daemon (AvahiObject), their calls, and their place on a link (Link::objects).
// - address_watchers.cpp: the A and AAAA record browsers shared by address queries (AddressWatcher).
// - refs.cpp: the refs, their reply queues and descriptors, and delivery.
// - api.cpp: no state; the public entry points check their arguments and hand over to refs.cpp.
//
// - thread.cpp: the library's thread, its main context and the lock.
//
// Threads: the entry points run on the caller's thread, with the library's lock held, except for the reply callbacks,
// which DNSServiceProcessResult runs without it (refs.cpp). Making a link, sending on it, and attaching a source to
// the library's context are safe from any thread that holds the lock, and none of them waits for the bus: sd-bus
// queues what is sent while a connection is still being set up. The lock is also what keeps each sd-bus connection
// to one thread at a time. The library's own thread (thread.cpp) handles, with the lock held, everything that comes
// from the bus and the timers. The one wait for the bus is the first start call's, for whether avahi-daemon is on
// it, and it waits without the lock.
//
// The registries live to the end of the process: made at first use, never destroyed. Their records call into each
// other's files when released, which at exit would happen in no set order while the library's thread may still run;
// and a record still in a registry at exit stays reachable, so that LeakSanitizer reports exactly the records that
// left their owner without being released.
#ifndef DNSSD_AVAHI_PRIVATE_H
#define DNSSD_AVAHI_PRIVATE_H

#include "dnssd_avahi_internal.h"

#include <dns_sd.h>

#include <gio/gio.h>
#include <glib.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace dnssd_avahi
{

constexpr const char *AVAHI_NAME = "org.freedesktop.Avahi";
constexpr const char *AVAHI_SERVER = "org.freedesktop.Avahi.Server";

// A lookup is a resolve answered once, by one call; avahi-daemon keeps nothing of it after the answer.
enum class ObjectKind { service_browser, service_resolver, record_browser, service_lookup };

struct AvahiObject;
struct AddressWatcher;
struct Link;
struct LinkState;

// A message sd-bus read, held.
struct MessageUnref {
    void operator()(sd_bus_message *message) const { sd_bus_message_unref(message); }
};
using MessagePtr = std::unique_ptr<sd_bus_message, MessageUnref>;

// A signal for a path the link does not know yet.
struct EarlySignal {
    std::string path;
    std::string member;
    MessagePtr params;
};

// The objects on one link, kept by objects.cpp.
struct LinkObjects {
    // On avahi-daemon or on their way there: what counts against LINK_OBJECTS_MAX. An object leaves the set when it
    // is gone from avahi-daemon, or never got there.
    std::unordered_set<AvahiObject *> on_link;
    std::unordered_map<std::string, AvahiObject *> by_path; // those whose making call has answered
    std::deque<AvahiObject *> waiting;                      // making calls held back by LINK_CALLS_MAX
    std::deque<AvahiObject *> waiting_lookups;              // lookups held back by LINK_LOOKUPS_MAX too
    std::deque<AvahiObject *> lookups_out;                  // lookups in flight, oldest first
    unsigned making = 0;                                    // making calls in flight, lookups aside
    std::deque<EarlySignal> early;                          // kept while `making`
};

// One connection to the bus, which avahi-daemon sees as one client. Owned by links.cpp's registry. Released when it
// is done: closed, and every call made on it has come back.
struct Link {
    bool closed = false;
    unsigned calls = 0; // in flight; each comes back, also when the connection closes
    LinkObjects objects;
    std::unique_ptr<LinkState> state; // its wire, watches and calls in flight, kept by links.cpp

    Link();
    Link(const Link &) = delete;
    Link &operator=(const Link &) = delete;
    ~Link();
};

// --- thread.cpp ---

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

// --- bodies.cpp ---

// A method call's arguments, kept until the call is made. Strings must be valid UTF-8 without NUL.
struct CallArg {
    char type = 0;      // 'i', 'u', 'q' or 's'
    guint32 number = 0; // 'i', 'u', 'q': the value's bits
    std::string text;   // 's'
};
using CallBody = std::vector<CallArg>;
void body_int32(CallBody *body, gint32 value);
void body_uint32(CallBody *body, guint32 value);
void body_uint16(CallBody *body, guint16 value);
void body_string(CallBody *body, std::string_view value);
// Appends the arguments to a message being made; a negative errno when sd-bus refuses one.
int append_body(sd_bus_message *message, const CallBody &body);

// --- links.cpp ---

// Called with the lock held on the caller's thread: returns once the links can take `objects` more objects, with
// avahi-daemon's name watched, or with kDNSServiceErr_NoMemory when LINKS_MAX are full and
// kDNSServiceErr_ServiceNotRunning when no connection can be made or avahi-daemon's presence cannot be learnt. While
// the library does not know whether avahi-daemon is on the bus (before the process's first answer, and after the bus
// went away), it waits for that answer with the lock released, unless `wait` refuses it: what the lock guards may
// have changed when it returns. Otherwise it never waits.
enum class PresenceWait { allowed, refused };
DNSServiceErrorType links_make_room(unsigned objects, std::unique_lock<std::mutex> &lock,
                                    PresenceWait wait = PresenceWait::allowed);
// An open link with room for one more object, once links_make_room has made it; NULL with `error` set when avahi-daemon
// is not on the bus.
Link *link_with_room(DNSServiceErrorType *error);
// Whether the link takes one more call now; a closed one takes none.
bool link_takes_call(const Link *link);
// How a call came back: with the reply, whose body has the signature the call wants, or NULL and `error`.
using CallDone = void (*)(Link *link, sd_bus_message *reply, DNSServiceErrorType error, void *data) noexcept;
// Calls avahi-daemon on the link; `done` gets the reply with `data`, on the library's
// thread and never before link_call returns, and ends with link_call_returned.
void link_call(Link *link, const char *path, const char *interface, const char *method, const CallBody *args,
               const char *reply_signature, CallDone done, void *data);
// The end of a call made with link_call; false when that released the link, which is then touched no more.
bool link_call_returned(Link *link);
// avahi-daemon's host name as it last gave it, without a trailing dot; empty while unknown. Called with the lock held.
std::string responder_host_name(void);
// A call that wants no answer, and so takes no pending-reply slot.
void link_send_without_reply(Link *link, const char *path, const char *interface, const char *method);

// --- objects.cpp ---

// What an object's holder hears of it. `failed` comes at most once, and the holder releases the object in it.
struct ObjectEvents {
    void (*signal)(void *holder, std::string_view member, sd_bus_message *params) noexcept;
    void (*failed)(void *holder, DNSServiceErrorType error) noexcept;
};

// An object of `kind` made with `args` for the call that makes it, on a link with room; the call
// goes out as the link takes calls. NULL with `error` set when no link has room. A lookup, whose call takes the
// same arguments as a resolver's, becomes a resolver when the link has LINK_LOOKUPS_MAX already; its answer
// comes to the holder as a resolver's "Found" signal would.
AvahiObject *object_new(ObjectKind kind, CallBody args, const ObjectEvents *events, void *holder,
                        DNSServiceErrorType *error);
// Whether avahi-daemon has answered the call that made the object (with its path, or an error that failed it).
bool object_is_made(const AvahiObject *object);
// Whether the object is a lookup, which reports once.
bool object_is_lookup(const AvahiObject *object);
// The holder is done with the object: it is freed on avahi-daemon, and here once its calls have come back.
void object_release(AvahiObject *object);
// A signal for the object at `path` on the link.
void objects_signal(Link *link, std::string_view path, std::string_view member, sd_bus_message *params);
// Every object on the link is gone from avahi-daemon (it left the bus, or the link closed): each leaves the link,
// and the holders hear kDNSServiceErr_ServiceNotRunning.
void objects_lost(Link *link);

// --- address_watchers.cpp ---

// The shared watcher for (interface, family, host), made when there is none; NULL with `error` set.
AddressWatcher *watcher_for(gint32 ifindex, guint16 rrtype, const std::string &host, DNSServiceErrorType *error);
// The ref gets every address the watcher knows now, and every change after.
void watcher_subscribe(AddressWatcher *watcher, DNSServiceRef ref);
void watcher_unsubscribe(AddressWatcher *watcher, DNSServiceRef ref);
// Whether the addresses avahi knew, or first heard of, have been reported; replies are held back until then.
bool watcher_is_primed(const AddressWatcher *watcher);

// --- refs.cpp ---

DNSServiceErrorType ref_start_browse(DNSServiceRef *out, gint32 ifindex, const std::string &type,
                                     const std::string &domain, DNSServiceBrowseReply callback, void *context);
DNSServiceErrorType ref_start_resolve(DNSServiceRef *out, gint32 ifindex, const std::string &instance,
                                      const std::string &type, const std::string &domain,
                                      DNSServiceResolveReply callback, void *context);
// `hostname` as the caller passed it, `host` as avahi wants it; `protocol` names one family or both.
DNSServiceErrorType ref_start_addr_info(DNSServiceRef *out, gint32 ifindex, DNSServiceProtocol protocol,
                                        const char *hostname, const std::string &host,
                                        DNSServiceGetAddrInfoReply callback, void *context);
// -1 for a ref that is not live.
dnssd_sock_t ref_descriptor(DNSServiceRef ref);
// Whether avahi-daemon has answered the live browse `ref` (or failed it); false for any other ref.
bool ref_browse_is_acknowledged(DNSServiceRef ref);
DNSServiceErrorType ref_process(DNSServiceRef ref);
void ref_deallocate(DNSServiceRef ref);

// An address query's reply: an address that came (`added`) or went.
void ref_queue_address(DNSServiceRef ref, bool added, uint32_t ifindex, const sockaddr_storage &address);
// The ref's last reply: nothing is queued after it, and it lets go of everything it holds on avahi-daemon.
void ref_fail(DNSServiceRef ref, DNSServiceErrorType error);
// Keeps the descriptor readable exactly while replies can be delivered.
void ref_update_descriptor(DNSServiceRef ref);
// Between these two, descriptors are updated once, at the end, for every ref whose replies changed: the library's
// thread handles a burst of messages as one, and the caller's loop then finds every ref it made readable in one go.
void refs_hold_descriptors(void);
void refs_release_descriptors(void);

} // namespace dnssd_avahi

#endif // DNSSD_AVAHI_PRIVATE_H
