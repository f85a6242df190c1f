// The facts about avahi-daemon, dbus-daemon and DNS that the library's limits answer to, the limits themselves, and
// avahi-daemon's numbers: no code, included by every layer that keeps to one of them, and by the tests that check them.
#ifndef DNSSD_AVAHI_BOUNDS_H
#define DNSSD_AVAHI_BOUNDS_H

#include <dns_sd.h>

#include <glib.h>

#include <cstddef>
#include <cstdint>

namespace dnssd_avahi
{

// --- facts the limits answer to ---

// avahi-daemon's objects-per-client-max (avahi-daemon.conf, 1024 by default): it refuses a client's 1025th browser
// or resolver with TooManyObjectsError, and each bus connection is one client.
constexpr unsigned AVAHI_OBJECTS_PER_CLIENT = 1024;
// dbus-daemon's max_replies_per_connection on the system bus (system.conf, 128 by default): calls past it fail with
// LimitsExceeded.
constexpr unsigned DBUS_PENDING_REPLIES_PER_CONNECTION = 128;
// dbus-daemon's max_connections_per_user on the system bus (256 by default), shared by every process of the user.
constexpr unsigned DBUS_CONNECTIONS_PER_USER = 256;
// avahi-daemon's cache-entries-max (4096 by default): the records it keeps per interface and transport, so the
// instances one browse on one interface can hear of with the default configuration.
constexpr unsigned AVAHI_CACHE_ENTRIES_DEFAULT = 4096;

// A healthy avahi-daemon busy with a cold network leaves its clients without a word for seconds: measured on the rig,
// with 2500 hosts on ten peers just up, GetVersionString took up to 6.4 s to be answered, and signals for the
// client's objects wait behind the same backlog.
constexpr gint64 AVAHI_BUSY_SILENCE_MSEC = 6400;
// A process stopped by a signal ("T" in /proc/PID/stat; "t" when a tracer stopped it) answers nothing until it goes
// on, whatever its clients wait for.

// --- the library's limits ---

// Objects per link: a link is one client to avahi-daemon.
constexpr unsigned LINK_OBJECTS_MAX = 1000;
static_assert(LINK_OBJECTS_MAX <= AVAHI_OBJECTS_PER_CLIENT);
// Calls in flight per link; the rest wait in the link's queue. Half of dbus-daemon's allowance leaves room for the
// name watch and for the bus's own calls on the same connection.
constexpr unsigned LINK_CALLS_MAX = 64;
static_assert(LINK_CALLS_MAX <= DBUS_PENDING_REPLIES_PER_CONNECTION / 2);
// Resolves answered by one call (ResolveService) in flight per link; more wait for their turn. Such a call holds its
// slot until avahi-daemon has an answer: at once from its cache, within a few hundred milliseconds from the network,
// and for an instance whose host is gone only at its own 5 s timeout.
constexpr unsigned LINK_LOOKUPS_MAX = LINK_CALLS_MAX / 2;
// A lookup out this long waits for such a timeout, most likely; once this many of a link's lookups do, new resolves
// get a resolver object instead, whose calls hold a slot only briefly, so that resolves never queue behind answers
// that take seconds.
constexpr gint64 LOOKUP_SLOW_MSEC = 1000;
constexpr unsigned LINK_LOOKUPS_SLOW_MAX = LINK_LOOKUPS_MAX / 4;
// While avahi-daemon has calls or objects of the library's and nothing has come from it for this long, it is asked
// (GetVersionString) whether it still answers.
constexpr gint64 AVAHI_QUIET_MSEC = 1000;
// Without an answer within this bound, or at once when its process is stopped, avahi-daemon counts as frozen: every
// live ref gets kDNSServiceErr_ServiceNotRunning, as when it leaves the bus. Longer than a busy avahi-daemon's
// silence; with the quiet spell, shorter than the discovery daemon's grace of 10 s after its shortest window.
constexpr gint64 AVAHI_ANSWER_BOUND_MSEC = 8000;
static_assert(AVAHI_ANSWER_BOUND_MSEC > AVAHI_BUSY_SILENCE_MSEC);
static_assert(AVAHI_QUIET_MSEC + AVAHI_ANSWER_BOUND_MSEC < 10000);
// How often a question without an answer looks at whether avahi-daemon's process is stopped.
constexpr gint64 AVAHI_STOPPED_CHECK_MSEC = 100;
// Links: well below dbus-daemon's allowance, which the process's other connections and the user's other processes
// share.
constexpr unsigned LINKS_MAX = 32;
static_assert(LINKS_MAX < DBUS_CONNECTIONS_PER_USER);

// Instances one browse knows at once; past it the browse gets one kDNSServiceErr_NoMemory reply and nothing after
// it. Room for avahi-daemon's default cache on both transports twice over, and more than the 10 000 instances the
// discovery daemon takes in per run. No rig advertises this many, so the bounds test builds the library with a
// smaller value.
#ifdef DNSSD_AVAHI_BROWSE_INSTANCES_MAX
constexpr size_t BROWSE_INSTANCES_MAX = DNSSD_AVAHI_BROWSE_INSTANCES_MAX;
#else
constexpr size_t BROWSE_INSTANCES_MAX = 16384;
static_assert(BROWSE_INSTANCES_MAX >= 4 * size_t(AVAHI_CACHE_ENTRIES_DEFAULT));
#endif
// Addresses of one family one host has on one interface, as an address watcher knows them; past it an address is
// dropped. A host has a link-local address and one or two (stable, temporary) per prefix it is on.
constexpr size_t WATCHER_ADDRESSES_MAX = 32;

// --- avahi-daemon's and DNS's numbers ---

constexpr gint32 AVAHI_IF_UNSPEC = -1;
constexpr gint32 AVAHI_PROTO_UNSPEC = -1;
constexpr gint32 AVAHI_PROTO_INET = 0;
constexpr gint32 AVAHI_PROTO_INET6 = 1;
constexpr guint32 AVAHI_LOOKUP_NO_ADDRESS = 8;
constexpr guint16 DNS_CLASS_IN = 1;
constexpr guint16 DNS_TYPE_A = 1;
constexpr guint16 DNS_TYPE_AAAA = 28;

constexpr const char *AVAHI_NAME = "org.freedesktop.Avahi";
constexpr const char *AVAHI_SERVER = "org.freedesktop.Avahi.Server";

} // namespace dnssd_avahi

#endif // DNSSD_AVAHI_BOUNDS_H
