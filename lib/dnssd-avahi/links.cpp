// The links: bus connections to avahi-daemon, one per LINK_OBJECTS_MAX objects, each with its calls in flight; and
// avahi-daemon's presence on the bus, which the first open link watches.
//
// A link is released when it is done: closed, and every call made on it has come back (GDBus fails the calls in
// flight of a closed connection, so they all come back). GLib's callbacks find their link by its connection, so
// nothing GLib still holds names a released link.
#include "dnssd_avahi_private.h"

#include <algorithm>
#include <vector>

namespace
{

using namespace dnssd_avahi;

// Every link, open or closed and waiting for its calls, in the order they were made.
std::vector<std::unique_ptr<Link>> &all_links()
{
    static auto *const links = new std::vector<std::unique_ptr<Link>>;
    return *links;
}

guint name_watch_id = 0;
Link *name_watch_link = nullptr; // the link the name watch is on
bool avahi_present = false;

Link *link_of(GDBusConnection *bus)
{
    for (const auto &link : all_links())
        if (link->bus.get() == bus)
            return link.get();
    return nullptr;
}

std::vector<Link *> open_links(void)
{
    std::vector<Link *> open;
    for (const auto &link : all_links())
        if (!link->closed)
            open.push_back(link.get());
    return open;
}

// False when the link was done and is released.
bool link_release_if_done(Link *link)
{
    if (!link->closed || link->calls != 0)
        return true;
    g_assert(link->objects.on_link.empty() && link->objects.waiting.empty());
    auto &links = all_links();
    links.erase(std::find_if(links.begin(), links.end(), [&](const auto &held) { return held.get() == link; }));
    return false;
}

void forget_name_watch(void)
{
    g_bus_unwatch_name(name_watch_id);
    name_watch_id = 0;
    name_watch_link = nullptr;
}

// The link takes no new objects; those it had are gone from avahi-daemon with it.
void link_closed(Link *link)
{
    if (link->closed)
        return;
    link->closed = true;
    // The next start call asks again on another link.
    if (name_watch_link == link)
        forget_name_watch();
    objects_lost(link);
    (void)link_release_if_done(link);
}

void link_closed_cb(GDBusConnection *bus, gboolean, GError *, gpointer) noexcept
{
    if (Link *link = link_of(bus))
        link_closed(link);
}

void link_signal_cb(GDBusConnection *bus, const char *, const char *path, const char *, const char *member,
                    GVariant *params, gpointer) noexcept
{
    Link *link = link_of(bus);
    if (link != nullptr && !link->closed)
        objects_signal(link, path, member, params);
}

void avahi_appeared_cb(GDBusConnection *, const char *, const char *, gpointer) noexcept
{
    avahi_present = true;
}

// Every object avahi-daemon held for the library is gone with it.
void avahi_vanished_cb(GDBusConnection *, const char *, gpointer) noexcept
{
    if (!avahi_present)
        return;
    avahi_present = false;
    for (Link *link : open_links())
        objects_lost(link);
}

Link *link_new(DNSServiceErrorType *error)
{
    g_autofree char *address = nullptr;
    if (const char *env = g_getenv("DBUS_SYSTEM_BUS_ADDRESS"); env != nullptr && *env != '\0')
        address = g_strdup(env);
    else
        address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
    if (address == nullptr) {
        *error = kDNSServiceErr_ServiceNotRunning;
        return nullptr;
    }
    g_autoptr(GDBusConnection) bus =
        g_dbus_connection_new_for_address_sync(address,
                                               GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                               nullptr, nullptr, nullptr);
    if (bus == nullptr) {
        *error = kDNSServiceErr_ServiceNotRunning;
        return nullptr;
    }
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    auto link = std::make_unique<Link>();
    link->signal_id = g_dbus_connection_signal_subscribe(bus, AVAHI_NAME, nullptr, nullptr, nullptr, nullptr,
                                                         G_DBUS_SIGNAL_FLAGS_NONE, link_signal_cb, nullptr, nullptr);
    link->closed_handler_id = g_signal_connect(bus, "closed", G_CALLBACK(link_closed_cb), nullptr);
    link->bus.reset(static_cast<GDBusConnection *>(g_steal_pointer(&bus)));
    all_links().push_back(std::move(link));
    return all_links().back().get();
}

// The first open link also watches avahi-daemon's name; whether it is there now is asked at once, since a start
// call must fail while it is not.
bool avahi_on_bus(Link *link)
{
    if (name_watch_id != 0)
        return avahi_present;
    g_autoptr(GVariant) owned = g_dbus_connection_call_sync(
        link->bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", AVAHI_NAME), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (owned == nullptr)
        return false;
    gboolean present = FALSE;
    g_variant_get(owned, "(b)", &present);
    avahi_present = present;
    name_watch_id = g_bus_watch_name_on_connection(link->bus.get(), AVAHI_NAME, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                   avahi_appeared_cb, avahi_vanished_cb, nullptr, nullptr);
    name_watch_link = link;
    return avahi_present;
}

} // namespace

namespace dnssd_avahi
{

Link::~Link()
{
    if (closed_handler_id != 0)
        g_signal_handler_disconnect(bus.get(), closed_handler_id);
    if (signal_id != 0)
        g_dbus_connection_signal_unsubscribe(bus.get(), signal_id);
}

Link *link_with_room(DNSServiceErrorType *error)
{
    // A connection whose closing has not been dispatched yet is dropped now.
    for (Link *link : open_links())
        if (g_dbus_connection_is_closed(link->bus.get()))
            link_closed(link);
    const std::vector<Link *> open = open_links();
    auto found = std::find_if(open.begin(), open.end(),
                              [](const Link *link) { return link->objects.on_link.size() < LINK_OBJECTS_MAX; });
    Link *link = found != open.end() ? *found : nullptr;
    if (link == nullptr) {
        if (open.size() >= LINKS_MAX) {
            *error = kDNSServiceErr_NoMemory;
            return nullptr;
        }
        link = link_new(error);
        if (link == nullptr)
            return nullptr;
    }
    if (!avahi_on_bus(open.empty() ? link : open.front())) {
        *error = kDNSServiceErr_ServiceNotRunning;
        return nullptr;
    }
    return link;
}

bool link_takes_call(const Link *link)
{
    return !link->closed && link->calls < LINK_CALLS_MAX;
}

void link_call(Link *link, const char *path, const char *interface, const char *method, GVariant *args,
               const GVariantType *reply_type, GAsyncReadyCallback done, gpointer data)
{
    link->calls++;
    g_dbus_connection_call(link->bus.get(), AVAHI_NAME, path, interface, method, args, reply_type,
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, done, data);
}

bool link_call_returned(Link *link)
{
    link->calls--;
    return link_release_if_done(link);
}

void link_send_without_reply(Link *link, const char *path, const char *interface, const char *method)
{
    if (link->closed)
        return;
    g_autoptr(GDBusMessage) message = g_dbus_message_new_method_call(AVAHI_NAME, path, interface, method);
    g_dbus_message_set_flags(message, G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED);
    (void)g_dbus_connection_send_message(link->bus.get(), message, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
}

unsigned link_object_count(void)
{
    size_t count = 0;
    for (const auto &link : all_links())
        count += link->objects.on_link.size();
    return static_cast<unsigned>(count);
}

} // namespace dnssd_avahi

unsigned dnssd_avahi_link_count(void)
{
    const std::lock_guard lock(library_lock());
    return static_cast<unsigned>(all_links().size());
}
