// The objects on avahi-daemon: service browsers and resolvers of refs, record browsers of address watchers. An object
// is made with its Server2 Prepare method and started once its path is known, so that no signal can come before the
// library knows the object; it is freed with Free, which wants no answer.
//
// objects.cpp owns every AvahiObject. Its holder (a ref or a watcher) holds it until it releases it; the object is
// done, and deleted, once it is released and no call in flight names it. While it is on avahi-daemon or on its way
// there it is on its link (Link::objects), which counts it against LINK_OBJECTS_MAX; every path off avahi-daemon
// takes it off the link.
#include "dnssd_avahi_private.h"

#include <algorithm>
#include <iterator>
#include <vector>

namespace
{

using namespace dnssd_avahi;

struct VariantUnref {
    void operator()(GVariant *value) const noexcept { g_variant_unref(value); }
};

} // namespace

namespace dnssd_avahi
{

struct AvahiObject {
    ObjectKind kind = ObjectKind::service_browser;
    Link *link = nullptr;                                 // while on avahi-daemon or on the way there
    std::unique_ptr<GVariant, VariantUnref> prepare_args; // until the Prepare call is sent
    std::string path;                                     // once Prepare has answered
    unsigned calls = 0;                                   // calls in flight that come back to it
    const ObjectEvents *events = nullptr;                 // NULL once its holder has released it
    void *holder = nullptr;
};

} // namespace dnssd_avahi

namespace
{

// avahi-daemon's interface and Prepare method for each kind of object.
struct KindCalls {
    ObjectKind kind;
    const char *interface;
    const char *prepare;
};

constexpr KindCalls KIND_CALLS[] = {
    {ObjectKind::service_browser, "org.freedesktop.Avahi.ServiceBrowser", "ServiceBrowserPrepare"},
    {ObjectKind::service_resolver, "org.freedesktop.Avahi.ServiceResolver", "ServiceResolverPrepare"},
    {ObjectKind::record_browser, "org.freedesktop.Avahi.RecordBrowser", "RecordBrowserPrepare"},
};

constexpr bool kind_calls_in_kind_order(void)
{
    for (size_t i = 0; i < std::size(KIND_CALLS); i++)
        if (static_cast<size_t>(KIND_CALLS[i].kind) != i)
            return false;
    return std::size(KIND_CALLS) == static_cast<size_t>(ObjectKind::record_browser) + 1;
}
static_assert(kind_calls_in_kind_order());

constexpr const KindCalls &calls_of(ObjectKind kind)
{
    return KIND_CALLS[static_cast<size_t>(kind)];
}

bool object_is_held(const AvahiObject *object)
{
    return object->events != nullptr;
}

void object_delete_if_done(AvahiObject *object)
{
    if (object_is_held(object) || object->calls != 0)
        return;
    g_assert(object->link == nullptr);
    delete object;
}

void object_leave_link(AvahiObject *object)
{
    LinkObjects &on = object->link->objects;
    on.on_link.erase(object);
    if (!object->path.empty())
        on.by_path.erase(object->path);
    object->link = nullptr;
}

// The holder hears of it and releases the object; nothing touches the object after this.
void object_fail(AvahiObject *object, DNSServiceErrorType error)
{
    object->events->failed(object->holder, error);
}

void start_done(Link *link, GVariant *reply, DNSServiceErrorType error, void *data) noexcept;
void prepare_done(Link *link, GVariant *reply, DNSServiceErrorType error, void *data) noexcept;

void object_call(Link *link, AvahiObject *object, const char *path, const char *interface, const char *method,
                 GVariant *args, const GVariantType *reply_type, CallDone done)
{
    object->calls++;
    link_call(link, path, interface, method, args, reply_type, done, object);
}

// The Prepare calls held back go out as the link takes calls.
void send_waiting_prepares(Link *link)
{
    auto &waiting = link->objects.waiting;
    while (!waiting.empty() && link_takes_call(link)) {
        AvahiObject *object = waiting.front();
        waiting.pop_front();
        const std::unique_ptr<GVariant, VariantUnref> args = std::move(object->prepare_args);
        object_call(link, object, "/", AVAHI_SERVER2, calls_of(object->kind).prepare, args.get(), G_VARIANT_TYPE("(o)"),
                    prepare_done);
    }
}

// A call has come back: its slot goes to a waiting Prepare, or the link is done.
void call_returned(Link *link)
{
    if (link_call_returned(link))
        send_waiting_prepares(link);
}

void start_done(Link *link, GVariant *reply, DNSServiceErrorType error, void *data) noexcept
{
    auto *object = static_cast<AvahiObject *>(data);
    object->calls--;
    if (reply == nullptr && object_is_held(object))
        object_fail(object, error);
    else
        object_delete_if_done(object);
    call_returned(link); // may free the link
}

// The object's path is known: it gets its signals, and Start takes the slot its Prepare had.
void object_prepared(Link *link, AvahiObject *object, const char *path)
{
    object->path = path;
    link->objects.by_path.emplace(object->path, object);
    object_call(link, object, path, calls_of(object->kind).interface, "Start", nullptr, nullptr, start_done);
}

void prepare_done(Link *link, GVariant *reply, DNSServiceErrorType error, void *data) noexcept
{
    auto *object = static_cast<AvahiObject *>(data);
    object->calls--;
    const char *path = nullptr;
    if (reply != nullptr)
        g_variant_get(reply, "(&o)", &path);
    if (object->link == nullptr) {
        // avahi-daemon left or the link closed while the call was out: the holder has heard, and what avahi-daemon
        // made is gone with it.
        if (object_is_held(object))
            object_fail(object, kDNSServiceErr_ServiceNotRunning);
        else
            object_delete_if_done(object);
    } else if (path == nullptr) {
        object_leave_link(object);
        if (object_is_held(object))
            object_fail(object, error);
        else
            object_delete_if_done(object);
    } else if (!object_is_held(object)) {
        link_send_without_reply(link, path, calls_of(object->kind).interface, "Free");
        object_leave_link(object);
        object_delete_if_done(object);
    } else {
        object_prepared(link, object, path);
    }
    call_returned(link); // may free the link
}

} // namespace

namespace dnssd_avahi
{

AvahiObject *object_new(ObjectKind kind, GVariant *args, const ObjectEvents *events, void *holder,
                        DNSServiceErrorType *error)
{
    std::unique_ptr<GVariant, VariantUnref> owned_args(g_variant_ref_sink(args));
    Link *link = link_with_room(error);
    if (link == nullptr)
        return nullptr;
    auto *object = new AvahiObject;
    object->kind = kind;
    object->link = link;
    object->prepare_args = std::move(owned_args);
    object->events = events;
    object->holder = holder;
    link->objects.on_link.insert(object);
    link->objects.waiting.push_back(object);
    send_waiting_prepares(link);
    return object;
}

void object_release(AvahiObject *object)
{
    if (!object_is_held(object))
        return;
    object->events = nullptr;
    object->holder = nullptr;
    if (Link *link = object->link) {
        auto &waiting = link->objects.waiting;
        if (auto it = std::find(waiting.begin(), waiting.end(), object); it != waiting.end()) {
            waiting.erase(it); // never sent
            object_leave_link(object);
        } else if (!object->path.empty()) {
            link_send_without_reply(link, object->path.c_str(), calls_of(object->kind).interface, "Free");
            object_leave_link(object);
        }
        // else: Prepare is in flight, and its answer frees the object on avahi-daemon
    }
    object_delete_if_done(object);
}

void objects_signal(Link *link, const char *path, std::string_view member, GVariant *params)
{
    auto it = link->objects.by_path.find(path);
    if (it == link->objects.by_path.end())
        return;
    AvahiObject *object = it->second;
    if (member == "Failure")
        object_fail(object, error_from_failure(params));
    else
        object->events->signal(object->holder, member, params);
}

void objects_lost(Link *link)
{
    const std::vector<AvahiObject *> lost(link->objects.on_link.begin(), link->objects.on_link.end());
    // The link forgets them first, so that their holders releasing them sends nothing.
    link->objects = LinkObjects();
    std::vector<AvahiObject *> held;
    for (AvahiObject *object : lost) {
        object->link = nullptr;
        object->prepare_args.reset();
        if (object_is_held(object))
            held.push_back(object);
    }
    // A holder's failure releases its own object and no other (a failed address query lets go of watchers, and
    // they keep their objects), so each object here is still held when its turn comes.
    for (AvahiObject *object : held)
        object_fail(object, kDNSServiceErr_ServiceNotRunning);
}

} // namespace dnssd_avahi
