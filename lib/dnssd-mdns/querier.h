// The questions the querier asks and their schedule, with the record cache their answers fill (querier.cpp), on the
// library's thread, above the sockets: a question is (interface, name, type), counted by the queries that want it,
// and asked on its schedule with its known answers, only for what the cache lacks.
#ifndef DNSSD_MDNS_QUERIER_H
#define DNSSD_MDNS_QUERIER_H

#include "cache.h"
#include "message.h"

#include <glib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace dnssd_mdns
{

// --- the schedule (RFC 6762 §5.2) ---

// A question's first query goes out after a random 20 to 120 ms, so that queriers started by one event do not all
// ask at once; the second a second after the first, then at doubling intervals up to an hour.
constexpr gint64 FIRST_QUERY_MIN_MSEC = 20;
constexpr gint64 FIRST_QUERY_MAX_MSEC = 120;
constexpr gint64 SECOND_QUERY_MSEC = 1000;
constexpr gint64 QUERY_INTERVAL_MAX_MSEC = 60 * 60 * 1000;
// A record a live question needs is asked for again at 80, 85, 90 and 95% of its TTL, each plus up to 2% of it.
constexpr unsigned REFRESH_STEPS = 4;
constexpr unsigned REFRESH_FIRST_PERCENT = 80;
constexpr unsigned REFRESH_STEP_PERCENT = 5;
constexpr unsigned REFRESH_JITTER_PERMILLE = 20;
// Due times are rounded up to this grid, so that what comes due in one moment goes out in one packet, and nothing
// goes out early.
constexpr gint64 QUERY_GRID_MSEC = 10;

// The interval after a question's `sent`-th query (from 1).
gint64 query_interval_msec(unsigned sent);
// When a record heard at `heard_msec` with `ttl_sec` is asked for again at refresh `step` (0..REFRESH_STEPS-1), with
// `jitter_permille` of its TTL (0..REFRESH_JITTER_PERMILLE) added.
gint64 refresh_at_msec(gint64 heard_msec, guint32 ttl_sec, unsigned step, unsigned jitter_permille);
// `at_msec` rounded up to QUERY_GRID_MSEC.
gint64 query_grid_msec(gint64 at_msec);

// --- the querier ---

struct QuerierEvents {
    // What a response or the clock changed in the cache.
    void (*changes)(const std::vector<CacheChange> &changes) noexcept;
    // The interface can be asked on now.
    void (*ready)(guint32 ifindex) noexcept;
    // The interface went, or its sockets failed (`failed`): its questions are closed.
    void (*gone)(guint32 ifindex, bool failed) noexcept;
};

// Opens the sockets; FALSE with `error` when no interface can be served at all. Called again after a failure, it
// tries again.
gboolean querier_start(const QuerierEvents *events, GError **error);
std::vector<guint32> querier_interfaces(void);
bool querier_interface_ready(guint32 ifindex);
bool querier_interface_failed(guint32 ifindex);
// Whether the device has usable interfaces and none of them could be served.
bool querier_all_interfaces_failed(void);

// Counted: each ask is matched by one stop. A new question goes out after FIRST_QUERY_MIN_MSEC..MAX_MSEC, with
// every other question that comes due in the same moment.
void querier_ask(guint32 ifindex, const Name &name, RecordType type);
void querier_stop(guint32 ifindex, const Name &name, RecordType type);
// What the cache holds now for (interface, name, type).
std::vector<Record> querier_lookup(guint32 ifindex, const Name &name, RecordType type);
// The host name of the A and AAAA records the device's own responder last sent from the device's own addresses,
// without a trailing dot; empty when none was heard.
std::string querier_responder_host_name(void);

} // namespace dnssd_mdns

#endif // DNSSD_MDNS_QUERIER_H
