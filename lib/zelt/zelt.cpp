/*
 * Decides whether a D-Bus peer may perform an action, using the uid and groups the system bus
 * reports for it. One private connection is the shared state: zelt_init opens it, zelt_check_auth
 * needs it, and zelt_release closes it and leaves room for a new zelt_init. A check asks the bus
 * for the sender's credentials, then lets root, the daemon's own effective user and members of the
 * discovery group pass. Whatever cannot be found out counts as a refusal.
 */
#include "zelt.h"

#include <cerrno>
#include <gio/gio.h>
#include <glib_ptr.h>
#include <grp.h>
#include <memory>
#include <unistd.h>

namespace
{
constexpr gint CREDENTIALS_TIMEOUT_MSEC = 5000;    // the daemon's method handler waits for this answer
constexpr size_t GROUP_BUFFER_MAX_BYTES = 1 << 20; // /etc/group entries with very many members need more than 1 KiB
constexpr const char *DISCOVERY_GROUP = "mdns-discovery";

GDBusConnection *zelt_connection = nullptr; // our own, so that closing it never ends the process

// The bus's answer about a peer: its uid when the bus knows it, and its groups.
struct Caller {
    gboolean uid_known = FALSE;
    // The default 0 is also root's uid, so this value means something only while uid_known is
    // TRUE.
    guint32 uid = 0;
    GLibPtr<GVariant, g_variant_unref> group_ids; // "au", or none
};

// Blocks the calling thread until the bus answers or the timeout passes. Every failure yields a
// Caller with uid_known FALSE, and no error is passed on.
Caller ask_bus_for_caller(const char *sender)
{
    Caller caller;
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        zelt_connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetConnectionCredentials", g_variant_new("(s)", sender), G_VARIANT_TYPE("(a{sv})"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, CREDENTIALS_TIMEOUT_MSEC, nullptr, nullptr);
    if (reply == nullptr)
        return caller; // no such peer, or no answer: nobody the bus can name
    g_autoptr(GVariant) credentials = g_variant_get_child_value(reply, 0);
    // A missing key or a value of another type returns FALSE and leaves uid as it was.
    caller.uid_known = g_variant_lookup(credentials, "UnixUserID", "u", &caller.uid);
    // The lookup returns a reference of its own, so the groups outlive the reply; without that key
    // the pointer stays null.
    caller.group_ids.reset(g_variant_lookup_value(credentials, "UnixGroupIDs", G_VARIANT_TYPE("au")));
    return caller;
}

// The gid of the discovery group, when the system has one.
gboolean find_discovery_group(gid_t *gid)
{
    // sysconf gives -1 when it has no suggestion, hence the fallback size.
    long suggested = sysconf(_SC_GETGR_R_SIZE_MAX);
    size_t size = suggested > 0 ? size_t(suggested) : 1024;
    for (;;) {
        std::unique_ptr<char[]> buffer(new char[size]);
        group entry{};
        group *found = nullptr;
        // The error number is the return value, not errno. A group that does not exist gives 0
        // with found left null.
        const int failure = getgrnam_r(DISCOVERY_GROUP, &entry, buffer.get(), size, &found);
        // Starting at 1024, the buffer doubles ten times up to 1048576 bytes; ERANGE at that size
        // is then treated as a failure.
        if (failure == ERANGE && size < GROUP_BUFFER_MAX_BYTES) {
            size *= 2;
            continue;
        }
        if (failure != 0 || found == nullptr)
            return FALSE; // an unreadable group database grants nothing
        *gid = found->gr_gid;
        return TRUE;
    }
}

gboolean caller_in_group(const Caller &caller, gid_t gid)
{
    if (!caller.group_ids)
        return FALSE;
    gsize count = 0;
    // The array is borrowed from group_ids and must not be freed; an empty one gives count 0 and
    // no match.
    const auto *ids =
        static_cast<const guint32 *>(g_variant_get_fixed_array(caller.group_ids.get(), &count, sizeof(guint32)));
    for (gsize i = 0; i < count; i++)
        if (ids[i] == gid)
            return TRUE;
    return FALSE;
}

gboolean caller_is_allowed(const Caller &caller)
{
    if (!caller.uid_known)
        return FALSE;
    // These two pass without reading the group database; other uids cause a fresh lookup on each
    // check.
    if (caller.uid == 0 || caller.uid == geteuid())
        return TRUE;
    gid_t group_id = 0;
    return find_discovery_group(&group_id) && caller_in_group(caller, group_id);
}
} // namespace

GQuark zelt_error_quark(void)
{
    return g_quark_from_static_string("zelt-error-quark");
}

// Calling it again while connected does nothing and succeeds. A failure leaves the connection
// null, so the call can be repeated.
gboolean zelt_init(GError **error)
{
    g_return_val_if_fail(error == nullptr || *error == nullptr, FALSE);
    if (zelt_connection != nullptr)
        return TRUE;
    // Kept apart from the caller's error, which may be null, because the messages below read its
    // text.
    g_autoptr(GError) cause = nullptr;
    g_autofree char *address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &cause);
    if (address == nullptr) {
        g_set_error(error, ZELT_ERROR, ZELT_ERROR_FAILED, "No address for the system bus: %s", cause->message);
        return FALSE;
    }
    zelt_connection =
        g_dbus_connection_new_for_address_sync(address,
                                               GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                               nullptr, nullptr, &cause);
    if (zelt_connection == nullptr) {
        g_set_error(error, ZELT_ERROR, ZELT_ERROR_FAILED, "Cannot connect to the system bus at %s: %s", address,
                    cause->message);
        return FALSE;
    }
    g_dbus_connection_set_exit_on_close(zelt_connection, FALSE);
    return TRUE;
}

// The action must be named but only appears in the messages; the decision rests on the sender
// alone. ZELT_ERROR_FAILED marks a missing connection, ZELT_ERROR_NOT_ALLOWED a refusal.
gboolean zelt_check_auth(const char *sender, const char *action, GError **error)
{
    g_return_val_if_fail(error == nullptr || *error == nullptr, FALSE);
    if (sender == nullptr || *sender == '\0') {
        g_set_error(error, ZELT_ERROR, ZELT_ERROR_NOT_ALLOWED,
                    "A caller without a bus name is not allowed to perform %s",
                    action != nullptr && *action != '\0' ? action : "any action");
        return FALSE;
    }
    if (action == nullptr || *action == '\0') {
        g_set_error(error, ZELT_ERROR, ZELT_ERROR_NOT_ALLOWED, "Sender %s is not allowed to perform an unnamed action",
                    sender);
        return FALSE;
    }
    if (zelt_connection == nullptr) {
        g_set_error(error, ZELT_ERROR, ZELT_ERROR_FAILED,
                    "Access control is not initialised: sender %s is not allowed to perform %s", sender, action);
        return FALSE;
    }
    const Caller caller = ask_bus_for_caller(sender);
    if (caller_is_allowed(caller))
        return TRUE;
    // Without this split an unknown caller would be reported as uid 0.
    if (caller.uid_known)
        g_set_error(error, ZELT_ERROR, ZELT_ERROR_NOT_ALLOWED, "Sender %s (uid %u) is not allowed to perform %s",
                    sender, caller.uid, action);
    else
        g_set_error(error, ZELT_ERROR, ZELT_ERROR_NOT_ALLOWED, "Sender %s (uid unknown) is not allowed to perform %s",
                    sender, action);
    return FALSE;
}

// FALSE means only that there was no connection to release.
gboolean zelt_release(void)
{
    if (zelt_connection == nullptr)
        return FALSE;
    // Nothing of ours is queued on it; a bus that is already gone makes the close fail, which changes nothing.
    g_dbus_connection_close_sync(zelt_connection, nullptr, nullptr);
    g_clear_object(&zelt_connection);
    return TRUE;
}
